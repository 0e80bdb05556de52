#pragma once

// One declaration per record drives both its reader and its writer.
//
//   struct GuestTiers {
//     bool wasm_batch = false;
//     std::optional<std::string> label;
//     static constexpr auto json_record() {
//       using namespace kelvo_support::json;
//       return record<GuestTiers>("GuestTiers", UnknownKeys::Ignore,
//                                 defaulted("wasmBatch", &GuestTiers::wasm_batch),
//                                 optional("label", &GuestTiers::label, WhenNone::Omit));
//     }
//   };
//
//   json::read<GuestTiers>(text)   json::read<GuestTiers>(value)   json::write(tiers)
//
// The value form of each key follows from the member's type through `Form<T>`; a field may name
// its own form as the first template argument (`required<MyForm>("key", &R::member)`).

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_support::json {

// A value form: `static ReadStatus read(Value, T&)` and `static void write(Writer&, const T&)`.
template <class T>
struct Form;

enum class UnknownKeys { Ignore, Refuse };
enum class Presence { Required, Optional, Defaulted };

// How a key is written when its value is none (optional keys) or the default (defaulted keys).
enum class WhenNone { Omit, Null };
enum class WhenDefault { Write, OmitEmpty, OmitDefault };

// Only a defaulted field keeps a default value; the others hold none, so that a field of a
// move-only member (secret text) can be declared too.
struct NoDefault {};
template <class T, Presence P>
using DefaultSlot = std::conditional_t<P == Presence::Defaulted, std::optional<T>, NoDefault>;

template <class R, class T, class F, Presence P>
struct Field {
  using form = F;
  using record_type = R;
  using member_type = T;
  static constexpr Presence presence = P;

  std::string_view key;
  T R::*member;
  WhenNone when_none = WhenNone::Omit;
  WhenDefault when_default = WhenDefault::Write;
  // Empty means the value-initialised T.
  DefaultSlot<T, P> default_value{};
};

namespace detail {
template <class F, class T>
using form_or_default = std::conditional_t<std::is_void_v<F>, Form<T>, F>;
}  // namespace detail

template <class F = void, class R, class T>
constexpr auto required(std::string_view key, T R::*member) {
  return Field<R, T, detail::form_or_default<F, T>, Presence::Required>{key, member};
}

template <class F = void, class R, class T>
constexpr auto optional(std::string_view key, std::optional<T> R::*member, WhenNone when_none) {
  return Field<R, std::optional<T>, detail::form_or_default<F, T>, Presence::Optional>{
      key, member, when_none};
}

template <class F = void, class R, class T>
constexpr auto defaulted(std::string_view key, T R::*member,
                         WhenDefault when_default = WhenDefault::Write) {
  return Field<R, T, detail::form_or_default<F, T>, Presence::Defaulted>{
      key, member, WhenNone::Omit, when_default};
}

template <class F = void, class R, class T>
constexpr auto defaulted_to(std::string_view key, T R::*member, T default_value,
                            WhenDefault when_default = WhenDefault::Write) {
  return Field<R, T, detail::form_or_default<F, T>, Presence::Defaulted>{
      key, member, WhenNone::Omit, when_default, std::move(default_value)};
}

// The members of an object that its record does not declare, in the order they came, each value
// as compact JSON text. A record that keeps them writes them back after its declared keys, so a
// caller can still read what the record leaves uninterpreted, or build a body key by key.
class OtherMembers {
 public:
  struct Entry {
    std::string key;
    std::string compact_value;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // `compact_value` is one JSON value; a key that the record declares does not belong here.
  void add(std::string key, std::string compact_value) {
    entries_.push_back({std::move(key), std::move(compact_value)});
  }
  // The compact text of a member, if it came.
  std::optional<std::string_view> find(std::string_view key) const {
    for (const auto& entry : entries_) {
      if (entry.key == key) return entry.compact_value;
    }
    return std::nullopt;
  }
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  // A key that came more than once keeps its last value, at the place of its last occurrence.
  void keep_last_of_each_key();

  friend bool operator==(const OtherMembers&, const OtherMembers&) = default;

 private:
  std::vector<Entry> entries_;
};

template <class R>
struct KeepOthers {
  OtherMembers R::*member;
};

// In place of an unknown-key policy: undeclared keys are kept in `member`.
template <class R>
constexpr KeepOthers<R> keep_others(OtherMembers R::*member) {
  return {member};
}

template <class R, class... Fields>
struct RecordDeclaration {
  std::string_view name;
  UnknownKeys unknown_keys;
  std::tuple<Fields...> fields;
  OtherMembers R::*others = nullptr;
  // Also read from an array of exactly its values in declaration order; always written as an
  // object.
  bool array_form = false;
  // With the array form: an array may stop early, its missing values read as absent keys.
  bool array_may_be_short = false;
};

// The declaration, also readable in the array form.
template <class R, class... Fields>
constexpr RecordDeclaration<R, Fields...> with_array_form(RecordDeclaration<R, Fields...> decl) {
  decl.array_form = true;
  return decl;
}

// The array form whose trailing values may be left off: those keys read as absent, so a
// required one still fails.
template <class R, class... Fields>
constexpr RecordDeclaration<R, Fields...> with_short_array_form(
    RecordDeclaration<R, Fields...> decl) {
  decl.array_form = true;
  decl.array_may_be_short = true;
  return decl;
}

template <class R, class... Fields>
constexpr auto record(std::string_view name, UnknownKeys unknown_keys, Fields... fields) {
  return RecordDeclaration<R, Fields...>{name, unknown_keys, {fields...}};
}

template <class R, class... Fields>
constexpr auto record(std::string_view name, KeepOthers<R> others, Fields... fields) {
  return RecordDeclaration<R, Fields...>{name, UnknownKeys::Ignore, {fields...}, others.member};
}

template <class R>
concept Record = requires { R::json_record(); };

// Errors with what failed; the path and position are added on the way out.
ReadError make_error(ErrorKind kind, Value at, std::string message);
ReadError type_error(Value at, std::string_view expected);

// ---- scalar forms -------------------------------------------------------------------------

template <>
struct Form<bool> {
  static ReadStatus read(Value v, bool& out);
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Form<std::string> {
  static ReadStatus read(Value v, std::string& out);
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

// UUIDs read in any of the accepted text forms and are written lowercase hyphenated.
template <>
struct Form<Uuid> {
  static ReadStatus read(Value v, Uuid& out);
  static void write(Writer& w, const Uuid& id) { w.string(id.to_string()); }
};

// RFC 3339 times keep the offset they were read with.
template <>
struct Form<Timestamp> {
  static ReadStatus read(Value v, Timestamp& out);
  static void write(Writer& w, const Timestamp& t) { w.string(t.to_rfc3339()); }
};

namespace detail {
// Checks the lexeme of an integer (no fraction, no exponent, within the range).
ReadStatus read_unsigned(Value v, unsigned bits, std::uint64_t& out);
ReadStatus read_signed(Value v, unsigned bits, std::int64_t& out);
}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Form<T> {
  static ReadStatus read(Value v, T& out) {
    constexpr unsigned bits = sizeof(T) * 8;
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t n = 0;
      auto st = detail::read_unsigned(v, bits, n);
      if (st) out = static_cast<T>(n);
      return st;
    } else {
      std::int64_t n = 0;
      auto st = detail::read_signed(v, bits, n);
      if (st) out = static_cast<T>(n);
      return st;
    }
  }
  static void write(Writer& w, T n) {
    if constexpr (std::is_unsigned_v<T>) {
      w.unsigned_integer(n);
    } else {
      w.signed_integer(n);
    }
  }
};

// ---- enumeration words ----------------------------------------------------------------------

template <class E>
struct Word {
  std::string_view text;
  E value;
};

// An enumeration opts in with an ADL-visible `constexpr auto json_words(E)` returning
// `std::array<Word<E>, N>`.
template <class E>
concept Enumeration = std::is_enum_v<E> && requires(E e) { json_words(e); };

namespace detail {
// Index of the word given as a JSON string or as a one-key object whose value is null
// ({"word": null}); fails naming the word and the known words.
std::expected<std::size_t, ReadError> find_word(Value v, const std::string_view* words,
                                                std::size_t count);
}  // namespace detail

template <Enumeration E>
constexpr std::string_view word_text(E e) {
  for (const auto& entry : json_words(E{})) {
    if (entry.value == e) return entry.text;
  }
  return {};
}

template <Enumeration E>
struct Form<E> {
  static ReadStatus read(Value v, E& out) {
    static constexpr auto table = json_words(E{});
    static constexpr auto names = [] {
      std::array<std::string_view, table.size()> n{};
      for (std::size_t i = 0; i < table.size(); ++i) n[i] = table[i].text;
      return n;
    }();
    auto index = detail::find_word(v, names.data(), names.size());
    if (!index) return std::unexpected(std::move(index.error()));
    out = table[*index].value;
    return {};
  }
  static void write(Writer& w, E e) { w.string(word_text(e)); }
};

// ---- lists ----------------------------------------------------------------------------------

template <class T>
struct ListForm {
  static ReadStatus read(Value v, std::vector<T>& out) {
    if (v.kind() != Kind::Array) return std::unexpected(type_error(v, "a list"));
    out.clear();
    out.resize(v.size());
    std::size_t i = 0;
    for (Value item : v.items()) {
      auto st = Form<T>::read(item, out[i]);
      if (!st) {
        st.error().prepend_index(i);
        return st;
      }
      ++i;
    }
    return {};
  }
  static void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& item : list) Form<T>::write(w, item);
    w.end_array();
  }
};

template <class T>
struct Form<std::vector<T>> : ListForm<T> {};

// ---- records --------------------------------------------------------------------------------

namespace detail {

std::string known_keys_text(const std::string_view* keys, std::size_t count);

template <class FieldT, class R>
ReadStatus read_field(const FieldT& field, Value v, R& out) {
  using F = typename FieldT::form;
  auto& member = out.*(field.member);
  if constexpr (FieldT::presence == Presence::Optional) {
    if (v.is_null()) {
      member.reset();
      return {};
    }
    member.emplace();
    return F::read(v, *member);
  } else {
    return F::read(v, member);
  }
}

template <class FieldT, class R>
ReadStatus fill_absent(const FieldT& field, Value object, R& out) {
  if constexpr (FieldT::presence == Presence::Required) {
    return std::unexpected(
        make_error(ErrorKind::MissingKey, object, "missing field `" + std::string(field.key) + "`"));
  } else if constexpr (FieldT::presence == Presence::Optional) {
    (out.*(field.member)).reset();
    return {};
  } else {
    if (field.default_value) {
      out.*(field.member) = *field.default_value;
    } else {
      out.*(field.member) = typename FieldT::member_type{};
    }
    return {};
  }
}

template <class FieldT, class R>
void write_field(Writer& w, const FieldT& field, const R& in) {
  using F = typename FieldT::form;
  const auto& member = in.*(field.member);
  if constexpr (FieldT::presence == Presence::Optional) {
    if (member) {
      w.key(field.key);
      F::write(w, *member);
    } else if (field.when_none == WhenNone::Null) {
      w.key(field.key);
      w.null();
    }
  } else {
    if constexpr (FieldT::presence == Presence::Defaulted) {
      if (field.when_default == WhenDefault::OmitEmpty) {
        if constexpr (requires { member.empty(); }) {
          if (member.empty()) return;
        }
      } else if (field.when_default == WhenDefault::OmitDefault) {
        if constexpr (std::equality_comparable<typename FieldT::member_type>) {
          const auto fallback =
              field.default_value ? *field.default_value : typename FieldT::member_type{};
          if (member == fallback) return;
        }
      }
    }
    w.key(field.key);
    F::write(w, member);
  }
}

template <class R>
ReadStatus read_record_array(Value v, R& out) {
  static constexpr auto decl = R::json_record();
  constexpr std::size_t n = std::tuple_size_v<decltype(decl.fields)>;
  if (decl.array_may_be_short ? v.size() > n : v.size() != n) {
    return std::unexpected(make_error(ErrorKind::Type, v,
                                      "expected an array of " + std::to_string(n) + " values"));
  }
  ReadStatus st;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto one = [&](const auto& field, std::size_t index) {
      if (index >= v.size()) {
        st = fill_absent(field, v, out);
        return st.has_value();
      }
      st = read_field(field, v.item(index), out);
      if (!st) st.error().prepend_index(index);
      return st.has_value();
    };
    (one(std::get<I>(decl.fields), I) && ...);
  }(std::make_index_sequence<n>{});
  return st;
}

template <class R>
ReadStatus read_record_object(Value v, R& out) {
  static constexpr auto decl = R::json_record();
  constexpr std::size_t n = std::tuple_size_v<decltype(decl.fields)>;
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, decl.fields);

  if constexpr (decl.array_form) {
    if (v.kind() == Kind::Array) return read_record_array<R>(v, out);
  }
  if (v.kind() != Kind::Object) {
    return std::unexpected(type_error(v, "struct " + std::string(decl.name)));
  }
  std::array<bool, n> seen{};
  OtherMembers* kept = decl.others != nullptr ? &(out.*(decl.others)) : nullptr;
  if (kept != nullptr) kept->clear();
  for (Member m : v.members()) {
    std::size_t index = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[i] == m.key) {
        index = i;
        break;
      }
    }
    if (index == n) {
      if (kept != nullptr) {
        kept->add(std::string(m.key), compact_text(m.value()));
        continue;
      }
      if (decl.unknown_keys == UnknownKeys::Ignore) continue;
      return std::unexpected(make_error(
          ErrorKind::UnknownKey, m.value(),
          "unknown field `" + std::string(m.key) + "`, expected " + known_keys_text(keys.data(), n)));
    }
    if (seen[index]) {
      return std::unexpected(make_error(ErrorKind::DuplicateKey, m.value(),
                                        "duplicate field `" + std::string(m.key) + "`"));
    }
    seen[index] = true;
    ReadStatus st;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((index == I ? (st = read_field(std::get<I>(decl.fields), m.value(), out), true) : false) ||
       ...);
    }(std::make_index_sequence<n>{});
    if (!st) {
      st.error().prepend_key(m.key);
      return st;
    }
  }
  // Undeclared keys read under the ignore policy, where a repeated one is no error.
  if (kept != nullptr) kept->keep_last_of_each_key();
  ReadStatus st;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((seen[I] || (st = fill_absent(std::get<I>(decl.fields), v, out))) && ...);
  }(std::make_index_sequence<n>{});
  return st;
}

