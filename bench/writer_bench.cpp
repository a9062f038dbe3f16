// Writing scalar events with EventWriter::write_scalar (stamp, encode, frame,
// one write-all) side by side with bare write(2) calls of the same record
// bytes to the same kind of file; and the WAV encoder on one second of
// 16 kHz audio. Prints the write_scalar / bare-write ratio of the medians.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/event_writer.h"
#include "core/io.h"
#include "core/wav.h"

namespace plotwick {
namespace {

constexpr const char* kTag = "train/loss";
std::string g_dir;

// The bytes of one record as the writer frames a scalar event.
class CaptureSink final : public ByteSink {
 public:
  explicit CaptureSink(std::string* out) : out_(out) {}
  Result<size_t, IoError> write_some(const uint8_t* data, size_t n) override {
    out_->append(reinterpret_cast<const char*>(data), n);
    return n;
  }
  Result<Unit, IoError> truncate_to(uint64_t size) override {
    out_->resize(size);
    return Unit{};
  }

 private:
  std::string* out_;
};

std::string scalar_record() {
  std::string out;
  auto writer = EventWriter::over_sink(std::make_unique<CaptureSink>(&out), WriterEnv::system().clock);
  if (!writer.write_scalar(123456, kTag, 0.25f).ok()) std::abort();
  return out;
}

void BM_WriteScalar(benchmark::State& state) {
  auto writer = EventWriter::create(g_dir);
  if (!writer) {
    state.SkipWithError(writer.error().display().c_str());
    return;
  }
  int64_t step = 123456;
  for (auto _ : state) {
    auto r = writer.value().write_scalar(step, kTag, 0.25f);
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  std::filesystem::remove(*writer.value().file_path());
}

void BM_BareWrite(benchmark::State& state) {
  const std::string record = scalar_record();
  const std::string path = g_dir + "/bare";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    state.SkipWithError("cannot open the file");
    return;
  }
  for (auto _ : state) {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
      state.SkipWithError("short write");
  }
  ::close(fd);
  std::filesystem::remove(path);
}

void BM_PcmToWav(benchmark::State& state) {
  std::vector<float> samples(static_cast<size_t>(state.range(0)));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.2f, 1.2f);
  for (float& s : samples) s = dist(rng);
  for (auto _ : state) {
    std::string wav;  // a fresh buffer each time, as the writer's audio operation has
    if (!encode_wav(wav, std::span<const float>(samples), 16000).ok()) std::abort();
    benchmark::DoNotOptimize(wav.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<int64_t>(sizeof(float)));
}

BENCHMARK(BM_WriteScalar)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareWrite)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_PcmToWav)->Arg(16000)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);

// Keeps the median time of each benchmark to print the ratio at the end.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    ConsoleReporter::ReportRuns(runs);
  }
  struct Times {
    double real, cpu;
  };
  std::map<std::string, Times> medians;
};

}  // namespace
}  // namespace plotwick

int main(int argc, char** argv) {
  using namespace plotwick;
  std::string tmpl_path = (std::filesystem::temp_directory_path() / "plotwick_writer_bench_XXXXXX").string();
  char* tmpl = tmpl_path.data();
  if (::mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  // Repetitions of the benchmarks alternate, so that a change in the machine's
  // load during the run falls on both sides of the ratio.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave);
  int n_args = static_cast<int>(args.size());
  benchmark::Initialize(&n_args, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.medians;
  if (m.count("BM_WriteScalar") && m.count("BM_BareWrite")) {
    const auto& w = m["BM_WriteScalar"];
    const auto& b = m["BM_BareWrite"];
    std::printf("write_scalar / bare write per record: %.3fx real (%.0f ns vs %.0f ns), %.3fx CPU (%.0f ns vs %.0f ns)\n",
                w.real / b.real, w.real, b.real, w.cpu / b.cpu, w.cpu, b.cpu);
  }
  std::printf("records are written to %s (tmpfs or disk as that path is)\n", g_dir.c_str());
  std::filesystem::remove_all(g_dir);
  benchmark::Shutdown();
  return 0;
}
