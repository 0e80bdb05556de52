#include "agent/doors/gateway_http.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "agent/app_gateway/gateway_routes.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;

std::string code_of(const Refusal& refused) {
  return std::string(refused.body.at("code").as_string());
}

struct HeadCase {
  std::string name;
  std::string bytes;
  // Empty: the head parses.
  std::string refused_code;
};

TEST(GatewayHead, RequestLinesAndHeadersFollowTheFramingRules) {
  const std::vector<HeadCase> cases{
      {"http 1.0", "GET /v1/app/hello HTTP/1.0\r\n\r\n", ""},
      {"text after version", "GET /x HTTP/1.1 extra\r\n\r\n", "app_request_line_invalid"},
      {"no version", "GET /x\r\n\r\n", "app_request_line_invalid"},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", "app_request_line_invalid"},
      {"http 2", "GET /x HTTP/2\r\n\r\n", "app_request_line_invalid"},
      {"empty first line", "\r\n\r\n", "app_request_line_invalid"},
      {"two keys", "GET /x HTTP/1.1\r\nIdempotency-Key: abcdefghijklmnop\r\n"
                   "idempotency-key: abcdefghijklmnop\r\n\r\n", "app_idempotency_key_invalid"},
      {"short key", "GET /x HTTP/1.1\r\nIdempotency-Key: abcdefghijklmno\r\n\r\n",
       "app_idempotency_key_invalid"},
      {"slash key", "GET /x HTTP/1.1\r\nIdempotency-Key: abcdefghijklmno/\r\n\r\n",
       "app_idempotency_key_invalid"},
      {"long key", "GET /x HTTP/1.1\r\nIdempotency-Key: " + std::string(129, 'a') + "\r\n\r\n",
       "app_idempotency_key_invalid"},
      {"not utf-8", "GET /x HTTP/1.1\r\nUser-Agent: \xff\r\n\r\n", "app_request_unreadable"},
      {"cut short", "GET /x HTTP/1.1\r\nHost: a", "app_request_unreadable"},
      {"nothing", "", "app_request_unreadable"},
  };
  for (const auto& c : cases) {
    const auto progress = parse_head(c.bytes, true);
    if (c.refused_code.empty()) {
      EXPECT_TRUE(std::holds_alternative<HeadComplete>(progress)) << c.name;
    } else {
      const auto* refused = std::get_if<Refusal>(&progress);
      ASSERT_NE(refused, nullptr) << c.name;
      EXPECT_EQ(refused->status, 400) << c.name;
      EXPECT_EQ(code_of(*refused), c.refused_code) << c.name;
      EXPECT_FALSE(refused->body.contains("cause")) << c.name;
    }
  }
}

