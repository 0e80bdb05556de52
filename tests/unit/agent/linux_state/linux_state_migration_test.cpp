#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "agent/linux_state/linux_state.hpp"
#include "agent/linux_state/linux_state_directory.hpp"
#include "agent/linux_state/linux_state_records.hpp"
#include "custody_fixture.hpp"

namespace {

using namespace kelvo_agent::linux_state;
using kelvo_test::Environment;
using kelvo_test::FileSecretStore;
using kelvo_test::PrivateTempDir;
using kelvo_test::slurp;
using kelvo_test::text_of;
namespace fs = std::filesystem;

std::string step_name(MigrationStep step) {
  switch (step) {
    case MigrationStep::BackupWritten:
      return "backup written";
    case MigrationStep::MarkerWritten:
      return "marker written";
    case MigrationStep::ItemCreated:
      return "item created";
    case MigrationStep::StateWritten:
      return "state written";
    case MigrationStep::AlternateRemoved:
      return "alternate removed";
  }
  return "?";
}

class Migration : public ::testing::Test {
 protected:
  PrivateTempDir tmp;
  fs::path state_dir = tmp.subdir("state");
  fs::path state = state_dir / "identity.json";
  fs::path recovery = tmp.subdir("recovery");
  FileSecretStore secrets{tmp.subdir("items")};
  CustodyContext ctx =
      kelvo_test::context(secrets, {{"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"}});
  std::string printed;

  std::expected<void, CommandError> run(std::string verb, const fs::path& recovery_dir) {
    printed.clear();
    return command(
        {std::move(verb), state.native(), recovery_dir.native()},
        [this](std::string_view line) { printed = line; }, ctx);
  }
  std::expected<void, CommandError> run(std::string verb) { return run(std::move(verb), recovery); }

  AlternateCredential alternate() {
    return AlternateCredential::make(kelvo_test::identity().node_id, kelvo_test::credential('r'),
                                     "2027-01-01T00:00:00Z",
                                     *Timestamp::parse_rfc3339("2026-01-01T00:00:00Z"));
  }
  void write_legacy_with_alternate() {
    kelvo_test::write_file(state, kelvo_support::json::write(kelvo_test::identity()));
    kelvo_test::write_file(state_dir / "identity.alternate.json",
                           kelvo_support::json::write(alternate()));
  }
  std::vector<fs::path> backups() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(recovery)) out.push_back(entry.path());
    std::ranges::sort(out);
    return out;
  }
  std::string backup_named_in_output() {
    const auto key = std::string(R"("recoveryBackup":")");
    const auto start = printed.find(key) + key.size();
    return printed.substr(start, printed.size() - start - 2);
  }
};

TEST_F(Migration, MigratesALegacyFileWithItsAlternateIntoTheSecretService) {
  write_legacy_with_alternate();
  ASSERT_TRUE(run("migrate"));
  const auto files = backups();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].native(), files[0].native() + ".alternate.json");
  EXPECT_EQ(slurp(files[1]), kelvo_support::json::write(alternate()));
  EXPECT_EQ(printed,
            R"({"backupContainsCredentials":true,"custody":"secret-service","recoveryBackup":")" +
                files[0].native() + R"("})");

  const auto pointer = decode<Pointer>(bytes_of(slurp(state))).value();
  EXPECT_EQ(pointer.backend, Backend::SecretService);
  const auto envelope =
      decode<Envelope>(bytes_of(*secrets.content(pointer.state_reference))).value();
  EXPECT_EQ(envelope.generation, 2u);
  EXPECT_EQ(envelope.alternate, alternate());
  EXPECT_FALSE(fs::exists(state_dir / "identity.alternate.json"));
  EXPECT_FALSE(fs::exists(state_dir / ".identity.json.custody-migration.json"));
  EXPECT_EQ(load(state, ctx).value(), kelvo_test::identity());

  EXPECT_EQ(run("migrate").error().custody, CustodyError::Conflict);
  EXPECT_EQ(backups().size(), 2u) << "no backup before the conflict";

  ASSERT_TRUE(run("rollback"));
  const auto back = decode<Envelope>(bytes_of(slurp(state))).value();
  EXPECT_EQ(back.pointer.backend, Backend::HeadlessFile);
  EXPECT_NE(back.pointer.state_reference, pointer.state_reference);
  EXPECT_EQ(back.generation, 3u);
  EXPECT_TRUE(secrets.content(pointer.state_reference)) << "the old item stays";
  EXPECT_EQ(run("rollback").error().custody, CustodyError::Conflict);
}

