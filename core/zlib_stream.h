// zlib streams (RFC 1950) for PNG's image data and the CRC-32 of its chunks.
//
// A build with libdeflate (CMake: PLOTWICK_LIBDEFLATE) compresses and
// inflates with it. A build without it uses the codec installed with
// set_codec (the Python extension installs CPython's zlib module); with no
// codec either, it writes stored blocks (valid streams, not compressed) and
// inflates stored blocks only, which is what the C++ tests and fuzzers of
// such a build get.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plotwick::zlib_stream {

enum class Status : uint8_t {
  kOk,
  kBadData,      // not a zlib stream, a wrong check value, or not exactly the expected size
  kNoMemory,     // an allocation failed
  kUnavailable,  // the stream needs an inflater this build does not have
};

// A codec supplied from above core. Its functions may be called from any
// thread, with or without the Python interpreter lock, and must not throw.
struct Codec {
  const char* name;  // what backend() reports
  // Replaces `out` with the zlib stream of `n` bytes at `data` at `level` (0-9).
  Status (*compress)(const uint8_t* data, size_t n, int level, std::vector<uint8_t>& out) noexcept;
  // Inflates the stream of `n` bytes at `data` into exactly `size` bytes at `out`.
  Status (*decompress)(const uint8_t* data, size_t n, uint8_t* out, size_t size) noexcept;
};

// Installs the codec a build without libdeflate uses (a libdeflate build
// ignores it); `codec` must outlive every later call; nullptr removes it.
void set_codec(const Codec* codec) noexcept;

// "libdeflate", the installed codec's name, or "stored blocks".
const char* backend() noexcept;

// Replaces `out` with the zlib stream of `n` bytes at `data` at `level`
// (libdeflate's 1-12; a codec gets it clamped to zlib's 1-9). Throws
// std::bad_alloc when `out` cannot grow.
Status compress(const uint8_t* data, size_t n, int level, std::vector<uint8_t>& out);

// Replaces `out` with a zlib stream of `n` bytes at `data` coded as literals
// and as repeats of the bytes 1 to `max_distance` (1-4) before, found
// greedily; each block of it stored, in deflate's fixed code or in a code of
// its own, whichever is shortest. Noise and tiny inputs come out smaller than
// from a match finder (whose matches cost more than the literals they
// replace, and which stores tiny inputs whole), and it is fast. Built in,
// so the same in every build. Throws std::bad_alloc when `out` cannot grow.
void compress_runs(const uint8_t* data, size_t n, int max_distance, std::vector<uint8_t>& out);

// Inflates the stream of `n` bytes at `data` into exactly `size` bytes at
// `out`: a stream that inflates to more or fewer bytes is kBadData, found
// without writing beyond `size` bytes. Bytes after the stream's end are ignored.
Status decompress(const uint8_t* data, size_t n, uint8_t* out, size_t size) noexcept;

// Extends `crc` (a finished CRC-32 of zlib and PNG, 0 for none) by `n` bytes.
uint32_t crc32(uint32_t crc, const uint8_t* data, size_t n) noexcept;

// The built-in last resort, compiled in every build so that the tests can
// check it against libdeflate: stored blocks out, stored blocks in, and a
// table-driven CRC-32.
void store(const uint8_t* data, size_t n, std::vector<uint8_t>& out);
Status inflate_stored(const uint8_t* data, size_t n, uint8_t* out, size_t size) noexcept;
uint32_t crc32_portable(uint32_t crc, const uint8_t* data, size_t n) noexcept;

}  // namespace plotwick::zlib_stream
