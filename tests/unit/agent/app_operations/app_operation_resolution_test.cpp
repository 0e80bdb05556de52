#include "agent/app_operations/app_operation_resolution.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/consume/consume_prepared.hpp"
#include "agent_core/runners/runner.hpp"

namespace {

namespace ops = kelvo_agent::app_operations;
namespace res = kelvo_agent::app_operation_resolution;
namespace protocol = kelvo_agent_core::protocol;
using kelvo_support::Uuid;

const Uuid kResolveWorkload = *Uuid::parse("00000000-0000-4000-8000-0000000000d7");
const Uuid kResolveJob = *Uuid::parse("00000000-0000-4000-8000-0000000000a7");
const Uuid kResolveGroup = *Uuid::parse("00000000-0000-4000-8000-0000000000b7");

kelvo_agent::consume::PreparedChat resolve_chat() {
  kelvo_agent::consume::PreparedChat chat;
  chat.model_digest = "sha256:" + std::string(64, 'a');
  chat.prompt = "tell me about tides";
  chat.max_tokens = 64;
  chat.temperature_milli = 700;
  chat.task_type = "code";
  chat.task_type_basis = "heuristic";
  return chat;
}

kelvo_agent::consume::PreparedEmbed resolve_embed() {
  kelvo_agent::consume::PreparedEmbed embed;
  embed.model_digest = "sha256:" + std::string(64, 'e');
  embed.dimensions = 4;
  embed.inputs = std::vector<std::string>{"first", "second"};
  return embed;
}

ops::PreparedJobGroup resolve_group() {
  ops::PreparedJobGroup group;
  group.workload_id = kResolveWorkload;
  group.workload_name = "render.tiles-2";
  group.module_digest = "sha256:" + std::string(64, '1');
  group.max_runtime_seconds = 60;
  group.shards = {{"sha256:" + std::string(64, '2'), 10}, {"sha256:" + std::string(64, '3'), 20}};
  group.max_attempts = 3;
  return group;
}

protocol::ConsumeOperationLlmRunFound chat_answer(const kelvo_agent::consume::PreparedChat& chat) {
  protocol::ConsumeOperationLlmRunFound found;
  found.schema_version = std::string(protocol::kContractTag);
  found.operation_kind = protocol::ConsumeOperationKind::LlmRun;
  found.found = true;
  auto input = chat.input_binding();
  EXPECT_TRUE(input.has_value());
  found.immutable = {kResolveJob,
                     kResolveWorkload,
                     kelvo_agent_core::runner::llm_generate_runner_digest(),
                     input->digest,
                     input->length,
                     chat.model_digest,
                     protocol::ConsumeOperationPromptCustody::HubReadable,
                     chat.max_tokens,
                     true,
                     protocol::ConsumeOperationTaskType::Code,
                     protocol::ConsumeOperationTaskTypeBasis::Heuristic,
                     protocol::llm_citation_binding_sha256({})};
  found.current = {protocol::ConsumeOperationJobState::Running, std::nullopt};
  return found;
}

protocol::ConsumeOperationJobGroupFound group_answer() {
  protocol::ConsumeOperationJobGroupFound found;
  found.schema_version = std::string(protocol::kContractTag);
  found.operation_kind = protocol::ConsumeOperationKind::JobGroup;
  found.found = true;
  found.immutable.group_id = kResolveGroup;
  found.immutable.workload_id = kResolveWorkload;
  found.immutable.runner_digest = kelvo_agent_core::runner::wasm_batch_runner_digest();
  found.immutable.shard_count = 2;
  found.immutable.replica_count = 1;
  found.immutable.max_attempts = 3;
  found.immutable.shards = {{*Uuid::parse("00000000-0000-4000-8000-0000000000f1"), 0, 0,
                             "sha256:" + std::string(64, '2'), 10},
                            {*Uuid::parse("00000000-0000-4000-8000-0000000000f2"), 1, 0,
                             "sha256:" + std::string(64, '3'), 20}};
  found.current.cancel_requested = true;
  return found;
}

std::string describe(const res::Resolution& r) {
  if (std::holds_alternative<res::BoundRun>(r)) return "bound run";
  if (std::holds_alternative<res::BoundGroup>(r)) return "bound group";
  if (std::holds_alternative<res::NotFound>(r)) return "not found";
  switch (std::get<res::Refusal>(r)) {
    case res::Refusal::AnswerInvalid:
      return "answer invalid";
    case res::Refusal::PreparedInvalid:
      return "prepared invalid";
    case res::Refusal::Mismatch:
      return "mismatch";
  }
  return "?";
}

const auto kResolveRules = ops::consume_request_rules();

TEST(AppOperationResolution, AChatAnswerBindsOnlyWhenEveryImmutableFactMatches) {
  const auto chat = resolve_chat();
  const ops::PreparedOperation prepared = ops::PreparedChatText(kelvo_support::json::write(chat));
  using Edit = std::function<void(protocol::ConsumeOperationLlmRunFound&)>;
  const std::vector<std::tuple<std::string, Edit, std::string>> cases{
      {"as prepared", [](auto&) {}, "bound run"},
      {"another contract", [](auto& a) { a.schema_version = "kelvo.contracts/2"; },
       "answer invalid"},
      {"one more reserved token", [](auto& a) { ++a.immutable.reserved_completion_tokens; },
       "mismatch"},
      {"sealed custody",
       [](auto& a) {
         a.immutable.prompt_custody = protocol::ConsumeOperationPromptCustody::Sealed;
       },
       "mismatch"},
      {"another task type",
       [](auto& a) { a.immutable.task_type = protocol::ConsumeOperationTaskType::General; },
       "mismatch"},
      {"no task pair",
       [](auto& a) {
         a.immutable.task_type.reset();
         a.immutable.task_type_basis.reset();
       },
       "mismatch"},
      {"embedding runner",
       [](auto& a) {
         a.immutable.runner_digest = kelvo_agent_core::runner::embed_serve_runner_digest();
       },
       "mismatch"},
      {"input one byte longer", [](auto& a) { ++a.immutable.input_size_bytes; }, "mismatch"},
      {"another input digest",
       [](auto& a) { a.immutable.input_digest = "sha256:" + std::string(64, '9'); }, "mismatch"},
      {"not queued", [](auto& a) { a.immutable.queue_requested = false; }, "mismatch"},
      {"nil job", [](auto& a) { a.immutable.job_id = Uuid{}; }, "mismatch"},
      {"nil serving group", [](auto& a) { a.current.serving_group_id = Uuid{}; }, "mismatch"},
      {"another citation binding",
       [](auto& a) { a.immutable.citation_binding_sha256 = "sha256:" + std::string(64, '8'); },
       "mismatch"},
      {"found as an embedding",
       [](auto& a) { a.operation_kind = protocol::ConsumeOperationKind::Embedding; },
       "answer invalid"},
  };
  for (const auto& [name, edit, expected] : cases) {
    auto answer = chat_answer(chat);
    edit(answer);
    const auto got = res::bind_resolution(prepared, {answer}, *kResolveRules);
    EXPECT_EQ(describe(got), expected) << name;
  }

  auto answer = chat_answer(chat);
  answer.current = {protocol::ConsumeOperationJobState::Accepted, kResolveGroup};
  const auto bound =
      std::get<res::BoundRun>(res::bind_resolution(prepared, {answer}, *kResolveRules));
  EXPECT_EQ(bound.job_state, protocol::ConsumeOperationJobState::Accepted);
  EXPECT_EQ(bound.binding,
            (ops::RemoteBinding{ops::LlmRunBinding{kResolveJob, kResolveGroup, chat.model_digest,
                                                   ops::PromptCustody::HubReadable}}));
}

TEST(AppOperationResolution, NotFoundCountsOnlyForTheAskedKind) {
  const ops::PreparedOperation prepared = resolve_group();
  protocol::ConsumeOperationNotFound missing{std::string(protocol::kContractTag),
                                             protocol::ConsumeOperationKind::JobGroup, false};
  EXPECT_EQ(describe(res::bind_resolution(prepared, {missing}, *kResolveRules)), "not found");
  missing.operation_kind = protocol::ConsumeOperationKind::LlmRun;
  EXPECT_EQ(describe(res::bind_resolution(prepared, {missing}, *kResolveRules)), "answer invalid");
  missing.operation_kind = protocol::ConsumeOperationKind::JobGroup;
  missing.schema_version = "kelvo.contracts/1 ";
  EXPECT_EQ(describe(res::bind_resolution(prepared, {missing}, *kResolveRules)), "answer invalid");
}

TEST(AppOperationResolution, AGroupAnswerBindsItsShardsInAnswerOrder) {
  const ops::PreparedOperation prepared = resolve_group();
  using Edit = std::function<void(protocol::ConsumeOperationJobGroupFound&)>;
  const std::vector<std::tuple<std::string, Edit, std::string>> cases{
      {"as prepared", [](auto&) {}, "bound group"},
      {"two replicas", [](auto& a) { a.immutable.replica_count = 2; }, "mismatch"},
      {"a second replica",
       [](auto& a) {
         a.immutable.replica_count = 2;
         a.immutable.shards[1].replica_index = 1;
       },
       "mismatch"},
      {"a shard of another size", [](auto& a) { a.immutable.shards[1].input_size_bytes = 21; },
       "mismatch"},
      {"shard inputs swapped",
       [](auto& a) {
         std::swap(a.immutable.shards[0].input_digest, a.immutable.shards[1].input_digest);
       },
       "mismatch"},
      {"a target the app never named", [](auto& a) { a.immutable.target_node_id = kResolveJob; },
       "mismatch"},
      {"other attempts", [](auto& a) { a.immutable.max_attempts = 4; }, "mismatch"},
      {"other priority", [](auto& a) { a.immutable.priority = 6; }, "mismatch"},
      {"other workload", [](auto& a) { a.immutable.workload_id = kResolveJob; }, "mismatch"},
      {"more shards", [](auto& a) { a.immutable.shard_count = 3; }, "mismatch"},
      {"chat runner",
       [](auto& a) {
         a.immutable.runner_digest = kelvo_agent_core::runner::llm_generate_runner_digest();
       },
       "mismatch"},
  };
  for (const auto& [name, edit, expected] : cases) {
    auto answer = group_answer();
    edit(answer);
    EXPECT_EQ(describe(res::bind_resolution(prepared, {answer}, *kResolveRules)), expected) << name;
  }
  const auto bound =
      std::get<res::BoundGroup>(res::bind_resolution(prepared, {group_answer()}, *kResolveRules));
  EXPECT_TRUE(bound.cancel_requested);
  const auto& binding = std::get<ops::JobGroupBinding>(bound.binding);
  EXPECT_EQ(binding.group_id, kResolveGroup);
  EXPECT_EQ(binding.shard_count, 2U);
  EXPECT_EQ(binding.job_ids,
            (std::vector<Uuid>{*Uuid::parse("00000000-0000-4000-8000-0000000000f1"),
                               *Uuid::parse("00000000-0000-4000-8000-0000000000f2")}));
}

TEST(AppOperationResolution, AnEmbeddingBindsItsDimensionsAndInputCount) {
  const auto embed = resolve_embed();
  const ops::PreparedOperation prepared = ops::PreparedEmbedText(kelvo_support::json::write(embed));
  auto input = embed.input_binding();
  ASSERT_TRUE(input.has_value());
  protocol::ConsumeOperationEmbeddingFound found;
  found.schema_version = std::string(protocol::kContractTag);
  found.operation_kind = protocol::ConsumeOperationKind::Embedding;
  found.found = true;
  found.immutable = {kResolveJob,
                     kResolveWorkload,
                     kelvo_agent_core::runner::embed_serve_runner_digest(),
                     input->digest,
                     input->length,
                     embed.model_digest,
                     4,
                     protocol::ConsumeOperationPromptCustody::HubReadable};
  found.current = {protocol::ConsumeOperationJobState::Queued, std::nullopt};
  const auto bound =
      std::get<res::BoundRun>(res::bind_resolution(prepared, {found}, *kResolveRules));
  EXPECT_EQ(bound.binding,
            (ops::RemoteBinding{ops::EmbeddingBinding{kResolveJob, std::nullopt, embed.model_digest,
                                                      ops::PromptCustody::HubReadable, 4, 2}}));
  found.immutable.dimensions = 8;
  EXPECT_EQ(describe(res::bind_resolution(prepared, {found}, *kResolveRules)), "mismatch");

  // A saved embedding without its dimensions is not one this node could have posted.
  auto undimensioned = embed;
  undimensioned.dimensions.reset();
  const ops::PreparedOperation broken =
      ops::PreparedEmbedText(kelvo_support::json::write(undimensioned));
  found.immutable.dimensions = 4;
  EXPECT_EQ(describe(res::bind_resolution(broken, {found}, *kResolveRules)), "prepared invalid");
}

TEST(AppOperationResolution, ExpectedTaskPairs) {
  using Type = protocol::ConsumeOperationTaskType;
  using Basis = protocol::ConsumeOperationTaskTypeBasis;
  using Words = std::pair<std::optional<std::string_view>, std::optional<std::string_view>>;
  const std::vector<std::pair<Words, std::optional<res::TaskPair>>> cases{
      {{std::nullopt, std::nullopt}, res::TaskPair{}},
      {{"code", std::nullopt}, std::nullopt},
      {{std::nullopt, "heuristic"}, std::nullopt},
      {{"code", "agent-hint"}, res::TaskPair{Type::Code, Basis::AgentHint}},
      {{"code", "heuristic"}, res::TaskPair{Type::Code, Basis::Heuristic}},
      {{"general", "agent-hint"}, res::TaskPair{Type::General, Basis::AgentHint}},
      {{"general", "heuristic"}, res::TaskPair{Type::General, Basis::Heuristic}},
      {{"Code", "heuristic"}, std::nullopt},
      {{"general", "guess"}, std::nullopt},
  };
  for (const auto& [words, expected] : cases) {
    const auto got = res::expected_task_pair(words.first, words.second);
    if (expected) {
      ASSERT_TRUE(got.has_value())
          << words.first.value_or("-") << " " << words.second.value_or("-");
      EXPECT_EQ(*got, *expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), res::Refusal::PreparedInvalid);
    }
  }
}

}  // namespace
