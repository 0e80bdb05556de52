// Runs a guest's parameterless "bench" export in a fresh store a few times and prints the best
// wall time of the call and the guest's result, with fuel and epoch checks as the batch runner
// uses them (a ticker advancing the epoch every 50 ms), or without them.
// Usage: kelvo_wasm_run_guest [--interpreter] [--no-metering] [--repeat N] MODULE.wasm
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "wasm/decoder.hpp"
#include "wasm/runtime.hpp"
#include "wasm/validator.hpp"

namespace {

namespace wasm = kelvo_wasm;

int fail(const char* what) {
  std::fprintf(stderr, "kelvo_wasm_run_guest: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  wasm::CompileOptions options;
  int repeat = 5;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--interpreter") {
      options.backend = wasm::Backend::Interpreter;
    } else if (arg == "--no-metering") {
      options.metering = false;
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr) return fail("usage: [--interpreter] [--no-metering] [--repeat N] MODULE");
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  auto module = wasm::decode(bytes);
  if (!module) return fail("cannot decode the module");
  const auto info = wasm::Validator().validate(*module, bytes);
  if (!info) return fail("the module is invalid");
  const auto compiled = wasm::compile(bytes, std::move(*module), *info, options);
  if (!compiled) return fail("cannot compile the module");

  auto engine = std::make_shared<wasm::Engine>();
  std::thread ticker([weak = std::weak_ptr<wasm::Engine>(engine)] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto e = weak.lock();
      if (!e) return;
      e->increment_epoch();
    }
  });
  double best = 1e300;
  std::uint64_t result = 0;
  std::uint64_t fuel_used = 0;
  for (int i = 0; i < repeat; ++i) {
    wasm::Store store(engine);
    store.set_fuel(UINT64_MAX / 2);
    store.set_epoch_deadline(UINT64_MAX / 2);
    auto instance = store.instantiate(*compiled, {});
    if (!instance) return fail("cannot instantiate the module");
    const auto exported = (*instance)->export_named("bench");
    if (!exported || exported->func == nullptr) return fail("no \"bench\" export");
    const auto start = std::chrono::steady_clock::now();
    const auto values = store.call(exported->func, {});
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!values) return fail("the guest trapped");
    best = std::min(best, ms);
    // The guest returns where its output is; a checksum of the output tells engines apart.
    const std::uint64_t packed = values->empty() ? 0 : (*values)[0];
    const wasm::MemoryInst* memory = (*instance)->memory("memory");
    const std::uint64_t offset = packed >> 32;
    const std::uint64_t length = packed & 0xFFFFFFFFu;
    if (memory == nullptr || offset + length > memory->data.size()) return fail("no output");
    result = 0xcbf29ce484222325u;
    for (std::uint64_t k = 0; k < length; ++k) {
      result = (result ^ memory->data.data()[offset + k]) * 0x100000001b3u;
    }
    fuel_used = UINT64_MAX / 2 - store.fuel();
  }
  engine.reset();
  ticker.join();
  std::printf("%.1f ms (best of %d), output checksum %016llx, %llu instructions\n", best, repeat,
              static_cast<unsigned long long>(result), static_cast<unsigned long long>(fuel_used));
  return 0;
}
