#include "agent/control/control_policy.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_answers.hpp"
#include "agent/control/control_client.hpp"
#include "live_control_server.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/slurp.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::control {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

const auto kNode = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
constexpr std::string_view kMinimal =
    R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":300,)"
    R"("onlyOnAc":false,"minBatteryPercent":20})";

contribution::ContributionPolicy policy_of(std::string_view text) {
  auto parsed = contribution::parse_contribution_policy(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(contribution::ContributionPolicy{});
}

// The minimal policy with `members` spliced in before its closing brace.
std::string minimal_with(std::string_view members) {
  std::string text(kMinimal);
  if (!members.empty()) text.insert(text.size() - 1, "," + std::string(members));
  return text;
}

using kelvo_test::slurp;

std::string sha256_hex(std::string_view text) {
  return kelvo_support::hex::encode(kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

TEST(PolicyView, RevisionIsTheDigestOfTheSortedCompactView) {
  // Every key of the view for the minimal policy, in byte order, as the digest sees it.
  const std::string expected =
      R"({"activeHours":null,"agentAccess":null,"agentMessagingInbound":null,)"
      R"("agentMessagingSend":null,"appConnections":null,"appGatewayPort":null,)"
      R"("awayHubAccess":null,"compatibilityPorts":null,"diagnostics":null,)"
      R"("diagnosticsModeBasis":"absent-default","effectiveAgentAccess":false,)"
      R"("effectiveAgentMessagingInbound":"off","effectiveAgentMessagingSend":false,)"
      R"("effectiveAppConnections":false,"effectiveAwayHubAccess":false,)"
      R"("effectiveCompatibilityPorts":false,"effectiveDiagnosticsMode":"off",)"
      R"("effectiveEngineDoor":false,"effectiveEngineDoorLmStudio":true,)"
      R"("effectiveEngineDoorOllama":true,"effectiveEngineExternalInference":false,)"
      R"("effectiveEngineModels":false,"effectiveEngineServe":false,)"
      R"("effectiveEngineServing":false,"effectiveGuestHubAccess":false,"effectiveMesh":false,)"
      R"("effectiveNativeJobs":false,"effectiveStorageBudgetBytes":0,"effectiveTeach":false,)"
      R"("effectiveUpdateMode":"notify","enabled":true,"engineDoor":null,)"
      R"("engineDoorLmStudio":null,"engineDoorOllama":null,"engineExternalInference":null,)"
      R"("engineModels":null,"engineServe":null,"guestHubAccess":null,"idleSeconds":300,)"
      R"("mesh":null,"minBatteryPercent":20,"nativeJobs":null,"onlyOnAc":false,)"
      R"("schemaVersion":"kelvo.contribution-policy/1","shareCeilings":null,)"
      R"("storageBudgetBytes":null,"teach":null,"updateModeBasis":"absent-default",)"
      R"("updates":null})";
  auto view = policy_json(policy_of(kMinimal));
  const std::string revision(view.at("revision").as_string());
  EXPECT_EQ(revision, sha256_hex(expected));
  view.erase("revision");
  EXPECT_EQ(bj::value(view), bj::parse(expected));

  // Spelling of the file does not matter; any rendered change does.
  const auto revision_of = [](std::string_view text) {
    return std::string(policy_json(policy_of(text)).at("revision").as_string());
  };
  EXPECT_EQ(revision_of(" {\n \"minBatteryPercent\" : 20, \"onlyOnAc\":false,\"idleSeconds\":300,\n"
                        "\"enabled\":true,\"schemaVersion\":\"kelvo.contribution-policy/1\"}\n"),
            revision);
  EXPECT_NE(revision_of(minimal_with(R"("updates":"notify")")), revision);
  EXPECT_NE(revision_of(minimal_with(R"("engineDoorOllama":true)")), revision);
}

TEST(PolicyView, WrittenAndEffectiveValues) {
  struct Case {
    std::string members;
    std::vector<std::pair<std::string_view, bj::value>> shown;
  };
  const std::vector<Case> cases = {
      {R"("engineServe":true)",
       {{"engineServe", true},
        {"effectiveEngineServe", true},
        {"effectiveEngineModels", false},
        {"effectiveEngineServing", false}}},
      {R"("engineServe":true,"engineModels":true)", {{"effectiveEngineServing", true}}},
      {R"("engineDoorOllama":false,"engineDoorLmStudio":true)",
       {{"engineDoorOllama", false},
        {"effectiveEngineDoorOllama", false},
        {"engineDoorLmStudio", true}}},
      {R"("updates":"notify","diagnostics":"ask")",
       {{"updates", "notify"},
        {"updateModeBasis", "explicit"},
        {"effectiveDiagnosticsMode", "ask"},
        {"diagnosticsModeBasis", "explicit"}}},
      {R"("updates":"off")", {{"effectiveUpdateMode", "off"}}},
      {R"("shareCeilings":{"cpuPercent":50})",
       {{"shareCeilings", bj::object{{"gpuPercent", nullptr},
                                     {"cpuPercent", 50},
                                     {"ramPercent", nullptr},
                                     {"diskPercent", nullptr}}}}},
      {R"("storageBudgetBytes":1000,"appGatewayPort":8080)",
       {{"storageBudgetBytes", 1000},
        {"effectiveStorageBudgetBytes", 1000},
        {"appGatewayPort", 8080}}},
      {R"("activeHours":{"start":"22:00","end":"06:30"},"agentMessagingInbound":"my-devices")",
       {{"activeHours", bj::object{{"start", "22:00"}, {"end", "06:30"}}},
        {"agentMessagingInbound", "my-devices"},
        {"effectiveAgentMessagingInbound", "my-devices"}}},
      {R"("teach":true,"mesh":false)",
       {{"teach", true}, {"effectiveTeach", true}, {"mesh", false}, {"effectiveMesh", false}}},
  };
  for (const Case& c : cases) {
    const auto view = policy_json(policy_of(minimal_with(c.members)));
    for (const auto& [key, value] : c.shown) EXPECT_EQ(view.at(key), value) << c.members << key;
  }
}

// A control state over a private directory holding the policy file.
struct PolicyFixture {
  kelvo_test::TempDir dir;
  std::shared_ptr<ControlState> state;
  StopSignal stop;

  explicit PolicyFixture(Membership membership = Membership::Home) {
    ControlStateOptions options;
    options.node_id = kNode;
    options.state_dir = dir.path();
    options.membership = membership;
    options.identity_view =
        bj::object{{"poolId", "pool-a"}, {"controlPlaneUrl", "https://hub.example"}};
    state = ControlState::create(std::move(options));
  }

  std::filesystem::path policy() const { return dir.path() / "policy.json"; }
  void put(std::string_view text) const { dir.write("policy.json", text, 0600); }

  bj::object ask(std::string_view verb, const bj::object& extra = {}) {
    bj::object request = extra;
    request["schemaVersion"] = kControlSchema;
    request["verb"] = verb;
    return answer(policy(), bj::serialize(request) + "\n", *state, stop);
  }

  std::string revision() {
    return std::string(ask("policy-read").at("policy").at("revision").as_string());
  }

  bj::object identity() const {
    return bj::object{
        {"nodeId", kNode.to_string()}, {"poolId", "pool-a"}, {"hubUrl", "https://hub.example"}};
  }

  // A valid write body guarded by the current revision and identity, then `change`d.
  bj::object write_body(const std::function<void(bj::object&)>& change = {}) {
    bj::object body{{"enabled", true},
                    {"idleSeconds", 600},
                    {"onlyOnAc", true},
                    {"minBatteryPercent", 40},
                    {"expectedRevision", revision()},
                    {"expectedIdentity", identity()}};
    if (change) change(body);
    return body;
  }
};

PolicyDocumentResult<PolicyTurn> run_turn(const std::filesystem::path& policy, PolicyGate& gate,
                                          std::chrono::milliseconds patience) {
  return take_policy_turn(policy, gate, patience);
}

std::string cause_of(const bj::object& answer) {
  const auto* cause = answer.if_contains("cause");
  return cause != nullptr ? std::string(cause->as_string()) : std::string();
}

TEST(PolicyVerbs, ReadWriteAndConflictOverTheSocket) {
  kelvo_test::LiveControlServer server({}, [](ControlStateOptions& o) {
    o.identity_view = bj::object{{"poolId", "pool-a"}, {"controlPlaneUrl", "https://hub"}};
  });
  const auto ask = [&](bj::object request) {
    auto reply = control_client::request(server.path(), std::move(request), 5s, 1 << 20);
    EXPECT_TRUE(reply.has_value());
    return reply ? reply->as_object() : bj::object{};
  };

  const auto unread = ask({{"verb", "policy-read"}});
  EXPECT_EQ(unread.at("code"), "policy_unavailable");
  const bj::value identity = unread.at("policyIdentity");
  EXPECT_EQ(
      identity,
      (bj::object{{"nodeId", kNode.to_string()}, {"poolId", "pool-a"}, {"hubUrl", "https://hub"}}));

  const auto write = [&](std::string_view revision, bool teach) {
    bj::object body{
        {"enabled", true},         {"idleSeconds", 120},           {"onlyOnAc", false},
        {"minBatteryPercent", 30}, {"expectedRevision", revision}, {"expectedIdentity", identity}};
    if (teach) body["teach"] = true;
    return ask({{"verb", "policy-write"}, {"policy", body}});
  };
  const auto first = write("missing", true);
  ASSERT_EQ(first.at("status"), "ok") << bj::serialize(first);
  EXPECT_EQ(first.at("tickWoken"), true);
  EXPECT_EQ(first.at("appliedThroughHotReload"), true);
  EXPECT_EQ(first.at("policyIdentity"), identity);
  EXPECT_TRUE(server.state().wake().take_permit());
  const std::string first_revision(first.at("policy").at("revision").as_string());

  struct stat info {};
  ASSERT_EQ(::stat(server.policy_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777U, 0600U);
  const std::string written = slurp(server.policy_path());
  EXPECT_EQ(written,
            "{\n  \"enabled\": true,\n  \"idleSeconds\": 120,\n  \"minBatteryPercent\": 30,\n"
            "  \"onlyOnAc\": false,\n  \"schemaVersion\": \"kelvo.contribution-policy/1\",\n"
            "  \"teach\": true\n}\n");

  const auto read = ask({{"verb", "policy-read"}});
  EXPECT_EQ(read.at("policyStatus"), "loaded");
  EXPECT_EQ(read.at("policy").at("revision"), bj::value(first_revision));

  // A second writer that prepared from the same (now stale) revision is refused.
  const auto stale = write("missing", false);
  EXPECT_EQ(stale.at("code"), "policy_write_failed");
  EXPECT_EQ(stale.at("cause"), "policy_revision_conflict: read the current policy before applying");
  EXPECT_EQ(slurp(server.policy_path()), written);

  // Echoing the current revision replaces the whole policy: "teach" is gone with the body.
  const auto second = write(first_revision, false);
  ASSERT_EQ(second.at("status"), "ok") << bj::serialize(second);
  EXPECT_EQ(second.at("policy").at("teach"), nullptr);
  EXPECT_EQ(slurp(server.policy_path()).find("teach"), std::string::npos);
  EXPECT_EQ(write(first_revision, false).at("cause"),
            "policy_revision_conflict: read the current policy before applying");

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(server.dir().path())) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"control.sock", "control.sock.lock", "policy.json",
                                             "policy.policy-lock"}));
}

