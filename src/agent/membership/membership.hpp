#pragma once

#include <cstdint>

namespace kelvo_agent::membership {

// The membership role of a daemon on this machine; the numbers are its byte in the control state.
enum class Citizenship : std::uint8_t { Home = 0, Guest = 1, Worker = 2 };

}  // namespace kelvo_agent::membership
