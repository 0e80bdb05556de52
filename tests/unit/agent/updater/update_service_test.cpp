#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "agent/control/control.hpp"
#include "agent/updater/updater.hpp"
#include "support/fake_environment.hpp"
#include "support/os_error.hpp"
#include "support/private_file.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"
#include "tuf/client.hpp"

namespace kelvo_agent::updater {
namespace {

namespace bj = boost::json;
using kelvo_test::fake_environment;

const std::string kShaA(40, 'a');
const std::string kShaB(40, 'b');

struct Event {
  std::string name;
  bj::object fields;
};

std::string agent_script(std::string_view version, std::uint64_t sequence, std::string_view sha) {
  return "#!/bin/sh\nprintf '%s' '{\"product\":\"kelvo-agent\",\"agentVersion\":\"" +
         std::string(version) + "\",\"releaseSequence\":" + std::to_string(sequence) +
         ",\"sourceSha\":\"" + std::string(sha) + "\"}'\n";
}

void write_file(const fs::path& path, std::string_view content, mode_t mode) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto value = co_await std::move(task);
        out = std::move(value);
      },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

boost::asio::awaitable<UpdateService::BlockingEnd> inline_blocking(std::function<void()> work) {
  try {
    work();
  } catch (const std::exception& error) {
    co_return std::unexpected(std::string(error.what()));
  }
  co_return UpdateService::BlockingEnd{};
}

// A daemon's state directory beside an update home, and a packaged 0.1.49 outside the tree.
class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    state_dir_ = dir_.path() / "state";
    fs::create_directories(state_dir_);
    home_ = dir_.path() / "updates";
    package_ = dir_.path() / "package" / "lumaveste-agent";
    write_file(package_, agent_script("0.1.49", 47, kShaA), 0755);
    running_ = RunningIdentity{.agent_version = "0.1.49",
                               .source_sha = kShaA,
                               .executable = package_,
                               .release_sequence = 47,
                               .launched_via = LaunchedVia::Direct};
  }

  UpdateOptions options(std::map<std::string, std::string, std::less<>> environment = {}) {
    UpdateOptions out;
    out.emit = [this](std::string_view name, const bj::object& fields) {
      events_.push_back({std::string(name), fields});
    };
    out.environment = fake_environment(std::move(environment));
    out.installed_root = dir_.path() / "no-root.json";
    out.build_info = dir_.path() / "no-build-info.json";
    out.installed_agent = dir_.path() / "no-installed-agent";
    return out;
  }
  UpdateService service() {
    auto made = UpdateService::start(state_dir_, options());
    made.set_running(running_);
    return made;
  }

  // Stages 0.1.50 (48) as a verified download would leave it.
  void stage(UpdateService& service) {
    const fs::path file = dir_.path() / "staging" / "kelvo-update-1.ready";
    const std::string content = agent_script("0.1.50", 48, kShaB);
    write_file(file, content, 0600);
    service.state().staged = StagedRecord{"0.1.50",
                                          48,
                                          kShaB,
                                          "channels/pilot/linux/x86_64/kelvo-agent",
                                          *sha256_of(file),
                                          content.size(),
                                          file.string(),
                                          "tuf-only",
                                          now_text()};
  }

  // The path of a control socket in a private run directory.
  fs::path control_socket() const {
    const fs::path run = dir_.path() / "run";
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    return run / "control.sock";
  }

  const Event* find(std::string_view name) const {
    for (const auto& event : events_) {
      if (event.name == name) return &event;
    }
    return nullptr;
  }

  GateOptions gate(std::optional<RunningIdentity> running,
                   std::map<std::string, std::string, std::less<>> environment = {}) {
    GateOptions out;
    out.emit = [this](std::string_view name, const bj::object& fields) {
      events_.push_back({std::string(name), fields});
    };
    out.environment = fake_environment(std::move(environment));
    out.running = std::move(running);
    return out;
  }

  // Applies 0.1.50 over the packaged 0.1.49, as an owner's apply does.
  ExecRequest applied() {
    auto updates = service();
    stage(updates);
    auto request = run(updates.apply_staged(true, inline_blocking));
    EXPECT_TRUE(request) << request.error().code << ": " << request.error().cause;
    return *request;
  }

  kelvo_test::TempDir dir_;
  fs::path state_dir_, home_, package_;
  RunningIdentity running_;
  std::vector<Event> events_;
};

