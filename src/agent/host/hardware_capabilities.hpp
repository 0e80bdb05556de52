#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/membership.hpp"
#include "agent/host/hardware.hpp"
#include "agent/host/hardware_commands.hpp"
#include "agent_core/protocol/enrollment.hpp"
#include "agent_core/protocol/heartbeat.hpp"
#include "support/environment.hpp"

// The capability vector the node advertises, sensed from the host or declared by the owner.
namespace kelvo_agent::hardware {

enum class CapabilityFault {
  Parallelism,
  TooManyCores,
  RequiredVariableAbsent,
  NumberUnparsable,
  MeminfoUnreadable,
  MemTotalMissing,
  MemTotalNotInteger,
  MemoryZero,
  OsReleaseUnreadable,
  OsIdentityMissing,
  OsLabelUnusable,
  StateWithoutParent,
  StorageUnreadable,
  AcceleratorMemoryInvalid,
};

struct CapabilityError {
  CapabilityFault fault;
  std::string detail;  // the variable, the parse reason, the path or the system error
  // The system's error when a file could not be read, else 0.
  int os_error = 0;

  std::string message() const;
  // A shortage of descriptors or memory while reading: a later try may succeed.
  bool passing() const;
};

// Everything sensing reads, with production defaults.
struct SensingSources {
  kelvo_support::environment::EnvLookup environment =
      kelvo_support::environment::process_environment();
  std::filesystem::path root = "/";  // /proc/meminfo and /etc/os-release are read beneath it
  CommandProbe commands{};
  std::function<std::optional<std::uint64_t>()> parallelism = &available_parallelism;
};

class CapabilitySensor {
 public:
  explicit CapabilitySensor(SensingSources sources = {});

  // `teaching`: the owner's teach switch with a pool keyring present beside the state file.
  std::expected<kelvo_agent_core::protocol::CapabilityVector, CapabilityError> sense_capabilities(
      bool native_jobs_allowed, bool engine_serving_allowed, bool teaching,
      kelvo_agent::Citizenship citizenship,
      const std::optional<kelvo_agent_core::protocol::GuestProfile>& guest_profile) const;

  std::expected<std::uint64_t, CapabilityError> resolve_memory(
      const std::optional<std::string>& override_text) const;
  std::expected<std::string, CapabilityError> resolve_os_version(
      const std::optional<std::string>& override_text) const;
  std::expected<std::uint64_t, CapabilityError> resolve_storage(
      const std::optional<std::string>& override_text) const;
  std::expected<std::vector<kelvo_agent_core::protocol::Accelerator>, CapabilityError>
  declared_accelerators() const;

 private:
  std::optional<std::string> variable(std::string_view name) const;
  std::expected<std::string, CapabilityError> required(std::string_view name) const;

  SensingSources sources_;
};

// The expected digests of the runners this node will run, in advertising order.
std::vector<std::string> certified_runner_digests(
    bool native_jobs_allowed, bool engine_serving_allowed, bool teaching,
    kelvo_agent::Citizenship citizenship,
    const std::optional<kelvo_agent_core::protocol::GuestProfile>& guest_profile);

// The architecture this program was built for.
kelvo_agent_core::protocol::Architecture build_architecture();

}  // namespace kelvo_agent::hardware
