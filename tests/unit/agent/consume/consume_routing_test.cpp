#include "agent/consume/consume_routing.hpp"

#include <gtest/gtest.h>

#include "agent/attestation/attestation_pins.hpp"
#include "agent/consume/consume_retrieval_helpers.hpp"
#include "agent/consume/consume_verify.hpp"
#include "agent_core/attestation/attestation.hpp"
#include "agent_core/sealed_run/sealed_run.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/json_value.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelvo_agent::consume;
using kelvo_agent_core::protocol::ConsumeAutoAlias;
using kelvo_agent_core::protocol::ConsumeModelsResponse;
using kelvo_agent_core::protocol::RawJson;
using kelvo_support::Uuid;

ConsumeModelsResponse listing_of(std::vector<std::string> entries) {
  ConsumeModelsResponse listing;
  for (auto& entry : entries) listing.models.push_back(RawJson{std::move(entry)});
  return listing;
}

TEST(ConsumeRouting, DecideAutoInOrder) {
  const auto listing = listing_of({
      R"({"digest":"sha256:b","promptFormat":"chatml","capabilities":["code"]})",
      R"({"digest":"sha256:a","availability":{"state":"serving"}})",
      R"({"digest":"sha256:x","kind":"embedding"})",
  });
  const auto laddered = decide_auto(listing, "code", "heuristic", std::nullopt);
  ASSERT_TRUE(laddered.has_value());
  EXPECT_EQ(laddered->model, "sha256:b");
  EXPECT_EQ(laddered->prompt_format, "chatml");
  EXPECT_EQ(laddered->basis, "catalog-tags+own-usage+posted-prices+live-availability");
  EXPECT_EQ(laddered->reason,
            "tagged for code in the curated catalog; no settled runs of this task type yet; the "
            "usage rung was silent; no price posted for any candidate; the price rung was silent; "
            "would need warming");

  const auto continued = decide_auto(listing, "code", "heuristic", std::string("sha256:a"));
  EXPECT_EQ(continued->model, "sha256:a");
  EXPECT_EQ(continued->basis, "conversation-continuation");
  EXPECT_EQ(continued->prompt_format, "plain");
  // A remembered model that is no candidate is ignored.
  EXPECT_EQ(decide_auto(listing, "code", "heuristic", std::string("sha256:x"))->model, "sha256:b");

  auto pinned = listing;
  pinned.auto_alias = ConsumeAutoAlias{true, "sha256:elsewhere"};
  const auto operator_pinned = decide_auto(pinned, "general", "agent-hint", std::nullopt);
  EXPECT_EQ(operator_pinned->model, "sha256:elsewhere");
  EXPECT_EQ(operator_pinned->reason, "operator-pinned: the pool owner pinned pool/auto to this model");
  EXPECT_EQ(operator_pinned->prompt_format, "plain");
  const auto echo = routing_json(operator_pinned->routing());
  EXPECT_EQ(kelvo_support::json::write_sorted(echo),
            R"({"basis":"operator-pinned","reason":"operator-pinned: the pool owner pinned pool/auto to this model","requested":"pool/auto","taskType":"general","taskTypeBasis":"agent-hint"})");

  pinned.auto_alias->enabled = false;
  EXPECT_EQ(decide_auto(pinned, "general", "agent-hint", std::nullopt).error().code(),
            "auto_alias_disabled");
  EXPECT_EQ(decide_auto(listing_of({R"({"digest":"d","availability":{"state":"not-installed"}})"}),
                        "general", "heuristic", std::nullopt)
                .error(),
            CoreRefusal::with_cause("auto_alias_no_eligible_models",
                                    "no installed model fits the pool's live nodes right now"));

  EXPECT_EQ(listing_prompt_format(listing_of({R"({"digest":"d","promptFormat":7})",
                                              R"({"digest":"d","promptFormat":"gemma"})"})
                                      .models,
                                  "d"),
            "plain");
}

