#include "agent/base/control_receipts.hpp"

namespace kelvo_agent {

ReceiptRing::ReceiptRing() { slots_.reserve(kCapacity); }

void ReceiptRing::record(const boost::json::value& receipt) {
  std::lock_guard lock(mutex_);
  if (slots_.size() < kCapacity) {
    slots_.push_back(receipt);
    return;
  }
  slots_[oldest_] = receipt;
  oldest_ = (oldest_ + 1) % kCapacity;
}

boost::json::array ReceiptRing::entries() const {
  std::lock_guard lock(mutex_);
  boost::json::array copy;
  copy.reserve(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    copy.push_back(slots_[(oldest_ + i) % slots_.size()]);
  }
  return copy;
}

}  // namespace kelvo_agent
