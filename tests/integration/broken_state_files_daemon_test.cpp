// `run` against each state file broken in each way a crash, a careless owner or another local
// program leaves it: the daemon refuses it with words that name the file, and leaves it on disk
// exactly as it found it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "agent/agents/agents.hpp"
#include "agent/agents/telegram_bridge.hpp"
#include "agent/app_operations/app_operation_persistence.hpp"
#include "agent/app_operations/app_operations.hpp"
#include "owner_node_fixture.hpp"
#include "support/daemon_events.hpp"
#include "support/fixture.hpp"
#include "support/slurp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvo_test::Node;
using kelvo_test::RunningProcess;

struct StateFile {
  std::string name;
  fs::path (*where)(const Node&);
  // The words a refusal names the file with: its path, or the name the fixed sentences of the
  // hub CA's checks give it.
  std::string (*named)(const fs::path&);
  // The private-file rule holds for it: owner, mode and a single link are checked. The agent
  // and bridge registries are read without those checks.
  bool private_rule = true;
};

std::string by_path(const fs::path& path) { return path.string() + ": "; }
std::string in_policy_event(const fs::path& path) {
  return R"("error":")" + path.string() + ": ";
}
std::string as_ca_bundle(const fs::path&) { return "TLS CA "; }

void write_membership(const fs::path& path) {
  std::ofstream(path) << R"({"schemaVersion":"kelvo.membership/1","citizenship":"home",)"
                         R"("hubOrigin":"x","joinedAt":"2026-12-01T00:00:00Z"})";
  ::chmod(path.c_str(), 0600);
}

// A file of the node's with `text`, mode 0600, in a directory of its own (0700) when it has one.
fs::path placed(const fs::path& path, std::string_view text) {
  if (!fs::exists(path.parent_path())) {
    fs::create_directory(path.parent_path());
    fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  }
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0600);
  return path;
}

// An app-operation journal as the agent first writes it: no tokens, no operations.
fs::path app_journal(const Node& node) {
  namespace ops = kelvo_agent::app_operations;
  const auto directory = node.state_dir / "app-operations";
  ops::Journal journal;
  journal.node_id = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
  const auto bytes = ops::encode_journal(journal);
  kelvo_agent::app_operation_persistence::CustodyPersistence store(directory);
  if (!bytes || !store.load_existing() ||
      store.initialize(*bytes) != kelvo_agent::app_operation_persistence::PersistenceOutcome::Written) {
    throw std::runtime_error("cannot write the app-operation journal");
  }
  return directory / "operations.json";
}

fs::path bridge_registry(const Node& node) {
  namespace bridge = kelvo_agent::telegram_bridge;
  bridge::TelegramBridgeRegistry registry;
  registry.schema_version = bridge::kRegistrySchema;
  registry.custody = "development-file-0600-only";
  registry.bot_name = "Helper";
  registry.token_digest = "0123456789ab";
  registry.consent = {"sha256:00", "2026-01-01T00:00:00Z"};
  registry.connected_at = "2026-01-01T00:00:00Z";
  if (!bridge::write_registry(node.state_dir, registry)) {
    throw std::runtime_error("cannot write the bridge registry");
  }
  return node.state_dir / "bridges" / "telegram.json";
}

