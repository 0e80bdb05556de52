#pragma once

// The one place through which this device calls an outside model provider with a provider key:
// one checked call at a time, its refusals retried within fixed bounds, and every call's usage
// reported to the hub, whose verdict bounds or stops the next call. The book's lock is never
// held across a network call, a pause or a key load.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/collections/key_broker_answers.hpp"
#include "agent/collections/key_broker_book.hpp"
#include "agent/collections/provider_keys.hpp"
#include "agent/control/hub_access.hpp"

namespace kelvo_agent::key_broker {

struct Delivered {
  boost::json::value answer;
  std::string stop_reason;
};
struct Refused {
  std::optional<std::string> category;
};
struct Withheld {};
using BrokerAnswer = std::variant<Delivered, Refused, Withheld>;

struct BrokerReply {
  CallVerdict verdict;
  std::string provider_request_id;
  std::string model;
  std::optional<kelvo_agent_core::protocol::ProviderUsageMeasured> usage;
  Headers rate_headers;  // "retry-after" and "anthropic-ratelimit-*"
  // None for a call whose outcome was lost.
  std::optional<BrokerAnswer> answer;
  std::uint32_t attempts = 1;  // how many times the request was sent
};

// The hub's word on one usage report.
struct Delivery {
  enum class Kind { Continue, Stop, HubRefused, HubSilent };
  Kind kind = Kind::HubSilent;
  NextCallBounds bounds;
  kelvo_agent_core::protocol::CrewsStopReason reason{};
};

class KeyBroker {
 public:
  struct Settings {
    std::string provider_origin;  // scheme and host, no path
    std::chrono::milliseconds pause_unit{1000};
    std::shared_ptr<provider_keys::ProviderKeyStore> store;
    std::vector<std::vector<std::uint8_t>> extra_roots;  // DER, beside the system's
  };

  explicit KeyBroker(Settings settings);
  ~KeyBroker();
  KeyBroker(const KeyBroker&) = delete;
  KeyBroker& operator=(const KeyBroker&) = delete;

  static std::shared_ptr<KeyBroker> production(
      std::shared_ptr<provider_keys::ProviderKeyStore> store);

  // The locked book; a lock left poisoned elsewhere cannot happen with std::mutex.
  class LockedBook {
   public:
    LockedBook(std::mutex& mutex, BrokerBook& book) : lock_(mutex), book_(book) {}
    BrokerBook* operator->() { return &book_; }
    BrokerBook& operator*() { return book_; }

   private:
    std::unique_lock<std::mutex> lock_;
    BrokerBook& book_;
  };
  LockedBook book() { return LockedBook(mutex_, book_); }

  boost::asio::awaitable<std::expected<BrokerReply, BrokerRefusal>> call_messages(
      control::HubAccess hub, CallScope scope, boost::json::object request,
      std::shared_ptr<const std::atomic<bool>> cancel);

  boost::asio::awaitable<CallVerdict> report(
      const control::HubAccess& hub, CallScope scope, std::string request_id, std::string model,
      kelvo_agent_core::protocol::ProviderUsageMeasure measure);
  boost::asio::awaitable<CallVerdict> lost(const control::HubAccess& hub, CallScope scope,
                                           std::string model, std::uint64_t request_bytes,
                                           std::uint64_t max_output_tokens);
  boost::asio::awaitable<Delivery> deliver(const control::HubAccess& hub,
                                           kelvo_agent_core::protocol::ProviderUsageReport report,
                                           int tries);
  // UsageUnreported when a held report of the connection is still not recorded.
  boost::asio::awaitable<std::expected<void, BrokerRefusal>> send_held_reports(
      const control::HubAccess& hub, Uuid connection_id);

 private:
  struct Runtime;
  boost::asio::awaitable<void> pause(std::uint64_t units);
  boost::asio::awaitable<std::expected<provider_keys::ProviderKey, BrokerRefusal>> load_key(
      Uuid connection_id);

  Settings settings_;
  std::unique_ptr<Runtime> runtime_;
  std::mutex mutex_;
  BrokerBook book_;
};

}  // namespace kelvo_agent::key_broker
