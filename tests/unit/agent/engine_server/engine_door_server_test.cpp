#include "agent/engine_server/engine_door_server.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine_door/engine_listings.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::engine_server {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::string policy_with(std::string_view extra) {
  return R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
         R"("onlyOnAc":false,"minBatteryPercent":0)" +
         std::string(extra.empty() ? "" : ",") + std::string(extra) + "}";
}

TEST(EngineDoorListings, ShapesOfThePoolListing) {
  const auto entries = bj::parse(R"([
      {"name": "chat-a", "kind": "chat", "architecture": "llama", "sizeBytes": 5, "digest": "d",
       "parameterSize": "8B", "quantization": "Q4", "contextLength": 8192, "availability": {"state": "warm"}},
      {"name": "embedder", "kind": "embedding"},
      {"name": 7, "displayName": "x"},
      {"displayName": "shown-by-display"}])")
                           .as_array();
  const std::vector<bj::value> list(entries.begin(), entries.end());
  const auto tags = engine_door::render_ollama_tags(list, false);
  ASSERT_EQ(tags.at("models").as_array().size(), 2u);
  const auto& first = tags.at("models").as_array()[0].as_object();
  EXPECT_EQ(
      bj::serialize(first.at("details")),
      R"({"parent_model":"","format":"gguf","family":"llama","families":["llama"],"parameter_size":"8B","quantization_level":"Q4","context_length":8192,"embedding_length":null})");
  const auto& second = tags.at("models").as_array()[1].as_object();
  EXPECT_EQ(second.at("name"), "shown-by-display");
  EXPECT_EQ(bj::serialize(second.at("details").at("families")), "[null]");
  const auto running = engine_door::render_ollama_tags(list, true);
  ASSERT_EQ(running.at("models").as_array().size(), 1u);
  EXPECT_EQ(running.at("models").as_array()[0].at("context_length"), 8192);
  EXPECT_EQ(
      bj::serialize(engine_door::render_openai_listing(list)),
      R"({"object":"list","data":[{"id":"chat-a","object":"model","created":0,"owned_by":"lumaveste"},{"id":"shown-by-display","object":"model","created":0,"owned_by":"lumaveste"}]})");
  const auto lm = engine_door::render_lm_studio_listing(list);
  EXPECT_EQ(lm.at("models").as_array()[0].at("loaded_instances").as_array().size(), 1u);
  EXPECT_TRUE(lm.at("models").as_array()[1].at("loaded_instances").as_array().empty());
  const auto card = engine_door::render_ollama_show(list[0].as_object());
  ASSERT_TRUE(card);
  EXPECT_EQ(bj::serialize(card->at("model_info")),
            R"({"general.architecture":"llama","llama.context_length":8192})");
  EXPECT_EQ(bj::serialize(engine_door::render_ollama_show(list[3].as_object())->at("model_info")),
            R"({"general.architecture":null})");
  EXPECT_FALSE(engine_door::render_ollama_show(list[2].as_object()));
  EXPECT_EQ(bj::serialize(engine_door::render_ollama_tags({}, false)), R"({"models":[]})");
}

TEST(EngineDoorCallers, OnlyLoopbackHostsAndOrigins) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::string refused;  // empty: served
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {"127.0.0.1:11435", std::nullopt, ""},
      {"LOCALHOST:11435", "http://localhost:3000", ""},
      {"[::1]:11435", "https://127.0.0.1", ""},
      {"127.0.0.1:11434", std::nullopt, "engine_door_host_refused"},
      {"127.0.0.1", std::nullopt, "engine_door_host_refused"},
      {"evil.example:11435", std::nullopt, "engine_door_host_refused"},
      {"localhost.evil.example:11435", std::nullopt, "engine_door_host_refused"},
      {"127.0.0.1:11435", "https://evil.example", "engine_door_origin_refused"},
      {"127.0.0.1:11435", "null", "engine_door_origin_refused"},
      {"127.0.0.1:11435", "http://127.0.0.1.evil.example", "engine_door_origin_refused"},
  };
  for (const Case& c : cases) {
    app_gateway::RequestHead head;
    head.host = c.host;
    head.origin = c.origin;
    const auto refused = caller_refusal(head, 11435);
    EXPECT_EQ(refused ? std::string(refused->body.at("code").as_string()) : "", c.refused)
        << c.host.value_or("-") << " " << c.origin.value_or("-");
    if (refused) {
      EXPECT_EQ(refused->status, 403);
    }
  }
}

