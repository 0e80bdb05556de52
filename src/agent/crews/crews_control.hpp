#pragma once

// The crews verbs of the control socket: the owner's provider connections with their spending
// windows, and the hub-side agent instances with their ceilings. Every answer comes from the
// hub at that moment; the only local state is the runtime below, one per daemon.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/control/hub_access.hpp"
#include "agent_core/protocol/agent_instance_records.hpp"
#include "agent_core/protocol/provider_records.hpp"
#include "agent_core/protocol/raw_json.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::key_broker {
class KeyBroker;
class BrokerRefusal;
}  // namespace kelvo_agent::key_broker
namespace boost::asio {
class thread_pool;
}  // namespace boost::asio
namespace kelvo_agent::provider_keys {
class ProviderKeyStore;
}  // namespace kelvo_agent::provider_keys
namespace kelvo_agent_core::client {
class ClientError;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::crews_control {

using kelvo_support::Uuid;
namespace protocol = kelvo_agent_core::protocol;

struct WindowBody {
  std::optional<std::string> label;
  std::optional<std::uint64_t> grant_micros;
  std::optional<std::uint8_t> cycle_anchor_day;
  std::optional<Uuid> window_id;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = WindowBody;
    return record<R>("WindowBody", UnknownKeys::Refuse,
                     optional("label", &R::label, WhenNone::Omit),
                     optional("grantMicros", &R::grant_micros, WhenNone::Omit),
                     optional("cycleAnchorDay", &R::cycle_anchor_day, WhenNone::Omit),
                     optional("windowId", &R::window_id, WhenNone::Omit));
  }
};

struct FamiliesBody {
  protocol::AgentFamilyState rooms = protocol::AgentFamilyState::Off;
  protocol::AgentFamilyState pool = protocol::AgentFamilyState::Off;
  protocol::AgentFamilyState tools = protocol::AgentFamilyState::Off;
  protocol::AgentFamilyState storage = protocol::AgentFamilyState::Off;
  protocol::AgentFamilyState spend = protocol::AgentFamilyState::Off;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = FamiliesBody;
    return record<R>("FamiliesBody", UnknownKeys::Refuse, required("rooms", &R::rooms),
                     required("pool", &R::pool), required("tools", &R::tools),
                     required("storage", &R::storage), required("spend", &R::spend));
  }
};

// The "crews" body of a control request; a key that is null is not given.
struct CrewsBody {
  std::optional<protocol::ProviderConnectionKind> kind;
  std::optional<protocol::ProviderName> provider;
  std::optional<std::string> label;
  std::optional<std::string> key_file;
  std::optional<std::string> admin_key_file;
  std::optional<std::string> workspace_label;
  std::optional<WindowBody> window;
  std::optional<std::vector<std::string>> repositories;
  std::optional<Uuid> connection_id;
  std::optional<std::string> model_id;
  std::optional<Uuid> window_id;
  std::optional<std::uint64_t> balance_micros;
  std::optional<protocol::AgentConnectorType> connector_type;
  std::optional<std::string> name;
  std::optional<std::string> badge;
  std::optional<protocol::AgentRole> role;
  std::optional<std::string> adapter_id;
  std::optional<std::string> adapter_version;
  std::optional<Uuid> instance_id;
  std::optional<std::string> sha256;
  std::optional<FamiliesBody> families;
  std::optional<protocol::AgentFamilyBasis> basis;

