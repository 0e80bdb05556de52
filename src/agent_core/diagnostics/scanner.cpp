#include "agent_core/diagnostics/scanner.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <span>

#include "agent_core/join_code/join_code.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::diagnostics {
namespace {

namespace bj = boost::json;

constexpr std::size_t kDeepest = 4;
constexpr std::size_t kMostStrings = 512;
constexpr std::size_t kLongestValue = 128;

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower_hex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }
bool ascii_alnum(char c) { return lower(c) || digit(c) || (c >= 'A' && c <= 'Z'); }

bool all_of(std::string_view text, bool (*test)(char)) { return std::ranges::all_of(text, test); }

bool is_word(std::string_view v) {
  if (v.empty() || v.size() > 64 || !lower(v.front())) return false;
  return std::ranges::all_of(v.substr(1),
                             [](char c) { return lower(c) || digit(c) || c == '-' || c == '_'; });
}

bool is_section_name(std::string_view v) {
  return !v.empty() && v.size() <= 32 && lower(v.front()) && all_of(v.substr(1), ascii_alnum);
}

bool is_timestamp(std::string_view v) {
  // The reader accepts any separator; RFC 3339 wants "T" here.
  if (v.empty() || v.size() > 35 || v.back() != 'Z' || v.size() < 11 || v[10] != 'T') return false;
  return kelvo_support::Timestamp::parse_rfc3339(v).has_value();
}

bool is_version(std::string_view v) {
  const auto dash = v.find('-');
  const auto core = v.substr(0, dash);
  if (dash != std::string_view::npos) {
    const auto suffix = v.substr(dash + 1);
    if (suffix.empty() || suffix.size() > 32) return false;
    const bool ok = std::ranges::all_of(
        suffix, [](char c) { return lower(c) || digit(c) || c == '.' || c == '-'; });
    if (!ok) return false;
  }
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = core.find('.', start);
    const auto part = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.size() > 5 || !all_of(part, digit)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

bool is_uuid(std::string_view v) {
  if (v.size() != 36) return false;
  const auto parsed = kelvo_support::Uuid::parse(v);
  return parsed && parsed->to_string() == v;
}

bool is_pseudonym(std::string_view v) {
  return v.size() >= 4 && v.size() <= 7 && v.starts_with("id-") && all_of(v.substr(3), digit);
}

bool is_key(std::string_view key) { return is_section_name(key); }

std::expected<void, ScanRejection> scan_value(std::string_view key, const bj::value& value,
                                              std::size_t depth, std::size_t& strings_seen) {
  if (depth > kDeepest) return std::unexpected(ScanRejection{ScanReason::TooDeep, {}});
  if (const auto* text = value.if_string()) {
    if (++strings_seen > kMostStrings) {
      return std::unexpected(
          ScanRejection{ScanReason::TooManyStrings, std::to_string(strings_seen)});
    }
    const std::string_view v = *text;
    if (key == "schemaVersion" && v == kReportSchema) return {};
    if (v == "withheld") return {};
    if (v.find(' ') != std::string_view::npos || !classify(key, v)) {
      return std::unexpected(ScanRejection{ScanReason::ValueRejected, std::string(key)});
    }
    return {};
  }
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array) {
      auto scanned = scan_value(key, element, depth + 1, strings_seen);
      if (!scanned) return scanned;
    }
    return {};
  }
  if (const auto* object = value.if_object()) {
    std::vector<const bj::key_value_pair*> members;
    for (const auto& member : *object) members.push_back(&member);
    std::ranges::sort(members, {}, [](const bj::key_value_pair* m) { return m->key(); });
    for (const auto* member : members) {
      if (!is_key(member->key())) {
        return std::unexpected(ScanRejection{ScanReason::KeyRejected, std::string(member->key())});
      }
      auto scanned = scan_value(member->key(), member->value(), depth + 1, strings_seen);
      if (!scanned) return scanned;
    }
  }
  return {};
}

}  // namespace

