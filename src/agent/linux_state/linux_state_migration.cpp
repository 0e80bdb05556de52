#include <algorithm>
#include <cctype>
#include <limits>

#include "agent/linux_state/linux_state.hpp"
#include "agent/linux_state/linux_state_custody.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::linux_state {
namespace {

namespace fs = std::filesystem;

inline constexpr std::string_view kMigrationTag = "kelvo.linux-custody-migration/1";

struct Migration {
  std::string schema_version{kMigrationTag};
  std::string source_sha256;
  std::string backup_path;
  std::string backup_sha256;
  std::optional<std::vector<std::string>> alternate_backup;  // [path, digest]
  Pointer target;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<Migration>(
        "Migration", UnknownKeys::Refuse, required("schemaVersion", &Migration::schema_version),
        required("sourceSha256", &Migration::source_sha256),
        required("backupPath", &Migration::backup_path),
        required("backupSha256", &Migration::backup_sha256),
        optional("alternateBackup", &Migration::alternate_backup, WhenNone::Null),
        required("target", &Migration::target));
  }
};

using Result = std::expected<void, CustodyError>;

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

std::expected<std::string, CustodyError> utf8_file_name(const fs::path& path) {
  if (!path.has_filename()) return std::unexpected(CustodyError::Invalid);
  std::string name = path.filename().native();
  if (!valid_utf8(name)) return std::unexpected(CustodyError::Invalid);
  return name;
}

// Writes a new file and reads it back; a difference means the write cannot be trusted.
Result write_new_confirmed(const Directory& dir, std::string_view name,
                           std::span<const std::uint8_t> bytes) {
  if (auto written = dir.write(name, bytes, true); !written) return written;
  auto back = dir.read(name);
  if (!back) return std::unexpected(back.error());
  if (!same_bytes(back->span(), bytes)) return std::unexpected(CustodyError::OutcomeUnknown);
  return {};
}

// Forwards to the store and notes whether it could not be reached, so that a refusal can say
// where it was looked for.
class WatchedStore final : public DeviceSecretStore {
 public:
  explicit WatchedStore(const DeviceSecretStore& store) : store_(store) {}

  std::expected<void, CustodyError> create(const Uuid& reference,
                                           std::span<const std::uint8_t> secret) const override {
    return noted(store_.create(reference, secret));
  }
  std::expected<void, CustodyError> delete_item(const Uuid& reference) const override {
    return noted(store_.delete_item(reference));
  }
  std::expected<SecretBytes, CustodyError> read(const Uuid& reference) const override {
    return noted(store_.read(reference));
  }
  std::expected<void, CustodyError> replace(const Uuid& reference,
                                            std::span<const std::uint8_t> secret) const override {
    return noted(store_.replace(reference, secret));
  }
  std::string sought_at() const override { return store_.sought_at(); }

  bool unreachable() const { return unreachable_; }

 private:
  template <typename Answer>
  Answer noted(Answer answer) const {
    if (!answer && answer.error() == CustodyError::Unavailable) unreachable_ = true;
    return answer;
  }

  const DeviceSecretStore& store_;
  mutable bool unreachable_ = false;
};

// A stopped undo, and whether finishing the move is then the only way on.
struct UndoStopped {
  CustodyError error;
  bool finish_only = false;
};

class Run {
 public:
  Run(const Custody& custody, fs::path recovery_path, Backend target_backend,
      const CustodyContext& context)
      : custody_(custody),
        recovery_path_(std::move(recovery_path)),
        target_backend_(target_backend),
        context_(context) {}

  std::expected<Migration, CustodyError> begin() const;
  std::expected<Migration, CustodyError> resume() const;
  Result complete(const Migration& record) const;
  std::expected<void, UndoStopped> undo(const Migration& record) const;

 private:
  struct Recorded {
    Directory recovery;
    SecretBytes backup;
    Envelope envelope;    // the source, as backed up
    SecretBytes state;    // the state file as it is now
    bool unchanged;       // still the source's bytes
    SecretBytes next;     // the envelope the move ends with
    SecretBytes content;  // the state file the move ends with
  };
  std::expected<Recorded, CustodyError> recorded(const Migration& record) const;
  Result item_holds_backup(const Recorded& found) const;
  void checkpoint(MigrationStep step) const {
    if (context_.migration_checkpoint) context_.migration_checkpoint(step);
  }
  std::string in_recovery(std::string_view name) const {
    return (recovery_path_ / std::string(name)).native();
  }
  Result finish_alternate(const Migration& record, const Directory& recovery) const;

