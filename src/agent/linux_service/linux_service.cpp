#include "agent/linux_service/linux_service.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <span>
#include <vector>

#include "agent/linux_state/linux_state.hpp"
#include "agent/linux_state/linux_state_directory.hpp"
#include "agent_core/join_code/join_code.hpp"
#include "support/base64.hpp"
#include "support/file_access.hpp"
#include "support/hex.hpp"
#include "support/os_error.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::linux_service {
namespace {

namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;
using kelvo_support::environment::EnvLookup;

constexpr std::size_t kReferralSecretLength = 43;

std::string absent(std::string_view name) {
  return "required environment variable is absent: " + std::string(name);
}

std::optional<std::string> text_variable(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !kelvo_support::text::valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string io_failure(int error_number) { return kelvo_support::os_error_text(error_number); }
std::string io_failure(const file_access::FileFailure& failure) {
  return failure.sys_errno != 0 ? io_failure(failure.sys_errno) : file_access::describe(failure);
}

// A path that cannot be resolved, in the words of the system's error alone.
std::string resolve_failure(const file_access::FileFailure& failure) {
  if (failure.sys_errno == 0) return file_access::describe(failure);
  return std::error_code(failure.sys_errno, std::generic_category()).message();
}

bool is_referral_token(std::string_view token) {
  const auto prefix = kelvo_agent_core::join_code::kReferralTokenPrefix;
  if (token.size() != prefix.size() + kReferralSecretLength || !token.starts_with(prefix)) {
    return false;
  }
  return std::ranges::all_of(token.substr(prefix.size()), kelvo_support::base64::is_url_char);
}

}  // namespace

std::expected<void, Failure> require_linux_service_context(std::string_view operation,
                                                           const ServiceContextSources& sources) {
  const EnvLookup& env = sources.environment;
  const uid_t uid = sources.effective_uid();
  if (uid == 0)
    return std::unexpected(
        "Linux service operation must run as the dedicated unprivileged account");
  const auto named = text_variable(env, "KELVO_LINUX_SERVICE_OPERATION");
  if (!named) return std::unexpected(absent("KELVO_LINUX_SERVICE_OPERATION"));
  if (*named != operation) return std::unexpected("Linux service operation boundary is invalid");
  const auto state = text_variable(env, "KELVO_AGENT_STATE_PATH");
  if (!state) return std::unexpected(absent("KELVO_AGENT_STATE_PATH"));
  const auto journal = text_variable(env, "KELVO_AGENT_JOURNAL_PATH");
  if (!journal) return std::unexpected(absent("KELVO_AGENT_JOURNAL_PATH"));
  if (*state != kStatePath || *journal != kJournalPath) {
    return std::unexpected("Linux service state paths are not the fixed package paths");
  }
  if (text_variable(env, "KELVO_WORK_ENABLED") != "0") {
    return std::unexpected("Linux service operations require local work to remain disabled");
  }
  const auto canonical = file_access::resolve(sources.state_directory);
  if (!canonical) return std::unexpected(resolve_failure(canonical.error()));
  if (*canonical != sources.state_directory) {
    return std::unexpected("Linux service state directory must be canonical");
  }
  const auto st = file_access::status(sources.state_directory);
  if (!st) return std::unexpected(io_failure(st.error()));
  if (st->kind != file_access::Kind::Directory || st->mode != 0700 || st->owner != uid ||
      st->group != sources.effective_gid()) {
    return std::unexpected("Linux service state directory must be private to the service account");
  }
  return {};
}

std::expected<std::string, Failure> linux_service_configuration_sha256(const EnvLookup& env) {
  auto digest = text_variable(env, "KELVO_LINUX_SERVICE_CONFIGURATION_SHA256");
  if (!digest) return std::unexpected(absent("KELVO_LINUX_SERVICE_CONFIGURATION_SHA256"));
  if (digest->size() != 64 || !kelvo_support::hex::is_lower_hex(*digest)) {
    return std::unexpected("Linux service configuration digest must be lowercase SHA-256");
  }
  return std::move(*digest);
}

std::expected<void, Failure> write_linux_service_receipt(const fs::path& path,
                                                         std::string_view receipt) {
  if (receipt.empty() || receipt.size() > kReceiptBound) {
    return std::unexpected("Linux service receipt must contain at most 16 KiB");
  }
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(receipt.data()), receipt.size());
  auto created = linux_state::create_service_receipt(path, bytes);
  if (!created) return std::unexpected(std::string(linux_state::message(created.error())));
  return {};
}

