#include <algorithm>
#include <limits>

#include "agent/control/control.hpp"
#include "agent/control/control_sealed_run.hpp"
#include "agent_core/sealed_run/sealed_run.hpp"
#include "support/text.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::control {

namespace sr = kelvo_agent_core::sealed_run;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t characters(std::string_view text) {
  return static_cast<std::uint64_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

// The text past its first `count` characters.
std::string_view after_characters(std::string_view text, std::uint64_t count) {
  std::size_t at = 0;
  for (std::uint64_t seen = 0; at < text.size() && seen < count; ++seen) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U) ++at;
  }
  return text.substr(at);
}

bool same_identity(const SealedRunState& a, const SealedRunState& b) {
  return a.envelope_id == b.envelope_id && a.recipients == b.recipients &&
         std::ranges::equal(a.content_key.span(), b.content_key.span());
}

}  // namespace

SealedRunState SealedRunState::fresh(std::vector<Uuid> recipients, std::string_view version,
                                     kelvo_support::SecretBytes content_key, Uuid envelope_id) {
  SealedRunState state;
  state.recipients = std::move(recipients);
  state.version = version;
  state.content_key = std::move(content_key);
  state.envelope_id = envelope_id;
  return state;
}

bool SealedRunMap::has(const Uuid& run_id) const {
  std::lock_guard lock(mutex_);
  return runs_.contains(run_id);
}

std::expected<void, std::string> SealedRunMap::restore(const Uuid& run_id, SealedRunState state) {
  std::lock_guard lock(mutex_);
  auto held = runs_.find(run_id);
  if (held == runs_.end()) {
    runs_.emplace(run_id, std::move(state));
    return {};
  }
  if (same_identity(held->second, state)) return {};
  return std::unexpected(std::string("sealed_run_identity_conflict"));
}

void SealedRunMap::forget(const Uuid& run_id) {
  std::lock_guard lock(mutex_);
  runs_.erase(run_id);
}

bool SealedRunMap::with(const Uuid& run_id, const std::function<void(SealedRunState&)>& operation) {
  std::lock_guard lock(mutex_);
  auto held = runs_.find(run_id);
  if (held == runs_.end()) return false;
  operation(held->second);
  return true;
}

bool ControlState::has_sealed_run(const Uuid& run_id) const { return sealed_runs_.has(run_id); }

std::expected<void, std::string> ControlState::restore_sealed_run(const Uuid& run_id,
                                                                  SealedRunState state) {
  return sealed_runs_.restore(run_id, std::move(state));
}

void ControlState::forget_sealed_run(const Uuid& run_id) { sealed_runs_.forget(run_id); }

bool ControlState::with_sealed_run(const Uuid& run_id,
                                   const std::function<void(SealedRunState&)>& operation) {
  return sealed_runs_.with(run_id, operation);
}

