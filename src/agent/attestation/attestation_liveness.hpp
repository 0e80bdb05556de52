#pragma once

// Bookkeeping of the hub's liveness challenges: which challenge is current, which is being
// signed, which signed answer waits for a heartbeat or rides on one, and which was accepted.
// It signs and sends nothing, keeps no times and lives only in memory.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/uuid.hpp"

namespace kelvo_agent::attestation_liveness {

using kelvo_support::Uuid;

enum class ChallengeDisposition { Sign, Held, Answered };

struct Received {
  ChallengeDisposition disposition;
  std::optional<std::string> challenge;  // with Sign: the challenge to sign
};

template <class A>
class ChallengeLedger {
 public:
  Received challenge_received(std::string_view challenge, const Uuid& session) {
    if (answered_ == challenge) return {ChallengeDisposition::Answered, std::nullopt};
    if (latest_ != challenge) {
      latest_ = std::string(challenge);
      signing_.reset();
      ready_.reset();
    } else {
      if (signing_ && signing_->challenge == challenge && signing_->session == session) {
        return {ChallengeDisposition::Held, std::nullopt};
      }
      if (holds(ready_, challenge, session) || holds(in_flight_, challenge, session)) {
        return {ChallengeDisposition::Held, std::nullopt};
      }
    }
    signing_ = Signing{std::string(challenge), session};
    return {ChallengeDisposition::Sign, std::string(challenge)};
  }

  std::optional<std::string> needs_signing(const Uuid& session) {
    if (!latest_ || signing_) return std::nullopt;
    if (holds(ready_, *latest_, session) || holds(in_flight_, *latest_, session)) {
      return std::nullopt;
    }
    signing_ = Signing{*latest_, session};
    return latest_;
  }

  std::optional<std::string> session_opened(const Uuid& session) {
    if (ready_ && ready_->session != session) ready_.reset();
    if (in_flight_ && in_flight_->session != session) in_flight_.reset();
    if (signing_ && signing_->session != session) signing_.reset();
    return needs_signing(session);
  }

  void answer_ready(std::string_view challenge, const Uuid& session, A answer) {
    signing_.reset();
    if (latest_ == challenge) ready_ = Held{std::string(challenge), session, std::move(answer)};
  }

  std::optional<A> take_for_beat(const Uuid& session) {
    if (!ready_ || ready_->session != session) return std::nullopt;
    in_flight_ = std::move(ready_);
    ready_.reset();
    return in_flight_->answer;
  }

  bool beat_succeeded() {
    if (!in_flight_) return false;
    Held carried = std::move(*in_flight_);
    in_flight_.reset();
    if (latest_ == carried.challenge) latest_.reset();
    if (ready_ && ready_->challenge == carried.challenge) ready_.reset();
    answered_ = std::move(carried.challenge);
    return true;
  }

  bool beat_failed() {
    if (!in_flight_) return false;
    ready_ = std::move(in_flight_);
    in_flight_.reset();
    return true;
  }

  void node_refused() {
    latest_.reset();
    signing_.reset();
    ready_.reset();
    in_flight_.reset();
  }

  // An answer is being signed, waits for a heartbeat or rides on one.
  bool answer_pending() const { return signing_ || ready_ || in_flight_; }

  // The daemon empties the signing slot itself when a signing task fails.
  void signing_failed() { signing_.reset(); }

 private:
  struct Signing {
    std::string challenge;
    Uuid session;
  };
  struct Held {
    std::string challenge;
    Uuid session;
    A answer;
  };

  static bool holds(const std::optional<Held>& slot, std::string_view challenge,
                    const Uuid& session) {
    return slot && slot->challenge == challenge && slot->session == session;
  }

  std::optional<std::string> latest_;
  std::optional<Signing> signing_;
  std::optional<Held> ready_;
  std::optional<Held> in_flight_;
  std::optional<std::string> answered_;
};

}  // namespace kelvo_agent::attestation_liveness
