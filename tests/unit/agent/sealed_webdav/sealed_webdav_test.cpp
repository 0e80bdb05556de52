#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/blocking_seen.hpp"
#include "support/io_thread.hpp"
#include "support/text.hpp"
#include "support/trickled_body.hpp"
#include "unit/agent/sealed_webdav/sealed_door_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace sa = kelvo_agent::sealed_access;
namespace sw = kelvo_agent::sealed_webdav;
using kelvo_support::Uuid;
using kelvo_test::bearer;
using kelvo_test::catalog_entry_json;
using kelvo_test::catalog_json;
using kelvo_test::Reply;
using kelvo_test::RunningDoor;

using kelvo_test::kReportId;
constexpr std::string_view kAmpId = "00000000-0000-4000-8000-000000000002";
constexpr std::string_view kHugeId = "00000000-0000-4000-8000-000000000003";
constexpr std::string_view kMegaId = "00000000-0000-4000-8000-000000000004";
// Larger than any send buffer loopback TCP grows to (4 MiB here) plus the reader's window, so
// the door is still writing when the grant is withdrawn.
constexpr std::uint64_t kMegaSize = 12U << 20U;

std::string door_catalog() {
  return catalog_json({catalog_entry_json(kelvo_test::kDoorPool, kReportId, "report.pdf", 5),
                       catalog_entry_json(kelvo_test::kDoorPool, kAmpId, "a&b's", 3),
                       catalog_entry_json(kelvo_test::kDoorPool, kHugeId, "huge.bin", 16777217),
                       catalog_entry_json(kelvo_test::kDoorPool, kMegaId, "mega.bin", kMegaSize),
                       catalog_entry_json(kelvo_test::kOtherPool, kReportId, "elsewhere", 1)});
}

std::string request(std::string_view method, std::string_view target, std::string_view auth,
                    std::string_view more = "") {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n";
  if (!auth.empty()) text += "Authorization: " + std::string(auth) + "\r\n";
  return text + std::string(more) + "\r\n";
}

using kelvo_test::file_text;

