#include "core/zlib_stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#if PLOTWICK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace plotwick::zlib_stream {

namespace {

constexpr size_t kMaxStored = 65535;  // a stored block's largest length

std::atomic<const Codec*> g_codec{nullptr};

#if PLOTWICK_HAVE_LIBDEFLATE
struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One compressor and one decompressor per thread, kept: allocating them costs
// more than compressing a small image.
libdeflate_compressor* compressor(int level) {
  thread_local std::array<std::unique_ptr<libdeflate_compressor, CompressorFree>, 13> kept;
  auto& c = kept[static_cast<size_t>(level)];
  if (!c) c.reset(libdeflate_alloc_compressor(level));
  return c.get();
}

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}
#endif

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

uint32_t adler32(const uint8_t* data, size_t n) {
#if PLOTWICK_HAVE_LIBDEFLATE
  if (n > 0) return libdeflate_adler32(1, data, n);
#endif
  constexpr uint32_t kMod = 65521;
  uint32_t a = 1, b = 0;
  while (n > 0) {
    // 5552 bytes is the most that cannot overflow b before the reduction.
    const size_t run = std::min<size_t>(n, 5552);
    for (size_t i = 0; i < run; ++i) {
      a += data[i];
      b += a;
    }
    a %= kMod;
    b %= kMod;
    data += run;
    n -= run;
  }
  return (b << 16) | a;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}


// ---- compress_runs: literals and short-distance repeats ----

constexpr int kLitLenSymbols = 286;  // 0-255 literals, 256 end of block, 257-285 lengths
constexpr int kFixedSymbols = 288;  // the fixed code's: two more, never used
constexpr int kEndOfBlock = 256;
constexpr int kDistSymbols = 30;
constexpr int kMaxMatch = 258;
constexpr size_t kBlockSymbols = size_t{1} << 15;  // zlib's block size at memLevel 9
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The order in which a dynamic block sends the code-length code's lengths.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Match length (3-258) to the index of its length code (0-28).
constexpr std::array<uint8_t, kMaxMatch + 1> make_length_index() {
  std::array<uint8_t, kMaxMatch + 1> index{};
  for (int code = 0; code < 29; ++code) {
    const int last = code == 28 ? 258 : kLengthBase[code + 1] - 1;
    for (int len = kLengthBase[code]; len <= last; ++len) {
      index[static_cast<size_t>(len)] = static_cast<uint8_t>(code);
    }
  }
  return index;
}
constexpr std::array<uint8_t, kMaxMatch + 1> kLengthIndex = make_length_index();

// One symbol of a block: a literal byte, or a match (its length code's
// symbol, the length's extra bits and the distance code, 0-3 for 1-4).
struct Symbol {
  uint16_t litlen;
  uint8_t extra;
  uint8_t dist;
};

uint8_t fixed_length(int litlen) { return litlen < 144 ? 8 : litlen < 256 ? 9 : litlen < 280 ? 7 : 8; }

// Huffman code lengths of `n` symbols at most `limit` long: an optimal code
// for the counts, or for counts flattened until it fits. A code for one used
// symbol gets a second, unused one, so that every code is complete.
void huffman_lengths(const uint32_t* freq, int n, int limit, uint8_t* lengths) {
  std::fill(lengths, lengths + n, uint8_t{0});
  std::vector<std::pair<uint64_t, int>> leaves;
  for (int i = 0; i < n; ++i) {
    if (freq[i] > 0) leaves.emplace_back(freq[i], i);
  }
  if (leaves.empty()) return;
  if (leaves.size() == 1) {
    lengths[leaves[0].second] = 1;
    lengths[leaves[0].second == 0 ? 1 : 0] = 1;
    return;
  }
  const size_t m = leaves.size();
  std::vector<uint64_t> weight(2 * m - 1);
  std::vector<int> parent(2 * m - 1);
  std::vector<uint8_t> depth(2 * m - 1);
  for (;;) {
    std::sort(leaves.begin(), leaves.end());
    for (size_t i = 0; i < m; ++i) weight[i] = leaves[i].first;
    // Two queues: the sorted leaves and the joined nodes, which come out in order.
    size_t next_leaf = 0, next_node = m;
    for (size_t made = m; made < 2 * m - 1; ++made) {
      size_t pick[2];
      for (size_t& p : pick) {
        const bool leaf = next_leaf < m && (next_node >= made || weight[next_leaf] <= weight[next_node]);
        p = leaf ? next_leaf++ : next_node++;
      }
      weight[made] = weight[pick[0]] + weight[pick[1]];
      parent[pick[0]] = parent[pick[1]] = static_cast<int>(made);
    }
    depth[2 * m - 2] = 0;
    int deepest = 0;
    for (size_t i = 2 * m - 2; i-- > 0;) {
      depth[i] = static_cast<uint8_t>(depth[static_cast<size_t>(parent[i])] + 1);
      deepest = std::max<int>(deepest, depth[i]);
    }
    if (deepest <= limit) break;
    for (auto& leaf : leaves) leaf.first = (leaf.first + 1) / 2;
  }
  for (size_t i = 0; i < m; ++i) lengths[leaves[i].second] = depth[i];
}

