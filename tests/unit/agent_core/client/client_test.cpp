#include "agent_core/client/client.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <latch>
#include <thread>
#include <variant>

#include "agent_core/client/client_test_support.hpp"
#include "agent_core/client/decode.hpp"
#include "agent_core/client/download.hpp"
#include "agent_core/client/http_exchange.hpp"
#include "support/fake_hub.hpp"
#include "support/loopback_ports.hpp"

namespace kelvo_agent_core::client {
namespace {

using kelvo_test::FakeHub;
using kelvo_test::HubAnswer;
using kelvo_test::quick_options;
using kelvo_test::run_awaitable;

// A small tagged answer record standing in for the hub's records.
struct Probe {
  std::string schema_version;
  std::string note;
  friend bool operator==(const Probe&, const Probe&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<Probe>("Probe", UnknownKeys::Ignore,
                         required("schemaVersion", &Probe::schema_version),
                         defaulted("note", &Probe::note));
  }
};

std::expected<AgentClient, ClientError> build_url(std::string_view url, bool loopback = false,
                                                  std::optional<std::string_view> bundle = {},
                                                  std::optional<std::uint16_t> mesh = {}) {
  return AgentClient::build(url, loopback, bundle, mesh, quick_options());
}

std::optional<ClientErrorKind> build_error(std::string_view url, bool loopback = false,
                                           std::optional<std::string_view> bundle = {},
                                           std::optional<std::uint16_t> mesh = {}) {
  auto client = build_url(url, loopback, bundle, mesh);
  if (client) return std::nullopt;
  return client.error().kind();
}

TEST(AgentClientBuild, BaseUrlsAndTransportRules) {
  struct Case {
    std::string_view url;
    bool loopback_switch;
    std::optional<std::uint16_t> mesh;
    std::optional<ClientErrorKind> error;
    std::string_view origin;
  };
  using K = ClientErrorKind;
  const Case cases[] = {
      {"https://hub.example", false, {}, {}, "https://hub.example/"},
      {"https://hub.example/", false, {}, {}, "https://hub.example/"},
      {"HTTPS://Hub.Example:8443", false, {}, {}, "https://hub.example:8443/"},
      {"https://hub.example:443/", false, {}, {}, "https://hub.example/"},
      {"https://hub.example/v1", false, {}, K::InvalidBaseUrl, ""},
      {"https://user@hub.example/", false, {}, K::InvalidBaseUrl, ""},
      {"https://:secret@hub.example/", false, {}, K::InvalidBaseUrl, ""},
      {"https://hub.example/?q=1", false, {}, K::InvalidBaseUrl, ""},
      {"https://hub.example/#top", false, {}, K::InvalidBaseUrl, ""},
      {"https://hub.example:99999/", false, {}, K::InvalidBaseUrl, ""},
      {"hub.example", false, {}, K::InvalidBaseUrl, ""},
      {"", false, {}, K::InvalidBaseUrl, ""},
      {"/v1/agent", false, {}, K::InvalidBaseUrl, ""},
      {"http://localhost:8080", true, {}, {}, "http://localhost:8080/"},
      {"http://LOCALHOST", true, {}, {}, "http://localhost/"},
      {"http://127.0.0.1:9", true, {}, {}, "http://127.0.0.1:9/"},
      {"http://127.1", true, {}, {}, "http://127.0.0.1/"},
      {"http://[::1]:8080/", true, {}, {}, "http://[::1]:8080/"},
      {"http://localhost", false, {}, K::InsecureTransport, ""},
      {"http://127.0.0.2", true, {}, K::InsecureTransport, ""},
      {"http://hub.example", true, {}, K::InsecureTransport, ""},
      {"ftp://localhost/", true, {}, K::InsecureTransport, ""},
      {"http://localhost", true, 3128, K::MeshRequiresTlsHub, ""},
      {"http://hub.example", false, 3128, K::MeshRequiresTlsHub, ""},
      {"https://hub.example", false, 3128, {}, "https://hub.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = build_url(c.url, c.loopback_switch, {}, c.mesh);
    if (c.error) {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().kind(), *c.error);
    } else {
      ASSERT_TRUE(client.has_value()) << client.error().debug();
      EXPECT_EQ(client->base_url(), c.origin);
      EXPECT_EQ(client->rides_mesh(), c.mesh.has_value());
    }
  }
}

TEST(AgentClientBuild, TrustBundles) {
  FakeHub hub;  // for a real certificate
  const std::string cert = hub.ca_pem();
  const std::string key_section = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const std::string no_end = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  const std::string not_base64 = "-----BEGIN CERTIFICATE-----\n#!*\n-----END CERTIFICATE-----\n";
  const std::string not_a_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::string bundle;
    std::optional<ClientErrorKind> error;
  };
  using K = ClientErrorKind;
  const Case cases[] = {
      {"empty", "", K::EmptyTrustBundle},
      {"plain text", "no sections here\n", K::EmptyTrustBundle},
      {"only a key", key_section, K::EmptyTrustBundle},
      {"missing end line", no_end, K::InvalidTrustBundle},
      {"certificate after an unterminated section", no_end + cert, K::InvalidTrustBundle},
      {"body not base64", not_base64, K::InvalidTrustBundle},
      {"section that is no certificate", not_a_cert, K::InvalidTrustBundle},
      {"certificate", cert, {}},
      {"certificate among text and a key", "comment\n" + key_section + cert + "trailer\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = build_error("https://hub.example", false, c.bundle);
    EXPECT_EQ(error, c.error);
  }
}

TEST(AgentClientEndpoint, JoinsRoutesUnderTheOriginOnly) {
  auto client = build_url("https://hub.example:8443");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->endpoint("v1/agent/assignments/claim").value(),
            "https://hub.example:8443/v1/agent/assignments/claim");
  EXPECT_EQ(client
                ->endpoint(
                    "v1/agent/consume/llm-runs/6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f/stream?after=0")
                .value(),
            "https://hub.example:8443/v1/agent/consume/llm-runs/"
            "6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f/stream?after=0");
  for (std::string_view bad : {"//elsewhere.example/x", "v1/a b", "https://elsewhere.example/"}) {
    SCOPED_TRACE(bad);
    auto url = client->endpoint(bad);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().kind(), ClientErrorKind::InvalidResponse);
  }
}