TEST(SealedWebdavDoor, FollowsTheSwitchWithItsDiscoveryFileAndRecoversFromAnUnwritableDirectory) {
  // Left over from an earlier run: gone at the first pass of a switched-off door.
  RunningDoor door({}, RunningDoor::fast_limits(), "stale");
  const auto discovery = door.door_dir / "sealed-webdav.json";
  EXPECT_TRUE(RunningDoor::eventually([&] { return !fs::exists(discovery); }));
  EXPECT_EQ(door.access().port.load(), 0);

  ASSERT_TRUE(door.access().set_enabled(true));
  const auto port = door.up();
  ASSERT_NE(port, 0);
  EXPECT_EQ(file_text(discovery), R"({"host":"127.0.0.1","path":"/","port":)" +
                                      std::to_string(port) +
                                      R"(,"schemaVersion":"kelvo.sealed-webdav-discovery/1"})"
                                      "\n");
  struct stat info {};
  ASSERT_EQ(::stat(discovery.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  EXPECT_EQ(door.ask(request("OPTIONS", "/", "")).status, 401);
  EXPECT_EQ(door.access().view(*door.state).at("connectionUrl"),
            boost::json::value("http://127.0.0.1:" + std::to_string(port) + "/"));

  ASSERT_TRUE(door.access().set_enabled(false));
  EXPECT_TRUE(RunningDoor::eventually(
      [&] { return door.access().port.load() == 0 && !fs::exists(discovery); }));
  // The accept task ends by itself soon after; it is not awaited.
  EXPECT_TRUE(RunningDoor::eventually(
      [&] { return kelvo_test::exchange_raw(port, request("OPTIONS", "/", "")) == "<refused>"; }));

  // Even root cannot rename the discovery file over a directory.
  fs::create_directory(discovery);
  ASSERT_TRUE(door.access().set_enabled(true));
  EXPECT_TRUE(RunningDoor::eventually([&] {
    return door.access().view(*door.state).at("error") == "storage_discovery_unavailable";
  }));
  EXPECT_EQ(door.access().port.load(), 0);
  EXPECT_EQ(door.access().view(*door.state).at("connectionUrl"), nullptr);
  fs::remove(discovery);
  EXPECT_NE(door.up(), 0);
  EXPECT_EQ(door.access().view(*door.state).at("error"), nullptr);
  EXPECT_TRUE(fs::exists(discovery));

  door.halt();
  EXPECT_TRUE(RunningDoor::eventually([&] { return door.ended.load(); }));
  EXPECT_EQ(door.access().port.load(), 0);
  EXPECT_FALSE(fs::exists(discovery));
}

// Only a failed start is retried on the tick: a door that is off or up waits for the switch, so
// with a tick far longer than the test every change still takes effect at once.
TEST(SealedWebdavDoor, FollowsTheSwitchAtOnceWithoutWaitingForTheTick) {
  auto limits = RunningDoor::fast_limits();
  limits.tick = std::chrono::minutes(10);
  RunningDoor door({}, limits);
  const auto discovery = door.door_dir / "sealed-webdav.json";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(door.access().set_enabled(true));
    EXPECT_TRUE(RunningDoor::eventually([&] { return door.access().port.load() != 0; })) << round;
    EXPECT_TRUE(fs::exists(discovery)) << round;
    ASSERT_TRUE(door.access().set_enabled(false));
    EXPECT_TRUE(RunningDoor::eventually(
        [&] { return door.access().port.load() == 0 && !fs::exists(discovery); }))
        << round;
  }
  door.halt();
  EXPECT_TRUE(RunningDoor::eventually([&] { return door.ended.load(); }));
}

TEST(SealedWebdavDoor, AnswersEveryRefusalWithItsStatusAndHeaders) {
  RunningDoor door(kelvo_test::Files{{"sealed-webdav-catalog.json", door_catalog()}});
  const auto both = door.granted(true, true);
  const auto reader = door.granted(true, false);
  const auto writer = door.granted(false, true);
  const auto auth = bearer(both);
  const std::string full = "OPTIONS, PROPFIND, GET, HEAD, PUT";
  struct Case {
    std::string name, request;
    int status;
    std::map<std::string, std::string> headers;  // "" means the header must be absent
  };
  const std::string challenge = R"(Basic realm="Sealed files")";
  const std::vector<Case> cases = {
      {"HTTP/2.0", "GET /report.pdf HTTP/2.0\r\n\r\n", 400, {{"Allow", ""}}},
      {"two spaces", "GET  /report.pdf HTTP/1.1\r\n\r\n", 400, {}},
      {"header without colon", request("GET", "/report.pdf", auth, "Broken\r\n"), 400, {}},
      {"two authorizations", request("GET", "/report.pdf", auth, "Authorization: x\r\n"), 400, {}},
      {"bad length", request("PUT", "/n", auth, "Content-Length: 1x\r\n"), 400, {}},
      {"two lengths",
       request("PUT", "/n", auth, "Content-Length: 1\r\nContent-Length: 1\r\n"),
       400,
       {}},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(8192 - 19, 'a'), 431, {}},
      {"expect other", request("GET", "/report.pdf", auth, "Expect: 200-ok\r\n"), 417, {}},
      {"transfer encoding", request("PUT", "/n", auth, "Transfer-Encoding: chunked\r\n"), 501, {}},
      {"query", request("GET", "/report.pdf?x=1", auth), 400, {}},
      {"encoded slash", request("GET", "/a%2fb", auth), 400, {}},
      {"bad escape", request("GET", "/a%2", auth), 400, {}},
      {"reserved name", request("GET", "/con.txt", auth), 400, {}},
      {"inner slash", request("GET", "/a/b", auth), 400, {}},
      {"no credential",
       request("GET", "/report.pdf", ""),
       401,
       {{"WWW-Authenticate", challenge}, {"Content-Length", "0"}}},
      {"lower-case scheme",
       request("GET", "/report.pdf", "bearer " + both.text),
       401,
       {{"WWW-Authenticate", challenge}}},
      {"unknown token",
       request("GET", "/report.pdf", "Bearer nope"),
       401,
       {{"WWW-Authenticate", challenge}}},
      {"write grant reads", request("GET", "/report.pdf", bearer(writer)), 403, {{"Allow", ""}}},
      {"read grant puts", request("PUT", "/n", bearer(reader), "Content-Length: 1\r\n"), 403, {}},
      {"GET of the root", request("GET", "/", auth), 405, {{"Allow", "OPTIONS, PROPFIND"}}},
      {"PUT of the root", request("PUT", "/", auth, "Content-Length: 1\r\n"), 405, {{"Allow", ""}}},
      {"lower-case method", request("get", "/report.pdf", auth), 405, {{"Allow", full}}},
      {"DELETE", request("DELETE", "/report.pdf", auth), 405, {{"Allow", full}}},
      {"depth infinity",
       request("PROPFIND", "/", auth, "Depth: infinity\r\n"),
       400,
       {{"Allow", full}}},
      {"large propfind body",
       request("PROPFIND", "/", auth, "Content-Length: 4097\r\n"),
       400,
       {{"Allow", full}}},
      {"doctype",
       request("PROPFIND", "/", auth, "Content-Length: 20\r\n") + "<!DocType x><a/>xxxx",
       400,
       {{"Allow", full}}},
      {"propfind of a missing file", request("PROPFIND", "/missing", auth), 404, {{"Allow", full}}},
      {"get of a missing file", request("GET", "/missing", auth), 404, {{"Allow", ""}}},
      {"get over 16 MiB", request("GET", "/huge.bin", auth), 413, {{"Allow", full}}},
      {"put of nothing", request("PUT", "/n", auth), 411, {{"Allow", full}}},
      {"put over 16 MiB",
       request("PUT", "/n", auth, "Content-Length: 16777217\r\n"),
       413,
       {{"Allow", full}}},
      {"put of an existing name",
       request("PUT", "/report.pdf", auth, "Content-Length: 1\r\nExpect: 100-Continue\r\n"),
       409,
       {{"Allow", full}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = door.ask(c.request);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(reply.head.contains("100 Continue"));
    for (const auto& [name, value] : c.headers) {
      const auto found = reply.headers.find(name);
      if (value.empty()) {
        EXPECT_EQ(found, reply.headers.end()) << name;
      } else {
        ASSERT_NE(found, reply.headers.end()) << name;
        EXPECT_EQ(found->second, value);
      }
    }
    EXPECT_EQ(reply.headers["Connection"], "close");
    EXPECT_EQ(reply.headers["Cache-Control"], "no-store");
  }
}

TEST(SealedWebdavDoor, ListsFetchesAndStoresThroughTheDaemonQueue) {
  RunningDoor door(kelvo_test::Files{{"sealed-webdav-catalog.json", door_catalog()}});
  kelvo_test::QueueConsumer consumer(door.access());
  consumer.store(*Uuid::parse(kReportId), "hello");
  const auto both = door.granted(true, true);
  const auto reader = door.granted(true, false);
  const auto auth = bearer(both);

  auto options = door.ask(request("OPTIONS", "/", kelvo_test::basic("user:" + reader.text)));
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.headers["DAV"], "1");
  EXPECT_EQ(options.headers["Allow"], "OPTIONS, PROPFIND, GET, HEAD");
  EXPECT_EQ(door.ask(request("OPTIONS", "/", auth)).headers["Allow"],
            "OPTIONS, PROPFIND, GET, HEAD, PUT");

  const std::string opening =
      R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
  const std::string root = sw::prop_response(nullptr);
  auto only_root = door.ask(request("PROPFIND", "/", auth, "Depth: 0\r\n"));
  EXPECT_EQ(only_root.status, 207);
  EXPECT_EQ(only_root.headers["Content-Type"], "application/xml; charset=utf-8");
  EXPECT_EQ(only_root.body, opening + root + "</D:multistatus>");
  auto listing = door.ask(request("PROPFIND", "/", auth));
  EXPECT_TRUE(listing.body.contains(
      "<D:href>/a%26b%27s</D:href><D:propstat><D:prop><D:resourcetype/><D:displayname>"
      "a&amp;b&apos;s</D:displayname><D:getcontentlength>3</D:getcontentlength><D:getetag>\"" +
      std::string(kAmpId) + "\"</D:getetag>"));
  EXPECT_FALSE(listing.body.contains("elsewhere"));
  EXPECT_EQ(listing.body, door.ask(request("PROPFIND", "/", auth, "Depth: 1\r\n")).body);

  auto head = door.ask(request("HEAD", "/report.pdf", auth));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["Content-Length"], "5");
  EXPECT_EQ(head.body, "");
  auto got = door.ask(request("GET", "/report.pdf", auth));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");
  EXPECT_FALSE(got.headers.contains("ETag"));

  const auto put = kelvo_test::exchange_raw(
      door.up(),
      request("PUT", "/new%20file.txt", auth, "Content-Length: 6\r\nExpect: 100-continue\r\n") +
          "sixsix");
  EXPECT_TRUE(put.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created")) << put;
  const auto stored = consumer.files();
  ASSERT_EQ(stored.size(), 2U);
  auto listed = door.ask(request("PROPFIND", "/new%20file.txt", auth));
  EXPECT_EQ(listed.status, 207);
  for (const auto& [id, bytes] : stored) {
    if (bytes != "sixsix") continue;
    EXPECT_TRUE(put.contains("ETag: \"" + id.to_string() + "\"\r\n"));
    EXPECT_TRUE(listed.body.contains("<D:getetag>\"" + id.to_string() + "\"</D:getetag>"));
  }
  EXPECT_TRUE(put.contains("Location: /new%20file.txt\r\n"));
  EXPECT_EQ(door.ask(request("GET", "/new%20file.txt", auth)).body, "sixsix");
  // A second store of the same name is refused before the body is read.
  EXPECT_EQ(door.ask(request("PUT", "/new%20file.txt", auth, "Content-Length: 1\r\n")).status, 409);
  EXPECT_EQ(consumer.puts.load(), 1);
}

// The door's io threads are marked as the daemon's are: the discovery file's write and removal,
// the pepper's read of each request's credential and the catalogue's write after a store all go
// to the door's file pool, and none of them to a thread that serves connections.
TEST(SealedWebdavDoor, ItsIoThreadsLeaveEveryFileToThePool) {
  const kelvo_test::BlockingSeen seen;
  {
    RunningDoor door(kelvo_test::Files{{"sealed-webdav-catalog.json", door_catalog()}});
    kelvo_test::QueueConsumer consumer(door.access());
    std::promise<bool> marked;
    boost::asio::post(door.io, [&marked] { marked.set_value(kelvo_support::io_thread::marked()); });
    ASSERT_TRUE(marked.get_future().get());
    const auto writer = door.granted(true, true);
    const auto discovery = door.door_dir / "sealed-webdav.json";
    ASSERT_NE(door.up(), 0);
    ASSERT_TRUE(fs::exists(discovery));
    const auto put = kelvo_test::exchange_raw(
        door.up(), request("PUT", "/kept.txt", bearer(writer), "Content-Length: 4\r\n") + "kept");
    EXPECT_TRUE(put.starts_with("HTTP/1.1 201 Created")) << put;
    EXPECT_TRUE(file_text(door.dir.path() / "sealed-webdav-catalog.json").contains("kept.txt"));
    ASSERT_TRUE(door.access().set_enabled(false));
    EXPECT_TRUE(RunningDoor::eventually([&] { return !fs::exists(discovery); }));
    door.halt();
    EXPECT_TRUE(RunningDoor::eventually([&] { return door.ended.load(); }));
  }
  const auto on_io = seen.on_io();
  const auto elsewhere = seen.elsewhere();
  EXPECT_TRUE(on_io.empty()) << on_io.front();
  for (const std::string_view what : {"private file write", "file read", "file removal"}) {
    EXPECT_NE(std::ranges::find(elsewhere, what), elsewhere.end()) << what;
  }
}

TEST(SealedWebdavDoor, ListingOverFourMebibytesIsRefusedWhileOneFileStillLists) {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < 2048; ++i) {
    const auto prefix = "n" + std::to_string(i);
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
    entries.push_back(catalog_entry_json(kelvo_test::kDoorPool, id,
                                         prefix + std::string(255 - prefix.size(), '&'), 1));
  }
  RunningDoor door(kelvo_test::Files{{"sealed-webdav-catalog.json", catalog_json(entries)}});
  const auto auth = bearer(door.granted(true, false));
  auto refused = door.ask(request("PROPFIND", "/", auth));
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.headers["Allow"], "OPTIONS, PROPFIND, GET, HEAD, PUT");
  EXPECT_EQ(door.ask(request("PROPFIND", "/", auth, "Depth: 0\r\n")).status, 207);
  EXPECT_EQ(
      door.ask(request("PROPFIND", "/n7" + sw::encoded_name(std::string(253, '&')), auth)).status,
      207);
}