TEST_F(Migration, ArgumentsAndRecoveryDirectory) {
  kelvo_test::write_file(state, kelvo_support::json::write(kelvo_test::identity()));
  auto usage = command(
      {"migrate", state.native()}, [](std::string_view) {}, ctx);
  EXPECT_EQ(usage.error().message(), kCustodyUsage);
  EXPECT_EQ(run("move").error().message(), "Linux credential custody state is invalid");
  const auto open =
      tmp.subdir("open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(run("migrate", open).error().custody, CustodyError::Invalid);
  EXPECT_TRUE(fs::is_empty(open));
  EXPECT_FALSE(fs::exists(state_dir / ".identity.json.custody-migration.json"));
  EXPECT_EQ(run("rollback").error().custody, CustodyError::Conflict);
  EXPECT_TRUE(printed.empty());
}

class InterruptedMigration : public Migration {
 protected:
  // Runs the command in a child that is killed with SIGKILL when it reaches `step`; false when
  // the command ended without reaching it.
  bool run_stopped_at(const std::string& verb, MigrationStep step) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto killing = ctx;
      killing.migration_checkpoint = [step](MigrationStep reached) {
        if (reached == step) ::kill(::getpid(), SIGKILL);
      };
      (void)command(
          {verb, state.native(), recovery.native()}, [](std::string_view) {}, killing);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  void run_killed_at(const std::string& verb, MigrationStep step) {
    ASSERT_TRUE(run_stopped_at(verb, step));
  }
};

TEST_F(InterruptedMigration, EveryStepResumesToOneIdentity) {
  const MigrationStep steps[] = {MigrationStep::BackupWritten, MigrationStep::MarkerWritten,
                                 MigrationStep::ItemCreated, MigrationStep::StateWritten,
                                 MigrationStep::AlternateRemoved};
  for (const auto step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    fs::remove_all(state_dir);
    tmp.subdir("state");
    for (const auto& f : backups()) fs::remove(f);
    for (const auto& f : fs::directory_iterator(tmp / "items")) fs::remove(f.path());
    write_legacy_with_alternate();

    run_killed_at("migrate", step);
    const bool marked = fs::exists(state_dir / ".identity.json.custody-migration.json");
    if (marked) {
      EXPECT_EQ(load(state, ctx).error(), CustodyError::RecoveryRequired);
    }
    ASSERT_TRUE(run("migrate"));
    EXPECT_EQ(load(state, ctx).value(), kelvo_test::identity());
    EXPECT_EQ(load_alternate(state, ctx).value(), alternate());
    EXPECT_EQ(secrets.count(), 1u) << "never two identities";
    if (marked) {
      EXPECT_EQ(backups().size(), 2u) << "the resumed run reuses the recorded backup";
    }

    // A rollback creates no item, and after the migration there is no alternate file to remove.
    const bool reachable =
        step != MigrationStep::ItemCreated && step != MigrationStep::AlternateRemoved;
    run_killed_at("rollback", reachable ? step : MigrationStep::StateWritten);
    ASSERT_TRUE(run("rollback"));
    EXPECT_EQ(load(state, ctx).value(), kelvo_test::identity());
    EXPECT_EQ(decode<Envelope>(bytes_of(slurp(state)))->pointer.backend, Backend::HeadlessFile);
  }
}

TEST_F(InterruptedMigration, ResumptionRefusesChangedInputs) {
  write_legacy_with_alternate();
  run_killed_at("migrate", MigrationStep::MarkerWritten);
  EXPECT_EQ(run("migrate", tmp.subdir("elsewhere")).error().custody, CustodyError::Conflict);
  EXPECT_EQ(run("rollback", tmp.subdir("elsewhere")).error().custody, CustodyError::Conflict);

  const auto backup = backups().front();
  const auto original = slurp(backup);
  auto edited = original;
  edited[10] = edited[10] == 'a' ? 'b' : 'a';
  kelvo_test::write_file(backup, edited);
  EXPECT_EQ(run("migrate").error().custody, CustodyError::Invalid);
  kelvo_test::write_file(backup, original);
  ASSERT_TRUE(run("migrate"));
  EXPECT_EQ(backup_named_in_output(), backup.native());
}

TEST_F(InterruptedMigration, AnAlternateFileThatAppearsIsAConflict) {
  kelvo_test::write_file(state, kelvo_support::json::write(kelvo_test::identity()));
  run_killed_at("migrate", MigrationStep::MarkerWritten);
  kelvo_test::write_file(state_dir / "identity.alternate.json",
                         kelvo_support::json::write(alternate()));
  EXPECT_EQ(run("migrate").error().custody, CustodyError::Conflict);
  EXPECT_TRUE(fs::exists(state_dir / ".identity.json.custody-migration.json"));
}

TEST_F(InterruptedMigration, RollbackRefusesAnItemChangedSinceTheBackup) {
  kelvo_test::write_file(state, kelvo_support::json::write(kelvo_test::identity()));
  ASSERT_TRUE(run("migrate"));
  run_killed_at("rollback", MigrationStep::MarkerWritten);
  const auto pointer = decode<Pointer>(bytes_of(slurp(state))).value();
  auto envelope = decode<Envelope>(bytes_of(*secrets.content(pointer.state_reference))).value();
  envelope.generation += 1;
  secrets.put(pointer.state_reference, text_of(encode(envelope).value()));
  EXPECT_EQ(run("rollback").error().custody, CustodyError::Conflict);
}

TEST_F(Migration, AnUnreachableSecretServiceIsRefusedBeforeAnythingIsWritten) {
  for (const auto failure :
       {CustodyError::Unavailable, CustodyError::Locked, CustodyError::PromptRequired}) {
    SCOPED_TRACE(debug_name(failure));
    write_legacy_with_alternate();
    const auto before = slurp(state);
    secrets.fail_read = failure;
    const auto refused = run("migrate");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), message(failure)) << "no marker, nothing to reconcile";
    EXPECT_FALSE(fs::exists(state_dir / ".identity.json.custody-migration.json"));
    EXPECT_TRUE(fs::is_empty(recovery)) << "no credentials copied for a move that cannot happen";
    EXPECT_EQ(slurp(state), before);
    secrets.fail_read.reset();
    EXPECT_EQ(load(state, ctx).value(), kelvo_test::identity());
    EXPECT_EQ(load_alternate(state, ctx).value(), alternate());
  }
  // A rollback reads its source from the Secret Service before it writes anything.
  ASSERT_TRUE(run("migrate"));
  const auto moved = slurp(state);
  secrets.fail_read = CustodyError::Unavailable;
  EXPECT_EQ(run("rollback").error().message(), message(CustodyError::Unavailable));
  EXPECT_FALSE(fs::exists(state_dir / ".identity.json.custody-migration.json"));
  EXPECT_EQ(backups().size(), 2u) << "only the migration's own backups";
  EXPECT_EQ(slurp(state), moved);
}