TEST(RetryAfter, ParsesOnlyPlainSeconds) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},
      {" +45 ", 45},
      {"\t007\t", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"++1", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_retry_after(text), seconds);
  }
}

TEST(ClientErrorText, MessagesAndDebugForms) {
  EXPECT_EQ(ClientError::rejected(404, "not_found").message(),
            "the control plane rejected the request with status 404 and code not_found");
  EXPECT_EQ(ClientError::rate_limited({"slow_down", {}, 3, {}}).message(),
            "the control plane refused the request as over a limit: slow_down");
  EXPECT_EQ(ClientError::protocol(protocol::ProtocolError::UnsupportedContractVersion).message(),
            "the response used an unsupported contract version");
  EXPECT_EQ(ClientError(ClientErrorKind::ArtifactTooLarge).message(),
            "the assigned artifact exceeds the bounded development limit");
  EXPECT_EQ(ClientError::rate_limited({"slow_down", "busy", 3, {}}).debug(),
            "RateLimited { code: \"slow_down\", cause: Some(\"busy\"), retry_after_seconds: "
            "Some(3), resets_at: None }");
  EXPECT_EQ(ClientError::protocol(protocol::ProtocolError::UnexpectedCrewsAnswer).debug(),
            "Protocol(UnexpectedCrewsAnswer)");
}

class AgentClientOverTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new FakeHub(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  void SetUp() override { hub_->reset(); }

  AgentClient client(kelvo_support::environment::EnvLookup environment = [](std::string_view) {
    return std::optional<std::string>();
  }) const {
    auto built = AgentClient::new_with_ca_bundle(hub_->base_url(), false, hub_->ca_pem(),
                                                 quick_options(std::move(environment)));
    if (!built) throw std::runtime_error(built.error().debug());
    return std::move(*built);
  }

  static std::expected<Probe, ClientError> post_probe(
      const AgentClient& client, std::uint16_t expected,
      const std::string& bearer = "credential-text") {
    return run_awaitable([&]() -> boost::asio::awaitable<std::expected<Probe, ClientError>> {
      // A named call: g++ 12 mishandles braced temporaries inside co_await.
      const AgentClient::Call call{.method = http::Method::Post,
                                   .route = "v1/probe",
                                   .bearer = bearer,
                                   .body = std::string("{}")};
      auto response = co_await client.send(call);
      if (!response) co_return std::unexpected(response.error());
      co_return decode_tagged<Probe>(*response, expected);
    }());
  }

  static FakeHub* hub_;
};

FakeHub* AgentClientOverTls::hub_ = nullptr;

TEST_F(AgentClientOverTls, AnswersAndRefusals) {
  struct Case {
    std::string name;
    HubAnswer answer;
    std::uint16_t expected_status;
    std::variant<Probe, ClientError> outcome;
  };
  using K = ClientErrorKind;
  auto answer = [](int status, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return HubAnswer{.method = "POST",
                     .path = "/v1/probe",
                     .status = status,
                     .headers = std::move(headers),
                     .body = std::move(body)};
  };
  const auto invalid = ClientError(K::InvalidResponse);
  const Case cases[] = {
      {"expected status", answer(202, R"({"schemaVersion":"kelvo.contracts/1","note":"hi","x":1})"),
       202, Probe{"kelvo.contracts/1", "hi"}},
      {"404 envelope", answer(404, R"({"code":"not_found"})"), 202,
       ClientError::rejected(404, "not_found")},
      {"429 envelope wins over header",
       answer(429,
              R"({"code":"slow_down","cause":"busy","retryAfterSeconds":30,"resetsAt":"soon"})",
              {{"Retry-After", "120"}}),
       202, ClientError::rate_limited({"slow_down", "busy", 30, "soon"})},
      {"429 empty body, padded header", answer(429, "", {{"Retry-After", " +45 "}}), 202,
       ClientError::rate_limited({"unparseable_error", {}, 45, {}})},
      {"429 date header", answer(429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), 202,
       ClientError::rate_limited({"unparseable_error", {}, {}, {}})},
      {"429 negative header", answer(429, "", {{"Retry-After", "-5"}}), 202,
       ClientError::rate_limited({"unparseable_error", {}, {}, {}})},
      {"429 overflowing header", answer(429, "", {{"Retry-After", "18446744073709551616"}}), 202,
       ClientError::rate_limited({"unparseable_error", {}, {}, {}})},
      {"429 nulls count as absent",
       answer(429, R"({"code":"slow_down","cause":null,"retryAfterSeconds":null,"resetsAt":null})",
              {{"Retry-After", "9"}}),
       202, ClientError::rate_limited({"slow_down", {}, 9, {}})},
      {"envelope with extra keys", answer(409, R"({"code":"conflict","extra":[1,2]})"), 202,
       ClientError::rejected(409, "conflict")},
      {"503 keeps its Retry-After", answer(503, R"({"code":"hub_busy"})", {{"Retry-After", "20"}}),
       202, ClientError::rejected(503, "hub_busy", 20)},
      {"503 envelope wins over header",
       answer(503, R"({"code":"hub_busy","retryAfterSeconds":5})", {{"Retry-After", "20"}}), 202,
       ClientError::rejected(503, "hub_busy", 5)},
      {"fractional retryAfterSeconds",
       answer(429, R"({"code":"slow_down","retryAfterSeconds":1.5})"), 202,
       ClientError::rate_limited({"unparseable_error", {}, {}, {}})},
      {"duplicate code key", answer(400, R"({"code":"a","code":"b"})"), 202,
       ClientError::rejected(400, "unparseable_error")},
      {"301 not followed", answer(301, "", {{"Location", "/v1/elsewhere"}}), 200,
       ClientError::rejected(301, "unparseable_error")},
      {"200 where 202 is expected", answer(200, R"({"schemaVersion":"kelvo.contracts/1"})"), 202,
       ClientError::rejected(200, "unparseable_error")},
      {"empty body at the expected status", answer(202, ""), 202, invalid},
      {"non-JSON body", answer(202, "<html>"), 202, invalid},
      {"missing tag", answer(202, R"({"note":"x"})"), 202, invalid},
      {"longer contract tag", answer(202, R"({"schemaVersion":"kelvo.contracts/10"})"), 202,
       ClientError::protocol(protocol::ProtocolError::UnsupportedContractVersion)},
      {"other contract version", answer(202, R"({"schemaVersion":"kelvo.contracts/2"})"), 202,
       ClientError::protocol(protocol::ProtocolError::UnsupportedContractVersion)},
      {"shorter contract tag", answer(202, R"({"schemaVersion":"kelvo.contracts/"})"), 202,
       ClientError::protocol(protocol::ProtocolError::UnsupportedContractVersion)},
  };
  auto hub_client = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->script(c.answer);
    auto result = post_probe(hub_client, c.expected_status);
    if (const auto* probe = std::get_if<Probe>(&c.outcome)) {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(*result, *probe);
      continue;
    }
    const auto& error = std::get<ClientError>(c.outcome);
    ASSERT_FALSE(result.has_value());
    if (error.kind() == K::InvalidResponse) {
      EXPECT_EQ(result.error().kind(), K::InvalidResponse) << result.error().debug();
    } else {
      EXPECT_EQ(result.error(), error) << result.error().debug();
    }
  }
  // Nothing was followed: one request per case, each to the probe route.
  auto seen = hub_->requests();
  EXPECT_EQ(seen.size(), std::size(cases));
  for (const auto& request : seen) EXPECT_EQ(request.path, "/v1/probe");
}