TEST(SealedWebdavDoor, CredentialForms) {
  const std::string b256(256, 'b');
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"Bearer " + b256, b256},
      {"Bearer " + b256 + "b", std::nullopt},
      {"Bearer ", std::nullopt},
      {"bearer tok", std::nullopt},
      {kelvo_test::basic("user:tok"), "tok"},
      {kelvo_test::basic(":tok"), "tok"},
      {kelvo_test::basic("user:"), std::nullopt},
      {kelvo_test::basic("user:a:b:c"), "a:b:c"},
      {kelvo_test::basic("notoken"), std::nullopt},
      {"Basic dXNlcjp0b2s", std::nullopt},  // "user:tok" without its padding
      {"Basic ", std::nullopt},
  };
  for (const auto& [header, token] : cases) {
    EXPECT_EQ(sw::credential(header), token) << header.value_or("<none>");
  }
  EXPECT_EQ(kelvo_test::basic("user:tok"), "Basic dXNlcjp0b2s=");
}

TEST(SealedWebdavDoor, BoundsConnectionsAndWaits) {
  auto limits = RunningDoor::fast_limits();
  limits.connection = std::chrono::milliseconds(1500);
  limits.answer_wait = std::chrono::milliseconds(800);
  RunningDoor door(kelvo_test::Files{{"sealed-webdav-catalog.json", door_catalog()}}, limits);
  kelvo_test::QueueConsumer consumer(door.access());
  consumer.store(*Uuid::parse(kReportId), "hello");
  consumer.store(*Uuid::parse(kMegaId), std::string(kMegaSize, 'm'));
  const auto token = door.granted(true, true);
  const auto port = door.up();
  const auto auth = bearer(token);

  // Four idle connections hold every permit; a fifth is closed without a byte.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(kelvo_test::door_connect(port));
  kelvo_test::send_text(idle[0], "G");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kelvo_test::exchange_raw(port, request("OPTIONS", "/", auth)), "");
  // A head that trickles in is cut at the connection limit without an answer.
  for (int i = 0; i < 4; ++i) kelvo_test::send_text(idle[0], "E");
  EXPECT_EQ(kelvo_test::read_to_end(idle[0], std::chrono::seconds(5)), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
  for (const int fd : idle) ::close(fd);
  EXPECT_TRUE(RunningDoor::eventually(
      [&] { return door.ask(request("OPTIONS", "/", auth)).status == 200; }));

  // With two requests waiting, a third is refused at once.
  consumer.hold = true;
  std::vector<int> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(kelvo_test::door_connect(port));
    kelvo_test::send_text(waiting.back(), request("GET", "/report.pdf", auth));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto third_started = std::chrono::steady_clock::now();
  EXPECT_EQ(door.ask(request("GET", "/report.pdf", auth)).status, 503);
  EXPECT_LT(std::chrono::steady_clock::now() - third_started, std::chrono::milliseconds(500));
  // Unanswered waits end at their limit with 503.
  for (const int fd : waiting) {
    EXPECT_EQ(kelvo_test::parse_reply(kelvo_test::read_to_end(fd)).status, 503);
    ::close(fd);
  }
  while (door.access().take_request()) {
  }
  // A byte sent during the wait ends it at once.
  const int late = kelvo_test::door_connect(port);
  kelvo_test::send_text(late, request("GET", "/report.pdf", auth));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto byte_started = std::chrono::steady_clock::now();
  kelvo_test::send_text(late, "x");
  EXPECT_EQ(kelvo_test::parse_reply(kelvo_test::read_to_end(late)).status, 503);
  EXPECT_LT(std::chrono::steady_clock::now() - byte_started, std::chrono::milliseconds(500));
  ::close(late);
  while (door.access().take_request()) {
  }
  consumer.hold = false;
  // The door counts a wait until it has seen its connection end; a read answered again shows
  // the refused waits are all gone.
  EXPECT_TRUE(RunningDoor::eventually(
      [&] { return door.ask(request("GET", "/report.pdf", auth)).status == 200; }));
}