  const Custody& custody_;
  fs::path recovery_path_;
  Backend target_backend_;
  const CustodyContext& context_;
};

std::expected<Migration, CustodyError> Run::begin() const {
  auto envelope = custody_.read(context_);
  if (!envelope) return std::unexpected(envelope.error());
  if (envelope->pointer.backend == target_backend_) return std::unexpected(CustodyError::Conflict);
  auto recovery = Directory::open(recovery_path_);
  if (!recovery) return std::unexpected(recovery.error());
  Migration record;
  record.target = Pointer::make(envelope->identity, target_backend_);
  if (target_backend_ == Backend::SecretService) {
    // A Secret Service that cannot be reached now is refused before anything is written: a
    // marker left behind would hold every other command until the owner reconciled it.
    auto probe = context_.secrets->read(record.target.state_reference);
    if (probe) return std::unexpected(CustodyError::Conflict);
    if (probe.error() != CustodyError::Missing) return std::unexpected(probe.error());
  }
  const std::string backup_name = "linux-custody-" + Uuid::generate_v4().to_string() + ".json";
  auto backup = encode(*envelope);
  if (!backup) return std::unexpected(backup.error());
  if (auto ok = write_new_confirmed(*recovery, backup_name, backup->span()); !ok) {
    return std::unexpected(ok.error());
  }
  const auto& dir = custody_.directory();
  const auto alternate = alternate_name(custody_.name());
  auto alternate_present = dir.exists(alternate);
  if (!alternate_present) return std::unexpected(alternate_present.error());
  if (*alternate_present) {
    auto alternate_bytes = dir.read(alternate);
    if (!alternate_bytes) return std::unexpected(alternate_bytes.error());
    const std::string alternate_backup = backup_name + ".alternate.json";
    if (auto ok = write_new_confirmed(*recovery, alternate_backup, alternate_bytes->span()); !ok) {
      return std::unexpected(ok.error());
    }
    record.alternate_backup =
        std::vector<std::string>{in_recovery(alternate_backup), digest(alternate_bytes->span())};
  }
  checkpoint(MigrationStep::BackupWritten);
  auto source = dir.read(custody_.name());
  if (!source) return std::unexpected(source.error());
  record.source_sha256 = digest(source->span());
  record.backup_path = in_recovery(backup_name);
  record.backup_sha256 = digest(backup->span());
  const auto text = json::write(record);
  if (text.size() > kMaxCustodyFile) return std::unexpected(CustodyError::Invalid);
  if (auto written = dir.write(migration_marker_name(custody_.name()), bytes_of(text), true);
      !written) {
    return std::unexpected(written.error());
  }
  checkpoint(MigrationStep::MarkerWritten);
  return record;
}

std::expected<Migration, CustodyError> Run::resume() const {
  auto bytes = custody_.directory().read(migration_marker_name(custody_.name()));
  if (!bytes) return std::unexpected(bytes.error());
  auto record = json::read<Migration>(text_of(bytes->span()));
  if (!record) return std::unexpected(CustodyError::Invalid);
  if (record->schema_version != kMigrationTag) return std::unexpected(CustodyError::Conflict);
  const fs::path backup_path(record->backup_path);
  if (!backup_path.has_parent_path() ||
      !same_components(backup_path.parent_path(), recovery_path_)) {
    return std::unexpected(CustodyError::Conflict);
  }
  if (record->target.schema_version != kPointerTag || record->target.state_reference == Uuid{}) {
    return std::unexpected(CustodyError::Invalid);
  }
  if (record->alternate_backup && record->alternate_backup->size() != 2) {
    return std::unexpected(CustodyError::Invalid);
  }
  return std::move(*record);
}