// Deflate's canonical codes for `lengths`, bit-reversed: deflate sends
// Huffman codes from their top bit into a stream filled from the bottom.
void canonical_codes(const uint8_t* lengths, int n, uint16_t* codes) {
  int count[16] = {};
  for (int i = 0; i < n; ++i) ++count[lengths[i]];
  count[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (int len = 1; len < 16; ++len) {
    code = (code + static_cast<uint32_t>(count[len - 1])) << 1;
    next[len] = code;
  }
  for (int i = 0; i < n; ++i) {
    const int len = lengths[i];
    if (len == 0) continue;
    uint32_t c = next[len]++;
    uint32_t reversed = 0;
    for (int b = 0; b < len; ++b, c >>= 1) reversed = (reversed << 1) | (c & 1);
    codes[i] = static_cast<uint16_t>(reversed);
  }
}

// Bits into `out` from the bottom of each byte up, as deflate sends them,
// four bytes at a time.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void put(uint32_t bits, int count) {  // count <= 16
    acc_ |= uint64_t{bits} << filled_;
    filled_ += count;
    if (filled_ >= 32) {
      const uint8_t word[4] = {static_cast<uint8_t>(acc_), static_cast<uint8_t>(acc_ >> 8),
                               static_cast<uint8_t>(acc_ >> 16), static_cast<uint8_t>(acc_ >> 24)};
      out_.insert(out_.end(), word, word + 4);
      acc_ >>= 32;
      filled_ -= 32;
    }
  }
  // Pads to a byte boundary and writes out what is held.
  void align() {
    for (; filled_ > 0; filled_ -= 8, acc_ >>= 8) out_.push_back(static_cast<uint8_t>(acc_));
    filled_ = 0;
    acc_ = 0;
  }
  void bytes(const uint8_t* p, size_t n) {
    align();
    out_.insert(out_.end(), p, p + n);
  }

 private:
  std::vector<uint8_t>& out_;
  uint64_t acc_ = 0;
  int filled_ = 0;
};

// A dynamic block's header: the code lengths of both codes, run-length coded
// with the code-length alphabet (16 repeats the last length, 17 and 18 repeat
// zeros), and that alphabet's own code.
struct DynamicHeader {
  int hlit = 257;
  int hdist = 1;
  int hclen = 4;
  std::vector<std::pair<uint8_t, uint8_t>> runs;  // (code-length symbol, its extra bits' value)
  uint8_t cl_lengths[19] = {};
  uint16_t cl_codes[19] = {};