TEST(GatewayHead, FieldsTakeTheLastValueAndFramingNotesEveryDoubt) {
  const std::string bytes =
      "POST //v1/app/connect?x=1?y HTTP/1.1\r\nAUTHORIZATION: Bearer one\r\n"
      "authorization:   Bearer two  \r\nX-Api-Key: k\r\n"
      "Content-Length: 5\r\nIdempotency-Key: abcdefghijklmnop\r\n\r\nBODY!";
  const auto progress = parse_head(bytes, false);
  const auto& complete = std::get<HeadComplete>(progress);
  const auto& head = complete.head;
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.path, "//v1/app/connect");
  EXPECT_EQ(head.query, "x=1?y");
  EXPECT_EQ(head.authorization, "Bearer two");
  EXPECT_EQ(head.api_key, "k");
  EXPECT_EQ(head.content_length, 5U);
  EXPECT_TRUE(head.framing_ok);
  EXPECT_FALSE(head.expect_continue);
  EXPECT_EQ(head.idempotency_key, "abcdefghijklmnop");
  EXPECT_EQ(bytes.substr(complete.consumed), "BODY!");

  struct Framing {
    std::string request_line;
    std::string headers;
    std::optional<std::uint64_t> length;
    bool ok;
    bool expect_continue;
  };
  const std::string put = "PUT /x HTTP/1.1\r\n";
  const std::vector<Framing> framings{
      {put, "Content-Length: 005\r\n", 5, true, false},
      {put, "Transfer-Encoding: chunked\r\n", std::nullopt, false, false},
      {put, "Expect: 100-Continue\r\nContent-Length: 5\r\n", 5, true, true},
      // An HTTP/1.0 client reads no interim answer; an expectation nobody meets is let pass.
      {"PUT /x HTTP/1.0\r\n", "Expect: 100-continue\r\nContent-Length: 5\r\n", 5, true, false},
      {put, "Expect: later\r\nContent-Length: 5\r\n", 5, true, false},
  };
  for (const auto& f : framings) {
    const auto parsed = parse_head(f.request_line + f.headers + "\r\n", true);
    ASSERT_TRUE(std::holds_alternative<HeadComplete>(parsed)) << f.headers;
    const auto& one = std::get<HeadComplete>(parsed).head;
    EXPECT_EQ(one.content_length, f.length) << f.headers;
    EXPECT_EQ(one.framing_ok, f.ok) << f.headers;
    EXPECT_EQ(one.expect_continue, f.expect_continue) << f.request_line << f.headers;
  }
}

TEST(GatewayHead, AnUnfinishedHeadWaitsUntilTheBoundThenIsUnreadable) {
  const std::string start = "GET /x HTTP/1.1\r\nX-Pad: ";
  EXPECT_TRUE(std::holds_alternative<HeadIncomplete>(parse_head(start, false)));
  const auto full = start + std::string(kHeadLimit - start.size(), 'a');
  const auto progress = parse_head(full, false);
  ASSERT_TRUE(std::holds_alternative<Refusal>(progress));
  EXPECT_EQ(code_of(std::get<Refusal>(progress)), "app_request_unreadable");
}

TEST(GatewayBody, CapsAndLengthsAreCheckedBeforeReading) {
  const auto missing = body_refusal(std::nullopt, kJsonBodyCap);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 411);
  EXPECT_EQ(code_of(*missing), "app_content_length_required");
  const auto large = body_refusal(262'145, kJsonBodyCap);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
  EXPECT_EQ(large->body.at("cause").as_string(), "262145 bytes exceeds the 262144-byte bound");
  EXPECT_FALSE(body_refusal(kModuleBodyCap, kModuleBodyCap));
  const auto not_json = parse_json_body("{nope");
  ASSERT_TRUE(std::holds_alternative<Refusal>(not_json));
  EXPECT_EQ(code_of(std::get<Refusal>(not_json)), "app_body_not_json");
}

