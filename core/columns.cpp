#include "core/columns.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/endian.h"
#include "base/parallel.h"
#include "base/utf8.h"
#include "core/io.h"
#include "core/record.h"
#include "core/tensor_values.h"
#include "core/wav.h"
#include "proto/hparams.h"
#include "proto/tensorboard.h"
#include "proto/wire.h"

namespace plotwick {

namespace {

using namespace tensor_values;  // NOLINT: the tensor readers, throughout

// ---- One file -> rows ----

// The events nearly every scalar log is made of: wall_time, step and a
// summary of one value holding a tag and either a simple_value or, as
// TensorFlow 2 writes it, a one-element float or double tensor (optionally
// with metadata naming only a plugin), in the canonical field order and
// nothing else. Such a payload is read here directly; anything else (and an
// invalid string) goes to the full decoder, which gives the same values for
// these bytes.
struct SimpleScalar {
  double wall_time = 0;
  int64_t step = 0;
  std::string_view tag;
  double value = 0;
  bool tensor = false;    // a tensor (else a simple_value)
  bool has_meta = false;  // the value has metadata, naming `plugin`
  std::string_view plugin;
};

// A length-delimited field with key `key` at p: its contents, or false.
#if defined(__GNUC__)
[[gnu::always_inline]]
#endif
inline bool nested(const uint8_t*& p, const uint8_t* end, uint8_t key, const uint8_t** body_end) {
  if (end - p < 2 || p[0] != key) return false;
  uint64_t len;
  const uint8_t* q;
  if (p[1] < 0x80) {  // lengths below 128: nearly all of them here
    len = p[1];
    q = p + 2;
  } else {
    q = wire::read_varint(p + 1, end, &len);
    if (q == nullptr) return false;
  }
  if (len > static_cast<uint64_t>(end - q)) return false;
  p = q;
  *body_end = q + len;
  return true;
}

// Tags and plugin names are nearly always ASCII: checked here in line, the
// rest by the full check.
inline bool valid_text(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return is_valid_utf8(s);
  }
  return true;
}

// TensorProto: dtype FLOAT or DOUBLE, an empty shape (or none), one element
// in tensor_content or packed float_val / double_val.
bool read_scalar_tensor(const uint8_t* p, const uint8_t* end, double* out) {
  if (end - p < 2 || p[0] != 0x08 || (p[1] != DT_FLOAT && p[1] != DT_DOUBLE)) return false;
  const bool is_float = p[1] == DT_FLOAT;
  p += 2;
  if (end - p >= 2 && p[0] == 0x12 && p[1] == 0x00) p += 2;  // tensor_shape {}
  const size_t width = is_float ? 4 : 8;
  // tensor_content (4), or packed float_val (5) / double_val (6).
  const uint8_t key = end - p >= 1 && p[0] == 0x22 ? 0x22 : (is_float ? 0x2a : 0x32);
  if (end - p != static_cast<std::ptrdiff_t>(2 + width) || p[0] != key || p[1] != width) return false;
  p += 2;
  if (is_float) {
    uint32_t bits = decode_fixed32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    *out = f;
  } else {
    uint64_t bits = decode_fixed64(p);
    std::memcpy(out, &bits, 8);
  }
  return true;
}

bool read_simple_scalar(const uint8_t* p, size_t size, SimpleScalar* out) {
  const uint8_t* end = p + size;
  if (p < end && *p == 0x09) {  // wall_time: field 1, fixed64
    uint64_t bits;
    p = wire::read_fixed64(p + 1, end, &bits);
    if (p == nullptr) return false;
    std::memcpy(&out->wall_time, &bits, 8);
  } else {
    out->wall_time = 0;
  }
  out->step = 0;
  if (p < end && *p == 0x10) {  // step: field 2, varint
    uint64_t v;
    p = wire::read_varint(p + 1, end, &v);
    if (p == nullptr) return false;
    out->step = static_cast<int64_t>(v);
  }
  const uint8_t* e;
  // Event.summary and Summary.value, each running to the end.
  if (!nested(p, end, 0x2a, &e) || e != end || !nested(p, end, 0x0a, &e) || e != end) return false;
  if (!nested(p, end, 0x0a, &e)) return false;  // Value.tag
  out->tag = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(e - p));
  p = e;
  out->has_meta = false;
  if (end - p == 5 && *p == 0x15) {  // Value.simple_value: field 2, fixed32
    uint32_t bits = decode_fixed32(p + 1);
    float f;
    std::memcpy(&f, &bits, 4);
    out->value = f;
    out->tensor = false;
    return valid_text(out->tag);
  }
  if (!nested(p, end, 0x42, &e) || !read_scalar_tensor(p, e, &out->value)) return false;  // Value.tensor
  out->tensor = true;
  p = e;
  if (p < end) {
    // Value.metadata { plugin_data { plugin_name [content] } } and nothing else.
    const uint8_t* meta_end;
    const uint8_t* data_end;
    if (!nested(p, end, 0x4a, &meta_end) || meta_end != end || !nested(p, end, 0x0a, &data_end) ||
        data_end != end || !nested(p, end, 0x0a, &e)) {
      return false;
    }
    out->plugin = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(e - p));
    p = e;
    if (p < end && (!nested(p, end, 0x12, &e) || e != end)) return false;  // content: bytes
    out->has_meta = true;
    if (!valid_text(out->plugin)) return false;
  }
  return valid_text(out->tag);
}

