#pragma once

// The owner's readiness verdict: the pure fold of what the daemon knows locally and what two
// hub reads said into findings, a verdict, and the device and pool summaries; the record that
// carries them, and the command line's printing of it.

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/base/membership.hpp"
#include "agent/host/local_network.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::readiness {

enum class Severity : std::uint8_t { Blocking = 0, Attention = 1 };
enum class Verdict : std::uint8_t { Ready = 0, Attention = 1, NotReady = 2 };

std::string_view severity_text(Severity severity);
std::string_view verdict_text(Verdict verdict);

// What a finding suggests doing next.
struct Act {
  enum class Kind : std::uint8_t { OpenPanel, KickstartHub, Update, Sentence, Retry };
  Kind kind = Kind::Sentence;
  std::string_view panel;  // OpenPanel only

  static Act open_panel(std::string_view panel) { return {Kind::OpenPanel, panel}; }
  static Act of(Kind kind) { return {kind, {}}; }
  boost::json::value view() const;
  friend bool operator==(const Act&, const Act&) = default;
};

struct Finding {
  Act act;
  std::string sentence;  // at most 240 characters
  boost::json::value details;
  std::string_view code;
  Severity severity = Severity::Blocking;
};

// A blocking finding; its sentence keeps its first 240 characters.
Finding finding(std::string_view code, std::string_view sentence, Act act,
                boost::json::value details);

struct Readiness {
  std::vector<Finding> findings;
  boost::json::value device;
  boost::json::value pool;
  Verdict verdict = Verdict::Ready;
};

// The outcome of one time-limited hub read.
template <class T>
struct Answered {
  T value;
};
struct Refused {
  std::optional<std::uint64_t> retry_after_seconds;
  std::string code;
  std::uint16_t status = 0;
};
struct Unreachable {
  std::string cause;  // at most 240 characters
};
template <class T>
using HubRead = std::variant<Answered<T>, Refused, Unreachable>;

struct ModelsRead {
  std::vector<boost::json::value> models;
  std::uint64_t not_installed_count = 0;
};

struct PoolFacts {
  HubRead<boost::json::value> availability;
  HubRead<ModelsRead> models;
};

using kelvo_agent::Citizenship;
using local_network::LocalNetworkAccess;

struct DeviceFacts {
  std::string policy_status;
  std::string eligibility;
  std::optional<std::string> hub_log, hub_error_log;
  std::optional<LocalNetworkAccess> local_network;
  boost::json::value hub, updates, software, attestation;
  kelvo_support::Uuid node_id;
  bool lan_enabled = false;
  bool hosts_hub = false;
  bool hub_on_local_network = false;
  bool update_act_available = true;
  bool hub_kickstart_available = false;
  Citizenship citizenship = Citizenship::Home;
  std::optional<bool> contribution_enabled;
};

Readiness fold(DeviceFacts device, PoolFacts pool);

// The record "kelvo.readiness/1" for one fold's result, read at `read_at`.
boost::json::value record(const Readiness& readiness, const kelvo_support::Timestamp& read_at);

struct HubLogPaths {
  std::optional<std::string> log;
  std::optional<std::string> error_log;
};
// `xdg_state_home` is the variable's value, none when unset or not valid text.
HubLogPaths hub_log_paths(const std::optional<std::string>& xdg_state_home);
HubLogPaths hub_log_paths();

// Whether this machine hosts its pool's personal hub, beside the state file at `state_path`.
bool hosts_hub(const std::filesystem::path& state_path, Citizenship role);

// The command's own not-ready record when the daemon's socket cannot be connected.
boost::json::value unreachable_record(std::string_view socket_path, std::string_view cause,
                                      const kelvo_support::Timestamp& now);

// The record as one compact line, or as the owner's text lines.
std::string render_record(const boost::json::value& record, bool human);
void print_record(const boost::json::value& record, bool human, std::ostream& out);

}  // namespace kelvo_agent::readiness
