// The beats in process over the desktop host tree, against the fake hub over TLS: the scripted
// conversation of a session, the farewell's outcomes, unfit challenges and the offer's sums.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/attestation/attestation_lifecycle.hpp"
#include "agent/daemon/daemon_runtime.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "agent/daemon/heartbeat.hpp"
#include "agent/daemon/offer.hpp"
#include "agent_core/attestation/attestation.hpp"
#include "support/base64.hpp"
#include "support/json_value.hpp"
#include "support/daemon_runtime_bed.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace json = boost::json;
namespace daemon = kelvo_agent::daemon;
namespace protocol = kelvo_agent_core::protocol;
namespace lc = kelvo_agent::attestation_lifecycle;
using kelvo_support::Timestamp;
using kelvo_support::Uuid;
using kelvo_test::HubAnswer;
using namespace std::chrono_literals;

const Uuid kNode = *Uuid::parse("22222222-2222-4222-8222-222222222222");
constexpr std::string_view kHeartbeatRoute = "/v1/agent/heartbeat";

template <class T>
T run(kelvo_agent::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void run(kelvo_agent::Task<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

std::string receipt(std::string_view extra = "") {
  return std::string(R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)") +
         R"("receivedAt":"2026-12-14T10:00:00Z","availableUntil":"2026-12-14T10:05:00Z")" +
         std::string(extra) + "}";
}

HubAnswer hub_answer(std::string_view path, int status, std::string body) {
  HubAnswer answer;
  answer.method = "POST";
  answer.path = std::string(path);
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

HubAnswer beat_answer(int status, std::string body, bool queued = false) {
  auto answer = hub_answer(kHeartbeatRoute, status, std::move(body));
  answer.queue = queued;
  return answer;
}

// Whether `openssl dgst -sha256 -verify` accepts the signature over `message`.
bool openssl_verifies(const std::filesystem::path& work, const std::string& spki_base64,
                      const std::string& message, const std::string& signature_url) {
  const auto put = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(work / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return (work / name).string();
  };
  const auto der = put("key.der", *kelvo_support::base64::decode_standard(spki_base64));
  const auto sig = put("sig.der", *kelvo_support::base64::decode_url(signature_url));
  const auto msg = put("message", std::vector<std::uint8_t>(message.begin(), message.end()));
  const std::string pem = (work / "key.pem").string();
  if (std::system(("openssl pkey -pubin -inform DER -in " + der + " -out " + pem + " 2>/dev/null")
                      .c_str()) != 0) {
    return false;
  }
  return std::system(("openssl dgst -sha256 -verify " + pem + " -signature " + sig + " " + msg +
                      " >/dev/null 2>&1")
                         .c_str()) == 0;
}

// A daemon runtime over a private state directory, an eligible policy and the desktop tree, its
// hub the fake one.
struct Conversation : kelvo_test::DaemonRuntimeBed {
  kelvo_test::FakeHub hub;
  std::unique_ptr<daemon::DaemonRuntime> runtime;

  Conversation() {
    root.write("policy.json",
               R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,)"
               R"("idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0})");
    ::chmod((root.path() / "policy.json").c_str(), 0600);
    runtime = make_runtime({.hub_url = hub.base_url(), .ca_pem = hub.ca_pem(), .node_id = kNode});
    runtime->policy.refresh(runtime->policy_path);
    if (!runtime->machine.apply(kelvo_agent_core::state::AgentEvent{
            kelvo_agent_core::state::event::Started{kNode}})) {
      throw std::runtime_error("the machine cannot start");
    }
    runtime->sensing.root = kelvo_test::fixture_path("hosts/desktop");
    runtime->sensing.commands = kelvo_agent::hardware::CommandProbe(
        {.nvidia_smi = "/nonexistent", .loginctl = "/nonexistent", .date = "/nonexistent"});
    runtime->capabilities = protocol::CapabilityVector{};
    runtime->capabilities->cpu_logical_cores = 8;
    runtime->cycle_count = 1;
  }

  // What the session step does once the hub gave a session.
  Uuid open_session(Timestamp expires = Timestamp::from_unix(Timestamp::now().unix_seconds() +
                                                             3600)) {
    const auto id = Uuid::generate_v4();
    runtime->session = protocol::AgentSession{
        .schema_version = "kelvo.contracts/1", .session_id = id, .expires_at = expires};
    runtime->session_held = true;
    runtime->heartbeat_sequence = 0;
    if (!runtime->machine.apply(kelvo_agent_core::state::AgentEvent{
            kelvo_agent_core::state::event::SessionOpened{id}})) {
      throw std::runtime_error("the session cannot be opened");
    }
    daemon::attestation_session_opened(*runtime, Timestamp::now());
    return id;
  }

  void close_session() {
    if (!std::exchange(runtime->session, std::nullopt)) return;
    (void)runtime->machine.apply(
        kelvo_agent_core::state::AgentEvent{kelvo_agent_core::state::event::SessionLost{}});
  }

  bool beat() {
    auto accepted = run(daemon::heartbeat(*runtime, Timestamp::now()));
    if (!accepted) throw std::runtime_error(accepted.error().display());
    return *accepted;
  }

  // The cycle's upkeep once the jobs it started have ended.
  void wait_for_jobs() const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((runtime->signing_task.running() || runtime->binding_task.running()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }

  void upkeep() {
    wait_for_jobs();
    run(daemon::attestation_upkeep(*runtime, Timestamp::now()));
  }

  std::vector<json::object> events() const {
    std::vector<json::object> found;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) found.push_back(json::parse(line).as_object());
    return found;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& event : events()) names.emplace_back(event.at("event").as_string());
    return names;
  }
  std::vector<json::object> bodies_to(std::string_view path) const {
    std::vector<json::object> bodies;
    for (const auto& request : hub.requests()) {
      if (request.path == path) bodies.push_back(json::parse(request.body).as_object());
    }
    return bodies;
  }
};

