#include "agent/seal/seal_cli.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "agent/base/cli_environment.hpp"
#include "agent/control/control_client.hpp"
#include "agent/control/control_socket_path.hpp"
#include "agent/seal/seal_sync.hpp"
#include "agent_core/seal/seal.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::seal_cli {

namespace fs = std::filesystem;
namespace json = kelvo_support::json;

namespace {

constexpr std::size_t kRecoveryLineBound = 1024;
constexpr std::size_t kKeptRecoveryLines = 3;
constexpr std::chrono::seconds kDaemonLimit{30};
constexpr std::size_t kAnswerBound = 1048576;

constexpr std::string_view kInitNote =
    "write these three codes down now and keep them apart; Kelvo never stores them; any two "
    "recover the keyring onto a fresh device; lose every enrolled device and the codes and the "
    "sealed data is unrecoverable forever \u2014 by design";
constexpr std::string_view kEscrowNote =
    "org-escrow custody: the organization's custodian alone can recover this pool's sealed data "
    "with its two codes \u2014 a deliberate company posture chosen at this ceremony, not the "
    "personal default; the record beside the identity keeps only code digests, never a code";
constexpr std::string_view kPersonalDefaultNote =
    "the personal default (no escrow, no back door) is unchanged and remains the default";

std::unexpected<CommandError> fail(std::string text) {
  return std::unexpected(CommandError::message(std::move(text)));
}

std::unexpected<CommandError> fail_keyring(seal_keyring::KeyringError error) {
  return fail(std::move(error.message));
}

// The codes were never shown when the line did not go out whole, and can never be shown again:
// the keyring they belong to goes too.
Outcome print_codes_or_forget(const std::string& line, const fs::path& directory,
                              const SealHost& host) {
  if (host.print(line)) return {};
  (void)seal_keyring::forget(directory, host.keyring);
  return fail("the recovery codes could not be printed; the new pool keyring was forgotten");
}

boost::json::array code_texts(const seal_keyring::PoolKeyringInit& made,
                              std::initializer_list<std::size_t> which) {
  boost::json::array out;
  for (std::size_t i : which) out.emplace_back(made.recovery_codes[i].view());
  return out;
}

std::string sorted_line(const boost::json::object& record) {
  return json::write_sorted(boost::json::value(record));
}

void wipe_value(boost::json::value& value) {
  if (auto* text = value.if_string()) {
    std::fill(text->begin(), text->end(), '\0');
  } else if (auto* array = value.if_array()) {
    for (auto& item : *array) wipe_value(item);
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) wipe_value(member.value());
  }
}

Outcome print_init_record(const boost::json::object& record, const fs::path& directory,
                          const SealHost& host) {
  boost::json::value held(record);
  std::string line = json::write_sorted(held);
  auto printed = print_codes_or_forget(line, directory, host);
  kelvo_support::wipe_string(line);
  wipe_value(held);
  return printed;
}

bool regular_file_at(const fs::path& path) {
  namespace file_access = kelvo_support::file_access;
  const auto info = file_access::status(path, file_access::Links::Follow);
  return info && info->kind == file_access::Kind::Regular;
}

// Created new, written whole and flushed; any failure is only reported as not written.
bool write_escrow_record(const fs::path& path, std::string_view text) {
  return seal_keyring::write_private_file(path, text).has_value();
}

Outcome keyring_status(const SealHost& host) {
  auto directory = state_directory(host);
  if (!directory) return std::unexpected(directory.error());
  boost::json::object record;
  record["credentialPrinted"] = false;
  record["escrowRecord"] = regular_file_at(*directory / kEscrowRecordName) ? "present" : "absent";
  record["keyring"] = seal_keyring::status(*directory, host.keyring);
  record["schemaVersion"] = "kelvo.seal-keyring-status/1";
  if (!host.print(sorted_line(record))) return fail("the keyring status could not be printed");
  return {};
}

Outcome keyring_form(const std::vector<std::string>& words, const SealHost& host) {
  const std::string& form = words[1];
  if (form == "init") {
    if (words.size() == 2) return keyring_init(host);
    if (words.size() != 6 || words[2] != "--custody") return std::unexpected(usage());
    if (words[3] == "org-escrow" && words[4] == "--confirm" && words[5] == "org-escrow") {
      return keyring_init_org_escrow(host);
    }
    if (words[4] != "--confirm") return std::unexpected(usage());
    if (words[3] != words[5]) return fail("custody confirmation does not match the choice");
    return fail("unsupported keyring custody: " + words[3]);
  }
  if (form == "status") return keyring_status(host);
  if (form == "recover") return keyring_recover(host);
  if (form == "request") return socket_verb({{"verb", "seal-keyring-request"}}, host);
  if (form == "approve") {
    if (words.size() < 5 || words[3] != "--confirm") return std::unexpected(usage());
    return socket_verb({{"verb", "seal-keyring-approve"},
                        {"seal", {{"requestId", words[2]}, {"fingerprint", words[4]}}}},
                       host);
  }
  return std::unexpected(usage());
}