const std::vector<StateFile>& state_files() {
  static const std::vector<StateFile> files = {
      {"identity", [](const Node& node) { return node.state_path; }, by_path},
      {"policy", [](const Node& node) { return node.policy_path; }, in_policy_event},
      {"membership",
       [](const Node& node) {
         const auto path = node.state_dir / "membership.json";
         if (!fs::exists(path)) write_membership(path);
         return path;
       },
       by_path},
      {"hub CA", [](const Node& node) { return node.ca_path; }, as_ca_bundle},
      {"work journal",
       [](const Node& node) {
         return placed(node.state_dir / "journal.json",
                       kelvo_test::fixture_text("journal/native_ready_to_submit.json"));
       },
       by_path},
      {"app operations", app_journal, by_path},
      {"app tokens",
       [](const Node& node) {
         return placed(node.state_dir / "app-tokens.json",
                       R"({"schemaVersion":"kelvo.app-tokens/1","tokens":[]})");
       },
       by_path},
      {"app-token pepper",
       [](const Node& node) {
         return placed(node.state_dir / "app-token-pepper", std::string(64, 'a') + "\n");
       },
       by_path},
      {"agent registry",
       [](const Node& node) {
         if (!kelvo_agent::agents::write_registry(node.state_dir, {})) {
           throw std::runtime_error("cannot write the agent registry");
         }
         return node.state_dir / "agents" / "registry.json";
       },
       by_path, false},
      {"bridge registry", bridge_registry, by_path, false},
  };
  return files;
}

struct Damage {
  std::string name;
  void (*apply)(const fs::path&);
  // Harmless but for the private-file rule's owner, mode and link checks.
  bool breaks_private_rule_only = false;
};

void replace_bytes(const fs::path& path, const std::string& bytes) {
  const auto mode = fs::status(path).permissions();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, mode, fs::perm_options::replace);
}

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"half",
       [](const fs::path& path) {
         const auto bytes = kelvo_test::slurp(path);
         replace_bytes(path, bytes.substr(0, bytes.size() / 2));
       }},
      {"garbage", [](const fs::path& path) { replace_bytes(path, "\x01\xfe{garbage"); }},
      {"empty", [](const fs::path& path) { replace_bytes(path, ""); }},
      {"symlink",
       [](const fs::path& path) {
         const auto moved = fs::path(path.string() + ".real");
         fs::rename(path, moved);
         fs::create_symlink(moved, path);
       }},
      {"0666", [](const fs::path& path) { ::chmod(path.c_str(), 0666); }, true},
      {"foreign owner", [](const fs::path& path) { (void)!::chown(path.c_str(), 65534, 65534); },
       true},
      {"hard link",
       [](const fs::path& path) { fs::create_hard_link(path, path.string() + ".second"); }, true},
      {"fifo",
       [](const fs::path& path) {
         fs::remove(path);
         ::mkfifo(path.c_str(), 0600);
       }},
  };
  return all;
}

// What can be seen of the file without following a link or opening a FIFO.
std::string on_disk(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "absent";
  std::string seen = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " " +
                     std::to_string(info.st_nlink) + " " + std::to_string(info.st_ino);
  if (S_ISREG(info.st_mode)) seen += " " + kelvo_test::slurp(path);
  if (S_ISLNK(info.st_mode)) seen += " -> " + fs::read_symlink(path).string();
  return seen;
}

void PrintTo(const StateFile& file, std::ostream* out) { *out << file.name; }

class BrokenStateFile : public ::testing::TestWithParam<StateFile> {};

TEST_P(BrokenStateFile, IsRefusedByNameAndLeftAsItWas) {
  const auto& file = GetParam();
  for (const auto& damage : damages()) {
    if (damage.breaks_private_rule_only && !file.private_rule) continue;
    Node node;
    const auto path = file.where(node);
    damage.apply(path);
    const auto before = on_disk(path);
    RunningProcess agent("/bin/sh",
                         {"/bin/sh", "-c", "exec '" + kelvo_test::kAgent.string() + "' run 2>&1"},
                         node.env());
    EXPECT_TRUE(kelvo_test::said_within(agent, file.named(path), 20s)) << file.name << ", " << damage.name << ":\n"
                                                    << agent.transcript();
    agent.signal(SIGTERM);
    agent.wait(20s);
    EXPECT_EQ(on_disk(path), before) << file.name << ", " << damage.name;
  }
}

std::string case_name(const ::testing::TestParamInfo<StateFile>& param) {
  std::string name;
  for (const char c : param.param.name) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EachFile, BrokenStateFile, ::testing::ValuesIn(state_files()), case_name);

}  // namespace
