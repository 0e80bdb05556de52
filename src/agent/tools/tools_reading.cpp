#include <array>
#include <charconv>
#include <functional>
#include <span>

#include "agent/tools/tools.hpp"
#include "support/json.hpp"

namespace kelvo_agent::tools {
namespace {

namespace json = kelvo_support::json;
using json::Kind;
using json::Value;

struct Failure {
  std::string message;
  std::uint32_t offset = 0;
};
using Status = std::expected<void, Failure>;
using FieldReader = std::function<Status(std::size_t index, Value value)>;

Status fail_at(std::uint32_t offset, std::string message) {
  return std::unexpected(Failure{std::move(message), offset});
}

Status fail(Value at, std::string message) { return fail_at(at.offset(), std::move(message)); }

bool integer_lexeme(std::string_view lexeme) {
  return lexeme.find_first_of(".eE") == std::string_view::npos;
}

std::string found(Value v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      return (integer_lexeme(v.number_lexeme()) ? "integer `" : "floating point `") +
             std::string(v.number_lexeme()) + "`";
    case Kind::String:
      return "string \"" + std::string(v.string()) + "\"";
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

Status wrong_type(Value v, std::string_view expected) {
  return fail(v, "invalid type: " + found(v) + ", expected " + std::string(expected));
}

Status read_text(Value v, std::string& out) {
  if (v.kind() != Kind::String) return wrong_type(v, "a string");
  out.assign(v.string());
  return {};
}

Status read_bool(Value v, bool& out) {
  if (v.kind() != Kind::Bool) return wrong_type(v, "a boolean");
  out = v.boolean();
  return {};
}

Status read_unsigned(Value v, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  if (v.kind() != Kind::Number || !integer_lexeme(v.number_lexeme())) return wrong_type(v, name);
  std::string_view digits = v.number_lexeme();
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  std::uint64_t n = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (parsed.ec != std::errc{} || n > max || (negative && n != 0)) {
    return fail(v, "invalid value: " + found(v) + ", expected " + std::string(name));
  }
  out = n;
  return {};
}

Status read_u32(Value v, std::uint32_t& out) {
  std::uint64_t n = 0;
  auto status = read_unsigned(v, UINT32_MAX, "u32", n);
  if (status) out = static_cast<std::uint32_t>(n);
  return status;
}

Status read_u64(Value v, std::uint64_t& out) { return read_unsigned(v, UINT64_MAX, "u64", out); }

Status read_number(Value v, double& out) {
  if (v.kind() != Kind::Number) return wrong_type(v, "f64");
  const auto lexeme = v.number_lexeme();
  const auto parsed = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), out);
  if (parsed.ec != std::errc{}) return fail(v, "invalid value: " + found(v) + ", expected f64");
  return {};
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Why a text is none of the four UUID forms.
std::string uuid_fault(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
  }
  if (body.size() != 32 && body.size() != 36) {
    return "invalid length: expected 32 digits or 36 characters with hyphens, found " +
           std::to_string(body.size());
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    const bool hyphen_place = body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_place && body[i] != '-')
      return "invalid group: expected a hyphen at " + std::to_string(i + 1);
    if (!hyphen_place && !hex_digit(body[i])) {
      return "invalid character: expected a hexadecimal digit, found `" + std::string(1, body[i]) +
             "` at " + std::to_string(i + 1);
    }
  }
  return "invalid form";
}

Status read_uuid(Value v, Uuid& out) {
  if (v.kind() != Kind::String) return wrong_type(v, "a formatted UUID string");
  const auto id = Uuid::parse(v.string());
  if (!id) return fail(v, "UUID parsing failed: " + uuid_fault(v.string()));
  out = *id;
  return {};
}

Status read_list(Value v, const std::function<Status(Value)>& item) {
  if (v.kind() != Kind::Array) return wrong_type(v, "a sequence");
  for (const Value element : v.items()) {
    if (auto status = item(element); !status) return status;
  }
  return {};
}

