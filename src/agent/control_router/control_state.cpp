#include "agent/control/control.hpp"

#include <algorithm>
#include <iostream>

#include "agent/app_operations/app_operation_authority.hpp"
#include "agent/app_operations/app_operation_store.hpp"

#include "agent/apps/apps.hpp"
#include "agent/base/daemon_receipt.hpp"
#include "agent/seal/sealed_access.hpp"
#include "agent/tools/tools_offers.hpp"

namespace kelvo_agent::control {
namespace {

// The app registry as the app-operation authority reads it.
class RegistryOfApps final : public app_operation_authority::AppRegistry {
 public:
  explicit RegistryOfApps(std::shared_ptr<apps::AppsControl> apps) : apps_(std::move(apps)) {}
  app_operation_authority::RegistryTokenState token_state(const kelvo_support::Uuid& token_id) override {
    const auto state = apps_->token_state(token_id);
    if (const auto* active = std::get_if<apps::TokenActive>(&state)) {
      return app_operation_authority::RegistryActive{active->scopes};
    }
    if (std::holds_alternative<apps::TokenRevoked>(state)) return app_operation_authority::RegistryRevoked{};
    if (std::holds_alternative<apps::TokenAbsent>(state)) return app_operation_authority::RegistryAbsent{};
    return app_operation_authority::RegistryUnavailable{};
  }
  std::optional<app_operation_authority::RegistrySnapshot> token_snapshot() override {
    auto snapshot = apps_->token_snapshot();
    if (!snapshot) return std::nullopt;
    return app_operation_authority::RegistrySnapshot{std::move(snapshot->first),
                                                     std::move(snapshot->second)};
  }
  std::expected<std::string, std::string> revoke(const kelvo_support::Uuid& token_id) override {
    return apps_->revoke(token_id);
  }

