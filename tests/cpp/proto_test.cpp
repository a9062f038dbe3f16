// The tensorboard message codec: golden encodings, decode merge rules, every
// decode failure with its full display text, and generated round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "base/error.h"
#include "proto/tensorboard.h"

namespace plotwick::tb {
namespace {

// ---- byte helpers, independent of the codec under test ----

std::string X(std::string_view hex) {  // "0A 01 61" -> bytes
  // hi holds the first digit of a pair, and -1 means no digit is waiting. Spaces are skipped
  // wherever they stand, so "0A01" and "0A 01" give the same two bytes. The input must hold an
  // even number of hex digits, because a last lone digit is never pushed.
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Writes bytes as upper-case pairs with one space between them, the form X reads back. The tests
// compare this text instead of raw bytes so that a failure message is readable.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that bytes from 80 up give a shift result of 0 to 15. A
  // signed char could be negative and index before the digit table.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Shortest base-128 form, low seven bits first, with the top bit set on each byte but the last.
// For 300 the first pass gives 2C and leaves 2, so AC is written, and the second pass writes 02.
std::string varint(uint64_t v) {
  std::string out;
  // The body runs before the test, so zero still produces its one byte 00.
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return out;
}

// A length-delimited field: key, length, then the body. The key is field << 3 | 2, so field 5
// gives 2A. From field 16 on the key takes two bytes, which is why it goes through varint too.
std::string ld(uint32_t field, const std::string& body) { return varint(field << 3 | 2) + varint(body.size()) + body; }

// Raw bytes of the float with no key in front, so callers can put them after a key of their own or
// join several into a packed body.
std::string f32(float v) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &v, 4);  // x86-64 and AArch64 are little-endian
  return out;
}

std::string f64(double v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

// Payloads that put `body` into the first value of a summary event, or into
// the tensor of that value.
std::string in_value(const std::string& body) { return ld(5, ld(1, body)); }
// Field 8 of the value is its tensor member, and in_value adds the value and summary layers around
// it. The body is the tensor's own fields, and an empty body gives a present but empty tensor.
std::string in_tensor(const std::string& body) { return in_value(ld(8, body)); }

// A view of the string's own storage, not a copy. The string must outlive the pointer, so the
// tests pass named strings or parameters and not temporaries.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Encodes into an empty string, so its final size can be compared directly with encoded_len. Each
// test that encodes through here therefore checks the length calculation as well. EXPECT is used
// because ASSERT can't appear in a function that returns a value.
template <class M>
std::string enc(const M& m) {
  std::string out;
  EXPECT_TRUE(encode(m, out).ok());
  EXPECT_EQ(out.size(), encoded_len(m));
  return out;
}

// Success has a text of its own, so one string comparison covers both outcomes. The group nesting
// test lists that text as the expected result of payloads that must be accepted.
std::string display_of(const std::string& payload) {
  auto r = decode(u8(payload), payload.size());
  if (r.ok()) return "decoded without error";
  return Error(std::move(r).error()).display();
}

// The plain object form of a one-value summary. The fast path tests encode it with the general
// encoder to get the bytes that put_scalar_event must match.
Event scalar_event(double wall_time, int64_t step, std::string tag, float v) {
  Event e;
  e.wall_time = wall_time;
  e.step = step;
  Summary::Value value;
  value.tag = std::move(tag);
  value.value.emplace<Summary::Value::kSimpleValue>(v);
  e.what.emplace<Event::kSummary>().value.push_back(std::move(value));
  return e;
}

// Appends to the summary already in the event. If another member is held, it is replaced by an
// empty summary first. The returned reference points into a vector, so it can dangle once another
// value is added: finish with one value before adding the next.
Summary::Value& add_value(Event& e, std::string tag = "") {
  if (e.what.index() != Event::kSummary) e.what.emplace<Event::kSummary>();
  auto& v = std::get<Event::kSummary>(e.what).value.emplace_back();
  v.tag = std::move(tag);
  return v;
}

// ---- golden encodings ----

struct Golden {
  // Also becomes part of the test name, so it must be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  std::function<std::string()> encode;  // our bytes (and encoded_len checked)
  std::string expected;
  // Decoding the expected bytes and encoding again gives them back.
  std::function<std::string(const std::string&)> reencode;
};

// Ties one message type to both directions of the check. Callers name M explicitly because it
// can't be deduced from a lambda. A failed decode returns its error text instead of bytes, which
// then differs from the expected bytes and shows up in the comparison.
template <class M>
Golden golden(const char* name, std::function<M()> make, std::string expected) {
  return Golden{name, [make] { return enc(make()); }, std::move(expected), [](const std::string& bytes) {
                  auto r = decode_message<M>(u8(bytes), bytes.size());
                  return r.ok() ? enc(r.value()) : "decode failed: " + Error(std::move(r).error()).display();
                }};
}

// The same event as built by TensorBoard's own protobuf classes, whose
// serialisation (protobuf 5, python upb) gave kBigEvent below:
//   e = event_pb2.Event(wall_time=1700000000.25, step=-7); s = e.summary
//   v = s.value.add(tag="loss", simple_value=-0.5, node_name="n"); v.metadata.plugin_data.plugin_name = "scalars"
//   ... (every field of every message, as in big_event())
Event big_event() {
  // Values are added one after another in separate scopes, so no reference from add_value is used
  // after the vector has grown. Changing a field here means kBigEvent has to be generated again.
  Event e;
  e.wall_time = 1700000000.25;
  e.step = -7;
  {
    auto& v = add_value(e, "loss");
    v.value.emplace<Summary::Value::kSimpleValue>(-0.5f);
    v.node_name = "n";
    auto& md = v.metadata.emplace();
    // The length is given because the content starts with a zero byte. Built from the bare
    // literal, the string would be empty.
    md.plugin_data.emplace(SummaryMetadata::PluginData{"scalars", std::string("\x00\x01", 2)});
    md.display_name = "Loss";
    md.summary_description = "d";
    md.data_class = 1;
  }
  add_value(e, "img").value.emplace<Summary::Value::kImage>(Summary::Image{2, 3, -1, "\x89PNG"});
  {
    // The histogram and tensor members are reached through a dereference, unlike the image and
    // audio members, which hold their struct directly.
    auto& h = *add_value(e, "h").value.emplace<Summary::Value::kHisto>();
    h.min = -1.0, h.max = 3.0, h.num = 4, h.sum = 5, h.sum_squares = 11;
    h.bucket_limit = {0.0, 1.5};
    h.bucket = {1, 3};
  }
  add_value(e, "au").value.emplace<Summary::Value::kAudio>(Summary::Audio{44100, 2, 10, "RIFF", "audio/wav"});
  {
    auto& t = *add_value(e, "t").value.emplace<Summary::Value::kTensor>();
    t.dtype = 1;
    t.version_number = 3;
    t.tensor_content = std::string("\xff\x00", 2);
    auto& shape = t.tensor_shape.emplace();
    // The second dimension has size -1 and no name, which covers a ten-byte varint and a left-out
    // empty name inside a nested message.
    shape.dim = {{2, "x"}, {-1, ""}};
    shape.unknown_rank = true;
    t.float_val = {1.0f, -2.5f};
    t.double_val = {3.25};
    // A negative and a two-byte element in one packed field: -1 takes ten bytes and 300 takes two
    // (AC 02), so the packed length is 12, written 0C.
    t.int_val = {-1, 300};
    t.string_val = {"ab", ""};
    t.scomplex_val = {0.5f, 0.25f};
    t.int64_val = {-2, int64_t{1} << 40};
    t.bool_val = {1, 0};
    t.dcomplex_val = {1.0, 2.0};
    t.half_val = {15360};
    auto& r = t.resource_handle_val.emplace_back();
    r.device = "cpu", r.container = "c", r.name = "r", r.maybe_type_name = "T";
    // The largest value has all 64 bits set and needs ten varint bytes, the same bytes as a signed
    // -1.
    r.hash_code = std::numeric_limits<uint64_t>::max();
    auto& ds = r.dtypes_and_shapes.emplace_back();
    ds.dtype = 9;
    ds.shape.emplace().dim = {{5, ""}};
    auto& var = t.variant_val.emplace_back();
    var.type_name = "vt", var.metadata = "m";
    // A tensor inside a tensor, so the length of the inner one has to be counted into each layer
    // around it.
    auto& inner = var.tensors.emplace_back();
    inner.dtype = 2;
    inner.int_val = {7};
    t.uint32_val = {4294967295u};
    t.uint64_val = {std::numeric_limits<uint64_t>::max()};
    t.float8_val = "\x3c";
  }
  // No tag is given, so this value's bytes start straight at its member: 1A 03 and the three
  // letters.
  add_value(e).value.emplace<Summary::Value::kObsoleteOldStyleHistogram>("old");
  e.source_metadata.emplace().writer = "plotwick";
  return e;
}

// Written without spaces, which X accepts. It starts with the wall time (09 and eight bytes) and
// the step -7 (10 and ten bytes). Then comes 2A with length AA 03, which is 42 + 3 * 128 = 426
// bytes of summary, and last the source metadata under key 52.
const char* kBigEvent =
    "0900001040fc54d94110f9ffffffffffffffff012aa0030a2a0a046c6f737315000000bf3a016e4a1a0a0d0a077363616c6172731202"
    "000112044c6f73731a016420010a1c0a03696d6722150802100318ffffffffffffffffff01220489504e470a560a01682a510900000000"
    "0000f0bf110000000000000840190000000000001040210000000000001440290000000000002640321000000000000000000000000000"
    "00f83f3a10000000000000f03f00000000000008400a200a026175321a0d00442c471002180a2204524946462a09617564696f2f776176"
    "0ad2010a017442cc010801121612050802120178120b08ffffffffffffffffff01180118032202ff002a080000803f000020c032080000"
    "000000000a403a0cffffffffffffffffff01ac024202616242004a080000003f0000803e5210feffffffffffffffff018080808080205a"
    "0201006210000000000000f03f00000000000000406a02807872230a036370751201631a017220ffffffffffffffffff012a0154320808"
    "091204120208057a0e0a02767412016d1a0508023a0107820105ffffffff0f8a010affffffffffffffffff019201013c0a051a036f6c64"
    "520a0a08706c6f747769636b";

// Each entry is checked in both directions, so the expected bytes must be in the encoder's own
// order and shortest form. Payloads that decode but would be written differently belong in
// decode_cases.
std::vector<Golden> golden_cases() {
  using V = Summary::Value;
  std::vector<Golden> g;
  // The lengths nest: the tag takes 3 bytes and the simple value 5, so the value is 08 long. With
  // its own key and length that makes a summary of 0A, ten bytes.
  g.push_back(golden<Event>("worked_example_scalar", [] { return scalar_event(1.5, 3, "a", 2.0f); },
                            X("09 00 00 00 00 00 00 F8 3F 10 03 2A 0A 0A 08 0A 01 61 15 00 00 00 40")));
  // A message encoded on its own has no outer key or length. The text parts are joined as plain
  // strings because X reads only hex digits.
  g.push_back(golden<Summary::Audio>(
      "worked_example_audio", [] { return Summary::Audio{16000.0f, 1, 4, "EEEEEEEE", "audio/wav"}; },
      X("0D 00 00 7A 46 10 01 18 04 22 08") + "EEEEEEEE" + X("2A 09") + "audio/wav"));
  g.push_back(golden<Event>("empty_event", [] { return Event{}; }, ""));
  // -0.0 compares equal to 0.0, so it counts as the default and the field is not written. The sign
  // is lost on decoding, which is why this case expects no bytes at all.
  g.push_back(golden<Event>("negative_zero_wall_time_left_out", [] { Event e; e.wall_time = -0.0; return e; }, ""));
  // NaN is unequal to zero and so is not a default. It has to be written, with its bit pattern
  // unchanged.
  g.push_back(golden<Event>(
      "nan_wall_time_written", [] { Event e; e.wall_time = std::numeric_limits<double>::quiet_NaN(); return e; },
      X("09 00 00 00 00 00 00 F8 7F")));
  // A negative number is written as its 64-bit two's complement, so -1 is nine FF bytes and a
  // final 01 that carries bit 63.
  g.push_back(golden<Event>("negative_step_ten_bytes", [] { Event e; e.step = -1; return e; },
                            X("10 FF FF FF FF FF FF FF FF FF 01")));
  // A chosen oneof member is written even when it is empty, as a key with length zero. Without
  // these two bytes a reader couldn't tell an empty summary from no member at all.
  g.push_back(golden<Event>("empty_summary_member_written", [] { Event e; e.what.emplace<Event::kSummary>(); return e; },
                            X("2A 00")));
  g.push_back(golden<Event>("empty_file_version_member_written",
                            [] { Event e; e.what.emplace<Event::kFileVersion>(); return e; }, X("1A 00")));
  // The same presence rule for an optional sub-message: present but empty gives key and length
  // zero, absent gives nothing.
  g.push_back(golden<Event>("present_empty_source_metadata",
                            [] { Event e; e.source_metadata.emplace(); return e; }, X("52 00")));
  g.push_back(golden<V>("simple_value_one_no_tag", [] { V v; v.value.emplace<V::kSimpleValue>(1.0f); return v; },
                        X("15 00 00 80 3F")));
  // Zero is written here although a plain number field would leave it out, because the choice of
  // member itself has to survive.
  g.push_back(golden<V>("simple_value_zero_written", [] { V v; v.value.emplace<V::kSimpleValue>(0.0f); return v; },
                        X("15 00 00 00 00")));
  // Keys 3A, 42 and 4A are fields 7, 8 and 9. The tensor shares a oneof with simple_value, which
  // is field 2, yet it must come after node_name to keep field order.
  g.push_back(golden<V>("tensor_written_after_node_name",
                        [] {
                          V v;
                          v.node_name = "n";
                          v.value.emplace<V::kTensor>();
                          v.metadata.emplace();
                          return v;
                        },
                        X("3A 01 6E 42 00 4A 00")));
  g.push_back(golden<HistogramProto>("default_histogram", [] { return HistogramProto{}; }, ""));
  // Min, max, sum and sum_squares stay at zero and are left out. Each list is one key, its length
  // in bytes and the raw doubles: 08 for one element and 10 (sixteen) for two.
  g.push_back(golden<HistogramProto>(
      "histogram_packed_doubles",
      [] {
        HistogramProto h;
        h.num = 2.0;
        h.bucket_limit = {1.0};
        h.bucket = {1.0, 1.0};
        return h;
      },
      X("19 00 00 00 00 00 00 00 40 32 08 00 00 00 00 00 00 F0 3F 3A 10 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 F0 "
        "3F")));
  g.push_back(golden<TensorProto>("packed_float_val", [] { TensorProto t; t.float_val = {1.0f, 2.0f}; return t; },
                                  X("2A 08 00 00 80 3F 00 00 00 40")));
  // A 32-bit negative is widened to 64 bits before it is written, so this one element takes ten
  // bytes and the packed length is 0A.
  g.push_back(golden<TensorProto>("packed_negative_int_val", [] { TensorProto t; t.int_val = {-1}; return t; },
                                  X("3A 0A FF FF FF FF FF FF FF FF FF 01")));
  g.push_back(golden<TensorProto>("packed_bool_val", [] { TensorProto t; t.bool_val = {1, 0}; return t; },
                                  X("5A 02 01 00")));
  // The default rule doesn't apply to list elements. Leaving out an empty string would shorten the
  // list.
  g.push_back(golden<TensorProto>("empty_string_val_element", [] { TensorProto t; t.string_val = {""}; return t; },
                                  X("42 00")));
  // Each dimension is its own field 2 entry of two content bytes, four with key and length, so the
  // shape is 8 bytes long.
  g.push_back(golden<TensorProto>("tensor_shape_two_dims",
                                  [] {
                                    TensorProto t;
                                    t.tensor_shape.emplace().dim = {{3, ""}, {4, ""}};
                                    return t;
                                  },
                                  X("12 08 12 02 08 03 12 02 08 04")));
  g.push_back(golden<TensorShapeProto>("unknown_rank", [] { TensorShapeProto s; s.unknown_rank = true; return s; },
                                       X("18 01")));
  g.push_back(golden<ResourceHandleProto>(
      "max_hash_code", [] { ResourceHandleProto r; r.hash_code = std::numeric_limits<uint64_t>::max(); return r; },
      X("20 FF FF FF FF FF FF FF FF FF 01")));
  // References: TensorBoard's protobuf classes (see big_event()).
  g.push_back(golden<Event>("protobuf_reference_every_field", big_event, X(kBigEvent)));
  // The level -3 takes a key and ten bytes and the text takes four more, which gives the length
  // 0F.
  g.push_back(golden<Event>("protobuf_reference_log_message",
                            [] { Event e; e.step = 1; e.what.emplace<Event::kLogMessage>(LogMessage{-3, "hi"}); return e; },
                            X("1001320f08fdffffffffffffffff0112026869")));
  g.push_back(golden<Event>("protobuf_reference_session_log",
                            [] { Event e; e.what.emplace<Event::kSessionLog>(SessionLog{2, "/c", "m"}); return e; },
                            X("3a09080212022f631a016d")));
  // The second string starts with a zero byte and needs its explicit length. It must pass through
  // as raw bytes.
  g.push_back(golden<Event>(
      "protobuf_reference_tagged_run_metadata",
      [] { Event e; e.what.emplace<Event::kTaggedRunMetadata>(TaggedRunMetadata{"t", std::string("\0r", 2)}); return e; },
      X("42070a017412020072")));
  g.push_back(golden<Event>("protobuf_reference_graph_def",
                            [] { Event e; e.what.emplace<Event::kGraphDef>("\x08\x01"); return e; }, X("22020801")));
  // FE can't occur in valid UTF-8, so this member has to be handled as bytes and not checked as
  // text.
  g.push_back(golden<Event>("protobuf_reference_meta_graph_def",
                            [] { Event e; e.what.emplace<Event::kMetaGraphDef>("\xfe"); return e; }, X("4a01fe")));
  g.push_back(golden<Event>("protobuf_reference_file_version",
                            [] { Event e; e.wall_time = 2.0; e.what.emplace<Event::kFileVersion>("brain.Event:2"); return e; },
                            X("0900000000000000401a0d627261696e2e4576656e743a32")));
  return g;
}

class GoldenEncoding : public ::testing::TestWithParam<Golden> {};

// The first check covers the encoder and encoded_len, the second the decoder. Going back to bytes
// lets one test body serve every message type in the table.
TEST_P(GoldenEncoding, BytesAndLengthAndDecodeBack) {
  const Golden& c = GetParam();
  EXPECT_EQ(hex(c.encode()), hex(c.expected));
  EXPECT_EQ(hex(c.reencode(c.expected)), hex(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Proto, GoldenEncoding, ::testing::ValuesIn(golden_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

// The encoder adds to the caller's string and must neither clear it nor count the old bytes into
// its lengths.
TEST(Encode, AppendsAfterExistingBytes) {
  std::string out = "xy";
  ASSERT_TRUE(encode(scalar_event(1.5, 3, "a", 2.0f), out).ok());
  EXPECT_EQ(hex(out), hex("xy" + X("09 00 00 00 00 00 00 F8 3F 10 03 2A 0A 0A 08 0A 01 61 15 00 00 00 40")));
}

// put_scalar_event is given no buffer size, so scalar_event_len has to be exact before the call.
// The buffer is filled with EE so that a byte the function skips shows up in the comparison, and
// the returned end pointer shows a length that is too long or too short.
std::string scalar_fast_path(double wall_time, int64_t step, const std::string& tag, float value) {
  std::string out(scalar_event_len(wall_time, step, tag), '\xEE');
  uint8_t* end = put_scalar_event(reinterpret_cast<uint8_t*>(out.data()), wall_time, step, tag, value);
  EXPECT_EQ(end, reinterpret_cast<uint8_t*>(out.data()) + out.size()) << "writes exactly scalar_event_len bytes";
  return out;
}

TEST(Encode, ScalarFastPathGivesTheGoldenBytes) {
  EXPECT_EQ(hex(scalar_fast_path(1.5, 3, "a", 2.0f)),
            "09 00 00 00 00 00 00 F8 3F 10 03 2A 0A 0A 08 0A 01 61 15 00 00 00 40");
}

// Runs the full product of the four lists, 7 * 5 * 7 * 4 = 980 events, and takes the general
// encoder as the reference. A change to the default rules or the field order in one of the two
// paths fails here until the other follows.
TEST(Encode, ScalarFastPathMatchesEncodeOfTheEvent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Sizes are chosen around the steps of the length prefix: 127 is the last that fits one byte,
  // 128 the first that needs two, and 20000 is past 16383 and needs three.
  const std::string tags[] = {"", "a", "train/loss", "\xC3\xA9t\xC3\xA9", std::string(127, 't'), std::string(128, 't'),
                              std::string(20000, 'u')};
  // Both zeros must leave the field out, while NaN must be written, so the length function has to
  // make the same choice as the writer.
  const double walls[] = {0.0, -0.0, 1.5, 1700000000.123456, nan};
  // Zero is left out, 127 and 128 lie on either side of the one-byte varint limit, and negative
  // steps take the full ten bytes.
  const int64_t steps[] = {0, 1, 127, 128, -1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  const float values[] = {0.0f, -0.0f, 0.25f, std::numeric_limits<float>::infinity()};
  for (const std::string& tag : tags) {
    for (double wall : walls) {
      for (int64_t step : steps) {
        for (float value : values) {
          std::string want;
          ASSERT_TRUE(encode(scalar_event(wall, step, tag, value), want).ok());
          ASSERT_EQ(hex(scalar_fast_path(wall, step, tag, value)), hex(want))
              << "tag size " << tag.size() << ", wall_time " << wall << ", step " << step << ", value " << value;
        }
      }
    }
  }
}

// ---- decoding: values, merges, skipping ----

struct DecodeCase {
  // The payloads here needn't be what the encoder would write, so a case gives the event it
  // expects and not bytes to return.
  const char* name;
  std::string payload;
  std::function<Event()> expected;
};

std::vector<DecodeCase> decode_cases() {
  using V = Summary::Value;
  std::vector<DecodeCase> c;
  c.push_back({"empty_payload", "", [] { return Event{}; }});
  // A repeated plain field is legal: the later value overwrites the earlier one.
  c.push_back({"wall_time_twice_last_wins", X("09") + f64(1.0) + X("09") + f64(2.0),
               [] { Event e; e.wall_time = 2.0; return e; }});
  c.push_back({"step_before_wall_time", X("10 03 09") + f64(1.5),
               [] { Event e; e.wall_time = 1.5; e.step = 3; return e; }});
  // 83 80 00 is 3 followed by two groups of zero bits. A varint longer than needed is accepted and
  // still means 3.
  c.push_back({"non_canonical_varint", X("10 83 80 00"), [] { Event e; e.step = 3; return e; }});
  // Nine bytes carry 63 bits, so the tenth may add only one more. 01 is the largest value it can
  // have.
  c.push_back({"ten_byte_varint_tenth_byte_one", X("10 FF FF FF FF FF FF FF FF FF 01"),
               [] { Event e; e.step = -1; return e; }});
  // The second summary is merged into the first. A decoder that started a new summary for each
  // occurrence would lose value a.
  c.push_back({"two_summaries_append_values", ld(5, ld(1, X("0A 01 61"))) + ld(5, ld(1, X("0A 01 62"))), [] {
                 Event e;
                 add_value(e, "a");
                 add_value(e, "b");
                 return e;
               }});
  c.push_back({"summary_then_file_version", ld(5, ld(1, X("0A 01 61"))) + ld(3, "v"),
               [] { Event e; e.what.emplace<Event::kFileVersion>("v"); return e; }});
  // An empty summary must still switch the member, although there is nothing inside to decode.
  c.push_back({"file_version_then_empty_summary", ld(3, "v") + X("2A 00"),
               [] { Event e; e.what.emplace<Event::kSummary>(); return e; }});
  // The second text is shorter than the first, so letters left over from a decode into the old
  // string would be seen.
  c.push_back({"file_version_twice_replaces_text", ld(3, "first") + ld(3, "2nd"),
               [] { Event e; e.what.emplace<Event::kFileVersion>("2nd"); return e; }});
  c.push_back({"graph_def_bytes_need_not_be_utf8", X("22 01 FF"),
               [] { Event e; e.what.emplace<Event::kGraphDef>("\xff"); return e; }});
  // 52 00 repeats the message with nothing in it. Merging must leave the writer alone and not
  // reset it to empty.
  c.push_back({"source_metadata_merges_keeping_earlier_fields", ld(10, ld(1, "w")) + X("52 00"),
               [] { Event e; e.source_metadata.emplace().writer = "w"; return e; }});
  // Key 19 sets num in the first part and key 09 sets min in the second. Both must be there at the
  // end, since the same member came twice.
  c.push_back({"same_histo_member_merges", in_value(ld(5, X("19") + f64(1.0)) + ld(5, X("09") + f64(2.0))), [] {
                 Event e;
                 auto& h = *add_value(e).value.emplace<V::kHisto>();
                 h.num = 1.0;
                 h.min = 2.0;
                 return e;
               }});
  // The simple value in between drops the first histogram. The later one starts fresh, so num is
  // back at zero and only min is set.
  c.push_back({"other_member_replaces_and_starts_from_defaults",
               in_value(ld(5, X("19") + f64(1.0)) + X("15") + f32(7.0f) + ld(5, X("09") + f64(2.0))), [] {
                 Event e;
                 add_value(e).value.emplace<V::kHisto>()->min = 2.0;
                 return e;
               }});
  // Merging goes down through the levels: the second metadata also holds a second plugin_data,
  // whose content joins the name from the first.
  c.push_back({"metadata_and_plugin_data_merge",
               in_value(ld(9, ld(1, ld(1, "p"))) + ld(9, ld(1, ld(2, "c")) + ld(2, "d"))), [] {
                 Event e;
                 auto& md = add_value(e).metadata.emplace();
                 md.plugin_data.emplace(SummaryMetadata::PluginData{"p", "c"});
                 md.display_name = "d";
                 return e;
               }});
  c.push_back({"tensor_shape_twice_appends_dims",
               in_tensor(ld(2, ld(2, X("08 03"))) + ld(2, ld(2, X("08 04")) + X("18 01"))), [] {
                 Event e;
                 auto& s = add_value(e).value.emplace<V::kTensor>()->tensor_shape.emplace();
                 s.dim = {{3, ""}, {4, ""}};
                 s.unknown_rank = true;
                 return e;
               }});
  // Field 1 of the shape is skipped as unknown, and the dimension after it is still read.
  c.push_back({"tensor_shape_field_1_is_unknown", in_tensor(ld(2, X("08 05") + ld(2, X("08 03")))), [] {
                 Event e;
                 add_value(e).value.emplace<V::kTensor>()->tensor_shape.emplace().dim = {{3, ""}};
                 return e;
               }});
  // 2D is field 5 with a four-byte value straight after the key. The reader takes this single form
  // although the encoder writes a packed list.
  c.push_back({"float_val_unpacked", in_tensor(X("2D") + f32(1.0f)), [] {
                 Event e;
                 add_value(e).value.emplace<V::kTensor>()->float_val = {1.0f};
                 return e;
               }});
  // Both forms may be mixed within one message. Elements are appended as they arrive, so neither
  // form may replace the list or be collected apart.
  c.push_back({"float_val_packed_unpacked_packed_in_arrival_order",
               in_tensor(ld(5, f32(1.0f)) + X("2D") + f32(2.0f) + ld(5, f32(3.0f) + f32(4.0f))), [] {
                 Event e;
                 add_value(e).value.emplace<V::kTensor>()->float_val = {1.0f, 2.0f, 3.0f, 4.0f};
                 return e;
               }});
  // 80 01 is a two-byte key: 16 << 3 is 128, which no longer fits seven bits. Numbers too wide for
  // their field keep their low 32 bits, and a non-zero bool becomes 1.
  c.push_back({"number_conversions",
               // int_val 4294967295 -> -1; uint32_val 2^32+5 -> 5; bool_val 5 -> true; int64_val -1.
               in_tensor(X("38 FF FF FF FF 0F") + X("80 01 85 80 80 80 10") + X("58 05") +
                         X("50 FF FF FF FF FF FF FF FF FF 01")),
               [] {
                 Event e;
                 auto& t = *add_value(e).value.emplace<V::kTensor>();
                 t.int_val = {-1};
                 t.uint32_val = {5};
                 t.bool_val = {1};
                 t.int64_val = {-1};
                 return e;
               }});
  c.push_back({"enum_number_passed_through", ld(6, X("08 FF FF FF FF 0F")),
               [] { Event e; e.what.emplace<Event::kLogMessage>().level = -1; return e; }});
  // The codec doesn't check that the tensor's type and its filled lists agree. All three fields
  // arrive unchanged, and judging them is left to the user of the event.
  c.push_back({"tensor_keeps_values_disagreeing_with_dtype",
               in_tensor(X("08 FB FF FF FF FF FF FF FF FF 01") + ld(4, "abc") + X("2D") + f32(1.0f)), [] {
                 Event e;
                 auto& t = *add_value(e).value.emplace<V::kTensor>();
                 t.dtype = -5;
                 t.tensor_content = "abc";
                 t.float_val = {1.0f};
                 return e;
               }});
  // One unknown field of each non-group wire type stands before the known ones. The tag and the
  // step that follow prove that skipping stopped at exactly the right byte.
  c.push_back({"unknown_fields_of_every_wire_type_skipped",
               X("58 96 01") + X("59") + f64(9.0) + ld(11, "zz") + X("5D") + f32(9.0f) +
                   X("F8 FF FF FF 0F 01") +  // field 536870911, varint
                   in_value(X("52 01 00") + X("0A 01 61")) + X("10 02"),
               [] {
                 Event e;
                 e.step = 2;
                 add_value(e, "a");
                 return e;
               }});
  // 5B and 5C open and close field 11, with group 5 and inside it group 12 nested within. Keys in
  // a group aren't matched with the event's fields: 08 would be a wall time of the wrong wire type
  // outside, but here it is just skipped.
  c.push_back({"unknown_group_with_nested_group_skipped",
               X("09") + f64(1.0) + X("5B 08 01 12 01 41 19") + f64(0) + X("25") + f32(0) + X("2B 63 64 2C 5C 10 03"),
               [] { Event e; e.wall_time = 1.0; e.step = 3; return e; }});
  return c;
}

class DecodeValues : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeValues, GivesExpectedEvent) {
  const DecodeCase& c = GetParam();
  auto r = decode(u8(c.payload), c.payload.size());
  ASSERT_TRUE(r.ok()) << Error(r.error()).display();
  const Event want = c.expected();
  // Compares the events themselves and prints both as encoded bytes, so a failure shows which
  // field differs.
  EXPECT_TRUE(r.value() == want) << "got " << hex(enc(r.value())) << "\nwant " << hex(enc(want));
}

INSTANTIATE_TEST_SUITE_P(Proto, DecodeValues, ::testing::ValuesIn(decode_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- decode failures: the whole display text ----

struct FailCase {
  const char* name;
  std::string payload;
  std::string display;
};

const std::string kPrefix = "failed to decode Protobuf message: ";
// The path a failure collects inside a summary value's member, innermost message first. Each level
// adds its "Message.field" pair in front as the error passes outwards, and a oneof member is
// reported under the name of the oneof.
const std::string kInValue = "Value.value: Summary.value: Event.what: ";
const std::string kUtf8 = "invalid string value: data is not UTF-8 encoded";

// The order of the key checks decides the message. Byte 07 has both field number 0 and wire type 7
// and must report the wire type, so the zero field check comes after it. A key above 32 bits is
// refused by its whole value. A known field with a group wire type is a wrong wire type, not a
// group to skip.
std::vector<FailCase> fail_cases() {
  // Eight zero bytes, used where a case needs a complete fixed64 value, so that the failure comes
  // from its wire type or from a length and not from missing data.
  const std::string z8(8, '\0');
  // A packed list reads whole elements and then compares positions. With length 5, the first float
  // uses four bytes and the second starts on the fifth. If three more bytes follow, it can be read
  // but ends past the list: "delimited length exceeded". With only two more, the read itself
  // fails: "buffer underflow". The following bytes may even lie outside the tensor.
  std::vector<FailCase> c = {
      // keys, in the order they are checked
      {"key_zero", X("00"), "invalid tag value: 0"},
      {"key_byte_07_reports_wire_type", X("07"), "invalid wire type value: 7"},
      {"key_byte_06_reports_wire_type", X("06"), "invalid wire type value: 6"},
      {"key_above_u32", X("80 80 80 80 10"), "invalid key value: 4294967296"},
      {"key_u64_max", X("FF FF FF FF FF FF FF FF FF 01"), "invalid key value: 18446744073709551615"},
      {"key_cut_off", X("80"), "invalid varint"},
      {"key_tenth_byte_above_one", X("FF FF FF FF FF FF FF FF FF 02"), "invalid varint"},
      // varints and fixed-width values
      {"step_eleven_bytes", X("10 80 80 80 80 80 80 80 80 80 80 00"), "Event.step: invalid varint"},
      {"step_tenth_byte_continues", X("10 FF FF FF FF FF FF FF FF FF 81 00"), "Event.step: invalid varint"},
      {"step_cut_off", X("10 FF"), "Event.step: invalid varint"},
      {"wall_time_as_varint", X("08 00"), "Event.wall_time: invalid wire type: Varint (expected SixtyFourBit)"},
      {"wall_time_as_start_group", X("0B"), "Event.wall_time: invalid wire type: StartGroup (expected SixtyFourBit)"},
      {"wall_time_as_end_group", X("0C"), "Event.wall_time: invalid wire type: EndGroup (expected SixtyFourBit)"},
      {"wall_time_seven_bytes", X("09 00 00 00 00 00 00 00"), "Event.wall_time: buffer underflow"},
      {"step_length_delimited", X("12 00"), "Event.step: invalid wire type: LengthDelimited (expected Varint)"},
      // lengths
      {"summary_past_end", X("2A 05 00"), "Event.what: buffer underflow"},
      {"summary_length_cut_off", X("2A"), "Event.what: invalid varint"},
      {"summary_length_u64_max", X("2A FF FF FF FF FF FF FF FF FF 01"), "Event.what: buffer underflow"},
      {"source_metadata_as_varint", X("50 00"),
       "Event.source_metadata: invalid wire type: Varint (expected LengthDelimited)"},
      {"value_runs_past_its_length", ld(5, X("0A 01 15") + f32(1.0f)),
       "Summary.value: Event.what: delimited length exceeded"},
      // UTF-8
      {"file_version_invalid_byte", X("1A 01 FF"), "Event.what: " + kUtf8},
      {"file_version_surrogate", X("1A 03 ED A0 80"), "Event.what: " + kUtf8},
      {"file_version_overlong", X("1A 02 C0 80"), "Event.what: " + kUtf8},
      {"value_tag", in_value(X("0A 01 FF")), "Value.tag: Summary.value: Event.what: " + kUtf8},
      {"second_value_tag", ld(5, ld(1, X("15") + f32(1.0f)) + ld(1, X("0A 01 FF"))),
       "Value.tag: Summary.value: Event.what: " + kUtf8},
      {"plugin_name_five_levels", in_value(ld(9, ld(1, X("0A 01 FF")))),
       "PluginData.plugin_name: SummaryMetadata.plugin_data: Value.metadata: Summary.value: Event.what: " + kUtf8},
      {"source_metadata_writer", X("52 03 0A 01 FF"), "SourceMetadata.writer: Event.source_metadata: " + kUtf8},
      {"session_log_msg", X("3A 03 1A 01 FF"), "SessionLog.msg: Event.what: " + kUtf8},
      {"tagged_run_metadata_tag", X("42 03 0A 01 FF"), "TaggedRunMetadata.tag: Event.what: " + kUtf8},
      {"variant_type_name", in_tensor(ld(15, X("0A 01 FF"))),
       "VariantTensorDataProto.type_name: TensorProto.variant_val: " + kInValue + kUtf8},
      // wire types of known fields inside messages
      {"simple_value_length_delimited", in_value(X("12 00")),
       kInValue + "invalid wire type: LengthDelimited (expected ThirtyTwoBit)"},
      {"log_message_level_length_delimited", X("32 02 0A 00"),
       "LogMessage.level: Event.what: invalid wire type: LengthDelimited (expected Varint)"},
      {"image_height_as_double", in_value(ld(4, X("09") + z8)),
       "Image.height: " + kInValue + "invalid wire type: SixtyFourBit (expected Varint)"},
      {"audio_sample_rate_short", in_value(ld(6, X("0D 00 00"))), "Audio.sample_rate: " + kInValue + "buffer underflow"},
      {"dim_size_seven_levels", in_tensor(ld(14, ld(6, ld(2, ld(2, X("0D 00 00 00 00")))))),
       "Dim.size: TensorShapeProto.dim: DtypeAndShape.shape: ResourceHandleProto.dtypes_and_shapes: "
       "TensorProto.resource_handle_val: " +
           kInValue + "invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"float_val_as_double", in_tensor(X("29") + z8),
       "TensorProto.float_val: " + kInValue + "invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
      {"string_val_as_varint", in_tensor(X("40 00")),
       "TensorProto.string_val: " + kInValue + "invalid wire type: Varint (expected LengthDelimited)"},
      {"variant_val_as_fixed32", in_tensor(X("7D 00 00 00 00")),
       "TensorProto.variant_val: " + kInValue + "invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"uint64_val_two_byte_key_as_double", in_tensor(X("89 01") + z8),
       "TensorProto.uint64_val: " + kInValue + "invalid wire type: SixtyFourBit (expected Varint)"},
      // packed fields: values are read from the rest of the payload
      {"packed_float_len5_three_bytes_follow", in_tensor(X("2A 05 00 00 80 3F 00 00 00 00")),
       "TensorProto.float_val: " + kInValue + "delimited length exceeded"},
      {"packed_float_len5_two_bytes_follow", in_tensor(X("2A 05 00 00 80 3F 00 00 00")),
       "TensorProto.float_val: " + kInValue + "buffer underflow"},
      {"packed_float_len5_nothing_follows", in_tensor(X("2A 05 00 00 80 3F 00")),
       "TensorProto.float_val: " + kInValue + "buffer underflow"},
      {"packed_float_len5_trailing_bytes_outside_tensor", in_value(ld(8, X("2A 05 00 00 80 3F 00")) + X("3A 01 6E")),
       "TensorProto.float_val: " + kInValue + "delimited length exceeded"},
      {"packed_length_past_end", in_tensor(X("2A 05 00")), "TensorProto.float_val: " + kInValue + "buffer underflow"},
      {"packed_varint_cut_off", in_tensor(X("3A 01 80")), "TensorProto.int_val: " + kInValue + "invalid varint"},
      {"packed_bucket_past_length", in_value(ld(5, X("3A 01") + z8)),
       "HistogramProto.bucket: " + kInValue + "delimited length exceeded"},
      // keys and unknown fields add no pair for their own message
      {"key_zero_inside_tensor", in_tensor(X("00")), kInValue + "invalid tag value: 0"},
      {"unknown_field_in_value_past_end", in_value(X("52 05")), "Summary.value: Event.what: buffer underflow"},
      {"unknown_length_past_end", X("5A 05 00"), "buffer underflow"},
      {"unknown_fixed64_short", X("59 00 00"), "buffer underflow"},
      {"unknown_fixed32_short", X("5D 00"), "buffer underflow"},
      {"unknown_varint_cut_off", X("58 80"), "invalid varint"},
      {"end_group_alone", X("5C"), "unexpected end group tag"},
      {"group_closed_by_other_field", X("5B 64"), "unexpected end group tag"},
      {"inner_group_closed_by_outer_field", X("5B 63 5C 64"), "unexpected end group tag"},
      {"group_never_closed", X("5B 08 01"), "invalid varint"},
      {"group_with_bad_key", X("5B 07"), "invalid wire type value: 7"},
      {"end_group_alone_in_value", in_value(X("5C")), "Summary.value: Event.what: unexpected end group tag"},
  };
  // The shared prefix is added here so that the table shows just the part that differs.
  for (auto& f : c) f.display = kPrefix + f.display;
  return c;
}

class DecodeFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(DecodeFailures, DisplayText) {
  const FailCase& c = GetParam();
  // An accepted payload gives "decoded without error", which lacks the prefix and so can't match a
  // case by accident.
  EXPECT_EQ(display_of(c.payload), c.display);
}

INSTANTIATE_TEST_SUITE_P(Proto, DecodeFailures, ::testing::ValuesIn(fail_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- the nesting budget ----

// A value holding a chain of n tensors, each (but the last) holding the next
// one through a variant_val element's tensors.
std::string tensor_chain(int n) {
  std::string body;  // the innermost tensor: empty
  // Each pass wraps the body in a variant's tensors (field 3) and then in variant_val (field 15).
  // n tensors need n - 1 passes, since in_tensor supplies the outermost one, and n = 1 gives a
  // single empty tensor.
  for (int i = 1; i < n; ++i) body = ld(15, ld(3, body));
  return in_tensor(body);
}

TEST(DecodeDepth, FortyNineNestedTensorsDecodeFiftiethHitsTheLimit) {
  // Summary, value and first tensor use levels 1 to 3, and each further tensor costs two, one for
  // the variant and one for itself. Tensor k is at level 2k + 1: the 49th is at 99, while the 50th
  // would be at 101, past the limit of 100.
  const std::string chain = tensor_chain(49);
  auto ok = decode(u8(chain), chain.size());
  ASSERT_TRUE(ok.ok()) << Error(ok.error()).display();
  int depth = 0;
  // The loop has no end condition: it counts the tensor it stands on and then leaves at the one
  // without a variant. Testing before the step keeps it from indexing an empty list.
  for (const TensorProto* t = &*std::get<Summary::Value::kTensor>(std::get<Event::kSummary>(ok.value().what).value[0].value);;
       t = &t->variant_val[0].tensors[0]) {
    ++depth;
    if (t->variant_val.empty()) break;
  }
  EXPECT_EQ(depth, 49);

  std::string path;
  // The failing tensor is the 50th, so the error passes through 49 variant layers before it
  // reaches the value.
  for (int i = 0; i < 49; ++i) path += "VariantTensorDataProto.tensors: TensorProto.variant_val: ";
  EXPECT_EQ(display_of(tensor_chain(50)), kPrefix + path + kInValue + "recursion limit reached");
}

// Messages are written after their contents: a chain of sub-messages whose
// length prefixes grow from one byte to two on the way out, and packed values
// long enough for three, come back byte for byte (and in element order).
TEST(Encode, LengthPrefixesOfEverySizeThroughNesting) {
  // 5000 floats make 20000 bytes, more than the 16383 that a two-byte length can express. Adding
  // 0.5 keeps each element non-zero and different from the others, so a list written in the wrong
  // order can't go unseen.
  std::string floats;
  for (int i = 0; i < 5000; ++i) floats += f32(static_cast<float>(i) + 0.5f);
  // In the chain each layer adds four bytes until the length passes 127: after 31 layers the body
  // is 124 bytes, the next makes it 128, and prefixes from there on take two bytes. The third
  // payload puts the long list below two more levels, whose lengths need three bytes too.
  const std::string payloads[] = {tensor_chain(49), in_tensor(ld(5, floats)), in_tensor(ld(15, ld(3, ld(5, floats))))};
  for (const std::string& payload : payloads) {
    auto r = decode(u8(payload), payload.size());
    ASSERT_TRUE(r.ok()) << Error(r.error()).display();
    const std::string again = enc(r.value());
    // Payloads can run to 20000 bytes, so a failure prints the sizes and the first 16 bytes
    // instead of everything.
    EXPECT_TRUE(again == payload) << "payload of " << payload.size() << " bytes encoded as " << again.size()
                                  << "; first bytes " << hex(again.substr(0, 16)) << " want "
                                  << hex(payload.substr(0, 16));
  }
}

TEST(DecodeDepth, SkippedGroupsUseTheBudget) {
  struct Case {
    int groups;
    bool inner_field;
    std::string display;
  };
  // A group costs one level and so does a field inside it. 100 empty groups just fit, and so do 99
  // with a field in the innermost. One more of either passes the limit, the same one that bounds
  // nested messages.
  const Case cases[] = {
      {100, false, "decoded without error"},
      {99, true, "decoded without error"},
      {100, true, kPrefix + "recursion limit reached"},
      {101, false, kPrefix + "recursion limit reached"},
  };
  for (const Case& c : cases) {
    // 5B opens field 11 and 5C closes it, so a run of each gives properly nested groups.
    std::string payload(c.groups, '\x5B');
    if (c.inner_field) payload += X("08 01");
    payload += std::string(c.groups, '\x5C');
    EXPECT_EQ(display_of(payload), c.display) << c.groups << " groups, inner field " << c.inner_field;
  }
}

// ---- generated round trips ----

class Gen {
 public:
  // The seed is the only input, so a failing event can be made again from the seed number in the
  // message.
  explicit Gen(uint64_t seed) : rng_(seed) {}

  Event event() {
    Event e;
    if (coin()) e.wall_time = dbl();
    if (coin()) e.step = i64();
    // 0 falls to the default and leaves the event without a member, which has to survive the round
    // trip as well.
    switch (pick(10)) {  // summaries, where the nesting is, three times as often
      case 1: e.what.emplace<Event::kFileVersion>(text()); break;
      case 2: e.what.emplace<Event::kGraphDef>(bytes()); break;
      case 3: case 8: case 9: e.what.emplace<Event::kSummary>(summary()); break;
      case 4: e.what.emplace<Event::kLogMessage>(LogMessage{i32(), text()}); break;
      case 5: e.what.emplace<Event::kSessionLog>(SessionLog{i32(), text(), text()}); break;
      case 6: e.what.emplace<Event::kTaggedRunMetadata>(TaggedRunMetadata{text(), bytes()}); break;
      case 7: e.what.emplace<Event::kMetaGraphDef>(bytes()); break;
      default: break;
    }
    if (coin()) e.source_metadata.emplace(SourceMetadata{text()});
    return e;
  }

 private:
  Summary summary() {
    Summary s;
    // pick is called once, before the loop starts, and gives 0 to 3 values. An empty summary is
    // therefore among the results.
    for (int n = pick(4); n > 0; --n) s.value.push_back(value());
    return s;
  }

  Summary::Value value() {
    using V = Summary::Value;
    V v;
    v.tag = text();
    switch (pick(7)) {
      case 1: v.value.emplace<V::kSimpleValue>(flt()); break;
      case 2: v.value.emplace<V::kObsoleteOldStyleHistogram>(bytes()); break;
      case 3: v.value.emplace<V::kImage>(Summary::Image{i32(), i32(), i32(), bytes()}); break;
      case 4: v.value.emplace<V::kHisto>(histo()); break;
      case 5: v.value.emplace<V::kAudio>(Summary::Audio{flt(), i64(), i64(), bytes(), text()}); break;
      // Allows three further levels of tensors below this one, far from the nesting limit, so that
      // a generated event is never refused for its depth.
      case 6: v.value.emplace<V::kTensor>(tensor(3)); break;
      default: break;
    }
    if (coin()) v.node_name = text();
    if (coin()) {
      // The metadata is present from here on even if each field drawn below is empty or zero,
      // which covers the present but empty message.
      auto& md = v.metadata.emplace();
      if (coin()) md.plugin_data.emplace(SummaryMetadata::PluginData{text(), bytes()});
      md.display_name = text();
      md.summary_description = text();
      md.data_class = i32();
    }
    return v;
  }

  HistogramProto histo() {
    return HistogramProto{dbl(), dbl(), dbl(), dbl(), dbl(), list([this] { return dbl(); }),
                          list([this] { return dbl(); })};
  }

  TensorShapeProto shape() {
    TensorShapeProto s;
    s.dim = list([this] { return TensorShapeProto::Dim{i64(), text()}; });
    s.unknown_rank = coin();
    return s;
  }

  // depth is how many more levels of variants may follow. It goes down by one per level, and at
  // zero variant_val stays empty, which ends the recursion.
  TensorProto tensor(int depth) {
    TensorProto t;
    t.dtype = i32();
    if (coin()) t.tensor_shape = shape();
    t.version_number = i32();
    t.tensor_content = bytes();
    t.float_val = list([this] { return flt(); });
    t.double_val = list([this] { return dbl(); });
    t.int_val = list([this] { return i32(); });
    // Elements are drawn from bytes() and not text(), because the decoder must accept string_val
    // without a UTF-8 check.
    t.string_val = list([this] { return bytes(); });
    t.scomplex_val = list([this] { return flt(); });
    t.int64_val = list([this] { return i64(); });
    // Drawn as 0 or 1. The decoder turns any non-zero bool into 1, so another value wouldn't
    // compare equal after the round trip.
    t.bool_val = list([this] { return static_cast<uint8_t>(coin()); });
    t.dcomplex_val = list([this] { return dbl(); });
    t.half_val = list([this] { return i32(); });
    t.resource_handle_val = list([this] {
      ResourceHandleProto r{text(), text(), text(), static_cast<uint64_t>(i64()), text(), {}};
      r.dtypes_and_shapes = list([this] {
        ResourceHandleProto::DtypeAndShape ds{i32(), {}};
        if (coin()) ds.shape = shape();
        return ds;
      });
      return r;
    });
    if (depth > 0) {
      // Each variant holds up to two tensors and each tensor up to two variants, so a tensor has
      // at most four direct children and the event stays small.
      t.variant_val = list([&] {
        return VariantTensorDataProto{text(), bytes(), list([&] { return tensor(depth - 1); })};
      });
    }
    t.uint32_val = list([this] { return static_cast<uint32_t>(i64()); });
    t.uint64_val = list([this] { return static_cast<uint64_t>(i64()); });
    t.float8_val = bytes();
    return t;
  }

  // Takes the element type from what make returns and gives 0 to 2 elements, so empty lists are
  // common. make runs once per element and draws new values each time.
  template <class F>
  auto list(F make) -> std::vector<decltype(make())> {
    std::vector<decltype(make())> v;
    for (int n = pick(3); n > 0; --n) v.push_back(make());
    return v;
  }

  // Gives 0 to n - 1, so n must be above zero. The switches and array lookups rely on this range:
  // a new piece or case needs a larger n to be reached.
  int pick(int n) { return static_cast<int>(rng_() % n); }
  bool coin() { return rng_() & 1; }

  // Numbers: often zero, often small, sometimes extreme (all bit patterns).
  int64_t i64() {
    // A quarter are zero, a quarter lie between -150 and 149, on both sides of the one-byte varint
    // limit, and half use all 64 bits.
    switch (pick(4)) {
      case 0: return 0;
      case 1: return pick(300) - 150;
      default: return static_cast<int64_t>(rng_());
    }
  }
  // Keeps the low 32 bits, so zero and the small numbers stay as drawn.
  int32_t i32() { return static_cast<int32_t>(i64()); }
  double dbl() {
    // NaN is missing on purpose of the comparison: it is unequal to itself, so an event holding it
    // would never equal its decoded copy. -0.0 may be here, since it decodes as 0.0 and the two
    // compare equal.
    static const double special[] = {0.0, -0.0, 1.5, -2.0, 1e300, 5e-324, std::numeric_limits<double>::infinity()};
    return coin() ? special[pick(7)] : std::ldexp(static_cast<double>(i64()), pick(80) - 40);
  }
  float flt() { return static_cast<float>(dbl()); }

  std::string bytes() {
    // At least a third are empty, and the rest go up to 199 bytes, long enough for a two-byte
    // length prefix.
    std::string s(pick(3) == 0 ? 0 : pick(200), '\0');
    // Any byte value can occur, including zero and sequences that aren't valid UTF-8, so this must
    // not feed fields the decoder checks as text.
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }
  std::string text() {
    // Whole UTF-8 characters of one to four bytes. Joining whole pieces keeps the result valid,
    // which text fields need in order to decode.
    static const char* pieces[] = {"", "a", "loss/train", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\n\"\t"};
    std::string s;
    for (int n = pick(4); n > 0; --n) s += pieces[pick(7)];
    return s;
  }

  // Each draw advances this one state, so adding or moving a draw changes everything generated
  // after it for the same seed.
  std::mt19937_64 rng_;
};

TEST(RoundTrip, GeneratedEventsEncodeDecodeEncode) {
  for (uint64_t seed = 1; seed <= 1000; ++seed) {
    const Event e = Gen(seed).event();
    // The encoder starts behind six existing bytes, so lengths and positions worked out from the
    // start of the string would come out wrong. substr(6) takes the prefix off again.
    std::string out = "prefix";
    ASSERT_TRUE(encode(e, out).ok());
    const std::string bytes = out.substr(6);
    ASSERT_EQ(bytes.size(), encoded_len(e)) << "seed " << seed;
    auto back = decode(u8(bytes), bytes.size());
    ASSERT_TRUE(back.ok()) << "seed " << seed << ": " << Error(back.error()).display();
    EXPECT_TRUE(back.value() == e) << "seed " << seed;
    // Equal events must also give equal bytes, so that what was read can be written again without
    // change.
    EXPECT_EQ(hex(enc(back.value())), hex(bytes)) << "seed " << seed;
  }
}

// ---- decoding into a reused event ----

// What decode_into gives, as text: the encoding of the event, or the error.
std::string outcome_into(const std::string& payload, Event& event) {
  // The word "event" in front keeps an encoding apart from an error text, and an empty event apart
  // from an empty string. On failure the event's contents aren't looked at, since a decode may
  // stop halfway.
  auto r = decode_into(u8(payload), payload.size(), event);
  if (!r.ok()) return Error(std::move(r).error()).display();
  return "event " + hex(enc(event));
}

std::string outcome_fresh(const std::string& payload) {
  auto r = decode(u8(payload), payload.size());
  if (!r.ok()) return Error(std::move(r).error()).display();
  return "event " + hex(enc(r.value()));
}

// Every payload decoded over what every other payload left behind (more
// values, other oneof members, source_metadata, an empty summary, a decode
// that failed halfway) gives exactly what a fresh decode gives.
TEST(DecodeInto, AfterAnyEarlierPayloadMatchesAFreshDecode) {
  // Valid payloads, failing ones and 40 generated ones go into one list, and each is tried after
  // each, itself included. A new decode case is picked up here without further work, but the
  // number of pairs grows with the square of the list.
  std::vector<std::string> payloads;
  for (const auto& c : decode_cases()) payloads.push_back(c.payload);
  for (const auto& c : fail_cases()) payloads.push_back(c.payload);
  for (uint64_t seed = 1; seed <= 40; ++seed) payloads.push_back(enc(Gen(seed).event()));
  for (const std::string& cur : payloads) {
    auto fresh = decode(u8(cur), cur.size());
    const std::string want = outcome_fresh(cur);
    for (const std::string& prev : payloads) {
      // A new event for each pair, so that what is left in it comes from prev alone and a failure
      // names the exact pair.
      Event event;
      (void)outcome_into(prev, event);
      ASSERT_EQ(outcome_into(cur, event), want) << "after " << hex(prev) << "\nthen " << hex(cur);
      // The events are compared directly too, in case they differ in a way the encoding doesn't
      // show. After a failed decode there is no fresh event to compare with.
      if (fresh.ok()) {
        ASSERT_TRUE(event == fresh.value()) << "after " << hex(prev) << "\nthen " << hex(cur);
      }
    }
  }
}

TEST(DecodeInto, OneEventThroughAGeneratedSequence) {
  // Declared outside the loop on purpose of reuse: one object goes through 1000 decodes, so
  // leftovers from many earlier events can build up, which the pair test can't show.
  Event event;
  for (uint64_t seed = 1; seed <= 1000; ++seed) {
    const Event e = Gen(seed).event();
    const std::string bytes = enc(e);
    ASSERT_TRUE(decode_into(u8(bytes), bytes.size(), event).ok()) << "seed " << seed;
    EXPECT_TRUE(event == e) << "seed " << seed;
  }
}

}  // namespace
}  // namespace plotwick::tb
