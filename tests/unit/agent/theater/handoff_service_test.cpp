#include "agent/theater/handoff_service.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/private_file.hpp"
#include "support/temp_dir.hpp"
#include "theater_policy/file_store.hpp"

namespace kelvo_agent::theater_handoff {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace policy = kelvo_theater_policy;
using kelvo_support::Uuid;

constexpr std::string_view kOrigin = "http://127.0.0.2:8123";
const Uuid kApp = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kOtherApp = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");
const Uuid kDevice = *Uuid::parse("dddddddd-0000-4000-8000-000000000003");
const Uuid kThread = *Uuid::parse("eeeeeeee-0000-4000-8000-000000000004");

std::string digest_of(std::string_view bytes) {
  return "sha256:" + kelvo_support::hex::encode(
                         kelvo_support::crypto::sha256(kelvo_support::crypto::bytes_of(bytes)));
}

std::span<const std::uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A broker over a private state directory and a permission store, with a clock and a gate the
// test turns by hand.
struct Bed {
  kelvo_test::TempDir root;
  fs::path storage = root.path() / "state" / "theater-handoff";
  fs::path policy_dir = root.path() / "config" / "theater";
  std::uint64_t now = 0;
  std::optional<std::string> gate_refusal;
  std::shared_ptr<TheaterHandoffBroker> broker;
  std::string media = std::string(70'000, 'm') + "tail";

  Bed() {
    fs::create_directory(root.path() / "state");
    fs::permissions(root.path() / "state", fs::perms::owner_all, fs::perm_options::replace);
    auto opened =
        open_broker(BrokerOptions{.storage_directory = storage,
                                  .policy_directory = policy_dir,
                                  .gateway_origin = std::string(kOrigin),
                                  .gate = [this](const Uuid&, const Uuid&) { return gate_refusal; },
                                  .clock = [this] { return now; }});
    if (!opened) throw std::runtime_error(opened.error());
    broker = *opened;
  }

  PrepareRequest prepare_request(std::string label = "Living room") const {
    return PrepareRequest{.schema_version = std::string(kPrepareTag),
                          .file_sha256 = digest_of(media),
                          .size_bytes = media.size(),
                          .mime = "video/mp4",
                          .destination_device_id = kDevice,
                          .destination_label = std::move(label),
                          .thread_id = kThread,
                          .source_clock = {PlaybackState::Playing, 1500, 1920, 1080, "gen-1"}};
  }

  // Prepared and approved; answers the request id.
  Uuid approved(std::string label = "Living room") {
    auto card = broker->prepare(kApp, prepare_request(std::move(label)));
    EXPECT_TRUE(card) << card.error();
    const auto id = *Uuid::parse(card->at("requestId").as_string());
    auto status = broker->approve(
        ApproveRequest{.card_sha256 = std::string(card->at("cardSha256").as_string()),
                       .request_id = id,
                       .acknowledged = true},
        kApp);
    EXPECT_TRUE(status) << status.error();
    return id;
  }

  void upload_all(const Uuid& id) {
    for (std::size_t at = 0; at < media.size(); at += kMaxChunkBytes) {
      const auto piece = std::string_view(media).substr(at, kMaxChunkBytes);
      auto progress = broker->upload(kApp, id, at, span_of(piece));
      ASSERT_TRUE(progress) << progress.error();
    }
  }

  FinishRequest finish_request(const Uuid& id) const {
    return FinishRequest{.schema_version = std::string(kFinishTag),
                         .request_id = id,
                         .file_sha256 = digest_of(media),
                         .size_bytes = media.size(),
                         .mime = "video/mp4",
                         .source_clock = {PlaybackState::Paused, 9000, 1920, 1080, "gen-1"}};
  }

  // Finished; answers the ticket taken from the link's fragment.
  std::string finished(const Uuid& id) {
    upload_all(id);
    auto receipt = broker->finish(kApp, finish_request(id));
    EXPECT_TRUE(receipt) << receipt.error();
    const std::string link(receipt->at("link").as_string());
    return link.substr(link.find('=') + 1);
  }

  std::string status_word() {
    auto status = broker->status(std::nullopt);
    return status ? status->status : status.error();
  }

  std::size_t media_files() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(storage)) {
      if (entry.path().extension() == ".media") ++count;
    }
    return count;
  }
};