  DynamicHeader(const uint8_t* lit_lengths, const uint8_t* dist_lengths) {
    hlit = kLitLenSymbols;
    while (hlit > 257 && lit_lengths[hlit - 1] == 0) --hlit;
    hdist = kDistSymbols;
    while (hdist > 1 && dist_lengths[hdist - 1] == 0) --hdist;
    std::vector<uint8_t> all(lit_lengths, lit_lengths + hlit);
    all.insert(all.end(), dist_lengths, dist_lengths + hdist);
    uint32_t freq[19] = {};
    auto emit = [&](uint8_t sym, uint8_t extra) {
      runs.emplace_back(sym, extra);
      ++freq[sym];
    };
    for (size_t i = 0; i < all.size();) {
      const uint8_t v = all[i];
      size_t run = 1;
      while (i + run < all.size() && all[i + run] == v) ++run;
      i += run;
      if (v == 0) {
        for (; run >= 11; run -= std::min<size_t>(run, 138)) {
          emit(18, static_cast<uint8_t>(std::min<size_t>(run, 138) - 11));
        }
        if (run >= 3) {
          emit(17, static_cast<uint8_t>(run - 3));
          run = 0;
        }
      } else {
        emit(v, 0);
        --run;
        for (; run >= 3; run -= std::min<size_t>(run, 6)) {
          emit(16, static_cast<uint8_t>(std::min<size_t>(run, 6) - 3));
        }
      }
      for (; run > 0; --run) emit(v, 0);
    }
    huffman_lengths(freq, 19, 7, cl_lengths);
    canonical_codes(cl_lengths, 19, cl_codes);
    hclen = 19;
    while (hclen > 4 && cl_lengths[kCodeLengthOrder[hclen - 1]] == 0) --hclen;
  }

  static int extra_bits(uint8_t sym) { return sym == 16 ? 2 : sym == 17 ? 3 : sym == 18 ? 7 : 0; }

  uint64_t bits() const {
    uint64_t total = 5 + 5 + 4 + 3 * static_cast<uint64_t>(hclen);
    for (const auto& [sym, extra] : runs) total += cl_lengths[sym] + static_cast<uint64_t>(extra_bits(sym));
    return total;
  }

  void write(BitWriter& w) const {
    w.put(static_cast<uint32_t>(hlit - 257), 5);
    w.put(static_cast<uint32_t>(hdist - 1), 5);
    w.put(static_cast<uint32_t>(hclen - 4), 4);
    for (int i = 0; i < hclen; ++i) w.put(cl_lengths[kCodeLengthOrder[i]], 3);
    for (const auto& [sym, extra] : runs) {
      w.put(cl_codes[sym], cl_lengths[sym]);
      if (extra_bits(sym)) w.put(extra, extra_bits(sym));
    }
  }
};

// The block of `symbols` covering data[start, end): stored, fixed or
// dynamic, whichever is fewest bits.
void write_block(BitWriter& w, const std::vector<Symbol>& symbols, const uint8_t* data, size_t start, size_t end,
                 bool last) {
  uint32_t lit_freq[kLitLenSymbols] = {};
  uint32_t dist_freq[kDistSymbols] = {};
  uint64_t extra_bits = 0;
  for (const Symbol& s : symbols) {
    ++lit_freq[s.litlen];
    if (s.litlen > kEndOfBlock) {
      ++dist_freq[s.dist];
      extra_bits += kLengthExtra[s.litlen - 257];
    }
  }
  lit_freq[kEndOfBlock] = 1;
  uint8_t lit_lengths[kLitLenSymbols];
  uint8_t dist_lengths[kDistSymbols];
  huffman_lengths(lit_freq, kLitLenSymbols, 15, lit_lengths);
  huffman_lengths(dist_freq, kDistSymbols, 15, dist_lengths);
  if (std::count_if(dist_lengths, dist_lengths + kDistSymbols, [](uint8_t l) { return l > 0; }) == 0) {
    dist_lengths[0] = dist_lengths[1] = 1;  // no distances: a complete code all the same, as zlib sends
  }
  const DynamicHeader header(lit_lengths, dist_lengths);
  uint64_t dynamic_bits = 3 + header.bits() + extra_bits;
  uint64_t fixed_bits = 3 + extra_bits;
  for (int i = 0; i < kLitLenSymbols; ++i) {
    dynamic_bits += uint64_t{lit_freq[i]} * lit_lengths[i];
    fixed_bits += uint64_t{lit_freq[i]} * fixed_length(i);
  }
  for (int i = 0; i < kDistSymbols; ++i) {
    dynamic_bits += uint64_t{dist_freq[i]} * dist_lengths[i];
    fixed_bits += uint64_t{dist_freq[i]} * 5;
  }
  const size_t span = end - start;
  const uint64_t stored_bits = 8 * uint64_t{span} + 40 * std::max<uint64_t>(1, (span + kMaxStored - 1) / kMaxStored);
  if (stored_bits <= std::min(dynamic_bits, fixed_bits)) {
    size_t at = start;
    do {
      const size_t len = std::min(end - at, kMaxStored);
      at += len;
      w.put(last && at == end ? 1 : 0, 3);
      w.align();
      w.put(static_cast<uint32_t>(len), 16);
      w.put(static_cast<uint32_t>(~len & 0xFFFF), 16);
      w.bytes(data + at - len, len);  // the length's 32 bits went out whole, so this follows them
    } while (at < end);
    return;
  }
  // The fixed code has 288 lengths: the two unused ones shift the 9-bit codes.
  uint8_t lengths[kFixedSymbols];
  uint16_t lit_codes[kFixedSymbols] = {};
  uint16_t dist_codes[kDistSymbols] = {};
  const bool fixed = fixed_bits <= dynamic_bits;
  for (int i = 0; i < kFixedSymbols; ++i) {
    lengths[i] = fixed ? fixed_length(i) : i < kLitLenSymbols ? lit_lengths[i] : 0;
  }
  if (fixed) std::fill(dist_lengths, dist_lengths + kDistSymbols, uint8_t{5});
  canonical_codes(lengths, kFixedSymbols, lit_codes);
  canonical_codes(dist_lengths, kDistSymbols, dist_codes);
  w.put((last ? 1 : 0) | (fixed ? 2 : 4), 3);
  if (!fixed) header.write(w);
  for (const Symbol& s : symbols) {
    w.put(lit_codes[s.litlen], lengths[s.litlen]);
    if (s.litlen > kEndOfBlock) {
      const int extra = kLengthExtra[s.litlen - 257];
      if (extra) w.put(s.extra, extra);
      w.put(dist_codes[s.dist], dist_lengths[s.dist]);
    }
  }
  w.put(lit_codes[kEndOfBlock], lengths[kEndOfBlock]);
}

}  // namespace

