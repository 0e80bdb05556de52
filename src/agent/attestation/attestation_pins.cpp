#include "agent/attestation/attestation_pins.hpp"

#include <boost/json.hpp>
#include <charconv>

#include "agent/attestation/key_files.hpp"
#include "agent_core/attestation/attestation.hpp"
#include "agent_core/protocol/attestation_records.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::attestation_pins {
namespace {

namespace fs = std::filesystem;
namespace json = kelvo_support::json;
namespace base64 = kelvo_support::base64;
namespace attestation = kelvo_agent_core::attestation;
namespace protocol = kelvo_agent_core::protocol;

constexpr std::array<std::uint64_t, 3> kSealedV2Version{0, 1, 41};
constexpr std::string_view kDevelopmentVersion = "0.0.0-development";

std::unexpected<PinsError> fail(std::string text) {
  return std::unexpected(PinsError{std::move(text)});
}

const boost::json::value* member(const boost::json::object& object, std::string_view key) {
  return object.if_contains(key);
}

bool certifies(const boost::json::object& node, std::string_view runner_digest) {
  const auto* capabilities = member(node, "capabilities");
  if (capabilities == nullptr || !capabilities->is_object()) return false;
  const auto* digests = member(capabilities->get_object(), "certifiedRunnerDigests");
  if (digests == nullptr || !digests->is_array()) return false;
  for (const auto& digest : digests->get_array()) {
    if (digest.is_string() && std::string_view(digest.get_string()) == runner_digest) return true;
  }
  return false;
}

bool recent_enough(const boost::json::object& node) {
  const auto* version = member(node, "agentVersion");
  if (version == nullptr || !version->is_string()) return false;
  const std::string_view text = version->get_string();
  if (text == kDevelopmentVersion) return true;
  const auto triple = version_triple(text);
  return triple && *triple >= kSealedV2Version;
}

// Every check against the texts as received, never a re-encoding.
bool binding_verifies(const protocol::ServingKeyBinding& binding, const Uuid& node_id,
                      std::span<const std::uint8_t> attestation_spki) {
  const auto signature = base64::decode_url(binding.signature);
  const auto serving_key = base64::decode_standard(binding.serving_public_key_base64);
  if (!signature || !serving_key || serving_key->size() != 32 || binding.counter == 0) {
    return false;
  }
  const std::string statement = attestation::serving_key_binding_signed_bytes(
      node_id, binding.serving_public_key_base64, binding.counter);
  return attestation::verify_attestation_signature(
      attestation_spki, kelvo_support::crypto::bytes_of(statement), *signature);
}

std::vector<protocol::AttestationRotation> rotations_of(const boost::json::object& node) {
  std::vector<protocol::AttestationRotation> rotations;
  const auto* listed = member(node, "attestationRotations");
  if (listed == nullptr || !listed->is_array()) return rotations;
  for (const auto& item : listed->get_array()) {
    auto rotation = json::read_value<protocol::AttestationRotation>(item);
    if (!rotation) return {};
    rotations.push_back(std::move(*rotation));
  }
  return rotations;
}

// Only one step from the pinned key is honoured; a chain is not followed.
bool rotation_from_pin(const boost::json::object& node, const PinnedKey& pin, const Uuid& node_id,
                       std::string_view new_digest) {
  const auto pinned = base64::decode_standard(pin.public_key_spki);
  if (!pinned) return false;
  for (const auto& rotation : rotations_of(node)) {
    if (rotation.old_key_digest != pin.key_digest || rotation.new_key_digest != new_digest) {
      continue;
    }
    const auto signature = base64::decode_url(rotation.signature);
    if (!signature) continue;
    const std::string statement = attestation::attestation_rotation_signed_bytes(
        node_id, rotation.old_key_digest, rotation.new_key_digest);
    if (attestation::verify_attestation_signature(
            *pinned, kelvo_support::crypto::bytes_of(statement), *signature)) {
      return true;
    }
  }
  return false;
}

}  // namespace

json::ReadStatus PinMapForm::read(json::Value v, PinMap& out) {
  if (v.kind() != json::Kind::Object) return std::unexpected(json::type_error(v, "an object"));
  for (const auto& entry : v.members()) {
    const auto node_id = Uuid::parse(entry.key);
    if (!node_id) {
      return std::unexpected(json::make_error(json::ErrorKind::InvalidValue, entry.value(),
                                              "a pins key is not a node id"));
    }
    PinnedKey pin;
    if (auto st = json::Form<PinnedKey>::read(entry.value(), pin); !st) {
      st.error().prepend_key(entry.key);
      return st;
    }
    out.insert_or_assign(*node_id, std::move(pin));
  }
  return {};
}

void PinMapForm::write(json::Writer& w, const PinMap& pins) {
  w.begin_object();
  for (const auto& [node_id, pin] : pins) {
    w.key(node_id.to_string());
    json::write(w, pin);
  }
  w.end_object();
}

