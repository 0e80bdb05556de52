#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_process.hpp"
#include "support/running_process.hpp"
#include "support/silent_socket.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

const fs::path kAgent = LUMAVESTE_AGENT_PATH;
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Replies by their id's text: requests that wait on the daemon may be answered in any order.
std::map<std::string, bj::value> replies_by_id(const std::string& text) {
  std::map<std::string, bj::value> replies;
  for (const auto& line : lines_of(text)) {
    auto reply = bj::parse(line);
    replies[bj::serialize(reply.at("id"))] = std::move(reply);
  }
  return replies;
}

kelvo_test::Finished serve(const fs::path& socket, const std::string& input, const fs::path& home) {
  return kelvo_test::run_process(
      kAgent, {"lumaveste-agent", "mcp"},
      {{"HOME", home.string()}, {"KELVO_AGENT_CONTROL_SOCKET_PATH", socket.string()}}, input);
}

TEST(McpCommand, AnswersEachLineInOrderOverRawPipes) {
  kelvo_test::TempDir home;
  struct Case {
    std::string what;
    std::string line;
    std::string reply;  // empty: no reply at all
  };
  const std::string long_line = R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")" +
                                std::string(4 * 1024 * 1024, 'x') + R"("}})";
  const std::vector<Case> cases = {
      {"request before initialize", R"({"jsonrpc":"2.0","id":"early","method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":"early","error":{"code":-32600,"message":"Invalid Request: initialize comes first"}})"},
      {"ping before initialize", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"initialize with a version it knows", kInitialize,
       R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-03-26",)"
       R"("capabilities":{"tools":{}},"serverInfo":{"name":"lumaveste-agent","version":")"},
      {"initialize with one it does not",
       R"({"jsonrpc":"2.0","id":"v","method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       R"({"jsonrpc":"2.0","id":"v","result":{"protocolVersion":"2025-06-18",)"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever"})", ""},
      {"malformed line", R"({"jsonrpc":"2.0","id":2,)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )"},
      {"batch", R"([{"jsonrpc":"2.0","id":3,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not accepted"}})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {"params not an object", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":[1]})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: params must be an object"}})"},
      {"call without a name", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params: name must be a string"}})"},
      {"wrong version tag", R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"},
      {"over-long line", long_line,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: a line is longer than 4194304 bytes"}})"},
      {"ids come back byte for byte", R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
      {"escaped string id", R"({"jsonrpc":"2.0","id":"\u0041b","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"\u0041b","result":{}})"},
      {"blank line", "   ", ""},
      {"last line without its line feed", R"({"jsonrpc":"2.0","id":"end","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"end","result":{}})"},
  };
  std::string input;
  std::vector<const Case*> answered;
  for (const auto& c : cases) {
    input += c.line;
    if (&c != &cases.back()) input += '\n';
    if (!c.reply.empty()) answered.push_back(&c);
  }
  const auto done = serve(home.path() / "none.sock", input, home.path());
  EXPECT_EQ(done.status, 0) << done.err;
  const auto replies = lines_of(done.out);
  ASSERT_EQ(replies.size(), answered.size()) << done.out;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_TRUE(replies[i].starts_with(answered[i]->reply))
        << answered[i]->what << "\n  got: " << replies[i];
    // Every line on standard output is one JSON-RPC message.
    EXPECT_NO_THROW((void)bj::parse(replies[i])) << answered[i]->what;
  }
}

// A daemon stand-in on a real Unix socket: answers each verb from a script and keeps what it saw.
class ScriptedDaemon {
 public:
  struct Seen {
    bj::object request;
    std::optional<std::string> staged;  // the arguments file's text while the call was open
    mode_t file_mode = 0;
    mode_t directory_mode = 0;
  };

  ScriptedDaemon(fs::path socket, std::map<std::string, std::string> answers)
      : socket_(std::move(socket)), answers_(std::move(answers)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 8) != 0) {
      throw std::runtime_error("cannot listen on the scripted socket");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;
  ~ScriptedDaemon() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (true) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string line;
      char byte = 0;
      while (::read(connection, &byte, 1) == 1 && byte != '\n') line.push_back(byte);
      Seen seen;
      seen.request = bj::parse(line).as_object();
      if (const auto* tools = seen.request.if_contains("tools")) {
        if (const auto* path = tools->as_object().if_contains("argumentsPath")) {
          const fs::path staged(std::string(path->as_string()));
          std::ifstream in(staged);
          seen.staged = std::string(std::istreambuf_iterator<char>(in), {});
          struct stat info {};
          if (::stat(staged.c_str(), &info) == 0) seen.file_mode = info.st_mode & 0777;
          if (::stat(staged.parent_path().c_str(), &info) == 0) {
            seen.directory_mode = info.st_mode & 0777;
          }
        }
      }
      const std::string verb(seen.request.at("verb").as_string());
      const std::string answer = answers_.contains(verb) ? answers_.at(verb) : "{}";
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(seen));
      }
      (void)!::write(connection, answer.data(), answer.size());
      (void)!::write(connection, "\n", 1);
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
    }
  }

  fs::path socket_;
  std::map<std::string, std::string> answers_;
  int listener_ = -1;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

