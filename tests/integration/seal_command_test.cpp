// The seal command through the real executable: its forms and refusals, the keyring ceremonies
// in the command process, and the relays to a control socket.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "agent_core/seal/seal.hpp"
#include "agent_core/seal/shamir.hpp"
#include "integration/seal_support.hpp"
#include "support/base64.hpp"
#include "support/canned_daemon.hpp"
#include "support/held_lock.hpp"
#include "support/hex.hpp"
#include "support/needs.hpp"
#include "support/os_error.hpp"

namespace {

namespace fs = std::filesystem;
namespace shamir = kelvo_agent_core::shamir;
using kelvo_seal_test::Device;
using kelvo_seal_test::error_line;
using kelvo_test::slurp;

std::string usage_line() {
  return error_line(
      "usage: lumaveste-agent seal keyring init [--custody org-escrow --confirm org-escrow] | seal "
      "keyring recover | seal keyring status | seal keyring request | seal keyring approve "
      "<request-id> --confirm <fingerprint> | seal put <absolute-path> [--name <name>] | seal "
      "get <file-id> <absolute-out-path> | seal status | seal sync policy-digest | seal sync "
      "inspect <folder-id> <policy-sha256> | seal sync put <folder-id> <policy-sha256> --expect "
      "<absent|envelope-sha256>");
}

TEST(SealCommand, EveryRefusedShapeGivesItsExactErrorAndContactsNothing) {
  Device device;
  // A socket path that would answer if anything reached it: nothing may.
  device.env()["KELVO_AGENT_CONTROL_SOCKET_PATH"] = (device.root() / "no-daemon.sock").string();
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, usage_line()},
      {{"keyring"}, usage_line()},
      {{"bogus"}, usage_line()},
      {{"bogus", "word"}, usage_line()},
      {{"status", "extra"}, usage_line()},
      {{"keyring", "bogus"}, usage_line()},
      {{"keyring", "init", "--custody", "org-escrow"}, usage_line()},
      {{"keyring", "init", "--custody", "org-escrow", "--confirm"}, usage_line()},
      {{"keyring", "init", "--chosen", "org-escrow", "--confirm", "org-escrow"}, usage_line()},
      {{"keyring", "init", "--custody", "org-escrow", "--confirmed", "org-escrow"}, usage_line()},
      {{"keyring", "init", "--custody", "org-escrow", "--confirm", "org-escrov"},
       error_line("custody confirmation does not match the choice")},
      {{"keyring", "init", "--custody", "personal", "--confirm", "personal"},
       error_line("unsupported keyring custody: personal")},
      {{"keyring", "approve", "req", "fp"}, usage_line()},
      {{"keyring", "approve", "req", "--confirmed", "fp"}, usage_line()},
      {{"put"}, usage_line()},
      {{"put", "relative/file"}, error_line("seal paths must be absolute")},
      {{"get", "file-id"}, usage_line()},
      {{"get", "file-id", "out.bin"}, error_line("seal paths must be absolute")},
      {{"sync"}, usage_line()},
      {{"sync", "policy-digest", "extra"}, usage_line()},
      {{"sync", "inspect", "folder"}, usage_line()},
      {{"sync", "put", "folder", "digest", "--expect"}, usage_line()},
      {{"sync", "put", "folder", "digest", "--expected", "absent"}, usage_line()},
      {{"sync", "bogus", "word"}, usage_line()},
  };
  for (const auto& c : cases) {
    const auto done = device.run(c.words);
    std::string shown;
    for (const auto& word : c.words) shown += word + " ";
    EXPECT_EQ(done.status, 1) << shown;
    EXPECT_EQ(done.err, c.err) << shown;
    EXPECT_EQ(done.out, "") << shown;
  }
  EXPECT_FALSE(fs::exists(device.state_dir() / "pool-keyring.json"));
}

