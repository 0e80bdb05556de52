#pragma once

// Records of the pool's account-level actors (agents, providers, bots, site keys, accounts)
// that ride in other hub records: the single-word access and approval settings, and the bot,
// tool and agent directories of the heartbeat answer. The bot and site-key routes' records
// have their own headers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/protocol/bot_records.hpp"
#include "agent_core/protocol/raw_json.hpp"
#include "agent_core/protocol/site_key_records.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

// A grant can only deny a workload access; any other word makes the grant unreadable.
enum class DeniedAccess { None };

constexpr auto json_words(DeniedAccess) {
  return std::array{kelvo_support::json::Word<DeniedAccess>{"none", DeniedAccess::None}};
}

// The node's approval in an enrolment answer; read only.
enum class ApprovalState { Pending };

constexpr auto json_words(ApprovalState) {
  return std::array{kelvo_support::json::Word<ApprovalState>{"pending", ApprovalState::Pending}};
}

struct BotDefinition {
  kelvo_support::Uuid bot_id;
  std::string name;
  std::optional<std::string> persona;
  std::uint32_t max_answer_tokens = 0;
  kelvo_support::Uuid host_node_id;
  std::optional<std::string> brain_model_digest;

  friend bool operator==(const BotDefinition&, const BotDefinition&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = BotDefinition;
    return record<R>("BotDefinition", UnknownKeys::Ignore,              //
                     required("botId", &R::bot_id),                     //
                     required("name", &R::name),                        //
                     optional("persona", &R::persona, WhenNone::Omit),  //
                     required("maxAnswerTokens", &R::max_answer_tokens),
                     required("hostNodeId", &R::host_node_id),
                     optional("brainModelDigest", &R::brain_model_digest, WhenNone::Omit));
  }
};

// The machine that runs an offered tool.
struct ToolDirectoryHome {
  kelvo_support::Uuid node_id;
  std::string label;

  friend bool operator==(const ToolDirectoryHome&, const ToolDirectoryHome&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ToolDirectoryHome;
    return record<R>("ToolDirectoryHome", UnknownKeys::Ignore, required("nodeId", &R::node_id),
                     required("label", &R::label));
  }
};

// One tool as the machine that runs it offers it.
struct ToolOfferWire {
  std::string name;
  std::string description;
  std::string kind;
  std::string digest;
  RawJson input_schema;  // any JSON value, null included
  bool destructive = false;
  bool preview = false;
  std::uint64_t timeout_seconds = 0;
  std::string sandbox;
  std::vector<std::string> callers;

  friend bool operator==(const ToolOfferWire&, const ToolOfferWire&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ToolOfferWire;
    return record<R>("ToolOfferWire", UnknownKeys::Ignore,             //
                     required("name", &R::name),                       //
                     required("description", &R::description),         //
                     required("kind", &R::kind),                       //
                     required("digest", &R::digest),                   //
                     required("inputSchema", &R::input_schema),        //
                     required("destructive", &R::destructive),         //
                     required("preview", &R::preview),                 //
                     required("timeoutSeconds", &R::timeout_seconds),  //
                     required("sandbox", &R::sandbox),                 //
                     defaulted("callers", &R::callers));
  }
};

struct ToolDirectoryEntry {
  ToolDirectoryHome home;
  std::string router_name;
  ToolOfferWire tool;
  std::string offered_at;  // as the hub wrote it; not parsed
  std::vector<std::string> granted_to;

  friend bool operator==(const ToolDirectoryEntry&, const ToolDirectoryEntry&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ToolDirectoryEntry;
    return record<R>("ToolDirectoryEntry", UnknownKeys::Ignore,  //
                     required("home", &R::home),                 //
                     required("routerName", &R::router_name),    //
                     required("tool", &R::tool),                 //
                     required("offeredAt", &R::offered_at),      //
                     defaulted("grantedTo", &R::granted_to));
  }
};

struct AgentDirectoryEntry {
  kelvo_support::Uuid node_id;
  std::vector<std::string> handles;
  std::string named_at;  // as the hub wrote it; not parsed

  friend bool operator==(const AgentDirectoryEntry&, const AgentDirectoryEntry&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentDirectoryEntry;
    return record<R>("AgentDirectoryEntry", UnknownKeys::Ignore,  //
                     required("nodeId", &R::node_id),             //
                     required("handles", &R::handles),            //
                     required("namedAt", &R::named_at));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::BotDefinition);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ToolDirectoryHome);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ToolOfferWire);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ToolDirectoryEntry);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentDirectoryEntry);
