// The crews body with its checks, the answer views, and the ceiling card with its ledger: pure
// functions of their inputs, apart from the ledger's own queue.

#include <algorithm>
#include <boost/json.hpp>
#include <span>

#include "agent/control/control_answers.hpp"
#include "agent/crews/crews_control.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"

namespace kelvo_agent::crews_control {
namespace {

namespace bj = boost::json;
namespace json = kelvo_support::json;
using control::error_response_with_cause;

constexpr std::uint64_t kCrewsJsonSafeLimit = 9007199254740992ULL;  // 2^53

// Unicode scalar values of valid UTF-8 text (the JSON reader has checked it).
std::vector<char32_t> crews_scalars_of(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t value = lead;
    if (lead >= 0xF0) {
      length = 4;
      value = lead & 0x07U;
    } else if (lead >= 0xE0) {
      length = 3;
      value = lead & 0x0FU;
    } else if (lead >= 0xC0) {
      length = 2;
      value = lead & 0x1FU;
    }
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
    }
    out.push_back(value);
    i += length;
  }
  return out;
}

bool crews_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool crews_forbidden_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || c == 0xAD ||
         c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x2064) || c == 0x3164 ||
         c == 0xFEFF || c == 0xFFA0;
}

bool crews_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool crews_ascii_alnum(char c) { return crews_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

template <class Enum>
bj::value crews_word_value(Enum value) {
  return bj::value(bj::string(json::word_text(value)));
}

bj::value crews_optional_uuid(const std::optional<Uuid>& id) {
  return id ? bj::value(id->to_string()) : bj::value(nullptr);
}

template <class Record>
bj::value crews_written(const Record& record) {
  return bj::parse(json::write(record));
}

}  // namespace

std::vector<std::string_view> CrewsBody::named() const {
  std::vector<std::string_view> keys;
  const auto add = [&](bool given, std::string_view key) {
    if (given) keys.push_back(key);
  };
  add(kind.has_value(), "kind");
  add(provider.has_value(), "provider");
  add(label.has_value(), "label");
  add(key_file.has_value(), "keyFile");
  add(admin_key_file.has_value(), "adminKeyFile");
  add(workspace_label.has_value(), "workspaceLabel");
  add(window.has_value(), "window");
  add(repositories.has_value(), "repositories");
  add(connection_id.has_value(), "connectionId");
  add(model_id.has_value(), "modelId");
  add(window_id.has_value(), "windowId");
  add(balance_micros.has_value(), "balanceMicros");
  add(connector_type.has_value(), "connectorType");
  add(name.has_value(), "name");
  add(badge.has_value(), "badge");
  add(role.has_value(), "role");
  add(adapter_id.has_value(), "adapterId");
  add(adapter_version.has_value(), "adapterVersion");
  add(instance_id.has_value(), "instanceId");
  add(sha256.has_value(), "sha256");
  add(families.has_value(), "families");
  add(basis.has_value(), "basis");
  return keys;
}

bool read_body(const std::optional<protocol::RawJson>& raw, std::optional<CrewsBody>& out) {
  out.reset();
  if (!raw || raw->compact == "null") return true;
  auto body = json::read<CrewsBody>(raw->compact);
  if (!body) return false;
  out = std::move(*body);
  return true;
}

std::variant<std::string, Refusal> plain_words(const std::optional<std::string>& text,
                                               std::size_t max, std::string_view name) {
  if (text) {
    const auto scalars = crews_scalars_of(*text);
    const bool sound = !scalars.empty() && scalars.size() <= max &&
                       !crews_white_space(scalars.front()) && !crews_white_space(scalars.back()) &&
                       std::ranges::none_of(scalars, crews_forbidden_char);
    if (sound) return *text;
  }
  return error_response_with_cause(
      "crews_words_invalid",
      std::string(name) + ": one line of 1 to " + std::to_string(max) +
          " characters, with no control or invisible character and no space around it");
}

std::variant<std::monostate, protocol::ProviderWindowInput, Refusal> window_input(
    const std::optional<WindowBody>& window) {
  if (!window) return std::monostate{};
  const bool any_new = window->label || window->grant_micros || window->cycle_anchor_day;
  if (window->window_id && !any_new) {
    return protocol::ProviderWindowInput{protocol::ProviderWindowExisting{*window->window_id}};
  }
  if (!window->window_id && window->label && window->grant_micros && window->cycle_anchor_day &&
      *window->grant_micros < kCrewsJsonSafeLimit && *window->cycle_anchor_day >= 1 &&
      *window->cycle_anchor_day <= 31) {
    auto label = plain_words(window->label, 80, "window.label");
    if (auto* refusal = std::get_if<Refusal>(&label)) return std::move(*refusal);
    return protocol::ProviderWindowInput{protocol::ProviderWindowNew{
        std::get<std::string>(label), *window->grant_micros, *window->cycle_anchor_day}};
  }
  return error_response_with_cause("crews_window_invalid",
                                   "a window is an existing window's id, or a label, a grant per "
                                   "cycle and the cycle's anchor day (1-31)");
}