TEST(SealCommand, EnvironmentRefusals) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{},
       {"keyring", "status"},
       error_line("required environment variable is absent: KELVO_AGENT_STATE_PATH")},
      {{{"KELVO_AGENT_STATE_PATH", "/"}},
       {"keyring", "init"},
       error_line("the agent state path has no parent directory")},
      {{{"KELVO_AGENT_CONTROL_SOCKET_PATH", "/nonexistent-dir/control.sock"}},
       {"status"},
       error_line("the daemon control socket is unreachable: No such file or directory (os error "
                  "2) (at /nonexistent-dir/control.sock; start the daemon with `lumaveste-agent "
                  "run`, or set KELVO_AGENT_CONTROL_SOCKET_PATH to the socket it serves)")},
      {{},
       {"sync", "inspect", "folder", std::string(64, 'a')},
       error_line("required environment variable is absent: KELVO_AGENT_STATE_PATH")},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env["PATH"] = "/usr/bin:/bin";
    const auto done = Device::run_with(env, c.words);
    EXPECT_EQ(done.status, 1) << c.words[0];
    EXPECT_EQ(done.err, c.err);
    EXPECT_EQ(done.out, "");
  }
}

// The socket path is checked only by the forms that use it: the keyring's status is read
// whatever the path says, and a daemon form refuses a malformed one by name before any connect.
TEST(SealCommand, OnlyItsDaemonFormsCheckTheSocketPath) {
  Device device;
  device.env()["KELVO_AGENT_CONTROL_SOCKET_PATH"] = "relative/control.sock";
  const auto status = device.run({"keyring", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(R"("schemaVersion":"kelvo.seal-keyring-status/1")"), std::string::npos)
      << status.out;
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"status"}, {"keyring", "request"}}) {
    const auto refused = device.run(words);
    EXPECT_EQ(refused.status, 1) << words.back();
    EXPECT_EQ(refused.err, error_line("KELVO_AGENT_CONTROL_SOCKET_PATH must be an absolute, "
                                      "canonical path: relative/control.sock is not absolute"))
        << words.back();
  }
}

// Like every other command, seal looks for the daemon where it serves without a socket path. The
// test's own /tmp holds no daemon there, whatever runs on the machine.
TEST(SealCommand, WithoutASocketPathLooksWhereTheDaemonServes) {
  KELVO_NEED_PRIVATE_HOST();
  const auto done = Device::run_with({{"PATH", "/usr/bin:/bin"}}, {"status"});
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err,
            error_line("the daemon control socket is unreachable: No such file or directory (os "
                       "error 2) (at /tmp/lumaveste-" +
                       std::to_string(::getuid()) +
                       "/control.sock; start the daemon with `lumaveste-agent run`, or set "
                       "KELVO_AGENT_CONTROL_SOCKET_PATH to the socket it serves)"));
  EXPECT_EQ(done.out, "");
}

