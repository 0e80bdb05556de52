#pragma once

// Strict JSON reading into a buffered document, and compact JSON writing.
//
// The reader keeps every object member as it appeared (repeated keys included) and every number
// as its lexeme, so record readers can refuse duplicates and check integer forms exactly.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelvo_support::json {

// Arrays and objects may nest this many levels, counted from the outermost value.
inline constexpr std::size_t kMaxDepth = 127;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

std::string_view kind_name(Kind kind);

enum class ErrorKind : std::uint8_t {
  Syntax,
  TooDeep,
  TrailingCharacters,
  Type,
  Range,
  MissingKey,
  DuplicateKey,
  UnknownKey,
  UnknownWord,
  InvalidValue,
};

struct Position {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in bytes
  friend bool operator==(const Position&, const Position&) = default;
};

inline constexpr std::uint32_t kNoOffset = UINT32_MAX;

// What failed, where in the record (path) and where in the text (position).
struct ReadError {
  ErrorKind kind = ErrorKind::Syntax;
  std::string message;
  std::string path;  // e.g. "bots[2].hostNodeId"; empty at the top level
  std::uint32_t offset = kNoOffset;
  std::optional<Position> position;

  void prepend_key(std::string_view key);
  void prepend_index(std::size_t index);
  std::string to_string() const;
};

using ReadStatus = std::expected<void, ReadError>;

class Document;

namespace detail {
struct Node {
  const char* text = nullptr;  // string contents or number lexeme
  const char* key = nullptr;   // member key when the node is an object member
  std::uint32_t length = 0;    // of text, or the child count of a container
  std::uint32_t key_length = 0;
  std::uint32_t first = 0;     // index of the first child of a container
  std::uint32_t offset = kNoOffset;
  Kind kind = Kind::Null;
  bool boolean = false;
};
}  // namespace detail

class Value;

struct Member {
  std::string_view key;
  const detail::Node* node;
  const detail::Node* base;
  Value value() const;
};

// A cheap view of one value inside a Document.
class Value {
 public:
  Value(const detail::Node* node, const detail::Node* base) : node_(node), base_(base) {}

  Kind kind() const { return node_->kind; }
  bool is_null() const { return node_->kind == Kind::Null; }
  bool boolean() const { return node_->boolean; }
  std::string_view string() const { return {node_->text, node_->length}; }
  std::string_view number_lexeme() const { return {node_->text, node_->length}; }
  std::uint32_t offset() const { return node_->offset; }

  // Array items or object members; zero for scalars.
  std::size_t size() const {
    return (kind() == Kind::Array || kind() == Kind::Object) ? node_->length : 0;
  }
  Value item(std::size_t i) const { return {base_ + node_->first + i, base_}; }
  Member member(std::size_t i) const {
    const detail::Node* n = base_ + node_->first + i;
    return {{n->key, n->key_length}, n, base_};
  }

  class ItemRange items() const;
  class MemberRange members() const;

 private:
  const detail::Node* node_;
  const detail::Node* base_;
};

inline Value Member::value() const { return {node, base}; }

// Iteration over array items or object members by index.
template <class Element>
class IndexRange {
 public:
  class iterator {
   public:
    iterator(Value owner, std::size_t i) : owner_(owner), i_(i) {}
    Element operator*() const {
      if constexpr (std::is_same_v<Element, Member>) {
        return owner_.member(i_);
      } else {
        return owner_.item(i_);
      }
    }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    Value owner_;
    std::size_t i_;
  };
  explicit IndexRange(Value owner) : owner_(owner) {}
  iterator begin() const { return {owner_, 0}; }
  iterator end() const { return {owner_, owner_.size()}; }

 private:
  Value owner_;
};

class ItemRange : public IndexRange<Value> {
  using IndexRange::IndexRange;
};
class MemberRange : public IndexRange<Member> {
  using IndexRange::IndexRange;
};

inline ItemRange Value::items() const { return ItemRange(*this); }
inline MemberRange Value::members() const { return MemberRange(*this); }

// A parsed JSON text. Strings without escapes point into the source text, so the source must
// outlive the document.
class Document {
 public:
  // Reads exactly one JSON value: no byte-order mark, only space, tab, line feed and carriage
  // return as whitespace, at most kMaxDepth levels, valid UTF-8, nothing but whitespace after.
  static std::expected<Document, ReadError> parse(std::string_view text);

  Value root() const { return {&nodes_.back(), nodes_.data()}; }

  // Fills in the line and column of an error raised while reading this document.
  void locate(ReadError& error) const;

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  ~Document();

 private:
  Document() = default;
  friend class DocumentBuilder;
  friend class ValueImporter;

  std::string_view source_;
  std::vector<detail::Node> nodes_;  // children before their parents; the root last
  std::vector<std::unique_ptr<char[]>> arena_;
};

// Fills a position from a byte offset into a text.
Position position_of(std::string_view text, std::size_t offset);

// Compact JSON writer: no whitespace between tokens, strings escaped with the short escapes for
// backspace, tab, line feed, form feed and carriage return, \u00XX for other controls, and every
// other character (slash and non-ASCII included) as is.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  void string(std::string_view text);
  void boolean(bool b);
  void null();
  void unsigned_integer(std::uint64_t n);
  void signed_integer(std::int64_t n);
  // A value already in JSON form, written as is.
  void raw(std::string_view json);

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    need_comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
};

void append_escaped(std::string& out, std::string_view text);
// How many bytes append_escaped writes for `text`, quotation marks included; lets a writer of
// secret text size its buffer once, so that no grown-out copy is ever freed unwiped.
std::size_t escaped_size(std::string_view text);

// Compact text of a buffered value: object members keep their order (repeats included),
// numbers their lexeme.
void write_value(Writer& w, Value value);
std::string compact_text(Value value);

}  // namespace kelvo_support::json
