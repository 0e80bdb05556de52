#include "agent/host/hardware_capabilities.hpp"

#include "agent/base/cli_environment.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/file_access.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace kelvo_agent::hardware {
namespace {

namespace protocol = kelvo_agent_core::protocol;
namespace runner = kelvo_agent_core::runner;
namespace text = kelvo_support::text;
namespace file_access = kelvo_support::file_access;
using kelvo_agent::Citizenship;

constexpr std::size_t kMaxOsLabel = 120;
constexpr std::size_t kMeminfoBytes = 64 * 1024;
constexpr std::size_t kOsReleaseBytes = 64 * 1024;

std::unexpected<CapabilityError> fail(CapabilityFault fault, std::string detail = {}) {
  return std::unexpected(CapabilityError{fault, std::move(detail)});
}

std::unexpected<CapabilityError> unreadable(CapabilityFault fault, int error) {
  return std::unexpected(CapabilityError{fault, {}, error});
}

// A system file as text, read through the links the system set up; the system's error when it
// could not be read, 0 when it was no bounded UTF-8 text.
std::expected<std::string, int> system_text(const std::filesystem::path& path,
                                            std::size_t max_bytes) {
  auto bytes =
      file_access::read_file(path, {.max_bytes = max_bytes, .links = file_access::Links::Follow});
  if (!bytes) return std::unexpected(bytes.error().sys_errno);
  if (!text::valid_utf8(*bytes)) return std::unexpected(0);
  return std::move(*bytes);
}

std::expected<std::uint64_t, CapabilityError> unsigned_value(std::string_view value) {
  const auto parsed = text::parse_unsigned_reason(value);
  if (!parsed) return fail(CapabilityFault::NumberUnparsable, std::string(parsed.error()));
  return *parsed;
}

std::string_view strip_quotes(std::string_view value) {
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  return value;
}

}  // namespace

bool CapabilityError::passing() const { return kelvo_support::passing_os_error(os_error); }

std::string CapabilityError::message() const {
  switch (fault) {
    case CapabilityFault::Parallelism:
      return detail;
    case CapabilityFault::TooManyCores:
      return "the available parallelism does not fit in 32 bits";
    case CapabilityFault::RequiredVariableAbsent:
      return "required environment variable is absent: " + detail;
    case CapabilityFault::NumberUnparsable:
      return detail;
    case CapabilityFault::MeminfoUnreadable:
      return "hardware memory probe could not read /proc/meminfo";
    case CapabilityFault::MemTotalMissing:
      return "hardware memory probe could not find MemTotal in /proc/meminfo";
    case CapabilityFault::MemTotalNotInteger:
      return "hardware probe returned a non-integer value from /proc/meminfo MemTotal";
    case CapabilityFault::MemoryZero:
      return "hardware memory probe reported zero bytes; set KELVO_MEMORY_BYTES to declare memory";
    case CapabilityFault::OsReleaseUnreadable:
      return "hardware OS probe could not read /etc/os-release";
    case CapabilityFault::OsIdentityMissing:
      return "hardware OS probe could not read an identity from /etc/os-release";
    case CapabilityFault::OsLabelUnusable:
      return "hardware OS probe returned an unusable version label; set KELVO_OS_VERSION to "
             "declare the version";
    case CapabilityFault::StateWithoutParent:
      return "the agent state path has no parent directory";
    case CapabilityFault::StorageUnreadable:
      return StorageFailure{StorageError::FilesystemUnreadable, detail}.message();
    case CapabilityFault::AcceleratorMemoryInvalid:
      return "KELVO_ACCELERATOR_MEMORY_BYTES must be a positive integer";
  }
  return {};
}

protocol::Architecture build_architecture() {
#if defined(__x86_64__)
  return protocol::Architecture::X86_64;
#elif defined(__aarch64__)
  return protocol::Architecture::Aarch64;
#else
#error "the capability vector names only x86_64 and aarch64"
#endif
}

CapabilitySensor::CapabilitySensor(SensingSources sources) : sources_(std::move(sources)) {}