// The backup the record names, checked against it, and the state file and the target content
// it leads to: what finishing and undoing both start from.
std::expected<Run::Recorded, CustodyError> Run::recorded(const Migration& record) const {
  auto recovery = Directory::open(recovery_path_);
  if (!recovery) return std::unexpected(recovery.error());
  auto backup_name = utf8_file_name(record.backup_path);
  if (!backup_name) return std::unexpected(backup_name.error());
  auto backup = recovery->read(*backup_name);
  if (!backup) return std::unexpected(backup.error());
  if (digest(backup->span()) != record.backup_sha256) return std::unexpected(CustodyError::Invalid);
  auto envelope = decode<Envelope>(backup->span());
  if (!envelope || !validate(*envelope)) return std::unexpected(CustodyError::Invalid);
  const auto& target = record.target;
  if (envelope->pointer.organization_id != target.organization_id ||
      envelope->pointer.pool_id != target.pool_id || envelope->pointer.node_id != target.node_id) {
    return std::unexpected(CustodyError::Invalid);
  }
  auto state = custody_.directory().read(custody_.name());
  if (!state) return std::unexpected(state.error());
  const bool unchanged = digest(state->span()) == record.source_sha256;

  Envelope next = *envelope;
  next.pointer = target;
  if (next.generation == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(CustodyError::Invalid);
  }
  ++next.generation;
  if (auto valid = validate(next); !valid) return std::unexpected(valid.error());
  auto next_bytes = encode(next);
  if (!next_bytes) return std::unexpected(next_bytes.error());
  auto content = next_bytes->clone();
  if (target.backend == Backend::SecretService) {
    auto pointer_bytes = encode(target);
    if (!pointer_bytes) return std::unexpected(pointer_bytes.error());
    content = std::move(*pointer_bytes);
  }
  return Recorded{std::move(*recovery), std::move(*backup), std::move(*envelope),
                  std::move(*state),    unchanged,          std::move(*next_bytes),
                  std::move(content)};
}

// The item a rollback moves out of must hold exactly what was backed up.
Result Run::item_holds_backup(const Recorded& found) const {
  const auto& pointer = found.envelope.pointer;
  if (pointer.state_reference == Uuid{}) return std::unexpected(CustodyError::Invalid);
  auto secret = context_.secrets->read(pointer.state_reference);
  if (!secret) return std::unexpected(secret.error());
  auto held = decode<Envelope>(secret->span());
  if (!held || !validate(*held)) return std::unexpected(CustodyError::Invalid);
  if (held->pointer != pointer || held->generation != found.envelope.generation) {
    return std::unexpected(CustodyError::Conflict);
  }
  auto held_bytes = encode(*held);
  if (!held_bytes || !same_bytes(held_bytes->span(), found.backup.span())) {
    return std::unexpected(CustodyError::Conflict);
  }
  return {};
}

Result Run::complete(const Migration& record) const {
  auto found = recorded(record);
  if (!found) return std::unexpected(found.error());
  const auto& [recovery, backup, envelope, state, unchanged, next_bytes, content] = *found;
  const auto& target = record.target;
  const auto& dir = custody_.directory();

  // Once the state file holds the rollback's envelope, an earlier run made this check and the
  // item no longer matters.
  if (envelope.pointer.backend == Backend::SecretService && unchanged) {
    if (auto held = item_holds_backup(*found); !held) return held;
  }

  if (!unchanged && !same_bytes(state.span(), content.span())) {
    return std::unexpected(CustodyError::Conflict);
  }

  if (target_backend_ == Backend::SecretService) {
    if (target.state_reference == Uuid{}) return std::unexpected(CustodyError::Invalid);
    auto existing = context_.secrets->read(target.state_reference);
    if (existing) {
      if (!same_bytes(existing->span(), next_bytes.span())) {
        return std::unexpected(CustodyError::Conflict);
      }
    } else if (existing.error() == CustodyError::Missing && unchanged) {
      if (auto created = context_.secrets->create(target.state_reference, next_bytes.span());
          !created) {
        return created;
      }
      checkpoint(MigrationStep::ItemCreated);
    } else {
      return std::unexpected(existing.error());
    }
    auto confirmed = context_.secrets->read(target.state_reference);
    if (!confirmed) return std::unexpected(confirmed.error());
    if (!same_bytes(confirmed->span(), next_bytes.span())) {
      return std::unexpected(CustodyError::OutcomeUnknown);
    }
  }

  if (unchanged) {
    if (auto written = dir.write(custody_.name(), content.span(), false); !written) return written;
    checkpoint(MigrationStep::StateWritten);
  }
  auto written_back = dir.read(custody_.name());
  if (!written_back) return std::unexpected(written_back.error());
  if (!same_bytes(written_back->span(), content.span())) {
    return std::unexpected(CustodyError::OutcomeUnknown);
  }

  if (auto alternate = finish_alternate(record, recovery); !alternate) return alternate;
  return dir.remove(migration_marker_name(custody_.name()));
}

