#include "agent_core/update/package_descriptors.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace kelvo_agent_core::update {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool lower_hex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Digits without a leading zero ("0" itself allowed), at most `max_digits` and `max_value`.
bool plain_number(std::string_view field, std::size_t max_digits, std::uint64_t max_value) {
  if (field.empty() || field.size() > max_digits || !std::ranges::all_of(field, digit)) {
    return false;
  }
  if (field.size() > 1 && field.front() == '0') return false;
  std::uint64_t value = 0;
  for (const char c : field) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value <= max_value;
}

UpdateError macos_invalid(std::string_view reason) {
  return UpdateError::reason(UpdateErrorKind::InvalidMacosPkgTargetMetadata, reason);
}

UpdateError personal_invalid(std::string_view reason) {
  return UpdateError::reason(UpdateErrorKind::InvalidPersonalPackageTargetMetadata, reason);
}

// Reads each key as a string in order; the first missing one refuses with `refusal`.
std::expected<void, UpdateError> read_strings(const CustomMetadata& custom,
                                              std::initializer_list<std::string_view> keys,
                                              std::initializer_list<std::string*> into,
                                              UpdateError (*refusal)(std::string_view)) {
  auto target = into.begin();
  for (const std::string_view key : keys) {
    auto text = string_at(custom, key);
    if (!text) return std::unexpected(refusal("required string absent"));
    **target++ = std::move(*text);
  }
  return {};
}

std::optional<bool> flag_at(const CustomMetadata& custom, std::string_view key) {
  const auto* value = custom.if_contains(key);
  if (value == nullptr || !value->is_bool()) return std::nullopt;
  return value->get_bool();
}

constexpr std::array<std::string_view, 5> kAppleKeys = {
    "kelvoAppleTeamId", "kelvoApplicationCertificateSha256", "kelvoInstallerCertificateSha256",
    "kelvoNotarySubmissionId", "kelvoAppNotarySubmissionId"};

}  // namespace

bool valid_team_id(std::string_view text) {
  return text.size() == 10 &&
         std::ranges::all_of(text, [](char c) { return digit(c) || (c >= 'A' && c <= 'Z'); });
}

bool valid_lowercase_sha256(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, lower_hex);
}

bool valid_lowercase_guid(std::string_view text) {
  if (text.size() != 36) return false;
  bool nil = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (text[i] == '-')) return false;
    if (!hyphen_place) {
      if (!lower_hex(text[i])) return false;
      nil = nil && text[i] == '0';
    }
  }
  return !nil;
}

bool valid_reverse_dns(std::string_view text) {
  const auto labels = split_dots(text);
  if (labels.size() < 2 || labels.size() > 8) return false;
  return std::ranges::all_of(labels, [](std::string_view label) {
    return !label.empty() && (lower(label.front()) || digit(label.front())) &&
           std::ranges::all_of(label, [](char c) { return lower(c) || digit(c) || c == '-'; });
  });
}

bool valid_deb_package_name(std::string_view text) {
  if (text.size() < 2 || text.size() > 64) return false;
  if (!lower(text.front()) && !digit(text.front())) return false;
  return std::ranges::all_of(
      text, [](char c) { return lower(c) || digit(c) || c == '+' || c == '-' || c == '.'; });
}

bool valid_deb_version(std::string_view text) {
  if (text.empty() || text.size() > 64 || !digit(text.front())) return false;
  return std::ranges::all_of(text, [](char c) {
    return lower(c) || (c >= 'A' && c <= 'Z') || digit(c) || c == '+' || c == '-' || c == '.' ||
           c == '~';
  });
}