TEST(HandoffBroker, WholeHandOffFromPrepareToReadsUnderTheLease) {
  Bed bed;
  auto card = bed.broker->prepare(kApp, bed.prepare_request());
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->at("status"), "review-required");
  EXPECT_EQ(card->at("cardSha256").as_string(),
            digest_of(std::string(card->at("rendered").as_string())));
  const auto id = *Uuid::parse(card->at("requestId").as_string());
  EXPECT_EQ(bed.broker->owner_review(id).value(), *card);
  const auto& proposed = card->at("policyPreview").at("configured").at("mediaDestinationGrants");
  EXPECT_EQ(proposed.as_array().size(), 2u);

  ASSERT_TRUE(bed.broker->approve({.card_sha256 = std::string(card->at("cardSha256").as_string()),
                                   .request_id = id,
                                   .acknowledged = true},
                                  kApp));
  EXPECT_EQ(bed.media_files(), 1u);

  // A resent first chunk is refused and changes nothing; the upload then goes on.
  const auto first = std::string_view(bed.media).substr(0, kMaxChunkBytes);
  ASSERT_TRUE(bed.broker->upload(kApp, id, 0, span_of(first)));
  EXPECT_EQ(bed.broker->upload(kApp, id, 0, span_of(first)).error(),
            "theater_handoff_offset_invalid");
  EXPECT_EQ(bed.broker->upload(kApp, id, kMaxChunkBytes, span_of(std::string(kMaxChunkBytes, 'x')))
                .error(),
            "theater_handoff_chunk_invalid")
      << "past the declared size";
  auto last = bed.broker->upload(kApp, id, kMaxChunkBytes,
                                 span_of(std::string_view(bed.media).substr(kMaxChunkBytes)));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(write_upload(*last).at("nextOffset").as_uint64(), bed.media.size());

  auto receipt = bed.broker->finish(kApp, bed.finish_request(id));
  ASSERT_TRUE(receipt) << receipt.error();
  const std::string link(receipt->at("link").as_string());
  EXPECT_EQ(link, receipt->at("note").at("link").as_string());
  EXPECT_EQ(receipt->at("note").at("sourceClock").at("state"), "paused");
  const auto ticket = link.substr(link.find("#theater-handoff=") + 17);
  EXPECT_EQ(ticket.size(), 43u);
  EXPECT_EQ(link, std::string(kOrigin) + "/v1/theater/handoff/" + id.to_string() +
                      "#theater-handoff=" + ticket);

  const RedeemRequest redeem{std::string(kRedeemTag), id, ticket};
  EXPECT_EQ(bed.broker->redeem("http://127.0.0.2:8124", redeem).error(),
            "theater_handoff_origin_mismatch");
  EXPECT_EQ(bed.broker->redeem(kOrigin, {"kelvo.theater-handoff-redeem/2", id, ticket}).error(),
            "theater_handoff_invalid_request");
  EXPECT_EQ(
      bed.broker->redeem(kOrigin, {std::string(kRedeemTag), id, std::string(43, 'A')}).error(),
      "theater_handoff_ticket_invalid");
  auto redeemed = bed.broker->redeem(kOrigin, redeem);
  ASSERT_TRUE(redeemed) << redeemed.error();
  EXPECT_EQ(redeemed->source_clock.time_ms, 9000u);
  EXPECT_EQ(redeemed->media_url, std::string(kOrigin) + "/v1/theater/media/" + id.to_string());
  EXPECT_EQ(bed.broker->redeem(kOrigin, redeem).error(), "theater_handoff_ticket_replayed");

  ReadLeaseRequest read{.lease = redeemed->lease, .request_id = id, .offset = 0, .max_bytes = 0};
  EXPECT_EQ(bed.broker->read(read).error(), "theater_handoff_invalid_request");
  read.max_bytes = kMaxChunkBytes;
  read.offset = bed.media.size();
  EXPECT_EQ(bed.broker->read(read).error(), "theater_handoff_offset_invalid");
  read.offset = bed.media.size() - 1;
  EXPECT_EQ(bed.broker->read(read)->bytes, std::vector<std::uint8_t>{'l'});
  std::string streamed;
  for (read.offset = 0; read.offset < bed.media.size();) {
    auto chunk = bed.broker->read(read);
    ASSERT_TRUE(chunk) << chunk.error();
    EXPECT_EQ(chunk->total_bytes, bed.media.size());
    streamed.append(chunk->bytes.begin(), chunk->bytes.end());
    read.offset += chunk->bytes.size();
  }
  EXPECT_EQ(streamed, bed.media);
  read.lease = std::string(43, 'z');
  EXPECT_EQ(bed.broker->read(read).error(), "theater_handoff_lease_invalid");

  EXPECT_EQ(bed.status_word(), "lease-active");
  EXPECT_TRUE(bed.broker->revoke(std::nullopt, id));
  EXPECT_EQ(bed.media_files(), 0u);
  EXPECT_EQ(bed.broker->revoke(std::nullopt, id).error(), "theater_handoff_stale");
}

