#pragma once

// Crash capture: the first uncaught exception or fatal signal of an armed run leaves one small
// "crash.json" that names the failure's kind and place, never its message.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/diagnostics/diagnostics.hpp"

namespace kelvo_agent::diagnostics {

inline constexpr std::size_t kCrashRecordMaxBytes = 4096;

// The library folder under "src/" of a source path, else "unknown".
std::string crate_of(std::string_view file);
// A bare source file name: a stem of 1 to 64 lowercase letters, digits and "_", then ".cpp".
bool is_source_file(std::string_view name);
// Kept only when it is 1 to 64 lowercase letters, digits, "_" or "-".
std::string thread_word(const std::optional<std::string>& name);

boost::json::object crash_record(std::string_view panic_kind,
                                 const std::optional<CrashPlace>& place,
                                 const std::optional<std::string>& thread,
                                 std::uint64_t uptime_seconds, std::string_view at);

// Creates "crash.json" once; an existing one, or a record over 4096 bytes, is left alone.
void write_crash_record(const std::filesystem::path& home, const boost::json::object& record);

// Once per process: a terminate handler and handlers of the fatal signals that record through
// `collector`, then hand on to what was installed before.
void install_hook(Collector& collector);

}  // namespace kelvo_agent::diagnostics
