// Chat with knowledge collections through the real `run` daemon: shard files made here in the
// daemon's store, the collection listing from the fake hub, and the question embedded by the
// fake hub's serving node. Passages go before the question in rank order, citations go with the
// run, and events carry counts only.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/runners/runner.hpp"
#include "support/base64.hpp"
#include "support/collection_shards.hpp"
#include "support/consume_daemon.hpp"
#include "support/crypto.hpp"
#include "support/fake_hub.hpp"
#include "support/hex.hpp"
#include "support/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::ConsumeDaemon;
using kelvo_test::refused;
using namespace kelvo_test::collection_shards;

constexpr std::string_view kOtherNode = "99999999-2222-4333-8444-555555555555";
const std::string kQuestion = "how are pool credits paid out?";

// The question's vector as the serving node answers it: 1 then zeros.
json::object retrieval_serving_config(std::uint32_t width = 4) {
  std::vector<float> query(width, 0.0f);
  query[0] = 1.0f;
  return json::object{
      {"runners", json::array{kelvo_agent_core::runner::embed_serve_runner_digest(),
                              kelvo_agent_core::runner::llm_generate_runner_digest()}},
      {"nodes", json::array{json::object{}}},
      {"embeddingDigest", kEmbedder},
      {"dimensions", width},
      {"vectorsBase64", kelvo_support::base64::encode_standard(float_bytes(query))},
      {"answer", "credits are paid monthly"},
      {"chunks", 2}};
}

struct RetrievalDaemon : ConsumeDaemon {
  fs::path store = state_dir / "collection-shards";

  explicit RetrievalDaemon(const std::string& citizenship = "home")
      : ConsumeDaemon(std::nullopt, citizenship) {
    policy(true);
    hub.serving(retrieval_serving_config());
  }

  void list(json::array collections) const {
    script("GET", "/v1/agent/consume/collections", 200,
           json::serialize(json::object{{"schemaVersion", "kelvo.contracts/1"},
                                        {"poolId", "77777777-7777-4777-8777-777777777777"},
                                        {"generatedAt", "2026-12-01T00:00:00Z"},
                                        {"collections", std::move(collections)},
                                        {"trustBasis", "pool-members"}}));
  }

  // The body of the last chat run the hub was asked to start.
  json::object last_run() const {
    std::optional<json::object> run;
    for (const auto& request : hub.requests()) {
      if (request.method == "POST" && request.path == "/v1/agent/consume/llm-runs") {
        run = json::parse(request.body).as_object();
      }
    }
    if (!run) throw std::runtime_error("no chat run reached the hub");
    return *run;
  }

  std::string wire() const {
    std::string all;
    for (const auto& request : hub.requests()) all += request.path + "\n" + request.body + "\n";
    return all;
  }

  // Every event line of retrieval, joined.
  std::string retrieval_events() const {
    std::string lines;
    for (const std::string_view line : kelvo_support::text::lines(agent->transcript())) {
      if (line.find("\"event\":\"retrieval-") != std::string_view::npos) {
        lines.append(line).push_back('\n');
      }
    }
    return lines;
  }
};

// Two held collections: the four best chunks over both, in score order, are Alpha (900), Delta
// (800), Gamma (700) and Zeta (500); Epsilon (300) loses its place and Beta (299) is below the
// floor.
struct TwoCollections {
  ShardFile handbook, notes;

  explicit TwoCollections(const RetrievalDaemon& daemon)
      : handbook(write_shard(daemon.store, 'a', 4,
                             {{"Alpha: credits are paid monthly.", at_cosine(0.9)},
                              {"Beta: the kitchen rota.", at_cosine(0.299)},
                              {"Gamma: payouts follow accepted shards.", at_cosine(0.7)}})),
        notes(write_shard(daemon.store, 'b', 4,
                          {{"Delta: credits settle at month end.", at_cosine(0.8)},
                           {"Epsilon: a barely related note.", at_cosine(0.3)},
                           {"Zeta: ask the pool owner.", at_cosine(0.5)}})) {
    daemon.list(json::array{collection_json('a', "handbook", "ready", 4, handbook),
                            collection_json('b', "notes", "ready", 4, notes)});
  }
};

