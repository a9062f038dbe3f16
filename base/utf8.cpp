#include "base/utf8.h"

#include <cstring>
#include <iterator>

namespace plotwick {

namespace {

struct Range {
  uint32_t first, last;
};

// Non-printable: controls (Cc), format characters (Cf), separators other than
// the ASCII space (Zs, Zl, Zp), private use (Co), noncharacters, and planes
// 4-16 (unassigned, tags, private use). Grapheme-extending: the common
// combining-mark blocks, ZWNJ/ZWJ, the kana voicing marks and the variation
// selectors. A compact approximation of the Unicode tables: a character
// missing here is printed as itself, which makes the debug text less explicit
// but never ambiguous.
constexpr Range kEscaped[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},
    {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0600, 0x0605},   {0x0610, 0x061A},
    {0x061C, 0x061C},   {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DD},
    {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180B, 0x180F},
    {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},
    {0x302A, 0x302F},   {0x3099, 0x309A},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
    {0xFF9E, 0xFF9F},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x40000, 0x10FFFF},
};

}  // namespace

Utf8Char decode_utf8(const uint8_t* p, const uint8_t* end) {
  uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kInvalidUtf8, 1};
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (static_cast<size_t>(end - p) <= i) return {kInvalidUtf8, i};
    uint8_t b = p[i];
    uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {kInvalidUtf8, i};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i};
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool shown_as_unicode_escape(uint32_t cp) {
  // Plane-level noncharacters U+xFFFE and U+xFFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return true;
  size_t lo = 0, hi = std::size(kEscaped);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (cp > kEscaped[mid].last) lo = mid + 1;
    else hi = mid;
  }
  return lo < std::size(kEscaped) && cp >= kEscaped[lo].first;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  auto p = reinterpret_cast<const uint8_t*>(bytes.data());
  auto end = p + bytes.size();
  while (p < end) {
    Utf8Char d = decode_utf8(p, end);
    if (d.cp == kInvalidUtf8) append_utf8(out, 0xFFFD);
    else out.append(reinterpret_cast<const char*>(p), d.len);
    p += d.len;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  auto p = reinterpret_cast<const uint8_t*>(bytes.data());
  auto end = p + bytes.size();
  while (p < end) {
    if (end - p >= 8) {  // eight ASCII bytes at a time
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) { ++p; continue; }
    Utf8Char d = decode_utf8(p, end);
    if (d.cp == kInvalidUtf8) return false;
    p += d.len;
  }
  return true;
}

}  // namespace plotwick
