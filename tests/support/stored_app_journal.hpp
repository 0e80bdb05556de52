#pragma once

// The app-operation journal a daemon left in its state directory, read as the daemon reads it.

#include <filesystem>
#include <optional>
#include <utility>

#include "agent/app_operations/app_operations.hpp"
#include "support/fake_hub.hpp"
#include "support/uuid.hpp"

namespace kelvo_test {

// The journal of `node` stored now, chat and embedding requests read by their own rules; none
// while it is missing or does not decode.
inline std::optional<kelvo_agent::app_operations::Journal> stored_app_journal(
    const std::filesystem::path& state_dir, const kelvo_support::Uuid& node) {
  namespace ops = kelvo_agent::app_operations;
  auto stored = ops::decode_journal(read_file(state_dir / "app-operations" / "operations.json"),
                                    node, *ops::consume_request_rules());
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

}  // namespace kelvo_test
