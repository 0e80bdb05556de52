// A seeded mutator for the whole runtime, where the libFuzzer target covers decoding and
// validation only: it mutates seed modules (the suite's, and hostile shapes such as long bulk
// operations, huge tables and millions of functions), then decodes, validates, compiles
// (alternating the backends), instantiates under small limits and calls every export. Each
// unit must end within a bound of its deadline whatever it does; the slowest units and the
// peak resident size are reported, and units over the bound are saved.
// Usage: kelvo_wasm_execute_mutator [--seconds N] [--seed N] [--save DIR] SEED...
//        (a SEED is a .wasm file or a folder searched for them)
//        kelvo_wasm_execute_mutator --replay FILE...   (each file once in each backend, as is)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wasm/decoder.hpp"
#include "wasm/runtime.hpp"
#include "wasm/validator.hpp"

namespace {

namespace wasm = kelvo_wasm;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDeadlineTicks = 4;  // 200 ms at the runner's 50 ms tick
constexpr double kBoundMs = 1000;            // a unit over this has outlived its deadline

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void mutate(Bytes& b, std::mt19937_64& rng) {
  static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x0B, 0x40, 0x7F, 0x80,
                                                  0xFF, 0xFC, 0xD0, 0x70, 0x41, 0x10};
  const auto pick = [&](std::size_t n) { return n == 0 ? 0 : rng() % n; };
  const int count = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < count && !b.empty(); ++i) {
    const std::size_t at = pick(b.size());
    switch (rng() % 6) {
      case 0:
        b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        b[at] = kInteresting[pick(std::size(kInteresting))];
        break;
      case 2: {  // a large LEB128 number in place of a byte: counts, sizes, lengths
        const std::uint8_t leb[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
        const std::size_t n = 1 + pick(5);
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), leb + 5 - n, leb + 5);
        break;
      }
      case 3: {  // duplicate a run: repeated instructions or entries
        const std::size_t n = std::min<std::size_t>(1 + pick(64), b.size() - at);
        const Bytes run(b.begin() + static_cast<std::ptrdiff_t>(at),
                        b.begin() + static_cast<std::ptrdiff_t>(at + n));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
        break;
      }
      case 4: {
        const std::size_t n = std::min<std::size_t>(1 + pick(16), b.size() - at);
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      default:
        b[at] = static_cast<std::uint8_t>(rng());
        break;
    }
  }
}

// Runs one unit; returns what became of it.
std::string run_unit(const Bytes& bytes, wasm::Backend backend,
                     const std::shared_ptr<wasm::Engine>& engine) {
  const wasm::Deadline deadline{&engine->epoch_counter(), engine->epoch() + kDeadlineTicks};
  wasm::DecodeOptions decode_options;
  decode_options.deadline = deadline;
  auto module = wasm::decode(bytes, decode_options);
  if (!module) return "decode " + std::string(wasm::debug_name(module.error().error));
  const auto info = wasm::Validator().validate(*module, bytes, deadline);
  if (!info) return "validate " + std::string(wasm::debug_name(info.error().error));
  if (!module->imports.empty()) return "imports";
  wasm::CompileOptions options;
  options.backend = backend;
  options.deadline = deadline;
  const auto compiled = wasm::compile(bytes, std::move(*module), *info, options);
  if (!compiled) return "compile " + std::string(wasm::debug_name(compiled.error()));

  wasm::StoreLimits limits;
  limits.memory_bytes = std::uint64_t{1} << 20;
  limits.memories = 1;
  limits.tables = 1;
  limits.instances = 1;
  limits.trap_on_grow_failure = true;
  wasm::Store store(engine, limits);
  store.set_fuel(10'000'000);
  const std::uint64_t now = engine->epoch();
  store.set_epoch_deadline(deadline.at > now ? deadline.at - now : 0);
  const auto instance = store.instantiate(*compiled, {});
  if (!instance) {
    const auto& failure = instance.error();
    return failure.error == wasm::InstantiationError::Trapped
               ? "instantiate " + std::string(wasm::debug_name(failure.trap))
               : "instantiate " + std::string(wasm::debug_name(failure.error));
  }
  std::string last = "ran";
  const wasm::Module& m = (*compiled)->module;
  for (const wasm::Export& e : m.exports) {
    if (e.kind != wasm::ExternKind::Func) continue;
    wasm::FuncInst* f = (*instance)->funcs[e.index];
    const std::vector<std::uint64_t> args(f->param_count, 0);
    const auto result = store.call(f, args);
    if (!result) last = "call " + std::string(wasm::debug_name(result.error()));
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  std::uint64_t seed = 1;
  std::filesystem::path save = "mutator-findings";
  std::vector<Bytes> seeds;
  bool replay = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--replay") {
      replay = true;
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--save" && i + 1 < argc) {
      save = argv[++i];
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.path().extension() == ".wasm") seeds.push_back(read_file(entry.path()));
      }
    } else {
      seeds.push_back(read_file(arg));
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "usage: [--seconds N] [--seed N] [--save DIR] SEED...\n");
    return 2;
  }

  auto engine = std::make_shared<wasm::Engine>();
  std::thread ticker([weak = std::weak_ptr<wasm::Engine>(engine)] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto e = weak.lock();
      if (!e) return;
      e->increment_epoch();
    }
  });
  if (replay) {
    for (const Bytes& bytes : seeds) {
      for (const auto backend : {wasm::Backend::Native, wasm::Backend::Interpreter}) {
        const auto start = Clock::now();
        const std::string outcome = run_unit(bytes, backend, engine);
        std::printf("%zu bytes, %s: %s in %.0f ms\n", bytes.size(),
                    backend == wasm::Backend::Native ? "machine code" : "interpreter",
                    outcome.c_str(),
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
    engine.reset();
    ticker.join();
    return 0;
  }
  std::mt19937_64 rng(seed);
  std::map<std::string, std::uint64_t> outcomes;
  std::uint64_t units = 0;
  std::uint64_t over_bound = 0;
  double slowest = 0;
  const auto stop = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < stop) {
    Bytes bytes = seeds[rng() % seeds.size()];
    mutate(bytes, rng);
    const auto backend = units % 2 == 0 ? wasm::Backend::Native : wasm::Backend::Interpreter;
    const auto start = Clock::now();
    const std::string outcome = run_unit(bytes, backend, engine);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ++units;
    ++outcomes[outcome];
    slowest = std::max(slowest, ms);
    if (ms > kBoundMs) {
      ++over_bound;
      std::filesystem::create_directories(save);
      std::ofstream(save / ("slow-" + std::to_string(units) + ".wasm"), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      std::printf("unit %llu took %.0f ms (%s)\n", static_cast<unsigned long long>(units), ms,
                  outcome.c_str());
    }
  }
  engine.reset();
  ticker.join();

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%llu units from %zu seeds, %llu over %.0f ms, slowest %.0f ms, peak %.0f MiB\n",
              static_cast<unsigned long long>(units), seeds.size(),
              static_cast<unsigned long long>(over_bound), kBoundMs, slowest,
              static_cast<double>(usage.ru_maxrss) / 1024);
  for (const auto& [outcome, n] : outcomes) {
    std::printf("  %8llu  %s\n", static_cast<unsigned long long>(n), outcome.c_str());
  }
  return over_bound == 0 ? 0 : 1;
}