TEST(UpdateConfiguration, VariablesAreReadAsTheTableSays) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t interval;
  };
  for (const auto& c : std::vector<Case>{{"1", 5},
                                         {"604801", 604'800},
                                         {"+30", 30},
                                         {"-5", 21'600},
                                         {"", 21'600},
                                         {"abc", 21'600},
                                         {"+", 21'600},
                                         {"99999999999999999999", 21'600},
                                         {std::nullopt, 21'600}}) {
    EXPECT_EQ(check_interval_from(c.value), c.interval) << c.value.value_or("unset");
  }
  EXPECT_EQ(stable_after_from("0"), 120u);
  EXPECT_EQ(stable_after_from("999999"), 999'999u);
  EXPECT_EQ(ring_from("Stable"), "pilot");
  EXPECT_EQ(ring_from("internal"), "internal");
  EXPECT_EQ(launched_via_from("restart"), LaunchedVia::Restart);
  EXPECT_EQ(launched_via_from("Restart"), LaunchedVia::Direct);
}

TEST_F(Updates, TransportWordFollowsTheParsedSchemeAlone) {
  const fs::path root = dir_.path() / "root.json";
  write_file(root, R"({"signed":{"_type":"root"}})", 0600);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:9", "loopback-plaintext"},
      {"HTTP://127.0.0.1:9", "loopback-plaintext"},
      {"Http://updates.example", "loopback-plaintext"},
      {"https://updates.example", "https"},
      {"HTTPS://updates.example", "https"},
      {"ftp://updates.example", "https"},
      {"httpx://updates.example", "https"},
  };
  for (const auto& [origin, transport] : cases) {
    SCOPED_TRACE(origin);
    events_.clear();
    auto updates = UpdateService::start(
        state_dir_, options({{"KELVO_UPDATE_ORIGIN", origin},
                             {"KELVO_UPDATE_TRUSTED_ROOT_PATH", root.string()}}));
    const auto* event = find("update-service");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->fields.at("transport"), transport.c_str());
    EXPECT_EQ(updates.view(contribution::PolicyState{}).at("transport"), transport.c_str());
  }
}

TEST_F(Updates, UnconfiguredStartReportsWhyAndTheViewShowsIt) {
  auto updates = UpdateService::start(
      state_dir_,
      options({{"KELVO_UPDATE_ORIGIN", ""}, {"KELVO_UPDATE_CHECK_INTERVAL_SECONDS", "299"}}));
  const auto* event = find("update-unconfigured");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->fields.at("cause"), "no update origin (KELVO_UPDATE_ORIGIN is unset)");
  EXPECT_EQ(event->fields.at("launchedVia"), "direct");
  // The home beside the state directory, private, with its lane directories.
  struct stat st {};
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home_ / "versions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const auto view = updates.view(contribution::PolicyState{});
  EXPECT_EQ(view.at("mode"), "notify");
  EXPECT_EQ(view.at("modeBasis"), "absent-default");
  EXPECT_TRUE(view.at("origin").is_null());
  EXPECT_TRUE(view.at("transport").is_null());
  EXPECT_EQ(view.at("developmentInterval"), true);
  EXPECT_EQ(view.at("state"), "idle");
  const auto invalid =
      updates.view(contribution::PolicyState{contribution::PolicyStatus::Invalid, std::nullopt});
  EXPECT_EQ(invalid.at("mode"), "off");
  EXPECT_EQ(invalid.at("modeBasis"), "policy-invalid");
  EXPECT_TRUE(invalid.at("nextAutomaticCheckAt").is_null());

  // A check refused before it starts still sets lastCheckAt and records the outcome.
  EXPECT_FALSE(updates.spawn_check());
  EXPECT_EQ(updates.state().last_outcome->code, "unconfigured");
  EXPECT_TRUE(updates.state().last_check_at);
  EXPECT_FALSE(updates.spawn_stage());
  EXPECT_EQ(updates.state().last_outcome->code, "nothing_available");
}

TEST_F(Updates, StateFileRoundTripsAndRefusesWhatItMust) {
  auto updates = service();
  updates.state().hold = HoldRecord{48, "rolled-back", "2026-01-02T03:04:05Z"};
  updates.record_outcome("applied", std::nullopt);
  updates.persist();
  const fs::path path = home_ / "updater-state.json";
  auto read = read_state_file(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, updates.state());
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": \"kelvo.agent-update-service/1\",\n"));
  EXPECT_NE(text.find("\"staged\": null"), std::string::npos);
  EXPECT_EQ(text.find("\"cause\": null"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));

  const std::vector<std::pair<std::string, bool>> files = {
      {R"({"schemaVersion":"kelvo.agent-update-service/1","appUpdate":null})", false},
      {R"({"schemaVersion":"kelvo.agent-update-service/1"})", true},
      {R"({"hold":{"releaseSequence":-1,"cause":"x","heldAt":"y"}})", false},
      {R"({"hold":{"releaseSequence":"7","cause":"x","heldAt":"y"}})", false},
      {R"({"lastOutcome":{"code":"x","at":"y","extra":1}})", true},
  };
  for (const auto& [content, readable] : files) {
    write_file(path, content, 0600);
    EXPECT_EQ(read_state_file(path).has_value(), readable) << content;
  }
  const fs::path probation = home_ / "probation.json";
  const std::string base =
      R"("startedAt":"t","intoVersion":"0.1.50","intoReleaseSequence":48,"intoSha256":"s")";
  write_file(probation, "{" + base + R"(,"launches":4294967296})", 0600);
  EXPECT_FALSE(read_probation_file(probation));
  write_file(probation, "{" + base + R"(,"launches":1,"extra":true})", 0600);
  EXPECT_TRUE(read_probation_file(probation));
  write_file(probation, "{" + base + "}", 0600);
  ASSERT_FALSE(read_probation_file(probation));
  EXPECT_NE(read_probation_file(probation).error().find("launches"), std::string::npos);
}

TEST_F(Updates, ApplySeedsTheTreeWritesProbationAndRollbackHoldsTheRelease) {
  auto updates = service();
  stage(updates);
  auto request = run(updates.apply_staged(true, inline_blocking));
  ASSERT_TRUE(request) << request.error().code << ": " << request.error().cause;
  EXPECT_EQ(request->launched_via, "restart");
  EXPECT_EQ(request->release_sequence, 48u);
  EXPECT_EQ(request->into, fs::canonical(home_ / "current" / "lumaveste-agent"));
  ASSERT_NE(find("update-bootstrap-imported"), nullptr);
  const auto* event = find("update-applied");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->fields.at("codeIdentityBasis"), "tuf-only");
  EXPECT_EQ(event->fields.at("previousVersion"), "0.1.49");
  EXPECT_EQ(event->fields.at("explicit"), true);
  EXPECT_FALSE(updates.state().staged);
  EXPECT_EQ(updates.state().last_outcome->code, "applied");
  auto probation = read_probation_file(home_ / "probation.json");
  ASSERT_TRUE(probation && *probation);
  EXPECT_EQ((*probation)->launches, 0u);
  EXPECT_EQ((*probation)->into_release_sequence, 48u);
  EXPECT_EQ(updates.view({}).at("active").at("releaseSequence"), 48);

  auto back = run(updates.rollback(inline_blocking));
  ASSERT_TRUE(back) << back.error().code << ": " << back.error().cause;
  EXPECT_EQ(back->launched_via, "rollback");
  EXPECT_EQ(back->release_sequence, 47u);
  EXPECT_FALSE(fs::exists(home_ / "probation.json"));
  ASSERT_TRUE(updates.state().hold);
  EXPECT_EQ(updates.state().hold->release_sequence, 48u);
  EXPECT_EQ(updates.state().hold->cause, "rolled-back");
  EXPECT_EQ(find("update-rolled-back")->fields.at("held"), 48);
}

// The apply writes the deployment record, the probation and the state while the update home
// cannot be synced: each is written and the apply stands, and the owner hears of each file whose
// durability is in doubt, as from every private writer.
TEST_F(Updates, RecordsOfTheUpdateHomeWhoseDirectorySyncFailsAreReportedAndTheApplyStands) {
  auto updates = service();
  stage(updates);
  struct stat home {};
  ASSERT_EQ(::stat(home_.c_str(), &home), 0);
  const kelvo_support::private_file::testing::DirectorySyncFault fault([&home](int fd) {
    struct stat seen {};
    const bool in_home =
        ::fstat(fd, &seen) == 0 && seen.st_dev == home.st_dev && seen.st_ino == home.st_ino;
    return in_home ? EIO : 0;
  });
  auto request = run(updates.apply_staged(true, inline_blocking));
  ASSERT_TRUE(request) << request.error().code << ": " << request.error().cause;
  EXPECT_EQ(request->release_sequence, 48u);
  EXPECT_NE(find("update-applied"), nullptr);
  std::set<std::string> doubted;
  for (const auto& event : events_) {
    if (event.name != "private-file-durability-in-doubt") continue;
    EXPECT_EQ(event.fields.at("error"), bj::value(kelvo_support::os_error_text(EIO)));
    doubted.insert(std::string(event.fields.at("path").as_string()));
  }
  EXPECT_EQ(doubted, (std::set<std::string>{(home_ / "deployment.json").string(),
                                            (home_ / "probation.json").string(),
                                            (home_ / "updater-state.json").string()}));
}

TEST_F(Updates, ApplyRefusalsAndAFailedApplyLeavesNoProbation) {
  auto updates = service();
  auto nothing = run(updates.apply_staged(true, inline_blocking));
  EXPECT_EQ(nothing.error().code, "update_nothing_staged");
  stage(updates);
  updates.state().hold = HoldRecord{48, "rolled-back", "t"};
  EXPECT_EQ(run(updates.apply_staged(false, inline_blocking)).error().code, "update_held");
  updates.state().staged->release_sequence = 47;
  EXPECT_EQ(run(updates.apply_staged(true, inline_blocking)).error().code,
            "update_same_sequence_different_build");
  updates.state().staged->release_sequence = 46;
  EXPECT_EQ(run(updates.apply_staged(true, inline_blocking)).error().cause,
            "staged sequence 46 is below the running 47");
  updates.state().staged->release_sequence = 48;
  updates.state().staged->size_bytes += 1;
  auto mismatch = run(updates.apply_staged(true, inline_blocking));
  EXPECT_EQ(mismatch.error().code, "update_staged_mismatch");
  EXPECT_FALSE(fs::exists(home_ / "probation.json"));
  EXPECT_EQ(updates.activity(), "idle");
  auto rollback = run(updates.rollback(inline_blocking));
  EXPECT_EQ(rollback.error().code, "update_rollback_unavailable");
  EXPECT_EQ(rollback.error().cause, "no-previous-artifact");
}

// Work that throws loses no text: an apply whose step threw is refused with what it threw, and a
// task whose body threw is told lost with it.
TEST_F(Updates, WorkThatThrowsIsRefusedOrToldWithWhatItThrew) {
  auto updates = service();
  stage(updates);
  const auto thrown =
      [](std::function<void()>) -> boost::asio::awaitable<UpdateService::BlockingEnd> {
    co_return std::unexpected(std::string("the update home's disk went away"));
  };
  auto refused = run(updates.apply_staged(true, thrown));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "update_apply_failed");
  EXPECT_EQ(refused.error().cause, "the apply did not complete: the update home's disk went away");
  EXPECT_FALSE(fs::exists(home_ / "probation.json"));

  events_.clear();
  updates.start_task(TaskKind::Stage, []() -> TaskOutcome {
    throw std::runtime_error("no room left for the staged file");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!updates.task_finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(updates.task_finished());
  updates.consume_task();
  const auto* lost = find("update-task-lost");
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->fields,
            (bj::object{{"task", "Stage"}, {"error", "no room left for the staged file"}}));
}

TEST_F(Updates, LaunchGateCountsRevertsAndTrampolines) {
  // Without a home only the launch is told.
  EXPECT_FALSE(launch_gate(state_dir_, gate(running_)));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "launch");
  EXPECT_TRUE(events_[0].fields.contains("pid"));

  const ExecRequest into_new = applied();
  const fs::path probation_path = home_ / "probation.json";
  RunningIdentity new_process{"0.1.50", kShaB, into_new.into, 48, LaunchedVia::Restart};

  // The old executable's start spends nothing and enters the tree by trampoline.
  events_.clear();
  auto trampoline = launch_gate(state_dir_, gate(running_));
  ASSERT_TRUE(trampoline);
  EXPECT_EQ(trampoline->launched_via, "trampoline");
  EXPECT_EQ(find("update-trampoline")->fields.at("codeIdentityBasis"), "tuf-only");
  EXPECT_EQ((*read_probation_file(probation_path))->launches, 0u);
  // ... and a restarted process never trampolines.
  auto restarted = running_;
  restarted.launched_via = LaunchedVia::Restart;
  EXPECT_FALSE(launch_gate(state_dir_, gate(restarted)));

  // The new executable's first start counts; the next start of anything reverts.
  EXPECT_FALSE(launch_gate(state_dir_, gate(new_process)));
  EXPECT_EQ((*read_probation_file(probation_path))->launches, 1u);
  events_.clear();
  auto reverted = launch_gate(state_dir_, gate(running_));
  ASSERT_TRUE(reverted);
  EXPECT_EQ(reverted->launched_via, "rollback");
  EXPECT_EQ(reverted->release_sequence, 47u);
  const auto* event = find("update-reverted");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->fields.at("cause"), "did-not-stabilize");
  EXPECT_EQ(event->fields.at("from").at("releaseSequence"), 48);
  EXPECT_FALSE(fs::exists(probation_path));
  auto state = read_state_file(home_ / "updater-state.json");
  ASSERT_TRUE(state && *state && (*state)->hold);
  EXPECT_EQ((*state)->hold->release_sequence, 48u);
  EXPECT_EQ((*state)->hold->cause, "did-not-stabilize");
  // The tree now holds 47 as active: a direct start of the package stays where it is.
  EXPECT_FALSE(launch_gate(state_dir_, gate(running_)));
}

