#include "agent/attestation/key_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_agent::key_files::read_private;
using kelvo_agent::key_files::ReadRefusal;

void put(const fs::path& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

TEST(KeyFiles, ReadPrivateRefusesWhatTheGuardedReadRefuses) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& file)> plant;
    ReadRefusal refusal;
    int sys_errno = 0;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, ReadRefusal::Missing, ENOENT},
      {"symbolic link to a private file",
       [](const fs::path& dir, const fs::path& file) {
         put(dir / "real", "k");
         fs::create_symlink(dir / "real", file);
       },
       ReadRefusal::NotRegular, ELOOP},
      {"directory", [](const fs::path&, const fs::path& file) { fs::create_directory(file); },
       ReadRefusal::NotRegular},
      {"second link",
       [](const fs::path& dir, const fs::path& file) {
         put(file, "k");
         fs::create_hard_link(file, dir / "copy");
       },
       ReadRefusal::SeveralLinks},
      {"file open to group", [](const fs::path&, const fs::path& file) { put(file, "k", 0640); },
       ReadRefusal::NotPrivate},
      {"file open to others", [](const fs::path&, const fs::path& file) { put(file, "k", 0604); },
       ReadRefusal::NotPrivate},
      {"directory open to others",
       [](const fs::path& dir, const fs::path& file) {
         put(file, "k");
         ::chmod(dir.c_str(), 0755);
       },
       ReadRefusal::NotPrivate},
      {"one byte over the bound",
       [](const fs::path&, const fs::path& file) { put(file, std::string(9, 'k')); },
       ReadRefusal::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir root;
    const fs::path dir = root.path() / "state";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    c.plant(dir, dir / "key.json");
    const auto read = read_private(dir, "key.json", 8);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().refusal, c.refusal);
    if (c.sys_errno != 0) {
      EXPECT_EQ(read.error().sys_errno, c.sys_errno);
    }
  }

  kelvo_test::TempDir root;
  ::chmod(root.path().c_str(), 0700);
  put(root.path() / "key.json", std::string(8, 'k'));
  EXPECT_EQ(read_private(root.path(), "key.json", 8).value(), std::string(8, 'k'));
  fs::create_directory_symlink(root.path(), root.path().parent_path() /
                                                (root.path().filename().string() + "-link"));
  const auto through_link = read_private(
      root.path().parent_path() / (root.path().filename().string() + "-link"), "key.json", 8);
  fs::remove(root.path().parent_path() / (root.path().filename().string() + "-link"));
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().refusal, ReadRefusal::Os) << "a linked directory is not real";
}

}  // namespace
