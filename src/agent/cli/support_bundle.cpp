#include "agent/cli/support_bundle.hpp"

#include <boost/json.hpp>
#include <cerrno>
#include <iostream>
#include <span>
#include <system_error>

#include "agent/base/cli_environment.hpp"
#include "agent/cli/diagnostics_command.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"
#include "support/private_file.hpp"
#include "support/time.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::string os_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool contains_identifiers(const bj::value& report) {
  const auto& object = report.as_object();
  return object.at("identity").at("status") == "enrolled-state-present" ||
         object.at("work").at("status") == "pending";
}

std::optional<fs::path> text_path(std::string_view name,
                                  const kelvo_support::environment::EnvLookup& env) {
  if (auto value = text_environment(name, env)) return fs::path(*value);
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> bundle_bytes(std::string text) {
  if (text.size() >= kSupportBundleMaxBytes) {
    kelvo_support::wipe_string(text);
    return std::unexpected("support bundle exceeds 64 KiB");
  }
  text += '\n';
  return text;
}

std::expected<void, std::string> write_support_bundle_file(const fs::path& path,
                                                           std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || path.filename().empty()) {
    return std::unexpected("support bundle requires an explicit parent directory");
  }
  const auto seen = kelvo_support::file_access::status(parent);
  if (!seen)
    return std::unexpected(os_text(seen.error().sys_errno != 0 ? seen.error().sys_errno : EIO));
  if (seen->kind != kelvo_support::file_access::Kind::Directory || (seen->mode & 0077) != 0) {
    return std::unexpected("support bundle directory must be a private real directory");
  }
  // Made whole in an unnamed file and linked in under the name only while it is free, so an
  // existing file stays untouched and a failure leaves no part of a bundle behind. Once it has
  // its name it is written; a failed directory sync after that cannot take it back.
  auto made = kelvo_support::private_file::create_once(path, bytes);
  if (!made)
    return std::unexpected(os_text(made.error().sys_errno != 0 ? made.error().sys_errno : EIO));
  return {};
}

Outcome support_bundle(const kelvo_support::environment::EnvLookup& env, std::ostream& out) {
  auto path_text = required_environment("KELVO_SUPPORT_BUNDLE_PATH", env);
  if (!path_text) return std::unexpected(std::move(path_text.error()));
  auto confirm = required_environment("KELVO_SUPPORT_BUNDLE_CONFIRM_PATH", env);
  if (!confirm) return std::unexpected(std::move(confirm.error()));
  const bool allowed = env("KELVO_ALLOW_SUPPORT_BUNDLE") == "1";
  const auto state_path = text_path("KELVO_AGENT_STATE_PATH", env);
  const auto journal_path = text_path("KELVO_AGENT_JOURNAL_PATH", env);
  const auto now = kelvo_support::Timestamp::now();
  if (!allowed) {
    return std::unexpected(
        CommandError::message("support bundle requires KELVO_ALLOW_SUPPORT_BUNDLE=1"));
  }
  const fs::path path(*path_text);
  if (!path.is_absolute()) {
    return std::unexpected(CommandError::message("support bundle output path must be absolute"));
  }
  if (*confirm != *path_text) {
    return std::unexpected(CommandError::message(
        "support bundle output confirmation does not match the exact path"));
  }
  auto report = diagnostics_report(journal_path, state_path);
  const bool identifiers = contains_identifiers(report);
  const auto present = [&](std::string_view name) { return env(name).has_value(); };
  const bj::object bundle{
      {"collectionBoundary", bj::object{{"containsTenantOrWorkIdentifiers", identifiers},
                                        {"credentialIncluded", false},
                                        {"customerConfidential", true},
                                        {"environmentValuesIncluded", false},
                                        {"hostContentInspected", false},
                                        {"logsIncluded", false},
                                        {"networkProbePerformed", false},
                                        {"reviewBeforeTransferRequired", true},
                                        {"workloadContentIncluded", false}}},
      {"configurationPresence",
       bj::object{{"controlPlaneUrl", present("KELVO_CONTROL_PLANE_URL")},
                  {"customTlsCa", present("KELVO_TLS_CA_PATH")},
                  {"updateMetadataUrl", present("KELVO_UPDATE_METADATA_URL")},
                  {"updateTargetsUrl", present("KELVO_UPDATE_TARGETS_URL")},
                  {"updateTrustedRoot", present("KELVO_UPDATE_TRUSTED_ROOT_PATH")}}},
      {"diagnostics", std::move(report)},
      {"generatedAt", now.to_utc().to_rfc3339()},
      {"product", "kelvo-agent"},
      {"schemaVersion", "kelvo.agent-support-bundle/1"}};
  auto sealed = bundle_bytes(kelvo_support::json::write_indented(bundle, true));
  if (!sealed) return std::unexpected(CommandError::message(std::move(sealed.error())));
  std::string bytes = std::move(*sealed);
  const auto digest = kelvo_support::crypto::sha256(std::span(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  const auto size = bytes.size();
  auto written = write_support_bundle_file(path, bytes);
  kelvo_support::wipe_string(bytes);
  if (!written) return std::unexpected(CommandError::message(std::move(written.error())));
  out << kelvo_support::json::write_sorted(
             bj::object{{"credentialIncluded", false},
                        {"hostContentInspected", false},
                        {"logsIncluded", false},
                        {"path", *path_text},
                        {"reviewBeforeTransferRequired", true},
                        {"sha256", kelvo_support::sha256_digest_text(digest)},
                        {"sizeBytes", size},
                        {"status", "support-bundle-created"}})
      << '\n';
  return {};
}

Outcome support_bundle_command(const Invocation&) {
  return support_bundle(kelvo_support::environment::process_environment(), std::cout);
}

}  // namespace kelvo_agent
