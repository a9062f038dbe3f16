// The directory reader: the events of many event files as column buffers,
// one file per worker thread, with the runs' purges and tag kinds resolved
// the way TensorBoard's EventAccumulator (with data_compat) resolves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/column_kinds.h"

namespace plotwick {

// A vector whose resize leaves new elements uninitialised, so that memory is
// touched only where it is written (a large result filled by several threads
// does not first become resident as zeros).
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}  // NOLINT: converts like std::allocator
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
};
template <class T>
using Column = std::vector<T, UninitAllocator<T>>;

// Room in `c` for at least `n` elements, and for `room` if memory allows:
// a guess at what is still to come must never fail a read that fits.
template <class T>
void reserve_for(Column<T>& c, size_t n, size_t room) {
  if (c.capacity() >= n) return;
  if (room > n) {
    try {
      c.reserve(room);
      return;
    } catch (const std::bad_alloc&) {
      // the guess did not fit: room for what is here
    }
  }
  c.reserve(n);
}

// Category codes, each in the narrowest signed integer pandas keeps for that
// many categories (int8 below 127, int16 below 32,767, else int32), so that
// a DataFrame takes them as they are, without a copy of its own.
class Codes {
 public:
  // `n` codes, the first ones kept and the rest not yet set; room reserved
  // for `room` in all.
  void resize(size_t n, size_t room) {
    reserve_for(bytes_, n * width_, room * width_);
    bytes_.resize(n * width_);
  }
  // Codes wide enough for `categories` categories, those set kept (a result
  // placed a part at a time learns its categories as it goes).
  void widen_for(size_t categories) {
    const size_t wider = width_for(categories);
    if (wider <= width_) return;
    const size_t n = size();
    bytes_.resize(n * wider);
    // From the last code down: each goes to where no code is left to read.
    for (size_t i = n; i-- > 0;) {
      const uint32_t code = width_ == 1 ? load<uint8_t>(i) : load<uint16_t>(i);
      if (wider == 2) {
        store(i, static_cast<uint16_t>(code));
      } else {
        store(i, code);
      }
    }
    width_ = wider;
  }
  size_t size() const { return bytes_.size() / width_; }
  size_t width() const { return width_; }
  uint32_t operator[](size_t i) const {
    switch (width_) {
      case 1: return static_cast<uint8_t>(bytes_[i]);
      case 2: return load<uint16_t>(i);
      default: return load<uint32_t>(i);
    }
  }
  void set(size_t i, uint32_t code) {
    switch (width_) {
      case 1: bytes_[i] = static_cast<uint8_t>(code); break;
      case 2: store(i, static_cast<uint16_t>(code)); break;
      default: store(i, code);
    }
  }
  // Codes [at, at + n) all `code`.
  void fill(size_t at, size_t n, uint32_t code) {
    switch (width_) {
      case 1:
        if (n != 0) std::memset(bytes_.data() + at, static_cast<uint8_t>(code), n);  // empty: data() may be null
        break;
      case 2: each<uint16_t>(at, n, [code](size_t) { return code; }); break;
      default: each<uint32_t>(at, n, [code](size_t) { return code; });
    }
  }
  // Code at + i becomes code_of[local[i]], for i < n.
  void recode(size_t at, const uint32_t* local, size_t n, const uint32_t* code_of) {
    auto f = [&](size_t i) { return code_of[local[i]]; };
    switch (width_) {
      case 1: each<uint8_t>(at, n, f); break;
      case 2: each<uint16_t>(at, n, f); break;
      default: each<uint32_t>(at, n, f);
    }
  }
  Column<uint8_t>& bytes() { return bytes_; }
  bool operator==(const Codes&) const = default;

 private:
  static size_t width_for(size_t categories) { return categories < 127 ? 1 : categories < 32767 ? 2 : 4; }
  template <class T>
  T load(size_t i) const {
    T v;
    std::memcpy(&v, bytes_.data() + i * sizeof(T), sizeof(T));
    return v;
  }
  template <class T>
  void store(size_t i, T v) {
    std::memcpy(bytes_.data() + i * sizeof(T), &v, sizeof(T));
  }
  // Sets code at + i to f(i) for i < n, with the width known to the loop.
  template <class T, class F>
  void each(size_t at, size_t n, F f) {
    uint8_t* out = bytes_.data() + at * sizeof(T);
    for (size_t i = 0; i < n; ++i) {
      const T v = static_cast<T>(f(i));
      std::memcpy(out + i * sizeof(T), &v, sizeof(T));
    }
  }
  Column<uint8_t> bytes_;
  size_t width_ = 1;
};

