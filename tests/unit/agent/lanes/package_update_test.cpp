#include "agent/lanes/package_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/control/control.hpp"
#include "agent/lanes/halt.hpp"
#include "support/fake_environment.hpp"
#include "support/lane_server.hpp"
#include "support/needs.hpp"
#include "support/os_error.hpp"
#include "support/private_file.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_deb.hpp"
#include "tuf/client.hpp"

namespace pu = kelvo_agent::package_update;
namespace update = kelvo_agent_core::update;
namespace contribution = kelvo_agent::contribution;
namespace control = kelvo_agent::control;
namespace fs = std::filesystem;
using kelvo_agent::Citizenship;
using kelvo_support::Timestamp;
using namespace std::chrono_literals;

namespace {

const std::string kSha(64, 'a');

contribution::PolicyState policy(
    std::optional<contribution::UpdateMode> mode,
    contribution::PolicyStatus status = contribution::PolicyStatus::Loaded) {
  contribution::PolicyState state;
  state.status = status;
  if (status == contribution::PolicyStatus::Loaded) {
    state.policy = contribution::ContributionPolicy{};
    state.policy->updates = mode;
  }
  return state;
}

update::PersonalPackageCheck available(std::string sha256, std::string agent_version = "0.1.50") {
  update::PersonalPackageCandidate candidate;
  candidate.descriptor.kind = update::DebianPackage{"lumaveste", "amd64"};
  candidate.descriptor.package_version = "0.1.50-1";
  candidate.descriptor.agent_version = std::move(agent_version);
  candidate.descriptor.release_sequence = 48;
  candidate.descriptor.source_sha = std::string(40, 'b');
  candidate.sha256 = std::move(sha256);
  candidate.length = 10;
  return update::PersonalPackageCheck{
      update::OrderedPackage{update::CandidateOrder::Available, candidate}};
}

// A service whose tasks answer from queues, on a clock the test moves.
struct Harness {
  kelvo_test::TempDir dir;
  Timestamp now = Timestamp::from_unix(1'800'000'000);
  std::vector<pu::CheckResult> checks;
  std::vector<pu::StageResult> stages;
  std::vector<pu::PackageTaskKind> started;  // written by the task threads, read once settled
  std::mutex started_mutex;
  std::vector<std::string> events;
  std::vector<boost::json::object> fields;  // of each event, in the same order
  std::shared_ptr<control::ControlState> control =
      control::ControlState::create(control::ControlStateOptions{});

  pu::PackageUpdateService start(Citizenship citizenship = Citizenship::Home,
                                 std::map<std::string, std::string, std::less<>> env = {}) {
    pu::ServiceOptions options;
    options.emit = [this](std::string_view name, const boost::json::object& told) {
      events.emplace_back(name);
      fields.push_back(told);
    };
    options.clock = [this] { return now; };
    options.sources.environment = kelvo_test::fake_environment(std::move(env));
    options.run_task = [this](pu::PackageTaskKind kind, const fs::path&, const pu::PackageTarget&,
                              const std::atomic<bool>&) {
      {
        const std::lock_guard lock(started_mutex);
        started.push_back(kind);
      }
      // A task with no answer queued fails as a lane read that threw would.
      const bool queued = kind == pu::PackageTaskKind::Check ? !checks.empty() : !stages.empty();
      if (!queued) throw std::runtime_error("the lane read ran out of memory");
      if (kind == pu::PackageTaskKind::Check) {
        auto next = checks.front();
        checks.erase(checks.begin());
        return pu::TaskOutcome{next};
      }
      auto next = stages.front();
      stages.erase(stages.begin());
      return pu::TaskOutcome{next};
    };
    return pu::PackageUpdateService::start(dir.path(), citizenship, std::move(options));
  }

  // Ticks until the running task, if any, has been harvested.
  void settle(pu::PackageUpdateService& service, const contribution::PolicyState& state) {
    for (int i = 0; i < 500 && service.task_running(); ++i) {
      std::this_thread::sleep_for(5ms);
      service.tick(state, control.get());
    }
  }
};

pu::StagedRecord staged_record(const fs::path& path, std::uint64_t sequence, std::uint64_t size) {
  return pu::StagedRecord{path.string(), kSha,     size,     "kelvo-linux-deb/1",
                          "0.1.50-1",    "0.1.50", sequence, "2026-12-14T00:00:00Z"};
}

}  // namespace

TEST(PackageTarget, RingsAndPlatforms) {
  struct Case {
    std::string ring, os, arch, expected;  // target and installer, or the refusal
  };
  const Case cases[] = {
      {"stable", "windows", "aarch64", "channels/stable/windows/arm64/kelvo-agent.msi msiexec"},
      {"stable", "linux", "aarch64", "channels/stable/linux/aarch64/kelvo-agent.deb apt"},
      {"pilot", "linux", "x86_64", "channels/pilot/linux/x86_64/kelvo-agent.deb apt"},
      {"Stable", "linux", "x86_64", "the update ring is not one the lane has"},
      {"", "linux", "x86_64", "the update ring is not one the lane has"},
      {"internal", "macos", "aarch64", "the Mac's package rides the app update"},
      {"internal", "freebsd", "x86_64", "no personal package is built for this platform"},
      {"internal", "linux", "riscv64", "no personal package is built for this platform"},
  };
  for (const auto& c : cases) {
    auto target = pu::package_target(c.ring, c.os, c.arch);
    EXPECT_EQ(target ? target->target + " " + target->installer : target.error(), c.expected);
  }
}

TEST(CheckRecord, CodesCausesAndCandidates) {
  const auto record = pu::check_record(available(kSha));
  EXPECT_EQ(record.code, "available");
  ASSERT_TRUE(record.candidate.has_value());
  EXPECT_EQ(record.candidate->kind, "kelvo-linux-deb/1");
  EXPECT_EQ(boost::json::serialize(pu::value_form(record)).find("{\"at\":"), 0U);
  const auto regressed = pu::check_record(
      update::PersonalPackageCheck{update::LaneVerdict{update::LaneRegressed{9, 7, "snapshot"}}});
  EXPECT_EQ(regressed.code, "lane_regressed");
  EXPECT_EQ(regressed.cause, "snapshot version 7 is below the 9 already seen");
  EXPECT_FALSE(regressed.candidate.has_value());
  const auto refused = pu::check_record(pu::Refusal{"failed", std::string(300, 'x')});
  EXPECT_EQ(refused.cause, std::string(240, 'x'));
}

TEST(PackageStateFile, WrittenPrettyAndReadOnlyWhenWhole) {
  kelvo_test::TempDir dir;
  pu::PackageUpdateRecord record;
  record.schema_version = "kelvo.package-update/1";
  record.last_outcome = pu::OutcomeRecord{"staged", std::nullopt, "2026-12-14T00:00:00Z"};
  ASSERT_TRUE(pu::write_state_file(dir.path(), record).has_value());
  std::ifstream in(dir.path() / "package-update" / "state.json");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(text.starts_with(
      "{\n  \"schemaVersion\": \"kelvo.package-update/1\",\n  \"lastCheck\": null"));
  EXPECT_EQ(pu::load_record(dir.path()), record);
  for (const std::string bad :
       {R"({"lastCheck":null})",
        R"({"schemaVersion":"kelvo.package-update/1","lastOutcome":{"code":"x"}})",
        R"({"schemaVersion":"kelvo.package-update/1","staged":null,"staged":null})"}) {
    dir.write("package-update/state.json", bad);
    EXPECT_FALSE(pu::load_record(dir.path()).last_outcome.has_value()) << bad;
    EXPECT_EQ(pu::load_record(dir.path()).schema_version, "kelvo.package-update/1");
  }
}

TEST(PackageUpdateService, UnsupportedDaemonsPublishWhyAndDropRequests) {
  struct Case {
    Citizenship citizenship;
    std::map<std::string, std::string, std::less<>> env;
    std::string reason;
  };
  const Case cases[] = {
      {Citizenship::Guest, {}, "a membership's daemon leaves the package to the home daemon"},
      {Citizenship::Home,
       {{"KELVO_UPDATE_RING", "beta"}},
       "the update ring is not one the lane has"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto service = h.start(c.citizenship, c.env);
    h.control->request_package_update(0);
    service.tick(policy(std::nullopt), h.control.get());
    EXPECT_FALSE(service.task_running());
    EXPECT_EQ(boost::json::serialize(h.control->snapshot().package_update),
              "{\"reason\":\"" + c.reason + "\",\"supported\":false}");
    const auto answer = pu::respond("package-update-stage", *h.control);
    EXPECT_EQ(answer.at("code"), "package_update_unsupported");
    EXPECT_EQ(std::string(answer.at("cause").as_string()), c.reason);
  }
}

TEST(PackageUpdateService, ScheduleModesAndRequestOrder) {
  Harness h;
  auto service = h.start();
  const auto missing = policy(std::nullopt, contribution::PolicyStatus::Missing);
  service.tick(missing, h.control.get());
  EXPECT_TRUE(h.started.empty());
  const auto view = h.control->snapshot().package_update.as_object();
  EXPECT_EQ(view.at("mode"), "notify");
  EXPECT_EQ(view.at("state"), "idle");

  h.now = Timestamp::from_unix(h.now.unix_seconds() + 120);
  h.checks.push_back(pu::Refusal{"absent", "update target is not present in signed metadata"});
  service.tick(missing, h.control.get());
  EXPECT_EQ(service.task_kind(), pu::PackageTaskKind::Check);
  h.settle(service, missing);
  EXPECT_EQ(h.started, std::vector{pu::PackageTaskKind::Check});
  EXPECT_EQ(service.record().last_check->code, "absent");

  // Invalid policy: no automatic checks, but requests still run; a stage request goes first.
  const auto invalid = policy(std::nullopt, contribution::PolicyStatus::Invalid);
  h.now = Timestamp::from_unix(h.now.unix_seconds() + 100'000);
  service.tick(invalid, h.control.get());
  EXPECT_FALSE(service.task_running());
  EXPECT_TRUE(h.control->snapshot().package_update.at("nextCheckAt").is_null());
  const auto first = pu::respond("package-update-check", *h.control);
  const auto second = pu::respond("package-update-check", *h.control);
  EXPECT_EQ(first.at("alreadyPending"), false);
  EXPECT_EQ(second.at("alreadyPending"), true);
  EXPECT_EQ(first.at("packageUpdate").at("state"), "idle");
  pu::respond("package-update-stage", *h.control);
  h.stages.push_back(pu::Refusal{"package_update_absent", "gone"});
  h.checks.push_back(pu::Refusal{"absent", "gone"});
  service.tick(invalid, h.control.get());
  EXPECT_EQ(service.task_kind(), pu::PackageTaskKind::RequestedStage);
  h.settle(service, invalid);
  h.settle(service, invalid);
  EXPECT_EQ(h.started, (std::vector{pu::PackageTaskKind::Check, pu::PackageTaskKind::RequestedStage,
                                    pu::PackageTaskKind::Check}));
  EXPECT_EQ(pu::respond("package-update-status", *h.control).at("code"), "unknown_control_verb");
}

// A task that throws is harvested as failed with what it threw, in the event and the outcome;
// the code stays the failed task's.
TEST(PackageUpdateService, ATaskThatThrowsIsRefusedWithItsText) {
  Harness h;
  auto service = h.start();
  const auto missing = policy(std::nullopt, contribution::PolicyStatus::Missing);
  pu::respond("package-update-stage", *h.control);
  service.tick(missing, h.control.get());
  EXPECT_EQ(service.task_kind(), pu::PackageTaskKind::RequestedStage);
  h.settle(service, missing);
  ASSERT_EQ(h.events, std::vector<std::string>{"package-update-refused"});
  EXPECT_EQ(h.fields.front(), (boost::json::object{{"cause", "package_update_task_failed"},
                                                   {"detail", "the lane read ran out of memory"},
                                                   {"automatic", false}}));
  ASSERT_TRUE(service.record().last_outcome);
  EXPECT_EQ(service.record().last_outcome->code, "package_update_task_failed");
  EXPECT_EQ(service.record().last_outcome->cause, "the lane read ran out of memory");
}

// A refusal of the lane's stored trusted root names what the owner must do after the file's path
// and what is wrong with it, past the first 240 characters that the events and the record keep:
// the remedy is told whole beside them, in the event and in the status view, and the record on
// disk keeps its fields.
TEST(PackageUpdateService, AStoredRootRefusalCarriesItsWholeRemedy) {
  const std::string remedy(
      *kelvo_tuf::stored_root_remedy("the stored trusted root cannot be read: "));
  const std::string cause =
      "the stored trusted root cannot be read: /home/" + std::string(160, 'u') +
      "/package-update/metadata/root.json: the file is a symbolic link; " + remedy;
  const std::string cut = update::bounded_cause(cause);
  ASSERT_EQ(cut.find(remedy.substr(0, 20)), std::string::npos);
  struct Case {
    const char* verb;
    const char* event;
    const char* cause_field;         // of the event
    std::vector<std::string> shown;  // the view's records that carry the cause
  };
  const Case cases[] = {
      {"package-update-check", "package-update-checked", "cause", {"lastCheck", "lastOutcome"}},
      {"package-update-stage", "package-update-refused", "detail", {"lastOutcome"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    Harness h;
    h.checks.push_back(pu::Refusal{"failed", cause});
    h.stages.push_back(pu::Refusal{"failed", cause});
    auto service = h.start();
    const auto missing = policy(std::nullopt, contribution::PolicyStatus::Missing);
    pu::respond(c.verb, *h.control);
    service.tick(missing, h.control.get());
    h.settle(service, missing);
    ASSERT_EQ(h.events, std::vector<std::string>{c.event});
    EXPECT_EQ(h.fields.front().at(c.cause_field), cut.c_str());
    EXPECT_EQ(h.fields.front().at("remedy"), remedy.c_str());
    const auto view = h.control->snapshot().package_update.as_object();
    for (const std::string& shown : c.shown) {
      EXPECT_EQ(view.at(shown).at("cause"), cut.c_str()) << shown;
      EXPECT_EQ(view.at(shown).at("remedy"), remedy.c_str()) << shown;
    }
    const auto stored = pu::load_record(h.dir.path());
    ASSERT_TRUE(stored.last_outcome);
    EXPECT_EQ(stored.last_outcome->cause, cut);
    std::ifstream in(h.dir.path() / "package-update" / "state.json");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text.find("remedy"), std::string::npos);
  }
}

TEST(PackageUpdateService, AutomaticStagingOncePerCandidate) {
  Harness h;
  auto service = h.start();
  const auto automatic = policy(contribution::UpdateMode::Auto);
  const fs::path staged_file =
      h.dir.write("package-update/staging/lumaveste_0.1.50-1_amd64.deb", "0123456789");
  h.now = Timestamp::from_unix(h.now.unix_seconds() + 200);
  h.checks.push_back(available(kSha));
  h.stages.push_back(staged_record(staged_file, 48, 10));
  service.tick(automatic, h.control.get());
  h.settle(service, automatic);  // the check, then the automatic stage at the harvest
  h.settle(service, automatic);
  ASSERT_EQ(h.started,
            (std::vector{pu::PackageTaskKind::Check, pu::PackageTaskKind::AutomaticStage}));
  EXPECT_EQ(service.record().last_outcome->code, "staged");
  EXPECT_FALSE(service.record().last_outcome->cause.has_value());
  service.tick(automatic, h.control.get());
  EXPECT_FALSE(service.task_running());  // the same sha256 is staged already

  // A refused automatic stage is not repeated for that candidate; another candidate clears it.
  Harness r;
  auto refusing = r.start();
  r.now = Timestamp::from_unix(r.now.unix_seconds() + 200);
  r.checks = {available(std::string(64, 'c'))};
  r.stages = {pu::Refusal{"package_update_not_newer",
                          "the lane's package is sequence 47, and this install runs 47"}};
  refusing.tick(automatic, r.control.get());
  r.settle(refusing, automatic);
  r.settle(refusing, automatic);
  EXPECT_EQ(refusing.refused_candidate(), std::string(64, 'c'));
  refusing.tick(automatic, r.control.get());
  EXPECT_FALSE(refusing.task_running());
  EXPECT_EQ(r.started.size(), 2U);

  // A candidate whose version the stored halt names is never staged automatically.
  Harness k;
  auto halt_doc = kelvo_agent::halt::parse_halt_document(
      R"({"schemaVersion":"kelvo.halt/1","sequence":2,"issuedAt":"x","halted":true,"reason":"r","match":{"versions":["0.1.50"],"platforms":[]}})");
  ASSERT_TRUE(halt_doc.has_value());
  ASSERT_TRUE(kelvo_agent::halt::store_state(
      k.dir.path(), kelvo_agent::halt::HaltState::applied(*halt_doc, false, "0.1.49", "x")));
  auto kept = k.start();
  k.now = Timestamp::from_unix(k.now.unix_seconds() + 200);
  k.checks = {available(kSha)};
  kept.tick(automatic, k.control.get());
  k.settle(kept, automatic);
  kept.tick(automatic, k.control.get());
  EXPECT_FALSE(kept.task_running());
  EXPECT_EQ(k.started, std::vector{pu::PackageTaskKind::Check});
}

TEST(PackageUpdateService, StaleStagedPackagesAreClearedAtStart) {
  struct Case {
    std::uint64_t sequence;
    bool delete_file;
    std::string cause;  // empty: kept
  };
  const Case cases[] = {
      {48, false, ""}, {48, true, "staged_file_changed"}, {47, false, "installed"}};
  for (const auto& c : cases) {
    Harness h;
    const auto file =
        h.dir.write("package-update/staging/lumaveste_0.1.50-1_amd64.deb", "0123456789");
    pu::PackageUpdateRecord record;
    record.schema_version = "kelvo.package-update/1";
    record.staged = staged_record(file, c.sequence, 10);
    ASSERT_TRUE(pu::write_state_file(h.dir.path(), record).has_value());
    if (c.delete_file) fs::remove(file);
    auto service = h.start();
    if (c.cause.empty()) {
      EXPECT_TRUE(service.record().staged.has_value());
      EXPECT_TRUE(h.events.empty());
      continue;
    }
    EXPECT_FALSE(service.record().staged.has_value());
    EXPECT_EQ(service.record().last_outcome->code, c.cause);
    EXPECT_EQ(h.events, std::vector<std::string>{"package-update-staged-cleared"});
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(pu::load_record(h.dir.path()).staged.has_value());
  }
}

TEST(PackageUpdateCommand, UsageWords) {
  for (const auto& args : {std::vector<std::string>{"check", "now"},
                           {"lane-check", "--now"},
                           {"what"},
                           {"status", "x"}}) {
    EXPECT_EQ(pu::command(args).error,
              "usage: lumaveste-agent package-update [status|check|stage] | package-update "
              "lane-check [--stage]");
  }
}

// The tasks against a signed lane on loopback, with a real Debian package.
class PackageLane : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_NEED(!kelvo_test::lane_fixture().empty(), "Node or the lane fixture is missing");
    KELVO_NEED(kelvo_test::can_build_deb(), "dpkg-deb is missing");
    const auto built = kelvo_test::build_test_deb(dir_.path(), deb());
    ASSERT_EQ(built.status, 0) << built.err;
    lane_ = std::make_unique<kelvo_test::LaneServer>(
        dir_.path() / "lane", kelvo_test::LaneOptions{.plain_http = true, .deb = deb()});
    sources_.environment =
        kelvo_test::fake_environment({{"KELVO_UPDATE_ORIGIN", lane_->origin()},
                                      {"KELVO_UPDATE_TRUSTED_ROOT_PATH", lane_->root().string()},
                                      {"KELVO_UPDATE_ALLOW_INSECURE_LOOPBACK", "1"}});
    sources_.lane_origin_file = dir_.path() / "no-origin";
    sources_.installed_root = dir_.path() / "no-root";
  }
  fs::path deb() const { return dir_.path() / "lumaveste.deb"; }

  kelvo_test::TempDir dir_;
  std::unique_ptr<kelvo_test::LaneServer> lane_;
  kelvo_agent::lane_documents::LaneSources sources_;
};

TEST_F(PackageLane, CheckThenRegressionAgainstKeptMetadata) {
  const fs::path state = dir_.path() / "state";
  const auto target = *pu::package_target("pilot", "linux", "x86_64");
  auto checked = pu::check_record(pu::check(state, target, sources_));
  EXPECT_EQ(checked.code, "available");
  ASSERT_TRUE(checked.candidate.has_value());
  EXPECT_EQ(checked.candidate->release_sequence, 48U);
  lane_->send("state back");
  auto regressed = pu::check_record(pu::check(state, target, sources_));
  EXPECT_EQ(regressed.code, "lane_regressed");
  EXPECT_EQ(regressed.cause, "snapshot version 7 is below the 9 already seen");
  EXPECT_TRUE(fs::is_empty(state / "package-update" / "staging"));
}

TEST_F(PackageLane, AnAutomaticHomeDaemonStagesTheNewerPackage) {
  const fs::path state = dir_.path() / "state";
  fs::create_directories(state / "package-update" / "staging");
  std::ofstream(state / "package-update" / "staging" / "old.part") << "left over";
  pu::ServiceOptions options;
  std::vector<std::string> events;
  options.emit = [&](std::string_view name, const boost::json::object&) {
    events.emplace_back(name);
  };
  Timestamp now = Timestamp::from_unix(1'800'000'000);
  options.clock = [&] { return now; };
  options.sources = sources_;
  auto control_state = control::ControlState::create(control::ControlStateOptions{});
  auto service = pu::PackageUpdateService::start(state, Citizenship::Home, options);
  const auto automatic = policy(contribution::UpdateMode::Auto);
  pu::respond("package-update-check", *control_state);
  service.tick(automatic, control_state.get());
  for (int i = 0; i < 2000 && !service.record().staged; ++i) {
    std::this_thread::sleep_for(10ms);
    service.tick(automatic, control_state.get());
  }
  ASSERT_TRUE(service.record().staged.has_value()) << ::testing::PrintToString(events);
  const auto& staged = *service.record().staged;
  EXPECT_TRUE(staged.path.ends_with("/lumaveste_0.1.50-1_amd64.deb"));
  EXPECT_EQ(events, (std::vector<std::string>{"package-update-checked", "package-update-staged"}));
  const auto info =
      kelvo_test::run_process("/usr/bin/dpkg-deb", {"dpkg-deb", "--info", staged.path}, {});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("Package: lumaveste"), std::string::npos);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(state / "package-update" / "staging"))
    left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{fs::path(staged.path)});
  EXPECT_EQ(pu::load_record(state).staged, service.record().staged);
}