TEST_F(AgentClientOverTls, SendsBearerJsonAndUserAgent) {
  hub_->script({.method = "POST",
                .path = "/v1/probe",
                .status = 202,
                .body = R"({"schemaVersion":"kelvo.contracts/1"})"});
  ASSERT_TRUE(post_probe(client(), 202).has_value());
  auto seen = hub_->requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer credential-text");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("user-agent"), "kelvo-agent/0.0.0");
}

// The fake hub's scripted conversations: a route's queue answers in order and repeats its
// last answer; a bearer's own answers come before the route's.
TEST_F(AgentClientOverTls, FakeHubQueuesAnswersPerRouteAndBearer) {
  auto probe = [](const std::string& note, std::optional<std::string> bearer = {}) {
    return HubAnswer{.method = "POST",
                     .path = "/v1/probe",
                     .status = 202,
                     .body = R"({"schemaVersion":"kelvo.contracts/1","note":")" + note + "\"}",
                     .queue = true,
                     .bearer = std::move(bearer)};
  };
  hub_->script({.method = "POST", .path = "/v1/probe", .status = 500, .body = "{}"});
  hub_->script(probe("first"));
  hub_->script(probe("second"));
  hub_->script(probe("mine", "other-credential"));
  auto hub_client = client();
  std::vector<std::string> notes;
  for (const auto* bearer : {"credential-text", "other-credential", "credential-text",
                             "credential-text", "other-credential"}) {
    auto answered = post_probe(hub_client, 202, bearer);
    ASSERT_TRUE(answered.has_value()) << answered.error().debug();
    notes.push_back(answered->note);
  }
  EXPECT_THAT(notes, ::testing::ElementsAre("first", "mine", "second", "second", "mine"));
  hub_->unscript("POST", "/v1/probe");
  EXPECT_FALSE(post_probe(hub_client, 202, "other-credential").has_value());
}

