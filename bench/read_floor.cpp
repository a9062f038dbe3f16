// The floor for reading an event file: its bytes streamed through one
// reused buffer with large read() calls, every record's length and payload checksums verified, nothing
// decoded and no Python object made. bench_peers.py builds this with the
// project's CRC-32C and compares the module's reading speed against it.
//
// Usage: read_floor FILE REPETITIONS
// Prints one line per repetition: records bytes seconds.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/crc32c.h"
#include "core/record_format.h"

namespace {

using plotwick::decode_fixed32;
using plotwick::decode_fixed64;
using plotwick::kFooterSize;
using plotwick::kHeaderSize;
using plotwick::kLengthSize;
using plotwick::masked_crc;

// Streams the file through one reused buffer (grown only for a record larger
// than it) and checks every record as soon as it is whole. Returns the number
// of records, or -1 on a read error or a bad record.
long check_file(const char* path, std::vector<uint8_t>& buf, size_t* bytes) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long records = 0;
  size_t begin = 0, end = 0;  // unchecked bytes are buf[begin, end)
  *bytes = 0;
  for (;;) {
    // Check every whole record in the buffer.
    for (;;) {
      size_t left = end - begin;
      const uint8_t* p = buf.data() + begin;
      if (left < kHeaderSize) break;
      if (masked_crc(p, kLengthSize) != decode_fixed32(p + kLengthSize)) return ::close(fd), -1;
      uint64_t len = decode_fixed64(p);
      if (len > (uint64_t{1} << 40)) return ::close(fd), -1;
      size_t need = kHeaderSize + static_cast<size_t>(len) + kFooterSize;
      if (left < need) {
        if (need > buf.size()) buf.resize(need);
        break;
      }
      if (masked_crc(p + kHeaderSize, len) != decode_fixed32(p + kHeaderSize + len)) return ::close(fd), -1;
      begin += need;
      ++records;
    }
    // Keep the partial record at the front and fill up behind it.
    std::memmove(buf.data(), buf.data() + begin, end - begin);
    end -= begin;
    begin = 0;
    ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ::close(fd), -1;
    if (n == 0) break;
    end += static_cast<size_t>(n);
    *bytes += static_cast<size_t>(n);
  }
  ::close(fd);
  return end == 0 ? records : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: read_floor FILE REPETITIONS\n");
    return 2;
  }
  int reps = std::atoi(argv[2]);
  std::vector<uint8_t> buf(1u << 20);
  for (int i = 0; i < reps; ++i) {
    size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    long records = check_file(argv[1], buf, &bytes);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (records < 0) {
      std::fprintf(stderr, "%s: unreadable or bad record\n", argv[1]);
      return 1;
    }
    std::printf("%ld %zu %.9f\n", records, bytes, secs);
  }
  return 0;
}
