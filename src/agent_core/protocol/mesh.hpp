#pragma once

// The mesh directory that the hub lists in its heartbeat answer, and the connection candidates
// that the node itself reports. Only the forms bind: no value is checked and nothing acts on
// the directory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

struct MeshCandidate {
  std::string address;
  std::string basis;
  std::optional<bool> hub_confirmed;

  friend bool operator==(const MeshCandidate&, const MeshCandidate&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = MeshCandidate;
    return record<R>("MeshCandidate", UnknownKeys::Ignore, required("address", &R::address),
                     required("basis", &R::basis),
                     optional("hubConfirmed", &R::hub_confirmed, WhenNone::Omit));
  }
};

struct MeshPeer {
  std::string endpoint_id;
  std::vector<MeshCandidate> candidates;
  bool hub_tunnel = false;
  std::optional<std::string> citizenship;
  std::optional<kelvo_support::Uuid> node_id;

  friend bool operator==(const MeshPeer&, const MeshPeer&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = MeshPeer;
    return record<R>("MeshPeer", UnknownKeys::Ignore, required("endpointId", &R::endpoint_id),
                     required("candidates", &R::candidates), required("hubTunnel", &R::hub_tunnel),
                     optional("citizenship", &R::citizenship, WhenNone::Omit),
                     optional("nodeId", &R::node_id, WhenNone::Omit));
  }
};

struct MeshRelayGrant {
  std::optional<std::string> url;
  std::string state;
  std::uint64_t budget_bytes = 0;
  std::uint64_t used_bytes = 0;

  friend bool operator==(const MeshRelayGrant&, const MeshRelayGrant&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = MeshRelayGrant;
    return record<R>("MeshRelayGrant", UnknownKeys::Ignore,
                     optional("url", &R::url, WhenNone::Omit), required("state", &R::state),
                     required("budgetBytes", &R::budget_bytes),
                     required("usedBytes", &R::used_bytes));
  }
};

struct MeshDirectory {
  bool enabled = false;
  std::vector<MeshPeer> peers;
  std::optional<MeshRelayGrant> relay;

  friend bool operator==(const MeshDirectory&, const MeshDirectory&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = MeshDirectory;
    return record<R>("MeshDirectory", UnknownKeys::Ignore, required("enabled", &R::enabled),
                     required("peers", &R::peers), optional("relay", &R::relay, WhenNone::Omit));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::MeshCandidate);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::MeshPeer);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::MeshRelayGrant);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::MeshDirectory);
