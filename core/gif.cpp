/*
 * Builds the GIF in a single pass over the frames, appending straight to the caller's string. Each
 * frame is cropped to its changed rectangle, then turned into a palette with one index per pixel,
 * first by exact_colours and, when that finds too many colours, by MedianCut. The indices then go
 * through Lzw, which holds a reference to the same string, so header bytes and compressed data
 * land in it in call order. One MedianCut and one Lzw serve the whole clip, and each resets its
 * tables for the next frame.
 */
#include "core/gif.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace plotwick {

namespace {

// The largest value put16 can write; sizes and offsets within a frame are 16-bit fields.
constexpr uint32_t kMaxDimension = 65535;
constexpr int kCellBits = 5;
constexpr size_t kCells = size_t{1} << (3 * kCellBits);

struct Rgb {
  uint8_t r, g, b;
};

inline Rgb pixel_at(const uint8_t* p, int channels) {
  return channels == 1 ? Rgb{p[0], p[0], p[0]} : Rgb{p[0], p[1], p[2]};
}

// The top 5 bits of each channel, red highest: (200, 100, 50) gives 25, 12 and 6, so cell 25 *
// 1024 + 12 * 32 + 6 = 25990. coord takes the number apart again, so the two must agree on the
// layout.
inline uint32_t cell_of(Rgb c) {
  constexpr int s = 8 - kCellBits;
  return (uint32_t{c.r} >> s) << (2 * kCellBits) | (uint32_t{c.g} >> s) << kCellBits | (uint32_t{c.b} >> s);
}

// The palette and, for every pixel, its index.
struct Quantized {
  std::vector<Rgb> palette;
  std::vector<uint8_t> index;
};

// At most 256 colours: each its own palette entry, in order of first use.
bool exact_colours(const uint8_t* pixels, size_t n, int channels, Quantized* q) {
  // Open addressing over 24-bit colours; 1024 slots hold 256 keys sparsely.
  constexpr uint32_t kSlots = 1024;
  std::array<uint32_t, kSlots> keys;
  std::array<uint8_t, kSlots> slot_index;
  // UINT32_MAX marks a free slot. A key has 24 bits, so it cannot be mistaken for one, and
  // last_key starts there so that the first pixel is looked up.
  keys.fill(UINT32_MAX);
  q->index.resize(n);
  uint32_t last_key = UINT32_MAX;
  uint8_t last_index = 0;
  for (size_t i = 0; i < n; ++i) {
    const Rgb c = pixel_at(pixels + i * channels, channels);
    const uint32_t key = uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b;
    // Runs of one colour skip the table.
    if (key != last_key) {
      uint32_t h = (key * 2654435761u) >> 22;
      while (keys[h] != key && keys[h] != UINT32_MAX) h = (h + 1) & (kSlots - 1);
      if (keys[h] == UINT32_MAX) {
        // The 257th colour ends the attempt, with the palette full and the indices partly written;
        // the caller then starts over with MedianCut.
        if (q->palette.size() == 256) return false;
        keys[h] = key;
        slot_index[h] = static_cast<uint8_t>(q->palette.size());
        q->palette.push_back(c);
      }
      last_key = key;
      last_index = slot_index[h];
    }
    q->index[i] = last_index;
  }
  return true;
}

// Sums of the full 8-bit samples, so that a cell's mean is finer than the cell's own 5-bit
// position.
struct Cell {
  uint64_t count = 0;
  uint64_t sum[3] = {0, 0, 0};
};

struct Box {
  std::vector<uint32_t> cells;  // occupied cells
  uint64_t count = 0;
  int axis = 0;
  int extent = 0;  // of the longest axis, in cells
};

inline int coord(uint32_t cell, int axis) {
  return static_cast<int>(cell >> (kCellBits * (2 - axis))) & ((1 << kCellBits) - 1);
}

// Finds the longest side of a box that has at least one cell. On a tie the earlier axis stays, red
// before green before blue. An extent of 0 means a single cell, which cannot be cut.
void measure(Box& box) {
  int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
  for (uint32_t c : box.cells) {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], coord(c, a));
      hi[a] = std::max(hi[a], coord(c, a));
    }
  }
  box.axis = 0;
  for (int a = 1; a < 3; ++a) {
    if (hi[a] - lo[a] > hi[box.axis] - lo[box.axis]) box.axis = a;
  }
  box.extent = hi[box.axis] - lo[box.axis];
}

