#include "agent/cli/release_lane_commands.hpp"

#include <boost/json/object.hpp>
#include <iostream>

#include "agent/base/cli_environment.hpp"
#include "agent/lanes/halt.hpp"
#include "agent/lanes/lane_documents.hpp"
#include "agent/lanes/package_update.hpp"
#include "agent/model_list/model_list.hpp"
#include "agent_core/update/update_client.hpp"
#include "support/json_value.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace kelvo_agent {
namespace {

namespace update = kelvo_agent_core::update;

Outcome finish(const lane_documents::CommandResult& result, std::ostream& out) {
  if (result.line) {
    out << *result.line << '\n';
    out.flush();
  }
  if (result.error) return std::unexpected(CommandError::message(*result.error));
  return {};
}

}  // namespace

Outcome stage_update(std::ostream& out, const kelvo_support::environment::EnvLookup& env) {
  constexpr std::array<std::string_view, 6> kRequired = {
      "KELVO_UPDATE_TRUSTED_ROOT_PATH", "KELVO_UPDATE_METADATA_URL", "KELVO_UPDATE_TARGETS_URL",
      "KELVO_UPDATE_METADATA_PATH",     "KELVO_UPDATE_STAGING_PATH", "KELVO_UPDATE_TARGET_NAME"};
  std::array<std::string, 6> values;
  for (std::size_t i = 0; i < kRequired.size(); ++i) {
    auto value = required_environment(kRequired.at(i), env);
    if (!value) return std::unexpected(std::move(value.error()));
    values.at(i) = std::move(*value);
  }
  const std::string limit_text =
      text_environment("KELVO_UPDATE_MAX_TARGET_BYTES", env).value_or("268435456");
  auto limit = kelvo_support::text::parse_unsigned_reason(limit_text);
  if (!limit) return std::unexpected(CommandError::message(std::string(limit.error())));
  auto root = read_trusted_root(values[0]);
  if (!root) return std::unexpected(std::move(root.error()));
  auto metadata_url = update::parse_absolute_url(values[1]);
  if (!metadata_url) return std::unexpected(CommandError::message(metadata_url.error()));
  auto targets_url = update::parse_absolute_url(values[2]);
  if (!targets_url) return std::unexpected(CommandError::message(targets_url.error()));
  update::UpdateClientConfig config{std::move(*root),
                                    std::move(*metadata_url),
                                    std::move(*targets_url),
                                    values[3],
                                    values[4],
                                    *limit,
                                    false};
  boost::json::array in_doubt;
  auto client = update::UpdateClient::create(
      std::move(config), nullptr, [&in_doubt](const std::filesystem::path& path, int sys_errno) {
        in_doubt.push_back(boost::json::object{{"path", path.string()},
                                               {"error", kelvo_support::os_error_text(sys_errno)}});
      });
  if (!client) return std::unexpected(CommandError::message(client.error().message()));
  auto staged = client->fetch_verified_target(values[5]);
  if (!staged) return std::unexpected(CommandError::message(staged.error().message()));
  boost::json::object record{{"installAttempted", false},
                             {"metadataVerified", true},
                             {"path", staged->path.string()},
                             {"rollbackAttempted", false},
                             {"sha256", staged->sha256},
                             {"sizeBytes", staged->size_bytes},
                             {"status", "staged"},
                             {"targetName", staged->target_name}};
  // The staged file is durable, but a crash may still undo what the load stored: the next load
  // would then measure the lane against older metadata.
  if (!in_doubt.empty()) record["metadataDurabilityInDoubt"] = std::move(in_doubt);
  out << kelvo_support::json::write_sorted(record) << '\n';
  out.flush();
  return {};
}

Outcome lane_document_command(const Invocation& invocation) {
  return finish(lane_documents::command(invocation.handed), std::cout);
}

Outcome halt_check_command(const Invocation& invocation) {
  return finish(halt::command(invocation.handed, invocation.agent_version), std::cout);
}

Outcome model_list_command(const Invocation& invocation) {
  return finish(model_list::command(invocation.handed), std::cout);
}

Outcome package_update_command(const Invocation& invocation) {
  return finish(package_update::command(invocation.handed), std::cout);
}

}  // namespace kelvo_agent
