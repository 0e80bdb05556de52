#include "agent/seal/seal_sync.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <chrono>
#include <istream>

#include "agent/base/cli_environment.hpp"
#include "agent/linux_state/identity.hpp"
#include "support/file_access.hpp"
#include "support/file_lock.hpp"
#include "support/json_value.hpp"
#include "support/private_file.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::seal_sync {

namespace fs = std::filesystem;
namespace json = kelvo_support::json;
namespace file_access = kelvo_support::file_access;
using kelvo_support::UniqueFd;

namespace {

constexpr auto kLockWait = std::chrono::seconds(1);
constexpr std::size_t kMaxInput = metadata::kMaxInventoryInput + 1;

std::unexpected<SyncError> fail(SyncError error) { return std::unexpected(error); }

bool own_with_mode(const struct stat& info, mode_t mode) {
  return (info.st_mode & 07777) == mode && info.st_uid == ::geteuid();
}

bool private_directory(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && own_with_mode(info, 0700);
}

bool sound_lock_file(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
         info.st_size == 0 && own_with_mode(info, 0600);
}

bool sound_slot_file(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
         own_with_mode(info, 0600) && static_cast<std::uint64_t>(info.st_size) <= kMaxSlotFile;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_file(const file_access::Status& a, const struct stat& b) {
  return a.identity.device == b.st_dev && a.identity.inode == b.st_ino;
}

Receipt receipt_of(const metadata::Snapshot& snapshot, std::string_view envelope) {
  Receipt receipt;
  receipt.sequence = snapshot.sequence;
  receipt.envelope_sha256 = metadata::envelope_digest(envelope);
  receipt.revision_count = snapshot.inventory.revisions.size();
  receipt.chosen_device_count = snapshot.inventory.policy.chosen_device_ids.size();
  return receipt;
}

std::unexpected<CommandError> fail_text(std::string text) {
  return std::unexpected(CommandError::message(std::move(text)));
}

// Reads standard input to its end, at most `bound` bytes.
std::expected<std::string, CommandError> read_input(const seal_cli::SealHost& host,
                                                    std::size_t bound) {
  std::string input;
  if (host.input == nullptr) return input;
  input.resize(bound);
  host.input->read(input.data(), static_cast<std::streamsize>(bound));
  input.resize(static_cast<std::size_t>(host.input->gcount()));
  if (host.input->bad()) {
    kelvo_support::wipe_string(input);
    return fail_text("standard input could not be read");
  }
  return input;
}

std::expected<metadata::Inventory, CommandError> inventory_from_input(
    const seal_cli::SealHost& host) {
  auto input = read_input(host, kMaxInput);
  if (!input) return std::unexpected(input.error());
  auto inventory = metadata::inventory_from_bytes(*input);
  kelvo_support::wipe_string(*input);
  if (!inventory) return fail_text(inventory.error().message());
  return std::move(*inventory);
}

seal_cli::Outcome print_line(const seal_cli::SealHost& host, const std::string& line) {
  if (!host.print(line)) return fail_text("the folder metadata receipt could not be printed");
  return {};
}

seal_cli::Outcome policy_digest_form(const seal_cli::SealHost& host) {
  auto inventory = inventory_from_input(host);
  if (!inventory) return std::unexpected(inventory.error());
  auto digest = metadata::policy_digest(inventory->policy);
  if (!digest) return fail_text(digest.error().message());
  boost::json::object record{{"authority", "owner-local-input-not-peer-authentication"},
                             {"policySha256", *digest},
                             {"schemaVersion", "kelvo.folder-sync-policy-digest/1"}};
  return print_line(host, json::write_sorted(boost::json::value(record)));
}

seal_cli::Outcome store_form(const std::string& subcommand, const std::vector<std::string>& words,
                             const seal_cli::SealHost& host) {
  auto state_path = required_environment("KELVO_AGENT_STATE_PATH", host.environment);
  if (!state_path) return std::unexpected(state_path.error());
  auto directory = seal_cli::state_directory(host);
  if (!directory) return std::unexpected(directory.error());
  auto identity = linux_state::load(*state_path, host.custody);
  if (!identity) return fail_text(linux_state::refusal(identity.error(), *state_path));
  auto keyring = seal_keyring::load(*directory, host.keyring);
  if (!keyring) return fail_text(std::move(keyring.error().message));
  if (!*keyring) return fail_text("folder metadata requires an existing pool keyring");
  const metadata::Binding binding{identity->organization_id, identity->pool_id, identity->node_id,
                                  words[0], words[1]};
  Result<Receipt> receipt = fail(SyncError::Unavailable);
  if (subcommand == "inspect") {
    receipt = read(*directory, (*keyring)->key, binding);
  } else {
    auto inventory = inventory_from_input(host);
    if (!inventory) return std::unexpected(inventory.error());
    std::optional<std::string> expected;
    if (words[3] != "absent") expected = words[3];
    receipt = write(*directory, (*keyring)->key, binding, expected, *inventory);
  }
  if (!receipt) return fail_text(std::string(message(receipt.error())));
  return print_line(host, json::write(*receipt));
}

}  // namespace

std::string_view message(SyncError error) {
  switch (error) {
    case SyncError::Invalid:
      return "folder_metadata_invalid";
    case SyncError::Unavailable:
      return "folder_metadata_store_unavailable";
    case SyncError::Busy:
      return "folder_metadata_store_busy";
    case SyncError::Conflict:
      return "folder_metadata_preimage_conflict";
    case SyncError::OutcomeUnknown:
      return "folder_metadata_commit_outcome_unknown_read_before_retry";
  }
  return "folder_metadata_store_unavailable";
}

std::string_view debug_name(SyncError error) {
  switch (error) {
    case SyncError::Invalid:
      return "Invalid";
    case SyncError::Unavailable:
      return "Unavailable";
    case SyncError::Busy:
      return "Busy";
    case SyncError::Conflict:
      return "Conflict";
    case SyncError::OutcomeUnknown:
      return "OutcomeUnknown";
  }
  return "Unavailable";
}

Result<UniqueFd> open_directory(const fs::path& path) {
  if (!path.is_absolute()) return fail(SyncError::Unavailable);
  // One component at a time, so no link anywhere on the way is followed.
  auto root = file_access::open_directory("/");
  if (!root) return fail(SyncError::Unavailable);
  UniqueFd current = std::move(*root);
  for (const auto& component : path.relative_path()) {
    const std::string name = component.string();
    if (name.empty() || name == ".") continue;
    if (name == ".." || name.find('\0') != std::string::npos) return fail(SyncError::Unavailable);
    auto next = file_access::open_directory_at(current.get(), name);
    if (!next) return fail(SyncError::Unavailable);
    current = std::move(*next);
  }
  if (!private_directory(current.get())) return fail(SyncError::Unavailable);
  return current;
}

Result<Directory> Directory::open(const fs::path& state_directory, bool create) {
  auto state = open_directory(state_directory);
  if (!state) return std::unexpected(state.error());
  const std::string name(kDirectoryName);
  if (create) {
    auto made = file_access::make_directory_at(state->get(), name, 0700);
    if (made) {
      if (::fsync(state->get()) != 0) return fail(SyncError::Unavailable);
    } else if (made.error().sys_errno != EEXIST) {
      return fail(SyncError::Unavailable);
    }
  }
  auto directory = file_access::open_directory_at(state->get(), name);
  if (!directory || !private_directory(directory->get())) return fail(SyncError::Unavailable);
  auto lock = file_access::open_file_at(directory->get(), std::string(kLockName),
                                        {.write = true, .create = true, .mode = 0600});
  if (!lock || !sound_lock_file(lock->get())) return fail(SyncError::Unavailable);
  if (auto locked = kelvo_support::lock_within(lock->get(), kLockWait); !locked) {
    return fail(locked.error().busy ? SyncError::Busy : SyncError::Unavailable);
  }
  Directory held(state_directory / kDirectoryName, std::move(*directory), std::move(*lock));
  if (auto checked = held.recheck(); !checked) return std::unexpected(checked.error());
  if (::fsync(held.directory_.get()) != 0) return fail(SyncError::Unavailable);
  return held;
}

Result<void> Directory::recheck() const {
  auto again = open_directory(path_);
  if (!again) return std::unexpected(again.error());
  struct stat reached {};
  struct stat held {};
  struct stat held_lock {};
  if (::fstat(again->get(), &reached) != 0 || ::fstat(directory_.get(), &held) != 0 ||
      ::fstat(lock_.get(), &held_lock) != 0) {
    return fail(SyncError::Unavailable);
  }
  if (!same_file(reached, held)) return fail(SyncError::Conflict);
  if (!private_directory(directory_.get()) || !sound_lock_file(lock_.get())) {
    return fail(SyncError::Unavailable);
  }
  const auto named = file_access::status_at(directory_.get(), std::string(kLockName));
  if (!named) return fail(SyncError::Unavailable);
  if (!same_file(*named, held_lock)) return fail(SyncError::Conflict);
  return {};
}

Result<std::optional<std::string>> Directory::read(const std::string& name) const {
  if (auto checked = recheck(); !checked) return std::unexpected(checked.error());
  auto opened = file_access::open_file_at(directory_.get(), name);
  if (!opened) {
    if (opened.error().kind == file_access::FileError::NotFound) {
      return std::optional<std::string>{};
    }
    return fail(SyncError::Unavailable);
  }
  const UniqueFd file = std::move(*opened);
  if (!sound_slot_file(file.get())) return fail(SyncError::Unavailable);
  std::string content(kMaxSlotFile + 1, '\0');
  std::size_t total = 0;
  while (total < content.size()) {
    const ssize_t got = ::read(file.get(), content.data() + total, content.size() - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(SyncError::Unavailable);
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  content.resize(total);
  if (!sound_slot_file(file.get())) return fail(SyncError::Unavailable);
  if (total > kMaxSlotFile) return fail(SyncError::Invalid);
  if (auto checked = recheck(); !checked) return std::unexpected(checked.error());
  return std::optional<std::string>(std::move(content));
}

Result<void> Directory::publish(const std::string& name, std::string_view bytes) const {
  if (bytes.size() > kMaxSlotFile) return fail(SyncError::Invalid);
  if (auto checked = recheck(); !checked) return std::unexpected(checked.error());
  std::optional<SyncError> refused;
  auto written = kelvo_support::private_file::write_durable(
      directory_.get(), name, bytes, {.before_move = [&](int fd, const std::string&) {
        if (!sound_slot_file(fd)) return EINVAL;
        if (auto checked = recheck(); !checked) refused = checked.error();
        return refused ? EAGAIN : 0;
      }});
  if (!written) {
    using Step = kelvo_support::private_file::WriteStep;
    if (refused) return std::unexpected(*refused);
    return fail(written.error().step == Step::Move ? SyncError::OutcomeUnknown
                                                   : SyncError::Unavailable);
  }
  if (written->durability_in_doubt()) return fail(SyncError::OutcomeUnknown);
  auto back = read(name);
  if (!back || !*back || **back != bytes) return fail(SyncError::OutcomeUnknown);
  return {};
}

std::optional<std::string> slot(const metadata::Binding& binding) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  w.string("kelvo.folder-sync-slot/1");
  w.string(binding.organization_id.to_string());
  w.string(binding.pool_id.to_string());
  w.string(binding.device_id.to_string());
  w.string(binding.folder_id);
  w.end_array();
  return metadata::envelope_digest(text) + ".ciphertext";
}

Result<Receipt> read(const fs::path& state_directory, const metadata::SealKey& key,
                     const metadata::Binding& binding) {
  auto directory = Directory::open(state_directory, false);
  if (!directory) return std::unexpected(directory.error());
  const auto name = slot(binding);
  if (!name) return fail(SyncError::Unavailable);
  auto bytes = directory->read(*name);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return fail(SyncError::Unavailable);
  auto snapshot = metadata::open_snapshot(key, binding, **bytes);
  if (!snapshot) return fail(SyncError::Invalid);
  return receipt_of(*snapshot, **bytes);
}

Result<Receipt> write(const fs::path& state_directory, const metadata::SealKey& key,
                      const metadata::Binding& binding, const std::optional<std::string>& expected,
                      const metadata::Inventory& inventory) {
  if (!metadata::validate_inventory(inventory, binding)) return fail(SyncError::Invalid);
  if (expected && !metadata::valid_digest(*expected)) return fail(SyncError::Invalid);
  auto directory = Directory::open(state_directory, true);
  if (!directory) return std::unexpected(directory.error());
  const auto name = slot(binding);
  if (!name) return fail(SyncError::Unavailable);
  auto current = directory->read(*name);
  if (!current) return std::unexpected(current.error());
  std::uint64_t sequence = 1;
  if (!*current) {
    if (expected) return fail(SyncError::Conflict);
  } else {
    if (!expected || *expected != metadata::envelope_digest(**current)) {
      return fail(SyncError::Conflict);
    }
    auto previous = metadata::open_snapshot(key, binding, **current);
    if (!previous) return fail(SyncError::Invalid);
    sequence = previous->sequence + 1;
  }
  const auto snapshot = metadata::Snapshot::make(sequence, expected, inventory);
  auto envelope = metadata::seal_snapshot(key, binding, snapshot);
  if (!envelope) return fail(SyncError::Invalid);
  if (auto published = directory->publish(*name, *envelope); !published) {
    return std::unexpected(published.error());
  }
  return receipt_of(snapshot, *envelope);
}

seal_cli::Outcome sync_metadata(const std::string& subcommand,
                                const std::vector<std::string>& words,
                                const seal_cli::SealHost& host) {
  if (subcommand == "policy-digest" && words.empty()) return policy_digest_form(host);
  if (subcommand == "inspect" && words.size() == 2) return store_form(subcommand, words, host);
  if (subcommand == "put" && words.size() == 4 && words[2] == "--expect") {
    return store_form(subcommand, words, host);
  }
  return std::unexpected(seal_cli::usage());
}

}  // namespace kelvo_agent::seal_sync
