#include "agent_core/protocol/native_job_spec.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace kelvo_agent_core::protocol {
namespace {

constexpr std::size_t kMaxToolNameBytes = 64;
constexpr std::size_t kMaxArgvItems = 64;
constexpr std::size_t kMaxArgvItemBytes = 4096;
constexpr std::size_t kMaxOutputPathBytes = 255;

constexpr std::array<std::string_view, 7> kMessages{
    "the native job spec exceeds its size bound",
    "the native job spec is not a closed kelvo.native-job-spec/1 record",
    "the tool name is not a plain lowercase identifier",
    "the tool digest is not a sha256: digest",
    "the argv template is empty, oversized, or carries a NUL",
    "the only placeholders are {input} and {output}",
    "the output capture is neither \"stdout\" nor a plain workdir-relative file",
};

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Upper-case hex passes here; the runner's byte comparison with the executable's lowercase
// digest is what keeps such a spec from running.
bool tool_digest_is_sha256(std::string_view digest) {
  constexpr std::string_view prefix = "sha256:";
  return digest.size() == prefix.size() + 64 && digest.starts_with(prefix) &&
         std::ranges::all_of(digest.substr(prefix.size()), is_hex_digit);
}

bool argv_item_fits(std::string_view item) {
  return !item.empty() && item.size() <= kMaxArgvItemBytes &&
         item.find('\0') == std::string_view::npos;
}

bool placeholders_are_known(std::string_view item) {
  std::size_t at = 0;
  while ((at = item.find('{', at)) != std::string_view::npos) {
    const std::size_t close = item.find('}', at + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view word = item.substr(at + 1, close - at - 1);
    if (word != "input" && word != "output") return false;
    at = close + 1;
  }
  return true;
}

bool output_path_is_plain(std::string_view path) {
  if (path.empty() || path.size() > kMaxOutputPathBytes || path.front() == '/' ||
      path.find_first_of(std::string_view("\0\\", 2)) != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool output_capture_is_acceptable(const NativeOutputCapture& capture) {
  if (const auto* text = std::get_if<std::string>(&capture)) {
    return *text == kStandardOutputCapture;
  }
  return output_path_is_plain(std::get<NativeOutputFile>(capture).file);
}

}  // namespace

json::ReadStatus NativeOutputCaptureForm::read(json::Value value, NativeOutputCapture& out) {
  if (value.kind() == json::Kind::String) {
    out = std::string(value.string());
    return {};
  }
  NativeOutputFile file;
  if (value.kind() == json::Kind::Object && json::Form<NativeOutputFile>::read(value, file)) {
    out = std::move(file);
    return {};
  }
  return std::unexpected(
      json::make_error(json::ErrorKind::Type, value,
                       "data did not match any variant of untagged enum NativeOutputCapture"));
}

void NativeOutputCaptureForm::write(json::Writer& writer, const NativeOutputCapture& capture) {
  if (const auto* text = std::get_if<std::string>(&capture)) {
    writer.string(*text);
  } else {
    json::write(writer, std::get<NativeOutputFile>(capture));
  }
}

bool tool_name_is_plain(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolNameBytes || !is_lower_or_digit(name.front())) {
    return false;
  }
  return std::ranges::all_of(
      name, [](char c) { return is_lower_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

std::string_view message(NativeSpecError error) {
  return kMessages.at(static_cast<std::size_t>(error));
}

std::expected<NativeJobSpec, NativeSpecError> parse_native_job_spec(std::string_view bytes) {
  if (bytes.size() > kNativeJobSpecMaxBytes) {
    return std::unexpected(NativeSpecError::SizeBoundExceeded);
  }
  auto spec = json::read<NativeJobSpec>(bytes);
  if (!spec || spec->schema_version != kNativeJobSpecVersion) {
    return std::unexpected(NativeSpecError::NotClosedRecord);
  }
  if (!tool_name_is_plain(spec->tool.name)) {
    return std::unexpected(NativeSpecError::ToolNameInvalid);
  }
  if (!tool_digest_is_sha256(spec->tool.sha256)) {
    return std::unexpected(NativeSpecError::ToolDigestInvalid);
  }
  if (spec->argv.empty() || spec->argv.size() > kMaxArgvItems) {
    return std::unexpected(NativeSpecError::ArgvInvalid);
  }
  // Item by item, so one item's placeholder fault comes before a later item's length fault.
  for (const std::string& item : spec->argv) {
    if (!argv_item_fits(item)) return std::unexpected(NativeSpecError::ArgvInvalid);
    if (!placeholders_are_known(item)) return std::unexpected(NativeSpecError::PlaceholderInvalid);
  }
  if (!output_capture_is_acceptable(spec->output_capture)) {
    return std::unexpected(NativeSpecError::OutputCaptureInvalid);
  }
  return std::move(*spec);
}

}  // namespace kelvo_agent_core::protocol

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::NativeToolReference);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::NativeOutputFile);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::NativeJobSpec);