TEST_F(AgentClientOverTls, UntrustedServerIsATransportFailure) {
  auto plain_roots =
      AgentClient::new_with_ca_bundle(hub_->base_url(), false, std::nullopt, quick_options());
  ASSERT_TRUE(plain_roots);
  auto result = post_probe(*plain_roots, 202);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ClientErrorKind::Transport);
  EXPECT_NE(result.error().underlying(), nullptr);
  // The handshake failed: no byte of the request left.
  EXPECT_TRUE(result.error().nothing_sent()) << result.error().debug();
}

// A port nobody listens on refuses the connection: the request never left, so the hub cannot
// have acted on it.
TEST_F(AgentClientOverTls, ARefusedConnectionSentNothing) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = kelvo_test::loopback_address(0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  auto closed = AgentClient::new_with_ca_bundle(
      "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), false, hub_->ca_pem(),
      quick_options());
  ASSERT_TRUE(closed);
  const auto result = post_probe(*closed, 202);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ClientErrorKind::Transport);
  EXPECT_TRUE(result.error().nothing_sent()) << result.error().debug();
}

// A client parses the system roots once and adds the hub's authority to that one store: every
// new connection of the client trusts the hub, and a client without the authority in the same
// process still refuses it.
TEST_F(AgentClientOverTls, AddedAuthorityHoldsOnEachNewConnectionAndStaysWithItsClient) {
  // Close-delimited answers end each connection, so every call makes a new one.
  hub_->script({.method = "POST",
                .path = "/v1/probe",
                .status = 202,
                .body = R"({"schemaVersion":"kelvo.contracts/1"})",
                .content_length = std::optional<std::uint64_t>()});
  const auto trusted = client();
  for (int call = 0; call < 3; ++call) EXPECT_TRUE(post_probe(trusted, 202).has_value()) << call;
  auto plain_roots =
      AgentClient::new_with_ca_bundle(hub_->base_url(), false, std::nullopt, quick_options());
  ASSERT_TRUE(plain_roots);
  const auto refused = post_probe(*plain_roots, 202);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ClientErrorKind::Transport);
  EXPECT_TRUE(post_probe(trusted, 202).has_value());
  EXPECT_EQ(hub_->requests().size(), 4U);
}

TEST_F(AgentClientOverTls, StalledAnswersEndAtTheExchangeLimit) {
  auto hub_client = client();
  // No answer at all: a transport failure.
  hub_->script({.method = "POST", .path = "/v1/probe", .status = 202, .stall = "headers"});
  auto started = std::chrono::steady_clock::now();
  auto result = post_probe(hub_client, 202);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ClientErrorKind::Transport);
  // The hub holds what it was sent: it may act on it.
  EXPECT_FALSE(result.error().nothing_sent());
  EXPECT_GE(waited, std::chrono::milliseconds(7900));
  EXPECT_LT(waited, std::chrono::milliseconds(15000));

  // Status and headers, then a body that never comes: the answer could not be read.
  hub_->script({.method = "POST",
                .path = "/v1/probe",
                .status = 202,
                .content_length = 40,
                .stall = "body"});
  result = post_probe(hub_client, 202);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ClientErrorKind::InvalidResponse);
}