// Squared, which orders colours as the true distance does and spares the root.
inline double distance(const std::array<double, 3>& m, Rgb p) {
  const double dr = m[0] - p.r, dg = m[1] - p.g, db = m[2] - p.b;
  return dr * dr + dg * dg + db * db;
}

// Median cut over a histogram of 5-bit-per-channel cells (weighted by
// pixels), two rounds of k-means over the cell means, then each cell's
// nearest palette entry. Its tables are kept from frame to frame.
class MedianCut {
 public:
  MedianCut() : cells_(kCells), position_(kCells) {}

  // Works on cells rather than pixels after the first loop, so the cost of cut and refine depends
  // on the occupied cells. It relies on cells_ being all zero on entry.
  void quantize(const uint8_t* pixels, size_t n, int channels, Quantized* q) {
    occupied_.clear();
    for (size_t i = 0; i < n; ++i) {
      const Rgb c = pixel_at(pixels + i * channels, channels);
      const uint32_t at = cell_of(c);
      Cell& cell = cells_[at];
      if (cell.count++ == 0) occupied_.push_back(at);
      cell.sum[0] += c.r;
      cell.sum[1] += c.g;
      cell.sum[2] += c.b;
    }
    // Cell order instead of order of appearance, so the palette depends on the histogram and not
    // on where the pixels lie.
    std::sort(occupied_.begin(), occupied_.end());
    mean_.resize(occupied_.size());
    for (size_t i = 0; i < occupied_.size(); ++i) {
      const Cell& cell = cells_[occupied_[i]];
      for (int a = 0; a < 3; ++a) mean_[i][a] = static_cast<double>(cell.sum[a]) / static_cast<double>(cell.count);
      // Entries of cells not occupied in this call are left stale; lookups go through occupied
      // cells alone.
      position_[occupied_[i]] = static_cast<uint32_t>(i);
    }
    // cut leaves a box number per cell in choice_ and sizes centre_; refine starts from both.
    cut(n);
    refine();
    q->palette = palette_;
    q->index.resize(n);
    for (size_t i = 0; i < n; ++i) {
      q->index[i] = choice_[position_[cell_of(pixel_at(pixels + i * channels, channels))]];
    }
    // Clears just the cells touched, and last, since cut and update read the counts.
    for (uint32_t c : occupied_) cells_[c] = Cell{};
  }

 private:
  // Boxes until 256 or none can be cut; choice_ gets each cell's box.
  void cut(size_t n) {
    std::vector<Box> boxes(1);
    boxes[0].cells = occupied_;
    boxes[0].count = n;
    measure(boxes[0]);
    while (boxes.size() < 256) {
      // The box of most pixels times the square of its longest side.
      size_t best = SIZE_MAX;
      double best_score = 0;
      for (size_t b = 0; b < boxes.size(); ++b) {
        // 1000 pixels with extent 2 score 4000, while 100 pixels with extent 10 score 10000 and
        // are cut first: a wide spread of colours outweighs many similar pixels.
        const double score = static_cast<double>(boxes[b].count) * boxes[b].extent * boxes[b].extent;
        if (boxes[b].extent > 0 && score > best_score) {
          best = b;
          best_score = score;
        }
      }
      if (best == SIZE_MAX) break;
      Box& box = boxes[best];
      const int axis = box.axis;
      std::sort(box.cells.begin(), box.cells.end(),
                [axis](uint32_t x, uint32_t y) { return coord(x, axis) < coord(y, axis); });
      // Cut at the first change of coordinate at or past the weighted
      // median (else the last change: extent > 0 guarantees one), so that
      // neither half is empty.
      uint64_t seen = 0;
      size_t at = 0;
      for (size_t i = 0; i + 1 < box.cells.size(); ++i) {
        seen += cells_[box.cells[i]].count;
        // Cells of equal coordinate stay together. With counts 10, 50, 40 at coordinates 3, 3, 7,
        // the first step is skipped; the second has seen 60 of 100 and cuts there, leaving two
        // cells below and one above.
        if (coord(box.cells[i], axis) == coord(box.cells[i + 1], axis)) continue;
        at = i;
        if (seen * 2 >= box.count) break;
      }
      Box upper;
      upper.cells.assign(box.cells.begin() + static_cast<ptrdiff_t>(at + 1), box.cells.end());
      box.cells.resize(at + 1);
      box.count = 0;
      for (uint32_t c : box.cells) box.count += cells_[c].count;
      for (uint32_t c : upper.cells) upper.count += cells_[c].count;
      measure(box);
      measure(upper);
      // Must come last: push_back may move the boxes, and `box` refers into them.
      boxes.push_back(std::move(upper));
    }
    choice_.assign(occupied_.size(), 0);
    for (size_t b = 0; b < boxes.size(); ++b) {
      for (uint32_t c : boxes[b].cells) choice_[position_[c]] = static_cast<uint8_t>(b);
    }
    centre_.assign(boxes.size(), {0, 0, 0});
  }

