// The run-time CPU detector against the kernel's own account of the CPU,
// and its switch: off, every kernel takes its baseline form.
#include "base/cpu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/crc32c.h"

namespace plotwick {
namespace {

// The words of /proc/cpuinfo's first line naming the CPU's features
// ("flags" on x86-64, "Features" on aarch64); empty when there is none.
std::set<std::string> kernel_cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, line.find_first_of(" \t"));
    if (key != "flags" && key != "Features") continue;
    std::istringstream words(line.substr(colon + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

TEST(Cpu, AgreesWithTheKernel) {
  const auto flags = kernel_cpu_flags();
  if (flags.empty()) GTEST_SKIP() << "no feature list in /proc/cpuinfo";
#if defined(__x86_64__)
  EXPECT_EQ(have_avx2(), flags.count("avx2") == 1);
  EXPECT_EQ(have_crc32c(), flags.count("sse4_2") == 1 && flags.count("pclmulqdq") == 1);
#elif defined(__aarch64__)
  EXPECT_FALSE(have_avx2());
  EXPECT_EQ(have_crc32c(), flags.count("crc32") == 1);
#else
  EXPECT_FALSE(have_avx2());
  EXPECT_FALSE(have_crc32c());
#endif
}

TEST(Cpu, SwitchOffGivesTheBaselineEverywhere) {
  const bool avx2 = have_avx2(), crc = have_crc32c();
  std::mt19937 rng(27);
  std::vector<uint8_t> data(70000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const uint32_t wide = crc32c::value(data.data(), data.size());

  allow_cpu_extensions(false);
  EXPECT_FALSE(have_avx2());
  EXPECT_FALSE(have_crc32c());
  const uint32_t narrow = crc32c::value(data.data(), data.size());
  allow_cpu_extensions(true);

  EXPECT_EQ(have_avx2(), avx2);
  EXPECT_EQ(have_crc32c(), crc);
  EXPECT_EQ(wide, narrow);
  EXPECT_EQ(narrow, crc32c::extend_portable(0, data.data(), data.size()));
}

}  // namespace
}  // namespace plotwick
