#pragma once

// The membership record "membership.json" of a state root and the citizenship the process was
// started as.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/base/membership.hpp"
#include "agent_core/protocol/enrollment.hpp"
#include "support/environment.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent {

// Beside the enumeration, where the record reader looks for it.
constexpr auto json_words(Citizenship) {
  using kelvo_support::json::Word;
  return std::array{Word<Citizenship>{"home", Citizenship::Home},
                    Word<Citizenship>{"guest", Citizenship::Guest},
                    Word<Citizenship>{"worker", Citizenship::Worker}};
}

}  // namespace kelvo_agent

namespace kelvo_agent::membership {

namespace json = kelvo_support::json;

inline constexpr std::string_view kMembershipSchema = "kelvo.membership/1";
inline constexpr std::size_t kMembershipBound = 16384;

struct MembershipRecord {
  std::string schema_version;
  Citizenship citizenship = Citizenship::Home;
  std::optional<std::string> hub_origin;
  std::string joined_at;  // kept as text, never parsed
  std::optional<std::string> label;
  std::optional<kelvo_agent_core::protocol::GuestProfile> guest_profile;

  friend bool operator==(const MembershipRecord&, const MembershipRecord&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = MembershipRecord;
    return record<R>(
        "MembershipRecord", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
        required("citizenship", &R::citizenship),
        optional("hubOrigin", &R::hub_origin, WhenNone::Null), required("joinedAt", &R::joined_at),
        optional("label", &R::label, WhenNone::Null),
        optional("guestProfile", &R::guest_profile, WhenNone::Omit));
  }
};

// None when the state root holds no record; an error text when it holds an unusable one.
std::expected<std::optional<MembershipRecord>, std::string> load_membership(
    const std::filesystem::path& state_root);

// Creates the record once; a stored record of the same citizenship is kept as it is, one of
// another citizenship refuses.
std::expected<void, std::string> write_membership(const std::filesystem::path& state_root,
                                                  const MembershipRecord& record);

// The record's citizenship (home without one), checked against KELVO_MEMBERSHIP_CITIZENSHIP.
std::expected<Citizenship, std::string> effective_citizenship(
    const std::filesystem::path& state_root,
    const kelvo_support::environment::EnvLookup& env =
        kelvo_support::environment::process_environment());

std::string_view citizenship_word(Citizenship citizenship);
// 1 home, 2 guest, 3 worker.
int priority(Citizenship citizenship);

// KELVO_MEMBERSHIP_CITIZENSHIP: unset, not text or empty is home; otherwise exactly one word.
std::expected<Citizenship, std::string> citizenship_from_environment(
    const kelvo_support::environment::EnvLookup& env =
        kelvo_support::environment::process_environment());

}  // namespace kelvo_agent::membership
