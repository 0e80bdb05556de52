#pragma once

// A local app against the running daemon's gateway: plain HTTP exchanges, the owner's verbs on the
// control socket, and the whole connect flow that hands the app its token.

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/control/control_client.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/loopback_ports.hpp"

namespace kelvo_test {

// A plain HTTP exchange with the gateway: the bytes sent, everything until it closes. Answers
// that go through the hub take a TLS exchange, slow on a loaded machine.
inline std::string http_exchange(std::uint16_t port, const std::string& request) {
  return loopback_round_trip(port, {request}, 15);
}

// The digest text apps send of `bytes`.
inline std::string sha256_text(std::string_view bytes) {
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

struct Reply {
  int status = 0;
  boost::json::object body;
};

inline Reply call(std::uint16_t port, std::string_view method, std::string_view path,
                  const std::string& body = {}, const std::string& headers = {}) {
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n" +
                        "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers;
  if (method != "GET") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  const auto answer = http_exchange(port, request);
  Reply reply;
  if (answer.size() < 12) return reply;
  reply.status = std::stoi(answer.substr(9, 3));
  const auto split = answer.find("\r\n\r\n");
  if (split != std::string::npos) {
    reply.body = boost::json::parse(answer.substr(split + 4)).as_object();
  }
  return reply;
}

inline boost::json::object control(const std::filesystem::path& socket_path, std::string_view verb,
                                   boost::json::object app) {
  using namespace std::chrono_literals;
  auto answer = kelvo_agent::control_client::request(
      socket_path,
      boost::json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}, {"app", app}},
      5s, 1 << 20);
  if (!answer) throw std::runtime_error(answer.error().message());
  return answer->as_object();
}

struct ConnectedApp {
  std::string token;
  std::string token_id;
  // The Authorization line of its requests.
  std::string bearer() const { return "Authorization: Bearer " + token + "\r\n"; }
};

// An app through the whole connect flow: its ask, the owner's approval, its pickup.
inline ConnectedApp connect_app(std::uint16_t port, const std::filesystem::path& socket_path,
                                const std::string& name, const std::string& scopes) {
  const auto asked = call(port, "POST", "/v1/app/connect",
                          R"({"appName":")" + name + R"(","scopes":)" + scopes + "}");
  if (asked.status != 200) {
    throw std::runtime_error("connect ask: " + boost::json::serialize(asked.body));
  }
  const std::string request_id(asked.body.at("requestId").as_string());
  if (control(socket_path, "app-approve", {{"requestId", request_id}}).at("status") != "ok") {
    throw std::runtime_error("the owner's approval was refused");
  }
  const auto delivered = call(port, "POST", "/v1/app/connect/poll",
                              R"({"requestId":")" + request_id + R"(","pollSecret":")" +
                                  std::string(asked.body.at("pollSecret").as_string()) + R"("})");
  if (delivered.body.if_contains("connect") == nullptr ||
      delivered.body.at("connect") != "delivered") {
    throw std::runtime_error("connect poll: " + boost::json::serialize(delivered.body));
  }
  return {std::string(delivered.body.at("token").as_string()),
          std::string(delivered.body.at("tokenId").as_string())};
}

}  // namespace kelvo_test
