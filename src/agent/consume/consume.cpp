// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/consume/consume.hpp"

#include "agent/consume/consume_inputs.hpp"
#include "agent/consume/consume_results.hpp"
#include "agent/consume/consume_run_verbs.hpp"
#include "agent/consume/consume_submit.hpp"
#include "agent/consume/consume_workloads.hpp"
#include "agent/control/control_answers.hpp"
#include "agent_core/client/client.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::consume {
namespace {

namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using control::error_response;
using control::error_response_with_cause;
using control::ok_response;

using Answer = boost::asio::awaitable<bj::object>;

bj::value raw(const protocol::RawJson& value) {
  return kelvo_support::json::value_from_compact(value.compact);
}

bj::array raw_list(const std::vector<protocol::RawJson>& values) {
  bj::array list;
  for (const auto& value : values) list.push_back(raw(value));
  return list;
}

Answer pool(const control::HubAccess& hub) {
  auto answer = co_await hub.client().consume_pool(hub.credential());
  if (!answer) co_return refusal_from_client(std::move(answer.error()));
  bj::object fields{{"poolId", answer->pool_id.to_string()},
                    {"generatedAt", answer->generated_at},
                    {"pool", raw(answer->pool)},
                    {"nodes", raw_list(answer->nodes)},
                    {"storage", raw(answer->storage)},
                    {"limits", answer->limits ? raw(*answer->limits) : bj::value()},
                    {"labels", raw(answer->labels)},
                    {"availability", answer->availability ? raw(*answer->availability) : bj::value()},
                    {"citizenship", answer->citizenship ? bj::value(*answer->citizenship) : bj::value()}};
  co_return ok_response(fields);
}

Answer models(const control::HubAccess& hub) {
  auto answer = co_await hub.client().consume_models(hub.credential());
  if (!answer) co_return refusal_from_client(std::move(answer.error()));
  bj::object fields{{"poolId", answer->pool_id.to_string()},
                    {"generatedAt", answer->generated_at},
                    {"candidateCount", answer->candidate_count},
                    {"fitBasis", answer->fit_basis},
                    {"trustBasis", answer->trust_basis},
                    {"models", raw_list(answer->models)},
                    {"notInstalled", raw_list(answer->not_installed)}};
  co_return ok_response(fields);
}

Answer status(const control::HubAccess& hub, const std::optional<ConsumeBody>& body) {
  if (!body || !body->group_id) co_return error_response("consume_requires_group_id");
  const kelvo_support::Uuid group_id = *body->group_id;
  auto group = co_await group_status_core(hub, group_id);
  if (!group) co_return std::move(group.error()).into_socket_response();
  bj::array shards;
  for (const auto& shard : group->shards) {
    shards.push_back(bj::object{
        {"shardIndex", shard.shard_index},
        {"jobId", shard.job_id.to_string()},
        {"state", shard.state},
        {"outputDigest", shard.output_digest ? bj::value(*shard.output_digest) : bj::value()}});
  }
  bj::object fields{{"groupId", group->group_id.to_string()},
                    {"workloadId", group->workload_id.to_string()},
                    {"shardCount", group->shard_count},
                    {"phase", group->phase},
                    {"acceptedShards", group->accepted_shards},
                    {"terminalShards", group->terminal_shards},
                    {"submittedShards", group->submitted_shards},
                    {"shards", std::move(shards)}};
  co_return ok_response(fields);
}

bj::object cancel_answer(
    std::expected<protocol::ConsumeCancelReceipt, kelvo_agent_core::client::ClientError> receipt) {
  if (!receipt) return refusal_from_client(std::move(receipt.error()));
  bj::object fields{{"status", receipt->status},
                    {"cancelledShards", receipt->cancelled_shards
                                            ? bj::value(*receipt->cancelled_shards)
                                            : bj::value()}};
  return ok_response(fields);
}

Answer cancel(const control::HubAccess& hub, const std::optional<ConsumeBody>& body) {
  if (!body || body->group_id.has_value() == body->job_id.has_value()) {
    co_return error_response("consume_cancel_requires_exactly_one_id");
  }
  if (body->group_id) {
    const kelvo_support::Uuid group_id = *body->group_id;
    auto receipt = co_await hub.client().consume_cancel_job_group(hub.credential(), group_id);
    co_return cancel_answer(std::move(receipt));
  }
  const kelvo_support::Uuid job_id = *body->job_id;
  auto receipt = co_await hub.client().consume_cancel_job(hub.credential(), job_id);
  co_return cancel_answer(std::move(receipt));
}

// The eleven verbs, compared whole within their length.
enum class Verb {
  Pool,
  Models,
  Status,
  Cancel,
  Results,
  ChatStart,
  ChatPoll,
  EmbedStart,
  EmbedPoll,
  SubmitWasm,
  SubmitNative,
  Unknown
};

Verb verb_of(std::string_view verb) {
  switch (verb.size()) {
    case 12:
      if (verb == "consume-pool") return Verb::Pool;
      break;
    case 14:
      if (verb == "consume-models") return Verb::Models;
      if (verb == "consume-status") return Verb::Status;
      if (verb == "consume-cancel") return Verb::Cancel;
      break;
    case 15:
      if (verb == "consume-results") return Verb::Results;
      break;
    case 17:
      if (verb == "consume-chat-poll") return Verb::ChatPoll;
      break;
    case 18:
      if (verb == "consume-chat-start") return Verb::ChatStart;
      if (verb == "consume-embed-poll") return Verb::EmbedPoll;
      break;
    case 19:
      if (verb == "consume-submit-wasm") return Verb::SubmitWasm;
      if (verb == "consume-embed-start") return Verb::EmbedStart;
      break;
    case 21:
      if (verb == "consume-submit-native") return Verb::SubmitNative;
      break;
    default:
      break;
  }
  return Verb::Unknown;
}

}  // namespace

