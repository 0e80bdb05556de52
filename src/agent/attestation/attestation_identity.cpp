#include "agent/attestation/attestation_identity.hpp"

#include <system_error>

#include "agent/base/build_info.hpp"
#include "support/file_access.hpp"
#include "support/hex.hpp"

namespace kelvo_agent::attestation_identity {

RunningCodeIdentity sense_running_code_identity(std::string_view recorded_revision,
                                                const std::filesystem::path& executable_link) {
  const bool identified =
      recorded_revision.size() == 40 && kelvo_support::hex::is_lower_hex(recorded_revision);
  namespace file_access = kelvo_support::file_access;
  // Only whether the path can be read matters; the path itself is not kept.
  if (const auto read = file_access::read_link(executable_link); !read) {
    const auto& failure = read.error();
    return RunningCodeIdentity{
        std::nullopt, failure.sys_errno != 0
                          ? std::error_code(failure.sys_errno, std::generic_category()).message()
                          : file_access::describe(failure)};
  }
  return RunningCodeIdentity{
      MeasuredCodeIdentity{std::string(kTufOnly), std::nullopt, std::nullopt,
                           std::string(identified ? recorded_revision : kUnidentified)},
      {}};
}

RunningCodeIdentity sense_running_code_identity() {
  return sense_running_code_identity(build_info::source_sha(), "/proc/self/exe");
}

}  // namespace kelvo_agent::attestation_identity
