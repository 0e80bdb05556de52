#pragma once

// A small Debian package for the lane fixtures: "lumaveste" 0.1.50-1 for amd64, built with
// dpkg-deb from a scratch tree.

#include <filesystem>
#include <fstream>

#include "support/run_process.hpp"

namespace kelvo_test {

inline bool can_build_deb() { return std::filesystem::exists("/usr/bin/dpkg-deb"); }

// Builds the package at `deb` from a tree under `scratch`; the status and streams of dpkg-deb.
inline Finished build_test_deb(const std::filesystem::path& scratch,
                               const std::filesystem::path& deb) {
  const std::filesystem::path tree = scratch / "tree";
  std::filesystem::create_directories(tree / "DEBIAN");
  std::ofstream(tree / "DEBIAN" / "control")
      << "Package: lumaveste\nVersion: 0.1.50-1\nArchitecture: amd64\nMaintainer: t <t@t>\n"
         "Description: test\n";
  return run_process("/usr/bin/dpkg-deb", {"dpkg-deb", "--build", tree.string(), deb.string()}, {});
}

}  // namespace kelvo_test
