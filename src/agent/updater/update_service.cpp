#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "agent/base/build_info.hpp"
#include "agent/base/durable_write.hpp"
#include "agent/updater/updater.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"

namespace kelvo_agent::updater {

namespace update = kelvo_agent_core::update;
namespace file_access = kelvo_support::file_access;
using kelvo_support::environment::EnvLookup;

std::string_view launched_via_text(LaunchedVia via) {
  switch (via) {
    case LaunchedVia::Direct:
      return "direct";
    case LaunchedVia::Trampoline:
      return "trampoline";
    case LaunchedVia::Restart:
      return "restart";
    case LaunchedVia::Rollback:
      return "rollback";
  }
  return "direct";
}

LaunchedVia launched_via_from(std::optional<std::string> value) {
  if (value == "trampoline") return LaunchedVia::Trampoline;
  if (value == "restart") return LaunchedVia::Restart;
  if (value == "rollback") return LaunchedVia::Rollback;
  return LaunchedVia::Direct;
}

namespace {

// Unset, or not valid text: unset.
std::optional<std::string> text_variable(const EnvLookup& environment, std::string_view name) {
  auto value = environment(name);
  if (!value || !kelvo_support::text::valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The system's own text where there is one, as the update home's errors have always shown.
std::string failure_text(const file_access::FileFailure& failure) {
  if (failure.sys_errno != 0) return std::generic_category().message(failure.sys_errno);
  return file_access::describe(failure);
}

}  // namespace

RunningIdentity RunningIdentity::sense(const EnvLookup& environment) {
  RunningIdentity identity;
  identity.agent_version = std::string(build_info::kAgentVersion);
  identity.source_sha = std::string(build_info::source_sha());
  identity.release_sequence = build_info::kReleaseSequence;
  const auto executable = file_access::read_link("/proc/self/exe");
  const auto canonical =
      executable ? file_access::resolve(*executable) : std::unexpected(executable.error());
  identity.executable = canonical ? *canonical : fs::path("unknown");
  identity.launched_via = launched_via_from(text_variable(environment, kLaunchedViaVariable));
  return identity;
}

boost::json::object RunningIdentity::view() const {
  return {{"agentVersion", agent_version},
          {"releaseSequence", release_sequence},
          {"sourceSha", source_sha},
          {"executablePath", kelvo_support::text::decode_lossy(executable.string())},
          {"launchedVia", launched_via_text(launched_via)},
          {"codeIdentity", boost::json::object{{"kind", "tuf-only"}}}};
}

Layout Layout::at(const fs::path& home) {
  return {home, home / "metadata", home / "staging", home / "versions", home / "current"};
}

std::expected<deployment::DeploymentManager, std::string> Layout::manager(
    deployment::StepObserver observer, const EventSink& emit) const {
  auto made = deployment::DeploymentManager::create(
      deployment::DeploymentPaths{.versions = versions,
                                  .current = current,
                                  .root = home,
                                  .state = home / "deployment.json",
                                  .executable_name = "lumaveste-agent"},
      std::move(observer),
      [emit](const fs::path& path, const kelvo_support::private_file::Written& written) {
        report_durability(emit, path, written);
      });
  if (!made) return std::unexpected(made.error().message());
  return std::move(*made);
}

std::expected<fs::path, std::string> Layout::current_executable() const {
  auto canonical = file_access::resolve(current / "lumaveste-agent");
  if (!canonical) return std::unexpected("current executable: " + failure_text(canonical.error()));
  return std::move(*canonical);
}

fs::path resolve_home(const fs::path& state_directory, const EnvLookup& environment) {
  if (auto home = non_empty(environment("KELVO_UPDATE_HOME"))) return fs::path(*home);
  const fs::path parent = state_directory.parent_path();
  return (parent.empty() ? state_directory : parent) / "updates";
}

std::expected<void, std::string> ensure_directory(const fs::path& path, unsigned mode) {
  // Made with its missing parents when absent, and given `mode` either way; a link is no directory.
  auto made = file_access::make_directory(path, {.mode = static_cast<mode_t>(mode)});
  if (made) return {};
  if (made.error().kind == file_access::FileError::DirectoryNotReal) {
    return std::unexpected(path.string() + " is not a real directory");
  }
  return std::unexpected(failure_text(made.error()));
}

bool same_file(const fs::path& a, const fs::path& b) {
  const auto sa = file_access::status(a, file_access::Links::Follow);
  const auto sb = file_access::status(b, file_access::Links::Follow);
  return sa && sb && sa->identity == sb->identity;
}

std::expected<std::string, std::string> sha256_of(const fs::path& path) {
  auto digest = deployment::sha256_file(path);
  if (!digest)
    return std::unexpected(std::error_code(digest.error(), std::system_category()).message());
  return std::move(*digest);
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return kelvo_support::text::parse_unsigned(text);
}

std::uint64_t check_interval_from(const std::optional<std::string>& value) {
  const auto parsed = value ? unsigned_decimal(*value) : std::nullopt;
  if (!parsed) return 21'600;
  return std::clamp<std::uint64_t>(*parsed, 5, 604'800);
}

std::uint64_t stable_after_from(const std::optional<std::string>& value) {
  const auto parsed = value ? unsigned_decimal(*value) : std::nullopt;
  return parsed && *parsed != 0 ? *parsed : 120;
}

std::string ring_from(const std::optional<std::string>& value) {
  if (value == "pilot" || value == "stable" || value == "internal") return *value;
  return "pilot";
}

namespace {

struct InstalledBuild {
  std::optional<std::string> package_version;
  std::optional<std::uint64_t> release_sequence;
};

InstalledBuild read_build_info(const fs::path& path) {
  const auto text = kelvo_support::file_access::read_file(path, {.max_bytes = 65'536});
  if (!text) return {};
  boost::system::error_code error;
  auto value = boost::json::parse(*text, error);
  if (error || !value.is_object()) return {};
  InstalledBuild out;
  const auto& object = value.get_object();
  if (const auto* sequence = object.if_contains("releaseSequence")) {
    if (sequence->is_uint64()) out.release_sequence = sequence->get_uint64();
    if (sequence->is_int64() && sequence->get_int64() >= 0) {
      out.release_sequence = static_cast<std::uint64_t>(sequence->get_int64());
    }
  }
  if (!out.release_sequence) return {};
  if (const auto* version = object.if_contains("packageVersion"); version && version->is_string()) {
    out.package_version = std::string(version->get_string());
  }
  return out;
}

}  // namespace

UpdateService UpdateService::start(const fs::path& state_directory, UpdateOptions options) {
  UpdateService service(std::move(options));
  const EnvLookup& env = service.options_.environment;
  service.layout_ = Layout::at(resolve_home(state_directory, env));
  const Layout& layout = service.layout_;
  for (const fs::path* directory : {&layout.home, &layout.metadata, &layout.staging}) {
    if (auto made = ensure_directory(*directory, 0700); !made) {
      service.home_error_ = std::move(made.error());
      break;
    }
  }
  if (!service.home_error_) {
    if (auto made = ensure_directory(layout.versions, 0755); !made) {
      service.home_error_ = std::move(made.error());
    }
  }
  // What an install or a switch killed midway left in the tree, unless one runs now.
  if (!service.home_error_) {
    if (auto tree = layout.manager({}, service.options_.emit)) {
      (void)tree->sweep_install_temporaries();
    }
  }

  LaneConfig& lane = service.lane_;
  if (auto origin = non_empty(text_variable(env, "KELVO_UPDATE_ORIGIN"))) {
    auto parsed = update::parse_absolute_url(*origin);
    lane.origin = parsed ? std::expected<std::string, std::string>(std::move(*parsed))
                         : std::unexpected("KELVO_UPDATE_ORIGIN is not a URL: " + parsed.error());
  } else {
    lane.origin = std::unexpected(std::string("no update origin (KELVO_UPDATE_ORIGIN is unset)"));
  }
  std::optional<fs::path> root_path;
  if (auto path = non_empty(text_variable(env, "KELVO_UPDATE_TRUSTED_ROOT_PATH"))) {
    root_path = fs::path(*path);
  }
  auto anchor = update::resolve_trust_anchor(root_path, service.options_.installed_root);
  lane.trust_anchor = anchor ? std::expected<update::TrustAnchor, std::string>(std::move(*anchor))
                             : std::unexpected(anchor.error().message());
  lane.ring = ring_from(text_variable(env, "KELVO_UPDATE_RING"));
  lane.allow_insecure_loopback = text_variable(env, "KELVO_UPDATE_ALLOW_INSECURE_LOOPBACK") == "1";
  lane.check_interval_seconds =
      check_interval_from(text_variable(env, "KELVO_UPDATE_CHECK_INTERVAL_SECONDS"));
  lane.stable_after_seconds =
      stable_after_from(text_variable(env, "KELVO_UPDATE_STABLE_AFTER_SECONDS"));

  service.running_ =
      service.options_.running ? *service.options_.running : RunningIdentity::sense(env);
  if (auto loaded = read_state_file(layout.home / "updater-state.json");
      loaded && *loaded && (*loaded)->schema_version == kStateTag) {
    service.state_ = std::move(**loaded);
  }
  // An older executable that still runs beside a probation neither shows nor ends it.
  if (auto probation = read_probation_file(layout.home / "probation.json");
      probation && *probation && runs_probation_artifact(layout, service.running_, **probation)) {
    service.probation_ = std::move(*probation);
  }
  const InstalledBuild installed = read_build_info(service.options_.build_info);
  service.installed_release_sequence_ =
      installed.release_sequence.value_or(service.running_.release_sequence);
  service.installed_package_version_ = installed.package_version;

  const auto now = service.options_.clock();
  const auto first = std::min<std::uint64_t>(lane.check_interval_seconds, 60);
  service.next_check_at_ = kelvo_support::Timestamp::from_unix(
      now.unix_seconds() + static_cast<std::int64_t>(first), now.nanos());
  service.started_ = std::chrono::steady_clock::now();
  service.state_path_ = state_directory;
  service.refresh_tree();

  auto& app = service.state_.app_update;
  if (app.staged && app.staged->release_sequence <= service.installed_release_sequence_) {
    (void)file_access::remove_file(app.staged->path);
    service.emit("app-update-settled",
                 {{"packageVersion", app.staged->package_version},
                  {"releaseSequence", app.staged->release_sequence},
                  {"installedReleaseSequence", service.installed_release_sequence_}});
    app.staged.reset();
    app.last_outcome = OutcomeRecord{"installed", std::nullopt, now_text(service.options_.clock())};
    service.persist();
  }

  const auto via = launched_via_text(service.running_.launched_via);
  if (!lane.origin) {
    service.emit("update-unconfigured",
                 {{"cause", bounded(lane.origin.error())}, {"launchedVia", via}});
  } else if (!lane.trust_anchor) {
    service.emit("update-unconfigured",
                 {{"cause", bounded(lane.trust_anchor.error())}, {"launchedVia", via}});
  } else {
    service.emit(
        "update-service",
        {{"origin", *lane.origin},
         {"trustAnchorSource", lane.trust_anchor->source == update::TrustAnchorSource::InstalledFile
                                   ? "installed-file"
                                   : "env-path"},
         {"trustAnchorSha256", lane.trust_anchor->sha256},
         {"transport", *service.transport()},
         {"checkIntervalSeconds", lane.check_interval_seconds},
         {"developmentInterval", lane.check_interval_seconds < 300},
         {"launchedVia", via},
         {"probation", service.probation_.has_value()}});
  }
  return service;
}

std::optional<std::string> UpdateService::transport() const {
  if (!lane_.origin) return std::nullopt;
  // The parsed scheme, so that "HTTP://" is plain HTTP too; the host is not looked at.
  const auto parsed = boost::urls::parse_uri(*lane_.origin);
  const bool plain = parsed && parsed->scheme_id() == boost::urls::scheme::http;
  return plain ? "loopback-plaintext" : "https";
}

std::expected<update::UpdateClient, std::string> UpdateService::client() const {
  if (home_error_) return std::unexpected("updates home unusable: " + *home_error_);
  if (!lane_.origin) return std::unexpected(lane_.origin.error());
  if (!lane_.trust_anchor) return std::unexpected(lane_.trust_anchor.error());
  auto config = update::UpdateClientConfig::for_download_lane(
      *lane_.origin, lane_.trust_anchor->bytes, layout_.metadata, layout_.staging, 268'435'456,
      lane_.allow_insecure_loopback);
  if (!config) return std::unexpected(config.error().message());
  // The lane's trusted metadata reports a doubt as every other private store of the home does.
  auto client = update::UpdateClient::create(std::move(*config), nullptr,
                                             directory_doubt_reporter(options_.emit));
  if (!client) return std::unexpected(client.error().message());
  return std::move(*client);
}

void UpdateService::refresh_tree() {
  tree_active_.reset();
  tree_previous_.reset();
  auto manager = layout_.manager({}, options_.emit);
  if (!manager) return;
  if (!file_access::status(layout_.current, file_access::Links::Follow)) return;
  auto status = manager->status();
  if (!status) return;
  tree_active_ = boost::json::object{{"agentVersion", status->agent_version},
                                     {"releaseSequence", status->release_sequence},
                                     {"sha256", status->sha256}};
  if (status->previous_version) {
    boost::json::value sequence = nullptr;
    if (status->previous_release_sequence) sequence = *status->previous_release_sequence;
    tree_previous_ = boost::json::object{{"agentVersion", *status->previous_version},
                                         {"releaseSequence", sequence}};
  }
}

bool UpdateService::persist() {
  const fs::path path = layout_.home / "updater-state.json";
  auto written = write_state_file(path, state_);
  if (!written) {
    emit("update-state-unwritable", {{"error", bounded(written.error())}});
    return false;
  }
  report_durability(options_.emit, path, *written);
  return true;
}

void UpdateService::record_outcome(std::string code, std::optional<std::string> cause) {
  if (cause) cause = bounded(*cause);
  state_.last_outcome =
      OutcomeRecord{std::move(code), std::move(cause), now_text(options_.clock())};
}

void UpdateService::exec_failed(std::string_view message) {
  activity_ = "idle";
  record_outcome("exec_failed", std::string(message));
  persist();
}

std::expected<deployment::DeploymentManager, std::string> UpdateService::ensure_seeded() const {
  if (!deployment::lowercase_hex(running_.source_sha, 40)) {
    return std::unexpected(
        std::string("update_running_build_unidentified: the running daemon carries no source sha"));
  }
  auto manager = layout_.manager({}, options_.emit);
  if (!manager) return manager;
  if (!file_access::status(layout_.current, file_access::Links::Follow)) {
    if (auto seeded = seed("update-bootstrap-imported"); !seeded) {
      return std::unexpected(seeded.error());
    }
    return manager;
  }
  auto status = manager->status();
  if (!status) return std::unexpected(status.error().message());
  auto current = layout_.current_executable();
  if (!current) return std::unexpected(current.error());
  if (!same_file(*current, running_.executable) &&
      running_.release_sequence >= status->release_sequence) {
    auto digest = sha256_of(running_.executable);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != status->sha256) {
      if (auto seeded = seed("update-bootstrap-adopted"); !seeded) {
        return std::unexpected(seeded.error());
      }
    }
  }
  return manager;
}

std::expected<void, std::string> UpdateService::seed(std::string_view event) const {
  const fs::path directory =
      layout_.versions / (running_.agent_version + "-" + running_.source_sha.substr(0, 12));
  if (auto made = ensure_directory(directory, 0755); !made) return made;
  const fs::path executable = directory / "lumaveste-agent";
  if (!file_access::status(executable, file_access::Links::Follow)) {
    const fs::path copy = directory / ".lumaveste-agent.seed.tmp";
    (void)file_access::remove_file(copy);
    if (auto copied = deployment::copy_private_executable(running_.executable, copy); !copied) {
      return std::unexpected(std::error_code(copied.error(), std::system_category()).message());
    }
    if (auto moved = file_access::move(copy, executable); !moved) {
      return std::unexpected(failure_text(moved.error()));
    }
  }
  if (auto linked = file_access::replace_link(layout_.current, directory,
                                              {.temporary_name = ".current.seed.tmp"});
      !linked) {
    return std::unexpected(failure_text(linked.error()));
  }
  (void)file_access::remove_file(layout_.home / "deployment.json");
  auto manager = layout_.manager({}, options_.emit);
  if (!manager) return std::unexpected(manager.error());
  auto status = manager->status();
  if (!status) return std::unexpected("seed status: " + status.error().message());
  emit(event, {{"from", running_.executable.string()},
               {"into", executable.string()},
               {"agentVersion", status->agent_version},
               {"releaseSequence", status->release_sequence},
               {"sha256", status->sha256}});
  return {};
}

}  // namespace kelvo_agent::updater
