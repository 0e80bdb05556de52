// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/gateway_jobs.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <charconv>
#include <set>

#include "agent/app_gateway/gateway_auth.hpp"
#include "agent/app_gateway/gateway_execution.hpp"
#include "agent/app_gateway/gateway_files.hpp"
#include "agent/app_gateway/gateway_uploads.hpp"
#include "agent/app_operations/app_operation_access.hpp"
#include "agent/app_operations/app_operation_authority.hpp"
#include "agent/app_operations/app_operation_execution.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/consume/consume_workloads.hpp"
#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/protocol/protocol_error.hpp"
#include "support/json_record.hpp"
#include "support/text.hpp"

namespace kelvo_agent::app_gateway {

namespace {

namespace bj = boost::json;
namespace ops = app_operations;
namespace session_ns = app_operation_session;
namespace protocol = kelvo_agent_core::protocol;
using app_operation_access::AppOperationAccess;
using consume::CoreRefusal;
using kelvo_support::Uuid;

constexpr std::size_t kMaxShards = 1024;
constexpr std::uint64_t kMaxInputBytes = kArtifactBodyCap;
constexpr std::uint32_t kDefaultRuntime = 60;

struct SubmitInput {
  std::string digest;
  std::uint64_t size_bytes = 0;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = SubmitInput;
    return record<R>("SubmitInput", UnknownKeys::Refuse, required("digest", &R::digest),
                     required("sizeBytes", &R::size_bytes));
  }
};

struct SubmitBody {
  std::string module_digest;
  std::vector<SubmitInput> inputs;
  std::optional<std::string> name;
  std::optional<std::uint32_t> max_runtime_seconds;
  std::optional<std::string> idempotency_key;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = SubmitBody;
    return record<R>("SubmitBody", UnknownKeys::Refuse, required("moduleDigest", &R::module_digest),
                     required("inputs", &R::inputs), optional("name", &R::name, WhenNone::Null),
                     optional("maxRuntimeSeconds", &R::max_runtime_seconds, WhenNone::Null),
                     optional("idempotencyKey", &R::idempotency_key, WhenNone::Null));
  }
};

Answer json_answer(std::uint16_t status, bj::object body) {
  return JsonAnswer{status, bj::value(std::move(body))};
}

Answer operation_answer(OperationAnswer answer, std::uint16_t status) {
  if (auto* refused = std::get_if<Refusal>(&answer)) return answer_of(std::move(*refused));
  return json_answer(status, std::move(std::get<bj::object>(answer)));
}

// 202 while the operation has not reached the hub's settled view, 200 after.
std::uint16_t phase_status(const OperationAnswer& answer) {
  const auto* body = std::get_if<bj::object>(&answer);
  if (body == nullptr) return 200;
  const auto& phase = body->at("operation").as_object().at("phase").as_string();
  return phase == "active" || phase == "terminal" ? 200 : 202;
}

bool name_ok(std::string_view name) {
  if (!kelvo_support::text::valid_utf8(name)) return false;
  const auto count = kelvo_support::text::scalar_count(name);
  if (count == 0 || count > 128) return false;
  std::size_t offset = 0;
  while (offset < name.size()) {
    const auto c = kelvo_support::text::decode_next(name, offset);
    if (!c || *c < 32 || (*c >= 127 && *c <= 159)) return false;
  }
  return true;
}

consume::ConsumeContext consume_context(const daemon::AppGatewayContext& context) {
  return gateway_consume_unwatched(context);
}

using GroupStatus = std::expected<protocol::ConsumeJobGroupStatusResponse, CoreRefusal>;

// The hub's view of a group that exists, unless the daemon's drain begins first: the refusal
// then says to look again once the daemon is back.
boost::asio::awaitable<std::optional<CoreRefusal>> read_group_unless_drained(
    consume::ConsumeContext context, const control::HubAccess& access, const Uuid& group_id,
    std::optional<GroupStatus>& into) {
  auto reading = consume::read_unless_drained(
      context, kelvo_agent::keep_result(consume::group_status_core(access, group_id), into),
      consume::DrainedRead::LookAgain);
  co_return co_await std::move(reading);
}