// A move stopped part way, by a kill or by the Secret Service going away, with the Secret Service
// then out of reach: every other custody operation names the two commands, and each of them, run
// as named, brings the node back.
class StoppedMove : public InterruptedMigration {
 protected:
  std::string marker() const { return (state_dir / ".identity.json.custody-migration.json"); }
  std::string named(std::string_view verb) const {
    return "`lumaveste-agent linux-custody " + std::string(verb) + " " + state.native() + " " +
           recovery.native() + "`";
  }
  // A rollback whose envelope is written and whose item cannot be read is only finished.
  std::string finish_only() const {
    return "a move out of the Secret Service did not finish (recorded in " + marker() +
           ") and is not undone: the state file already holds the identity, and the pointer goes "
           "back only to a Secret Service item that reads back as the backup; finish it with " +
           named("rollback");
  }
  void lose_backend(bool lost) {
    const auto failure = lost ? std::optional(CustodyError::Unavailable) : std::nullopt;
    secrets.fail_read = failure;
    secrets.fail_create = failure;
  }
  // The backend the state file is read through; a legacy file counts as its own headless file.
  Backend load_backend() const {
    return probe_schema(bytes_of(slurp(state))) == kPointerTag ? Backend::SecretService
                                                               : Backend::HeadlessFile;
  }
  void reset() {
    lose_backend(false);
    fs::remove_all(state_dir);
    tmp.subdir("state");
    for (const auto& f : backups()) fs::remove(f);
    for (const auto& f : fs::directory_iterator(tmp / "items")) fs::remove(f.path());
    write_legacy_with_alternate();
  }
};

