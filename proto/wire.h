// Protobuf wire-format primitives: varints, fixed-width values, field keys,
// unknown-field skipping, the nesting budget, and the decode state that
// collects a DecodeError with its field path.
//
// Readers take (p, end, out) and return the position after what they read,
// or null on failure; `out` is untouched on failure. Every read is bounded by
// the end of the whole payload, never by an enclosing message's length: an
// over-long nested field is caught by the enclosing message's closing check
// ("delimited length exceeded"), as the protobuf reference decoders do.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/endian.h"

namespace plotwick::wire {

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", ... as shown in error texts.
const char* wire_type_name(WireType wt);

// Budget for the fields of the top-level message. Each sub-message and each
// skipped field needs a budget above 0; a sub-message's or a group's fields
// get one less.
inline constexpr int kRecursionLimit = 100;

inline constexpr const char* kInvalidVarint = "invalid varint";
inline constexpr const char* kBufferUnderflow = "buffer underflow";
inline constexpr const char* kDelimitedLengthExceeded = "delimited length exceeded";
inline constexpr const char* kRecursionLimitReached = "recursion limit reached";
inline constexpr const char* kUnexpectedEndGroup = "unexpected end group tag";
inline constexpr const char* kInvalidUtf8 = "invalid string value: data is not UTF-8 encoded";

// ---- decoding primitives ----

const uint8_t* read_varint_slow(const uint8_t* p, const uint8_t* end, uint64_t* out);

// At most 10 bytes; a tenth byte above 1 would overflow 64 bits and is rejected.
inline const uint8_t* read_varint(const uint8_t* p, const uint8_t* end, uint64_t* out) {
  if (p < end && *p < 0x80) {
    *out = *p;
    return p + 1;
  }
  return read_varint_slow(p, end, out);
}

inline const uint8_t* read_fixed32(const uint8_t* p, const uint8_t* end, uint32_t* out) {
  if (end - p < 4) return nullptr;
  *out = decode_fixed32(p);
  return p + 4;
}

inline const uint8_t* read_fixed64(const uint8_t* p, const uint8_t* end, uint64_t* out) {
  if (end - p < 8) return nullptr;
  *out = decode_fixed64(p);
  return p + 8;
}

// A field key as it arrived (field number << 3 | wire type). One 32-bit word:
// written and read whole, so it never stalls on a partial store.
struct FieldKey {
  uint32_t raw;
  uint32_t field() const { return raw >> 3; }
  WireType wire_type() const { return static_cast<WireType>(raw & 7); }
};

// Decode state of one payload: where it ends, and the error once one happened.
// Failing functions record the description with fail() and return null; each
// message that the failure passes through adds its (message, field) pair.
class Decoder {
 public:
  explicit Decoder(const uint8_t* end) : end_(end) {}

  const uint8_t* end() const { return end_; }

  std::nullptr_t fail(const char* description) {
    error_.description = description;
    return nullptr;
  }
  std::nullptr_t fail(std::string description) {
    error_.description = std::move(description);
    return nullptr;
  }
  void push(const char* message, const char* field) { error_.stack.emplace_back(message, field); }

  DecodeError take_error() { return std::move(error_); }

 private:
  const uint8_t* end_;
  DecodeError error_;
};

const uint8_t* read_key_slow(Decoder& d, const uint8_t* p, FieldKey* key);

// Checks, in order: key above 2^32-1, wire type 6 or 7, field number 0.
inline const uint8_t* read_key(Decoder& d, const uint8_t* p, FieldKey* key) {
  // One-byte keys of fields 1..15 with a valid wire type: the common case.
  if (p < d.end()) {
    const uint8_t b = *p;
    if (b < 0x80 && b >= 8 && (b & 7) <= 5) {
      key->raw = b;
      return p + 1;
    }
  }
  return read_key_slow(d, p, key);
}

// Records "invalid wire type: <got> (expected <want>)"; returns false.
bool fail_wire_type(Decoder& d, WireType got, WireType want);

inline bool check_wire_type(Decoder& d, WireType got, WireType want) {
  return got == want || fail_wire_type(d, got, want);
}

// A varint value of a field; "invalid varint" on failure.
inline const uint8_t* read_varint(Decoder& d, const uint8_t* p, uint64_t* out) {
  p = read_varint(p, d.end(), out);
  return p ? p : d.fail(kInvalidVarint);
}

// A length prefix that must fit in what is left of the payload.
inline const uint8_t* read_length(Decoder& d, const uint8_t* p, size_t* len) {
  uint64_t v;
  p = read_varint(d, p, &v);
  if (p == nullptr) return nullptr;
  if (v > static_cast<uint64_t>(d.end() - p)) return d.fail(kBufferUnderflow);
  *len = static_cast<size_t>(v);
  return p;
}

// Skips one unknown field whose key was just read (groups up to their
// matching end group, nested groups included).
const uint8_t* skip_field(Decoder& d, const uint8_t* p, FieldKey key, int depth);

// ---- encoding primitives ----

// ceil(bits / 7) without a division: (bits * 9 + 64) / 64 for 1..64 bits.
inline constexpr size_t varint_size(uint64_t v) {
  return (static_cast<size_t>(std::bit_width(v | 1)) * 9 + 64) >> 6;
}

inline uint8_t* put_varint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// Messages are written back to front (each length is then known when its
// prefix is written): the varint of v ending at `end`; returns its start.
[[gnu::always_inline]] inline uint8_t* put_varint_before(uint8_t* end, uint64_t v) {
  if (v < 0x80) {  // keys, most lengths
    end[-1] = static_cast<uint8_t>(v);
    return end - 1;
  }
  uint8_t* p = end - varint_size(v);
  put_varint(p, v);
  return p;
}

inline uint8_t* put_fixed32(uint8_t* p, uint32_t v) {
  encode_fixed32(p, v);
  return p + 4;
}

inline uint8_t* put_fixed64(uint8_t* p, uint64_t v) {
  encode_fixed64(p, v);
  return p + 8;
}

inline constexpr uint32_t make_key(uint32_t field, WireType wt) {
  return (field << 3) | static_cast<uint32_t>(wt);
}

}  // namespace plotwick::wire
