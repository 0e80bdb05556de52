#include "agent_core/diagnostics/send.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "agent_core/client/http_exchange.hpp"
#include "agent_core/diagnostics/scanner.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::diagnostics {
namespace {

namespace bj = boost::json;
namespace http = kelvo_agent_core::client::http;

constexpr std::string_view kReceiptSchema = "kelvo.diagnostics-receipt/1";

bool receipt_time(std::string_view v) {
  if (v.empty() || v.size() > 35 || v.back() != 'Z') return false;
  if (std::ranges::any_of(v, [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
    return false;
  }
  return kelvo_support::Timestamp::parse_rfc3339(v).has_value();
}

bool lower_hex_64(std::string_view v) {
  return v.size() == 64 &&
         std::ranges::all_of(v, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string_view failure_code(const SendFailure& failure) {
  switch (failure.kind) {
    case SendFailureKind::ReportOversized: return "diagnostics_report_oversized";
    case SendFailureKind::OriginUnreachable: return "diagnostics_origin_unreachable";
    case SendFailureKind::OriginRefused: return "diagnostics_origin_refused";
    case SendFailureKind::ReceiptInvalid: return "diagnostics_origin_receipt_invalid";
    case SendFailureKind::DigestMismatch: return "diagnostics_origin_digest_mismatch";
  }
  return "diagnostics_origin_unreachable";
}

std::optional<std::string> failure_cause(const SendFailure& failure) {
  switch (failure.kind) {
    case SendFailureKind::ReportOversized: return std::nullopt;
    case SendFailureKind::OriginUnreachable: return "the origin did not answer";
    case SendFailureKind::OriginRefused:
      return "the origin answered " + std::to_string(failure.status);
    case SendFailureKind::ReceiptInvalid:
    case SendFailureKind::DigestMismatch:
      return "the origin's answer was not a receipt for these bytes";
  }
  return std::nullopt;
}

RequestPlan request_plan(std::string_view origin_url) {
  RequestPlan plan{std::string(origin_url), {{"content-type", "application/json"}}};
  if (auto parsed = boost::urls::parse_absolute_uri(origin_url)) {
    boost::urls::url url(*parsed);
    std::string path(url.path());
    if (path.empty() || path.back() != '/') path.push_back('/');
    url.set_path(path + "diagnostics/reports");
    plan.url = std::string(url.buffer());
  }
  return plan;
}

std::expected<SendReceipt, SendFailure> parse_receipt(std::uint16_t status, std::string_view body,
                                                      std::string_view expected_sha256) {
  if (status != 200 && status != 201) {
    return std::unexpected(SendFailure{SendFailureKind::OriginRefused, status});
  }
  const SendFailure invalid{SendFailureKind::ReceiptInvalid};
  boost::system::error_code error;
  const auto value = bj::parse(body, error);
  if (error) return std::unexpected(invalid);
  const auto* object = value.if_object();
  auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto* found = object == nullptr ? nullptr : object->if_contains(key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return std::string_view(found->as_string());
  };
  if (text("schemaVersion") != kReceiptSchema) return std::unexpected(invalid);
  const auto id_text = text("reportId");
  const auto id = id_text ? kelvo_support::Uuid::parse(*id_text) : std::nullopt;
  if (!id) return std::unexpected(invalid);
  const auto received = text("receivedAt");
  if (!received || !receipt_time(*received)) return std::unexpected(invalid);
  const auto sha = text("sha256");
  if (!sha || !lower_hex_64(*sha)) return std::unexpected(invalid);
  if (*sha != expected_sha256) return std::unexpected(SendFailure{SendFailureKind::DigestMismatch});
  return SendReceipt{std::string(*received), std::string(*sha), id->to_string(), status};
}

boost::asio::awaitable<std::expected<SendReceipt, SendFailure>> send_report(
    std::string bytes, std::string sha256, RequestPlan plan,
    std::vector<std::vector<std::uint8_t>> extra_roots) {
  if (bytes.size() > kReportMaxBytes) {
    co_return std::unexpected(SendFailure{SendFailureKind::ReportOversized});
  }
  http::Settings settings;
  settings.https_only = false;
  settings.extra_roots = std::move(extra_roots);
  auto transport = http::Transport::start(std::move(settings));
  if (!transport) co_return std::unexpected(SendFailure{SendFailureKind::OriginUnreachable});
  // The body makes the transport send the plan's one header, content-type application/json.
  http::Request request{.method = http::Method::Post,
                        .url = plan.url,
                        .headers = {},
                        .body = std::move(bytes),
                        .exchange_limit = std::chrono::milliseconds(10'000),
                        .download = std::nullopt,
                        .sensitive_headers = {},
                        .answer_max_bytes = http::kAnswerBodyMaxBytes};
  const auto answer = co_await (*transport)->exchange(std::move(request));
  if (answer.outcome != http::Outcome::Complete) {
    co_return std::unexpected(SendFailure{SendFailureKind::OriginUnreachable});
  }
  co_return parse_receipt(answer.status, answer.body, sha256);
}

}  // namespace kelvo_agent_core::diagnostics
