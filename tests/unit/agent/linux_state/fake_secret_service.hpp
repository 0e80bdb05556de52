#pragma once

// A private session bus (its own dbus-daemon) and a small Secret Service of our own on it, for
// the answers a real keyring never gives: locked collections, hangs, prompts, foreign senders.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "custody_fixture.hpp"

namespace kelvo_test {

// A dbus-daemon listening on <runtime root>/<euid>/bus, stopped when released.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& root) : runtime_root_(root / "run") {
    const auto dir = runtime_root_ / std::to_string(::geteuid());
    fs::create_directories(dir);
    fs::permissions(runtime_root_, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    socket_ = dir / "bus";
    const auto config = root / "bus.conf";
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\"><busconfig>"
               "<type>session</type><listen>unix:path=" +
                   socket_.native() +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                   "<allow own=\"*\"/></policy></busconfig>");
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string arg = "--config-file=" + config.native();
      ::execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--nopidfile",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Its socket appears before it listens, and a loaded machine may take seconds to start it.
    for (int i = 0; !accepts(socket_); ++i) {
      if (i == 3000) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the private bus did not start in 30 s");
      }
      ::usleep(10'000);
    }
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  static bool accepts(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof address.sun_path) return false;
    socket.native().copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  const fs::path& runtime_root() const { return runtime_root_; }
  std::string address() const { return "unix:path=" + socket_.native(); }

 private:
  fs::path runtime_root_;
  fs::path socket_;
  pid_t pid_ = -1;
};

class FakeSecretService {
 public:
  struct Item {
    std::map<std::string, std::string> attributes;
    std::string secret;
    bool locked = false;
    std::string content_type = "application/json";
  };

  // What the fake does; set before the calls that should see it.
  std::atomic<bool> collection_locked{false};
  std::string hang_on;   // member left without an answer
  std::string spoof_on;  // member answered from another connection
  std::string create_prompt = "/";
  std::string open_session_output;
  std::map<std::string, Item> items;  // by object path
  std::vector<std::string> calls;
  int spoof_result = 0;

  static constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";

