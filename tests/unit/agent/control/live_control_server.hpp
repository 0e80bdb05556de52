#pragma once

// A real control server on a private directory, run by two io threads and the verb pools.

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "agent/control/control.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_test {

class LiveControlServer {
 public:
  using Configure = std::function<void(kelvo_agent::control::ControlStateOptions&)>;

  // `hub` is the daemon's hub access; none serves as a daemon without a hub client.
  explicit LiveControlServer(kelvo_agent::control::ServeOptions options = {},
                             const Configure& configure = {},
                             std::shared_ptr<kelvo_agent::control::HubAccessCell> hub = nullptr) {
    using namespace kelvo_agent::control;
    stop_ = std::make_shared<kelvo_agent::StopSignal>();
    ControlStateOptions state_options;
    state_options.node_id = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
    state_options.state_dir = dir_.path();
    if (configure) configure(state_options);
    state_ = ControlState::create(std::move(state_options));
    socket_path_ = dir_.path() / "control.sock";
    auto bound = bind_control_socket(socket_path_);
    if (!bound) throw std::runtime_error(bound.error().message());
    options.emit = [](std::string_view, const boost::json::object&) {};
    serve_control(
        io_, std::move(*bound),
        ServeInputs{policy_path(), state_, stop_, std::move(options), pool_, std::move(hub)});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  LiveControlServer(const LiveControlServer&) = delete;
  LiveControlServer& operator=(const LiveControlServer&) = delete;
  ~LiveControlServer() {
    stop_->stopping = true;
    stop_->notifier.notify_all();
    // Finished blocking work hands its answer to the io context, so the pool goes first.
    pool_->join();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  const std::filesystem::path& path() const { return socket_path_; }
  std::filesystem::path policy_path() const { return dir_.path() / "policy.json"; }
  kelvo_agent::StopSignal& stop() { return *stop_; }
  kelvo_agent::control::ControlState& state() { return *state_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  boost::asio::io_context io_;
  std::shared_ptr<kelvo_agent::control::VerbPools> pool_ =
      std::make_shared<kelvo_agent::control::VerbPools>();
  std::shared_ptr<kelvo_agent::StopSignal> stop_;
  std::shared_ptr<kelvo_agent::control::ControlState> state_;
  std::filesystem::path socket_path_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvo_test