namespace sealed_runs {

std::size_t recipient_count(const SealedRunState& state) { return state.recipients.size(); }

std::expected<kelvo_support::SecretBytes, CoreRefusal> open_embedding(SealedRunState& state,
                                                                      std::string_view hub_text,
                                                                      const Uuid& attempt_id) {
  std::string text(hub_text);
  text.push_back('\n');
  auto parsed = sr::parse_frames(text, 0);
  if (!parsed) {
    return std::unexpected(CoreRefusal::with_cause(std::string(sr::code(parsed.error())),
                                                   "the sealed frame is not well-formed"));
  }
  if (parsed->frames.size() != 1 || !parsed->remainder.empty()) {
    return std::unexpected(CoreRefusal::with_cause("sealed_frames_malformed",
                                                   "a sealed embedding is exactly one frame"));
  }
  auto opened = sr::open_embed_frames(state.version, state.content_key.span(), state.envelope_id,
                                      attempt_id, parsed->frames);
  if (!opened) {
    return std::unexpected(CoreRefusal::with_cause(std::string(sr::code(opened.error())),
                                                   "the frame did not open under this run's key"));
  }
  return std::move(*opened);
}

void reset(SealedRunState& state, std::uint64_t attempt_mark) {
  state.attempt_mark = attempt_mark;
  state.pending_text.clear();
  state.opened_text.clear();
  state.characters_received = 0;
  state.frames_opened = 0;
}

Progress progress(const SealedRunState& state) {
  return {state.characters_received, state.attempt_mark};
}

std::expected<ChatOpening, CoreRefusal> open_chat(SealedRunState& state,
                                                  std::optional<std::uint64_t> fence_epoch,
                                                  std::string_view new_text,
                                                  const std::optional<Uuid>& attempt_id,
                                                  std::uint64_t delivered_characters) {
  // Nothing is committed until the frames have opened: a refused slice is read again from the
  // same position, so its frames are never lost.
  const auto too_large = [] {
    return std::unexpected(CoreRefusal::with_cause(
        "sealed_answer_too_large", "the hub's sealed answer exceeds this daemon's bound"));
  };
  std::string joined = state.pending_text;
  joined += new_text;
  auto parsed = sr::parse_frames(joined, state.frames_opened);
  kelvo_support::wipe_string(joined);
  if (!parsed) {
    return std::unexpected(CoreRefusal::with_cause(
        std::string(sr::code(parsed.error())),
        "the hub's frames are not contiguous or not well-formed"));
  }
  if (parsed->remainder.size() > kPendingTextBound) return too_large();
  std::string opened_now;
  if (!parsed->frames.empty()) {
    if (!attempt_id) {
      return std::unexpected(CoreRefusal::with_cause(
          "sealed_attempt_unknown", "the hub's view names no attempt for these frames"));
    }
    auto opened = sr::open_frames(state.version, state.content_key.span(), state.envelope_id,
                                  *attempt_id, parsed->frames);
    if (!opened) {
      return std::unexpected(CoreRefusal::with_cause(
          std::string(sr::code(opened.error())), "a frame did not open under this run's key"));
    }
    opened_now.assign(reinterpret_cast<const char*>(opened->span().data()),
                      opened->span().size());
    if (!kelvo_support::text::valid_utf8(opened_now)) {
      kelvo_support::wipe_string(opened_now);
      return std::unexpected(
          CoreRefusal::with_cause("sealed_frame_not_utf8", "an opened frame is not UTF-8"));
    }
    if (state.opened_text.size() + opened_now.size() > kOpenedTextBound) {
      kelvo_support::wipe_string(opened_now);
      return too_large();
    }
  }
  if (!state.attempt_mark) state.attempt_mark = fence_epoch;
  state.characters_received = saturating_add(state.characters_received, characters(new_text));
  state.pending_text = std::move(parsed->remainder);
  state.opened_text += opened_now;
  kelvo_support::wipe_string(opened_now);
  const std::uint64_t total = std::uint64_t{state.frames_opened} + parsed->frames.size();
  state.frames_opened = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
  return ChatOpening{std::string(after_characters(state.opened_text, delivered_characters)),
                     characters(state.opened_text)};
}

std::expected<void, CoreRefusal> settle(SealedRunState& state, const Settlement& settlement,
                                        const SettleSeam& seam) {
  auto verified = seam.verify(state, settlement.answer);
  boost::json::object fields;
  fields["jobId"] = settlement.job_id.to_string();
  fields["sealedTo"] = state.recipients.size();
  if (settlement.served_node_id) {
    fields["servedNodeId"] = settlement.served_node_id->to_string();
  } else {
    fields["servedNodeId"] = nullptr;
  }
  fields["frames"] = state.frames_opened;
  fields["verified"] = verified.has_value();
  fields["plaintextOnWire"] = false;
  seam.emit("sealed-run-settled", fields);
  return verified;
}

}  // namespace sealed_runs

}  // namespace kelvo_agent::control