TEST(PolicyVerbs, RefusedWritesLeaveTheFileWhole) {
  PolicyFixture f;
  f.put(minimal_with(R"("teach":true)"));
  const std::string before = slurp(f.policy());
  using Change = std::function<void(bj::object&)>;
  struct Case {
    std::string_view name;
    Change change;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"no identity", [](bj::object& b) { b.erase("expectedIdentity"); },
       "policy_identity_required"},
      {"identity null", [](bj::object& b) { b["expectedIdentity"] = nullptr; },
       "policy_identity_required"},
      {"pool given as null",
       [](bj::object& b) { b["expectedIdentity"].as_object()["poolId"] = nullptr; },
       "policy_identity_changed"},
      {"hub in other case",
       [](bj::object& b) { b["expectedIdentity"].as_object()["hubUrl"] = "https://HUB.example"; },
       "policy_identity_changed"},
      {"no revision", [](bj::object& b) { b.erase("expectedRevision"); },
       "policy_revision_required"},
      {"stale revision", [](bj::object& b) { b["expectedRevision"] = "missing"; },
       "policy_revision_conflict: read the current policy before applying"},
      {"battery floor", [](bj::object& b) { b["minBatteryPercent"] = 150; },
       "the contribution policy battery floor exceeds one hundred percent"},
      {"idle beyond a day", [](bj::object& b) { b["idleSeconds"] = 86401; },
       "the contribution policy idle threshold exceeds one day"},
      {"inbound word", [](bj::object& b) { b["agentMessagingInbound"] = "everyone"; },
       "the agent inbound rail is off or my-devices"},
      {"active hours",
       [](bj::object& b) {
         b["activeHours"] = bj::object{{"start", "9:00"}, {"end", "17:00"}};
       },
       "the contribution policy active-hours start is not HH:MM"},
  };
  for (const Case& c : cases) {
    const auto reply = f.ask("policy-write", {{"policy", f.write_body(c.change)}});
    EXPECT_EQ(reply.at("code"), "policy_write_failed") << c.name;
    EXPECT_EQ(cause_of(reply), c.cause) << c.name;
    EXPECT_EQ(slurp(f.policy()), before) << c.name;
  }
  EXPECT_EQ(f.ask("policy-write").at("code"), "policy_write_requires_a_policy_body");
  EXPECT_FALSE(f.state->wake().take_permit());

  PolicyFixture worker(Membership::Worker);
  worker.put(kMinimal);
  const auto refused =
      worker.ask("policy-write",
                 {{"policy", worker.write_body([](bj::object& b) { b["nativeJobs"] = true; })}});
  EXPECT_TRUE(cause_of(refused).starts_with("worker-policy-names-nativeJobs")) << cause_of(refused);
  EXPECT_EQ(slurp(worker.policy()), std::string(kMinimal));
}

