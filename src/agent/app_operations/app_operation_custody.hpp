#pragma once

// Opening the journal directory under the coordination lock, and retiring it in steps that a
// crash at any point leaves for the next retirement to finish.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app_operations/app_operation_store.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::app_operation_custody {

namespace fs = std::filesystem;
using app_operation_store::StoreError;
using app_operation_store::StoreResult;

inline constexpr std::string_view kRetirementSchema = "kelvo.agent-app-operations-retirement/1";
inline constexpr std::string_view kFenceName = "app-operations-retirement.json";

struct RetirementMarker {
  kelvo_support::Uuid node_id;
  std::optional<kelvo_support::Uuid> key_reference;
};

StoreResult<std::string> encode_retirement(const RetirementMarker& marker);
StoreResult<RetirementMarker> decode_retirement(std::string_view bytes,
                                                const kelvo_support::Uuid& node_id);

// Whether the fence beside the directory exists.
StoreResult<bool> retirement_fence_present(const fs::path& directory);

class OperationCustody {
 public:
  // With `first`, a directory without a journal is created holding those bytes; `created` then
  // tells whether this call wrote them.
  static StoreResult<OperationCustody> open(const fs::path& directory,
                                            std::optional<std::string_view> first);

  // Retires the journal of `node_id`. A journal that no longer decodes is retired too.
  static StoreResult<void> forget(const fs::path& directory, const kelvo_support::Uuid& node_id);

  app_operation_store::OperationFile& file() { return file_; }
  std::string& bytes() { return bytes_; }
  bool created() const { return created_; }

 private:
  OperationCustody(app_operation_store::OperationFile file, std::string bytes, bool created)
      : file_(std::move(file)), bytes_(std::move(bytes)), created_(created) {}
  app_operation_store::OperationFile file_;
  std::string bytes_;
  bool created_ = false;
};

}  // namespace kelvo_agent::app_operation_custody
