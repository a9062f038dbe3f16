// Fuzzes core/zlib_stream: any bytes inflated by the stored-block inflater
// (and by this build's decompress) give the expected size's bytes or a
// status, never a write beyond it; the two agree where both succeed; bytes
// stored, compressed (at a level the input picks), or coded as literals and
// runs, inflate back unchanged; the table CRC-32 equals this
// build's (libdeflate's where linked).
//
// Input: bytes 0-1 (little-endian) the size to inflate to, the rest the
// stream; the whole input is also the data stored and compressed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/zlib_stream.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "zlib_stream_fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plotwick::zlib_stream;
  if (size >= 2) {
    const size_t want = data[0] | size_t{data[1]} << 8;
    // Exactly `want` bytes each, so that ASan sees any write beyond.
    std::vector<uint8_t> stored_out(want), out(want);
    const Status s = inflate_stored(data + 2, size - 2, stored_out.data(), want);
    const Status d = decompress(data + 2, size - 2, out.data(), want);
    if (s == Status::kOk && d == Status::kOk && stored_out != out) fail("the inflaters disagree");
    if (s == Status::kOk && d != Status::kOk) fail("a stored stream this build does not inflate");
  }
  std::vector<uint8_t> stream, back(size);
  store(data, size, stream);
  if (decompress(stream.data(), stream.size(), back.data(), size) != Status::kOk) fail("stored blocks do not inflate");
  if (size > 0 && std::memcmp(back.data(), data, size) != 0) fail("stored bytes changed");
  if (compress(data, size, 1 + (size > 0 ? data[0] % 12 : 0), stream) != Status::kOk) fail("compression failed");
  if (decompress(stream.data(), stream.size(), back.data(), size) != Status::kOk)
    fail("compressed bytes do not inflate");
  if (size > 0 && std::memcmp(back.data(), data, size) != 0) fail("compressed bytes changed");
  // Literals and runs, where this build inflates Huffman blocks.
  compress_runs(data, size, 1 + (size > 1 ? data[1] % 4 : 0), stream);
  const Status runs = decompress(stream.data(), stream.size(), back.data(), size);
  if (runs == Status::kOk) {
    if (size > 0 && std::memcmp(back.data(), data, size) != 0) fail("runs changed the bytes");
  } else if (runs != Status::kUnavailable || std::string(backend()) == "libdeflate") {
    fail("runs do not inflate");
  }
  if (crc32_portable(0, data, size) != crc32(0, data, size)) fail("the CRC-32s disagree");
  return 0;
}
