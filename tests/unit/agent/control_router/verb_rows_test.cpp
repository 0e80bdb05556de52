// Every row the control router holds, walked as the control server serves it: routed on an io
// thread, its answer finished on a marked io context, and every blocking call checked for the
// thread it ran on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/apps/apps.hpp"
#include "agent/control/control.hpp"
#include "agent/control/verb_table.hpp"
#include "agent/diagnostics/diagnostics.hpp"
#include "agent/diagnostics/diagnostics_report.hpp"
#include "agent/host/hardware_capabilities.hpp"
#include "agent/host/shared_policy.hpp"
#include "agent_core/client/client.hpp"
#include "support/blocking_pool.hpp"
#include "support/fake_environment.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture.hpp"
#include "support/hub_access.hpp"
#include "support/io_thread.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::control {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace io_thread = kelvo_support::io_thread;

// Each prefix family's verbs, an unknown one of it added by the walk. A prefix row the router
// holds without an entry here fails the walk, so a new family is walked from its first day.
const std::map<std::string_view, std::vector<std::string_view>> kFamilies = {
    {"account-", {"account-status", "account-link-code", "account-recovery-code"}},
    {"agents-",
     {"agents-register", "agents-list", "agents-send", "agents-receive", "agents-threads"}},
    {"app-update-", {"app-update-stage"}},
    {"bots-", {"bots-list", "bots-create", "bots-update", "bots-revoke"}},
    {"bridge-",
     {"bridge-telegram-status", "bridge-telegram-connect", "bridge-telegram-pair-code",
      "bridge-telegram-unpair", "bridge-telegram-disconnect"}},
    {"collections-", {"collections-list", "collections-teach", "collections-forget"}},
    {"consume-",
     {"consume-pool", "consume-models", "consume-status", "consume-cancel", "consume-results",
      "consume-chat-start", "consume-chat-poll", "consume-embed-start", "consume-embed-poll",
      "consume-submit-wasm", "consume-submit-native"}},
    {"crews-",
     {"crews-connections-list", "crews-connection-add", "crews-connection-test",
      "crews-connection-revoke", "crews-window-anchor", "crews-instances-list",
      "crews-instance-create", "crews-instance-remove", "crews-ceiling-card", "crews-ceiling-set"}},
    {"diagnostics-", {"diagnostics-show", "diagnostics-send", "diagnostics-discard"}},
    {"membership-", {"membership-join-document"}},
    {"messages-", {"messages-threads", "messages-read", "messages-mark-read", "messages-send"}},
    {"package-update-", {"package-update-check", "package-update-stage"}},
    {"site-keys-", {"site-keys-list", "site-keys-card", "site-keys-mint", "site-keys-revoke"}},
    {"tools-", {"tools-status"}},
    {"update-",
     {"update-check", "update-stage", "update-apply", "update-rollback", "update-restart"}},
};

// Verbs whose answer the walk's state takes through their files; a change that stops short of
// them would leave the walk checking nothing.
const std::set<std::string_view, std::less<>> kReachesFiles = {"status",
                                                               "app-approve",
                                                               "app-knowledge-set",
                                                               "app-revoke",
                                                               "sealed-pins-forget",
                                                               "sealed-webdav-enable",
                                                               "sealed-webdav-grant",
                                                               "sealed-webdav-credential",
                                                               "diagnostics-show",
                                                               "readiness",
                                                               "hardware-scan",
                                                               "tools-status",
                                                               "agents-list",
                                                               "bridge-telegram-status"};

// The job group the fake hub knows, with no shard finished yet.
const kelvo_support::Uuid kGroup =
    *kelvo_support::Uuid::parse("6a1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f");

// A hub that knows the pool (with no serving node) and one job group; every other call it
// answers 404, so each hub verb goes as far as its first refusal.
struct Hub {
  kelvo_test::FakeHub fake;
  std::shared_ptr<HubAccessCell> access;

  Hub() {
    fake.script({.method = "GET",
                 .path = "/v1/agent/consume/pool",
                 .status = 200,
                 .body = R"({"schemaVersion":"kelvo.contracts/1","poolId":")" + kGroup.to_string() +
                         R"(","generatedAt":"2026-01-01T00:00:00Z","pool":{},"nodes":[],)"
                         R"("labels":{}})"});
    fake.script({.method = "GET",
                 .path = "/v1/agent/consume/job-groups/" + kGroup.to_string(),
                 .status = 200,
                 .body = R"({"schemaVersion":"kelvo.contracts/1","groupId":")" +
                         kGroup.to_string() + R"(","workloadId":")" + kGroup.to_string() +
                         R"(","shardCount":1,"maxAttempts":1,"priority":0,"phase":"running",)"
                         R"("acceptedShards":0,"terminalShards":0,"submittedShards":1,)"
                         R"("shards":[]})"});
    kelvo_agent_core::client::ClientOptions options;
    options.environment = [](std::string_view) { return std::optional<std::string>(); };
    auto client = kelvo_agent_core::client::AgentClient::new_with_ca_bundle(fake.base_url(), false,
                                                                            fake.ca_pem(), options);
    access = kelvo_test::hub_access(
        std::move(*client),
        "kelvo_device_v1_6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f." + std::string(43, 'Q'));
  }
};

