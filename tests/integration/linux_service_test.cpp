// The packaged Linux-service commands through the real executable, run as an unprivileged
// account by setpriv, against the fake hub over TLS. The test process takes a private mount
// namespace and puts a fresh tmpfs on /var/lib for each test, so the fixed service paths are
// real and the host's /var/lib is never touched.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_hub.hpp"
#include "support/needs.hpp"
#include "support/run_process.hpp"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;
using kelvo_test::FakeHub;
using kelvo_test::Finished;

const fs::path kAgent = LUMAVESTE_AGENT_PATH;
constexpr uid_t kServiceUid = 65534;
constexpr gid_t kServiceGid = 65534;
const fs::path kDir = "/var/lib/kelvo-agent";
const fs::path kToken = kDir / "enrollment-token.txt";
const fs::path kClaimed = kDir / "enrollment-token.consuming";
const fs::path kReceipt = kDir / "enrollment-receipt.json";
const fs::path kIdentity = kDir / "identity.json";
const std::string kTokenText = "svc-enrol-token-4f1e2d3c";
const std::string kDigest(64, 'a');

// Empty when the process could take a private /var/lib, else why not.
std::string private_var_lib() {
  if (::geteuid() != 0) return "needs root to mount a tmpfs and to run as another account";
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "cannot make the mounts private";
  }
  return {};
}

void write_as(const fs::path& path, const std::string& content, mode_t mode,
              uid_t uid = kServiceUid, gid_t gid = kServiceGid) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
  if (::chown(path.c_str(), uid, gid) != 0) throw std::runtime_error("chown failed");
}

std::string error_line(const std::string& message) { return "Error: \"" + message + "\"\n"; }

// The paths the hub saw after its first `skip` requests.
std::vector<std::string> paths_of(const FakeHub& hub, std::size_t skip = 0) {
  std::vector<std::string> out;
  for (const auto& r : hub.requests()) out.push_back(r.path);
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(skip, out.size())));
  return out;
}

class LinuxService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skip_reason() = private_var_lib(); }
  static std::string& skip_reason() {
    static std::string reason;
    return reason;
  }

  void SetUp() override {
    KELVO_NEED(skip_reason().empty(), skip_reason());
    ::umount2("/var/lib", MNT_DETACH);
    ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0);
    fs::create_directory(kDir);
    ::chmod(kDir.c_str(), 0700);
    ASSERT_EQ(::chown(kDir.c_str(), kServiceUid, kServiceGid), 0);
    write_as("/var/lib/hub-ca.pem", hub.ca_pem(), 0644, 0, 0);
    hub.credential_mode();
    env = {{"PATH", "/usr/bin:/bin"},
           {"HOME", "/nonexistent"},
           {"KELVO_CONTROL_PLANE_URL", hub.base_url()},
           {"KELVO_TLS_CA_PATH", "/var/lib/hub-ca.pem"},
           {"KELVO_AGENT_STATE_PATH", kIdentity.string()},
           {"KELVO_AGENT_JOURNAL_PATH", (kDir / "work-journal.json").string()},
           {"KELVO_WORK_ENABLED", "0"},
           {"KELVO_LINUX_SERVICE_CONFIGURATION_SHA256", kDigest}};
  }

  void TearDown() override {
    for (const auto& output : outputs) {
      EXPECT_EQ(output.find("kelvo_device_v1_"), std::string::npos) << output;
      EXPECT_EQ(output.find(kTokenText), std::string::npos) << output;
    }
    if (skip_reason().empty()) ::umount2("/var/lib", MNT_DETACH);
  }

  // `operation` is the command's own: the variable names it unless `extra` says otherwise.
  Finished agent(const std::string& command, const std::string& operation, const Env& extra = {},
                 bool as_root = false, const std::vector<std::string>& more = {}) {
    Env merged = env;
    merged["KELVO_LINUX_SERVICE_OPERATION"] = operation;
    for (const auto& [k, v] : extra) merged[k] = v;
    std::vector<std::string> words;
    if (!as_root) {
      words = {"setpriv", "--reuid=" + std::to_string(kServiceUid),
               "--regid=" + std::to_string(kServiceGid), "--clear-groups", "--"};
    }
    words.push_back(kAgent.string());
    words.push_back(command);
    words.insert(words.end(), more.begin(), more.end());
    const fs::path program = as_root ? kAgent : fs::path("/usr/bin/setpriv");
    Finished done = kelvo_test::run_process(program, std::move(words), merged);
    outputs.push_back(done.out + done.err);
    return done;
  }

  Finished enrol(const Env& extra = {}, bool as_root = false) {
    return agent("linux-service-enroll", "enroll", extra, as_root);
  }
  Finished verify(const std::string& which, const std::string& node, const Env& extra = {},
                  const std::vector<std::string>& more = {}) {
    Env merged{{"KELVO_EXPECTED_NODE_ID", node}};
    for (const auto& [k, v] : extra) merged[k] = v;
    return agent("linux-service-verify-" + which, "verify-" + which, merged, false, more);
  }

  // Enrols and returns the node id from the receipt.
  std::string enrolled() {
    write_as(kToken, kTokenText + "\n", 0600);
    const Finished done = enrol();
    if (done.status != 0) throw std::runtime_error("enrolment failed: " + done.err);
    return std::string(boost::json::parse(done.out).at("nodeId").as_string());
  }

  FakeHub hub;
  Env env;
  std::vector<std::string> outputs;
};