std::string entry(std::string_view router, std::string_view granted, std::string_view schema) {
  return R"({"home":{"label":"den","nodeId":"7c9e6679-7425-40de-944b-e07fc1f90ae7"},"offeredAt":"t",)"
         R"("routerName":")" +
         std::string(router) + "\"" + std::string(granted) +
         R"(,"tool":{"description":"finds text","destructive":true,"digest":"x","inputSchema":)" +
         std::string(schema) +
         R"(,"kind":"script","name":"grep","preview":false,"sandbox":"bubblewrap","timeoutSeconds":5}})";
}

TEST(McpCommand, RelaysToolsThroughTheControlSocket) {
  kelvo_test::TempDir home;
  const fs::path run = home.path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  const std::string node = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string object_schema = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  const std::string directory =
      "[" + entry("den.grep", R"(,"grantedTo":[")" + node + "\"]", object_schema) + "," +
      entry("other.grep", R"(,"grantedTo":["7c9e6679-7425-40de-944b-e07fc1f90ae7"])",
            object_schema) +
      "," + entry("ungranted.grep", "", object_schema) + "," +
      entry("upper.grep", R"(,"grantedTo":["0F8FAD5B-D9CB-469F-A165-70867728950E"])",
            object_schema) +
      "," + entry("null.grep", R"(,"grantedTo":[")" + node + "\"]", "null") + "," +
      entry("string.grep", R"(,"grantedTo":[")" + node + "\"]", R"({"type":"string"})") + "]";
  ScriptedDaemon daemon(
      run / "control.sock",
      {{"tools-status", R"({"nodeId":")" + node +
                            R"(","schemaVersion":"kelvo.agent-control/1",)"
                            R"("status":"ok","toolDirectory":)" +
                            directory + "}"},
       {"tools-call",
        R"({"schemaVersion":"kelvo.agent-control/1","status":"ok","output":"3 lines"})"}});

  const std::string input =
      kInitialize + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" + "\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"den.grep","arguments":{"q":"a\"b","n":1.0}}})" +
      "\n";
  const auto done = serve(run / "control.sock", input, home.path());
  ASSERT_EQ(done.status, 0) << done.err;
  const auto replies = replies_by_id(done.out);
  ASSERT_EQ(replies.size(), 3U) << done.out;

  const auto tools = replies.at("1").at("result").at("tools").as_array();
  ASSERT_EQ(tools.size(), 1U) << done.out;
  const auto& tool = tools[0].as_object();
  EXPECT_EQ(tool.at("name"), "den.grep");
  EXPECT_EQ(tool.at("inputSchema"), bj::parse(object_schema));
  EXPECT_EQ(tool.at("annotations").at("destructiveHint"), true);
  const std::string description(tool.at("description").as_string());
  for (const auto* word : {"finds text", "den", "script", "bubblewrap", "destructive"}) {
    EXPECT_NE(description.find(word), std::string::npos) << word << " in " << description;
  }

  const auto call = replies.at("2").at("result");
  EXPECT_EQ(call.at("isError"), false);
  const auto text = bj::parse(call.at("content").at(0).at("text").as_string());
  EXPECT_EQ(text.at("output"), "3 lines");

  auto seen = daemon.seen();
  ASSERT_EQ(seen.size(), 2U);
  // The list and the call are relayed at once, on connections of their own.
  if (seen[0].request.at("verb") != "tools-status") std::swap(seen[0], seen[1]);
  EXPECT_EQ(seen[0].request.at("verb"), "tools-status");
  const auto& relayed = seen[1].request.at("tools").as_object();
  EXPECT_EQ(relayed.size(), 3U);
  EXPECT_EQ(relayed.at("routerName"), "den.grep");
  EXPECT_EQ(relayed.at("callId").as_string().size(), 36U);
  EXPECT_EQ(seen[1].staged, R"({"q":"a\"b","n":1.0})");
  EXPECT_EQ(seen[1].file_mode, 0600U);
  EXPECT_EQ(seen[1].directory_mode, 0700U);
  EXPECT_FALSE(fs::exists(std::string(relayed.at("argumentsPath").as_string())));
}

TEST(McpCommand, ShowsARefusalAsAToolErrorAndKeepsServingWithoutADaemon) {
  kelvo_test::TempDir home;
  const fs::path run = home.path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"den.grep"}})";
  {
    ScriptedDaemon daemon(
        run / "control.sock",
        {{"tools-call", R"({"schemaVersion":"kelvo.agent-control/1","status":"refused",)"
                        R"("code":"tool_unknown","cause":"no such tool"})"}});
    const auto done = serve(run / "control.sock", kInitialize + "\n" + call + "\n", home.path());
    ASSERT_EQ(done.status, 0) << done.err;
    const auto replies = lines_of(done.out);
    ASSERT_EQ(replies.size(), 2U) << done.out;
    const auto result = bj::parse(replies[1]).at("result");
    EXPECT_EQ(result.at("isError"), true);
    EXPECT_EQ(result.at("content").at(0).at("text"), "tool_unknown: no such tool");
    EXPECT_EQ(daemon.seen().at(0).staged, "{}");
  }
  fs::remove(run / "control.sock");
  const auto done = serve(run / "control.sock",
                          kInitialize + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" +
                              "\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n",
                          home.path());
  ASSERT_EQ(done.status, 0) << done.err;
  const auto replies = replies_by_id(done.out);
  ASSERT_EQ(replies.size(), 3U) << done.out;
  const auto error = replies.at("1").at("error");
  EXPECT_EQ(error.at("code"), -32603);
  EXPECT_NE(std::string(error.at("message").as_string()).find((run / "control.sock").string()),
            std::string::npos)
      << done.out;
  EXPECT_EQ(replies.at("3").at("result"), bj::object{});
}

