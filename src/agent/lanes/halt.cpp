#include "agent/lanes/halt.hpp"

#include <algorithm>
#include <chrono>

#include "agent_core/update/update_error.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace kelvo_agent::halt {
namespace {

namespace fs = std::filesystem;
namespace json = kelvo_support::json;

constexpr std::uint64_t kStateMaxBytes = 65'536;

std::string system_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

bool control_character(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool one_line_reason(std::string_view reason) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < reason.size()) {
    const auto c = kelvo_support::text::decode_next(reason, at);
    if (!c || control_character(*c)) return false;
    ++count;
  }
  return count >= 1 && count <= 400;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return list.empty() || std::ranges::find(list, value) != list.end();
}

HaltReadKind read_kind_of(lane_documents::LaneErrorKind kind) {
  switch (kind) {
    case lane_documents::LaneErrorKind::Unconfigured:
      return HaltReadKind::Unconfigured;
    case lane_documents::LaneErrorKind::Absent:
      return HaltReadKind::Absent;
    case lane_documents::LaneErrorKind::Failed:
      break;
  }
  return HaltReadKind::Failed;
}

}  // namespace

HaltState HaltState::applied(HaltDocument document, bool halted, std::string version,
                             std::string since) {
  HaltState state;
  state.schema_version = "kelvo.halt-state/1";
  state.sequence = document.sequence;
  state.halted = halted;
  state.since = std::move(since);
  state.version = std::move(version);
  state.document = std::move(document);
  return state;
}

std::string_view verdict_word(Verdict v) {
  switch (v) {
    case Verdict::Stale:
      return "stale";
    case Verdict::HaltsThisInstall:
      return "halts-this-install";
    case Verdict::DoesNotHaltThisInstall:
      break;
  }
  return "does-not-halt-this-install";
}

std::string_view read_kind_word(HaltReadKind kind) {
  switch (kind) {
    case HaltReadKind::Unconfigured:
      return "unconfigured";
    case HaltReadKind::Absent:
      return "absent";
    case HaltReadKind::Failed:
      return "failed";
    case HaltReadKind::Refused:
      break;
  }
  return "refused";
}

std::string halt_target(const kelvo_support::environment::EnvLookup& environment) {
  // A ring the lane does not have is served the "pilot" channel by self-update, so its halt is
  // the one that speaks for this install.
  std::string ring = "pilot";
  if (auto value = environment("KELVO_UPDATE_RING");
      value && (*value == "stable" || *value == "internal")) {
    ring = std::move(*value);
  }
  return "channels/" + ring + "/all/all/halt.json";
}

std::expected<HaltDocument, std::string> parse_halt_document(std::string_view bytes) {
  auto document = json::read<HaltDocument>(bytes);
  if (!document) {
    return std::unexpected("the halt document does not parse: " + document.error().to_string());
  }
  if (document->schema_version != "kelvo.halt/1") {
    return std::unexpected(std::string("the halt document is not kelvo.halt/1"));
  }
  if (document->sequence == 0) {
    return std::unexpected(std::string("the halt document names no sequence"));
  }
  if (!one_line_reason(document->reason)) {
    return std::unexpected(
        std::string("the halt document's reason is not one line of 1 to 400 characters"));
  }
  const auto& platforms = document->match.platforms;
  const bool known_platforms = std::ranges::all_of(platforms, [](const std::string& p) {
    return p == "macos" || p == "linux" || p == "windows";
  });
  if (document->match.versions.size() > 64 || platforms.size() > 3 || !known_platforms) {
    return std::unexpected(std::string("the halt document names installs it cannot"));
  }
  return std::move(*document);
}

bool names_this_install(const HaltDocument& document, std::string_view version,
                        std::string_view platform) {
  return contains(document.match.versions, version) && contains(document.match.platforms, platform);
}

bool halts(const HaltDocument& document, std::string_view version, std::string_view platform) {
  return document.halted && names_this_install(document, version, platform);
}

Verdict verdict(const HaltDocument& document, std::optional<std::uint64_t> stored,
                std::string_view version, std::string_view platform) {
  if (stored && document.sequence < *stored) return Verdict::Stale;
  if (!halts(document, version, platform)) return Verdict::DoesNotHaltThisInstall;
  return Verdict::HaltsThisInstall;
}