std::optional<std::string> CapabilitySensor::variable(std::string_view name) const {
  return text_environment(name, sources_.environment);
}

std::expected<std::string, CapabilityError> CapabilitySensor::required(
    std::string_view name) const {
  auto value = variable(name);
  if (!value) return fail(CapabilityFault::RequiredVariableAbsent, std::string(name));
  return std::move(*value);
}

std::expected<std::uint64_t, CapabilityError> CapabilitySensor::resolve_memory(
    const std::optional<std::string>& override_text) const {
  if (override_text) return unsigned_value(*override_text);
  const auto meminfo = system_text(sources_.root / "proc/meminfo", kMeminfoBytes);
  if (!meminfo) return unreadable(CapabilityFault::MeminfoUnreadable, meminfo.error());
  constexpr std::string_view kKey = "MemTotal:";
  for (const std::string_view line : text::lines(*meminfo)) {
    if (!line.starts_with(kKey)) continue;
    std::string_view value = text::trim(line.substr(kKey.size()));
    while (value.ends_with("kB")) value.remove_suffix(2);
    const auto kibibytes = text::parse_unsigned(text::trim(value));
    if (!kibibytes) return fail(CapabilityFault::MemTotalNotInteger);
    const std::uint64_t bytes = text::saturating_mul(*kibibytes, 1024);
    if (bytes == 0) return fail(CapabilityFault::MemoryZero);
    return bytes;
  }
  return fail(CapabilityFault::MemTotalMissing);
}

std::expected<std::string, CapabilityError> CapabilitySensor::resolve_os_version(
    const std::optional<std::string>& override_text) const {
  if (override_text) return *override_text;
  // Most systems make /etc/os-release a link into /usr/lib.
  const auto release = system_text(sources_.root / "etc/os-release", kOsReleaseBytes);
  if (!release) return unreadable(CapabilityFault::OsReleaseUnreadable, release.error());
  std::optional<std::string_view> identity;
  std::optional<std::string_view> version;
  for (const std::string_view line : text::lines(*release)) {
    if (line.starts_with("ID=")) identity = strip_quotes(text::trim(line.substr(3)));
    if (line.starts_with("VERSION_ID=")) version = strip_quotes(text::trim(line.substr(11)));
  }
  if (!identity || identity->empty() || (version && version->empty())) {
    return fail(CapabilityFault::OsIdentityMissing);
  }
  std::string label(*identity);
  if (version) label += "-" + std::string(*version);
  if (label.empty() || text::scalar_count(label) > kMaxOsLabel) {
    return fail(CapabilityFault::OsLabelUnusable);
  }
  return label;
}

std::expected<std::uint64_t, CapabilityError> CapabilitySensor::resolve_storage(
    const std::optional<std::string>& override_text) const {
  if (override_text) return unsigned_value(*override_text);
  const auto state_path = required("KELVO_AGENT_STATE_PATH");
  if (!state_path) return std::unexpected(state_path.error());
  const std::filesystem::path state(*state_path);
  if (!state.has_relative_path()) return fail(CapabilityFault::StateWithoutParent);
  const auto free = probe_storage_available_bytes(state.parent_path().string());
  if (!free) return fail(CapabilityFault::StorageUnreadable, free.error().path);
  return *free;
}

std::expected<std::vector<protocol::Accelerator>, CapabilityError>
CapabilitySensor::declared_accelerators() const {
  const auto declared = variable("KELVO_ACCELERATOR_MEMORY_BYTES");
  if (!declared) return std::vector<protocol::Accelerator>{};
  const auto bytes = text::parse_unsigned(*declared);
  if (!bytes || *bytes == 0) return fail(CapabilityFault::AcceleratorMemoryInvalid);
  return std::vector<protocol::Accelerator>{
      {protocol::AcceleratorVendor::Other, "declared", *bytes, "declared", "declared"}};
}

