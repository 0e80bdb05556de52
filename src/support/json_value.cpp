#include "support/json_value.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace kelvo_support::json {

class ValueImporter {
 public:
  std::expected<Document, ReadError> run(const boost::json::value& value) {
    auto root = import(value, 0);
    if (!root) return std::unexpected(std::move(root.error()));
    doc_.nodes_.push_back(*root);
    return std::move(doc_);
  }

 private:
  std::expected<detail::Node, ReadError> import(const boost::json::value& value,
                                                std::size_t depth) {
    detail::Node node;
    switch (value.kind()) {
      case boost::json::kind::null: node.kind = Kind::Null; break;
      case boost::json::kind::bool_:
        node.kind = Kind::Bool;
        node.boolean = value.get_bool();
        break;
      case boost::json::kind::int64: number(node, value.get_int64()); break;
      case boost::json::kind::uint64: number(node, value.get_uint64()); break;
      case boost::json::kind::double_: {
        // Keep a fraction or exponent in the lexeme so integer forms refuse it.
        char buf[40];
        auto end = std::to_chars(buf, buf + sizeof buf - 2, value.get_double()).ptr;
        if (std::find_if(buf, end, [](char c) { return c == '.' || c == 'e' || c == 'n' ||
                                                       c == 'i'; }) == end) {
          *end++ = '.';
          *end++ = '0';
        }
        store(node, std::string_view(buf, static_cast<std::size_t>(end - buf)));
        node.kind = Kind::Number;
        break;
      }
      case boost::json::kind::string: {
        const auto& s = value.get_string();
        node.kind = Kind::String;
        node.text = s.data();
        node.length = static_cast<std::uint32_t>(s.size());
        break;
      }
      case boost::json::kind::array:
      case boost::json::kind::object: {
        if (depth + 1 > kMaxDepth) {
          ReadError error;
          error.kind = ErrorKind::TooDeep;
          error.message = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
          return std::unexpected(std::move(error));
        }
        std::vector<detail::Node> children;
        if (value.is_array()) {
          node.kind = Kind::Array;
          for (const auto& item : value.get_array()) {
            auto child = import(item, depth + 1);
            if (!child) return child;
            children.push_back(*child);
          }
        } else {
          node.kind = Kind::Object;
          for (const auto& member : value.get_object()) {
            auto child = import(member.value(), depth + 1);
            if (!child) return child;
            child->key = member.key().data();
            child->key_length = static_cast<std::uint32_t>(member.key().size());
            children.push_back(*child);
          }
        }
        node.first = static_cast<std::uint32_t>(doc_.nodes_.size());
        node.length = static_cast<std::uint32_t>(children.size());
        doc_.nodes_.insert(doc_.nodes_.end(), children.begin(), children.end());
        break;
      }
    }
    return node;
  }

  template <class N>
  void number(detail::Node& node, N n) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    store(node, std::string_view(buf, static_cast<std::size_t>(end - buf)));
    node.kind = Kind::Number;
  }

  void store(detail::Node& node, std::string_view text) {
    auto buffer = std::make_unique<char[]>(text.size());
    std::memcpy(buffer.get(), text.data(), text.size());
    node.text = buffer.get();
    node.length = static_cast<std::uint32_t>(text.size());
    doc_.arena_.push_back(std::move(buffer));
  }

  Document doc_;
};

std::expected<Document, ReadError> document_from_value(const boost::json::value& value) {
  return ValueImporter().run(value);
}

boost::json::value value_from_compact(std::string_view compact) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth + 1;
  return boost::json::parse(compact, {}, options);
}

namespace {

std::vector<const boost::json::key_value_pair*> members_of(const boost::json::object& object,
                                                           bool sorted) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  if (sorted) {
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
  }
  return members;
}

void write_tree(Writer& w, const boost::json::value& value, bool sorted) {
  switch (value.kind()) {
    case boost::json::kind::null: w.null(); break;
    case boost::json::kind::bool_: w.boolean(value.get_bool()); break;
    case boost::json::kind::int64: w.signed_integer(value.get_int64()); break;
    case boost::json::kind::uint64: w.unsigned_integer(value.get_uint64()); break;
    case boost::json::kind::double_: {
      const double d = value.get_double();
      if (!std::isfinite(d)) {
        w.null();
        break;
      }
      char buf[40];
      auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
      w.raw(std::string_view(buf, static_cast<std::size_t>(end - buf)));
      break;
    }
    case boost::json::kind::string: w.string(value.get_string()); break;
    case boost::json::kind::array:
      w.begin_array();
      for (const auto& item : value.get_array()) write_tree(w, item, sorted);
      w.end_array();
      break;
    case boost::json::kind::object: {
      w.begin_object();
      for (const auto* member : members_of(value.get_object(), sorted)) {
        w.key(member->key());
        write_tree(w, member->value(), sorted);
      }
      w.end_object();
      break;
    }
  }
}

void write_indented_tree(std::string& out, const boost::json::value& value, bool sorted,
                         std::size_t depth) {
  const auto* object = value.if_object();
  const auto* array = value.if_array();
  if ((object == nullptr || object->empty()) && (array == nullptr || array->empty())) {
    Writer w(out);
    write_tree(w, value, sorted);
    return;
  }
  const std::string indent(2 * (depth + 1), ' ');
  out += object != nullptr ? "{\n" : "[\n";
  bool first = true;
  const auto next = [&] {
    if (!first) out += ",\n";
    first = false;
    out += indent;
  };
  if (object != nullptr) {
    for (const auto* member : members_of(*object, sorted)) {
      next();
      append_escaped(out, member->key());
      out += ": ";
      write_indented_tree(out, member->value(), sorted, depth + 1);
    }
  } else {
    for (const auto& item : *array) {
      next();
      write_indented_tree(out, item, sorted, depth + 1);
    }
  }
  out.push_back('\n');
  out.append(2 * depth, ' ');
  out.push_back(object != nullptr ? '}' : ']');
}

}  // namespace

std::string write_value(const boost::json::value& value) {
  std::string out;
  Writer w(out);
  write_tree(w, value, false);
  return out;
}

std::string write_sorted(const boost::json::value& value) {
  std::string out;
  Writer w(out);
  write_tree(w, value, true);
  return out;
}

std::string write_indented(const boost::json::value& value, bool sorted_keys) {
  std::string out;
  write_indented_tree(out, value, sorted_keys, 0);
  return out;
}

const boost::json::value& member_or_null(const boost::json::value& value, std::string_view key) {
  static const boost::json::value null;
  const auto* object = value.if_object();
  if (object == nullptr) return null;
  const auto* found = object->if_contains(key);
  return found == nullptr ? null : *found;
}

boost::json::value bool_or_null(std::optional<bool> value) {
  return value ? boost::json::value(*value) : boost::json::value(nullptr);
}

const boost::json::value* find_member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}

}  // namespace kelvo_support::json
