// masked_crc throughput: the dispatched path (what records use), the hardware
// path, a one-stream crc32 loop for comparison, and the table reference.
// Prints the hardware/table and hardware/one-stream ratios measured in this run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "core/crc32c.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

using namespace plotwick;

const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b((1 << 20) + 64);
    std::mt19937 rng(1);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return buf;
}

template <uint32_t (*F)(uint32_t, const uint8_t*, size_t)>
void run(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* p = data().data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(crc32c::mask(F(0, p, n)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

#if defined(__x86_64__)
// One dependent chain of crc32 instructions: the latency-bound baseline that
// the three-stripe hardware path is meant to beat.
__attribute__((target("sse4.2"))) uint32_t one_stream(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t s = ~crc;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    s = _mm_crc32_u64(s, v);
  }
  uint32_t s32 = static_cast<uint32_t>(s);
  for (; n > 0; --n) s32 = _mm_crc32_u8(s32, *p++);
  return ~s32;
}
#endif

void args(benchmark::internal::Benchmark* b) {
  for (int64_t n : {50, 4096, 65536, 1 << 20}) b->Arg(n);
}

void BM_masked_crc(benchmark::State& s) { run<crc32c::extend>(s); }
void BM_hardware(benchmark::State& s) {
  if (!plotwick::have_crc32c()) return s.SkipWithError("no CRC-32C instructions");
  run<crc32c::extend_hardware>(s);
}
void BM_table(benchmark::State& s) { run<crc32c::extend_portable>(s); }
BENCHMARK(BM_masked_crc)->Apply(args);
BENCHMARK(BM_hardware)->Apply(args);
BENCHMARK(BM_table)->Apply(args);
#if defined(__x86_64__)
void BM_one_stream(benchmark::State& s) {
  if (!plotwick::have_crc32c()) return s.SkipWithError("no CRC-32C instructions");
  run<one_stream>(s);
}
BENCHMARK(BM_one_stream)->Apply(args);
#endif

// Console output as usual, plus the throughput of every run kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // With --benchmark_repetitions the median stands for the run.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (!r.error_occurred && it != r.counters.end()) rate[r.run_name.str()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-10s %12s %12s %12s %10s %12s\n", "bytes", "hw GB/s", "table GB/s", "1-strm GB/s", "hw/table",
              "hw/1-stream");
  for (const char* n : {"50", "4096", "65536", "1048576"}) {
    auto get = [&](const char* name) {
      auto it = reporter.rate.find(std::string(name) + "/" + n);
      return it == reporter.rate.end() ? 0.0 : it->second;
    };
    double hw = get("BM_hardware"), table = get("BM_table"), one = get("BM_one_stream");
    if (hw == 0 || table == 0) continue;
    std::printf("%-10s %12.2f %12.2f %12.2f %10.1f %12.2f\n", n, hw / 1e9, table / 1e9, one / 1e9, hw / table,
                one > 0 ? hw / one : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
