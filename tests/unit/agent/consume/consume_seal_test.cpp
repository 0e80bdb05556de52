// Sealing to the fake hub's serving nodes over TLS: who becomes a recipient, what a node pin
// matches, the pins kept, and the refusals that come before any sealing.

#include "agent/consume/consume_seal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "agent/attestation/attestation_pins.hpp"
#include "agent/control/control.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/fake_hub.hpp"
#include "support/hub_access.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::consume {
namespace {

using Sealed = std::expected<PreparedSeal, CoreRefusal>;

Sealed run_seal_step(boost::asio::awaitable<Sealed> operation) {
  boost::asio::io_context io;
  std::optional<Sealed> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, Sealed value) {
    failure = error;
    out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

struct SealBed {
  kelvo_test::FakeHub hub;
  kelvo_test::TempDir dir;
  ConsumeContext context;

  SealBed() {
    kelvo_agent_core::client::ClientOptions options;
    options.limits.connect = std::chrono::milliseconds(5000);
    options.limits.exchange = std::chrono::milliseconds(5000);
    options.environment = [](std::string_view) { return std::optional<std::string>(); };
    auto client = kelvo_agent_core::client::AgentClient::new_with_ca_bundle(hub.base_url(), false,
                                                                            hub.ca_pem(), options);
    context.hub = kelvo_test::hub_access(
        std::move(*client),
        "kelvo_device_v1_6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f." + std::string(43, 'Q'));
    control::ControlStateOptions state_options;
    state_options.state_dir = dir.path();
    context.state = control::ControlState::create(std::move(state_options));
  }

  std::vector<std::string> serve(boost::json::array nodes) const {
    return hub.serving(boost::json::object{
        {"runners", boost::json::array{kelvo_agent_core::runner::llm_generate_runner_digest()}},
        {"nodes", std::move(nodes)}});
  }

  Sealed seal(std::optional<std::string> pin, const ConsumeContext& with) const {
    static const std::vector<std::uint8_t> plaintext{'h', 'i'};
    return run_seal_step(seal_to_recipients(with,
                                            kelvo_agent_core::runner::llm_generate_runner_digest(),
                                            plaintext, std::move(pin), kChatSealCap));
  }
};

TEST(ConsumeSeal, SealsToEveryVerifiedNodeAndAPinOnlyChecksMembership) {
  SealBed bed;
  const auto ids = bed.serve(boost::json::array{boost::json::object{}, boost::json::object{}});
  // The whole id, so the upper-case form differs from it whatever digits the hub drew.
  std::string upper = ids[1];
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    bool seals;
  };
  const Case cases[] = {
      {"no pin", std::nullopt, true},
      {"a pin by its first eight characters", ids[1].substr(0, 8), true},
      {"a whole id", ids[0], true},
      {"the same id in upper case", upper, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sealed = bed.seal(c.pin, bed.context);
    if (!c.seals) {
      ASSERT_FALSE(sealed);
      EXPECT_EQ(sealed.error().code(), "sealed_recipient_unavailable");
      continue;
    }
    ASSERT_TRUE(sealed) << sealed.error().code() << " " << sealed.error().cause().value_or("");
    ASSERT_EQ(sealed->recipients.size(), 2u);
    EXPECT_EQ(sealed->recipients[0].to_string(), ids[0]);
    EXPECT_EQ(sealed->recipients[1].to_string(), ids[1]);
    EXPECT_EQ(sealed->envelope.recipients.size(), 2u);
  }
  // Both nodes were pinned on first sight.
  const auto pins = attestation_pins::load(bed.dir.path());
  ASSERT_TRUE(pins);
  EXPECT_EQ(pins->pins.size(), 2u);
}

TEST(ConsumeSeal, RefusesBeforeSealingWithoutAStateOrARecipient) {
  SealBed bed;
  bed.serve(boost::json::array{boost::json::object{{"binding", false}}});
  ConsumeContext stateless{bed.context.hub, nullptr};
  const auto no_state = bed.seal(std::nullopt, stateless);
  ASSERT_FALSE(no_state);
  EXPECT_EQ(no_state.error(),
            CoreRefusal::with_cause("sealed_serving_unavailable",
                                    "this door holds no key store for a sealed run; ask "
                                    "hub-readable by your own word"));
  EXPECT_TRUE(bed.hub.requests().empty());

  // A pin with no recipient at all names the pin, not the count.
  const auto pinned = bed.seal(std::string("0"), bed.context);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().code(), "sealed_recipient_unavailable");
  const auto unpinned = bed.seal(std::nullopt, bed.context);
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().code(), "sealed_serving_unavailable");
  EXPECT_TRUE(unpinned.error().cause()->starts_with(
      "no live machine holds a verified serving key for this runner (1 serving, 1 without a "
      "binding, 0 with an invalid binding"));
}

}  // namespace
}  // namespace kelvo_agent::consume
