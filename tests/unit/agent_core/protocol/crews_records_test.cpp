// The crews answers' own checks: agent instances, provider connections and windows, and the
// usage verdict's next-call bounds.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>

#include "agent_core/protocol/account_records.hpp"
#include "agent_core/protocol/agent_instance_records.hpp"
#include "agent_core/protocol/provider_records.hpp"
#include "agent_core/protocol/site_key_records.hpp"
#include "golden.hpp"

namespace kelvo_agent_core::protocol {
namespace {

namespace json = kelvo_support::json;
using Edit = std::function<void(boost::json::object&)>;
using kelvo_test::read_or_fail;

const std::optional<ProtocolError> kValid;
constexpr auto kCrews = ProtocolError::UnexpectedCrewsAnswer;
constexpr auto kTag = ProtocolError::UnsupportedContractVersion;

using kelvo_test::edited;

template <class Check>
std::optional<ProtocolError> outcome(const Check& check) {
  auto result = check();
  if (result) return std::nullopt;
  return result.error();
}

// A sound view: a pool-model instance admitted to one room, with rooms allowed by one press.
constexpr std::string_view kView = R"({
  "instanceId": "6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f",
  "agentSubjectId": "0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b",
  "name": "", "badge": "b", "connectorType": "pool-model", "modelId": "m", "role": "solo",
  "adapterId": "a", "adapterVersion": "1", "state": "available",
  "hostNodeId": "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6", "callableBy": "owner",
  "families": {"rooms": "allowed", "pool": "off", "tools": "off", "storage": "off", "spend": "off"},
  "basis": {"rooms": "one-press", "pool": null},
  "pressOffered": true,
  "rooms": [{"spaceId": "11111111-1111-4111-8111-111111111111",
             "roomId": "22222222-2222-4222-8222-222222222222",
             "admissionExpiresAt": "2030-01-01T00:00:00+02:00"}],
  "createdAt": "not a time", "note": {"kept": [1]}})";

TEST(AgentInstanceRecords, ViewChecks) {
  struct Case {
    const char* name;
    Edit edit;
    std::optional<ProtocolError> expected;
  };
  auto family = [](const char* key, const char* state, boost::json::value basis) {
    return [=](boost::json::object& view) {
      view["families"].as_object()[key] = state;
      view["basis"].as_object()[key] = basis;
    };
  };
  auto room = [](const char* room_id, const char* expires) {
    return boost::json::object{{"spaceId", "11111111-1111-4111-8111-111111111111"},
                               {"roomId", room_id},
                               {"admissionExpiresAt", expires}};
  };
  const Case cases[] = {
      {"sound", [](auto&) {}, kValid},
      {"spend allowed without a basis", family("spend", "allowed", nullptr), kCrews},
      {"spend off with a basis", family("spend", "off", "one-press"), kCrews},
      {"spend allowed per family", family("spend", "allowed", "per-family"), kValid},
      {"empty basis with rooms allowed", [](auto& v) { v["basis"] = boost::json::object{}; },
       kCrews},
      {"pool-model with a connection",
       [](auto& v) { v["connectionId"] = "33333333-3333-4333-8333-333333333333"; }, kCrews},
      {"pool-model without a model", [](auto& v) { v.erase("modelId"); }, kCrews},
      {"mcp-join with a model", [](auto& v) { v["connectorType"] = "mcp-join"; }, kCrews},
      {"mcp-join bare",
       [](auto& v) {
         v["connectorType"] = "mcp-join";
         v.erase("modelId");
       },
       kValid},
      {"provider-key without a connection", [](auto& v) { v["connectorType"] = "provider-key"; },
       kCrews},
      {"provider-key with both",
       [](auto& v) {
         v["connectorType"] = "provider-key";
         v["connectionId"] = "33333333-3333-4333-8333-333333333333";
       },
       kValid},
      {"rooms without a subject", [](auto& v) { v.erase("agentSubjectId"); }, kCrews},
      {"no rooms and no subject",
       [](auto& v) {
         v.erase("agentSubjectId");
         v["rooms"] = boost::json::array{};
       },
       kValid},
      {"two rooms with one id",
       [&](auto& v) {
         v["rooms"].as_array().push_back(
             room("22222222-2222-4222-8222-222222222222", "2031-01-01T00:00:00Z"));
       },
       kCrews},
      {"two rooms in one space",
       [&](auto& v) {
         v["rooms"].as_array().push_back(
             room("44444444-4444-4444-8444-444444444444", "2031-01-01T00:00:00Z"));
       },
       kValid},
      {"admission that is no time",
       [&](auto& v) {
         v["rooms"].as_array().push_back(room("44444444-4444-4444-8444-444444444444", "soon"));
       },
       kCrews},
      {"admission without an offset",
       [&](auto& v) {
         v["rooms"].as_array()[0] =
             room("44444444-4444-4444-8444-444444444444", "2031-01-01T00:00:00");
       },
       kCrews},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = read_or_fail<AgentInstanceView>(edited(kView, c.edit));
    EXPECT_EQ(outcome([&] { return view.validate(); }), c.expected);
  }
}

