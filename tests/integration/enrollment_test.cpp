// Enrolment, join, credential rotation and heartbeat-once through the real executable against
// the fake hub over TLS, with the identity in headless-file custody.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/enrollment/credential_rotation.hpp"
#include "agent/identity/identity_file.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/base64.hpp"
#include "support/control_status.hpp"
#include "support/daemon_environment.hpp"
#include "support/enrolment_bed.hpp"
#include "support/fake_hub.hpp"
#include "support/name_watch.hpp"
#include "support/os_error.hpp"
#include "support/run_process.hpp"
#include "support/running_process.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_test::FakeHub;
using kelvo_test::HubRequest;
using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

const std::string kToken = "enrol-token-7f3a9c";
const std::string kInvitation = "kelvo_invite_v1_" + std::string(43, 'Q');
const std::string kReferral = "kelvo_referral_v1_" + std::string(43, 'R');
const std::string kPool = "3b241101-e2bb-4255-8caf-4136c566a962";

using kelvo_test::Finished;

std::string join_code(const std::string& url, const std::optional<std::string>& ca_pem) {
  boost::json::object payload{{"schemaVersion", "kelvo.join-code/1"},
                              {"controlPlaneUrl", url},
                              {"poolId", kPool},
                              {"invitationToken", kInvitation},
                              {"expiresAt", "2030-01-01T00:00:00Z"}};
  if (ca_pem) payload["caCertificatePem"] = *ca_pem;
  const std::string json = boost::json::serialize(payload);
  return "kelvo-join-v1." + kelvo_support::base64::encode_url(
                                {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
}

kelvo_agent::linux_state::CustodyContext headless_custody() {
  auto context = kelvo_agent::linux_state::CustodyContext::production();
  context.environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == "KELVO_LINUX_DEVICE_CUSTODY") return "headless-file";
    return std::nullopt;
  };
  return context;
}

std::vector<std::string> paths_of(const std::vector<HubRequest>& seen) {
  std::vector<std::string> out;
  for (const auto& r : seen) out.push_back(r.path);
  return out;
}

class Enrolment : public ::testing::Test, protected kelvo_test::EnrolmentBed {
 protected:
  Enrolment() : EnrolmentBed(kPool, {{"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"}}) {}

  void TearDown() override {
    expect_no_output_holds({"kelvo_device_v1_", kToken, kInvitation, kReferral,
                            join_code(hub.base_url(), std::nullopt),
                            join_code(hub.base_url(), hub.ca_pem())});
  }

  kelvo_agent::identity::IdentityRecord stored() {
    auto loaded = kelvo_agent::identity::load_identity(state, headless_custody());
    if (!loaded) throw std::runtime_error("no identity: " + loaded.error().message());
    return *loaded;
  }

  std::string enrolled_node() {
    const Finished done = agent({"enroll"}, {{"KELVO_ENROLLMENT_TOKEN", kToken}});
    if (done.status != 0) throw std::runtime_error("enroll failed: " + done.err);
    return stored().node_id.to_string();
  }
};

TEST_F(Enrolment, EnrolStoresTheIdentityWritesMembershipAndPrintsItsRecord) {
  const Finished done = agent({"enroll"}, {{"KELVO_ENROLLMENT_TOKEN", kToken}});
  ASSERT_EQ(done.status, 0) << done.err;
  const auto identity = stored();
  EXPECT_EQ(done.out, R"({"credentialPrinted":false,"nodeId":")" + identity.node_id.to_string() +
                          R"(","statePath":")" + state.string() +
                          R"(","status":"pending-administrator-admission"})" + "\n");
  EXPECT_EQ(identity.credential_state, kelvo_agent::identity::CredentialState::Active);
  EXPECT_TRUE(identity.credential.starts_with("kelvo_device_v1_"));

  const auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/agent/enroll");
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_EQ(seen[0].body, R"({"schemaVersion":"kelvo.contracts/1","invitationToken":")" + kToken +
                              R"(","agentVersion":"0.1.49"})");

  const auto membership = boost::json::parse(kelvo_test::read_file(dir.path() / "membership.json"));
  EXPECT_EQ(std::string(membership.at("citizenship").as_string()), "home");
  EXPECT_EQ(std::string(membership.at("hubOrigin").as_string()), hub.base_url());
  EXPECT_TRUE(membership.at("label").is_null());
  EXPECT_EQ(fs::status(dir.path() / "membership.json").permissions(), fs::perms(0600));

  // The hub takes the stored credential as the node's bearer.
  const Finished beat = heartbeat();
  EXPECT_EQ(beat.status, 0) << beat.err;
  EXPECT_NE(beat.out.find(R"("claimedWork":false)"), std::string::npos);

  // A second enrolment is refused before the hub is asked, so the token is not spent on a node
  // that could not be stored, and the refusal says what to do.
  hub.reset();
  hub.credential_mode();
  const Finished again = agent({"enroll"}, {{"KELVO_ENROLLMENT_TOKEN", kToken}});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.starts_with("Error: \"this machine is already enrolled: " + state.string() +
                                    " holds its identity"))
      << again.err;
  EXPECT_NE(again.err.find("`lumaveste-agent leave`"), std::string::npos) << again.err;
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(stored(), identity);
}

