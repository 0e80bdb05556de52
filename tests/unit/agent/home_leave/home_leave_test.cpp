#include "agent/home_leave/home_leave.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <fstream>
#include <map>

#include "agent_core/client/client.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/crypto.hpp"
#include "support/fake_hub.hpp"
#include "support/hex.hpp"
#include "support/slurp.hpp"

namespace kelvo_agent::home_leave {
namespace {

namespace bj = boost::json;

constexpr std::string_view kLeft =
    R"({"schemaVersion":"kelvo.contracts/1","status":"left","credentials":1,"sessions":0,)"
    R"("assignments":0,"requeued":0,"exhausted":0})";
constexpr std::string_view kWorker = R"({"pid":4242,"started":"boot-1 tick-99"})";

using kelvo_test::slurp;

void put(const fs::path& path, std::string_view text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::string digest_of(std::string_view text) {
  return kelvo_support::hex::encode(kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// The revocation run to its end on an executor of its own.
std::expected<std::string, CommandError> revoke_awaited(const HomeLeaveHost& host) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, revoke({}, host), boost::asio::use_future);
  io.run();
  return done.get();
}

// As above, with a failure as its display text.
Result<std::string> revoke_now(const HomeLeaveHost& host) {
  auto line = revoke_awaited(host);
  if (!line) return std::unexpected(line.error().display());
  return std::move(*line);
}

IdentityRecord home_identity() {
  IdentityRecord record;
  record.organization_id = *Uuid::parse("11111111-1111-4111-8111-111111111111");
  record.pool_id = *Uuid::parse("22222222-2222-4222-8222-222222222222");
  record.node_id = *Uuid::parse("33333333-3333-4333-8333-333333333333");
  record.credential = std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
                      "3b241101-e2bb-4255-8caf-4136c566a962." + std::string(43, 'a');
  record.credential_expires_at = "2030-01-01T00:00:00Z";
  return record;
}

// A Home state directory whose identity file holds plain text; the host reads the identity and
// the decommission marker in the same plain form, and decommissions the way the real one
// orders its steps: the marker first, the state file last.
class HomeLeaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(root_.path()) / "home";
    fs::create_directory(home_);
    ::chmod(home_.c_str(), 0700);
    put(state(), kIdentityText);
    identity_ = home_identity();
    env_ = {{"KELVO_AGENT_STATE_PATH", state().string()},
            {"KELVO_AGENT_JOURNAL_PATH", (home_ / "work-journal.json").string()},
            {"KELVO_CONTROL_PLANE_URL", "https://hub.example"},
            {"KELVO_HOME_LEAVE_NODE_ID", identity_.node_id.to_string()},
            {"KELVO_HOME_LEAVE_POOL_ID", identity_.pool_id.to_string()},
            {"KELVO_HOME_LEAVE_IDENTITY_DIGEST", digest_of(kIdentityText)},
            {"KELVO_HOME_LEAVE_WORKER", std::string(kWorker)}};
  }

  fs::path state() const { return home_ / "identity.json"; }
  fs::path operation() const {
    return home_ / ("home-leave-revocation-" + digest_of(kIdentityText) + ".json");
  }

  HomeLeaveHost host() {
    HomeLeaveHost h;
    h.env = [this](std::string_view name) -> std::optional<std::string> {
      const auto found = env_.find(std::string(name));
      if (found == env_.end()) return std::nullopt;
      return found->second;
    };
    h.load_identity = [this](const fs::path& path) -> Result<IdentityRecord> {
      const std::string text = slurp(path);
      if (!fs::exists(path)) return std::unexpected(std::string("identity state is absent"));
      if (text.starts_with("MARKER")) return std::unexpected(std::string("state is a marker"));
      return identity_;
    };
    h.marker_node = [](const fs::path& path) -> Result<std::optional<Uuid>> {
      if (!fs::exists(path)) return std::unexpected(std::string("identity state is absent"));
      const std::string text = slurp(path);
      if (!text.starts_with("MARKER ")) return std::optional<Uuid>{};
      return Uuid::parse(text.substr(7));
    };
    h.decommission = [this](const fs::path& path, const fs::path&, const std::string& node)
        -> Result<void> {
      ++decommissions_;
      // As the real one does, the marker takes the state's name whole: a kill mid-write must
      // leave the identity or the marker, never a file that is neither.
      const fs::path marking = path.string() + ".marking";
      put(marking, "MARKER " + node);
      fs::rename(marking, path);
      fs::remove(path);
      return {};
    };
    h.client = [this]() -> std::expected<kelvo_agent_core::client::AgentClient, CommandError> {
      if (!hub_) return std::unexpected(CommandError::message("no hub in this test"));
      auto client = kelvo_agent_core::client::AgentClient::build(hub_->base_url(), false,
                                                                 hub_->ca_pem(), std::nullopt);
      if (!client) return std::unexpected(CommandError::message(client.error().message()));
      return std::move(*client);
    };
    h.now_text = [] { return std::string("2026-12-14T12:00:00Z"); };
    return h;
  }

