#include "agent_core/update/update_error.hpp"

#include <array>

#include "support/text.hpp"
#include "tuf/client.hpp"

namespace kelvo_agent_core::update {
namespace {

struct Variant {
  std::string_view name;
  std::string_view message;  // "{}" stands for the payload
};

constexpr std::array<Variant, 22> kVariants = {{
    {"InvalidTrustedRoot", "trusted root metadata is empty or exceeds the 1 MiB client limit"},
    {"InvalidRepositoryUrl", "update repository URL is not permitted: {}"},
    {"InvalidStateDirectory", "update state path is not a private real directory: {}"},
    {"SharedStateDirectory", "metadata and staging directories must be different"},
    {"InvalidTargetLimit", "configured update target limit is invalid"},
    {"UnsafeTargetName", "unsafe update target name"},
    {"TargetNotFound", "update target is not present in signed metadata"},
    {"TargetTooLarge", "signed update target exceeds the local size policy"},
    {"InvalidAgentTargetMetadata", "signed agent-update metadata is invalid: {}"},
    {"AgentTargetPlatformMismatch", "signed agent-update target is for another platform"},
    {"InvalidWindowsMsiTargetMetadata", "signed Windows MSI-update metadata is invalid: {}"},
    {"WindowsMsiTargetPlatformMismatch",
     "signed Windows MSI-update target is for another platform"},
    {"InvalidLaneOrigin", "update lane origin is not permitted: {}"},
    {"InvalidMacosPkgTargetMetadata", "signed macOS package-update metadata is invalid: {}"},
    {"MacosPkgTargetPlatformMismatch",
     "signed macOS package-update target is for another platform"},
    {"InvalidPersonalPackageTargetMetadata", "signed personal-package metadata is invalid: {}"},
    {"PersonalPackageTargetPlatformMismatch",
     "signed personal-package target is for another platform"},
    {"PersonalPackageProductMismatch",
     "signed personal-package target replaces another product than this install"},
    {"TrustAnchorUnconfigured", "no update trust anchor is configured: {}"},
    {"InvalidTrustAnchorFile", "update trust anchor is not a bounded regular root document: {}"},
    {"Repository", "update repository verification failed: {}"},
    {"Io", "update staging I/O failed: {}"},
}};

const Variant& variant(UpdateErrorKind kind) {
  return kVariants.at(static_cast<std::size_t>(kind));
}

bool has_reason(UpdateErrorKind kind) {
  using enum UpdateErrorKind;
  return kind == InvalidRepositoryUrl || kind == InvalidAgentTargetMetadata ||
         kind == InvalidWindowsMsiTargetMetadata || kind == InvalidLaneOrigin ||
         kind == InvalidMacosPkgTargetMetadata || kind == InvalidPersonalPackageTargetMetadata ||
         kind == TrustAnchorUnconfigured;
}

bool has_path(UpdateErrorKind kind) {
  return kind == UpdateErrorKind::InvalidStateDirectory ||
         kind == UpdateErrorKind::InvalidTrustAnchorFile;
}

}  // namespace

UpdateError UpdateError::reason(UpdateErrorKind kind, std::string_view fixed_reason) {
  UpdateError error(kind);
  error.reason_ = std::string(fixed_reason);
  return error;
}

UpdateError UpdateError::path(UpdateErrorKind kind, std::filesystem::path path) {
  UpdateError error(kind);
  error.path_ = std::move(path);
  return error;
}

UpdateError UpdateError::repository(kelvo_tuf::Error tuf) {
  UpdateError error(UpdateErrorKind::Repository);
  error.tuf_ = std::move(tuf);
  return error;
}

UpdateError UpdateError::io(std::error_code code) {
  UpdateError error(UpdateErrorKind::Io);
  error.io_ = code;
  return error;
}

std::string UpdateError::message() const {
  const std::string_view text = variant(kind_).message;
  const auto hole = text.find("{}");
  if (hole == std::string_view::npos) return std::string(text);
  std::string payload;
  if (has_reason(kind_)) {
    payload = reason_;
  } else if (has_path(kind_)) {
    payload = path_.string();
  } else if (kind_ == UpdateErrorKind::Repository) {
    payload = tuf_.to_string();
  } else {
    payload = io_.message();
  }
  return std::string(text.substr(0, hole)) + payload + std::string(text.substr(hole + 2));
}

std::string UpdateError::debug() const {
  std::string out(variant(kind_).name);
  if (has_reason(kind_)) {
    out += "(" + kelvo_support::text::debug_quoted(reason_) + ")";
  } else if (has_path(kind_)) {
    out += "(" + kelvo_support::text::debug_quoted(path_.string()) + ")";
  } else if (kind_ == UpdateErrorKind::Repository) {
    out += "(" + kelvo_support::text::debug_quoted(tuf_.to_string()) + ")";
  } else if (kind_ == UpdateErrorKind::Io) {
    out += "(Os { code: " + std::to_string(io_.value()) +
           ", message: " + kelvo_support::text::debug_quoted(io_.message()) + " })";
  }
  return out;
}

std::string_view debug_name(UpdateErrorKind kind) { return variant(kind).name; }

std::string bounded_cause(std::string_view text) {
  return kelvo_support::text::first_chars(text, 240);
}

void add_stored_root_remedy(boost::json::object& fields, std::string_view cause) {
  if (auto remedy = kelvo_tuf::stored_root_remedy(cause)) fields["remedy"] = *remedy;
}

}  // namespace kelvo_agent_core::update