std::string_view reason_word(ScanReason reason) {
  switch (reason) {
    case ScanReason::NotJson: return "not-json";
    case ScanReason::NotAnObject: return "not-an-object";
    case ScanReason::Oversized: return "oversized";
    case ScanReason::TooDeep: return "too-deep";
    case ScanReason::TooManyStrings: return "too-many-strings";
    case ScanReason::KeyRejected: return "key-rejected";
    case ScanReason::ValueRejected: return "value-rejected";
    case ScanReason::ForbiddenSubstring: return "forbidden-substring";
    case ScanReason::SchemaUnknown: return "schema-unknown";
  }
  return "not-json";
}

std::expected<void, ScanRejection> scan(std::string_view bytes) {
  if (bytes.size() > kReportMaxBytes) {
    return std::unexpected(ScanRejection{ScanReason::Oversized, std::to_string(bytes.size())});
  }
  if (!kelvo_support::text::valid_utf8(bytes)) {
    return std::unexpected(ScanRejection{ScanReason::NotJson, {}});
  }
  const std::array<std::string_view, 9> forbidden = {
      kelvo_agent_core::protocol::credential_checksum::kDevicePrefix,
      kelvo_agent_core::join_code::kJoinCodePrefix,
      "://",
      "/Users",
      "/home",
      ".local",
      "@",
      "\\",
      "`"};
  for (const auto needle : forbidden) {
    if (bytes.find(needle) != std::string_view::npos) {
      return std::unexpected(ScanRejection{ScanReason::ForbiddenSubstring, std::string(needle)});
    }
  }
  boost::system::error_code error;
  const auto value = bj::parse(bytes, error);
  if (error) return std::unexpected(ScanRejection{ScanReason::NotJson, {}});
  const auto* root = value.if_object();
  if (root == nullptr) return std::unexpected(ScanRejection{ScanReason::NotAnObject, {}});
  const auto* schema = root->if_contains("schemaVersion");
  if (schema == nullptr || !schema->is_string() || schema->as_string() != kReportSchema) {
    return std::unexpected(ScanRejection{ScanReason::SchemaUnknown, {}});
  }
  std::size_t strings_seen = 0;
  return scan_value("", value, 0, strings_seen);
}

std::optional<ValueClass> classify(std::string_view key, std::string_view value) {
  if (value.size() > kLongestValue) return std::nullopt;
  if (std::ranges::any_of(value, [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
    return std::nullopt;
  }
  if ((key == "digest" || key == "modelDigest") && value.size() == 71 &&
      value.starts_with("sha256:") && all_of(value.substr(7), lower_hex)) {
    return ValueClass::Digest;
  }
  if (key == "sourceSha" && value.size() == 40 && all_of(value, lower_hex)) {
    return ValueClass::Commit;
  }
  if (key == "sourceFile" && is_source_file(value)) return ValueClass::SourceFile;
  if (key == "leavesTheMachine" && is_section_name(value)) return ValueClass::SectionName;
  if (is_uuid(value)) return ValueClass::Uuid;
  if (is_pseudonym(value)) return ValueClass::Pseudonym;
  if (is_word(value)) return ValueClass::Word;
  if (is_timestamp(value)) return ValueClass::Timestamp;
  if (is_version(value)) return ValueClass::Version;
  return std::nullopt;
}

bool is_source_file(std::string_view text) {
  if (text.size() < 5 || text.size() > 68 || !text.ends_with(".cpp")) return false;
  return std::ranges::all_of(text.substr(0, text.size() - 4),
                             [](char c) { return lower(c) || digit(c) || c == '_'; });
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return kelvo_support::hex::encode(digest);
}

std::string bounded(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Count lead bytes only, so a character is never cut in half.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (characters == 240) return std::string(text.substr(0, i));
      ++characters;
    }
  }
  return std::string(text);
}

}  // namespace kelvo_agent_core::diagnostics
