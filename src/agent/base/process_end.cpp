#include "agent/base/process_end.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kelvo_agent {
namespace {

std::atomic<bool> g_left_running{false};

}  // namespace

void leave_threads_running() { g_left_running.store(true); }

bool threads_left_running() { return g_left_running.load(); }

void end_process_now(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kelvo_agent
