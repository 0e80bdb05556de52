#include "agent/app_gateway/compat_readers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "agent/consume/consume_inputs.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;
using kelvo_agent_core::chat_prompt::ChatRole;

constexpr std::string_view kPinMarker = "@node:";
constexpr std::string_view kCustodyUnknown = "promptCustody is one of sealed, hub-readable";
constexpr std::string_view kCustodyEngineDoor =
    "the engine door seals every ask and takes no custody word";
constexpr std::string_view kPreferRefused =
    "unknown preference \xe2\x80\x94 the enum is closed; \"cheapest\" is refused because no "
    "per-node price exists";
constexpr std::string_view kTaskRefused = "the taskType enum is closed: code, general";
constexpr std::string_view kCollectionsRefused =
    "kelvo.collections must be an array of collection ids or names";

constexpr std::array<std::string_view, 16> kOpenAiKnownKeys{
    "model",       "messages",  "max_tokens",     "max_completion_tokens",
    "temperature", "stream",    "stream_options", "n",
    "tools",       "functions", "tool_choice",    "response_format",
    "logprobs",    "user",      "kelvo",          "stop"};
constexpr std::array<std::string_view, 12> kAnthropicKnownKeys{
    "model",          "messages", "system",      "max_tokens", "temperature", "stream",
    "stop_sequences", "tools",    "tool_choice", "thinking",   "metadata",    "kelvo"};

const bj::object* object_of(const bj::value* value) {
  return value == nullptr ? nullptr : value->if_object();
}

bool is_pin_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; }
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A token bound counts only as a non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> counted_bound(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->as_uint64();
  if (value->is_int64() && value->as_int64() >= 0) {
    return static_cast<std::uint64_t>(value->as_int64());
  }
  return std::nullopt;
}

std::optional<double> number_of(const bj::value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->to_number<double>();
}

// round(t × 1000) with halves away from zero, kept within a range any bound fits in.
std::int64_t rounded_milli(double temperature) {
  const double scaled = std::clamp(temperature * 1000.0, -1e15, 1e15);
  return std::llround(std::isnan(scaled) ? 0.0 : scaled);
}

struct Refuser {
  Flavour flavour;

  Answer operator()(std::string_view code, std::string_view message,
                    std::optional<std::string_view> param, std::uint16_t status = 400) const {
    if (flavour == Flavour::Anthropic) {
      return JsonAnswer{status, anthropic_error_body(status, code, message)};
    }
    return JsonAnswer{status, openai_error_body(code, message, param)};
  }
};

// The "kelvo" checks both routes share, in their order: preferences, task, custody, pin,
// collections.
std::optional<Answer> read_extension(const bj::object& body, std::string_view prefer_message,
                                     kelvo_agent::Citizenship citizenship,
                                     const CustodyCaller& caller, const Refuser& refuse,
                                     CompatChatRequest& request,
                                     std::optional<std::string> suffix_pin) {
  const bj::value* kelvo = body.if_contains("kelvo");
  const auto preferences = preferences_of(kelvo);
  if (preferences.refused) {
    return refuse("invalid_request", prefer_message, "kelvo.preferences.prefer");
  }
  const auto task = task_hint_of(kelvo);
  auto custody = custody_for(citizenship, caller, kelvo);
  if (!custody) {
    return refuse(custody.error().code(), custody.error().cause().value_or(""),
                  "kelvo.promptCustody");
  }
  if (task.refused) return refuse("task_type_unknown", kTaskRefused, "kelvo.taskType");
  auto collections = collections_of(kelvo);
  if (!collections) return refuse("invalid_request", kCollectionsRefused, "kelvo.collections");
  request.pin = preferences.pin ? preferences.pin : std::move(suffix_pin);
  request.prefer_fastest = preferences.prefer_fastest;
  request.task_type = task.task;
  request.hub_readable = *custody;
  request.collections = std::move(*collections);
  return std::nullopt;
}