void set_codec(const Codec* codec) noexcept { g_codec.store(codec, std::memory_order_release); }

const char* backend() noexcept {
#if PLOTWICK_HAVE_LIBDEFLATE
  return "libdeflate";
#else
  const Codec* codec = g_codec.load(std::memory_order_acquire);
  return codec ? codec->name : "stored blocks";
#endif
}

Status compress(const uint8_t* data, size_t n, int level, std::vector<uint8_t>& out) {
  level = std::clamp(level, 1, 12);
#if PLOTWICK_HAVE_LIBDEFLATE
  libdeflate_compressor* c = compressor(level);
  if (c == nullptr) return Status::kNoMemory;
  out.resize(libdeflate_zlib_compress_bound(c, n));
  const size_t packed = libdeflate_zlib_compress(c, data, n, out.data(), out.size());
  if (packed == 0) return Status::kBadData;  // cannot happen: the buffer has the bound's size
  out.resize(packed);
  return Status::kOk;
#else
  if (const Codec* codec = g_codec.load(std::memory_order_acquire)) {
    return codec->compress(data, n, std::min(level, 9), out);
  }
  store(data, n, out);
  return Status::kOk;
#endif
}

Status decompress(const uint8_t* data, size_t n, uint8_t* out, size_t size) noexcept {
#if PLOTWICK_HAVE_LIBDEFLATE
  libdeflate_decompressor* d = decompressor();
  if (d == nullptr) return Status::kNoMemory;
  size_t got = 0;
  const libdeflate_result r = libdeflate_zlib_decompress(d, data, n, out, size, &got);
  return r == LIBDEFLATE_SUCCESS && got == size ? Status::kOk : Status::kBadData;
#else
  if (const Codec* codec = g_codec.load(std::memory_order_acquire)) return codec->decompress(data, n, out, size);
  return inflate_stored(data, n, out, size);
#endif
}

uint32_t crc32(uint32_t crc, const uint8_t* data, size_t n) noexcept {
  if (n == 0) return crc;  // libdeflate returns 0 for a null buffer
#if PLOTWICK_HAVE_LIBDEFLATE
  return libdeflate_crc32(crc, data, n);
#else
  return crc32_portable(crc, data, n);
#endif
}