Status read_texts(Value v, std::vector<std::string>& out) {
  out.clear();
  return read_list(v, [&](Value element) { return read_text(element, out.emplace_back()); });
}

// Where the object that starts at `start` closes; the text is known to be well formed.
std::uint32_t closing_offset(std::string_view source, std::uint32_t start) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < source.size(); ++i) {
    const char c = source[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return static_cast<std::uint32_t>(i);
    }
  }
  return static_cast<std::uint32_t>(source.size());
}

std::string expectation(std::span<const std::string_view> keys) {
  const auto quoted = [](std::string_view key) { return "`" + std::string(key) + "`"; };
  if (keys.size() == 1) return quoted(keys[0]);
  if (keys.size() == 2) return quoted(keys[0]) + " or " + quoted(keys[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) text += ", ";
    text += quoted(keys[i]);
  }
  return text;
}

struct Table {
  std::string_view name;
  std::span<const std::string_view> keys;
  std::span<const bool> required;
};

// One closed record: exact keys, none twice, required ones checked in table order on closing.
// The array form of a record is not read: nothing writes it.
class Reader {
 public:
  explicit Reader(std::string_view source) : source_(source) {}

  Status record(Value v, const Table& table, const FieldReader& field) const {
    if (v.kind() != Kind::Object) return wrong_type(v, "struct " + std::string(table.name));
    std::vector<bool> seen(table.keys.size(), false);
    for (const auto member : v.members()) {
      std::size_t index = 0;
      while (index < table.keys.size() && table.keys[index] != member.key) ++index;
      const std::string key(member.key);
      if (index == table.keys.size()) {
        return fail(member.value(),
                    "unknown field `" + key + "`, expected " + expectation(table.keys));
      }
      if (seen[index]) return fail(member.value(), "duplicate field `" + key + "`");
      seen[index] = true;
      if (auto status = field(index, member.value()); !status) return status;
    }
    for (std::size_t i = 0; i < table.keys.size(); ++i) {
      if (table.required[i] && !seen[i]) {
        return fail_at(closing_offset(source_, v.offset()),
                       "missing field `" + std::string(table.keys[i]) + "`");
      }
    }
    return {};
  }

  Status property(Value v, SchemaProperty& out) const;
  Status input_schema(Value v, InputSchema& out) const;
  Status preview(Value v, PreviewVariant& out) const;
  Status script_tool(Value v, ScriptTool& out) const;
  Status tools_file(Value v, ToolsFile& out) const;
  Status grant_tool(Value v, GrantTool& out) const;
  Status caller(Value v, ToolCaller& out) const;
  Status grant(Value v, ToolGrant& out) const;
  Status grants_file(Value v, GrantsFile& out) const;
  Status app_tool(Value v, AppTool& out) const;
  Status app_offer(Value v, AppOffer& out) const;
  Status app_offers_file(Value v, AppOffersFile& out) const;
  Status day_count(Value v, DayCount& out) const;
  Status confirmation(Value v, Confirmation& out) const;
  Status usage_file(Value v, UsageFile& out) const;
  Status tools_body(Value v, ToolsBody& out) const;

 private:
  std::string_view source_;
};

// A value of a key typed "or null": null leaves the member none.
template <class T, class Read>
Status nullable(Value v, std::optional<T>& out, Read read) {
  out.reset();
  if (v.is_null()) return {};
  return read(v, out.emplace());
}

constexpr std::array<std::string_view, 6> kPropertyKeys = {"type",    "description", "enum",
                                                           "minimum", "maximum",     "maxLength"};
constexpr std::array<bool, 6> kPropertyRequired = {true, false, false, false, false, false};

