#include "agent/enrollment/service_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "agent/base/build_info.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/base/command_pool.hpp"
#include "agent/enrollment/enrollment.hpp"
#include "agent/identity/identity_file.hpp"
#include "agent_core/client/client.hpp"
#include "support/file_access.hpp"
#include "support/json.hpp"
#include "support/json_value.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::linux_service {
namespace {

namespace bj = boost::json;
namespace file_access = kelvo_support::file_access;
using kelvo_support::Timestamp;
using kelvo_support::Uuid;

constexpr std::size_t kTokenBound = 4096;
constexpr std::size_t kTokenMinimum = 16;

CommandError fail(std::string text) { return CommandError::message(std::move(text)); }
CommandError os_fail(int error_number) { return fail(kelvo_support::os_error_text(error_number)); }
CommandError os_fail(const file_access::FileFailure& failure) {
  return failure.sys_errno != 0 ? os_fail(failure.sys_errno) : fail(file_access::describe(failure));
}

// Present, absent, or the system's refusal to say.
std::expected<bool, CommandError> exists_unfollowed(std::string_view path) {
  const auto seen = file_access::status(path);
  if (seen) return true;
  if (seen.error().kind == file_access::FileError::NotFound) return false;
  return std::unexpected(os_fail(seen.error()));
}

// Owned by this account and its group, mode exactly 0600, a regular file.
bool service_account_file(const struct stat& st, const ServiceContextSources& context) {
  return S_ISREG(st.st_mode) && st.st_uid == context.effective_uid() &&
         st.st_gid == context.effective_gid() && (st.st_mode & 0777) == 0600;
}
bool service_account_file(const file_access::Status& st, const ServiceContextSources& context) {
  return st.kind == file_access::Kind::Regular && st.owner == context.effective_uid() &&
         st.group == context.effective_gid() && (st.mode & 0777) == 0600;
}

std::expected<void, CommandError> fsync_directory() {
  auto dir = file_access::open_directory(kStateDirectory, file_access::Links::Follow);
  if (!dir) return std::unexpected(os_fail(dir.error()));
  if (::fsync(dir->get()) != 0) return std::unexpected(os_fail(errno));
  return {};
}

// The wording of a failed conversion of bytes to text.
std::string utf8_error(std::string_view bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t at = offset;
    if (kelvo_support::text::decode_next(bytes, offset)) continue;
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const std::size_t wanted = lead >= 0xF5   ? 1
                               : lead >= 0xF0 ? 4
                               : lead >= 0xE0 ? 3
                               : lead >= 0xC2 ? 2
                                              : 1;
    std::size_t good = 1;
    while (good < wanted && at + good < bytes.size() &&
           (static_cast<unsigned char>(bytes[at + good]) & 0xC0) == 0x80) {
      ++good;
    }
    if (wanted > 1 && at + good == bytes.size()) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(at);
    }
    return "invalid utf-8 sequence of " + std::to_string(wanted > 1 ? good : 1) +
           " bytes from index " + std::to_string(at);
  }
  return "invalid utf-8";
}

