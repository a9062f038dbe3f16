// The kinds of rows the column reader makes: one table of what each kind is
// called, which columns it has and which tags it reads. The Python layer
// takes the names from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace plotwick {

// What becomes a row. Every kind has run, tag, step and wall time; each adds
// numbers (`nums`) and byte items (`items`) as listed.
enum class ColumnKind : uint8_t {
  Scalars,     // nums: value. Tags of the "scalars" plugin: simple_value or a
               // one-element numeric tensor.
  Histograms,  // nums: min, max, num, sum, sum_squares; items: limits, counts
               // (float64 bytes). "histograms": HistogramProto, or a [k, 3]
               // tensor (min/max from its outer edges, num its total, sum and
               // sum_squares NaN).
  Images,      // nums: width, height; items: the encoded image. "images":
               // Summary.Image, or a string tensor [w, h, image...] (a row each).
  Audio,       // nums: sample_rate, num_channels, length_frames; items: the
               // encoded clip, its content type. "audio": Summary.Audio, or a
               // string tensor [k] / [k, labels] (a row per clip; the numbers
               // from its WAV header, NaN if it has none).
  Text,        // items: the text (one row per element). "text": string tensors.
  Tensors,     // nums: dtype (DataType enum); items: shape (int64 bytes), then
               // the elements as little-endian bytes, or one item per string.
               // Every value stored as a tensor, whatever its plugin.
  PluginData,  // items: plugin name, content of the value's own metadata.
               // Every value that carries metadata.
  Inventory,   // nums: the stored form (ValueForm). Every summary value.
  PrCurves,    // items: the [6, k] curve as 6 * k float64, row by row (true and
               // false positives, true and false negatives, precision,
               // recall). "pr_curves": real tensors of shape [6, k].
};

struct ColumnKindInfo {
  ColumnKind kind;
  const char* name;    // as the Python layer calls it
  uint8_t nums;        // number columns
  bool items;          // rows carry byte items
  const char* plugin;  // the plugin whose tags it reads; null: every tag
};

// Every kind, in the order of the enum.
inline constexpr ColumnKindInfo kColumnKinds[] = {
    {ColumnKind::Scalars, "scalars", 1, false, "scalars"},
    {ColumnKind::Histograms, "histograms", 5, true, "histograms"},
    {ColumnKind::Images, "images", 2, true, "images"},
    {ColumnKind::Audio, "audio", 3, true, "audio"},
    {ColumnKind::Text, "text", 0, true, "text"},
    {ColumnKind::Tensors, "tensors", 1, true, nullptr},
    {ColumnKind::PluginData, "plugin_data", 0, true, nullptr},
    {ColumnKind::Inventory, "inventory", 1, false, nullptr},
    {ColumnKind::PrCurves, "pr_curves", 0, true, "pr_curves"},
};

constexpr const ColumnKindInfo& kind_info(ColumnKind kind) { return kColumnKinds[static_cast<size_t>(kind)]; }
constexpr size_t kind_nums(ColumnKind kind) { return kind_info(kind).nums; }
constexpr bool kind_has_items(ColumnKind kind) { return kind_info(kind).items; }

// The kind called `name`, if any.
std::optional<ColumnKind> kind_named(std::string_view name);

// The stored form of a summary value, as the Inventory kind reports it.
enum class ValueForm : uint8_t { Empty, SimpleValue, Histo, Image, Audio, Tensor, Other };

}  // namespace plotwick
