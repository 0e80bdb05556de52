// Model resolution: digests, catalogue ids and names against a listing, the embedding entry's
// acceptance, and "pool/auto" against the fake hub over TLS.

#include "agent/consume/consume_resolve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "support/fake_hub.hpp"
#include "support/hub_access.hpp"

namespace kelvo_agent::consume {
namespace {

using kelvo_agent_core::chat_prompt::ChatMessage;
using kelvo_agent_core::chat_prompt::ChatRole;
using kelvo_agent_core::client::AgentClient;
using kelvo_agent_core::protocol::RawJson;

const std::string kA = "sha256:" + std::string(64, 'a');
const std::string kB = "sha256:" + std::string(64, 'b');
const std::string kC = "sha256:" + std::string(64, 'c');

std::vector<RawJson> entries(std::vector<std::string> texts) {
  std::vector<RawJson> out;
  for (auto& text : texts) out.push_back(RawJson{std::move(text)});
  return out;
}

TEST(ConsumeResolve, ChatModelByDigestCatalogIdAndName) {
  const auto listing = entries({
      R"({"digest":")" + kA + R"(","catalogId":"qwen-coder","name":"Coder","promptFormat":"chatml"})",
      R"({"digest":")" + kB + R"(","catalogId":"Coder","name":"qwen-coder","kind":7,"promptFormat":null})",
      R"({"digest":")" + kC + R"(","name":"Twin","kind":"embedding","catalogId":"embedder"})",
      R"({"digest":")" + kC + R"(","name":"Twin"})",
      R"({"name":"Nameless"})",
      R"([1,2])",
  });
  const std::string upper = "sha256:" + std::string(64, 'A');
  const std::string shouted = "SHA256:" + std::string(64, 'a');
  struct Case {
    std::string asked;
    std::optional<ChatModelChoice> chosen;
    std::string code;
    std::string cause;
  };
  const Case cases[] = {
      {kA, ChatModelChoice{kA, "chatml"}, "", ""},
      // A digest the listing does not show is taken as asked.
      {"sha256:" + std::string(64, 'd'), ChatModelChoice{"sha256:" + std::string(64, 'd'), "plain"},
       "", ""},
      // The first entry of a digest decides its kind.
      {kC, std::nullopt, "model_is_not_a_chat_model",
       "that model is a embedding model, not one you can talk to"},
      // Catalogue ids win over names, both ways round; a numeric kind is a chat model.
      {"qwen-coder", ChatModelChoice{kA, "chatml"}, "", ""},
      {"Coder", ChatModelChoice{kB, "plain"}, "", ""},
      {"coder", std::nullopt, "model_not_registered",
       "no registered model carries that digest, catalog id, or name — the models list on this "
       "door names what this pool serves"},
      {"embedder", std::nullopt, "model_is_not_a_chat_model",
       "that model is a embedding model, not one you can talk to"},
      // Same digest or not, two names are ambiguous.
      {"Twin", std::nullopt, "model_name_ambiguous",
       "more than one registered model carries that name; use the digest"},
      {"Nameless", std::nullopt, "model_not_registered", "the listing entry carries no digest"},
      {upper, std::nullopt, "model_not_registered", ""},
      {shouted, std::nullopt, "model_not_registered", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const auto chosen = choose_chat_model(listing, c.asked);
    if (c.chosen) {
      ASSERT_TRUE(chosen.has_value()) << chosen.error().code();
      EXPECT_EQ(*chosen, *c.chosen);
      continue;
    }
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().code(), c.code);
    if (!c.cause.empty()) {
      EXPECT_EQ(chosen.error().cause(), c.cause);
    }
  }
  // An upper-case digest is looked up as a catalogue id, and found as one.
  const auto as_id = entries({R"({"digest":")" + kB + R"(","catalogId":")" + upper + R"("})"});
  EXPECT_EQ(choose_chat_model(as_id, upper), (ChatModelChoice{kB, "plain"}));
}

TEST(ConsumeResolve, EmbeddingEntryAcceptance) {
  struct Case {
    std::string entry;
    std::optional<EmbeddingModelChoice> accepted;
    std::string cause;
  };
  const Case cases[] = {
      {R"({"digest":")" + kA + R"(","kind":"embedding","embeddingLength":768})",
       EmbeddingModelChoice{kA, 768u}, ""},
      {R"({"digest":")" + kA + R"(","kind":"embedding","embeddingLength":4294967295})",
       EmbeddingModelChoice{kA, 4294967295u}, ""},
      {R"({"digest":")" + kA + R"(","kind":"embedding","embeddingLength":4294967296})",
       EmbeddingModelChoice{kA, std::nullopt}, ""},
      {R"({"digest":")" + kA + R"(","kind":"embedding","embeddingLength":-1})",
       EmbeddingModelChoice{kA, std::nullopt}, ""},
      {R"({"digest":")" + kA + R"(","kind":"embedding","embeddingLength":768.5})",
       EmbeddingModelChoice{kA, std::nullopt}, ""},
      {R"({"digest":")" + kA + R"("})", std::nullopt, "that model is a chat model, not one that embeds"},
      {R"({"digest":")" + kA + R"(","kind":"rerank"})", std::nullopt,
       "that model is a rerank model, not one that embeds"},
      {R"({"kind":"embedding"})", std::nullopt, "the listing entry carries no digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto accepted = accept_embedding_entry(RawJson{c.entry});
    if (c.accepted) {
      ASSERT_TRUE(accepted.has_value()) << accepted.error().code();
      EXPECT_EQ(*accepted, *c.accepted);
    } else {
      ASSERT_FALSE(accepted.has_value());
      EXPECT_EQ(accepted.error().cause(), c.cause);
      EXPECT_EQ(accepted.error().code(), c.cause.ends_with("digest")
                                             ? "model_not_registered"
                                             : "model_is_not_an_embedding_model");
    }
  }
}

TEST(ConsumeResolve, EmbeddingModelChoice) {
  const auto listing = entries({
      R"({"digest":")" + kA + R"(","name":"Chat"})",
      R"({"digest":")" + kB + R"(","kind":"embedding","name":"Small","embeddingLength":384})",
      R"({"digest":")" + kC + R"(","kind":"embedding","catalogId":"Small","name":"Twin"})",
      R"({"digest":")" + kA + R"(","kind":"embedding","name":"Twin"})",
  });
  const std::string absent = "sha256:" + std::string(64, 'e');
  struct Case {
    std::optional<std::string> asked;
    std::optional<EmbeddingModelChoice> chosen;
    std::string code;
    std::string cause;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "embedding_model_ambiguous",
       "more than one embedding model is registered (" + kB + ", " + kC + ", " + kA +
           "); name one by digest"},
      {std::string("pool/auto"), std::nullopt, "embedding_model_ambiguous", ""},
      {absent, EmbeddingModelChoice{absent, std::nullopt}, "", ""},
      // The first entry of a digest is the chat model.
      {kA, std::nullopt, "model_is_not_an_embedding_model",
       "that model is a chat model, not one that embeds"},
      {kB, EmbeddingModelChoice{kB, 384u}, "", ""},
      {std::string("Small"), EmbeddingModelChoice{kC, std::nullopt}, "", ""},
      {std::string("Twin"), std::nullopt, "model_name_ambiguous",
       "more than one registered model carries that name; use the digest"},
      {std::string("Chat"), std::nullopt, "model_is_not_an_embedding_model", ""},
      {std::string("small"), std::nullopt, "model_not_registered",
       "no registered model carries that name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.value_or("(none)"));
    const auto chosen = choose_embedding_model(listing, c.asked);
    if (c.chosen) {
      ASSERT_TRUE(chosen.has_value()) << chosen.error().code();
      EXPECT_EQ(*chosen, *c.chosen);
      continue;
    }
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().code(), c.code);
    if (!c.cause.empty()) {
      EXPECT_EQ(chosen.error().cause(), c.cause);
    }
  }
  const auto one = entries({R"({"digest":")" + kA + R"("})",
                            R"({"digest":")" + kB + R"(","kind":"embedding"})"});
  EXPECT_EQ(choose_embedding_model(one, std::nullopt), (EmbeddingModelChoice{kB, std::nullopt}));
  EXPECT_EQ(choose_embedding_model(entries({R"({"digest":")" + kA + R"("})"}), std::nullopt).error(),
            CoreRefusal::with_cause("no_embedding_model_installed",
                                    "this pool has no embedding model installed"));
}

template <class T>
T run_resolution(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, T value) {
    failure = error;
    out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

std::string listing_body(const std::string& models, const std::string& alias) {
  return R"({"schemaVersion":"kelvo.contracts/1","poolId":"6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f",)"
         R"("generatedAt":"2026-01-01T00:00:00Z","candidateCount":2,"fitBasis":"f",)"
         R"("trustBasis":"t","models":)" +
         models + alias + "}";
}

TEST(ConsumeResolve, AutoAndNamedResolutionReadTheLiveListing) {
  kelvo_test::FakeHub hub;
  kelvo_agent_core::client::ClientOptions options;
  options.limits.connect = std::chrono::milliseconds(5000);
  options.limits.exchange = std::chrono::milliseconds(5000);
  options.environment = [](std::string_view) { return std::optional<std::string>(); };
  auto client = AgentClient::new_with_ca_bundle(hub.base_url(), false, hub.ca_pem(), options);
  const auto cell = kelvo_test::hub_access(
      std::move(*client),
      "kelvo_device_v1_6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f." + std::string(43, 'Q'));
  const control::HubAccess access = cell->current();
  const std::string models = R"([{"digest":")" + kA + R"(","name":"Plain","promptFormat":"llama3"},)"
                             R"({"digest":")" + kB + R"(","name":"Coder","capabilities":["code"]}])";
  const std::vector<ChatMessage> conversation{{ChatRole::User, "fix this Python traceback"}};

  // Refusals settled before the listing never reach the hub, even one that would fail.
  hub.script({.method = "GET", .path = "/v1/agent/consume/models", .status = 403, .body = R"({"code":"forbidden"})"});
  const auto pinned = run_resolution(
      resolve_auto_core(access, conversation, std::nullopt, std::string("node-1"), std::nullopt));
  EXPECT_EQ(pinned.error().code(), "auto_alias_pin_conflict");
  const auto capital =
      run_resolution(resolve_auto_core(access, conversation, std::string("Code"), {}, {}));
  EXPECT_EQ(capital.error(), CoreRefusal::with_cause("task_type_unknown",
                                                     "the taskType enum is closed: code, general"));
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(run_resolution(resolve_model_core(access, "Plain")).has_value());

  hub.reset();
  hub.script({.method = "GET", .path = "/v1/agent/consume/models", .status = 200,
              .body = listing_body(models, "")});
  const auto classified = run_resolution(resolve_auto_core(access, conversation, {}, {}, {}));
  ASSERT_TRUE(classified.has_value()) << classified.error().code();
  EXPECT_EQ(classified->model, kB);
  EXPECT_EQ(classified->task_type, "code");
  EXPECT_EQ(classified->task_type_basis, "heuristic");
  const auto hinted =
      run_resolution(resolve_auto_core(access, conversation, std::string("general"), {}, kA));
  ASSERT_TRUE(hinted.has_value()) << hinted.error().code();
  EXPECT_EQ(hinted->model, kA);
  EXPECT_EQ(hinted->prompt_format, "llama3");
  EXPECT_EQ(hinted->task_type_basis, "agent-hint");
  EXPECT_EQ(run_resolution(resolve_model_core(access, "Plain")), (ChatModelChoice{kA, "llama3"}));

  hub.reset();
  hub.script({.method = "GET", .path = "/v1/agent/consume/models", .status = 200,
              .body = listing_body(models, R"(,"autoAlias":{"enabled":false})")});
  EXPECT_EQ(run_resolution(resolve_auto_core(access, conversation, {}, {}, {})).error().code(),
            "auto_alias_disabled");
}

}  // namespace
}  // namespace kelvo_agent::consume