struct TagHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
struct TagEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

struct LocalTag {
  std::string name;
  bool has_plugin = false;  // the first metadata for this tag in the file
  std::string plugin;
};

// What the purge rules need of an event, recorded where it may matter.
struct Ctrl {
  enum Type : uint8_t { FileVersion, Start, Summary } type;
  bool first = false;  // the first summary event of its file
  uint64_t row = 0;    // rows of the file before the event
  int64_t step = 0;
  double version = 0;
  uint32_t tags_begin = 0, tags_end = 0;  // into FileRows::ctrl_tags
};

struct FileRows {
  Column<uint32_t> tag;
  Column<int64_t> step;
  Column<double> wall_time;
  std::vector<Column<double>> nums;
  std::vector<uint64_t> item_start;  // first item of each row
  std::vector<uint64_t> item_end;    // end of each item in `bytes`
  std::string bytes;

  std::vector<LocalTag> tags;
  std::vector<Ctrl> ctrl;
  std::vector<uint32_t> ctrl_tags;
  bool any_summary = false;
  int64_t last_summary_step = 0;

  std::vector<uint8_t> keep;  // set when the run is resolved
  size_t rows() const { return step.size(); }
};

const char* kind_plugin(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Scalars: return "scalars";
    case ColumnKind::Histograms: return "histograms";
    case ColumnKind::Images: return "images";
    case ColumnKind::Audio: return "audio";
    case ColumnKind::Text: return "text";
    case ColumnKind::PrCurves: return "pr_curves";
    default: return nullptr;  // every tag
  }
}

class Parser {
 public:
  Parser(ColumnKind kind, bool legacy_forms) : kind_(kind), legacy_(legacy_forms) {}

  void parse(const FileInput& input, bool stop_at_damage, bool follow, FileRows* rows, FileReport* report) {
    out_ = rows;
    out_->nums.assign(kind_nums(kind_), {});
    index_.clear();
    guess_.clear();
    prev_tag_ = kNoTag;
    first_guess_ = kNoTag;
    std::unique_ptr<ByteSource> source;
    const uint64_t start = input.offset;
    report->resume_at = start;
    uint64_t file_size = input.size;
    if (input.data != nullptr) {
      const size_t skip = static_cast<size_t>(std::min<uint64_t>(start, input.size));
      source = std::make_unique<MemorySource>(input.data + skip, input.size - skip);
    } else {
      auto file = File::open_read(input.path);
      if (!file) {
        report->io_error = file.error();
        return;
      }
      auto known = file.value().size();
      file_size = known ? known.value() : 0;
      if (start > 0) {
        auto moved = file.value().seek(start);
        if (!moved) {
          report->io_error = moved.error();
          return;
        }
      }
      source = std::make_unique<FileSource>(std::move(file).value());
    }
    file_size = file_size > start ? file_size - start : 0;
    if (kind_ == ColumnKind::Scalars && file_size >= (uint64_t{8} << 20)) {
      // A scalar record takes at least 30 bytes; reserving for that many
      // saves the copies of growing a large file's columns (allocations
      // this big are mapped: pages never touched cost nothing).
      size_t expected = static_cast<size_t>(std::min<uint64_t>(file_size / 30, uint64_t{1} << 28));
      out_->tag.reserve(expected);
      out_->step.reserve(expected);
      out_->wall_time.reserve(expected);
      out_->nums[0].reserve(expected);
    }
    RecordScanner scanner(std::move(source));
    RecordScanner::Damage damage;
    uint64_t record_offset = 0;
    auto take = [this, &record_offset](const uint8_t* data, size_t size, uint64_t offset) -> Status {
      record_offset = offset;
      // Its views point into the payload. A tensor or metadata makes rows of
      // read_tensors and plugin data, which the full decoder gives.
      simple_ = read_simple_scalar(data, size, &scalar_) &&
                !((scalar_.tensor || scalar_.has_meta) &&
                  (kind_ == ColumnKind::Tensors || kind_ == ColumnKind::PluginData));
      if (simple_) return ok_status();
      auto decoded = tb::decode_into(data, size, event_);
      if (!decoded) return Error(std::move(decoded).error());
      return plugin_data_decodes(event_);
    };
    // Following, a damaged region is held back until an intact record
    // follows it: at the end of a growing file it may be a write in progress.
    std::optional<RecordScanner::Damage> held;
    auto count = [&](const RecordScanner::Damage& d) {
      if (report->damages++ == 0) {
        report->first_damage_offset = start + d.offset;
        report->first_damage_text = d.error.display();
      }
      report->resume_at = start + d.end;
    };
    for (;;) {
      auto got = scanner.next(take, &damage);
      if (!got) {
        report->io_error = got.error();
        return;
      }
      if (got.value() == RecordScanner::Outcome::End) return;
      if (held) {
        count(*held);
        held.reset();
        if (stop_at_damage) return;
      }
      if (got.value() == RecordScanner::Outcome::Record) {
        // A record adds all its rows or none: anything but an allocation
        // failure (which ends the whole read) that stops it part-way makes
        // it a damaged record.
        bool intact = true;
        if (simple_) {
          on_simple_scalar(scalar_);
        } else {
          const Mark mark = mark_rows();
          try {
            on_event(event_);
          } catch (const std::bad_alloc&) {
            throw;
          } catch (const std::length_error&) {
            throw;
          } catch (const std::exception& e) {
            cut_back(mark);
            intact = false;
            count(RecordScanner::Damage{record_offset, scanner.position(), Error::msg(e.what())});
          }
        }
        report->resume_at = start + scanner.position();
        if (intact) {
          ++report->records;
          continue;
        }
        if (stop_at_damage) return;
        continue;
      }
      if (follow) {
        held = std::move(damage);
        continue;
      }
      count(damage);
      if (stop_at_damage) return;
    }
  }