TEST_F(Updates, FailedRevertKeepsProbationAndRefusesTheTrampoline) {
  applied();
  // A tree without a previous: the revert cannot happen.
  auto record = read_probation_file(home_ / "probation.json");
  fs::remove(home_ / "deployment.json");
  ASSERT_TRUE(Layout::at(home_).manager()->status());
  Probation counted = **record;
  counted.launches = 1;
  ASSERT_TRUE(write_probation_file(home_ / "probation.json", counted));
  events_.clear();
  EXPECT_FALSE(launch_gate(state_dir_, gate(running_)));
  const auto* failed = find("update-revert-failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->fields.at("cause"), "no-previous-artifact");
  EXPECT_EQ(find("update-trampoline"), nullptr);
  EXPECT_TRUE(fs::exists(home_ / "probation.json"));

  // An unreadable probation is reported and removed.
  write_file(home_ / "probation.json", R"({"launches":1})", 0600);
  events_.clear();
  launch_gate(state_dir_, gate(running_));
  const auto* unreadable = find("update-probation-unreadable");
  ASSERT_NE(unreadable, nullptr);
  EXPECT_FALSE(fs::exists(home_ / "probation.json"));
}

TEST_F(Updates, ProbationOfAnArtifactTheTreeNoLongerRunsIsDropped) {
  applied();
  // The switch was undone behind the probation's back (a crash, then recovery).
  ASSERT_TRUE(Layout::at(home_).manager()->rollback());
  auto counted = **read_probation_file(home_ / "probation.json");
  counted.launches = 1;
  ASSERT_TRUE(write_probation_file(home_ / "probation.json", counted));
  events_.clear();
  EXPECT_FALSE(launch_gate(state_dir_, gate(running_)));
  EXPECT_EQ(find("update-reverted"), nullptr);
  EXPECT_EQ(find("update-revert-failed"), nullptr);
  EXPECT_FALSE(fs::exists(home_ / "probation.json"));
}

TEST_F(Updates, TickServesRequestsBlocksBusyAppliesAndDefersOnce) {
  control::ControlStateOptions control_options;
  auto control = control::ControlState::create(std::move(control_options));
  EXPECT_EQ(respond("update-apply", *control).at("alreadyPending"), false);
  EXPECT_EQ(respond("update-apply", *control).at("alreadyPending"), true);
  EXPECT_EQ(respond("Update-apply", *control).at("code"), "unknown_control_verb");
  EXPECT_EQ(respond("update-", *control).at("code"), "unknown_control_verb");

  auto updates = service();
  stage(updates);
  TickContext busy{.control = control.get(), .journal_pending = true, .control_available = true};
  EXPECT_FALSE(run(updates.tick(busy, inline_blocking)));
  const auto* refused = find("update-refused");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(bj::serialize(refused->fields.at("blockers")), R"(["journal-pending"])");
  EXPECT_EQ(updates.state().last_outcome->code, "update_busy");
  EXPECT_EQ(control->updates_view().updates.at("state"), "idle");

  // Automatic apply on battery: deferred once per set of blockers.
  contribution::ContributionPolicy policy;
  policy.updates = contribution::UpdateMode::Auto;
  TickContext on_battery{.control = control.get(),
                         .policy = {contribution::PolicyStatus::Loaded, policy},
                         .power = Power::Battery,
                         .control_available = true};
  events_.clear();
  EXPECT_FALSE(run(updates.tick(on_battery, inline_blocking)));
  EXPECT_FALSE(run(updates.tick(on_battery, inline_blocking)));
  int deferred = 0;
  for (const auto& event : events_) deferred += event.name == "update-deferred" ? 1 : 0;
  EXPECT_EQ(deferred, 1);
  EXPECT_EQ(updates.activity(), "deferred");
  auto on_mains = on_battery;
  on_mains.power = Power::Mains;
  auto request = run(updates.tick(on_mains, inline_blocking));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->launched_via, "restart");
  EXPECT_EQ(updates.activity(), "restarting");
  EXPECT_EQ(find("update-applied")->fields.at("explicit"), false);
}

