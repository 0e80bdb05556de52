#pragma once

// `support-bundle`: a private, bounded file the owner reviews and passes on by hand. Nothing is
// sent anywhere.

#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/cli/dispatcher.hpp"
#include "support/environment.hpp"

namespace kelvo_agent {

inline constexpr std::size_t kSupportBundleMaxBytes = 65536;

// The indented bundle text with its final newline; the file holds at most 64 KiB. Text that is
// too long is wiped before the refusal.
std::expected<std::string, std::string> bundle_bytes(std::string text);

// Creates the file new (0600, never through a link) in a private real directory and makes the
// bytes and the name durable. A partly written file is left for the owner to remove.
std::expected<void, std::string> write_support_bundle_file(const std::filesystem::path& path,
                                                           std::string_view bytes);

Outcome support_bundle(const kelvo_support::environment::EnvLookup& env, std::ostream& out);
Outcome support_bundle_command(const Invocation& invocation);

}  // namespace kelvo_agent
