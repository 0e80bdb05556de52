#include "agent/consume/consume_inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "agent/control/control_answers.hpp"
#include "agent/host/contribution.hpp"
#include "support/io_thread.hpp"
#include "support/os_error.hpp"
#include "support/time.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_agent::consume {
namespace {

namespace fs = std::filesystem;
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
  kelvo_support::io_thread::blocking("consume input read");
  kelvo_support::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    const int open_error = errno;
    // Say what the name is when it is there but not a file we may open.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) return unreadable(label, kelvo_support::os_error_text(errno));
    if (!S_ISREG(named.st_mode)) return unreadable(label, "not a regular file");
    return unreadable(label, kelvo_support::os_error_text(open_error));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return unreadable(label, kelvo_support::os_error_text(errno));
  if (!S_ISREG(opened.st_mode)) return unreadable(label, "not a regular file");
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  if (size > bound) return too_large(label, size, bound);
  // One byte past the bound tells a file that grew since it was measured.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(bound) + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(label, kelvo_support::os_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > bound) return too_large(label, filled, bound);
  bytes.resize(filled);
  return bytes;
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
    kelvo_support::io_thread::blocking("consume input directory listing");
    std::error_code error;
    fs::directory_iterator entries(*dir, error);
    if (error) {
      return std::unexpected(error_response_with_cause(
          "consume_input_unreadable",
          "input directory: " + kelvo_support::os_error_text(error.value())));
    }
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      if (error) break;
      std::error_code kind_error;
      // Follows links: a link to a file is an input.
      if (entries->is_regular_file(kind_error) && !kind_error) paths.push_back(entries->path());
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