// An enrolment killed while it makes the membership record, as the record's name appears or a
// random moment after the identity is stored: the record is absent or whole with no second name
// beside it, and the daemon then starts on this state.
TEST_F(Enrolment, EnrolmentKilledWhileItRecordsTheMembershipLeavesAStateTheDaemonStartsOn) {
  struct Timing {
    const char* what;
    bool at_name;
  };
  const fs::path run_dir = dir.path() / "run";
  const fs::path policy = dir.path() / "policy.json";
  const fs::path socket = run_dir / "control.sock";
  Env daemon_env =
      kelvo_test::daemon_environment({dir.path(), state, policy, ca_file, socket, hub.base_url()});
  daemon_env["HOME"] = env["HOME"];
  Env enrol_env = env;
  enrol_env["KELVO_ENROLLMENT_TOKEN"] = kToken;
  const std::string program = LUMAVESTE_AGENT_PATH;
  std::mt19937 moments(11);
  for (const Timing timing : {Timing{"as the record's name appears", true},
                              Timing{"at a random moment after the identity", false}}) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(std::string(timing.what) + ", round " + std::to_string(round));
      std::vector<fs::path> left;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path() != ca_file && entry.path().filename() != "home") left.push_back(entry);
      }
      for (const auto& path : left) fs::remove_all(path);
      fs::create_directory(run_dir, dir.path());
      fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
      std::ofstream(policy) << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":false,)"
                               R"("idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0})";
      fs::permissions(policy, fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
      hub.reset();
      hub.credential_mode(R"({"enroll":{"poolId":")" + kPool + R"("}})");
      {
        const kelvo_test::OneProcessor pinned;
        kelvo_test::NameWatch watch(dir.path());
        const auto words = kelvo_test::lowered_command({program, "enroll"});
        kelvo_test::RunningProcess enrol(words.front(), words, enrol_env);
        if (timing.at_name) {
          ASSERT_TRUE(watch.kill_when(
              enrol.pid(), [](std::string_view name) { return name == "membership.json"; }, 60s));
        } else {
          ASSERT_TRUE(
              watch.wait_for([](std::string_view name) { return name == "identity.json"; }, 60s));
          std::this_thread::sleep_for(std::chrono::microseconds(moments() % 3000U));
          enrol.signal(SIGKILL);
        }
        enrol.wait(10s);
      }
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".membership.json"))
            << entry.path();
      }
      const fs::path record = dir.path() / "membership.json";
      if (fs::exists(record)) {
        EXPECT_EQ(fs::hard_link_count(record), 1U);
        const auto membership = boost::json::parse(kelvo_test::read_file(record));
        EXPECT_EQ(membership.at("citizenship"), "home");
      }
      kelvo_test::RunningProcess daemon(program, {program, "run"}, daemon_env);
      bool up = false;
      std::string last;
      for (int i = 0; i < 400 && !up && daemon.wait(0ms) == -1; ++i) {
        try {
          const auto status = kelvo_test::control_status(socket);
          up = status.at("status") == "ok";
          last = boost::json::serialize(status);
        } catch (const std::exception& error) {
          last = error.what();
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
      }
      if (!up) {
        daemon.signal(SIGTERM);
        while (daemon.next_line(2s)) {
        }
      }
      EXPECT_TRUE(up) << "the daemon did not start (exit " << daemon.wait(0ms) << "), last answer "
                      << last << ":\n"
                      << daemon.transcript();
    }
  }
}