// The verbs that reach their files only once the hub has answered their first call.
const std::set<std::string_view, std::less<>> kReachesFilesViaHub = {
    "consume-chat-start", "consume-embed-start", "consume-submit-wasm", "consume-submit-native",
    "consume-results"};

// Where one blocking call ran.
struct Blocked {
  bool io = false;
  std::optional<VerbFamily> family;
  std::string what;
};

struct Watch {
  std::mutex mutex;
  const VerbPools* pools = nullptr;
  // The shared policy's refreshes run on a pool of their own, posted by whichever verb read the
  // policy copy: off the io thread, and no row's work.
  const kelvo_support::blocking_pool::BoundedPool* policy_refresh = nullptr;
  std::vector<Blocked> seen;
  std::vector<std::string> violations;

  static Watch& the() {
    static Watch watch;
    return watch;
  }
  std::vector<Blocked> take() {
    std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }
  std::vector<std::string> take_violations() {
    std::lock_guard lock(mutex);
    return std::exchange(violations, {});
  }
};

void observe(std::string_view what) {
  auto& watch = Watch::the();
  if (watch.policy_refresh != nullptr && watch.policy_refresh->runs_this_thread() &&
      !io_thread::marked()) {
    return;
  }
  Blocked blocked{.io = io_thread::marked(),
                  .family = watch.pools ? watch.pools->family_of_this_thread() : std::nullopt,
                  .what = std::string(what)};
  std::lock_guard lock(watch.mutex);
  watch.seen.push_back(std::move(blocked));
}

void violated(std::string_view what) {
  auto& watch = Watch::the();
  std::lock_guard lock(watch.mutex);
  watch.violations.emplace_back(what);
}

// Installs the recorders for the scope's life.
struct Recording {
  explicit Recording(const VerbPools& pools) {
    Watch::the().pools = &pools;
    io_thread::set_violation_handler(&violated);
    io_thread::set_blocking_observer(&observe);
  }
  ~Recording() {
    Watch::the().policy_refresh = nullptr;
    io_thread::set_blocking_observer(nullptr);
    io_thread::set_violation_handler(nullptr);
    Watch::the().pools = nullptr;
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
};

std::string_view family_name(std::optional<VerbFamily> family) {
  if (!family) return "none";
  switch (*family) {
    case VerbFamily::Lane:
      return "lane";
    case VerbFamily::Sensing:
      return "sensing";
    case VerbFamily::Policy:
      return "policy";
    case VerbFamily::Files:
      return "files";
    case VerbFamily::Status:
      return "status";
  }
  return "?";
}

void write_private(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

// A home daemon's state as the verbs find it: a policy that lets agents, apps and diagnostics
// in, a tools file beside it, an apps registry with live tokens and open asks, an operation
// journal, an armed diagnostics store with a staged report, and the daemon's policy copy; the
// files a consumer names (a prompt, inputs, a module, an output directory) sit beside them.
struct Home {
  kelvo_test::TempDir root;
  fs::path state_dir = root.path() / "state";
  fs::path policy = root.path() / "policy.json";
  std::shared_ptr<diagnostics::Collector> collector =
      std::make_shared<diagnostics::Collector>(diagnostics::CollectorOptions{});
  std::shared_ptr<ControlState> state;
  std::shared_ptr<kelvo_support::blocking_pool::BoundedPool> policy_refresh =
      contribution::policy_refresh_pool();
  std::shared_ptr<contribution::SharedPolicy> shared_policy;
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  kelvo_support::Uuid token, spare, pending, refused;

  Home() {
    fs::create_directory(state_dir);
    fs::permissions(state_dir, fs::perms::owner_all, fs::perm_options::replace);
    write_private(policy,
                  R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,)"
                  R"("idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0,"agentAccess":true,)"
                  R"("appConnections":true,"diagnostics":"ask","engineDoor":true,)"
                  R"("compatibilityPorts":true})");
    write_private(root.path() / "tools.json",
                  R"({"schemaVersion":"kelvo.tool-offers/1","deviceLabel":"den","tools":[]})");
    shared_policy = std::make_shared<contribution::SharedPolicy>(policy, ::geteuid(), policy_refresh);
    shared_policy->refresh();
    collector->arm(state_dir, policy);

    ControlStateOptions options;
    options.node_id = *kelvo_support::Uuid::parse("00000000-0000-4000-8000-00000000000c");
    options.state_dir = state_dir;
    options.app_operations = true;
    options.policy = shared_policy;
    options.diagnostics_verbs = diagnostics::make_verbs(collector, diagnostics::SendSettings{});
    // The sink is the daemon's to keep off the caller's thread; here the events stay in memory.
    options.events = [events = events](std::string_view event, const bj::object&) {
      events->emplace_back(event);
    };
    options.sensing = std::make_shared<const hardware::SensingSources>(hardware::SensingSources{
        kelvo_test::fake_environment({}), kelvo_test::fixture_path("hosts/desktop"),
        hardware::CommandProbe(hardware::ProbeCommands{"/nonexistent/nvidia-smi", "", ""}),
        [] { return std::optional<std::uint64_t>(6); }});
    options.read_lane = [](const fs::path&, std::string_view) -> LaneOutcome {
      return std::unexpected(LaneFailure{LaneFailureKind::Failed, "no lane in this test"});
    };
    state = ControlState::create(std::move(options));

    token = connect("walker", {"llm", "storage", "tools"});
    spare = connect("spare", {"llm"});
    pending = state->apps().create_ask("pending", {"llm"})->request_id;
    refused = state->apps().create_ask("refused", {"llm"})->request_id;
    // The report "diagnostics-send" finds staged.
    write_private(state_dir / "diagnostics" / "report.json", "{}\n");
    write_private(root.path() / "prompt.txt", "what is in the walk?");
    write_private(root.path() / "inputs.txt", "one\ntwo\n");
    write_private(root.path() / "module.wasm", std::string("\0asm\1\0\0\0", 8));
    fs::create_directory(root.path() / "inputs");
    write_private(root.path() / "inputs" / "0.in", "zero");
  }