// `lumaveste-agent mcp` with its input held open, before a daemon that never answers: a call
// relayed to it waits.
struct WaitingServer {
  kelvo_test::TempDir home;
  fs::path run = home.path() / "run";
  fs::path staging = run / "tool-arguments";
  std::unique_ptr<kelvo_test::SilentSocket> daemon;
  std::unique_ptr<kelvo_test::RunningProcess> server;

  WaitingServer() {
    // A write to a server that has gone must fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    daemon = std::make_unique<kelvo_test::SilentSocket>(run / "control.sock");
    server = std::make_unique<kelvo_test::RunningProcess>(
        kAgent, std::vector<std::string>{"lumaveste-agent", "mcp"},
        std::map<std::string, std::string>{
            {"HOME", home.path().string()},
            {"KELVO_AGENT_CONTROL_SOCKET_PATH", (run / "control.sock").string()}},
        kInitialize + "\n", true);
    const auto ready = server->next_line(std::chrono::seconds(20));
    if (!ready || !ready->starts_with(R"({"jsonrpc":"2.0","id":0,"result")")) {
      throw std::runtime_error("no initialize reply: " + ready.value_or("none"));
    }
  }

  void send(const std::string& line) { ASSERT_TRUE(server->send(line + "\n")); }

  std::size_t staged() const {
    if (!fs::exists(staging)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(staging), {}));
  }

  // Waits until `count` calls have their arguments staged, so they wait on the socket.
  bool staged_becomes(std::size_t count) const {
    for (int i = 0; i < 400; ++i) {
      if (staged() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

std::string call_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"den.grep","arguments":{"q":"x"}}})";
}

std::string ping_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}

TEST(McpCommand, PingsCancelsAndOtherRequestsAreHeardWhileACallWaits) {
  WaitingServer waiting;
  waiting.send(call_line(2));
  ASSERT_TRUE(waiting.staged_becomes(1));
  // The call still waits on the daemon; the ping behind it is answered first.
  waiting.send(ping_line(3));
  EXPECT_EQ(waiting.server->next_line(std::chrono::seconds(10)),
            R"({"jsonrpc":"2.0","id":3,"result":{}})");
  waiting.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
  waiting.send(R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})");
  EXPECT_EQ(
      waiting.server->next_line(std::chrono::seconds(10)),
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: resources/list"}})");
  EXPECT_EQ(waiting.staged(), 1U);

  // A cancel ends the call: its file goes, and it is never answered.
  waiting.send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"user"}})");
  EXPECT_TRUE(waiting.staged_becomes(0));
  waiting.send(ping_line(6));
  EXPECT_EQ(waiting.server->next_line(std::chrono::seconds(10)),
            R"({"jsonrpc":"2.0","id":6,"result":{}})");

  // Closing the input ends the server soon, the list still waiting: no more lines.
  waiting.server->close_input();
  EXPECT_EQ(waiting.server->wait(std::chrono::seconds(5)), 0);
  EXPECT_EQ(waiting.server->next_line(std::chrono::seconds(1)), std::nullopt)
      << waiting.server->transcript();
}

TEST(McpCommand, AnEndDuringACallRemovesItsArgumentsFileBeforeTheProcessEnds) {
  struct Ending {
    std::string name;
    std::function<void(kelvo_test::RunningProcess&)> end;
  };
  const std::vector<Ending> endings = {
      {"input closed", [](kelvo_test::RunningProcess& server) { server.close_input(); }},
      {"SIGTERM", [](kelvo_test::RunningProcess& server) { server.signal(SIGTERM); }},
      {"SIGINT", [](kelvo_test::RunningProcess& server) { server.signal(SIGINT); }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    WaitingServer waiting;
    waiting.send(call_line(2));
    waiting.send(call_line(3));
    ASSERT_TRUE(waiting.staged_becomes(2));
    ending.end(*waiting.server);
    // Well within the two seconds a client waits before it kills the server.
    EXPECT_EQ(waiting.server->wait(std::chrono::seconds(5)), 0);
    EXPECT_EQ(waiting.staged(), 0U);
    EXPECT_EQ(waiting.server->next_line(std::chrono::milliseconds(200)), std::nullopt)
        << waiting.server->transcript();
  }
}

}  // namespace
