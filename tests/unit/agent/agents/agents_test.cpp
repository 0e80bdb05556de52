#include "agent/agents/agents.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agents/messages.hpp"
#include "agent/control/control.hpp"
#include "agent/control/control_directories.hpp"
#include "agent_core/message/message.hpp"
#include "agent_core/seal/seal.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/slurp.hpp"
#include "support/temp_dir.hpp"
#include "support/writer_lock.hpp"

namespace kelvo_agent::agents {
namespace {

namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using kelvo_support::Timestamp;
using kelvo_support::Uuid;

Uuid id(std::string_view text) { return *Uuid::parse(text); }
const Uuid kOwn = id("3f2a09c1-0000-4000-8000-000000000001");
const Uuid kPeer = id("7b00aa11-0000-4000-8000-000000000002");
const Uuid kTwin = id("7b00aa11-ffff-4000-8000-000000000003");

using kelvo_test::slurp;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 0777;
}

struct Bed {
  kelvo_test::TempDir dir;
  std::shared_ptr<control::ControlState> state;
  std::filesystem::path policy;

  Bed() {
    control::ControlStateOptions options;
    options.node_id = kOwn;
    options.state_dir = dir.path() / "state";
    // A run that straddled a wall-clock minute would see the send window refill midway.
    options.clock.utc = [] { return *Timestamp::parse_rfc3339("2026-05-06T07:08:09Z"); };
    state = control::ControlState::create(std::move(options));
    policy = dir.path() / "policy.json";
  }

  bj::object call(std::string_view verb, std::string_view body_json = "") {
    std::optional<AgentsBody> body;
    if (!body_json.empty()) body = kelvo_support::json::read<AgentsBody>(body_json).value();
    return respond(verb, body, *state, policy);
  }
  void write_policy(bool send, std::string_view inbound) {
    dir.write("policy.json",
              R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
              R"("onlyOnAc":false,"minBatteryPercent":0,"agentMessagingSend":)" +
                  std::string(send ? "true" : "false") + R"(,"agentMessagingInbound":")" +
                  std::string(inbound) + R"("})");
  }
};

std::string code_of(const bj::object& answer) {
  if (answer.at("status") == "ok") return "ok";
  std::string text(answer.at("code").as_string());
  if (const auto* cause = answer.if_contains("cause")) text += " | " + std::string(cause->as_string());
  return text;
}

TEST(AgentRegistry, ReadsNeverFailAndWritesReplaceWholeInPrivateFiles) {
  kelvo_test::TempDir dir;
  EXPECT_TRUE(read_registry(dir.path()).doors.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agents"));

  dir.write("agents/registry.json",
            R"({"schemaVersion":"kelvo.agent-registry/1","doors":[{"handle":"a","doorKind":"app",)"
            R"("acceptsMessages":true,"registeredAt":"2026-01-01T00:00:00Z"}]})");
  auto registry = read_registry(dir.path());
  ASSERT_EQ(registry.doors.size(), 1U);
  EXPECT_TRUE(registry.doors[0].accepts_from.empty());
  ASSERT_TRUE(write_registry(dir.path(), registry));
  EXPECT_EQ(mode_of(dir.path() / "agents"), 0700U);
  EXPECT_EQ(mode_of(dir.path() / "agents/registry.json"), 0600U);
  const auto written = slurp(dir.path() / "agents/registry.json");
  EXPECT_NE(written.find("\"acceptsFrom\": []"), std::string::npos);
  EXPECT_NE(written.back(), '\n');
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agents/registry.next"));

  for (const auto* broken :
       {R"({"schemaVersion":"kelvo.agent-registry/2","doors":[]})",
        R"({"schemaVersion":"kelvo.agent-registry/1","doors":[{"handle":"a","doorKind":"app",)"
        R"("acceptsMessages":true,"registeredAt":"x","extra":1}]})",
        "not json"}) {
    dir.write("agents/registry.json", broken);
    EXPECT_TRUE(read_registry(dir.path()).doors.empty()) << broken;
  }
}

TEST(AgentRegistry, AddressesPairKeysAndDirectoryResolution) {
  EXPECT_EQ(agent_address("a", id("00000000-0000-4000-8000-000000000000")), "a@00000000");
  const auto parsed = parse_address("notes@3F2A09C1");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->handle, "notes");
  EXPECT_EQ(parsed->device_prefix, "3f2a09c1");
  for (const auto* bad : {"notes@3f2a09c", "notes@3f2a09c1x", "Notes@3f2a09c1", "a@b@3f2a09c1",
                          "notes3f2a09c1", "notes@3f2a09cg"}) {
    EXPECT_FALSE(parse_address(bad)) << bad;
  }
  EXPECT_EQ(pair_key(kOwn, kPeer), pair_key(kPeer, kOwn));
  EXPECT_EQ(pair_key(kPeer, kOwn), kOwn.to_string() + ":" + kPeer.to_string());

  const std::vector<protocol::AgentDirectoryEntry> both = {{kPeer, {"notes"}, "t"},
                                                           {kTwin, {"notes"}, "t"}};
  EXPECT_EQ(resolve_directory_device(both, "notes", "7b00aa11").error(),
            "more than one device in this pool answers to that address; name the device");
  const std::vector<protocol::AgentDirectoryEntry> one = {{kPeer, {"notes"}, "t"},
                                                          {kTwin, {"other"}, "t"}};
  EXPECT_EQ(resolve_directory_device(one, "notes", "7b00aa11").value(), kPeer);
  EXPECT_EQ(resolve_directory_device(one, "nobody", "7b00aa11").error(),
            "no device in this pool's directory answers to that address");
}