TEST(AgentInstanceRecords, ViewSkipsUnknownKeysAndReadsWordsStrictly) {
  const auto view = read_or_fail<AgentInstanceView>(kView);
  EXPECT_EQ(view.role, AgentRole::Solo);
  EXPECT_EQ(view.state, AgentInstanceState::Available);
  EXPECT_EQ(view.callable_by, AgentCallableBy::Owner);
  EXPECT_TRUE(view.press_offered);
  EXPECT_EQ(view.created_at, "not a time");
  EXPECT_FALSE(view.basis.pool.has_value());
  EXPECT_EQ(read_or_fail<AgentInstanceView>(
                edited(kView, [](auto& v) { v["state"] = boost::json::object{{"busy", nullptr}}; }))
                .state,
            AgentInstanceState::Busy);
  const std::string refused[] = {
      edited(kView, [](auto& v) { v["connectorType"] = "Pool-model"; }),
      edited(kView, [](auto& v) { v["role"] = "Lead"; }),
      edited(kView, [](auto& v) { v["state"] = "gone"; }),
      edited(kView, [](auto& v) { v["callableBy"] = "anyone"; }),
      edited(kView, [](auto& v) { v.erase("pressOffered"); }),
      edited(kView, [](auto& v) { v.erase("createdAt"); }),
      edited(kView, [](auto& v) { v.erase("hostNodeId"); }),
      edited(kView, [](auto& v) { v["families"].as_object()["pool"] = "on"; }),
      edited(kView, [](auto& v) { v.erase("families"); }),
      edited(kView, [](auto& v) { v["rooms"].as_array()[0].as_object().erase("spaceId"); }),
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(json::read<AgentInstanceView>(text).has_value()) << text;
  }
}