TEST(ConsumeRouting, NamedModelEchoAndCitations) {
  const auto named = routing_json(named_model_routing("sha256:m", std::nullopt));
  EXPECT_EQ(named.at("taskType"), "general");
  EXPECT_EQ(named.at("taskTypeBasis"), "caller-named-model");
  EXPECT_FALSE(named.contains("citations"));
  EXPECT_EQ(routing_json(named_model_routing("m", std::string("code"))).at("taskTypeBasis"),
            "agent-hint");

  const Uuid collection = Uuid::generate_v4();
  const Uuid source = Uuid::generate_v4();
  kelvo_agent_core::protocol::ConsumeLlmRunCreateReceipt run;
  for (std::uint32_t rank = 1; rank <= 3; ++rank) {
    run.citations.push_back({rank, std::string("Notes"), std::nullopt, collection, source, 0, rank,
                             "sha256:c", 900});
  }
  Retrieval retrieval;
  retrieval.collections = {"Notes"};
  RoutingEcho echo = named_model_routing("m", std::nullopt);
  echo.sealed_to = 1;
  echo.prompt_custody = "sealed";
  attach_citations(echo, run, retrieval);
  EXPECT_EQ(echo.citations_summary, "answered with Notes (1 source)");
  const auto shown = routing_json(echo);
  EXPECT_EQ(shown.at("citationsSummary"), "answered with Notes (1 source)");
  EXPECT_EQ(shown.at("sealedTo"), 1);
  const auto& first = shown.at("citations").as_array().at(0).as_object();
  EXPECT_EQ(first.at("sourceName"), nullptr);
  EXPECT_EQ(first.at("collectionId").as_string(), collection.to_string());
  EXPECT_EQ(first.size(), 9U);

  // No citations: the summary is set but not shown.
  RoutingEcho bare = named_model_routing("m", std::nullopt);
  attach_citations(bare, {}, retrieval);
  EXPECT_EQ(bare.citations_summary, "answered with Notes (0 sources)");
  EXPECT_FALSE(routing_json(bare).contains("citationsSummary"));

  retrieval.passages = {{"Notes", "a.md", "text"}};
  const std::vector<kelvo_agent_core::chat_prompt::ChatMessage> messages{
      {kelvo_agent_core::chat_prompt::ChatRole::System, "mine"},
      {kelvo_agent_core::chat_prompt::ChatRole::User, "q"}};
  const auto with_turn = with_retrieval_turn(messages, retrieval);
  ASSERT_EQ(with_turn.size(), 3U);
  EXPECT_TRUE(with_turn[0].content.ends_with("[1] from Notes \u203A a.md\ntext"));
  EXPECT_EQ(with_turn[1], messages[0]);
  EXPECT_EQ(retrieval_length_refusal().cause(),
            "the rendered prompt plus 5120 bytes of passages would exceed the 65536-byte bound; "
            "shorten the question or drop the collections");
}

KeptShard kept_shard(std::string name, std::uint32_t width, std::vector<std::string> texts,
                     std::vector<float> vectors) {
  KeptShard kept;
  kept.held.collection_id = Uuid::generate_v4();
  kept.held.collection_name = std::move(name);
  kept.held.source_id = Uuid::generate_v4();
  kept.held.source_name = "src.md";
  kept.held.shard_index = 2;
  kept.held.path = "/store/" + kept.held.collection_name + ".shard";
  kept.shard.header.dimensions = width;
  for (std::uint32_t i = 0; i < texts.size(); ++i) {
    kelvo_agent_core::protocol::ShardChunkEntry entry;
    entry.index = i + 10;
    entry.sha256 = "sha256:chunk" + std::to_string(i);
    entry.text_offset = kept.shard.texts.size();
    entry.text_length = texts[i].size();
    kept.shard.texts += texts[i];
    kept.shard.header.chunks.push_back(entry);
  }
  kept.shard.vectors = std::move(vectors);
  return kept;
}

TEST(ConsumeRetrieval, SearchRanksHeldChunks) {
  const std::vector<float> query{1.0F, 0.0F};
  // Scores: (1,0) 1000; (1,1) 707; (0,1) 0; (1,3.1798) 300; (1,3.19) 299 (just under the floor).
  std::vector<KeptShard> shards;
  shards.push_back(kept_shard("Notes", 2, {"near", "diag", "far"},
                              {1.0F, 0.0F, 1.0F, 1.0F, 0.0F, 1.0F}));
  // The last chunk's vector is cut short: it is skipped, not compared.
  shards.push_back(kept_shard("Docs", 2, {"edge", "under", "cut"},
                              {1.0F, 3.1798F, 1.0F, 3.19F, 1.0F}));
  shards.push_back(kept_shard("Same", 2, {"tie"}, {2.0F, 0.0F}));
  const auto search = search_kept_shards(query, shards);
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(search->compared, 6U);
  std::vector<std::string> texts;
  for (const auto& passage : search->passages) texts.push_back(passage.text);
  // Equal scores rank by shard position; 299 never reaches the list.
  EXPECT_EQ(texts, (std::vector<std::string>{"near", "tie", "diag", "edge"}));
  EXPECT_EQ(search->passages[3].collection_name, "Docs");
  const auto& citation = search->citations[3];
  EXPECT_EQ(citation.collection_id, shards[1].held.collection_id);
  EXPECT_EQ(citation.chunk_index, 10U);
  EXPECT_EQ(citation.shard_index, 2U);
  EXPECT_EQ(citation.chunk_sha256, "sha256:chunk0");
  EXPECT_EQ(citation.score_milli, 300U);

  // A ranked chunk whose text range leaves the block, or is not UTF-8, refuses the search.
  for (std::string bad_text : {std::string("\xff\xfe"), std::string()}) {
    auto broken = kept_shard("Bad", 2, {"x"}, {1.0F, 0.0F});
    if (bad_text.empty()) {
      broken.shard.header.chunks[0].text_length = 99;
    } else {
      broken.shard.texts = bad_text;
      broken.shard.header.chunks[0].text_length = bad_text.size();
    }
    const auto refused = search_kept_shards(query, {broken});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              CoreRefusal::with_cause("retrieval_shard_unreadable",
                                      "/store/Bad.shard: a ranked chunk's text is not UTF-8"));
  }
  const auto empty = search_kept_shards(query, {kept_shard("Far", 2, {"x"}, {0.0F, 1.0F})});
  EXPECT_TRUE(empty->passages.empty());
}