TEST_F(Updates, AutomaticModeDoesNotStageOrApplyAHeldRelease) {
  auto updates = service();
  updates.state().available = CandidateRecord{
      "0.1.50", 48, kShaB, "channels/pilot/linux/x86_64/kelvo-agent", std::string(64, 'c'), 10};
  updates.state().hold = HoldRecord{48, "did-not-stabilize", "t"};
  contribution::ContributionPolicy policy;
  policy.updates = contribution::UpdateMode::Auto;
  const TickContext on_mains{.policy = {contribution::PolicyStatus::Loaded, policy},
                             .power = Power::Mains};
  events_.clear();
  EXPECT_FALSE(run(updates.tick(on_mains, inline_blocking)));
  EXPECT_FALSE(updates.task_running());
  EXPECT_TRUE(events_.empty()) << events_.front().name;
  // A staged copy of the held release waits for the owner, with "hold" among its blockers.
  stage(updates);
  EXPECT_FALSE(run(updates.tick(on_mains, inline_blocking)));
  const auto* deferred = find("update-deferred");
  ASSERT_NE(deferred, nullptr);
  EXPECT_EQ(bj::serialize(deferred->fields.at("blockers")), R"(["hold"])");
}

TEST_F(Updates, ProbationEndsOnAnAcceptedHeartbeatOrRevertsOnHubRefusal) {
  const ExecRequest into_new = applied();
  const RunningIdentity new_process{"0.1.50", kShaB, into_new.into, 48, LaunchedVia::Restart};
  const auto record = **read_probation_file(home_ / "probation.json");
  auto as = [&](const RunningIdentity& running) {
    auto with = options();
    with.running = running;
    return UpdateService::start(state_dir_, std::move(with));
  };
  // Only the process that runs the probation's artifact shows and ends it.
  EXPECT_FALSE(as(running_).probation());
  auto updates = as(new_process);
  ASSERT_TRUE(updates.probation());
  events_.clear();
  EXPECT_FALSE(run(updates.tick(TickContext{.control_available = true}, inline_blocking)));
  EXPECT_EQ(updates.activity(), "probation");
  EXPECT_FALSE(run(updates.tick(TickContext{.session_open = true, .heartbeat_accepted = true},
                                inline_blocking)));
  const auto* stable = find("update-stable");
  ASSERT_NE(stable, nullptr);
  EXPECT_EQ(stable->fields.at("basis"), "session-opened");
  EXPECT_EQ(stable->fields.at("launchedVia"), "restart");
  EXPECT_FALSE(fs::exists(home_ / "probation.json"));

  ASSERT_TRUE(write_probation_file(home_ / "probation.json", record));
  auto refused = as(new_process);
  events_.clear();
  auto request = run(refused.tick(TickContext{.hub_refused_version = true}, inline_blocking));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->launched_via, "rollback");
  const auto* reverted = find("update-reverted");
  ASSERT_NE(reverted, nullptr);
  EXPECT_EQ(reverted->fields.at("cause"), "hub-refused-version");
  EXPECT_EQ(refused.state().hold->release_sequence, 48u);
}

