#pragma once

// The installer packages' signed descriptors: the macOS installer package and the personal
// package (Debian, or an unsigned Windows Installer package), and their text rules.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_core/update/agent_descriptor.hpp"
#include "agent_core/update/update_error.hpp"

namespace kelvo_agent_core::update {

bool valid_team_id(std::string_view text);
bool valid_lowercase_sha256(std::string_view text);
bool valid_lowercase_guid(std::string_view text);
bool valid_reverse_dns(std::string_view text);
bool valid_deb_package_name(std::string_view text);
bool valid_deb_version(std::string_view text);
bool valid_msi_package_version(std::string_view text);
bool valid_macos_package_version(std::string_view text);

struct MacosPkgSigningFacts {
  std::string team_id;
  std::string application_certificate_sha256;
  std::string installer_certificate_sha256;
  std::string notary_submission_id;
  std::string app_notary_submission_id;
};

struct MacosPkgUpdateDescriptor {
  std::string package_version;
  std::string agent_version;
  std::string architecture;
  std::string source_sha;
  std::string package_identifier;
  std::string bundle_identifier;
  std::string agent_code_identifier;
  std::string package_verification_sha256;
  std::optional<MacosPkgSigningFacts> signing;
  std::uint64_t release_sequence = 0;
};

struct WindowsMsiUnsigned {
  std::string product_code;
  std::string upgrade_code;
};
struct DebianPackage {
  std::string package_name;
  std::string architecture;  // "amd64" or "arm64"
};
using PersonalPackageKind = std::variant<WindowsMsiUnsigned, DebianPackage>;

struct PersonalPackageDescriptor {
  PersonalPackageKind kind;
  std::string package_version;
  std::string agent_version;
  std::string operating_system;
  std::string architecture;
  std::string source_sha;
  std::uint64_t release_sequence = 0;
};

using PersonalPackageCandidate = SignedCandidate<PersonalPackageDescriptor>;
using OrderedPackage = Ordered<PersonalPackageCandidate>;

struct PersonalPackageCheck {
  std::variant<OrderedPackage, LaneVerdict> value;

  std::string_view code() const;
  std::optional<std::string> cause() const;
};

std::expected<MacosPkgUpdateDescriptor, UpdateError> parse_macos_pkg_update_descriptor(
    const CustomMetadata& custom);
std::expected<PersonalPackageDescriptor, UpdateError> parse_personal_package_descriptor(
    const CustomMetadata& custom);

PersonalPackageCandidate personal_candidate(const SignedTargetFacts& facts,
                                            PersonalPackageDescriptor descriptor);
PersonalPackageCheck compare_personal_package(PersonalPackageCandidate candidate,
                                              const ReleaseIdentity& running);

}  // namespace kelvo_agent_core::update
