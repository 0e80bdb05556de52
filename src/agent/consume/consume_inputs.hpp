#pragma once

// The local checks of the consume verbs, before anything reaches the hub: bounded file reads,
// the path rule, a submission's input files, the embedding bounds, the custody word and the
// gate on agent access. File and path checks answer with a finished control refusal; the
// checks the app gateway shares answer with a CoreRefusal.

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/consume/consume_refusal.hpp"
#include "agent/control/consume_body.hpp"
#include "agent/host/contribution.hpp"

namespace kelvo_agent::consume {

// A refusal answer, ready to write back.
using ControlRefusal = boost::json::object;

inline constexpr std::uint64_t kModuleBound = 675'000;
inline constexpr std::uint64_t kInputFileBound = 675'000;
inline constexpr std::uint64_t kPromptFileBound = 65'536;
inline constexpr std::uint64_t kInputsFileBound = 196'608;
inline constexpr std::size_t kMaxPathBytes = 4'096;

// The bytes of one regular file of at most `bound` bytes. The path is opened once without
// following a link or blocking, and the open file is what is checked and read.
std::expected<std::vector<std::uint8_t>, ControlRefusal> read_bounded(
    const std::filesystem::path& path, std::uint64_t bound, std::string_view label);

// An absolute path of at most 4,096 bytes, taken as written.
std::expected<std::filesystem::path, ControlRefusal> absolute_path(std::string_view text);

// The input files of a submission from exactly one of "inputDir" and "inputPaths": 1 to 1,024.
std::expected<std::vector<std::filesystem::path>, ControlRefusal> collect_input_paths(
    const ConsumeBody& body);

// One to 64 inputs, none empty, none over 2,048 bytes.
std::expected<void, CoreRefusal> check_embed_inputs(std::span<const std::string> inputs);

// Who may read a prompt on its way through the hub.
class PromptCustodyChoice {
 public:
  enum Value { Sealed, HubReadable };

  constexpr PromptCustodyChoice(Value value) : value_(value) {}
  // Absent is sealed; otherwise exactly "sealed" or "hub-readable".
  static std::expected<PromptCustodyChoice, CoreRefusal> from_word(
      const std::optional<std::string>& word);

  constexpr Value value() const { return value_; }
  friend constexpr bool operator==(PromptCustodyChoice, PromptCustodyChoice) = default;

 private:
  Value value_;
};

// The owner's policy, as the caller read it for this request, must switch agent access on.
std::expected<void, ControlRefusal> agent_access_granted(const contribution::PolicyReading& policy);

// Now in UTC, RFC 3339, with a fraction only when it is not zero.
std::string now_rfc3339();

}  // namespace kelvo_agent::consume
