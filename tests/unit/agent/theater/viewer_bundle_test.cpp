#include "agent/theater/viewer_bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kelvo_agent::theater_gateway {
namespace {

namespace fs = std::filesystem;

std::string hex_of(std::string_view text) {
  return digest({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

struct Listed {
  std::string path;
  std::string bytes;
  // Overrides of what the manifest declares.
  std::optional<std::uint64_t> declared_size;
  std::optional<std::string> declared_sha;
};

// A viewer directory with the listed files on disk and a manifest naming them.
struct Viewer {
  kelvo_test::TempDir root;
  fs::path dir = root.path() / "viewer";
  fs::path manifest = root.path() / "manifest.json";

  Viewer() { fs::create_directory(dir); }

  void put(const std::string& path, const std::string& bytes) {
    fs::create_directories((dir / path).parent_path());
    std::ofstream(dir / path, std::ios::binary) << bytes;
  }

  // Writes the manifest and answers its digest.
  std::string write(const std::vector<Listed>& files, std::string extra = "") {
    std::string text = R"({"schemaVersion":"kelvo.theater-bundle/1","sourceReference":"ref",)"
                       R"("entry":"index.html")" +
                       extra + R"(,"files":[)";
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      text += (i ? "," : "") + std::string(R"({"path":")") + f.path + R"(","sha256":")" +
              f.declared_sha.value_or(hex_of(f.bytes)) + R"(","sizeBytes":)" +
              std::to_string(f.declared_size.value_or(f.bytes.size())) + "}";
    }
    text += "]}\n";
    std::ofstream(manifest, std::ios::binary) << text;
    return hex_of(text);
  }

  BundleResult<BundleMap> load(const std::vector<Listed>& files, std::string extra = "") {
    for (const auto& f : files) put(f.path, f.bytes);
    const auto pinned = write(files, std::move(extra));
    return load_bundle(dir, manifest, pinned);
  }
};

const Listed kIndex{"index.html", "<html></html>", {}, {}};

TEST(ViewerBundle, LoadsEveryListedFileWithItsContentType) {
  Viewer v;
  auto map = v.load({kIndex,
                     {"assets/app.js", "let a;", {}, {}},
                     {"a.b.css", "b{}", {}, {}},
                     {"icons/app.webmanifest", "{}", {}, {}}});
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(map->at("/index.html").content_type, "text/html; charset=utf-8");
  EXPECT_EQ(map->at("/assets/app.js").content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(map->at("/a.b.css").content_type, "text/css; charset=utf-8");
  EXPECT_EQ(map->at("/icons/app.webmanifest").content_type, "application/manifest+json");
  EXPECT_EQ(
      std::string(map->at("/assets/app.js").bytes.begin(), map->at("/assets/app.js").bytes.end()),
      "let a;");
}

TEST(ViewerBundle, AnyFaultRefusesTheWholeBundle) {
  const std::vector<std::pair<std::string, std::vector<Listed>>> bad = {
      {"html elsewhere", {kIndex, {"sub/index.html", "x", {}, {}}}},
      {"upper-case extension", {kIndex, {"app.JS", "x", {}, {}}}},
      {"unknown extension", {kIndex, {"font.woff", "x", {}, {}}}},
      {"no extension", {kIndex, {"README", "x", {}, {}}}},
      {"dot file", {kIndex, {".js", "x", {}, {}}}},
      {"parent", {kIndex, {"a/../x.js", "x", {}, {}}}},
      {"current first", {kIndex, {"./x.js", "x", {}, {}}}},
      {"percent", {kIndex, {"a%20b.js", "x", {}, {}}}},
      {"query", {kIndex, {"a?b.js", "x", {}, {}}}},
      {"fragment", {kIndex, {"x#.js", "x", {}, {}}}},
      {"backslash", {kIndex, {"a\\\\b.js", "x", {}, {}}}},
      {"one byte short", {kIndex, {"x.js", "xy", 3, {}}}},
      {"one byte long", {kIndex, {"x.js", "xy", 1, {}}}},
      {"upper-case digest", {kIndex, {"x.js", "xy", {}, "A" + std::string(63, '0')}}},
      {"duplicate", {kIndex, kIndex}},
      {"no entry page", {{"x.js", "x", {}, {}}}},
      {"declared over 64 MiB", {kIndex, {"x.js", "x", 67'108'865, {}}}},
  };
  for (const auto& [name, files] : bad) {
    Viewer v;
    const auto loaded = v.load(files);
    EXPECT_EQ(loaded ? std::string("loaded") : loaded.error(), "theater_bundle_invalid") << name;
  }
  for (const std::string extra : {R"(,"extra":1)", R"(,"entry":"main.html")"}) {
    Viewer v;
    EXPECT_FALSE(v.load({kIndex}, extra)) << extra;
  }
}

TEST(ViewerBundle, ThePinAndTheFileSystemAreGuarded) {
  Viewer v;
  v.put("index.html", kIndex.bytes);
  const auto pinned = v.write({kIndex});
  EXPECT_TRUE(load_bundle(v.dir, v.manifest, pinned));
  std::string upper = pinned;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(load_bundle(v.dir, v.manifest, upper));
  EXPECT_FALSE(load_bundle(v.dir, v.manifest, "sha256:" + pinned));

  // A symbolic link anywhere below the viewer directory, even pointing inside it.
  fs::create_directory(v.dir / "real");
  v.put("real/app.js", "x");
  fs::create_directory_symlink(v.dir / "real", v.dir / "linked");
  fs::create_symlink(v.dir / "real/app.js", v.dir / "direct.js");
  for (const std::string path : {"linked/app.js", "direct.js"}) {
    EXPECT_FALSE(load_bundle(v.dir, v.manifest, v.write({kIndex, {path, "x", {}, {}}}))) << path;
  }
  // A named pipe does not block the loader.
  ASSERT_EQ(::mkfifo((v.dir / "pipe.js").c_str(), 0600), 0);
  EXPECT_FALSE(load_bundle(v.dir, v.manifest, v.write({kIndex, {"pipe.js", "", {}, {}}})));
  // The viewer directory itself may not be a link.
  fs::create_directory_symlink(v.dir, v.root.path() / "viewer-link");
  EXPECT_FALSE(load_bundle(v.root.path() / "viewer-link", v.manifest, v.write({kIndex})));

  // The manifest is read with its 64 KiB bound.
  std::string big(65'536, ' ');
  const std::string body = R"({"schemaVersion":"kelvo.theater-bundle/1","sourceReference":"r",)"
                           R"("entry":"index.html","files":[{"path":"index.html","sha256":")" +
                           hex_of(kIndex.bytes) + R"(","sizeBytes":13}]})";
  big.replace(0, body.size(), body);
  std::ofstream(v.manifest, std::ios::binary | std::ios::trunc) << big;
  EXPECT_TRUE(load_bundle(v.dir, v.manifest, hex_of(big)));
  big += " ";
  std::ofstream(v.manifest, std::ios::binary | std::ios::trunc) << big;
  EXPECT_FALSE(load_bundle(v.dir, v.manifest, hex_of(big)));
}

}  // namespace
}  // namespace kelvo_agent::theater_gateway
