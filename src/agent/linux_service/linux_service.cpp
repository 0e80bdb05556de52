#include "agent/linux_service/linux_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "support/hex.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::linux_service {
namespace {

namespace fs = std::filesystem;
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

std::expected<void, Failure> write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(io_failure(n < 0 ? errno : EIO));
    written += static_cast<std::size_t>(n);
  }
  return {};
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
  std::error_code error;
  const fs::path canonical = fs::canonical(sources.state_directory, error);
  if (error) return std::unexpected(error.message());
  if (canonical != sources.state_directory) {
    return std::unexpected("Linux service state directory must be canonical");
  }
  struct stat st {};
  if (::lstat(sources.state_directory.c_str(), &st) != 0) return std::unexpected(io_failure(errno));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != uid ||
      st.st_gid != sources.effective_gid()) {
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
  std::error_code error;
  const fs::path canonical = fs::canonical(parent, error);
  if (error) return std::unexpected(error.message());
  if (!linux_state::same_components(parent, canonical)) {
    return std::unexpected(
        "certificate authority parent directory must be canonical and contain no symlink "
        "traversal");
  }
  kelvo_support::UniqueFd created(
      ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (created.valid()) {
    if (auto written = write_all(created.get(), pem); !written) return written;
    if (::fsync(created.get()) != 0) return std::unexpected(io_failure(errno));
    return {};
  }
  if (errno != EEXIST) return std::unexpected(io_failure(errno));
  kelvo_support::UniqueFd existing(::open(output_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!existing.valid()) return std::unexpected(io_failure(errno));
  std::string held(pem.size() + 1, '\0');
  std::size_t got = 0;
  while (got < held.size()) {
    const ssize_t n = ::read(existing.get(), held.data() + got, held.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_failure(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  held.resize(got);
  if (held != pem) {
    return std::unexpected(
        "certificate authority output file already exists with different content");
  }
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