// Each relay prints the daemon's answer as it came; a refusal then fails the command with it.
TEST(SealCommand, RelaysSendOneRequestPrintTheAnswerAndFailOnARefusal) {
  Device device;
  const fs::path socket = device.root() / "control.sock";
  device.env()["KELVO_AGENT_CONTROL_SOCKET_PATH"] = socket.string();
  kelvo_test::CannedDaemon daemon(socket);
  struct Case {
    std::vector<std::string> words;
    std::string request;
    std::string answer;
    std::string failure;  // empty: the command succeeds
  };
  const std::string ok = R"({"status":"ok","schemaVersion":"kelvo.agent-control/1"})";
  const std::string refused =
      R"({"status":"refused","code":"lan_disabled","schemaVersion":"kelvo.agent-control/1"})";
  const std::vector<Case> cases = {
      {{"status"}, R"({"verb":"seal-status","schemaVersion":"kelvo.agent-control/1"})", ok, ""},
      {{"keyring", "request", "ignored"},
       R"({"verb":"seal-keyring-request","schemaVersion":"kelvo.agent-control/1"})",
       ok,
       ""},
      {{"keyring", "approve", "req-1", "--confirm", "fp-1", "ignored"},
       R"({"verb":"seal-keyring-approve","seal":{"requestId":"req-1","fingerprint":"fp-1"},)"
       R"("schemaVersion":"kelvo.agent-control/1"})",
       R"({"status":"refused","code":"keyring_approve_busy","cause":"one approval at a time"})",
       "the daemon refused seal-keyring-approve: keyring_approve_busy: one approval at a time"},
      {{"put", "/data/a.txt", "--name"},
       R"({"verb":"seal-put","seal":{"path":"/data/a.txt","name":null},)"
       R"("schemaVersion":"kelvo.agent-control/1"})",
       refused,
       "the daemon refused seal-put: lan_disabled"},
      {{"put", "/data/a.txt", "extra", "--name", "report", "--name", "second"},
       R"({"verb":"seal-put","seal":{"path":"/data/a.txt","name":"report"},)"
       R"("schemaVersion":"kelvo.agent-control/1"})",
       ok,
       ""},
      {{"get", "file-7", "/out/b.bin", "ignored"},
       R"({"verb":"seal-get","seal":{"fileId":"file-7","outPath":"/out/b.bin"},)"
       R"("schemaVersion":"kelvo.agent-control/1"})",
       ok,
       ""},
      {{"get", "file-7", "/out/b.bin"},
       R"({"verb":"seal-get","seal":{"fileId":"file-7","outPath":"/out/b.bin"},)"
       R"("schemaVersion":"kelvo.agent-control/1"})",
       R"({"schemaVersion":"kelvo.agent-control/1"})",
       "the daemon refused seal-get without saying why"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto server = daemon.serve(cases[i].answer + "\n");
    const auto done = device.run(cases[i].words);
    server.join();
    EXPECT_EQ(done.status, cases[i].failure.empty() ? 0 : 1) << i << done.err;
    EXPECT_EQ(done.err, cases[i].failure.empty() ? "" : error_line(cases[i].failure)) << i;
    EXPECT_EQ(done.out, cases[i].answer + "\n") << i;
    ASSERT_EQ(daemon.requests().size(), i + 1);
    EXPECT_EQ(daemon.requests()[i], cases[i].request) << i;
  }
  // An answer that is no JSON is the client's own failure.
  auto server = daemon.serve("not json");
  const auto done = device.run({"status"});
  server.join();
  EXPECT_EQ(done.status, 1);
  EXPECT_TRUE(done.err.starts_with("Error: \"the control response was not JSON: ")) << done.err;
}

std::vector<std::string> codes_of(const std::string& line) {
  std::vector<std::string> codes;
  const auto record = boost::json::parse(line);
  for (const auto& code : record.at("recoveryCodes").as_array()) {
    codes.emplace_back(code.as_string());
  }
  return codes;
}

std::string key_base64_of(const std::vector<std::string>& codes) {
  std::vector<shamir::Share> shares;
  for (const auto& code : codes) shares.push_back(shamir::parse_recovery_code(code).value());
  auto secret = shamir::combine_shares(shares).value();
  return kelvo_support::base64::encode_standard(secret.span());
}

TEST(SealCommand, HeadlessKeyringInitShowsCodesOnceAndAnotherDeviceRecovers) {
  Device first;
  EXPECT_EQ(first.run({"keyring", "status"}).out,
            R"({"credentialPrinted":false,"escrowRecord":"absent","keyring":{"custody":)"
            R"("development-file-0600-only","note":"no pool keyring on this device: create one )"
            R"((recovery codes shown once) or recover from two codes","pointerPath":")" +
                (first.state_dir() / "pool-keyring.json").string() +
                R"(","present":false},"schemaVersion":"kelvo.seal-keyring-status/1"})"
                "\n");
  const auto made = first.run({"keyring", "init"});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto record = boost::json::parse(made.out).as_object();
  EXPECT_EQ(record.at("schemaVersion"), "kelvo.seal-keyring-init/1");
  EXPECT_EQ(record.at("custody"), "development-file-0600-only");
  EXPECT_EQ(record.at("threshold"), 2);
  EXPECT_EQ(record.at("shares"), 3);
  const auto codes = codes_of(made.out);
  ASSERT_EQ(codes.size(), 3u);
  const std::string key = key_base64_of({codes[0], codes[2]});
  EXPECT_EQ(key, key_base64_of({codes[1], codes[0]}));
  for (const auto* name : {"pool-keyring.json", "pool-keyring-secret.json"}) {
    struct stat info {};
    ASSERT_EQ(::stat((first.state_dir() / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
  EXPECT_NE(slurp(first.state_dir() / "pool-keyring-secret.json").find(key), std::string::npos);
  // The codes are in the one init line and nowhere else, and the key is in no output.
  EXPECT_EQ(made.out.find(key), std::string::npos);
  for (const auto& entry : fs::directory_iterator(first.state_dir())) {
    for (const auto& code : codes) {
      EXPECT_EQ(slurp(entry.path()).find(code.substr(17)), std::string::npos) << entry.path();
    }
  }

  const auto again = first.run({"keyring", "init"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, error_line("a pool keyring already exists on this device; recovery codes "
                                  "are shown only at creation"));
  EXPECT_EQ(first.run({"keyring", "recover"}, codes[0] + "\n" + codes[1] + "\n").err,
            error_line("a pool keyring already exists on this device"));

  Device second;
  const std::string typed = "\n   \n" + codes[0] + "\n\n  " + codes[2] + "  \n";
  const auto rebuilt = second.run({"keyring", "recover", "ignored"}, typed);
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  const auto recovered = boost::json::parse(rebuilt.out).as_object();
  EXPECT_EQ(recovered.at("status"), "recovered");
  EXPECT_EQ(recovered.at("codesPrinted"), false);
  EXPECT_NE(recovered.at("keyringReference"), record.at("keyringReference"));
  EXPECT_NE(slurp(second.state_dir() / "pool-keyring-secret.json").find(key), std::string::npos);
  EXPECT_EQ(rebuilt.out.find(key), std::string::npos);
}

TEST(SealCommand, RecoveryInputRules) {
  Device source;
  const auto codes = codes_of(source.run({"keyring", "init"}).out);
  std::string typo = codes[1];
  typo[30] = typo[30] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string input;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"long line", std::string(1025, 'x') + "\n" + codes[0] + "\n" + codes[1] + "\n",
       error_line("a recovery code line exceeds its bound")},
      {"one code", codes[0] + "\n", error_line("recovery needs two distinct recovery codes")},
      {"same code twice", codes[0] + "\n" + codes[0] + "\n",
       error_line("at least two distinct shares are needed")},
      {"typo", codes[0] + "\n" + typo + "\n",
       error_line("the recovery code's checksum does not match \u2014 a typo or a corrupted code")},
      {"not a code", "hello\n" + codes[0] + "\n",
       error_line("the recovery code is not a valid kelvo-recover-v1 code")},
  };
  for (const auto& c : cases) {
    Device device;
    const auto done = device.run({"keyring", "recover"}, c.input);
    EXPECT_EQ(done.status, 1) << c.what;
    EXPECT_EQ(done.err, c.err) << c.what;
    EXPECT_FALSE(fs::exists(device.state_dir() / "pool-keyring.json")) << c.what;
    EXPECT_FALSE(fs::exists(device.state_dir() / "pool-keyring-secret.json")) << c.what;
  }
  // A blank line of any length is skipped; a fourth line after three kept ones is never read.
  Device device;
  const std::string input = std::string(3000, ' ') + "\n" + codes[0] + "\n" + codes[1] + "\n" +
                            codes[2] + "\n" + std::string(5000, 'z') + "\n";
  EXPECT_EQ(device.run({"keyring", "recover"}, input).status, 0);
}

// A secret file whose pointer is gone may hold the device's only copy of the pool key: creation
// and recovery fail with the create-new error and leave its bytes as they were.
TEST(SealCommand, CreationBesideAnOrphanSecretFailsAndKeepsItsBytes) {
  Device source;
  const auto codes = codes_of(source.run({"keyring", "init"}).out);
  ASSERT_EQ(codes.size(), 3U);
  const std::string orphan = slurp(source.state_dir() / "pool-keyring-secret.json");
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"init", {"keyring", "init"}, ""},
      {"recover", {"keyring", "recover"}, codes[0] + "\n" + codes[1] + "\n"}};
  for (const auto& c : cases) {
    Device device;
    const auto secret = device.state_dir() / "pool-keyring-secret.json";
    fs::copy_file(source.state_dir() / "pool-keyring-secret.json", secret);
    const auto done = device.run(c.arguments, c.input);
    EXPECT_EQ(done.status, 1) << c.what;
    EXPECT_EQ(done.out, "") << c.what;
    EXPECT_EQ(done.err, error_line(kelvo_support::os_error_text(EEXIST))) << c.what;
    EXPECT_EQ(slurp(secret), orphan) << c.what;
    EXPECT_FALSE(fs::exists(device.state_dir() / "pool-keyring.json")) << c.what;
  }
}

