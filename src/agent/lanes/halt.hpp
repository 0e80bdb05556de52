#pragma once

// The signed release halt: the document, the verdict for this install, the stored halt state,
// its views, and the read of the document from the lane.

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/lanes/lane_documents.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::halt {

inline constexpr std::string_view kPlatform = "linux";

struct HaltNames {
  std::vector<std::string> versions;
  std::vector<std::string> platforms;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<HaltNames>("HaltNames", UnknownKeys::Refuse,
                             required("versions", &HaltNames::versions),
                             required("platforms", &HaltNames::platforms));
  }
  friend bool operator==(const HaltNames&, const HaltNames&) = default;
};

struct HaltDocument {
  std::string schema_version;
  std::uint64_t sequence = 0;
  std::string issued_at;
  bool halted = false;
  std::string reason;
  HaltNames match;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<HaltDocument>(
        "HaltDocument", UnknownKeys::Refuse,
        required("schemaVersion", &HaltDocument::schema_version),
        required("sequence", &HaltDocument::sequence),
        required("issuedAt", &HaltDocument::issued_at), required("halted", &HaltDocument::halted),
        required("reason", &HaltDocument::reason), required("match", &HaltDocument::match));
  }
  friend bool operator==(const HaltDocument&, const HaltDocument&) = default;
};

struct HaltState {
  std::string schema_version;
  std::uint64_t sequence = 0;
  bool halted = false;
  std::string since;
  std::string version;
  HaltDocument document;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<HaltState>(
        "HaltState", UnknownKeys::Refuse, required("schemaVersion", &HaltState::schema_version),
        required("sequence", &HaltState::sequence), required("halted", &HaltState::halted),
        required("since", &HaltState::since), required("version", &HaltState::version),
        required("document", &HaltState::document));
  }
  friend bool operator==(const HaltState&, const HaltState&) = default;

  static HaltState applied(HaltDocument document, bool halted, std::string version,
                           std::string since);
};

enum class Verdict : std::uint8_t { Stale, HaltsThisInstall, DoesNotHaltThisInstall };
std::string_view verdict_word(Verdict verdict);

enum class HaltReadKind : std::uint8_t { Unconfigured, Absent, Failed, Refused };
std::string_view read_kind_word(HaltReadKind kind);

struct HaltReadError {
  HaltReadKind kind = HaltReadKind::Failed;
  std::string message;
  friend bool operator==(const HaltReadError&, const HaltReadError&) = default;
};

struct LaneRead {
  HaltDocument document;
  Verdict verdict = Verdict::DoesNotHaltThisInstall;
};

// "channels/<ring>/all/all/halt.json"; the ring from KELVO_UPDATE_RING when it is "stable" or
// "internal", else "pilot".
std::string halt_target(const kelvo_support::environment::EnvLookup& environment =
                            kelvo_support::environment::process_environment());

std::expected<HaltDocument, std::string> parse_halt_document(std::string_view bytes);
bool names_this_install(const HaltDocument& document, std::string_view version,
                        std::string_view platform);
bool halts(const HaltDocument& document, std::string_view version, std::string_view platform);
Verdict verdict(const HaltDocument& document, std::optional<std::uint64_t> stored,
                std::string_view version, std::string_view platform);

// None when there is no "halt-state.json"; an error text when it cannot be used.
std::expected<std::optional<HaltState>, std::string> load_state(
    const std::filesystem::path& directory);
std::expected<void, std::string> store_state(const std::filesystem::path& directory,
                                             const HaltState& state);
bool kept_halt_names(const std::filesystem::path& directory, std::string_view version);

boost::json::value view(const std::optional<HaltState>& state);
boost::json::object unread_facts(const HaltReadError& error);
std::string now();

std::expected<LaneRead, HaltReadError> read_lane(
    const std::filesystem::path& directory, std::optional<std::uint64_t> stored,
    std::string_view version, const lane_documents::LaneSources& sources = {},
    const std::atomic<bool>* abandon = nullptr,
    kelvo_agent_core::update::MetadataDurabilityObserver durability = {});

std::expected<std::filesystem::path, std::error_code> scratch_directory();

// `halt-check`: one "kelvo.halt-check/1" record.
lane_documents::CommandResult command(const std::vector<std::string>& arguments,
                                      std::string_view version,
                                      const lane_documents::LaneSources& sources = {});

}  // namespace kelvo_agent::halt