TEST_F(StoppedMove, EveryPointAfterTheMarkerIsFinishedOrUndoneByTheNamedCommands) {
  enum class Stop { Killed, BackendLost };
  struct Case {
    const char* verb;
    MigrationStep step;
    Stop stop;
  };
  const Case cases[] = {
      {"migrate", MigrationStep::MarkerWritten, Stop::BackendLost},
      {"migrate", MigrationStep::MarkerWritten, Stop::Killed},
      {"migrate", MigrationStep::ItemCreated, Stop::BackendLost},
      {"migrate", MigrationStep::ItemCreated, Stop::Killed},
      {"migrate", MigrationStep::StateWritten, Stop::Killed},
      {"migrate", MigrationStep::AlternateRemoved, Stop::Killed},
      {"rollback", MigrationStep::MarkerWritten, Stop::BackendLost},
      {"rollback", MigrationStep::MarkerWritten, Stop::Killed},
      {"rollback", MigrationStep::StateWritten, Stop::Killed},
  };
  for (const auto& c : cases) {
    for (const bool finish : {true, false}) {
      SCOPED_TRACE(std::string(c.verb) + " stopped at " + std::to_string(static_cast<int>(c.step)) +
                   (c.stop == Stop::Killed ? " by a kill" : " by the backend going away") +
                   (finish ? ", then finished" : ", then undone"));
      reset();
      const bool migrating = std::string_view(c.verb) == "migrate";
      if (!migrating) {
        ASSERT_TRUE(run("migrate"));
      }
      const auto source = slurp(state);
      const std::string undo_verb = migrating ? "rollback" : "migrate";
      const std::string way_out =
          migrating
              ? "a move into the Secret Service did not finish (recorded in " + marker() +
                    "); finish it with " + named("migrate") +
                    " once the Secret Service can be reached, or undo it with " + named("rollback")
              : "a move out of the Secret Service did not finish (recorded in " + marker() +
                    "); finish it with " + named("rollback") + ", or undo it with " +
                    named("migrate");

      if (c.stop == Stop::Killed) {
        run_killed_at(c.verb, c.step);
        lose_backend(true);
      } else {
        ctx.migration_checkpoint = [&](MigrationStep reached) {
          if (reached == c.step) lose_backend(true);
        };
        const auto stopped = run(c.verb);
        ctx.migration_checkpoint = nullptr;
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().message(),
                  std::string(message(CustodyError::Unavailable)) + "; " + way_out);
      }
      ASSERT_TRUE(fs::exists(marker()));
      EXPECT_EQ(load(state, ctx).error(), CustodyError::RecoveryRequired);
      EXPECT_EQ(refusal(CustodyError::RecoveryRequired, state),
                std::string(message(CustodyError::RecoveryRequired)) + ": " + way_out);

      if (finish) {
        lose_backend(false);
        const auto finished = run(c.verb);
        ASSERT_TRUE(finished) << finished.error().message();
        EXPECT_EQ(load_backend(), migrating ? Backend::SecretService : Backend::HeadlessFile);
      } else if (!migrating && c.step >= MigrationStep::StateWritten) {
        // The state file holds the rollback's envelope: no pointer goes back over it to an item
        // out of reach, and finishing, which needs no Secret Service, is the way named.
        const auto kept = slurp(state);
        const auto refused = run(undo_verb);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  std::string(message(CustodyError::Unavailable)) + "; " + finish_only());
        EXPECT_EQ(slurp(state), kept);
        ASSERT_TRUE(fs::exists(marker()));
        const auto finished = run(c.verb);
        ASSERT_TRUE(finished) << finished.error().message();
        EXPECT_EQ(load(state, ctx).value(), kelvo_test::identity())
            << "with the Secret Service still gone";
        lose_backend(false);
        EXPECT_EQ(load_backend(), Backend::HeadlessFile);
      } else {
        // Undoing needs nothing of the Secret Service, which may never come back.
        const auto undone = run(undo_verb);
        ASSERT_TRUE(undone) << undone.error().message();
        EXPECT_FALSE(fs::exists(marker()));
        if (migrating) {
          EXPECT_EQ(load(state, ctx).value(), kelvo_test::identity());
          EXPECT_EQ(load_alternate(state, ctx).value(), alternate());
        }
        lose_backend(false);
        const bool rewritten = c.step >= MigrationStep::StateWritten;
        if (!rewritten || !migrating) {
          EXPECT_EQ(slurp(state), source) << "the source, unchanged";
        }
        EXPECT_EQ(load_backend(), migrating ? Backend::HeadlessFile : Backend::SecretService);
      }
      EXPECT_FALSE(fs::exists(marker()));
      EXPECT_EQ(load(state, ctx).value(), kelvo_test::identity());
      EXPECT_EQ(load_alternate(state, ctx).value(), alternate());
      EXPECT_EQ(backups().size(), migrating ? 2u : 3u) << "the recorded backups, no new ones";
      // Back at a rest state, either verb moves on from there as a fresh run.
      const auto onward = load_backend() == Backend::SecretService ? "rollback" : "migrate";
      const auto moved_on = run(onward);
      ASSERT_TRUE(moved_on) << moved_on.error().message();
      EXPECT_EQ(load(state, ctx).value(), kelvo_test::identity());
    }
  }
}

