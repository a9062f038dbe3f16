#include "core/event_writer.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/crc32c.h"
#include "core/record_format.h"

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
  if (t.tv_nsec == 0) return SystemTimeError{secs + 1, 0};
  return SystemTimeError{secs, static_cast<uint32_t>(1000000000 - t.tv_nsec)};
}

std::string host_name_text(const std::string& buffer) {
  return utf8_lossy(std::string_view(buffer).substr(0, buffer.find('\0')));
}

std::string join(std::string_view dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string path(dir);
  if (path.back() != '/') path += '/';
  return path + name;
}

std::string file_name(uint64_t secs, const std::string& host, int64_t pid, uint64_t uid) {
  char head[64];
  std::snprintf(head, sizeof head, "events.out.tfevents.%010" PRIu64 ".", secs);
  char tail[64];
  std::snprintf(tail, sizeof tail, ".%" PRId64 ".%" PRIu64, pid, uid);
  return head + host + tail;
}

// Growing the buffer may fail for lack of memory; that is an error to return,
// not a reason to terminate.
bool try_reserve(std::string& buffer, size_t size) {
  try {
    buffer.reserve(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::atomic<uint64_t> g_uid{1};

}  // namespace

uint64_t global_uid() { return g_uid.fetch_add(1, std::memory_order_seq_cst); }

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

Res<EventWriter> EventWriter::create(std::string_view logdir) { return create(logdir, WriterEnv::system()); }

Res<EventWriter> EventWriter::create(std::string_view logdir, WriterEnv env) {
  auto mode = stat_mode(logdir);
  if (mode && S_ISREG(mode.value())) {
    auto canonical = canonical_path(logdir);
    // The file may have vanished since the check; then name it as given.
    std::string shown = canonical ? canonical.value() : std::string(logdir);
    return Error::msg(debug_path(shown) + " is not a directory");
  }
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
  Result<File, IoError> file = IoError::os(EEXIST);
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    path = join(logdir, file_name(now.value().secs, host_text, pid, global_uid()));
    file = File::create_exclusive(path);
    if (file || file.error().kind() != IoKind::AlreadyExists) break;
  }
  if (!file) return Error(file.error());

  EventWriter writer(std::make_unique<FileSink>(std::move(file).value()), std::move(env.clock),
                     std::move(path));
  auto written = writer.write(0, tb::Event::What(std::in_place_index<tb::Event::kFileVersion>, kFileVersion));
  if (!written) return std::move(written).error();
  return writer;
}

EventWriter EventWriter::over_sink(std::unique_ptr<ByteSink> sink, std::function<timespec()> clock) {
  return EventWriter(std::move(sink), std::move(clock), std::nullopt);
}

Status EventWriter::write(int64_t step, tb::Event::What content) {
  tb::Event event;
  event.step = step;
  event.what = std::move(content);
  return write_event(event);
}

Result<double, Error> EventWriter::wall_time() {
  auto now = since_epoch(clock_());
  if (!now) return Error(now.error());
  return static_cast<double>(now.value().secs) + static_cast<double>(now.value().nanos) / 1e9;
}

// The whole record is assembled in buffer_ so that it reaches the sink in one
// write-all: the payload is encoded right behind the 12 header bytes.
Status EventWriter::start_record(size_t len) {
  buffer_.clear();
  if (len > buffer_.max_size() - kRecordOverhead || !try_reserve(buffer_, len + kRecordOverhead)) {
    size_t capacity = buffer_.capacity();
    return Error(EncodeError{len, capacity > kHeaderSize ? capacity - kHeaderSize : 0});
  }
  buffer_.resize(kHeaderSize);
  return ok_status();
}

Status EventWriter::finish_record() {
  const size_t len = buffer_.size() - kHeaderSize;
  auto* head = reinterpret_cast<uint8_t*>(buffer_.data());
  encode_fixed64(head, len);
  encode_fixed32(head + kLengthSize, masked_crc(head, kLengthSize));
  uint8_t footer[kFooterSize];
  encode_fixed32(footer, masked_crc(head + kHeaderSize, len));
  buffer_.append(reinterpret_cast<const char*>(footer), kFooterSize);

  size_t written = 0;
  auto sent = write_all(*sink_, reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size(), &written);
  if (!sent) {
    // A torn record would end every reader's walk through the file here, so
    // the sink is cut back to the last whole record. If that fails the torn
    // bytes stay, and they are now part of what lies before the next record.
    if (written > 0 && !sink_->truncate_to(end_)) end_ += written;
    return Error(sent.error());
  }
  end_ += buffer_.size();
  return ok_status();
}

Status EventWriter::write_event(tb::Event& event) {
  auto now = wall_time();
  if (!now) return std::move(now).error();
  event.wall_time = now.value();
  auto started = start_record(tb::encoded_len(event));
  if (!started) return started;
  auto encoded = tb::encode(event, buffer_);
  if (!encoded) return Error(encoded.error());
  return finish_record();
}

Status EventWriter::write_scalar(int64_t step, std::string_view tag, float value) {
  auto now = wall_time();
  if (!now) return std::move(now).error();
  const size_t len = tb::scalar_event_len(now.value(), step, tag);
  auto started = start_record(len);
  if (!started) return started;
  buffer_.resize(kHeaderSize + len);  // within the reserved capacity
  tb::put_scalar_event(reinterpret_cast<uint8_t*>(buffer_.data()) + kHeaderSize, now.value(), step, tag, value);
  return finish_record();
}

}  // namespace plotwick