// One event file: read from `path`, or from `data` when it is not null.
struct FileInput {
  std::string path;
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t run = 0;     // the files of a run come in the order the run reads them
  uint64_t offset = 0;  // where reading starts: 0, or a FileReport::resume_at of an earlier read
};

// A tag's plugin learned by an earlier read of the run (see ReadOptions::known).
struct KnownPlugin {
  uint32_t run = 0;  // a FileInput::run value
  std::string tag;
  std::string plugin;
};

struct ReadOptions {
  ColumnKind kind = ColumnKind::Scalars;
  bool purge = true;            // drop what a restart orphaned (EventAccumulator's rules)
  bool stop_at_damage = false;  // stop reading a file at its first damage
  unsigned threads = 1;
  // When a read has fewer files than threads, a file is read in parts on
  // several threads, each part at least this many bytes.
  uint64_t min_part = uint64_t{4} << 20;
  // Files are parsed and placed in batches of whole runs, each of at least
  // this many files; 0: about a sixteenth of the files, and at least 64.
  size_t batch_files = 0;
  // Following growing files: a damaged region is counted only once an
  // intact record follows it (until then it may be a write in progress), and
  // ColumnSet::learned is filled. Meant for purge = false.
  bool follow = false;
  // TensorBoard's legacy EventAccumulator's view: scalars, histograms,
  // images and audio only from their Summary.Value forms (simple_value,
  // histo, image, audio), whatever the tag's plugin; no tensor forms.
  bool legacy_forms = false;
  // The legacy EventAccumulator's purge rule (tbparse's): in a file of
  // version 2 or more every SessionLog START purges, a run's first one too,
  // where TensorBoard's current rule takes the first for the session's start.
  bool purge_at_first_start = false;
  // Plugins of tags met by earlier reads of the same runs (not owned; may be
  // null): they come before anything these files say about those tags.
  const std::vector<KnownPlugin>* known = nullptr;
};

// What reading one file met.
struct FileReport {
  uint64_t records = 0;  // intact records
  uint64_t damages = 0;  // damaged regions
  uint64_t first_damage_offset = 0;
  std::string first_damage_text;    // Error::display() of the first damage
  std::optional<IoError> io_error;  // reading stopped here
  // Where a later read of the grown file goes on: just after the last intact
  // record or counted damaged region. A record cut short by the end of the
  // file (or, following, a damaged region nothing intact follows yet) starts here.
  uint64_t resume_at = 0;
};

// The rows of every file, in input order, as columns.
struct ColumnSet {
  Codes run;  // codes into `runs`
  Codes tag;  // codes into `tags`
  Column<int64_t> step;
  Column<double> wall_time;
  std::vector<Column<double>> nums;
  // Row i holds items [item_start[i], item_start[i + 1]); item j is
  // bytes[item_offsets[j], item_offsets[j + 1]). So item_start has rows + 1
  // entries and item_offsets items + 1, each starting at 0. Both empty for
  // kinds without items.
  Column<uint64_t> item_start;
  Column<uint64_t> item_offsets;
  Column<uint8_t> bytes;
  // Categories in order of first appearance among the rows.
  std::vector<uint32_t> runs;  // indices of FileInput::run values
  std::vector<std::string> tags;
  // For each (run code, tag code) of the rows: the plugin named by the first
  // metadata of that tag in that run ("" when none).
  struct TagPlugin {
    uint32_t run;
    uint32_t tag;
    std::string plugin;
  };
  std::vector<TagPlugin> plugins;
  // Following only: every tag of each run read that has a plugin, rows or
  // not, known ones included (what the next read passes as ReadOptions::known).
  std::vector<KnownPlugin> learned;
};

// Reads every file (on up to options.threads threads), resolves each run and
// gathers the rows. Never fails as a whole: what went wrong with a file is
// in its report, and its intact records before that are kept.
ColumnSet read_columns(const std::vector<FileInput>& files, const ReadOptions& options,
                       std::vector<FileReport>* reports);

// TensorBoard's reading of a file_version ("brain.Event:2" -> 2; -1 when
// what follows the last "brain.Event:" is not a number).
double parse_file_version(std::string_view text);

}  // namespace plotwick
