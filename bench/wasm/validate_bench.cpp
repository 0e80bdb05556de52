// Decoding plus validation throughput on the suite's largest modules and on a generated 16 MiB
// module. The suite's modules are read from the folder the spec-suite test converts them into
// (override with KELVO_WASM_SPEC_MODULES); they are skipped when it is missing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "generated_module.hpp"
#include "wasm/decoder.hpp"
#include "wasm/validator.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

bool decode_and_validate(const Bytes& bytes, const kelvo_wasm::Validator& validator) {
  const auto module = kelvo_wasm::decode(bytes);
  return module && validator.validate(*module, bytes).has_value();
}

void run(benchmark::State& state, const Bytes& bytes) {
  const kelvo_wasm::Validator validator;
  for (auto _ : state) {
    if (!decode_and_validate(bytes, validator)) {
      state.SkipWithError("module refused");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_Generated16MiB(benchmark::State& state) {
  static const Bytes bytes = kelvo_wasm::bench::generated_module(16u << 20);
  run(state, bytes);
}
BENCHMARK(BM_Generated16MiB)->Unit(benchmark::kMillisecond);

// The largest valid modules of the converted suite.
std::vector<std::pair<fs::path, Bytes>> largest_suite_modules(std::size_t count) {
  const char* env = std::getenv("KELVO_WASM_SPEC_MODULES");
  const fs::path dir = env ? env : KELVO_WASM_SPEC_MODULES;
  std::vector<std::pair<fs::path, std::uintmax_t>> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().extension() == ".wasm") files.emplace_back(it->path(), it->file_size());
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  const kelvo_wasm::Validator validator;
  std::vector<std::pair<fs::path, Bytes>> out;
  for (const auto& [path, size] : files) {
    if (out.size() == count) break;
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    if (decode_and_validate(bytes, validator)) out.emplace_back(path, std::move(bytes));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static const auto suite = largest_suite_modules(5);
  for (const auto& [path, bytes] : suite) {
    benchmark::RegisterBenchmark(("BM_Suite/" + path.filename().string()).c_str(),
                                 [&bytes = bytes](benchmark::State& state) { run(state, bytes); });
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
