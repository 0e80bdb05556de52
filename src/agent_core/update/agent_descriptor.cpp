#include "agent_core/update/agent_descriptor.hpp"

#include <algorithm>
#include <array>

namespace kelvo_agent_core::update {
namespace {

constexpr std::array<std::string_view, 9> kCheckCodes = {"available",
                                                         "up_to_date",
                                                         "same_sequence_different_build",
                                                         "not_newer",
                                                         "lane_stale",
                                                         "trust_root_expired",
                                                         "lane_regressed",
                                                         "clock_stepped_backward",
                                                         "unreachable"};

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

UpdateError invalid(std::string_view reason) {
  return UpdateError::reason(UpdateErrorKind::InvalidAgentTargetMetadata, reason);
}

}  // namespace

std::string_view order_code(CandidateOrder order) {
  return kCheckCodes.at(static_cast<std::size_t>(order));
}

std::string_view lane_verdict_code(const LaneVerdict& verdict) {
  return kCheckCodes.at(4 + verdict.index());
}

std::optional<std::string> lane_verdict_cause(const LaneVerdict& verdict) {
  if (const auto* stale = std::get_if<LaneStale>(&verdict)) return stale->code;
  if (const auto* back = std::get_if<LaneRegressed>(&verdict)) {
    return back->role + " version " + std::to_string(back->offered_version) + " is below the " +
           std::to_string(back->trusted_version) + " already seen";
  }
  if (const auto* away = std::get_if<Unreachable>(&verdict)) return away->cause;
  return std::nullopt;
}

std::string_view AgentUpdateCheck::code() const {
  if (const auto* ordered = std::get_if<OrderedCandidate>(&value)) {
    return order_code(ordered->order);
  }
  return lane_verdict_code(std::get<LaneVerdict>(value));
}

std::optional<std::string> AgentUpdateCheck::cause() const {
  if (const auto* lane = std::get_if<LaneVerdict>(&value)) return lane_verdict_cause(*lane);
  return std::nullopt;
}

bool safe_agent_version(std::string_view text) {
  if (text.empty() || text.size() > 120 || !ascii_alnum(text.front())) return false;
  return std::ranges::all_of(
      text, [](char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

bool valid_source_sha(std::string_view text) {
  return text.size() == 40 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::string> string_at(const CustomMetadata& custom, std::string_view key) {
  const auto* value = custom.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::optional<std::uint64_t> release_sequence_of(const CustomMetadata& custom) {
  const auto* value = custom.if_contains("kelvoReleaseSequence");
  if (value == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  if (value->is_uint64()) {
    n = value->get_uint64();
  } else if (value->is_int64() && value->get_int64() >= 0) {
    n = static_cast<std::uint64_t>(value->get_int64());
  } else {
    return std::nullopt;
  }
  if (n < 1 || n > 4'294'967'295ULL) return std::nullopt;
  return n;
}

std::expected<AgentUpdateDescriptor, UpdateError> parse_agent_update_descriptor(
    const CustomMetadata& custom) {
  const auto kind = string_at(custom, "kelvoArtifactKind");
  if (kind == std::nullopt) return std::unexpected(invalid("required string absent"));
  if (*kind != "kelvo-agent-executable/1") {
    return std::unexpected(invalid("artifact kind is unsupported"));
  }
  AgentUpdateDescriptor out;
  const auto version = string_at(custom, "kelvoAgentVersion");
  if (version == std::nullopt) return std::unexpected(invalid("required string absent"));
  if (!safe_agent_version(*version)) return std::unexpected(invalid("agent version is unsafe"));
  out.agent_version = *version;
  const auto sequence = release_sequence_of(custom);
  if (!sequence) return std::unexpected(invalid("release sequence is absent or invalid"));
  out.release_sequence = *sequence;
  std::array<std::string*, 3> into = {&out.operating_system, &out.architecture, &out.source_sha};
  constexpr std::array<std::string_view, 3> kKeys = {"kelvoOperatingSystem", "kelvoArchitecture",
                                                     "kelvoSourceSha"};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const auto text = string_at(custom, kKeys.at(i));
    if (text == std::nullopt) return std::unexpected(invalid("required string absent"));
    *into.at(i) = *text;
  }
  const bool os_ok = out.operating_system == "windows" || out.operating_system == "linux" ||
                     out.operating_system == "macos";
  const bool arch_ok = out.architecture == "aarch64" || out.architecture == "x86_64";
  if (!os_ok || !arch_ok || !valid_source_sha(out.source_sha)) {
    return std::unexpected(invalid("platform or source identity is invalid"));
  }
  return out;
}

CandidateOrder order_against(std::uint64_t sequence, std::string_view source_sha,
                             const ReleaseIdentity& running) {
  if (sequence > running.release_sequence) return CandidateOrder::Available;
  if (sequence < running.release_sequence) return CandidateOrder::NotNewer;
  return source_sha == running.source_sha ? CandidateOrder::UpToDate
                                          : CandidateOrder::SameSequenceDifferentBuild;
}

AgentUpdateCheck compare_candidate(AgentUpdateCandidate candidate, const ReleaseIdentity& running) {
  const CandidateOrder order = order_against(candidate.descriptor.release_sequence,
                                             candidate.descriptor.source_sha, running);
  return AgentUpdateCheck{OrderedCandidate{order, std::move(candidate)}};
}

std::expected<LaneVerdict, kelvo_tuf::Error> classify_load_failure(kelvo_tuf::Error error) {
  using kelvo_tuf::ErrorKind;
  switch (error.kind) {
    case ErrorKind::Expired:
      if (error.role == "root") return TrustRootExpired{};
      return LaneStale{"metadata-expired"};
    case ErrorKind::OlderVersion:
      return LaneRegressed{error.trusted_version, error.offered_version, error.role};
    case ErrorKind::ClockBehind:
      return ClockSteppedBackward{};
    case ErrorKind::Transport:
      return Unreachable{bounded_cause(error.url + ": " + error.message)};
    case ErrorKind::Other:
      break;
  }
  return std::unexpected(std::move(error));
}

}  // namespace kelvo_agent_core::update