// The undo of a rollback that wrote its envelope puts the pointer back only once the item reads
// back as the backup; whatever else the item is, the envelope stays and finishing is named.
TEST_F(StoppedMove, AnUndoneRollbackPointsOnlyAtAnItemThatHoldsTheBackup) {
  enum class Item { Readable, OutOfReach, Locked, Removed, Changed };
  const struct {
    Item item;
    std::optional<CustodyError> refused;
  } cases[] = {
      {Item::Readable, std::nullopt},          {Item::OutOfReach, CustodyError::Unavailable},
      {Item::Locked, CustodyError::Locked},    {Item::Removed, CustodyError::Missing},
      {Item::Changed, CustodyError::Conflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.item));
    reset();
    ASSERT_TRUE(run("migrate"));
    const auto source = slurp(state);
    const auto pointer = decode<Pointer>(bytes_of(source)).value();
    run_killed_at("rollback", MigrationStep::StateWritten);
    const auto written = slurp(state);
    switch (c.item) {
      case Item::Readable:
        break;
      case Item::OutOfReach:
        secrets.fail_read = CustodyError::Unavailable;
        break;
      case Item::Locked:
        secrets.fail_read = CustodyError::Locked;
        break;
      case Item::Removed:
        ASSERT_TRUE(secrets.delete_item(pointer.state_reference));
        break;
      case Item::Changed: {
        auto held = decode<Envelope>(bytes_of(*secrets.content(pointer.state_reference))).value();
        held.generation += 1;
        secrets.put(pointer.state_reference, text_of(encode(held).value()));
        break;
      }
    }

    const auto undone = run("migrate");
    if (!c.refused) {
      ASSERT_TRUE(undone) << undone.error().message();
      EXPECT_EQ(slurp(state), source) << "the pointer the rollback started from";
      EXPECT_EQ(load(state, ctx).value(), kelvo_test::identity());
      continue;
    }
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().message(), std::string(message(*c.refused)) + "; " + finish_only());
    EXPECT_TRUE(printed.empty());
    EXPECT_EQ(slurp(state), written) << "the envelope stays";
    EXPECT_EQ(load(state, ctx).error(), CustodyError::RecoveryRequired);
    const auto finished = run("rollback");
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_NE(printed.find(R"("custody":"headless-file")"), std::string::npos) << printed;
    EXPECT_EQ(slurp(state), written);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(load(state, ctx).value(), kelvo_test::identity());
    EXPECT_EQ(load_alternate(state, ctx).value(), alternate());
  }
}