TEST(AgentInstanceRecords, ListsAndReceipts) {
  const std::string view(kView);
  auto list = [&](std::string tag, std::string views) {
    return read_or_fail<AgentInstancesResponse>(R"({"schemaVersion":")" + tag +
                                                R"(","instances":[)" + views + "]}");
  };
  const std::string other_id =
      edited(kView, [](auto& v) { v["instanceId"] = "55555555-5555-4555-8555-555555555555"; });
  const std::string broken = edited(kView, [](auto& v) { v.erase("agentSubjectId"); });
  EXPECT_EQ(outcome([&] { return list("kelvo.contracts/1", "").validate(); }), kValid);
  EXPECT_EQ(outcome([&] { return list("kelvo.contracts/1", view + "," + other_id).validate(); }),
            kValid);
  EXPECT_EQ(outcome([&] { return list("kelvo.contracts/1", view + "," + view).validate(); }),
            kCrews);
  // The ids are compared over the whole list before any view is checked.
  EXPECT_EQ(outcome([&] { return list("kelvo.contracts/1", broken + "," + view).validate(); }),
            kCrews);
  EXPECT_EQ(outcome([&] { return list("kelvo.contracts/2", view + "," + view).validate(); }), kTag);

  auto receipt = [&](std::string tag, std::string status, std::string instance) {
    return read_or_fail<AgentInstanceReceipt>(R"({"schemaVersion":")" + tag + R"(","status":")" +
                                              status + R"(","instance":)" + instance + "}");
  };
  const struct {
    const char* name;
    AgentInstanceReceipt receipt;
    const char* expected_word;
    std::optional<ProtocolError> expected;
  } receipts[] = {
      {"created", receipt("kelvo.contracts/1", "created", view), "created", kValid},
      {"set asked, created told", receipt("kelvo.contracts/1", "created", view), "set", kCrews},
      {"word in capitals", receipt("kelvo.contracts/1", "Set", view), "set", kCrews},
      {"inconsistent view", receipt("kelvo.contracts/1", "set", broken), "set", kCrews},
      {"tag before word", receipt("kelvo.contracts/1x", "created", view), "set", kTag},
  };
  for (const auto& c : receipts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { return c.receipt.validate(c.expected_word); }), c.expected);
  }

  auto removal = [](std::string tag, std::string status) {
    return read_or_fail<AgentInstanceRemoveReceipt>(
        R"({"schemaVersion":")" + tag + R"(","status":")" + status +
        R"(","instanceId":"6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f"})");
  };
  EXPECT_EQ(outcome([&] { return removal("kelvo.contracts/1", "removed").validate(); }), kValid);
  EXPECT_EQ(outcome([&] { return removal("kelvo.contracts/1", "revoked").validate(); }), kCrews);
  EXPECT_EQ(outcome([&] { return removal("kelvo.contract/1", "removed").validate(); }), kTag);
}

TEST(AgentInstanceRecords, RequestWritersWriteEveryKey) {
  EXPECT_EQ(json::write(CrewsBareRequest{}), R"({"schemaVersion":"kelvo.contracts/1"})");
  AgentInstanceCreateRequest create;
  create.instance_id = *kelvo_support::Uuid::parse("6F1C2A4E-0B7D-4C55-9E0F-3A2B1C4D5E6F");
  create.name = "n";
  create.badge = "b";
  create.role = AgentRole::Worker;
  create.adapter_id = "a";
  create.adapter_version = "1";
  EXPECT_EQ(json::write(create),
            R"({"schemaVersion":"kelvo.contracts/1","instanceId":"6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f",)"
            R"("connectorType":"mcp-join","name":"n","badge":"b","connectionId":null,)"
            R"("modelId":null,"role":"worker","adapterId":"a","adapterVersion":"1"})");
  AgentInstanceCeilingRequest ceiling;
  ceiling.families.pool = AgentFamilyState::Allowed;
  EXPECT_EQ(json::write(ceiling),
            R"({"schemaVersion":"kelvo.contracts/1","families":{"rooms":"off","pool":"allowed",)"
            R"("tools":"off","storage":"off","spend":"off"},"cardSha256":null})");
  ceiling.card_sha256 = "sha256:ab";
  EXPECT_NE(json::write(ceiling).find(R"("cardSha256":"sha256:ab")"), std::string::npos);
  AgentInstanceBases bases;
  bases.spend = AgentFamilyBasis::PerFamily;
  EXPECT_EQ(json::write(bases),
            R"({"rooms":null,"pool":null,"tools":null,"storage":null,"spend":"per-family"})");
}

