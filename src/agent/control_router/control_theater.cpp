#include "agent/control_router/control_theater.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <utility>

#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"
#include "agent/theater/handoff_broker.hpp"

namespace kelvo_agent::control {
namespace {

namespace bj = boost::json;
namespace handoff = theater_handoff;

constexpr std::array<std::string_view, 8> kLiveVerbs = {
    "theater-live-approval-request", "theater-live-approval-poll", "theater-live-approval-cancel",
    "theater-live-redeem",           "theater-live-renew",         "theater-live-release",
    "theater-live-status",           "theater-live-reconcile",
};

bj::array destinations(const ControlState& state) {
  bj::array out;
  for (const auto& node : state.theater_destinations()) {
    const auto id = node.to_string();
    out.push_back(bj::object{{"deviceId", id}, {"label", "Device " + id}});
  }
  return out;
}

bj::object handoff_status(const ControlState& state) {
  auto listed = destinations(state);
  const auto broker = state.theater_handoff();
  if (!broker) return error_response(broker.error());
  const auto status = (*broker)->status(std::nullopt);
  if (!status) return error_response(status.error());
  bj::value review = nullptr;
  // A card the broker cannot give any more is shown as none; its reason is not the owner's.
  if (status->status == "review-required" && status->request_id) {
    if (auto card = (*broker)->owner_review(*status->request_id)) review = std::move(*card);
  }
  return ok_response(bj::object{{"destinations", std::move(listed)},
                                {"operation", handoff::write_status(*status)},
                                {"review", std::move(review)}});
}

bj::object handoff_approve(const std::optional<TheaterOwnerBody>& body, const ControlState& state) {
  if (!body || !body->card_sha256 || !body->app_token_id || !body->request_id) {
    return error_response("theater_handoff_body_invalid");
  }
  const auto broker = state.theater_handoff();
  if (!broker) return error_response(broker.error());
  const handoff::ApproveRequest approval{.card_sha256 = *body->card_sha256,
                                         .request_id = *body->request_id,
                                         .acknowledged = body->acknowledged};
  const auto status = (*broker)->approve(approval, *body->app_token_id);
  if (!status) return error_response(status.error());
  return ok_response(bj::object{{"operation", handoff::write_status(*status)}});
}

bj::object handoff_revoke(const std::optional<TheaterOwnerBody>& body, const ControlState& state) {
  if (!body || !body->request_id) return error_response("theater_handoff_body_invalid");
  const bj::object already_absent{{"alreadyAbsent", true}};
  const auto broker = state.theater_handoff();
  if (!broker && broker.error() == "theater_gateway_disabled") return ok_response(already_absent);
  if (!broker) return error_response(broker.error());
  const auto revoked = (*broker)->revoke(std::nullopt, *body->request_id);
  if (revoked) return ok_response(bj::object{});
  if (revoked.error() == "theater_handoff_stale") return ok_response(already_absent);
  return error_response(revoked.error());
}

}  // namespace

std::optional<bj::object> theater_verb(std::string_view verb,
                                       const std::optional<TheaterOwnerBody>& body,
                                       const ControlState& state) {
  if (verb == "theater-handoff-status") return handoff_status(state);
  if (verb == "theater-handoff-approve") return handoff_approve(body, state);
  if (verb == "theater-handoff-revoke") return handoff_revoke(body, state);
  if (std::ranges::find(kLiveVerbs, verb) != kLiveVerbs.end()) {
    return error_response("theater_live_unavailable");
  }
  return std::nullopt;
}

// The hand-off broker keeps its media and policy files beside the state; the live verbs are
// refused at once.
std::vector<VerbRow> theater_verb_rows() {
  std::vector<VerbRow> rows;
  for (const std::string_view verb :
       {"theater-handoff-status", "theater-handoff-approve", "theater-handoff-revoke"}) {
    rows.push_back({.verb = verb,
                    .match = VerbMatch::Exact,
                    .pool = VerbFamily::Files,
                    .handler = [](VerbCall& call) -> Routed {
                      return pooled_work([shared = call.state.shared_from_this(),
                                          verb = std::string(call.verb),
                                          body = std::move(call.request.theater)] {
                        return *theater_verb(verb, body, *shared);
                      });
                    }});
  }
  for (const auto verb : kLiveVerbs) {
    rows.push_back({.verb = verb,
                    .match = VerbMatch::Exact,
                    .pool = std::nullopt,
                    .handler = [](VerbCall& call) -> Routed {
                      return *theater_verb(call.verb, call.request.theater, call.state);
                    }});
  }
  return rows;
}

}  // namespace kelvo_agent::control
