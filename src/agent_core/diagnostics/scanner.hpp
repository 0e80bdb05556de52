#pragma once

// The gate every diagnostics report passes before it is shown, staged or sent: a small JSON
// document of the one known schema whose keys are short identifiers and whose strings have one
// of a few harmless shapes. Anything else refuses the whole report with one reason word.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_agent_core::diagnostics {

inline constexpr std::size_t kReportMaxBytes = 65536;
inline constexpr std::string_view kReportSchema = "kelvo.diagnostics-report/1";

enum class ValueClass {
  Word,
  Timestamp,
  Version,
  Commit,
  Digest,
  Uuid,
  Pseudonym,
  SourceFile,
  SectionName,
};

enum class ScanReason {
  NotJson,
  NotAnObject,
  Oversized,
  TooDeep,
  TooManyStrings,
  KeyRejected,
  ValueRejected,
  ForbiddenSubstring,
  SchemaUnknown,
};

struct ScanRejection {
  ScanReason reason;
  // The offending key, substring or count; kept for tests and never shown to the owner.
  std::string detail;
};

// The word the owner sees.
std::string_view reason_word(ScanReason reason);

std::expected<void, ScanRejection> scan(std::string_view bytes);

std::optional<ValueClass> classify(std::string_view key, std::string_view value);

// A bare name of this program's own sources: a stem of 1 to 64 of [a-z0-9_] and ".cpp".
bool is_source_file(std::string_view text);

std::string sha256_hex(std::string_view bytes);

// The first 240 characters (not bytes).
std::string bounded(std::string_view text);

}  // namespace kelvo_agent_core::diagnostics
