// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/consume/consume_embed.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <limits>

#include "agent/base/client_presence.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/consume/consume_resolve.hpp"
#include "agent/consume/consume_seal.hpp"
#include "agent/consume/consume_verify.hpp"
#include "agent/consume/run_states.hpp"
#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/base64.hpp"
#include "support/blocking_pool.hpp"
#include "support/uuid.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::consume {
namespace {

// A hub that does not know sealed inputs answers "invalid_request"; say which shape it missed.
CoreRefusal embed_start_refusal(CoreRefusal refusal, bool sealed) {
  if (!sealed || refusal.code() != "invalid_request") return refusal;
  return CoreRefusal::with_cause(
             "hub_refused_sealed",
             "the hub refused the request's shape — a hub before migration 054 does not know "
             "sealedInputs; update the hub first, or ask hub-readable by your own word (" +
                 refusal.cause().value_or("") + ")")
      .with_run_start(refusal.run_start());
}

}  // namespace

Core<EmbedStartOutcome> post_prepared_embed(
    const control::HubAccess& hub, std::shared_ptr<control::ControlState> state,
    PreparedEmbed prepared, std::shared_ptr<const kelvo_agent::DrainCauseWatch> drain) {
  const std::string key = "agent-embed:" + kelvo_support::Uuid::generate_v4().to_string();
  const auto request = prepared.request(key);
  std::optional<std::expected<kelvo_agent_core::protocol::ConsumeEmbedCreateReceipt,
                              kelvo_agent_core::client::ClientError>>
      posted;
  // At a door the drain ends the post where it waits; a run may have started all the same.
  auto posting = post_unless_drained(
      std::move(drain), kelvo_agent::keep_result(
                            hub.client().consume_start_embed(hub.credential(), request), posted));
  if (const auto cut = co_await std::move(posting)) {
    co_return std::unexpected(run_may_have_started_draining(*cut).with_run_start(RunStart::Told));
  }
  auto& receipt = *posted;
  const bool sealed = prepared.sealed.has_value();
  if (!receipt) {
    co_return std::unexpected(
        embed_start_refusal(CoreRefusal::from_run_start(std::move(receipt.error())), sealed));
  }
  EmbedStartOutcome outcome{std::move(*receipt), false, std::nullopt, "hub-readable"};
  if (sealed && state) {
    auto kept = prepared.sealed->restore(*state, outcome.receipt.job_id);
    if (!kept) {
      co_return std::unexpected(std::move(kept.error()).with_run_start(RunStart::MayHaveStarted));
    }
    outcome.held = true;
    outcome.sealed_to = prepared.sealed->recipients.size();
  }
  if (outcome.receipt.outcome == "formed" && state) {
    state->set_flag(control::RequestFlag::Claim);
    state->wake().notify_one();
  }
  if (outcome.receipt.prompt_custody == "sealed") outcome.custody = "sealed";
  co_return outcome;
}

}  // namespace kelvo_agent::consume

namespace kelvo_agent::consume {
namespace {

namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;

// The opened vectors and the recipient count, read under one lock.
struct OpenedVectors {
  std::optional<std::expected<kelvo_support::SecretBytes, control::CoreRefusal>> opened;
  std::size_t sealed_to = 0;
};

}  // namespace

Core<PreparedEmbed> prepare_embed_core(ConsumeContext context, std::optional<std::string> model,
                                       std::vector<std::string> inputs,
                                       PromptCustodyChoice custody) {
  if (auto checked = check_embed_inputs(inputs); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  const control::HubAccess hub = context.hub->current();
  std::optional<
      std::expected<protocol::ConsumeModelsResponse, kelvo_agent_core::client::ClientError>>
      listing;
  auto listing_read = read_unless_drained(
      context, kelvo_agent::keep_result(hub.client().consume_models(hub.credential()), listing));
  if (auto drained = co_await std::move(listing_read)) co_return std::unexpected(*drained);
  if (!*listing) co_return std::unexpected(CoreRefusal::from(std::move(listing->error())));
  auto chosen = choose_embedding_model((*listing)->models, model);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));

  PreparedEmbed prepared;
  prepared.model_digest = std::move(chosen->digest);
  prepared.dimensions = chosen->length;
  if (custody == PromptCustodyChoice::HubReadable) {
    prepared.inputs = std::move(inputs);
    co_return prepared;
  }
  auto plaintext = PreparedEmbed::input_artifact(inputs);
  for (auto& input : inputs) kelvo_support::wipe_string(input);
  auto seal = co_await seal_request(context, kelvo_agent_core::runner::embed_serve_runner_digest(),
                                    std::move(plaintext), std::nullopt, kEmbedSealCap);
  if (!seal) co_return std::unexpected(std::move(seal.error()));
  prepared.sealed = std::move(*seal);
  co_return prepared;
}

