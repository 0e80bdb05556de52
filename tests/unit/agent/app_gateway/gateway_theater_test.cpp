#include "agent/app_gateway/gateway_theater.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "agent/control/control_directories.hpp"
#include "agent/theater/handoff_broker.hpp"
#include "agent_core/protocol/actor_records.hpp"
#include "support/gateway_route_bed.hpp"
#include "theater_policy/file_store.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace handoff = theater_handoff;
using kelvo_support::Uuid;

const Uuid kTheaterRequest = *Uuid::parse("7b00aa11-0000-4000-8000-000000000009");
const Uuid kTheaterDevice = *Uuid::parse("5d000000-0000-4000-8000-0000000000d1");
const bj::object kTheaterReview{{"schemaVersion", "kelvo.theater-handoff-review/1"},
                                {"cardSha256", "sha256:" + std::string(64, 'c')}};

// Answers what the test sets and records what the routes forwarded.
class RecordingBroker final : public handoff::TheaterHandoffBroker {
 public:
  handoff::Answer<handoff::OperationStatus> status_answer =
      handoff::OperationStatus{.status = "uploading", .request_id = kTheaterRequest};
  handoff::Answer<void> revoke_answer;
  handoff::Answer<bj::object> prepare_answer = kTheaterReview;
  handoff::Answer<bj::object> finish_answer = bj::object{
      {"schemaVersion", "kelvo.theater-handoff-finish-response/1"},
      {"status", "ticket-ready"},
      {"requestId", kTheaterRequest.to_string()},
      {"recipientDeviceId", kTheaterDevice.to_string()},
      {"threadId", "0e000000-0000-4000-8000-000000000001"},
      {"note", bj::object{{"schemaVersion", "kelvo.theater-handoff-note/1"}, {"link", "L"}}}};

  std::vector<std::string> calls;
  std::optional<handoff::PrepareRequest> prepared;
  std::string uploaded;
  std::uint64_t uploaded_at = 0;

  handoff::Answer<handoff::OperationStatus> status(const std::optional<Uuid>&) override {
    calls.push_back("status");
    return status_answer;
  }
  handoff::Answer<bj::object> owner_review(const Uuid&) override { return kTheaterReview; }
  handoff::Answer<handoff::OperationStatus> approve(const handoff::ApproveRequest&,
                                                    const Uuid&) override {
    return status_answer;
  }
  handoff::Answer<void> revoke(const std::optional<Uuid>&, const Uuid& request_id) override {
    calls.push_back("revoke " + request_id.to_string());
    return revoke_answer;
  }
  handoff::Answer<bj::object> prepare(const Uuid&, const handoff::PrepareRequest& request) override {
    calls.push_back("prepare");
    prepared = request;
    return prepare_answer;
  }
  handoff::Answer<handoff::UploadProgress> upload(const Uuid&, const Uuid& request_id,
                                                  std::uint64_t offset,
                                                  std::span<const std::uint8_t> bytes) override {
    calls.push_back("upload");
    uploaded.assign(bytes.begin(), bytes.end());
    uploaded_at = offset;
    return handoff::UploadProgress{request_id, offset + bytes.size(), 100};
  }
  handoff::Answer<bj::object> finish(const Uuid&, const handoff::FinishRequest&) override {
    calls.push_back("finish");
    return finish_answer;
  }
  handoff::Answer<void> invalidate_queued_note(const Uuid&, const Uuid& request_id) override {
    calls.push_back("invalidate " + request_id.to_string());
    return {};
  }
  handoff::Answer<handoff::RedeemReceipt> redeem(std::string_view,
                                                 const handoff::RedeemRequest&) override {
    return std::unexpected("unused");
  }
  handoff::Answer<handoff::LeaseChunk> read(const handoff::ReadLeaseRequest&) override {
    return std::unexpected("unused");
  }
};

struct TheaterBed : kelvo_test::GatewayRouteBed {
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  std::string token = connect({"jobs", "llm"}).token;

  TheaterBed() {
    state->set_theater_handoff(broker);
    state->set_agent_directory({{.node_id = kTheaterDevice, .handles = {}, .named_at = "t"}});
  }
  std::string handoff(std::string_view rest) {
    return "/v1/app/theater/handoff/" + std::string(rest);
  }
  std::string request_path(std::string_view tail = {}) {
    return handoff(kTheaterRequest.to_string()) + std::string(tail);
  }
};