void enrol_attestation_key(const std::filesystem::path& state_dir, lc::AttestationPointer& pointer) {
  auto minted = lc::mint_software(state_dir, false);
  ASSERT_TRUE(minted) << minted.error().text;
  pointer.reference = Uuid::generate_v4();
  pointer.tier = "software-key";
  pointer.key_digest = kelvo_agent_core::attestation::key_digest(minted->spki);
  pointer.public_key_spki = kelvo_support::base64::encode_standard(minted->spki);
  pointer.code_identity_kind = "tuf-only";
  pointer.source_sha = std::string(40, 'a');
  pointer.enrolled_at = "2026-12-14T10:00:00Z";
  ASSERT_TRUE(lc::persist_pointer(state_dir, pointer, false));
}

TEST(HeartbeatConversation, BeatsNumberedSignedAndBoundOncePerSession) {
  Conversation talk;
  talk.runtime->control = kelvo_agent::control::ControlState::create([] {
    kelvo_agent::control::ControlStateOptions options;
    options.node_id = kNode;
    return options;
  }());
  run(daemon::publish_attestation_view(*talk.runtime));
  EXPECT_EQ(kelvo_support::json::write_sorted(talk.runtime->control->snapshot().attestation),
            R"({"credentialPrinted":false,"enrolled":false,"tier":"none"})");
  lc::AttestationPointer pointer;
  enrol_attestation_key(talk.root.path(), pointer);
  talk.hub.script(beat_answer(202, receipt(R"(,"attestationChallenge":"challenge-1")"), true));
  talk.hub.script(beat_answer(202, receipt(), true));
  talk.hub.script(hub_answer(
      "/v1/agent/serving-key", 202,
      R"({"schemaVersion":"kelvo.contracts/1","status":"verified",)"
      R"("counter":2,"verifiedAt":"2026-12-14T10:00:00Z","quarantines":false})"));

  const auto first = talk.open_session();
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_TRUE(talk.beat()) << talk.out.str();
    if (cycle == 0) {
      // Signing has begun: the view says an answer is pending before one is ready.
      run(daemon::publish_attestation_view(*talk.runtime));
      const auto view = talk.runtime->control->snapshot().attestation.as_object();
      EXPECT_TRUE(view.at("enrolled").as_bool());
      EXPECT_TRUE(view.at("answerPending").as_bool());
      EXPECT_EQ(view.at("lastAnswerAt"), nullptr);
    }
    talk.upkeep();
  }
  const auto last_beat = talk.runtime->control->snapshot().last_heartbeat.as_object();
  EXPECT_EQ(last_beat.at("sequence").to_number<int>(), 2);
  EXPECT_EQ(last_beat.at("sessionId").as_string(), first.to_string());
  auto rejected = beat_answer(409, R"({"code":"heartbeat_session_rejected"})");
  rejected.once = true;
  talk.hub.script(rejected);
  EXPECT_FALSE(talk.beat());
  EXPECT_FALSE(talk.runtime->session.has_value());
  // The session step opens the next session; its beats count from 0 and it binds again.
  const auto second = talk.open_session();
  EXPECT_TRUE(talk.beat());
  talk.upkeep();
  talk.upkeep();

  const auto beats = talk.bodies_to(kHeartbeatRoute);
  ASSERT_EQ(beats.size(), 5U);
  const std::vector<std::pair<Uuid, std::uint64_t>> expected = {
      {first, 0}, {first, 1}, {first, 2}, {first, 3}, {second, 0}};
  for (std::size_t i = 0; i < beats.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(beats[i].at("sessionId").as_string(), expected[i].first.to_string());
    EXPECT_EQ(beats[i].at("sequence").to_number<std::uint64_t>(), expected[i].second);
    EXPECT_EQ(beats[i].contains("attestation"), i == 1);
    EXPECT_TRUE(beats[i].at("offer").at("eligible").as_bool());
    const auto observed = Timestamp::parse_rfc3339(beats[i].at("observedAt").as_string());
    const auto until = Timestamp::parse_rfc3339(beats[i].at("availableUntil").as_string());
    ASSERT_TRUE(observed && until);
    EXPECT_EQ(until->unix_seconds() - observed->unix_seconds(), 120);
  }
  const auto& answer = beats[1].at("attestation").as_object();
  EXPECT_EQ(answer.at("challenge").as_string(), "challenge-1");
  const std::string statement = kelvo_agent_core::attestation::attestation_signed_bytes(
      kNode, first, "challenge-1", answer.at("counter").to_number<std::uint64_t>(),
      std::string(answer.at("codeIdentityKind").as_string()),
      std::string(answer.at("sourceSha").as_string()));
  // Seven lines, the challenge one of them.
  EXPECT_EQ(std::count(statement.begin(), statement.end(), '\n'), 6) << statement;
  kelvo_test::TempDir work;
  EXPECT_TRUE(openssl_verifies(work.path(), pointer.public_key_spki, statement,
                               std::string(answer.at("signature").as_string())));

  const auto bindings = talk.bodies_to("/v1/agent/serving-key");
  ASSERT_EQ(bindings.size(), 2U);
  for (const auto& binding : bindings) {
    const std::string key(binding.at("servingPublicKeyBase64").as_string());
    EXPECT_TRUE(openssl_verifies(
        work.path(), pointer.public_key_spki,
        kelvo_agent_core::attestation::serving_key_binding_signed_bytes(
            kNode, key, binding.at("counter").to_number<std::uint64_t>()),
        std::string(binding.at("signature").as_string())));
  }
  const auto names = talk.event_names();
  const auto count = [&](std::string_view name) { return std::count(names.begin(), names.end(), name); };
  EXPECT_EQ(count("attestation-challenge-received"), 1) << talk.out.str();
  EXPECT_EQ(count("attestation-answer-ready"), 1);
  EXPECT_EQ(count("serving-key-bound"), 2);
  EXPECT_EQ(count("heartbeat-rejected"), 1);
  EXPECT_EQ(talk.runtime->heartbeat_sequence, 1U);
}

