#pragma once

// The body of every consume verb: one flat record of optional fields, each verb reading its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::consume {

// JSON null and an absent key both leave a field empty. The verbs check what they use.
struct ConsumeBody {
  std::optional<std::string> module_path;
  std::optional<std::string> input_dir;
  std::optional<std::vector<std::string>> input_paths;
  std::optional<std::string> name;
  std::optional<std::uint32_t> max_runtime_seconds;
  std::optional<kelvo_support::Uuid> group_id;
  std::optional<kelvo_support::Uuid> job_id;
  std::optional<std::string> out_dir;
  std::optional<std::string> prompt;
  std::optional<std::string> prompt_path;
  std::optional<std::vector<std::string>> inputs;
  std::optional<std::string> inputs_path;
  std::optional<std::string> model_digest;
  std::optional<std::string> task_type;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> temperature_milli;
  std::optional<std::uint64_t> after;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_sha256;
  std::optional<std::vector<std::string>> argv;
  std::optional<std::string> output_file;
  std::optional<std::string> accelerator_vendor;
  std::optional<std::uint64_t> accelerator_memory_bytes;
  std::optional<kelvo_support::Uuid> target_node_id;
  std::optional<std::vector<std::string>> collections;
  std::optional<std::string> prompt_custody;

  friend bool operator==(const ConsumeBody&, const ConsumeBody&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeBody;
    constexpr auto kOmit = WhenNone::Omit;
    return with_short_array_form(record<R>(
        "ConsumeBody", UnknownKeys::Refuse, optional("modulePath", &R::module_path, kOmit),
        optional("inputDir", &R::input_dir, kOmit),
        optional("inputPaths", &R::input_paths, kOmit), optional("name", &R::name, kOmit),
        optional("maxRuntimeSeconds", &R::max_runtime_seconds, kOmit),
        optional("groupId", &R::group_id, kOmit), optional("jobId", &R::job_id, kOmit),
        optional("outDir", &R::out_dir, kOmit), optional("prompt", &R::prompt, kOmit),
        optional("promptPath", &R::prompt_path, kOmit), optional("inputs", &R::inputs, kOmit),
        optional("inputsPath", &R::inputs_path, kOmit),
        optional("modelDigest", &R::model_digest, kOmit),
        optional("taskType", &R::task_type, kOmit), optional("maxTokens", &R::max_tokens, kOmit),
        optional("temperatureMilli", &R::temperature_milli, kOmit),
        optional("after", &R::after, kOmit), optional("toolName", &R::tool_name, kOmit),
        optional("toolSha256", &R::tool_sha256, kOmit), optional("argv", &R::argv, kOmit),
        optional("outputFile", &R::output_file, kOmit),
        optional("acceleratorVendor", &R::accelerator_vendor, kOmit),
        optional("acceleratorMemoryBytes", &R::accelerator_memory_bytes, kOmit),
        optional("targetNodeId", &R::target_node_id, kOmit),
        optional("collections", &R::collections, kOmit),
        optional("promptCustody", &R::prompt_custody, kOmit)));
  }
};

}  // namespace kelvo_agent::consume

KELVO_JSON_EXTERN_RECORD(kelvo_agent::consume::ConsumeBody);