TEST_F(Enrolment, HeartbeatOnceSendsTheBareHeartbeatAndPrintsItsFixedRecord) {
  const std::string node = enrolled_node();
  const auto enrolment_requests = hub.requests().size();
  const std::string session = "0f0e0d0c-0b0a-4908-8706-050403020100";
  hub.script({.method = "POST",
              .path = "/v1/agent/sessions",
              .status = 201,
              .body = R"({"schemaVersion":"kelvo.contracts/1","sessionId":")" + session +
                      R"(","expiresAt":"2099-01-01T00:00:00Z"})"});
  // The answer's own status word and extra members never reach the printed record.
  hub.script({.method = "POST",
              .path = "/v1/agent/heartbeat",
              .status = 202,
              .body =
                  R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                  R"("receivedAt":"2031-05-06T07:08:09Z","availableUntil":"2031-05-06T07:13:09Z",)"
                  R"("claimedWork":true})"});
  const auto started = kelvo_support::Timestamp::now();
  const Finished beat =
      agent({"heartbeat-once"}, {{"KELVO_WORK_ENABLED", "1"},
                                 {"KELVO_OS_VERSION", "Debian 12"},
                                 {"KELVO_MEMORY_BYTES", "17179869184"},
                                 {"KELVO_STORAGE_AVAILABLE_BYTES", "107374182400"}});
  const auto ended = kelvo_support::Timestamp::now();
  ASSERT_EQ(beat.status, 0) << beat.err;
  EXPECT_EQ(beat.out, R"({"availableUntil":"2031-05-06T07:13:09Z","claimedWork":false,"nodeId":")" +
                          node + R"(","receivedAt":"2031-05-06T07:08:09Z","sessionId":")" +
                          session + R"(","status":"available"})" + "\n");

  auto seen = hub.requests();
  seen.erase(seen.begin(), seen.begin() + static_cast<long>(enrolment_requests));
  ASSERT_EQ(paths_of(seen),
            (std::vector<std::string>{"/v1/agent/sessions", "/v1/agent/heartbeat"}));
  const auto body = boost::json::parse(seen[1].body).as_object();
  std::vector<std::string> keys;
  for (const auto& member : body) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "nodeId", "sessionId", "sequence",
                                            "observedAt", "availableUntil", "capabilities",
                                            "agentVersion"}))
      << seen[1].body;
  EXPECT_EQ(body.at("schemaVersion"), "kelvo.contracts/1");
  EXPECT_EQ(body.at("nodeId"), node.c_str());
  EXPECT_EQ(body.at("sessionId"), session.c_str());
  EXPECT_EQ(body.at("sequence"), 0);
  EXPECT_EQ(body.at("agentVersion"), "0.1.49");
  EXPECT_TRUE(body.at("capabilities").is_object());
  const auto observed =
      kelvo_support::Timestamp::parse_rfc3339(std::string(body.at("observedAt").as_string()));
  const auto until =
      kelvo_support::Timestamp::parse_rfc3339(std::string(body.at("availableUntil").as_string()));
  ASSERT_TRUE(observed && until) << seen[1].body;
  EXPECT_EQ(until->unix_seconds() - observed->unix_seconds(), 300);
  EXPECT_GE(observed->unix_seconds(), started.unix_seconds());
  EXPECT_LE(observed->unix_seconds(), ended.unix_seconds());
}

struct Refusal {
  std::string name;
  std::vector<std::string> arguments;
  Env extra;
  std::vector<std::string> unset;
  std::string input;
  std::string error;
  bool reaches_hub = false;
};

