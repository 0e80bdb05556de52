#pragma once

// Per peer node, the attestation key under which this node first accepted it, and the choice of
// the serving nodes a sealed run may go to.

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_record.hpp"
#include "support/uuid.hpp"
#include "support/writer_lock.hpp"

namespace kelvo_agent::attestation_pins {

using kelvo_support::Uuid;

inline constexpr std::string_view kPinsTag = "kelvo.attestation-pins/1";
inline constexpr std::string_view kPinsName = "attestation-pins.json";
inline constexpr std::size_t kPinsBound = 1048576;

struct PinnedKey {
  std::string key_digest;
  std::string public_key_spki;
  std::string pinned_at;

  friend bool operator==(const PinnedKey&, const PinnedKey&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = PinnedKey;
    // A stored pin may hold the array form.
    return with_array_form(record<R>(
        "PinnedKey", UnknownKeys::Refuse, required("keyDigest", &R::key_digest),
        required("publicKeySpki", &R::public_key_spki), required("pinnedAt", &R::pinned_at)));
  }
};

using PinMap = std::map<Uuid, PinnedKey>;

// An object keyed by node id; a repeated node id keeps its last pin.
struct PinMapForm {
  static kelvo_support::json::ReadStatus read(kelvo_support::json::Value v, PinMap& out);
  static void write(kelvo_support::json::Writer& w, const PinMap& pins);
};

struct Pins {
  std::string schema_version{kPinsTag};
  PinMap pins;

  friend bool operator==(const Pins&, const Pins&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = Pins;
    // The array form may leave the pins off, as the object form may.
    return with_short_array_form(record<R>("Pins", UnknownKeys::Refuse,
                                           required("schemaVersion", &R::schema_version),
                                           defaulted<PinMapForm>("pins", &R::pins)));
  }
};

struct PinsError {
  std::string text;
  // Another writer of this process was still at work on the file for as long as the caller
  // waits, or the caller's time ran out before its write was committed: nothing is wrong with it.
  bool busy = false;
};

std::expected<Pins, PinsError> load(const std::filesystem::path& state_dir);
std::expected<void, PinsError> store(const std::filesystem::path& state_dir, const Pins& pins);
// The pins file's writer lock: a load that is changed and stored again is held under it whole.
std::expected<kelvo_support::writer_lock::Held, PinsError> hold(
    const std::filesystem::path& state_dir);
// Under the writer lock.
std::expected<bool, PinsError> forget(const std::filesystem::path& state_dir, const Uuid& node_id);
// The pinned SubjectPublicKeyInfo; none when not pinned or not standard base64.
std::optional<std::vector<std::uint8_t>> pinned_spki(const Pins& pins, const Uuid& node_id);

struct Recipient {
  std::string serving_public_key;
  Uuid node_id;
  friend bool operator==(const Recipient&, const Recipient&) = default;
};

struct DroppedNode {
  std::string reason;
  Uuid node_id;
  friend bool operator==(const DroppedNode&, const DroppedNode&) = default;
};

struct RecipientSelection {
  std::vector<Recipient> accepted;
  std::vector<DroppedNode> dropped;
  std::uint64_t considered = 0;
  bool pins_changed = false;
};

// Never fails: a node is skipped, dropped with a reason, or accepted; new and moved pins are
// made in `pins` with `now` as their time.
RecipientSelection select_recipients(std::span<const boost::json::value> nodes, Pins& pins,
                                     std::string_view runner_digest, std::string_view now);

std::optional<std::array<std::uint64_t, 3>> version_triple(std::string_view text);

}  // namespace kelvo_agent::attestation_pins