std::expected<Pins, PinsError> load(const fs::path& state_dir) {
  auto bytes = key_files::read_private(state_dir, kPinsName, kPinsBound);
  if (!bytes) {
    switch (bytes.error().refusal) {
      case key_files::ReadRefusal::Missing:
        return Pins{};
      case key_files::ReadRefusal::Os:
        return fail(key_files::os_text(bytes.error().sys_errno));
      case key_files::ReadRefusal::NotPrivate:
      case key_files::ReadRefusal::ForeignOwner:
        return fail("the attestation pins file must be private (0600)");
      default:
        return fail("the attestation pins must be a bounded regular file");
    }
  }
  auto pins = json::read<Pins>(*bytes);
  if (!pins) return fail(pins.error().to_string());
  if (pins->schema_version != kPinsTag) return fail("unsupported attestation pins version");
  return std::move(*pins);
}

std::expected<void, PinsError> store(const fs::path& state_dir, const Pins& pins) {
  const int written =
      key_files::write_private(state_dir, kPinsName, key_files::pretty(json::write(pins)), true);
  if (written != 0) {
    return std::unexpected(
        PinsError{key_files::os_text(written), written == key_files::kPastDeadline});
  }
  return {};
}

std::expected<kelvo_support::writer_lock::Held, PinsError> hold(const fs::path& state_dir) {
  auto held = kelvo_support::writer_lock::hold(state_dir / kPinsName);
  if (!held) return std::unexpected(PinsError{held.error().message(), true});
  return std::move(*held);
}

std::expected<bool, PinsError> forget(const fs::path& state_dir, const Uuid& node_id) {
  const auto held = hold(state_dir);
  if (!held) return std::unexpected(held.error());
  auto pins = load(state_dir);
  if (!pins) return std::unexpected(pins.error());
  if (pins->pins.erase(node_id) == 0) return false;
  if (auto stored = store(state_dir, *pins); !stored) return std::unexpected(stored.error());
  return true;
}

std::optional<std::vector<std::uint8_t>> pinned_spki(const Pins& pins, const Uuid& node_id) {
  const auto found = pins.pins.find(node_id);
  if (found == pins.pins.end()) return std::nullopt;
  return base64::decode_standard(found->second.public_key_spki);
}

std::optional<std::array<std::uint64_t, 3>> version_triple(std::string_view text) {
  std::array<std::uint64_t, 3> triple{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    const auto* end = piece.data() + piece.size();
    const auto parsed = std::from_chars(piece.data(), end, triple[i]);
    if (parsed.ptr == piece.data() || parsed.ec != std::errc()) return std::nullopt;
    if (i < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      text.remove_prefix(dot + 1);
    }
  }
  return triple;
}

RecipientSelection select_recipients(std::span<const boost::json::value> nodes, Pins& pins,
                                     std::string_view runner_digest, std::string_view now) {
  RecipientSelection selection;
  for (const auto& entry : nodes) {
    if (!entry.is_object()) continue;
    const auto& node = entry.get_object();
    const auto* id_value = member(node, "id");
    if (id_value == nullptr || !id_value->is_string()) continue;
    const auto node_id = Uuid::parse(std::string_view(id_value->get_string()));
    if (!node_id) continue;
    const auto* live = member(node, "live");
    if (live == nullptr || !live->is_bool() || !live->get_bool()) continue;
    if (!certifies(node, runner_digest)) continue;
    ++selection.considered;

    const auto drop = [&](std::string_view reason) {
      selection.dropped.push_back({std::string(reason), *node_id});
    };
    if (!recent_enough(node)) {
      drop("serving_predates_sealed_v2");
      continue;
    }
    const auto* binding_value = member(node, "servingKey");
    const auto* spki_value = member(node, "attestationPublicKeySpki");
    std::optional<protocol::ServingKeyBinding> binding;
    if (binding_value != nullptr) {
      if (auto read = json::read_value<protocol::ServingKeyBinding>(*binding_value); read) {
        binding = std::move(*read);
      }
    }
    if (!binding || spki_value == nullptr || !spki_value->is_string()) {
      drop("no_serving_key_binding");
      continue;
    }
    const std::string spki_text(spki_value->get_string());
    const auto spki = base64::decode_standard(spki_text);
    if (!spki) {
      drop("attestation_key_unreadable");
      continue;
    }
    if (!binding_verifies(*binding, *node_id, *spki)) {
      drop("serving_key_binding_invalid");
      continue;
    }
    const std::string digest = attestation::key_digest(*spki);
    const PinnedKey fresh{digest, spki_text, std::string(now)};
    const auto pinned = pins.pins.find(*node_id);
    if (pinned == pins.pins.end()) {
      pins.pins.emplace(*node_id, fresh);
      selection.pins_changed = true;
    } else if (pinned->second.key_digest != digest) {
      if (!rotation_from_pin(node, pinned->second, *node_id, digest)) {
        drop("recipient_attestation_changed");
        continue;
      }
      pinned->second = fresh;
      selection.pins_changed = true;
    }
    selection.accepted.push_back({binding->serving_public_key_base64, *node_id});
  }
  return selection;
}

}  // namespace kelvo_agent::attestation_pins
