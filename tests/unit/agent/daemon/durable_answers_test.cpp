// Each writer whose directory is not synced by its own rules, with that directory's sync made to
// fail after the rename: the new file is in place, so the caller's memory and its answer must go
// with it, never report the write as failed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <functional>
#include <string>
#include <vector>

#include "agent/doors/doors.hpp"
#include "agent/lanes/halt.hpp"
#include "agent/lanes/halt_modes.hpp"
#include "agent/lanes/package_update.hpp"
#include "agent/membership/legal.hpp"
#include "support/private_file.hpp"
#include "support/temp_dir.hpp"
#include "support/text.hpp"
#include "unit/agent/sealed_webdav/sealed_door_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace daemon = kelvo_agent::daemon;
namespace halt = kelvo_agent::halt;
namespace legal = kelvo_agent::legal;
namespace pu = kelvo_agent::package_update;
using kelvo_support::private_file::testing::DirectorySyncFault;

// Fails the sync of `directory` alone, after every rename into it, and counts the failures.
struct FailingDirectory {
  explicit FailingDirectory(const fs::path& directory)
      : fault([this, wanted = identity(directory)](int fd) {
          struct stat info {};
          if (::fstat(fd, &info) != 0 || info.st_dev != wanted.st_dev ||
              info.st_ino != wanted.st_ino) {
            return 0;
          }
          ++failed;
          return EIO;
        }) {}

  static struct stat identity(const fs::path& directory) {
    struct stat info {};
    EXPECT_EQ(::stat(directory.c_str(), &info), 0) << directory;
    return info;
  }

  std::atomic<int> failed{0};
  DirectorySyncFault fault;
};

struct Events {
  std::vector<std::string> names;
  kelvo_agent::Emit sink() {
    return [this](std::string_view name, const bj::object&) { names.emplace_back(name); };
  }
};

bool accepts(std::uint16_t port) {
  const int fd = kelvo_test::door_connect(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bj::object json_file(const fs::path& path) {
  const auto text = kelvo_support::text::read_text_file(path, 1 << 20);
  if (!text) return {};
  return bj::parse(*text).as_object();
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  io.restart();
  return future.get();
}

void gateway_discovery() {
  kelvo_test::TempDir run_dir;
  Events events;
  std::vector<daemon::LoopbackListener> serving;
  std::vector<std::shared_ptr<daemon::DoorStop>> stops;
  daemon::AppGatewayRuntime gateway(daemon::AppGatewayOptions{
      .run_directory = run_dir.path(),
      .context = {},
      .serve =
          [&](daemon::LoopbackListener listener, daemon::AppGatewayContext,
              std::shared_ptr<daemon::DoorStop> stop) {
            serving.push_back(std::move(listener));
            stops.push_back(std::move(stop));
          },
      .emit = events.sink()});
  FailingDirectory failing(run_dir.path());
  gateway.reconcile({.wanted = true, .port_requested = false, .port = 0});
  EXPECT_GT(failing.failed.load(), 0);

  EXPECT_EQ(events.names, std::vector<std::string>{"app-gateway-bound"});
  ASSERT_TRUE(gateway.bound_port());
  const auto discovery = json_file(run_dir.path() / daemon::kDiscoveryFileName);
  ASSERT_TRUE(discovery.contains("port"));
  EXPECT_EQ(discovery.at("port").to_number<std::uint16_t>(), *gateway.bound_port());
  ASSERT_EQ(stops.size(), 1U);
  EXPECT_FALSE(stops[0]->stopping.load());
  EXPECT_TRUE(accepts(*gateway.bound_port()));

  gateway.reconcile({});
  EXPECT_FALSE(fs::exists(run_dir.path() / daemon::kDiscoveryFileName));
}

void webdav_discovery() {
  kelvo_test::RunningDoor door;
  FailingDirectory failing(door.door_dir);
  ASSERT_TRUE(door.access().set_enabled(true));
  const auto port = door.up();
  ASSERT_NE(port, 0);
  EXPECT_GT(failing.failed.load(), 0);

  const auto view = door.access().view(*door.state);
  EXPECT_EQ(view.at("error"), nullptr);
  EXPECT_EQ(view.at("connectionUrl"), bj::value("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(json_file(door.door_dir / "sealed-webdav.json").at("port").to_number<std::uint16_t>(),
            port);
  EXPECT_EQ(door.ask("OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n").status, 401);
  // The door's task asks the fault too; it ends before the fault goes.
  door.halt();
  EXPECT_TRUE(kelvo_test::RunningDoor::eventually([&] { return door.ended.load(); }));
}

void sealed_access_grant() {
  kelvo_test::DoorState bed;
  const auto token = bed.token();
  auto& access = bed.access();
  ASSERT_TRUE(access.set_enabled(true));
  FailingDirectory failing(bed.dir.path());
  const auto before = access.generation.load();
  const auto granted = access.set_grant(bed.state->apps(), token.id, true, false);
  EXPECT_GT(failing.failed.load(), 0);

  ASSERT_TRUE(granted) << granted.error();
  const auto on_disk = json_file(bed.dir.path() / "sealed-webdav-access.json");
  ASSERT_TRUE(on_disk.contains("grants"));
  ASSERT_EQ(on_disk.at("grants").as_array().size(), 1U);
  EXPECT_EQ(on_disk.at("grants").as_array()[0].at("tokenId"), bj::value(token.id.to_string()));
  const auto shown = access.view(*bed.state).at("grants").as_array();
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0].at("tokenId"), bj::value(token.id.to_string()));
  EXPECT_EQ(access.generation.load(), before + 1);
  EXPECT_TRUE(access.allowed_at(*bed.state, token.id, false, access.generation.load()));
}

void halt_state() {
  kelvo_test::TempDir dir;
  boost::asio::io_context io;
  Events events;
  halt::HaltHooks hooks;
  hooks.emit = [&events](std::string_view name, const bj::object& fields) {
    events.sink()(name, fields);
  };
  auto document = halt::parse_halt_document(
      R"({"schemaVersion":"kelvo.halt/1","sequence":4,"issuedAt":"2026-12-01T00:00:00Z",)"
      R"("halted":true,"reason":"a fault","match":{"versions":["0.1.49"],"platforms":["linux"]}})");
  ASSERT_TRUE(document) << document.error();
  hooks.lane = [&](std::optional<std::uint64_t>) -> halt::ReadLane {
    return [read = halt::LaneRead{*document, halt::Verdict::HaltsThisInstall}](
               const std::atomic<bool>&) -> std::expected<halt::LaneRead, halt::HaltReadError> {
      return read;
    };
  };
  halt::RunningHalt running(dir.path(), "0.1.49", hooks);
  kelvo_agent::StopSignal stop;
  FailingDirectory failing(dir.path());
  auto step = run(io, running.step(1, stop));
  EXPECT_GT(failing.failed.load(), 0);

  const auto* now = std::get_if<halt::RunningHalt::HaltNow>(&step);
  ASSERT_NE(now, nullptr);
  EXPECT_TRUE(now->kept);
  EXPECT_TRUE(events.names.empty()) << events.names.front();
  const auto kept = halt::load_state(dir.path());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->sequence, 4U);
  EXPECT_TRUE((*kept)->halted);
}

