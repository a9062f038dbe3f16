/*
 * Creates event files and appends events to them as records. Creation prepares the directory,
 * builds a name from time, host, process id and a process-wide counter, opens the file exclusively
 * and writes a version event before returning the writer. Each later write settles its time, asks
 * records_ for a payload of the exact encoded length, fills it in place and then finishes the
 * record. Scalars take a shorter path that builds no Event. Clock, host name and process id come
 * through WriterEnv, so a caller can replace them.
 */
#include "core/event_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "base/utf8.h"
#include "core/summaries.h"

namespace plotwick {

namespace {

constexpr std::string_view kFileVersion = "brain.Event:2";
// Each attempt that meets an existing name uses up one counter value.
constexpr int kMaxCreateAttempts = 100;
// Used when the system reports no maximum host-name length.
constexpr long kFallbackHostNameMax = 256;

struct SinceEpoch {
  uint64_t secs;
  uint32_t nanos;
};

// The clock reading as a duration since 1970, or how far before 1970 it lies.
Result<SinceEpoch, SystemTimeError> since_epoch(const timespec& t) {
  if (t.tv_sec >= 0) return SinceEpoch{static_cast<uint64_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec)};
  // t = tv_sec + tv_nsec/1e9 with tv_sec < 0; the distance to 0 is its negation.
  uint64_t secs = static_cast<uint64_t>(-(t.tv_sec + 1));
  // secs was computed by adding 1 before negating, so even the smallest tv_sec cannot overflow; a
  // whole second needs that 1 back.
  if (t.tv_nsec == 0) return SystemTimeError{secs + 1, 0};
  // Half past -2 s is tv_sec -2 and tv_nsec 500,000,000, which gives 1 s and 500,000,000 ns before
  // 1970.
  return SystemTimeError{secs, static_cast<uint32_t>(1000000000 - t.tv_nsec)};
}

// The host buffer is padded with NULs, so the text ends at the first one; without any, find
// returns npos and the whole buffer is taken.
std::string host_name_text(const std::string& buffer) {
  return utf8_lossy(std::string_view(buffer).substr(0, buffer.find('\0')));
}

// An empty directory yields a bare relative name, and a trailing slash is not doubled.
std::string join(std::string_view dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string path(dir);
  if (path.back() != '/') path += '/';
  return path + name;
}

// Both fixed buffers hold the longest 64-bit numbers; host and suffix have no such limit and are
// joined as strings. Time 1700000000, host box, process 42 and counter 1 give
// events.out.tfevents.1700000000.box.42.1.
std::string file_name(uint64_t secs, const std::string& host, int64_t pid, uint64_t uid, std::string_view suffix) {
  char head[64];
  std::snprintf(head, sizeof head, "events.out.tfevents.%010" PRIu64 ".", secs);
  char tail[64];
  std::snprintf(tail, sizeof tail, ".%" PRId64 ".%" PRIu64, pid, uid);
  return head + host + tail + std::string(suffix);
}

std::atomic<uint64_t> g_file_counter{1};

}  // namespace

// The atomic increment gives threads different numbers, so writers created in the same second get
// different names.
uint64_t next_file_counter() { return g_file_counter.fetch_add(1, std::memory_order_seq_cst); }

WriterEnv WriterEnv::system() {
  return WriterEnv{
      [] {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        return t;
      },
      []() -> Result<std::string, IoError> {
        long max = ::sysconf(_SC_HOST_NAME_MAX);
        std::string buffer(static_cast<size_t>(max > 0 ? max : kFallbackHostNameMax), '\0');
        if (::gethostname(buffer.data(), buffer.size()) != 0) return IoError::os(errno);
        return buffer;
      },
      [] { return static_cast<int64_t>(::getpid()); },
  };
}

Result<EventWriter> EventWriter::create(std::string_view logdir) { return create(logdir, WriterEnv::system()); }

Result<EventWriter> EventWriter::create(std::string_view logdir, WriterEnv env) {
  return create(logdir, std::move(env), {});
}