 private:
  static constexpr uint32_t kNoTag = std::numeric_limits<uint32_t>::max();

  // The sizes of every buffer a record adds to, before it.
  struct Mark {
    size_t rows, items, bytes, ctrl, ctrl_tags;
  };
  Mark mark_rows() const {
    return Mark{out_->rows(), out_->item_end.size(), out_->bytes.size(), out_->ctrl.size(), out_->ctrl_tags.size()};
  }
  // Back to `m`: every buffer only shrinks, so this cannot fail.
  void cut_back(const Mark& m) noexcept {
    out_->tag.resize(std::min(out_->tag.size(), m.rows));
    out_->step.resize(std::min(out_->step.size(), m.rows));
    out_->wall_time.resize(std::min(out_->wall_time.size(), m.rows));
    for (auto& col : out_->nums) col.resize(std::min(col.size(), m.rows));
    if (has_items()) out_->item_start.resize(std::min(out_->item_start.size(), m.rows));
    out_->item_end.resize(std::min(out_->item_end.size(), m.items));
    out_->bytes.resize(std::min(out_->bytes.size(), m.bytes));
    out_->ctrl.resize(std::min(out_->ctrl.size(), m.ctrl));
    out_->ctrl_tags.resize(std::min(out_->ctrl_tags.size(), m.ctrl_tags));
  }

  // The hparams plugin's content is read by its readers: a record whose
  // content does not decode is damaged, like one whose event does not.
  static Status plugin_data_decodes(const tb::Event& e) {
    if (e.what.index() != tb::Event::kSummary) return ok_status();
    for (const auto& v : std::get<tb::Event::kSummary>(e.what).value) {
      if (!v.metadata || !v.metadata->plugin_data || v.metadata->plugin_data->plugin_name != "hparams") continue;
      const std::string& content = v.metadata->plugin_data->content;
      auto decoded = hparams::decode_plugin_data(reinterpret_cast<const uint8_t*>(content.data()), content.size());
      if (!decoded) return Error(std::move(decoded).error());
    }
    return ok_status();
  }

  uint32_t intern(std::string_view name) {
    // Values tend to come in the same order, event after event: guess the
    // tag that followed the previous one last time before hashing.
    if (prev_tag_ != kNoTag && prev_tag_ < guess_.size()) {
      uint32_t g = guess_[prev_tag_];
      if (g != kNoTag && out_->tags[g].name == name) return prev_tag_ = g;
    } else if (prev_tag_ == kNoTag && first_guess_ != kNoTag && first_guess_ < out_->tags.size() &&
               out_->tags[first_guess_].name == name) {
      return prev_tag_ = first_guess_;
    }
    uint32_t id;
    auto it = index_.find(name);
    if (it != index_.end()) {
      id = it->second;
    } else {
      id = static_cast<uint32_t>(out_->tags.size());
      out_->tags.push_back(LocalTag{std::string(name), false, {}});
      index_.emplace(std::string(name), id);
      guess_.push_back(kNoTag);
    }
    if (prev_tag_ == kNoTag) {
      first_guess_ = id;
    } else {
      guess_[prev_tag_] = id;
    }
    return prev_tag_ = id;
  }

  // The first metadata of a tag in the file names its plugin. Called for
  // every value: the check stays small enough to inline, the copy does not.
  void register_plugin(uint32_t tag, std::string_view plugin) {
    LocalTag& t = out_->tags[tag];
    if (!t.has_plugin) first_plugin(t, plugin);
  }
  [[gnu::noinline]] static void first_plugin(LocalTag& t, std::string_view plugin) {
    t.has_plugin = true;
    t.plugin.assign(plugin);
  }

  void summary_like(int64_t step) {
    // The out-of-order check compares with the previous summary event; only
    // the first of a file (whose predecessor is in another file) and those
    // that go back can purge, so only they are kept, with the tags they name.
    bool first = !out_->any_summary;
    if (first || step < out_->last_summary_step) {
      Ctrl c{Ctrl::Summary, first, out_->rows(), step, 0, static_cast<uint32_t>(out_->ctrl_tags.size()), 0};
      for (uint32_t t : event_tags_) out_->ctrl_tags.push_back(t);
      c.tags_end = static_cast<uint32_t>(out_->ctrl_tags.size());
      out_->ctrl.push_back(c);
    }
    out_->any_summary = true;
    out_->last_summary_step = step;
  }

