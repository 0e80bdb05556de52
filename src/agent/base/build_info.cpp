#include "agent/base/build_info.hpp"

#ifndef KELVO_SOURCE_SHA
#define KELVO_SOURCE_SHA "0000000000000000000000000000000000000000"
#endif
#ifndef KELVO_AGENT_VERSION
#define KELVO_AGENT_VERSION "0.1.49"
#endif
#ifndef KELVO_RELEASE_SEQUENCE
#define KELVO_RELEASE_SEQUENCE 47
#endif

namespace kelvo_agent::build_info {

static_assert(std::string_view(KELVO_SOURCE_SHA).size() == 40);

constinit const std::string_view kAgentVersion = KELVO_AGENT_VERSION;
constinit const std::uint64_t kReleaseSequence = KELVO_RELEASE_SEQUENCE;

std::string_view source_sha() { return KELVO_SOURCE_SHA; }

}  // namespace kelvo_agent::build_info
