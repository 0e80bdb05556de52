// The app-operation journal's room through the real `lumaveste-agent run`: apps that call the
// gateway one call after another, well past the journal's 256 places, against the fake hub over
// TLS whose pool serves each run at once and resolves it by its key as ended.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "agent/app_operations/app_operations.hpp"
#include "agent/app_operations/app_operations_owner.hpp"
#include "agent_core/runners/runner.hpp"
#include "integration/owner_node_fixture.hpp"
#include "support/base64.hpp"
#include "support/collection_shards.hpp"
#include "support/daemon_events.hpp"
#include "support/gateway_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ops = kelvo_agent::app_operations;
namespace runner = kelvo_agent_core::runner;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRoomPool = "66666666-7777-4888-9999-aaaaaaaaaaaa";
constexpr std::string_view kRoomNode = "11111111-2222-4333-8444-555555555555";
const std::string kRoomReadable = R"("kelvo":{"promptCustody":"hub-readable"})";

// The pool's one serving node answers every run at once; the hub keeps each run under its key
// and resolves it as ended.
json::object settling_pool() {
  const std::vector<float> vector{0.5F, -1.25F, 0.25F, 3.0F};
  return json::object{
      {"runners",
       json::array{runner::llm_generate_runner_digest(), runner::embed_serve_runner_digest()}},
      {"nodes", json::array{json::object{}}},
      {"chatDigest", "sha256:" + std::string(64, 'c')},
      {"embeddingDigest", kelvo_test::collection_shards::kEmbedder},
      {"dimensions", vector.size()},
      {"vectorsBase64",
       kelvo_support::base64::encode_standard(kelvo_test::collection_shards::float_bytes(vector))},
      {"answer", "The tide turns twice a day."},
      {"chunks", 1},
      {"poolId", kRoomPool},
      {"settle", true},
      {"llmRunnerDigest", runner::llm_generate_runner_digest()},
      {"embedRunnerDigest", runner::embed_serve_runner_digest()}};
}

struct RoomDaemon {
  kelvo_test::Node node;
  std::unique_ptr<kelvo_test::RunningProcess> agent;
  std::uint16_t port = 0;
  kelvo_test::ConnectedApp app;

  explicit RoomDaemon(const std::map<std::string, std::string>& extra = {}) {
    std::ofstream(node.policy_path, std::ios::trunc)
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
        << R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true})";
    node.hub.serving(settling_pool());
    auto env = node.env();
    for (const auto& [name, value] : extra) env[name] = value;
    agent = std::make_unique<kelvo_test::RunningProcess>(
        kelvo_test::kAgent, std::vector<std::string>{kelvo_test::kAgent, "run"}, env);
    const auto bound = kelvo_test::until_daemon_event(*agent, "app-gateway-bound", 20s);
    if (!bound) throw std::runtime_error("no gateway: " + agent->transcript());
    port = bound->at("port").to_number<std::uint16_t>();
    app = kelvo_test::connect_app(port, node.socket_path, "Folder", R"(["llm"])");
  }

  ~RoomDaemon() {
    if (agent) {
      agent->signal(SIGTERM);
      (void)agent->wait(15s);
    }
  }

  kelvo_test::Reply chat(std::size_t n, const std::string& headers = {}) const {
    return kelvo_test::call(port, "POST", "/v1/chat/completions",
                            R"({"model":"chat","messages":[{"role":"user","content":"tide )" +
                                std::to_string(n) + R"("}],)" + kRoomReadable + "}",
                            app.bearer() + "Connection: close\r\n" + headers);
  }

  kelvo_test::Reply embed(std::size_t n, const std::string& headers = {}) const {
    return kelvo_test::call(
        port, "POST", "/v1/embeddings",
        R"({"model":"embed","input":"passage )" + std::to_string(n) + R"(",)" + kRoomReadable + "}",
        app.bearer() + "Connection: close\r\n" + headers);
  }

  std::optional<ops::Journal> journal() const {
    auto stored = ops::decode_journal(
        kelvo_test::read_file(node.state_dir / "app-operations" / "operations.json"),
        *kelvo_support::Uuid::parse(kRoomNode), *ops::consume_request_rules());
    if (!stored) return std::nullopt;
    return std::move(*stored);
  }
};

std::string code_of(const kelvo_test::Reply& reply) {
  const auto* error = reply.body.if_contains("error");
  if (error == nullptr || !error->is_object()) return {};
  const auto* code = error->as_object().if_contains("code");
  return code != nullptr && code->is_string() ? std::string(code->as_string()) : std::string();
}

// A thousand calls, chats and embeddings in turn, each sent as soon as the last is answered:
// the hub ends every run at once, so the journal settles them as fast as the gateway starts them
// and every call finds a place.
TEST(AppOperationJournalRoom, AThousandCallsInARowAreAllAnswered) {
  RoomDaemon daemon;
  std::map<std::string, std::size_t> outcomes;
  const auto started = Clock::now();
  for (std::size_t n = 0; n < 1000; ++n) {
    const auto reply = n % 2 == 0 ? daemon.chat(n) : daemon.embed(n);
    const std::string outcome =
        reply.status == 200 ? "ok" : std::to_string(reply.status) + " " + code_of(reply);
    ++outcomes[outcome];
    if (n == 255) {
      std::printf("256 calls in %.1f s\n",
                  std::chrono::duration<double>(Clock::now() - started).count());
    }
    if (reply.status != 200 && outcomes[outcome] == 1) {
      ADD_FAILURE() << "call " << n << ": " << reply.status << " " << json::serialize(reply.body);
    }
  }
  const auto took = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("1000 calls in %.1f s (%.0f a second)\n", took, 1000 / took);
  EXPECT_EQ(outcomes["ok"], 1000U) << daemon.agent->transcript();
  const auto journal = daemon.journal();
  ASSERT_TRUE(journal.has_value());
  std::size_t open = 0;
  for (const auto& op : journal->operations) {
    if (ops::view(op).phase != "terminal") ++open;
  }
  std::printf("the journal holds %zu operations, %zu not settled\n", journal->operations.size(),
              open);
}

}  // namespace
