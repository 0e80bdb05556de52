#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/time.hpp"

namespace kelvo_tuf {

enum class FetchFailureKind : std::uint8_t {
  NotFound,   // the server answered that the file does not exist (404 or 403)
  TooLarge,   // more than the byte limit arrived; the fetcher stopped reading there
  Transport,  // anything else
};

struct FetchFailure {
  FetchFailureKind kind = FetchFailureKind::Transport;
  std::string url;
  std::string cause;
};

// Brings the bytes of one URL into memory. An implementation must stop reading as soon as more
// than `max_bytes` arrived and report TooLarge, so that no server can make it hold more.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual std::expected<std::string, FetchFailure> fetch(std::string_view url,
                                                         std::size_t max_bytes) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual kelvo_support::Timestamp now() const = 0;
};

class SystemClock final : public Clock {
 public:
  kelvo_support::Timestamp now() const override { return kelvo_support::Timestamp::now(); }
};

}  // namespace kelvo_tuf