TEST_F(Enrolment, RefusalsPrintTheirSentenceAndStopWhereTheyShould) {
  const std::string plain_code = join_code(hub.base_url(), std::nullopt);
  const std::string ca_code = join_code(hub.base_url(), hub.ca_pem());
  const std::vector<Refusal> cases{
      {"enrol without token",
       {"enroll"},
       {},
       {},
       "",
       "required environment variable is absent: KELVO_ENROLLMENT_TOKEN"},
      {"enrol without hub, client first",
       {"enroll"},
       {{"KELVO_ENROLLMENT_TOKEN", kToken}},
       {"KELVO_CONTROL_PLANE_URL", "KELVO_AGENT_STATE_PATH"},
       "",
       "required environment variable is absent: KELVO_CONTROL_PLANE_URL"},
      {"enrol with unknown citizenship",
       {"enroll"},
       {{"KELVO_ENROLLMENT_TOKEN", kToken}, {"KELVO_MEMBERSHIP_CITIZENSHIP", "citizen"}},
       {},
       "",
       "KELVO_MEMBERSHIP_CITIZENSHIP must be home, guest, or worker"},
      {"join with an argument",
       {"join", "code"},
       {{"KELVO_JOIN_CODE", plain_code}},
       {},
       "",
       "join accepts no arguments: provide the code through KELVO_JOIN_CODE or one line on "
       "standard input, never through process arguments"},
      {"join with empty standard input",
       {"join"},
       {},
       {},
       "\r\n",
       "join code is absent: set KELVO_JOIN_CODE or pipe one line"},
      {"join with an empty code variable",
       {"join"},
       {{"KELVO_JOIN_CODE", ""}},
       {},
       plain_code,
       "join code prefix is not kelvo-join-v1"},
      {"join code with authority, no output path",
       {"join"},
       {{"KELVO_JOIN_CODE", ca_code}},
       {},
       "",
       "this join code carries a certificate authority: set KELVO_JOIN_CA_OUTPUT_PATH to the file "
       "that will hold it"},
      {"output path without authority",
       {"join"},
       {{"KELVO_JOIN_CODE", plain_code}, {"KELVO_JOIN_CA_OUTPUT_PATH", ""}},
       {},
       "",
       "KELVO_JOIN_CA_OUTPUT_PATH is set but this join code carries no certificate authority"},
      {"plain http hub without the loopback switch",
       {"join"},
       {{"KELVO_JOIN_CODE", join_code("http://127.0.0.1:9", std::nullopt)},
        {"KELVO_ALLOW_INSECURE_LOOPBACK", "true"}},
       {},
       "",
       ""},
      {"join with a malformed referral token",
       {"join"},
       {{"KELVO_JOIN_CODE", join_code(hub.base_url(), std::nullopt)},
        {"KELVO_REFERRAL_TOKEN", "kelvo_referral_v1_short"}},
       {},
       "",
       "KELVO_REFERRAL_TOKEN is not a referral token (kelvo_referral_v1_ followed by 43 base64url "
       "characters); it admits nothing, so unset it to join without one"},
      {"enrol against a hub address with a query",
       {"enroll"},
       {{"KELVO_ENROLLMENT_TOKEN", kToken},
        {"KELVO_CONTROL_PLANE_URL", "https://hub.example/?q=1"}},
       {},
       "",
       "the control-plane URL is invalid"},
      {"enrol against a plain http hub without the loopback switch",
       {"enroll"},
       {{"KELVO_ENROLLMENT_TOKEN", kToken}, {"KELVO_CONTROL_PLANE_URL", "http://127.0.0.1:9/"}},
       {},
       "",
       "plain HTTP is restricted to an explicitly enabled loopback development endpoint (a hub "
       "on 127.0.0.1, ::1 or localhost may use http:// with KELVO_ALLOW_INSECURE_LOOPBACK=1; any "
       "other hub needs https://)"},
      {"rotation without identity",
       {"rotate-credential"},
       {},
       {},
       "",
       "Linux credential custody item is missing"},
      {"heartbeat without state path",
       {"heartbeat-once"},
       {{"KELVO_WORK_ENABLED", "1"}},
       {"KELVO_AGENT_STATE_PATH"},
       "",
       "required environment variable is absent: KELVO_AGENT_STATE_PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.reset();
    Env merged = env;
    for (const auto& [k, v] : c.extra) merged[k] = v;
    for (const auto& k : c.unset) merged.erase(k);
    const Finished done = run_kept(c.arguments, merged, c.input);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    if (!c.error.empty()) {
      EXPECT_EQ(done.err, "Error: \"" + c.error + "\"\n");
    }
    EXPECT_EQ(hub.requests().empty(), !c.reaches_hub);
    EXPECT_FALSE(fs::exists(state));
    EXPECT_FALSE(fs::exists(dir.path() / "membership.json"));
  }
}

// A join reading its code from a person at a terminal says so on standard error, where a pipe
// gets no such word (the refusals above read exact standard error); the code still comes from
// the one line typed.
TEST_F(Enrolment, JoinAtATerminalSaysItWaitsForTheCode) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  std::array<int, 2> err_pipe{};
  ASSERT_EQ(::pipe2(err_pipe.data(), O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, terminal, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::string program = LUMAVESTE_AGENT_PATH;
  std::string command = "join";
  char* argv[] = {program.data(), command.data(), nullptr};
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(terminal);
  ::close(err_pipe[1]);

  const std::string note =
      "waiting for the join code on standard input: paste it and press Enter\n";
  std::string err;
  const auto read_some = [&] {
    pollfd ready{err_pipe[0], POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) return false;
    std::array<char, 512> buffer{};
    const ssize_t got = ::read(err_pipe[0], buffer.data(), buffer.size());
    if (got <= 0) return false;
    err.append(buffer.data(), static_cast<std::size_t>(got));
    return true;
  };
  while (err.size() < note.size() && read_some()) {
  }
  EXPECT_EQ(err, note);
  // An empty line typed at the prompt.
  ASSERT_EQ(::write(master, "\n", 1), 1);
  while (read_some()) {
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(err_pipe[0]);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(err, note + "Error: \"join code is absent: set KELVO_JOIN_CODE or pipe one line\"\n");
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Enrolment, HubAnswersThatFailEnrolmentStoreNothing) {
  const std::string good_credential = "kelvo_device_v1_";
  const std::vector<std::pair<kelvo_test::HubAnswer, std::string>> cases{
      {{.method = "POST", .path = "/v1/agent/enroll", .status = 200, .body = "{}"},
       "the control plane rejected the request with status 200"},
      {{.method = "POST",
        .path = "/v1/agent/enroll",
        .status = 201,
        .body =
            R"({"schemaVersion":"kelvo.contracts/2","organizationId":")" + kPool +
            R"(","poolId":")" + kPool + R"(","nodeId":")" + kPool +
            R"(","credential":"x","credentialExpiresAt":"2030-01-01T00:00:00Z","approvalState":"pending"})"},
       "the response used an unsupported contract version"},
      {{.method = "POST",
        .path = "/v1/agent/enroll",
        .status = 201,
        .body =
            R"({"schemaVersion":"kelvo.contracts/1","organizationId":")" + kPool +
            R"(","poolId":")" + kPool + R"(","nodeId":")" + kPool +
            R"(","credential":"not-a-credential","credentialExpiresAt":"2030-01-01T00:00:00Z","approvalState":"pending"})"},
       "the device credential format is invalid"},
  };
  for (const auto& [answer, error] : cases) {
    SCOPED_TRACE(error);
    hub.script(answer);
    const Finished done = agent({"enroll"}, {{"KELVO_ENROLLMENT_TOKEN", kToken}});
    EXPECT_EQ(done.status, 1);
    EXPECT_NE(done.err.find(error), std::string::npos) << done.err;
    EXPECT_FALSE(fs::exists(state));
    EXPECT_FALSE(fs::exists(dir.path() / "membership.json"));
  }
}

