#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include "agent/base/background.hpp"
#include "agent/base/build_info.hpp"
#include "agent/control/control_client.hpp"
#include "agent/control/control_socket_path.hpp"
#include "agent/mcp/mcp.hpp"
#include "agent/mcp/mcp_relays.hpp"
#include "support/file_access.hpp"
#include "support/json.hpp"
#include "support/json_value.hpp"
#include "support/private_file.hpp"
#include "support/unique_fd.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::mcp {
namespace {

namespace bj = boost::json;
namespace json = kelvo_support::json;
using json::Kind;
using json::Value;

constexpr std::array<std::string_view, 3> kKnownVersions = {"2025-06-18", "2025-03-26",
                                                            "2024-11-05"};
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// The id exactly as the client wrote it, so a reply carries the same bytes back.
std::string raw_id(std::string_view source, Value id) {
  if (id.kind() == Kind::Number) return std::string(id.number_lexeme());
  const std::size_t start = id.offset();
  if (start < source.size() && source[start] == '"') {
    for (std::size_t i = start + 1; i < source.size(); ++i) {
      if (source[i] == '\\') {
        ++i;
      } else if (source[i] == '"') {
        return std::string(source.substr(start, i + 1 - start));
      }
    }
  }
  return json::compact_text(id);
}

std::string reply(std::string_view id, const bj::value& result) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":)" +
         json::write_value(result) + "}";
}

std::string error_reply(std::string_view id, int code, std::string_view message) {
  const bj::object error{{"code", code}, {"message", message}};
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":)" + json::write_value(error) +
         "}";
}

std::optional<Value> member(Value object, std::string_view key) {
  for (const auto entry : object.members()) {
    if (entry.key == key) return entry.value();
  }
  return std::nullopt;
}

bool keys_once(Value object) {
  std::unordered_set<std::string_view> keys;
  for (const auto entry : object.members()) {
    if (!keys.insert(entry.key).second) return false;
  }
  return true;
}

std::string_view text_of(const bj::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  return found != nullptr && found->is_string() ? std::string_view(found->get_string())
                                                : std::string_view();
}

// A refusal of the daemon in the words a person reads: "code: cause".
std::string refusal_text(const bj::object& answer) {
  std::string text(text_of(answer, "code"));
  if (text.empty()) text = "refused";
  if (const auto cause = text_of(answer, "cause"); !cause.empty()) {
    text += ": ";
    text += cause;
  }
  return text;
}