bool adapter_id_shape(std::string_view text) {
  return text.size() >= 2 && text.size() <= 40 && text[0] >= 'a' && text[0] <= 'z' &&
         std::ranges::all_of(text.substr(1),
                             [](char c) { return crews_lower_or_digit(c) || c == '-'; });
}

bool adapter_version_shape(std::string_view text) {
  return !text.empty() && text.size() <= 64 && crews_ascii_alnum(text[0]) &&
         std::ranges::all_of(text.substr(1), [](char c) {
           return crews_ascii_alnum(c) || c == '.' || c == '-' || c == '+';
         });
}

bj::object instance_json(const protocol::AgentInstanceView& view) {
  bj::array rooms;
  for (const auto& room : view.rooms) {
    rooms.push_back(bj::object{{"admissionExpiresAt", room.admission_expires_at},
                               {"roomId", room.room_id.to_string()}});
  }
  return bj::object{
      {"badge", view.badge},
      {"basis", crews_written(view.basis)},
      {"callableBy", crews_word_value(view.callable_by)},
      {"connectionId", crews_optional_uuid(view.connection_id)},
      {"connectorType", crews_word_value(view.connector_type)},
      {"families", crews_written(view.families)},
      {"hostNodeId", view.host_node_id.to_string()},
      {"instanceId", view.instance_id.to_string()},
      {"modelId", view.model_id ? bj::value(*view.model_id) : bj::value(nullptr)},
      {"name", view.name},
      {"pressOffered", view.press_offered},
      {"role", crews_word_value(view.role)},
      {"rooms", std::move(rooms)},
      {"state", crews_word_value(view.state)},
  };
}

bj::object connection_json(const protocol::ProviderConnectionView& view) {
  bj::array repositories;
  for (const auto& repository : view.repositories) {
    repositories.push_back(bj::object{{"fullName", repository.full_name},
                                      {"mode", crews_word_value(repository.mode)},
                                      {"repositoryId", repository.repository_id}});
  }
  return bj::object{
      {"connectionId", view.connection_id.to_string()},
      {"hostNodeId", view.host_node_id.to_string()},
      {"kind", crews_word_value(view.kind)},
      {"label", view.label},
      {"provider", crews_word_value(view.provider)},
      {"repositories", std::move(repositories)},
      {"status", crews_word_value(view.status)},
      {"window", view.window ? window_json(*view.window) : bj::value(nullptr)},
  };
}

bj::value window_json(const protocol::ProviderWindowView& view) { return crews_written(view); }

CeilingCard render_ceiling_card(std::string_view name, protocol::AgentConnectorType connector,
                                bool press_offered) {
  std::string text = "What \"" + std::string(name) + "\" may do here\n";
  text +=
      "Nothing is allowed until you choose. Every item starts unticked.\n"
      "[ ] Rooms: may speak in the Rooms you admit it to.\n"
      "[ ] Pool: may ask your pool's models.\n"
      "[ ] Tools: may push its crew's branches and open draft pull requests, or hand back a "
      "patch. Never a tool that deletes, merges or overwrites.\n"
      "[ ] Storage: may read and write files in your pool's storage.\n"
      "[ ] Spend: may make paid model calls on your provider account, within the limits you set.";
  if (connector == protocol::AgentConnectorType::McpJoin) {
    text +=
        "\nPool and Storage cover what this program does through its door here. They do not "
        "cover the pool's own tools it may hold in its MCP settings: the Agent access switch "
        "decides those.";
  }
  if (press_offered) {
    text +=
        "\nAllow everything listed: one press allows every item above.\n"
        "This agent can now do everything listed. Turn any off here.\n"
        "What you allow here counts only while it works for you alone. Where another person is "
        "involved, each item is allowed again, one at a time.";
  } else {
    text += "\nAnother person is involved, so each item is allowed on its own, one at a time.";
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::string digest = "sha256:" + kelvo_support::hex::encode(kelvo_support::crypto::sha256(bytes));
  return CeilingCard{std::move(text), std::move(digest)};
}

void CardLedger::prune(std::chrono::steady_clock::time_point now) {
  std::erase_if(cards_, [&](const IssuedCard& card) {
    return card.issued < now && now - card.issued > std::chrono::seconds(300);
  });
}

void CardLedger::issue(const Uuid& instance, std::string digest, bool press_offered,
                       std::chrono::steady_clock::time_point now) {
  prune(now);
  if (cards_.size() >= 64) cards_.pop_front();
  cards_.push_back(IssuedCard{std::move(digest), now, instance, press_offered});
}

std::optional<IssuedCard> CardLedger::take(const Uuid& instance, std::string_view digest,
                                           std::chrono::steady_clock::time_point now) {
  prune(now);
  const auto found = std::ranges::find_if(cards_, [&](const IssuedCard& card) {
    return card.instance == instance && card.digest == digest;
  });
  if (found == cards_.end()) return std::nullopt;
  IssuedCard card = std::move(*found);
  cards_.erase(found);
  return card;
}

}  // namespace kelvo_agent::crews_control

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent::crews_control::WindowBody);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent::crews_control::FamiliesBody);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent::crews_control::CrewsBody);
