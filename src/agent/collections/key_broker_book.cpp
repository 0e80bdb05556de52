#include "agent/collections/key_broker_book.hpp"

#include <algorithm>

namespace kelvo_agent::key_broker {
namespace {

using kelvo_agent_core::protocol::CrewsStopReason;
using kelvo_agent_core::protocol::ProviderConnectionKind;
using kelvo_agent_core::protocol::ProviderConnectionStatus;
using kelvo_agent_core::protocol::ProviderConnectionView;

bool hosted_key(const ProviderConnectionView& view, const Uuid& node_id) {
  return view.kind == ProviderConnectionKind::ProviderPlatformApi && view.host_node_id == node_id;
}

// A key revoked here or rejected by the provider stays unusable until a new key (a new
// storeRef) is stored, whatever the hub lists.
ConnectionEntry entry_from(const ProviderConnectionView& view, const ConnectionEntry* old) {
  ConnectionEntry entry{.standing = Standing::Connected, .store_ref = view.store_ref};
  switch (view.status) {
    case ProviderConnectionStatus::NotConnected:
      entry.standing = Standing::NotConnected;
      break;
    case ProviderConnectionStatus::Expired:
      entry.standing = Standing::Expired;
      break;
    case ProviderConnectionStatus::Revoked:
      entry.standing = Standing::Revoked;
      break;
    case ProviderConnectionStatus::Connected:
      if (old != nullptr && old->store_ref == entry.store_ref &&
          old->standing >= Standing::Revoked) {
        entry.standing = old->standing;
      }
      break;
  }
  return entry;
}

}  // namespace

BrokerRefusal BrokerRefusal::outside_shape(std::string code) {
  BrokerRefusal refusal(Kind::OutsideShape);
  refusal.code_ = std::move(code);
  return refusal;
}

BrokerRefusal BrokerRefusal::input_over_bound(std::uint64_t bytes, std::uint64_t bound) {
  BrokerRefusal refusal(Kind::InputOverBound);
  refusal.bytes_ = bytes;
  refusal.bound_ = bound;
  return refusal;
}

BrokerRefusal BrokerRefusal::key_custody(provider_keys::KeyCustodyError error) {
  BrokerRefusal refusal(Kind::KeyCustody);
  refusal.custody_ = std::move(error);
  return refusal;
}

BrokerRefusal BrokerRefusal::rate_limited(std::optional<std::uint64_t> wait_seconds) {
  BrokerRefusal refusal(Kind::RateLimited);
  refusal.wait_ = wait_seconds;
  return refusal;
}

BrokerRefusal BrokerRefusal::overloaded(std::uint16_t status) {
  BrokerRefusal refusal(Kind::Overloaded);
  refusal.status_ = status;
  return refusal;
}

BrokerRefusal BrokerRefusal::unrecognized(std::uint16_t status) {
  BrokerRefusal refusal(Kind::RefusalUnrecognized);
  refusal.status_ = status;
  return refusal;
}

std::string BrokerRefusal::cause() const {
  switch (kind_) {
    case Kind::ConnectionUnknown:
      return "the hub lists no such connection held on this device";
    case Kind::NotConnected:
      return "the hub does not hold this connection as connected";
    case Kind::Expired:
      return "the hub holds this connection as expired";
    case Kind::Revoked:
      return "this connection is revoked: its key is used no more";
    case Kind::NeedsAttention:
      return "the provider did not accept this key: revoke the connection and add the key again";
    case Kind::RunStopped:
      return "the hub stopped this run";
    case Kind::UsageUnreported:
      return "a call made with this key is not yet recorded at the hub: no call is made with it "
             "until the hub records it";
    case Kind::Cancelled:
      return "the call was stopped before it was sent";
    case Kind::OutsideShape:
      return "the request is outside the shape the broker sends: nothing was sent";
    case Kind::InputOverBound:
      return "the request is " + std::to_string(bytes_) +
             " bytes and the hub's bound for this agent's next call is " + std::to_string(bound_) +
             ": nothing was sent";
    case Kind::KeyCustody:
      return custody_ ? custody_->cause() : std::string();
    case Kind::ClientUnavailable:
      return "the broker's HTTP client could not be made";
    case Kind::Unreachable:
      return "the provider could not be reached: nothing was sent";
    case Kind::OutOfCredit:
      return "the provider says this organization is out of credit; nothing is bought";
    case Kind::WorkspaceLimit:
      return "the provider says this workspace reached its spend limit; nothing is bought";
    case Kind::RateLimited:
      if (wait_) {
        return "the provider asked for a wait of " + std::to_string(*wait_) +
               " seconds on this key";
      }
      return "the provider is limiting this key's rate";
    case Kind::Overloaded:
      return "the provider answered " + std::to_string(status_) +
             " to each of four tries on this key; no other key was tried";
    case Kind::RefusalUnrecognized:
      return "the provider refused with " + std::to_string(status_) +
             ", a refusal the broker does not know, so it stopped";
  }
  return {};
}

CallScope HeldReport::scope() const {
  return CallScope{.instance_id = report.instance_id,
                   .lease_id = report.lease_id,
                   .run_id = report.run_id,
                   .connection_id = report.connection_id};
}

void BrokerBook::learn_connections(std::span<const ProviderConnectionView> views,
                                   const Uuid& node_id) {
  auto old = std::exchange(connections_, {});
  for (const auto& view : views) {
    if (!hosted_key(view, node_id)) continue;
    const auto found = old.find(view.connection_id);
    connections_[view.connection_id] =
        entry_from(view, found != old.end() ? &found->second : nullptr);
  }
}

void BrokerBook::learn_connection(const ProviderConnectionView& view, const Uuid& node_id) {
  if (!hosted_key(view, node_id)) {
    connections_.erase(view.connection_id);
    return;
  }
  const auto found = connections_.find(view.connection_id);
  const ConnectionEntry entry =
      entry_from(view, found != connections_.end() ? &found->second : nullptr);
  connections_[view.connection_id] = entry;
}

void BrokerBook::learn_revoked(const Uuid& connection_id) {
  set_standing(connection_id, Standing::Revoked);
}

void BrokerBook::forget_instance(const Uuid& instance_id) { bounds_.erase(instance_id); }

void BrokerBook::set_standing(const Uuid& connection_id, Standing standing) {
  if (auto found = connections_.find(connection_id); found != connections_.end()) {
    found->second.standing = standing;
  }
}

bool BrokerBook::run_stopped(const CallScope& scope) const {
  if (!scope.instance_id || !scope.run_id) return false;
  return std::ranges::find(stopped_, std::pair(*scope.instance_id, *scope.run_id)) !=
         stopped_.end();
}

std::expected<StoreRef, BrokerRefusal> BrokerBook::usable_connection(
    const Uuid& connection_id) const {
  const auto found = connections_.find(connection_id);
  if (found == connections_.end()) {
    return std::unexpected(BrokerRefusal::of(BrokerRefusal::Kind::ConnectionUnknown));
  }
  switch (found->second.standing) {
    case Standing::NotConnected:
      return std::unexpected(BrokerRefusal::of(BrokerRefusal::Kind::NotConnected));
    case Standing::Expired:
      return std::unexpected(BrokerRefusal::of(BrokerRefusal::Kind::Expired));
    case Standing::Revoked:
      return std::unexpected(BrokerRefusal::of(BrokerRefusal::Kind::Revoked));
    case Standing::NeedsAttention:
      return std::unexpected(BrokerRefusal::of(BrokerRefusal::Kind::NeedsAttention));
    case Standing::Connected:
      break;
  }
  return found->second.store_ref;
}

std::expected<void, BrokerRefusal> BrokerBook::still_usable(const CallScope& scope,
                                                            const StoreRef& seen) const {
  auto usable = usable_connection(scope.connection_id);
  if (!usable) return std::unexpected(usable.error());
  if (*usable != seen) {
    return std::unexpected(BrokerRefusal::of(BrokerRefusal::Kind::ConnectionUnknown));
  }
  if (run_stopped(scope))
    return std::unexpected(BrokerRefusal::of(BrokerRefusal::Kind::RunStopped));
  return {};
}

NextCallBounds BrokerBook::bounds_for(const std::optional<Uuid>& instance_id) const {
  const auto found = bounds_.find(instance_id);
  return found != bounds_.end() ? found->second : NextCallBounds{};
}

void BrokerBook::apply_verdict(const CallScope& scope, const CallVerdict& verdict) {
  if (const auto* bounds = std::get_if<NextCallBounds>(&verdict.word)) {
    bounds_[scope.instance_id] = *bounds;
    return;
  }
  bounds_.erase(scope.instance_id);
  if (scope.instance_id && scope.run_id) {
    const std::pair pair(*scope.instance_id, *scope.run_id);
    if (std::ranges::find(stopped_, pair) == stopped_.end()) {
      if (stopped_.size() >= kStoppedRunsKept) stopped_.pop_front();
      stopped_.push_back(pair);
    }
  }
  const auto& cause = std::get<StopCause>(verdict.word);
  if (const auto* reason = std::get_if<CrewsStopReason>(&cause)) {
    if (*reason == CrewsStopReason::ConnectionUnknown) connections_.erase(scope.connection_id);
    if (*reason == CrewsStopReason::Revoked) set_standing(scope.connection_id, Standing::Revoked);
  }
}

void BrokerBook::hold(kelvo_agent_core::protocol::ProviderUsageReport report) {
  held_.push_back(HeldReport{std::move(report)});
}

std::vector<HeldReport> BrokerBook::held_for(const Uuid& connection_id) const {
  std::vector<HeldReport> copies;
  for (const auto& held : held_) {
    if (held.report.connection_id == connection_id) copies.push_back(held);
  }
  return copies;
}

bool BrokerBook::release(const kelvo_agent_core::protocol::ProviderUsageReport& report) {
  const auto found =
      std::ranges::find_if(held_, [&](const HeldReport& held) { return held.report == report; });
  if (found == held_.end()) return false;
  held_.erase(found);
  return true;
}

}  // namespace kelvo_agent::key_broker