constexpr std::string_view kProviderKey = R"({
  "connectionId": "6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f", "kind": "provider-platform-api",
  "provider": "anthropic", "label": "l", "status": "connected",
  "hostNodeId": "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6", "storeKind": "macos-keychain",
  "storeRef": "11111111-1111-4111-8111-111111111111",
  "window": {"windowId": "22222222-2222-4222-8222-222222222222", "label": "w",
             "grantMicros": 5, "cycleAnchorDay": 1, "usedMicros": 0, "heldMicros": 0,
             "leftMicros": 5, "reconciled": false, "resetsOn": "r"},
  "repositories": [], "createdAt": "c"})";

boost::json::array repositories(std::size_t count) {
  boost::json::array list;
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back({{"fullName", "octo/repo" + std::to_string(i)},
                    {"repositoryId", i + 1},
                    {"mode", i % 2 == 0 ? "push" : "patch-only"}});
  }
  return list;
}

void as_code_host(boost::json::object& view) {
  view["kind"] = "code-host";
  view["provider"] = "github";
  view.erase("window");
  view["repositories"] = repositories(1);
}

TEST(ProviderRecords, ConnectionChecks) {
  struct Case {
    const char* name;
    Edit edit;
    std::optional<ProtocolError> expected;
  };
  const Case cases[] = {
      {"provider key with a window", [](auto&) {}, kValid},
      {"provider key without a window", [](auto& v) { v.erase("window"); }, kValid},
      {"provider key at github", [](auto& v) { v["provider"] = "github"; }, kCrews},
      {"provider key with a repository", [](auto& v) { v["repositories"] = repositories(1); },
       kCrews},
      {"code host", as_code_host, kValid},
      {"code host at anthropic",
       [](auto& v) {
         as_code_host(v);
         v["provider"] = "anthropic";
       },
       kCrews},
      {"code host with a window",
       [](auto& v) {
         auto window = v["window"];
         as_code_host(v);
         v["window"] = window;
       },
       kCrews},
      {"code host without repositories",
       [](auto& v) {
         as_code_host(v);
         v["repositories"] = boost::json::array{};
       },
       kCrews},
      {"code host with 32 repositories",
       [](auto& v) {
         as_code_host(v);
         v["repositories"] = repositories(32);
       },
       kValid},
      {"code host with 33 repositories",
       [](auto& v) {
         as_code_host(v);
         v["repositories"] = repositories(33);
       },
       kCrews},
      {"two repositories with one id",
       [](auto& v) {
         as_code_host(v);
         auto list = repositories(2);
         list[1].as_object()["repositoryId"] = 1;
         v["repositories"] = list;
       },
       kCrews},
      {"unsound repository name",
       [](auto& v) {
         as_code_host(v);
         v["repositories"].as_array()[0].as_object()["fullName"] = "octo/repo/";
       },
       kCrews},
      {"revoked without a time", [](auto& v) { v["status"] = "revoked"; }, kCrews},
      {"revoked with a time",
       [](auto& v) {
         v["status"] = "revoked";
         v["revokedAt"] = "t";
       },
       kValid},
      {"connected with a revocation time", [](auto& v) { v["revokedAt"] = "t"; }, kCrews},
      {"window day 0", [](auto& v) { v["window"].as_object()["cycleAnchorDay"] = 0; }, kCrews},
      {"window day 31", [](auto& v) { v["window"].as_object()["cycleAnchorDay"] = 31; }, kValid},
      {"window day 32", [](auto& v) { v["window"].as_object()["cycleAnchorDay"] = 32; }, kCrews},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = read_or_fail<ProviderConnectionView>(edited(kProviderKey, c.edit));
    EXPECT_EQ(outcome([&] { return view.validate(); }), c.expected);
  }
  EXPECT_FALSE(json::read<ProviderConnectionView>(edited(kProviderKey, [](auto& v) {
                 v["window"].as_object()["cycleAnchorDay"] = 256;
               })).has_value());
  EXPECT_FALSE(json::read<ProviderConnectionView>(edited(kProviderKey, [](auto& v) {
                 v.erase("repositories");
               })).has_value());
  for (const char* key : {"hostNodeId", "storeKind", "storeRef", "label", "createdAt"}) {
    EXPECT_FALSE(json::read<ProviderConnectionView>(edited(kProviderKey, [&](auto& v) {
                   v.erase(key);
                 })).has_value())
        << key;
  }
  const auto view = read_or_fail<ProviderConnectionView>(
      edited(kProviderKey, [](auto& v) { v["note"] = boost::json::array{1}; }));
  EXPECT_EQ(view.store_kind, ProviderStoreKind::MacosKeychain);
  EXPECT_FALSE(view.workspace_label || view.admin_store_ref || view.revoked_at);
  EXPECT_EQ(view.window->grant_micros, 5u);
}

