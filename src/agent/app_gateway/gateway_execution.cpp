// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/gateway_execution.hpp"

#include <boost/json/array.hpp>

#include "agent/app_gateway/gateway_uploads.hpp"
#include "agent/app_operations/app_operation_execution.hpp"
#include "agent/consume/consume_refusal.hpp"

namespace kelvo_agent::app_gateway {

namespace {

namespace bj = boost::json;
namespace ops = app_operations;
namespace execution = app_operation_execution;
using app_operation_session::AppOperationSession;
using kelvo_support::Uuid;

std::string_view outcome_word(ops::TerminalOutcome outcome) {
  switch (outcome) {
    case ops::TerminalOutcome::Completed:
      return "completed";
    case ops::TerminalOutcome::Cancelled:
      return "cancelled";
    case ops::TerminalOutcome::Failed:
      return "failed";
    case ops::TerminalOutcome::Refused:
      break;
  }
  return "refused";
}

std::string_view custody_word(ops::PromptCustody custody) {
  return custody == ops::PromptCustody::Sealed ? "sealed" : "hub-readable";
}

// A refusal once the operation was handed to its post: one a run may stand behind says so, with
// the operation's look-up, and is never offered for a retry; any other passes as it is.
Refusal submission_refusal(consume::CoreRefusal refused, const AppOperationSession& session) {
  const bool may_stand = refused.run_start() != consume::RunStart::None;
  auto answer =
      refusal_http(std::move(refused).told_run_start(operation_lookup(session.operation_id())));
  if (may_stand) answer.hints.no_retry = true;
  return answer;
}

bj::value optional_uuid(const std::optional<Uuid>& id) {
  return id ? bj::value(id->to_string()) : bj::value(nullptr);
}

bj::array uuid_array(const std::vector<Uuid>& ids) {
  bj::array out;
  for (const auto& id : ids) out.emplace_back(id.to_string());
  return out;
}

void put_group(bj::object& body, const Uuid& group_id, const Uuid& workload_id,
               std::uint32_t shard_count, const std::vector<Uuid>& job_ids) {
  body["groupId"] = group_id.to_string();
  body["workloadId"] = workload_id.to_string();
  body["shardCount"] = shard_count;
  body["jobIds"] = uuid_array(job_ids);
}

void put_run(bj::object& body, const Uuid& job_id, const std::optional<Uuid>& group_id,
             const std::string& model_digest, ops::PromptCustody custody) {
  body["jobId"] = job_id.to_string();
  body["groupId"] = optional_uuid(group_id);
  body["modelDigest"] = model_digest;
  body["promptCustody"] = custody_word(custody);
}

void put_binding(bj::object& body, const ops::RemoteBinding& binding) {
  if (const auto* group = std::get_if<ops::JobGroupBinding>(&binding)) {
    put_group(body, group->group_id, group->workload_id, group->shard_count, group->job_ids);
  } else if (const auto* run = std::get_if<ops::LlmRunBinding>(&binding)) {
    put_run(body, run->job_id, run->group_id, run->model_digest, run->prompt_custody);
  } else if (const auto* embed = std::get_if<ops::EmbeddingBinding>(&binding)) {
    put_run(body, embed->job_id, embed->group_id, embed->model_digest, embed->prompt_custody);
  }
}

template <class Run>
void put_receipt_run(bj::object& body, const Run& run) {
  put_run(body, run.job_id, run.group_id, run.model_digest, run.prompt_custody);
  body["outcome"] = run.outcome;
  body["sealedTo"] = run.sealed_recipients ? bj::value(*run.sealed_recipients) : bj::value(nullptr);
  body["trustBasis"] = run.trust_basis;
}

void put_receipt(bj::object& body, const execution::SubmittedOperation& submitted) {
  if (const auto* group = std::get_if<execution::SubmittedJobGroup>(&submitted)) {
    put_group(body, group->group_id, group->workload_id, group->shard_count, group->job_ids);
  } else if (const auto* run = std::get_if<execution::SubmittedLlmRun>(&submitted)) {
    put_receipt_run(body, *run);
  } else if (const auto* embed = std::get_if<execution::SubmittedEmbedding>(&submitted)) {
    put_receipt_run(body, *embed);
    body["dimensions"] = embed->dimensions;
    body["inputCount"] = embed->input_count;
  }
}

}  // namespace

bj::object app_operation_view_json(const ops::OperationView& view) {
  bj::object out;
  out["cancellationPending"] = view.cancel_pending;
  out["kind"] = ops::kind_word(view.kind);
  out["operationId"] = view.operation_id.to_string();
  out["outcome"] = view.outcome ? bj::value(outcome_word(*view.outcome)) : bj::value(nullptr);
  out["phase"] = view.phase;
  out["remoteId"] = optional_uuid(view.remote_id);
  return out;
}

std::string operation_lookup(const Uuid& operation_id) {
  return "/v1/app/operations/" + operation_id.to_string();
}

OperationAnswer existing_app_operation(const AppOperationSession& session) {
  const auto& context = session.context();
  if (!context.state) return refusal_http(consume::CoreRefusal::named("consume_unavailable"));
  if (auto ok = app_operation_session::check_app(context, session.policy_path(), session.token_id(),
                                                 session.kind());
      !ok) {
    return refusal_http(ok.error());
  }
  auto journal = app_operation_session::open_journal(context);
  if (!journal) {
    // The journal's load code answers as the authority that could not admit.
    return app_authority_refusal(journal.error().code());
  }
  auto view = (*journal)->owner_operation_view(session.token_id(), session.pool_id(),
                                               session.operation_id());
  if (!view) return refusal_http(app_operation_session::journal_refusal(view.error()));
  auto binding = (*journal)->owner_remote_binding(session.token_id(), session.pool_id(),
                                                  session.operation_id());
  if (!binding) return refusal_http(app_operation_session::journal_refusal(binding.error()));
  bj::object fields;
  fields["operation"] = app_operation_view_json(*view);
  if (*binding) put_binding(fields, **binding);
  return ok_body(bj::value(std::move(fields)));
}

boost::asio::awaitable<OperationAnswer> execute_app_operation(const AppOperationSession& session) {
  std::expected<std::optional<ops::Submission>, consume::CoreRefusal> begun =
      std::unexpected(consume::CoreRefusal::named("consume_unavailable"));
  auto step = app_operation_session::on_blocking(session.context(), session.blocking(),
                                                 [&] { begun = session.begin_explicit_submit(); });
  co_await std::move(step);
  if (!begun) co_return refusal_http(begun.error());
  if (!*begun) co_return existing_app_operation(session);

  auto posting = execution::submit(std::move(**begun), session);
  auto outcome = co_await std::move(posting);
  if (const auto* refused = std::get_if<execution::Refused>(&outcome)) {
    co_return submission_refusal(refused->refusal, session);
  }
  const auto* submitted = std::get_if<execution::SubmittedOperation>(&outcome);
  const Uuid answered = submitted != nullptr ? execution::submitted_operation_id(*submitted)
                                             : std::get<execution::Journaled>(outcome).operation_id;
  if (answered != session.operation_id()) {
    co_return submission_refusal(consume::CoreRefusal::named("app_operation_receipt_invalid")
                                     .with_run_start(consume::RunStart::MayHaveStarted),
                                 session);
  }
  auto answer = existing_app_operation(session);
  auto* body = std::get_if<bj::object>(&answer);
  if (body != nullptr && submitted != nullptr) put_receipt(*body, *submitted);
  co_return answer;
}

}  // namespace kelvo_agent::app_gateway
