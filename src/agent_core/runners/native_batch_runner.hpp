#pragma once

// The owner-trusted native tier: one installed tool, pinned by digest, run on one input inside a
// private work directory.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/protocol/native_job_spec.hpp"

namespace kelvo_agent_core::native_batch_runner {

using protocol::NativeJobSpec;
using protocol::NativeSpecError;
using protocol::parse_native_job_spec;

inline constexpr std::size_t NATIVE_OUTPUT_MAX_BYTES = 675'000;
inline constexpr std::string_view NATIVE_INPUT_FILE_NAME = "input";
inline constexpr std::string_view kStdoutOutputFileName = "output";

enum class NativeExecutionErrorKind {
  ToolUnreadable,
  ToolDigestMismatch,
  WorkdirUnavailable,
  SpawnFailed,
  ToolTimedOut,
  ToolFailed,
  OutputTooLarge,
  OutputMissing,
};

struct NativeExecutionError {
  NativeExecutionErrorKind kind;
  std::string detail;          // the system's text for the unreadable, workdir and spawn kinds
  std::int32_t exit_code = 0;  // ToolFailed only; -1 for a tool ended by a signal

  std::string message() const;
};

struct NativeBatchOutcome {
  std::vector<std::uint8_t> output;
  std::uint32_t exit_code = 0;
};

// Every "{input}" then every "{output}" of each item, replaced by the paths' text.
std::vector<std::string> substitute_placeholders(const std::vector<std::string>& argv,
                                                 std::string_view input_path,
                                                 std::string_view output_path);

// Blocks until the tool has ended or been killed, never past `deadline` counted from the call
// (hashing, the run and the output drain included). The tool's group and every process below it
// are killed before this returns; the tool must be a regular file.
std::expected<NativeBatchOutcome, NativeExecutionError> execute_native_batch(
    const NativeJobSpec& spec, const std::filesystem::path& resolved_tool_path,
    std::span<const std::uint8_t> input, const std::filesystem::path& workdir,
    std::chrono::milliseconds deadline);

}  // namespace kelvo_agent_core::native_batch_runner
