#include "agent/cli/build_info.hpp"

#ifndef KELVO_SOURCE_SHA
#define KELVO_SOURCE_SHA "0000000000000000000000000000000000000000"
#endif

namespace kelvo_agent::build_info {

static_assert(std::string_view(KELVO_SOURCE_SHA).size() == 40);

std::string_view source_sha() { return KELVO_SOURCE_SHA; }

}  // namespace kelvo_agent::build_info
