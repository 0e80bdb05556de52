#pragma once

// The consume verbs that start and poll chat and embedding runs, after the door's own checks.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/consume/consume_context.hpp"
#include "agent/control/consume_body.hpp"
#include "agent_core/protocol/consume_llm_runs.hpp"

namespace kelvo_agent::consume {

boost::asio::awaitable<boost::json::object> embed_start_verb(ConsumeContext context,
                                                             std::optional<ConsumeBody> body);
boost::asio::awaitable<boost::json::object> embed_poll_verb(ConsumeContext context,
                                                            std::optional<ConsumeBody> body);

boost::asio::awaitable<boost::json::object> chat_start_verb(ConsumeContext context,
                                                            std::optional<ConsumeBody> body);
boost::asio::awaitable<boost::json::object> chat_poll_verb(ConsumeContext context,
                                                           std::optional<ConsumeBody> body);

// A run's serving group as the polls show it: id, state and member states, or null.
boost::json::value llm_group_json(
    const std::optional<kelvo_agent_core::protocol::ConsumeLlmGroupStatus>& group);

// The inputs of an inputs file: one per line, line endings and trailing white space dropped,
// empty lines skipped.
std::vector<std::string> input_lines(std::string_view text);

}  // namespace kelvo_agent::consume