TEST(ProviderRecords, WindowWritesAllElevenKeys) {
  const auto view = read_or_fail<ProviderConnectionView>(kProviderKey);
  EXPECT_EQ(json::write(*view.window),
            R"({"windowId":"22222222-2222-4222-8222-222222222222","label":"w","grantMicros":5,)"
            R"("cycleAnchorDay":1,"usedMicros":0,"heldMicros":0,"leftMicros":5,"reconciled":false,)"
            R"("anchor":null,"resetsOn":"r","outOfCreditUntil":null})");
  auto anchored = *view.window;
  anchored.anchor = ProviderWindowAnchor{7, "t"};
  EXPECT_NE(json::write(anchored).find(R"("anchor":{"balanceMicros":7,"observedAt":"t"})"),
            std::string::npos);
}

TEST(ProviderRecords, RequestWriters) {
  ProviderConnectionRegisterRequest bare;
  bare.connection_id = *kelvo_support::Uuid::parse("6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f");
  bare.label = "l";
  bare.store_ref = *kelvo_support::Uuid::parse("11111111-1111-4111-8111-111111111111");
  const std::string head =
      R"({"schemaVersion":"kelvo.contracts/1","connectionId":"6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f",)"
      R"("kind":"provider-platform-api","provider":"anthropic","label":"l",)"
      R"("storeKind":"macos-keychain","storeRef":"11111111-1111-4111-8111-111111111111",)";
  EXPECT_EQ(json::write(bare), head + R"("adminStoreRef":null,"workspaceLabel":null,)"
                                      R"("window":null,"repositories":[]})");
  auto existing = bare;
  existing.window = ProviderWindowExisting{bare.store_ref};
  EXPECT_NE(json::write(existing).find(
                R"("window":{"windowId":"11111111-1111-4111-8111-111111111111"},)"),
            std::string::npos);
  auto fresh = bare;
  fresh.window = ProviderWindowNew{"w", 9, 31};
  fresh.kind = ProviderConnectionKind::CodeHost;
  fresh.repositories = {{"octo/repo", 4}};
  const auto written = json::write(fresh);
  EXPECT_NE(written.find(R"("window":{"label":"w","grantMicros":9,"cycleAnchorDay":31},)"
                         R"("repositories":[{"fullName":"octo/repo","repositoryId":4}]})"),
            std::string::npos)
      << written;
  ProviderAnchorRequest anchor;
  anchor.balance_micros = 12;
  anchor.observed_at = "t";
  EXPECT_EQ(json::write(anchor),
            R"({"schemaVersion":"kelvo.contracts/1","balanceMicros":12,"observedAt":"t"})");
}

