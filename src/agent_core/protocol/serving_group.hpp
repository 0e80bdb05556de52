#pragma once

// A grant's serving group: the nodes that serve one pool model together, each holding a
// contiguous range of its layers. The readers check forms only; the roster rules belong to
// grant validation.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {
namespace json = kelvo_support::json;

enum class ServingRole { Coordinator, Worker };
constexpr auto json_words(ServingRole) {
  return std::array{json::Word<ServingRole>{"coordinator", ServingRole::Coordinator},
                    json::Word<ServingRole>{"worker", ServingRole::Worker}};
}

struct ServingGroupMemberContext {
  std::uint32_t member_index = 0;
  std::string endpoint_id;
  std::uint32_t layer_start = 0;
  std::uint32_t layer_end = 0;  // one past the member's last layer

  friend bool operator==(const ServingGroupMemberContext&,
                         const ServingGroupMemberContext&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ServingGroupMemberContext;
    return record<R>("ServingGroupMemberContext", UnknownKeys::Refuse,
                     required("memberIndex", &R::member_index),
                     required("endpointId", &R::endpoint_id),
                     required("layerStart", &R::layer_start), required("layerEnd", &R::layer_end));
  }
};

struct ServingGroupContext {
  kelvo_support::Uuid group_id;
  kelvo_support::Uuid group_fence_token;
  std::uint32_t member_index = 0;
  ServingRole role = ServingRole::Coordinator;
  std::vector<ServingGroupMemberContext> members;

  friend bool operator==(const ServingGroupContext&, const ServingGroupContext&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ServingGroupContext;
    return record<R>("ServingGroupContext", UnknownKeys::Refuse, required("groupId", &R::group_id),
                     required("groupFenceToken", &R::group_fence_token),
                     required("memberIndex", &R::member_index), required("role", &R::role),
                     required("members", &R::members));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ServingGroupMemberContext);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ServingGroupContext);
