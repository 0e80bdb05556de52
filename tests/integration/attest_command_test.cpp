// The `attest` command of the real executable against the fake hub over TLS, with the signatures
// and keys it produces checked by the openssl command.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/attestation/attestation.hpp"
#include "agent_core/client/client_error.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/base64.hpp"
#include "support/fake_hub.hpp"
#include "support/held_lock.hpp"

namespace {

namespace fs = std::filesystem;
namespace base64 = kelvo_support::base64;
using kelvo_test::FakeHub;
using kelvo_test::HubAnswer;
using kelvo_test::read_file;

constexpr std::string_view kNodeId = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kHubNotUpdated =
    "Error: \"the device key is minted but the hub was not updated \u2014 rerun the ceremony; "
    "until it lands, the hub challenges the previous key\"\n";

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

class AttestCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    state_dir = work / "state";
    fs::create_directories(state_dir);
    ::chmod(state_dir.c_str(), 0700);
    const std::string credential =
        std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
        "3b241101-e2bb-4255-8caf-4136c566a962." + std::string(43, 'a');
    write(state_dir / "identity.json", R"({"schemaVersion":"kelvo.agent-identity/1",)"
                                       R"("organizationId":"11111111-1111-4111-8111-111111111111",)"
                                       R"("poolId":"22222222-2222-4222-8222-222222222222",)"
                                       R"("nodeId":")" +
                                           std::string(kNodeId) + R"(","credential":")" +
                                           credential +
                                           R"(","credentialExpiresAt":"2030-01-01T00:00:00Z"})");
    write(work / "ca.pem", hub.ca_pem());
  }

  static void write(const fs::path& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    ::chmod(path.c_str(), 0600);
  }

  Finished run(std::vector<std::string> arguments) {
    const pid_t pid = start(std::move(arguments));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(work / "out"),
            read_file(work / "err")};
  }

  pid_t start(std::vector<std::string> arguments) {
    const fs::path out_path = work / "out";
    const fs::path err_path = work / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> words{LUMAVESTE_AGENT_PATH, "attest"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"KELVO_AGENT_STATE_PATH=" + state_path,
                                 "KELVO_CONTROL_PLANE_URL=" + hub.base_url(),
                                 "KELVO_TLS_CA_PATH=" + (work / "ca.pem").string(),
                                 "KELVO_LINUX_DEVICE_CUSTODY=headless-file", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  void answer(int status, std::string body) {
    hub.reset();
    hub.script({.method = "POST",
                .path = "/v1/agent/attestation",
                .status = status,
                .body = std::move(body)});
  }

  static std::string receipt(std::string_view status) {
    return R"({"schemaVersion":"kelvo.contracts/1","status":")" + std::string(status) +
           R"(","tier":"software-key","keyDigest":"sha256:x","enrolledAt":"2026-12-14T10:00:00Z",)"
           R"("custodySelfReported":true,"vendorAttested":false,"credentialPrinted":false})";
  }

  boost::json::object pointer() const {
    return boost::json::parse(read_file(state_dir / "attestation-key.json")).as_object();
  }

  std::string secret_text() const {
    return std::string(boost::json::parse(read_file(state_dir / "attestation-key-secret.json"))
                           .at("pkcs8")
                           .as_string());
  }

  // Runs a shell line; its exit status.
  static int shell(const std::string& line) { return std::system(line.c_str()); }

  void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) const {
    write(path, std::string(bytes.begin(), bytes.end()));
  }

  // The public key of a pointer as a PEM file, converted by openssl from the DER SPKI.
  fs::path public_pem(const boost::json::object& pointer, const std::string& name) const {
    const auto der = base64::decode_standard(std::string(pointer.at("publicKeySpki").as_string()));
    write_bytes(work / (name + ".der"), *der);
    const fs::path pem = work / (name + ".pem");
    EXPECT_EQ(shell("openssl pkey -pubin -inform DER -in " + (work / (name + ".der")).string() +
                    " -out " + pem.string() + " 2>/dev/null"),
              0);
    return pem;
  }

  bool openssl_verifies(const fs::path& pem, const std::string& message,
                        const std::string& signature_url) const {
    write(work / "message", message);
    write_bytes(work / "signature", *base64::decode_url(signature_url));
    return shell("openssl dgst -sha256 -verify " + pem.string() + " -signature " +
                 (work / "signature").string() + " " + (work / "message").string() +
                 " >/dev/null 2>&1") == 0;
  }

  kelvo_test::TempDir temp;
  fs::path work = temp.path();
  std::string state_path = (work / "state" / "identity.json").string();
  fs::path state_dir;
  FakeHub hub;
};

