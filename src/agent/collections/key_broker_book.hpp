#pragma once

// The key broker's in-memory book: the hub's last word on each provider connection, the bounds
// of each agent instance's next call, the runs the hub stopped and the usage reports the hub has
// not recorded yet. Nothing of it is persisted. The refusal type of every broker operation.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/collections/provider_keys.hpp"
#include "agent_core/protocol/provider_records.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::key_broker {

using kelvo_support::Uuid;

struct NextCallBounds {
  std::uint64_t max_output_tokens = 4096;
  std::uint64_t max_input_bytes = 65536;
  friend bool operator==(const NextCallBounds&, const NextCallBounds&) = default;
};

enum class Standing : std::uint8_t {
  Connected = 0,
  NotConnected = 1,
  Expired = 2,
  Revoked = 3,
  NeedsAttention = 4,
};

struct CallScope {
  std::optional<Uuid> instance_id;
  std::optional<Uuid> lease_id;
  std::optional<Uuid> run_id;
  Uuid connection_id;
  friend bool operator==(const CallScope&, const CallScope&) = default;
};

// The broker's own reasons to stop: the report was not delivered, or the hub refused it.
enum class LocalStop { HubSilent, HubRefused };
using StopCause = std::variant<kelvo_agent_core::protocol::CrewsStopReason, LocalStop>;

struct CallVerdict {
  std::variant<NextCallBounds, StopCause> word;

  static CallVerdict proceed(NextCallBounds bounds) { return {bounds}; }
  static CallVerdict stop(StopCause cause) { return {cause}; }
  bool stops() const { return std::holds_alternative<StopCause>(word); }
  friend bool operator==(const CallVerdict&, const CallVerdict&) = default;
};

class BrokerRefusal {
 public:
  enum class Kind : std::uint8_t {
    ConnectionUnknown,
    NotConnected,
    Expired,
    Revoked,
    NeedsAttention,
    RunStopped,
    UsageUnreported,
    Cancelled,
    OutsideShape,
    InputOverBound,
    KeyCustody,
    ClientUnavailable,
    Unreachable,
    OutOfCredit,
    WorkspaceLimit,
    RateLimited,
    Overloaded,
    RefusalUnrecognized,
  };

  static BrokerRefusal of(Kind kind) { return BrokerRefusal(kind); }
  static BrokerRefusal outside_shape(std::string code);
  static BrokerRefusal input_over_bound(std::uint64_t bytes, std::uint64_t bound);
  static BrokerRefusal key_custody(provider_keys::KeyCustodyError error);
  static BrokerRefusal rate_limited(std::optional<std::uint64_t> wait_seconds);
  static BrokerRefusal overloaded(std::uint16_t status);
  static BrokerRefusal unrecognized(std::uint16_t status);

  Kind kind() const { return kind_; }
  // The "provider_request_" code of OutsideShape; empty otherwise.
  const std::string& shape_code() const { return code_; }
  std::optional<std::uint64_t> wait_seconds() const { return wait_; }
  std::uint16_t status() const { return status_; }
  std::string cause() const;

  friend bool operator==(const BrokerRefusal&, const BrokerRefusal&) = default;

 private:
  explicit BrokerRefusal(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string code_;
  std::uint64_t bytes_ = 0;
  std::uint64_t bound_ = 0;
  std::optional<std::uint64_t> wait_;
  std::uint16_t status_ = 0;
  std::optional<provider_keys::KeyCustodyError> custody_;
};

// The storeRef of a connection: which stored key its calls load.
using StoreRef = Uuid;

struct ConnectionEntry {
  Standing standing = Standing::Connected;
  StoreRef store_ref;
};

// A complete report that the hub has not recorded yet.
struct HeldReport {
  kelvo_agent_core::protocol::ProviderUsageReport report;
  CallScope scope() const;
};

inline constexpr std::size_t kStoppedRunsKept = 1024;

class BrokerBook {
 public:
  void learn_connections(std::span<const kelvo_agent_core::protocol::ProviderConnectionView> views,
                         const Uuid& node_id);
  void learn_connection(const kelvo_agent_core::protocol::ProviderConnectionView& view,
                        const Uuid& node_id);
  void learn_revoked(const Uuid& connection_id);
  void forget_instance(const Uuid& instance_id);
  void set_standing(const Uuid& connection_id, Standing standing);

  bool run_stopped(const CallScope& scope) const;
  std::expected<StoreRef, BrokerRefusal> usable_connection(const Uuid& connection_id) const;
  std::expected<void, BrokerRefusal> still_usable(const CallScope& scope,
                                                  const StoreRef& seen) const;
  NextCallBounds bounds_for(const std::optional<Uuid>& instance_id) const;
  void apply_verdict(const CallScope& scope, const CallVerdict& verdict);

  void hold(kelvo_agent_core::protocol::ProviderUsageReport report);
  std::vector<HeldReport> held_for(const Uuid& connection_id) const;
  // Removes the first held report equal to `report`; false when none is.
  bool release(const kelvo_agent_core::protocol::ProviderUsageReport& report);
  std::size_t held_count() const { return held_.size(); }

 private:
  std::deque<std::pair<Uuid, Uuid>> stopped_;
  std::vector<HeldReport> held_;
  std::map<Uuid, ConnectionEntry> connections_;
  std::map<std::optional<Uuid>, NextCallBounds> bounds_;
};

}  // namespace kelvo_agent::key_broker
