#include "agent_core/runners/wasm_batch_runner.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/wasm_fixture.hpp"

namespace kelvo_agent_core::wasm_batch_runner {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string digest_of(std::span<const std::uint8_t> data) {
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(data));
}

WasmBatchLimits roomy() {
  WasmBatchLimits limits;
  limits.memory_limit_bytes = 16 * 1024 * 1024;
  limits.fuel_budget = 100'000'000;
  limits.deadline = {30, 0};
  limits.output_max_bytes = WASM_OUTPUT_MAX_BYTES;
  return limits;
}

std::expected<WasmBatchExecution, WasmBatchError> run(const std::string& module_name,
                                                      const Bytes& input,
                                                      const WasmBatchLimits& limits = roomy()) {
  const Bytes module = kelvo_test::built_wasm_fixture("batch/" + module_name + ".wasm");
  return execute_wasm_batch(module, digest_of(module), module.size(), input, limits);
}

TEST(WasmBatchRunner, ErrorSentencesAndNames) {
  EXPECT_EQ(message(WasmBatchError::ModuleDigestMismatch),
            "the module bytes do not match the granted digest");
  EXPECT_EQ(message(WasmBatchError::InvalidModule), "the module is invalid or requires imports");
  EXPECT_EQ(message(WasmBatchError::HostFailure), "the wasm host failed");
  EXPECT_EQ(debug_name(WasmBatchError::OutputTooLarge), "OutputTooLarge");
}

TEST(WasmBatchRunner, ReturnsTheGuestOutputAndTheFuelItUsed) {
  const Bytes input = bytes("kelvo batch input");
  const auto echoed = run("echo", input);
  ASSERT_TRUE(echoed) << debug_name(echoed.error());
  EXPECT_EQ(echoed->output, input);
  EXPECT_GT(echoed->fuel_consumed, 0u);
  EXPECT_LT(echoed->fuel_consumed, roomy().fuel_budget);

  const auto reversed = run("reverse", input);
  ASSERT_TRUE(reversed) << debug_name(reversed.error());
  EXPECT_EQ(reversed->output, Bytes(input.rbegin(), input.rend()));
  // The reversal loops once per byte, so it must cost more than the plain echo.
  EXPECT_GT(reversed->fuel_consumed, echoed->fuel_consumed + input.size());
}

TEST(WasmBatchRunner, EmptyInputMayUseOffsetZeroAndGiveEmptyOutput) {
  const auto result = run("alloc_zero", {});
  ASSERT_TRUE(result) << debug_name(result.error());
  EXPECT_TRUE(result->output.empty());
  EXPECT_EQ(run("alloc_zero", bytes("x")).error(), WasmBatchError::ModuleFault);
}

TEST(WasmBatchRunner, OutputBoundIsInclusive) {
  WasmBatchLimits limits = roomy();
  limits.output_max_bytes = 5;
  EXPECT_TRUE(run("echo", bytes("12345"), limits));
  EXPECT_EQ(run("echo", bytes("123456"), limits).error(), WasmBatchError::OutputTooLarge);
}

struct Case {
  const char* module;
  std::size_t input_size;
  std::uint64_t memory_limit;
  std::uint64_t fuel;
  WasmBatchError expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.module; }

class WasmBatchOutcome : public testing::TestWithParam<Case> {};

TEST_P(WasmBatchOutcome, ModuleCausesTheExpectedError) {
  const Case& c = GetParam();
  WasmBatchLimits limits = roomy();
  limits.memory_limit_bytes = c.memory_limit;
  limits.fuel_budget = c.fuel;
  const auto result = run(c.module, Bytes(c.input_size, 'a'), limits);
  ASSERT_FALSE(result) << c.module << " ran";
  EXPECT_EQ(result.error(), c.expected) << c.module << ": " << debug_name(result.error());
}

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFuel = 100'000'000;