// A serving node with a pinned attestation key that signs a run's count.
struct SigningNode {
  Uuid node = Uuid::generate_v4();
  kelvo_support::crypto::EcdsaP256PrivateKey key =
      *kelvo_support::crypto::EcdsaP256PrivateKey::generate();

  void pin(const std::filesystem::path& state_dir) const {
    kelvo_agent::attestation_pins::Pins pins;
    const auto spki = *key.public_key_spki_der();
    pins.pins[node] = {kelvo_agent_core::attestation::key_digest(spki),
                       kelvo_support::base64::encode_standard(spki), "2026-01-01T00:00:00Z"};
    ASSERT_TRUE(kelvo_agent::attestation_pins::store(state_dir, pins).has_value());
  }

  std::string sign(const Uuid& job, const Uuid& assignment, std::uint64_t prompt_tokens,
                   std::uint64_t tokens, std::string_view digest, std::uint64_t counter) const {
    const std::string text = kelvo_agent_core::attestation::attested_count_signed_bytes(
        node.to_string(), job.to_string(), assignment.to_string(), prompt_tokens, tokens, digest,
        counter);
    const auto signature = *key.sign_sha256(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return kelvo_support::base64::encode_url(signature);
  }
};

TEST(ConsumeVerify, SealedAnswerChecksInOrder) {
  kelvo_test::TempDir dir;
  const SigningNode serving;
  const Uuid job = Uuid::generate_v4();
  const Uuid assignment = Uuid::generate_v4();
  const std::string answer = "the answer";
  const std::string digest = kelvo_agent_core::sealed_run::plaintext_sha256(
      {reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});

  kelvo_agent_core::protocol::ConsumeLlmStreamResponse good;
  good.job_id = Uuid::generate_v4();  // never the one signed
  good.plaintext_sha256 = digest;
  good.served_node_id = serving.node;
  good.assignment_id = assignment;
  good.attested_count = {{9, serving.sign(job, assignment, 0, 0, digest, 9)}};

  using Edit = std::function<void(kelvo_agent_core::protocol::ConsumeLlmStreamResponse&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* cause;
  };
  std::string upper = digest;
  upper.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(upper.back())));
  if (upper == digest) upper[8] = 'A';
  const Case cases[] = {
      {"upper-case digest", [upper](auto& s) { s.plaintext_sha256 = upper; },
       "the opened answer's digest is not the one the serving node signed"},
      {"no digest, no count",
       [](auto& s) {
         s.plaintext_sha256.reset();
         s.attested_count.reset();
       },
       "the opened answer's digest is not the one the serving node signed"},
      {"no assignment", [](auto& s) { s.assignment_id.reset(); },
       "the hub's view carries no signed count for this run"},
      {"unpinned node", [](auto& s) { s.served_node_id = Uuid::generate_v4(); },
       "the serving node's attestation key is not pinned on this device"},
      {"padded signature", [](auto& s) { s.attested_count->signature += "="; },
       "the signed count is not base64url"},
      {"tokens signed as 0 but shown", [](auto& s) { s.tokens_generated = 4; },
       "the serving node's signed count does not verify with its pinned attestation key"},
      {"signed for another job",
       [&](auto& s) {
         s.attested_count->signature = serving.sign(Uuid::generate_v4(), assignment, 0, 0, digest, 9);
       },
       "the serving node's signed count does not verify with its pinned attestation key"},
  };
  namespace pins = kelvo_agent::attestation_pins;
  // No pins file: every node is unpinned.
  EXPECT_EQ(verify_sealed_answer(pins::load(dir.path()), job, good, answer).error().cause(),
            "the serving node's attestation key is not pinned on this device");
  // Pins that could not be read refuse even a count that would verify.
  const PinsRead unreadable = std::unexpected(pins::PinsError{"the file is a symbolic link"});
  EXPECT_EQ(verify_sealed_answer(unreadable, job, good, answer).error().cause(),
            "the pins could not be read: the file is a symbolic link");
  serving.pin(dir.path());
  const PinsRead pinned = pins::load(dir.path());
  EXPECT_TRUE(verify_sealed_answer(pinned, job, good, answer).has_value());
  for (const Case& c : cases) {
    auto slice = good;
    c.edit(slice);
    const auto result = verify_sealed_answer(pinned, job, slice, answer);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), CoreRefusal::with_cause("sealed_answer_integrity_failed", c.cause))
        << c.name;
  }
  EXPECT_FALSE(verify_sealed_answer(pinned, job, good, "tampered").has_value());
}

}  // namespace