// Withdrawing the read grant mid-transfer stops the body at a chunk boundary.
TEST(SealedWebdavDoor, StopsARevokedTransferAtAChunkBoundary) {
  RunningDoor door(kelvo_test::Files{{"sealed-webdav-catalog.json", door_catalog()}});
  kelvo_test::QueueConsumer consumer(door.access());
  consumer.store(*Uuid::parse(kMegaId), std::string(kMegaSize, 'm'));
  const auto token = door.granted(true, true);
  const auto port = door.up();
  const auto auth = bearer(token);
  const int fd = kelvo_test::door_connect(port, 4096);
  kelvo_test::send_text(fd, request("GET", "/mega.bin", auth));
  std::string received;
  while (received.find("\r\n\r\n") == std::string::npos || received.size() < 70000) {
    char chunk[4096];
    const auto count = ::recv(fd, chunk, sizeof chunk, 0);
    if (count <= 0) break;
    received.append(chunk, static_cast<std::size_t>(count));
  }
  ASSERT_TRUE(door.access().set_grant(door.state->apps(), token.id, false, true));
  received += kelvo_test::read_to_end(fd);
  ::close(fd);
  const auto reply = kelvo_test::parse_reply(received);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("Content-Length"), std::to_string(kMegaSize));
  EXPECT_LT(reply.body.size(), kMegaSize);
  EXPECT_EQ(reply.body.size() % 8192, 0U);
}