Core<EmbedStartOutcome> embed_start_core(ConsumeContext context, std::optional<std::string> model,
                                         std::vector<std::string> inputs,
                                         PromptCustodyChoice custody) {
  auto prepared =
      co_await prepare_embed_core(context, std::move(model), std::move(inputs), custody);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const control::HubAccess hub = context.hub->current();
  auto outcome =
      co_await post_prepared_embed(hub, context.state, std::move(*prepared), context.drain);
  co_return outcome;
}

namespace {

Core<protocol::ConsumeEmbedResultResponse> poll_embed_once(ConsumeContext context,
                                                           kelvo_support::Uuid job_id) {
  const control::HubAccess hub = context.hub->current();
  auto answer = co_await hub.client().consume_embed_result(hub.credential(), job_id);
  if (!answer) co_return std::unexpected(CoreRefusal::from(std::move(answer.error())));
  const bool held = context.state && context.state->has_sealed_run(job_id);
  if (!held) {
    // Without the key a sealed frame is ciphertext; never hand it out as vectors.
    if (answer->prompt_custody == "sealed") co_return std::unexpected(sealed_run_unknown());
    co_return std::move(*answer);
  }
  if (!answer->done) co_return std::move(*answer);
  auto& state = *context.state;
  if (!answer->output_base64) {
    state.forget_sealed_run(job_id);
    co_return std::unexpected(CoreRefusal::with_cause(
        "sealed_answer_integrity_failed", "the hub said done without the sealed frame"));
  }
  if (!answer->assignment_id) {
    state.forget_sealed_run(job_id);
    co_return std::unexpected(CoreRefusal::with_cause(
        "sealed_attempt_unknown", "the hub's view names no attempt for this frame"));
  }
  OpenedVectors vectors;
  state.with_sealed_run(job_id, [&](control::SealedRunState& run) {
    vectors.sealed_to = control::sealed_runs::recipient_count(run);
    vectors.opened =
        control::sealed_runs::open_embedding(run, *answer->output_base64, *answer->assignment_id);
  });
  state.forget_sealed_run(job_id);
  if (!vectors.opened) co_return std::unexpected(sealed_run_unknown());
  if (!*vectors.opened) {
    auto& refused = vectors.opened->error();
    co_return std::unexpected(CoreRefusal::with_cause(refused.code, refused.cause.value_or("")));
  }
  const auto& opened = **vectors.opened;
  auto reading = kelvo_support::blocking_pool::run_or_here(
      context.blocking, [&state] { return attestation_pins::load(state.state_dir()); });
  const PinsRead pins = co_await std::move(reading);
  if (auto verified = verify_sealed_vectors(pins, job_id, *answer, opened.span()); !verified) {
    co_return std::unexpected(std::move(verified.error()));
  }
  consume_event(context, "sealed-embed-settled",
                bj::object{{"jobId", job_id.to_string()},
                           {"plaintextOnWire", false},
                           {"sealedTo", vectors.sealed_to},
                           {"servedNodeId", answer->served_node_id->to_string()},
                           {"verified", true}});
  answer->output_base64 = kelvo_support::base64::encode_standard(opened.span());
  co_return std::move(*answer);
}

}  // namespace

Core<protocol::ConsumeEmbedResultResponse> embed_poll_core(ConsumeContext context,
                                                           kelvo_support::Uuid job_id) {
  auto polled = co_await poll_embed_once(std::move(context), job_id);
  // A run that is polled exists: whatever failed here, a new ask would post another.
  if (!polled) {
    co_return std::unexpected(std::move(polled.error()).with_run_start(RunStart::MayHaveStarted));
  }
  co_return polled;
}

}  // namespace kelvo_agent::consume