Status Reader::property(Value v, SchemaProperty& out) const {
  return record(v, {"SchemaProperty", kPropertyKeys, kPropertyRequired},
                [&](std::size_t index, Value value) -> Status {
                  switch (index) {
                    case 0:
                      return read_text(value, out.type);
                    case 1:
                      return nullable(value, out.description, read_text);
                    case 2:
                      return nullable(value, out.enum_values,
                                      [](Value list, std::vector<std::string>& values) {
                                        return read_list(list, [&](Value element) -> Status {
                                          values.push_back(json::compact_text(element));
                                          return {};
                                        });
                                      });
                    case 3:
                      return nullable(value, out.minimum, read_number);
                    case 4:
                      return nullable(value, out.maximum, read_number);
                    default:
                      return nullable(value, out.max_length, read_u64);
                  }
                });
}

constexpr std::array<std::string_view, 4> kSchemaKeys = {"type", "properties", "required",
                                                         "additionalProperties"};
constexpr std::array<bool, 4> kSchemaRequired = {true, false, false, true};

Status Reader::input_schema(Value v, InputSchema& out) const {
  return record(v, {"InputSchema", kSchemaKeys, kSchemaRequired},
                [&](std::size_t index, Value value) -> Status {
                  switch (index) {
                    case 0:
                      return read_text(value, out.type);
                    case 1: {
                      if (value.kind() != Kind::Object) return wrong_type(value, "a map");
                      out.properties.clear();
                      // A name given twice is no refusal: the later definition stands.
                      for (const auto member : value.members()) {
                        SchemaProperty property;
                        if (auto status = this->property(member.value(), property); !status) {
                          return status;
                        }
                        out.properties.insert_or_assign(std::string(member.key),
                                                        std::move(property));
                      }
                      return {};
                    }
                    case 2:
                      return read_texts(value, out.required);
                    default:
                      return read_bool(value, out.additional_properties);
                  }
                });
}

constexpr std::array<std::string_view, 1> kPreviewKeys = {"argv"};
constexpr std::array<bool, 1> kPreviewRequired = {true};

Status Reader::preview(Value v, PreviewVariant& out) const {
  return record(v, {"PreviewVariant", kPreviewKeys, kPreviewRequired},
                [&](std::size_t, Value value) { return read_texts(value, out.argv); });
}

constexpr std::array<std::string_view, 9> kScriptToolKeys = {
    "name",        "description", "path",    "sha256",        "argv",
    "inputSchema", "destructive", "preview", "timeoutSeconds"};
constexpr std::array<bool, 9> kScriptToolRequired = {true, true,  true,  true, true,
                                                     true, false, false, true};

Status Reader::script_tool(Value v, ScriptTool& out) const {
  return record(v, {"ScriptTool", kScriptToolKeys, kScriptToolRequired},
                [&](std::size_t index, Value value) -> Status {
                  switch (index) {
                    case 0:
                      return read_text(value, out.name);
                    case 1:
                      return read_text(value, out.description);
                    case 2:
                      return read_text(value, out.path);
                    case 3:
                      return read_text(value, out.sha256);
                    case 4:
                      return read_texts(value, out.argv);
                    case 5:
                      return input_schema(value, out.input_schema);
                    case 6:
                      return read_bool(value, out.destructive);
                    case 7:
                      return nullable(value, out.preview, [this](Value shown, PreviewVariant& p) {
                        return preview(shown, p);
                      });
                    default:
                      return read_u64(value, out.timeout_seconds);
                  }
                });
}

constexpr std::array<std::string_view, 3> kToolsFileKeys = {"schemaVersion", "deviceLabel",
                                                            "tools"};
constexpr std::array<bool, 3> kToolsFileRequired = {true, false, false};

Status Reader::tools_file(Value v, ToolsFile& out) const {
  return record(v, {"ToolsFile", kToolsFileKeys, kToolsFileRequired},
                [&](std::size_t index, Value value) -> Status {
                  switch (index) {
                    case 0:
                      return read_text(value, out.schema_version);
                    case 1:
                      return nullable(value, out.device_label, read_text);
                    default:
                      out.tools.clear();
                      return read_list(value, [&](Value element) {
                        return script_tool(element, out.tools.emplace_back());
                      });
                  }
                });
}

