// Real WebDAV clients from Debian against the door on a real listener: cadaver through .netrc
// (Basic), rclone's webdav backend (Bearer), and curl.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/run_process.hpp"
#include "support/text.hpp"
#include "unit/agent/sealed_webdav/sealed_door_client.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_support::Uuid;
using kelvo_test::catalog_entry_json;
using kelvo_test::catalog_json;
using kelvo_test::RunningDoor;

using kelvo_test::kReportId;
constexpr std::string_view kNotesId = "00000000-0000-4000-8000-000000000002";

kelvo_test::Files client_catalog() {
  return {
      {"sealed-webdav-catalog.json",
       catalog_json({catalog_entry_json(kelvo_test::kDoorPool, kReportId, "report.pdf", 5),
                     catalog_entry_json(kelvo_test::kDoorPool, kNotesId, "two words.txt", 11)})}};
}

std::map<std::string, std::string> client_env(const fs::path& home) {
  return {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C"}};
}

std::string url_of(RunningDoor& door) {
  return "http://127.0.0.1:" + std::to_string(door.up()) + "/";
}

TEST(SealedWebdavClients, CadaverListsGetsAndPutsWithBasicFromNetrc) {
  RunningDoor door(client_catalog());
  kelvo_test::QueueConsumer consumer(door.access());
  consumer.store(*Uuid::parse(kReportId), "hello");
  const auto token = door.granted(true, true);
  const auto home = door.dir.path() / "home";
  fs::create_directories(home);
  {
    std::ofstream(home / ".netrc")
        << "machine 127.0.0.1 login files password " << token.text << "\n";
  }
  fs::permissions(home / ".netrc", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  const auto local = home / "upload.txt";
  { std::ofstream(local) << "uploaded!"; }
  const auto fetched = home / "fetched.pdf";
  const std::string commands = "ls\nget report.pdf " + fetched.string() + "\nput " +
                               local.string() + " fresh.txt\nls\nquit\n";
  const auto run = kelvo_test::run_process("/usr/bin/cadaver", {"cadaver", url_of(door)},
                                           client_env(home), commands);
  SCOPED_TRACE(run.out + run.err);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(kelvo_support::text::read_text_file(fetched, 1 << 20), "hello");
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(report\.pdf +5 )")));
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(two words\.txt +11 )")));
  EXPECT_NE(run.out.find("two words.txt"), std::string::npos);
  // The second listing shows the stored file with its size.
  const auto second = run.out.rfind("Listing collection");
  ASSERT_NE(second, std::string::npos);
  EXPECT_TRUE(std::regex_search(run.out.substr(second), std::regex(R"(fresh\.txt +9 )")));
  EXPECT_EQ(consumer.puts.load(), 1);
  bool stored = false;
  for (const auto& [id, bytes] : consumer.files()) stored = stored || bytes == "uploaded!";
  EXPECT_TRUE(stored);
}

TEST(SealedWebdavClients, RcloneListsGetsAndPutsWithABearerToken) {
  RunningDoor door(client_catalog());
  kelvo_test::QueueConsumer consumer(door.access());
  consumer.store(*Uuid::parse(kReportId), "hello");
  const auto token = door.granted(true, true);
  const auto home = door.dir.path() / "home";
  fs::create_directories(home);
  const auto local = home / "upload.txt";
  { std::ofstream(local) << "uploaded by rclone"; }
  auto rclone = [&](std::vector<std::string> words) {
    std::vector<std::string> all = {"rclone",
                                    "--config",
                                    (home / "rclone.conf").string(),
                                    "--webdav-url",
                                    url_of(door),
                                    "--webdav-bearer-token",
                                    token.text,
                                    "--retries",
                                    "1",
                                    "--low-level-retries",
                                    "1"};
    all.insert(all.end(), words.begin(), words.end());
    return kelvo_test::run_process("/usr/bin/rclone", all, client_env(home));
  };
  const auto listed = rclone({"ls", ":webdav:"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("        5 report.pdf"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("       11 two words.txt"), std::string::npos) << listed.out;
  const auto got = rclone({"cat", ":webdav:report.pdf"});
  EXPECT_EQ(got.out, "hello") << got.err;
  const auto put = rclone({"copyto", local.string(), ":webdav:fresh.txt"});
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(consumer.puts.load(), 1) << put.err;
  const auto again = rclone({"ls", ":webdav:"});
  EXPECT_NE(again.out.find("       18 fresh.txt"), std::string::npos) << again.out;
}

TEST(SealedWebdavClients, ReadOnlyGrantOffersNoPutAndCurlSeesEachRefusal) {
  RunningDoor door(client_catalog());
  const auto reader = door.granted(true, false);
  const auto writer = door.granted(true, true);
  const auto home = door.dir.path() / "home";
  fs::create_directories(home);
  const auto big = home / "big.bin";
  { std::ofstream created(big); }
  fs::resize_file(big, 16777217);
  const auto url = url_of(door);
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<std::string> expected_lines;
  };
  const std::string read_auth = "Authorization: Bearer " + reader.text;
  const std::string write_auth = "Authorization: Bearer " + writer.text;
  const std::vector<Case> cases = {
      {"read-only OPTIONS",
       {"-X", "OPTIONS", "-H", read_auth, url},
       {"HTTP/1.1 200 OK", "Allow: OPTIONS, PROPFIND, GET, HEAD", "DAV: 1"}},
      {"read-only PUT",
       {"-X", "PUT", "-H", read_auth, "--data-binary", "x", url + "n.txt"},
       {"HTTP/1.1 403 Forbidden", "Content-Length: 0"}},
      {"no credential",
       {url + "report.pdf"},
       {"HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"Sealed files\""}},
      {"GET of the root",
       {"-H", read_auth, url},
       {"HTTP/1.1 405 Method Not Allowed", "Allow: OPTIONS, PROPFIND"}},
      {"MKCOL",
       {"-X", "MKCOL", "-H", write_auth, url + "dir"},
       {"HTTP/1.1 405 Method Not Allowed", "Allow: OPTIONS, PROPFIND, GET, HEAD, PUT"}},
      {"empty PUT",
       {"-X", "PUT", "-H", write_auth, "-H", "Content-Length: 0", url + "n.txt"},
       {"HTTP/1.1 411 Length Required", "Allow: OPTIONS, PROPFIND, GET, HEAD, PUT"}},
      {"PUT over 16 MiB",
       {"-H", write_auth, "-H", "Expect: 100-continue", "-T", big.string(), url + "n.txt"},
       {"HTTP/1.1 413 Payload Too Large", "Allow: OPTIONS, PROPFIND, GET, HEAD, PUT"}},
      {"Expect other",
       {"-H", write_auth, "-H", "Expect: later", url + "report.pdf"},
       {"HTTP/1.1 417 Expectation Failed"}},
      {"chunked",
       {"-H", write_auth, "-H", "Transfer-Encoding: chunked", "-T", "-", url + "n.txt"},
       {"HTTP/1.1 501 Not Implemented"}},
      {"Depth infinity",
       {"-X", "PROPFIND", "-H", write_auth, "-H", "Depth: infinity", url},
       {"HTTP/1.1 400 Bad Request", "Allow: OPTIONS, PROPFIND, GET, HEAD, PUT"}},
      {"DOCTYPE body",
       {"-X", "PROPFIND", "-H", write_auth, "--data-binary", "<!DOCTYPE a []><propfind/>", url},
       {"HTTP/1.1 400 Bad Request"}},
      {"long head",
       {"-H", "X-Fill: " + std::string(8200, 'f'), url},
       {"HTTP/1.1 431 Request Header Fields Too Large"}},
      {"HEAD",
       {"-I", "-H", read_auth, url + "two%20words.txt"},
       {"HTTP/1.1 200 OK", "Content-Length: 11", "Content-Type: application/octet-stream"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = {"curl", "-sS", "-i", "--max-time", "10"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const auto run = kelvo_test::run_process("/usr/bin/curl", words, client_env(home), "abc");
    for (const auto& line : c.expected_lines) {
      EXPECT_NE(run.out.find(line + "\r\n"), std::string::npos) << line << "\n" << run.out;
    }
  }
}

}  // namespace
