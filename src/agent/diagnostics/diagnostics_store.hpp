#pragma once

// The diagnostics home's file primitives: a private real directory, bounded private JSON reads,
// atomic private writes through a temporary sibling of the writer's own, and the clean-ups of collected and sent
// files. Failures are short kind texts that never carry a path.

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/diagnostics/scanner.hpp"
#include "support/file_access.hpp"
#include "support/time.hpp"

namespace kelvo_agent::diagnostics {

inline constexpr std::uintmax_t kPrivateJsonMaxBytes = 262144;
inline constexpr std::int64_t kSentKeepSeconds = 90 * 86400;

// `KELVO_DIAGNOSTICS_HOME` when set and not empty, else "diagnostics" under the state
// directory; a home beside the state directory could need a directory its account cannot make.
std::filesystem::path resolve_home(const std::optional<std::string>& configured,
                                   const std::filesystem::path& state_dir);

// The lower-case kind of an operating-system error, without any path.
std::string kind_text(int error_number);

std::expected<void, std::string> ensure_directory(const std::filesystem::path& path);

// The file's whole content within kPrivateJsonMaxBytes, opened without blocking and checked on
// its descriptor: a regular file (a link is not one) of the effective user. None when nothing
// exists at the path; anything else there is "not a private bounded regular file".
std::expected<std::optional<std::string>, std::string> read_private_bytes(
    const std::filesystem::path& path);

// None when nothing exists at the path.
std::expected<std::optional<boost::json::value>, std::string> read_private_json(
    const std::filesystem::path& path);

// The largest staged report a send may carry; past it a report is told by its size alone.
inline constexpr std::uint64_t kStagedReportMaxBytes = kelvo_agent_core::diagnostics::kReportMaxBytes;

// The staged report as the send path and the status view see it.
struct StagedReport {
  std::uint64_t size = 0;
  // The whole content and its digest (64 lowercase hexadecimal digits) within
  // kStagedReportMaxBytes; past it the file was never read and both stay empty.
  std::optional<std::string> bytes;
  std::string sha256;
  // What the descriptor showed at the open.
  kelvo_support::file_access::Status seen;
};

// "report.json" read as plain bytes of any owner. Its size is taken on the opened descriptor
// before any byte is read, so a report past the bound costs an open and an fstat whatever its
// size. Opened without blocking or following a link: a FIFO, a device or a link there is refused
// with a text naming the file, never waited on. None when nothing is there.
std::expected<std::optional<StagedReport>, std::string> read_staged_report(
    const std::filesystem::path& path);

// The bytes and one line feed, in place by a rename from a temporary name no other writer uses,
// so two writers of one file never write into each other's temporary; the directory is synced.
std::expected<void, std::string> write_private_bytes(const std::filesystem::path& path,
                                                     std::string_view bytes);
// Two-space indented, keys in ascending order.
std::expected<void, std::string> write_private_json(const std::filesystem::path& path,
                                                    const boost::json::value& value);

// Removes the file, link or FIFO at the path, never a directory. True when something went; a
// failure is left for the next clean-up.
bool remove_store_file(const std::filesystem::path& path);

std::string rfc3339_text(const kelvo_support::Timestamp& at);

// Removes the collected files; sent reports and their ledger stay.
void retire_files(const std::filesystem::path& home);

// Removes sent reports older than 90 days by the ledger's send time, else their modification
// time; the number removed.
std::size_t prune_sent(const std::filesystem::path& home, const kelvo_support::Timestamp& now);

}  // namespace kelvo_agent::diagnostics