bool registration_echoes(const protocol::ConsumeWorkloadRegisterReceipt& receipt,
                         const protocol::ConsumeWorkloadRegisterRequest& asked) {
  return receipt.schema_version == protocol::kContractTag && receipt.name == asked.name &&
         receipt.version == "1.0.0" && receipt.module_digest == asked.module_digest;
}

// The status the hub gives must be the group the journal bound, with the values every app
// group is created with.
std::optional<CoreRefusal> group_status_refusal(
    const protocol::ConsumeJobGroupStatusResponse& status, const ops::RemoteBinding& binding,
    bool job_list_required) {
  const auto invalid = CoreRefusal::named("app_operation_receipt_invalid");
  const auto* group = std::get_if<ops::JobGroupBinding>(&binding);
  if (group == nullptr) return invalid;
  if (job_list_required && group->job_ids.size() != group->shard_count) {
    return CoreRefusal::named("app_operation_output_unavailable");
  }
  if (status.schema_version != protocol::kContractTag || status.group_id != group->group_id ||
      status.workload_id != group->workload_id || status.shard_count != group->shard_count ||
      status.max_attempts != 3 || status.priority != 0 || status.target_node_id ||
      status.submitted_shards > status.shard_count ||
      status.shards.size() != status.submitted_shards ||
      status.terminal_shards > status.submitted_shards ||
      status.accepted_shards > status.terminal_shards) {
    return invalid;
  }
  std::set<Uuid> seen;
  std::optional<std::uint32_t> previous;
  for (const auto& shard : status.shards) {
    if ((previous && shard.shard_index <= *previous) || shard.shard_index >= status.shard_count ||
        shard.job_id == Uuid() || !seen.insert(shard.job_id).second ||
        (shard.output_digest && !sha256_digest_shape(*shard.output_digest))) {
      return invalid;
    }
    previous = shard.shard_index;
  }
  std::size_t at = 0;
  for (const auto& job : group->job_ids) {
    while (at < status.shards.size() && status.shards[at].job_id != job) ++at;
    if (at == status.shards.size()) return invalid;
    ++at;
  }
  return std::nullopt;
}

bj::object group_status_json(const protocol::ConsumeJobGroupStatusResponse& status) {
  bj::array shards;
  for (const auto& shard : status.shards) {
    shards.push_back(
        bj::object{{"jobId", shard.job_id.to_string()},
                   {"outputDigest",
                    shard.output_digest ? bj::value(*shard.output_digest) : bj::value(nullptr)},
                   {"shardIndex", shard.shard_index},
                   {"state", shard.state}});
  }
  return bj::object{{"acceptedShards", status.accepted_shards},
                    {"groupId", status.group_id.to_string()},
                    {"phase", status.phase},
                    {"shardCount", status.shard_count},
                    {"shards", std::move(shards)},
                    {"submittedShards", status.submitted_shards},
                    {"terminalShards", status.terminal_shards},
                    {"workloadId", status.workload_id.to_string()}};
}

// The journal's binding of an owned group, after the access checks.
std::variant<ops::RemoteBinding, Refusal> owned_binding(const AppOperationAccess& access,
                                                        const daemon::AppGatewayContext& context,
                                                        const apps::AuthedApp& app) {
  auto journal = session_ns::open_journal(consume_context(context));
  if (!journal) {
    return app_authority_refusal(journal.error().code(), context.control->app_operations_cause());
  }
  auto binding =
      (*journal)->owner_remote_binding(app.token_id, access.pool_id(), access.operation_id());
  if (!binding) return refusal_http(session_ns::journal_refusal(binding.error()));
  if (!*binding) return refusal_http(CoreRefusal::named("app_operation_unknown"));
  return std::move(**binding);
}

}  // namespace

