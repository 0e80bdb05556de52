#include "agent/engine_door/engine_door.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "support/fake_engine.hpp"
#include "support/json_value.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::engine_door {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context context;
  auto result = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return result.get();
}

OwnerLookup fixed_owner(std::string image, std::atomic<int>* calls = nullptr) {
  return [image = std::move(image), calls](std::uint16_t) -> listening_owner::ListeningOwner {
    if (calls != nullptr) ++*calls;
    return image;
  };
}

std::string ollama_script(const std::string& tags, const std::string& show) {
  return R"({"routes": {"GET /api/version": {"body": {"version": "0.9"}},
                        "GET /api/tags": {"body": )" +
         tags + R"(, "chunked": true},
                        "POST /api/show": {"body": )" +
         show + "}}}";
}

TEST(EngineInventory, OllamaEntriesAreFilteredMappedAndLicensedOverACheckedConnection) {
  const std::string tags = R"({"models": [
      {"name": "llama3:8b", "size": 4661224676, "digest": "365c0bd3c000a25d28ddbf732fe1c6add414de7275464c4e4d1c3b5fcb5d8ad1",
       "details": {"family": "llama", "parameter_size": "8.0B", "quantization_level": "Q4_0"}},
      {"name": "nomic-embed", "capabilities": ["embedding"]},
      {"name": "tools", "capabilities": ["completion", "tools"], "size": -1, "digest": "ABCDEF012345"},
      {"name": "empty-caps", "capabilities": [], "size": 1.5, "digest": "abcdef01234"},
      {"name": "gpt-oss:cloud"}, {"name": "gpt-oss-cloud"}, {"name": "notcloud"},
      {"name": 7}, {"model": "no-name"}]})";
  const std::string show = R"({"license": "  )" + std::string(300, 'L') + R"(  "})";
  const kelvo_test::FakeEngine engine("ollama", 0, ollama_script(tags, show));
  asio::thread_pool pool(1);
  // The real lookup: the fake engine's process is a copy of the interpreter named "ollama". It
  // reads every process of the machine, six times over, so the round is not the daemon's 3 s.
  const OwnerLookup system = [](std::uint16_t port) { return listening_owner::listening_owner(port); };
  const InventoryLimits patient{.owner_lookup = 120s, .licence_round = 120s};
  const auto models =
      run(ollama_inventory("ollama", system, engine.port(), pool.get_executor(), patient));
  ASSERT_TRUE(models);
  std::vector<std::string> listed;
  for (const auto& model : *models) listed.push_back(model.key + "@" + model.inference_location.text);
  EXPECT_EQ(listed, (std::vector<std::string>{"llama3:8b@unverified", "tools@unverified",
                                              "empty-caps@unverified", "gpt-oss:cloud@known-external",
                                              "gpt-oss-cloud@known-external", "notcloud@unverified"}));
  const auto& first = models->front();
  EXPECT_EQ(first.size_bytes, 4661224676u);
  EXPECT_EQ(first.family, "llama");
  EXPECT_EQ(first.parameter_size, "8.0B");
  EXPECT_EQ(first.quantization, "Q4_0");
  EXPECT_TRUE(first.engine_digest);
  EXPECT_FALSE((*models)[1].size_bytes);
  EXPECT_FALSE((*models)[1].engine_digest);
  EXPECT_FALSE((*models)[2].size_bytes);
  EXPECT_FALSE((*models)[2].engine_digest);
  for (const auto& model : *models) {
    ASSERT_TRUE(model.license) << model.key;
    EXPECT_EQ(model.license->excerpt, std::string(240, 'L'));
    EXPECT_TRUE(model.license->truncated);
    EXPECT_EQ(model.license->source, "ollama-api-show");
  }
  std::vector<std::string> shown;
  for (const auto& request : engine.requests()) {
    if (request.at("path") != "/api/show") continue;
    shown.push_back(std::string(request.at("body").as_string()));
    const std::string head(request.at("head").as_string());
    EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  }
  EXPECT_EQ(shown.size(), 6u);
  EXPECT_NE(std::ranges::find(shown, R"({"model":"gpt-oss:cloud"})"), shown.end());
}