void store(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
  const uint32_t check = adler32(data, n);
  const size_t blocks = std::max<size_t>(1, (n + kMaxStored - 1) / kMaxStored);
  out.resize(2 + 5 * blocks + n + 4);
  uint8_t* p = out.data();
  *p++ = 0x78;  // deflate, 32 KiB window
  *p++ = 0x01;  // no dictionary, fastest; (0x78 << 8 | 0x01) is a multiple of 31
  size_t left = n;
  do {
    const size_t len = std::min(left, kMaxStored);
    left -= len;
    *p++ = left == 0 ? 1 : 0;  // BFINAL, BTYPE 00 (stored); the rest of the byte is padding
    p[0] = static_cast<uint8_t>(len);
    p[1] = static_cast<uint8_t>(len >> 8);
    p[2] = static_cast<uint8_t>(~len);
    p[3] = static_cast<uint8_t>(~len >> 8);
    p += 4;
    if (len > 0) std::memcpy(p, data, len);
    p += len;
    data += len;
  } while (left > 0);
  p[0] = static_cast<uint8_t>(check >> 24);
  p[1] = static_cast<uint8_t>(check >> 16);
  p[2] = static_cast<uint8_t>(check >> 8);
  p[3] = static_cast<uint8_t>(check);
}

void compress_runs(const uint8_t* data, size_t n, int max_distance, std::vector<uint8_t>& out) {
  max_distance = std::clamp(max_distance, 1, 4);
  out.clear();
  out.reserve(n + n / 64 + 64);
  BitWriter w(out);
  w.put(0x78, 8);  // deflate, 32 KiB window
  w.put(0x01, 8);  // no dictionary; (0x78 << 8 | 0x01) is a multiple of 31
  std::vector<Symbol> symbols;
  symbols.reserve(std::min(n, kBlockSymbols));
  size_t i = 0;
  do {
    const size_t start = i;
    symbols.clear();
    while (i < n && symbols.size() < kBlockSymbols) {
      size_t best = 0;
      int best_distance = 0;
      const size_t most = std::min<size_t>(kMaxMatch, n - i);
      for (int d = 1; d <= max_distance && static_cast<size_t>(d) <= i; ++d) {
        const uint8_t* from = data + i - d;
        size_t len = 0;
        while (len < most && data[i + len] == from[len]) ++len;
        if (len > best) {
          best = len;
          best_distance = d;
        }
      }
      if (best >= 3) {
        const uint8_t code = kLengthIndex[best];
        symbols.push_back(Symbol{static_cast<uint16_t>(257 + code), static_cast<uint8_t>(best - kLengthBase[code]),
                                 static_cast<uint8_t>(best_distance - 1)});
        i += best;
      } else {
        symbols.push_back(Symbol{data[i], 0, 0});
        ++i;
      }
    }
    write_block(w, symbols, data, start, i, i == n);
  } while (i < n);
  w.align();
  const uint32_t check = adler32(data, n);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(check >> shift));
}

Status inflate_stored(const uint8_t* data, size_t n, uint8_t* out, size_t size) noexcept {
  if (n < 2 || (data[0] & 0x0F) != 8 || (data[0] >> 4) > 7 || (data[0] << 8 | data[1]) % 31 != 0) {
    return Status::kBadData;
  }
  if (data[1] & 0x20) return Status::kBadData;  // a preset dictionary: PNG has none
  const uint8_t* p = data + 2;
  const uint8_t* end = data + n;
  size_t written = 0;
  for (bool last = false; !last;) {
    if (end - p < 5) return Status::kBadData;
    last = (p[0] & 1) != 0;
    if ((p[0] >> 1 & 3) != 0) return (p[0] >> 1 & 3) == 3 ? Status::kBadData : Status::kUnavailable;
    const size_t len = p[1] | size_t{p[2]} << 8;
    if ((len ^ (p[3] | size_t{p[4]} << 8)) != 0xFFFF) return Status::kBadData;
    p += 5;
    if (len > static_cast<size_t>(end - p) || len > size - written) return Status::kBadData;
    if (len > 0) std::memcpy(out + written, p, len);
    written += len;
    p += len;
  }
  if (end - p < 4 || written != size || be32(p) != adler32(out, size)) return Status::kBadData;
  return Status::kOk;
}

uint32_t crc32_portable(uint32_t crc, const uint8_t* data, size_t n) noexcept {
  uint32_t c = ~crc;
  for (size_t i = 0; i < n; ++i) c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace plotwick::zlib_stream
