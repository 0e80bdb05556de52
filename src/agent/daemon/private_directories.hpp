#pragma once

// Where the daemon and the commands write private files, as this environment places them: the
// directories whose leftover temporaries the daemon's start clears.

#include <filesystem>
#include <optional>
#include <vector>

#include "support/environment.hpp"

namespace kelvo_agent::daemon {

struct WriteDirectory {
  std::filesystem::path path;
  int depth = 0;  // how many levels of real subdirectories hold writers' files too

  friend bool operator==(const WriteDirectory&, const WriteDirectory&) = default;
};

// Each directory once, in a fixed order; a directory a variable names but nothing has made yet
// is listed all the same. `run_directory` is the control socket's, when there is one.
std::vector<WriteDirectory> private_write_directories(
    const std::filesystem::path& state_dir, const std::filesystem::path& journal_path,
    const std::filesystem::path& policy_path,
    const std::optional<std::filesystem::path>& run_directory,
    const kelvo_support::environment::EnvLookup& env);

// Removes from each of them the temporaries no live writer holds.
void sweep_write_directories(const std::vector<WriteDirectory>& directories);

}  // namespace kelvo_agent::daemon