// The other verb than the recorded one takes the node back to where the move started, from the
// backup: a migration whose backend went away part way can always be undone. A rollback that
// already wrote its envelope is undone only onto an item that still holds the backup, as a
// pointer to an item nobody can read would lose the working envelope; finishing it is then the
// way on. Items the move created stay, as the command never deletes one.
std::expected<void, UndoStopped> Run::undo(const Migration& record) const {
  const auto stopped = [](CustodyError error) { return std::unexpected(UndoStopped{error}); };
  auto found = recorded(record);
  if (!found) return stopped(found.error());
  const auto& dir = custody_.directory();
  if (!found->unchanged) {
    // A migration began from a legacy file or an envelope, both of which the backup restores as
    // an envelope; a rollback began from the pointer to the item it never touched.
    const bool to_item = found->envelope.pointer.backend == Backend::SecretService;
    auto source = found->backup.clone();
    if (to_item) {
      auto pointer_bytes = encode(found->envelope.pointer);
      if (!pointer_bytes) return stopped(pointer_bytes.error());
      source = std::move(*pointer_bytes);
    }
    if (same_bytes(found->state.span(), found->content.span())) {
      if (to_item) {
        if (auto held = item_holds_backup(*found); !held) {
          return std::unexpected(UndoStopped{held.error(), true});
        }
      }
      if (auto written = dir.write(custody_.name(), source.span(), false); !written) {
        return stopped(written.error());
      }
      checkpoint(MigrationStep::StateWritten);
    } else if (!same_bytes(found->state.span(), source.span())) {
      return stopped(CustodyError::Conflict);
    }
    auto written_back = dir.read(custody_.name());
    if (!written_back) return stopped(written_back.error());
    if (!same_bytes(written_back->span(), source.span())) {
      return stopped(CustodyError::OutcomeUnknown);
    }
  }
  if (auto removed = dir.remove(migration_marker_name(custody_.name())); !removed) {
    return stopped(removed.error());
  }
  return {};
}

Result Run::finish_alternate(const Migration& record, const Directory& recovery) const {
  const auto& dir = custody_.directory();
  const auto alternate = alternate_name(custody_.name());
  if (!record.alternate_backup) {
    auto present = dir.exists(alternate);
    if (!present) return std::unexpected(present.error());
    if (*present) return std::unexpected(CustodyError::Conflict);
    return {};
  }
  const fs::path backup_path((*record.alternate_backup)[0]);
  const auto& recorded_digest = (*record.alternate_backup)[1];
  if (!backup_path.has_parent_path() ||
      !same_components(backup_path.parent_path(), recovery_path_)) {
    return std::unexpected(CustodyError::Invalid);
  }
  auto backup_name = utf8_file_name(backup_path);
  if (!backup_name) return std::unexpected(backup_name.error());
  auto backup = recovery.read(*backup_name);
  if (!backup) return std::unexpected(backup.error());
  if (digest(backup->span()) != recorded_digest) return std::unexpected(CustodyError::Invalid);
  auto present = dir.exists(alternate);
  if (!present) return std::unexpected(present.error());
  if (!*present) return {};
  auto current = dir.read(alternate);
  if (!current) return std::unexpected(current.error());
  if (digest(current->span()) != recorded_digest) return std::unexpected(CustodyError::Conflict);
  if (auto removed = dir.remove(alternate); !removed) return removed;
  checkpoint(MigrationStep::AlternateRemoved);
  return {};
}

