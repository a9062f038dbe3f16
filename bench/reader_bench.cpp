// Reading an event file of 1,000,000 scalar events with EventReader
// (framing, both checksums, decode), side by side with a raw sequential read
// of the same file that only computes the CRC of every byte, and with the
// decoding of its payloads alone. Run with --benchmark_repetitions=N on a
// busy machine: the summary takes each benchmark's best repetition.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/crc32c.h"
#include "core/record.h"
#include "core/io.h"
#include "core/record_format.h"
#include "core/event_reader.h"
#include "proto/tensorboard.h"

namespace plotwick {
namespace {

// Each pass in BM_EventReader and BM_DecodeOnly counts its records and reports an error unless it
// reaches this number, so a truncated or misread sample can't pass for a fast run.
constexpr int64_t kRecords = 1'000'000;
std::string g_path;
std::string g_data;  // the file's bytes, for the decode-only baseline
int64_t g_file_size = 0;

// The step varies the content: step 3 gives the value 1.5 and a wall time 3 ms after the base.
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

// `out` grows by one framed record per call. The payload is encoded into its own string first,
// because framed_record takes the finished payload.
void append_record(std::string& out, const tb::Event& e) {
  std::string payload;
  if (!encode(e, payload).ok()) std::abort();
  out += framed_record(payload);
}

// Builds the whole file in memory and writes it in one go. It must run before the benchmarks,
// which depend on g_path, g_file_size and g_data being set.
void write_sample_file() {
  std::string data;
  for (int64_t i = 0; i < kRecords; ++i) append_record(data, scalar_event(i));
  std::string name_path = (std::filesystem::temp_directory_path() / "plotwick_reader_bench_XXXXXX").string();
  // mkstemp replaces the X's in place, so it needs a writable buffer; `name` points into
  // name_path, which then holds the real path.
  char* name = name_path.data();
  int fd = ::mkstemp(name);
  if (fd < 0) std::abort();
  File file(fd);
  FileSink sink(std::move(file));
  size_t written = 0;
  if (!write_all(sink, reinterpret_cast<const uint8_t*>(data.data()), data.size(), &written).ok()) std::abort();
  g_path = name;
  // The size is taken before the move below, after which `data` no longer reliably has it.
  g_file_size = static_cast<int64_t>(data.size());
  g_data = std::move(data);
}

// Returns null after marking the run as failed. SkipWithError doesn't leave the caller's loop by
// itself, so each caller must return on null.
std::unique_ptr<ByteSource> open_source(benchmark::State& state) {
  auto file = File::open_read(g_path);
  if (!file) {
    state.SkipWithError("cannot open the sample file");
    return nullptr;
  }
  return std::make_unique<FileSource>(std::move(file).value());
}

void BM_EventReader(benchmark::State& state) {
  for (auto _ : state) {
    // Opening the file belongs to the timed work here and in BM_RawReadCrc, so both sides of the
    // ratio carry it. Every iteration is a full pass from the start of the file.
    auto source = open_source(state);
    if (!source) return;
    EventReader reader(std::move(source));
    int64_t count = 0;
    for (;;) {
      auto r = reader.next_borrowed();  // as the Python iterator reads
      if (!r.ok()) {
        state.SkipWithError("read error");
        return;
      }
      // A successful but empty result is the end of the file, as distinct from the error handled
      // above.
      if (!r.value()) break;
      // Using a decoded field keeps the compiler from dropping the work that produced it.
      benchmark::DoNotOptimize(r.value()->step);
      ++count;
    }
    if (count != kRecords) state.SkipWithError("wrong record count");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * g_file_size);
}

void BM_RawReadCrc(benchmark::State& state) {
  // Allocated once outside the loop, so the baseline pays for reading and the CRC, not for a
  // buffer per pass.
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
      // The running CRC is carried from chunk to chunk, so it covers the whole file however
      // read_some splits it. Only the bytes actually returned are added.
      crc = crc32c::extend(crc, buf.get(), got.value());
      total += static_cast<int64_t>(got.value());
    }
    benchmark::DoNotOptimize(crc);
    if (total != g_file_size) state.SkipWithError("short file");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * g_file_size);
}

