#include "base/cpu.h"

#include <atomic>

namespace plotwick {

namespace {
std::atomic<bool> avx2_allowed{true};
}  // namespace

bool have_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && avx2_allowed.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void allow_avx2(bool allowed) { avx2_allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace plotwick