TEST(ProviderRecords, RepositoryNames) {
  const std::string hundred(100, 'a');
  const struct {
    std::string name;
    bool sound;
  } cases[] = {
      {"octo/repo", true},
      {"A-1/b.c_d", true},
      {"a/...", true},
      {".x/y", true},
      {hundred + "/" + hundred, true},
      {"octo", false},
      {"/repo", false},
      {"octo/", false},
      {"octo/repo/", false},
      {"a/b/c", false},
      {"./x", false},
      {"../x", false},
      {"x/..", false},
      {"a b/c", false},
      {"caf\xc3\xa9/x", false},
      {hundred + "a/x", false},
      {"x/" + hundred + "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(crews_repository(c.name), c.sound) << c.name;
}

TEST(ProviderRecords, ListsAndReceipts) {
  const std::string view(kProviderKey);
  const std::string other = edited(
      kProviderKey, [](auto& v) { v["connectionId"] = "55555555-5555-4555-8555-555555555555"; });
  const std::string broken = edited(kProviderKey, [](auto& v) { v["status"] = "revoked"; });
  auto list = [](std::string tag, std::string views) {
    return read_or_fail<ProviderConnectionsResponse>(R"({"schemaVersion":")" + tag +
                                                     R"(","connections":[)" + views + "]}");
  };
  EXPECT_EQ(outcome([&] { return list("kelvo.contracts/1", "").validate(); }), kValid);
  EXPECT_EQ(outcome([&] { return list("kelvo.contracts/1", view + "," + other).validate(); }),
            kValid);
  EXPECT_EQ(outcome([&] { return list("kelvo.contracts/1", view + "," + view).validate(); }),
            kCrews);
  EXPECT_EQ(outcome([&] { return list("kelvo.contracts/1", other + "," + broken).validate(); }),
            kCrews);
  EXPECT_EQ(outcome([&] { return list("kelvo.contracts/10", view).validate(); }), kTag);

  auto registered = [](std::string status, std::string connection) {
    return read_or_fail<ProviderConnectionRegisterReceipt>(
        R"({"schemaVersion":"kelvo.contracts/1","status":")" + status + R"(","connection":)" +
        connection + "}");
  };
  EXPECT_EQ(outcome([&] { return registered("registered", view).validate(); }), kValid);
  EXPECT_EQ(outcome([&] { return registered("created", view).validate(); }), kCrews);
  EXPECT_EQ(outcome([&] { return registered("registered", broken).validate(); }), kCrews);

  auto revoked = [](std::string tag, std::string status) {
    return read_or_fail<ProviderConnectionRevokeReceipt>(
        R"({"schemaVersion":")" + tag + R"(","status":")" + status +
        R"(","connectionId":"6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f"})");
  };
  EXPECT_EQ(outcome([&] { return revoked("kelvo.contracts/1", "revoked").validate(); }), kValid);
  EXPECT_EQ(outcome([&] { return revoked("kelvo.contracts/1", "removed").validate(); }), kCrews);
  EXPECT_EQ(outcome([&] { return revoked("kelvo.contracts/2", "revoked").validate(); }), kTag);

  auto anchored = [](std::string status, int day) {
    return read_or_fail<ProviderWindowReceipt>(
        R"({"schemaVersion":"kelvo.contracts/1","status":")" + status +
        R"(","window":{"windowId":"22222222-2222-4222-8222-222222222222","label":"w",)"
        R"("grantMicros":5,"cycleAnchorDay":)" +
        std::to_string(day) +
        R"(,"usedMicros":0,"heldMicros":0,"leftMicros":5,"reconciled":false,"resetsOn":"r"}})");
  };
  EXPECT_EQ(outcome([&] { return anchored("anchored", 1).validate("anchored"); }), kValid);
  EXPECT_EQ(outcome([&] { return anchored("ANCHORED", 1).validate("anchored"); }), kCrews);
  EXPECT_EQ(outcome([&] { return anchored("registered", 1).validate("anchored"); }), kCrews);
  EXPECT_EQ(outcome([&] { return anchored("anchored", 0).validate("anchored"); }), kCrews);
}

