// UTF-8: decoding one scalar value at a time, validation, lossy conversion,
// and which characters debug texts show escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plotwick {

inline constexpr uint32_t kInvalidUtf8 = 0xFFFFFFFFu;

struct Utf8Char {
  uint32_t cp;  // kInvalidUtf8 for an invalid sequence
  size_t len;   // bytes consumed; for an invalid sequence, its maximal subpart (>= 1)
};

// Decodes one scalar value at p (p < end). Invalid input consumes the maximal
// prefix of a well-formed sequence, so that each such prefix is replaced (or
// escaped) as one unit, as Unicode recommends for U+FFFD substitution.
Utf8Char decode_utf8(const uint8_t* p, const uint8_t* end);

// Appends the UTF-8 encoding of the scalar value `cp`.
void append_utf8(std::string& out, uint32_t cp);

// Non-printable and grapheme-extending characters, which debug texts show
// as \u{hex}.
bool shown_as_unicode_escape(uint32_t cp);

// Bytes -> UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace plotwick