  // What on_event does for the Event that read_simple_scalar describes.
  void on_simple_scalar(const SimpleScalar& e) {
    uint32_t t = intern(e.tag);
    event_tags_.assign(1, t);
    summary_like(e.step);
    if (!e.tensor) {
      register_plugin(t, "scalars");  // data_compat's metadata for a simple_value
    } else if (e.has_meta) {
      register_plugin(t, e.plugin);
    }
    if (kind_ == ColumnKind::Scalars && !(legacy_ && e.tensor)) {
      row(t, e.step, e.wall_time);
      out_->nums[0].push_back(e.value);
    } else if (kind_ == ColumnKind::Inventory) {
      row(t, e.step, e.wall_time);
      out_->nums[0].push_back(static_cast<double>(e.tensor ? ValueForm::Tensor : ValueForm::SimpleValue));
    }
  }

  void on_event(const tb::Event& e) {
    switch (e.what.index()) {
      case tb::Event::kFileVersion: {
        Ctrl c{Ctrl::FileVersion, false, out_->rows(), e.step, 0, 0, 0};
        c.version = parse_file_version(std::get<tb::Event::kFileVersion>(e.what));
        out_->ctrl.push_back(c);
        return;
      }
      case tb::Event::kSessionLog:
        if (std::get<tb::Event::kSessionLog>(e.what).status == 1) {  // START
          out_->ctrl.push_back(Ctrl{Ctrl::Start, false, out_->rows(), e.step, 0, 0, 0});
        }
        return;
      case tb::Event::kGraphDef: {
        // TensorBoard turns a graph into a summary event of its own.
        uint32_t t = intern("__run_graph__");
        register_plugin(t, "graphs");
        event_tags_.assign(1, t);
        summary_like(e.step);
        return;
      }
      case tb::Event::kTaggedRunMetadata: {
        uint32_t t = intern(std::get<tb::Event::kTaggedRunMetadata>(e.what).tag);
        register_plugin(t, "graph_run_metadata");
        event_tags_.assign(1, t);
        summary_like(e.step);
        return;
      }
      case tb::Event::kSummary: break;
      default: return;
    }
    const auto& values = std::get<tb::Event::kSummary>(e.what).value;
    event_tags_.clear();
    value_ids_.clear();
    for (const auto& v : values) {
      uint32_t t = intern(v.tag);
      event_tags_.push_back(t);
      value_ids_.push_back(t);
    }
    summary_like(e.step);
    for (size_t i = 0; i < values.size(); ++i) {
      const auto& v = values[i];
      uint32_t meta_tag = value_ids_[i];
      uint32_t key = v.tag.empty() && !v.node_name.empty() ? intern(v.node_name) : meta_tag;
      // data_compat gives the old forms metadata of their plugin.
      switch (v.value.index()) {
        case tb::Summary::Value::kSimpleValue: register_plugin(meta_tag, "scalars"); break;
        case tb::Summary::Value::kHisto: register_plugin(meta_tag, "histograms"); break;
        case tb::Summary::Value::kImage: register_plugin(meta_tag, "images"); break;
        case tb::Summary::Value::kAudio: register_plugin(meta_tag, "audio"); break;
        default:
          if (v.metadata) register_plugin(meta_tag, v.metadata->plugin_data ? v.metadata->plugin_data->plugin_name : "");
      }
      emit(e, v, key);
    }
  }