// Whether an identity is already there must be known before the token is spent: a state path
// that cannot be looked at (a loop of links on the way, or a directory closed to search where
// the test runs without the privilege to pass it anyway) refuses with the system's reason, for
// enrol and join alike, and nothing reaches the hub.
TEST_F(Enrolment, AStatePathThatCannotBeLookedAtRefusesBeforeTheTokenIsSpent) {
  const fs::path loop = dir.path() / "loop";
  fs::create_symlink(loop, loop);
  struct Case {
    std::string name;
    fs::path state;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"a loop of links", loop / "identity.json", kelvo_support::os_error_text(ELOOP)}};
  const fs::path closed = dir.path() / "closed";
  fs::create_directory(closed);
  ::chmod(closed.c_str(), 0);
  if (::geteuid() != 0) {
    cases.push_back({"a directory closed to search", closed / "identity.json",
                     kelvo_support::os_error_text(EACCES)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string command : {"enroll", "join"}) {
      hub.reset();
      const Finished done =
          agent({command}, {{"KELVO_ENROLLMENT_TOKEN", kToken},
                            {"KELVO_JOIN_CODE", join_code(hub.base_url(), std::nullopt)},
                            {"KELVO_AGENT_STATE_PATH", c.state.string()}});
      EXPECT_EQ(done.status, 1) << command;
      EXPECT_EQ(done.out, "") << command;
      EXPECT_EQ(done.err, "Error: " +
                              kelvo_support::text::debug_quoted(
                                  "whether this machine is already enrolled cannot be told: " +
                                  c.state.string() + " could not be looked at (" + c.reason +
                                  "); the enrolment token was not used") +
                              "\n")
          << command;
      EXPECT_TRUE(hub.requests().empty()) << command;
    }
  }
  ::chmod(closed.c_str(), 0700);
}

TEST_F(Enrolment, JoinEndToEndWithAuthorityAndReferral) {
  const fs::path ca_out = dir.path() / "joined-ca.pem";
  const std::string code = join_code(hub.base_url(), hub.ca_pem());
  // The code arrives on standard input with surrounding spaces and a CRLF.
  const Finished done = agent({"join"},
                              {{"KELVO_JOIN_CA_OUTPUT_PATH", ca_out.string()},
                               {"KELVO_REFERRAL_TOKEN", "  " + kReferral + " "},
                               {"KELVO_MEMBERSHIP_CITIZENSHIP", "worker"}},
                              "  " + code + "  \r\n");
  ASSERT_EQ(done.status, 0) << done.err;
  const auto identity = stored();
  EXPECT_EQ(
      done.out,
      R"({"admissionVerified":true,"caPath":")" + ca_out.string() +
          R"(","citizenship":"worker","codePrinted":false,"controlPlaneUrl":")" + hub.base_url() +
          R"(","credentialPrinted":false,"guestProfile":null,"nodeId":")" +
          identity.node_id.to_string() + R"(","organizationId":")" +
          identity.organization_id.to_string() + R"(","poolId":")" + kPool +
          R"(","referralBound":null,"referralTokenPresented":true,"schemaVersion":"kelvo.agent-join/1","statePath":")" +
          state.string() + R"(","status":"joined","workClaimed":false,"workEnabled":false})" +
          "\n");
  const auto seen = hub.requests();
  EXPECT_EQ(paths_of(seen), (std::vector<std::string>{"/v1/agent/enroll", "/v1/agent/sessions"}));
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_EQ(seen[0].body, R"({"schemaVersion":"kelvo.contracts/1","invitationToken":")" +
                              kInvitation + R"(","agentVersion":"0.1.49","referralToken":")" +
                              kReferral + R"("})");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + identity.credential);
  EXPECT_EQ(kelvo_test::read_file(ca_out), hub.ca_pem());
  EXPECT_EQ(fs::status(ca_out).permissions(), fs::perms(0600));
  const auto membership = boost::json::parse(kelvo_test::read_file(dir.path() / "membership.json"));
  EXPECT_EQ(std::string(membership.at("citizenship").as_string()), "worker");
  EXPECT_EQ(std::string(membership.at("hubOrigin").as_string()), hub.base_url());
}