boost::asio::awaitable<Answer> submit_jobs(const RequestHead& head, const std::string& body,
                                           const daemon::AppGatewayContext& context,
                                           const apps::AuthedApp& app) {
  auto parsed = parse_json_body(body);
  if (auto* refused = std::get_if<Refusal>(&parsed)) co_return answer_of(std::move(*refused));
  auto read = kelvo_support::json::read<SubmitBody>(body);
  if (!read) co_return answer_of(refusal(400, "app_submit_body_invalid"));
  const SubmitBody& submit = *read;
  if (!sha256_digest_shape(submit.module_digest)) {
    co_return answer_of(refusal(400, "app_module_digest_invalid"));
  }
  if (submit.inputs.empty() || submit.inputs.size() > kMaxShards) {
    co_return answer_of(refusal(400, "app_submit_shard_count_invalid",
                                std::to_string(submit.inputs.size()) +
                                    " inputs (bounds: 1..=" + std::to_string(kMaxShards) + ")"));
  }
  if (submit.name && !name_ok(*submit.name)) {
    co_return answer_of(refusal(400, "app_submit_name_invalid"));
  }
  for (const auto& input : submit.inputs) {
    if (!sha256_digest_shape(input.digest) || input.size_bytes > kMaxInputBytes) {
      co_return answer_of(refusal(400, "app_submit_input_invalid"));
    }
  }
  const std::string workload_name =
      submit.name ? *submit.name : "app-wasm-" + submit.module_digest.substr(7, 12);
  auto key = caller_key(head.idempotency_key, submit.idempotency_key);
  if (auto* refused = std::get_if<Refusal>(&key)) co_return answer_of(std::move(*refused));
  const std::uint32_t runtime = submit.max_runtime_seconds.value_or(kDefaultRuntime);
  if (runtime < 10 || runtime > 3600)
    co_return answer_of(refusal(400, "app_submit_runtime_invalid"));
  // The journal would refuse this group at its commit, after the workload reached the hub.
  const auto digest_accepted = [](std::string_view digest) {
    return ops::validate_digest(digest).has_value();
  };
  const bool journal_accepts =
      ops::workload_name_ok(workload_name) && digest_accepted(submit.module_digest) &&
      std::ranges::all_of(submit.inputs, digest_accepted, &SubmitInput::digest);
  if (!journal_accepts) {
    co_return answer_of(refusal_http(CoreRefusal::named("app_operation_invalid")));
  }

  bj::array shards;
  for (const auto& input : submit.inputs)
    shards.push_back(bj::array{input.digest, input.size_bytes});
  auto intent = std::make_shared<const bj::value>(bj::object{{"maxRuntimeSeconds", runtime},
                                                             {"moduleDigest", submit.module_digest},
                                                             {"name", workload_name},
                                                             {"route", "app-wasm/1"},
                                                             {"shards", std::move(shards)}});
  auto reserving = session_ns::reserve({context.policy_path, consume_context(context), app.token_id,
                                        ops::OperationKind::JobGroup, std::move(intent),
                                        std::get<std::optional<std::string>>(key), std::nullopt,
                                        context.blocking});
  auto reserved = co_await std::move(reserving);
  if (!reserved) co_return answer_of(refusal_http(reserved.error()));
  if (auto* existing = std::get_if<session_ns::ExistingOperation>(&*reserved)) {
    auto executing = execute_app_operation(existing->session);
    auto answer = co_await std::move(executing);
    const auto status = phase_status(answer);
    co_return operation_answer(std::move(answer), status);
  }
  auto& preparation = std::get<session_ns::AppPreparation>(*reserved);
  if (auto ok = preparation.session().check(); !ok) co_return answer_of(refusal_http(ok.error()));
  const auto access = control::current_access(context.hub);
  if (!access) co_return answer_of(refusal_http(CoreRefusal::named("consume_unavailable")));
  protocol::ConsumeWorkloadRegisterRequest registration;
  registration.name = workload_name;
  registration.module_digest = submit.module_digest;
  registration.max_runtime_seconds = runtime;
  std::optional<std::expected<protocol::ConsumeWorkloadRegisterReceipt, CoreRefusal>> answered;
  // Nothing is started yet: a drain ends the registration where it waits on the hub. The race
  // reads its context once awaited, so the context is named.
  const auto consume_ctx = consume_context(context);
  auto registering = consume::read_unless_drained(
      consume_ctx,
      kelvo_agent::keep_result(consume::register_workload_core(*access, registration), answered));
  if (auto drained = co_await std::move(registering)) {
    co_return answer_of(refusal_http(std::move(*drained)));
  }
  auto& registered = *answered;
  if (!registered) co_return answer_of(refusal_http(registered.error()));
  if (auto ok = preparation.session().check(); !ok) co_return answer_of(refusal_http(ok.error()));
  if (!registration_echoes(*registered, registration)) {
    co_return answer_of(refusal_http(CoreRefusal::named("app_operation_receipt_invalid")));
  }

  ops::PreparedJobGroup group;
  group.workload_id = registered->workload_id;
  group.workload_name = workload_name;
  group.module_digest = submit.module_digest;
  group.max_runtime_seconds = runtime;
  for (const auto& input : submit.inputs) group.shards.push_back({input.digest, input.size_bytes});
  group.max_attempts = 3;
  group.priority = 0;
  group.app_attribution = ops::ConsumeAppAttribution{app.token_id, app.app_name};
  std::optional<std::expected<session_ns::AppOperationSession, CoreRefusal>> committed;
  auto committing = session_ns::on_blocking(consume_ctx, context.blocking, [&] {
    committed.emplace(std::move(preparation).commit(std::move(group)));
  });
  co_await std::move(committing);
  if (!*committed) co_return answer_of(refusal_http(committed->error()));
  auto executing = execute_app_operation(**committed);
  auto answer = co_await std::move(executing);
  if (auto* fresh = std::get_if<bj::object>(&answer)) {
    (*fresh)["workloadName"] = registered->name;
    (*fresh)["moduleDigest"] = registered->module_digest;
    (*fresh)["trustBasis"] = registered->trust_basis;
  }
  const auto status = phase_status(answer);
  co_return operation_answer(std::move(answer), status);
}