std::string output_line(Backend target, const std::string& backup_path) {
  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.key("backupContainsCredentials");
  w.boolean(true);
  w.key("custody");
  w.string(backend_word(target));
  w.key("recoveryBackup");
  w.string(backup_path);
  w.end_object();
  return line;
}
// A path as a shell word, quoted only when it needs to be.
std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && std::ranges::all_of(text, [](unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("/._-+=:@,%").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (plain) return text;
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string custody_command(std::string_view verb, const fs::path& state_path,
                            const fs::path& recovery) {
  return "`lumaveste-agent linux-custody " + std::string(verb) + " " +
         shell_word(state_path.native()) + " " + shell_word(recovery.native()) + "`";
}

std::string marker_path(const fs::path& state_path, std::string_view name) {
  return (state_path.parent_path() / migration_marker_name(name)).native();
}

// A rollback that wrote its envelope and whose item cannot be read as backed up: only finishing
// it keeps the identity where it can be read.
std::string finish_only(const fs::path& state_path, const Custody& custody,
                        const fs::path& recovery) {
  return "a move out of the Secret Service did not finish (recorded in " +
         marker_path(state_path, custody.name()) +
         ") and is not undone: the state file already holds the identity, and the pointer goes "
         "back only to a Secret Service item that reads back as the backup; finish it with " +
         custody_command("rollback", state_path, recovery);
}

}  // namespace

std::string reconciliation(const fs::path& state_path) {
  auto opened = open_state_directory(state_path);
  if (!opened) return {};
  const auto& [dir, name] = *opened;
  const std::string marker = marker_path(state_path, name);
  auto bytes = dir.read(migration_marker_name(name));
  if (!bytes && bytes.error() == CustodyError::Missing) return {};
  std::optional<Migration> record;
  if (bytes) {
    if (auto read = json::read<Migration>(text_of(bytes->span()))) record = std::move(*read);
  }
  const fs::path backup_path = record ? fs::path(record->backup_path) : fs::path();
  if (!record || record->schema_version != kMigrationTag || !backup_path.has_parent_path()) {
    return "the migration record " + marker +
           " cannot be read; reconcile the state by hand from the recovery backups, then remove "
           "that record";
  }
  const fs::path recovery = backup_path.parent_path();
  if (record->target.backend == Backend::SecretService) {
    return "a move into the Secret Service did not finish (recorded in " + marker +
           "); finish it with " + custody_command("migrate", state_path, recovery) +
           " once the Secret Service can be reached, or undo it with " +
           custody_command("rollback", state_path, recovery);
  }
  return "a move out of the Secret Service did not finish (recorded in " + marker +
         "); finish it with " + custody_command("rollback", state_path, recovery) +
         ", or undo it with " + custody_command("migrate", state_path, recovery);
}

std::string refusal(CustodyError error, const fs::path& state_path) {
  std::string text(message(error));
  if (error != CustodyError::RecoveryRequired) return text;
  const auto commands = reconciliation(state_path);
  if (!commands.empty()) text += ": " + commands;
  return text;
}

std::expected<void, CommandError> command(const std::vector<std::string>& words,
                                          const std::function<void(std::string_view)>& out,
                                          const CustodyContext& context) {
  if (words.size() != 3) return std::unexpected(CommandError{});
  Backend target;
  if (words[0] == "migrate") {
    target = Backend::SecretService;
  } else if (words[0] == "rollback") {
    target = Backend::HeadlessFile;
  } else {
    return std::unexpected(CommandError{CustodyError::Invalid, {}, {}});
  }
  const fs::path state_path(words[1]);
  auto custody = Custody::acquire(state_path, true);
  if (!custody) return std::unexpected(CommandError{custody.error(), {}, {}});
  std::optional<WatchedStore> watched;
  CustodyContext watching = context;
  if (context.secrets != nullptr) watching.secrets = &watched.emplace(*context.secrets);
  const auto refused = [&](CustodyError e, std::string way_out) {
    CommandError error{e, std::move(way_out), {}};
    if (e == CustodyError::Unavailable && watched && watched->unreachable()) {
      error.detail = watched->sought_at();
    }
    return std::unexpected(std::move(error));
  };
  // A failure that leaves the marker names what finishes or undoes the move.
  const auto fail = [&](CustodyError e) { return refused(e, reconciliation(state_path)); };
  const Run run(*custody, fs::path(words[2]), target, watching);
  auto marker = custody->directory().open_file(migration_marker_name(custody->name()), false);
  std::expected<Migration, CustodyError> record = std::unexpected(CustodyError::Invalid);
  if (marker) {
    record = run.resume();
  } else if (marker.error() == CustodyError::Missing) {
    record = run.begin();
  } else {
    return fail(marker.error());
  }
  if (!record) return fail(record.error());
  if (record->target.backend == target) {
    if (auto done = run.complete(*record); !done) return fail(done.error());
  } else if (auto undone = run.undo(*record); !undone) {
    if (!undone.error().finish_only) return fail(undone.error().error);
    return refused(undone.error().error,
                   finish_only(state_path, *custody, fs::path(record->backup_path).parent_path()));
  }
  out(output_line(target, record->backup_path));
  return {};
}

}  // namespace kelvo_agent::linux_state