  void start_hub(std::string_view answer = kLeft, int status = 202) {
    hub_.emplace();
    hub_->script({.method = "POST", .path = "/v1/agent/leave", .status = status,
                  .body = std::string(answer)});
    env_["KELVO_CONTROL_PLANE_URL"] = hub_->base_url();
  }

  std::size_t leave_calls() const {
    std::size_t calls = 0;
    for (const auto& request : hub_->requests()) calls += request.path == "/v1/agent/leave";
    return calls;
  }

  static constexpr std::string_view kIdentityText = "{\"identity\":\"stand-in\"}";
  kelvo_test::TempDir root_;
  fs::path home_;
  IdentityRecord identity_;
  std::map<std::string, std::string> env_;
  std::optional<kelvo_test::FakeHub> hub_;
  int decommissions_ = 0;
};

TEST_F(HomeLeaveTest, RevokeThenFinishOverTlsAndEveryRecordStaysPrivate) {
  start_hub();
  put(home_ / "membership.json",
      R"({"schemaVersion":"kelvo.membership/1","citizenship":"home","joinedAt":"t"})");
  auto revoked = revoke_now(host());
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  const auto printed = bj::parse(*revoked).as_object();
  EXPECT_EQ(printed.at("resumed"), false);
  EXPECT_EQ(printed.at("status"), "revocation-confirmed");
  EXPECT_EQ(printed.at("scope").at("identityDigest"), bj::value(digest_of(kIdentityText)));
  EXPECT_EQ(leave_calls(), 1u);
  const auto request = hub_->requests().back();
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.header("authorization"), "Bearer " + identity_.credential);

  // A second revoke resumes from the proof without asking the hub.
  auto again = revoke_now(host());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(bj::parse(*again).at("resumed"), true);
  EXPECT_EQ(leave_calls(), 1u);

  auto inspected = inspect({}, host());
  ASSERT_TRUE(inspected.has_value()) << inspected.error();
  EXPECT_EQ(bj::parse(*inspected).at("revocationConfirmed"), true);
  EXPECT_EQ(bj::parse(*inspected).at("workerEvidence"), bj::parse(kWorker));

  auto finished = finish({}, host());
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ(*finished,
            R"({"credentialPrinted":false,"filesAndReceiptsRetained":true,"hubDataRetained":true,)"
            R"("identityRemoved":true,"membershipRecordRemoved":true,)"
            R"("node":"33333333-3333-4333-8333-333333333333","operatorCustodyRetained":true,)"
            R"("revocationConfirmed":true,"status":"home-left"})");
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_FALSE(fs::exists(home_ / "membership.json"));
  EXPECT_EQ(slurp(completion_path(operation())), slurp(operation()));
  for (const auto& entry : fs::directory_iterator(home_)) {
    EXPECT_TRUE(read_private(entry.path()).has_value()) << entry.path();
  }
}

TEST_F(HomeLeaveTest, HubWordsAndRefusalsLeaveTheLeaveUncertain) {
  struct Case {
    std::string body;
    int status;
    std::string error_line;  // empty: confirmed
  };
  const Case cases[] = {
      {std::string(kLeft), 202, ""},
      {R"({"schemaVersion":"kelvo.contracts/1","status":"already-withdrawn","credentials":0,)"
       R"("sessions":0,"assignments":0,"requeued":0,"exhausted":0})",
       202, ""},
      {R"({"schemaVersion":"kelvo.contracts/1","status":"pending","credentials":0,)"
       R"("sessions":0,"assignments":0,"requeued":0,"exhausted":0})",
       202, R"(Error: "Hub did not confirm Home leave")"},
      // A hub refusal is told as a sentence that names the hub (its address follows).
      {R"({"code":"forbidden"})", 403,
       R"(Error: "the control plane rejected the request with status 403 and code forbidden )"
       R"((hub )"},
  };
  for (const Case& c : cases) {
    SetUp();
    fs::remove_all(home_);
    fs::create_directory(home_);
    ::chmod(home_.c_str(), 0700);
    put(state(), kIdentityText);
    start_hub(c.body, c.status);
    auto revoked = revoke_awaited(host());
    if (c.error_line.empty()) {
      EXPECT_TRUE(revoked.has_value()) << revoked.error().display();
      continue;
    }
    ASSERT_FALSE(revoked.has_value());
    EXPECT_TRUE(error_line(revoked.error()).starts_with(c.error_line))
        << error_line(revoked.error());
    EXPECT_TRUE(fs::exists(attempt_path(operation())));
    auto inspected = bj::parse(*inspect({}, host()));
    EXPECT_EQ(inspected.at("revocationUncertain"), true);
    EXPECT_EQ(inspected.at("revocationConfirmed"), false);
    // The hub is never asked twice for an operation whose outcome is unknown.
    EXPECT_FALSE(revoke_now(host()).has_value());
    EXPECT_EQ(leave_calls(), 1u);
    EXPECT_EQ(finish({}, host()).error(), "Home leave needs a confirmed revocation receipt");
  }
}

