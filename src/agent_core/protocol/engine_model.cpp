#include "agent_core/protocol/engine_model.hpp"

namespace kelvo_agent_core::protocol {

std::string unverified_inference_location() { return std::string(kUnverifiedInferenceLocation); }

}  // namespace kelvo_agent_core::protocol

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::EngineLicense);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::EngineModel);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::EngineModelReference);