std::vector<std::size_t> positions(const std::string& text,
                                   const std::vector<std::string>& needles) {
  std::vector<std::size_t> found;
  for (const auto& needle : needles) found.push_back(text.find(needle));
  return found;
}

TEST(ConsumeRetrievalDaemon, PassagesGoBeforeTheQuestionInRankOrderWithTheirCitations) {
  RetrievalDaemon daemon;
  const TwoCollections collections(daemon);
  // Named twice, by name and by id: searched once.
  const auto started = daemon.ask(
      "consume-chat-start", json::object{{"modelDigest", "pool/auto"},
                                         {"prompt", kQuestion},
                                         {"promptCustody", "hub-readable"},
                                         {"collections", json::array{"handbook", collection_id('b'),
                                                                     collection_id('a')}}});
  ASSERT_EQ(started.at("status"), "ok") << json::serialize(started);
  const auto& retrieval = started.at("retrieval").as_object();
  EXPECT_EQ(retrieval.at("collections"), (json::array{"handbook", "notes"}));
  EXPECT_EQ(retrieval.at("shards"), 2);
  EXPECT_EQ(retrieval.at("chunks"), 6);
  EXPECT_EQ(retrieval.at("passages"), 4);
  for (const char* key : {"readMilliseconds", "embedMilliseconds", "searchMilliseconds"}) {
    EXPECT_TRUE(retrieval.at(key).is_int64()) << key;
  }
  EXPECT_EQ(started.at("routing").at("citationsSummary"),
            "answered with handbook, notes (2 sources)");
  EXPECT_EQ(started.at("routing").at("citations").as_array().size(), 4u);

  const auto run = daemon.last_run();
  const std::string prompt(run.at("prompt").as_string());
  const auto at = positions(prompt, {"Alpha:", "Delta:", "Gamma:", "Zeta:", kQuestion});
  for (std::size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i;
  EXPECT_TRUE(std::ranges::is_sorted(at)) << prompt;
  EXPECT_EQ(prompt.find("Beta:"), std::string::npos);
  EXPECT_EQ(prompt.find("Epsilon:"), std::string::npos);

  const json::array& cited = run.at("citations").as_array();
  ASSERT_EQ(cited.size(), 4u);
  const std::pair<char, int> expected[] = {{'a', 0}, {'b', 0}, {'a', 2}, {'b', 2}};
  const int scores[] = {900, 800, 700, 500};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& citation = cited[i].as_object();
    EXPECT_EQ(citation.at("collectionId"), json::value(collection_id(expected[i].first))) << i;
    EXPECT_EQ(citation.at("sourceId"), json::value(source_id(expected[i].first))) << i;
    EXPECT_EQ(citation.at("chunkIndex"), expected[i].second) << i;
    EXPECT_EQ(citation.at("shardIndex"), 0) << i;
    EXPECT_EQ(citation.at("scoreMilli"), scores[i]) << i;
    EXPECT_EQ(citation.at("chunkSha256"),
              json::value("sha256:" + std::string(63, 'a') +
                          static_cast<char>('0' + expected[i].second)));
  }

  ASSERT_TRUE(daemon.saw_line(R"("event":"retrieval-done")", 5s));
  const std::string events = daemon.retrieval_events();
  EXPECT_NE(events.find(R"("caller":"owner","collections":2,"event":"retrieval-started",)"
                        R"("schemaVersion":"kelvo.agent-contribution-daemon/1","shards":2})"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find(R"("passages":4,)"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("topScoreMilli":900,"vectorsInReceipt":false)"), std::string::npos)
      << events;
  EXPECT_NE(events.find(R"("chunks":6,)"), std::string::npos) << events;
  for (const std::string& text :
       {std::string("Alpha"), std::string("Delta"), std::string("credits"), kQuestion}) {
    EXPECT_EQ(events.find(text), std::string::npos) << text;
  }
}

// A shard the store holds through a symbolic link is read through it, as any held shard is.
TEST(ConsumeRetrievalDaemon, AShardReachedThroughALinkIsRead) {
  RetrievalDaemon daemon;
  const auto shard =
      write_shard(daemon.store, 'a', 4, {{"Alpha: credits are paid monthly.", at_cosine(0.9)}});
  const fs::path elsewhere = daemon.root.path() / "kept-elsewhere.shard";
  fs::rename(shard.path, elsewhere);
  fs::create_symlink(elsewhere, shard.path);
  daemon.list(json::array{collection_json('a', "handbook", "ready", 4, shard)});
  const auto started =
      daemon.ask("consume-chat-start", json::object{{"modelDigest", "pool/auto"},
                                                    {"prompt", kQuestion},
                                                    {"promptCustody", "hub-readable"},
                                                    {"collections", json::array{"handbook"}}});
  ASSERT_EQ(started.at("status"), "ok") << json::serialize(started);
  EXPECT_EQ(started.at("retrieval").at("shards"), 1);
  EXPECT_EQ(started.at("retrieval").at("passages"), 1);
  EXPECT_NE(json::serialize(daemon.last_run().at("prompt")).find("Alpha:"), std::string::npos);
}

TEST(ConsumeRetrievalDaemon, ASealedAskKeepsQuestionAndPassagesFromTheHub) {
  RetrievalDaemon daemon;
  const TwoCollections collections(daemon);
  const auto started = daemon.ask("consume-chat-start",
                                  json::object{{"modelDigest", "pool/auto"},
                                               {"prompt", kQuestion},
                                               {"collections", json::array{"handbook", "notes"}}});
  ASSERT_EQ(started.at("status"), "ok") << json::serialize(started);
  EXPECT_EQ(started.at("sealedTo"), 1);
  EXPECT_EQ(started.at("retrieval").at("passages"), 4);
  // The serving node opened the question (its embedding) and the prompt with the passages.
  const std::string opened = daemon.hub.opened();
  EXPECT_NE(opened.find("Alpha: credits are paid monthly."), std::string::npos);
  EXPECT_NE(opened.find(kQuestion), std::string::npos);
  const std::string wire = daemon.wire();
  for (const std::string& text : {kQuestion, std::string("Alpha:"), std::string("Delta:")}) {
    EXPECT_EQ(wire.find(text), std::string::npos) << text;
  }
  // The citations go with the run in the clear, as the hub must see them.
  EXPECT_EQ(daemon.last_run().at("citations").as_array().size(), 4u);

  std::string answer;
  for (int polls = 0; polls < 50; ++polls) {
    const auto polled = daemon.ask(
        "consume-chat-poll", json::object{{"jobId", started.at("jobId")},
                                          {"after", kelvo_support::text::scalar_count(answer)}});
    ASSERT_EQ(polled.at("status"), "ok") << json::serialize(polled);
    answer += std::string(polled.at("appended").as_string());
    if (polled.at("done").as_bool()) break;
  }
  EXPECT_EQ(answer, "credits are paid monthly");
  EXPECT_TRUE(daemon.saw_line(R"("verified":true)", 5s));
}

TEST(ConsumeRetrievalDaemon, EachRefusalIsAnsweredAndReported) {
  RetrievalDaemon daemon;
  const auto good = write_shard(daemon.store, 'a', 4, {{"Alpha: fine.", at_cosine(0.9)}});
  const auto broken = write_shard(daemon.store, 'f', 4, {{"x", at_cosine(0.9)}}, "not-a-shard/1");
  const auto narrow = write_shard(daemon.store, '2', 3, {{"three wide", at_cosine(0.9, 3)}});
  const auto bad_text = write_shard(daemon.store, '3', 4, {{"\xff\xfe ranked", at_cosine(0.9)}});
  const auto wide = write_shard(daemon.store, '4', 8, {{"eight wide", at_cosine(0.9, 8)}});
  daemon.list(json::array{
      collection_json('a', "handbook", "ready", 4, good),
      collection_json('c', "drafts", "building", 4, good),
      collection_json('d', "other", "ready", 4, good, kNode, "sha256:" + std::string(64, '7')),
      collection_json('e', "elsewhere", "ready", 4, good, kOtherNode),
      collection_json('f', "broken", "ready", 4, broken),
      collection_json('2', "narrow", "ready", 4, narrow),
      collection_json('3', "badtext", "ready", 4, bad_text),
      collection_json('4', "wide", "ready", 8, wide)});

  struct Row {
    json::array named;
    std::string code;
    std::string cause;  // the cause's start
  };
  const Row rows[] = {
      {{}, "collections_empty", "name at least one collection, or leave the field out"},
      {{"handbook", "missing"},
       "collection_not_found",
       "this pool has no collection named missing"},
      {{"drafts"}, "collection_not_ready", "drafts is building, not ready"},
      {{"handbook", "other"},
       "collections_embedders_differ",
       "the named collections were built with different embedders; ask one embedder's "
       "collections at a time"},
      {{"elsewhere"},
       "collection_not_held_here",
       "this machine holds no shard of elsewhere; ask from a machine that built it"},
      {{"broken"}, "retrieval_shard_unreadable", broken.path.string() + " (magic): "},
      {{"narrow"},
       "retrieval_shard_unreadable",
       narrow.path.string() + ": the shard is 3 wide, the collection 4"},
      {{"badtext"},
       "retrieval_shard_unreadable",
       bad_text.path.string() + ": a ranked chunk's text is not UTF-8"},
      {{"wide"}, "retrieval_embed_refused", "the served vector is 4 wide, the collection 8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(json::serialize(row.named));
    const auto answer = daemon.ask("consume-chat-start", json::object{{"modelDigest", "pool/auto"},
                                                                      {"prompt", kQuestion},
                                                                      {"collections", row.named}});
    EXPECT_EQ(answer.at("code"), json::value(row.code)) << json::serialize(answer);
    const std::string cause(answer.at("cause").as_string());
    EXPECT_EQ(cause.rfind(row.cause, 0), 0u) << cause;
    EXPECT_TRUE(daemon.saw_line(R"("caller":"owner","code":")" + row.code + R"(","collections":)" +
                                    std::to_string(row.named.size()) +
                                    R"(,"event":"retrieval-refused")",
                                5s));
  }

  // The pool refusing the question's embedding.
  daemon.hub.script({.method = "POST",
                     .path = "/v1/agent/consume/embeddings",
                     .status = 409,
                     .body = R"({"code":"embed_model_unavailable"})",
                     .once = true});
  EXPECT_EQ(
      daemon.ask("consume-chat-start", json::object{{"modelDigest", "pool/auto"},
                                                    {"prompt", kQuestion},
                                                    {"collections", json::array{"handbook"}}}),
      refused("retrieval_embed_refused", "embed_model_unavailable: the hub answered 409"));
  // No chat run was started for any of them.
  for (const auto& request : daemon.hub.requests()) {
    EXPECT_NE(request.path, "/v1/agent/consume/llm-runs");
  }
}

TEST(ConsumeRetrievalDaemon, AGuestAskNeverCarriesTheOwnersPassages) {
  RetrievalDaemon daemon("guest");
  const TwoCollections collections(daemon);
  EXPECT_EQ(
      daemon.ask("consume-chat-start", json::object{{"modelDigest", "pool/auto"},
                                                    {"prompt", kQuestion},
                                                    {"collections", json::array{"handbook"}}}),
      refused("collections_not_on_a_guest_ask",
              "a guest's question never carries an owner's passages; ask from a home "
              "machine"));
  EXPECT_TRUE(daemon.saw_line(
      R"("caller":"owner","code":"collections_not_on_a_guest_ask","collections":1,)", 5s));
  for (const auto& request : daemon.hub.requests()) {
    EXPECT_NE(request.path, "/v1/agent/consume/collections");
  }
}

}  // namespace
