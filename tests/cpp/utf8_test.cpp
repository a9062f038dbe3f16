#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace plotwick {
namespace {

TEST(Utf8, LossyReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in;
    std::string out;
    bool valid;
  };
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const Case cases[] = {
      {"", "", true},
      {"plain ascii", "plain ascii", true},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10), true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"a\xff" "b", "a" + r + "b", false},
      {"\xe2\x82", r, false},                       // one truncated sequence, one replacement
      {"\xf0\x9f\x98", r, false},
      {"\xf0\x9f\x98" "a", r + "a", false},
      {"\xc0\x80", r + r, false},                   // overlong NUL
      {"\xe0\x80\x80", r + r + r, false},           // overlong, second byte out of range
      {"\xed\xbf\xbf", r + r + r, false},           // surrogate
      {"\xf5\x80\x80\x80", r + r + r + r, false},   // lead byte past U+10FFFF
      {"\xe2\x28\xa1", r + "(" + r, false},
      // ASCII runs longer than a machine word around the multi-byte parts
      {"0123456789abcdef", "0123456789abcdef", true},
      {"abcdefg\xe2\x82\xac" "abcdefgh", "abcdefg\xe2\x82\xac" "abcdefgh", true},  // straddles the 8th byte
      {"01234567\xc3\xa9" "01234567", "01234567\xc3\xa9" "01234567", true},
      {"0123456789abcdef\xff", "0123456789abcdef" + r, false},
      {"01234567\xff" "01234567", "01234567" + r + "01234567", false},
      {"abcdefg\xe2\x82" "abcdefgh", "abcdefg" + r + "abcdefgh", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << debug_path(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << debug_path(c.in);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

}  // namespace
}  // namespace plotwick
