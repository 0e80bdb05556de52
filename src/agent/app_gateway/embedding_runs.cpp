// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/embedding_runs.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "agent/app_gateway/gateway_execution.hpp"
#include "agent/consume/consume_embed.hpp"
#include "agent/consume/consume_inputs.hpp"
#include "agent/consume/run_states.hpp"
#include "support/base64.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace ops = app_operations;
namespace session_ns = app_operation_session;
using app_operation_access::AppOperationAccess;
using app_operation_session::AppOperationSession;
using app_operation_session::AppPreparation;
using app_operation_session::ExistingOperation;
using consume::CoreRefusal;
using kelvo_support::Uuid;

constexpr std::chrono::milliseconds kAppEmbedPollInterval{500};
constexpr std::chrono::seconds kAppEmbedWait{180};
constexpr std::uint32_t kMaxBoundDimensions = 8'192;

EmbedRefusal refused_core(const CoreRefusal& refusal) { return EmbedRefusal::from_core(refusal); }
EmbedRefusal refused_named(std::string_view code) {
  return EmbedRefusal::from_core(CoreRefusal::named(code));
}

// A client gone reads nothing; a drain leaves the operation to be read by its id.
AppEmbeddingOutcome cut_short(WaitCut cut, AppOperationSession session) {
  if (cut == WaitCut::ClientLeft) return consume::embed_client_gone();
  return DeferredEmbedding{std::move(session), true};
}

// Whatever makes two embedding requests of one token the same request.
bj::value embedding_intent(const AppEmbeddingAsk& ask) {
  bj::array inputs;
  for (const auto& input : ask.inputs) inputs.emplace_back(input);
  return bj::object{
      {"inputs", std::move(inputs)},
      {"model", ask.model.value_or("pool/auto")},
      {"promptCustody",
       ask.custody == consume::PromptCustodyChoice::HubReadable ? "hub-readable" : "sealed"},
      {"route", ask.parent ? "retrieval-embedding/1" : "openai-embedding/1"},
  };
}

std::expected<void, CoreRefusal> parent_ok(const AppEmbeddingAsk& ask) {
  if (!ask.parent) return {};
  return ask.parent->check();
}

// Stores the prepared request in the reserved operation; the session ready to submit.
asio::awaitable<std::expected<AppOperationSession, EmbedRefusal>> prepare_and_commit(
    AppPreparation preparation, const AppEmbeddingAsk& ask) {
  const auto& reserved = preparation.session();
  if (auto ok = parent_ok(ask); !ok) co_return std::unexpected(refused_core(ok.error()));
  if (auto ok = reserved.check(); !ok) co_return std::unexpected(refused_core(ok.error()));
  auto preparing =
      consume::prepare_embed_core(reserved.context(), ask.model, ask.inputs, ask.custody);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(refused_core(prepared.error()));
  prepared->app_attribution = ask.attribution;
  if (auto ok = parent_ok(ask); !ok) co_return std::unexpected(refused_core(ok.error()));
  ops::PreparedEmbedText text(kelvo_support::json::write(*prepared));
  const auto blocking = reserved.blocking();
  std::expected<AppOperationSession, CoreRefusal> committed =
      std::unexpected(CoreRefusal::named("app_operation_journal_unavailable"));
  co_await session_ns::on_blocking(reserved.context(), blocking, [&] {
    committed = std::move(preparation).commit(ops::PreparedOperation(std::move(text)));
  });
  if (!committed) co_return std::unexpected(refused_core(committed.error()));
  co_return std::move(*committed);
}

// The decoded vectors of a done result, checked against what the operation was bound to.
std::expected<ServedEmbedding, EmbedRefusal> finished_vectors(
    const kelvo_agent_core::protocol::ConsumeEmbedResultResponse& result, std::size_t inputs,
    std::uint32_t dimensions) {
  if (!result.input_count || *result.input_count != inputs) {
    return std::unexpected(refused_named("embed_result_size_mismatch"));
  }
  if (!result.output_base64) return std::unexpected(refused_named("embed_result_missing_bytes"));
  auto bytes = kelvo_support::base64::decode_standard(*result.output_base64);
  if (!bytes) return std::unexpected(refused_named("embed_result_not_base64"));
  auto vectors = consume::decode_vectors(*bytes, dimensions);
  if (!vectors || vectors->size() != inputs) {
    return std::unexpected(refused_named("embed_result_size_mismatch"));
  }
  ServedEmbedding served;
  served.vectors = std::move(*vectors);
  return served;
}