TEST(AgentsVerbs, RegisterReplacesDoorsAndKeepsAtMostSixteen) {
  Bed bed;
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"", "agents_register_body_required"},
      {"{}", "agent_handle_required"},
      {R"({"handle":"Bad"})",
       "agent_handle_invalid | a handle is 1 through 64 characters of lowercase letters, digits, "
       "- and _"},
      {R"({"handle":"telegram"})",
       "agent_handle_reserved | this handle is the Telegram bridge's own door"},
      {R"({"handle":"a","doorKind":"pipe"})", "agent_door_kind_unknown | a door is socket or app"},
      {R"({"handle":"a","acceptsFrom":["ok","No"]})", "agent_allow_from_invalid"},
  };
  for (const auto& [body, code] : refusals) {
    EXPECT_EQ(code_of(bed.call("agents-register", body)), code) << body;
  }
  EXPECT_FALSE(std::filesystem::exists(bed.state->state_dir() / "agents"));

  const auto first = bed.call("agents-register", R"({"handle":"notes","acceptsMessages":true})");
  EXPECT_EQ(first.at("address"), "notes@3f2a09c1");
  EXPECT_EQ(first.at("handleVerified"), false);
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(code_of(bed.call("agents-register", R"({"handle":"d)" + std::to_string(i) + R"("})")),
              "ok");
  }
  EXPECT_EQ(code_of(bed.call("agents-register", R"({"handle":"notes","doorKind":"app"})")), "ok");
  const auto doors = read_registry(bed.state->state_dir()).doors;
  ASSERT_EQ(doors.size(), 16U);
  EXPECT_EQ(doors.back().handle, "notes");
  EXPECT_EQ(doors.back().door_kind, "app");
  EXPECT_EQ(code_of(bed.call("agents-register", R"({"handle":"one-more"})")),
            "agent_doors_full | this device already holds the most doors it will register");
  EXPECT_EQ(code_of(bed.call("agents-nope")), "unsupported_verb");
}

// Another writer of the registry whose write the disk never gives back holds the verb only for
// its caller's bound: it is told busy, naming the file and the wait, and changes nothing; once
// the holder lets go the same ask goes through.
TEST(AgentsVerbs, RegisterBehindAWriterThatDoesNotLetGoIsRefusedInTime) {
  Bed bed;
  const auto registry = bed.state->state_dir() / "agents" / "registry.json";
  std::promise<void> taken;
  std::promise<void> release;
  std::thread holder([&] {
    const auto held = kelvo_support::writer_lock::hold(registry);
    taken.set_value();
    release.get_future().wait_for(std::chrono::seconds(60));
  });
  taken.get_future().wait();
  std::optional<kelvo_support::writer_lock::CallerBound> bound;
  bound.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  const auto refused = bed.call("agents-register", R"({"handle":"notes"})");
  bound.reset();
  release.set_value();
  holder.join();
  EXPECT_TRUE(code_of(refused).starts_with(
      "agent_registry_busy | " + registry.string() +
      ": busy: another writer of this process was still at work on it after "))
      << code_of(refused);
  EXPECT_FALSE(std::filesystem::exists(registry));
  EXPECT_EQ(code_of(bed.call("agents-register", R"({"handle":"notes"})")), "ok");
}