// The lane's trusted metadata tells the daemon a file that may not survive a crash, as its other
// stores do: here the files a check stores while the directory's sync fails.
TEST_F(PackageLane, TheServiceTellsMetadataThatMayNotSurviveACrash) {
  const fs::path state = dir_.path() / "state";
  const auto target = *pu::package_target("pilot", "linux", "x86_64");
  ASSERT_EQ(pu::check_record(pu::check(state, target, sources_)).code, "available");
  const fs::path metadata = state / "package-update" / "metadata";
  struct stat wanted {};
  ASSERT_EQ(::stat(metadata.c_str(), &wanted), 0);
  const kelvo_support::private_file::testing::DirectorySyncFault fault([&](int fd) {
    struct stat info {};
    const bool metadata_directory =
        ::fstat(fd, &info) == 0 && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino;
    return metadata_directory ? EIO : 0;
  });
  // The doubt is told on the task's thread, the check's outcome on this one.
  std::mutex mutex;
  std::vector<std::pair<std::string, boost::json::object>> events;
  pu::ServiceOptions options;
  options.emit = [&](std::string_view name, const boost::json::object& fields) {
    const std::lock_guard lock(mutex);
    events.emplace_back(name, fields);
  };
  options.sources = sources_;
  auto control_state = control::ControlState::create(control::ControlStateOptions{});
  auto service = pu::PackageUpdateService::start(state, Citizenship::Home, options);
  const auto requests_only = policy(std::nullopt, contribution::PolicyStatus::Invalid);
  pu::respond("package-update-check", *control_state);
  const auto checked = [&] {
    const std::lock_guard lock(mutex);
    return std::ranges::any_of(events,
                               [](const auto& e) { return e.first == "package-update-checked"; });
  };
  service.tick(requests_only, control_state.get());
  for (int i = 0; i < 2000 && !checked(); ++i) {
    std::this_thread::sleep_for(10ms);
    service.tick(requests_only, control_state.get());
  }
  ASSERT_TRUE(checked());
  const std::lock_guard lock(mutex);
  std::vector<std::string> doubted;
  for (const auto& [name, fields] : events) {
    if (name == "private-file-durability-in-doubt") {
      doubted.emplace_back(fields.at("path").as_string());
      EXPECT_EQ(fields.at("error").as_string(), kelvo_support::os_error_text(EIO));
    }
  }
  // Every check stores the latest known time; each file it stored is named.
  EXPECT_NE(std::ranges::find(doubted, (metadata / "latest-known-time").string()), doubted.end())
      << ::testing::PrintToString(doubted);
  for (const auto& path : doubted) EXPECT_EQ(fs::path(path).parent_path(), metadata);
}

TEST(PackageUpdateVerbs, TheControlRouterHandsTheFamilyToTheService) {
  kelvo_test::TempDir dir;
  auto state = control::ControlState::create(control::ControlStateOptions{});
  kelvo_agent::StopSignal stop;
  const auto ask = [&](std::string_view verb) {
    return control::answer(dir.path() / "policy.json",
                           std::string(R"({"schemaVersion":"kelvo.agent-control/1","verb":")") +
                               std::string(verb) + "\"}",
                           *state, stop);
  };
  const auto queued = ask("package-update-stage");
  EXPECT_EQ(queued.at("status"), "ok");
  EXPECT_EQ(queued.at("queued"), true);
  EXPECT_EQ(state->take_package_update_requests(), (std::array<bool, 2>{false, true}));
  EXPECT_EQ(ask("package-update-status").at("code"), "unknown_control_verb");
}