  void row(uint32_t tag, const tb::Event& e) { row(tag, e.step, e.wall_time); }
  void row(uint32_t tag, int64_t step, double wall_time) {
    out_->tag.push_back(tag);
    out_->step.push_back(step);
    out_->wall_time.push_back(wall_time);
    if (has_items()) out_->item_start.push_back(out_->item_end.size());
  }
  bool has_items() const { return kind_ != ColumnKind::Scalars && kind_ != ColumnKind::Inventory; }
  void item(std::string_view data) {
    out_->bytes.append(data);
    out_->item_end.push_back(out_->bytes.size());
  }
  void item_doubles(const double* d, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uint64_t b;
      std::memcpy(&b, &d[i], 8);
      put_le(out_->bytes, b);
    }
    out_->item_end.push_back(out_->bytes.size());
  }
  void nums(std::initializer_list<double> values) {
    size_t i = 0;
    for (double v : values) out_->nums[i++].push_back(v);
  }

  void emit(const tb::Event& e, const tb::Summary::Value& v, uint32_t key) {
    const size_t form = v.value.index();
    const tb::TensorProto* tensor =
        form == tb::Summary::Value::kTensor ? &*std::get<tb::Summary::Value::kTensor>(v.value) : nullptr;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    switch (kind_) {
      case ColumnKind::Scalars: {
        double x;
        if (form == tb::Summary::Value::kSimpleValue) {
          x = std::get<tb::Summary::Value::kSimpleValue>(v.value);
        } else if (tensor && !legacy_ && tensor_scalar(*tensor, &x)) {
        } else {
          return;
        }
        row(key, e);
        out_->nums[0].push_back(x);
        return;
      }
      case ColumnKind::Histograms: {
        if (form == tb::Summary::Value::kHisto) {
          const auto& h = *std::get<tb::Summary::Value::kHisto>(v.value);
          row(key, e);
          nums({h.min, h.max, h.num, h.sum, h.sum_squares});
          item_doubles(h.bucket_limit.data(), h.bucket_limit.size());
          item_doubles(h.bucket.data(), h.bucket.size());
          return;
        }
        uint64_t n;
        if (!tensor || legacy_ || !is_real(tensor->dtype) || !tensor->tensor_shape ||
            tensor->tensor_shape->dim.size() != 2 || tensor->tensor_shape->dim[1].size != 3 ||
            !element_count(*tensor, &n)) {
          return;
        }
        std::string_view raw;
        if (!numeric_bytes(*tensor, n, &raw, &scratch_)) return;
        size_t k = n / 3, size = item_size(tensor->dtype);
        const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
        limits_.resize(k);
        counts_.resize(k);
        double total = 0;
        for (size_t i = 0; i < k; ++i) {
          limits_[i] = element(tensor->dtype, p + (3 * i + 1) * size);
          counts_[i] = element(tensor->dtype, p + (3 * i + 2) * size);
          total += counts_[i];
        }
        row(key, e);
        nums({k ? element(tensor->dtype, p) : nan, k ? limits_[k - 1] : nan, total, nan, nan});
        item_doubles(limits_.data(), k);
        item_doubles(counts_.data(), k);
        return;
      }
      case ColumnKind::Images: {
        if (form == tb::Summary::Value::kImage) {
          const auto& im = *std::get<tb::Summary::Value::kImage>(v.value);
          row(key, e);
          nums({static_cast<double>(im.width), static_cast<double>(im.height)});
          item(im.encoded_image_string);
          return;
        }
        const std::vector<std::string>* s;
        int64_t w, h;
        if (!tensor || legacy_ || !string_elements(*tensor, &s) || s->size() < 2 || !parse_int((*s)[0], &w) ||
            !parse_int((*s)[1], &h)) {
          return;
        }
        for (size_t i = 2; i < s->size(); ++i) {
          row(key, e);
          nums({static_cast<double>(w), static_cast<double>(h)});
          item((*s)[i]);
        }
        return;
      }
      case ColumnKind::Audio: {
        if (form == tb::Summary::Value::kAudio) {
          const auto& a = *std::get<tb::Summary::Value::kAudio>(v.value);
          row(key, e);
          nums({a.sample_rate, static_cast<double>(a.num_channels), static_cast<double>(a.length_frames)});
          item(a.encoded_audio_string);
          item(a.content_type);
          return;
        }
        const std::vector<std::string>* s;
        if (!tensor || legacy_ || !string_elements(*tensor, &s)) return;
        // [k] clips, or [k, n] with a label (or more) beside each clip.
        size_t stride = 1;
        if (tensor->tensor_shape) {
          const auto& dims = tensor->tensor_shape->dim;
          for (size_t d = 1; d < dims.size(); ++d) stride *= static_cast<size_t>(dims[d].size);
        }
        if (stride == 0) return;
        for (size_t i = 0; i < s->size(); i += stride) {
          WavInfo w;
          const bool is_wav = read_wav_info((*s)[i], &w);
          row(key, e);
          nums({w.sample_rate, w.num_channels, w.length_frames});
          item((*s)[i]);
          item(is_wav ? "audio/wav" : "");
        }
        return;
      }
      case ColumnKind::Text: {
        const std::vector<std::string>* s;
        if (!tensor || !string_elements(*tensor, &s)) return;
        for (const auto& text : *s) {
          row(key, e);
          item(text);
        }
        return;
      }
      case ColumnKind::Tensors: {
        if (!tensor) return;
        uint64_t n;
        if (!element_count(*tensor, &n)) return;
        std::string_view raw;
        const std::vector<std::string>* s = nullptr;
        if (tensor->dtype == DT_STRING) {
          if (!string_elements(*tensor, &s)) return;
        } else if (!numeric_bytes(*tensor, n, &raw, &scratch_)) {
          return;
        }
        row(key, e);
        nums({static_cast<double>(tensor->dtype)});
        std::string shape;
        if (tensor->tensor_shape) {
          for (const auto& d : tensor->tensor_shape->dim) put_le(shape, static_cast<uint64_t>(d.size));
        }
        item(shape);
        if (s) {
          for (const auto& x : *s) item(x);
        } else {
          item(raw);
        }
        return;
      }
      case ColumnKind::PluginData: {
        if (!v.metadata || !v.metadata->plugin_data) return;
        row(key, e);
        item(v.metadata->plugin_data->plugin_name);
        item(v.metadata->plugin_data->content);
        return;
      }
      case ColumnKind::PrCurves: {
        uint64_t n;
        if (!tensor || !is_real(tensor->dtype) || !tensor->tensor_shape || tensor->tensor_shape->dim.size() != 2 ||
            tensor->tensor_shape->dim[0].size != 6 || !element_count(*tensor, &n)) {
          return;
        }
        std::string_view raw;
        if (!numeric_bytes(*tensor, n, &raw, &scratch_)) return;
        const size_t size = item_size(tensor->dtype);
        const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
        limits_.resize(n);
        for (size_t i = 0; i < n; ++i) limits_[i] = element(tensor->dtype, p + i * size);
        row(key, e);
        item_doubles(limits_.data(), n);
        return;
      }
      case ColumnKind::Inventory: {
        ValueForm f = form == tb::Summary::Value::kSimpleValue ? ValueForm::SimpleValue
                      : form == tb::Summary::Value::kHisto     ? ValueForm::Histo
                      : form == tb::Summary::Value::kImage     ? ValueForm::Image
                      : form == tb::Summary::Value::kAudio     ? ValueForm::Audio
                      : form == tb::Summary::Value::kTensor    ? ValueForm::Tensor
                      : form == tb::Summary::Value::kNone      ? ValueForm::Empty
                                                               : ValueForm::Other;
        row(key, e);
        out_->nums[0].push_back(static_cast<double>(f));
        return;
      }
    }
  }

  // A one-element numeric tensor, as the scalars plugin reads it (.item()).
  bool tensor_scalar(const tb::TensorProto& t, double* out) {
    uint64_t n;
    if (!is_real(t.dtype) || !element_count(t, &n) || n != 1) return false;
    std::string_view raw;
    if (!numeric_bytes(t, 1, &raw, &scratch_)) return false;
    *out = element(t.dtype, reinterpret_cast<const uint8_t*>(raw.data()));
    return true;
  }

  ColumnKind kind_;
  bool legacy_ = false;
  FileRows* out_ = nullptr;
  tb::Event event_;
  bool simple_ = false;  // the last payload taken was a SimpleScalar (scalar_), not event_
  SimpleScalar scalar_;
  std::unordered_map<std::string, uint32_t, TagHash, TagEq> index_;
  std::vector<uint32_t> guess_;
  uint32_t first_guess_ = kNoTag;
  uint32_t prev_tag_ = kNoTag;
  std::vector<uint32_t> event_tags_, value_ids_;
  std::string scratch_;
  std::vector<double> limits_, counts_;
};

