#pragma once

// Answering a pool prompt with one of the owner's local engines: every check made again just
// before and while the engine is asked, one ask at a time per engine port.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/engine_door/engine_door.hpp"
#include "agent_core/protocol/engine_model.hpp"
#include "agent_core/runners/llm_engine_runner.hpp"

namespace kelvo_agent::engine_serve {

// The daemon's table of asks in flight per engine port; each port holds at most one.
class EngineResidency {
 public:
  bool try_take(std::uint16_t port);
  void give_back(std::uint16_t port);

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint16_t, std::size_t> in_flight_;
};

// A port's slot, held while it lives, however the ask that owns it ends.
class Admission {
 public:
  static std::optional<Admission> acquire(std::shared_ptr<EngineResidency> table,
                                          std::uint16_t port);
  Admission(Admission&& other) noexcept;
  Admission& operator=(Admission&&) = delete;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission();

 private:
  Admission(std::shared_ptr<EngineResidency> table, std::uint16_t port)
      : table_(std::move(table)), port_(port) {}
  std::shared_ptr<EngineResidency> table_;
  std::uint16_t port_ = 0;
};

struct EngineAnswer {
  std::string text;
  std::uint32_t completion_tokens = 0;
  bool truncated = false;
};

struct EngineAskRefusal {
  std::string code;
  boost::json::object detail;
};

using AskOutcome = std::expected<EngineAnswer, EngineAskRefusal>;

struct AskSettings {
  std::shared_ptr<EngineResidency> residency;
  boost::asio::thread_pool* blocking = nullptr;
  // How long the engine has for the whole exchange.
  std::chrono::seconds exchange_limit{300};
};

boost::json::object chat_completion_body(
    const kelvo_agent_core::protocol::EngineModelReference& reference,
    const kelvo_agent_core::llm_engine_runner::EnginePromptRequest& request);
AskOutcome parse_chat_completion(std::string_view body);
boost::json::object error_detail(std::uint16_t status, std::string_view body);

// Where the referenced model runs now; none when the engine no longer lists it.
boost::asio::awaitable<std::optional<std::string_view>> current_inference_location(
    const kelvo_agent_core::protocol::EngineModelReference& reference, std::uint16_t port,
    boost::asio::thread_pool* blocking);

// Abandoning the task at any wait gives the port's slot back.
boost::asio::awaitable<AskOutcome> ask_engine(
    std::filesystem::path policy_path, kelvo_agent_core::protocol::EngineModelReference reference,
    kelvo_agent_core::llm_engine_runner::EnginePromptRequest request,
    engine_door::OwnerLookup lookup, std::uint16_t port, AskSettings settings);

}  // namespace kelvo_agent::engine_serve
