#pragma once

// The `seal` command: the pool keyring ceremonies in this process, folder-sync metadata, and the
// forms that hand one request to the daemon and print its answer.

#include <boost/json/object.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/command_error.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent/seal/seal_keyring.hpp"
#include "support/environment.hpp"

namespace kelvo_agent::seal_cli {

inline constexpr std::string_view kUsage =
    "usage: lumaveste-agent seal keyring init [--custody org-escrow --confirm org-escrow] | seal "
    "keyring recover | seal keyring status | seal keyring request | seal keyring approve "
    "<request-id> --confirm <fingerprint> | seal put <absolute-path> [--name <name>] | seal get "
    "<file-id> <absolute-out-path> | seal status | seal sync policy-digest | seal sync inspect "
    "<folder-id> <policy-sha256> | seal sync put <folder-id> <policy-sha256> --expect "
    "<absent|envelope-sha256>";
inline constexpr std::string_view kEscrowRecordName = "keyring-escrow-record.json";

using Outcome = std::expected<void, CommandError>;

// What the command reads and writes outside itself.
struct SealHost {
  kelvo_support::environment::EnvLookup environment;
  std::istream* input = nullptr;
  // Writes one line and its line feed; false when the line could not be written whole.
  std::function<bool(std::string_view)> print;
  seal_keyring::KeyringContext keyring;
  linux_state::CustodyContext custody;
  std::function<kelvo_support::Timestamp()> now;

  static SealHost production();
};

Outcome command(const std::vector<std::string>& words, const SealHost& host);

std::expected<std::filesystem::path, CommandError> state_directory(const SealHost& host);
std::expected<std::string, CommandError> absolute(std::string_view word);
Outcome socket_verb(const boost::json::object& request, const SealHost& host);
Outcome keyring_init(const SealHost& host);
Outcome keyring_init_org_escrow(const SealHost& host);
Outcome keyring_recover(const SealHost& host);

// The usage error of every seal form.
CommandError usage();

}  // namespace kelvo_agent::seal_cli
