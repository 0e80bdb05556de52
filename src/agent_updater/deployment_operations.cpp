#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "agent_updater/deployment.hpp"
#include "support/file_access.hpp"
#include "support/process_start.hpp"
#include "support/unique_fd.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_updater::deployment {

using kelvo_support::UniqueFd;
namespace file_access = kelvo_support::file_access;

namespace {

constexpr auto kHealthLimit = std::chrono::seconds(10);
constexpr int kBusyRetries = 20;

DeploymentError plain(DeploymentErrorKind kind) {
  DeploymentError error;
  error.kind = kind;
  return error;
}

bool same_components(const fs::path& a, const fs::path& b) { return std::ranges::equal(a, b); }

// One start of `<executable> status`: no environment, input and error on the null device,
// output into `output_fd`, in a group of its own that goes with it at the time limit.
std::expected<pid_t, int> spawn_status(const fs::path& executable, int output_fd) {
  namespace process_start = kelvo_support::process_start;
  const std::string program = executable.string();
  return process_start::start({.program = program,
                               .arguments = {program, "status"},
                               .environment = std::vector<std::string>{},
                               .output = output_fd,
                               .group = process_start::Group::Own});
}

// The child's status, or none when it is still running at the deadline.
std::expected<std::optional<int>, int> wait_until(pid_t pid,
                                                  std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return std::optional<int>(status);
    if (done < 0 && errno != EINTR) return std::unexpected(errno);
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>{};
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

std::expected<HealthIdentity, DeploymentError> DeploymentManager::health_identity(
    const fs::path& executable) const {
  step("health-check");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(io_error(errno));
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  // Room for one byte past the limit, so an oversized answer is told apart at once rather
  // than by a child blocked on a full pipe until the time limit.
  (void)::fcntl(write_end.get(), F_SETPIPE_SZ, 131'072);
  std::expected<pid_t, int> spawned;
  for (int attempt = 0;; ++attempt) {
    spawned = spawn_status(executable, write_end.get());
    if (spawned || spawned.error() != ETXTBSY || attempt >= kBusyRetries) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!spawned) return std::unexpected(io_error(spawned.error()));
  write_end.reset();
  const pid_t pid = *spawned;
  auto waited = wait_until(pid, std::chrono::steady_clock::now() + kHealthLimit);
  if (!waited) return std::unexpected(io_error(waited.error()));
  if (!*waited) {
    ::kill(-pid, SIGKILL);
    if (::kill(pid, SIGKILL) != 0) return std::unexpected(io_error(errno));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(io_error(errno));
    }
    return std::unexpected(plain(DeploymentErrorKind::HealthCheckFailed));
  }
  const int status = **waited;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(plain(DeploymentErrorKind::HealthCheckFailed));
  }
  std::string output;
  std::array<char, 16'384> buffer{};
  while (output.size() <= kMaxHealthOutput) {
    const std::size_t want = std::min(buffer.size(), kMaxHealthOutput + 1 - output.size());
    const ssize_t got = ::read(read_end.get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (got == 0) break;
    output.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (output.size() > kMaxHealthOutput) {
    return std::unexpected(plain(DeploymentErrorKind::HealthCheckFailed));
  }
  auto identity = kelvo_support::json::read<HealthIdentity>(output);
  if (!identity) {
    DeploymentError error;
    error.kind = DeploymentErrorKind::InvalidHealthOutput;
    error.detail = identity.error().to_string();
    return std::unexpected(std::move(error));
  }
  if (identity->product != "kelvo-agent") {
    return std::unexpected(plain(DeploymentErrorKind::HealthCheckFailed));
  }
  return std::move(*identity);
}

std::expected<void, DeploymentError> DeploymentManager::check_health(
    const DeployedArtifact& artifact) const {
  auto identity = health_identity(artifact.path);
  if (!identity) return std::unexpected(identity.error());
  if (identity->agent_version != artifact.agent_version ||
      identity->release_sequence != artifact.release_sequence ||
      identity->source_sha != artifact.source_sha) {
    return std::unexpected(plain(DeploymentErrorKind::HealthCheckFailed));
  }
  return {};
}

std::expected<DeploymentState, DeploymentError> DeploymentManager::bootstrap_state() const {
  auto target = current_target();
  if (!target) return std::unexpected(target.error());
  auto identity = health_identity(*target);
  if (!identity) return std::unexpected(identity.error());
  auto digest = sha256_file(*target);
  if (!digest) return std::unexpected(io_error(digest.error()));
  DeployedArtifact artifact{.agent_version = identity->agent_version,
                            .release_sequence = identity->release_sequence,
                            .source_sha = identity->source_sha,
                            .sha256 = *digest,
                            .path = target->string()};
  if (auto valid = validate_artifact(artifact, paths_.versions, owner_uid_, paths_.executable_name);
      !valid) {
    return std::unexpected(valid.error());
  }
  DeploymentState state{.schema_version = std::string(kStateTag),
                        .phase = DeploymentPhase::Stable,
                        .active = std::move(artifact),
                        .previous = std::nullopt,
                        .pending = std::nullopt};
  if (auto stored = store_state(state); !stored) return std::unexpected(stored.error());
  return state;
}

std::expected<DeploymentState, DeploymentError> DeploymentManager::recover_state(
    DeploymentState state) const {
  if (auto valid = validate_state(state, paths_.versions, owner_uid_, paths_.executable_name);
      !valid) {
    return std::unexpected(valid.error());
  }
  if (state.phase == DeploymentPhase::Stable) {
    if (auto current = require_current(state.active.path); !current) {
      return std::unexpected(current.error());
    }
    if (auto healthy = check_health(state.active); !healthy) {
      return std::unexpected(healthy.error());
    }
    return state;
  }
  if (!state.pending) return std::unexpected(plain(DeploymentErrorKind::StateInvalid));
  auto target = current_target();
  if (!target) return std::unexpected(target.error());
  if (same_components(*target, state.pending->path)) {
    if (check_health(*state.pending)) {
      state.previous = std::move(state.active);
      state.active = std::move(*state.pending);
    } else {
      if (auto back = switch_current(state.active.path); !back) {
        return std::unexpected(back.error());
      }
      if (auto healthy = check_health(state.active); !healthy) {
        return std::unexpected(healthy.error());
      }
    }
  } else if (same_components(*target, state.active.path)) {
    if (auto healthy = check_health(state.active); !healthy) {
      return std::unexpected(healthy.error());
    }
  } else {
    return std::unexpected(plain(DeploymentErrorKind::CurrentMismatch));
  }
  state.phase = DeploymentPhase::Stable;
  state.pending.reset();
  if (auto stored = store_state(state); !stored) return std::unexpected(stored.error());
  return state;
}

std::expected<DeploymentState, DeploymentError> DeploymentManager::switch_protocol(
    DeploymentState state, const DeployedArtifact& target, bool check_first) const {
  if (check_first) {
    if (auto healthy = check_health(target); !healthy) return std::unexpected(healthy.error());
  }
  state.phase = DeploymentPhase::Activating;
  state.pending = target;
  if (auto stored = store_state(state); !stored) return std::unexpected(stored.error());
  if (auto switched = switch_current(target.path); !switched) {
    return std::unexpected(switched.error());
  }
  if (check_health(target)) {
    state.previous = std::move(state.active);
    state.active = target;
    state.pending.reset();
    state.phase = DeploymentPhase::Stable;
    if (auto stored = store_state(state); !stored) return std::unexpected(stored.error());
    return state;
  }
  if (auto back = switch_current(state.active.path); !back) return std::unexpected(back.error());
  if (auto healthy = check_health(state.active); !healthy) {
    return std::unexpected(healthy.error());
  }
  state.phase = DeploymentPhase::Stable;
  state.pending.reset();
  if (auto stored = store_state(state); !stored) return std::unexpected(stored.error());
  return std::unexpected(plain(DeploymentErrorKind::HealthCheckFailed));
}

namespace {

bool staged_facts_hold(const StagedArtifact& staged) {
  const std::string_view version = staged.agent_version;
  const bool version_ok = !version.empty() && version.size() <= 120 &&
                          std::isalnum(static_cast<unsigned char>(version.front())) != 0 &&
                          std::ranges::all_of(version, [](char c) {
                            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' ||
                                   c == '-' || c == '.' || c == '_';
                          });
  return version_ok && staged.release_sequence <= kMaxReleaseSequence &&
         lowercase_hex(staged.source_sha, 40) && staged.os == "linux" && staged.arch == "x86_64";
}

}  // namespace

std::expected<DeployedArtifact, DeploymentError> DeploymentManager::install(
    const StagedArtifact& staged) const {
  // Checked and hashed through one descriptor, so the file whose digest counts is the file that
  // passed the checks. A larger file than the signed size is refused before it is read.
  const uid_t owners[] = {owner_uid_};
  auto staged_file = file_access::open_to_read(
      staged.path, {.max_bytes = staged.size_bytes, .owners = owners, .private_mode = true});
  if (!staged_file) {
    if (file_access::refused(staged_file.error())) {
      return std::unexpected(plain(DeploymentErrorKind::StagedMismatch));
    }
    return std::unexpected(io_error(staged_file.error().sys_errno));
  }
  if (staged_file->status.size != staged.size_bytes) {
    return std::unexpected(plain(DeploymentErrorKind::StagedMismatch));
  }
  auto staged_digest = sha256_from(staged_file->fd.get());
  if (!staged_digest) return std::unexpected(io_error(staged_digest.error()));
  if (*staged_digest != staged.sha256) {
    return std::unexpected(plain(DeploymentErrorKind::StagedMismatch));
  }
  const fs::path directory =
      paths_.versions / (staged.agent_version + "-" + staged.source_sha.substr(0, 12));
  if (!file_access::status(directory, file_access::Links::Follow)) {
    auto made = file_access::make_directory(directory,
                                            {.mode = 0755, .parents = false, .sync_parent = true});
    if (!made) {
      // Something other than a directory took the name in the meantime: the tree's fault.
      if (made.error().sys_errno == 0) return std::unexpected(unsafe_path(directory));
      return std::unexpected(io_error(made.error().sys_errno));
    }
  }
  if (auto valid = validate_directory(directory); !valid) return std::unexpected(valid.error());
  auto directory_status = file_access::status(directory);
  if (!directory_status) return std::unexpected(io_error(directory_status.error().sys_errno));
  if (directory_status->owner != owner_uid_) return std::unexpected(unsafe_path(directory));

  const fs::path executable = directory / paths_.executable_name;
  if (file_access::status(executable, file_access::Links::Follow)) {
    auto digest = sha256_file(executable);
    if (!digest) return std::unexpected(io_error(digest.error()));
    if (*digest != staged.sha256) {
      return std::unexpected(plain(DeploymentErrorKind::StagedMismatch));
    }
  } else {
    const fs::path temporary =
        directory / ("." + paths_.executable_name + "." +
                     kelvo_support::Uuid::generate_v4().to_string() + ".tmp");
    auto copied = copy_private_executable(staged.path, temporary);
    if (copied) copied = install_staged(temporary, executable);
    if (!copied) {
      (void)file_access::remove_file(temporary);
      return std::unexpected(io_error(copied.error()));
    }
    step("installed");
  }
  auto canonical = file_access::resolve(executable);
  if (!canonical) return std::unexpected(io_error(canonical.error().sys_errno));
  DeployedArtifact artifact{.agent_version = staged.agent_version,
                            .release_sequence = staged.release_sequence,
                            .source_sha = staged.source_sha,
                            .sha256 = staged.sha256,
                            .path = canonical->string()};
  if (auto valid = validate_artifact(artifact, paths_.versions, owner_uid_, paths_.executable_name);
      !valid) {
    return std::unexpected(valid.error());
  }
  return artifact;
}

std::expected<DeploymentReceipt, DeploymentError> DeploymentManager::apply(
    const StagedArtifact& staged) const {
  auto lock = acquire_lock();
  if (!lock) return std::unexpected(lock.error());
  auto loaded = load_state();
  if (!loaded) return std::unexpected(loaded.error());
  auto settled = *loaded ? recover_state(std::move(**loaded)) : bootstrap_state();
  if (!settled) return std::unexpected(settled.error());
  const DeployedArtifact& active = settled->active;
  if (staged.sha256 == active.sha256 && staged.agent_version == active.agent_version &&
      staged.release_sequence == active.release_sequence &&
      staged.source_sha == active.source_sha) {
    return receipt("already_active", *settled, false);
  }
  if (staged.release_sequence <= active.release_sequence) {
    DeploymentError error;
    error.kind = DeploymentErrorKind::SequenceNotAdvancing;
    error.candidate_sequence = staged.release_sequence;
    error.active_sequence = active.release_sequence;
    return std::unexpected(std::move(error));
  }
  if (!staged_facts_hold(staged)) {
    return std::unexpected(plain(DeploymentErrorKind::StagedMismatch));
  }
  auto artifact = install(staged);
  if (!artifact) return std::unexpected(artifact.error());
  auto switched = switch_protocol(std::move(*settled), *artifact, true);
  if (!switched) return std::unexpected(switched.error());
  return receipt("activated", *switched, true);
}

std::expected<DeploymentReceipt, DeploymentError> DeploymentManager::status() const {
  auto lock = acquire_lock();
  if (!lock) return std::unexpected(lock.error());
  auto loaded = load_state();
  if (!loaded) return std::unexpected(loaded.error());
  bool changed = false;
  DeploymentState state;
  if (!*loaded) {
    auto made = bootstrap_state();
    if (!made) return std::unexpected(made.error());
    state = std::move(*made);
    changed = true;
  } else if ((*loaded)->phase == DeploymentPhase::Activating || (*loaded)->pending) {
    // A switch stopped part-way is settled here too: otherwise every later operation that
    // asks for the status first would find the tree unusable until a manual repair.
    auto recovered = recover_state(std::move(**loaded));
    if (!recovered) return std::unexpected(recovered.error());
    state = std::move(*recovered);
    changed = true;
  } else {
    state = std::move(**loaded);
  }
  if (auto current = require_current(state.active.path); !current) {
    return std::unexpected(current.error());
  }
  return receipt("stable", state, changed);
}

std::expected<DeploymentReceipt, DeploymentError> DeploymentManager::rollback() const {
  auto lock = acquire_lock();
  if (!lock) return std::unexpected(lock.error());
  auto loaded = load_state();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(plain(DeploymentErrorKind::StateAbsent));
  auto settled = recover_state(std::move(**loaded));
  if (!settled) return std::unexpected(settled.error());
  if (!settled->previous) return std::unexpected(plain(DeploymentErrorKind::NoPrevious));
  const DeployedArtifact target = *settled->previous;
  auto switched = switch_protocol(std::move(*settled), target, true);
  if (!switched) return std::unexpected(switched.error());
  return receipt("rolled_back", *switched, true);
}

}  // namespace kelvo_agent_updater::deployment