constexpr std::array<std::string_view, 3> kGrantToolKeys = {"name", "kind", "digest"};
constexpr std::array<bool, 3> kAllThreeRequired = {true, true, true};

Status Reader::grant_tool(Value v, GrantTool& out) const {
  return record(v, {"GrantTool", kGrantToolKeys, kAllThreeRequired},
                [&](std::size_t index, Value value) -> Status {
                  switch (index) {
                    case 0:
                      return read_text(value, out.name);
                    case 1:
                      return read_text(value, out.kind);
                    default:
                      return read_text(value, out.digest);
                  }
                });
}

constexpr std::array<std::string_view, 2> kCallerKeys = {"kind", "id"};
constexpr std::array<bool, 2> kBothRequired = {true, true};

Status Reader::caller(Value v, ToolCaller& out) const {
  return record(v, {"ToolCaller", kCallerKeys, kBothRequired},
                [&](std::size_t index, Value value) -> Status {
                  if (index == 0) return read_text(value, out.kind);
                  return read_uuid(value, out.id);
                });
}

constexpr std::array<std::string_view, 9> kGrantKeys = {"grantId",   "tool",      "caller",
                                                        "origins",   "grantedAt", "cardSha256",
                                                        "perMinute", "perDay",    "revokedAt"};
constexpr std::array<bool, 9> kGrantRequired = {true, true, true, false, true,
                                                true, true, true, false};

Status Reader::grant(Value v, ToolGrant& out) const {
  return record(v, {"ToolGrant", kGrantKeys, kGrantRequired},
                [&](std::size_t index, Value value) -> Status {
                  switch (index) {
                    case 0:
                      return read_uuid(value, out.grant_id);
                    case 1:
                      return grant_tool(value, out.tool);
                    case 2:
                      return caller(value, out.caller);
                    case 3:
                      return read_texts(value, out.origins);
                    case 4:
                      return read_text(value, out.granted_at);
                    case 5:
                      return read_text(value, out.card_sha256);
                    case 6:
                      return read_u32(value, out.per_minute);
                    case 7:
                      return read_u32(value, out.per_day);
                    default:
                      return nullable(value, out.revoked_at, read_text);
                  }
                });
}

constexpr std::array<std::string_view, 2> kGrantsFileKeys = {"schemaVersion", "grants"};
constexpr std::array<bool, 2> kNeitherRequired = {false, false};

Status Reader::grants_file(Value v, GrantsFile& out) const {
  return record(v, {"GrantsFile", kGrantsFileKeys, kNeitherRequired},
                [&](std::size_t index, Value value) -> Status {
                  if (index == 0) return read_text(value, out.schema_version);
                  out.grants.clear();
                  return read_list(value, [&](Value element) {
                    return grant(element, out.grants.emplace_back());
                  });
                });
}

constexpr std::array<std::string_view, 5> kAppToolKeys = {"name", "description", "inputSchema",
                                                          "destructive", "timeoutSeconds"};
constexpr std::array<bool, 5> kAppToolRequired = {true, true, true, false, true};

Status Reader::app_tool(Value v, AppTool& out) const {
  return record(v, {"AppTool", kAppToolKeys, kAppToolRequired},
                [&](std::size_t index, Value value) -> Status {
                  switch (index) {
                    case 0:
                      return read_text(value, out.name);
                    case 1:
                      return read_text(value, out.description);
                    case 2:
                      return input_schema(value, out.input_schema);
                    case 3:
                      return read_bool(value, out.destructive);
                    default:
                      return read_u64(value, out.timeout_seconds);
                  }
                });
}

constexpr std::array<std::string_view, 4> kAppOfferKeys = {"tokenId", "appName", "tools",
                                                           "offeredAt"};
constexpr std::array<bool, 4> kAllFourRequired = {true, true, true, true};

