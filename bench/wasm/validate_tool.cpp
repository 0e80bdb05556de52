// Decodes and validates each file under the 2.0 feature set, as wasm-validate does, so that the
// two can be timed side by side. `--generate SIZE PATH` writes the benchmark's generated module.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "generated_module.hpp"
#include "wasm/decoder.hpp"
#include "wasm/validator.hpp"

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--generate") {
    const auto bytes = kelvo_wasm::bench::generated_module(std::stoull(argv[2]));
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return out ? 0 : 1;
  }
  if (argc < 2) {
    std::cerr << "usage: kelvo_wasm_validate FILE.wasm... | --generate SIZE PATH\n";
    return 2;
  }
  const kelvo_wasm::Validator validator;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()))) {
      std::cerr << argv[i] << ": cannot read\n";
      status = 1;
      continue;
    }
    const auto module = kelvo_wasm::decode(bytes);
    if (!module) {
      std::cerr << argv[i] << ": malformed: " << kelvo_wasm::message(module.error().error) << " at "
                << module.error().offset << "\n";
      status = 1;
      continue;
    }
    const auto info = validator.validate(*module, bytes);
    if (!info) {
      std::cerr << argv[i] << ": invalid: " << kelvo_wasm::message(info.error().error) << " at "
                << info.error().offset << "\n";
      status = 1;
    }
  }
  return status;
}
