#pragma once

// Starts tests/fixtures/fake_engines/fake_engine.py as a copy of the interpreter named after an
// engine image ("ollama", "llmster", "lm studio"), so the port-owner lookup sees that image.
//
//   kelvo_test::FakeEngine engine("ollama", 0, R"({"routes": {...}})");
//   engine.port();  engine.set_script(...);  engine.requests();

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "running_process.hpp"
#include "temp_dir.hpp"

namespace kelvo_test {

class FakeEngine {
 public:
  FakeEngine(const std::string& image, std::uint16_t port, const std::string& script) {
    const auto interpreter = std::filesystem::canonical("/usr/bin/python3");
    program_ = dir_.path() / image;
    std::filesystem::copy_file(interpreter, program_);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    set_script(script);
    process_ = std::make_unique<RunningProcess>(
        program_,
        std::vector<std::string>{image, fixture_path("fake_engines/fake_engine.py").string(),
                                 std::to_string(port), script_path().string(),
                                 record_path().string()},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    const auto line = process_->next_line(std::chrono::seconds(10));
    if (!line) throw std::runtime_error("the fake engine did not start");
    port_ = static_cast<std::uint16_t>(std::stoul(*line));
  }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& program() const { return program_; }

  // Replaces the routes; the next request reads them.
  void set_script(const std::string& script) const {
    const auto next = dir_.path() / "script.next";
    std::ofstream(next, std::ios::binary) << script;
    std::filesystem::rename(next, script_path());
  }

  // The requests received so far, oldest first.
  std::vector<boost::json::value> requests() const {
    std::vector<boost::json::value> seen;
    std::ifstream in(record_path());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) seen.push_back(boost::json::parse(line));
    }
    return seen;
  }

 private:
  std::filesystem::path script_path() const { return dir_.path() / "script.json"; }
  std::filesystem::path record_path() const { return dir_.path() / "requests.jsonl"; }

  TempDir dir_;
  std::filesystem::path program_;
  std::unique_ptr<RunningProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace kelvo_test