TEST_F(HomeLeaveTest, FinishRefusesChangedEvidenceAndIdentityAndRemovesNothing) {
  start_hub();
  ASSERT_TRUE(revoke_now(host()).has_value());
  struct Case {
    std::function<void()> change;
    std::function<void()> undo;
    std::string error;
  };
  const Case cases[] = {
      {[&] { env_["KELVO_HOME_LEAVE_WORKER"] = R"({"pid":4243,"started":"boot-1 tick-99"})"; },
       [&] { env_["KELVO_HOME_LEAVE_WORKER"] = std::string(kWorker); },
       "Original Home worker evidence changed"},
      {[&] { env_["KELVO_HOME_LEAVE_WORKER"] = R"({"pid":0,"started":"x"})"; },
       [&] { env_["KELVO_HOME_LEAVE_WORKER"] = std::string(kWorker); },
       "Original Home worker evidence is invalid"},
      {[&] { env_["KELVO_HOME_LEAVE_WORKER"] = R"({"pid":1,"started":"   "})"; },
       [&] { env_["KELVO_HOME_LEAVE_WORKER"] = std::string(kWorker); },
       "Original Home worker evidence is invalid"},
      {[&] {
         env_["KELVO_HOME_LEAVE_WORKER"] = R"({"pid":1,"started":")" + std::string(129, 's') + "\"}";
       },
       [&] { env_["KELVO_HOME_LEAVE_WORKER"] = std::string(kWorker); },
       "Original Home worker evidence is invalid"},
      {[&] { env_["KELVO_HOME_LEAVE_NODE_ID"] = "33333333-3333-4333-8333-33333333333A"; },
       [&] { env_["KELVO_HOME_LEAVE_NODE_ID"] = identity_.node_id.to_string(); },
       "Home leave confirmation does not match the captured identity"},
      {[&] { put(state(), std::string(kIdentityText) + " "); },
       [&] { put(state(), kIdentityText); }, "Home identity changed since revocation"},
      {[&] { env_["KELVO_CONTROL_PLANE_URL"] = "https://elsewhere.example"; },
       [&] { env_["KELVO_CONTROL_PLANE_URL"] = hub_->base_url(); },
       "Home leave receipt names another destination"},
      {[&] { put(state(), "MARKER 44444444-4444-4444-8444-444444444444"); },
       [&] { put(state(), kIdentityText); }, "Home leave marker names another node"},
  };
  for (const Case& c : cases) {
    c.change();
    auto finished = finish({}, host());
    ASSERT_FALSE(finished.has_value()) << c.error;
    EXPECT_EQ(finished.error(), c.error);
    EXPECT_EQ(decommissions_, 0);
    c.undo();
  }
  EXPECT_TRUE(finish({}, host()).has_value());
}

TEST_F(HomeLeaveTest, TheScanRefusesStrangeAndAmbiguousRecords) {
  const std::string id(64, 'a');
  const std::string other(64, 'B');
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    mode_t mode;
    std::string error;
  };
  const Case cases[] = {
      {{{"home-leave-revocation-abc.json", "{}"}}, 0600,
       "Unrecognized Home leave operation record; preserve for recovery"},
      {{{"home-leave-revocation-" + id + ".json.bak", "{}"}}, 0600,
       "Unrecognized Home leave record suffix"},
      {{{"home-leave-revocation-" + id + ".attempt.json", "{}"}}, 0640,
       "Home leave record must be private to this user"},
      {{{"home-leave-revocation-" + id + ".attempt.json", "{}"},
        {"home-leave-revocation-" + other + ".attempt.json", "{}"}},
       0600, "Multiple unfinished Home leave operations require recovery"},
      {{{"home-leave-revocation.completed.json", "{}"}}, 0600, "?"},
  };
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(home_)) {
      if (entry.path() != state()) fs::remove(entry.path());
    }
    for (const auto& [name, text] : c.files) put(home_ / name, text, c.mode);
    put(home_ / "unrelated.json", "x", 0644);
    auto inspected = inspect({}, host());
    ASSERT_FALSE(inspected.has_value()) << c.error;
    if (c.error != "?") {
      EXPECT_EQ(inspected.error(), c.error);
    }
  }
  EXPECT_EQ(inspect({"extra"}, host()).error(), "Home leave commands accept no arguments");
}