// ---- A run resolved: tag plugins and purges ----

struct RunTag {
  bool has_plugin = false;
  std::string_view plugin;
  std::string_view name;
};

void resolve_run(uint32_t run, const std::vector<size_t>& file_ids, std::vector<FileRows>& files,
                 const ReadOptions& options, std::vector<std::vector<uint32_t>>& local_to_run,
                 std::vector<RunTag>& run_tags) {
  std::unordered_map<std::string_view, uint32_t, TagHash, TagEq> ids;
  run_tags.clear();
  if (options.known != nullptr) {
    // What earlier reads of the run learned came first in it.
    for (const KnownPlugin& k : *options.known) {
      if (k.run != run) continue;
      auto [it, added] = ids.emplace(k.tag, static_cast<uint32_t>(run_tags.size()));
      if (added) run_tags.push_back(RunTag{true, k.plugin, k.tag});
    }
  }
  for (size_t f : file_ids) {
    auto& map = local_to_run[f];
    map.resize(files[f].tags.size());
    for (size_t t = 0; t < files[f].tags.size(); ++t) {
      const LocalTag& lt = files[f].tags[t];
      auto [it, added] = ids.emplace(lt.name, static_cast<uint32_t>(run_tags.size()));
      if (added) run_tags.push_back(RunTag{false, {}, lt.name});
      map[t] = it->second;
      RunTag& rt = run_tags[it->second];
      if (!rt.has_plugin && lt.has_plugin) {
        rt.has_plugin = true;
        rt.plugin = lt.plugin;
      }
    }
  }

  const char* plugin = kind_plugin(options.kind);
  if (options.legacy_forms && options.kind != ColumnKind::Text) plugin = nullptr;  // the forms decide
  std::vector<uint8_t> tag_ok;
  for (size_t f : file_ids) {
    FileRows& fr = files[f];
    fr.keep.assign(fr.rows(), 1);
    if (plugin == nullptr) continue;
    tag_ok.resize(fr.tags.size());
    for (size_t t = 0; t < fr.tags.size(); ++t) {
      const RunTag& rt = run_tags[local_to_run[f][t]];
      tag_ok[t] = rt.has_plugin && rt.plugin == plugin;
    }
    for (size_t i = 0; i < fr.rows(); ++i) fr.keep[i] = tag_ok[fr.tag[i]];
  }
  if (!options.purge) return;

  // EventAccumulator's rules, event by event: a file_version of 2 or more
  // makes a second SessionLog START purge every tag at or after its step;
  // below that, a summary event whose step goes back purges its own tags.
  struct Op {
    uint64_t row;  // applies to the run's rows before this one
    int64_t step;
    const Ctrl* by_tags;  // null: every tag
    size_t file;
  };
  std::vector<Op> ops;
  bool has_version = false;
  double version = 0;
  bool seen_start = false;
  int64_t most_recent_step = -1;
  uint64_t base = 0;
  for (size_t f : file_ids) {
    const FileRows& fr = files[f];
    for (const Ctrl& c : fr.ctrl) {
      bool restarts = has_version && version != 0 && version >= 2;
      switch (c.type) {
        case Ctrl::FileVersion:
          has_version = true;
          version = c.version;
          break;
        case Ctrl::Start:
          if (!restarts) break;
          if (!seen_start) {
            seen_start = true;
          } else {
            ops.push_back(Op{base + c.row, c.step, nullptr, f});
          }
          break;
        case Ctrl::Summary:
          if (!restarts && (!c.first || c.step < most_recent_step)) ops.push_back(Op{base + c.row, c.step, &c, f});
          break;
      }
    }
    if (fr.any_summary) most_recent_step = fr.last_summary_step;
    base += fr.rows();
  }
  if (ops.empty()) return;

  // A row is purged when a later op covering its tag has a step at or below
  // its own: one sweep from the end, keeping each tag's smallest such step.
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  std::vector<int64_t> min_tag(run_tags.size(), kNone);
  int64_t min_all = kNone;
  size_t next_op = ops.size();
  uint64_t g = base;
  for (size_t fi = file_ids.size(); fi-- > 0;) {
    FileRows& fr = files[file_ids[fi]];
    const auto& map = local_to_run[file_ids[fi]];
    for (size_t i = fr.rows(); i-- > 0;) {
      --g;
      while (next_op > 0 && ops[next_op - 1].row > g) {
        const Op& op = ops[--next_op];
        if (op.by_tags == nullptr) {
          min_all = std::min(min_all, op.step);
        } else {
          const FileRows& of = files[op.file];
          for (uint32_t k = op.by_tags->tags_begin; k < op.by_tags->tags_end; ++k) {
            int64_t& m = min_tag[local_to_run[op.file][of.ctrl_tags[k]]];
            m = std::min(m, op.step);
          }
        }
      }
      int64_t limit = std::min(min_all, min_tag[map[fr.tag[i]]]);
      if (fr.step[i] >= limit) fr.keep[i] = 0;
    }
  }
}

}  // namespace