Outcome put_form(const std::vector<std::string>& words, const SealHost& host) {
  auto path = absolute(words[1]);
  if (!path) return std::unexpected(path.error());
  boost::json::value name = nullptr;
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (words[i] != "--name") continue;
    if (i + 1 < words.size()) name = boost::json::string(words[i + 1]);
    break;
  }
  return socket_verb({{"verb", "seal-put"}, {"seal", {{"path", *path}, {"name", name}}}}, host);
}

}  // namespace

CommandError usage() { return CommandError::message(std::string(kUsage)); }

SealHost SealHost::production() {
  SealHost host;
  host.environment = kelvo_support::environment::process_environment();
  host.input = &std::cin;
  host.print = [](std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    const bool whole = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    const bool flushed = std::fflush(stdout) == 0;
    // The line may hold recovery codes.
    kelvo_support::wipe_string(text);
    return whole && flushed;
  };
  host.keyring = seal_keyring::KeyringContext::production();
  host.custody = linux_state::CustodyContext::production();
  host.now = [] { return kelvo_support::Timestamp::now(); };
  return host;
}

std::expected<fs::path, CommandError> state_directory(const SealHost& host) {
  auto state_path = required_environment("KELVO_AGENT_STATE_PATH", host.environment);
  if (!state_path) return std::unexpected(state_path.error());
  const fs::path parent = fs::path(*state_path).parent_path();
  // "/" is its own parent: the keyring would land in the root directory.
  if (parent.empty() || parent == fs::path(*state_path)) {
    return fail("the agent state path has no parent directory");
  }
  return parent;
}

std::expected<std::string, CommandError> absolute(std::string_view word) {
  if (!fs::path(word).is_absolute()) return fail("seal paths must be absolute");
  return std::string(word);
}