Result<EventWriter> EventWriter::create(std::string_view logdir, WriterEnv env, std::string_view filename_suffix) {
  // A slash would turn part of the file name into a directory.
  if (filename_suffix.find('/') != std::string_view::npos) {
    return Error::msg("filename_suffix " + debug_path(std::string(filename_suffix)) + " contains '/'");
  }
  auto mode = stat_mode(logdir);
  if (mode && S_ISREG(mode.value())) {
    auto canonical = canonical_path(logdir);
    // The file may have vanished since the check; then name it as given.
    std::string shown = canonical ? canonical.value() : std::string(logdir);
    return Error::msg(debug_path(shown) + " is not a directory");
  }
  // Any failure to read the mode leads to an attempt at creation, whose own error is the one
  // reported.
  if (!mode) {
    auto made = create_dir_all(logdir);
    if (!made) return Error(made.error());
  }

  auto now = since_epoch(env.clock());
  if (!now) return Error(now.error());
  auto host = env.host_name();
  if (!host) return Error(host.error());
  std::string host_text = host_name_text(host.value());
  int64_t pid = env.pid();

  std::string path;
  // A starting value only; the first attempt replaces it.
  Result<File, IoError> file = IoError::os(EEXIST);
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    path = join(logdir, file_name(now.value().secs, host_text, pid, next_file_counter(), filename_suffix));
    file = File::create_exclusive(path);
    // Only a name already taken is worth another try with a fresh counter value. After the last
    // attempt the AlreadyExists error is returned.
    if (file || file.error().kind() != IoKind::AlreadyExists) break;
  }
  if (!file) return Error(file.error());

  EventWriter writer(std::make_unique<FileSink>(std::move(file).value()), std::move(env.clock), std::move(path));
  auto written = writer.write(0, tb::Event::What(std::in_place_index<tb::Event::kFileVersion>, kFileVersion));
  if (!written) return std::move(written).error();
  return writer;
}

// Passes no path and, unlike create, writes no version event.
EventWriter EventWriter::over_sink(std::unique_ptr<ByteSink> sink, std::function<timespec()> clock) {
  return EventWriter(std::move(sink), std::move(clock), std::nullopt);
}

Status EventWriter::write(int64_t step, tb::Event::What content, std::optional<double> wall_time) {
  tb::Event event;
  event.step = step;
  event.what = std::move(content);
  return write_event(event, wall_time);
}

Result<double> EventWriter::stamp(std::optional<double> given) {
  if (given) return *given;
  auto now = since_epoch(clock_());
  if (!now) return Error(now.error());
  // Near 1.7e9 seconds a double resolves about 0.24 µs, so the nanoseconds are rounded.
  return static_cast<double>(now.value().secs) + static_cast<double>(now.value().nanos) / 1e9;
}

Status EventWriter::write_event(tb::Event& event, std::optional<double> wall_time) {
  auto now = stamp(wall_time);
  if (!now) return std::move(now).error();
  // Replaces any time already in the event, and must come before encoded_len so that the length
  // covers the final content.
  event.wall_time = now.value();
  auto payload = records_.begin(tb::encoded_len(event));
  if (!payload) return std::move(payload).error();
  tb::put_event(payload.value(), event);
  return records_.finish();
}

Status EventWriter::write_values(int64_t step, std::vector<tb::Summary::Value> values,
                                 std::optional<double> wall_time) {
  return write(step, tb::Event::What(std::in_place_index<tb::Event::kSummary>, tb::Summary{std::move(values)}),
               wall_time);
}

// The time is read once and passed to both the length and the write, because the reserved size
// must match the bytes put there.
Status EventWriter::write_scalar(int64_t step, std::string_view tag, float value, std::optional<double> wall_time) {
  auto now = stamp(wall_time);
  if (!now) return std::move(now).error();
  auto payload = records_.begin(tb::scalar_event_len(now.value(), step, tag));
  if (!payload) return std::move(payload).error();
  tb::put_scalar_event(payload.value(), now.value(), step, tag, value);
  return records_.finish();
}

Status EventWriter::write_audio(int64_t step, std::string_view tag, std::span<const float> samples,
                                uint32_t sample_rate) {
  // If the samples cannot be turned into a value, the error returns before a record is begun.
  auto value = summaries::audio(tag, samples, sample_rate);
  if (!value) return Error(value.error());
  // Filled by push_back so the audio value is moved; an initializer list would copy it.
  std::vector<tb::Summary::Value> values;
  values.push_back(std::move(value).value());
  return write_values(step, std::move(values));
}

}  // namespace plotwick
