// The floor for reading an event file: the records streamed through the
// core's RecordReader with both checksums of every record verified, nothing
// decoded and no Python object made. bench_peers.py compares the module's
// reading speed against it.
//
// Usage: read_floor FILE REPETITIONS
// Prints one line per repetition: records bytes seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/record.h"

namespace {

using plotwick::RecordReader;

// Returns the number of records, or -1 on an unreadable file or a bad record.
long check_file(const char* path, size_t* bytes) {
  auto file = plotwick::File::open_read(path);
  if (!file) return -1;
  RecordReader reader(std::make_unique<plotwick::FileSource>(std::move(file).value()));
  long records = 0;
  *bytes = 0;
  auto take = [&](const uint8_t*, size_t n) {
    *bytes += n + 16;  // with the record's header and footer
    return plotwick::ok_status();
  };
  for (;;) {
    auto got = reader.next(take);
    if (!got) return -1;
    if (!got.value()) return records;
    ++records;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: read_floor FILE REPETITIONS\n");
    return 2;
  }
  int reps = std::atoi(argv[2]);
  for (int i = 0; i < reps; ++i) {
    size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    long records = check_file(argv[1], &bytes);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (records < 0) {
      std::fprintf(stderr, "%s: unreadable or bad record\n", argv[1]);
      return 1;
    }
    std::printf("%ld %zu %.9f\n", records, bytes, secs);
  }
  return 0;
}