// A body still coming when the daemon stops is answered 503 at once, with the door's allow
// header, and nothing is stored or listed from it.
TEST(SealedWebdavDoor, AStopWhileABodyIsStillComingAnswers503AndStoresNothing) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a store", "PUT", "/trickled.bin", std::string(40'000, 't')},
      {"a listing", "PROPFIND", "/", std::string(4'000, ' ')},
  };
  for (const auto& asked : cases) {
    SCOPED_TRACE(asked.name);
    RunningDoor door(kelvo_test::Files{{"sealed-webdav-catalog.json", door_catalog()}});
    kelvo_test::QueueConsumer consumer(door.access());
    const auto writer = door.granted(true, true);
    const auto head = request(asked.method, asked.target, bearer(writer),
                              "Content-Length: " + std::to_string(asked.body.size()) + "\r\n");
    const auto trickled = kelvo_test::trickle_through_stop(door.up(), head, asked.body, 1'000,
                                                           [&door] { door.halt(); });
    EXPECT_TRUE(trickled.answer.starts_with("HTTP/1.1 503 ")) << trickled.answer;
    EXPECT_TRUE(trickled.answer.contains("Allow: OPTIONS, PROPFIND, GET, HEAD, PUT\r\n"))
        << trickled.answer;
    EXPECT_FALSE(trickled.body_whole) << "the door read the body to its end";
    EXPECT_TRUE(trickled.after_stop);
    EXPECT_EQ(consumer.puts.load(), 0);
    EXPECT_FALSE(file_text(door.dir.path() / "sealed-webdav-catalog.json").contains("trickled"));
  }
}

}  // namespace
