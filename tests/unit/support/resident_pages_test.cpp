#include "support/resident_pages.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace {

using kelvo_support::ImageMapping;

TEST(ResidentPages, OnlyUnwrittenPrivateFileMappingsAreReloadable) {
  struct Case {
    const char* name;
    ImageMapping mapping;
    bool reloadable;
  };
  const std::vector<Case> cases = {
      {"code", {0x1000, 0x3000, "r-xp", "/usr/lib/libc.so.6", 0}, true},
      {"read-only data", {0x1000, 0x3000, "r--p", "/usr/bin/agent", 0}, true},
      {"relocated read-only data", {0x1000, 0x3000, "r--p", "/usr/bin/agent", 4}, false},
      {"writable data", {0x1000, 0x3000, "rw-p", "/usr/bin/agent", 0}, false},
      {"shared file", {0x1000, 0x3000, "r--s", "/dev/shm/x", 0}, false},
      {"kernel page", {0x1000, 0x3000, "r-xp", "[vdso]", 0}, false},
      {"anonymous", {0x1000, 0x3000, "r--p", "", 0}, false},
      {"replaced file", {0x1000, 0x3000, "r-xp", "/usr/bin/agent (deleted)", 0}, false},
      {"empty range", {0x3000, 0x3000, "r-xp", "/usr/bin/agent", 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelvo_support::reloadable_from_file(c.mapping), c.reloadable) << c.name;
  }
}

// Each field a mapping's pages decide on is read from its own block: a relocated block is never
// taken for a clean one, whatever comes before it.
TEST(ResidentPages, ReadsEachMappingsWrittenSizeFromItsOwnBlock) {
  const std::string listing =
      "1000-3000 r-xp 00000000 08:01 11   /usr/bin/agent\n"
      "Rss:                   8 kB\n"
      "Anonymous:             0 kB\n"
      "VmFlags: rd ex mr mw me\n"
      "3000-4000 r--p 00002000 08:01 11   /usr/bin/agent\n"
      "Anonymous:             4 kB\n"
      "not a header\n"
      "Anonymous:             0 kB\n"
      "4000-5000 r--p 00003000 08:01 11   /usr/bin/agent\n"
      "Rss:                   4 kB\n"
      "5000-6000 r--p 00004000 08:01 11   /usr/lib/with space/lib.so\n"
      "Anonymous:             0 kB\n"
      "6000-7000 rw-p 00000000 00:00 0\n"
      "Anonymous:             4 kB\n"
      "7000-8000 r-xp 00000000 00:00 0    [vdso]\n"
      "Anonymous:             0 kB\n"
      "8000-9000 r--p 00000000 08:01 12   /usr/lib/garbled.so\n"
      "Anonymous:             x kB\n";
  std::istringstream smaps(listing);
  const std::vector<kelvo_support::AddressRange> expected = {{0x1000, 0x3000}, {0x5000, 0x6000}};
  EXPECT_EQ(kelvo_support::reloadable_ranges(smaps), expected);
}

// Resident kibibytes of this test's own code mappings.
long own_code_kib() {
  char self[4096];
  const auto length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  const std::string exe(self, static_cast<std::size_t>(length));
  std::ifstream smaps("/proc/self/smaps");
  long total = 0;
  bool in_code = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find(" r-xp ") != std::string::npos || line.find(" rw-p ") != std::string::npos ||
        line.find(" r--p ") != std::string::npos || line.find(" ---p ") != std::string::npos) {
      in_code = line.find(" r-xp ") != std::string::npos && line.ends_with(exe);
    } else if (in_code && line.starts_with("Rss:")) {
      total += std::stol(line.substr(4));
    }
  }
  return total;
}

// Relocated at load and then made read-only: the pages that must survive a release.
const char* const kRelocated[] = {"first", "second"};

TEST(ResidentPages, ReleasedCodeRunsAgainAndRelocatedDataIsKept) {
  const auto before = own_code_kib();
  ASSERT_GT(before, 0);
  EXPECT_GT(kelvo_support::release_start_up_pages(), 0U);
  EXPECT_LT(own_code_kib(), before);
  // Code of this executable and of its libraries maps back in on use.
  EXPECT_EQ(std::string(kRelocated[0]) + kRelocated[1], "firstsecond");
  EXPECT_EQ(kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(kelvo_support::crypto::bytes_of("abc"))),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