TEST(EngineInventory, LicencesNeedTheSameOwnerOnTheOpenConnectionAndAWholeAnswer) {
  const std::string tags = R"({"models": [{"name": "a"}, {"name": "b"}]})";
  const kelvo_test::FakeEngine engine("ollama", 0,
                                      ollama_script(tags, R"({"license": "MIT"})"));
  asio::thread_pool pool(1);
  struct Case {
    std::string expected;
    std::string seen;
    bool licensed;
  };
  for (const Case& c : std::vector<Case>{{"ollama", "ollama", true},
                                         {"ollama", "ollama-wrapper", false},
                                         {"ollama.exe", "ollama", false},
                                         {"llmster", "llmster", false}}) {
    const auto models =
        run(ollama_inventory(c.expected, fixed_owner(c.seen), engine.port(), pool.get_executor()));
    ASSERT_TRUE(models);
    for (const auto& model : *models) EXPECT_EQ(model.license.has_value(), c.licensed) << c.seen;
  }
  // A show answer that would come a minute later is cut at the round's 3 s; the models stay,
  // without licences.
  engine.set_script(R"({"routes": {"GET /api/version": {"body": {}},
      "GET /api/tags": {"body": )" + tags + R"(},
      "POST /api/show": {"body": {"license": "MIT"}, "delay": 60}}})");
  const auto started = std::chrono::steady_clock::now();
  const auto slow =
      run(ollama_inventory("ollama", fixed_owner("ollama"), engine.port(), pool.get_executor()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->size(), 2u);
  for (const auto& model : *slow) EXPECT_FALSE(model.license);
}

TEST(EngineInventory, AnswersThatAreNotTheEngineGiveNone) {
  struct Case {
    std::string script;
    bool listed;
  };
  const std::vector<Case> cases = {
      {R"({"routes": {"GET /api/tags": {"body": {"models": []}}}})", false},
      {R"({"routes": {"GET /api/version": {"body": "x", "raw": true}, "GET /api/tags": {"body": {"models": []}}}})", false},
      {R"({"routes": {"GET /api/version": {"body": {}}, "GET /api/tags": {"body": {"models": {}}}}})", false},
      {R"({"routes": {"GET /api/version": {"body": {}}, "GET /api/tags": {"status": 201, "body": {"models": []}}}})", false},
      {R"({"routes": {"GET /api/version": {"body": {}}, "GET /api/tags": {"body": {"models": []}}}})", true},
  };
  const kelvo_test::FakeEngine engine("ollama", 0, cases.front().script);
  for (const Case& c : cases) {
    engine.set_script(c.script);
    const auto models =
        run(ollama_inventory(std::nullopt, fixed_owner("ollama"), engine.port(), {}));
    EXPECT_EQ(models.has_value(), c.listed) << c.script;
  }
}

TEST(EngineInventory, LmStudioEntries) {
  const kelvo_test::FakeEngine engine("llmster", 0, R"({"routes": {"GET /api/v1/models": {"body": {"models": [
      {"type": "llm", "key": "qwen-cloud", "size_bytes": 100, "architecture": "qwen2",
       "params_string": "7B", "quantization": {"name": "Q4_K_M", "bits_per_weight": 4}},
      {"type": "embedding", "key": "embedder"},
      {"key": "untyped", "quantization": "Q8"},
      {"type": "llm"}]}}}})");
  const auto models = run(lm_studio_inventory(engine.port()));
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ(bj::serialize(kelvo_support::json::to_value((*models)[0])),
            R"({"engine":"lm-studio","key":"qwen-cloud","inferenceLocation":"unverified","sizeBytes":100,"family":"qwen2","parameterSize":"7B","quantization":"Q4_K_M"})");
  EXPECT_EQ((*models)[1].key, "untyped");
  EXPECT_FALSE((*models)[1].quantization);
}

