// Who may ask with collections: the admission of ask-time retrieval, decided before the hub is
// asked for anything.

#include "agent/consume/consume_retrieval.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "support/fake_hub.hpp"
#include "support/hub_access.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::consume {
namespace {

std::expected<Retrieval, CoreRefusal> run_retrieval_step(ConsumeContext context, RetrievalAsk ask) {
  boost::asio::io_context io;
  std::optional<std::expected<Retrieval, CoreRefusal>> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, retrieve_with_app_operation(std::move(context), std::move(ask)),
                        [&](std::exception_ptr error, std::expected<Retrieval, CoreRefusal> value) {
                          failure = error;
                          out.emplace(std::move(value));
                        });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// A session whose check refuses, or that belongs to another app's operation.
class RetrievalTestSession : public AskingSession {
 public:
  RetrievalTestSession(kelvo_support::Uuid token, std::optional<CoreRefusal> refusal)
      : token_(token), refusal_(std::move(refusal)) {}
  bool binds(const kelvo_support::Uuid& token, const kelvo_support::Uuid&) const override {
    return token == token_;
  }
  const kelvo_support::Uuid& operation_id() const override { return token_; }
  std::expected<void, CoreRefusal> check() const override {
    if (refusal_) return std::unexpected(*refusal_);
    return {};
  }
  std::expected<void, CoreRefusal> check_output() const override { return check(); }
  boost::asio::awaitable<std::expected<ServedEmbedding, EmbedRefusal>> embed(
      ConsumeContext, std::string, std::string, std::string, PromptCustodyChoice) override {
    co_return std::unexpected(EmbedRefusal::upstream(409, "unused", "unused"));
  }

 private:
  kelvo_support::Uuid token_;
  std::optional<CoreRefusal> refusal_;
};

// A fake hub and a state directory; states are made per membership.
struct RetrievalBed {
  kelvo_test::FakeHub hub;
  kelvo_test::TempDir dir;
  std::shared_ptr<control::HubAccessCell> access;

  RetrievalBed() {
    kelvo_agent_core::client::ClientOptions options;
    options.environment = [](std::string_view) { return std::optional<std::string>(); };
    auto client = kelvo_agent_core::client::AgentClient::new_with_ca_bundle(hub.base_url(), false,
                                                                            hub.ca_pem(), options);
    access = kelvo_test::hub_access(
        std::move(*client),
        "kelvo_device_v1_6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f." + std::string(43, 'Q'));
  }

  std::shared_ptr<control::ControlState> state(control::Membership membership) const {
    control::ControlStateOptions state_options;
    state_options.state_dir = dir.path();
    state_options.membership = membership;
    return control::ControlState::create(std::move(state_options));
  }
};

TEST(ConsumeRetrieval, AdmissionRefusesBeforeTheHubIsAsked) {
  const RetrievalBed bed;
  const auto& hub = bed.hub;
  const auto home = bed.state(control::Membership::Home);
  const auto token = *kelvo_support::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  const auto other = *kelvo_support::Uuid::parse("1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  const RetrievalCaller owner;
  const RetrievalCaller app{RetrievalCaller::Kind::App, token};
  const RetrievalCaller door{RetrievalCaller::Kind::EngineDoor, {}};
  const std::vector<std::string> one{"handbook"};
  const CoreRefusal cancelled = CoreRefusal::with_cause("app_operation_cancelled", "gone");

  struct Row {
    const char* name;
    std::shared_ptr<control::ControlState> state;
    RetrievalCaller caller;
    std::shared_ptr<AskingSession> session;
    std::vector<std::string> collections;
    CoreRefusal refusal;
  };
  const Row rows[] = {
      {"five collections",
       home,
       owner,
       nullptr,
       {"a", "b", "c", "d", "e"},
       CoreRefusal::with_cause("collections_too_many", "at most 4 collections on one ask")},
      {"no control state", nullptr, owner, nullptr, one,
       CoreRefusal::with_cause("collections_unavailable_on_this_door",
                               "this door carries no machine identity; ask from the socket, the "
                               "app gateway or the app")},
      {"a guest daemon", bed.state(control::Membership::Guest), owner, nullptr, one,
       CoreRefusal::with_cause("collections_not_on_a_guest_ask",
                               "a guest's question never carries an owner's passages; ask from a "
                               "home machine")},
      {"the engine door", home, door, nullptr, one,
       CoreRefusal::with_cause("collections_not_on_the_engine_door",
                               "the engine door has no caller identity, so the owner's per-app "
                               "consent cannot be honoured there; connect through App connections "
                               "to answer with knowledge")},
      {"an app without a session", home, app, nullptr, one,
       CoreRefusal::named("app_operation_unknown")},
      {"another app's operation", home, app,
       std::make_shared<RetrievalTestSession>(other, std::nullopt), one,
       CoreRefusal::named("app_operation_unknown")},
      {"a session that no longer checks", home, app,
       std::make_shared<RetrievalTestSession>(token, cancelled), one, cancelled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RetrievalAsk ask;
    ask.collections = row.collections;
    ask.question = "q";
    ask.caller = row.caller;
    ask.session = row.session;
    const auto retrieval =
        run_retrieval_step(ConsumeContext{bed.access, row.state}, std::move(ask));
    ASSERT_FALSE(retrieval.has_value());
    EXPECT_EQ(retrieval.error(), row.refusal);
  }
  EXPECT_TRUE(hub.requests().empty());
}

TEST(ConsumeRetrieval, AnAppAnswersOnlyWithCollectionsItsGrantNames) {
  const RetrievalBed bed;
  const auto& hub = bed.hub;
  const ConsumeContext context{bed.access, bed.state(control::Membership::Home)};
  hub.script({.method = "GET",
              .path = "/v1/agent/consume/collections",
              .status = 200,
              .body = R"({"schemaVersion":"kelvo.contracts/1",)"
                      R"("poolId":"77777777-7777-4777-8777-777777777777",)"
                      R"("generatedAt":"2026-12-01T00:00:00Z","trustBasis":"pool-members",)"
                      R"("collections":[{"collectionId":"aaaaaaaa-1111-4111-8111-111111111111",)"
                      R"("name":"handbook","embedderDigest":"sha256:e","chunkerDigest":"c",)"
                      R"("dimensions":4,"state":"ready","createdAt":"x","sources":[]}]})"});
  const auto token = *kelvo_support::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  RetrievalAsk ask;
  ask.collections = {"handbook"};
  ask.question = "q";
  ask.caller = RetrievalCaller{RetrievalCaller::Kind::App, token};
  ask.session = std::make_shared<RetrievalTestSession>(token, std::nullopt);
  const auto retrieval = run_retrieval_step(context, std::move(ask));
  ASSERT_FALSE(retrieval.has_value());
  EXPECT_EQ(retrieval.error(),
            CoreRefusal::with_cause("collection_not_visible_to_app",
                                    "this app may not answer with handbook; the owner sets what "
                                    "each app sees under App connections"));
}

}  // namespace
}  // namespace kelvo_agent::consume
