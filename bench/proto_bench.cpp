// The tensorboard message codec on the events the writer produces and the
// reader meets most: a scalar event (26-byte payload) decoded, and encoded
// with its encoded_len as the writer does (length first, then the bytes into
// a reused buffer); an audio event with a one-second WAV for scale.
// BM_put_scalar_event is the writer's fast path for the same scalar (its
// length, then its bytes), without an Event.
// BM_build_scalar is the side-by-side reference: the same Event built field
// by field and destroyed, with no wire format at all; decode can't go below
// it with this data model (an allocation for the values, variant members).
#include <benchmark/benchmark.h>

#include <string>

#include "proto/tensorboard.h"

namespace {

using namespace plotwick::tb;

Event scalar_event() {
  Event e;
  e.wall_time = 1700000000.125;
  e.step = 3;
  auto& v = e.what.emplace<Event::kSummary>().value.emplace_back();
  v.tag = "loss";
  v.value.emplace<Summary::Value::kSimpleValue>(0.25f);
  return e;
}

Event audio_event() {
  Event e;
  e.wall_time = 1700000000.125;
  e.step = 3;
  auto& v = e.what.emplace<Event::kSummary>().value.emplace_back();
  v.tag = "speech";
  v.value.emplace<Summary::Value::kAudio>(
      Summary::Audio{16000.0f, 1, 16000, std::string(44 + 2 * 16000, '\x5a'), "audio/wav"});
  return e;
}

std::string encoded(const Event& e) {
  std::string out;
  if (!encode(e, out).ok()) std::abort();
  return out;
}

void decode_bench(benchmark::State& state, const Event& e) {
  const std::string payload = encoded(e);
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    auto r = decode(p, payload.size());
    benchmark::DoNotOptimize(r);
  }
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}

void encode_bench(benchmark::State& state, const Event& e) {
  std::string buf;
  buf.reserve(encoded_len(e) + 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(&e);
    buf.clear();
    const size_t n = encoded_len(e);
    benchmark::DoNotOptimize(n);
    if (!encode(e, buf).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

void BM_build_scalar(benchmark::State& state) {
  const char* tag = "loss";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tag);
    Event e;
    e.wall_time = 1700000000.125;
    e.step = 3;
    auto& v = e.what.emplace<Event::kSummary>().value.emplace_back();
    v.tag.assign(tag, 4);
    v.value.emplace<Summary::Value::kSimpleValue>(0.25f);
    plotwick::Result<Event, plotwick::DecodeError> r(std::move(e));
    benchmark::DoNotOptimize(r);
  }
}

void BM_put_scalar_event(benchmark::State& state) {
  uint8_t buf[64];
  double wall_time = 1700000000.125;
  int64_t step = 3;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wall_time);
    benchmark::DoNotOptimize(step);
    const size_t n = scalar_event_len(wall_time, step, "loss");
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(put_scalar_event(buf, wall_time, step, "loss", 0.25f));
    benchmark::ClobberMemory();
  }
}

void BM_decode_scalar(benchmark::State& s) { decode_bench(s, scalar_event()); }
void BM_encode_with_len_scalar(benchmark::State& s) { encode_bench(s, scalar_event()); }
void BM_decode_audio(benchmark::State& s) { decode_bench(s, audio_event()); }
void BM_encode_with_len_audio(benchmark::State& s) { encode_bench(s, audio_event()); }

BENCHMARK(BM_build_scalar);
BENCHMARK(BM_decode_scalar);
BENCHMARK(BM_encode_with_len_scalar);
BENCHMARK(BM_put_scalar_event);
BENCHMARK(BM_decode_audio);
BENCHMARK(BM_encode_with_len_audio);

}  // namespace

BENCHMARK_MAIN();