// A daemon's control socket that answers each connection with the next of `answers`, the last
// one again and again.
class ScriptedSocket {
 public:
  ScriptedSocket(const fs::path& path, std::vector<std::string> answers) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    server_ = std::thread([this, answers = std::move(answers)] {
      for (std::size_t i = 0; !answers.empty(); i = std::min(i + 1, answers.size() - 1)) {
        const auto& answer = answers[i];
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char byte = 0;
        std::string line;
        while (::read(client, &byte, 1) == 1 && byte != '\n') line += byte;
        verbs_.push_back(line);
        const std::string reply = answer + "\n";
        (void)!::write(client, reply.data(), reply.size());
        ::close(client);
      }
    });
  }
  ~ScriptedSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    server_.join();
  }
  const std::vector<std::string>& verbs() const { return verbs_; }

 private:
  int fd_ = -1;
  std::thread server_;
  std::vector<std::string> verbs_;
};

TEST_F(Updates, CommandPrintsARefusedApplyAtOnceAndRefusesUnknownWords) {
  const fs::path socket_path = control_socket();
  const auto environment =
      fake_environment({{"KELVO_AGENT_CONTROL_SOCKET_PATH", socket_path.string()}});
  auto usage = command({"upgrade"}, environment);
  EXPECT_EQ(usage.error,
            "usage: lumaveste-agent update status|check|stage|apply|rollback|restart|app-stage");
  const std::string refusal =
      R"({"schemaVersion":"kelvo.agent-control/1","status":"refused","code":"halted"})";
  ScriptedSocket daemon(
      socket_path,
      {R"({"status":"ok","software":{"launchedVia":"direct","executablePath":"/a"},"updates":{}})",
       refusal});
  const auto started = std::chrono::steady_clock::now();
  auto done = command({"apply"}, environment, {.limit = std::chrono::seconds(5)});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Printed as it came, and the command fails on it.
  EXPECT_EQ(done.error, "the daemon refused update-apply: halted");
  ASSERT_TRUE(done.printed);
  EXPECT_EQ(bj::parse(*done.printed), bj::parse(refusal));
}

