#pragma once

// The native job specification: which installed native tool a native batch job runs, with which
// argument template, and where its output comes from. Nothing reads a spec without the
// acceptance check.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json_record.hpp"

namespace kelvo_agent_core::protocol {
namespace json = kelvo_support::json;

inline constexpr std::string_view kNativeJobSpecVersion = "kelvo.native-job-spec/1";
// The only text form of the output capture that the check admits.
inline constexpr std::string_view kStandardOutputCapture = "stdout";
inline constexpr std::size_t kNativeJobSpecMaxBytes = 65536;

struct NativeToolReference {
  std::string name;
  std::string sha256;

  friend bool operator==(const NativeToolReference&, const NativeToolReference&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = NativeToolReference;
    return record<R>("NativeToolReference", UnknownKeys::Refuse, required("name", &R::name),
                     required("sha256", &R::sha256));
  }
};

// The file shape of the output capture: a path relative to the job's work directory.
struct NativeOutputFile {
  std::string file;

  friend bool operator==(const NativeOutputFile&, const NativeOutputFile&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<NativeOutputFile>("NativeOutputFile", UnknownKeys::Ignore,
                                    required("file", &NativeOutputFile::file));
  }
};

// A JSON string names standard output (producers write "stdout"); an object names a file.
using NativeOutputCapture = std::variant<std::string, NativeOutputFile>;

// Tells the two shapes apart by the value's JSON type.
struct NativeOutputCaptureForm {
  static json::ReadStatus read(json::Value value, NativeOutputCapture& out);
  static void write(json::Writer& writer, const NativeOutputCapture& capture);
};

struct NativeJobSpec {
  std::string schema_version{kNativeJobSpecVersion};
  NativeToolReference tool;
  std::vector<std::string> argv;  // "{input}" and "{output}" stand for the job's file paths
  NativeOutputCapture output_capture{std::string(kStandardOutputCapture)};

  friend bool operator==(const NativeJobSpec&, const NativeJobSpec&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = NativeJobSpec;
    return record<R>("NativeJobSpec", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version), required("tool", &R::tool),
                     required("argv", &R::argv),
                     required<NativeOutputCaptureForm>("outputCapture", &R::output_capture));
  }
};

// One variant per step of the acceptance check, in the order the steps run.
enum class NativeSpecError {
  SizeBoundExceeded,
  NotClosedRecord,
  ToolNameInvalid,
  ToolDigestInvalid,
  ArgvInvalid,
  PlaceholderInvalid,
  OutputCaptureInvalid,
};

// 1 to 64 bytes of lowercase letters, digits, ".", "_" and "-", beginning with a letter or digit.
bool tool_name_is_plain(std::string_view name);

std::string_view message(NativeSpecError error);

// The acceptance check that every producer and consumer of spec bytes runs; the first failing
// step decides the error.
std::expected<NativeJobSpec, NativeSpecError> parse_native_job_spec(std::string_view bytes);

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::NativeToolReference);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::NativeOutputFile);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::NativeJobSpec);