TEST(ProviderRecords, NextCallBoundsOnlyForASoundContinue) {
  const std::string continuing =
      R"({"schemaVersion":"kelvo.contracts/1","recorded":true,"verdict":"continue",)"
      R"("nextMaxInputTokens":100,"nextMaxOutputTokens":20,"extra":1})";
  using Bounds = ProviderUsageVerdict::CallBounds;
  const struct {
    const char* name;
    Edit edit;
    std::optional<Bounds> bounds;
  } cases[] = {
      {"continue", [](auto&) {}, Bounds{100, 20}},
      {"reason null", [](auto& v) { v["reason"] = nullptr; }, Bounds{100, 20}},
      {"stop", [](auto& v) { v["verdict"] = "stop"; }, std::nullopt},
      {"not recorded", [](auto& v) { v["recorded"] = false; }, std::nullopt},
      {"with a reason", [](auto& v) { v["reason"] = "ceiling"; }, std::nullopt},
      {"zero output", [](auto& v) { v["nextMaxOutputTokens"] = 0; }, std::nullopt},
      {"no input bound", [](auto& v) { v.erase("nextMaxInputTokens"); }, std::nullopt},
      {"other tag", [](auto& v) { v["schemaVersion"] = "kelvo.contracts/2"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_or_fail<ProviderUsageVerdict>(edited(continuing, c.edit)).next_call_bounds(),
              c.bounds);
  }
  EXPECT_FALSE(json::read<ProviderUsageVerdict>(edited(continuing, [](auto& v) {
                 v["reason"] = "bored";
               })).has_value());
  EXPECT_FALSE(json::read<ProviderUsageVerdict>(edited(continuing, [](auto& v) {
                 v.erase("recorded");
               })).has_value());
}

// The one-time secrets of the hub's answers read into the wiping type, escapes and all, and
// write back unchanged; a secret that is not text fails the whole answer.
TEST(SecretAnswers, KeysAndCodesReadIntoSecretText) {
  const std::string site_key =
      R"({"keyId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f","label":"l","allowedOrigins":[],)"
      R"("botId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f","rateLimitPerMinute":1,)"
      R"("dailyCompletionTokenBudget":1,"maxAnswerTokens":1,)"
      R"("nodeId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f","createdAt":"c","lastUsedAt":null,)"
      R"("revokedAt":null,"usage":null})";
  const auto receipt = [&](std::string_view key) {
    return R"({"schemaVersion":"kelvo.contracts/1","status":"created","siteKey":)" + site_key +
           R"(,"key":)" + std::string(key) + R"(,"keyPrintedOnce":true})";
  };
  const auto minted = read_or_fail<SiteKeyCreateReceipt>(receipt(R"("lvsk_a\u0062\"c")"));
  EXPECT_EQ(minted.key.view(), "lvsk_ab\"c");
  EXPECT_EQ(json::write(minted), receipt(R"("lvsk_ab\"c")"));
  EXPECT_FALSE(json::read<SiteKeyCreateReceipt>(receipt("7")));
  EXPECT_FALSE(json::read<SiteKeyCreateReceipt>(receipt("null")));

  const auto link = read_or_fail<AgentAccountLinkCodeResponse>(
      R"({"schemaVersion":"kelvo.contracts/1","linkCode":"LINK-1234","linkCodePrinted":false,)"
      R"("pageUrl":"p","expiresAt":"e","labels":{}})");
  EXPECT_EQ(link.link_code.view(), "LINK-1234");
  const auto recovery = read_or_fail<AgentAccountRecoveryCodeResponse>(
      R"({"schemaVersion":"kelvo.contracts/1","accountId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f",)"
      R"("recoveryCode":"R-1","recoveryCodePrinted":true,"issuedAt":"i","replaces":"",)"
      R"("labels":{}})");
  EXPECT_EQ(recovery.recovery_code.view(), "R-1");
  EXPECT_FALSE(json::read<AgentAccountRecoveryCodeResponse>(
      R"({"schemaVersion":"kelvo.contracts/1","accountId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f",)"
      R"("recoveryCode":["R-1"],"recoveryCodePrinted":true,"issuedAt":"i","replaces":"",)"
      R"("labels":{}})"));
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
