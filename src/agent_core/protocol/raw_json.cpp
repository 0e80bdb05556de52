#include "agent_core/protocol/raw_json.hpp"

namespace kelvo_agent_core::protocol {
namespace {

namespace json = kelvo_support::json;

void append_value(json::Writer& w, json::Value v) {
  switch (v.kind()) {
    case json::Kind::Null:
      w.null();
      return;
    case json::Kind::Bool:
      w.boolean(v.boolean());
      return;
    case json::Kind::Number:
      w.raw(v.number_lexeme());
      return;
    case json::Kind::String:
      w.string(v.string());
      return;
    case json::Kind::Array:
      w.begin_array();
      for (json::Value item : v.items()) append_value(w, item);
      w.end_array();
      return;
    case json::Kind::Object:
      w.begin_object();
      for (json::Member m : v.members()) {
        w.key(m.key);
        append_value(w, m.value());
      }
      w.end_object();
      return;
  }
}

}  // namespace

std::string compact_text(json::Value value) {
  std::string out;
  json::Writer w(out);
  append_value(w, value);
  return out;
}

}  // namespace kelvo_agent_core::protocol