std::string prepare_body(std::string_view device) {
  return R"({"schemaVersion":"kelvo.theater-handoff-prepare/1","fileSha256":"sha256:)" +
         std::string(64, 'a') + R"(","sizeBytes":100,"mime":"video/mp4","destinationDeviceId":)" +
         std::string(device) +
         R"(,"destinationLabel":"mine","threadId":"0e000000-0000-4000-8000-0000000000ff",)"
         R"("sourceClock":{"state":"opened","timeMs":0,"width":1,"height":1,)"
         R"("fileGenerationId":"g"}})";
}

std::string finish_body(const Uuid& request_id) {
  return R"({"schemaVersion":"kelvo.theater-handoff-finish/1","requestId":")" +
         request_id.to_string() + R"(","fileSha256":"sha256:)" + std::string(64, 'a') +
         R"(","sizeBytes":100,"mime":"video/mp4","sourceClock":{"state":"opened","timeMs":0,)"
         R"("width":1,"height":1,"fileGenerationId":"g"}})";
}

// Every refusal the hand-off routes make before the broker acts, with the broker untouched.
TEST(GatewayTheater, HandoffRefusalsComeInTheirOrderAndLeaveTheBrokerAlone) {
  TheaterBed bed;
  const auto id = kTheaterRequest.to_string();
  struct Case {
    std::string method, target;
    bool with_token;
    std::optional<std::string> body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases{
      {"POST", bed.handoff("prepare?x=1"), false, std::nullopt, 401, "app_token_required"},
      {"POST", bed.handoff("prepare?x=1"), true, std::nullopt, 404, "theater_route_missing"},
      {"PATCH", bed.request_path(), true, std::nullopt, 404, "theater_route_missing"},
      {"GET", bed.handoff(""), true, std::nullopt, 404, "theater_route_missing"},
      {"GET", bed.request_path("?a"), true, std::nullopt, 404, "theater_route_missing"},
      {"GET", bed.handoff("not-a-uuid"), true, std::nullopt, 400, "theater_handoff_id_invalid"},
      {"PUT", bed.request_path("/chunk"), true, "x", 400, "theater_handoff_offset_invalid"},
      {"PUT", bed.request_path("/chunk?offset="), true, "x", 400,
       "theater_handoff_offset_invalid"},
      {"PUT", bed.request_path("/chunk?offset=+1"), true, "x", 400,
       "theater_handoff_offset_invalid"},
      {"PUT", bed.request_path("/chunk?offset=18446744073709551616"), true, "x", 400,
       "theater_handoff_offset_invalid"},
      {"PUT", bed.request_path("/chunk?offset=1&x=2"), true, "x", 400,
       "theater_handoff_offset_invalid"},
      {"PUT", bed.request_path("/chunk?offset=0"), true, std::string(65'537, 'x'), 413,
       "app_body_too_large"},
      {"POST", bed.handoff("prepare"), true, "{", 400, "app_body_not_json"},
      {"POST", bed.handoff("prepare"), true, "[]", 400, "theater_handoff_body_invalid"},
      {"POST", bed.handoff("prepare"), true, prepare_body("7"), 400,
       "theater_destination_invalid"},
      {"POST", bed.handoff("prepare"), true, prepare_body(R"("nope")"), 400,
       "theater_destination_invalid"},
      {"POST", bed.handoff("prepare"), true,
       prepare_body(R"(")" + kTheaterRequest.to_string() + R"(")"), 403,
       "theater_destination_unavailable"},
      {"POST", bed.handoff("prepare"), true,
       R"({"destinationDeviceId":")" + kTheaterDevice.to_string() + R"("})", 400,
       "theater_handoff_body_invalid"},
      {"POST", bed.request_path("/finish"), true, finish_body(kTheaterDevice), 400,
       "theater_handoff_id_invalid"},
      {"POST", bed.request_path("/finish"), true, R"({"requestId":")" + id + R"("})", 400,
       "theater_handoff_body_invalid"},
  };
  for (const auto& c : cases) {
    const auto reply = bed.send(c.method, c.target, c.with_token ? bed.token : "", c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.code(), c.code) << c.method << " " << c.target;
  }
  EXPECT_TRUE(bed.broker->calls.empty());

  // A hand-off without a broker, or with app connections off, is refused whatever the path.
  bed.state->clear_theater_handoff(bed.broker);
  EXPECT_EQ(bed.send("GET", bed.handoff("a/b/c"), bed.token).code(), "theater_gateway_disabled");
  bed.write_policy(R"(,"appConnections":false)");
  EXPECT_EQ(bed.send("GET", bed.request_path(), bed.token).code(), "app_connections_disabled");
}

TEST(GatewayTheater, TheBrokersAnswersAndRefusalsPassThrough) {
  TheaterBed bed;
  const auto device = R"(")" + kTheaterDevice.to_string() + R"(")";
  const auto prepared = bed.send("POST", bed.handoff("prepare"), bed.token, prepare_body(device));
  ASSERT_EQ(prepared.status, 200) << bj::serialize(prepared.body);
  EXPECT_EQ(prepared.body.at("review"), kTheaterReview);
  // The label and thread are the gateway's, never what the app sent.
  ASSERT_TRUE(bed.broker->prepared);
  EXPECT_EQ(bed.broker->prepared->destination_label, "Device " + kTheaterDevice.to_string());
  EXPECT_NE(bed.broker->prepared->thread_id.to_string(), "0e000000-0000-4000-8000-0000000000ff");

  const auto chunk = bed.send("PUT", bed.request_path("/chunk?offset=7"), bed.token, "bytes");
  ASSERT_EQ(chunk.status, 200) << bj::serialize(chunk.body);
  EXPECT_EQ(bed.broker->uploaded, "bytes");
  EXPECT_EQ(bed.broker->uploaded_at, 7U);
  EXPECT_EQ(chunk.body.at("progress").at("nextOffset"), 12);
  EXPECT_EQ(bed.send("PUT", bed.request_path("/chunk?offset=0"), bed.token,
                     std::string(65'536, 'x'))
                .status,
            200);

  EXPECT_EQ(bed.send("GET", bed.request_path(), bed.token).body.at("operation").at("status"),
            "uploading");
  bed.broker->status_answer = handoff::OperationStatus{.status = "idle"};
  EXPECT_EQ(bed.send("GET", bed.request_path(), bed.token).code(), "theater_handoff_stale");
  bed.broker->status_answer = std::unexpected("theater_handoff_wrong_app");
  const auto wrong = bed.send("GET", bed.request_path(), bed.token);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.code(), "theater_handoff_wrong_app");

  EXPECT_EQ(bed.send("DELETE", bed.request_path(), bed.token).body.at("revoked"), true);
  bed.broker->revoke_answer = std::unexpected("theater_handoff_stale");
  EXPECT_EQ(bed.send("DELETE", bed.request_path(), bed.token).status, 403);
  bed.broker->prepare_answer = std::unexpected("theater_handoff_busy");
  EXPECT_EQ(bed.send("POST", bed.handoff("prepare"), bed.token, prepare_body(device)).code(),
            "theater_handoff_busy");
}

// With no message plane the note is not queued, so the queue never fills and finishes keep
// working; with one, a full queue retires the hand-off before the app hears of it.
TEST(GatewayTheater, FinishQueuesTheNoteOnlyWhereAMessagePlaneDrainsIt) {
  TheaterBed bed;
  const auto finish = [&] {
    return bed.send("POST", bed.request_path("/finish"), bed.token, finish_body(kTheaterRequest));
  };
  for (int i = 0; i < 40; ++i) {
    const auto done = finish();
    ASSERT_EQ(done.status, 200) << i << bj::serialize(done.body);
    EXPECT_EQ(done.body.at("messageStatus"), "not-queued");
    EXPECT_EQ(done.body.at("handoff"), *bed.broker->finish_answer);
  }
  EXPECT_TRUE(bed.state->pending_message_sends().empty());

  bed.state->set_message_plane_running(true);
  const auto queued = finish();
  ASSERT_EQ(queued.status, 200);
  EXPECT_EQ(queued.body.at("messageStatus"), "queued");
  const auto sends = bed.state->pending_message_sends();
  ASSERT_EQ(sends.size(), 1U);
  EXPECT_EQ(bj::parse(sends[0].text), bed.broker->finish_answer->at("note"));
  EXPECT_EQ(sends[0].recipient_device_id, kTheaterDevice);
  EXPECT_TRUE(sends[0].attachments.empty());
  while (bed.state->queue_message_send(control::PendingSend{})) {
  }
  bed.broker->calls.clear();
  const auto full = finish();
  EXPECT_EQ(full.status, 403);
  EXPECT_EQ(full.code(), "theater_handoff_note_queue_full");
  EXPECT_EQ(bed.broker->calls, (std::vector<std::string>{
                                   "finish", "invalidate " + kTheaterRequest.to_string()}));

  bed.broker->finish_answer->erase("note");
  EXPECT_EQ(finish().code(), "theater_handoff_note_invalid");
}

TEST(GatewayTheater, CapabilitiesNeedBothScopesAndReadTheOwnersStore) {
  TheaterBed bed;
  const std::string capabilities = "/v1/app/theater/capabilities";
  RequestHead head;
  head.method = "GET";
  head.path = capabilities;
  head.authorization = "Bearer " + bed.token;
  const auto invalid = [&](const std::function<void(RequestHead&)>& change) {
    auto changed = head;
    change(changed);
    return bed.send_head(changed).code();
  };
  for (const auto& change : std::vector<std::function<void(RequestHead&)>>{
           [](RequestHead& h) { h.method = "POST"; },
           [](RequestHead& h) { h.query = ""; },
           [](RequestHead& h) { h.content_length = 1; },
           [](RequestHead& h) { h.framing_ok = false; },
           [](RequestHead& h) { h.path = "//v1/app/theater/capabilities"; }}) {
    EXPECT_EQ(invalid(change), "theater_capabilities_invalid_request");
  }
  EXPECT_EQ(invalid([](RequestHead& h) { h.content_length = 0; }),
            "theater_policy_unavailable");

  const auto llm_only = bed.connect({"llm"}).token;
  for (const auto& target : {capabilities, std::string("/v1/app/theater/media/x")}) {
    const auto refused = bed.send("GET", target, llm_only);
    EXPECT_EQ(refused.status, 403) << target;
    EXPECT_EQ(refused.code(), "app_scope_missing") << target;
    EXPECT_EQ(refused.cause(), "(none)") << target;
  }
  EXPECT_EQ(bed.send("GET", bed.request_path(), llm_only).status, 200);
  EXPECT_EQ(bed.send("PUT", "/v1/app/theater/media", bed.token).code(),
            "theater_media_unavailable");
  EXPECT_EQ(bed.send("GET", capabilities, "").code(), "app_token_required");

  // A store without a record: every feature off and unavailable.
  const auto store = bed.root.path() / "theater";
  bed.context.theater_policy_path = store;
  const auto missing = bed.send("GET", capabilities, bed.token);
  ASSERT_EQ(missing.status, 200) << bj::serialize(missing.body);
  const auto& view = missing.body.at("capabilities");
  EXPECT_EQ(view.at("schemaVersion"), "kelvo.theater-capabilities/1");
  EXPECT_EQ(view.at("policyState"), "missing");
  EXPECT_EQ(view.at("decisions").at("rooms"),
            (bj::object{{"configured", false}, {"available", false},
                        {"code", "theater_rooms_disabled"}}));

  fs::create_directory(store);
  fs::permissions(store, fs::perms::owner_all, fs::perm_options::replace);
  const kelvo_theater_policy::FileStore owner(store);
  kelvo_theater_policy::PolicyInput chosen;
  chosen.microphone_allowed = true;
  chosen.daily_generation_micro_credits = 5;
  const auto seen = owner.read();
  ASSERT_TRUE(seen);
  const auto preview = owner.preview(seen->version, chosen);
  ASSERT_TRUE(preview) << preview.error().message;
  ASSERT_TRUE(owner.commit(seen->version, chosen, preview->card.sha256, true));
  const auto configured = bed.send("GET", capabilities, bed.token);
  ASSERT_EQ(configured.status, 200) << bj::serialize(configured.body);
  const auto& decisions = configured.body.at("capabilities").at("decisions");
  EXPECT_EQ(configured.body.at("capabilities").at("policyState"), "configured");
  EXPECT_EQ(decisions.at("microphone").at("code"), "theater_microphone_runtime_unavailable");
  EXPECT_EQ(decisions.at("budget").at("configured"), true);
  EXPECT_EQ(decisions.at("generators").at("code"), "theater_generators_disabled");
  EXPECT_EQ(decisions.at("microphone").at("available"), false);

  fs::permissions(store, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
  const auto unsafe = bed.send("GET", capabilities, bed.token);
  EXPECT_EQ(unsafe.status, 503);
  EXPECT_EQ(unsafe.code(), "theater_policy_unsafe_path");
  EXPECT_EQ(theater_policy_refusal("theater_policy_io").body.at("code"),
            "theater_policy_unavailable");
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
