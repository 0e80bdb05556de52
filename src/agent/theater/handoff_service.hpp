#pragma once

// The hand-off broker over its private storage directory and the owner's permission store.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/theater/handoff_broker.hpp"

namespace kelvo_agent::theater_handoff {

// Nothing when the app may go on with a hand-off to that device; otherwise why not.
using OperationGate = std::function<std::optional<std::string>(
    const kelvo_support::Uuid& app_token, const kelvo_support::Uuid& destination_device)>;
// Whole seconds since the broker was made; every deadline is a value of it.
using BrokerClock = std::function<std::uint64_t()>;

struct BrokerOptions {
  std::filesystem::path storage_directory;
  // The permission store's directory.
  std::filesystem::path policy_directory;
  std::string gateway_origin;
  OperationGate gate;
  // None: a monotonic clock started when the broker is made.
  BrokerClock clock;
};

Answer<std::shared_ptr<TheaterHandoffBroker>> open_broker(BrokerOptions options);

}  // namespace kelvo_agent::theater_handoff