boost::asio::awaitable<Answer> owned_group_status(const daemon::AppGatewayContext& context,
                                                  const apps::AuthedApp& app,
                                                  const std::string& group_text) {
  const auto group_id = Uuid::parse(group_text);
  if (!group_id) co_return answer_of(refusal(400, "app_group_id_invalid"));
  auto binding_call =
      AppOperationAccess::bind_remote(context.policy_path, consume_context(context), app.token_id,
                                      *group_id, ops::OperationKind::JobGroup);
  auto bound = co_await std::move(binding_call);
  if (!bound) co_return answer_of(refusal_http(bound.error()));
  const auto access = control::current_access(context.hub);
  if (!access) co_return answer_of(refusal_http(CoreRefusal::named("consume_unavailable")));
  std::optional<GroupStatus> read;
  auto reading = read_group_unless_drained(consume_context(context), *access, *group_id, read);
  if (auto drained = co_await std::move(reading)) {
    co_return answer_of(refusal_http(std::move(*drained)));
  }
  auto& status = *read;
  if (auto ok = bound->check_status(); !ok) co_return answer_of(refusal_http(ok.error()));
  if (!status) co_return answer_of(refusal_http(status.error()));
  auto binding = owned_binding(*bound, context, app);
  if (auto* refused = std::get_if<Refusal>(&binding)) co_return answer_of(std::move(*refused));
  if (auto refused = group_status_refusal(*status, std::get<ops::RemoteBinding>(binding), false)) {
    co_return answer_of(refusal_http(*refused));
  }
  co_return json_answer(200, ok_body(bj::value(group_status_json(*status))));
}

