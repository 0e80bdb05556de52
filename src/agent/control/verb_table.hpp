#pragma once

#include <boost/json/object.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/control/control.hpp"

// The rows verb families register with the control router: which verb or verb prefix each one
// answers, and on which pool its blocking work runs.
namespace kelvo_agent::control {

// What a row's handler is handed; the request is its own to take bodies out of.
struct VerbCall {
  std::string_view verb;
  ControlRequest& request;
  ControlState& state;
  const std::filesystem::path& policy_path;
  StopSignal& stop;
  const std::shared_ptr<HubAccessCell>& hub;
};

using VerbHandler = std::function<Routed(VerbCall&)>;

enum class VerbMatch : std::uint8_t { Exact, Prefix };

struct VerbRow {
  std::string_view verb;  // the whole verb, or the prefix every verb of the family starts with
  VerbMatch match = VerbMatch::Exact;
  // The family whose pool runs the blocking work of the answer the handler hands back, whether
  // that answer is blocking work itself or awaits hub calls between blocking steps; none: the
  // handler and its awaited work answer on the io thread and touch no file, lock or child.
  std::optional<VerbFamily> pool;
  VerbHandler handler;
};

// An exact row wins over a prefix row; prefixes never overlap, so at most one prefix matches.
class VerbTable {
 public:
  // Throws std::logic_error on a verb registered twice or a prefix that overlaps another.
  void add(std::vector<VerbRow> rows);
  const VerbRow* find(std::string_view verb) const;
  // Every row: the exact ones by verb, then the prefixes in the order they came.
  std::vector<const VerbRow*> rows() const;

 private:
  std::map<std::string, VerbRow, std::less<>> exact_;
  std::vector<VerbRow> prefixes_;
};

// Every family's rows, built on first use; the control server builds it before it serves, so a
// verb registered twice stops the daemon at start-up.
const VerbTable& control_verb_table();

// Blocking work whose failure is answered "control_verb_unavailable"; the row names its pool.
BlockingAnswer pooled_work(std::function<boost::json::object()> work);

}  // namespace kelvo_agent::control