TEST_F(AttestCommand, EnrolsThenRotatesWithAStatementTheFirstKeySigned) {
  answer(201, receipt("enrolled"));
  const Finished first = run({"enroll", "--confirm", std::string(kNodeId)});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto first_pointer = pointer();
  const std::string source_sha(first_pointer.at("sourceSha").as_string());
  const std::string first_spki(first_pointer.at("publicKeySpki").as_string());
  const std::string first_digest(first_pointer.at("keyDigest").as_string());
  auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization").value_or("").substr(0, 7), "Bearer ");
  EXPECT_EQ(seen[0].body,
            R"({"schemaVersion":"kelvo.attestation-enrollment/1","tier":"software-key",)"
            R"("publicKeySpki":")" +
                first_spki +
                R"(","codeIdentity":{"kind":"tuf-only","teamIdentifier":null,"identifier":null,)"
                R"("sourceSha":")" +
                source_sha + R"("}})");
  EXPECT_EQ(first.out.find("\"rotation\":false"), first.out.find("\"rotation\""));
  auto record = boost::json::parse(first.out).as_object();
  EXPECT_EQ(record.at("status"), "enrolled");
  EXPECT_EQ(record.at("keyDigest"), first_pointer.at("keyDigest"));
  EXPECT_EQ(record.at("rotationRecordSigned"), false);
  EXPECT_EQ(record.at("hubError"), nullptr);
  EXPECT_EQ(record.size(), 15u);
  const std::string first_secret = secret_text();
  EXPECT_EQ(first.out.find(first_secret), std::string::npos);

  // Both halves load with openssl: the SPKI as a public key, the PKCS#8 as a private one.
  const fs::path first_pem = public_pem(first_pointer, "first");
  write_bytes(work / "pkcs8.der", *base64::decode_standard(first_secret));
  EXPECT_EQ(shell("openssl pkey -inform DER -in " + (work / "pkcs8.der").string() +
                  " -noout 2>/dev/null"),
            0);

  answer(201, receipt("enrolled"));
  const Finished second =
      run({"enroll", "--confirm", std::string(kNodeId), "--custody", "software-key"});
  ASSERT_EQ(second.status, 0) << second.err;
  const auto second_pointer = pointer();
  const std::string second_digest(second_pointer.at("keyDigest").as_string());
  EXPECT_NE(second_digest, first_digest);
  seen = hub.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto body = boost::json::parse(seen[0].body).as_object();
  const auto& rotation = body.at("rotation").as_object();
  EXPECT_EQ(rotation.at("schemaVersion"), "kelvo.attestation-rotation/1");
  EXPECT_EQ(rotation.at("oldKeyDigest"), boost::json::value(first_digest));
  EXPECT_EQ(rotation.at("newKeyDigest"), boost::json::value(second_digest));
  const std::string statement = "kelvo.attestation-rotation/1\n" + std::string(kNodeId) + "\n" +
                                first_digest + "\n" + second_digest;
  const std::string signature(rotation.at("signature").as_string());
  EXPECT_TRUE(openssl_verifies(first_pem, statement, signature));
  EXPECT_FALSE(openssl_verifies(public_pem(second_pointer, "second"), statement, signature));
  const auto second_record = boost::json::parse(second.out).as_object();
  EXPECT_EQ(second_record.at("rotation"), true);
  EXPECT_EQ(second_record.at("rotationRecordSigned"), true);
}