Answer respond(std::string verb, std::shared_ptr<const contribution::PolicyReading> policy,
               std::optional<ConsumeBody> body, std::optional<ConsumeContext> context) {
  if (auto access = agent_access_granted(*policy); !access) co_return std::move(access.error());
  if (!context) {
    co_return error_response_with_cause(
        "consume_unavailable",
        "the daemon has no hub client (not joined, or started without a control-plane URL)");
  }
  const control::HubAccess hub = context->hub->current();
  switch (verb_of(verb)) {
    case Verb::Pool: {
      auto answer = co_await pool(hub);
      co_return answer;
    }
    case Verb::Models: {
      auto answer = co_await models(hub);
      co_return answer;
    }
    case Verb::Status: {
      auto answer = co_await status(hub, body);
      co_return answer;
    }
    case Verb::Cancel: {
      auto answer = co_await cancel(hub, body);
      co_return answer;
    }
    case Verb::Results: {
      auto answer = co_await results(hub, body, context->blocking);
      co_return answer;
    }
    case Verb::ChatStart: {
      auto answer = co_await chat_start_verb(*context, std::move(body));
      co_return answer;
    }
    case Verb::ChatPoll: {
      auto answer = co_await chat_poll_verb(*context, std::move(body));
      co_return answer;
    }
    case Verb::EmbedStart: {
      auto answer = co_await embed_start_verb(*context, std::move(body));
      co_return answer;
    }
    case Verb::EmbedPoll: {
      auto answer = co_await embed_poll_verb(*context, std::move(body));
      co_return answer;
    }
    case Verb::SubmitWasm: {
      auto answer = co_await submit_wasm_verb(*context, std::move(body));
      co_return answer;
    }
    case Verb::SubmitNative: {
      auto answer = co_await submit_native_verb(*context, std::move(body));
      co_return answer;
    }
    case Verb::Unknown:
      break;
  }
  co_return error_response("unknown_control_verb");
}

}  // namespace kelvo_agent::consume
