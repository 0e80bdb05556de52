#pragma once

// The diagnostics report the owner reviews, and the three owner verbs on it: show (build, scan
// and stage), send (exactly the staged bytes, after the owner echoes their digest) and discard.

#include <boost/json/object.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent/control/control.hpp"
#include "agent/host/contribution.hpp"
#include "agent/diagnostics/diagnostics.hpp"
#include "agent_core/diagnostics/origin.hpp"
#include "agent_core/diagnostics/scanner.hpp"

namespace kelvo_agent::diagnostics {

// The report text, "\n" included, when the scanner accepts it.
std::expected<std::string, kelvo_agent_core::diagnostics::ScanRejection> build_report(
    const Collector& collector, const control::ControlSnapshot& snapshot,
    const std::optional<contribution::ContributionPolicy>& policy);

// A status word as it may leave the machine: a classified string without a space, "withheld"
// for any other string, numbers and booleans as they are, null for the rest.
boost::json::value word_or_withheld(const boost::json::value* value);

boost::json::object show(Collector& collector, control::ControlState& state,
                         const std::filesystem::path& policy_path);

boost::json::object discard_verb(Collector& collector,
                                 const std::optional<control::DiagnosticsBody>& body);

struct SendPlan {
  // The staged bytes; none for a report too large to be sent, which the send refuses.
  std::optional<std::string> bytes;
  std::string sha256;
  std::uint64_t size = 0;
  kelvo_agent_core::diagnostics::ValidatedOrigin origin;
};

// The plan, or the refusal code.
std::variant<SendPlan, std::string> send_preflight(bool enabled,
                                                   const std::optional<StagedReport>& staged,
                                                   const std::optional<std::string>& confirmation,
                                                   const std::optional<std::string>& origin,
                                                   bool allow_insecure_loopback);

// What the send reads at each call: the origin variables, and roots trusted besides the
// system's (tests only).
struct SendSettings {
  std::function<std::optional<std::string>()> origin;
  std::function<bool()> allow_insecure_loopback;
  std::vector<std::vector<std::uint8_t>> extra_roots;
};

// The policy, the staged report, the ledger and the events are worked on `files` (here when it
// is empty); only the upload is awaited where the caller runs.
boost::asio::awaitable<boost::json::object> send(Collector& collector,
                                                 std::filesystem::path policy_path,
                                                 std::optional<control::DiagnosticsBody> body,
                                                 const SendSettings& settings,
                                                 boost::asio::any_io_executor files);

// The family as the control router calls it; each answer is followed by a fresh status view. The
// store is files, so every verb works on the file pool.
std::shared_ptr<control::DiagnosticsVerbs> make_verbs(std::shared_ptr<Collector> collector,
                                                      SendSettings settings);

}  // namespace kelvo_agent::diagnostics
