#pragma once

// The three commands of a packaged Linux-service installation: enrolment with the token the
// installation placed, and the two checks that the installed state is the admitted node.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "agent/base/command_error.hpp"
#include "agent/linux_service/linux_service.hpp"
#include "support/time.hpp"

namespace kelvo_agent::linux_service {

inline constexpr std::string_view kTokenPath = "/var/lib/kelvo-agent/enrollment-token.txt";
inline constexpr std::string_view kClaimedTokenPath =
    "/var/lib/kelvo-agent/enrollment-token.consuming";
inline constexpr std::string_view kReceiptTag = "kelvo.linux-service-enrollment-receipt/1";

struct ServiceHost {
  ServiceContextSources context;
  std::function<kelvo_support::Timestamp()> now = [] { return kelvo_support::Timestamp::now(); };
};

// Claims the token, enrols, removes the token whatever the outcome and writes the receipt once.
boost::asio::awaitable<Outcome> linux_service_enroll(std::ostream& out);
// `host` is taken by reference (g++ 12 relocates aggregates passed by value into a coroutine
// without moving them); it must outlive the call.
boost::asio::awaitable<Outcome> linux_service_enroll(std::ostream& out, const ServiceHost& host);

// `operation` is "verify-admission" or "verify-resume"; the tag and status are that command's.
boost::asio::awaitable<Outcome> linux_service_verify_server_state(std::string operation,
                                                                  std::string schema_version,
                                                                  std::string status,
                                                                  std::ostream& out);
boost::asio::awaitable<Outcome> linux_service_verify_server_state(std::string operation,
                                                                  std::string schema_version,
                                                                  std::string status,
                                                                  std::ostream& out,
                                                                  const ServiceHost& host);

}  // namespace kelvo_agent::linux_service