TEST(HeartbeatFarewell, OutcomesOfTheLastBeat) {
  struct Case {
    const char* name;
    bool session;
    bool expired;
    std::optional<HubAnswer> answer;
    bool sent;
    std::vector<std::string> events;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no session", false, false, std::nullopt, false, {"farewell-skipped"}, "no-session"},
      {"accepted", true, false, beat_answer(202, receipt()), true, {"farewell-sent"}, ""},
      {"refused", true, false, beat_answer(409, R"({"code":"heartbeat_rejected"})"), false,
       {"heartbeat-degraded", "farewell-skipped"}, "beat-refused"},
      {"hub unavailable", true, false, beat_answer(503, R"({"code":"unavailable"})"), false,
       {"heartbeat-unavailable", "farewell-skipped"}, "hub-unavailable"},
      {"session expired", true, true, std::nullopt, false,
       {"heartbeat-degraded", "farewell-skipped"}, "beat-refused"},
  };
  Conversation talk;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    talk.hub.reset();
    talk.out.str("");
    talk.close_session();
    if (c.answer) talk.hub.script(*c.answer);
    if (c.session) {
      talk.open_session(c.expired ? Timestamp::now() : Timestamp::from_unix(
                                                           Timestamp::now().unix_seconds() + 3600));
    }
    EXPECT_EQ(run(daemon::farewell(*talk.runtime, Timestamp::now())), c.sent);
    EXPECT_EQ(talk.event_names(), c.events) << talk.out.str();
    if (!c.reason.empty()) {
      EXPECT_EQ(talk.events().back().at("reason").as_string(), c.reason);
    }
    const auto beats = talk.bodies_to(kHeartbeatRoute);
    EXPECT_EQ(beats.size(), c.answer ? 1U : 0U);
    if (!beats.empty()) {
      // Available only up to the moment of sending, though the node is eligible.
      EXPECT_TRUE(beats[0].at("offer").at("eligible").as_bool());
      EXPECT_EQ(beats[0].at("availableUntil"), beats[0].at("observedAt"));
    }
  }
}

