#include "agent/control/consume_body.hpp"

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent::consume::ConsumeBody);
