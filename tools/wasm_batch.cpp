// Runs execute_wasm_batch on a module file and an input file and prints one JSON line: the
// outcome (or the error sentence), the fuel consumed, the output's size and SHA-256 and the
// elapsed wall-clock milliseconds. The granted digest and size are taken from the module itself.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/runners/wasm_batch_runner.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace {

namespace runner = kelvo_agent_core::wasm_batch_runner;

std::optional<std::vector<std::uint8_t>> read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int usage() {
  std::cerr << "usage: kelvo_wasm_batch [--fuel N] [--deadline-ms N] [--memory-limit BYTES] "
               "[--output FILE] MODULE.wasm INPUT\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  runner::WasmBatchLimits limits;
  limits.fuel_budget = 10'000'000'000;
  limits.memory_limit_bytes = 256 * 1024 * 1024;
  std::uint64_t deadline_ms = 10'000;
  const char* output_path = nullptr;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--fuel" || arg == "--deadline-ms" || arg == "--memory-limit") && i + 1 < argc) {
      const auto value = number(argv[++i]);
      if (!value) return usage();
      if (arg == "--fuel") limits.fuel_budget = *value;
      if (arg == "--deadline-ms") deadline_ms = *value;
      if (arg == "--memory-limit") limits.memory_limit_bytes = *value;
    } else if (arg == "--output" && i + 1 < argc) {
      output_path = argv[++i];
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.size() != 2) return usage();
  limits.deadline.seconds = deadline_ms / 1000;
  limits.deadline.nanoseconds = static_cast<std::uint32_t>(deadline_ms % 1000 * 1'000'000);

  const auto module = read_all(files[0]);
  const auto input = read_all(files[1]);
  if (!module || !input) {
    std::cerr << "kelvo_wasm_batch: cannot read " << (module ? files[1] : files[0]) << "\n";
    return 2;
  }
  const std::string digest =
      kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(*module));

  const auto start = std::chrono::steady_clock::now();
  const auto result = runner::execute_wasm_batch(*module, digest, module->size(), *input, limits);
  const auto elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  std::string line = "{";
  if (result) {
    line += "\"outcome\":\"ok\",\"fuelConsumed\":" + std::to_string(result->fuel_consumed) +
            ",\"outputBytes\":" + std::to_string(result->output.size()) + ",\"outputSha256\":\"" +
            kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(result->output)) + "\"";
    if (output_path != nullptr) {
      std::ofstream out(output_path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(result->output.data()),
                static_cast<std::streamsize>(result->output.size()));
    }
  } else {
    line += "\"outcome\":\"error\",\"error\":\"" + std::string(runner::debug_name(result.error())) +
            "\",\"message\":\"" + std::string(runner::message(result.error())) + "\"";
  }
  char millis[32];
  std::snprintf(millis, sizeof millis, "%.1f", elapsed);
  line += ",\"elapsedMs\":" + std::string(millis) + "}";
  std::cout << line << std::endl;
  return result ? 0 : 1;
}