namespace kelvo_agent::consume {
namespace {

constexpr std::chrono::milliseconds kEmbedPollInterval{500};
constexpr std::chrono::seconds kEmbedWait{180};

// The statuses an embedding path gives itself: the hub's limit and its faults as a server; every
// other code's is the door's, from its refusal table.
std::uint16_t embed_core_status(const CoreRefusal& refusal) {
  if (refusal.limit()) return 429;
  return refusal.hub_fault_status().value_or(0);
}

// A wait of a run that exists, cut short: the drain's answer says the run may go on.
EmbedRefusal cut_refusal(WaitCut cut, const ConsumeContext& context) {
  if (cut == WaitCut::ClientLeft) return embed_client_gone();
  return embed_draining(context).with_run_start(RunStart::Told);
}

// Why a done result does not answer the inputs one vector each, if it does not.
std::optional<std::string> count_mismatch(std::size_t vectors,
                                          const std::optional<std::uint32_t>& reported,
                                          std::size_t inputs) {
  if (vectors != inputs) {
    return std::to_string(vectors) + " vectors came for " + std::to_string(inputs) + " inputs";
  }
  if (reported && *reported != inputs) {
    return "the hub counts " + std::to_string(*reported) + " inputs for " + std::to_string(inputs);
  }
  return std::nullopt;
}

}  // namespace

EmbedRefusal EmbedRefusal::from_core(const CoreRefusal& refusal) {
  EmbedRefusal out{refusal.code(),
                   refusal.cause().value_or(refusal.code()),
                   embed_core_status(refusal),
                   std::nullopt,
                   refusal.limit(),
                   std::nullopt,
                   refusal.run_start()};
  if (refusal.hub_fault_status()) out.retry_after = refusal.hub()->retry_after_seconds;
  return out;
}

EmbedRefusal EmbedRefusal::bad(std::string code, std::string message, std::string_view param) {
  return EmbedRefusal{std::move(code), std::move(message), 400,           param,
                      std::nullopt,    std::nullopt,       RunStart::None};
}

EmbedRefusal EmbedRefusal::upstream(std::uint16_t status, std::string code, std::string message) {
  return EmbedRefusal{std::move(code), std::move(message), status,        std::nullopt,
                      std::nullopt,    std::nullopt,       RunStart::None};
}

EmbedRefusal EmbedRefusal::with_run_start(RunStart start) && {
  run_start = std::max(run_start, start);
  return std::move(*this);
}

EmbedRefusal EmbedRefusal::told_run_start(std::optional<std::string_view> lookup) && {
  if (run_start != RunStart::MayHaveStarted) return std::move(*this);
  message = run_may_have_started_text(std::move(message), lookup);
  run_start = RunStart::Told;
  return std::move(*this);
}

std::optional<std::vector<std::vector<float>>> decode_vectors(std::span<const std::uint8_t> bytes,
                                                              std::uint32_t width) {
  const std::size_t stride = std::size_t{4} * width;
  if (width == 0 || bytes.size() % stride != 0) return std::nullopt;
  std::vector<std::vector<float>> vectors;
  vectors.reserve(bytes.size() / stride);
  for (std::size_t start = 0; start < bytes.size(); start += stride) {
    std::vector<float> vector(width);
    for (std::size_t i = 0; i < width; ++i) {
      const std::uint8_t* at = bytes.data() + start + 4 * i;
      const std::uint32_t bits = std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 |
                                 std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
      std::memcpy(&vector[i], &bits, sizeof bits);
    }
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

namespace {

// The vectors of a run that was started, polled until done, ended or out of time.
boost::asio::awaitable<std::expected<ServedEmbedding, EmbedRefusal>> started_vectors(
    ConsumeContext context, kelvo_support::Uuid job_id, std::string_view served_custody,
    std::size_t input_count) {
  const auto deadline = std::chrono::steady_clock::now() + kEmbedWait;
  for (;;) {
    auto polling = embed_poll_unless_cut(context, job_id);
    auto polled = co_await std::move(polling);
    if (!polled) co_return std::unexpected(cut_refusal(polled.error(), context));
    auto& result = *polled;
    if (!result) co_return std::unexpected(EmbedRefusal::from_core(result.error()));
    if (result->done) {
      if (!result->output_base64) {
        co_return std::unexpected(EmbedRefusal::upstream(
            502, "embed_result_missing_bytes", "the hub said done without the vectors' bytes"));
      }
      auto bytes = kelvo_support::base64::decode_standard(*result->output_base64);
      if (!bytes) {
        co_return std::unexpected(EmbedRefusal::upstream(502, "embed_result_not_base64",
                                                         "the hub's bytes are not base64"));
      }
      auto vectors = decode_vectors(*bytes, result->dimensions);
      if (!vectors) {
        co_return std::unexpected(EmbedRefusal::upstream(
            502, "embed_result_size_mismatch",
            std::to_string(bytes->size()) + " bytes do not divide into float32 vectors of width " +
                std::to_string(result->dimensions)));
      }
      // One vector per input, as an app's run insists: any other count pairs texts with the
      // wrong vectors.
      if (auto mismatch = count_mismatch(vectors->size(), result->input_count, input_count)) {
        co_return std::unexpected(
            EmbedRefusal::upstream(502, "embed_result_size_mismatch", std::move(*mismatch)));
      }
      const auto counted = static_cast<std::uint32_t>(
          std::min<std::size_t>(vectors->size(), std::numeric_limits<std::uint32_t>::max()));
      co_return ServedEmbedding{job_id,
                                std::move(result->model_digest),
                                result->dimensions,
                                std::move(*vectors),
                                result->tokens_embedded.value_or(0),
                                served_custody,
                                result->input_count.value_or(counted)};
    }
    // These answers say what became of the run themselves.
    const std::string& state = result->job_state;
    if (ended_without_output(state, RunWaiter::Direct, RunWork::Embedding)) {
      co_return std::unexpected(
          EmbedRefusal::upstream(409, "embed_run_" + state,
                                 "the run ended before any vectors were accepted")
              .with_run_start(RunStart::Told));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(EmbedRefusal::upstream(504, "embedding_timeout",
                                                       "no accepted vectors within 180s; the run " +
                                                           job_id.to_string() +
                                                           " continues on the pool")
                                    .with_run_start(RunStart::Told));
    }
    auto sleeping = sleep_unless_cut(context, kEmbedPollInterval);
    if (const auto cut = co_await std::move(sleeping)) {
      co_return std::unexpected(cut_refusal(*cut, context));
    }
  }
}

}  // namespace

boost::asio::awaitable<std::expected<ServedEmbedding, EmbedRefusal>> served_embedding(
    ConsumeContext context, std::string model, std::vector<std::string> inputs,
    PromptCustodyChoice custody) {
  std::optional<std::string> asked;
  if (!model.empty()) asked = std::move(model);
  const std::size_t input_count = inputs.size();
  auto started = co_await embed_start_core(context, std::move(asked), std::move(inputs), custody);
  if (!started) co_return std::unexpected(EmbedRefusal::from_core(started.error()));
  const std::string_view served_custody = started->custody == "sealed" ? "sealed" : "hub-readable";
  auto waiting =
      started_vectors(std::move(context), started->receipt.job_id, served_custody, input_count);
  auto served = co_await std::move(waiting);
  // The run was started: whatever ends its wait, a new ask would post another.
  if (!served) {
    co_return std::unexpected(std::move(served.error()).with_run_start(RunStart::MayHaveStarted));
  }
  co_return served;
}

namespace {

using EmbedResult =
    std::expected<kelvo_agent_core::protocol::ConsumeEmbedResultResponse, CoreRefusal>;

boost::asio::awaitable<void> keep_embed_poll(ConsumeContext context, kelvo_support::Uuid job_id,
                                             std::optional<EmbedResult>& into) {
  into = co_await embed_poll_core(std::move(context), job_id);
}

boost::asio::awaitable<void> plain_sleep(std::chrono::milliseconds length) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<std::expected<EmbedResult, WaitCut>> embed_poll_unless_cut(
    ConsumeContext context, kelvo_support::Uuid job_id) {
  std::optional<EmbedResult> polled;
  auto client = context.client;
  auto drain = context.drain;
  // Made before it is awaited: g++ 12 mishandles argument temporaries inside `co_await`.
  auto race = kelvo_agent::unless_cut(keep_embed_poll(std::move(context), job_id, polled),
                                      std::move(client), std::move(drain));
  if (const auto cut = co_await std::move(race)) co_return std::unexpected(*cut);
  co_return std::move(*polled);
}

boost::asio::awaitable<std::optional<WaitCut>> sleep_unless_cut(const ConsumeContext& context,
                                                                std::chrono::milliseconds length) {
  auto race = kelvo_agent::unless_cut(plain_sleep(length), context.client, context.drain);
  co_return co_await std::move(race);
}

EmbedRefusal embed_client_gone() {
  return EmbedRefusal::upstream(400, "app_client_gone", "the client has gone");
}

EmbedRefusal embed_draining(const ConsumeContext& context) {
  const auto cause = context.drain ? context.drain->current() : std::nullopt;
  return EmbedRefusal::upstream(
      503, "daemon_draining",
      kelvo_agent::unresumable_drain_message(
          kelvo_agent::drain_cause_text(cause.value_or(kelvo_agent::DrainCause::Stopping))));
}

}  // namespace kelvo_agent::consume