TEST_F(Enrolment, JoinOutcomesAfterTheEnrolment) {
  struct Case {
    std::string name;
    std::string enroll_extra;  // members added to the hub's enrolment answer
    Env extra;
    std::optional<kelvo_test::HubAnswer> script;
    int status;
    std::string error_part;
    bool identity_kept;
    bool membership_written;
    std::vector<std::string> paths;
  };
  const std::string other_pool = "9a0f1c4e-0000-4000-8000-000000000001";
  const std::vector<Case> cases{
      {"guest environment, home invitation, hub confirms leave",
       "",
       {{"KELVO_MEMBERSHIP_CITIZENSHIP", "guest"}},
       std::nullopt,
       1,
       "join_citizenship_disagrees_with_the_invitation: KELVO_MEMBERSHIP_CITIZENSHIP named guest "
       "but "
       "the invitation enrols a home or worker; remote enrollment withdrawn and local credential "
       "custody removed",
       false,
       false,
       {"/v1/agent/enroll", "/v1/agent/leave"}},
      {"guest invitation, hub down for the leave",
       R"(,"citizenship":"guest")",
       {},
       kelvo_test::HubAnswer{.method = "POST",
                             .path = "/v1/agent/leave",
                             .status = 503,
                             .body = R"({"code":"unavailable"})"},
       1,
       "join_citizenship_disagrees_with_the_invitation: KELVO_MEMBERSHIP_CITIZENSHIP named home "
       "but "
       "the invitation enrols a guest; remote withdrawal unconfirmed; local custody preserved for "
       "retry",
       true,
       false,
       {"/v1/agent/enroll", "/v1/agent/leave"}},
      {"answer for another pool",
       R"(,"poolId":")" + other_pool + R"(")",
       {},
       std::nullopt,
       1,
       "but the enrollment receipt pool " + other_pool + " does not match the join code pool " +
           kPool + "; decommission local state before joining again",
       true,
       false,
       {"/v1/agent/enroll"}},
      {"not yet admitted",
       "",
       {},
       kelvo_test::HubAnswer{.method = "POST",
                             .path = "/v1/agent/sessions",
                             .status = 403,
                             .body = R"({"code":"node_not_admitted"})"},
       0,
       R"("status":"pending-administrator-admission")",
       true,
       true,
       {"/v1/agent/enroll", "/v1/agent/sessions"}},
      {"probe refused as unauthenticated",
       "",
       {},
       kelvo_test::HubAnswer{.method = "POST",
                             .path = "/v1/agent/sessions",
                             .status = 401,
                             .body = R"({"code":"device_authentication_failed"})"},
       1,
       "but the admission probe failed: ",
       true,
       true,
       {"/v1/agent/enroll", "/v1/agent/sessions"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ca_out = dir.path() / "join-ca.pem";
    fs::remove(state);
    fs::remove(dir.path() / "membership.json");
    fs::remove(ca_out);
    hub.reset();
    hub.credential_mode(R"({"enroll":{"poolId":")" + kPool + "\"" + c.enroll_extra + "}}");
    if (c.script) hub.script(*c.script);
    Env extra = c.extra;
    extra["KELVO_JOIN_CODE"] = join_code(hub.base_url(), hub.ca_pem());
    extra["KELVO_JOIN_CA_OUTPUT_PATH"] = ca_out.string();
    const Finished done = agent({"join"}, extra);
    EXPECT_EQ(done.status, c.status) << done.err;
    EXPECT_NE((done.out + done.err).find(c.error_part), std::string::npos) << done.out << done.err;
    EXPECT_EQ(fs::exists(state), c.identity_kept);
    EXPECT_EQ(fs::exists(dir.path() / "membership.json"), c.membership_written);
    EXPECT_EQ(fs::exists(ca_out), c.membership_written);
    EXPECT_EQ(paths_of(hub.requests()), c.paths);
  }
}

std::string rotation_line(const kelvo_agent::identity::IdentityRecord& committed, bool already) {
  return std::string(R"({"alreadyActivated":)") + (already ? "true" : "false") +
         R"(,"alternateRetained":true,"credentialExpiresAt":")" + committed.credential_expires_at +
         R"(","credentialPrinted":false,"nodeId":")" + committed.node_id.to_string() +
         R"(","previousCredentialRetained":false,"status":"activated"})" + "\n";
}

