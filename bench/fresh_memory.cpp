// Plain C work that writes fresh memory: a newly mapped region written once
// from end to end, by one thread or split between two. Every page is a page
// fault, as for the pages of a DataFrame's columns the first time they are
// written. tb_reader_bench.py sets its 2-thread speed-up beside the sweep's.
//
// Usage: fresh_memory MEBIBYTES THREADS
// Prints the seconds the writes took (the mapping and unmapping excluded).
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/parallel.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fresh_memory MEBIBYTES THREADS\n");
    return 2;
  }
  const size_t bytes = std::strtoull(argv[1], nullptr, 10) << 20;
  const int threads = std::atoi(argv[2]);
  if (bytes == 0 || threads < 1) return 2;
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return 1;
  auto* p = static_cast<char*>(mapped);
  const size_t share = bytes / threads;
  auto start = std::chrono::steady_clock::now();
  plotwick::parallel_for(static_cast<size_t>(threads), static_cast<unsigned>(threads), [&](size_t t) {
    std::memset(p + t * share, 1, t + 1 == static_cast<size_t>(threads) ? bytes - t * share : share);
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  munmap(mapped, bytes);
  std::printf("%.9f\n", secs);
  return 0;
}
