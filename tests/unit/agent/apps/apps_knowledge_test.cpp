#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/apps/apps.hpp"
#include "agent/control/control.hpp"
#include "support/gateway_route_bed.hpp"
#include "support/private_file.hpp"
#include "support/slurp.hpp"

namespace kelvo_agent::apps {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using kelvo_support::Uuid;

Uuid collection(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "c0000000-0000-4000-8000-%012d", n);
  return *Uuid::parse(text);
}

using kelvo_test::slurp;

struct KnowledgeBed : kelvo_test::GatewayRouteBed {
  kelvo_agent::StopSignal stop;
  fs::path sidecar = root.path() / "app-knowledge.json";

  bj::object verb(std::string_view name, const bj::object& app) {
    const auto line = bj::serialize(bj::object{
        {"schemaVersion", "kelvo.agent-control/1"}, {"verb", name}, {"app", app}});
    return control::answer(policy, line, *state, stop);
  }
  bj::value grant_view(const Uuid& token_id) {
    const auto view = state->apps().view();
    for (const auto& row : view.at("connected").as_array()) {
      if (row.at("tokenId").as_string() == token_id.to_string()) return row.at("knowledge");
    }
    return nullptr;
  }
};

TEST(AppsKnowledge, GrantsAdmitWhatTheirModeNamesAndPersistSortedWithoutRepeats) {
  KnowledgeBed bed;
  auto& apps = bed.state->apps();
  const auto app = bed.connect({"llm"}).token_id;
  EXPECT_FALSE(apps.knowledge_allows(app, collection(1)));
  EXPECT_EQ(bed.grant_view(app), bj::parse(R"({"mode":"none","collectionIds":[]})"));
  EXPECT_FALSE(fs::exists(bed.sidecar));

  ASSERT_TRUE(apps.set_knowledge(app, KnowledgeMode::All, {collection(1)}));
  EXPECT_TRUE(apps.knowledge_allows(app, collection(9)));
  EXPECT_EQ(bed.grant_view(app), bj::parse(R"({"mode":"all","collectionIds":[]})"));

  const auto named = apps.set_knowledge(app, KnowledgeMode::Named,
                                        {collection(3), collection(1), collection(3)});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->at("appName"), "App");
  EXPECT_EQ(named->at("knowledge").at("collectionIds"),
            (bj::array{collection(1).to_string(), collection(3).to_string()}));
  EXPECT_TRUE(apps.knowledge_allows(app, collection(3)));
  EXPECT_FALSE(apps.knowledge_allows(app, collection(2)));
  const auto file = bj::parse(slurp(bed.sidecar));
  EXPECT_EQ(file.at("schemaVersion"), "kelvo.app-knowledge/1");
  EXPECT_EQ(file.at("entries").at(0).at("collectionIds").as_array().size(), 2U);

  std::vector<Uuid> many;
  for (int i = 0; i < 64; ++i) many.push_back(collection(i));
  EXPECT_TRUE(apps.set_knowledge(app, KnowledgeMode::Named, many));
  many.push_back(collection(0));
  EXPECT_EQ(apps.set_knowledge(app, KnowledgeMode::Named, many).error(),
            "app_knowledge_too_many_collections");
  EXPECT_EQ(apps.set_knowledge(collection(1), KnowledgeMode::All, {}).error(),
            "app_token_unknown");

  // Revoking a minted token takes its grant with it, on disk too.
  ASSERT_TRUE(apps.revoke(app));
  EXPECT_FALSE(apps.knowledge_allows(app, collection(3)));
  EXPECT_EQ(bj::parse(slurp(bed.sidecar)).at("entries"), bj::array{});
}