boost::asio::awaitable<Answer> fetch_output(const daemon::AppGatewayContext& context,
                                            const apps::AuthedApp& app,
                                            const std::string& group_text,
                                            const std::string& shard_text) {
  const auto group_id = Uuid::parse(group_text);
  if (!group_id) co_return answer_of(refusal(400, "app_group_id_invalid"));
  std::uint32_t shard_index = 0;
  const auto* end = shard_text.data() + shard_text.size();
  const auto [stop, error] = std::from_chars(shard_text.data(), end, shard_index);
  if (shard_text.empty() || error != std::errc() || stop != end) {
    co_return answer_of(refusal(400, "app_shard_index_invalid"));
  }
  auto binding_call =
      AppOperationAccess::bind_remote(context.policy_path, consume_context(context), app.token_id,
                                      *group_id, ops::OperationKind::JobGroup);
  auto bound = co_await std::move(binding_call);
  if (!bound) co_return answer_of(refusal_http(bound.error()));
  if (auto ok = bound->check_output(); !ok) co_return answer_of(refusal_http(ok.error()));
  const auto access = control::current_access(context.hub);
  if (!access) co_return answer_of(refusal_http(CoreRefusal::named("consume_unavailable")));
  std::optional<GroupStatus> read;
  auto reading = read_group_unless_drained(consume_context(context), *access, *group_id, read);
  if (auto drained = co_await std::move(reading)) {
    co_return answer_of(refusal_http(std::move(*drained)));
  }
  auto& status = *read;
  if (!status) co_return answer_of(refusal_http(status.error()));
  if (auto ok = bound->check_output(); !ok) co_return answer_of(refusal_http(ok.error()));
  auto binding = owned_binding(*bound, context, app);
  if (auto* refused = std::get_if<Refusal>(&binding)) co_return answer_of(std::move(*refused));
  if (auto refused = group_status_refusal(*status, std::get<ops::RemoteBinding>(binding), true)) {
    co_return answer_of(refusal_http(*refused));
  }
  const auto shard = std::ranges::find(status->shards, shard_index,
                                       &protocol::ConsumeJobGroupShardStatus::shard_index);
  if (shard == status->shards.end()) co_return answer_of(refusal(404, "app_shard_unknown"));
  if (auto ok = bound->check_output(); !ok) co_return answer_of(refusal_http(ok.error()));
  std::optional<std::expected<std::optional<consume::VerifiedShardOutput>, CoreRefusal>> taken;
  // The read's context is named: the race reads it once awaited, after this statement.
  const auto consume_ctx = consume_context(context);
  auto fetching = consume::read_unless_drained(
      consume_ctx,
      kelvo_agent::keep_result(consume::fetch_verified_output(
                                   *access, "shard " + std::to_string(shard_index), shard->job_id),
                               taken),
      consume::DrainedRead::LookAgain);
  if (auto drained = co_await std::move(fetching)) {
    co_return answer_of(refusal_http(std::move(*drained)));
  }
  auto& fetched = *taken;
  // A cancel or revocation during the fetch wins over the output.
  if (auto ok = bound->check_output(); !ok) co_return answer_of(refusal_http(ok.error()));
  if (!fetched) co_return answer_of(refusal_http(fetched.error()));
  if (!*fetched) {
    co_return answer_of(refusal(404, "app_output_not_ready",
                                "shard " + std::to_string(shard_index) + " is " + shard->state));
  }
  auto& output = **fetched;
  co_return RawAnswer{200, std::string(output.bytes.begin(), output.bytes.end()),
                      std::move(output.digest), shard->state};
}

Answer operation_route(const RequestHead& head, const daemon::AppGatewayContext& context,
                       const apps::AuthedApp& app, const std::string& operation_text) {
  const auto operation_id = Uuid::parse(operation_text);
  if (!operation_id) return answer_of(refusal(400, "app_operation_id_invalid"));
  auto journal = session_ns::open_journal(consume_context(context));
  if (!journal) {
    return answer_of(
        app_authority_refusal(journal.error().code(), context.control->app_operations_cause()));
  }
  auto located = (*journal)->owner_operation_locator(app.token_id, *operation_id);
  if (!located) return answer_of(refusal_http(session_ns::journal_refusal(located.error())));
  const auto [pool_id, kind] = *located;
  if (auto refused = context.control->admit_app(app.token_id, session_ns::kind_scope(kind))) {
    return answer_of(app_authority_refusal(*refused, context.control->app_operations_cause()));
  }
  const bool cancel = head.method == "DELETE";
  std::expected<ops::OperationView, std::string> view = std::unexpected(std::string());
  if (cancel) {
    view = context.control->cancel_app_operation(app.token_id, pool_id, *operation_id);
  } else {
    auto read = (*journal)->owner_operation_view(app.token_id, pool_id, *operation_id);
    if (!read) return answer_of(refusal_http(session_ns::journal_refusal(read.error())));
    view = *read;
  }
  if (!view) return answer_of(refusal_http(CoreRefusal::named(view.error())));
  const std::uint16_t status = cancel && view->cancel_pending ? 202 : 200;
  return json_answer(status,
                     ok_body(bj::value(bj::object{{"operation", app_operation_view_json(*view)}})));
}

}  // namespace kelvo_agent::app_gateway
