#include "unit/tuf/tuf_test_support.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvo_tuf::testing {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, FetchFailure> DirectoryFetcher::fetch(std::string_view url,
                                                                 std::size_t max_bytes) {
  urls.emplace_back(url);
  if (on_fetch) on_fetch(url);
  std::filesystem::path file;
  if (url.starts_with(kMetadataUrl)) {
    file = state_ / "metadata" / percent_decode(url.substr(kMetadataUrl.size()));
  } else if (url.starts_with(kTargetsUrl)) {
    file = state_ / "targets" / percent_decode(url.substr(kTargetsUrl.size()));
  } else {
    return std::unexpected(
        FetchFailure{FetchFailureKind::Transport, std::string(url), "no route to host"});
  }
  std::ifstream in(file, std::ios::binary);
  if (!in || std::filesystem::is_directory(file)) {
    return std::unexpected(
        FetchFailure{FetchFailureKind::NotFound, std::string(url), "404 Not Found"});
  }
  std::string bytes;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    largest_read = std::max(largest_read, bytes.size());
    if (bytes.size() > max_bytes) {
      return std::unexpected(
          FetchFailure{FetchFailureKind::TooLarge, std::string(url), "body exceeds the limit"});
    }
  }
  return bytes;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-tuf-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  ::chmod(path_.c_str(), 0700);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path repos_dir() { return KELVO_TUF_REPOS; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

kelvo_support::Timestamp fixture_now(const std::filesystem::path& repos) {
  auto when = kelvo_support::Timestamp::parse_rfc3339(read_file(repos / "now"));
  if (!when) throw std::runtime_error("fixture time unreadable");
  return *when;
}

Lane::Lane(std::string scenario, const std::filesystem::path& repos)
    : clock(fixture_now(repos)), scenario_dir_(repos / scenario) {
  shipped_root = read_file(scenario_dir_ / "0" / "metadata" / "1.root.json");
}

std::expected<void, Error> Lane::load(int state) {
  fetcher.serve(scenario_dir_ / std::to_string(state));
  ClientConfig config{
      shipped_root, std::string(kMetadataUrl), std::string(kTargetsUrl), store.path(), limits,
      &abandon};
  client_ = std::make_unique<Client>(std::move(config), fetcher, clock);
  return client_->load();
}

std::expected<std::string, Error> Lane::fetch_target(int state, std::string_view name) {
  if (auto loaded = load(state); !loaded) return std::unexpected(loaded.error());
  auto found = client_->find_target(name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(Error::other("not found", name));
  return client_->read_target(**found);
}

}  // namespace kelvo_tuf::testing
