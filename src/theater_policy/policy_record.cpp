#include "theater_policy/policy_record.hpp"

#include <unistd.h>

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"
#include "support/json_value.hpp"

namespace kelvo_theater_policy {
namespace {

namespace bj = boost::json;
namespace sj = kelvo_support::json;

constexpr std::string_view kInvalid = "theater_policy_invalid";
constexpr std::string_view kNotClosed = "the policy is not a closed Theater record";

std::string_view kind_word(DestinationKind kind) {
  switch (kind) {
    case DestinationKind::Device:
      return "device";
    case DestinationKind::Room:
      return "room";
    case DestinationKind::Gateway:
      return "gateway";
  }
  return "device";
}

std::string_view route_word(MediaRoute route) {
  switch (route) {
    case MediaRoute::DirectSealed:
      return "directSealed";
    case MediaRoute::RelaySealed:
      return "relaySealed";
    case MediaRoute::GatewayPlaintextSegments:
      return "gatewayPlaintextSegments";
  }
  return "directSealed";
}

std::string_view engine_word(EngineKind engine) {
  return engine == EngineKind::Ollama ? "ollama" : "lmStudio";
}

// A closed object: exactly these keys, each once. Any breach is the one "not closed" refusal.
using Members = std::map<std::string_view, sj::Value>;
std::optional<Members> closed(sj::Value v, std::initializer_list<std::string_view> keys) {
  if (v.kind() != sj::Kind::Object || v.size() != keys.size()) return std::nullopt;
  Members found;
  for (const auto member : v.members()) {
    if (std::ranges::find(keys, member.key) == keys.end()) return std::nullopt;
    if (!found.emplace(member.key, member.value()).second) return std::nullopt;
  }
  return found;
}

std::optional<std::string> text(sj::Value v) {
  if (v.kind() != sj::Kind::String) return std::nullopt;
  return std::string(v.string());
}

std::optional<std::uint64_t> unsigned_number(sj::Value v) {
  if (v.kind() != sj::Kind::Number) return std::nullopt;
  const auto lexeme = v.number_lexeme();
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  if (error != std::errc{} || end != lexeme.data() + lexeme.size()) return std::nullopt;
  return value;
}

template <class E, std::size_t N>
std::optional<E> word(sj::Value v, const std::array<std::pair<std::string_view, E>, N>& words) {
  if (v.kind() != sj::Kind::String) return std::nullopt;
  for (const auto& [name, value] : words) {
    if (v.string() == name) return value;
  }
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, DestinationKind>, 3> kKinds = {
    {{"device", DestinationKind::Device},
     {"room", DestinationKind::Room},
     {"gateway", DestinationKind::Gateway}}};
constexpr std::array<std::pair<std::string_view, MediaRoute>, 3> kRoutes = {
    {{"directSealed", MediaRoute::DirectSealed},
     {"relaySealed", MediaRoute::RelaySealed},
     {"gatewayPlaintextSegments", MediaRoute::GatewayPlaintextSegments}}};
constexpr std::array<std::pair<std::string_view, EngineKind>, 2> kEngines = {
    {{"ollama", EngineKind::Ollama}, {"lmStudio", EngineKind::LmStudio}}};

std::optional<MediaDestinationGrant> read_grant(sj::Value v) {
  const auto m = closed(v, {"kind", "id", "label", "route"});
  if (!m) return std::nullopt;
  auto kind = word(m->at("kind"), kKinds);
  auto id = text(m->at("id"));
  auto label = text(m->at("label"));
  auto route = word(m->at("route"), kRoutes);
  if (!kind || !id || !label || !route) return std::nullopt;
  return MediaDestinationGrant{*kind, std::move(*id), std::move(*label), *route};
}

std::optional<RoomAudience> read_audience(sj::Value v) {
  if (v.kind() != sj::Kind::Object) return std::nullopt;
  if (const auto plain = closed(v, {"kind"})) {
    const auto kind = text(plain->at("kind"));
    if (kind == "nobody") return AudienceNobody{};
    if (kind == "ownerDevices") return AudienceOwnerDevices{};
    return std::nullopt;
  }
  const auto m = closed(v, {"kind", "pools"});
  if (!m || text(m->at("kind")) != "friendPools" || m->at("pools").kind() != sj::Kind::Array) {
    return std::nullopt;
  }
  AudienceFriendPools friends;
  for (const auto item : m->at("pools").items()) {
    const auto pool = closed(item, {"poolId", "label"});
    if (!pool) return std::nullopt;
    auto pool_id = text(pool->at("poolId"));
    auto label = text(pool->at("label"));
    if (!pool_id || !label) return std::nullopt;
    friends.pools.push_back({std::move(*pool_id), std::move(*label)});
  }
  return friends;
}

std::optional<GeneratorGrant> read_generator(sj::Value v) {
  if (const auto native = closed(v, {"kind", "toolSha256"})) {
    auto digest = text(native->at("toolSha256"));
    if (text(native->at("kind")) != "nativeDigest" || !digest) return std::nullopt;
    return NativeGenerator{std::move(*digest)};
  }
  const auto m = closed(v, {"kind", "engine", "modelKey"});
  if (!m || text(m->at("kind")) != "engineManaged") return std::nullopt;
  auto engine = word(m->at("engine"), kEngines);
  auto model = text(m->at("modelKey"));
  if (!engine || !model) return std::nullopt;
  return EngineGenerator{*engine, std::move(*model)};
}

std::optional<PolicyInput> read_policy(sj::Value v) {
  const auto m = closed(v, {"mediaDestinationGrants", "microphoneAllowed", "roomAudience",
                            "dailyGenerationMicroCredits", "generatorAllowlist"});
  if (!m) return std::nullopt;
  PolicyInput policy;
  const auto grants = m->at("mediaDestinationGrants");
  const auto generators = m->at("generatorAllowlist");
  const auto microphone = m->at("microphoneAllowed");
  if (grants.kind() != sj::Kind::Array || generators.kind() != sj::Kind::Array ||
      microphone.kind() != sj::Kind::Bool) {
    return std::nullopt;
  }
  for (const auto item : grants.items()) {
    auto grant = read_grant(item);
    if (!grant) return std::nullopt;
    policy.media_destination_grants.push_back(std::move(*grant));
  }
  for (const auto item : generators.items()) {
    auto generator = read_generator(item);
    if (!generator) return std::nullopt;
    policy.generator_allowlist.push_back(std::move(*generator));
  }
  policy.microphone_allowed = microphone.boolean();
  auto audience = read_audience(m->at("roomAudience"));
  const auto ceiling = unsigned_number(m->at("dailyGenerationMicroCredits"));
  if (!audience || !ceiling) return std::nullopt;
  policy.room_audience = std::move(*audience);
  policy.daily_generation_micro_credits = *ceiling;
  return policy;
}

PolicyError invalid(std::string_view message) { return PolicyError(kInvalid, message); }

}  // namespace

EffectivePolicy EffectivePolicy::unavailable() {
  return {.media = {false, "theater_media_disabled"},
          .microphone = {false, "theater_microphone_disabled"},
          .rooms = {false, "theater_rooms_disabled"},
          .budget = {false, "theater_budget_disabled"},
          .generators = {false, "theater_generators_disabled"},
          .live = {false, "theater_live_disabled"}};
}

std::string sha256_hex(std::string_view bytes) {
  return kelvo_support::hex::encode(
      kelvo_support::crypto::sha256(kelvo_support::crypto::bytes_of(bytes)));
}

bj::value policy_value(const PolicyInput& policy) {
  bj::array grants;
  for (const auto& grant : policy.media_destination_grants) {
    grants.push_back(bj::object{{"kind", kind_word(grant.kind)},
                                {"id", grant.id},
                                {"label", grant.label},
                                {"route", route_word(grant.route)}});
  }
  bj::object audience;
  if (std::holds_alternative<AudienceNobody>(policy.room_audience)) {
    audience["kind"] = "nobody";
  } else if (std::holds_alternative<AudienceOwnerDevices>(policy.room_audience)) {
    audience["kind"] = "ownerDevices";
  } else {
    audience["kind"] = "friendPools";
    bj::array pools;
    for (const auto& pool : std::get<AudienceFriendPools>(policy.room_audience).pools) {
      pools.push_back(bj::object{{"poolId", pool.pool_id}, {"label", pool.label}});
    }
    audience["pools"] = std::move(pools);
  }
  bj::array generators;
  for (const auto& generator : policy.generator_allowlist) {
    if (const auto* native = std::get_if<NativeGenerator>(&generator)) {
      generators.push_back(
          bj::object{{"kind", "nativeDigest"}, {"toolSha256", native->tool_sha256}});
    } else {
      const auto& engine = std::get<EngineGenerator>(generator);
      generators.push_back(bj::object{{"kind", "engineManaged"},
                                      {"engine", engine_word(engine.engine)},
                                      {"modelKey", engine.model_key}});
    }
  }
  return bj::object{{"mediaDestinationGrants", std::move(grants)},
                    {"microphoneAllowed", policy.microphone_allowed},
                    {"roomAudience", std::move(audience)},
                    {"dailyGenerationMicroCredits", policy.daily_generation_micro_credits},
                    {"generatorAllowlist", std::move(generators)}};
}

std::string compact_policy(const PolicyInput& policy) {
  return sj::write_value(policy_value(policy));
}

PolicyResult<PolicyInput> normalize_for_record(PolicyInput input) {
  auto normalized = normalize_policy(std::move(input));
  if (normalized && compact_policy(*normalized).size() > kRecordBound) {
    return std::unexpected(invalid("the policy exceeds 64 KiB"));
  }
  return normalized;
}

PolicyResult<ConfiguredRecord> decode_configured(std::string_view bytes) {
  const auto document = sj::Document::parse(bytes);
  if (!document) return std::unexpected(invalid(kNotClosed));
  const auto root = document->root();
  bool has_incarnation = false;
  if (root.kind() == sj::Kind::Object) {
    for (const auto member : root.members())
      has_incarnation |= member.key == "recoveryIncarnationId";
  }
  const auto m =
      has_incarnation
          ? closed(root, {"schemaVersion", "revision", "recoveryIncarnationId", "policy"})
          : closed(root, {"schemaVersion", "revision", "policy"});
  if (!m) return std::unexpected(invalid(kNotClosed));
  PolicyRecord record;
  auto schema = text(m->at("schemaVersion"));
  const auto revision = unsigned_number(m->at("revision"));
  auto policy = read_policy(m->at("policy"));
  std::optional<sj::Value> incarnation;
  if (has_incarnation) incarnation = m->at("recoveryIncarnationId");
  if (!schema || !revision || !policy ||
      (incarnation && !incarnation->is_null() && incarnation->kind() != sj::Kind::String)) {
    return std::unexpected(invalid(kNotClosed));
  }
  record.schema_version = std::move(*schema);
  record.revision = *revision;
  record.policy = std::move(*policy);

  bool agreed = false;
  if (record.schema_version == kRecordV1) {
    agreed = !has_incarnation;
  } else if (record.schema_version == kRecordV2 && incarnation && !incarnation->is_null()) {
    const auto id = kelvo_support::Uuid::parse(incarnation->string());
    agreed = id && id->version() == 4 && id->is_rfc4122_variant();
    if (agreed) record.recovery_incarnation_id = *id;
  }
  if (!agreed) {
    return std::unexpected(invalid("the policy schema and recovery incarnation are not supported"));
  }
  if (record.revision < 1 || record.revision > kMaxSafeInteger) {
    return std::unexpected(invalid("the policy revision is outside the safe integer range"));
  }
  const auto normalized = normalize_for_record(record.policy);
  if (!normalized) return std::unexpected(normalized.error());
  if (*normalized != record.policy) {
    return std::unexpected(invalid("the policy record is not normalized"));
  }
  return ConfiguredRecord{.view = view_from_record(record, sha256_hex(bytes)),
                          .recovery_incarnation_id = record.recovery_incarnation_id};
}

PolicyResult<ConfiguredRecord> read_configured(const std::filesystem::path& path) {
  auto file = open_existing_private_file(path, false, kRecordBound);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string bytes(kRecordBound + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto got = ::read(file->get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return std::unexpected(
          invalid(std::string("the policy is unreadable: ") + std::strerror(errno)));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled == 0 || filled > kRecordBound) {
    return std::unexpected(invalid("the policy must be a non-empty record no larger than 64 KiB"));
  }
  bytes.resize(filled);
  return decode_configured(bytes);
}

PolicyResult<std::string> serialize_record(const PolicyRecord& record) {
  bj::object root{{"schemaVersion", record.schema_version}, {"revision", record.revision}};
  if (record.recovery_incarnation_id) {
    root["recoveryIncarnationId"] = record.recovery_incarnation_id->to_string();
  }
  root["policy"] = policy_value(record.policy);
  auto text_out = sj::write_indented(root, false) + "\n";
  if (text_out.size() > kRecordBound) {
    return std::unexpected(invalid("the policy record exceeds 64 KiB"));
  }
  return text_out;
}

PolicyView view_from_record(const PolicyRecord& record, std::string file_sha256) {
  return {.version = {record.revision, std::move(file_sha256)},
          .policy = record.policy,
          .effective = EffectivePolicy::unavailable(),
          .configured = true};
}

PolicyView missing_view() {
  return {.version = {},
          .policy = {},
          .effective = EffectivePolicy::unavailable(),
          .configured = false};
}

}  // namespace kelvo_theater_policy
