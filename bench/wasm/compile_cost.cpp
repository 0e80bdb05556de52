// Prints the time and the peak resident size after each step of loading a module: decoding,
// validation, compilation (machine code, or the interpreter's with --interpreter) and
// instantiation, so that the memory compiling takes can be set against the module's size.
// With --deadline-ms, a ticker advances the epoch every 50 ms as the batch runner's does, and
// every step stops at that deadline.
// Usage: kelvo_wasm_compile_cost [--interpreter] [--deadline-ms N] MODULE.wasm
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "wasm/decoder.hpp"
#include "wasm/runtime.hpp"
#include "wasm/validator.hpp"

namespace {

namespace wasm = kelvo_wasm;

double peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

class Steps {
 public:
  explicit Steps(double size_mib) : size_mib_(size_mib) {}
  void done(const char* step) {
    const auto now = std::chrono::steady_clock::now();
    const double peak = peak_mib();
    std::printf("%-12s %8.1f ms   peak %8.1f MiB   (%.1f x the module)\n", step,
                std::chrono::duration<double, std::milli>(now - last_).count(), peak,
                peak / size_mib_);
    last_ = now;
  }

 private:
  double size_mib_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

int fail(const char* what) {
  std::fprintf(stderr, "kelvo_wasm_compile_cost: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  wasm::CompileOptions options;
  const char* path = nullptr;
  std::uint64_t deadline_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--interpreter") {
      options.backend = wasm::Backend::Interpreter;
    } else if (std::string_view(argv[i]) == "--deadline-ms" && i + 1 < argc) {
      deadline_ms = std::strtoull(argv[++i], nullptr, 10);
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr) return fail("usage: [--interpreter] MODULE.wasm");
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  const double size_mib = static_cast<double>(bytes.size()) / (1 << 20);
  std::printf("module       %.1f MiB, peak before loading %.1f MiB\n", size_mib, peak_mib());
  auto engine = std::make_shared<wasm::Engine>();
  std::thread ticker([weak = std::weak_ptr<wasm::Engine>(engine)] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto e = weak.lock();
      if (!e) return;
      e->increment_epoch();
    }
  });
  const std::uint64_t ticks = deadline_ms == 0 ? UINT64_MAX : (deadline_ms + 49) / 50;
  const wasm::Deadline deadline{&engine->epoch_counter(), ticks};
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = [&]() -> const char* {
    Steps steps(size_mib);
    wasm::DecodeOptions decode_options;
    decode_options.deadline = deadline;
    auto module = wasm::decode(bytes, decode_options);
    if (!module) return wasm::debug_name(module.error().error).data();
    steps.done("decode");
    const auto info =
        wasm::Validator(wasm::Features::wasm2()).validate(*module, bytes, deadline);
    if (!info) return wasm::debug_name(info.error().error).data();
    steps.done("validate");
    options.deadline = deadline;
    const auto compiled = wasm::compile(bytes, std::move(*module), *info, options);
    if (!compiled) return wasm::debug_name(compiled.error()).data();
    steps.done("compile");
    wasm::Store store(engine);
    store.set_epoch_deadline(ticks == UINT64_MAX ? ticks : ticks - std::min(ticks, engine->epoch()));
    const auto instance = store.instantiate(*compiled, {});
    if (!instance) return wasm::debug_name(instance.error().trap).data();
    steps.done("instantiate");
    return "loaded";
  }();
  std::printf("%s after %.1f ms (freeing included), peak %.1f MiB\n", outcome,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count(),
              peak_mib());
  engine.reset();
  ticker.join();
  return 0;
}
