#include "theater_policy/policy_card.hpp"

#include <variant>

namespace kelvo_theater_policy {
namespace {

std::string_view kind_name(DestinationKind kind) {
  switch (kind) {
    case DestinationKind::Device:
      return "Device";
    case DestinationKind::Room:
      return "Room";
    case DestinationKind::Gateway:
      return "Gateway";
  }
  return "Device";
}

std::string_view route_text(MediaRoute route) {
  switch (route) {
    case MediaRoute::DirectSealed:
      return "this choice requires a path sealed directly to the destination";
    case MediaRoute::RelaySealed:
      return "this choice requires media sealed from the relay";
    case MediaRoute::GatewayPlaintextSegments:
      return "the gateway sees the media segments in plaintext";
  }
  return "";
}

std::string audience_text(const RoomAudience& audience) {
  if (std::holds_alternative<AudienceNobody>(audience)) return "nobody";
  if (std::holds_alternative<AudienceOwnerDevices>(audience)) return "authenticated owner devices";
  std::string text = "friends from ";
  bool first = true;
  for (const auto& pool : std::get<AudienceFriendPools>(audience).pools) {
    if (!first) text += ", ";
    first = false;
    text += "\"" + pool.label + "\" [" + pool.pool_id + "]";
  }
  return text;
}

}  // namespace

PolicyCard render_card(const PolicyInput& policy) {
  std::string text =
      "Theater permissions\n"
      "\n"
      "These are saved prospective choices. Theater pool operations remain unavailable until "
      "native handlers enforce current policy, identity, app approval, priced reservation, and "
      "revocation.\n"
      "Local files remain on this machine and can still be viewed without these permissions.\n"
      "\n"
      "Media destinations:\n";
  for (const auto& grant : policy.media_destination_grants) {
    text += "- " + std::string(kind_name(grant.kind)) + " \"" + grant.label + "\" [" + grant.id +
            "] \u2014 " + std::string(route_text(grant.route)) + "\n";
  }
  if (policy.media_destination_grants.empty()) text += "- None\n";
  text += "\nMicrophone: ";
  text += policy.microphone_allowed ? "saved as allowed" : "off";
  text += ". A live in-use indicator is still required.\n";
  text += "Room audience: " + audience_text(policy.room_audience) + ".\n";
  text += "Daily generation ceiling: " + std::to_string(policy.daily_generation_micro_credits) +
          " micro-credits. This saved number is not a meter or reservation.\n";
  text += "Generators:\n";
  for (const auto& generator : policy.generator_allowlist) {
    if (const auto* native = std::get_if<NativeGenerator>(&generator)) {
      text += "- Native tool [" + native->tool_sha256 +
              "]; certified runner and verifier checks remain required\n";
    } else {
      const auto& engine = std::get<EngineGenerator>(generator);
      text += std::string("- Engine-managed ") +
              (engine.engine == EngineKind::Ollama ? "Ollama" : "LM Studio") + " model [" +
              engine.model_key +
              "]; the key is an engine claim, not an authenticated weight digest\n";
    }
  }
  if (policy.generator_allowlist.empty()) text += "- None\n";
  text +=
      "\n"
      "Engine model keys do not authenticate model weights. Native digests still require the "
      "certified runner, verifier, and C1b ceremony. Saving does not start, expose, or cancel "
      "anything.\n";
  auto digest = sha256_hex(text);
  return {.schema_version = std::string(kCardTag),
          .rendered = std::move(text),
          .sha256 = std::move(digest)};
}

PolicyResult<PolicyPreview> preview_against(const PolicyVersion& current, const PolicyVersion& seen,
                                            PolicyInput proposed) {
  if (current != seen) {
    return std::unexpected(
        PolicyError("theater_policy_stale",
                    "the Theater permission record changed; review the current choices"));
  }
  auto normalized = normalize_for_record(std::move(proposed));
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  auto card = render_card(*normalized);
  return PolicyPreview{.version = current,
                       .configured = std::move(*normalized),
                       .effective = EffectivePolicy::unavailable(),
                       .card = std::move(card)};
}

}  // namespace kelvo_theater_policy
