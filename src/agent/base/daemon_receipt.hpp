#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string_view>

namespace boost::json {
class object;
}  // namespace boost::json

namespace kelvo_agent {
class ReceiptRing;
}  // namespace kelvo_agent

namespace kelvo_agent {

// Sees every finished record; it must never make the emitter wait.
using ReceiptObserver = std::function<void(const boost::json::object& record)>;

// One event line "kelvo.agent-contribution-daemon/1": the fields with "schemaVersion" and
// "event" added, keys sorted, on one line. The record lands in the ring and the observer before
// the line is written; a stream that cannot be written is left usable for the next line.
void daemon_receipt(std::string_view event, const boost::json::object& fields, std::ostream& out,
                    kelvo_agent::ReceiptRing* ring = nullptr,
                    const ReceiptObserver* diagnostics = nullptr);

// The daemon's emitter: one output, the rings it feeds, and the lock that keeps lines whole.
// Copies share all of it, so a ring installed later reaches every copy.
class EventSink {
 public:
  explicit EventSink(std::ostream& out);

  void install_ring(std::shared_ptr<kelvo_agent::ReceiptRing> ring) const;
  void observe_diagnostics(ReceiptObserver observer) const;
  std::shared_ptr<kelvo_agent::ReceiptRing> ring() const;

  void operator()(std::string_view event, const boost::json::object& fields) const;
  // Text that is already whole lines, written under the same lock.
  void write_raw(std::string_view text) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvo_agent