Status Reader::app_offer(Value v, AppOffer& out) const {
  return record(v, {"AppOffer", kAppOfferKeys, kAllFourRequired},
                [&](std::size_t index, Value value) -> Status {
                  switch (index) {
                    case 0:
                      return read_uuid(value, out.token_id);
                    case 1:
                      return read_text(value, out.app_name);
                    case 2:
                      out.tools.clear();
                      return read_list(value, [&](Value element) {
                        return app_tool(element, out.tools.emplace_back());
                      });
                    default:
                      return read_text(value, out.offered_at);
                  }
                });
}

constexpr std::array<std::string_view, 2> kAppOffersFileKeys = {"schemaVersion", "apps"};

Status Reader::app_offers_file(Value v, AppOffersFile& out) const {
  return record(v, {"AppOffersFile", kAppOffersFileKeys, kNeitherRequired},
                [&](std::size_t index, Value value) -> Status {
                  if (index == 0) return read_text(value, out.schema_version);
                  out.apps.clear();
                  return read_list(value, [&](Value element) {
                    return app_offer(element, out.apps.emplace_back());
                  });
                });
}

constexpr std::array<std::string_view, 3> kDayCountKeys = {"grantId", "day", "count"};

Status Reader::day_count(Value v, DayCount& out) const {
  return record(v, {"DayCount", kDayCountKeys, kAllThreeRequired},
                [&](std::size_t index, Value value) -> Status {
                  switch (index) {
                    case 0:
                      return read_uuid(value, out.grant_id);
                    case 1:
                      return read_text(value, out.day);
                    default:
                      return read_u32(value, out.count);
                  }
                });
}

constexpr std::array<std::string_view, 7> kConfirmationKeys = {
    "mac", "callId", "argumentsSha256", "caller", "toolDigest", "expiresAt", "used"};
constexpr std::array<bool, 7> kConfirmationRequired = {true, true, true, true, true, true, false};

Status Reader::confirmation(Value v, Confirmation& out) const {
  return record(v, {"Confirmation", kConfirmationKeys, kConfirmationRequired},
                [&](std::size_t index, Value value) -> Status {
                  switch (index) {
                    case 0:
                      return read_text(value, out.mac);
                    case 1:
                      return read_uuid(value, out.call_id);
                    case 2:
                      return read_text(value, out.arguments_sha256);
                    case 3:
                      return read_text(value, out.caller);
                    case 4:
                      return read_text(value, out.tool_digest);
                    case 5:
                      return read_text(value, out.expires_at);
                    default:
                      return read_bool(value, out.used);
                  }
                });
}

constexpr std::array<std::string_view, 4> kUsageKeys = {"schemaVersion", "days", "confirmations",
                                                        "seenCalls"};
constexpr std::array<bool, 4> kNoneOfFourRequired = {false, false, false, false};

Status Reader::usage_file(Value v, UsageFile& out) const {
  return record(v, {"UsageFile", kUsageKeys, kNoneOfFourRequired},
                [&](std::size_t index, Value value) -> Status {
                  switch (index) {
                    case 0:
                      return read_text(value, out.schema_version);
                    case 1:
                      out.days.clear();
                      return read_list(value, [&](Value element) {
                        return day_count(element, out.days.emplace_back());
                      });
                    case 2:
                      out.confirmations.clear();
                      return read_list(value, [&](Value element) {
                        return confirmation(element, out.confirmations.emplace_back());
                      });
                    default:
                      out.seen_calls.clear();
                      return read_list(value, [&](Value element) {
                        return read_uuid(element, out.seen_calls.emplace_back());
                      });
                  }
                });
}

constexpr std::array<std::string_view, 14> kBodyKeys = {
    "toolName",          "callerKind", "callerId", "origins", "acknowledged", "cardSha256",
    "perMinute",         "perDay",     "grantId",  "callId",  "routerName",   "argumentsPath",
    "confirmationToken", "label"};
constexpr std::array<bool, 14> kBodyRequired{};

