#pragma once

// What the compatible chat routes read from a request body before anything is reserved or sent
// to the hub: the conversation, the node pin of a model name, the "kelvo" extension object, the
// custody of the prompt, and the parameters ignored or clamped. Each route turns a reader's
// refusal into its own error shape.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app_gateway/compat_answers.hpp"
#include "agent/base/membership.hpp"
#include "agent/consume/consume_refusal.hpp"
#include "agent/doors/compat_errors.hpp"
#include "agent_core/chat_prompt/chat_prompt.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::app_gateway {

using kelvo_agent_core::chat_prompt::ChatMessage;

inline constexpr std::uint32_t kDefaultMaxTokens = 512;
inline constexpr std::uint32_t kMaxTokensBound = 4096;
inline constexpr std::uint32_t kDefaultTemperatureMilli = 700;

// Who asks, as the custody decision sees it.
struct CustodyCaller {
  enum class Kind : std::uint8_t { None, App, EngineDoor };
  Kind kind = Kind::None;
  std::optional<kelvo_support::Uuid> token_id;
};

struct ModelPin {
  std::string model;
  std::optional<std::string> pin;
};

struct Preferences {
  std::optional<std::string> pin;
  bool prefer_fastest = false;
  bool refused = false;
};

struct TaskHint {
  std::optional<std::string> task;
  bool refused = false;
};

// A content part the pool cannot read: an image, audio, a file, anything but text. Dropping it
// would have the model answer without what the caller showed it.
struct NonTextPart {
  std::size_t index = 0;
  // The part's "type", or "untyped".
  std::string type;
};
// The first part of an array content that is not a text part; none for a string.
std::optional<NonTextPart> non_text_part(const boost::json::value& content);

// The 400 answer in the OpenAI shape when a role, a content or a non-text part is refused.
std::expected<std::vector<ChatMessage>, Answer> wire_messages(const boost::json::array& messages,
                                                              bool allow_system);
std::optional<std::string> flatten_wire_content(const boost::json::value& value);
ModelPin split_pin_suffix(std::string_view model);
// Each takes the "kelvo" member of the body as it came, a non-object being no object.
Preferences preferences_of(const boost::json::value* kelvo);
TaskHint task_hint_of(const boost::json::value* kelvo);
// Empty when absent or empty; none when refused.
std::optional<std::vector<std::string>> collections_of(const boost::json::value* kelvo);
// True for hub-readable; the refusal carries its code and message as cause.
std::expected<bool, consume::CoreRefusal> custody_for(kelvo_agent::Citizenship citizenship,
                                                      const CustodyCaller& caller,
                                                      const boost::json::value* kelvo);
RequestNotes request_notes_of(const boost::json::object& body,
                              std::span<const std::string_view> known_keys);
boost::json::object clamped_note(std::string_view parameter, boost::json::value requested,
                                 boost::json::value applied);
// `bound_milli` is the upper bound in thousandths.
std::optional<boost::json::object> temperature_clamp_note(double requested,
                                                          std::int64_t bound_milli);

// A compatible chat request whose body passed every check of its route.
struct CompatChatRequest {
  std::string model;
  std::optional<std::string> pin;
  std::vector<ChatMessage> messages;
  // As the request gave them, when they count; the defaults apply where absent.
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> temperature_milli;
  bool stream = false;
  bool prefer_fastest = false;
  std::optional<std::string> task_type;
  bool hub_readable = false;
  std::vector<std::string> collections;
  RequestNotes notes;

  std::uint32_t max_tokens_or_default() const { return max_tokens.value_or(kDefaultMaxTokens); }
  std::uint32_t temperature_or_default() const {
    return temperature_milli.value_or(kDefaultTemperatureMilli);
  }
};

// The body checks of POST /v1/chat/completions over the raw body; refusals in the OpenAI shape,
// except a body that is not JSON.
std::expected<CompatChatRequest, Answer> read_openai_chat_request(
    std::string_view body, kelvo_agent::Citizenship citizenship, const CustodyCaller& caller);
// The body checks of POST /v1/messages; refusals in the Anthropic shape.
std::expected<CompatChatRequest, Answer> read_anthropic_messages_request(
    std::string_view body, kelvo_agent::Citizenship citizenship, const CustodyCaller& caller);

}  // namespace kelvo_agent::app_gateway
