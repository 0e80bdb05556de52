#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/linux_state/credential_lifecycle.hpp"
#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state_error.hpp"
#include "support/json_record.hpp"
#include "support/secret.hpp"
#include "support/uuid.hpp"

// The custody records: the pointer in the state file, the envelope that holds the identity,
// and the recognition of a state file by its tag.
namespace kelvo_agent::linux_state {

namespace json = kelvo_support::json;
using credential_lifecycle::AlternateCredential;
using identity::IdentityRecord;
using kelvo_support::SecretBytes;
using kelvo_support::Uuid;

inline constexpr std::string_view kPointerTag = "kelvo.linux-device-pointer/1";
inline constexpr std::string_view kEnvelopeTag = "kelvo.linux-device-envelope/1";

enum class Backend : std::uint8_t { SecretService, HeadlessFile };

constexpr auto json_words(Backend) {
  return std::array{json::Word<Backend>{"secret-service", Backend::SecretService},
                    json::Word<Backend>{"headless-file", Backend::HeadlessFile}};
}

struct Pointer {
  std::string schema_version{kPointerTag};
  Backend backend = Backend::HeadlessFile;
  Uuid state_reference;
  Uuid organization_id;
  Uuid pool_id;
  Uuid node_id;

  friend bool operator==(const Pointer&, const Pointer&) = default;

  // A fresh random state reference and the identity's three ids.
  static Pointer make(const IdentityRecord& identity, Backend backend);

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<Pointer>(
        "Pointer", UnknownKeys::Refuse, required("schemaVersion", &Pointer::schema_version),
        required("backend", &Pointer::backend),
        required("stateReference", &Pointer::state_reference),
        required("organizationId", &Pointer::organization_id),
        required("poolId", &Pointer::pool_id), required("nodeId", &Pointer::node_id));
  }
};

struct Envelope {
  std::string schema_version{kEnvelopeTag};
  Pointer pointer;
  std::uint64_t generation = 1;
  IdentityRecord identity;
  std::optional<AlternateCredential> alternate;

  Envelope() = default;
  Envelope(Envelope&&) = default;
  Envelope& operator=(Envelope&&) = default;
  Envelope(const Envelope&) = default;
  Envelope& operator=(const Envelope&) = default;
  ~Envelope();  // wipes the credentials it holds

  friend bool operator==(const Envelope&, const Envelope&) = default;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<Envelope>(
        "Envelope", UnknownKeys::Refuse, required("schemaVersion", &Envelope::schema_version),
        required("pointer", &Envelope::pointer), required("generation", &Envelope::generation),
        required("identity", &Envelope::identity),
        optional("alternate", &Envelope::alternate, WhenNone::Null));
  }
};

std::string_view backend_word(Backend backend);

std::expected<SecretBytes, CustodyError> encode(const Pointer& pointer);
std::expected<SecretBytes, CustodyError> encode(const Envelope& envelope);

template <class T>
std::expected<T, CustodyError> decode(std::span<const std::uint8_t> bytes);

// SHA-256 as 64 lowercase hexadecimal digits, without a prefix.
std::string digest(std::span<const std::uint8_t> bytes);

std::expected<void, CustodyError> validate(const Envelope& envelope);
std::expected<void, CustodyError> validate_alternate(const AlternateCredential& alternate,
                                                     const Uuid& node_id);

// The tag of any JSON object, or nothing when none can be read.
std::optional<std::string> probe_schema(std::span<const std::uint8_t> bytes);

// identity.json -> identity.alternate.json; the ".json" match is case-sensitive.
std::string alternate_name(std::string_view state_name);
std::string lock_name(std::string_view state_name);
std::string migration_marker_name(std::string_view state_name);

}  // namespace kelvo_agent::linux_state