std::expected<std::size_t, int> read_at_most(int fd, char* buffer, std::size_t bound) {
  std::size_t got = 0;
  while (got < bound) {
    const ssize_t n = ::read(fd, buffer + got, bound - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Steps 8 to 11 of the enrolment: the claimed file's text, or the first error.
std::expected<std::string, CommandError> read_claimed_token(const ServiceContextSources& context) {
  // Opened without a wait: a FIFO swapped in for the claimed file is no regular file.
  auto file = file_access::open_file(kClaimedTokenPath);
  if (!file) {
    if (file.error().kind == file_access::FileError::NotRegularFile) {
      return std::unexpected(fail("claimed Linux enrollment token changed after validation"));
    }
    return std::unexpected(os_fail(file.error()));
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(os_fail(errno));
  if (!service_account_file(st, context) || static_cast<std::size_t>(st.st_size) > kTokenBound) {
    return std::unexpected(fail("claimed Linux enrollment token changed after validation"));
  }
  std::array<char, kTokenBound + 1> buffer{};
  const auto read = read_at_most(file->get(), buffer.data(), buffer.size());
  if (!read) {
    buffer.fill('\0');
    return std::unexpected(os_fail(read.error()));
  }
  if (*read > kTokenBound) {
    buffer.fill('\0');
    return std::unexpected(fail("claimed Linux enrollment token exceeds 4 KiB"));
  }
  std::string text(buffer.data(), *read);
  buffer.fill('\0');
  if (!kelvo_support::text::valid_utf8(text)) {
    auto message = utf8_error(text);
    kelvo_support::wipe_string(text);
    return std::unexpected(fail(std::move(message)));
  }
  const std::string_view trimmed = kelvo_support::text::trim(text);
  if (trimmed.size() < kTokenMinimum) {
    kelvo_support::wipe_string(text);
    return std::unexpected(fail("claimed Linux enrollment token is malformed"));
  }
  std::string token(trimmed);
  kelvo_support::wipe_string(text);
  return token;
}

std::expected<void, CommandError> remove_claimed_token() {
  auto removed = file_access::remove_file(kClaimedTokenPath);
  if (!removed) return std::unexpected(os_fail(removed.error()));
  if (!*removed) return std::unexpected(os_fail(ENOENT));
  return fsync_directory();
}

// Steps 3 to 7: nothing on disk changes unless the rename claims the token.
std::expected<void, CommandError> claim_token(const ServiceContextSources& context) {
  for (const std::string_view path : {kStatePath, kJournalPath, kReceiptPath}) {
    auto present = exists_unfollowed(path);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present)
      return std::unexpected(fail("Linux service enrollment refuses existing endpoint state"));
  }
  auto claimed = exists_unfollowed(kClaimedTokenPath);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (*claimed) {
    return std::unexpected(
        fail("Linux service enrollment requires reconciliation of a claimed token"));
  }
  const auto resolved = file_access::resolve(kTokenPath);
  if (!resolved) return std::unexpected(os_fail(resolved.error()));
  if (resolved->native() != kTokenPath) {
    return std::unexpected(fail("Linux enrollment token path must be canonical"));
  }
  // The rename moves a name, not a descriptor: what the name shows now is what is claimed, and
  // the claimed file is checked again on its descriptor when it is read.
  const auto st = file_access::status(kTokenPath);
  if (!st) return std::unexpected(os_fail(st.error()));
  const auto size = static_cast<std::size_t>(st->size);
  if (!service_account_file(*st, context) || st->links != 1 || size < kTokenMinimum ||
      size > kTokenBound) {
    return std::unexpected(
        fail("Linux enrollment token must be a bounded service-account mode-0600 file"));
  }
  if (auto moved = file_access::move(kTokenPath, kClaimedTokenPath); !moved) {
    return std::unexpected(os_fail(moved.error()));
  }
  return fsync_directory();
}

std::string receipt_text(std::string_view digest, const enrollment::EnrolledIds& ids) {
  bj::object receipt;
  receipt["schemaVersion"] = kReceiptTag;
  receipt["status"] = "pending-administrator-admission";
  receipt["sourceSha"] = build_info::source_sha();
  receipt["configurationSha256"] = digest;
  receipt["organizationId"] = ids.organization_id.to_string();
  receipt["poolId"] = ids.pool_id.to_string();
  receipt["nodeId"] = ids.node_id.to_string();
  receipt["credentialPrinted"] = false;
  receipt["tokenRemoved"] = true;
  receipt["serviceActivated"] = false;
  receipt["localWorkEnabled"] = false;
  return kelvo_support::json::write_sorted(receipt);
}

// The receipt, read under the service-account rule and its 16 KiB bound.
std::expected<std::string, CommandError> read_receipt(const ServiceContextSources& context) {
  const auto refused = [] {
    return std::unexpected(
        fail("Linux enrollment receipt must be a bounded service-account mode-0600 file"));
  };
  // Examined on the descriptor it is read from, opened without a wait or a link followed.
  auto file = file_access::open_file(kReceiptPath);
  if (!file) {
    if (file_access::refused(file.error())) return refused();
    return std::unexpected(os_fail(file.error()));
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(os_fail(errno));
  if (!service_account_file(st, context) || static_cast<std::size_t>(st.st_size) > kReceiptBound) {
    return refused();
  }
  std::string text(kReceiptBound + 1, '\0');
  const auto read = read_at_most(file->get(), text.data(), text.size());
  if (!read) return std::unexpected(os_fail(read.error()));
  if (*read > kReceiptBound) return refused();
  text.resize(*read);
  return text;
}

bool text_member(const bj::object& receipt, std::string_view key, std::string_view expected) {
  const auto* value = receipt.if_contains(key);
  return value != nullptr && value->is_string() && value->get_string() == expected;
}

bool uuid_member(const bj::object& receipt, std::string_view key, const Uuid& expected) {
  const auto* value = receipt.if_contains(key);
  if (value == nullptr || !value->is_string()) return false;
  const auto parsed = Uuid::parse(std::string_view(value->get_string()));
  return parsed && *parsed == expected;
}

bool false_member(const bj::object& receipt, std::string_view key) {
  const auto* value = receipt.if_contains(key);
  return value != nullptr && value->is_bool() && !value->get_bool();
}

bool matches_expected_node(const bj::value& receipt, std::string_view digest,
                           const identity::IdentityRecord& identity, const Uuid& expected_node) {
  const auto* object = receipt.if_object();
  return object != nullptr && text_member(*object, "schemaVersion", kReceiptTag) &&
         text_member(*object, "status", "pending-administrator-admission") &&
         text_member(*object, "sourceSha", build_info::source_sha()) &&
         text_member(*object, "configurationSha256", digest) &&
         uuid_member(*object, "organizationId", identity.organization_id) &&
         uuid_member(*object, "poolId", identity.pool_id) &&
         uuid_member(*object, "nodeId", expected_node) &&
         false_member(*object, "credentialPrinted") && false_member(*object, "serviceActivated") &&
         expected_node == identity.node_id &&
         identity.credential_state == identity::CredentialState::Active;
}

struct WipeIdentity {
  explicit WipeIdentity(identity::IdentityRecord& held) : record(held) {}
  identity::IdentityRecord& record;
  WipeIdentity(const WipeIdentity&) = delete;
  WipeIdentity& operator=(const WipeIdentity&) = delete;
  ~WipeIdentity() { identity::wipe_credentials(record); }
};

}  // namespace

boost::asio::awaitable<Outcome> linux_service_enroll(std::ostream& out) {
  const ServiceHost host;
  co_return co_await linux_service_enroll(out, host);
}

boost::asio::awaitable<Outcome> linux_service_enroll(std::ostream& out, const ServiceHost& host) {
  const auto& context = host.context;
  // The state directory's checks touch the disk: off the io thread.
  auto checking = off_io([&context] { return require_linux_service_context("enroll", context); });
  if (auto ok = co_await std::move(checking); !ok) {
    co_return std::unexpected(fail(std::move(ok.error())));
  }
  auto hashing =
      off_io([&context] { return linux_service_configuration_sha256(context.environment); });
  auto digest = co_await std::move(hashing);
  if (!digest) co_return std::unexpected(fail(std::move(digest.error())));
  auto claiming = off_io([&context] { return claim_token(context); });
  if (auto claimed = co_await std::move(claiming); !claimed) {
    co_return std::unexpected(claimed.error());
  }

  // From the claim on, the token file goes whatever happens to the enrolment.
  std::expected<enrollment::EnrolledIds, CommandError> enrolled =
      std::unexpected(fail("claimed Linux enrollment token is malformed"));
  auto reading = off_io([&context] { return read_claimed_token(context); });
  auto token = co_await std::move(reading);
  if (token) {
    enrolled = co_await enrollment::enroll_identity_with_token(
        std::move(*token), membership::write_membership, context.environment);
  } else {
    enrolled = std::unexpected(std::move(token.error()));
  }
  auto removing = off_io([] { return remove_claimed_token(); });
  const auto removed = co_await std::move(removing);
  if (!enrolled && !removed) {
    co_return std::unexpected(
        fail(enrolled.error().display() +
             "; claimed Linux enrollment token removal failed: " + removed.error().display()));
  }
  if (!enrolled) co_return std::unexpected(std::move(enrolled.error()));
  if (!removed) {
    co_return std::unexpected(
        fail("Linux enrollment succeeded but token removal failed: " + removed.error().display()));
  }

  const std::string receipt = receipt_text(*digest, *enrolled);
  auto writing = off_io(
      [&receipt] { return write_linux_service_receipt(std::string(kReceiptPath), receipt); });
  if (auto written = co_await std::move(writing); !written) {
    co_return std::unexpected(fail(std::move(written.error())));
  }
  out << receipt << '\n';
  out.flush();
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> linux_service_verify_server_state(std::string operation,
                                                                  std::string schema_version,
                                                                  std::string status,
                                                                  std::ostream& out) {
  const ServiceHost host;
  co_return co_await linux_service_verify_server_state(
      std::move(operation), std::move(schema_version), std::move(status), out, host);
}

boost::asio::awaitable<Outcome> linux_service_verify_server_state(std::string operation,
                                                                  std::string schema_version,
                                                                  std::string status,
                                                                  std::ostream& out,
                                                                  const ServiceHost& host) {
  const auto& context = host.context;
  // The state directory's checks touch the disk: off the io thread.
  auto checking =
      off_io([&context, &operation] { return require_linux_service_context(operation, context); });
  if (auto ok = co_await std::move(checking); !ok) {
    co_return std::unexpected(fail(std::move(ok.error())));
  }
  auto hashing =
      off_io([&context] { return linux_service_configuration_sha256(context.environment); });
  auto digest = co_await std::move(hashing);
  if (!digest) co_return std::unexpected(fail(std::move(digest.error())));
  for (const std::string_view path : {kTokenPath, kClaimedTokenPath, kJournalPath}) {
    auto looking = off_io([path] { return exists_unfollowed(path); });
    auto present = co_await std::move(looking);
    if (!present) co_return std::unexpected(std::move(present.error()));
    if (*present) {
      co_return std::unexpected(
          fail("Linux server-state verification refuses pending local state"));
    }
  }
  auto reading = off_io([&context] { return read_receipt(context); });
  auto receipt_bytes = co_await std::move(reading);
  if (!receipt_bytes) co_return std::unexpected(std::move(receipt_bytes.error()));
  auto strict = kelvo_support::json::Document::parse(*receipt_bytes);
  if (!strict) co_return std::unexpected(fail(strict.error().to_string()));
  const bj::value receipt = bj::parse(*receipt_bytes);

  auto expected_text = required_environment("KELVO_EXPECTED_NODE_ID", context.environment);
  if (!expected_text) co_return std::unexpected(std::move(expected_text.error()));
  const auto expected_node = Uuid::parse(*expected_text);
  if (!expected_node) co_return std::unexpected(fail("invalid UUID"));

  auto probing = off_io([] { return file_access::status(kStatePath); });
  const auto st = co_await std::move(probing);
  if (!st) co_return std::unexpected(os_fail(st.error()));
  if (!service_account_file(*st, context)) {
    co_return std::unexpected(fail("Linux identity must be a service-account mode-0600 file"));
  }
  auto loading = off_io([] { return identity::load_identity(std::string(kStatePath)); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(fail(loaded.error().message()));
  const WipeIdentity wipe(*loaded);
  if (!matches_expected_node(receipt, *digest, *loaded, *expected_node)) {
    co_return std::unexpected(
        fail("Linux enrollment state does not match the expected active node"));
  }
  const auto expires = Timestamp::parse_rfc3339(loaded->credential_expires_at);
  if (!expires) co_return std::unexpected(fail("invalid RFC 3339 time"));
  if (*expires <= host.now())
    co_return std::unexpected(fail("Linux service credential has expired"));
  auto credential = kelvo_agent_core::protocol::DeviceCredential::parse(loaded->credential);
  if (!credential) {
    co_return std::unexpected(
        fail(std::string(kelvo_agent_core::protocol::message(credential.error()))));
  }
  auto made = off_io([&context] { return client_from_environment(context.environment); });
  auto client = co_await std::move(made);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto session = co_await client->open_session(*credential, build_info::kAgentVersion);
  if (!session) co_return std::unexpected(fail(hub_failure_text(*client, session.error())));

  bj::object record;
  record["schemaVersion"] = schema_version;
  record["status"] = status;
  record["sourceSha"] = build_info::source_sha();
  record["configurationSha256"] = *digest;
  record["organizationId"] = loaded->organization_id.to_string();
  record["poolId"] = loaded->pool_id.to_string();
  record["nodeId"] = loaded->node_id.to_string();
  record["sessionId"] = session->session_id.to_string();
  record["sessionExpiresAt"] = session->expires_at.to_utc().to_rfc3339();
  for (const char* flag : {"credentialPrinted", "heartbeatSent", "capacityAdvertised",
                           "workClaimed", "serviceActivated"}) {
    record[flag] = false;
  }
  out << kelvo_support::json::write_sorted(record) << '\n';
  out.flush();
  co_return Outcome{};
}

}  // namespace kelvo_agent::linux_service