// A temperature counts only as a JSON number; a clamp is noted, a rounding is not.
void read_temperature(const bj::object& body, std::int64_t bound_milli,
                      CompatChatRequest& request) {
  const auto temperature = number_of(body.if_contains("temperature"));
  if (!temperature) return;
  request.temperature_milli = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(rounded_milli(*temperature), 0, bound_milli));
  if (auto note = temperature_clamp_note(*temperature, bound_milli)) {
    request.notes.clamped.push_back(std::move(*note));
  }
}

// The message naming the first block of the system text or a turn that is not text, in the
// path form of the Anthropic API's own errors.
std::optional<std::string> anthropic_non_text_block(const bj::value* system,
                                                    const bj::array& messages) {
  const auto named = [](std::string where, const NonTextPart& part) {
    return where + "." + std::to_string(part.index) + ": " + part.type +
           " content blocks are not supported on this pool";
  };
  if (system != nullptr) {
    if (auto part = non_text_part(*system)) return named("system", *part);
  }
  for (std::size_t at = 0; at < messages.size(); ++at) {
    const auto* message = messages[at].if_object();
    const auto* content = message != nullptr ? message->if_contains("content") : nullptr;
    if (content == nullptr) continue;
    if (auto part = non_text_part(*content)) {
      return named("messages." + std::to_string(at) + ".content", *part);
    }
  }
  return std::nullopt;
}

std::expected<bj::object, Answer> json_object_body(std::string_view bytes) {
  auto parsed = parse_json_body(bytes);
  if (auto* refused = std::get_if<Refusal>(&parsed)) return std::unexpected(answer_of(*refused));
  auto& value = std::get<bj::value>(parsed);
  // A body that is JSON but no object has none of the required members.
  if (!value.is_object()) return bj::object{};
  return std::move(value.as_object());
}

// A list that asks for nothing: null or an empty list, as a library sends an unset one.
bool empty_list(const bj::value& list) {
  if (list.is_null()) return true;
  if (const auto* items = list.if_array()) return items->empty();
  return false;
}

// A stop that names nothing to stop at: null, an empty text or an empty list.
bool no_stop_words(const bj::value& stop) {
  if (const auto* text = stop.if_string()) return text->empty();
  return empty_list(stop);
}

}  // namespace

std::optional<NonTextPart> non_text_part(const bj::value& content) {
  const auto* parts = content.if_array();
  if (parts == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const auto* part = (*parts)[i].if_object();
    const auto* type = part != nullptr ? part->if_contains("type") : nullptr;
    const auto* word = type != nullptr ? type->if_string() : nullptr;
    if (word != nullptr && *word == "text") continue;
    return NonTextPart{i, word != nullptr ? std::string(*word) : std::string("untyped")};
  }
  return std::nullopt;
}

