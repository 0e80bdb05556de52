#include "agent/theater/viewer_bundle.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "support/crypto.hpp"
#include "support/file_access.hpp"
#include "support/hex.hpp"
#include "support/json_record.hpp"
#include "support/text.hpp"

namespace kelvo_agent::theater_gateway {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kManifestLimit = 65'536;
constexpr std::uint64_t kBundleLimit = 64ULL * 1024 * 1024;
constexpr std::size_t kMaxFiles = 256;
constexpr std::size_t kMaxPathBytes = 512;
constexpr std::size_t kMaxReferenceBytes = 4096;

struct ManifestFile {
  std::string path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<ManifestFile>("ManifestFile", UnknownKeys::Refuse,
                                required("path", &ManifestFile::path),
                                required("sha256", &ManifestFile::sha256),
                                required("sizeBytes", &ManifestFile::size_bytes));
  }
};

struct Manifest {
  std::string schema_version;
  std::string source_reference;
  std::string entry;
  std::vector<ManifestFile> files;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<Manifest>(
        "Manifest", UnknownKeys::Refuse, required("schemaVersion", &Manifest::schema_version),
        required("sourceReference", &Manifest::source_reference),
        required("entry", &Manifest::entry), required("files", &Manifest::files));
  }
};

std::unexpected<std::string> bundle_refused() {
  return std::unexpected(std::string(kBundleInvalid));
}

bool lowercase_hex64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

struct TypeByExtension {
  std::string_view extension;
  std::string_view content_type;
};

constexpr std::array<TypeByExtension, 8> kContentTypes = {{
    {"js", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"woff2", "font/woff2"},
    {"webmanifest", "application/manifest+json"},
}};

bool bundle_path_allowed(std::string_view path) {
  if (path.size() > kMaxPathBytes || !kelvo_support::text::valid_utf8(path)) return false;
  if (path.find_first_of("\\?#%") != std::string_view::npos) return false;
  // Control characters, C1 included (U+0080 to U+009F are 0xC2 0x80..0x9F in UTF-8).
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// The content type of an allowed extension; HTML only as the entry page itself.
std::optional<std::string_view> content_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const auto extension = last.substr(dot + 1);
  if (extension.size() < 2 || extension.size() > 11) return std::nullopt;
  if (extension == "html" && path != "index.html") return std::nullopt;
  for (const auto& entry : kContentTypes) {
    if (entry.extension == extension) return entry.content_type;
  }
  return std::nullopt;
}

}  // namespace

std::string digest(std::span<const std::uint8_t> bytes) {
  return kelvo_support::hex::encode(kelvo_support::crypto::sha256(bytes));
}

BundleResult<std::vector<std::uint8_t>> ordinary_file(const fs::path& base,
                                                      std::string_view relative,
                                                      std::uint64_t limit) {
  std::vector<std::string_view> parts;
  if (relative.starts_with('/')) return bundle_refused();
  for (std::size_t start = 0; start <= relative.size();) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const auto part = relative.substr(start, end - start);
    if (part == "..") return bundle_refused();
    if (part == "." && start == 0) return bundle_refused();
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return bundle_refused();
  namespace file_access = kelvo_support::file_access;
  fs::path path = base;
  for (const auto part : parts) {
    path /= fs::path(std::string(part));
    const auto status = file_access::status(path);
    if (!status || status->kind == file_access::Kind::SymbolicLink) return bundle_refused();
  }
  const auto read =
      file_access::read_file(path, {.max_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(
                                        limit, std::numeric_limits<std::size_t>::max()))});
  if (!read) return bundle_refused();
  return std::vector<std::uint8_t>(read->begin(), read->end());
}

BundleResult<BundleMap> load_bundle(const fs::path& viewer_directory, const fs::path& manifest_path,
                                    std::string_view expected_digest) {
  if (!lowercase_hex64(expected_digest)) return bundle_refused();
  const auto name = manifest_path.filename().string();
  if (!manifest_path.has_parent_path() || name.empty() || !kelvo_support::text::valid_utf8(name)) {
    return bundle_refused();
  }
  auto manifest_bytes = ordinary_file(manifest_path.parent_path(), name, kManifestLimit);
  if (!manifest_bytes || digest(*manifest_bytes) != expected_digest) return bundle_refused();
  const std::string_view text(reinterpret_cast<const char*>(manifest_bytes->data()),
                              manifest_bytes->size());
  auto manifest = kelvo_support::json::read<Manifest>(text);
  if (!manifest || manifest->schema_version != "kelvo.theater-bundle/1" ||
      manifest->entry != "index.html" || manifest->source_reference.empty() ||
      manifest->source_reference.size() > kMaxReferenceBytes || manifest->files.empty() ||
      manifest->files.size() > kMaxFiles) {
    return bundle_refused();
  }
  const auto directory = kelvo_support::file_access::status(viewer_directory);
  if (!directory || directory->kind != kelvo_support::file_access::Kind::Directory) {
    return bundle_refused();
  }
  BundleMap map;
  std::uint64_t declared = 0;
  for (const auto& file : manifest->files) {
    if (file.size_bytes > kBundleLimit - declared) return bundle_refused();
    declared += file.size_bytes;
    if (!bundle_path_allowed(file.path)) return bundle_refused();
    const auto type = content_type_for(file.path);
    if (!type) return bundle_refused();
    auto bytes = ordinary_file(viewer_directory, file.path, file.size_bytes);
    if (!bytes || bytes->size() != file.size_bytes || digest(*bytes) != file.sha256) {
      return bundle_refused();
    }
    auto [at, inserted] = map.try_emplace("/" + file.path, Asset{std::move(*bytes), *type});
    if (!inserted) return bundle_refused();
  }
  if (!map.contains("/index.html")) return bundle_refused();
  return map;
}

}  // namespace kelvo_agent::theater_gateway