 private:
  std::shared_ptr<apps::AppsControl> apps_;
};

constexpr std::string_view kLanOnNote = "LAN plane binding; endpoint and roster appear once bound";
constexpr std::string_view kLanOffNote =
    "the LAN plane is off on this daemon (KELVO_LAN_ENABLED and the lan-p2p build feature are "
    "both required)";

ControlSnapshot initial_snapshot(const ControlStateOptions& options) {
  ControlSnapshot snapshot;
  snapshot.policy_status = kNotYetRead;
  snapshot.eligibility = kNotYetRead;
  snapshot.disk_benchmark = boost::json::object{{"enabled", options.disk_benchmark_enabled},
                                                {"phase", "idle"},
                                                {"nextAutomaticAttemptAt", nullptr}};
  snapshot.host_bandwidth =
      boost::json::object{{"enabled", options.host_bandwidth_enabled},
                          {"phase", "idle"},
                          {"nextAutomaticAttemptAt", nullptr},
                          {"acceleratorCopy", boost::json::object{{"status", "unsensed"}}}};
  snapshot.advertise = boost::json::object{{"phase", "idle"}};
  snapshot.seal = boost::json::object{{"phase", "idle"}};
  snapshot.lan = boost::json::object{{"enabled", options.lan_enabled},
                                     {"note", options.lan_enabled ? kLanOnNote : kLanOffNote}};
  snapshot.identity = options.identity_view;
  snapshot.storage = boost::json::object{{"phase", "unaccounted"}};
  snapshot.software = boost::json::object{{"phase", "starting"}};
  snapshot.updates = boost::json::object{{"state", "starting"}};
  snapshot.package_update = boost::json::object{{"state", "starting"}};
  return snapshot;
}

std::optional<std::string> text_member(const boost::json::value& view, std::string_view key) {
  const auto* object = view.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

// What emit() writes through, as a copy for a store that may outlive the state.
Emit emitter_of(const ControlStateOptions& options) {
  if (options.events) return options.events;
  return [receipts = options.receipts](std::string_view event, const boost::json::object& fields) {
    kelvo_agent::daemon_receipt(event, fields, std::cout, receipts.get());
  };
}

}  // namespace

std::shared_ptr<ControlState> ControlState::create(ControlStateOptions options) {
  auto state = std::make_shared<ControlState>(std::move(options));
  // A journal that closes at run time is named at once; one closed at start is named by the
  // daemon's start-up report.
  if (const auto* authority = state->operation_authority()) {
    if (auto journal = authority->operations()) {
      (*journal)->on_closing([weak = std::weak_ptr<ControlState>(state)](
                                 const app_operations::JournalClosing& closed) {
        if (const auto held = weak.lock()) held->report_journal_closing(closed);
      });
    }
  }
  return state;
}

void ControlState::report_journal_closing(const app_operations::JournalClosing& closed) const {
  emit("app-operation-journal-unavailable",
       {{"code", app_operations::journal_error_code(closed.code)}, {"error", closed.cause}});
}

ControlState::ControlState(ControlStateOptions options)
    : options_(std::move(options)), snapshot_(initial_snapshot(options_)) {
  apps::AppsClock clock;
  if (options_.clock.monotonic) clock.monotonic = options_.clock.monotonic;
  if (options_.clock.utc) clock.utc = options_.clock.utc;
  apps::TrackToken track;
  if (options_.app_operations) {
    // A token is stored only once the journal tracks it.
    track = [this](const kelvo_support::Uuid& token_id) -> std::optional<std::string> {
      // Until the journal knows the registry's tokens, a token handed out now would be refused
      // on every route.
      if (!operation_authority_ || !operation_authority_->synchronized()) {
        return "app_operation_journal_unavailable";
      }
      auto journal = operation_authority_->operations();
      if (!journal) return std::string(app_operations::journal_error_code(journal.error()));
      auto tracked = (*journal)->track_tokens({token_id});
      if (!tracked) return std::string(app_operations::journal_error_code(tracked.error()));
      return std::nullopt;
    };
  }
  apps_ = std::make_shared<apps::AppsControl>(apps::AppsOptions{.state_dir = options_.state_dir,
                                                                .clock = clock,
                                                                .track_token = track,
                                                                .emit = emitter_of(options_)});
  app_registry_ = std::make_shared<RegistryOfApps>(apps_);
  if (options_.app_operations) {
    operation_authority_ = app_operation_authority::AppOperationAuthority::load(
        options_.node_id,
        std::make_shared<app_operation_persistence::CustodyPersistence>(
            options_.state_dir / app_operation_store::kDirectoryName),
        app_operations::consume_request_rules(), *app_registry_);
  }
  sealed_access_ = sealed_access::SealedAccess::load(options_.state_dir);
}

void ControlState::emit(std::string_view event, const boost::json::object& fields) const {
  if (options_.events) {
    options_.events(event, fields);
    return;
  }
  kelvo_agent::daemon_receipt(event, fields, std::cout, options_.receipts.get());
}

std::optional<sealed_access::SealedRequest> ControlState::submit_sealed_webdav(
    sealed_access::SealedRequest request) {
  auto handed_back = sealed_access_->submit(std::move(request));
  if (!handed_back) wake_.notify_one();
  return handed_back;
}

std::expected<ControlState::AppRevocation, std::string> ControlState::revoke_app_inner(
    const kelvo_support::Uuid& token_id, bool wake_daemon) {
  const auto hold = app_operation_lock_.enter();
  if (!hold) return std::unexpected("app_state_unavailable");
  if (!operation_authority_) {
    auto revoked = apps_->revoke(token_id);
    if (!revoked) return std::unexpected(std::move(revoked.error()));
    if (tools::forget_app(*this, token_id)) return std::unexpected("app_revocation_pending");
    return AppRevocation{false, std::move(*revoked)};
  }
  auto receipt =
      operation_authority_->revoke(*app_registry_, token_id, app_operations::app_operation_now_ms());
  auto journal = operation_authority_->operations();
  std::optional<app_operations::RevokedTokenMaintenance> pending;
  if (journal) {
    if (auto maintenance = (*journal)->revoked_token_maintenance()) {
      auto entry = std::ranges::find(*maintenance, token_id,
                                     &app_operations::RevokedTokenMaintenance::token_id);
      if (entry != maintenance->end()) pending = std::move(*entry);
    }
  }
  // A revocation the journal holds goes on even when this attempt stopped short of the end.
  if (!receipt && !pending) return std::unexpected(std::move(receipt.error()));
  // Its tools go with it, and a poll it left waiting ends now with the refusal.
  const bool tools_pending = tools::forget_app(*this, token_id);
  if (wake_daemon) {
    wake_.notify_one();
    reconcile_.notify_one();
  }
  // Nobody may open the token's sealed answers any more.
  if (pending) {
    for (const auto& job_id : pending->sealed_job_ids) forget_sealed_run(job_id);
  }
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (!journal) {
    return std::unexpected(std::string(app_operations::journal_error_code(journal.error())));
  }
  if (tools_pending) return std::unexpected("app_revocation_pending");
  AppRevocation answer{!receipt->cancel_work.empty(), std::move(receipt->app_name)};
  auto pruned = (*journal)->prune_confirmed_dead_token(token_id);
  if (!pruned && pruned.error() == app_operations::JournalError::Busy) return answer;
  if (pruned && operation_authority_->synchronize_registry(*app_registry_)) return answer;
  return std::unexpected("app_revocation_pending");
}

void ControlState::resume_app_registry_revocations() {
  if (!operation_authority_) return;
  auto journal = operation_authority_->operations();
  if (journal) {
    if (auto sealed = (*journal)->unreadable_sealed_job_ids()) {
      for (const auto& job_id : *sealed) forget_sealed_run(job_id);
    }
    // Tokens the registry dropped or revoked on its own side reach the journal here; behind a
    // holder the disk keeps, at a later round.
    if (const auto hold = app_operation_lock_.enter()) {
      auto tracked = (*journal)->tracked_token_ids();
      auto maintenance = (*journal)->revoked_token_maintenance();
      auto snapshot = app_registry_->token_snapshot();
      if (tracked && maintenance && snapshot) {
        std::size_t revoked = 0;
        for (const auto& token_id : *tracked) {
          if (revoked == 8) break;
          if (std::ranges::binary_search(snapshot->live, token_id) ||
              std::ranges::binary_search(snapshot->asked, token_id) ||
              std::ranges::find(*maintenance, token_id,
                                &app_operations::RevokedTokenMaintenance::token_id) !=
                  maintenance->end()) {
            continue;
          }
          (void)(*journal)->revoke_token(token_id, app_operations::app_operation_now_ms());
          ++revoked;
        }
      }
    }
  }
  if (journal) {
    auto maintenance = (*journal)->revoked_token_maintenance();
    if (maintenance && !maintenance->empty()) {
      const std::size_t n = maintenance->size();
      const std::size_t start = revocation_cursor_.load() % n;
      const std::size_t take = std::min<std::size_t>(n, 8);
      revocation_cursor_.store((start + take) % n);
      for (std::size_t i = 0; i < take; ++i) {
        (void)revoke_app_inner((*maintenance)[(start + i) % n].token_id, false);
      }
    }
  }
  if (!operation_authority_->synchronized()) {
    (void)operation_authority_->synchronize_registry(*app_registry_);
  }
}

std::expected<app_operations::OperationView, std::string> ControlState::cancel_app_operation(
    const kelvo_support::Uuid& token_id, const kelvo_support::Uuid& pool_id,
    const kelvo_support::Uuid& operation_id) {
  if (!operation_authority_) return std::unexpected("app_state_unavailable");
  const auto code = [](app_operations::JournalError error) {
    return std::string(app_operations::journal_error_code(error));
  };
  const auto hold = app_operation_lock_.enter();
  if (!hold) return std::unexpected(code(app_operations::JournalError::WriterBusy));
  auto journal = operation_authority_->operations();
  if (!journal) return std::unexpected(code(journal.error()));
  const std::uint64_t now = app_operations::app_operation_now_ms();
  // A first attempt held for its caller's retry is one the hub took nothing of; the cancel
  // forgets the hold, so it is asked first.
  const bool held = (*journal)->submit_held_until(operation_id).has_value();
  auto work = (*journal)->request_cancel(token_id, pool_id, operation_id, now);
  if (!work) return std::unexpected(code(work.error()));
  // What never reached the hub has nothing to withdraw there: it ends here.
  for (const auto& item : *work) {
    if (item.remote) continue;
    if (item.submission_attempt == 0) {
      (void)(*journal)->record_terminal(item.operation_id, item.consume_pool_id,
                                        app_operations::TerminalOutcome::Cancelled, std::nullopt,
                                        now);
    } else if (held && item.operation_id == operation_id && item.submission_attempt == 1) {
      (void)(*journal)->end_unposted_attempt(item.operation_id, item.consume_pool_id, 1,
                                             std::nullopt, now);
    }
  }
  if (auto sealed = (*journal)->unreadable_sealed_job_ids()) {
    for (const auto& job_id : *sealed) forget_sealed_run(job_id);
  }
  reconcile_.notify_one();
  auto view = (*journal)->owner_operation_view(token_id, pool_id, operation_id);
  if (!view) return std::unexpected(code(view.error()));
  return *view;
}

std::optional<std::string> ControlState::admit_app(const kelvo_support::Uuid& token_id,
                                                   std::optional<std::string_view> scope) {
  if (operation_authority_) {
    auto admitted = operation_authority_->authorize(*app_registry_, token_id, scope);
    if (!admitted) return std::move(admitted.error());
    return std::nullopt;
  }
  const auto token = apps_->token_state(token_id);
  if (const auto* active = std::get_if<apps::TokenActive>(&token)) {
    if (scope && std::ranges::find(active->scopes, *scope) == active->scopes.end()) {
      return "app_scope_missing";
    }
    return std::nullopt;
  }
  if (std::holds_alternative<apps::TokenUnavailable>(token)) return "app_state_unavailable";
  return "app_token_revoked";
}

std::optional<std::string> ControlState::app_operations_cause() const {
  if (!operation_authority_) return std::nullopt;
  if (auto closed = operation_authority_->closed_cause()) return closed;
  if (operation_authority_->synchronized()) return std::nullopt;
  return apps_->registry_error();
}

std::expected<std::pair<kelvo_support::Uuid, std::string>, std::string> ControlState::approve_app(
    const kelvo_support::Uuid& request_id) {
  if (operation_authority_ && !operation_authority_->synchronized()) {
    return std::unexpected("app_operation_journal_unavailable");
  }
  auto approved = apps_->approve(request_id);
  if (!approved) return std::unexpected(std::move(approved.error()));
  return std::pair{approved->token_id, std::move(approved->app_name)};
}

void ControlState::update(const std::function<void(ControlSnapshot&)>& change) {
  std::lock_guard lock(snapshot_mutex_);
  change(snapshot_);
}

void ControlState::set_identity_account(boost::json::value account) {
  std::lock_guard lock(snapshot_mutex_);
  if (auto* identity = snapshot_.identity.if_object()) (*identity)["account"] = std::move(account);
}

ControlSnapshot ControlState::snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

PolicyIdentity ControlState::policy_identity() const {
  const auto identity = snapshot().identity;
  return PolicyIdentity{options_.node_id, text_member(identity, "poolId"),
                        text_member(identity, "controlPlaneUrl")};
}

bool ControlState::set_flag(RequestFlag flag) {
  return flags_[static_cast<std::size_t>(flag)].exchange(true);
}

bool ControlState::take_flag(RequestFlag flag) {
  return flags_[static_cast<std::size_t>(flag)].exchange(false);
}

bool ControlState::request_lan_bandwidth(std::string peer_endpoint_id) {
  bool was_empty = false;
  {
    std::lock_guard lock(slots_mutex_);
    was_empty = !lan_request_.has_value();
    lan_request_ = std::move(peer_endpoint_id);
  }
  wake_.notify_one();
  return was_empty;
}

bool ControlState::request_mesh_bandwidth(std::string peer_endpoint_id) {
  bool was_empty = false;
  {
    std::lock_guard lock(slots_mutex_);
    was_empty = !mesh_request_.has_value();
    mesh_request_ = std::move(peer_endpoint_id);
  }
  wake_.notify_one();
  return was_empty;
}

std::optional<std::string> ControlState::pending_lan_bandwidth() const {
  std::lock_guard lock(slots_mutex_);
  return lan_request_;
}

std::optional<std::string> ControlState::pending_mesh_bandwidth() const {
  std::lock_guard lock(slots_mutex_);
  return mesh_request_;
}

namespace {
// A keeping slot: the pending entry stays and a newcomer is dropped.
template <class T, class U>
bool keep_first(std::mutex& mutex, std::optional<T>& slot, U&& entry) {
  std::lock_guard lock(mutex);
  if (slot.has_value()) return false;
  slot.emplace(std::forward<U>(entry));
  return true;
}
}  // namespace

bool ControlState::request_seal(SealRequest request) {
  const bool stored = keep_first(slots_mutex_, seal_request_, std::move(request));
  if (stored) wake_.notify_one();
  return stored;
}

bool ControlState::request_keyring_approval(kelvo_support::Uuid request_id,
                                            std::string fingerprint) {
  const bool stored = keep_first(slots_mutex_, keyring_approval_,
                                 KeyringApproval{request_id, std::move(fingerprint)});
  if (stored) wake_.notify_one();
  return stored;
}

bool ControlState::request_thread_key(kelvo_support::Uuid thread_id) {
  const bool stored = keep_first(slots_mutex_, thread_key_request_, thread_id);
  if (stored) wake_.notify_one();
  return stored;
}

std::optional<SealRequest> ControlState::pending_seal() const {
  std::lock_guard lock(slots_mutex_);
  return seal_request_;
}

bool ControlState::request_update(std::size_t index) {
  bool was_set = false;
  {
    std::lock_guard lock(switches_mutex_);
    was_set = update_requests_.at(index);
    update_requests_.at(index) = true;
  }
  wake_.notify_one();
  return !was_set;
}

std::array<bool, 6> ControlState::take_update_requests() {
  std::lock_guard lock(switches_mutex_);
  return std::exchange(update_requests_, {});
}

bool ControlState::restart_requested() const {
  std::lock_guard lock(switches_mutex_);
  return update_requests_[4];
}

bool ControlState::request_package_update(std::size_t index) {
  bool was_set = false;
  {
    std::lock_guard lock(switches_mutex_);
    was_set = package_update_requests_.at(index);
    package_update_requests_.at(index) = true;
  }
  wake_.notify_one();
  return !was_set;
}

std::array<bool, 2> ControlState::take_package_update_requests() {
  std::lock_guard lock(switches_mutex_);
  return std::exchange(package_update_requests_, {});
}

void ControlState::record_shutdown_request() {
  const auto now = options_.clock.monotonic();
  std::lock_guard lock(shutdown_mutex_);
  if (!shutdown_at_) shutdown_at_ = now;
}

std::optional<std::chrono::steady_clock::time_point> ControlState::shutdown_requested_at() const {
  std::lock_guard lock(shutdown_mutex_);
  return shutdown_at_;
}

std::shared_ptr<crews_control::CrewsRuntime> ControlState::crews_runtime(
    const std::function<std::shared_ptr<crews_control::CrewsRuntime>()>& make) {
  const std::lock_guard lock(crews_mutex_);
  if (!crews_runtime_) crews_runtime_ = make();
  return crews_runtime_;
}

}  // namespace kelvo_agent::control
