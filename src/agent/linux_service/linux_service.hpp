#pragma once

// The guarded inputs of the Linux-service operations and of the join: the service context
// check, the configuration digest, the receipt writer, the join's certificate authority file,
// the join code line on standard input and the optional referral token.

#include <unistd.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "support/environment.hpp"

namespace kelvo_agent::linux_service {

inline constexpr std::string_view kStateDirectory = "/var/lib/kelvo-agent";
inline constexpr std::string_view kStatePath = "/var/lib/kelvo-agent/identity.json";
inline constexpr std::string_view kJournalPath = "/var/lib/kelvo-agent/work-journal.json";
inline constexpr std::string_view kReceiptPath = "/var/lib/kelvo-agent/enrollment-receipt.json";
inline constexpr std::size_t kReceiptBound = 16384;
inline constexpr std::size_t kJoinCodeLineBound = 16384;

// Every failure here is one text: a fixed sentence or the system's error.
using Failure = std::string;

struct ServiceContextSources {
  kelvo_support::environment::EnvLookup environment =
      kelvo_support::environment::process_environment();
  std::function<uid_t()> effective_uid = [] { return ::geteuid(); };
  std::function<gid_t()> effective_gid = [] { return ::getegid(); };
  std::filesystem::path state_directory{kStateDirectory};
};

std::expected<void, Failure> require_linux_service_context(
    std::string_view operation, const ServiceContextSources& sources = {});

std::expected<std::string, Failure> linux_service_configuration_sha256(
    const kelvo_support::environment::EnvLookup& env =
        kelvo_support::environment::process_environment());

std::expected<void, Failure> write_linux_service_receipt(const std::filesystem::path& path,
                                                         std::string_view receipt);

// Writes a new 0600 file; an existing file with the same bytes is success, never replaced.
std::expected<void, Failure> write_join_ca_bundle(const std::filesystem::path& output_path,
                                                  std::string_view pem);

// One line of at most 16384 bytes, trailing line feeds and carriage returns removed.
std::expected<std::string, Failure> read_join_code_line(std::istream& in);
std::expected<std::string, Failure> read_join_code_line_from_stdin();

std::expected<std::optional<std::string>, Failure> referral_token_from_environment(
    const kelvo_support::environment::EnvLookup& env =
        kelvo_support::environment::process_environment());

}  // namespace kelvo_agent::linux_service