TEST_F(HomeLeaveTest, PathsMustBeTheCanonicalHomeOnes) {
  struct Case {
    std::string variable, value, error;
  };
  const std::string canonical =
      "Home leave requires this Home identity's canonical state and journal";
  fs::create_directory_symlink(home_, fs::path(root_.path()) / "link");
  const Case cases[] = {
      {"KELVO_AGENT_JOURNAL_PATH", (fs::path(root_.path()) / "work-journal.json").string(),
       canonical},
      {"KELVO_AGENT_STATE_PATH", (fs::path(root_.path()) / "link" / "identity.json").string(),
       canonical},
      {"KELVO_AGENT_STATE_PATH", (home_ / "state.json").string(), canonical},
      {"KELVO_AGENT_STATE_PATH", "identity.json", "Home state parent unavailable"},
      {"KELVO_MEMBERSHIP_CITIZENSHIP", "guest",
       "membership disagreement: the state root is home but KELVO_MEMBERSHIP_CITIZENSHIP names "
       "guest"},
  };
  const auto saved = env_;
  for (const Case& c : cases) {
    env_ = saved;
    env_[c.variable] = c.value;
    EXPECT_EQ(inspect({}, host()).error(), c.error) << c.value;
  }
  env_ = saved;
  env_.erase("KELVO_AGENT_JOURNAL_PATH");
  EXPECT_EQ(inspect({}, host()).error(),
            "required environment variable is absent: KELVO_AGENT_JOURNAL_PATH");
}

TEST(HomeLeaveRecords, ReadPrivateBoundsAndProofRules) {
  kelvo_test::TempDir dir;
  const fs::path at = dir.path() / "r.json";
  put(at, std::string(16384, ' '));
  EXPECT_TRUE(read_private(at).has_value());
  put(at, std::string(16385, ' '));
  EXPECT_EQ(read_private(at).error(), "Home leave record is not a bounded regular file");
  fs::permissions(at, fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(read_private(at).error(), "Home leave record is not a bounded regular file")
      << "an oversized file is told so before its mode";
  fs::remove(at);
  put(dir.path() / "target", "{}");
  fs::create_symlink(dir.path() / "target", at);
  EXPECT_EQ(read_private(at).error(), "Home leave record is not a bounded regular file");
  fs::remove(at);
  fs::create_hard_link(dir.path() / "target", at);
  EXPECT_EQ(read_private(at).error(), "Home leave record must be private to this user");
  fs::remove(at);
  EXPECT_EQ(read_private(at).value(), std::nullopt);

  const std::string scope =
      R"({"nodeId":"33333333-3333-4333-8333-333333333333","poolId":"22222222-2222-4222-8222-222222222222",)"
      R"("hubUrl":"h","statePath":"/s","journalPath":"/j","identityDigest":"d"})";
  const auto proof = [&](std::string tag, std::string at_text, std::string status) {
    return R"({"schemaVersion":")" + tag + R"(","scope":)" + scope + R"(,"confirmedAt":")" +
           at_text + R"(","hubStatus":")" + status + R"(","workerEvidence":null})";
  };
  const std::string tag(kProofTag);
  const std::string no_receipt = "Home leave has no confirmed revocation receipt";
  const std::pair<std::string, std::string> cases[] = {
      {proof(tag, "t", "left"), ""},
      {proof(tag, "t", "withdrawn"), no_receipt},
      {proof(tag, "", "left"), no_receipt},
      {proof("kelvo.home-leave-revocation/2", "t", "left"), no_receipt},
  };
  for (const auto& [text, error] : cases) {
    put(at, text);
    auto read = read_proof(at);
    if (error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(stored_form(**read), text);
    } else {
      EXPECT_EQ(read.error(), error);
    }
    fs::remove(at);
  }
  put(at, proof(tag, "t", "left").insert(1, R"("x":1,)"));
  EXPECT_FALSE(read_proof(at).has_value());

  ::chmod(dir.path().c_str(), 0750);
  EXPECT_EQ(write_record(dir.path() / "new.json", "{}").error(),
            "support bundle directory must be a private real directory");
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_TRUE(write_record(dir.path() / "new.json", "first").has_value());
  EXPECT_FALSE(write_record(dir.path() / "new.json", "second").has_value());
  EXPECT_EQ(slurp(dir.path() / "new.json"), "first");
}