template <class R>
void write_record_members(Writer& w, const R& in) {
  static constexpr auto decl = R::json_record();
  std::apply([&](const auto&... f) { (write_field(w, f, in), ...); }, decl.fields);
  if constexpr (decl.others != nullptr) {
    for (const auto& entry : (in.*(decl.others)).entries()) {
      w.key(entry.key);
      w.raw(entry.compact_value);
    }
  }
}

template <class R>
void write_record_object(Writer& w, const R& in) {
  w.begin_object();
  write_record_members(w, in);
  w.end_object();
}

}  // namespace detail

// Writes a record's keys into an object the caller has already opened, for records flattened
// into a larger object.
template <Record R>
void write_members(Writer& w, const R& record) {
  detail::write_record_members(w, record);
}

template <Record R>
struct Form<R> {
  static ReadStatus read(Value v, R& out) { return detail::read_record_object(v, out); }
  static void write(Writer& w, const R& in) { detail::write_record_object(w, in); }
};

// A header declares its records' readers and writers compiled elsewhere, and one source compiles
// them, so the sources that read or write a record do not each compile them again.
#define KELVO_JSON_EXTERN_RECORD(R)                                                  \
  extern template ::kelvo_support::json::ReadStatus                                  \
  kelvo_support::json::detail::read_record_object<R>(::kelvo_support::json::Value,   \
                                                     R&);                            \
  extern template void kelvo_support::json::detail::write_record_object<R>(          \
      ::kelvo_support::json::Writer&, const R&)
#define KELVO_JSON_INSTANTIATE_RECORD(R)                                                   \
  template ::kelvo_support::json::ReadStatus kelvo_support::json::detail::read_record_object<R>( \
      ::kelvo_support::json::Value, R&);                                                   \
  template void kelvo_support::json::detail::write_record_object<R>(                       \
      ::kelvo_support::json::Writer&, const R&)

// ---- entry points ---------------------------------------------------------------------------

// From complete JSON text (a hub answer body or a stored file).
template <class T>
std::expected<T, ReadError> read(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  T out{};
  auto st = Form<T>::read(doc->root(), out);
  if (!st) {
    doc->locate(st.error());
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

// From buffered content: a value inside an already-parsed document.
template <class T>
std::expected<T, ReadError> read(Value value) {
  T out{};
  auto st = Form<T>::read(value, out);
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// Compact JSON text in declaration order.
template <class T>
void write(Writer& w, const T& value) {
  Form<T>::write(w, value);
}

template <class T>
std::string write(const T& value) {
  std::string out;
  Writer w(out);
  Form<T>::write(w, value);
  return out;
}

}  // namespace kelvo_support::json
