#include "agent/control_router/control_hardware_scan.hpp"

#include "agent/control/control_answers.hpp"
#include "agent/host/hardware.hpp"
#include "agent/host/hardware_capabilities.hpp"
#include "agent/membership/membership_record.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"

namespace kelvo_agent::control {
namespace {

namespace bj = boost::json;
using kelvo_support::environment::EnvLookup;

std::optional<std::string> unicode_variable(const EnvLookup& environment, std::string_view name) {
  auto value = environment(name);
  if (!value || !kelvo_support::text::valid_utf8(*value)) return std::nullopt;
  return value;
}

// A decimal unsigned 64-bit figure becomes a number; any other text is shown as it is.
bj::value declared_number(const EnvLookup& environment, std::string_view name) {
  const auto text = unicode_variable(environment, name);
  if (!text) return nullptr;
  if (const auto number = kelvo_support::text::parse_unsigned(*text)) return *number;
  return bj::value(*text);
}

bj::object declared(const EnvLookup& environment) {
  const auto os_version = unicode_variable(environment, "KELVO_OS_VERSION");
  return bj::object{
      {"hardwareSensingEnabled",
       kelvo_support::environment::switch_enabled("KELVO_HARDWARE_SENSING_ENABLED", environment)},
      {"osVersion", os_version ? bj::value(*os_version) : bj::value(nullptr)},
      {"memoryBytes", declared_number(environment, "KELVO_MEMORY_BYTES")},
      {"storageAvailableBytes", declared_number(environment, "KELVO_STORAGE_AVAILABLE_BYTES")}};
}

// Total size of the file system holding `directory`: the same saturating product as free space,
// over every block.
bj::value storage_total_bytes(const std::filesystem::path& directory) {
  if (directory.native().find('\0') != std::string::npos) return nullptr;
  const auto space = kelvo_support::file_access::free_space(directory);
  if (!space) return nullptr;
  return space->capacity;
}

template <class T>
bj::value or_null(const std::optional<T>& value) {
  return value ? bj::value(*value) : bj::value(nullptr);
}

}  // namespace

bj::object hardware_scan_response(const ControlState& state, bool native_jobs,
                                  bool engine_serving, bool teaching) {
  const hardware::SensingSources production;
  const hardware::SensingSources& sources = state.sensing() ? *state.sensing() : production;
  const std::string sensed_at = state.clock().utc().to_rfc3339();

  // An unreadable membership record only means that no guest profile narrows the runners.
  std::optional<kelvo_agent_core::protocol::GuestProfile> guest_profile;
  if (const auto record = membership::load_membership(state.state_dir()); record && *record) {
    guest_profile = (*record)->guest_profile;
  }
  const auto sensed = hardware::CapabilitySensor(sources).sense_capabilities(
      native_jobs, engine_serving, teaching, state.membership(), guest_profile);

  const hardware::HostProbe host(sources.root);
  const bj::object machine{
      {"cpuModel", or_null(host.probe_cpu_model())},
      {"memoryAvailableBytes", or_null(host.probe_memory_available_bytes())},
      {"storageTotalBytes", storage_total_bytes(state.state_dir())},
      {"storageDirectory", kelvo_support::text::decode_lossy(state.state_dir().native())},
      {"acceleratorsSchedulable", native_jobs}};

  const auto snapshot = state.snapshot();
  return ok_response(bj::object{
      {"sensedAt", sensed_at},
      {"capabilities", sensed ? json::to_value(*sensed) : bj::value(nullptr)},
      {"sensingError", sensed ? bj::value(nullptr) : bj::value(sensed.error().message())},
      {"declared", declared(sources.environment)},
      {"machine", machine},
      {"diskBenchmark", snapshot.disk_benchmark},
      {"hostBandwidth", snapshot.host_bandwidth},
      {"adoptedAtNextHeartbeat", true}});
}

}  // namespace kelvo_agent::control