TEST_F(Enrolment, RotationActivatesTheNewCredentialAndKeepsTheOldAsAlternate) {
  enrolled_node();
  const auto original = stored();

  const Finished done = agent({"rotate-credential"});
  ASSERT_EQ(done.status, 0) << done.err;
  const auto committed = stored();
  EXPECT_EQ(done.out, rotation_line(committed, false));
  EXPECT_NE(committed.credential, original.credential);
  EXPECT_EQ(committed.credential_state, kelvo_agent::identity::CredentialState::Active);
  EXPECT_FALSE(committed.previous_credential);
  const auto alternate = kelvo_agent::linux_state::load_alternate(state, headless_custody());
  ASSERT_TRUE(alternate && *alternate);
  EXPECT_EQ((*alternate)->credential, original.credential);

  const auto seen = hub.requests();
  ASSERT_EQ(paths_of(seen),
            (std::vector<std::string>{"/v1/agent/enroll", "/v1/agent/credentials/rotate",
                                      "/v1/agent/credentials/activate"}));
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + original.credential);
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer " + committed.credential);
  EXPECT_EQ(seen[1].body, R"({"schemaVersion":"kelvo.contracts/1","agentVersion":"0.1.49"})");
  EXPECT_EQ(heartbeat().status, 0);
}

TEST_F(Enrolment, ActivationFailuresRollBackOnlyOnTheOneRefusal) {
  struct Case {
    int status;
    std::string code;
    std::string error;
    bool rolled_back;
  };
  const std::vector<Case> cases{
      {401, "device_credential_activation_failed",
       "credential activation failed; previous credential restored", true},
      {401, "device_authentication_failed", "", false},
      {403, "device_credential_activation_failed", "", false},
      {503, "unavailable", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
    fs::remove(state);
    fs::remove(dir.path() / "membership.json");
    hub.reset();
    hub.credential_mode();
    enrolled_node();
    const auto original = stored();
    hub.script({.method = "POST",
                .path = "/v1/agent/credentials/activate",
                .status = c.status,
                .body = R"({"code":")" + c.code + R"("})"});
    const Finished done = agent({"rotate-credential"});
    EXPECT_EQ(done.status, 1);
    if (!c.error.empty()) {
      EXPECT_EQ(done.err, "Error: \"" + c.error + "\"\n");
    }
    const auto after = stored();
    if (c.rolled_back) {
      EXPECT_EQ(after, original);
      EXPECT_EQ(heartbeat().status, 0) << "the hub still accepts the restored credential";
      continue;
    }
    EXPECT_EQ(after.credential_state, kelvo_agent::identity::CredentialState::PendingActivation);
    EXPECT_EQ(after.previous_credential, original.credential);

    // heartbeat-once finishes the pending rotation without a new rotate call.
    hub.unscript("POST", "/v1/agent/credentials/activate");
    const auto before_beat = hub.requests().size();
    const Finished beat = heartbeat();
    EXPECT_EQ(beat.status, 0) << beat.err;
    const auto seen = paths_of(hub.requests());
    EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<long>(before_beat), seen.end()),
              (std::vector<std::string>{"/v1/agent/credentials/activate", "/v1/agent/sessions",
                                        "/v1/agent/heartbeat"}));
    EXPECT_EQ(stored().credential, after.credential);
    EXPECT_EQ(stored().credential_state, kelvo_agent::identity::CredentialState::Active);
  }
}