// The daemon queues an apply or a rollback and serves it at its next tick; a refusal it records
// then, newer than the request, ends the watch with that reason. An outcome from before the
// request, or one that is no refusal, does not.
TEST_F(Updates, CommandEndsTheWatchOnARefusalRecordedAfterTheRequest) {
  const fs::path socket_path = control_socket();
  const auto environment =
      fake_environment({{"KELVO_AGENT_CONTROL_SOCKET_PATH", socket_path.string()}});
  const std::string software = R"("software":{"launchedVia":"direct","executablePath":"/a"})";
  const auto status = [&](std::string_view outcome) {
    return R"({"status":"ok",)" + software + R"(,"updates":{"lastOutcome":)" +
           std::string(outcome) + "}}";
  };
  // Stamped a minute ahead: the daemon records its refusal after the request, however slowly
  // the cases before it ran.
  const std::string now =
      kelvo_support::Timestamp::from_unix(kelvo_support::Timestamp::now().unix_seconds() + 60)
          .to_rfc3339();
  const std::string earlier = R"({"code":"update_busy","cause":"a job runs","at":"2020-01-01T00:00:00Z"})";
  const std::string refused =
      R"({"code":"update_nothing_staged","cause":"nothing is staged","at":")" + now + R"("})";
  struct Case {
    std::string name;
    std::string word;
    std::string later;  // the outcome every status after the request shows
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"apply refused at the tick", "apply", refused,
       "the daemon refused update-apply: update_nothing_staged: nothing is staged"},
      {"rollback refused at the tick", "rollback",
       R"({"code":"update_rollback_unavailable","at":")" + now + R"("})",
       "the daemon refused update-rollback: update_rollback_unavailable"},
      {"the refusal from before the request", "apply", earlier, std::nullopt},
      {"an outcome that is no refusal", "apply",
       R"({"code":"staged","at":")" + now + R"("})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocket daemon(socket_path,
                          {status(earlier), R"({"status":"ok","queued":true})", status(c.later)});
    const auto done =
        command({c.word}, environment,
                {.limit = std::chrono::milliseconds(300), .step = std::chrono::milliseconds(10)});
    fs::remove(socket_path);
    EXPECT_EQ(done.error, c.error);
    ASSERT_TRUE(done.printed);
    const auto record = bj::parse(*done.printed).as_object();
    EXPECT_TRUE(record.at("restartedInto").is_null());
    if (c.error) {
      EXPECT_EQ(record.at("outcome"), "refused");
      EXPECT_EQ(record.at("refusal"), bj::parse(c.later));
    } else {
      EXPECT_FALSE(record.contains("refusal"));
      EXPECT_NE(record.at("outcome"), "refused");
    }
  }
}

TEST_F(Updates, CommandWatchesForAnotherExecutableUntilItsLimit) {
  const fs::path socket_path = control_socket();
  const auto environment =
      fake_environment({{"KELVO_AGENT_CONTROL_SOCKET_PATH", socket_path.string()}});
  const std::string before = R"({"launchedVia":"direct","executablePath":"/a"})";
  const std::string queued = R"({"status":"ok","verb":"update-restart","queued":true})";
  const std::string starting = R"({"software":{"phase":"starting"}})";
  const std::string not_back =
      "the daemon did not come back as another executable within 60 s \u2014 read its receipts";
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // after the first status and the verb's answer
    std::optional<std::string> restarted_into;
  };
  const std::vector<Case> cases = {
      {"the same executable throughout", {R"({"software":)" + before + "}"}, std::nullopt},
      // A starting daemon does not yet say how it was launched: never taken for the new one.
      {"a starting daemon that never says how it was launched", {starting}, std::nullopt},
      {"an answer that is no record, a starting daemon, then the new executable",
       {"not json", starting, R"({"software":{"launchedVia":"restart","executablePath":"/b"}})"},
       R"({"launchedVia":"restart","executablePath":"/b"})"},
      {"the same path launched another way",
       {R"({"software":{"launchedVia":"rollback","executablePath":"/a"}})"},
       R"({"launchedVia":"rollback","executablePath":"/a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> answers = {R"({"status":"ok","updates":{},"software":)" + before + "}",
                                        queued};
    answers.insert(answers.end(), c.answers.begin(), c.answers.end());
    ScriptedSocket daemon(socket_path, answers);
    const auto done =
        command({"restart"}, environment,
                {.limit = std::chrono::milliseconds(300), .step = std::chrono::milliseconds(10)});
    fs::remove(socket_path);
    ASSERT_FALSE(done.error) << *done.error;
    ASSERT_TRUE(done.printed);
    const bj::value restarted = c.restarted_into ? bj::parse(*c.restarted_into) : bj::value();
    const bj::object expected{
        {"schemaVersion", "kelvo.agent-update-cli/1"},
        {"verb", "update-restart"},
        {"queued", true},
        {"before", bj::parse(before)},
        {"restartedInto", restarted},
        {"outcome", c.restarted_into ? bj::value("restarted") : bj::value(not_back)}};
    EXPECT_EQ(bj::parse(*done.printed), expected) << *done.printed;
  }
}

namespace update = kelvo_agent_core::update;

