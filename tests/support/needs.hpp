#pragma once

// What a test needs from the machine it runs on. Under CI (CI=true, as CI runs scripts/test) a
// test that cannot have it fails, so a green run means it ran; on a developer's machine without
// that piece it is skipped with the reason.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "support/user_namespaces.hpp"

namespace kelvo_test {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// Whether the test launcher gave this process a /tmp and a network of its own: the default
// control socket directory is then this test's alone, and fixed loopback ports are free.
inline bool on_private_host() {
  const char* mark = std::getenv("KELVO_TEST_PRIVATE_HOST");
  return mark != nullptr && std::string_view(mark) == "1";
}

// Ends the running test from a helper that cannot return to it (one that hands the test a
// process to go on with): under CI a failure, else a skip, with `reason`. What the test made is
// destroyed as the exception unwinds it; GoogleTest takes the exception as a result told already.
[[noreturn]] inline void end_test_lacking(const std::string& reason) {
  const bool ci = under_ci();
  if (ci) {
    ADD_FAILURE() << reason;
  } else {
    [&] { GTEST_SKIP() << reason; }();
  }
  throw ::testing::AssertionException(::testing::TestPartResult(
      ci ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip, __FILE__,
      __LINE__, reason.c_str()));
}

// For a helper that starts the daemon in a user namespace of its own (`unshare -rm`): ends the
// test, as the launcher would, where this host makes none.
inline void need_user_namespace() {
  const std::string refusal = user_namespace_refusal();
  if (!refusal.empty()) {
    end_test_lacking(
        "needs a user namespace to start the daemon in (`unshare -rm`), which this "
        "host refuses (" +
        refusal + "). " + kNamespaceAdvice);
  }
}

}  // namespace kelvo_test

// Ends the test (or its SetUp) unless `condition` holds: a failure under CI, else a skip. The
// reason may be streamed: KELVO_NEED(free, "port " << port << " is taken").
#define KELVO_NEED(condition, reason) \
  do {                                \
    if (!(condition)) {               \
      if (::kelvo_test::under_ci()) { \
        GTEST_FAIL() << reason;       \
      } else {                        \
        GTEST_SKIP() << reason;       \
      }                               \
    }                                 \
  } while (false)

// For tests that use the default control socket directory or the engine door's fixed ports:
// without the launcher's private /tmp and network they would meet the owner's daemon.
#define KELVO_NEED_PRIVATE_HOST()                                                           \
  KELVO_NEED(::kelvo_test::on_private_host(),                                               \
             "needs the /tmp and network of its own that ctest's launcher gives each test " \
             "(tests/launcher), which takes unprivileged user namespaces: `unshare --user " \
             "--mount --net true` must succeed (see the README's Building and testing)")
