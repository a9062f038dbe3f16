// Reading an event file of 1,000,000 scalar events with SummaryReader
// (framing, both checksums, decode), side by side with a raw sequential read
// of the same file that only computes the CRC of every byte.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "core/crc32c.h"
#include "core/io.h"
#include "core/record_format.h"
#include "core/summary_reader.h"
#include "proto/tensorboard.h"

namespace plotwick {
namespace {

constexpr int64_t kRecords = 1'000'000;
std::string g_path;
int64_t g_file_size = 0;

tb::Event scalar_event(int64_t step) {
  tb::Summary::Value v;
  v.tag = "train/loss";
  v.value.emplace<tb::Summary::Value::kSimpleValue>(static_cast<float>(step) * 0.5f);
  tb::Summary s;
  s.value.push_back(std::move(v));
  tb::Event e;
  e.wall_time = 1.7e9 + static_cast<double>(step) * 1e-3;
  e.step = step;
  e.what.emplace<tb::Event::kSummary>(std::move(s));
  return e;
}

void append_record(std::string& out, const tb::Event& e) {
  size_t start = out.size();
  out.resize(start + kHeaderSize);
  if (!encode(e, out).ok()) std::abort();
  size_t n = out.size() - start - kHeaderSize;
  auto* h = reinterpret_cast<uint8_t*>(out.data() + start);
  encode_fixed64(h, n);
  encode_fixed32(h + kLengthSize, masked_crc(h, kLengthSize));
  uint8_t footer[kFooterSize];
  encode_fixed32(footer, masked_crc(h + kHeaderSize, n));
  out.append(reinterpret_cast<const char*>(footer), kFooterSize);
}

void write_sample_file() {
  std::string data;
  for (int64_t i = 0; i < kRecords; ++i) append_record(data, scalar_event(i));
  char name[] = "/tmp/plotwick_reader_bench_XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) std::abort();
  File file(fd);
  FileSink sink(std::move(file));
  size_t written = 0;
  if (!write_all(sink, reinterpret_cast<const uint8_t*>(data.data()), data.size(), &written).ok()) std::abort();
  g_path = name;
  g_file_size = static_cast<int64_t>(data.size());
}

std::unique_ptr<ByteSource> open_source(benchmark::State& state) {
  auto file = File::open_read(g_path);
  if (!file) {
    state.SkipWithError("cannot open the sample file");
    return nullptr;
  }
  return std::make_unique<FileSource>(std::move(file).value());
}

void BM_SummaryReader(benchmark::State& state) {
  for (auto _ : state) {
    auto source = open_source(state);
    if (!source) return;
    SummaryReader reader(std::move(source));
    int64_t count = 0;
    for (;;) {
      auto r = reader.next();
      if (!r.ok()) {
        state.SkipWithError("read error");
        return;
      }
      if (!r.value()) break;
      benchmark::DoNotOptimize(r.value()->step);
      ++count;
    }
    if (count != kRecords) state.SkipWithError("wrong record count");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * g_file_size);
}

void BM_RawReadCrc(benchmark::State& state) {
  auto buf = std::make_unique<uint8_t[]>(64 << 10);
  for (auto _ : state) {
    auto source = open_source(state);
    if (!source) return;
    uint32_t crc = 0;
    int64_t total = 0;
    for (;;) {
      auto got = source->read_some(buf.get(), 64 << 10);
      if (!got.ok()) {
        state.SkipWithError("read error");
        return;
      }
      if (got.value() == 0) break;
      crc = crc32c::extend(crc, buf.get(), got.value());
      total += static_cast<int64_t>(got.value());
    }
    benchmark::DoNotOptimize(crc);
    if (total != g_file_size) state.SkipWithError("short file");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * g_file_size);
}

BENCHMARK(BM_SummaryReader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawReadCrc)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's time per iteration so that the ratio can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) seconds_[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace plotwick

int main(int argc, char** argv) {
  using namespace plotwick;
  benchmark::Initialize(&argc, argv);
  write_sample_file();
  std::printf("sample file: %lld records, %lld bytes\n", static_cast<long long>(kRecords),
              static_cast<long long>(g_file_size));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double reader = reporter.seconds("BM_SummaryReader");
  double raw = reporter.seconds("BM_RawReadCrc");
  if (reader > 0 && raw > 0) {
    std::printf("SummaryReader: %.2f million records/s (%.1f ns a record)\n", kRecords / reader / 1e6,
                reader / kRecords * 1e9);
    std::printf("raw read + CRC: %.2f million records/s; SummaryReader takes %.2fx its time\n",
                kRecords / raw / 1e6, reader / raw);
  }
  ::unlink(g_path.c_str());
  benchmark::Shutdown();
  return 0;
}