// Runs one rotation in a child process that kills itself with SIGKILL once `step` is durable.
void rotate_until_killed(const FakeHub& hub, const fs::path& state,
                         kelvo_agent::credential_rotation::RotationStep step) {
  const pid_t child = ::fork();
  if (child == 0) {
    boost::asio::io_context io;
    auto client = kelvo_agent_core::client::AgentClient::new_with_ca_bundle(hub.base_url(), false,
                                                                            hub.ca_pem());
    if (!client) ::_exit(3);
    kelvo_agent::credential_rotation::RotationContext context;
    context.custody = headless_custody();
    context.checkpoint = [step](kelvo_agent::credential_rotation::RotationStep reached) {
      if (reached == step) ::raise(SIGKILL);
    };
    boost::asio::co_spawn(
        io, kelvo_agent::credential_rotation::rotate_credential_with(state, *client, context),
        [](std::exception_ptr, auto) {});
    io.run();
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
}

TEST_F(Enrolment, RotationKilledAtEachStepFinishesOnTheNextRun) {
  using kelvo_agent::credential_rotation::RotationStep;
  for (const RotationStep step :
       {RotationStep::RotateAnswered, RotationStep::Staged, RotationStep::ActivationAnswered,
        RotationStep::AlternateStored, RotationStep::Committed}) {
    SCOPED_TRACE(static_cast<int>(step));
    fs::remove(state);
    fs::remove(dir.path() / "membership.json");
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().find("alternate") != std::string::npos) {
        fs::remove(entry.path());
      }
    }
    hub.reset();
    hub.credential_mode();
    enrolled_node();
    const auto original = stored();
    rotate_until_killed(hub, state, step);
    const auto left = stored();
    const std::string expected_alternate =
        step == RotationStep::Committed ? left.credential : original.credential;

    const Finished rerun = agent({"rotate-credential"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    const auto committed = stored();
    const bool hub_had_activated =
        step == RotationStep::ActivationAnswered || step == RotationStep::AlternateStored;
    EXPECT_EQ(rerun.out, rotation_line(committed, hub_had_activated));
    EXPECT_EQ(committed.credential_state, kelvo_agent::identity::CredentialState::Active);
    const auto alternate = kelvo_agent::linux_state::load_alternate(state, headless_custody());
    ASSERT_TRUE(alternate && *alternate);
    EXPECT_EQ((*alternate)->credential, expected_alternate);
    EXPECT_EQ(heartbeat().status, 0) << "the hub accepts the committed credential";
  }
}

TEST_F(Enrolment, OverlappingRotationsCommitOneAndRefuseTheOther) {
  hub.reset();
  hub.credential_mode(R"({"delays":{"/v1/agent/credentials/rotate":1.0}})");
  enrolled_node();
  Env merged = env;
  Finished first, second;
  std::thread other([&] { second = run({"rotate-credential"}, merged); });
  first = run({"rotate-credential"}, merged);
  other.join();
  outputs.push_back(first.out + first.err);
  outputs.push_back(second.out + second.err);
  EXPECT_EQ(first.status + second.status, 1) << first.err << second.err;
  const Finished& refused = first.status == 1 ? first : second;
  // Which refusal the loser meets depends on when its own hub call lands: while the winner is
  // still between its calls, custody refuses the second write; once the winner has activated,
  // the hub refuses the retired credential. Either way nothing of the loser is kept.
  // The hub's refusal names the hub that gave it.
  const std::vector<std::string> refusals = {
      "Error: \"Linux credential custody has a conflicting operation\"\n",
      "Error: \"the control plane rejected the request with status 401 and code "
      "device_authentication_failed (hub " +
          hub.base_url()};
  EXPECT_TRUE(std::any_of(refusals.begin(), refusals.end(), [&refused](const std::string& refusal) {
    return refused.err.starts_with(refusal);
  })) << refused.err;
  EXPECT_EQ(stored().credential_state, kelvo_agent::identity::CredentialState::Active);
  EXPECT_EQ(heartbeat().status, 0);
}

TEST_F(Enrolment, RotationAnswersRefusedBeforeStagingLeaveTheRecordAlone) {
  const std::string unsigned_part =
      "kelvo_device_v1_0b9d3c1e-5f7a-4c2b-9e8d-1a2b3c4d5e6f." + std::string(43, 'z');
  const std::string fresh =
      unsigned_part + "." +
      kelvo_agent_core::protocol::credential_checksum::checksum_of(unsigned_part);
  const auto answer = [&fresh](std::string tag, std::string expires, std::string deadline,
                               bool required) {
    return R"({"schemaVersion":")" + tag + R"(","credential":")" + fresh +
           R"(","credentialExpiresAt":")" + expires + R"(","activationDeadlineAt":")" + deadline +
           R"(","activationRequired":)" + (required ? "true" : "false") + "}";
  };
  const std::vector<std::pair<std::string, std::string>> cases{
      {answer("kelvo.contracts/2", "2031-01-01T00:00:00Z", "2030-01-01T00:00:00Z", true),
       "the response used an unsupported contract version"},
      {answer("kelvo.contracts/1", "2031-01-01T00:00:00Z", "2030-01-01T00:00:00Z", false),
       "the rotation response did not require explicit activation"},
      {answer("kelvo.contracts/1", "2030-01-01T00:00:00Z", "2030-01-01T00:00:00Z", true),
       "the rotation response used an invalid activation or expiration window"},
      {answer("kelvo.contracts/1", "2031-01-01T00:00:00Z", "2020-01-01T00:00:00Z", true),
       "credential activation deadline elapsed before local staging"},
  };
  enrolled_node();
  const auto original = stored();
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(error);
    hub.script(
        {.method = "POST", .path = "/v1/agent/credentials/rotate", .status = 201, .body = body});
    const auto before = hub.requests().size();
    const Finished done = agent({"rotate-credential"});
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "Error: \"" + error + "\"\n");
    EXPECT_EQ(stored(), original);
    EXPECT_EQ(hub.requests().size(), before + 1) << "no activation follows";
  }
}

}  // namespace