  kelvo_support::Uuid connect(std::string_view name, const std::vector<std::string>& scopes) {
    const auto ticket = state->apps().create_ask(name, scopes);
    EXPECT_TRUE(ticket);
    const auto approved = state->approve_app(ticket->request_id);
    EXPECT_TRUE(approved) << (approved ? "" : approved.error());
    const auto outcome = state->apps().poll(ticket->request_id, ticket->poll_secret);
    EXPECT_TRUE(std::holds_alternative<apps::PollDelivered>(outcome));
    return approved->first;
  }

  std::string file(std::string_view name) const { return (root.path() / name).string(); }

  // The members of the request beyond its verb, so that the verb gets to its files.
  std::string body(std::string_view verb) const {
    const auto id = [](const kelvo_support::Uuid& uuid) { return '"' + uuid.to_string() + '"'; };
    const std::map<std::string_view, std::string> bodies = {
        {"app-approve", R"("app":{"requestId":)" + id(pending) + "}"},
        {"app-deny", R"("app":{"requestId":)" + id(refused) + "}"},
        {"app-knowledge-set", R"("app":{"tokenId":)" + id(token) + R"(,"mode":"all"})"},
        {"app-revoke", R"("app":{"tokenId":)" + id(spare) + "}"},
        {"app-forget", R"("app":{"tokenId":)" + id(spare) + "}"},
        {"sealed-pins-forget", R"("sealed":{"nodeId":)" + id(spare) + "}"},
        {"sealed-webdav-enable", R"("storage":{"enabled":false})"},
        {"sealed-webdav-grant",
         R"("storage":{"tokenId":)" + id(token) + R"(,"read":true,"write":false})"},
        {"sealed-webdav-credential", R"("storage":{"appName":"webdav","read":true,"write":false})"},
        {"diagnostics-discard", R"("diagnostics":{"includeSent":true})"},
        {"diagnostics-send", R"("diagnostics":{"reportSha256":"sha256:00"})"},
        {"messages-read", R"("messages":{"threadId":)" + id(token) + "}"},
        {"theater-handoff-revoke", R"("theater":{"requestId":)" + id(token) + "}"},
        {"consume-chat-start", R"("consume":{"modelDigest":"sha256:)" + std::string(64, 'a') +
                                   R"(","promptPath":")" + file("prompt.txt") + R"("})"},
        {"consume-embed-start",
         R"("consume":{"inputsPath":")" + file("inputs.txt") + R"(","promptCustody":"sealed"})"},
        {"consume-submit-wasm", R"("consume":{"modulePath":")" + file("module.wasm") +
                                    R"(","inputDir":")" + file("inputs") + R"("})"},
        {"consume-submit-native", R"("consume":{"toolName":"wc","toolSha256":"sha256:)" +
                                      std::string(64, 'b') + R"(","argv":["-l"],"inputDir":")" +
                                      file("inputs") + R"("})"},
        {"consume-results",
         R"("consume":{"groupId":)" + id(kGroup) + R"(,"outDir":")" + file("results") + R"("})"},
    };
    const auto found = bodies.find(verb);
    return found == bodies.end() ? std::string() : "," + found->second;
  }
};