TEST_F(AttestCommand, AFailedHubUpdateKeepsTheOldKeyAndARerunCompletes) {
  answer(201, receipt("enrolled"));
  ASSERT_EQ(run({"enroll", "--confirm", std::string(kNodeId)}).status, 0);
  const std::string old_digest(pointer().at("keyDigest").as_string());

  struct Refusal {
    int status;
    std::string body;
    boost::json::value hub_error;
  };
  const std::vector<Refusal> refusals = {
      {409, R"({"code":"attestation_key_conflict"})",
       boost::json::value(
           kelvo_agent_core::client::ClientError::rejected(409, "attestation_key_conflict")
               .message())},
      {201, receipt("pending"), nullptr},
  };
  std::string staged_spki;
  for (const auto& refusal : refusals) {
    answer(refusal.status, refusal.body);
    const Finished failed = run({"enroll", "--confirm", std::string(kNodeId)});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, kHubNotUpdated);
    const auto record = boost::json::parse(failed.out).as_object();
    EXPECT_EQ(record.at("hubEnrolled"), false);
    EXPECT_EQ(record.at("status"), "custody-minted-hub-not-updated");
    EXPECT_EQ(record.at("hubError"), refusal.hub_error);
    // Each rerun offers the hub the same staged key.
    const auto sent = boost::json::parse(hub.requests().at(0).body).as_object();
    const std::string spki(sent.at("publicKeySpki").as_string());
    if (staged_spki.empty()) staged_spki = spki;
    EXPECT_EQ(spki, staged_spki);

    const Finished status = run({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(boost::json::parse(status.out).at("keyDigest"), boost::json::value(old_digest));
  }

  answer(201, receipt("enrolled"));
  const Finished rerun = run({"enroll", "--confirm", std::string(kNodeId)});
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  const auto sent = boost::json::parse(hub.requests().at(0).body).as_object();
  EXPECT_EQ(sent.at("publicKeySpki"), boost::json::value(staged_spki));
  EXPECT_EQ(sent.at("rotation").at("oldKeyDigest"), boost::json::value(old_digest));
  EXPECT_EQ(pointer().at("publicKeySpki"), boost::json::value(staged_spki));
  EXPECT_EQ(boost::json::parse(run({"status"}).out).at("keyDigest"),
            sent.at("rotation").at("newKeyDigest"));
}

TEST_F(AttestCommand, KilledWhileTheHubIsAskedTheOldKeyStaysAndARerunSendsTheSameKey) {
  answer(201, receipt("enrolled"));
  ASSERT_EQ(run({"enroll", "--confirm", std::string(kNodeId)}).status, 0);
  const std::string old_digest(pointer().at("keyDigest").as_string());

  hub.reset();
  hub.script({.method = "POST",
              .path = "/v1/agent/attestation",
              .status = 201,
              .body = receipt("enrolled"),
              .stall = "headers"});
  const pid_t pid = start({"enroll", "--confirm", std::string(kNodeId)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (hub.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto requests = hub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto cut = boost::json::parse(requests[0].body).as_object();

  const Finished after_cut = run({"status"});
  ASSERT_EQ(after_cut.status, 0) << after_cut.err;
  EXPECT_EQ(boost::json::parse(after_cut.out).at("keyDigest"), boost::json::value(old_digest));

  answer(201, receipt("enrolled"));
  const Finished rerun = run({"enroll", "--confirm", std::string(kNodeId)});
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  const auto sent = boost::json::parse(hub.requests().at(0).body).as_object();
  EXPECT_EQ(sent.at("publicKeySpki"), cut.at("publicKeySpki"));
  EXPECT_EQ(sent.at("rotation").at("oldKeyDigest"), boost::json::value(old_digest));
  EXPECT_EQ(pointer().at("publicKeySpki"), cut.at("publicKeySpki"));
}

TEST_F(AttestCommand, RefusesBeforeTouchingAnything) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"enroll", "--confirm", "33333333333343338333333333333333"},
       "the confirmation does not match this device's node id"},
      {{"enroll", "--confirm", "33333333-3333-4333-8333-33333333333A"},
       "the confirmation does not match this device's node id"},
      {{"enroll", "--custody", "software-key", "--confirm", std::string(kNodeId)},
       "usage: lumaveste-agent attest enroll --confirm <node-id> [--custody software-key] | attest "
       "status"},
      {{"enroll", "--confirm", std::string(kNodeId), "--custody", "tpm-key"},
       "unsupported attestation custody: tpm-key"},
      {{"status", "now"},
       "usage: lumaveste-agent attest enroll --confirm <node-id> [--custody software-key] | attest "
       "status"},
  };
  for (const auto& [arguments, message] : cases) {
    const Finished finished = run(arguments);
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.err, "Error: \"" + message + "\"\n");
    EXPECT_EQ(finished.out, "");
  }
  // A relative or empty state path is refused by the path check every command makes first.
  const std::pair<const char*, std::string> bare_paths[] = {
      {"identity.json",
       "KELVO_AGENT_STATE_PATH must be an absolute, canonical path: identity.json is not absolute"},
      {"/", "the agent state path has no parent directory"},
      {"", "KELVO_AGENT_STATE_PATH must be an absolute, canonical path: it is set but empty"}};
  for (const auto& [bare, refusal] : bare_paths) {
    state_path = bare;
    for (const auto& arguments : {std::vector<std::string>{"status"},
                                  std::vector<std::string>{"enroll", "--confirm",
                                                           std::string(kNodeId)}}) {
      const Finished finished = run(arguments);
      EXPECT_EQ(finished.status, 1);
      EXPECT_EQ(finished.err, "Error: \"" + refusal + "\"\n") << "[" << bare << "]";
    }
  }
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(state_dir), fs::directory_iterator()), 1);
}