// The bound run of an operation, polled until its vectors come, it ends or its wait does.
asio::awaitable<AppEmbeddingOutcome> bound_vectors(const AppEmbeddingAsk& ask,
                                                   AppOperationSession bound, Uuid job_id);

}  // namespace

asio::awaitable<AppEmbeddingOutcome> run_app_embedding(AppEmbeddingAsk ask) {
  if (auto checked = consume::check_embed_inputs(ask.inputs); !checked) {
    co_return refused_core(checked.error());
  }
  if (auto ok = parent_ok(ask); !ok) co_return refused_core(ok.error());

  session_ns::ReserveRequest reserve{
      ask.policy_path,
      ask.context,
      ask.token_id,
      ops::OperationKind::Embedding,
      std::make_shared<const bj::value>(embedding_intent(ask)),
      ask.idempotency_key,
      ask.parent ? std::optional<Uuid>(ask.parent->operation_id()) : std::nullopt,
      ask.blocking};
  auto reserving = session_ns::reserve(std::move(reserve));
  auto reserved = co_await std::move(reserving);
  if (!reserved) co_return refused_core(reserved.error());

  std::optional<AppOperationSession> session;
  if (auto* existing = std::get_if<ExistingOperation>(&*reserved)) {
    session.emplace(std::move(existing->session));
  } else {
    auto committing = prepare_and_commit(std::move(std::get<AppPreparation>(*reserved)), ask);
    auto committed = co_await std::move(committing);
    if (!committed) co_return std::move(committed.error());
    session.emplace(std::move(*committed));
  }

  auto executing = execute_app_operation(*session);
  auto executed = co_await std::move(executing);
  if (const auto* refused = std::get_if<Refusal>(&executed)) {
    const auto* code = refused->body.if_contains("code");
    const auto* cause = refused->body.if_contains("cause");
    if (refused->status == 429) {
      // The hub's limit, with its Retry-After.
      const auto* after = refused->body.if_contains("retryAfterSeconds");
      const auto* resets = refused->body.if_contains("resetsAt");
      consume::RefusalLimit limit;
      if (after != nullptr && after->is_uint64()) limit.retry_after_seconds = after->as_uint64();
      if (after != nullptr && after->is_int64() && after->as_int64() >= 0) {
        limit.retry_after_seconds = static_cast<std::uint64_t>(after->as_int64());
      }
      if (resets != nullptr && resets->is_string())
        limit.resets_at = std::string(resets->as_string());
      co_return EmbedRefusal::from_core(CoreRefusal::limited(
          code != nullptr && code->is_string() ? std::string_view(code->as_string())
                                               : std::string_view("consume_rate_limited"),
          cause != nullptr && cause->is_string()
              ? std::string_view(cause->as_string())
              : std::string_view("the hub refused this as over a limit"),
          std::move(limit)));
    }
    auto upstream = EmbedRefusal::upstream(
        refused->status,
        code != nullptr && code->is_string() ? std::string(code->as_string())
                                             : std::string("app_operation_unavailable"),
        cause != nullptr && cause->is_string()
            ? std::string(cause->as_string())
            : std::string("the embedding operation is unavailable"));
    upstream.retry_after = refused->hints.retry_after;
    // A refusal a run may stand behind already says so, and asks for no retry.
    if (refused->hints.no_retry) upstream.run_start = consume::RunStart::Told;
    co_return upstream;
  }
  const auto& fields = std::get<bj::object>(executed);
  const auto* job_text = fields.if_contains("jobId");
  std::optional<Uuid> job_id;
  if (job_text != nullptr && job_text->is_string()) job_id = Uuid::parse(job_text->as_string());
  if (!job_id) co_return DeferredEmbedding{std::move(*session)};

  const std::string lookup = operation_lookup(session->operation_id());
  auto waiting = bound_vectors(ask, std::move(*session), *job_id);
  auto outcome = co_await std::move(waiting);
  // The run exists: whatever ends its wait, a retry without the key would post another.
  if (auto* refused = std::get_if<EmbedRefusal>(&outcome)) {
    co_return std::move(*refused)
        .with_run_start(consume::RunStart::MayHaveStarted)
        .told_run_start(lookup);
  }
  co_return outcome;
}