  // The palette as the means of its cells, then k-means: each cell to its
  // nearest colour, the colours moved to their cells' means.
  void refine() {
    // The first update turns the boxes of cut into colours. The closing assign matches the cells
    // to the final palette, which does not move afterwards.
    update();
    for (int round = 0; round < 2; ++round) {
      assign();
      update();
    }
    assign();
  }

  // Weighting each cell's mean by its pixel count gives the mean of the pixels themselves: means
  // 10 and 20 with 3 and 1 pixels give 12.5, stored as 13.
  void update() {
    std::vector<std::array<double, 4>> acc(centre_.size(), {0, 0, 0, 0});
    for (size_t i = 0; i < occupied_.size(); ++i) {
      auto& a = acc[choice_[i]];
      const double w = static_cast<double>(cells_[occupied_[i]].count);
      for (int k = 0; k < 3; ++k) a[k] += mean_[i][k] * w;
      a[3] += w;
    }
    palette_.resize(centre_.size());
    for (size_t b = 0; b < centre_.size(); ++b) {
      // A colour that has lost all its cells keeps its old centre, which avoids a division by zero
      // and lets it win cells in a later round.
      if (acc[b][3] > 0) {
        for (int k = 0; k < 3; ++k) centre_[b][k] = acc[b][k] / acc[b][3];
      }
      auto to8 = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
      palette_[b] = Rgb{to8(centre_[b][0]), to8(centre_[b][1]), to8(centre_[b][2])};
    }
  }

  // Nearest colours, searched outwards in order of red from the cell's own
  // red: a colour whose red alone is farther than the best so far is not
  // nearer.
  void assign() {
    order_.resize(palette_.size());
    for (size_t b = 0; b < order_.size(); ++b) order_[b] = static_cast<uint8_t>(b);
    std::sort(order_.begin(), order_.end(), [&](uint8_t x, uint8_t y) { return palette_[x].r < palette_[y].r; });
    for (size_t i = 0; i < occupied_.size(); ++i) {
      const auto& m = mean_[i];
      // The first colour whose red is not below the cell's; the two loops walk away from it on
      // either side.
      const auto start = static_cast<size_t>(
          std::lower_bound(order_.begin(), order_.end(), m[0], [&](uint8_t b, double r) { return palette_[b].r < r; }) -
          order_.begin());
      // Starting from the present choice gives a tight bound at once, and a tie keeps that choice.
      double best = distance(m, palette_[choice_[i]]);
      uint8_t at = choice_[i];
      for (size_t up = start; up < order_.size(); ++up) {
        const double dr = palette_[order_[up]].r - m[0];
        // With a best of 25, a red difference of 5 ends this direction: colours further on differ
        // in red at least as much.
        if (dr * dr >= best) break;
        const double d = distance(m, palette_[order_[up]]);
        if (d < best) best = d, at = order_[up];
      }
      for (size_t down = start; down-- > 0;) {
        const double dr = m[0] - palette_[order_[down]].r;
        if (dr * dr >= best) break;
        const double d = distance(m, palette_[order_[down]]);
        if (d < best) best = d, at = order_[down];
      }
      choice_[i] = at;
    }
  }

  std::vector<Cell> cells_;
  std::vector<uint32_t> position_;  // cell -> its index in occupied_
  std::vector<uint32_t> occupied_;
  std::vector<std::array<double, 3>> mean_;
  std::vector<uint8_t> choice_;  // per occupied cell: its palette entry
  std::vector<std::array<double, 3>> centre_;
  std::vector<Rgb> palette_;
  std::vector<uint8_t> order_;
};

// GIF's LZW, as giflib writes it: codes of growing width packed LSB first,
// a clear code when the table is full.
class Lzw {
 public:
  explicit Lzw(std::string& out) : out_(out) {}