TEST(EngineInventory, LicenceExcerpts) {
  const std::string astral = "\xF0\x9F\x98\x80";  // outside the BMP: two UTF-16 units
  struct Case {
    std::string license;
    std::optional<std::string> excerpt;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {std::string(300, 'a'), std::string(240, 'a'), true},
      {"  " + std::string(240, 'a') + "  ", std::string(240, 'a'), false},
      {" \n\t ", std::nullopt, false},
      {std::string(239, 'a') + astral, std::string(239, 'a'), true},
      {std::string(238, 'a') + astral, std::string(238, 'a') + astral, false},
  };
  for (const Case& c : cases) {
    const auto licence = parse_ollama_license(bj::object{{"license", c.license}});
    ASSERT_EQ(licence.has_value(), c.excerpt.has_value()) << c.license;
    if (!licence) continue;
    EXPECT_EQ(licence->excerpt, *c.excerpt);
    EXPECT_EQ(licence->truncated, c.truncated);
  }
  const auto spaced = parse_ollama_license(bj::object{{"license", " MIT "}});
  ASSERT_TRUE(spaced);
  // The digest is over the text as received, spaces included.
  EXPECT_EQ(spaced->text_sha256, "fa5fa7fc014d4e970d20fb281412ee38869a8d88804a6a206bc015f7b457b5a0");
  EXPECT_NE(spaced->text_sha256, parse_ollama_license(bj::object{{"license", "MIT"}})->text_sha256);
  EXPECT_FALSE(parse_ollama_license(bj::object{{"license", 5}}));
}

TEST(EngineInventory, ModelNames) {
  EXPECT_EQ(*model_name(bj::object{{"name", "a"}, {"displayName", "b"}}), "a");
  EXPECT_EQ(*model_name(bj::object{{"displayName", "b"}}), "b");
  EXPECT_EQ(model_name(bj::object{{"name", 7}, {"displayName", "x"}}), nullptr);
  EXPECT_EQ(model_name(bj::object{{"displayName", 7}}), nullptr);
}

// Discovery over scripted ports: the owner lookup answers per port.
class Discovery : public ::testing::Test {
 protected:
  DiscoveryContext context(std::vector<std::uint16_t> ollama, std::vector<std::uint16_t> lm_studio,
                           std::map<std::uint16_t, listening_owner::ListeningOwner> owners) {
    return DiscoveryContext{.ollama_ports = std::move(ollama),
                            .lm_studio_ports = std::move(lm_studio),
                            .skipped = {},
                            .lookup = [this, owners = std::move(owners)](std::uint16_t port) {
                              ++lookups;
                              return owners.at(port);
                            },
                            .cache = nullptr,
                            .blocking = pool.get_executor()};
  }
  static std::string described(const DiscoveryOutcome& outcome) {
    return bj::serialize(bj::object{{"from", engines_json(outcome)},
                                    {"refused", refusals_json(outcome, true)}});
  }

  asio::thread_pool pool{1};
  std::atomic<int> lookups = 0;
};

TEST_F(Discovery, PortsInOrderWithRefusalsSkipsAndCachedVerdicts) {
  const std::string ollama_routes = ollama_script(R"({"models": [{"name": "m1"}]})", "{}");
  const kelvo_test::FakeEngine ollama("ollama", 0, ollama_routes);
  const kelvo_test::FakeEngine web("ollama", 0, ollama_routes);
  const kelvo_test::FakeEngine not_answering("ollama", 0, R"({"routes": {}})");
  const kelvo_test::FakeEngine lm_studio("llmster", 0,
                                         R"({"routes": {"GET /api/v1/models": {"body": {"models": [{"key": "k"}]}}}})");
  std::uint16_t closed = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor gone(io, {asio::ip::address_v4::loopback(), 0});
    closed = gone.local_endpoint().port();
  }
  const std::map<std::uint16_t, listening_owner::ListeningOwner> owners = {
      {not_answering.port(), "ollama"},
      {ollama.port(), "ollama"},
      {web.port(), "python3"},
      {lm_studio.port(), std::unexpected(listening_owner::OwnerFailure::NoListener)}};
  // The door's port is skipped, a closed port leaves no trace, an engine that does not answer
  // as one is passed over, and the class stops at its first engine.
  auto found = context({closed, not_answering.port(), ollama.port(), web.port()},
                       {web.port(), lm_studio.port()}, owners);
  found.skipped = {closed};
  const auto outcome = run(discover(found));
  EXPECT_EQ(described(outcome),
            R"({"from":[{"engine":"ollama","image":"ollama","port":)" + std::to_string(ollama.port()) +
                R"(}],"refused":[{"engine":"lm-studio","port":)" + std::to_string(web.port()) +
                R"(,"reason":"image_not_an_engine","image":"python3"},{"engine":"lm-studio","port":)" +
                std::to_string(lm_studio.port()) + R"(,"reason":"owner_not_visible","image":null}]})");
  ASSERT_EQ(outcome.engines.size(), 1u);
  EXPECT_EQ(outcome.engines[0].models.size(), 1u);

  // With a cache, a foreign owner's refusal is reused for 60 s; an engine is looked up again.
  auto now = std::chrono::steady_clock::now();
  OwnerCache cache([&now] { return now; });
  auto cached = context({ollama.port()}, {web.port()}, owners);
  cached.cache = &cache;
  run(discover(cached));
  lookups = 0;
  run(discover(cached));
  EXPECT_EQ(lookups, 2);  // the engine's port, and its one licence
  now += 59s;
  lookups = 0;
  run(discover(cached));
  EXPECT_EQ(lookups, 2);
  now += 1s;
  lookups = 0;
  const auto again = run(discover(cached));
  EXPECT_EQ(lookups, 3);
  EXPECT_EQ(again.refusals.size(), 1u);
  // A port that refuses a connection is forgotten.
  cache.remember(closed, EngineOwner{.engine = false, .reason = "owner_ambiguous", .image = {}});
  auto knock = context({closed}, {}, owners);
  knock.cache = &cache;
  run(discover(knock));
  EXPECT_FALSE(cache.fresh(closed));
}

