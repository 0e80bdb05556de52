#pragma once

// A JSON value that a record carries without interpreting it.

#include <string>

#include "support/json.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent_core::protocol {

// Any well-formed JSON value, null included, kept as compact text and written back as is.
struct RawJson {
  std::string compact = "null";

  friend bool operator==(const RawJson&, const RawJson&) = default;
};

}  // namespace kelvo_agent_core::protocol

template <>
struct kelvo_support::json::Form<kelvo_agent_core::protocol::RawJson> {
  static ReadStatus read(Value v, kelvo_agent_core::protocol::RawJson& out) {
    out.compact = compact_text(v);
    return {};
  }
  static void write(Writer& w, const kelvo_agent_core::protocol::RawJson& in) { w.raw(in.compact); }
};
