#pragma once

// The real `lumaveste-agent run` with an app connected to its gateway, against the fake hub over
// TLS whose pool serves each hub-readable chat and embedding at once and resolves each run by its
// key, as ended unless told otherwise: what the journal-room tests and the settling bench run.

#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/app_operations/app_operations.hpp"
#include "agent/app_operations/app_operations_owner.hpp"
#include "agent_core/runners/runner.hpp"
#include "integration/owner_node_fixture.hpp"
#include "support/base64.hpp"
#include "support/collection_shards.hpp"
#include "support/daemon_events.hpp"
#include "support/gateway_app.hpp"
#include "support/stored_app_journal.hpp"

namespace kelvo_test {

inline constexpr std::string_view kRoomPool = "66666666-7777-4888-9999-aaaaaaaaaaaa";
inline constexpr std::string_view kRoomNode = "11111111-2222-4333-8444-555555555555";
inline const std::string kRoomReadable = R"("kelvo":{"promptCustody":"hub-readable"})";

// The pool's one serving node answers every run at once; the hub keeps each run under its key
// and resolves it as ended.
inline boost::json::object settling_pool() {
  const std::vector<float> vector{0.5F, -1.25F, 0.25F, 3.0F};
  return boost::json::object{
      {"runners", boost::json::array{kelvo_agent_core::runner::llm_generate_runner_digest(),
                                     kelvo_agent_core::runner::embed_serve_runner_digest()}},
      {"nodes", boost::json::array{boost::json::object{}}},
      {"chatDigest", "sha256:" + std::string(64, 'c')},
      {"embeddingDigest", collection_shards::kEmbedder},
      {"dimensions", vector.size()},
      {"vectorsBase64",
       kelvo_support::base64::encode_standard(collection_shards::float_bytes(vector))},
      {"answer", "The tide turns twice a day."},
      {"chunks", 1},
      {"poolId", kRoomPool},
      {"settle", true},
      {"llmRunnerDigest", kelvo_agent_core::runner::llm_generate_runner_digest()},
      {"embedRunnerDigest", kelvo_agent_core::runner::embed_serve_runner_digest()}};
}

// The daemon with app connections on and one app, "Folder", connected with the "llm" scope; its
// calls ask for hub-readable runs, which the hub can resolve by their keys.
struct RoomDaemon {
  Node node;
  std::unique_ptr<RunningProcess> agent;
  std::uint16_t port = 0;
  ConnectedApp app;

  explicit RoomDaemon(const std::map<std::string, std::string>& extra = {}) {
    std::ofstream(node.policy_path, std::ios::trunc)
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
        << R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true})";
    node.hub.serving(settling_pool());
    auto env = node.env();
    for (const auto& [name, value] : extra) env[name] = value;
    agent = std::make_unique<RunningProcess>(kAgent, std::vector<std::string>{kAgent, "run"}, env);
    const auto bound = until_daemon_event(*agent, "app-gateway-bound", std::chrono::seconds(20));
    if (!bound) throw std::runtime_error("no gateway: " + agent->transcript());
    port = bound->at("port").to_number<std::uint16_t>();
    app = connect_app(port, node.socket_path, "Folder", R"(["llm"])");
  }

  ~RoomDaemon() {
    if (agent) {
      agent->signal(SIGTERM);
      (void)agent->wait(std::chrono::seconds(15));
    }
  }

  Reply chat(std::size_t n, const std::string& headers = {}) const {
    return call(port, "POST", "/v1/chat/completions",
                R"({"model":"chat","messages":[{"role":"user","content":"tide )" +
                    std::to_string(n) + R"("}],)" + kRoomReadable + "}",
                app.bearer() + "Connection: close\r\n" + headers);
  }

  Reply embed(std::size_t n, const std::string& headers = {}) const {
    return call(
        port, "POST", "/v1/embeddings",
        R"({"model":"embed","input":"passage )" + std::to_string(n) + R"(",)" + kRoomReadable + "}",
        app.bearer() + "Connection: close\r\n" + headers);
  }

  std::optional<kelvo_agent::app_operations::Journal> journal() const {
    return stored_app_journal(node.state_dir, *kelvo_support::Uuid::parse(kRoomNode));
  }

  // Operations of the journal as stored now that are not settled; none while it does not decode.
  std::optional<std::size_t> unsettled() const {
    const auto stored = journal();
    if (!stored) return std::nullopt;
    return static_cast<std::size_t>(std::ranges::count_if(stored->operations, [](const auto& op) {
      return kelvo_agent::app_operations::view(op).phase != "terminal";
    }));
  }
};

}  // namespace kelvo_test