INSTANTIATE_TEST_SUITE_P(
    Modules, WasmBatchOutcome,
    testing::Values(Case{"spin", 4, kMiB, 10'000, WasmBatchError::FuelExhausted},
                    Case{"huge_output", 4, kMiB, kFuel, WasmBatchError::OutputTooLarge},
                    Case{"output_outside", 4, kMiB, kFuel, WasmBatchError::ModuleFault},
                    Case{"trap", 4, kMiB, kFuel, WasmBatchError::ModuleFault},
                    Case{"start_trap", 4, kMiB, kFuel, WasmBatchError::ModuleFault},
                    // Growth to hold a 256 KiB input under a 128 KiB limit traps.
                    Case{"echo", 256 * 1024, 128 * 1024, kFuel, WasmBatchError::ModuleFault},
                    Case{"big_memory", 4, 128 * 1024, kFuel, WasmBatchError::ModuleFault},
                    Case{"imports", 4, kMiB, kFuel, WasmBatchError::InvalidModule},
                    Case{"no_memory_export", 4, kMiB, kFuel, WasmBatchError::InvalidModule},
                    Case{"run_returns_i32", 4, kMiB, kFuel, WasmBatchError::InvalidModule},
                    Case{"call_ref", 4, kMiB, kFuel, WasmBatchError::InvalidModule},
                    Case{"return_call", 4, kMiB, kFuel, WasmBatchError::InvalidModule},
                    Case{"two_memories", 4, kMiB, kFuel, WasmBatchError::InvalidModule},
                    Case{"memory64", 4, kMiB, kFuel, WasmBatchError::InvalidModule}),
    [](const testing::TestParamInfo<Case>& param) {
      return std::string(param.param.module) + "_" + std::to_string(param.index);
    });

TEST(WasmBatchRunner, TheSameInputFitsUnderARoomierLimit) {
  WasmBatchLimits limits = roomy();
  limits.memory_limit_bytes = 512 * 1024;
  const auto result = run("echo", Bytes(256 * 1024, 'a'), limits);
  ASSERT_TRUE(result) << debug_name(result.error());
  EXPECT_EQ(result->output.size(), 256u * 1024);
}

TEST(WasmBatchRunner, DeadlineInterruptsAnEndlessLoop) {
  WasmBatchLimits limits = roomy();
  limits.fuel_budget = std::numeric_limits<std::uint64_t>::max();
  limits.deadline = {0, 200'000'000};
  const auto start = std::chrono::steady_clock::now();
  const auto result = run("spin", bytes("x"), limits);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), WasmBatchError::DeadlineExceeded);
  // Four ticks must pass first; the upper bound is loose for sanitizer builds.
  EXPECT_GE(elapsed, std::chrono::milliseconds(190));
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(WasmBatchRunner, SizeIsCheckedBeforeTheDigest) {
  const Bytes module = kelvo_test::built_wasm_fixture("batch/echo.wasm");
  const std::string digest = digest_of(module);
  Bytes longer = module;
  longer.push_back(0);
  EXPECT_EQ(execute_wasm_batch(longer, std::string(71, '0'), module.size(), {}, roomy()).error(),
            WasmBatchError::ModuleSizeMismatch);

  const Bytes oversized(WASM_MODULE_MAX_BYTES + 1, 0);
  EXPECT_EQ(
      execute_wasm_batch(oversized, digest_of(oversized), oversized.size(), {}, roomy()).error(),
      WasmBatchError::ModuleSizeMismatch);

  const std::string zeros = "sha256:" + std::string(64, '0');
  EXPECT_EQ(execute_wasm_batch(module, zeros, module.size(), {}, roomy()).error(),
            WasmBatchError::ModuleDigestMismatch);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.replace(0, 7, "sha256:");
  ASSERT_NE(upper, digest);
  EXPECT_EQ(execute_wasm_batch(module, upper, module.size(), {}, roomy()).error(),
            WasmBatchError::ModuleDigestMismatch);
}

TEST(WasmBatchRunner, MalformedBytesAreAnInvalidModule) {
  const Bytes junk{0x00, 0x61, 0x73, 0x6D, 0x02, 0x00, 0x00, 0x00};
  EXPECT_EQ(execute_wasm_batch(junk, digest_of(junk), junk.size(), {}, roomy()).error(),
            WasmBatchError::InvalidModule);
}

TEST(WasmBatchRunner, InputBeyondTheAbiIsAHostFailure) {
  // Address space only: the runner must refuse before it reads a byte.
  const std::size_t size = std::size_t{1} << 31;
  void* area = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  const std::span<const std::uint8_t> input(static_cast<const std::uint8_t*>(area), size);
  const Bytes module = kelvo_test::built_wasm_fixture("batch/echo.wasm");
  const auto result = execute_wasm_batch(module, digest_of(module), module.size(), input, roomy());
  munmap(area, size);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), WasmBatchError::HostFailure);
}

TEST(WasmBatchRunner, DeadlineTicks) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct TickCase {
    WasmBatchDuration deadline;
    std::uint64_t ticks;
  };
  for (const TickCase& c :
       {TickCase{{0, 0}, 1}, TickCase{{0, 49'999'999}, 1}, TickCase{{0, 200'000'000}, 4},
        TickCase{{1, 0}, 20}, TickCase{{1, 999'999'999}, 39}, TickCase{{59, 0}, 1180},
        TickCase{{kMax / 20, 0}, kMax / 20 * 20}, TickCase{{kMax, 0}, kMax}}) {
    EXPECT_EQ(epoch_deadline_ticks(c.deadline), c.ticks)
        << c.deadline.seconds << " s " << c.deadline.nanoseconds << " ns";
  }
}

}  // namespace
}  // namespace kelvo_agent_core::wasm_batch_runner