// One operation on a hand-off in a given state: the code it answers and the state after.
struct Step {
  std::string name;
  std::function<void(Bed&, Uuid&)> reach;  // brings the bed to the starting state
  std::function<std::string(Bed&, const Uuid&)> act;
  std::string code;
  std::string next_status;
};

std::string code(const auto& answer) { return answer ? std::string("ok") : answer.error(); }

TEST(HandoffBroker, EachOperationInEachStateGivesItsCodeAndNextState) {
  const auto idle = [](Bed&, Uuid&) {};
  const auto review = [](Bed& bed, Uuid& id) {
    id =
        *Uuid::parse(bed.broker->prepare(kApp, bed.prepare_request())->at("requestId").as_string());
  };
  const auto uploading = [](Bed& bed, Uuid& id) { id = bed.approved(); };
  const auto ticket = [](Bed& bed, Uuid& id) {
    id = bed.approved();
    bed.finished(id);
  };
  const auto card_of = [](Bed& bed, const Uuid& id) {
    return std::string(bed.broker->owner_review(id).value().at("cardSha256").as_string());
  };
  const auto approve = [card_of](std::function<std::string(std::string)> edit, bool ack,
                                 const Uuid* app = &kApp) {
    return [=](Bed& bed, const Uuid& id) {
      return code(bed.broker->approve(
          {.card_sha256 = edit(card_of(bed, id)), .request_id = id, .acknowledged = ack}, *app));
    };
  };
  const auto same = [](std::string card) { return card; };
  const auto upper = [](std::string card) {
    for (auto& c : card) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "sha256:" + card.substr(7);
  };
  const auto at = [](std::uint64_t seconds, auto act) {
    return [=](Bed& bed, const Uuid& id) {
      bed.now += seconds;
      return act(bed, id);
    };
  };
  const auto owner_status = [](Bed& bed, const Uuid&) {
    return code(bed.broker->status(std::nullopt));
  };
  const auto redeem_real = [](Bed& bed, Uuid& id) {
    id = bed.approved();
    const auto ticket_text = bed.finished(id);
    bed.now += 100;
    ASSERT_TRUE(bed.broker->redeem(kOrigin, {std::string(kRedeemTag), id, ticket_text}));
  };
  const auto a_read = [](Bed& bed, const Uuid& id) {
    return code(
        bed.broker->read({.lease = std::string(43, 'x'), .request_id = id, .max_bytes = 1}));
  };

  const std::vector<Step> steps = {
      {"no hand-off to approve", idle,
       [](Bed& bed, const Uuid&) {
         return code(bed.broker->approve({.card_sha256 = "x", .request_id = kThread}, kApp));
       },
       "theater_handoff_stale", "idle"},
      {"revoke when idle", idle,
       [](Bed& bed, const Uuid&) { return code(bed.broker->revoke(std::nullopt, kThread)); },
       "theater_handoff_stale", "idle"},
      {"acknowledgement missing", review, approve(same, false),
       "theater_handoff_acknowledgement_required", "review-required"},
      {"upper-case card digest", review, approve(upper, true), "theater_handoff_stale",
       "review-required"},
      {"stale card digest", review,
       approve([](std::string) { return "sha256:" + std::string(64, '0'); }, true),
       "theater_handoff_stale", "review-required"},
      {"wrong app approves", review, approve(same, true, &kOtherApp), "theater_handoff_wrong_app",
       "review-required"},
      {"second prepare while in review", review,
       [](Bed& bed, const Uuid&) {
         return code(bed.broker->prepare(kOtherApp, bed.prepare_request()));
       },
       "theater_handoff_busy", "review-required"},
      {"second prepare at 599 s", review,
       at(599,
          [](Bed& bed, const Uuid&) {
            return code(bed.broker->prepare(kOtherApp, bed.prepare_request()));
          }),
       "theater_handoff_busy", "review-required"},
      {"second prepare at 600 s", review,
       at(600,
          [](Bed& bed, const Uuid&) {
            return code(bed.broker->prepare(kOtherApp, bed.prepare_request()));
          }),
       "ok", "review-required"},
      {"approve at 600 s", review,
       [card_of](Bed& bed, const Uuid& id) {
         const auto card = card_of(bed, id);
         bed.now += 600;
         return code(bed.broker->approve(
             {.card_sha256 = card, .request_id = id, .acknowledged = true}, kApp));
       },
       "theater_handoff_expired", "idle"},
      {"approve whose commit is given up at its deadline", review,
       [card_of](Bed& bed, const Uuid& id) {
         const auto card = card_of(bed, id);
         const kelvo_support::private_file::CommitDeadline passed(std::chrono::steady_clock::now() -
                                                                  std::chrono::milliseconds(1));
         return code(bed.broker->approve(
             {.card_sha256 = card, .request_id = id, .acknowledged = true}, kApp));
       },
       "theater_handoff_busy", "review-required"},
      {"gate refuses the review", review,
       [](Bed& bed, const Uuid& id) {
         bed.gate_refusal = "theater_gateway_unavailable";
         return code(bed.broker->owner_review(id));
       },
       "theater_handoff_permission_revoked", "idle"},
      {"status of another app", uploading,
       [](Bed& bed, const Uuid&) { return code(bed.broker->status(kOtherApp)); },
       "theater_handoff_wrong_app", "uploading"},
      {"upload at 600 s", uploading,
       at(600, [](Bed& bed,
                  const Uuid& id) { return code(bed.broker->upload(kApp, id, 0, span_of("x"))); }),
       "theater_handoff_expired", "idle"},
      {"finish before all bytes", uploading,
       [](Bed& bed, const Uuid& id) {
         return code(bed.broker->finish(kApp, bed.finish_request(id)));
       },
       "theater_handoff_file_invalid", "idle"},
      {"permission record edited after approval", uploading,
       [](Bed& bed, const Uuid&) {
         policy::FileStore store(bed.policy_dir);
         const auto view = store.read().value();
         auto edited = view.policy;
         edited.daily_generation_micro_credits = 5;
         const auto preview = store.preview(view.version, edited).value();
         EXPECT_TRUE(store.commit(view.version, edited, preview.card.sha256, true));
         return code(bed.broker->status(std::nullopt));
       },
       "theater_handoff_policy_stale", "idle"},
      {"redeem at 120 s", ticket,
       at(120,
          [](Bed& bed, const Uuid& id) {
            return code(
                bed.broker->redeem(kOrigin, {std::string(kRedeemTag), id, std::string(43, 'a')}));
          }),
       "theater_handoff_expired", "idle"},
      {"redeem at 119 s, wrong ticket", ticket,
       at(119,
          [](Bed& bed, const Uuid& id) {
            return code(
                bed.broker->redeem(kOrigin, {std::string(kRedeemTag), id, std::string(43, 'a')}));
          }),
       "theater_handoff_ticket_invalid", "ticket-ready"},
      {"read 1799 s after redeem, wrong lease", redeem_real, at(1799, a_read),
       "theater_handoff_lease_invalid", "lease-active"},
      {"read 1800 s after redeem", redeem_real, at(1800, a_read), "theater_handoff_expired",
       "idle"},
      {"owner status retires at the deadline", redeem_real, at(1800, owner_status), "ok", "idle"},
      {"expired hand-off can be revoked", uploading,
       at(5000,
          [](Bed& bed, const Uuid& id) { return code(bed.broker->revoke(std::nullopt, id)); }),
       "ok", "idle"},
      {"note not queued", ticket,
       [](Bed& bed, const Uuid& id) { return code(bed.broker->invalidate_queued_note(kApp, id)); },
       "ok", "idle"},
  };
  for (const auto& step : steps) {
    Bed bed;
    Uuid id;
    step.reach(bed, id);
    EXPECT_EQ(step.act(bed, id), step.code) << step.name;
    EXPECT_EQ(bed.status_word(), step.next_status) << step.name;
    if (step.next_status == "idle" || step.next_status == "review-required") {
      EXPECT_EQ(bed.media_files(), 0u) << step.name;
    }
  }
}