TEST(PolicyVerbs, LockFileMustBePrivateAndIsReused) {
  PolicyFixture f;
  f.put(kMinimal);
  const auto lock = policy_lock_path(f.policy());
  EXPECT_EQ(lock, f.dir.path() / "policy.policy-lock");

  f.dir.write("policy.policy-lock", "", 0644);
  EXPECT_EQ(cause_of(f.ask("policy-write", {{"policy", f.write_body()}})),
            "policy lock is not private");
  std::filesystem::remove(lock);
  std::filesystem::create_symlink(f.dir.path() / "elsewhere", lock);
  EXPECT_EQ(cause_of(f.ask("policy-write", {{"policy", f.write_body()}})),
            "policy lock is not a canonical regular file");
  std::filesystem::remove(lock);

  f.dir.write("policy.policy-lock", "left by an earlier run", 0600);
  EXPECT_EQ(f.ask("policy-write", {{"policy", f.write_body()}}).at("status"), "ok");

  // Another holder keeps the lock: the writer gives up after its patience.
  const kelvo_support::UniqueFd holder(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  const auto busy = try_policy_file_lock(f.policy());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "policy transaction busy; retry after reading the policy");
  const auto gave_up = run_turn(f.policy(), f.state->policy_transaction(), 50ms);
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error().fault, PolicyDocumentFault::Busy);
  ::flock(holder.get(), LOCK_UN);
  EXPECT_TRUE(run_turn(f.policy(), f.state->policy_transaction(), 50ms).has_value());
  // A lock freed while the writer waits is taken within its patience.
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  std::thread release([&] {
    std::this_thread::sleep_for(30ms);
    ::flock(holder.get(), LOCK_UN);
  });
  EXPECT_TRUE(run_turn(f.policy(), f.state->policy_transaction(), 2s).has_value());
  release.join();
}

