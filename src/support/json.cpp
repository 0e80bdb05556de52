#include "support/json.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

namespace kelvo_support::json {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

namespace {
void prepend_segment(std::string& path, std::string segment) {
  if (!path.empty() && path.front() != '[') segment.push_back('.');
  path = segment + path;
}
}  // namespace

void ReadError::prepend_key(std::string_view key) { prepend_segment(path, std::string(key)); }

void ReadError::prepend_index(std::size_t index) {
  std::string segment("[");
  segment.append(std::to_string(index)).push_back(']');
  prepend_segment(path, segment);
}

std::string ReadError::to_string() const {
  std::string text;
  if (!path.empty()) text = path + ": ";
  text += message;
  if (position) {
    text += " at line " + std::to_string(position->line) + " column " +
            std::to_string(position->column);
  }
  return text;
}

Position position_of(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  Position pos{1, 1};
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      pos.column = 1;
    } else {
      ++pos.column;
    }
  }
  return pos;
}

Document::~Document() = default;

void Document::locate(ReadError& error) const {
  if (error.offset != kNoOffset && !source_.empty()) {
    error.position = position_of(source_, error.offset);
  }
}

namespace {

// Bytes that end the fast scan of a string: quote, backslash, controls and non-ASCII.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence starting at p (a byte >= 0x80), or 0 when invalid.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;       // overlong
    if (b0 == 0xED) hi = 0x9F;       // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;       // overlong
    if (b0 == 0xF4) hi = 0x8F;       // beyond U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return len;
}

void append_utf8(char*& out, std::uint32_t cp) {
  auto put = [&](std::uint32_t b) { *out++ = static_cast<char>(static_cast<unsigned char>(b)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

}  // namespace

class DocumentBuilder {
 public:
  explicit DocumentBuilder(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
    doc_.source_ = text;
  }

  std::expected<Document, ReadError> run() {
    skip_space();
    if (p_ == end_) return fail(ErrorKind::Syntax, "expected a JSON value, found end of input");
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) {
      return fail(ErrorKind::Syntax, "a byte-order mark is not allowed");
    }
    if (!parse_value(0)) return std::unexpected(std::move(error_));
    skip_space();
    if (p_ != end_) return fail(ErrorKind::TrailingCharacters, "trailing characters after the value");
    doc_.nodes_.push_back(scratch_.back());
    return std::move(doc_);
  }

 private:
  std::unexpected<ReadError> fail(ErrorKind kind, std::string message) {
    set_error(kind, std::move(message));
    return std::unexpected(std::move(error_));
  }

  bool set_error(ErrorKind kind, std::string message) {
    error_.kind = kind;
    error_.message = std::move(message);
    error_.offset = static_cast<std::uint32_t>(p_ - begin_);
    error_.position = position_of(doc_.source_, error_.offset);
    return false;
  }

  bool unexpected_here(std::string_view expected) {
    if (p_ == end_) return set_error(ErrorKind::Syntax, "expected " + std::string(expected) + ", found end of input");
    return set_error(ErrorKind::Syntax, "expected " + std::string(expected));
  }

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  std::uint32_t offset() const { return static_cast<std::uint32_t>(p_ - begin_); }

  bool parse_value(std::size_t depth) {
    if (p_ == end_) return unexpected_here("a JSON value");
    switch (*p_) {
      case '{': return parse_container(depth, true);
      case '[': return parse_container(depth, false);
      case '"': {
        detail::Node node;
        node.kind = Kind::String;
        node.offset = offset();
        if (!parse_string(node.text, node.length)) return false;
        scratch_.push_back(node);
        return true;
      }
      case 't': return parse_literal("true", Kind::Bool, true);
      case 'f': return parse_literal("false", Kind::Bool, false);
      case 'n': return parse_literal("null", Kind::Null, false);
      default:
        if (*p_ == '-' || is_digit(*p_)) return parse_number();
        return unexpected_here("a JSON value");
    }
  }

  bool parse_literal(std::string_view word, Kind kind, bool value) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return unexpected_here("a JSON value");
    }
    detail::Node node;
    node.kind = kind;
    node.boolean = value;
    node.offset = offset();
    p_ += word.size();
    scratch_.push_back(node);
    return true;
  }

  bool parse_number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return unexpected_here("a digit");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return unexpected_here("a digit after the decimal point");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return unexpected_here("a digit in the exponent");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    detail::Node node;
    node.kind = Kind::Number;
    node.text = start;
    node.length = static_cast<std::uint32_t>(p_ - start);
    node.offset = static_cast<std::uint32_t>(start - begin_);
    scratch_.push_back(node);
    return true;
  }

  // On entry p_ is at the opening quote; on success it is past the closing quote.
  bool parse_string(const char*& text, std::uint32_t& length) {
    const char* start = ++p_;
    bool escaped = false;
    while (true) {
      while (p_ != end_ && !kStringStop[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return set_error(ErrorKind::Syntax, "unterminated string");
      const char c = *p_;
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        ++p_;
        if (p_ == end_) return set_error(ErrorKind::Syntax, "unterminated string");
        ++p_;  // the escape's letter is checked when unescaping
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return set_error(ErrorKind::Syntax, "control character in string");
      }
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return set_error(ErrorKind::Syntax, "invalid UTF-8 in string");
      p_ += n;
    }
    const char* stop = p_;
    ++p_;
    if (!escaped) {
      text = start;
      length = static_cast<std::uint32_t>(stop - start);
      return true;
    }
    return unescape(start, stop, text, length);
  }

  bool unescape(const char* from, const char* to, const char*& text, std::uint32_t& length) {
    auto buffer = std::make_unique<char[]>(static_cast<std::size_t>(to - from));
    char* out = buffer.get();
    for (const char* q = from; q < to;) {
      if (*q != '\\') {
        *out++ = *q++;
        continue;
      }
      const char* escape_at = q;
      ++q;
      switch (*q++) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '/': *out++ = '/'; break;
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_hex4(q, to, cp)) return escape_error(escape_at, "invalid \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (to - q < 6 || q[0] != '\\' || q[1] != 'u') {
              return escape_error(escape_at, "unpaired surrogate in \\u escape");
            }
            q += 2;
            if (!read_hex4(q, to, low) || low < 0xDC00 || low > 0xDFFF) {
              return escape_error(escape_at, "unpaired surrogate in \\u escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return escape_error(escape_at, "unpaired surrogate in \\u escape");
          }
          append_utf8(out, cp);
          break;
        }
        default: return escape_error(escape_at, "invalid escape in string");
      }
    }
    text = buffer.get();
    length = static_cast<std::uint32_t>(out - buffer.get());
    doc_.arena_.push_back(std::move(buffer));
    return true;
  }

  static bool read_hex4(const char*& q, const char* to, std::uint32_t& value) {
    if (to - q < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_value(q[i]);
      if (d < 0) return false;
      value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    q += 4;
    return true;
  }

  bool escape_error(const char* at, std::string message) {
    p_ = at;
    return set_error(ErrorKind::Syntax, std::move(message));
  }

  bool parse_container(std::size_t depth, bool object) {
    if (depth + 1 > kMaxDepth) {
      return set_error(ErrorKind::TooDeep, "nesting deeper than " + std::to_string(kMaxDepth) +
                                               " levels");
    }
    const std::uint32_t at = offset();
    const std::size_t start = scratch_.size();
    const char close = object ? '}' : ']';
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == close) {
      ++p_;
    } else {
      while (true) {
        if (object) {
          skip_space();
          if (p_ == end_ || *p_ != '"') return unexpected_here("a string key");
          const char* key = nullptr;
          std::uint32_t key_length = 0;
          if (!parse_string(key, key_length)) return false;
          skip_space();
          if (p_ == end_ || *p_ != ':') return unexpected_here("':'");
          ++p_;
          skip_space();
          if (!parse_value(depth + 1)) return false;
          scratch_.back().key = key;
          scratch_.back().key_length = key_length;
        } else {
          skip_space();
          if (!parse_value(depth + 1)) return false;
        }
        skip_space();
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ != end_ && *p_ == close) {
          ++p_;
          break;
        }
        return unexpected_here(object ? "',' or '}'" : "',' or ']'");
      }
    }
    detail::Node node;
    node.kind = object ? Kind::Object : Kind::Array;
    node.offset = at;
    node.first = static_cast<std::uint32_t>(doc_.nodes_.size());
    node.length = static_cast<std::uint32_t>(scratch_.size() - start);
    doc_.nodes_.insert(doc_.nodes_.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(start),
                       scratch_.end());
    scratch_.resize(start);
    scratch_.push_back(node);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Document doc_;
  std::vector<detail::Node> scratch_;
  ReadError error_;
};

