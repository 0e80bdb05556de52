#pragma once

// A control state that holds the app-operation journal, an app token minted through the real
// connect flow, the fake hub over TLS answering app submissions, and a blocking pool: what the
// session, the submission and the access handle run against.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/app_operations/app_operation_authority.hpp"
#include "agent/app_operations/app_operation_execution.hpp"
#include "agent/app_operations/app_operation_session.hpp"
#include "agent/control/hub_access.hpp"
#include "agent/apps/apps.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/control/control.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/device_credential.hpp"
#include "support/fake_hub.hpp"
#include "support/hub_access.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_test {

struct AppOperationBed {
  FakeHub hub;
  TempDir root;
  std::filesystem::path policy = root.path() / "policy.json";
  std::shared_ptr<kelvo_agent::control::ControlState> state;
  std::shared_ptr<boost::asio::thread_pool> blocking = std::make_shared<boost::asio::thread_pool>(1);
  kelvo_agent::consume::ConsumeContext context;
  std::string pool_id;

  AppOperationBed() {
    kelvo_agent::control::ControlStateOptions options;
    options.node_id = kelvo_support::Uuid::generate_v4();
    options.state_dir = root.path();
    options.app_operations = true;
    state = kelvo_agent::control::ControlState::create(std::move(options));
    write_policy(true);
    kelvo_agent_core::client::ClientOptions client_options;
    client_options.environment = [](std::string_view) { return std::optional<std::string>(); };
    auto client = kelvo_agent_core::client::AgentClient::new_with_ca_bundle(
        hub.base_url(), false, std::string_view(hub.ca_pem()), client_options);
    if (!client) throw std::runtime_error("the test hub client does not build");
    context.hub = hub_access(std::move(*client), device_credential_text());
    context.state = state;
    pool_id = hub.app_submission(
        {{"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()}});
  }
  ~AppOperationBed() { blocking->join(); }

  void write_policy(bool app_connections) const {
    std::ofstream(policy, std::ios::trunc)
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,)"
           R"("idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0,"appConnections":)"
        << (app_connections ? "true" : "false") << "}";
    std::filesystem::permissions(
        policy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace);
  }

  // A token the owner approved and the app picked up, tracked by the journal.
  kelvo_support::Uuid connect(const std::vector<std::string>& scopes) {
    auto& apps = state->apps();
    auto ticket = apps.create_ask("App", scopes);
    EXPECT_TRUE(ticket);
    EXPECT_TRUE(state->approve_app(ticket->request_id));
    auto outcome = apps.poll(ticket->request_id, ticket->poll_secret);
    EXPECT_TRUE(std::holds_alternative<kelvo_agent::apps::PollDelivered>(outcome));
    return std::get<kelvo_agent::apps::PollDelivered>(outcome).token_id;
  }

  std::shared_ptr<kelvo_agent::app_operations::AppOperations> journal() const {
    auto open = state->operation_authority()->operations();
    EXPECT_TRUE(open.has_value());
    return *open;
  }

  // Runs a task to its end. Its answer need not be default-constructible, as co_spawn's would.
  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> answer;
    auto keep = [](boost::asio::awaitable<T> inner,
                   std::optional<T>& into) -> boost::asio::awaitable<void> {
      into.emplace(co_await std::move(inner));
    };
    auto done = boost::asio::co_spawn(io, keep(std::move(task), answer), boost::asio::use_future);
    io.run();
    done.get();
    return std::move(*answer);
  }

  // A job group of `shards` inputs of the module "sha256:33…", attributed to the token.
  static kelvo_agent::app_operations::PreparedJobGroup job_group(const kelvo_support::Uuid& token,
                                                                 const kelvo_support::Uuid& workload,
                                                                 std::size_t shards) {
    kelvo_agent::app_operations::PreparedJobGroup group;
    group.workload_id = workload;
    group.workload_name = "tiles";
    group.module_digest = "sha256:" + std::string(64, '3');
    group.max_runtime_seconds = 60;
    for (std::size_t i = 0; i < shards; ++i) {
      group.shards.push_back({"sha256:" + std::string(63, '4') + std::to_string(i), 10 + i});
    }
    group.max_attempts = 3;
    group.app_attribution = kelvo_agent::app_operations::ConsumeAppAttribution{token, std::string("App")};
    return group;
  }

  // The workload id the hub gives the job group's module.
  kelvo_support::Uuid registered_workload(const kelvo_support::Uuid& token) {
    const auto access = context.hub->current();
    const auto request =
        kelvo_agent::app_operation_execution::workload_registration(job_group(token, {}, 1));
    auto receipt = run(access.client().consume_register_workload(access.credential(), request));
    EXPECT_TRUE(receipt.has_value());
    return receipt ? receipt->workload_id : kelvo_support::Uuid();
  }

  // A job group reserved under `key` (none when empty) and committed: "prepared".
  kelvo_agent::app_operation_session::AppOperationSession committed(
      const kelvo_support::Uuid& token, const std::string& key, std::size_t shards = 2) {
    namespace session_ns = kelvo_agent::app_operation_session;
    const kelvo_support::Uuid workload = registered_workload(token);
    const auto caller_key = key.empty() ? std::nullopt : std::optional<std::string>(key);
    auto outcome = run(session_ns::reserve(
        {policy, context, token, kelvo_agent::app_operations::OperationKind::JobGroup,
         std::make_shared<const boost::json::value>(boost::json::object{{"k", key}}), caller_key,
         std::nullopt, blocking}));
    if (!outcome) throw std::runtime_error("reserve refused: " + outcome.error().code());
    auto& preparation = std::get<session_ns::AppPreparation>(*outcome);
    auto session = std::move(preparation).commit(job_group(token, workload, shards));
    if (!session) throw std::runtime_error("commit refused: " + session.error().code());
    return *session;
  }

  // Begins the next attempt and posts it.
  kelvo_agent::app_operation_execution::SubmitOutcome post(
      const kelvo_agent::app_operation_session::AppOperationSession& session) {
    auto submission = session.begin_explicit_submit();
    if (!submission || !*submission) throw std::runtime_error("nothing to submit");
    return run(kelvo_agent::app_operation_execution::submit(std::move(**submission), session));
  }

  // Waits for the work posted to the blocking pool so far: its one thread runs it in order.
  void drain_pool() const {
    std::promise<void> done;
    boost::asio::post(*blocking, [&done] { done.set_value(); });
    done.get_future().wait();
  }
};

}  // namespace kelvo_test
