#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <mutex>
#include <vector>

namespace kelvo_agent {

// The last daemon event records, for the status answer. The daemon creates one at start-up and
// every receipt it emits lands here too; other commands have none.
class ReceiptRing {
 public:
  static constexpr std::size_t kCapacity = 32;

  ReceiptRing();

  // Drops the oldest receipt once the ring is full.
  void record(const boost::json::value& receipt);
  // Copies, oldest first.
  boost::json::array entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<boost::json::value> slots_;
  std::size_t oldest_ = 0;  // the slot to overwrite next once full
};

}  // namespace kelvo_agent