std::expected<Document, ReadError> Document::parse(std::string_view text) {
  if (text.size() >= kNoOffset) {
    ReadError error;
    error.kind = ErrorKind::Syntax;
    error.message = "the JSON text is too large";
    return std::unexpected(std::move(error));
  }
  return DocumentBuilder(text).run();
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::size_t escaped_size(std::string_view text) {
  std::size_t size = 2;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      size += 1;
      continue;
    }
    switch (byte) {
      case '"':
      case '\\':
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
        size += 2;
        break;
      default:
        size += 6;
    }
  }
  return size;
}

void Writer::key(std::string_view name) {
  separate();
  append_escaped(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::string(std::string_view text) {
  separate();
  append_escaped(out_, text);
}

void Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
}

void Writer::null() {
  separate();
  out_.append("null");
}

void Writer::unsigned_integer(std::uint64_t n) {
  separate();
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, result.ptr);
}

void Writer::signed_integer(std::int64_t n) {
  separate();
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, result.ptr);
}

void Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
}

void write_value(Writer& w, Value value) {
  switch (value.kind()) {
    case Kind::Null:
      w.null();
      return;
    case Kind::Bool:
      w.boolean(value.boolean());
      return;
    case Kind::Number:
      w.raw(value.number_lexeme());
      return;
    case Kind::String:
      w.string(value.string());
      return;
    case Kind::Array:
      w.begin_array();
      for (Value item : value.items()) write_value(w, item);
      w.end_array();
      return;
    case Kind::Object:
      w.begin_object();
      for (Member m : value.members()) {
        w.key(m.key);
        write_value(w, m.value());
      }
      w.end_object();
      return;
  }
}

std::string compact_text(Value value) {
  std::string out;
  Writer w(out);
  write_value(w, value);
  return out;
}

}  // namespace kelvo_support::json