// A sidecar that failed to load stays as it is; one that cannot be rewritten after a removal
// stops every grant until restart.
TEST(AppsKnowledge, UnloadableOrUnwritableGrantsAdmitNothing) {
  {
    KnowledgeBed seeded;
    const std::string broken = R"({"schemaVersion":"kelvo.app-knowledge/1","entries":[],"x":1})";
    std::ofstream(seeded.sidecar) << broken;
    fs::permissions(seeded.sidecar, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    control::ControlStateOptions options;
    options.state_dir = seeded.root.path();
    const auto reloaded = control::ControlState::create(std::move(options));
    auto& apps = reloaded->apps();
    EXPECT_TRUE(apps.knowledge_error()->starts_with("the app-knowledge sidecar is unreadable: "));
    EXPECT_TRUE(apps.view().at("knowledgeError").is_string());
    EXPECT_EQ(apps.set_knowledge(collection(1), KnowledgeMode::All, {}).error(),
              "app_knowledge_unwritable");
    EXPECT_EQ(slurp(seeded.sidecar), broken);
  }
  KnowledgeBed bed;
  auto& apps = bed.state->apps();
  const auto first = bed.connect({"llm"}).token_id;
  const auto second = bed.connect({"llm"}).token_id;
  ASSERT_TRUE(apps.set_knowledge(first, KnowledgeMode::All, {}));
  ASSERT_TRUE(apps.set_knowledge(second, KnowledgeMode::All, {}));
  fs::remove(bed.sidecar);
  fs::create_directories(bed.sidecar / "blocked");
  ASSERT_TRUE(apps.revoke(first));
  EXPECT_TRUE(apps.knowledge_error()->starts_with(
      "the app-knowledge sidecar could not be rewritten: "));
  EXPECT_FALSE(apps.knowledge_allows(second, collection(1)));
  EXPECT_EQ(apps.set_knowledge(second, KnowledgeMode::None, {}).error(),
            "app_knowledge_unwritable");
}

// A control verb's change whose write its deadline overtakes is told busy and leaves the files as
// they were. A revocation committed in time whose grant's removal is overtaken stays done, and
// the grant left on disk for the token gone stops no other grant: the next write leaves it out.
TEST(AppsKnowledge, ChangesOvertakenByTheirDeadlineAreBusyAndStopNoGrant) {
  using Clock = std::chrono::steady_clock;
  using kelvo_support::private_file::CommitDeadline;
  KnowledgeBed bed;
  auto& apps = bed.state->apps();
  const auto first = bed.connect({"llm"}).token_id;
  const auto second = bed.connect({"llm"}).token_id;
  ASSERT_TRUE(apps.set_knowledge(first, KnowledgeMode::All, {}));
  ASSERT_TRUE(apps.set_knowledge(second, KnowledgeMode::All, {}));
  const auto registry = bed.root.path() / "app-tokens.json";
  const std::string grants = slurp(bed.sidecar);
  const std::string tokens = slurp(registry);
  {
    const CommitDeadline passed(Clock::now() - std::chrono::milliseconds(1));
    EXPECT_EQ(apps.set_knowledge(first, KnowledgeMode::None, {}).error(), "app_state_unavailable");
    EXPECT_EQ(apps.revoke(first).error(), "app_state_unavailable");
  }
  EXPECT_EQ(slurp(bed.sidecar), grants);
  EXPECT_EQ(slurp(registry), tokens);
  EXPECT_TRUE(apps.knowledge_allows(first, collection(1)));

  {
    // The registry's rename lands in time, with room for a loaded disk's fsync of its temporary;
    // its directory sync outlasts the deadline.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    const CommitDeadline soon(deadline);
    const kelvo_support::private_file::testing::DirectorySyncFault slow([&](int) {
      std::this_thread::sleep_until(deadline + std::chrono::milliseconds(10));
      return 0;
    });
    ASSERT_TRUE(apps.revoke(first));
  }
  EXPECT_FALSE(apps.knowledge_error()) << *apps.knowledge_error();
  EXPECT_NE(slurp(registry), tokens);
  EXPECT_EQ(slurp(bed.sidecar), grants) << "the grant's removal was not overtaken";
  EXPECT_FALSE(apps.knowledge_allows(first, collection(1)));
  EXPECT_TRUE(apps.knowledge_allows(second, collection(1)));
  ASSERT_TRUE(apps.set_knowledge(second, KnowledgeMode::Named, {collection(2)}));
  const auto entries = bj::parse(slurp(bed.sidecar)).at("entries").as_array();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries.at(0).at("tokenId").as_string(), second.to_string());
}

TEST(AppsKnowledge, TheVerbChecksItsBodyInOrderAndReportsTheGrant) {
  KnowledgeBed bed;
  const auto app = bed.connect({"llm"}).token_id.to_string();
  struct Case {
    bj::object app;
    std::string code;
  };
  const std::vector<Case> cases{
      {{}, "app_knowledge_requires_token_id"},
      {{{"tokenId", "nope"}, {"mode", "all"}}, "app_knowledge_requires_token_id"},
      {{{"tokenId", app}}, "app_knowledge_requires_mode"},
      {{{"tokenId", app}, {"mode", "Named"}}, "app_knowledge_requires_mode"},
      {{{"tokenId", app}, {"mode", "named"}, {"collectionIds", bj::array{"x"}}},
       "app_knowledge_collection_id_invalid"},
      {{{"tokenId", collection(1).to_string()}, {"mode", "all"}}, "app_token_unknown"},
  };
  for (const auto& c : cases) {
    const auto answer = bed.verb("app-knowledge-set", c.app);
    EXPECT_EQ(answer.at("status"), "refused") << bj::serialize(c.app);
    EXPECT_EQ(answer.at("code").as_string(), c.code) << bj::serialize(c.app);
  }
  EXPECT_EQ(bed.verb("app-knowledge-set", {{"tokenId", app}}).at("cause"),
            "mode is one of none, all, named");

  const auto set = bed.verb("app-knowledge-set", {{"tokenId", app}, {"mode", "named"}});
  ASSERT_EQ(set.at("status"), "ok") << bj::serialize(set);
  EXPECT_EQ(set.at("tokenId").as_string(), app);
  EXPECT_EQ(set.at("knowledge"), bj::parse(R"({"mode":"named","collectionIds":[]})"));
}

}  // namespace
}  // namespace kelvo_agent::apps