  // The JSON names of the given keys, in declaration order.
  std::vector<std::string_view> named() const;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CrewsBody;
    constexpr auto kOmit = WhenNone::Omit;
    return record<R>(
        "CrewsBody", UnknownKeys::Refuse, optional("kind", &R::kind, kOmit),
        optional("provider", &R::provider, kOmit), optional("label", &R::label, kOmit),
        optional("keyFile", &R::key_file, kOmit),
        optional("adminKeyFile", &R::admin_key_file, kOmit),
        optional("workspaceLabel", &R::workspace_label, kOmit),
        optional("window", &R::window, kOmit), optional("repositories", &R::repositories, kOmit),
        optional("connectionId", &R::connection_id, kOmit),
        optional("modelId", &R::model_id, kOmit), optional("windowId", &R::window_id, kOmit),
        optional("balanceMicros", &R::balance_micros, kOmit),
        optional("connectorType", &R::connector_type, kOmit), optional("name", &R::name, kOmit),
        optional("badge", &R::badge, kOmit), optional("role", &R::role, kOmit),
        optional("adapterId", &R::adapter_id, kOmit),
        optional("adapterVersion", &R::adapter_version, kOmit),
        optional("instanceId", &R::instance_id, kOmit), optional("sha256", &R::sha256, kOmit),
        optional("families", &R::families, kOmit), optional("basis", &R::basis, kOmit));
  }
};

// A control request's raw "crews" body read as a CrewsBody; false when it does not read.
bool read_body(const std::optional<protocol::RawJson>& raw, std::optional<CrewsBody>& out);

using Refusal = boost::json::object;

// The text unchanged when it is one line of 1 to `max` characters with no control or invisible
// character and no white space around it.
std::variant<std::string, Refusal> plain_words(const std::optional<std::string>& text,
                                               std::size_t max, std::string_view name);
// None, an existing or a new window, or the refusal.
std::variant<std::monostate, protocol::ProviderWindowInput, Refusal> window_input(
    const std::optional<WindowBody>& window);
bool adapter_id_shape(std::string_view text);
bool adapter_version_shape(std::string_view text);

boost::json::object instance_json(const protocol::AgentInstanceView& view);
boost::json::object connection_json(const protocol::ProviderConnectionView& view);
boost::json::value window_json(const protocol::ProviderWindowView& view);

struct CeilingCard {
  std::string text;
  std::string sha256;  // "sha256:" and 64 lowercase hexadecimal digits
};
CeilingCard render_ceiling_card(std::string_view name, protocol::AgentConnectorType connector,
                                bool press_offered);

struct IssuedCard {
  std::string digest;
  std::chrono::steady_clock::time_point issued;
  Uuid instance;
  bool press_offered = false;
};

// Cards rendered in the last five minutes, each usable once; at most 64.
class CardLedger {
 public:
  void issue(const Uuid& instance, std::string digest, bool press_offered,
             std::chrono::steady_clock::time_point now);
  std::optional<IssuedCard> take(const Uuid& instance, std::string_view digest,
                                 std::chrono::steady_clock::time_point now);

 private:
  void prune(std::chrono::steady_clock::time_point now);
  std::deque<IssuedCard> cards_;
};

class CrewsRuntime;

// A connection test's entry in the ping registry; dropping it removes the entry.
class PingCancel {
 public:
  PingCancel(CrewsRuntime& runtime, std::shared_ptr<std::atomic<bool>> flag)
      : runtime_(&runtime), flag_(std::move(flag)) {}
  PingCancel(PingCancel&& other) noexcept
      : runtime_(other.runtime_), flag_(std::move(other.flag_)) {}
  PingCancel& operator=(PingCancel&&) = delete;
  PingCancel(const PingCancel&) = delete;
  PingCancel& operator=(const PingCancel&) = delete;
  ~PingCancel();

  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

 private:
  CrewsRuntime* runtime_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Emits one daemon receipt line.
using Emit = std::function<void(std::string_view event, const boost::json::object& fields)>;

// The crews verbs' state of one daemon: the key broker, the stage directory, the key store, the
// card ledger and the ping registry. Locks are held for one short step, never across a call.
class CrewsRuntime {
 public:
  struct Parts {
    std::shared_ptr<key_broker::KeyBroker> broker;
    std::filesystem::path stage_directory;  // empty when the platform gives none
    std::shared_ptr<provider_keys::ProviderKeyStore> store;
    Emit emit;
  };
  explicit CrewsRuntime(Parts parts);
  // Waits for a key store operation still running.
  ~CrewsRuntime();
  CrewsRuntime(const CrewsRuntime&) = delete;
  CrewsRuntime& operator=(const CrewsRuntime&) = delete;
  // The platform's store (which keeps nothing here), its broker and the user's stage folder.
  static std::shared_ptr<CrewsRuntime> production(Emit emit);

