// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/consume/consume_chat.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "agent/base/daemon_wait.hpp"
#include "agent/consume/consume_seal.hpp"
#include "agent/consume/consume_verify.hpp"
#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/blocking_pool.hpp"

namespace kelvo_agent::consume {
namespace {

namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;
namespace runs = control::sealed_runs;

// Overlapping polls retry this often before answering from what is already opened.
constexpr int kAssemblyAttempts = 4;

CoreRefusal from_state(const control::CoreRefusal& refusal) {
  return refusal.cause ? CoreRefusal::with_cause(refusal.code, *refusal.cause)
                       : CoreRefusal::named(refusal.code);
}

CoreRefusal chat_start_refusal(CoreRefusal refusal, bool sealed, bool cited) {
  if (refusal.code() != "invalid_request") return refusal;
  const std::string cause = refusal.cause().value_or("");
  const auto start = refusal.run_start();
  if (sealed) {
    return CoreRefusal::with_cause(
               "hub_refused_sealed",
               "the hub refused the request's shape — a hub before migration 054 does not know "
               "sealedPrompt, or this envelope version; update the hub first, or ask "
               "hub-readable by your own word (" +
                   cause + ")")
        .with_run_start(start);
  }
  if (cited) {
    return CoreRefusal::with_cause(
               "hub_refused_citations",
               "the hub refused the request's shape — a hub before migration 053 does not know "
               "citations; update the hub first (" +
                   cause + ")")
        .with_run_start(start);
  }
  return refusal;
}

// Where a sealed run's assembly stood when a poll read it; a poll commits its slice only when
// the assembly is still there, so overlapping polls never join one slice twice.
struct Mark {
  std::uint64_t position = 0;
  std::optional<std::uint64_t> epoch;
  friend bool operator==(const Mark&, const Mark&) = default;
};

std::optional<Mark> mark_of(control::ControlState& state, const kelvo_support::Uuid& job_id) {
  std::optional<Mark> mark;
  state.with_sealed_run(job_id, [&](control::SealedRunState& run) {
    if (run.settled) return;
    const auto progress = runs::progress(run);
    mark = Mark{progress.characters_received, progress.attempt_mark};
  });
  return mark;
}

// What one critical section of assembly decided.
struct Assembly {
  bool held = false;
  bool stale = false;
  bool settled = false;
  std::expected<runs::ChatOpening, control::CoreRefusal> opening =
      std::unexpected(control::CoreRefusal{});
  std::expected<void, control::CoreRefusal> verified;
};

}  // namespace

std::uint32_t derived_max_tokens(std::optional<std::uint32_t> asked) {
  return asked ? std::min<std::uint32_t>(*asked, 4'096) : 512;
}

std::uint32_t derived_temperature_milli(std::optional<std::uint32_t> asked) {
  return asked ? std::min<std::uint32_t>(*asked, 2'000) : 700;
}

Core<PreparedChat> prepare_chat_core(ConsumeContext context, ChatRequest request) {
  PreparedChat prepared;
  prepared.model_digest = request.model_digest;
  prepared.max_tokens = derived_max_tokens(request.max_tokens);
  prepared.temperature_milli = derived_temperature_milli(request.temperature_milli);
  prepared.pinned_node = request.pinned_node;
  prepared.prefer_fastest = request.prefer_fastest;
  prepared.task_type = request.task_type;
  prepared.task_type_basis = request.task_type_basis;
  prepared.bot_id = request.bot_id;
  prepared.citations = request.citations;
  if (request.custody == PromptCustodyChoice::HubReadable) {
    prepared.prompt = request.prompt;
    co_return prepared;
  }
  auto plaintext = PreparedChat::prompt_artifact(prepared.max_tokens, prepared.temperature_milli,
                                                 request.prompt);
  auto seal = co_await seal_request(context, kelvo_agent_core::runner::llm_generate_runner_digest(),
                                    std::move(plaintext), request.pinned_node, kChatSealCap);
  if (!seal) co_return std::unexpected(std::move(seal.error()));
  prepared.sealed = std::move(*seal);
  co_return prepared;
}

Core<ChatStartResult> chat_start_core(ConsumeContext context, ChatRequest request) {
  const std::string key = "agent-chat:" + kelvo_support::Uuid::generate_v4().to_string();
  auto prepared = co_await prepare_chat_core(context, std::move(request));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const control::HubAccess hub = context.hub->current();
  const auto body = prepared->request(key);
  std::optional<
      std::expected<protocol::ConsumeLlmRunCreateReceipt, kelvo_agent_core::client::ClientError>>
      posted;
  // At a door the drain ends the post where it waits; a run may have started all the same.
  auto posting = post_unless_drained(
      context.drain,
      kelvo_agent::keep_result(hub.client().consume_start_llm_run(hub.credential(), body), posted));
  if (const auto cut = co_await std::move(posting)) {
    co_return std::unexpected(run_may_have_started_draining(*cut).with_run_start(RunStart::Told));
  }
  auto& receipt = *posted;
  const bool sealed = prepared->sealed.has_value();
  if (!receipt) {
    co_return std::unexpected(
        chat_start_refusal(CoreRefusal::from_run_start(std::move(receipt.error())), sealed,
                           prepared->citations.has_value()));
  }
  ChatStartResult result{std::move(*receipt), std::nullopt, "hub-readable"};
  if (sealed && context.state) {
    auto kept = prepared->sealed->restore(*context.state, result.receipt.job_id);
    if (!kept) {
      co_return std::unexpected(std::move(kept.error()).with_run_start(RunStart::MayHaveStarted));
    }
    result.sealed_to = prepared->sealed->recipients.size();
  }
  if (result.receipt.outcome == "formed" && context.state) {
    context.state->set_flag(control::RequestFlag::Claim);
    context.state->wake().notify_one();
  }
  if (result.receipt.prompt_custody == "sealed") result.custody = "sealed";
  co_return result;
}

namespace {

Core<ChatPollAnswer> poll_chat_once(ConsumeContext context, kelvo_support::Uuid job_id,
                                    std::uint64_t after) {
  const control::HubAccess hub = context.hub->current();
  auto status = co_await hub.client().consume_llm_run_status(hub.credential(), job_id);
  if (!status) co_return std::unexpected(CoreRefusal::from(std::move(status.error())));

  const bool held = context.state && mark_of(*context.state, job_id).has_value();
  if (!held) {
    auto slice = co_await hub.client().consume_llm_stream_slice(hub.credential(), job_id, after);
    if (!slice) co_return std::unexpected(CoreRefusal::from(std::move(slice.error())));
    // Without the key the slice is frame text; never hand it out as the answer.
    if (slice->prompt_custody == "sealed" || status->prompt_custody == "sealed") {
      co_return std::unexpected(sealed_run_unknown());
    }
    co_return ChatPollAnswer{std::move(*status), std::move(*slice)};
  }

  auto& state = *context.state;
  for (int attempt = 0; attempt < kAssemblyAttempts; ++attempt) {
    auto mark = mark_of(state, job_id);
    if (!mark) co_return std::unexpected(sealed_run_unknown());
    auto slice =
        co_await hub.client().consume_llm_stream_slice(hub.credential(), job_id, mark->position);
    if (!slice) co_return std::unexpected(CoreRefusal::from(std::move(slice.error())));

    // Any new attempt starts the answer over, finished or not.
    if (slice->fence_epoch && mark->epoch && *slice->fence_epoch != *mark->epoch) {
      const Mark seen = *mark;
      bool reset = false;
      state.with_sealed_run(job_id, [&](control::SealedRunState& run) {
        const auto progress = runs::progress(run);
        if (run.settled || Mark{progress.characters_received, progress.attempt_mark} != seen) {
          return;
        }
        runs::reset(run, *slice->fence_epoch);
        reset = true;
      });
      if (!reset) continue;
      mark = Mark{0, slice->fence_epoch};
      slice = co_await hub.client().consume_llm_stream_slice(hub.credential(), job_id, 0);
      if (!slice) co_return std::unexpected(CoreRefusal::from(std::move(slice.error())));
      if (slice->fence_epoch && *slice->fence_epoch != *mark->epoch) continue;
    }

    // The last slice settles the run against the serving node's pinned key. The pins are read
    // here, on the file pool, so that no file is read under the sealed runs' lock.
    std::optional<PinsRead> pins;
    if (slice->done) {
      auto reading = kelvo_support::blocking_pool::run_or_here(
          context.blocking, [&state] { return attestation_pins::load(state.state_dir()); });
      pins.emplace(co_await std::move(reading));
    }

    Assembly assembly;
    const runs::SettleSeam seam{
        [&](const control::SealedRunState&,
            std::string_view answer) -> std::expected<void, control::CoreRefusal> {
          // Only a done slice settles, and a done slice had its pins read.
          auto verified = verify_sealed_answer(*pins, job_id, *slice, answer);
          if (verified) return {};
          return std::unexpected(
              control::CoreRefusal{verified.error().code(), verified.error().cause()});
        },
        [&](std::string_view event, const bj::object& fields) {
          consume_event(context, event, fields);
        }};
    assembly.held = state.with_sealed_run(job_id, [&](control::SealedRunState& run) {
      const auto progress = runs::progress(run);
      if (run.settled) return;
      if (Mark{progress.characters_received, progress.attempt_mark} != *mark) {
        // Another poll took this slice; the last try answers with what is opened so far.
        assembly.stale = attempt + 1 < kAssemblyAttempts;
        if (!assembly.stale) {
          slice->done = false;
          assembly.opening = runs::open_chat(run, run.attempt_mark, "", std::nullopt, after);
        }
        return;
      }
      assembly.opening =
          runs::open_chat(run, slice->fence_epoch, slice->appended, slice->assignment_id, after);
      if (!assembly.opening || !slice->done) return;
      run.settled = true;
      assembly.settled = true;
      assembly.verified = runs::settle(run, {job_id, slice->served_node_id, run.opened_text}, seam);
    });
    if (!assembly.held ||
        (!assembly.stale && !assembly.opening && assembly.opening.error().code.empty())) {
      co_return std::unexpected(sealed_run_unknown());
    }
    if (assembly.stale) continue;
    if (assembly.settled) state.forget_sealed_run(job_id);
    if (!assembly.opening) co_return std::unexpected(from_state(assembly.opening.error()));
    if (!assembly.verified) co_return std::unexpected(from_state(assembly.verified.error()));
    slice->appended = std::move(assembly.opening->undelivered);
    slice->total_length = assembly.opening->opened_characters;
    slice->prompt_custody = "sealed";
    co_return ChatPollAnswer{std::move(*status), std::move(*slice)};
  }
  co_return std::unexpected(sealed_run_unknown());
}

}  // namespace

Core<ChatPollAnswer> chat_poll_core(ConsumeContext context, kelvo_support::Uuid job_id,
                                    std::uint64_t after) {
  auto polled = co_await poll_chat_once(std::move(context), job_id, after);
  // A run that is polled exists: whatever failed here, asking again would post another.
  if (!polled) {
    co_return std::unexpected(std::move(polled.error()).with_run_start(RunStart::MayHaveStarted));
  }
  co_return polled;
}

}  // namespace kelvo_agent::consume