// The share of decoding alone: every payload of the file image in memory,
// found by its length field, decoded; no reads, no checksums.
void BM_DecodeOnly(benchmark::State& state) {
  const auto* base = reinterpret_cast<const uint8_t*>(g_data.data());
  tb::Event event;  // reused, as EventReader does
  for (auto _ : state) {
    int64_t count = 0;
    for (size_t at = 0; at < g_data.size(); ++count) {
      // `at` stands at the start of a record, whose first 8 bytes hold the payload length. The
      // payload begins kHeaderSize further on, and adding kRecordOverhead + n below lands on the
      // next record's length field.
      size_t n = static_cast<size_t>(decode_fixed64(base + at));
      if (!tb::decode_into(base + at + kHeaderSize, n, event).ok()) {
        state.SkipWithError("decode error");
        return;
      }
      benchmark::DoNotOptimize(event.step);
      at += kRecordOverhead + n;
    }
    if (count != kRecords) state.SkipWithError("wrong record count");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// With UseRealTime the iteration count and the rates follow the wall clock, so time spent waiting
// for the file counts too. CPU time is still recorded for the ratios.
BENCHMARK(BM_EventReader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawReadCrc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's best time per iteration over its repetitions (wall
// clock and CPU of the reading thread) so that the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Seconds per iteration, which here means per pass over all kRecords records.
  struct Times {
    double real = 0, cpu = 0;
  };
  // Colour codes are left out when the output isn't a terminal, so that a redirected log stays
  // plain text.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Aggregate rows such as mean and median are not repetitions, and a failed run has no
      // meaningful time; either would distort the minimum.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      double n = static_cast<double>(r.iterations);
      Times t{r.real_accumulated_time / n, r.cpu_accumulated_time / n};
      auto [it, fresh] = best_.emplace(r.run_name.function_name, t);
      // The two minima are independent and may come from different repetitions: (0.20 real, 0.19
      // CPU) followed by (0.21, 0.18) leaves 0.20 and 0.18.
      if (!fresh && t.real < it->second.real) it->second.real = t.real;
      if (!fresh && t.cpu < it->second.cpu) it->second.cpu = t.cpu;
    }
    // The base class still prints the usual table.
    ConsoleReporter::ReportRuns(runs);
  }
  // Empty when the benchmark has no successful run, for instance because a command-line filter
  // excluded it; main then leaves out the lines that need it.
  std::optional<Times> best(const std::string& name) const {
    auto it = best_.find(name);
    if (it == best_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, Times> best_;
};

}  // namespace
}  // namespace plotwick

int main(int argc, char** argv) {
  using namespace plotwick;
  benchmark::Initialize(&argc, argv);
  // Comes after Initialize, which takes the benchmark flags from argv, and before the run, which
  // opens the file.
  write_sample_file();
  std::printf("sample file: %lld records, %lld bytes\n", static_cast<long long>(kRecords),
              static_cast<long long>(g_file_size));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto reader = reporter.best("BM_EventReader");
  auto raw = reporter.best("BM_RawReadCrc");
  auto decode_only = reporter.best("BM_DecodeOnly");
  if (reader && raw) {
    // Times are seconds per million records: 0.2 s gives 5 million records/s and 200 ns a record.
    std::printf("EventReader: %.2f million records/s wall clock (%.1f ns a record), %.2f million/s CPU\n",
                kRecords / reader->real / 1e6, reader->real / kRecords * 1e9, kRecords / reader->cpu / 1e6);
    std::printf("raw read + CRC: %.2f million records/s wall clock, %.2f million/s CPU\n",
                kRecords / raw->real / 1e6, kRecords / raw->cpu / 1e6);
    std::printf("EventReader / raw read + CRC: %.2fx the wall-clock time, %.2fx the CPU time\n",
                reader->real / raw->real, reader->cpu / raw->cpu);
  }
  // Compares CPU times, since BM_DecodeOnly does no reading and a wall-clock share would include
  // the reader's file access.
  if (reader && decode_only) {
    std::printf("decode alone: %.1f ns a record CPU, %.0f%% of EventReader's CPU time\n",
                decode_only->cpu / kRecords * 1e9, 100 * decode_only->cpu / reader->cpu);
  }
  ::unlink(g_path.c_str());
  benchmark::Shutdown();
  return 0;
}