TEST(SealCommand, InitWhoseCodesCannotBePrintedLeavesNoKeyring) {
  Device device;
  const fs::path program = LUMAVESTE_AGENT_PATH;
  // Standard output on a full device: the codes never reach anyone.
  const auto done = kelvo_test::run_process(
      "/bin/sh", {"sh", "-c", "exec \"$0\" seal keyring init >/dev/full", program.string()},
      device.env());
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err, error_line("the recovery codes could not be printed; the new pool keyring "
                                 "was forgotten"));
  EXPECT_FALSE(fs::exists(device.state_dir() / "pool-keyring.json"));
  EXPECT_FALSE(fs::exists(device.state_dir() / "pool-keyring-secret.json"));
  EXPECT_EQ(device.run({"keyring", "init"}).status, 0);
}

// Another process in the middle of a ceremony holds the state directory's lock: init gives up
// within its bound with a sentence, makes nothing, and runs once the lock is free.
TEST(SealCommand, InitGivesUpOnACeremonyHeldByAnotherProcess) {
  Device device;
  kelvo_test::HeldLock holder(device.state_dir());
  const auto held = device.run({"keyring", "init"});
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.out, "");
  EXPECT_EQ(held.err, error_line("another process is changing this device's pool keyring; try "
                                 "again when it has finished"));
  EXPECT_FALSE(fs::exists(device.state_dir() / "pool-keyring.json"));
  holder.release();
  EXPECT_EQ(device.run({"keyring", "init"}).status, 0);
}

