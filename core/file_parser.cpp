#include "core/file_parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "base/endian.h"
#include "core/io.h"
#include "core/record.h"
#include "core/scalar_fast_path.h"
#include "core/tensor_values.h"
#include "core/wav.h"
#include "proto/hparams.h"
#include "proto/tensorboard.h"

namespace plotwick {

namespace {

using namespace tensor_values;  // NOLINT: the tensor readers, throughout

// Equal texts, compared in line: tags are short, and a call to memcmp for
// every record cost more than the rest of matching its tag.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(a.data());
  const auto* q = reinterpret_cast<const uint8_t*>(b.data());
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (decode_fixed64(p + i) != decode_fixed64(q + i)) return false;
    }
    return decode_fixed64(p + n - 8) == decode_fixed64(q + n - 8);  // the last 8, overlapping
  }
  if (n >= 4) return decode_fixed32(p) == decode_fixed32(q) && decode_fixed32(p + n - 4) == decode_fixed32(q + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

class Parser {
 public:
  explicit Parser(const ParseOptions& options)
      : kind_(options.kind), legacy_(options.legacy_forms), emit_(emitter(options.kind)) {}

  uint64_t parse(const FileInput& input, const FileSpan& span, bool stop_at_damage, bool follow, FileRows* rows,
                 FileReport* report) {
    out_ = rows;
    out_->nums.assign(kind_nums(kind_), {});
    if (has_items()) {
      out_->item_start.assign(1, 0);
      out_->item_offsets.assign(1, 0);
    }
    index_.clear();
    guess_.clear();
    prev_tag_ = kNoTag;
    first_guess_ = kNoTag;
    std::unique_ptr<ByteSource> source;
    const uint64_t start = span.begin;
    report->resume_at = start;
    uint64_t file_size = input.size;
    if (input.data != nullptr) {
      const size_t skip = static_cast<size_t>(std::min<uint64_t>(start, input.size));
      source = std::make_unique<MemorySource>(input.data + skip, input.size - skip);
    } else {
      auto file = File::open_read(input.path);
      if (!file) {
        report->io_error = file.error();
        return start;
      }
      auto known = file.value().size();
      file_size = known ? known.value() : 0;
      if (start > 0) {
        auto moved = file.value().seek(start);
        if (!moved) {
          report->io_error = moved.error();
          return start;
        }
      }
      source = std::make_unique<FileSource>(std::move(file).value());
    }
    // The first part of a file reserves for the whole of it: the other
    // parts' rows are joined onto its own.
    uint64_t span_size = file_size > start ? file_size - start : 0;
    if (span.find_record && span.limit > start) span_size = std::min(span_size, span.limit - start);
    if (kind_ == ColumnKind::Scalars && span_size >= (uint64_t{8} << 20)) {
      // A scalar record takes at least 30 bytes; reserving for that many
      // saves the copies of growing a large file's columns (allocations
      // this big are mapped: pages never touched cost nothing).
      size_t expected = static_cast<size_t>(std::min<uint64_t>(span_size / 30, uint64_t{1} << 28));
      out_->tag.reserve(expected);
      out_->step.reserve(expected);
      out_->wall_time.reserve(expected);
      out_->nums[0].reserve(expected);
    }
    RecordScanner scanner(std::move(source));
    if (span.find_record) {
      auto found = scanner.skip_to_record();
      if (!found) {
        report->io_error = found.error();
        return start;
      }
      report->resume_at = start + scanner.position();
    }
    const uint64_t began = report->resume_at;
    if (span.limit != std::numeric_limits<uint64_t>::max()) {
      scanner.stop_at(span.limit > start ? span.limit - start : 0);
    }
    RecordScanner::Damage damage;
    uint64_t record_offset = 0;
    auto take = [this, &record_offset](const uint8_t* data, size_t size, uint64_t offset) -> Status {
      record_offset = offset;
      simple_ = read_simple(data, size);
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
      if (!held) {
        // Intact records of the plain scalar form, straight from the buffer.
        open_fast_rows(scanner.buffered());
        const size_t n =
            scanner.take_intact([this](const uint8_t* data, size_t size) { return take_simple(data, size); });
        close_fast_rows();
        if (n > 0) {
          report->records += n;
          report->resume_at = start + scanner.position();
        }
      }
      auto got = scanner.next(take, &damage);
      if (!got) {
        report->io_error = got.error();
        return began;
      }
      if (got.value() == RecordScanner::Outcome::End) return began;
      if (held) {
        count(*held);
        held.reset();
        if (stop_at_damage) return began;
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
        if (stop_at_damage) return began;
        continue;
      }
      if (follow) {
        held = std::move(damage);
        continue;
      }
      count(damage);
      if (stop_at_damage) return began;
    }
  }

 private:
  static constexpr uint32_t kNoTag = std::numeric_limits<uint32_t>::max();

  // Whether the payload is a SimpleScalar (then in scalar_, its views
  // pointing into the payload) whose rows on_simple_scalar makes. A tensor
  // or metadata makes rows of read_tensors and plugin data, which the full
  // decoder gives.
  bool read_simple(const uint8_t* data, size_t size) {
    return read_simple_form(data, size, &scalar_) && valid_text(scalar_.tag);
  }
  // read_simple but for the tag's text, which the caller checks.
  [[gnu::always_inline]] bool read_simple_form(const uint8_t* data, size_t size, SimpleScalar* s) const {
    return read_simple_scalar(data, size, s) &&
           !((s->tensor || s->has_meta) && (kind_ == ColumnKind::Tensors || kind_ == ColumnKind::PluginData)) &&
           (!s->has_meta || valid_text(s->plugin));
  }
  // The fast lane's record: taken when it is a SimpleScalar. Its tag's text
  // is checked only when the tag is new to the file.
  [[gnu::flatten]] bool take_simple(const uint8_t* data, size_t size) {
    SimpleScalar s;
    if (!read_simple_form(data, size, &s)) return false;
    const uint32_t t = intern<true>(s.tag);
    if (t == kNoTag) return false;
    const bool rows = simple_rows(s.tensor);  // then the rows are open
    if (rows && fast_.n == fast_.room) return false;  // left to next(), which appends
    note_simple_scalar(s, t);
    if (rows) {
      const size_t i = fast_.n++;
      fast_.tag[i] = t;
      fast_.step[i] = s.step;
      fast_.wall_time[i] = s.wall_time;
      fast_.num[i] = simple_num(s);
    }
    return true;
  }

  // The fast lane's rows are written through plain pointers into room made
  // beforehand for every record the scanner's buffer can hold, not appended
  // one check at a time. A record beyond the room (none can be: the
  // smallest SimpleScalar record is 27 bytes) would go to next().
  struct FastRows {
    bool rows = false;  // whether simple scalars make rows of this kind
    uint32_t* tag = nullptr;
    int64_t* step = nullptr;
    double* wall_time = nullptr;
    double* num = nullptr;
    size_t start = 0, n = 0, room = 0;
  };
  // A record's 16 bytes of framing and the smallest SimpleScalar payload:
  // summary { value { tag "", simple_value } }, 11 bytes.
  static constexpr size_t kSmallestFastRecord = 16 + 11;
  void open_fast_rows(size_t buffered) {
    fast_.rows = simple_rows(false) || simple_rows(true);
    fast_.start = out_->rows();
    fast_.n = 0;
    if (!fast_.rows) return;
    fast_.room = buffered / kSmallestFastRecord + 1;
    const size_t size = fast_.start + fast_.room;
    grow_uninit(out_->tag, size);
    grow_uninit(out_->step, size);
    grow_uninit(out_->wall_time, size);
    grow_uninit(out_->nums[0], size);
    fast_.tag = out_->tag.data() + fast_.start;
    fast_.step = out_->step.data() + fast_.start;
    fast_.wall_time = out_->wall_time.data() + fast_.start;
    fast_.num = out_->nums[0].data() + fast_.start;
  }
  void close_fast_rows() {
    if (!fast_.rows) return;
    const size_t size = fast_.start + fast_.n;
    out_->tag.resize(size);
    out_->step.resize(size);
    out_->wall_time.resize(size);
    out_->nums[0].resize(size);
    fast_ = FastRows();
  }
  // Resizes a column to `size` (new elements uninitialised), growing its
  // capacity at least twofold when it grows it at all.
  template <class T>
  static void grow_uninit(Column<T>& c, size_t size) {
    if (size > c.capacity()) c.reserve(std::max(size, 2 * c.capacity()));
    c.resize(size);
  }
  // The row a record adds now.
  size_t next_row() const { return fast_.rows ? fast_.start + fast_.n : out_->rows(); }

  // The sizes of every buffer a record adds to, before it.
  struct Mark {
    size_t rows, items, bytes, ctrl, ctrl_tags;
  };
  Mark mark_rows() const {
    return Mark{out_->rows(), items(), out_->bytes.size(), out_->ctrl.size(), out_->ctrl_tags.size()};
  }
  // Back to `m`: every buffer only shrinks, so this cannot fail.
  void cut_back(const Mark& m) noexcept {
    out_->tag.resize(std::min(out_->tag.size(), m.rows));
    out_->step.resize(std::min(out_->step.size(), m.rows));
    out_->wall_time.resize(std::min(out_->wall_time.size(), m.rows));
    for (auto& col : out_->nums) col.resize(std::min(col.size(), m.rows));
    if (has_items()) {
      out_->item_start.resize(std::min(out_->item_start.size(), m.rows + 1));
      out_->item_offsets.resize(std::min(out_->item_offsets.size(), m.items + 1));
    }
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

  // The tag's id in this file. kCheckNew: a tag new to the file must be valid
  // UTF-8, else kNoTag and nothing is added.
  template <bool kCheckNew = false>
  [[gnu::always_inline]] uint32_t intern(std::string_view name) {
    // Values tend to come in the same order, event after event: guess the
    // tag that followed the previous one last time before hashing.
    if (prev_tag_ != kNoTag && prev_tag_ < guess_.size()) {
      uint32_t g = guess_[prev_tag_];
      if (g != kNoTag && same_text(out_->tags[g].name, name)) return prev_tag_ = g;
    } else if (prev_tag_ == kNoTag && first_guess_ != kNoTag && first_guess_ < out_->tags.size() &&
               same_text(out_->tags[first_guess_].name, name)) {
      return prev_tag_ = first_guess_;
    }
    return intern_new_guess(name, kCheckNew);
  }
  // The guess missed: the tag's id from the index, a new one if need be.
  [[gnu::noinline]] uint32_t intern_new_guess(std::string_view name, bool check_new) {
    uint32_t id;
    auto it = index_.find(name);
    if (it != index_.end()) {
      id = it->second;
    } else {
      if (check_new && !valid_text(name)) return kNoTag;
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

  void summary_like(int64_t step) { summary_like(step, event_tags_.data(), event_tags_.size()); }
  [[gnu::always_inline]] void summary_like(int64_t step, const uint32_t* tags, size_t count) {
    // The out-of-order check compares with the previous summary event; only
    // the first of a file (whose predecessor is in another file) and those
    // that go back can purge, so only they are kept, with the tags they name.
    const bool first = !out_->any_summary;
    if (first || step < out_->last_summary_step) [[unlikely]] {
      Ctrl c{Ctrl::Summary, first, next_row(), step, 0, static_cast<uint32_t>(out_->ctrl_tags.size()), 0};
      out_->ctrl_tags.insert(out_->ctrl_tags.end(), tags, tags + count);
      c.tags_end = static_cast<uint32_t>(out_->ctrl_tags.size());
      out_->ctrl.push_back(c);
    }
    out_->any_summary = true;
    out_->last_summary_step = step;
  }

  // What on_event does for the Event that read_simple_scalar describes.
  void on_simple_scalar(const SimpleScalar& e) {
    const uint32_t t = intern(e.tag);
    note_simple_scalar(e, t);
    if (simple_rows(e.tensor)) {
      row(t, e.step, e.wall_time);
      out_->nums[0].push_back(simple_num(e));
    }
  }
  // What every SimpleScalar tells the purge rules and the tag's plugin.
  [[gnu::always_inline]] void note_simple_scalar(const SimpleScalar& e, uint32_t t) {
    summary_like(e.step, &t, 1);
    if (!e.tensor) {
      register_plugin(t, "scalars");  // data_compat's metadata for a simple_value
    } else if (e.has_meta) {
      register_plugin(t, e.plugin);
    }
  }
  // Whether a SimpleScalar (a tensor or not) makes a row of this kind.
  bool simple_rows(bool tensor) const {
    return (kind_ == ColumnKind::Scalars && !(legacy_ && tensor)) || kind_ == ColumnKind::Inventory;
  }
  // Its row's number: the value, or for the inventory its form.
  double simple_num(const SimpleScalar& e) const {
    if (kind_ == ColumnKind::Inventory) return static_cast<double>(e.tensor ? ValueForm::Tensor : ValueForm::SimpleValue);
    return e.value;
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
          if (v.metadata)
            register_plugin(meta_tag, v.metadata->plugin_data ? v.metadata->plugin_data->plugin_name : "");
      }
      (this->*emit_)(e, v, key);
    }
  }

  void row(uint32_t tag, const tb::Event& e) { row(tag, e.step, e.wall_time); }
  [[gnu::always_inline]] void row(uint32_t tag, int64_t step, double wall_time) {
    out_->tag.push_back(tag);
    out_->step.push_back(step);
    out_->wall_time.push_back(wall_time);
    if (has_items()) out_->item_start.push_back(out_->item_start.back());  // the row's end, grown by item()
  }
  bool has_items() const { return kind_has_items(kind_); }
  uint64_t items() const { return has_items() ? out_->item_offsets.size() - 1 : 0; }
  // Items belong to the last row.
  void item(std::string_view data) {
    out_->bytes.append(data);
    end_item();
  }
  void end_item() {
    out_->item_offsets.push_back(out_->bytes.size());
    ++out_->item_start.back();
  }
  void item_doubles(const double* d, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uint64_t b;
      std::memcpy(&b, &d[i], 8);
      put_le(out_->bytes, b);
    }
    end_item();
  }
  void nums(std::initializer_list<double> values) {
    size_t i = 0;
    for (double v : values) out_->nums[i++].push_back(v);
  }

  using Emit = void (Parser::*)(const tb::Event&, const tb::Summary::Value&, uint32_t);
  static Emit emitter(ColumnKind kind) {
    switch (kind) {
      case ColumnKind::Scalars: return &Parser::emit_scalars;
      case ColumnKind::Histograms: return &Parser::emit_histograms;
      case ColumnKind::Images: return &Parser::emit_images;
      case ColumnKind::Audio: return &Parser::emit_audio;
      case ColumnKind::Text: return &Parser::emit_text;
      case ColumnKind::Tensors: return &Parser::emit_tensors;
      case ColumnKind::PluginData: return &Parser::emit_plugin_data;
      case ColumnKind::Inventory: return &Parser::emit_inventory;
      case ColumnKind::PrCurves: return &Parser::emit_pr_curves;
    }
    return &Parser::emit_scalars;
  }

  // The value's tensor, if it is one.
  static const tb::TensorProto* tensor_of(const tb::Summary::Value& v) {
    return v.value.index() == tb::Summary::Value::kTensor ? &*std::get<tb::Summary::Value::kTensor>(v.value) : nullptr;
  }
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  void emit_scalars(const tb::Event& e, const tb::Summary::Value& v, uint32_t key) {
    const size_t form = v.value.index();
    const tb::TensorProto* tensor = tensor_of(v);
    double x;
    if (form == tb::Summary::Value::kSimpleValue) {
      x = std::get<tb::Summary::Value::kSimpleValue>(v.value);
    } else if (tensor && !legacy_ && tensor_scalar(*tensor, &x)) {
    } else {
      return;
    }
    row(key, e);
    out_->nums[0].push_back(x);
  }

  void emit_histograms(const tb::Event& e, const tb::Summary::Value& v, uint32_t key) {
    const size_t form = v.value.index();
    const tb::TensorProto* tensor = tensor_of(v);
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
    nums({k ? element(tensor->dtype, p) : kNaN, k ? limits_[k - 1] : kNaN, total, kNaN, kNaN});
    item_doubles(limits_.data(), k);
    item_doubles(counts_.data(), k);
  }

  void emit_images(const tb::Event& e, const tb::Summary::Value& v, uint32_t key) {
    const size_t form = v.value.index();
    const tb::TensorProto* tensor = tensor_of(v);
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
  }

  void emit_audio(const tb::Event& e, const tb::Summary::Value& v, uint32_t key) {
    const size_t form = v.value.index();
    const tb::TensorProto* tensor = tensor_of(v);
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
  }

  void emit_text(const tb::Event& e, const tb::Summary::Value& v, uint32_t key) {
    const tb::TensorProto* tensor = tensor_of(v);
    const std::vector<std::string>* s;
    if (!tensor || !string_elements(*tensor, &s)) return;
    for (const auto& text : *s) {
      row(key, e);
      item(text);
    }
  }

  void emit_tensors(const tb::Event& e, const tb::Summary::Value& v, uint32_t key) {
    const tb::TensorProto* tensor = tensor_of(v);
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
  }

  void emit_plugin_data(const tb::Event& e, const tb::Summary::Value& v, uint32_t key) {
    if (!v.metadata || !v.metadata->plugin_data) return;
    row(key, e);
    item(v.metadata->plugin_data->plugin_name);
    item(v.metadata->plugin_data->content);
  }

  void emit_pr_curves(const tb::Event& e, const tb::Summary::Value& v, uint32_t key) {
    const tb::TensorProto* tensor = tensor_of(v);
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
  }

  void emit_inventory(const tb::Event& e, const tb::Summary::Value& v, uint32_t key) {
    const size_t form = v.value.index();
    ValueForm f = form == tb::Summary::Value::kSimpleValue ? ValueForm::SimpleValue
                  : form == tb::Summary::Value::kHisto     ? ValueForm::Histo
                  : form == tb::Summary::Value::kImage     ? ValueForm::Image
                  : form == tb::Summary::Value::kAudio     ? ValueForm::Audio
                  : form == tb::Summary::Value::kTensor    ? ValueForm::Tensor
                  : form == tb::Summary::Value::kNone      ? ValueForm::Empty
                                                           : ValueForm::Other;
    row(key, e);
    out_->nums[0].push_back(static_cast<double>(f));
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
  Emit emit_;
  FileRows* out_ = nullptr;
  tb::Event event_;
  bool simple_ = false;  // the last payload taken was a SimpleScalar (scalar_), not event_
  SimpleScalar scalar_;
  FastRows fast_;
  std::unordered_map<std::string, uint32_t, TextHash, TextEq> index_;
  std::vector<uint32_t> guess_;
  uint32_t first_guess_ = kNoTag;
  uint32_t prev_tag_ = kNoTag;
  std::vector<uint32_t> event_tags_, value_ids_;
  std::string scratch_;
  std::vector<double> limits_, counts_;
};

}  // namespace

namespace {

// The columns of a small file live in malloc's heap, where room reserved but
// not used sits on pages shared with the next file's columns and counts
// while every file of a sweep waits to be placed: fit them to their rows.
// A large file's columns are mapped, and pages never written cost nothing.
template <class T>
void fit_if_small(Column<T>& c) {
  constexpr size_t kSmall = size_t{1} << 20;
  if (c.capacity() * sizeof(T) <= kSmall && c.capacity() - c.size() > c.size() / 8) c.shrink_to_fit();
}

}  // namespace

uint64_t parse_file(const FileInput& input, const FileSpan& span, const ParseOptions& options, FileRows* rows,
                    FileReport* report) {
  const uint64_t began = Parser(options).parse(input, span, options.stop_at_damage, options.follow, rows, report);
  fit_if_small(rows->tag);
  fit_if_small(rows->step);
  fit_if_small(rows->wall_time);
  for (auto& col : rows->nums) fit_if_small(col);
  return began;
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

}  // namespace plotwick