  explicit FakeSecretService(const std::string& address) {
    bus_ = connect(address);
    spoof_ = connect(address);
    if (sd_bus_request_name(bus_, "org.freedesktop.secrets", 0) < 0) {
      throw std::runtime_error("the fake Secret Service could not take its name on the bus");
    }
    sd_bus_add_filter(bus_, nullptr, &FakeSecretService::on_message, this);
    thread_ = std::thread([this] {
      while (!stop_) {
        std::unique_lock lock(mutex_);
        const int r = sd_bus_process(bus_, nullptr);
        lock.unlock();
        if (r == 0) sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakeSecretService() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
    sd_bus_flush_close_unref(spoof_);
  }
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f();
  }

 private:
  static sd_bus* connect(const std::string& address) {
    sd_bus* bus = nullptr;
    sd_bus_new(&bus);
    sd_bus_set_address(bus, address.c_str());
    sd_bus_set_bus_client(bus, 1);
    const char* unique = nullptr;
    // The unique name waits for the bus's Hello.
    if (sd_bus_start(bus) < 0 || sd_bus_get_unique_name(bus, &unique) < 0) {
      sd_bus_unref(bus);
      throw std::runtime_error("the fake Secret Service could not join the bus at " + address);
    }
    return bus;
  }

  static int on_message(sd_bus_message* m, void* self, sd_bus_error*) {
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
    return static_cast<FakeSecretService*>(self)->answer(m);
  }

  int answer(sd_bus_message* call) {
    const std::string member = sd_bus_message_get_member(call);
    const std::string path = sd_bus_message_get_path(call);
    calls.push_back(member);
    if (member == hang_on) return 1;
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(call, &reply);
    fill(call, member, path, reply);
    // A spoofed answer carries the call's serial but leaves by a connection never called.
    spoof_result = sd_bus_send(member == spoof_on ? spoof_ : bus_, reply, nullptr);
    sd_bus_message_unref(reply);
    return 1;
  }

  void fill(sd_bus_message* call, const std::string& member, const std::string& path,
            sd_bus_message* reply) {
    if (member == "ReadAlias") {
      sd_bus_message_append(reply, "o", kCollection);
    } else if (member == "OpenSession") {
      sd_bus_message_append(reply, "vo", "s", open_session_output.c_str(),
                            "/org/freedesktop/secrets/session/1");
    } else if (member == "Get") {
      const char* interface = nullptr;
      const char* property = nullptr;
      sd_bus_message_read(call, "ss", &interface, &property);
      if (std::string_view(property) == "Locked") {
        const bool is_locked = path == kCollection ? collection_locked.load() : items[path].locked;
        sd_bus_message_append(reply, "v", "b", is_locked);
      } else {
        sd_bus_message_open_container(reply, 'v', "a{ss}");
        sd_bus_message_open_container(reply, 'a', "{ss}");
        for (const auto& [k, v] : items[path].attributes) {
          sd_bus_message_append(reply, "{ss}", k.c_str(), v.c_str());
        }
        sd_bus_message_close_container(reply);
        sd_bus_message_close_container(reply);
      }
    } else if (member == "SearchItems") {
      std::map<std::string, std::string> wanted;
      sd_bus_message_enter_container(call, 'a', "{ss}");
      const char* k = nullptr;
      const char* v = nullptr;
      while (sd_bus_message_read(call, "{ss}", &k, &v) > 0) wanted[k] = v;
      std::vector<std::string> unlocked;
      std::vector<std::string> locked_items;
      for (const auto& [p, item] : items) {
        bool match = true;
        for (const auto& [wk, wv] : wanted) {
          auto it = item.attributes.find(wk);
          match = match && it != item.attributes.end() && it->second == wv;
        }
        if (match) (item.locked ? locked_items : unlocked).push_back(p);
      }
      for (const auto* list : {&unlocked, &locked_items}) {
        sd_bus_message_open_container(reply, 'a', "o");
        for (const auto& p : *list) sd_bus_message_append(reply, "o", p.c_str());
        sd_bus_message_close_container(reply);
      }
    } else if (member == "GetSecret") {
      const auto& item = items[path];
      sd_bus_message_open_container(reply, 'r', "oayays");
      sd_bus_message_append(reply, "o", "/org/freedesktop/secrets/session/1");
      sd_bus_message_append_array(reply, 'y', nullptr, 0);
      sd_bus_message_append_array(reply, 'y', item.secret.data(), item.secret.size());
      sd_bus_message_append(reply, "s", item.content_type.c_str());
      sd_bus_message_close_container(reply);
    } else if (member == "CreateItem") {
      Item item;
      sd_bus_message_enter_container(call, 'a', "{sv}");
      while (sd_bus_message_enter_container(call, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(call, "s", &key);
        if (std::string_view(key) == "org.freedesktop.Secret.Item.Attributes") {
          sd_bus_message_enter_container(call, 'v', "a{ss}");
          sd_bus_message_enter_container(call, 'a', "{ss}");
          const char* k = nullptr;
          const char* v = nullptr;
          while (sd_bus_message_read(call, "{ss}", &k, &v) > 0) item.attributes[k] = v;
          sd_bus_message_exit_container(call);
          sd_bus_message_exit_container(call);
        } else {
          sd_bus_message_skip(call, "v");
        }
        sd_bus_message_exit_container(call);
      }
      sd_bus_message_exit_container(call);
      sd_bus_message_enter_container(call, 'r', "oayays");
      sd_bus_message_skip(call, "oay");
      const void* data = nullptr;
      std::size_t size = 0;
      sd_bus_message_read_array(call, 'y', &data, &size);
      item.secret.assign(static_cast<const char*>(data), size);
      const std::string item_path =
          std::string(kCollection) + "/" + std::to_string(items.size() + 1);
      if (create_prompt == "/") items[item_path] = item;
      sd_bus_message_append(reply, "oo", create_prompt == "/" ? item_path.c_str() : "/",
                            create_prompt.c_str());
    } else if (member == "SetSecret") {
      sd_bus_message_enter_container(call, 'r', "oayays");
      sd_bus_message_skip(call, "oay");
      const void* data = nullptr;
      std::size_t size = 0;
      sd_bus_message_read_array(call, 'y', &data, &size);
      items[path].secret.assign(static_cast<const char*>(data), size);
    } else if (member == "Delete") {
      items.erase(path);
      sd_bus_message_append(reply, "o", "/");
    }
  }

  sd_bus* bus_ = nullptr;
  sd_bus* spoof_ = nullptr;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kelvo_test