TEST(GatewayAnswers, HeadsBodiesAndRefusalStatuses) {
  const bj::value limited = bj::object{{"retryAfterSeconds", 30}};
  EXPECT_NE(json_response_bytes(429, limited).find("\r\nretry-after: 30\r\n"), std::string::npos);
  EXPECT_EQ(json_response_bytes(503, limited).find("retry-after"), std::string::npos);
  // Hints add their lines whatever the status; a 429 still takes its seconds from the body.
  struct Hinted {
    std::uint16_t status;
    AnswerHints hints;
    std::string present;
    std::string absent;
  };
  const std::vector<Hinted> hinted{
      {503,
       {.no_retry = true, .retry_after = 10},
       "\r\nretry-after: 10\r\nx-should-retry: false\r\nconnection: close\r\n",
       "retry-after: 30"},
      {409,
       {.no_retry = true},
       "\r\nx-should-retry: false\r\nconnection: close\r\n",
       "retry-after"},
      {429,
       {.no_retry = true, .retry_after = 5},
       "\r\nretry-after: 30\r\nx-should-retry: false\r\n",
       "retry-after: 5"},
      {504, {}, "\r\nconnection: close\r\n", "x-should-retry"},
  };
  for (const auto& h : hinted) {
    const auto bytes = json_response_bytes(h.status, limited, h.hints);
    EXPECT_NE(bytes.find(h.present), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find(h.absent), std::string::npos) << bytes;
  }
  const auto marked = without_retry(answer_of(refusal(409, "c")));
  ASSERT_TRUE(std::holds_alternative<JsonAnswer>(marked));
  EXPECT_TRUE(std::get<JsonAnswer>(marked).hints.no_retry);
  EXPECT_EQ(json_response_bytes(200, bj::object{{"b", 1}, {"a", 2}}),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 13\r\n"
            "connection: close\r\n\r\n{\"a\":2,\"b\":1}");
  EXPECT_EQ(retry_after_seconds(bj::parse(R"({"error":{"kelvo":{"retryAfterSeconds":7}}})")), 7U);
  EXPECT_EQ(retry_after_seconds(bj::parse(R"({"retryAfterSeconds":1.5,"kelvo":{"retryAfterSeconds":2}})")), 2U);
  EXPECT_EQ(retry_after_seconds(bj::parse(R"({"retryAfterSeconds":-1})")), std::nullopt);
  EXPECT_EQ(reason_phrase(504), "Gateway Timeout");
  EXPECT_EQ(reason_phrase(202), "Accepted");
  EXPECT_EQ(raw_response_head(200, 3, "sha256:ab", "complete"),
            "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: 3\r\n"
            "x-kelvo-output-digest: sha256:ab\r\nx-kelvo-shard-state: complete\r\n"
            "connection: close\r\n\r\n");

  EXPECT_EQ(ok_body(bj::object{{"status", "pending"}}).at("status"), "pending");
  const auto cut = refused_body("x", std::string(300, 'e') + "\xc3\xa9");
  EXPECT_EQ(cut.at("cause").as_string().size(), 240U);
  const std::string wide = [] {
    std::string out;
    for (int i = 0; i < 300; ++i) out += "\xc3\xa9";
    return out;
  }();
  EXPECT_EQ(refused_body("x", wide).at("cause").as_string().size(), 480U);

  struct StatusCase {
    CoreRefusalView refusal;
    std::uint16_t status;
  };
  const std::vector<StatusCase> statuses{
      {{.code = "app_operation_busy"}, 409},
      {{.code = "app_operation_journal_full"}, 503},
      {{.code = "app_operation_unknown"}, 404},
      {{.code = "consume_hub_unreachable"}, 502},
      {{.code = "app_idempotency_key_conflict"}, 400},
      {{.code = "app_token_revoked"}, 403},
      {{.code = "consume_over_limit", .over_limit = true, .retry_after_seconds = 9}, 429},
  };
  for (const auto& s : statuses) {
    const auto answered = refusal_http(s.refusal);
    EXPECT_EQ(answered.status, s.status) << s.refusal.code;
    EXPECT_EQ(code_of(answered), s.refusal.code);
  }
  const auto over = refusal_http({.code = "c", .over_limit = true, .resets_at = "2026-01-01T00:00:00Z"});
  EXPECT_EQ(over.body.at("resetsAt"), "2026-01-01T00:00:00Z");
  EXPECT_FALSE(over.body.contains("retryAfterSeconds"));
  EXPECT_EQ(app_authority_refusal("app_operation_unknown").status, 503);
  EXPECT_EQ(app_authority_refusal("app_scope_missing").status, 403);

  EXPECT_TRUE(sha256_digest_shape("sha256:" + std::string(64, 'A')));
  EXPECT_FALSE(sha256_digest_shape("sha256:" + std::string(63, 'a')));
  EXPECT_FALSE(sha256_digest_shape("sha256:" + std::string(65, 'a')));
  EXPECT_FALSE(sha256_digest_shape("SHA256:" + std::string(64, 'a')));
  EXPECT_FALSE(sha256_digest_shape("sha256:" + std::string(63, 'a') + "g"));
}