Outcome socket_verb(const boost::json::object& request, const SealHost& host) {
  if (auto checked = checked_path_environment(PathVariable::ControlSocketPath, host.environment);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Found as every other command finds the daemon, so a daemon at the default path answers too.
  const auto socket_path = mcp::resolve_control_socket_path(host.environment);
  if (!socket_path) return fail(socket_path.error());
  auto answer = control_client::ask_daemon(*socket_path, boost::json::value(request),
                                           std::chrono::milliseconds(kDaemonLimit), kAnswerBound);
  if (!answer) return fail(std::move(answer.error()));
  if (!host.print(json::write_value(*answer))) return fail("the daemon's answer could not be printed");
  // The refusal is printed as it came, and the command fails with it: nothing was stored, fetched
  // or asked for.
  const auto* verb = request.if_contains("verb");
  if (auto refused = control_client::refusal(
          verb != nullptr && verb->is_string() ? std::string_view(verb->get_string()) : "the verb",
          *answer)) {
    return fail(std::move(*refused));
  }
  return {};
}

Outcome keyring_init(const SealHost& host) {
  auto directory = state_directory(host);
  if (!directory) return std::unexpected(directory.error());
  auto made = seal_keyring::init(*directory, host.keyring);
  if (!made) return fail_keyring(std::move(made.error()));
  boost::json::object record;
  record["codesPrinted"] = true;
  record["credentialPrinted"] = false;
  record["custody"] = made->keyring.custody;
  record["keyringReference"] = made->keyring.keyring_reference.to_string();
  record["note"] = kInitNote;
  record["recoveryCodes"] = code_texts(*made, {0, 1, 2});
  record["schemaVersion"] = "kelvo.seal-keyring-init/1";
  record["shares"] = 3;
  record["status"] = "created";
  record["threshold"] = 2;
  return print_init_record(record, *directory, host);
}

Outcome keyring_init_org_escrow(const SealHost& host) {
  auto directory = state_directory(host);
  if (!directory) return std::unexpected(directory.error());
  auto made = seal_keyring::init(*directory, host.keyring);
  if (!made) return fail_keyring(std::move(made.error()));
  const auto digest = [&made](std::size_t i) {
    return kelvo_agent_core::seal::sha256_hex(made->recovery_codes[i].view());
  };
  const std::string reference = made->keyring.keyring_reference.to_string();
  boost::json::object escrow;
  escrow["assignments"] = boost::json::array{
      boost::json::object{{"codeDigests", boost::json::array{digest(0), digest(1)}},
                          {"holder", "organization-custodian"}},
      boost::json::object{{"codeDigests", boost::json::array{digest(2)}},
                          {"holder", "device-holder"}}};
  escrow["createdAt"] = host.now().to_utc().to_rfc3339();
  escrow["custody"] = made->keyring.custody;
  escrow["escrow"] = "org-escrow";
  escrow["keyringReference"] = reference;
  escrow["note"] = kEscrowNote;
  escrow["schemaVersion"] = "kelvo.keyring-escrow-record/1";
  escrow["shares"] = 3;
  escrow["threshold"] = 2;
  const fs::path escrow_path = *directory / kEscrowRecordName;
  const bool written =
      write_escrow_record(escrow_path, json::write_indented(boost::json::value(escrow), true));

  boost::json::object record;
  record["assignments"] = boost::json::array{
      boost::json::object{{"holder", "organization-custodian"},
                          {"recoveryCodes", code_texts(*made, {0, 1})}},
      boost::json::object{{"holder", "device-holder"}, {"recoveryCodes", code_texts(*made, {2})}}};
  record["codesPrinted"] = true;
  record["credentialPrinted"] = false;
  record["custody"] = made->keyring.custody;
  record["escrow"] = "org-escrow";
  record["escrowRecordPath"] = escrow_path.string();
  record["escrowRecordWritten"] = written;
  record["keyringReference"] = reference;
  record["note"] = kEscrowNote;
  record["personalDefaultNote"] = kPersonalDefaultNote;
  record["schemaVersion"] = "kelvo.seal-keyring-init/1";
  record["shares"] = 3;
  record["status"] = "created";
  record["threshold"] = 2;
  auto printed = print_init_record(record, *directory, host);
  // A record of codes nobody saw would describe a keyring that is gone.
  if (!printed && written) (void)kelvo_support::file_access::remove_file(escrow_path);
  return printed;
}

Outcome keyring_recover(const SealHost& host) {
  auto directory = state_directory(host);
  if (!directory) return std::unexpected(directory.error());
  std::vector<std::string> kept;
  const auto wipe_kept = [&kept] {
    for (auto& line : kept) kelvo_support::wipe_string(line);
  };
  std::string line;
  while (kept.size() < kKeptRecoveryLines && host.input != nullptr &&
         std::getline(*host.input, line)) {
    if (kelvo_support::text::trim(line).empty()) continue;
    if (line.size() > kRecoveryLineBound) {
      kelvo_support::wipe_string(line);
      wipe_kept();
      return fail("a recovery code line exceeds its bound");
    }
    kept.push_back(line);
    kelvo_support::wipe_string(line);
  }
  if (host.input != nullptr && host.input->bad()) {
    wipe_kept();
    return fail("standard input could not be read");
  }
  auto rebuilt = seal_keyring::recover(*directory, kept, host.keyring);
  wipe_kept();
  if (!rebuilt) return fail_keyring(std::move(rebuilt.error()));
  boost::json::object record;
  record["codesPrinted"] = false;
  record["credentialPrinted"] = false;
  record["custody"] = rebuilt->custody;
  record["keyringReference"] = rebuilt->keyring_reference.to_string();
  record["schemaVersion"] = "kelvo.seal-keyring-recover/1";
  record["status"] = "recovered";
  if (!host.print(sorted_line(record))) return fail("the recovery record could not be printed");
  return {};
}

Outcome command(const std::vector<std::string>& words, const SealHost& host) {
  if (words.empty()) return std::unexpected(usage());
  const std::string& first = words[0];
  if (words.size() == 1) {
    if (first == "status") return socket_verb({{"verb", "seal-status"}}, host);
    return std::unexpected(usage());
  }
  if (first == "sync") {
    return seal_sync::sync_metadata(words[1], {words.begin() + 2, words.end()}, host);
  }
  if (first == "keyring") return keyring_form(words, host);
  if (first == "put") return put_form(words, host);
  if (first == "get" && words.size() >= 3) {
    auto out_path = absolute(words[2]);
    if (!out_path) return std::unexpected(out_path.error());
    return socket_verb(
        {{"verb", "seal-get"}, {"seal", {{"fileId", words[1]}, {"outPath", *out_path}}}}, host);
  }
  return std::unexpected(usage());
}

}  // namespace kelvo_agent::seal_cli
