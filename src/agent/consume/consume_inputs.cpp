#include "agent/consume/consume_inputs.hpp"

#include <algorithm>
#include <cerrno>

#include "agent/control/control_answers.hpp"
#include "agent/host/contribution.hpp"
#include "support/file_access.hpp"
#include "support/os_error.hpp"
#include "support/time.hpp"

namespace kelvo_agent::consume {
namespace {

namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;
using control::error_response;
using control::error_response_with_cause;

std::unexpected<ControlRefusal> unreadable(std::string_view label, std::string_view why) {
  return std::unexpected(error_response_with_cause(
      "consume_input_unreadable", std::string(label) + ": " + std::string(why)));
}

std::unexpected<ControlRefusal> too_large(std::string_view label, std::uint64_t size,
                                          std::uint64_t bound) {
  return std::unexpected(error_response_with_cause(
      "consume_input_too_large", std::string(label) + ": " + std::to_string(size) +
                                     " bytes exceeds the " + std::to_string(bound) +
                                     "-byte transport bound"));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ControlRefusal> read_bounded(const fs::path& path,
                                                                      std::uint64_t bound,
                                                                      std::string_view label) {
  file_access::Status opened;
  auto read = file_access::read_file(path, {.max_bytes = static_cast<std::size_t>(bound)}, &opened);
  if (!read) {
    switch (read.error().kind) {
      case file_access::FileError::SymbolicLink:
      case file_access::FileError::NotRegularFile:
        return unreadable(label, "not a regular file");
      case file_access::FileError::TooLarge:
        // Past the bound when opened, or grown past it while read.
        return too_large(label, opened.size > bound ? opened.size : bound + 1, bound);
      default:
        return unreadable(label, kelvo_support::os_error_text(
                                     read.error().sys_errno != 0 ? read.error().sys_errno : EIO));
    }
  }
  return std::vector<std::uint8_t>(read->begin(), read->end());
}

std::expected<fs::path, ControlRefusal> absolute_path(std::string_view text) {
  if (text.empty() || text.size() > kMaxPathBytes || text.front() != '/') {
    return std::unexpected(error_response("consume_path_must_be_absolute"));
  }
  return fs::path(text);
}

std::expected<std::vector<fs::path>, ControlRefusal> collect_input_paths(const ConsumeBody& body) {
  if (body.input_dir.has_value() == body.input_paths.has_value()) {
    return std::unexpected(error_response("consume_submit_requires_exactly_one_input_source"));
  }
  std::vector<fs::path> paths;
  if (body.input_paths) {
    for (const auto& text : *body.input_paths) {
      auto path = absolute_path(text);
      if (!path) return std::unexpected(std::move(path.error()));
      paths.push_back(std::move(*path));
    }
  } else {
    auto dir = absolute_path(*body.input_dir);
    if (!dir) return std::unexpected(std::move(dir.error()));
    const auto entries = file_access::list_entries(*dir, {.links = file_access::Links::Follow});
    if (!entries) {
      const int error = entries.error().sys_errno != 0 ? entries.error().sys_errno : EIO;
      return std::unexpected(error_response_with_cause(
          "consume_input_unreadable", "input directory: " + kelvo_support::os_error_text(error)));
    }
    for (const file_access::Entry& entry : entries->entries) {
      const fs::path path = *dir / entry.name;
      // Follows links: a link to a file is an input.
      if (entry.kind != file_access::Kind::Regular) {
        const auto seen = file_access::status(path, file_access::Links::Follow);
        if (!seen || seen->kind != file_access::Kind::Regular) continue;
      }
      paths.push_back(path);
    }
    std::ranges::sort(paths);
  }
  if (paths.empty() || paths.size() > 1'024) {
    return std::unexpected(error_response_with_cause(
        "consume_submit_shard_count_invalid",
        std::to_string(paths.size()) + " inputs (bounds: 1..=1024)"));
  }
  return paths;
}

std::expected<void, CoreRefusal> check_embed_inputs(std::span<const std::string> inputs) {
  if (inputs.empty() || inputs.size() > 64) {
    return std::unexpected(
        CoreRefusal::with_cause("embed_inputs_too_many", "one to 64 inputs per request"));
  }
  if (std::ranges::any_of(inputs, [](const std::string& input) { return input.empty(); })) {
    return std::unexpected(
        CoreRefusal::with_cause("embed_input_empty", "every input is at least one byte"));
  }
  if (std::ranges::any_of(inputs, [](const std::string& input) { return input.size() > 2'048; })) {
    return std::unexpected(
        CoreRefusal::with_cause("embed_input_too_long", "each input is at most 2048 bytes"));
  }
  return {};
}

std::expected<PromptCustodyChoice, CoreRefusal> PromptCustodyChoice::from_word(
    const std::optional<std::string>& word) {
  if (!word || *word == "sealed") return PromptCustodyChoice(Sealed);
  if (*word == "hub-readable") return PromptCustodyChoice(HubReadable);
  return std::unexpected(CoreRefusal::with_cause("prompt_custody_unknown",
                                                 "promptCustody is one of sealed, hub-readable"));
}

std::expected<void, ControlRefusal> agent_access_granted(
    const contribution::PolicyReading& policy) {
  if (!policy) {
    return std::unexpected(error_response_with_cause("agent_access_disabled", policy.error()));
  }
  if (policy->agent_access != true) return std::unexpected(error_response("agent_access_disabled"));
  return {};
}

std::string now_rfc3339() { return kelvo_support::Timestamp::now().to_rfc3339(); }

}  // namespace kelvo_agent::consume
