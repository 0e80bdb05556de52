#pragma once

// The HTTPS transport of the lane client: bounded, time-limited, cancellable GETs that trust
// the system's roots alone and follow no redirect.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tuf/fetcher.hpp"

namespace kelvo_agent_core::update {

struct TransportLimits {
  std::chrono::milliseconds connect{10'000};
  // A transfer slower than one byte a second for this long is given up.
  std::chrono::milliseconds stall{30'000};
  std::chrono::milliseconds whole{600'000};
};

class LaneFetcher final : public kelvo_tuf::Fetcher {
 public:
  // `abandon`, when given, ends a transfer in flight soon after it turns true.
  LaneFetcher(bool allow_plain_http, TransportLimits limits = {},
              const std::atomic<bool>* abandon = nullptr)
      : allow_plain_http_(allow_plain_http), limits_(limits), abandon_(abandon) {}

  std::expected<std::string, kelvo_tuf::FetchFailure> fetch(std::string_view url,
                                                            std::size_t max_bytes) override;

 private:
  bool allow_plain_http_;
  TransportLimits limits_;
  const std::atomic<bool>* abandon_;
};

struct ProbeAnswer {
  long status = 0;
  std::string body;  // read only for the status the caller asked for
};

// One GET under one time limit for the whole request, no redirects; the body is kept only when
// the status is `keep_body_status`, and then at most `max_body` bytes of it. A failure is
// libcurl's text.
std::expected<ProbeAnswer, std::string> probe_get(std::string_view url,
                                                  std::chrono::milliseconds limit,
                                                  long keep_body_status, std::size_t max_body,
                                                  const std::atomic<bool>* abandon = nullptr);

}  // namespace kelvo_agent_core::update
