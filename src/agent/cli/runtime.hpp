#pragma once

#include <chrono>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace kelvo_agent {

// The process's asynchronous runtime: one io_context run by a fixed set of threads.
class Runtime {
 public:
  // Starts `threads` threads (at least one). Throws std::system_error when a thread cannot be
  // started; the threads already started are stopped first.
  explicit Runtime(unsigned threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down with no grace when shutdown() was not called.
  ~Runtime();

  boost::asio::io_context& context();

  // Lets running work finish for at most `grace`. When work is still outstanding after that,
  // the context and its threads are abandoned (never destroyed, since another thread may still
  // post to it); returns false in that case, and the caller must end the process without
  // running static destructors.
  bool shutdown(std::chrono::milliseconds grace);

  // One thread per available processor.
  static unsigned default_threads();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvo_agent
