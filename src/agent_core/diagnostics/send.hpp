#pragma once

// One upload of reviewed report bytes to the diagnostics origin, and the check that the origin's
// answer is a receipt for exactly those bytes.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_agent_core::diagnostics {

struct RequestPlan {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct SendReceipt {
  std::string received_at;
  std::string sha256;
  std::string report_id;  // lowercase hyphenated
  std::uint16_t status = 0;
};

enum class SendFailureKind {
  ReportOversized,
  OriginUnreachable,
  OriginRefused,
  ReceiptInvalid,
  DigestMismatch,
};

struct SendFailure {
  SendFailureKind kind;
  std::uint16_t status = 0;  // OriginRefused only
};

std::string_view failure_code(const SendFailure& failure);
// None for an oversized report, which goes with its code alone.
std::optional<std::string> failure_cause(const SendFailure& failure);

// The validated origin joined with "diagnostics/reports".
RequestPlan request_plan(std::string_view origin_url);

std::expected<SendReceipt, SendFailure> parse_receipt(std::uint16_t status, std::string_view body,
                                                      std::string_view expected_sha256);

// One POST, no redirects, 10 seconds in all, no retry. `extra_roots` (DER) are trusted besides
// the system's; the daemon gives none.
boost::asio::awaitable<std::expected<SendReceipt, SendFailure>> send_report(
    std::string bytes, std::string sha256, RequestPlan plan,
    std::vector<std::vector<std::uint8_t>> extra_roots);

}  // namespace kelvo_agent_core::diagnostics