void legal_acceptance() {
  kelvo_test::TempDir dir;
  const fs::path path = dir.path() / "config" / "legal-acceptance.json";
  const legal::LegalAcceptance record{std::string(legal::kRecordSchema),
                                      {"beta-1", "beta-1", "beta-1", std::nullopt},
                                      "2026-03-01T10:00:00Z",
                                      "0.1.49",
                                      legal::Surface::AgentCli,
                                      std::nullopt,
                                      {}};
  fs::create_directory(path.parent_path());
  fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  FailingDirectory failing(path.parent_path());
  const auto written = legal::write_record(path, record);
  EXPECT_GT(failing.failed.load(), 0);

  ASSERT_TRUE(written) << written.error();
  const auto read = legal::read_record(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, record);
}

void package_update_state() {
  kelvo_test::TempDir dir;
  Events events;
  pu::ServiceOptions options;
  options.emit = [&events](std::string_view name, const bj::object& fields) {
    events.sink()(name, fields);
  };
  auto service = pu::PackageUpdateService::start(dir.path(), kelvo_agent::Citizenship::Home,
                                                 std::move(options));
  events.names.clear();
  fs::create_directory(dir.path() / "package-update");
  fs::permissions(dir.path() / "package-update", fs::perms::owner_all, fs::perm_options::replace);
  FailingDirectory failing(dir.path() / "package-update");
  service.record_outcome("installed", std::string("the owner installed it"));
  service.persist();
  EXPECT_GT(failing.failed.load(), 0);

  EXPECT_TRUE(events.names.empty()) << events.names.front();
  EXPECT_EQ(pu::load_record(dir.path()), service.record());
  ASSERT_TRUE(service.record().last_outcome);
  EXPECT_EQ(service.record().last_outcome->code, "installed");
}

TEST(DurableAnswers, AFailedDirectorySyncAfterTheRenameChangesNothingTheCallerSees) {
  struct Case {
    const char* name;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"gateway discovery file", gateway_discovery},
      {"WebDAV door discovery file", webdav_discovery},
      {"sealed access grant", sealed_access_grant},
      {"halt state", halt_state},
      {"legal acceptance", legal_acceptance},
      {"package-update state", package_update_state},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

}  // namespace
