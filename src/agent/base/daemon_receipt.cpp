#include "agent/base/daemon_receipt.hpp"

#include <boost/json/object.hpp>
#include <mutex>
#include <ostream>
#include <string>

#include "agent/base/control_receipts.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent {

void daemon_receipt(std::string_view event, const boost::json::object& fields, std::ostream& out,
                    kelvo_agent::ReceiptRing* ring, const ReceiptObserver* diagnostics) {
  boost::json::object record;
  record["schemaVersion"] = "kelvo.agent-contribution-daemon/1";
  record["event"] = event;
  for (const auto& member : fields) record[member.key()] = member.value();
  if (ring != nullptr) ring->record(record);
  if (diagnostics != nullptr && *diagnostics) (*diagnostics)(record);
  std::string line = kelvo_support::json::write_sorted(record);
  line.push_back('\n');
  // One write per line, so a line never mixes with another writer's bytes.
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  // A closed pipe or a full disk must not silence the lines that follow.
  if (!out) out.clear();
}

struct EventSink::Shared {
  std::ostream* out;
  mutable std::mutex lock;
  std::shared_ptr<kelvo_agent::ReceiptRing> ring;
  ReceiptObserver diagnostics;
};

EventSink::EventSink(std::ostream& out) : shared_(std::make_shared<Shared>()) {
  shared_->out = &out;
}

void EventSink::install_ring(std::shared_ptr<kelvo_agent::ReceiptRing> ring) const {
  std::lock_guard lock(shared_->lock);
  shared_->ring = std::move(ring);
}

void EventSink::observe_diagnostics(ReceiptObserver observer) const {
  std::lock_guard lock(shared_->lock);
  shared_->diagnostics = std::move(observer);
}

std::shared_ptr<kelvo_agent::ReceiptRing> EventSink::ring() const {
  std::lock_guard lock(shared_->lock);
  return shared_->ring;
}

void EventSink::operator()(std::string_view event, const boost::json::object& fields) const {
  std::lock_guard lock(shared_->lock);
  daemon_receipt(event, fields, *shared_->out, shared_->ring.get(), &shared_->diagnostics);
}

void EventSink::write_raw(std::string_view text) const {
  std::lock_guard lock(shared_->lock);
  shared_->out->write(text.data(), static_cast<std::streamsize>(text.size()));
  shared_->out->flush();
  if (!*shared_->out) shared_->out->clear();
}

}  // namespace kelvo_agent