// Every stop point of a move, then, with the Secret Service gone, every stop point of either
// command run after it: a state file that held an envelope never becomes a pointer, and while
// it holds one, rollback brings the node back.
TEST_F(StoppedMove, NoStopPointTurnsAnEnvelopeIntoAPointerWhileTheSecretServiceIsGone) {
  const MigrationStep steps[] = {MigrationStep::BackupWritten, MigrationStep::MarkerWritten,
                                 MigrationStep::ItemCreated, MigrationStep::StateWritten,
                                 MigrationStep::AlternateRemoved};
  const std::string verbs[] = {"migrate", "rollback"};
  for (const auto& first : verbs) {
    for (const auto first_stop : steps) {
      for (const auto& second : verbs) {
        for (const auto second_stop :
             {std::optional<MigrationStep>(), std::optional(steps[0]), std::optional(steps[1]),
              std::optional(steps[2]), std::optional(steps[3]), std::optional(steps[4])}) {
          SCOPED_TRACE(first + " stopped at " + step_name(first_stop) + ", then " + second +
                       (second_stop ? " stopped at " + step_name(*second_stop) : " run through"));
          reset();
          if (first == "rollback") {
            ASSERT_TRUE(run("migrate"));
          }
          if (!run_stopped_at(first, first_stop)) continue;  // a step this verb never reaches
          lose_backend(true);
          const bool held_envelope = load_backend() == Backend::HeadlessFile;
          if (second_stop) {
            (void)run_stopped_at(second, *second_stop);
          } else {
            (void)run(second);
          }
          if (held_envelope) {
            EXPECT_EQ(load_backend(), Backend::HeadlessFile);
          }
          if (load_backend() != Backend::HeadlessFile) continue;
          if (fs::exists(marker())) {
            const auto out = run("rollback");
            ASSERT_TRUE(out) << out.error().message();
          }
          EXPECT_EQ(load(state, ctx).value(), kelvo_test::identity());
          EXPECT_EQ(load_alternate(state, ctx).value(), alternate());
        }
      }
    }
  }
}

TEST_F(StoppedMove, AnUndoKilledAfterItRestoredTheStateFileIsRunAgain) {
  reset();
  run_killed_at("migrate", MigrationStep::AlternateRemoved);
  lose_backend(true);
  run_killed_at("rollback", MigrationStep::StateWritten);
  ASSERT_TRUE(fs::exists(marker()));
  EXPECT_EQ(load(state, ctx).error(), CustodyError::RecoveryRequired);
  EXPECT_EQ(run("migrate").error().custody, CustodyError::Conflict)
      << "the state file is no longer the one the move would write";
  ASSERT_TRUE(run("rollback"));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(load(state, ctx).value(), kelvo_test::identity());
  EXPECT_EQ(load_alternate(state, ctx).value(), alternate());
}

TEST_F(StoppedMove, TheNamedCommandsAreQuotedForTheShellAndAnUnreadableRecordIsToldAsSuch) {
  const auto odd = tmp.subdir("it's here");
  state_dir = odd;
  state = odd / "identity.json";
  recovery = tmp.subdir("re covery");
  write_legacy_with_alternate();
  run_killed_at("migrate", MigrationStep::MarkerWritten);
  const std::string marker_path = odd / ".identity.json.custody-migration.json";
  const std::string quoted_state = "'" + tmp.path().native() + "/it'\\''s here/identity.json'";
  const std::string quoted_recovery = "'" + recovery.native() + "'";
  EXPECT_EQ(reconciliation(state),
            "a move into the Secret Service did not finish (recorded in " + marker_path +
                "); finish it with `lumaveste-agent linux-custody migrate " + quoted_state + " " +
                quoted_recovery +
                "` once the Secret Service can be reached, or undo it with `lumaveste-agent "
                "linux-custody rollback " +
                quoted_state + " " + quoted_recovery + "`");

  kelvo_test::write_file(marker_path, "{\"schemaVersion\":");
  EXPECT_EQ(refusal(CustodyError::RecoveryRequired, state),
            std::string(message(CustodyError::RecoveryRequired)) + ": the migration record " +
                marker_path +
                " cannot be read; reconcile the state by hand from the recovery backups, then "
                "remove that record");
  EXPECT_EQ(refusal(CustodyError::Conflict, state), message(CustodyError::Conflict));
  fs::remove(marker_path);
  EXPECT_EQ(reconciliation(state), "");
}

}  // namespace
