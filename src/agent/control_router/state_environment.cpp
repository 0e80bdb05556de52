#include "agent/control_router/state_environment.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "agent/base/cli_environment.hpp"
#include "agent/host/contribution.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent/membership/membership_record.hpp"
#include "agent/seal/seal_keyring.hpp"

namespace kelvo_agent {
namespace {

namespace fs = std::filesystem;

std::optional<kelvo_agent::contribution::ContributionPolicy> policy_from_environment(
    const EnvLookup& env) {
  const std::optional<std::string> path = text_environment("KELVO_CONTRIBUTION_POLICY_PATH", env);
  if (!path) return std::nullopt;
  auto policy = contribution::load_current_policy(*path);
  if (!policy) return std::nullopt;
  return std::move(*policy);
}

}  // namespace

namespace {

std::optional<membership::MembershipRecord> membership_of_state_root(const EnvLookup& env) {
  const std::optional<std::string> state = text_environment("KELVO_AGENT_STATE_PATH", env);
  if (!state) return std::nullopt;
  const fs::path state_root = fs::path(*state).parent_path();
  if (state_root.empty()) return std::nullopt;
  auto record = membership::load_membership(state_root);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

kelvo_agent::Citizenship citizenship_from_state_environment(const EnvLookup& env) {
  const auto record = membership_of_state_root(env);
  return record ? record->citizenship : kelvo_agent::Citizenship::Home;
}

std::optional<kelvo_agent_core::protocol::GuestProfile> guest_profile_from_state_environment(
    const EnvLookup& env) {
  auto record = membership_of_state_root(env);
  if (!record) return std::nullopt;
  return std::move(record->guest_profile);
}

std::string platform_credential_custody_status(const EnvLookup& env) {
  const std::optional<std::string> raw = env("KELVO_AGENT_STATE_PATH");
  return linux_state::custody_label(raw ? std::optional<fs::path>(*raw) : std::nullopt);
}

bool pool_keyring_present(const fs::path& state_directory) {
  const auto report = seal_keyring::status(state_directory);
  const auto* present = report.if_contains("present");
  return present != nullptr && present->is_bool() && present->as_bool();
}

bool teach_from_environment(const EnvLookup& env, const KeyringProbe& keyring) {
  if (!text_environment("KELVO_CONTRIBUTION_POLICY_PATH", env)) return false;
  const auto policy = policy_from_environment(env);
  const bool teach = policy && policy->teach == true;
  const std::optional<std::string> state = text_environment("KELVO_AGENT_STATE_PATH", env);
  if (!state) return false;
  const fs::path state_directory = fs::path(*state).parent_path();
  if (state_directory.empty() || !teach) return false;
  return keyring(state_directory);
}

bool native_jobs_from_environment(const EnvLookup& env) {
  const auto policy = policy_from_environment(env);
  return policy && policy->native_jobs == true;
}

bool engine_serving_from_environment(const EnvLookup& env) {
  const auto policy = policy_from_environment(env);
  return policy && policy->engine_serve == true && policy->engine_models == true;
}

}  // namespace kelvo_agent
