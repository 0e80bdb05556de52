#pragma once

// What this node keeps of each sealed run it started: the content key and the answer frames
// received and opened so far, so that the run's sealed answer can be opened as the hub relays it.

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/secret.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::control {

using kelvo_support::Uuid;

// A refusal code with its cause sentence.
struct CoreRefusal {
  std::string code;
  std::optional<std::string> cause;

  static CoreRefusal with_cause(std::string code, std::string cause) {
    return {std::move(code), std::move(cause)};
  }
  friend bool operator==(const CoreRefusal&, const CoreRefusal&) = default;
};

struct SealedRunState {
  std::optional<std::uint64_t> attempt_mark;
  std::vector<Uuid> recipients;
  std::string pending_text;
  std::string opened_text;
  std::string_view version;  // one of the two static version tags
  kelvo_support::SecretBytes content_key;
  Uuid envelope_id;
  std::uint64_t characters_received = 0;
  std::uint32_t frames_opened = 0;
  // Set by the poll that verified the answer, so that no overlapping poll settles it again
  // before the state is forgotten.
  bool settled = false;

  // A new state: no attempt mark, empty texts, zero counters.
  static SealedRunState fresh(std::vector<Uuid> recipients, std::string_view version,
                              kelvo_support::SecretBytes content_key, Uuid envelope_id);
};

// The sealed runs of the daemon, each operation under the one lock.
class SealedRunMap {
 public:
  bool has(const Uuid& run_id) const;
  // Keeps a held state of the same identity; another identity is "sealed_run_identity_conflict".
  std::expected<void, std::string> restore(const Uuid& run_id, SealedRunState state);
  void forget(const Uuid& run_id);
  // False when no state is held for the run.
  bool with(const Uuid& run_id, const std::function<void(SealedRunState&)>& operation);

 private:
  mutable std::mutex mutex_;
  std::map<Uuid, SealedRunState> runs_;
};

// The operations run on a held state.
namespace sealed_runs {

std::size_t recipient_count(const SealedRunState& state);

// The one frame of an embedding answer, opened.
std::expected<kelvo_support::SecretBytes, CoreRefusal> open_embedding(SealedRunState& state,
                                                                      std::string_view hub_text,
                                                                      const Uuid& attempt_id);

void reset(SealedRunState& state, std::uint64_t attempt_mark);

struct Progress {
  std::uint64_t characters_received = 0;
  std::optional<std::uint64_t> attempt_mark;
};
Progress progress(const SealedRunState& state);

struct ChatOpening {
  std::string undelivered;  // the opened text past what the caller delivered
  std::uint64_t opened_characters = 0;
};
// Bounds on what a hub can make this daemon hold: one unfinished frame (the largest padded
// frame in base64, with room to spare) and the opened answer.
inline constexpr std::size_t kPendingTextBound = 266'240;
inline constexpr std::size_t kOpenedTextBound = 1'048'576;

// Joins the hub's new frame text to the pending tail and opens the complete frames; the state
// changes only when all of them opened. "sealed_answer_too_large" past either bound.
std::expected<ChatOpening, CoreRefusal> open_chat(SealedRunState& state,
                                                  std::optional<std::uint64_t> fence_epoch,
                                                  std::string_view new_text,
                                                  const std::optional<Uuid>& attempt_id,
                                                  std::uint64_t delivered_characters);

struct Settlement {
  Uuid job_id;
  std::optional<Uuid> served_node_id;  // from the hub's final view
  std::string_view answer;
};

// The consumer's check of a sealed answer against its serving node, and the daemon's event line.
struct SettleSeam {
  std::function<std::expected<void, CoreRefusal>(const SealedRunState&, std::string_view answer)>
      verify;
  std::function<void(std::string_view event, const boost::json::object& fields)> emit;
};

std::expected<void, CoreRefusal> settle(SealedRunState& state, const Settlement& settlement,
                                        const SettleSeam& seam);

}  // namespace sealed_runs

}  // namespace kelvo_agent::control
