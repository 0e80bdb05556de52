// Headless chromium opens a hand-off link against a gateway served in-process; the test viewer
// in tests/fixtures/theater_browser reports what the browser let it do.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <sstream>

#include "support/run_process.hpp"
#include "support/slurp.hpp"
#include "viewer_gateway_bed.hpp"

namespace kelvo_agent::theater_gateway {
namespace {

using namespace test_bed;
namespace bj = boost::json;

const fs::path kFixture = KELVO_THEATER_BROWSER_FIXTURE;

using kelvo_test::slurp;

// The fixture's viewer, pinned by a manifest written here and loaded by the real loader.
std::shared_ptr<BundleMap> fixture_bundle(const fs::path& scratch) {
  std::string files;
  for (const std::string name : {"index.html", "app.js"}) {
    const auto bytes = slurp(kFixture / "bundle" / name);
    files += (files.empty() ? "" : ",") + std::string(R"({"path":")") + name + R"(","sha256":")" +
             digest(bytes_of(bytes)) + R"(","sizeBytes":)" + std::to_string(bytes.size()) + "}";
  }
  const std::string manifest =
      R"({"schemaVersion":"kelvo.theater-bundle/1","sourceReference":"test viewer",)"
      R"("entry":"index.html","files":[)" +
      files + "]}";
  std::ofstream(scratch / "manifest.json", std::ios::binary) << manifest;
  auto loaded =
      load_bundle(kFixture / "bundle", scratch / "manifest.json", digest(bytes_of(manifest)));
  if (!loaded) throw std::runtime_error(loaded.error());
  return std::make_shared<BundleMap>(std::move(*loaded));
}

TEST(ViewerBrowser, ChromiumRedeemsOnceStreamsTheMediaAndKeepsTheLeaseFromScripts) {
  kelvo_test::TempDir scratch;
  Gateway g(fixture_bundle(scratch.path()));
  const auto [id, ticket] = g.ticket_ready();
  const auto link =
      g.origin + "/v1/theater/handoff/" + id.to_string() + "#theater-handoff=" + ticket;
  const auto ran =
      kelvo_test::run_process(KELVO_NODE, {KELVO_NODE, (kFixture / "check.mjs").string(), link},
                              {{"PATH", "/usr/bin:/bin"}, {"HOME", scratch.path().string()}});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  const auto found = bj::parse(ran.out).as_object();
  const auto media_digest =
      "sha256:" + kelvo_support::hex::encode(kelvo_support::crypto::sha256(bytes_of(g.media)));

  EXPECT_EQ(found.at("externalRan"), true) << bj::serialize(found);
  EXPECT_EQ(found.at("inlineRan"), false) << "the policy blocks inline scripts";
  EXPECT_GE(found.at("blockedInline").as_int64(), 1);
  EXPECT_EQ(found.at("redeemStatus"), 200);
  EXPECT_EQ(found.at("cookieVisible"), "") << "the lease cookie is HttpOnly";
  EXPECT_FALSE(found.at("answer").as_object().contains("lease"));
  EXPECT_EQ(found.at("mediaStatus"), 200);
  EXPECT_EQ(found.at("sha256").as_string(), media_digest);
  EXPECT_EQ(found.at("videoStatus"), 206) << "the media element asks for a range";
  EXPECT_EQ(found.at("secondStatus"), 403);
  EXPECT_EQ(found.at("secondCode"), "theater_handoff_ticket_replayed");
}

}  // namespace
}  // namespace kelvo_agent::theater_gateway
