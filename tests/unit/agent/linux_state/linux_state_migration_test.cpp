#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/linux_state/linux_state.hpp"
#include "agent/linux_state/linux_state_directory.hpp"
#include "agent/linux_state/linux_state_records.hpp"
#include "custody_fixture.hpp"

namespace {

using namespace kelvo_agent::linux_state;
using kelvo_test::Environment;
using kelvo_test::FileSecretStore;
using kelvo_test::slurp;
using kelvo_test::PrivateTempDir;
using kelvo_test::text_of;
namespace fs = std::filesystem;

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
  // Runs the command in a child that is killed with SIGKILL when it reaches `step`.
  void run_killed_at(const std::string& verb, MigrationStep step) {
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
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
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
  EXPECT_EQ(run("rollback").error().custody, CustodyError::Conflict);
  EXPECT_EQ(run("migrate", tmp.subdir("elsewhere")).error().custody, CustodyError::Conflict);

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

}  // namespace