std::size_t entries_in(const char* directory) {
  std::size_t count = 0;
  if (DIR* dir = opendir(directory)) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

TEST_F(AgentClientOverTls, AbandonedCallLeavesNoThreadOrSocket) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto threads_before_client = entries_in("/proc/self/task");
  {
    auto options = quick_options();
    options.limits.exchange = std::chrono::milliseconds(20'000);
    auto hub_client =
        AgentClient::new_with_ca_bundle(hub_->base_url(), false, hub_->ca_pem(), options).value();
    hub_->script({.method = "POST", .path = "/v1/probe", .status = 202, .stall = "headers"});
    const auto fds_before = entries_in("/proc/self/fd");
    const auto threads_before = entries_in("/proc/self/task");

    // The caller gives up once the hub holds the request, however long a loaded machine takes
    // to get it there: the call is then really in flight when it is abandoned.
    auto started = std::chrono::steady_clock::now();
    bool caller_gave_up = run_awaitable([&]() -> boost::asio::awaitable<bool> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      const AgentClient::Call probe{.method = http::Method::Post,
                                    .route = "v1/probe",
                                    .bearer = "credential-text",
                                    .body = std::string("{}")};
      auto call = hub_client.send(probe);
      auto held = [&]() -> boost::asio::awaitable<void> {
        while (hub_->requests().empty() &&
               std::chrono::steady_clock::now() - started < std::chrono::seconds(15)) {
          timer.expires_after(std::chrono::milliseconds(20));
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
      };
      auto winner = co_await (std::move(call) || held());
      co_return winner.index() == 1;
    }());
    EXPECT_TRUE(caller_gave_up);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(15000));
    EXPECT_EQ(hub_->requests().size(), 1U);
    EXPECT_EQ(entries_in("/proc/self/fd"), fds_before);
    EXPECT_EQ(entries_in("/proc/self/task"), threads_before);
  }
  EXPECT_EQ(entries_in("/proc/self/task"), threads_before_client);
}

TEST_F(AgentClientOverTls, FencedDownloads) {
  const auto assignment =
      kelvo_support::Uuid::parse("6F1C2A4E-0B7D-4C55-9E0F-3A2B1C4D5E6F").value();
  const auto token = kelvo_support::Uuid::parse("0b7d6f1c-2a4e-4c55-9e0f-3a2b1c4d5e6f").value();
  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::string path = "/v1/agent/artifacts/" + digest;
  struct Case {
    std::string name;
    HubAnswer answer;
    std::uint64_t expected_size;
    std::optional<ClientErrorKind> error;
    std::size_t body_size;
  };
  using K = ClientErrorKind;
  const std::uint64_t bound = kArtifactBound;
  auto get = [&](HubAnswer a) {
    a.method = "GET";
    a.path = path;
    return a;
  };
  const Case cases[] = {
      {"declared one past the bound, body never sent",
       get({.status = 200, .content_length = bound + 1, .stall = "body"}), bound + 1,
       K::ArtifactTooLarge, 0},
      {"declared size differs from the grant", get({.status = 200, .body = "abc"}), 4,
       K::ArtifactSizeMismatch, 0},
      {"undeclared body runs past the bound",
       get({.status = 200, .repeat_count = bound + 1, .chunked = true}), bound + 1,
       K::ArtifactTooLarge, 0},
      {"undeclared body shorter than the grant",
       get({.status = 200, .body = "abc", .chunked = true}), 4, K::ArtifactSizeMismatch, 0},
      {"exactly the bound", get({.status = 200, .repeat_count = bound}), bound, {}, bound},
      {"empty artifact", get({.status = 200, .body = ""}), 0, {}, 0},
      {"refusal is not an artifact", get({.status = 404, .body = R"({"code":"not_found"})"}), 19,
       K::Rejected, 0},
  };
  auto hub_client = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->reset();
    hub_->script(c.answer);
    auto started = std::chrono::steady_clock::now();
    auto bytes = run_awaitable(download_fenced(hub_client, "credential-text", "v1/agent/artifacts/",
                                               digest, c.expected_size, {assignment, token, 42}));
    if (c.error) {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().kind(), *c.error) << bytes.error().debug();
      // A refusal on the declared length must not wait for the stalled body.
      if (c.answer.stall == "body") {
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(7900));
      }
    } else {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().debug();
      EXPECT_EQ(bytes->size(), c.body_size);
    }
    auto seen = hub_->requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("x-kelvo-assignment-id"), "6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f");
    EXPECT_EQ(seen[0].header("x-kelvo-fence-token"), "0b7d6f1c-2a4e-4c55-9e0f-3a2b1c4d5e6f");
    EXPECT_EQ(seen[0].header("x-kelvo-fence-epoch"), "42");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer credential-text");
  }
}