size_t kind_nums(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Scalars: return 1;
    case ColumnKind::Histograms: return 5;
    case ColumnKind::Images: return 2;
    case ColumnKind::Audio: return 3;
    case ColumnKind::Text: return 0;
    case ColumnKind::Tensors: return 1;
    case ColumnKind::PluginData: return 0;
    case ColumnKind::Inventory: return 1;
    case ColumnKind::PrCurves: return 0;
  }
  return 0;
}

double parse_file_version(std::string_view text) {
  constexpr std::string_view kPrefix = "brain.Event:";
  size_t at = text.rfind(kPrefix);
  std::string rest(at == std::string_view::npos ? text : text.substr(at + kPrefix.size()));
  // Python's float(): surrounding whitespace allowed, nothing else.
  size_t b = rest.find_first_not_of(" \t\n\r\f\v");
  size_t e = rest.find_last_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return -1;
  rest = rest.substr(b, e - b + 1);
  if (rest.find_first_of("xXpP") != std::string::npos) return -1;  // strtod's hex floats
  char* end = nullptr;
  double v = std::strtod(rest.c_str(), &end);
  if (end != rest.c_str() + rest.size()) return -1;
  return v;
}

namespace {

// Where one file's kept rows go in the result.
struct Placement {
  size_t kept = 0;
  uint64_t items = 0, bytes = 0;    // its kept items and their bytes
  std::vector<uint32_t> tag_order;  // its local tags in order of first kept row
  size_t row_at = 0;
  uint64_t item_at = 0, byte_at = 0;
  uint32_t run_code = 0;
  std::vector<uint32_t> tag_code;  // local tag -> result tag code
};

}  // namespace