// A lookup past its limit is a refusal without an image. Discovery does not wait for one that
// still runs, and one still queued behind it when its waiter gives up is never begun: the pool's
// one thread is not spent on an answer nobody reads.
TEST_F(Discovery, SlowLookupsAreTimedOutRefusalsAndOnesNotBegunAreDropped) {
  const kelvo_test::FakeEngine first("ollama", 0, R"({"routes": {}})");
  const kelvo_test::FakeEngine second("ollama", 0, R"({"routes": {}})");
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> second_looked = 0;
  const std::uint16_t second_port = second.port();
  DiscoveryContext slow{.ollama_ports = {first.port(), second_port},
                        .lm_studio_ports = {},
                        .skipped = {},
                        .lookup = [&second_looked, second_port,
                                   released](std::uint16_t port) -> listening_owner::ListeningOwner {
                          if (port == second_port) {
                            ++second_looked;
                          } else {
                            // Bounded, so a discovery that waited for it would end and fail.
                            released.wait_for(60s);
                          }
                          return "ollama";
                        },
                        .cache = nullptr,
                        .blocking = pool.get_executor(),
                        .limits = {.owner_lookup = 1s}};
  const auto outcome = run(discover(slow));
  release.set_value();
  pool.join();
  ASSERT_EQ(outcome.refusals.size(), 2u) << described(outcome);
  for (const auto& refusal : outcome.refusals) {
    EXPECT_EQ(refusal.reason, "owner_lookup_timed_out");
    EXPECT_FALSE(refusal.image);
  }
  EXPECT_TRUE(outcome.engines.empty());
  EXPECT_EQ(second_looked, 0);
}

}  // namespace
}  // namespace kelvo_agent::engine_door

namespace kelvo_agent::engine_door {
namespace {

TEST(EngineModelsPreview, UnreadablePolicyIsRefusedAndAReadableOneAnswersTheSearch) {
  const kelvo_test::TempDir dir;
  asio::thread_pool pool(1);
  const auto read = [](const std::filesystem::path& path) {
    return std::make_shared<const contribution::PolicyReading>(
        contribution::load_current_policy(path));
  };
  const auto missing =
      run(engine_models_preview(read(dir.path() / "absent.json"), pool.get_executor()));
  EXPECT_EQ(
      bj::serialize(missing),
      R"({"schemaVersion":"kelvo.agent-control/1","status":"refused","code":"policy_unreadable"})");
  const auto policy = dir.write(
      "policy.json",
      R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      R"("onlyOnAc":false,"minBatteryPercent":0,"engineDoor":true,"compatibilityPorts":true})");
  // The door would hold all four engine ports, so none of them is probed.
  const auto answer = run(engine_models_preview(read(policy), pool.get_executor()));
  EXPECT_EQ(answer.at("status"), "ok");
  EXPECT_TRUE(answer.at("models").as_array().empty());
  EXPECT_TRUE(answer.at("engines").as_array().empty());
  EXPECT_TRUE(answer.at("refused").as_array().empty());
}

}  // namespace
}  // namespace kelvo_agent::engine_door
