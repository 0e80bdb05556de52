#pragma once

// The code identity of update candidates. On Linux the signed lane alone vouches for an
// executable, so every candidate is accepted as "tuf-only"; the other forms are kept for the
// words the self-update service reports.

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace kelvo_agent::update_identity {

struct TufOnly {};
struct AdhocOrUnsigned {};
struct DeveloperId {
  std::string team_identifier;
  std::string identifier;
};

struct CodeIdentity {
  std::variant<TufOnly, AdhocOrUnsigned, DeveloperId> form;
  boost::json::object view() const;
};

enum class IdentityBasis : std::uint8_t { TeamMatch, UnsignedDevelopmentAllowance, TufOnly };
std::string_view basis_word(IdentityBasis basis);

enum class IdentityRefusalKind : std::uint8_t {
  RunningSignatureUnreadable,
  RunningHasNoTeam,
  CandidateFailsVerification,
  CandidateSignatureUnreadable,
  CandidateHasNoTeam,
  TeamMismatch,
  IdentifierMismatch,
};

struct IdentityRefusal {
  IdentityRefusalKind kind = IdentityRefusalKind::RunningHasNoTeam;
  std::string cause_text;  // the three kinds that carry a cause
  std::string running;     // team or identifier of the running daemon (mismatches)
  std::string candidate;   // the candidate's

  std::string cause() const;
};

std::expected<IdentityBasis, IdentityRefusal> verify_candidate_identity(
    const std::filesystem::path& candidate, const std::filesystem::path& running);

}  // namespace kelvo_agent::update_identity