TEST(GatewayRoutes, MethodsAndSegmentsPickTheRouteOr405Or404) {
  struct RouteCase {
    std::string method;
    std::string path;
    std::variant<Route, std::uint16_t> expected;
  };
  const std::vector<RouteCase> cases{
      {"GET", "//v1/app/hello/", Route::Hello},
      {"GET", "/V1/app/hello", std::uint16_t{404}},
      {"get", "/v1/models", std::uint16_t{405}},
      {"POST", "/v1/models", std::uint16_t{405}},
      {"GET", "/v1/embeddings", std::uint16_t{405}},
      {"GET", "/v1/app/connect/poll", std::uint16_t{405}},
      {"DELETE", "/v1/app/collections", std::uint16_t{404}},
      {"POST", "/v1/chat/completions/abc", std::uint16_t{404}},
      {"PUT", "/v1/app/operations/abc", std::uint16_t{404}},
      {"GET", "/v1/app/jobs/submit", Route::JobGroup},
      {"DELETE", "/v1/app/operations/abc", Route::Operation},
      {"PATCH", "/v1/app/theater/media/x/y", Route::TheaterMedia},
      {"GET", "/v1/app/theater/handoff", Route::TheaterHandoff},
      {"POST", "/v1/app/tools/calls/id/result", Route::ToolResult},
      {"GET", "/v1/app/jobs/g/outputs/4", Route::JobOutput},
  };
  for (const auto& c : cases) {
    const auto matched = match_route(c.method, c.path);
    if (const auto* route = std::get_if<Route>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<RouteMatch>(matched)) << c.method << " " << c.path;
      EXPECT_EQ(std::get<RouteMatch>(matched).route, *route) << c.path;
    } else {
      ASSERT_TRUE(std::holds_alternative<Refusal>(matched)) << c.method << " " << c.path;
      const auto& refused = std::get<Refusal>(matched);
      EXPECT_EQ(refused.status, std::get<std::uint16_t>(c.expected)) << c.method << " " << c.path;
      EXPECT_EQ(code_of(refused), refused.status == 405 ? "app_method_not_allowed"
                                                        : "app_route_unknown");
    }
  }
  const auto output = std::get<RouteMatch>(match_route("GET", "/v1/app/jobs/g/outputs/4"));
  EXPECT_EQ(output.parameters, (std::vector<std::string>{"g", "4"}));
}

TEST(GatewayCallers, OnlyLoopbackHostsAndOriginsPass) {
  struct CallerCase {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::string refused_code;
  };
  const std::vector<CallerCase> cases{
      {std::nullopt, std::nullopt, ""},
      {"127.0.0.1:4100", std::nullopt, ""},
      {"localhost:4100", "http://localhost:3000", ""},
      {"[::1]:4100", "http://[::1]", ""},
      {"evil.example:4100", std::nullopt, "app_gateway_host_refused"},
      {"127.0.0.1:80", std::nullopt, "app_gateway_host_refused"},
      {"localhost", std::nullopt, "app_gateway_host_refused"},
      {std::nullopt, "null", "app_gateway_origin_refused"},
      {std::nullopt, "https://evil.example", "app_gateway_origin_refused"},
      {std::nullopt, "http://localhost.evil.example", "app_gateway_origin_refused"},
  };
  for (const auto& c : cases) {
    RequestHead head;
    head.host = c.host;
    head.origin = c.origin;
    const auto refused = caller_origin_refusal(head, 4100);
    if (c.refused_code.empty()) {
      EXPECT_FALSE(refused) << c.host.value_or("-") << " " << c.origin.value_or("-");
    } else {
      ASSERT_TRUE(refused) << c.host.value_or("-") << " " << c.origin.value_or("-");
      EXPECT_EQ(refused->status, 403);
      EXPECT_EQ(code_of(*refused), c.refused_code);
    }
  }
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
