#include "theater_policy/policy_input.hpp"

#include <algorithm>
#include <tuple>

#include "support/text.hpp"

namespace kelvo_theater_policy {
namespace {

constexpr std::string_view kInvalid = "theater_policy_invalid";
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxLabelBytes = 256;

PolicyResult<void> refuse(std::string_view message) {
  return std::unexpected(PolicyError(kInvalid, message));
}

bool identifier(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
  });
}

// In valid UTF-8 the C1 controls are 0xC2 followed by 0x80 to 0x9F.
bool has_control(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < utf8.size()) {
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool native_digest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  if (digest.size() != kPrefix.size() + 64 || !digest.starts_with(kPrefix)) return false;
  return std::ranges::all_of(digest.substr(kPrefix.size()), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

}  // namespace

PolicyResult<void> normalize_label(std::string& label, std::string_view what) {
  const std::string sentence =
      std::string(what) + " must be one to 256 UTF-8 bytes without controls";
  if (!kelvo_support::text::valid_utf8(label)) return refuse(sentence);
  label = std::string(kelvo_support::text::trim(label));
  if (label.empty() || label.size() > kMaxLabelBytes || has_control(label)) return refuse(sentence);
  return {};
}

std::string generator_key(const GeneratorGrant& grant) {
  if (const auto* native = std::get_if<NativeGenerator>(&grant)) {
    return "native:" + native->tool_sha256;
  }
  const auto& engine = std::get<EngineGenerator>(grant);
  return std::string("engine:") + (engine.engine == EngineKind::Ollama ? "Ollama" : "LmStudio") +
         ":" + engine.model_key;
}

bool generator_order(const GeneratorGrant& a, const GeneratorGrant& b) {
  return generator_key(a) < generator_key(b);
}

PolicyResult<PolicyInput> normalize_policy(PolicyInput input) {
  auto& grants = input.media_destination_grants;
  auto& generators = input.generator_allowlist;
  auto fail = [](std::string_view message) -> PolicyResult<PolicyInput> {
    return std::unexpected(PolicyError(kInvalid, message));
  };
  if (grants.size() > kMaxListEntries || generators.size() > kMaxListEntries) {
    return fail("a Theater permission list exceeds 32 entries");
  }
  if (input.daily_generation_micro_credits > kMaxSafeInteger) {
    return fail("the daily generation ceiling exceeds the safe integer range");
  }
  for (auto& grant : grants) {
    if (!identifier(grant.id)) {
      return fail("the media destination id must be one to 128 plain ASCII identifier characters");
    }
    if (auto label = normalize_label(grant.label, "the media destination label"); !label) {
      return std::unexpected(label.error());
    }
  }
  std::ranges::stable_sort(grants, [](const auto& a, const auto& b) {
    return std::tie(a.kind, a.id, a.label, a.route) < std::tie(b.kind, b.id, b.label, b.route);
  });
  const auto same_grant = std::ranges::adjacent_find(
      grants, [](const auto& a, const auto& b) { return a.kind == b.kind && a.id == b.id; });
  if (same_grant != grants.end()) return fail("a media destination appears more than once");

  if (auto* friends = std::get_if<AudienceFriendPools>(&input.room_audience)) {
    auto& pools = friends->pools;
    if (pools.empty() || pools.size() > kMaxListEntries) {
      return fail("friend-pool audience requires one to 32 pools");
    }
    for (auto& pool : pools) {
      if (!identifier(pool.pool_id)) {
        return fail("the friend pool id must be one to 128 plain ASCII identifier characters");
      }
      if (auto label = normalize_label(pool.label, "the friend pool label"); !label) {
        return std::unexpected(label.error());
      }
    }
    std::ranges::stable_sort(pools, [](const auto& a, const auto& b) {
      return std::tie(a.pool_id, a.label) < std::tie(b.pool_id, b.label);
    });
    const auto same_pool = std::ranges::adjacent_find(
        pools, [](const auto& a, const auto& b) { return a.pool_id == b.pool_id; });
    if (same_pool != pools.end()) return fail("a friend pool appears more than once");
  }

  for (const auto& generator : generators) {
    if (const auto* native = std::get_if<NativeGenerator>(&generator)) {
      if (!native_digest(native->tool_sha256)) {
        return fail("a native generator needs a lowercase sha256 digest");
      }
    } else if (!identifier(std::get<EngineGenerator>(generator).model_key)) {
      return fail("the engine model key must be one to 128 plain ASCII identifier characters");
    }
  }
  std::ranges::stable_sort(generators, generator_order);
  const auto same_generator = std::ranges::adjacent_find(
      generators,
      [](const auto& a, const auto& b) { return generator_key(a) == generator_key(b); });
  if (same_generator != generators.end()) return fail("a generator appears more than once");
  return input;
}

}  // namespace kelvo_theater_policy