TEST(HeartbeatRelays, UnfitChallengesAreNeitherNotedNorSigned) {
  Conversation talk;
  talk.open_session();
  const std::string longest(1024, 'c');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"line\nbreak", false}, {"carriage\rreturn", false}, {longest + "c", false},
      {longest, true}};
  for (const auto& [challenge, fit] : cases) {
    SCOPED_TRACE(challenge.size());
    talk.out.str("");
    daemon::note_attestation_challenge(*talk.runtime, challenge, Timestamp::now());
    const auto events = talk.events();
    ASSERT_EQ(events.size(), 1U);
    if (fit) {
      EXPECT_EQ(events[0].at("event").as_string(), "attestation-challenge-received");
      EXPECT_FALSE(talk.runtime->signing_task.empty());
    } else {
      EXPECT_EQ(events[0].at("event").as_string(), "attestation-sign-failed");
      EXPECT_EQ(events[0].at("error").as_string(), daemon::kChallengeUnfit);
      EXPECT_TRUE(talk.runtime->signing_task.empty());
    }
  }
}

TEST(HeartbeatRelays, OrdersOfAnAcceptedReceipt) {
  Conversation talk;
  talk.open_session();
  talk.hub.script(beat_answer(
      202, receipt(R"(,"collectionReleases":[],"claimRequested":false,"diskBenchmarkRequested":false)"),
      true));
  talk.hub.script(beat_answer(
      202,
      receipt(R"(,"collectionReleases":[{"sourceId":"66666666-6666-4666-8666-666666666666","shardIndex":1,"shardFileSha256":"x"}],)"
              R"("claimRequested":true,"diskBenchmarkRequested":true,"lanEndpoint":"published")"),
      true));
  EXPECT_TRUE(talk.beat());
  EXPECT_TRUE(talk.out.str().empty()) << talk.out.str();
  EXPECT_FALSE(talk.runtime->hub_claim_requested);
  EXPECT_TRUE(talk.beat());
  EXPECT_EQ(talk.event_names(),
            (std::vector<std::string>{"lan-endpoint", "collection-releases-relayed",
                                      "claim-requested-by-hub", "disk-benchmark-requested-by-hub"}));
  EXPECT_EQ(talk.events()[1].at("sequence").to_number<int>(), 1);
  EXPECT_EQ(talk.runtime->collection_releases.size(), 1U);
  EXPECT_TRUE(talk.runtime->hub_claim_requested);
  EXPECT_TRUE(talk.runtime->hub_disk_benchmark_requested);
}