ColumnSet read_columns(const std::vector<FileInput>& files, const ReadOptions& options,
                       std::vector<FileReport>* reports) {
  const size_t n = files.size();
  std::vector<FileRows> rows(n);
  reports->assign(n, FileReport{});
  parallel_for(n, options.threads, [&](size_t i) {
    Parser(options.kind, options.legacy_forms)
        .parse(files[i], options.stop_at_damage, options.follow, &rows[i], &(*reports)[i]);
  });

  // Runs, each with its files in order.
  std::unordered_map<uint32_t, size_t> run_slot;
  std::vector<std::vector<size_t>> run_files;
  for (size_t i = 0; i < n; ++i) {
    auto [it, added] = run_slot.emplace(files[i].run, run_files.size());
    if (added) run_files.emplace_back();
    run_files[it->second].push_back(i);
  }
  std::vector<std::vector<uint32_t>> local_to_run(n);
  std::vector<std::vector<RunTag>> run_tags(run_files.size());
  ColumnSet out;
  for (size_t r = 0; r < run_files.size(); ++r) {
    const uint32_t run = files[run_files[r].front()].run;
    resolve_run(run, run_files[r], rows, options, local_to_run, run_tags[r]);
    if (!options.follow) continue;
    for (const RunTag& rt : run_tags[r]) {
      if (rt.has_plugin) out.learned.push_back(KnownPlugin{run, std::string(rt.name), std::string(rt.plugin)});
    }
  }

  // Gather in input order, categories by first appearance: first what each
  // file keeps (in parallel), then the codes and places (in order), then
  // the copies (in parallel).
  const size_t k = kind_nums(options.kind);
  const bool items = options.kind != ColumnKind::Scalars && options.kind != ColumnKind::Inventory;
  std::vector<Placement> place(n);
  parallel_for(n, options.threads, [&](size_t f) {
    const FileRows& fr = rows[f];
    Placement& pl = place[f];
    std::vector<uint8_t> seen(fr.tags.size(), 0);
    for (size_t i = 0; i < fr.rows(); ++i) {
      if (!fr.keep[i]) continue;
      ++pl.kept;
      if (!seen[fr.tag[i]]) {
        seen[fr.tag[i]] = 1;
        pl.tag_order.push_back(fr.tag[i]);
      }
      if (items) {
        uint64_t a = fr.item_start[i];
        uint64_t b = i + 1 < fr.rows() ? fr.item_start[i + 1] : fr.item_end.size();
        pl.items += b - a;
        pl.bytes += (b == 0 ? 0 : fr.item_end[b - 1]) - (a == 0 ? 0 : fr.item_end[a - 1]);
      }
    }
  });

  out.nums.resize(k);
  std::unordered_map<uint32_t, uint32_t> run_code;
  std::unordered_map<std::string, uint32_t, TagHash, TagEq> tag_code;
  std::unordered_set<uint64_t> reported;
  size_t total = 0;
  uint64_t total_items = 0, total_bytes = 0;
  for (size_t f = 0; f < n; ++f) {
    Placement& pl = place[f];
    pl.row_at = total;
    pl.item_at = total_items;
    pl.byte_at = total_bytes;
    total += pl.kept;
    total_items += pl.items;
    total_bytes += pl.bytes;
    if (pl.kept == 0) continue;
    auto [rit, radded] = run_code.emplace(files[f].run, static_cast<uint32_t>(out.runs.size()));
    if (radded) out.runs.push_back(files[f].run);
    pl.run_code = rit->second;
    const FileRows& fr = rows[f];
    pl.tag_code.assign(fr.tags.size(), 0);
    for (uint32_t t : pl.tag_order) {
      const std::string& name = fr.tags[t].name;
      auto it = tag_code.find(name);
      if (it == tag_code.end()) {
        it = tag_code.emplace(name, static_cast<uint32_t>(out.tags.size())).first;
        out.tags.push_back(name);
      }
      pl.tag_code[t] = it->second;
      if (reported.insert((uint64_t{pl.run_code} << 32) | it->second).second) {
        const RunTag& rt = run_tags[run_slot[files[f].run]][local_to_run[f][t]];
        out.plugins.push_back({pl.run_code, it->second, rt.has_plugin ? std::string(rt.plugin) : std::string()});
      }
    }
  }

  // One file whose rows all stay is taken over whole, without a copy.
  const bool take_over = n == 1 && rows[0].rows() == total;
  out.run.resize(total);
  out.tag.resize(total);
  if (take_over) {
    out.step = std::move(rows[0].step);
    out.wall_time = std::move(rows[0].wall_time);
    for (size_t c = 0; c < k; ++c) out.nums[c] = std::move(rows[0].nums[c]);
  } else {
    out.step.resize(total);
    out.wall_time.resize(total);
    for (auto& col : out.nums) col.resize(total);
  }
  if (items) {
    out.item_start.resize(total + 1);
    out.item_end.resize(total_items);
    out.bytes.resize(total_bytes);
    out.item_start[total] = total_items;
  }
#if defined(__GLIBC__)
  std::atomic<size_t> copied{0};
#endif
  parallel_for(n, options.threads, [&](size_t f) {
    FileRows& fr = rows[f];
    const Placement& pl = place[f];
    size_t at = pl.row_at;
    uint64_t item = pl.item_at, byte = pl.byte_at;
    const size_t file_rows = fr.tag.size();  // fr.step may have been taken over
    for (size_t i = 0; i < file_rows && pl.kept > 0; ++i) {
      if (!fr.keep[i]) continue;
      out.run[at] = pl.run_code;
      out.tag[at] = pl.tag_code[fr.tag[i]];
      if (!take_over) {
        out.step[at] = fr.step[i];
        out.wall_time[at] = fr.wall_time[i];
        for (size_t c = 0; c < k; ++c) out.nums[c][at] = fr.nums[c][i];
      }
      if (items) {
        out.item_start[at] = item;
        uint64_t a = fr.item_start[i];
        uint64_t b = i + 1 < file_rows ? fr.item_start[i + 1] : fr.item_end.size();
        for (uint64_t j = a; j < b; ++j) {
          uint64_t from = j == 0 ? 0 : fr.item_end[j - 1];
          uint64_t len = fr.item_end[j] - from;
          if (len != 0) std::memcpy(out.bytes.data() + byte, fr.bytes.data() + from, len);  // empty: data() may be null
          byte += len;
          out.item_end[item++] = byte;
        }
      }
      ++at;
    }
    fr = FileRows();  // each file's buffers go as soon as they are copied
#if defined(__GLIBC__)
    // The columns of small files live in malloc's heap, which keeps freed
    // memory: hand it back as the copies grow, so that the peak stays near
    // one copy of the result rather than two.
    if (copied.fetch_add(1) % 64 == 63) malloc_trim(0);
#endif
  });
  return out;
}

}  // namespace plotwick
