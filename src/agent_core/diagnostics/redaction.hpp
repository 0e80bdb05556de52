#pragma once

// What of a daemon event may be kept for a report: allowlisted members only, UUIDs as per-run
// pseudonyms, and every string of no known harmless shape as "withheld".

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>

namespace kelvo_agent_core::diagnostics {

class Redaction {
 public:
  // Always an object; a receipt that is not one counts as withheld and gives {}.
  boost::json::object redact_receipt(const boost::json::value& receipt);
  // `nested` inside a kept "from" or "to", where no object survives.
  boost::json::object redact_fields(const boost::json::object& fields, bool nested);

  std::uint64_t pseudonymized() const { return pseudonyms_.size(); }
  std::uint64_t withheld() const { return withheld_count_; }
  std::uint64_t dropped() const { return dropped_count_; }

 private:
  std::map<std::string, std::uint64_t> pseudonyms_;
  std::uint64_t withheld_count_ = 0;
  std::uint64_t dropped_count_ = 0;
};

}  // namespace kelvo_agent_core::diagnostics