TEST_F(AttestCommand, StatusRecords) {
  const Finished empty = run({"status"});
  ASSERT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out,
            R"({"credentialPrinted":false,"enrolled":false,"note":"no attestation ceremony has )"
            R"(run on this device; the personal default is unchanged",)"
            R"("schemaVersion":"kelvo.attest-status/1","tier":"none"})"
            "\n");

  answer(201, receipt("enrolled"));
  ASSERT_EQ(run({"enroll", "--confirm", std::string(kNodeId)}).status, 0);
  const Finished same = run({"status"});
  ASSERT_EQ(same.status, 0);
  EXPECT_TRUE(same.out.starts_with(R"({"codeIdentityDrift":false,"counter":0,)")) << same.out;
  EXPECT_TRUE(same.out.ends_with(",\"vendorAttested\":false}\n"));
  EXPECT_EQ(same.out.find(secret_text()), std::string::npos);

  std::string text = read_file(state_dir / "attestation-key.json");
  const auto sha = std::string(pointer().at("sourceSha").as_string());
  text.replace(text.find(sha), sha.size(),
               std::string(40, 'f') == sha ? std::string(40, 'e') : std::string(40, 'f'));
  write(state_dir / "attestation-key.json", text);
  const Finished drifted = run({"status"});
  ASSERT_EQ(drifted.status, 0) << drifted.err;
  EXPECT_EQ(boost::json::parse(drifted.out).at("codeIdentityDrift"), true);

  fs::remove(state_dir / "attestation-key-secret.json");
  const Finished broken = run({"status"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find("No such file or directory"), std::string::npos) << broken.err;
}

// A status that has to finish an interrupted install takes the key lock; another process holding
// it makes the command give up within its bound and say why, instead of waiting for ever.
TEST_F(AttestCommand, StatusGivesUpOnALockHeldByAnotherProcess) {
  answer(201, receipt("enrolled"));
  ASSERT_EQ(run({"enroll", "--confirm", std::string(kNodeId)}).status, 0);
  fs::remove(state_dir / "attestation-key-secret.json");
  kelvo_test::HeldLock holder(state_dir / "attestation-key.lock");
  const Finished held = run({"status"});
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.out, "");
  EXPECT_NE(held.err.find("another process holds the attestation key lock; try again when it has "
                          "finished"),
            std::string::npos)
      << held.err;
}

}  // namespace