// The verbs the walk asks for: every exact row's, and every verb of each prefix family with an
// unknown one of it; a prefix without an entry in the families' table is reported instead.
std::vector<std::pair<const VerbRow*, std::string>> verbs_to_walk(
    std::vector<std::string>& unlisted) {
  std::vector<std::pair<const VerbRow*, std::string>> verbs;
  for (const VerbRow* row : control_verb_table().rows()) {
    if (row->match == VerbMatch::Exact) {
      verbs.emplace_back(row, std::string(row->verb));
      continue;
    }
    const auto family = kFamilies.find(row->verb);
    if (family == kFamilies.end()) {
      unlisted.emplace_back(row->verb);
      continue;
    }
    for (const auto verb : family->second) {
      // A verb with a row of its own is walked as that row.
      if (control_verb_table().find(verb) == row) verbs.emplace_back(row, std::string(verb));
    }
    verbs.emplace_back(row, std::string(row->verb) + "no-such-verb");
  }
  return verbs;
}

// The connection's steps on one thread marked as an io thread: the route, then the answer.
bj::object serve(VerbPools& pools, const Home& home, const std::shared_ptr<HubAccessCell>& hub,
                 StopSignal& stop, const std::string& line, std::optional<VerbFamily>& handed_to) {
  asio::io_context io;
  const io_thread::Marked marked;
  auto routed = route(home.policy, line, *home.state, stop, hub);
  std::optional<bj::object> reply;
  const auto keep = [&](std::exception_ptr, bj::object answer) { reply = std::move(answer); };
  if (auto* done = std::get_if<bj::object>(&routed)) return std::move(*done);
  if (auto* blocking = std::get_if<BlockingAnswer>(&routed)) {
    handed_to = blocking->family;
    asio::co_spawn(io, pools.finish(std::move(*blocking)), keep);
  } else {
    auto& awaited = std::get<AwaitedAnswer>(routed);
    handed_to = awaited.family;
    asio::co_spawn(io, pools.finish(std::move(awaited)), keep);
  }
  io.run();
  return reply.value_or(bj::object{{"status", "no answer"}});
}

// Walks every verb against a fresh home, with the daemon's hub access or without one.
void walk(const std::shared_ptr<HubAccessCell>& hub) {
  std::vector<std::string> unlisted;
  const auto verbs = verbs_to_walk(unlisted);
  EXPECT_EQ(unlisted, std::vector<std::string>{})
      << "a prefix row without its verbs in the walk's table of families";

  Home home;
  VerbPools pools;
  StopSignal stop;
  const Recording recording(pools);
  Watch::the().policy_refresh = home.policy_refresh.get();
  for (const auto& [row, verb] : verbs) {
    SCOPED_TRACE(verb + " (row " + std::string(row->verb) + ", pool " +
                 std::string(family_name(row->pool)) + ")");
    // The policy copy is brought up to the file between requests, off the record.
    home.shared_policy->refresh();
    Watch::the().take();
    std::optional<VerbFamily> handed_to;
    const auto line = R"({"schemaVersion":"kelvo.agent-control/1","verb":")" + verb + "\"" +
                      home.body(verb) + "}\n";
    const auto answer = serve(pools, home, hub, stop, line, handed_to);
    EXPECT_TRUE(answer.contains("status")) << bj::serialize(answer);
    if (handed_to) {
      EXPECT_EQ(family_name(handed_to), family_name(row->pool));
    }
    EXPECT_EQ(Watch::the().take_violations(), std::vector<std::string>{});
    const auto seen = Watch::the().take();
    const bool reaches =
        kReachesFiles.contains(verb) || (hub && kReachesFilesViaHub.contains(verb));
    if (reaches) {
      EXPECT_FALSE(seen.empty()) << "the walk no longer reaches this verb's files: "
                                 << bj::serialize(answer);
    }
    for (const auto& blocked : seen) {
      EXPECT_FALSE(blocked.io) << blocked.what << " on the io thread";
      EXPECT_EQ(family_name(blocked.family), family_name(row->pool))
          << blocked.what << " ran off the pool the row states";
    }
  }
}

// No row does file, lock or child work on the io thread: the rows that state a pool do it on
// that family's pool, and the rows that state none do none at all.
TEST(VerbRouter, EveryRowKeepsItsBlockingWorkOnThePoolItStates) {
  {
    SCOPED_TRACE("without a hub client");
    walk(nullptr);
  }
  SCOPED_TRACE("with a hub client");
  const Hub hub;
  walk(hub.access);
}

}  // namespace
}  // namespace kelvo_agent::control