TEST(AgentsVerbs, ListShowsHereElsewhereAndTheSwitches) {
  Bed bed;
  bed.call("agents-register", R"({"handle":"notes","acceptsMessages":true})");
  bed.state->set_agent_directory({{kPeer, {"mail", "cal"}, "2026-01-02T00:00:00Z"}});
  auto listed = bed.call("agents-list");
  EXPECT_EQ(listed.at("sendAllowed"), false);
  EXPECT_EQ(listed.at("inbound"), "off");
  EXPECT_EQ(listed.at("here").as_array().at(0).at("address"), "notes@3f2a09c1");
  const auto& elsewhere = listed.at("elsewhere").as_array();
  ASSERT_EQ(elsewhere.size(), 2U);
  EXPECT_EQ(elsewhere[1].at("address"), "cal@7b00aa11");
  EXPECT_EQ(elsewhere[1].at("deviceId").as_string(), kPeer.to_string());
  bed.write_policy(true, "my-devices");
  listed = bed.call("agents-list");
  EXPECT_EQ(listed.at("sendAllowed"), true);
  EXPECT_EQ(listed.at("inbound"), "my-devices");
  EXPECT_EQ(published_handles(bed.state->state_dir(), bed.policy),
            std::vector<std::string>{"notes"});
  bed.write_policy(true, "off");
  EXPECT_EQ(published_handles(bed.state->state_dir(), bed.policy), std::nullopt);
}

TEST(AgentsVerbs, SendChecksInOrderAndNeverQueuesWithoutAMessagePlane) {
  Bed bed;
  const auto text = bed.dir.write("text.txt", "hello");
  EXPECT_EQ(code_of(bed.call("agents-send", R"({"handle":"notes"})")).substr(0, 19),
            "agent_scope_missing");
  bed.write_policy(false, "off");
  EXPECT_EQ(code_of(bed.call("agents-send", "{}")),
            "agent_scope_missing | this machine has not consented to let its agents message "
            "other machines");
  bed.write_policy(true, "off");
  bed.call("agents-register", R"({"handle":"notes"})");
  bed.state->set_agent_directory({{kPeer, {"mail"}, "t"}, {kTwin, {"mail"}, "t"}});
  const std::string path = R"(,"textPath":")" + text.string() + R"(")";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "agents_send_body_required"},
      {"{}", "agent_handle_required"},
      {R"({"handle":"ghost"})",
       "agent_unknown | no door on this device holds that handle; register it first"},
      {R"({"handle":"notes"})", "agent_address_required"},
      {R"({"handle":"notes","to":"mail"})",
       "agent_unknown | an address is <handle>@<eight hex of a device>"},
      {R"({"handle":"notes","to":"mail@7b00aa11"})",
       "agent_address_ambiguous | more than one device in this pool answers to that address; "
       "name the device"},
      {R"({"handle":"notes","to":"cal@7b00aa11"})",
       "agent_unknown | no device in this pool's directory answers to that address"},
      {R"({"handle":"notes","to":"mail@7b00aa11","recipientDeviceId":")" + kOwn.to_string() +
           R"("})",
       "agent_unknown | the address and the device named do not agree"},
      {R"({"handle":"notes","to":"mail@3f2a09c1","recipientDeviceId":")" + kOwn.to_string() +
           R"("})",
       "agent_recipient_is_this_device"},
      {R"({"handle":"notes","to":"mail@7b00aa11","recipientDeviceId":")" + kPeer.to_string() +
           R"("})",
       "messages_text_required"},
      {R"({"handle":"notes","to":"mail@7b00aa11","recipientDeviceId":")" + kPeer.to_string() +
           R"(","textPath":"relative.txt"})",
       "messages_path_must_be_absolute"},
      {R"({"handle":"notes","to":"mail@7b00aa11","recipientDeviceId":")" + kPeer.to_string() +
           R"(")" + path + "}",
       "messages_plane_unavailable | this build has no message plane: the daemon's sealing pass "
       "is part of the LAN and mesh feature, and is unix-only"},
  };
  for (const auto& [body, code] : cases) EXPECT_EQ(code_of(bed.call("agents-send", body)), code) << body;
  EXPECT_TRUE(bed.state->pending_message_sends().empty());

  // The window admitted two sends above; 28 more fill it, and an admission stays spent.
  const std::string full = R"({"handle":"notes","to":"mail@7b00aa11","recipientDeviceId":")" +
                           kPeer.to_string() + R"(")" + path + "}";
  for (int i = 0; i < 28; ++i) bed.call("agents-send", full);
  EXPECT_EQ(code_of(bed.call("agents-send", full)),
            "agent_rate_limited | this pair has spent its messages for this minute; it refills "
            "at the next one");
}