std::expected<protocol::CapabilityVector, CapabilityError> CapabilitySensor::sense_capabilities(
    bool native_jobs_allowed, bool engine_serving_allowed, bool teaching, Citizenship citizenship,
    const std::optional<protocol::GuestProfile>& guest_profile) const {
  const auto parallelism = sources_.parallelism();
  if (!parallelism) {
    return fail(CapabilityFault::Parallelism, "the available parallelism could not be read");
  }
  if (*parallelism > UINT32_MAX) return fail(CapabilityFault::TooManyCores);

  protocol::CapabilityVector vector;
  vector.os = protocol::OperatingSystem::Linux;
  vector.architecture = build_architecture();
  vector.cpu_logical_cores = static_cast<std::uint32_t>(*parallelism);

  if (variable("KELVO_HARDWARE_SENSING_ENABLED") == "1") {
    auto os_version = resolve_os_version(variable("KELVO_OS_VERSION"));
    if (!os_version) return std::unexpected(os_version.error());
    const auto memory = resolve_memory(variable("KELVO_MEMORY_BYTES"));
    if (!memory) return std::unexpected(memory.error());
    const auto storage = resolve_storage(variable("KELVO_STORAGE_AVAILABLE_BYTES"));
    if (!storage) return std::unexpected(storage.error());
    vector.os_version = std::move(*os_version);
    vector.memory_bytes = *memory;
    vector.storage_available_bytes = *storage;
    vector.accelerators = sources_.commands.probe_accelerators();
  } else {
    auto os_version = required("KELVO_OS_VERSION");
    if (!os_version) return std::unexpected(os_version.error());
    const auto memory_text = required("KELVO_MEMORY_BYTES");
    if (!memory_text) return std::unexpected(memory_text.error());
    const auto memory = unsigned_value(*memory_text);
    if (!memory) return std::unexpected(memory.error());
    const auto storage_text = required("KELVO_STORAGE_AVAILABLE_BYTES");
    if (!storage_text) return std::unexpected(storage_text.error());
    const auto storage = unsigned_value(*storage_text);
    if (!storage) return std::unexpected(storage.error());
    auto accelerators = declared_accelerators();
    if (!accelerators) return std::unexpected(accelerators.error());
    vector.os_version = std::move(*os_version);
    vector.memory_bytes = *memory;
    vector.storage_available_bytes = *storage;
    vector.accelerators = std::move(*accelerators);
  }
  vector.runtimes = {protocol::RuntimeClass::NativeApproved};
  vector.certified_runner_digests = certified_runner_digests(
      native_jobs_allowed, engine_serving_allowed, teaching, citizenship, guest_profile);
  return vector;
}

std::vector<std::string> certified_runner_digests(
    bool native_jobs_allowed, bool engine_serving_allowed, bool teaching, Citizenship citizenship,
    const std::optional<protocol::GuestProfile>& guest_profile) {
  std::vector<std::string> digests;
  switch (citizenship) {
    case Citizenship::Home:
      digests.emplace_back(runner::built_in_runner_digest());
      digests.emplace_back(runner::wasm_batch_runner_digest());
      if (native_jobs_allowed) digests.emplace_back(runner::native_batch_runner_digest());
      if (engine_serving_allowed) digests.emplace_back(runner::llm_engine_generate_runner_digest());
      // The owner's consent to teach collections, which a collection grant looks for here; only
      // a build that runs collection shards offers it, or every shard would come back.
      if (teaching && runner::runs_in_this_build(runner::collection_embed_runner_digest())) {
        digests.emplace_back(runner::collection_embed_runner_digest());
      }
      break;
    case Citizenship::Guest:
      if (!guest_profile) break;
      if (guest_profile->tiers.wasm_batch) digests.emplace_back(runner::wasm_batch_runner_digest());
      if (native_jobs_allowed && guest_profile->tiers.native) {
        digests.emplace_back(runner::native_batch_runner_digest());
      }
      break;
    case Citizenship::Worker:
      digests.emplace_back(runner::wasm_batch_runner_digest());
      break;
  }
  return digests;
}

}  // namespace kelvo_agent::hardware