// One staged arguments file; gone again when the call is over, whatever the daemon did.
class StagedArguments {
 public:
  StagedArguments(std::filesystem::path path, kelvo_support::private_file::FileIdentity made)
      : path_(std::move(path)), made_(made) {}
  StagedArguments(StagedArguments&& other) noexcept
      : path_(std::move(other.path_)), made_(std::exchange(other.made_, std::nullopt)) {}
  StagedArguments& operator=(StagedArguments&&) = delete;
  StagedArguments(const StagedArguments&) = delete;
  StagedArguments& operator=(const StagedArguments&) = delete;
  // Only the file this call made: whatever else took the name since stays.
  ~StagedArguments() {
    if (made_) kelvo_support::private_file::remove_if_same(path_, *made_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<kelvo_support::private_file::FileIdentity> made_;
};

// Whether the relay's cancel descriptor has been signalled.
bool cancelled(int cancel_fd) {
  pollfd ready{cancel_fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

std::string os_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error != 0 ? error : EIO);
}

std::expected<StagedArguments, std::string> stage(const std::filesystem::path& directory,
                                                  std::string_view arguments) {
  // Beside the control socket only while that directory is this user's alone, as the daemon's.
  namespace file_access = kelvo_support::file_access;
  const auto parent_path =
      directory.has_parent_path() ? directory.parent_path() : std::filesystem::path(".");
  const auto parent = file_access::status(parent_path);
  if (!parent || parent->kind != file_access::Kind::Directory || parent->owner != ::geteuid() ||
      (parent->mode & 077) != 0) {
    return std::unexpected("the control socket's directory " + parent_path.string() +
                           " is not a directory private to this user");
  }
  // A link or another file at the name is refused when it is opened below.
  const auto made =
      file_access::make_directory(directory, {.mode = 0700, .parents = false, .set_mode = false});
  if (!made && made.error().kind != file_access::FileError::DirectoryNotReal) {
    return std::unexpected(
        os_text("the staging directory could not be made", made.error().sys_errno));
  }
  auto dir = file_access::open_directory(directory);
  if (!dir) {
    return std::unexpected(
        os_text("the staging directory could not be opened", dir.error().sys_errno));
  }
  struct stat info {};
  if (::fstat(dir->get(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return std::unexpected("the staging directory is not private to this user");
  }
  const std::string name = "arguments-" + kelvo_support::Uuid::generate_v4().to_string() + ".json";
  // Whole under its name or not there at all; a name already taken is never replaced.
  const auto written = kelvo_support::private_file::write_durable(
      dir->get(), name, arguments, {.mode = 0600, .replace = false, .sync_directory = false});
  if (!written) {
    const bool made_file = written.error().step != kelvo_support::private_file::WriteStep::Create;
    return std::unexpected(os_text(made_file ? "the arguments file could not be written"
                                             : "the arguments file could not be created",
                                   written.error().sys_errno));
  }
  return StagedArguments(directory / name, written->identity);
}

class Session {
 public:
  Session(const ServerOptions& options, Relays& relays) : options_(options), relays_(relays) {}

  // The reply line for one message; none for a notification, or for a request handed to a relay,
  // which replies itself.
  std::optional<std::string> handle(std::string_view line) {
    auto document = json::Document::parse(line);
    if (!document) {
      return error_reply("null", kParseError, "Parse error: " + document.error().message);
    }
    const Value message = document->root();
    if (message.kind() == Kind::Array) {
      return error_reply("null", kInvalidRequest, "Invalid Request: batches are not accepted");
    }
    if (message.kind() != Kind::Object || !keys_once(message)) {
      return error_reply("null", kInvalidRequest, "Invalid Request: not a single JSON-RPC object");
    }
    const auto id = member(message, "id");
    const auto method = member(message, "method");
    if (!id) {
      // A notification is never answered; a cancel ends the request it names.
      if (method && method->kind() == Kind::String &&
          method->string() == "notifications/cancelled") {
        cancel(line, member(message, "params"));
      }
      return std::nullopt;
    }
    if (id->kind() != Kind::String && id->kind() != Kind::Number) {
      return error_reply("null", kInvalidRequest,
                         "Invalid Request: the id must be a string or a number");
    }
    const std::string shown_id = raw_id(line, *id);
    const auto version = member(message, "jsonrpc");
    if (!version || version->kind() != Kind::String || version->string() != "2.0") {
      return error_reply(shown_id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    }
    if (!method) {
      // A reply of the client to a request of ours; this server sends none.
      if (member(message, "result") || member(message, "error")) return std::nullopt;
      return error_reply(shown_id, kInvalidRequest, "Invalid Request: no method");
    }
    if (method->kind() != Kind::String) {
      return error_reply(shown_id, kInvalidRequest, "Invalid Request: the method must be a string");
    }
    const auto params = member(message, "params");
    if (params && params->kind() != Kind::Object) {
      return error_reply(shown_id, kInvalidParams, "Invalid params: params must be an object");
    }
    return dispatch(shown_id, method->string(), params);
  }

 private:
  std::optional<std::string> dispatch(const std::string& id, std::string_view method,
                                      std::optional<Value> params) {
    if (method == "initialize") return initialize(id, params);
    if (method == "ping") return reply(id, bj::object{});
    const bool known = method == "tools/list" || method == "tools/call";
    if (!known) return error_reply(id, kMethodNotFound, "Method not found: " + std::string(method));
    if (!initialized_) {
      return error_reply(id, kInvalidRequest, "Invalid Request: initialize comes first");
    }
    if (method == "tools/list") return relay(id, list_tools(id));
    return call_tool(id, params);
  }

  void cancel(std::string_view line, std::optional<Value> params) {
    const auto request =
        params && params->kind() == Kind::Object ? member(*params, "requestId") : std::nullopt;
    if (request && (request->kind() == Kind::String || request->kind() == Kind::Number)) {
      relays_.cancel(raw_id(line, *request));
    }
  }

  // Hands the work to a relay of its own; the reply now only when none is free.
  std::optional<std::string> relay(const std::string& id, Relays::Work work) {
    // A relay that fails still answers its request, with the failure's text.
    Relays::Work answered = [id,
                             work = std::move(work)](int cancel_fd) -> std::optional<std::string> {
      try {
        return work(cancel_fd);
      } catch (...) {
        return error_reply(id, kInternalError,
                           "Internal error: " + failure_text(std::current_exception()));
      }
    };
    if (relays_.start(id, std::move(answered))) return std::nullopt;
    return error_reply(id, kInternalError,
                       "Internal error: " + std::to_string(options_.relay_cap) +
                           " requests already wait on the daemon");
  }

  std::string initialize(const std::string& id, std::optional<Value> params) {
    std::string_view chosen = kKnownVersions.front();
    if (params) {
      if (const auto asked = member(*params, "protocolVersion");
          asked && asked->kind() == Kind::String &&
          std::ranges::find(kKnownVersions, asked->string()) != kKnownVersions.end()) {
        chosen = asked->string();
      }
    }
    initialized_ = true;
    const bj::object result{{"protocolVersion", chosen},
                            {"capabilities", bj::object{{"tools", bj::object{}}}},
                            {"serverInfo", bj::object{{"name", "lumaveste-agent"},
                                                      {"version", build_info::kAgentVersion}}}};
    return reply(id, result);
  }

  static std::expected<bj::object, std::string> ask(const ServerOptions& options,
                                                    bj::object request, int cancel_fd) {
    auto answer = control_client::request(options.socket_path, std::move(request),
                                          options.call_limit, options.answer_cap, cancel_fd);
    if (!answer) {
      return std::unexpected("the daemon at " + options.socket_path.string() +
                             " did not answer: " + answer.error().message());
    }
    if (!answer->is_object()) {
      return std::unexpected("the daemon at " + options.socket_path.string() +
                             " answered something other than a control record");
    }
    return std::move(answer->get_object());
  }

  Relays::Work list_tools(const std::string& id) const {
    return [&options = options_, id](int cancel_fd) -> std::optional<std::string> {
      auto answer = ask(options, bj::object{{"verb", "tools-status"}}, cancel_fd);
      if (cancelled(cancel_fd)) return std::nullopt;
      if (!answer) return error_reply(id, kInternalError, answer.error());
      return listed_tools(id, *answer);
    };
  }

  static std::string listed_tools(const std::string& id, const bj::object& answer) {
    if (text_of(answer, "status") != "ok") {
      return error_reply(id, kInternalError, refusal_text(answer));
    }
    const auto node = text_of(answer, "nodeId");
    bj::array offered;
    const auto* directory = answer.if_contains("toolDirectory");
    if (directory != nullptr && directory->is_array()) {
      for (const auto& entry : directory->get_array()) {
        if (auto tool = offered_tool(entry, node)) offered.push_back(std::move(*tool));
      }
    }
    return reply(id, bj::object{{"tools", std::move(offered)}});
  }

  // A directory entry as a tool of this server: only when granted to this node by its id text,
  // and only with a schema the client accepts, since one odd schema makes it drop the whole list.
  static std::optional<bj::object> offered_tool(const bj::value& entry, std::string_view node) {
    const auto* record = entry.if_object();
    if (record == nullptr || node.empty()) return std::nullopt;
    const auto* granted = record->if_contains("grantedTo");
    if (granted == nullptr || !granted->is_array()) return std::nullopt;
    const bool to_us = std::ranges::any_of(granted->get_array(), [&](const bj::value& holder) {
      return holder.is_string() && holder.get_string() == node;
    });
    const auto* tool = record->if_contains("tool");
    const auto* home = record->if_contains("home");
    if (!to_us || tool == nullptr || !tool->is_object() || home == nullptr || !home->is_object()) {
      return std::nullopt;
    }
    const auto& offer = tool->get_object();
    const auto* schema = offer.if_contains("inputSchema");
    if (schema == nullptr || !schema->is_object() ||
        text_of(schema->get_object(), "type") != "object") {
      return std::nullopt;
    }
    const auto name = text_of(*record, "routerName");
    if (name.empty()) return std::nullopt;
    const auto* destructive_value = offer.if_contains("destructive");
    const bool destructive = destructive_value != nullptr && destructive_value->is_bool() &&
                             destructive_value->get_bool();
    std::string description(text_of(offer, "description"));
    description += " (on " + std::string(text_of(home->get_object(), "label")) + "; kind " +
                   std::string(text_of(offer, "kind")) + "; sandbox " +
                   std::string(text_of(offer, "sandbox")) +
                   (destructive ? "; destructive: a first call answers a preview or a "
                                  "confirmation token)"
                                : "; not destructive)");
    return bj::object{{"name", name},
                      {"description", std::move(description)},
                      {"inputSchema", *schema},
                      {"annotations", bj::object{{"destructiveHint", destructive}}}};
  }

  std::optional<std::string> call_tool(const std::string& id, std::optional<Value> params) {
    const auto name = params ? member(*params, "name") : std::nullopt;
    if (!name || name->kind() != Kind::String) {
      return error_reply(id, kInvalidParams, "Invalid params: name must be a string");
    }
    std::string arguments = "{}";
    if (const auto given = member(*params, "arguments"); given && !given->is_null()) {
      if (given->kind() != Kind::Object) {
        return error_reply(id, kInvalidParams, "Invalid params: arguments must be an object");
      }
      arguments = json::compact_text(*given);
    }
    return relay(id, [&options = options_, id, router = std::string(name->string()),
                      arguments = std::move(arguments)](int cancel_fd) {
      return relayed_call(options, id, router, arguments, cancel_fd);
    });
  }

  // The staged file goes with this call, answered, failed or cancelled.
  static std::optional<std::string> relayed_call(const ServerOptions& options,
                                                 const std::string& id, const std::string& router,
                                                 const std::string& arguments, int cancel_fd) {
    bj::object answer;
    {
      auto staged = stage(options.staging_directory, arguments);
      if (!staged) return error_reply(id, kInternalError, staged.error());
      const auto call_id = kelvo_support::Uuid::generate_v4().to_string();
      auto asked =
          ask(options,
              bj::object{{"verb", "tools-call"},
                         {"tools", bj::object{{"routerName", router},
                                              {"callId", call_id},
                                              {"argumentsPath", staged->path().string()}}}},
              cancel_fd);
      if (cancelled(cancel_fd)) return std::nullopt;
      if (!asked) return error_reply(id, kInternalError, asked.error());
      answer = std::move(*asked);
    }
    const bool refused = text_of(answer, "status") != "ok";
    const std::string text = refused ? refusal_text(answer) : json::write_sorted(answer);
    return reply(id,
                 bj::object{{"content", bj::array{bj::object{{"type", "text"}, {"text", text}}}},
                            {"isError", refused}});
  }

  const ServerOptions& options_;
  Relays& relays_;
  bool initialized_ = false;
};

enum class Got { Line, TooLong, End, Failed, Stopped };

// Lines of the input, each bounded; a longer one is reported once and skipped to its end. A
// readable `stop_fd` ends the reading before the next read.
class LineReader {
 public:
  LineReader(int fd, std::size_t cap, int stop_fd) : fd_(fd), cap_(cap), stop_fd_(stop_fd) {}

  Got next(std::string& line) {
    while (true) {
      const auto newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        const bool skipped = discarding_ || newline > cap_;
        if (!skipped) line.assign(buffer_, 0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        const bool was_discarding = discarding_;
        discarding_ = false;
        if (!skipped) return Got::Line;
        if (!was_discarding) return Got::TooLong;
        continue;
      }
      scanned_ = buffer_.size();
      if (discarding_) {
        buffer_.clear();
        scanned_ = 0;
      } else if (buffer_.size() > cap_) {
        buffer_.clear();
        scanned_ = 0;
        discarding_ = true;
        return Got::TooLong;
      }
      if (ended_) {
        if (buffer_.empty()) return Got::End;
        line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return Got::Line;
      }
      if (stop_fd_ >= 0) {
        std::array<pollfd, 2> ready{pollfd{fd_, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
        const int count = ::poll(ready.data(), ready.size(), -1);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return Got::Failed;
        if (ready[1].revents != 0) return Got::Stopped;
      }
      std::array<char, 65536> chunk{};
      const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Got::Failed;
      if (got == 0) ended_ = true;
      buffer_.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::size_t cap_;
  int stop_fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool discarding_ = false;
  bool ended_ = false;
};

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

std::string_view message(ServeError error) {
  switch (error) {
    case ServeError::InputUnreadable:
      return "standard input could not be read";
    case ServeError::OutputUnwritable:
      return "standard output could not be written";
    case ServeError::SocketUntold:
      return "the control socket of this user cannot be told in this user namespace; set "
             "KELVO_AGENT_CONTROL_SOCKET_PATH to the socket's path";
  }
  return "the tool server failed";
}

std::expected<void, ServeError> serve(const ServerOptions& options) {
  ReplyWriter out(options.output_fd);
  // Declared after `out`: its threads are joined before the writer goes.
  Relays relays(out, options.relay_cap);
  Session session(options, relays);
  LineReader reader(options.input_fd, options.line_cap, options.stop_fd);
  std::string line;
  while (true) {
    std::optional<std::string> answer;
    switch (reader.next(line)) {
      case Got::End:
        // The client is leaving: answers that come soon are still written, then whatever still
        // waits is cancelled, its staged file removed as its thread ends.
        relays.settle(options.closing_grace, options.stop_fd);
        relays.cancel_all();
        return {};
      case Got::Stopped:
        relays.cancel_all();
        return {};
      case Got::Failed:
        relays.cancel_all();
        return std::unexpected(ServeError::InputUnreadable);
      case Got::TooLong:
        answer = error_reply(
            "null", kParseError,
            "Parse error: a line is longer than " + std::to_string(options.line_cap) + " bytes");
        break;
      case Got::Line:
        if (!blank(line)) answer = session.handle(line);
        break;
    }
    if ((answer && !out.write(*answer)) || out.failed()) {
      relays.cancel_all();
      return std::unexpected(ServeError::OutputUnwritable);
    }
  }
}

namespace {

// Where a stop signal is told to the reading thread: the write end of a pipe, the one thing a
// signal handler may safely touch.
std::atomic<int> stop_pipe_write{-1};

void tell_stop(int) {
  const int saved = errno;
  const int fd = stop_pipe_write.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// A stop signal ends the server in order instead of killing it mid-call, for as long as this
// lives; the dispositions before it come back after.
class StopSignals {
 public:
  StopSignals() {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_.reset(ends[0]);
    write_.reset(ends[1]);
    stop_pipe_write.store(write_.get());
    struct sigaction action {};
    action.sa_handler = tell_stop;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      ::sigaction(kSignals[i], &action, &previous_[i]);
    }
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() {
    if (!read_.valid()) return;
    for (std::size_t i = 0; i < kSignals.size(); ++i)
      ::sigaction(kSignals[i], &previous_[i], nullptr);
    stop_pipe_write.store(-1);
  }

  int fd() const { return read_.valid() ? read_.get() : -1; }

 private:
  static constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};
  kelvo_support::UniqueFd read_;
  kelvo_support::UniqueFd write_;
  std::array<struct sigaction, 3> previous_{};
};

}  // namespace

std::expected<void, ServeError> run() {
  // A client that goes away shows up as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const StopSignals stops;
  ServerOptions options;
  auto socket_path = resolve_control_socket_path();
  if (!socket_path) return std::unexpected(ServeError::SocketUntold);
  options.socket_path = std::move(*socket_path);
  auto parent = options.socket_path.parent_path();
  if (parent.empty()) parent = ".";
  options.staging_directory = parent / "tool-arguments";
  options.stop_fd = stops.fd();
  // Someone typed the command by hand: say what it waits for instead of waiting in silence.
  if (::isatty(STDIN_FILENO) == 1) {
    const std::string note =
        "lumaveste-agent mcp serves the pool's tools to an assistant program: it reads JSON-RPC "
        "2.0 requests on standard input, one per line, and answers on standard output through "
        "the daemon at " +
        options.socket_path.string() +
        ". Configure it as a stdio tool server in the assistant; Ctrl-D ends it.\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, note.data(), note.size());
  }
  return serve(options);
}

}  // namespace kelvo_agent::mcp