std::expected<std::optional<HaltState>, std::string> load_state(const fs::path& directory) {
  const fs::path path = directory / "halt-state.json";
  const std::string where = path.string() + ": ";
  auto bytes = lane_documents::read_small_file(path, kStateMaxBytes);
  if (!bytes) {
    switch (bytes.error().kind) {
      case lane_documents::SmallFileError::Missing:
        return std::nullopt;
      case lane_documents::SmallFileError::NotSmallFile:
        return std::unexpected(where + "not a file of at most 65536 bytes");
      case lane_documents::SmallFileError::System:
        break;
    }
    return std::unexpected(where + system_text(bytes.error().sys_errno));
  }
  auto state = json::read<HaltState>(*bytes);
  if (!state) return std::unexpected(where + state.error().to_string());
  if (state->schema_version != "kelvo.halt-state/1") {
    return std::unexpected(where + "not kelvo.halt-state/1");
  }
  return std::optional<HaltState>(std::move(*state));
}

std::expected<void, std::string> store_state(const fs::path& directory, const HaltState& state) {
  return lane_documents::replace_file(directory, "halt-state.json",
                                      json::write_indented(json::to_value(state), false));
}

bool kept_halt_names(const fs::path& directory, std::string_view version) {
  auto state = load_state(directory);
  if (!state || !*state) return false;
  return halts((*state)->document, version, kPlatform);
}

boost::json::value view(const std::optional<HaltState>& state) {
  if (!state || !state->halted) return nullptr;
  return boost::json::object{{"halted", true},
                             {"issuedAt", state->document.issued_at},
                             {"reason", state->document.reason},
                             {"sequence", state->sequence},
                             {"since", state->since}};
}

boost::json::object unread_facts(const HaltReadError& error) {
  boost::json::object facts{{"error", error.message}, {"status", read_kind_word(error.kind)}};
  // Whole, where the error text is cut short.
  kelvo_agent_core::update::add_stored_root_remedy(facts, error.message);
  return facts;
}

std::string now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return kelvo_support::Timestamp::from_unix(seconds.count(),
                                             static_cast<std::uint32_t>(nanos.count()))
      .to_rfc3339();
}

std::expected<LaneRead, HaltReadError> read_lane(
    const fs::path& directory, std::optional<std::uint64_t> stored, std::string_view version,
    const lane_documents::LaneSources& sources, const std::atomic<bool>* abandon,
    kelvo_agent_core::update::MetadataDurabilityObserver durability) {
  auto bytes = lane_documents::fetch_lane_document(directory, halt_target(sources.environment),
                                                   sources, abandon, std::move(durability));
  if (!bytes) {
    return std::unexpected(HaltReadError{read_kind_of(bytes.error().kind), bytes.error().message});
  }
  auto document = parse_halt_document(*bytes);
  if (!document) return std::unexpected(HaltReadError{HaltReadKind::Refused, document.error()});
  const Verdict judged = verdict(*document, stored, version, kPlatform);
  return LaneRead{std::move(*document), judged};
}

std::expected<fs::path, std::error_code> scratch_directory() {
  return lane_documents::make_scratch_directory("lumaveste-halt-check-");
}

lane_documents::CommandResult command(const std::vector<std::string>& arguments,
                                      std::string_view version,
                                      const lane_documents::LaneSources& sources) {
  if (!arguments.empty()) return {std::nullopt, "usage: lumaveste-agent halt-check"};
  std::optional<HaltState> stored;
  if (auto state_path = sources.environment("KELVO_AGENT_STATE_PATH");
      state_path && kelvo_support::text::valid_utf8(*state_path)) {
    const fs::path parent = fs::path(*state_path).parent_path();
    if (!parent.empty()) {
      if (auto loaded = load_state(parent); loaded && *loaded) stored = std::move(**loaded);
    }
  }
  auto scratch = scratch_directory();
  if (!scratch) {
    return {std::nullopt,
            "the verb's scratch datastore could not be made: " + scratch.error().message()};
  }
  std::optional<std::uint64_t> stored_sequence;
  if (stored) stored_sequence = stored->sequence;
  auto read = read_lane(*scratch, stored_sequence, version, sources);
  (void)kelvo_support::file_access::remove_tree(*scratch);
  boost::json::object record{{"schemaVersion", "kelvo.halt-check/1"},
                             {"version", version},
                             {"platform", kPlatform},
                             {"haltedNow", stored && halts(stored->document, version, kPlatform)}};
  if (stored) {
    record["applied"] = stored->sequence;
  } else {
    record["applied"] = nullptr;
  }
  if (!read) {
    for (const auto& member : unread_facts(read.error())) record[member.key()] = member.value();
    return {kelvo_support::json::write_sorted(record), read.error().message};
  }
  record["state"] = verdict_word(read->verdict);
  record["sequence"] = read->document.sequence;
  record["halted"] = read->document.halted;
  record["reason"] = read->document.reason;
  record["namesThisInstall"] = names_this_install(read->document, version, kPlatform);
  return {kelvo_support::json::write_sorted(record), std::nullopt};
}

}  // namespace kelvo_agent::halt