TEST(HandoffBroker, FinishChecksAndTheLabelIsTrimmedBeforeTheGrants) {
  Bed bed;
  // Untrimmed, the saved grant's label would differ from the kept one and the upload would be
  // refused as stale.
  const auto id = bed.approved("  Living room  ");
  EXPECT_NO_FATAL_FAILURE(bed.upload_all(id));
  EXPECT_EQ(bed.status_word(), "uploading");
  auto wider = bed.finish_request(id);
  wider.source_clock.width = 1280;
  EXPECT_EQ(bed.broker->finish(kApp, wider).error(), "theater_handoff_file_invalid");
  EXPECT_EQ(bed.media_files(), 0u);

  Bed other;
  other.media = "short media";
  const auto id2 = other.approved();
  ASSERT_TRUE(other.broker->upload(kApp, id2, 0, span_of("short medi!")));
  EXPECT_EQ(other.broker->finish(kApp, other.finish_request(id2)).error(),
            "theater_handoff_digest_mismatch");
  EXPECT_EQ(other.status_word(), "idle");
  EXPECT_EQ(other.media_files(), 0u);
  EXPECT_EQ(other.broker->upload(kApp, id2, 0, {}).error(), "theater_handoff_chunk_invalid");
}

TEST(HandoffBroker, OpeningRefusesBadOriginsAndASecondBroker) {
  Bed bed;
  for (const std::string origin :
       {"http://127.0.0.2:8123/", "HTTP://127.0.0.2:8123", "http://127.0.0.2:80",
        "http://127.0.0.2:8123/x", "http://user@127.0.0.2:8123", "http://127.0.0.2:8123?q"}) {
    auto opened = open_broker({.storage_directory = bed.root.path() / "state" / "other",
                               .policy_directory = bed.policy_dir,
                               .gateway_origin = origin,
                               .gate = [](const Uuid&, const Uuid&) { return std::nullopt; }});
    EXPECT_EQ(opened ? "ok" : opened.error(), "theater_handoff_invalid_request") << origin;
  }
  auto relative = open_broker({.storage_directory = "state/theater-handoff",
                               .policy_directory = bed.policy_dir,
                               .gateway_origin = std::string(kOrigin),
                               .gate = {}});
  EXPECT_EQ(relative.error(), "theater_handoff_invalid_request");
  auto second = open_broker({.storage_directory = bed.storage,
                             .policy_directory = bed.policy_dir,
                             .gateway_origin = std::string(kOrigin),
                             .gate = {}});
  EXPECT_EQ(second.error(), "theater_handoff_busy");
}