// A check that found 0.1.x at `sequence` with `sha256`.
CheckResult available(std::uint64_t sequence, std::string sha256) {
  update::AgentUpdateCandidate candidate{
      .target_name = "channels/pilot/linux/x86_64/kelvo-agent",
      .descriptor = {"0.1." + std::to_string(sequence + 2), "linux", "x86_64", kShaB, sequence},
      .sha256 = std::move(sha256),
      .timestamp_expires = "2099-01-01T00:00:00Z",
      .length = 10,
      .root_version = 1,
      .targets_version = 3,
      .snapshot_version = 1,
      .timestamp_version = 1};
  return update::AgentUpdateCheck{
      update::OrderedCandidate{update::CandidateOrder::Available, std::move(candidate)}};
}

// A stage that replaces a staged file writes the record that names the new file first, then
// removes the old file, then tells: a crash at any point leaves a record naming a file on disk.
// While the record cannot be written the old file, which the record on disk still names, stays.
TEST_F(Updates, AStageWritesItsRecordBeforeTheOldFileGoesAndBeforeItIsTold) {
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "record written" : "record unwritable");
    auto with = options();
    const fs::path state_file = home_ / "updater-state.json";
    std::optional<std::string> recorded_path;
    std::optional<bool> old_file_there;
    fs::path old_file;
    with.emit = [&](std::string_view name, const bj::object& fields) {
      events_.push_back({std::string(name), fields});
      if (name != "update-staged") return;
      const auto stored = read_state_file(state_file);
      if (stored && *stored && (*stored)->staged) recorded_path = (*stored)->staged->path;
      old_file_there = fs::exists(old_file);
    };
    auto updates = UpdateService::start(state_dir_, std::move(with));
    updates.set_running(running_);
    stage(updates);
    old_file = updates.state().staged->path;
    updates.persist();
    if (!writable) {
      fs::remove(state_file);
      fs::create_directory(state_file);
    }
    const fs::path new_file = dir_.path() / "staging" / "kelvo-update-2.ready";
    const std::string content = agent_script("0.1.51", 49, kShaB);
    write_file(new_file, content, 0600);
    StagedAgentUpdate staged{.staged = {"channels/pilot/linux/x86_64/kelvo-agent", new_file,
                                        *sha256_of(new_file), content.size()},
                             .descriptor = {"0.1.51", "linux", "x86_64", kShaB, 49},
                             .basis = "tuf-only"};
    events_.clear();
    updates.start_task(TaskKind::Stage, [staged] { return TaskOutcome(StageResult(staged)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!updates.task_finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(updates.task_finished());
    updates.consume_task();

    ASSERT_NE(find("update-staged"), nullptr);
    ASSERT_TRUE(old_file_there.has_value());
    EXPECT_EQ(updates.state().staged->path, new_file.string());
    if (writable) {
      EXPECT_EQ(recorded_path, new_file.string());
      EXPECT_FALSE(*old_file_there);
    } else {
      EXPECT_NE(find("update-state-unwritable"), nullptr);
      // One record was written for the one task, and it is told once.
      EXPECT_EQ(std::ranges::count(events_, std::string("update-state-unwritable"), &Event::name),
                1);
      EXPECT_TRUE(*old_file_there);
      EXPECT_TRUE(fs::exists(old_file));
      fs::remove(state_file);
    }
    fs::remove(new_file);
    fs::remove(old_file);
  }
}

// A check whose candidate has another digest drops the staged file only once the record that no
// longer names it is written: until then the record on disk names a file that is there.
TEST_F(Updates, ACheckDropsTheStagedFileOnlyOnceItsRecordIsWritten) {
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "record written" : "record unwritable");
    auto updates = UpdateService::start(state_dir_, options());
    updates.set_running(running_);
    stage(updates);
    const fs::path staged_file = updates.state().staged->path;
    const fs::path state_file = home_ / "updater-state.json";
    ASSERT_TRUE(updates.persist());
    if (!writable) {
      fs::remove(state_file);
      fs::create_directory(state_file);
    }
    const CheckResult result = available(48, std::string(64, 'e'));
    updates.start_task(TaskKind::Check, [result] { return TaskOutcome(result); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!updates.task_finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(updates.task_finished());
    updates.consume_task();

    EXPECT_FALSE(updates.state().staged);
    EXPECT_EQ(fs::exists(staged_file), !writable);
    if (writable) {
      const auto stored = read_state_file(state_file);
      ASSERT_TRUE(stored && *stored);
      EXPECT_FALSE((*stored)->staged);
    } else {
      fs::remove(state_file);
    }
    fs::remove(staged_file);
  }
}

// What a finished check does to the service's state, its outcome, its events and the staged file.
TEST_F(Updates, CheckResultsMoveTheStateAsTheirKindSays) {
  const std::string staged_sha = "staged";  // replaced by the staged file's digest
  const auto mismatch = update::UpdateError::plain(update::UpdateErrorKind::AgentTargetPlatformMismatch);
  struct Case {
    const char* name;
    CheckResult result;
    std::optional<std::uint64_t> hold;  // held before the check
    bool staged_before;
    // After the check:
    std::vector<std::string> events;
    std::string outcome;
    std::optional<std::string> cause;
    bool available_after;
    bool hold_after;
    bool staged_after;
    std::optional<bool> held;  // as "update-available" says it
  };
  const Case cases[] = {
      {"no target for the platform", update::UpdateError::plain(update::UpdateErrorKind::TargetNotFound),
       std::nullopt, true, {"update-check"}, "no_target_for_platform", std::nullopt, false, false,
       true, std::nullopt},
      {"verification failed", mismatch, 48, true, {"update-refused"}, "verification_failed",
       mismatch.message(), true, true, true, std::nullopt},
      {"a higher candidate removes the hold", available(49, std::string(64, 'd')), 48, false,
       {"update-check", "update-available"}, "available", std::nullopt, true, false, false, false},
      {"the held candidate keeps its hold", available(48, std::string(64, 'd')), 48, false,
       {"update-check", "update-available"}, "available", std::nullopt, true, true, false, true},
      {"a new digest drops the staged file", available(48, std::string(64, 'e')), std::nullopt,
       true, {"update-check", "update-available"}, "available", std::nullopt, true, false, false,
       false},
      {"the staged digest stays staged", available(48, staged_sha), std::nullopt, true,
       {"update-check", "update-available"}, "available", std::nullopt, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto with = options();
    auto updates = UpdateService::start(state_dir_, std::move(with));
    updates.set_running(running_);
    updates.state() = UpdaterState{};
    updates.state().available = CandidateRecord{
        "0.1.50", 48, kShaB, "channels/pilot/linux/x86_64/kelvo-agent", std::string(64, 'c'), 10};
    if (c.hold) updates.state().hold = HoldRecord{*c.hold, "did-not-stabilize", "t"};
    if (c.staged_before) stage(updates);
    const std::optional<fs::path> staged_file =
        c.staged_before ? std::optional<fs::path>(updates.state().staged->path) : std::nullopt;
    auto result = c.result;
    if (auto* verdict = std::get_if<update::AgentUpdateCheck>(&result)) {
      auto& candidate = std::get<update::OrderedCandidate>(verdict->value).candidate;
      if (candidate.sha256 == staged_sha) candidate.sha256 = updates.state().staged->sha256;
    }
    events_.clear();
    updates.start_task(TaskKind::Check, [result] { return TaskOutcome(result); });
    // The task runs on the service's own threads; its body returns at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!updates.task_finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(updates.task_finished());
    updates.consume_task();

    std::vector<std::string> names;
    for (const auto& event : events_) names.push_back(event.name);
    EXPECT_EQ(names, c.events);
    ASSERT_TRUE(updates.state().last_outcome);
    EXPECT_EQ(updates.state().last_outcome->code, c.outcome);
    EXPECT_EQ(updates.state().last_outcome->cause, c.cause);
    EXPECT_TRUE(updates.state().last_check_at);
    EXPECT_EQ(updates.state().available.has_value(), c.available_after);
    EXPECT_EQ(updates.state().hold.has_value(), c.hold_after);
    EXPECT_EQ(updates.state().staged.has_value(), c.staged_after);
    if (staged_file) {
      EXPECT_EQ(fs::exists(*staged_file), c.staged_after);
    }
    if (c.held) {
      EXPECT_EQ(find("update-available")->fields.at("held"), *c.held);
    }
    if (c.outcome == "no_target_for_platform") {
      EXPECT_EQ(bj::serialize(find("update-check")->fields),
                R"({"outcome":"no_target_for_platform","target":"channels/pilot/linux/x86_64/kelvo-agent"})");
    }
    if (c.outcome == "verification_failed") {
      EXPECT_EQ(find("update-refused")->fields,
                (bj::object{{"cause", "update_verification_failed"}, {"detail", mismatch.message()}}));
    }
    // What was taken is on disk too.
    const auto stored = read_state_file(updates.layout().home / "updater-state.json");
    ASSERT_TRUE(stored && *stored) << (stored ? "no state file" : stored.error());
    EXPECT_EQ((*stored)->last_outcome, updates.state().last_outcome);
  }
}

// A refusal of the stored trusted root names what the owner must do after the file's path and
// what is wrong with it, past the first 240 characters that the event's detail and the recorded
// cause keep: the remedy is told whole beside them, in the event and in the status view.
TEST_F(Updates, AStoredRootRefusalCarriesItsWholeRemedy) {
  const std::string path = "/home/" + std::string(160, 'u') + "/updates/metadata/root.json";
  const std::string remedy(
      *kelvo_tuf::stored_root_remedy("the stored trusted root cannot be read: "));
  const auto refused = update::UpdateError::repository(kelvo_tuf::Error::other(
      "the stored trusted root cannot be read", path + ": the file is a symbolic link; " + remedy));
  ASSERT_GT(refused.message().size(), 240U + remedy.size());
  auto updates = UpdateService::start(state_dir_, options());
  updates.set_running(running_);
  events_.clear();
  updates.start_task(TaskKind::Check, [refused] { return TaskOutcome(CheckResult(refused)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!updates.task_finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(updates.task_finished());
  updates.consume_task();
  const auto* event = find("update-refused");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->fields.at("detail"), bounded(refused.message()).c_str());
  EXPECT_EQ(event->fields.at("remedy"), remedy.c_str());
  const auto shown = updates.view(contribution::PolicyState{}).at("lastOutcome");
  EXPECT_EQ(shown.at("cause"), bounded(refused.message()).c_str());
  EXPECT_EQ(shown.at("remedy"), remedy.c_str());
  // The record on disk keeps its fields.
  const auto stored = read_state_file(updates.layout().home / "updater-state.json");
  ASSERT_TRUE(stored && *stored && (*stored)->last_outcome);
  EXPECT_EQ((*stored)->last_outcome->cause, bounded(refused.message()));
}

}  // namespace
}  // namespace kelvo_agent::updater