TEST_F(LinuxService, EnrolConsumesTheTokenAndWritesTheReceiptItPrints) {
  write_as(kToken, "  " + kTokenText + "\n", 0600);
  const Finished done = enrol();
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");

  const std::string receipt = kelvo_test::read_file(kReceipt);
  EXPECT_EQ(done.out, receipt + "\n");
  struct stat st {};
  ASSERT_EQ(::lstat(kReceipt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, kServiceUid);
  EXPECT_FALSE(fs::exists(fs::symlink_status(kToken)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(kClaimed)));

  const auto parsed = boost::json::parse(receipt).as_object();
  std::vector<std::string> keys;
  for (const auto& member : parsed) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"configurationSha256", "credentialPrinted",
                                            "localWorkEnabled", "nodeId", "organizationId",
                                            "poolId", "schemaVersion", "serviceActivated",
                                            "sourceSha", "status", "tokenRemoved"}));
  EXPECT_EQ(parsed.at("schemaVersion"), "kelvo.linux-service-enrollment-receipt/1");
  EXPECT_EQ(parsed.at("status"), "pending-administrator-admission");
  EXPECT_EQ(parsed.at("configurationSha256"), kDigest.c_str());
  EXPECT_EQ(parsed.at("sourceSha").as_string().size(), 40u);
  EXPECT_EQ(parsed.at("tokenRemoved"), true);
  EXPECT_EQ(parsed.at("credentialPrinted"), false);

  const auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/agent/enroll");
  // The token goes to the hub trimmed.
  EXPECT_NE(seen[0].body.find("\"invitationToken\":\"" + kTokenText + "\""), std::string::npos);

  // The receipt is written once: a second token finds the endpoint state and stays in place.
  write_as(kToken, kTokenText + "\n", 0600);
  const Finished again = enrol();
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, error_line("Linux service enrollment refuses existing endpoint state"));
  EXPECT_EQ(kelvo_test::read_file(kReceipt), receipt);
  EXPECT_TRUE(fs::exists(kToken));
  EXPECT_EQ(hub.requests().size(), 1u);
}