bool valid_msi_package_version(std::string_view text) {
  const auto fields = split_dots(text);
  return fields.size() == 3 && plain_number(fields[0], 3, 255) && plain_number(fields[1], 3, 255) &&
         plain_number(fields[2], 5, 65'535);
}

bool valid_macos_package_version(std::string_view text) {
  const auto fields = split_dots(text);
  return !fields.empty() && fields.size() <= 4 &&
         std::ranges::all_of(fields, [](std::string_view f) { return plain_number(f, 5, 99'999); });
}

std::expected<MacosPkgUpdateDescriptor, UpdateError> parse_macos_pkg_update_descriptor(
    const CustomMetadata& custom) {
  MacosPkgUpdateDescriptor out;
  std::string kind;
  if (auto r = read_strings(custom, {"kelvoArtifactKind"}, {&kind}, macos_invalid); !r) {
    return std::unexpected(r.error());
  }
  if (kind != "kelvo-macos-pkg/1")
    return std::unexpected(macos_invalid("artifact kind is unsupported"));
  if (auto r = read_strings(custom, {"kelvoPackageVersion"}, {&out.package_version}, macos_invalid);
      !r) {
    return std::unexpected(r.error());
  }
  if (!valid_macos_package_version(out.package_version)) {
    return std::unexpected(macos_invalid("package version is invalid"));
  }
  if (auto r = read_strings(custom, {"kelvoAgentVersion"}, {&out.agent_version}, macos_invalid);
      !r) {
    return std::unexpected(r.error());
  }
  if (!safe_agent_version(out.agent_version)) {
    return std::unexpected(macos_invalid("agent version is unsafe"));
  }
  const auto sequence = release_sequence_of(custom);
  if (!sequence) return std::unexpected(macos_invalid("release sequence is absent or invalid"));
  out.release_sequence = *sequence;
  std::string operating_system;
  if (auto r = read_strings(
          custom,
          {"kelvoOperatingSystem", "kelvoArchitecture", "kelvoSourceSha", "kelvoPackageIdentifier",
           "kelvoBundleIdentifier", "kelvoAgentCodeIdentifier", "kelvoPackageVerificationSha256"},
          {&operating_system, &out.architecture, &out.source_sha, &out.package_identifier,
           &out.bundle_identifier, &out.agent_code_identifier, &out.package_verification_sha256},
          macos_invalid);
      !r) {
    return std::unexpected(r.error());
  }
  if (operating_system != "macos" ||
      (out.architecture != "aarch64" && out.architecture != "x86_64") ||
      !valid_source_sha(out.source_sha) || !valid_reverse_dns(out.package_identifier) ||
      !valid_reverse_dns(out.bundle_identifier) || !valid_reverse_dns(out.agent_code_identifier) ||
      !valid_lowercase_sha256(out.package_verification_sha256)) {
    return std::unexpected(
        macos_invalid("platform, identifier, or verification identity is invalid"));
  }
  const auto signed_flag = flag_at(custom, "kelvoPackageSigned");
  if (!signed_flag) return std::unexpected(macos_invalid("signed flag is absent"));
  const auto present =
      std::ranges::count_if(kAppleKeys, [&](std::string_view key) { return custom.contains(key); });
  if (!*signed_flag) {
    if (present != 0) {
      return std::unexpected(macos_invalid("unsigned package must carry no Apple facts"));
    }
    return out;
  }
  if (present != 5) {
    return std::unexpected(macos_invalid("signed package must carry all five Apple facts"));
  }
  MacosPkgSigningFacts facts;
  if (auto r = read_strings(
          custom, {kAppleKeys[0], kAppleKeys[1], kAppleKeys[2], kAppleKeys[3], kAppleKeys[4]},
          {&facts.team_id, &facts.application_certificate_sha256,
           &facts.installer_certificate_sha256, &facts.notary_submission_id,
           &facts.app_notary_submission_id},
          macos_invalid);
      !r) {
    return std::unexpected(r.error());
  }
  if (!valid_team_id(facts.team_id) ||
      !valid_lowercase_sha256(facts.application_certificate_sha256) ||
      !valid_lowercase_sha256(facts.installer_certificate_sha256) ||
      !valid_lowercase_guid(facts.notary_submission_id) ||
      !valid_lowercase_guid(facts.app_notary_submission_id)) {
    return std::unexpected(macos_invalid("Apple facts are malformed"));
  }
  out.signing = std::move(facts);
  return out;
}

std::expected<PersonalPackageDescriptor, UpdateError> parse_personal_package_descriptor(
    const CustomMetadata& custom) {
  PersonalPackageDescriptor out;
  if (auto r = read_strings(custom, {"kelvoAgentVersion"}, {&out.agent_version}, personal_invalid);
      !r) {
    return std::unexpected(r.error());
  }
  if (!safe_agent_version(out.agent_version)) {
    return std::unexpected(personal_invalid("agent version is unsafe"));
  }
  const auto sequence = release_sequence_of(custom);
  if (!sequence) return std::unexpected(personal_invalid("release sequence is absent or invalid"));
  out.release_sequence = *sequence;
  if (auto r = read_strings(custom, {"kelvoOperatingSystem", "kelvoArchitecture", "kelvoSourceSha"},
                            {&out.operating_system, &out.architecture, &out.source_sha},
                            personal_invalid);
      !r) {
    return std::unexpected(r.error());
  }
  if (!valid_source_sha(out.source_sha)) {
    return std::unexpected(personal_invalid("source identity is invalid"));
  }
  std::string kind;
  if (auto r = read_strings(custom, {"kelvoPackageVersion", "kelvoArtifactKind"},
                            {&out.package_version, &kind}, personal_invalid);
      !r) {
    return std::unexpected(r.error());
  }
  if (kind == "kelvo-linux-deb/1") {
    if (out.operating_system != "linux" ||
        (out.architecture != "aarch64" && out.architecture != "x86_64")) {
      return std::unexpected(personal_invalid("the platform is not a Debian package's"));
    }
    if (!valid_deb_version(out.package_version)) {
      return std::unexpected(personal_invalid("package version is invalid"));
    }
    DebianPackage deb;
    if (auto r = read_strings(custom, {"kelvoDebPackageName", "kelvoDebArchitecture"},
                              {&deb.package_name, &deb.architecture}, personal_invalid);
        !r) {
      return std::unexpected(r.error());
    }
    const bool arch_pair = (deb.architecture == "amd64" && out.architecture == "x86_64") ||
                           (deb.architecture == "arm64" && out.architecture == "aarch64");
    if (!valid_deb_package_name(deb.package_name) || !arch_pair) {
      return std::unexpected(personal_invalid("package name or architecture is invalid"));
    }
    out.kind = std::move(deb);
    return out;
  }
  if (kind == "kelvo-windows-msi-unsigned/1") {
    if (out.operating_system != "windows" ||
        (out.architecture != "arm64" && out.architecture != "x86_64")) {
      return std::unexpected(personal_invalid("the platform is not an installer's"));
    }
    if (!valid_msi_package_version(out.package_version)) {
      return std::unexpected(personal_invalid("package version is invalid"));
    }
    WindowsMsiUnsigned msi;
    if (auto r = read_strings(custom, {"kelvoMsiProductCode", "kelvoMsiUpgradeCode"},
                              {&msi.product_code, &msi.upgrade_code}, personal_invalid);
        !r) {
      return std::unexpected(r.error());
    }
    if (!valid_lowercase_guid(msi.product_code) || !valid_lowercase_guid(msi.upgrade_code)) {
      return std::unexpected(personal_invalid("product or upgrade code is invalid"));
    }
    const auto authenticode = flag_at(custom, "kelvoAuthenticodeSigned");
    if (!authenticode) return std::unexpected(personal_invalid("required flag absent"));
    if (*authenticode) {
      return std::unexpected(personal_invalid("an unsigned installer's flags disagree"));
    }
    const auto smart_screen = flag_at(custom, "kelvoSmartScreenWillWarn");
    if (!smart_screen) return std::unexpected(personal_invalid("required flag absent"));
    if (!*smart_screen) {
      return std::unexpected(personal_invalid("an unsigned installer's flags disagree"));
    }
    out.kind = std::move(msi);
    return out;
  }
  return std::unexpected(personal_invalid("artifact kind is not a personal package"));
}

PersonalPackageCandidate personal_candidate(const SignedTargetFacts& facts,
                                            PersonalPackageDescriptor descriptor) {
  return PersonalPackageCandidate{
      facts.target_name,       std::move(descriptor),  facts.sha256,
      facts.timestamp_expires, facts.length,           facts.root_version,
      facts.targets_version,   facts.snapshot_version, facts.timestamp_version};
}

PersonalPackageCheck compare_personal_package(PersonalPackageCandidate candidate,
                                              const ReleaseIdentity& running) {
  const CandidateOrder order = order_against(candidate.descriptor.release_sequence,
                                             candidate.descriptor.source_sha, running);
  return PersonalPackageCheck{OrderedPackage{order, std::move(candidate)}};
}

std::string_view PersonalPackageCheck::code() const {
  if (const auto* ordered = std::get_if<OrderedPackage>(&value)) return order_code(ordered->order);
  return lane_verdict_code(std::get<LaneVerdict>(value));
}

std::optional<std::string> PersonalPackageCheck::cause() const {
  if (const auto* lane = std::get_if<LaneVerdict>(&value)) return lane_verdict_cause(*lane);
  return std::nullopt;
}

}  // namespace kelvo_agent_core::update