Status Reader::tools_body(Value v, ToolsBody& out) const {
  return record(v, {"ToolsBody", kBodyKeys, kBodyRequired},
                [&](std::size_t index, Value value) -> Status {
                  switch (index) {
                    case 0:
                      return nullable(value, out.tool_name, read_text);
                    case 1:
                      return nullable(value, out.caller_kind, read_text);
                    case 2:
                      return nullable(value, out.caller_id, read_uuid);
                    case 3:
                      return nullable(value, out.origins, read_texts);
                    case 4:
                      return nullable(value, out.acknowledged, read_bool);
                    case 5:
                      return nullable(value, out.card_sha256, read_text);
                    case 6:
                      return nullable(value, out.per_minute, read_u32);
                    case 7:
                      return nullable(value, out.per_day, read_u32);
                    case 8:
                      return nullable(value, out.grant_id, read_uuid);
                    case 9:
                      return nullable(value, out.call_id, read_uuid);
                    case 10:
                      return nullable(value, out.router_name, read_text);
                    case 11:
                      return nullable(value, out.arguments_path, read_text);
                    case 12:
                      return nullable(value, out.confirmation_token, read_text);
                    default:
                      return nullable(value, out.label, read_text);
                  }
                });
}

std::string located(std::string message, json::Position position) {
  return message + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

// The reader's syntax sentence, in the words the door's refusals quote.
std::string syntax_message(const json::ReadError& error) {
  switch (error.kind) {
    case json::ErrorKind::TooDeep:
      return "recursion limit exceeded";
    case json::ErrorKind::TrailingCharacters:
      return "trailing characters";
    default:
      return error.message;
  }
}

struct Located {
  std::string message;
  json::Position position;
};

template <class T>
std::expected<T, Located> read_document(std::string_view text,
                                        Status (Reader::*read)(Value, T&) const) {
  auto document = json::Document::parse(text);
  if (!document) {
    const auto position =
        document.error().position.value_or(json::position_of(text, document.error().offset));
    return std::unexpected(Located{syntax_message(document.error()), position});
  }
  T out{};
  const Reader reader(text);
  if (auto status = (reader.*read)(document->root(), out); !status) {
    return std::unexpected(Located{std::move(status.error().message),
                                   json::position_of(text, status.error().offset)});
  }
  return out;
}

template <class T>
std::expected<T, ReadError> read_whole(std::string_view text,
                                       Status (Reader::*read)(Value, T&) const) {
  auto read_out = read_document(text, read);
  if (!read_out) {
    return std::unexpected(
        ReadError{located(std::move(read_out.error().message), read_out.error().position)});
  }
  return std::move(*read_out);
}

}  // namespace

std::expected<ToolsFile, ReadError> read_tools_file(std::string_view text) {
  return read_whole(text, &Reader::tools_file);
}

std::expected<InputSchema, ReadError> read_input_schema(std::string_view text) {
  return read_whole(text, &Reader::input_schema);
}

std::expected<AppTool, std::string> read_app_tool(std::string_view text) {
  auto tool = read_document(text, &Reader::app_tool);
  if (!tool) return std::unexpected(std::move(tool.error().message));
  return std::move(*tool);
}

std::expected<GrantsFile, ReadError> read_grants_file(std::string_view text) {
  return read_whole(text, &Reader::grants_file);
}

std::expected<AppOffersFile, ReadError> read_app_offers_file(std::string_view text) {
  return read_whole(text, &Reader::app_offers_file);
}

std::expected<UsageFile, ReadError> read_usage_file(std::string_view text) {
  return read_whole(text, &Reader::usage_file);
}

std::expected<std::optional<ToolsBody>, ReadError> read_tools_body(std::string_view text) {
  auto document = json::Document::parse(text);
  if (document && document->root().is_null()) return std::optional<ToolsBody>();
  auto body = read_whole(text, &Reader::tools_body);
  if (!body) return std::unexpected(std::move(body.error()));
  return std::optional<ToolsBody>(std::move(*body));
}

}  // namespace kelvo_agent::tools
