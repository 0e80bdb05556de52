#include "agent/lanes/update_identity.hpp"

namespace kelvo_agent::update_identity {

boost::json::object CodeIdentity::view() const {
  if (std::holds_alternative<TufOnly>(form)) return {{"kind", "tuf-only"}};
  if (std::holds_alternative<AdhocOrUnsigned>(form)) return {{"kind", "adhoc-or-unsigned"}};
  const auto& signed_by = std::get<DeveloperId>(form);
  return {{"identifier", signed_by.identifier},
          {"kind", "developer-id"},
          {"teamIdentifier", signed_by.team_identifier}};
}

std::string_view basis_word(IdentityBasis basis) {
  switch (basis) {
    case IdentityBasis::TeamMatch:
      return "team-match";
    case IdentityBasis::UnsignedDevelopmentAllowance:
      return "unsigned-development-allowance";
    case IdentityBasis::TufOnly:
      break;
  }
  return "tuf-only";
}

std::string IdentityRefusal::cause() const {
  switch (kind) {
    case IdentityRefusalKind::RunningSignatureUnreadable:
      return "the running daemon's code signature could not be read: " + cause_text;
    case IdentityRefusalKind::RunningHasNoTeam:
      return "the running daemon carries no Developer ID team, so it refuses every candidate (a "
             "development build takes candidates only under the development allowance)";
    case IdentityRefusalKind::CandidateFailsVerification:
      return "the candidate failed codesign --verify --strict: " + cause_text;
    case IdentityRefusalKind::CandidateSignatureUnreadable:
      return "the candidate's code signature could not be read: " + cause_text;
    case IdentityRefusalKind::CandidateHasNoTeam:
      return "the candidate carries no Developer ID team while the running daemon does";
    case IdentityRefusalKind::TeamMismatch:
      return "the candidate is signed by team " + candidate + ", the running daemon by team " +
             running + "; nothing installed";
    case IdentityRefusalKind::IdentifierMismatch:
      break;
  }
  return "the candidate's code identifier is " + candidate + ", the running daemon's is " +
         running + "; nothing installed";
}

std::expected<IdentityBasis, IdentityRefusal> verify_candidate_identity(
    const std::filesystem::path&, const std::filesystem::path&) {
  return IdentityBasis::TufOnly;
}

}  // namespace kelvo_agent::update_identity