TEST_F(LinuxService, EachVerificationOpensOneSessionAndPrintsItsRecord) {
  const std::string node = enrolled();
  std::string upper = node;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string which, tag, status, expected_node;
    // A verification writes nothing, so what follows its name is taken as nothing.
    std::vector<std::string> more;
  };
  const std::vector<Case> cases{
      {"admission", "kelvo.linux-service-admission-verification/1", "admission-verified", upper},
      {"resume", "kelvo.linux-service-resume-verification/1", "resume-verified", node},
      {"admission",
       "kelvo.linux-service-admission-verification/1",
       "admission-verified",
       node,
       {"extra", "--help"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which + " with " + std::to_string(c.more.size()) + " more");
    const auto before = hub.requests().size();
    const Finished done = verify(c.which, c.expected_node, {}, c.more);
    ASSERT_EQ(done.status, 0) << done.err;
    const auto record = boost::json::parse(done.out).as_object();
    EXPECT_EQ(record.at("schemaVersion"), c.tag.c_str());
    EXPECT_EQ(record.at("status"), c.status.c_str());
    EXPECT_EQ(record.at("nodeId"), node.c_str());
    EXPECT_EQ(record.at("configurationSha256"), kDigest.c_str());
    EXPECT_EQ(record.at("sessionId").as_string().size(), 36u);
    EXPECT_TRUE(record.at("sessionExpiresAt").as_string().ends_with("Z"));
    for (const char* flag : {"credentialPrinted", "heartbeatSent", "capacityAdvertised",
                             "workClaimed", "serviceActivated"}) {
      EXPECT_EQ(record.at(flag), false) << flag;
    }
    EXPECT_EQ(record.size(), 14u);
    EXPECT_EQ(paths_of(hub, before), std::vector<std::string>{"/v1/agent/sessions"});
  }
}

struct Refusal {
  std::string name;
  std::function<void()> arrange;
  Env extra;
  std::string error;
  bool token_left = true;  // else the claimed token is gone
  bool as_root = false;
};

TEST_F(LinuxService, EnrolmentRefusalsSayWhyAndKeepOrConsumeTheToken) {
  const std::string token_line = kTokenText + "\n";
  const std::string bounded =
      "Linux enrollment token must be a bounded service-account mode-0600 file";
  const std::vector<Refusal> cases{
      {"root",
       [&] { write_as(kToken, token_line, 0600); },
       {},
       "Linux service operation must run as the dedicated unprivileged account",
       true,
       true},
      {"directory 0750",
       [&] {
         write_as(kToken, token_line, 0600);
         ::chmod(kDir.c_str(), 0750);
       },
       {},
       "Linux service state directory must be private to the service account"},
      {"token 0640", [&] { write_as(kToken, token_line, 0640); }, {}, bounded},
      {"two links",
       [&] {
         write_as(kToken, token_line, 0600);
         fs::create_hard_link(kToken, kDir / "second-link");
       },
       {},
       bounded},
      {"symlink",
       [&] {
         write_as(kDir / "real-token", token_line, 0600);
         fs::create_symlink(kDir / "real-token", kToken);
       },
       {},
       "Linux enrollment token path must be canonical"},
      {"4097 bytes", [&] { write_as(kToken, std::string(4097, 'k'), 0600); }, {}, bounded},
      {"15 bytes", [&] { write_as(kToken, std::string(15, 'k'), 0600); }, {}, bounded},
      {"claimed token present",
       [&] {
         write_as(kToken, token_line, 0600);
         write_as(kClaimed, token_line, 0600);
       },
       {},
       "Linux service enrollment requires reconciliation of a claimed token"},
      {"upper-case digest",
       [&] { write_as(kToken, token_line, 0600); },
       {{"KELVO_LINUX_SERVICE_CONFIGURATION_SHA256", std::string(64, 'A')}},
       "Linux service configuration digest must be lowercase SHA-256"},
      {"identity present",
       [&] {
         write_as(kToken, token_line, 0600);
         write_as(kIdentity, "{}", 0600);
       },
       {},
       "Linux service enrollment refuses existing endpoint state"},
      {"work enabled",
       [&] { write_as(kToken, token_line, 0600); },
       {{"KELVO_WORK_ENABLED", "1"}},
       "Linux service operations require local work to remain disabled"},
      // Past the claim the token is consumed whatever the outcome.
      {"trims below 16 bytes",
       [&] { write_as(kToken, std::string(15, 'k') + "\n", 0600); },
       {},
       "claimed Linux enrollment token is malformed",
       false},
      {"not UTF-8",
       [&] { write_as(kToken, std::string(20, 'k') + "\xff", 0600); },
       {},
       "invalid utf-8 sequence of 1 bytes from index 20",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange();
    const auto before = hub.requests().size();
    const Finished done = enrol(c.extra, c.as_root);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, error_line(c.error));
    EXPECT_EQ(fs::exists(fs::symlink_status(kToken)), c.token_left);
    if (!c.token_left) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(kClaimed)));
    }
    EXPECT_FALSE(fs::exists(kReceipt));
    EXPECT_EQ(hub.requests().size(), before);
  }
}

