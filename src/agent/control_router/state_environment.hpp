#pragma once

// Readers of the state and policy files the environment names, for the one-shot commands and the
// daemon's start-up; they sit above the stores they read.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent/base/membership.hpp"
#include "agent_core/protocol/enrollment.hpp"
#include "support/environment.hpp"

namespace kelvo_agent {

using kelvo_support::environment::EnvLookup;

// Whether a pool keyring exists in a state directory.
using KeyringProbe = std::function<bool(const std::filesystem::path& state_directory)>;
// The "present" flag of the keyring's status report.
bool pool_keyring_present(const std::filesystem::path& state_directory);

bool teach_from_environment(
    const EnvLookup& env = kelvo_support::environment::process_environment(),
    const KeyringProbe& keyring = pool_keyring_present);
bool native_jobs_from_environment(
    const EnvLookup& env = kelvo_support::environment::process_environment());
bool engine_serving_from_environment(
    const EnvLookup& env = kelvo_support::environment::process_environment());

// The citizenship of the state root named by KELVO_AGENT_STATE_PATH; home when there is no usable
// membership record.
kelvo_agent::Citizenship citizenship_from_state_environment(
    const EnvLookup& env = kelvo_support::environment::process_environment());
// The guest profile of that record, when it has one.
std::optional<kelvo_agent_core::protocol::GuestProfile> guest_profile_from_state_environment(
    const EnvLookup& env = kelvo_support::environment::process_environment());

// The custody label of KELVO_AGENT_STATE_PATH, taken as raw bytes.
std::string platform_credential_custody_status(
    const EnvLookup& env = kelvo_support::environment::process_environment());

}  // namespace kelvo_agent