// A child runs revoke then finish and is killed at a random moment, again and again; the next
// uninterrupted runs end the leave unless the kill fell between the attempt and the proof.
TEST_F(HomeLeaveTest, KilledRunsResumeToHomeLeftOrStayUncertain) {
  start_hub();
  std::srand(5);
  int left = 0, uncertain = 0, completed_by_child = 0;
  for (int round = 0; round < 15; ++round) {
    for (const auto& entry : fs::directory_iterator(home_)) fs::remove(entry.path());
    put(state(), kIdentityText);
    put(home_ / "membership.json",
        R"({"schemaVersion":"kelvo.membership/1","citizenship":"home","joinedAt":"t"})");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const auto h = host();
      const bool done = revoke_now(h).has_value() && finish({}, h).has_value();
      ::_exit(done ? 0 : 1);
    }
    ::usleep(static_cast<useconds_t>(std::rand() % 300000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    const auto h = host();
    if (fs::exists(completion_path(operation()))) {
      // The child got to the end: the leave is done and no command selects it again.
      EXPECT_FALSE(revoke_now(h).has_value());
      ++completed_by_child;
    } else {
      auto revoked = revoke_now(h);
      if (!revoked && fs::exists(attempt_path(operation())) && !fs::exists(operation())) {
        EXPECT_EQ(bj::parse(*inspect({}, h)).at("revocationUncertain"), true);
        ++uncertain;
        continue;
      }
      ASSERT_TRUE(revoked.has_value()) << "round " << round << ": " << revoked.error();
      auto finished = finish({}, h);
      ASSERT_TRUE(finished.has_value()) << "round " << round << ": " << finished.error();
      EXPECT_NE(finished->find("\"status\":\"home-left\""), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(state()));
    EXPECT_FALSE(fs::exists(home_ / "membership.json"));
    EXPECT_EQ(slurp(completion_path(operation())), slurp(operation()));
    ++left;
  }
  EXPECT_GT(left, 0);
  RecordProperty("uncertain_rounds", uncertain);
  RecordProperty("completed_by_child", completed_by_child);
}

// Killed after the proof, after the marker replaced the identity, and after the decommission
// removed the state file: each rerun ends the leave with one completion matching the proof.
TEST_F(HomeLeaveTest, KilledAtEachLocalStepResumesToHomeLeft) {
  start_hub();
  for (int step = 0; step < 3; ++step) {
    for (const auto& entry : fs::directory_iterator(home_)) fs::remove(entry.path());
    put(state(), kIdentityText);
    put(home_ / "membership.json",
        R"({"schemaVersion":"kelvo.membership/1","citizenship":"home","joinedAt":"t"})");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto h = host();
      h.decommission = [step](const fs::path& path, const fs::path&, const std::string& node)
          -> Result<void> {
        put(path, "MARKER " + node);
        if (step == 1) ::raise(SIGKILL);
        fs::remove(path);
        if (step == 2) ::raise(SIGKILL);
        return {};
      };
      if (!revoke_now(h)) ::_exit(1);
      if (step == 0) ::raise(SIGKILL);
      (void)finish({}, h);
      ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "step " << step;
    EXPECT_FALSE(fs::exists(completion_path(operation())));

    auto resumed = revoke_now(host());
    ASSERT_TRUE(resumed.has_value()) << "step " << step << ": " << resumed.error();
    EXPECT_EQ(bj::parse(*resumed).at("resumed"), true);
    auto finished = finish({}, host());
    ASSERT_TRUE(finished.has_value()) << "step " << step << ": " << finished.error();
    EXPECT_NE(finished->find("\"status\":\"home-left\""), std::string::npos);
    EXPECT_FALSE(fs::exists(state()));
    EXPECT_FALSE(fs::exists(home_ / "membership.json"));
    EXPECT_EQ(slurp(completion_path(operation())), slurp(operation()));
  }
  EXPECT_EQ(leave_calls(), 3u);
}

}  // namespace
}  // namespace kelvo_agent::home_leave
