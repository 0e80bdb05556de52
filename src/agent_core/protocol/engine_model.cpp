#include "agent_core/protocol/engine_model.hpp"

namespace kelvo_agent_core::protocol {

std::string unverified_inference_location() { return std::string(kUnverifiedInferenceLocation); }

}  // namespace kelvo_agent_core::protocol