TEST(HandoffRecords, ReadersAreClosedRecords) {
  const std::string good = R"({"schemaVersion":"kelvo.theater-handoff-prepare/1",
    "fileSha256":"sha256:00","sizeBytes":1,"mime":"video/mp4",
    "destinationDeviceId":"dddddddd-0000-4000-8000-000000000003","destinationLabel":"TV",
    "threadId":"eeeeeeee-0000-4000-8000-000000000004",
    "sourceClock":{"state":"opened","timeMs":86400000,"width":1,"height":16384,
                   "fileGenerationId":"g"}})";
  auto read = read_prepare(bj::parse(good).as_object());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->source_clock.time_ms, 86'400'000u);
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"\"mime\":\"video/mp4\",", "\"mime\":\"video/mp4\",\"extra\":1,"},
      {"\"mime\":\"video/mp4\",", ""},
      {"\"opened\"", "\"stopped\""},
      {"\"sizeBytes\":1", "\"sizeBytes\":-1"},
      {"\"width\":1", "\"width\":4294967296"},
      {"dddddddd-0000", "not-a-uuid"},
  };
  for (const auto& [from, to] : edits) {
    auto text = good;
    text.replace(text.find(from), from.size(), to);
    EXPECT_FALSE(read_prepare(bj::parse(text).as_object())) << to;
  }
  EXPECT_TRUE(read_redeem(
      R"({"schemaVersion":"s","requestId":"eeeeeeee-0000-4000-8000-000000000004","ticket":"t"})"));
  EXPECT_FALSE(read_redeem(
      R"({"schemaVersion":"s","schemaVersion":"s","requestId":"eeeeeeee-0000-4000-8000-000000000004","ticket":"t"})"))
      << "a key given twice";
}

}  // namespace
}  // namespace kelvo_agent::theater_handoff