// Each outcome of a binding decides when it is tried again: a new task in the same cycle, the
// next session, or once the key appears.
TEST(ServingKeyBinding, RetriesFollowTheOutcome) {
  struct Case {
    const char* name;
    bool custody;
    int status;
    std::string body;
    std::optional<std::chrono::seconds> key_seen_ago;
    std::vector<std::string> events;
    std::string retries_on;
    bool retried_this_cycle;
  };
  const std::string bound = R"({"schemaVersion":"kelvo.contracts/1","status":"verified",)"
                            R"("counter":1,"verifiedAt":"2026-12-14T10:00:00Z","quarantines":false})";
  const std::vector<Case> cases = {
      {"no custody", false, 202, bound, std::nullopt, {"serving-key-unbound"}, "custody-appears",
       false},
      {"accepted", true, 202, bound, std::nullopt, {"serving-key-bound"}, "", false},
      {"route unknown", true, 404, R"({"code":"not_found"})", std::nullopt,
       {"serving-key-hub-unsupported"}, "next-session", false},
      {"refused while the key is fresh", true, 409, R"({"code":"attestation_key_unknown"})", 10s,
       {"serving-key-refused"}, "next-tick", true},
      {"refused later", true, 409, R"({"code":"attestation_key_unknown"})", 61s,
       {"serving-key-refused"}, "next-session", false},
      {"unreadable answer", true, 202, "<html>", std::nullopt,
       {"serving-key-post-failed"}, "", true},
  };
  Conversation talk;
  lc::AttestationPointer pointer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.custody && !lc::pointer_present(talk.root.path())) {
      enrol_attestation_key(talk.root.path(), pointer);
    }
    // The retry a case left running is no part of the next one.
    talk.wait_for_jobs();
    talk.runtime->binding_task.take();
    talk.hub.reset();
    talk.hub.script(hub_answer("/v1/agent/serving-key", c.status, c.body));
    talk.close_session();
    talk.open_session();
    talk.runtime->attestation_key_seen_at.reset();
    if (c.key_seen_ago) {
      talk.runtime->attestation_key_seen_at =
          Timestamp::from_unix(Timestamp::now().unix_seconds() - c.key_seen_ago->count());
    }
    talk.upkeep();
    talk.out.str("");
    talk.upkeep();
    EXPECT_EQ(talk.event_names(), c.events) << talk.out.str();
    if (!c.retries_on.empty() && !talk.events().empty()) {
      EXPECT_EQ(talk.events().back().at("retriesOn").as_string(), c.retries_on);
    }
    EXPECT_EQ(!talk.runtime->binding_task.empty(), c.retried_this_cycle);
    // A later cycle of the same session: only an unsettled binding is tried again.
    talk.upkeep();
    talk.out.str("");
    talk.upkeep();
    if (!c.retried_this_cycle) {
      EXPECT_TRUE(talk.out.str().empty()) << talk.out.str();
      EXPECT_EQ(talk.bodies_to("/v1/agent/serving-key").size(), c.custody ? 1U : 0U);
    }
  }
}

TEST(CapacityOffer, SharesLeaseAndWithholding) {
  struct Case {
    const char* name;
    daemon::OfferAmounts amounts;
    daemon::OfferShares shares;
    std::optional<daemon::ActiveLease> lease;
    std::optional<std::uint32_t> idle, idle_cores;
    std::optional<std::uint64_t> vram, ram;
    std::uint64_t store;
  };
  constexpr std::uint64_t kGiB = 1ULL << 30;
  const daemon::OfferAmounts eligible{.eligible = true,
                                      .accelerators = 2,
                                      .free_vram_bytes = std::nullopt,
                                      .idle_cores = 8,
                                      .memory_available_bytes = 16 * kGiB,
                                      .free_store_bytes = 0};
  auto with = [](daemon::OfferAmounts amounts, auto change) {
    change(amounts);
    return amounts;
  };
  const daemon::ActiveLease lease{.kind_label = "batch",
                                  .assignment_id = kNode,
                                  .memory_bytes = 1,
                                  .storage_bytes = 5,
                                  .accelerator_memory_bytes = 0,
                                  .cpu_logical_cores = 4,
                                  .accelerator_count = 0};
  const std::vector<Case> cases = {
      {"whole shares", eligible, {}, std::nullopt, 2, 8, std::nullopt, 16 * kGiB, 0},
      {"half of three accelerators, no memory share",
       with(eligible, [](auto& a) { a.accelerators = 3; }),
       {.gpu = 50, .cpu = 100, .ram = 0, .disk = 100}, std::nullopt, 1, 8, std::nullopt, 0, 0},
      {"withheld: known amounts 0, unknown still null",
       with(eligible, [](auto& a) { a.eligible = false; a.free_store_bytes = 9; }), {},
       std::nullopt, 0, 0, std::nullopt, 0, 0},
      {"lease reserves more cores than are idle",
       with(eligible, [](auto& a) { a.idle_cores = 3; a.free_store_bytes = 4; }), {}, lease, 2, 0,
       std::nullopt, 16 * kGiB - 1, 0},
      {"overflowing product saturates",
       with(eligible, [](auto& a) { a.memory_available_bytes = ~0ULL; }), {}, std::nullopt, 2, 8,
       std::nullopt, ~0ULL / 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto offer = daemon::build_offer(c.amounts, c.shares, c.lease, "2026-12-14T10:00:00Z");
    EXPECT_EQ(offer.eligible, c.amounts.eligible);
    EXPECT_EQ(offer.categories.gpu.idle, c.idle);
    EXPECT_EQ(offer.categories.gpu.free_vram_bytes, c.vram);
    EXPECT_EQ(offer.categories.cpu.idle_cores, c.idle_cores);
    EXPECT_EQ(offer.categories.ram.free_bytes, c.ram);
    EXPECT_EQ(offer.categories.store.free_sealed_bytes, c.store);
    EXPECT_EQ(offer.leases.size(), c.lease ? 1U : 0U);
  }
}

}  // namespace