namespace {

asio::awaitable<AppEmbeddingOutcome> bound_vectors(const AppEmbeddingAsk& ask,
                                                   AppOperationSession bound, Uuid job_id) {
  std::optional<AppOperationSession> session(std::move(bound));
  auto binding = AppOperationAccess::from_operation(
      session->policy_path(), session->context(), session->token_id(), job_id,
      session->operation_id(), session->pool_id(), ops::OperationKind::Embedding);
  auto access = co_await std::move(binding);
  // The run exists: a hub that cannot be read now, or the drain, leaves it to its look-up.
  if (!access) {
    const auto& failed = access.error();
    if (failed.limit() || failed.hub_fault_status() || failed.code() == "consume_hub_unreachable" ||
        failed.code() == "daemon_draining") {
      co_return DeferredEmbedding{std::move(*session)};
    }
    co_return refused_core(failed);
  }
  auto digest = access->model_digest();
  if (!digest) co_return refused_core(digest.error());
  auto shape = access->embedding_shape();
  if (!shape) co_return refused_core(shape.error());
  const auto [dimensions, input_count] = *shape;
  if (input_count != ask.inputs.size()) co_return refused_named("app_operation_receipt_invalid");

  const auto deadline = std::chrono::steady_clock::now() + kAppEmbedWait;
  for (;;) {
    // A sealed run's key is restored for its owner before the poll opens the vectors; the app gate
    // and the journal's recovery wait on writers that sync files, so off the io thread.
    std::expected<app_operations::OperationView, CoreRefusal> ready =
        std::unexpected(CoreRefusal::named("app_operation_journal_unavailable"));
    co_await session_ns::on_blocking(ask.context, ask.blocking,
                                     [&] { ready = access->prepare_output(); });
    if (!ready) co_return refused_core(ready.error());
    // The operation goes on at the hub for a client that has gone: it may ask again by its key.
    auto polling = consume::embed_poll_unless_cut(ask.context, job_id);
    auto polled = co_await std::move(polling);
    if (!polled) co_return cut_short(polled.error(), std::move(*session));
    auto& result = *polled;
    if (auto ok = parent_ok(ask); !ok) co_return refused_core(ok.error());
    if (auto ok = access->check_output(); !ok) co_return refused_core(ok.error());
    if (!result) {
      // The run exists: a hub limit, an unreachable hub or a failing one leaves it to be read
      // later, never to a second run.
      const auto& failed = result.error();
      if (failed.limit() || failed.hub_fault_status() ||
          failed.code() == "consume_hub_unreachable") {
        co_return DeferredEmbedding{std::move(*session)};
      }
      co_return refused_core(failed);
    }
    if (result->schema_version != "kelvo.contracts/1" || result->job_id != job_id ||
        result->model_digest != *digest || dimensions == 0 || dimensions > kMaxBoundDimensions ||
        result->dimensions != dimensions) {
      co_return refused_named("app_operation_receipt_invalid");
    }
    if (result->done) {
      auto served = finished_vectors(*result, ask.inputs.size(), dimensions);
      if (!served) co_return std::move(served.error());
      served->job_id = job_id;
      served->model_digest = *digest;
      served->dimensions = dimensions;
      served->input_count = input_count;
      served->tokens_embedded = result->tokens_embedded.value_or(0);
      served->prompt_custody = result->prompt_custody == "sealed" ? "sealed" : "hub-readable";
      const Uuid operation_id = session->operation_id();
      co_return AppEmbedding{std::move(*served), operation_id, std::move(*access)};
    }
    if (consume::ended_without_output(result->job_state, consume::RunWaiter::App,
                                      consume::RunWork::Embedding)) {
      // Its answer says what became of the run.
      co_return EmbedRefusal::upstream(409, "embed_run_ended",
                                       "the run ended before vectors were accepted")
          .with_run_start(consume::RunStart::Told);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return DeferredEmbedding{std::move(*session)};
    }
    auto sleeping = consume::sleep_unless_cut(ask.context, kAppEmbedPollInterval);
    if (const auto cut = co_await std::move(sleeping)) {
      co_return cut_short(*cut, std::move(*session));
    }
    if (auto ok = parent_ok(ask); !ok) co_return refused_core(ok.error());
  }
}

}  // namespace

}  // namespace kelvo_agent::app_gateway