  key_broker::KeyBroker& broker() { return *parts_.broker; }
  const std::filesystem::path& stage_directory() const { return parts_.stage_directory; }
  provider_keys::ProviderKeyStore& store() { return *parts_.store; }
  // Where the key store's calls run: a platform store may block on its user's session.
  boost::asio::thread_pool& blocking() { return *blocking_; }
  void emit(std::string_view event, const boost::json::object& fields) const;
  bool custody_enabled() const { return false; }

  void issue_card(const Uuid& instance, std::string digest, bool press_offered);
  std::optional<IssuedCard> take_card(const Uuid& instance, std::string_view digest);

  PingCancel ping_cancel(const Uuid& connection_id);
  void cancel_pings(const Uuid& connection_id);
  std::size_t pings_in_flight();

 private:
  friend class PingCancel;
  void drop_ping(const std::shared_ptr<std::atomic<bool>>& flag);

  Parts parts_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  std::mutex cards_mutex_;
  CardLedger cards_;
  struct Ping {
    Uuid connection_id;
    std::shared_ptr<std::atomic<bool>> flag;
  };
  std::mutex pings_mutex_;
  std::vector<Ping> pings_;
};

// Removes the staged key files the body names, when they pass the stage check.
void discard_stages(const CrewsRuntime& runtime, const CrewsBody& body);
// As `discard_stages`, on `files` (here when it is empty), when the body names any staged file.
boost::asio::awaitable<void> discard_stages_on(boost::asio::any_io_executor files,
                                               const CrewsRuntime& runtime, const CrewsBody& body);

// A refusal after a failed hub call, with `cause` or, when none is given, the hub's own words.
Refusal hub_refusal(std::string_view code, const kelvo_agent_core::client::ClientError& error,
                    std::optional<std::string_view> cause = std::nullopt);
std::string hub_cause(const kelvo_agent_core::client::ClientError& error);

// The connection the hub lists under that id, after the broker's book learned the whole list.
using FoundConnection = std::variant<protocol::ProviderConnectionView, Refusal>;
boost::asio::awaitable<FoundConnection> find_connection(CrewsRuntime& runtime,
                                                       const control::HubAccess& hub,
                                                       Uuid node_id, Uuid connection_id);

// The answer to one crews verb.
// `hub` holds a client: the caller answers for a daemon without one. Staged key files are
// discarded on `files` (here when it is empty).
boost::asio::awaitable<boost::json::object> respond_with(
    std::shared_ptr<CrewsRuntime> runtime, std::string verb,
    std::shared_ptr<control::HubAccessCell> hub, std::optional<CrewsBody> body, Uuid node_id,
    boost::asio::any_io_executor files = {});

// A refusal of the key broker's call path as a control answer.
boost::json::object broker_refusal(const key_broker::BrokerRefusal& refusal);

// The connection test: one paid ping through the key broker, reported and answered.
boost::asio::awaitable<boost::json::object> connection_test(
    std::shared_ptr<CrewsRuntime> runtime, const CrewsBody& body, Uuid node_id,
    std::shared_ptr<control::HubAccessCell> hub);

}  // namespace kelvo_agent::crews_control

KELVO_JSON_EXTERN_RECORD(kelvo_agent::crews_control::WindowBody);
KELVO_JSON_EXTERN_RECORD(kelvo_agent::crews_control::FamiliesBody);
KELVO_JSON_EXTERN_RECORD(kelvo_agent::crews_control::CrewsBody);