  // Needs at least one index, each below 1 << min_code_size. With a size of 2, clear is 4, the end
  // code 5 and the first new code 6; the indices 1, 1, 1, 1 become the codes 4, 1, 6, 1, 5.
  void encode(const uint8_t* p, size_t n, int min_code_size) {
    min_ = min_code_size;
    const uint32_t clear = 1u << min_, eoi = clear + 1;
    acc_ = 0;
    nbits_ = 0;
    // Before the first put, which needs the code width set here.
    reset(eoi);
    put(clear);
    uint32_t cur = p[0];
    for (size_t i = 1; i < n; ++i) {
      // The code so far (at most 12 bits) and the next index, 20 bits in all, so never kEmpty.
      const uint32_t key = cur << 8 | p[i];
      uint32_t h = hash(key);
      while (keys_[h] != kEmpty) {
        if (keys_[h] == key) break;
        h = (h + 1) & (kSlots - 1);
      }
      if (keys_[h] == key) {
        cur = codes_[h];
        continue;
      }
      put(cur);
      cur = p[i];
      // The clear code goes out at the old width, before reset narrows it. Codes stop at 4094, so
      // the 8192 slots stay under half full and a probe finds a free one.
      if (next_ >= 4095) {
        put(clear);
        reset(eoi);
      } else {
        keys_[h] = key;
        codes_[h] = static_cast<uint16_t>(next_++);
      }
    }
    put(cur);
    put(eoi);
    if (nbits_ > 0) block_byte(static_cast<uint8_t>(acc_));
    // An empty block is not written here, since a length of 0 ends the image data.
    if (fill_ > 0) flush_block();
    out_.push_back('\0');
  }

 private:
  static constexpr uint32_t kSlots = 1 << 13;
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static uint32_t hash(uint32_t key) { return (key * 2654435761u) >> (32 - 13); }