// One "in" record for `handle`, its body sealed under `key` the way a sender binds it.
std::string sealed_record(const Uuid& thread, std::uint64_t sequence, std::string_view handle,
                          std::span<const std::uint8_t> key) {
  namespace seal = kelvo_agent_core::seal;
  const std::string body = R"({"schemaVersion":"kelvo.message-body/2","threadId":")" +
                           thread.to_string() + R"(","senderDeviceId":")" + kPeer.to_string() +
                           R"(","sequence":)" + std::to_string(sequence) +
                           R"(,"sentAt":"t","text":"hi )" + std::string(handle) + R"("})";
  const auto aad = kelvo_agent_core::message::message_aad(kPeer, sequence);
  const auto sealed = seal::seal_bytes(seal::SealKey::from_bytes(key).value(),
                                       kelvo_support::crypto::bytes_of(aad),
                                       kelvo_support::crypto::bytes_of(body))
                          .value();
  return R"({"schemaVersion":"r","threadId":")" + thread.to_string() + R"(","senderDeviceId":")" +
         kPeer.to_string() + R"(","recipientDeviceId":")" + kOwn.to_string() +
         R"(","sequence":)" + std::to_string(sequence) +
         R"(,"direction":"in","recordedAt":"2026-01-01T00:00:00Z","senderHandle":"mail",)" +
         R"("recipientHandle":")" + std::string(handle) +
         R"(","envelope":{"schemaVersion":"kelvo.message-envelope/1","senderDeviceId":")" +
         kPeer.to_string() + R"(","sequence":)" + std::to_string(sequence) +
         R"(,"nonceBase64":")" + kelvo_support::base64::encode_standard(sealed.nonce) +
         R"(","ciphertextBase64":")" + kelvo_support::base64::encode_standard(sealed.ciphertext) +
         R"("}})" + "\n";
}

TEST(AgentsVerbs, ReceiveOpensThreadsWithAKeyAndAsksForTheOthers) {
  Bed bed;
  const std::vector<std::uint8_t> key(32, 7);
  const auto open = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
  const auto locked = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");
  const auto elsewhere = *Uuid::parse("cccccccc-0000-4000-8000-000000000003");
  bed.dir.write("state/messages/" + open.to_string() + ".jsonl",
                sealed_record(open, 1, "notes", key) + sealed_record(open, 2, "notes", key));
  bed.dir.write("state/messages/" + locked.to_string() + ".jsonl",
                sealed_record(locked, 1, "notes", key));
  bed.dir.write("state/messages/" + elsewhere.to_string() + ".jsonl",
                sealed_record(elsewhere, 1, "other", key));
  bed.state->set_thread_key(open, key);
  bed.state->mark_thread_read(open, 1);

  const auto received = bed.call("agents-receive", R"({"handle":"notes","limit":0})");
  const auto& waiting = received.at("waiting").as_array();
  ASSERT_EQ(waiting.size(), 2U) << bj::serialize(received);
  for (const auto& item : waiting) {
    if (item.at("threadId").as_string() == open.to_string()) {
      const auto& shown = item.at("messages").as_array();
      ASSERT_EQ(shown.size(), 1U);
      EXPECT_EQ(shown[0].at("text"), "hi notes");
      EXPECT_EQ(shown[0].at("sequence"), 2);
      EXPECT_EQ(shown[0].at("read"), false);
    } else {
      EXPECT_EQ(item.at("threadId").as_string(), locked.to_string());
      EXPECT_EQ(item.at("waitingForKeyringAuthorization"), true);
    }
  }
  EXPECT_EQ(received.at("stagedUnopened"), 0);
  const auto after = bed.call("agents-receive", R"({"handle":"notes","after":1})");
  EXPECT_EQ(after.at("waiting").as_array().size(), 1U);
  const auto threads = bed.call("agents-threads", R"({"handle":"other"})");
  EXPECT_EQ(threads.at("threads").as_array().size(), 1U);
  EXPECT_EQ(code_of(bed.call("agents-threads")), "agent_handle_required");
}

}  // namespace
}  // namespace kelvo_agent::agents