// Writers waiting for a lock held by another process take no io thread: with 48 of them
// queued, the other verbs on the same two io threads are answered at once.
TEST(PolicyVerbs, WritersWaitingForTheLockLeaveTheSocketAnswering) {
  kelvo_test::LiveControlServer server;
  server.dir().write("policy.json", kMinimal, 0600);
  const auto lock = policy_lock_path(server.policy_path());
  server.dir().write(lock.filename().string(), "", 0600);
  const kelvo_support::UniqueFd holder(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  const bj::object body{{"enabled", true},
                        {"idleSeconds", 120},
                        {"onlyOnAc", false},
                        {"minBatteryPercent", 30},
                        {"expectedRevision", "missing"},
                        {"expectedIdentity", bj::object{{"nodeId", kNode.to_string()}}}};
  std::vector<std::thread> writers;
  std::atomic<int> busy{0};
  for (int i = 0; i < 48; ++i) {
    writers.emplace_back([&] {
      const auto reply = control_client::request(
          server.path(), bj::object{{"verb", "policy-write"}, {"policy", body}}, 120s, 1 << 20);
      if (reply && cause_of(reply->as_object()) ==
                       "policy transaction busy; retry after reading the policy") {
        ++busy;
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  for (const std::string_view verb : {"status", "policy-read", "status"}) {
    const auto started = std::chrono::steady_clock::now();
    const auto reply =
        control_client::request(server.path(), bj::object{{"verb", verb}}, 5s, 1 << 22);
    ASSERT_TRUE(reply.has_value()) << verb;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << verb;
  }
  // Past the writers' patience the one waiting on the lock file gives up.
  std::this_thread::sleep_for(1200ms);
  ::flock(holder.get(), LOCK_UN);
  for (auto& writer : writers) writer.join();
  // The first writer gave up while the lock was held; none changed the file.
  EXPECT_GE(busy.load(), 1);
  EXPECT_EQ(slurp(server.policy_path()), std::string(kMinimal));
}

TEST(PolicyVerbs, ReadOnAWorkerRefusesHomeOnlyFieldsAndStillNamesTheNode) {
  PolicyFixture worker(Membership::Worker);
  worker.put(minimal_with(R"("nativeJobs":false)"));
  const auto reply = worker.ask("policy-read");
  EXPECT_EQ(reply.at("code"), "policy_unavailable");
  EXPECT_TRUE(cause_of(reply).starts_with("worker-policy-names-nativeJobs")) << cause_of(reply);
  EXPECT_EQ(reply.at("policyIdentity"), worker.identity());
}

TEST(PolicyVerbs, DisableDoorTurnsOffOnlyWhatTheFileSets) {
  struct Case {
    std::string_view door;
    std::string members;
    std::string cause;  // empty for success
    std::vector<std::pair<std::string_view, bj::value>> after;
    std::vector<std::string_view> still_absent;
  };
  const std::vector<Case> cases = {
      {"engine-models",
       R"("engineModels":true,"engineExternalInference":true,"engineDoor":true)",
       "",
       {{"engineModels", false}, {"engineExternalInference", false}, {"engineDoor", true}},
       {"engineServe"}},
      {"agent-messaging",
       R"("agentMessagingInbound":"my-devices","agentMessagingSend":true)",
       "",
       {{"agentMessagingInbound", "off"}, {"agentMessagingSend", false}},
       {}},
      {"mesh", R"("teach":true)", "", {{"teach", true}}, {"mesh"}},
      // Doors are named exactly; the refusal lists the names there are.
      {"Mesh",
       R"("mesh":true)",
       "unknown machine door Mesh; the doors are mesh, teach, native-jobs, engine-door, "
       "agent-access, engine-models, app-connections, away-hub-access, agent-messaging, "
       "guest-hub-access, compatibility-ports",
       {{"mesh", true}},
       {}},
  };
  for (const Case& c : cases) {
    PolicyFixture f;
    f.put(minimal_with(c.members));
    const auto reply =
        f.ask("policy-disable-door", {{"door", bj::object{{"target", c.door},
                                                          {"expectedNodeId", kNode.to_string()},
                                                          {"actionEpoch", 7}}}});
    if (c.cause.empty()) {
      ASSERT_EQ(reply.at("status"), "ok") << c.door << bj::serialize(reply);
      EXPECT_EQ(reply.at("door"), bj::value(c.door));
      EXPECT_EQ(reply.at("actionEpoch"), 7);
      EXPECT_EQ(reply.at("policyStatus"), "loaded");
      EXPECT_EQ(reply.at("tickWoken"), true);
      EXPECT_TRUE(f.state->wake().take_permit());
    } else {
      EXPECT_EQ(reply.at("code"), "door_disable_failed") << c.door;
      EXPECT_EQ(cause_of(reply), c.cause) << c.door;
    }
    const auto document = bj::parse(slurp(f.policy())).as_object();
    EXPECT_EQ(document.at("idleSeconds"), 300) << c.door;
    for (const auto& [key, value] : c.after) EXPECT_EQ(document.at(key), value) << c.door << key;
    for (const auto key : c.still_absent) EXPECT_FALSE(document.contains(key)) << c.door << key;
  }
}

TEST(PolicyVerbs, DisableDoorRefusalsTouchNothing) {
  PolicyFixture f;
  f.put(minimal_with(R"("mesh":true)"));
  const std::string before = slurp(f.policy());
  const auto door = [](std::string_view node) {
    return bj::object{
        {"door", bj::object{{"target", "mesh"}, {"expectedNodeId", node}, {"actionEpoch", 1}}}};
  };
  EXPECT_EQ(f.ask("policy-disable-door", door("22222222-2222-4333-8444-555555555555")).at("code"),
            "door_identity_changed");
  EXPECT_EQ(f.ask("policy-disable-door", {{"door", nullptr}}).at("code"), "door_body_required");
  // The gates keep guests and workers from the verb; the door change refuses them as well.
  PolicyGate transaction;
  const auto guest = disable_policy_door(f.policy(), "mesh", Membership::Guest, transaction);
  ASSERT_FALSE(guest.has_value());
  EXPECT_EQ(guest.error().message(), "machine door requires home membership");
  EXPECT_EQ(slurp(f.policy()), before);
  EXPECT_FALSE(std::filesystem::exists(policy_lock_path(f.policy())));
}

TEST(PolicyVerbs, StatusRendersTheLoadedPolicy) {
  PolicyFixture f;
  EXPECT_EQ(f.ask("status").at("policy"), nullptr);
  const auto policy = policy_of(minimal_with(R"("nativeJobs":true)"));
  f.state->update([&](ControlSnapshot& s) {
    s.policy = policy;
    s.policy_status = "loaded";
  });
  EXPECT_EQ(f.ask("status").at("policy"), policy_json(policy));
}

}  // namespace
}  // namespace kelvo_agent::control
