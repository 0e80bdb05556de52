#include "agent/attestation/attestation_identity.hpp"

#include <system_error>

#include "agent/base/build_info.hpp"
#include "support/hex.hpp"

namespace kelvo_agent::attestation_identity {

RunningCodeIdentity sense_running_code_identity(std::string_view recorded_revision,
                                                const std::filesystem::path& executable_link) {
  const bool identified =
      recorded_revision.size() == 40 && kelvo_support::hex::is_lower_hex(recorded_revision);
  std::error_code error;
  // Only whether the path can be read matters; the path itself is not kept.
  (void)std::filesystem::read_symlink(executable_link, error);
  if (error) return RunningCodeIdentity{std::nullopt, error.message()};
  return RunningCodeIdentity{
      MeasuredCodeIdentity{std::string(kTufOnly), std::nullopt, std::nullopt,
                           std::string(identified ? recorded_revision : kUnidentified)},
      {}};
}

RunningCodeIdentity sense_running_code_identity() {
  return sense_running_code_identity(build_info::source_sha(), "/proc/self/exe");
}

}  // namespace kelvo_agent::attestation_identity