TEST_F(LinuxService, AHubRefusalStillConsumesTheToken) {
  hub.script({.method = "POST",
              .path = "/v1/agent/enroll",
              .status = 403,
              .body = R"({"code":"invitation_revoked"})"});
  write_as(kToken, kTokenText + "\n", 0600);
  const Finished done = enrol();
  EXPECT_EQ(done.status, 1);
  EXPECT_NE(done.err.find("invitation_revoked"), std::string::npos) << done.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(kToken)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(kClaimed)));
  EXPECT_FALSE(fs::exists(kIdentity));
  EXPECT_FALSE(fs::exists(kReceipt));
  EXPECT_EQ(paths_of(hub), std::vector<std::string>{"/v1/agent/enroll"});
}

TEST_F(LinuxService, VerificationRefusalsOpenNoSession) {
  const std::string mismatch = "Linux enrollment state does not match the expected active node";
  const auto rewrite_receipt = [](const std::string& from, const std::string& to) {
    std::string text = kelvo_test::read_file(kReceipt);
    text.replace(text.find(from), from.size(), to);
    write_as(kReceipt, text, 0600);
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& node)> arrange;
    Env extra;
    std::string error;
  };
  const std::vector<Case> cases{
      {"token placed",
       [](const std::string&) { write_as(kToken, kTokenText, 0600); },
       {},
       "Linux server-state verification refuses pending local state"},
      {"claimed token",
       [](const std::string&) { write_as(kClaimed, kTokenText, 0600); },
       {},
       "Linux server-state verification refuses pending local state"},
      {"operation enroll",
       [](const std::string&) {},
       {{"KELVO_LINUX_SERVICE_OPERATION", "enroll"}},
       "Linux service operation boundary is invalid"},
      {"receipt flag as text",
       [&](const std::string&) {
         rewrite_receipt(R"("credentialPrinted":false)", R"("credentialPrinted":"false")");
       },
       {},
       mismatch},
      {"another node expected",
       [](const std::string&) {},
       {{"KELVO_EXPECTED_NODE_ID", "00000000-0000-4000-8000-000000000000"}},
       mismatch},
      {"receipt over 16 KiB",
       [](const std::string&) {
         std::string text = kelvo_test::read_file(kReceipt);
         text.insert(text.size() - 1,
                     ",\"pad\":\"" + std::string(16385 - text.size() - 9, 'p') + "\"");
         write_as(kReceipt, text, 0600);
       },
       {},
       "Linux enrollment receipt must be a bounded service-account mode-0600 file"},
      {"identity 0640",
       [](const std::string&) { ::chmod(kIdentity.c_str(), 0640); },
       {},
       "Linux identity must be a service-account mode-0600 file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string node = enrolled();
    c.arrange(node);
    const auto before = hub.requests().size();
    const Finished done = verify("resume", node, c.extra);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, error_line(c.error));
    EXPECT_EQ(hub.requests().size(), before);
  }
}

TEST_F(LinuxService, AnExpiredCredentialIsRefusedBeforeTheHub) {
  hub.credential_mode(R"({"enroll":{"credentialExpiresAt":"2001-02-03T04:05:06Z"}})");
  write_as(kToken, kTokenText + "\n", 0600);
  const Finished enrolled_now = enrol();
  ASSERT_EQ(enrolled_now.status, 0) << enrolled_now.err;
  const std::string node(boost::json::parse(enrolled_now.out).at("nodeId").as_string());
  const auto before = hub.requests().size();
  const Finished done = verify("admission", node);
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err, error_line("Linux service credential has expired"));
  EXPECT_EQ(hub.requests().size(), before);
}

}  // namespace