TEST_F(AgentClientOverTls, DigestsOtherThanTheOneFormNeverReachAPath) {
  auto hub_client = client();
  for (std::string_view digest :
       {"sha256:" + std::string(63, 'a'), "sha256:" + std::string(64, 'A'),
        std::string("sha256:../../v1/agent/leave"), std::string("")}) {
    SCOPED_TRACE(digest);
    auto bytes =
        run_awaitable(download_fenced(hub_client, "c", "v1/agent/artifacts/", digest, 0, {}));
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().kind(), ClientErrorKind::InvalidArtifactDigest);
    EXPECT_EQ(bytes.error().message(),
              "the grant's artifact digest is not a sha256 digest text, so nothing was requested");
  }
  EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(AgentClientOverTls, AnswerBodiesOutsideDownloadsAreBounded) {
  constexpr std::string_view kTooLarge = "the answer body exceeds the 4 MiB bound";
  struct Case {
    std::string name;
    HubAnswer answer;
    ClientError expected;
  };
  const auto big = [](int status, std::uint64_t count, bool chunked,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return HubAnswer{.method = "POST",
                     .path = "/v1/probe",
                     .status = status,
                     .headers = std::move(headers),
                     .repeat_count = count,
                     .chunked = chunked};
  };
  const std::uint64_t bound = http::kAnswerBodyMaxBytes;
  const auto too_large =
      ClientError::with_underlying(ClientErrorKind::InvalidResponse, std::string(kTooLarge));
  // A refusal past the bound reads as an empty body and keeps its classification.
  const Case cases[] = {
      {"declared one past the bound", big(202, bound + 1, false), too_large},
      {"undeclared one past the bound", big(202, bound + 1, true), too_large},
      {"a refusal one past the bound", big(500, bound + 1, true),
       ClientError::rejected(500, "unparseable_error")},
      {"a declared refusal one past the bound", big(403, bound + 1, false),
       ClientError::rejected(403, "unparseable_error")},
      {"a rate limit one past the bound", big(429, bound + 1, true, {{"Retry-After", "7"}}),
       ClientError::rate_limited({.code = "unparseable_error", .retry_after_seconds = 7})},
  };
  auto hub_client = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->reset();
    hub_->script(c.answer);
    auto result = post_probe(hub_client, 202);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected) << result.error().debug();
  }
  hub_->reset();
  hub_->script(big(202, bound, true));
  auto at_bound = post_probe(hub_client, 202);
  ASSERT_FALSE(at_bound.has_value()) << "a run of bytes is no record";
  const auto* underlying = at_bound.error().underlying();
  EXPECT_TRUE(underlying == nullptr || underlying->text != kTooLarge) << at_bound.error().debug();
}

// Calls that finish at once, each with a connected slot, on several io threads: the slot must be
// in place before the completion can run and clear it.
TEST(HttpExchange, CancellationSlotIsReadyBeforeTheTransferRuns) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto transport = http::Transport::start(http::Settings{.https_only = false});
  ASSERT_TRUE(transport.has_value()) << transport.error();
  boost::asio::io_context io;
  std::atomic<int> finished{0};
  constexpr int kCalls = 300;
  for (int i = 0; i < kCalls; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                          std::chrono::seconds(10));
          http::Request request;
          request.url = "http://127.0.0.1:1/";
          auto raced = co_await ((*transport)->exchange(std::move(request)) ||
                                 timer.async_wait(boost::asio::use_awaitable));
          if (raced.index() == 0) ++finished;
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(finished.load(), kCalls);
}

// The process's end and the release of a transport's last owner stop one worker at the same
// moment: only one of them may join its thread.
TEST(HttpExchange, AWorkerStoppedFromTwoPlacesAtOnceEndsOnce) {
  for (int round = 0; round < 200; ++round) {
    auto transport = http::Transport::start(http::Settings{.https_only = false});
    ASSERT_TRUE(transport.has_value()) << transport.error();
    std::latch both{2};
    std::thread releasing([&] {
      both.arrive_and_wait();
      transport->reset();
    });
    both.arrive_and_wait();
    http::Transport::stop_all();
    releasing.join();
  }
}

}  // namespace
}  // namespace kelvo_agent_core::client