TEST(SealCommand, EscrowCeremonyWritesDigestsOnlyAndKeepsAnExistingRecord) {
  Device device;
  const auto done =
      device.run({"keyring", "init", "--custody", "org-escrow", "--confirm", "org-escrow"});
  ASSERT_EQ(done.status, 0) << done.err;
  const auto printed = boost::json::parse(done.out).as_object();
  EXPECT_FALSE(printed.contains("recoveryCodes"));
  EXPECT_EQ(printed.at("escrowRecordWritten"), true);
  EXPECT_EQ(printed.at("escrow"), "org-escrow");
  EXPECT_EQ(printed.at("custody"), "development-file-0600-only");
  const auto& assignments = printed.at("assignments").as_array();
  ASSERT_EQ(assignments.size(), 2u);
  EXPECT_EQ(assignments[0].at("holder"), "organization-custodian");
  EXPECT_EQ(assignments[0].at("recoveryCodes").as_array().size(), 2u);
  EXPECT_EQ(assignments[1].at("holder"), "device-holder");
  const std::string code3(assignments[1].at("recoveryCodes").as_array()[0].as_string());

  const fs::path record_path = device.state_dir() / "keyring-escrow-record.json";
  EXPECT_EQ(printed.at("escrowRecordPath").as_string(), record_path.string());
  const std::string record = slurp(record_path);
  EXPECT_TRUE(record.starts_with("{\n  \"assignments\": [\n")) << record;
  EXPECT_FALSE(record.ends_with("\n"));
  EXPECT_EQ(record.find(code3), std::string::npos);
  EXPECT_NE(record.find(kelvo_agent_core::seal::sha256_hex(code3)), std::string::npos);
  const auto parsed = boost::json::parse(record).as_object();
  EXPECT_EQ(parsed.at("schemaVersion"), "kelvo.keyring-escrow-record/1");
  EXPECT_EQ(parsed.at("keyringReference"), printed.at("keyringReference"));
  EXPECT_EQ(boost::json::parse(device.run({"keyring", "status"}).out).at("escrowRecord"),
            "present");
  fs::remove(record_path);
  EXPECT_EQ(boost::json::parse(device.run({"keyring", "status"}).out).at("escrowRecord"), "absent");

  Device prior;
  const fs::path old_record = prior.state_dir() / "keyring-escrow-record.json";
  { std::ofstream(old_record) << "old"; }
  const auto ceremony =
      prior.run({"keyring", "init", "--custody", "org-escrow", "--confirm", "org-escrow"});
  ASSERT_EQ(ceremony.status, 0);
  EXPECT_EQ(boost::json::parse(ceremony.out).at("escrowRecordWritten"), false);
  EXPECT_EQ(slurp(old_record), "old");
  EXPECT_TRUE(fs::exists(prior.state_dir() / "pool-keyring.json"));
}

}  // namespace