std::expected<void, Failure> write_join_ca_bundle(const fs::path& output_path,
                                                  std::string_view pem) {
  if (!output_path.is_absolute()) {
    return std::unexpected("certificate authority output path must be absolute");
  }
  const fs::path parent = output_path.parent_path();
  if (parent.empty() || !output_path.has_filename()) {
    return std::unexpected(
        "certificate authority output path requires an explicit parent directory");
  }
  const auto canonical = file_access::resolve(parent);
  if (!canonical) return std::unexpected(resolve_failure(canonical.error()));
  if (!linux_state::same_components(parent, *canonical)) {
    return std::unexpected(
        "certificate authority parent directory must be canonical and contain no symlink "
        "traversal");
  }
  // Made whole under the name or not at all: a kill leaves no part of a bundle behind.
  auto created = kelvo_support::private_file::create_once(output_path, pem);
  if (created) return {};
  if (created.error().sys_errno != EEXIST) return std::unexpected(io_failure(created.error()));
  const auto different = [] {
    return std::unexpected(
        "certificate authority output file already exists with different content");
  };
  // A FIFO or device there is refused on its descriptor without a wait.
  auto held = file_access::read_file(output_path, {.max_bytes = pem.size()});
  if (!held) {
    if (held.error().kind == file_access::FileError::TooLarge) return different();
    return std::unexpected(io_failure(held.error()));
  }
  if (*held != pem) return different();
  return {};
}

std::expected<std::string, Failure> read_join_code_line(std::istream& in) {
  std::string line;
  char c = 0;
  while (line.size() <= kJoinCodeLineBound && in.get(c)) {
    line.push_back(c);
    if (c == '\n') break;
  }
  if (in.bad()) {
    kelvo_support::wipe_string(line);
    return std::unexpected(io_failure(EIO));
  }
  if (line.size() > kJoinCodeLineBound) line.resize(kJoinCodeLineBound);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!kelvo_support::text::valid_utf8(line)) {
    kelvo_support::wipe_string(line);
    return std::unexpected("stream did not contain valid UTF-8");
  }
  if (line.empty())
    return std::unexpected("join code is absent: set KELVO_JOIN_CODE or pipe one line");
  return line;
}

std::expected<std::string, Failure> read_join_code_line_from_stdin() {
  return read_join_code_line(std::cin);
}

std::expected<std::optional<std::string>, Failure> referral_token_from_environment(
    const EnvLookup& env) {
  auto value = text_variable(env, "KELVO_REFERRAL_TOKEN");
  if (!value) return std::nullopt;
  const std::string_view trimmed = kelvo_support::text::trim(*value);
  if (trimmed.empty()) {
    kelvo_support::wipe_string(*value);
    return std::nullopt;
  }
  if (!is_referral_token(trimmed)) {
    kelvo_support::wipe_string(*value);
    return std::unexpected("KELVO_REFERRAL_TOKEN is not a referral token (" +
                           std::string(kelvo_agent_core::join_code::kReferralTokenPrefix) +
                           " followed by 43 base64url characters); it admits nothing, so unset it "
                           "to join without one");
  }
  std::string token(trimmed);
  kelvo_support::wipe_string(*value);
  return token;
}

}  // namespace kelvo_agent::linux_service
