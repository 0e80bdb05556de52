#pragma once

// Hub records that the node reads or sends for their contract tag alone, until their owners
// give them their own keys. Every other member is kept as it came, so nothing of an answer is
// lost to a caller, and a caller builds a request body key by key behind the tag.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "agent_core/protocol/protocol_error.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent_core::protocol {

// A record's name as a template argument.
template <std::size_t N>
struct RecordName {
  char text[N]{};
  constexpr RecordName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// "schemaVersion" first, then the other members in the order they came or were added.
template <RecordName Name>
struct TaggedBody {
  std::string schema_version{kContractTag};
  kelvo_support::json::OtherMembers others;

  friend bool operator==(const TaggedBody&, const TaggedBody&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<TaggedBody>(Name.view(), keep_others(&TaggedBody::others),
                              required("schemaVersion", &TaggedBody::schema_version));
  }
};

}  // namespace kelvo_agent_core::protocol
