// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/consume/consume_submit.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <span>
#include <vector>

#include "agent/consume/consume_inputs.hpp"
#include "agent/consume/consume_workloads.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/protocol/native_job_spec.hpp"
#include "support/blocking_pool.hpp"

namespace kelvo_agent::consume {
namespace {

namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using control::error_response;
using control::ok_response;
using Answer = boost::asio::awaitable<bj::object>;
using kelvo_support::blocking_pool::run_or_here;

constexpr std::string_view kAcceleratorVendors[] = {"nvidia", "amd", "intel", "apple", "other"};

// "agent-wasm-" or "agent-native-" and the first 12 hex digits of the digest.
std::string default_name(std::string_view prefix, std::string_view digest) {
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  return std::string(prefix) + std::string(digest.substr(0, 12));
}

protocol::ConsumeWorkloadRegisterRequest registration(const ConsumeBody& body,
                                                      std::string_view prefix, std::string digest) {
  protocol::ConsumeWorkloadRegisterRequest request;
  request.name = body.name.value_or(default_name(prefix, digest));
  request.module_digest = std::move(digest);
  request.max_runtime_seconds = body.max_runtime_seconds.value_or(60);
  return request;
}

// Each input read and uploaded before the next is read, so one file at a time is in memory.
boost::asio::awaitable<std::expected<std::vector<UploadedInput>, bj::object>> upload_inputs(
    const control::HubAccess& hub, const std::vector<std::filesystem::path>& paths,
    const boost::asio::any_io_executor& blocking) {
  std::vector<UploadedInput> uploaded;
  uploaded.reserve(paths.size());
  for (std::size_t index = 0; index < paths.size(); ++index) {
    auto reading = run_or_here(blocking, [&] {
      return read_bounded(paths[index], kInputFileBound, "input " + std::to_string(index));
    });
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto input = co_await upload_artifact_bytes(hub, *bytes);
    if (!input) co_return std::unexpected(std::move(input.error()).into_socket_response());
    uploaded.push_back(std::move(*input));
  }
  co_return uploaded;
}

bj::array job_ids(const protocol::ConsumeJobGroupCreateReceipt& group) {
  bj::array ids;
  for (const auto& id : group.job_ids) ids.emplace_back(id.to_string());
  return ids;
}

}  // namespace

std::string native_spec_json(const ConsumeBody& body) {
  protocol::NativeJobSpec spec;
  spec.tool = {body.tool_name.value_or(""), body.tool_sha256.value_or("")};
  spec.argv = body.argv.value_or(std::vector<std::string>{});
  if (body.output_file) spec.output_capture = protocol::NativeOutputFile{*body.output_file};
  return kelvo_support::json::write(spec);
}

Answer submit_wasm_verb(ConsumeContext context, std::optional<ConsumeBody> body) {
  if (!body) co_return error_response("consume_requires_a_body");
  if (!body->module_path) co_return error_response("consume_submit_requires_module_path");
  auto module_path = absolute_path(*body->module_path);
  if (!module_path) co_return std::move(module_path.error());
  auto listing = run_or_here(context.blocking, [&] { return collect_input_paths(*body); });
  auto inputs = co_await std::move(listing);
  if (!inputs) co_return std::move(inputs.error());
  auto reading = run_or_here(context.blocking,
                             [&] { return read_bounded(*module_path, kModuleBound, "module"); });
  auto module = co_await std::move(reading);
  if (!module) co_return std::move(module.error());

  const control::HubAccess hub = context.hub->current();
  auto digest = co_await upload_module_bytes(hub, *module, kWasmModuleConflicts);
  if (!digest) co_return std::move(digest.error()).into_socket_response();
  module->clear();
  module->shrink_to_fit();
  auto workload = co_await register_workload_core(hub, registration(*body, "agent-wasm-", *digest));
  if (!workload) co_return std::move(workload.error()).into_socket_response();
  auto uploaded = co_await upload_inputs(hub, *inputs, context.blocking);
  if (!uploaded) co_return std::move(uploaded.error());
  auto group = co_await create_group_core(hub, workload->workload_id, *uploaded, std::nullopt);
  if (!group) co_return std::move(group.error()).into_socket_response();
  co_return ok_response(bj::object{{"groupId", group->group_id.to_string()},
                                   {"shardCount", group->shard_count},
                                   {"jobIds", job_ids(*group)},
                                   {"workloadId", workload->workload_id.to_string()},
                                   {"workloadName", workload->name},
                                   {"trustBasis", workload->trust_basis},
                                   {"moduleDigest", *digest}});
}

Answer submit_native_verb(ConsumeContext context, std::optional<ConsumeBody> body) {
  if (!body) co_return error_response("consume_requires_a_body");
  if (!body->tool_name) co_return error_response("consume_native_requires_tool_name");
  if (!body->tool_sha256) co_return error_response("consume_native_requires_tool_sha256");
  if (!body->argv) co_return error_response("consume_native_requires_argv");
  const std::string spec = native_spec_json(*body);
  if (auto parsed = protocol::parse_native_job_spec(spec); !parsed) {
    co_return control::error_response_with_cause("consume_native_spec_invalid",
                                                 protocol::message(parsed.error()));
  }
  auto listing = run_or_here(context.blocking, [&] { return collect_input_paths(*body); });
  auto inputs = co_await std::move(listing);
  if (!inputs) co_return std::move(inputs.error());

  const control::HubAccess hub = context.hub->current();
  const std::span<const std::uint8_t> spec_bytes(reinterpret_cast<const std::uint8_t*>(spec.data()),
                                                 spec.size());
  auto digest = co_await upload_module_bytes(hub, spec_bytes, kNativeModuleConflicts);
  if (!digest) co_return std::move(digest.error()).into_socket_response();
  // Checked after the upload, so a refused vendor may leave the spec at the hub.
  if (body->accelerator_vendor &&
      std::ranges::find(kAcceleratorVendors, *body->accelerator_vendor) ==
          std::end(kAcceleratorVendors)) {
    co_return error_response("consume_native_accelerator_vendor_invalid");
  }
  auto request = registration(*body, "agent-native-", *digest);
  request.runner_class = "native";
  request.resources.accelerator_vendor = body->accelerator_vendor;
  request.resources.accelerator_memory_bytes = body->accelerator_memory_bytes;
  auto workload = co_await register_workload_core(hub, request);
  if (!workload) co_return std::move(workload.error()).into_socket_response();
  auto uploaded = co_await upload_inputs(hub, *inputs, context.blocking);
  if (!uploaded) co_return std::move(uploaded.error());
  auto group =
      co_await create_group_core(hub, workload->workload_id, *uploaded, body->target_node_id);
  if (!group) co_return std::move(group.error()).into_socket_response();
  co_return ok_response(bj::object{
      {"groupId", group->group_id.to_string()},
      {"shardCount", group->shard_count},
      {"jobIds", job_ids(*group)},
      {"workloadId", workload->workload_id.to_string()},
      {"workloadName", workload->name},
      {"trustBasis", workload->trust_basis},
      {"specDigest", *digest},
      {"targetNodeId",
       body->target_node_id ? bj::value(body->target_node_id->to_string()) : bj::value()}});
}

}  // namespace kelvo_agent::consume