// A door on a free port, served by its own thread, without a hub client.
class EngineDoorServer : public ::testing::Test {
 protected:
  void start(const std::string& policy, app_gateway::GatewayLimits limits = {}) {
    policy_ = dir_.write("policy.json", policy);
    auto listener = daemon::bind_loopback(0);
    ASSERT_TRUE(listener);
    port_ = *listener->local_port();
    serve_engine_door(io_, std::move(*listener),
                      daemon::EngineDoorContext{.policy_path = policy_, .hub = nullptr}, stop_,
                      limits);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EngineDoorServer() override {
    daemon::send_stop(*stop_);
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string exchange(const std::string& request) const {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port_});
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code error;
    std::array<char, 4096> chunk{};
    for (;;) {
      const auto n = socket.read_some(asio::buffer(chunk), error);
      answer.append(chunk.data(), n);
      if (error) break;
    }
    return answer;
  }
  static std::string code_of(const std::string& answer) {
    const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    return answer.substr(9, 3) + " " + std::string(bj::parse(body).at("code").as_string());
  }

  kelvo_test::TempDir dir_;
  std::filesystem::path policy_;
  asio::io_context io_;
  std::shared_ptr<daemon::DoorStop> stop_ = std::make_shared<daemon::DoorStop>();
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST_F(EngineDoorServer, GrantAndHubChecksComeBeforeRouting) {
  start(policy_with(""));
  EXPECT_EQ(code_of(exchange("GET /nowhere HTTP/1.1\r\n\r\n")), "403 engine_door_disabled");
  dir_.write("policy.json", policy_with(R"("engineDoor":true)"));
  EXPECT_EQ(code_of(exchange("GET /api/version HTTP/1.1\r\n\r\n")), "503 engine_door_unavailable");
  EXPECT_EQ(code_of(exchange("GET /api/version HTTP/1.1\r\nHost: evil.example\r\n\r\n")),
            "403 engine_door_host_refused");
  std::filesystem::remove(policy_);
  const auto gone = exchange("GET /api/tags HTTP/1.1\r\n\r\n");
  EXPECT_EQ(code_of(gone), "403 engine_door_disabled");
  EXPECT_NE(gone.find("\"cause\""), std::string::npos) << gone;
}

// With every permit held by silent sockets, a request takes the oldest one's permit, and that
// one is answered busy; the rest are answered and closed at the head limit.
TEST_F(EngineDoorServer, SilentSocketsAreCutAndGiveTheirPermitsToRequests) {
  start(policy_with(R"("engineDoor":true)"), {.head = 1500ms, .body = 1500ms, .write = 1500ms});
  asio::io_context io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 32; ++i) {
    silent.emplace_back(io);
    silent.back().connect({asio::ip::address_v4::loopback(), port_});
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(code_of(exchange("GET /api/version HTTP/1.1\r\n\r\n")), "503 engine_door_unavailable");
  std::array<char, 1024> chunk{};
  boost::system::error_code error;
  const auto taken = silent.front().read_some(asio::buffer(chunk), error);
  EXPECT_EQ(code_of(std::string(chunk.data(), taken)), "503 engine_door_busy");
  // Past the head limit every other silent socket has been answered and closed.
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(code_of(exchange("GET /api/version HTTP/1.1\r\n\r\n")), "503 engine_door_unavailable");
  const auto n = silent.back().read_some(asio::buffer(chunk), error);
  const std::string answer(chunk.data(), n);
  EXPECT_EQ(answer.substr(9, 3), "400") << answer;
}

}  // namespace
}  // namespace kelvo_agent::engine_server
