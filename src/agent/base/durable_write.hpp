#pragma once

// A private write whose new file took its name is done, also when the directory sync after it
// failed: the file is what every reader sees from then on. Only a crash before the directory is
// synced again could bring the old one back, and the owner hears which file that is.

#include <filesystem>
#include <functional>
#include <string_view>

#include "agent/base/daemon_emit.hpp"
#include "support/private_file.hpp"

namespace kelvo_agent {

inline constexpr std::string_view kDurabilityInDoubtEvent = "private-file-durability-in-doubt";

// Emits the event naming `path` when `written` left its durability in doubt; nothing otherwise.
void report_durability(const Emit& emit, const std::filesystem::path& path,
                       const kelvo_support::private_file::Written& written);

// Reports through `emit` each file whose directory sync failed, with the sync's errno, after the
// file took its name; the form a store that does its own writes tells its doubts in.
std::function<void(const std::filesystem::path& path, int sys_errno)> directory_doubt_reporter(
    Emit emit);

}  // namespace kelvo_agent