  void reset(uint32_t eoi) {
    std::fill(std::begin(keys_), std::end(keys_), kEmpty);
    next_ = eoi + 1;
    bits_ = min_ + 1;
    limit_ = 1u << bits_;
  }
  void put(uint32_t code) {
    acc_ |= uint64_t{code} << nbits_;
    nbits_ += bits_;
    while (nbits_ >= 8) {
      block_byte(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      nbits_ -= 8;
    }
    // Checked after the code is written, so width grows one code late, in step with a decoder,
    // whose table lags by one entry. At width 3, the code written once next_ is 8 still takes 3
    // bits and the following one takes 4.
    if (next_ >= limit_ && bits_ < 12) limit_ = 1u << ++bits_;
  }
  // A block's length is one byte, hence at most 255 bytes of data.
  void block_byte(uint8_t b) {
    block_[fill_++] = b;
    if (fill_ == 255) flush_block();
  }
  void flush_block() {
    out_.push_back(static_cast<char>(fill_));
    out_.append(reinterpret_cast<const char*>(block_), fill_);
    fill_ = 0;
  }

  int min_ = 2;
  std::string& out_;
  uint32_t keys_[kSlots];
  uint16_t codes_[kSlots];
  uint32_t next_ = 0, limit_ = 0;
  int bits_ = 0;
  uint64_t acc_ = 0;
  int nbits_ = 0;
  uint8_t block_[255];
  size_t fill_ = 0;
};

// Low byte first, as GIF stores numbers: 300 becomes 0x2c, 0x01. The value must fit in 16 bits.
void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

Result<Unit, Error> encode_gif(std::string& out, const uint8_t* pixels, uint32_t frames, uint32_t height,
                               uint32_t width, int channels, double fps) {
  if (channels != 1 && channels != 3 && channels != 4) return Error::msg("a GIF frame has 1, 3 or 4 channels");
  if (frames == 0 || height == 0 || width == 0) return Error::msg("a GIF needs at least one frame of one pixel");
  if (height > kMaxDimension || width > kMaxDimension) return Error::msg("a GIF's width and height are at most 65535");
  // Written as !(fps > 0) so that NaN fails too. 100 / fps is a frame's delay in centiseconds,
  // which must fit put16.
  if (!(fps > 0) || !std::isfinite(fps) || 100.0 / fps > 65535) {
    return Error::msg("fps must be finite and at least 100/65535 frames a second");
  }
  const size_t start = out.size();
  try {
    const size_t area = size_t{height} * width;
    const size_t row_bytes = size_t{width} * channels;
    out += "GIF89a";
    put16(out, width);
    put16(out, height);
    out.push_back('\x70');  // 8-bit colour, no global table: each frame has its own
    out.push_back('\0');    // background
    out.push_back('\0');    // aspect
    // The length is given because the bytes contain zeros, where a plain C string would end.
    out += std::string_view("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);  // loop forever

    std::vector<uint8_t> crop;
    auto lzw = std::make_unique<Lzw>(out);
    auto median_cut = std::make_unique<MedianCut>();
    // Delays are differences of rounded end times, so rounding errors do not add up: at 30 fps the
    // ends 3, 7, 10 give delays of 3, 4 and 3.
    auto shown_until = [fps](uint32_t i) { return std::llround(100.0 * i / fps); };
    for (uint32_t f = 0; f < frames; ++f) {
      const uint8_t* cur = pixels + f * area * channels;
      uint32_t x0 = 0, y0 = 0, x1 = width, y1 = height;  // [x0, x1) x [y0, y1)
      if (f > 0) {
        // Only the rectangle of pixels that changed since the previous frame.
        const uint8_t* prev = cur - area * channels;
        // An inside-out rectangle, which the first changed row sets right; x1 still 0 afterwards
        // means that no row changed.
        x0 = width, y0 = height, x1 = 0, y1 = 0;
        for (uint32_t y = 0; y < height; ++y) {
          const uint8_t* a = cur + y * row_bytes;
          const uint8_t* b = prev + y * row_bytes;
          if (std::memcmp(a, b, row_bytes) == 0) continue;
          // The rows differ, so both scans below meet a differing pixel and stop within the row.
          uint32_t l = 0, r = width;
          while (std::memcmp(a + l * channels, b + l * channels, channels) == 0) ++l;
          while (std::memcmp(a + (r - 1) * channels, b + (r - 1) * channels, channels) == 0) --r;
          x0 = std::min(x0, l);
          x1 = std::max(x1, r);
          y0 = std::min(y0, y);
          y1 = y + 1;
        }
        if (x1 == 0) x0 = 0, y0 = 0, x1 = 1, y1 = 1;  // unchanged: one pixel, as it was
      }
      const uint32_t w = x1 - x0, h = y1 - y0;
      crop.resize(size_t{w} * h * channels);
      for (uint32_t y = 0; y < h; ++y) {
        std::memcpy(&crop[size_t{y} * w * channels], cur + (y + y0) * row_bytes + size_t{x0} * channels,
                    size_t{w} * channels);
      }
      Quantized q;
      if (!exact_colours(crop.data(), size_t{w} * h, channels, &q)) {
        q.palette.clear();
        median_cut->quantize(crop.data(), size_t{w} * h, channels, &q);
      }
      // A colour table holds a power of two entries: 5 colours need 3 bits, a table of 8, and the
      // unused entries are filled with black.
      int table_bits = 1;
      while ((size_t{1} << table_bits) < q.palette.size()) ++table_bits;

      const auto delay = static_cast<uint32_t>(shown_until(f + 1) - shown_until(f));
      out += std::string_view("\x21\xf9\x04\x04", 4);  // graphic control: do not dispose
      put16(out, delay);
      out.push_back('\0');  // no transparent colour
      out.push_back('\0');
      out.push_back('\x2c');
      put16(out, x0);
      put16(out, y0);
      put16(out, w);
      put16(out, h);
      out.push_back(static_cast<char>(0x80 | (table_bits - 1)));  // local table, not interlaced
      for (size_t i = 0; i < (size_t{1} << table_bits); ++i) {
        const Rgb c = i < q.palette.size() ? q.palette[i] : Rgb{0, 0, 0};
        out.push_back(static_cast<char>(c.r));
        out.push_back(static_cast<char>(c.g));
        out.push_back(static_cast<char>(c.b));
      }
      // GIF's LZW starts at a code size of at least 2, even for a table of two colours.
      const int min_code_size = std::max(2, table_bits);
      out.push_back(static_cast<char>(min_code_size));
      lzw->encode(q.index.data(), q.index.size(), min_code_size);
    }
    out.push_back('\x3b');
  } catch (const std::bad_alloc&) {
    // Drops whatever was appended before the failure; shrinking needs no memory.
    out.resize(start);
    return Error(IoError::os(ENOMEM));
  }
  return Unit{};
}

}  // namespace plotwick
