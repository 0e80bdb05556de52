#include "agent_core/embed_serve_runner.hpp"

#include <gtest/gtest.h>

#include "protocol/golden.hpp"
#include "protocol/record_checks.hpp"

namespace kelvo_agent_core::embed_serve_runner {
namespace {

using kelvo_support::json::ErrorKind;

TEST(EmbedServeResult, RoundTripsAndRefusesVectorsOrWideCounts) {
  kelvo_test::expect_golden<EmbedServeResult>("protocol/embed_serve_result.json");
  std::string text = kelvo_test::fixture_text("protocol/embed_serve_result.json");
  kelvo_test::expect_refused<EmbedServeResult>(std::string(text).insert(1, R"("vectors":[[0.5]],)"),
                                               ErrorKind::UnknownKey, "\"vectors\"");
  text.replace(text.find("4294967295"), 10, "4294967296");
  kelvo_test::expect_refused<EmbedServeResult>(text, ErrorKind::Range, "inputCount");
}

}  // namespace
}  // namespace kelvo_agent_core::embed_serve_runner
