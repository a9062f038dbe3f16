/*
 * Handles the wire data that the inline readers in the header pass on: varints longer than one
 * byte, keys that miss the short path, and fields the caller does not know. Positions move forward
 * through the return values, and null means failure. read_varint_slow reports a bare null, while
 * the functions given a Decoder also leave a description in it. Skipping a group reads keys and
 * calls skip_field again for each inner field, with a smaller depth.
 */
#include "proto/wire.h"

#include <string>

namespace plotwick::wire {

const char* wire_type_name(WireType wt) {
  switch (wt) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

const uint8_t* read_varint_slow(const uint8_t* p, const uint8_t* end, uint64_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return nullptr;
    const uint8_t b = *p++;
    // Bits beyond the 64th: the tenth byte may only carry bit 63.
    if (i == 9 && b > 1) return nullptr;
    // Low-order groups come first: bytes AC 02 give 0x2C | (2 << 7) = 300.
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      *out = v;
      return p;
    }
  }
  return nullptr;  // not reached: the tenth byte either ends the varint or fails
}

const uint8_t* read_key_slow(Decoder& d, const uint8_t* p, FieldKey* key) {
  uint64_t v;
  p = read_varint(d, p, &v);
  if (p == nullptr) return nullptr;
  // This has to precede the cast below: 0x100000008 cut to 32 bits would pass as 8, field 1 with a
  // varint.
  if (v > 0xFFFFFFFFu) return d.fail("invalid key value: " + std::to_string(v));
  const uint32_t wt = static_cast<uint32_t>(v & 7);
  if (wt > 5) return d.fail("invalid wire type value: " + std::to_string(wt));
  if ((v >> 3) == 0) return d.fail("invalid tag value: 0");
  key->raw = static_cast<uint32_t>(v);
  return p;
}

bool fail_wire_type(Decoder& d, WireType got, WireType want) {
  d.fail(std::string("invalid wire type: ") + wire_type_name(got) + " (expected " + wire_type_name(want) + ")");
  return false;
}

const uint8_t* skip_field(Decoder& d, const uint8_t* p, FieldKey key, int depth) {
  // Every skipped field needs budget, scalars too, so at depth 1 an empty group passes but one
  // holding any field fails.
  if (depth <= 0) return d.fail(kRecursionLimitReached);
  uint64_t len = 0;
  switch (key.wire_type()) {
    case WireType::Varint: {
      uint64_t ignored;
      return read_varint(d, p, &ignored);
    }
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::LengthDelimited:
      p = read_varint(d, p, &len);
      if (p == nullptr) return nullptr;
      break;
    case WireType::StartGroup:
      // Each iteration consumes at least one byte and nesting costs budget,
      // so this ends on any input.
      for (;;) {
        FieldKey inner;
        p = read_key(d, p, &inner);
        if (p == nullptr) return nullptr;
        // The end key is consumed here, because skip_field treats an EndGroup key as unmatched.
        if (inner.wire_type() == WireType::EndGroup) {
          return inner.field() == key.field() ? p : d.fail(kUnexpectedEndGroup);
        }
        p = skip_field(d, p, inner, depth - 1);
        if (p == nullptr) return nullptr;
      }
    case WireType::EndGroup:
      return d.fail(kUnexpectedEndGroup);
  }
  // Compares with the bytes left instead of forming p + len first, which a huge length could carry
  // past the buffer or wrap.
  if (len > static_cast<uint64_t>(d.end() - p)) return d.fail(kBufferUnderflow);
  return p + len;
}

}  // namespace plotwick::wire