std::optional<std::string> flatten_wire_content(const bj::value& value) {
  if (const auto* text = value.if_string()) return std::string(*text);
  const auto* blocks = value.if_array();
  if (blocks == nullptr) return std::nullopt;
  std::string joined;
  for (const auto& block : *blocks) {
    const auto* object = block.if_object();
    if (object == nullptr) continue;
    const auto* type = object->if_contains("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "text") continue;
    const auto* text = object->if_contains("text");
    if (text == nullptr || !text->is_string()) return std::nullopt;
    joined += text->as_string();
  }
  return joined;
}

std::expected<std::vector<ChatMessage>, Answer> wire_messages(const bj::array& messages,
                                                              bool allow_system) {
  const auto refused = [](std::string_view message) {
    return std::unexpected(
        Answer(JsonAnswer{400, openai_error_body("invalid_request", message, "messages")}));
  };
  std::vector<ChatMessage> read;
  read.reserve(messages.size());
  for (std::size_t at = 0; at < messages.size(); ++at) {
    const auto& element = messages[at];
    const auto* message = element.if_object();
    const auto* role = message ? message->if_contains("role") : nullptr;
    const auto* word = role ? role->if_string() : nullptr;
    ChatRole chat_role;
    if (word != nullptr && *word == "user") {
      chat_role = ChatRole::User;
    } else if (word != nullptr && *word == "assistant") {
      chat_role = ChatRole::Assistant;
    } else if (word != nullptr && *word == "system" && allow_system) {
      chat_role = ChatRole::System;
    } else {
      return refused("unsupported message role");
    }
    const auto* content = message->if_contains("content");
    if (const auto part = content ? non_text_part(*content) : std::nullopt) {
      const auto where =
          "messages[" + std::to_string(at) + "].content[" + std::to_string(part->index) + "]";
      return std::unexpected(Answer(
          JsonAnswer{400, openai_error_body("unsupported_parameter",
                                            "content parts of type " + part->type +
                                                " are not supported; only text parts are read",
                                            where)}));
    }
    auto text = content ? flatten_wire_content(*content) : std::nullopt;
    if (!text) return refused("message content must be text");
    read.push_back(ChatMessage{chat_role, std::move(*text)});
  }
  return read;
}

ModelPin split_pin_suffix(std::string_view model) {
  const auto at = model.rfind(kPinMarker);
  if (at == std::string_view::npos) return ModelPin{std::string(model), std::nullopt};
  const auto pin = model.substr(at + kPinMarker.size());
  const bool shaped = pin.size() >= 8 && pin.size() <= 36 && is_hex_digit(pin.front()) &&
                      std::ranges::all_of(pin, is_pin_char);
  if (!shaped) return ModelPin{std::string(model), std::nullopt};
  return ModelPin{std::string(model.substr(0, at)), std::string(pin)};
}

Preferences preferences_of(const bj::value* kelvo) {
  Preferences read;
  const auto* preferences =
      object_of(object_of(kelvo) ? object_of(kelvo)->if_contains("preferences") : nullptr);
  if (preferences == nullptr) return read;
  if (const auto* pin = preferences->if_contains("pinToNode"); pin && pin->is_string()) {
    read.pin = std::string(pin->as_string());
  }
  if (const auto* prefer = preferences->if_contains("prefer"); prefer && prefer->is_string()) {
    read.prefer_fastest = prefer->as_string() == "fastest";
    read.refused = !read.prefer_fastest;
  }
  return read;
}

TaskHint task_hint_of(const bj::value* kelvo) {
  const auto* object = object_of(kelvo);
  const auto* task = object ? object->if_contains("taskType") : nullptr;
  if (task == nullptr) return {};
  if (const auto* word = task->if_string(); word && (*word == "code" || *word == "general")) {
    return TaskHint{std::string(*word), false};
  }
  return TaskHint{std::nullopt, true};
}

std::optional<std::vector<std::string>> collections_of(const bj::value* kelvo) {
  const auto* object = object_of(kelvo);
  const auto* collections = object ? object->if_contains("collections") : nullptr;
  if (collections == nullptr) return std::vector<std::string>{};
  const auto* list = collections->if_array();
  if (list == nullptr) return std::nullopt;
  std::vector<std::string> read;
  for (const auto& entry : *list) {
    const auto* text = entry.if_string();
    if (text == nullptr || text->empty() || text->size() > 200) return std::nullopt;
    read.emplace_back(*text);
  }
  return read;
}

std::expected<bool, consume::CoreRefusal> custody_for(kelvo_agent::Citizenship citizenship,
                                                      const CustodyCaller& caller,
                                                      const bj::value* kelvo) {
  const auto* object = object_of(kelvo);
  const auto* word = object ? object->if_contains("promptCustody") : nullptr;
  std::optional<std::string> given;
  if (word != nullptr) {
    if (!word->is_string()) {
      return std::unexpected(
          consume::CoreRefusal::with_cause("prompt_custody_unknown", kCustodyUnknown));
    }
    given = std::string(word->as_string());
  }
  auto choice = consume::PromptCustodyChoice::from_word(given);
  if (!choice) {
    return std::unexpected(
        consume::CoreRefusal::with_cause("prompt_custody_unknown", kCustodyUnknown));
  }
  if (caller.kind == CustodyCaller::Kind::EngineDoor) {
    if (given) {
      return std::unexpected(consume::CoreRefusal::with_cause(
          "prompt_custody_not_on_the_engine_door", kCustodyEngineDoor));
    }
    return false;
  }
  if (citizenship == kelvo_agent::Citizenship::Guest) return true;
  return choice->value() == consume::PromptCustodyChoice::HubReadable;
}

RequestNotes request_notes_of(const bj::object& body,
                              std::span<const std::string_view> known_keys) {
  RequestNotes notes;
  for (const auto& member : body) {
    const std::string_view key = member.key();
    if (std::ranges::find(known_keys, key) == known_keys.end()) notes.ignored.emplace_back(key);
  }
  std::ranges::sort(notes.ignored);
  return notes;
}

bj::object clamped_note(std::string_view parameter, bj::value requested, bj::value applied) {
  return bj::object{{"applied", std::move(applied)},
                    {"parameter", parameter},
                    {"requested", std::move(requested)}};
}

std::optional<bj::object> temperature_clamp_note(double requested, std::int64_t bound_milli) {
  const auto rounded = rounded_milli(requested);
  const auto applied = std::clamp<std::int64_t>(rounded, 0, bound_milli);
  if (applied == rounded) return std::nullopt;
  return clamped_note("temperature", bj::value(requested),
                      bj::value(static_cast<double>(applied) / 1000.0));
}

std::expected<CompatChatRequest, Answer> read_openai_chat_request(
    std::string_view bytes, kelvo_agent::Citizenship citizenship, const CustodyCaller& caller) {
  auto parsed = json_object_body(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& body = *parsed;
  const Refuser refuse{Flavour::OpenAi};
  const auto fail = [&](auto&&... args) { return std::unexpected(refuse(args...)); };

  if (const auto* n = body.if_contains("n");
      n && !(n->is_number() && n->to_number<double>() == 1.0)) {
    return fail("unsupported_parameter", "n must be 1", "n");
  }
  // Refused as the Anthropic route refuses stop_sequences: the pool runs to the end or the bound.
  if (const auto* stop = body.if_contains("stop"); stop && !no_stop_words(*stop)) {
    return fail("unsupported_parameter", "stop is not supported on this pool", "stop");
  }
  // Lists of no tools ask for none; a tool choice asks for tools whatever it says.
  for (const std::string_view key : {"tools", "functions"}) {
    if (const auto* tools = body.if_contains(key); tools && !empty_list(*tools)) {
      return fail("unsupported_parameter", "tools are not supported", "tools");
    }
  }
  if (body.contains("tool_choice")) {
    return fail("unsupported_parameter", "tools are not supported", "tools");
  }
  if (const auto* format = object_of(body.if_contains("response_format"))) {
    if (const auto* type = format->if_contains("type");
        type && !(type->is_string() && type->as_string() == "text")) {
      return fail("unsupported_parameter", "only text responses are produced", "response_format");
    }
  }
  if (const auto* logprobs = body.if_contains("logprobs");
      logprobs && !logprobs->is_null() && !(logprobs->is_bool() && !logprobs->as_bool())) {
    return fail("unsupported_parameter", "logprobs are not produced", "logprobs");
  }
  const auto* model = body.if_contains("model");
  if (model == nullptr || !model->is_string()) {
    return fail("invalid_request", "model is required", "model");
  }
  const auto* messages = body.if_contains("messages");
  if (messages == nullptr || !messages->is_array()) {
    return fail("invalid_request", "messages are required", "messages");
  }
  auto conversation = wire_messages(messages->as_array(), true);
  if (!conversation) return std::unexpected(std::move(conversation.error()));

  CompatChatRequest request;
  auto split = split_pin_suffix(model->as_string());
  request.model = std::move(split.model);
  request.messages = std::move(*conversation);
  const std::string prefer_message =
      std::string(kPreferRefused) + " (prices are per-model and the model is already chosen)";
  if (auto refused = read_extension(body, prefer_message, citizenship, caller, refuse, request,
                                    std::move(split.pin))) {
    return std::unexpected(std::move(*refused));
  }
  request.notes = request_notes_of(body, kOpenAiKnownKeys);

  const auto* bound = body.contains("max_completion_tokens")
                          ? body.if_contains("max_completion_tokens")
                          : body.if_contains("max_tokens");
  if (const auto counted = counted_bound(bound)) {
    if (*counted > kMaxTokensBound) {
      request.notes.clamped.push_back(clamped_note("max_tokens", *bound, kMaxTokensBound));
      request.max_tokens = kMaxTokensBound;
    } else {
      request.max_tokens = static_cast<std::uint32_t>(*counted);
    }
  }
  read_temperature(body, 2000, request);
  if (request.max_tokens == 0U) {
    return fail("max_tokens_over_bound", "max_tokens must be at least 1", "max_tokens");
  }
  const auto* stream = body.if_contains("stream");
  request.stream = stream != nullptr && stream->is_bool() && stream->as_bool();
  return request;
}

std::expected<CompatChatRequest, Answer> read_anthropic_messages_request(
    std::string_view bytes, kelvo_agent::Citizenship citizenship, const CustodyCaller& caller) {
  auto parsed = json_object_body(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& body = *parsed;
  const Refuser refuse{Flavour::Anthropic};
  const auto fail = [&](std::string_view code, std::string_view message) {
    return std::unexpected(refuse(code, message, std::nullopt));
  };

  for (const std::string_view key : {"stop_sequences", "tools", "tool_choice", "thinking"}) {
    const auto* asked = body.if_contains(key);
    if (asked == nullptr) continue;
    // No stop sequences and no tools ask for nothing, as the OpenAI route reads an empty stop.
    if ((key == "stop_sequences" || key == "tools") && empty_list(*asked)) continue;
    return fail("unsupported_parameter", std::string(key) + " is not supported on this pool");
  }
  const auto bound = counted_bound(body.if_contains("max_tokens"));
  if (!bound) return fail("max_tokens_required", "max_tokens is required");
  if (*bound == 0 || *bound > kMaxTokensBound) {
    return fail("max_tokens_over_bound", "max_tokens is bounded at 4096 on this pool");
  }
  const auto* model = body.if_contains("model");
  if (model == nullptr || !model->is_string()) return fail("invalid_request", "model is required");
  const auto* messages = body.if_contains("messages");
  if (messages == nullptr || !messages->is_array()) {
    return fail("invalid_request", "messages are required");
  }
  if (auto refused = anthropic_non_text_block(body.if_contains("system"), messages->as_array())) {
    return fail("unsupported_parameter", *refused);
  }
  CompatChatRequest request;
  if (const auto* system = body.if_contains("system")) {
    auto text = flatten_wire_content(*system);
    if (!text) return fail("invalid_request", "system must be text");
    request.messages.push_back(ChatMessage{ChatRole::System, std::move(*text)});
  }
  auto turns = wire_messages(messages->as_array(), false);
  if (!turns) return fail("invalid_request", "messages must be user/assistant text");
  std::ranges::move(*turns, std::back_inserter(request.messages));

  auto split = split_pin_suffix(model->as_string());
  request.model = std::move(split.model);
  if (auto refused = read_extension(body, kPreferRefused, citizenship, caller, refuse, request,
                                    std::move(split.pin))) {
    return std::unexpected(std::move(*refused));
  }
  request.notes = request_notes_of(body, kAnthropicKnownKeys);
  if (body.contains("metadata")) request.notes.ignored.emplace_back("metadata");
  request.max_tokens = static_cast<std::uint32_t>(*bound);
  read_temperature(body, 1000, request);
  const auto* stream = body.if_contains("stream");
  request.stream = stream != nullptr && stream->is_bool() && stream->as_bool();
  return request;
}

}  // namespace kelvo_agent::app_gateway
