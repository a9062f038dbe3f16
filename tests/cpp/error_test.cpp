/*
 * Checks the two texts an error can give: a plain message, and a structured form that names the
 * kind and its fields. Specific errors convert to the common Error type, and the tests then read
 * the texts and the kind back from it. Below that, tables pin down the pieces these texts are
 * built from: the mapping from system error numbers to kinds, the system's messages, and the
 * quoting of strings and paths. The expected strings are exact, so a change in spacing or letter
 * case fails too.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace plotwick {
namespace {

// Gives two different fixed texts, so the table below can tell which one was used: the plain form
// passes through unchanged, while the structured form is placed inside "Wrapped(...)".
class TestWrapped : public WrappedError {
 public:
  std::string display() const override { return "inner display"; }
  std::string debug() const override { return "Inner { x: 1 }"; }
};

// The error member is of the common type, so rows that start from a specific error, such as
// IoError or DecodeError, also exercise the implicit conversion.
struct ErrorCase {
  const char* name;
  Error error;
  std::string display;
  std::string debug;
};

// The system's own message for an error number, taken from strerror.
std::string sys(int code) { return std::strerror(code); }

TEST(ErrorTexts, DisplayAndDebugOfEveryKind) {
  // System messages are taken from sys() because their wording belongs to the C library and the
  // locale; the other texts are literals. Decode frames print in the order given, each as
  // message.field and a colon, with the description last. An empty stack leaves just the
  // description. The CRC row with 0xFFFFFFFF expects 4294967295, which would come out as -1 if the
  // value were printed as signed. Quotes, backslashes and newlines in a message are escaped in the
  // structured form and left alone in the plain one.
  const ErrorCase cases[] = {
      {"os ENOENT", IoError::os(2), sys(2) + " (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"" + sys(2) + "\" })"},
      {"os ENOSPC", IoError::os(28), sys(28) + " (os error 28)",
       "Io(Os { code: 28, kind: StorageFull, message: \"" + sys(28) + "\" })"},
      {"os unknown number", IoError::os(4242), sys(4242) + " (os error 4242)",
       "Io(Os { code: 4242, kind: Uncategorized, message: \"" + sys(4242) + "\" })"},
      {"write zero", IoError::write_zero(), "failed to write whole buffer",
       "Io(Error { kind: WriteZero, message: \"failed to write whole buffer\" })"},
      {"unexpected eof", IoError::unexpected_eof(), "failed to fill whole buffer",
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"nul in path", IoError::nul_in_path(), "file name contained an unexpected NUL byte",
       "Io(Error { kind: InvalidInput, message: \"file name contained an unexpected NUL byte\" })"},
      {"create tree", IoError::create_tree_failed(), "failed to create whole tree",
       "Io(Error { kind: Uncategorized, message: \"failed to create whole tree\" })"},
      {"system time", SystemTimeError{1, 500'000'000}, "second time provided was later than self",
       "SystemTime(SystemTimeError(1.5s))"},
      {"decode, nested stack",
       DecodeError{"buffer underflow",
                   {{"Audio", "sample_rate"}, {"Value", "value"}, {"Summary", "value"}, {"Event", "what"}}},
       "failed to decode Protobuf message: Audio.sample_rate: Value.value: Summary.value: Event.what: "
       "buffer underflow",
       "ProtoDecode(DecodeError { description: \"buffer underflow\", stack: [(\"Audio\", \"sample_rate\"), "
       "(\"Value\", \"value\"), (\"Summary\", \"value\"), (\"Event\", \"what\")] })"},
      {"decode, one frame", DecodeError{"buffer underflow", {{"Event", "wall_time"}}},
       "failed to decode Protobuf message: Event.wall_time: buffer underflow",
       "ProtoDecode(DecodeError { description: \"buffer underflow\", stack: [(\"Event\", \"wall_time\")] })"},
      {"decode, empty stack", DecodeError{"invalid wire type value: 7", {}},
       "failed to decode Protobuf message: invalid wire type value: 7",
       "ProtoDecode(DecodeError { description: \"invalid wire type value: 7\", stack: [] })"},
      {"encode", EncodeError{40, 10},
       "failed to encode Protobuf message; insufficient buffer capacity (required: 40, remaining: 10)",
       "ProtoEncode(EncodeError { required: 40, remaining: 10 })"},
      {"encode, 64-bit counts", EncodeError{18446744073709551615u, 0},
       "failed to encode Protobuf message; insufficient buffer capacity (required: 18446744073709551615, "
       "remaining: 0)",
       "ProtoEncode(EncodeError { required: 18446744073709551615, remaining: 0 })"},
      {"length crc", Error::len_crc_mismatch(1, 2), "crc mismatch, file: 1 computed: 2",
       "LenCrcMismatch { file_crc: 1, computed_crc: 2 }"},
      {"payload crc", Error::crc_mismatch(1, 2), "crc mismatch, file: 1 computed: 2",
       "CrcMismatch { file_crc: 1, computed_crc: 2 }"},
      {"payload crc, unsigned", Error::crc_mismatch(0xFFFFFFFFu, 0xA282EAD8u),
       "crc mismatch, file: 4294967295 computed: 2726488792",
       "CrcMismatch { file_crc: 4294967295, computed_crc: 2726488792 }"},
      {"wrapped", Error::wrapped(std::make_shared<TestWrapped>()), "inner display", "Wrapped(Inner { x: 1 })"},
      {"msg with quotes", Error::msg("a \"b\" c"), "a \"b\" c", "Msg(\"a \\\"b\\\" c\")"},
      {"msg with path", Error::msg("'/tmp/x\\y' exists\n"), "'/tmp/x\\y' exists\n", "Msg(\"'/tmp/x\\\\y' exists\\n\")"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since the two checks below are shared by the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ErrorTexts, ConversionsKeepKindAndValue) {
  // Error number 13 must survive the conversion as a number and also be classified, so both the
  // code and the kind are read back.
  Error io = IoError::os(13);
  ASSERT_EQ(io.kind(), Error::Kind::Io);
  EXPECT_TRUE(io.io().is_os());
  EXPECT_EQ(io.io().code(), 13);
  EXPECT_EQ(io.io().kind(), IoKind::PermissionDenied);

  // This failure does not come from a system call, so it carries a kind without being an OS error.
  Error eof = IoError::unexpected_eof();
  EXPECT_FALSE(eof.io().is_os());
  EXPECT_EQ(eof.io().kind(), IoKind::UnexpectedEof);

  // Both errors hold the same numbers and share one plain message, so a caller has to use the kind
  // or the structured form to learn whether the length or the payload was damaged.
  Error len = Error::len_crc_mismatch(5, 6);
  Error pay = Error::crc_mismatch(5, 6);
  EXPECT_EQ(len.kind(), Error::Kind::LenCrcMismatch);
  EXPECT_EQ(pay.kind(), Error::Kind::CrcMismatch);
  EXPECT_EQ(len.display(), pay.display());
  EXPECT_NE(len.debug(), pay.debug());
}

// The unit is the largest one that leaves a whole part above zero, and trailing zeros of the
// fraction are dropped. So 1,250,000 ns is at least one millisecond and gives "1.25ms", while
// 999,999 ns falls just short and gives "999.999µs". A zero duration ends up in the smallest unit,
// as "0ns".
TEST(ErrorTexts, SystemTimeDurationUsesLargestUnit) {
  struct Case {
    uint64_t secs;
    uint32_t nanos;
    const char* text;
  };
  // The row with the largest 64-bit second count needs 29 exact digits, which rules out formatting
  // through a double.
  const Case cases[] = {
      {1, 500'000'000, "1.5s"},   {3, 0, "3s"},          {1, 1, "1.000000001s"},
      {0, 250'000'000, "250ms"},  {0, 1'250'000, "1.25ms"}, {0, 999'999, "999.999µs"},
      {0, 1'000, "1µs"},          {0, 999, "999ns"},     {0, 0, "0ns"},
      {18446744073709551615u, 999'999'999, "18446744073709551615.999999999s"},
      {0, 1'500'000'000, "1.5s"},  // nanoseconds past a second carry over
  };
  for (const auto& c : cases) {
    // The duration appears in the structured text, so that form is checked here rather than the
    // plain message.
    EXPECT_EQ(Error(SystemTimeError{c.secs, c.nanos}).debug(),
              std::string("SystemTime(SystemTimeError(") + c.text + "))");
  }
}

TEST(IoKinds, ErrnoTable) {
  // Linux error numbers, written out so the table does not lean on the macros.
  struct Case {
    int code;
    const char* kind;
  };
  // Several numbers may share a kind, as 1 and 13 do. Numbers without a row of their own,
  // including zero, negative and very large ones, must fall back to "Uncategorized" instead of
  // failing.
  const Case cases[] = {
      {1, "PermissionDenied"},   {13, "PermissionDenied"},       {2, "NotFound"},
      {4, "Interrupted"},        {7, "ArgumentListTooLong"},      {11, "WouldBlock"},
      {12, "OutOfMemory"},       {16, "ResourceBusy"},            {17, "AlreadyExists"},
      {18, "CrossesDevices"},    {20, "NotADirectory"},           {21, "IsADirectory"},
      {22, "InvalidInput"},      {26, "ExecutableFileBusy"},      {27, "FileTooLarge"},
      {28, "StorageFull"},       {29, "NotSeekable"},             {30, "ReadOnlyFilesystem"},
      {31, "TooManyLinks"},      {32, "BrokenPipe"},              {35, "Deadlock"},
      {36, "InvalidFilename"},   {38, "Unsupported"},             {39, "DirectoryNotEmpty"},
      {40, "FilesystemLoop"},    {98, "AddrInUse"},               {99, "AddrNotAvailable"},
      {100, "NetworkDown"},      {101, "NetworkUnreachable"},     {103, "ConnectionAborted"},
      {104, "ConnectionReset"},  {107, "NotConnected"},           {110, "TimedOut"},
      {111, "ConnectionRefused"}, {113, "HostUnreachable"},       {116, "StaleNetworkFileHandle"},
      {122, "FilesystemQuotaExceeded"},
      // Everything else, and 0.
      {0, "Uncategorized"},      {3, "Uncategorized"},            {5, "Uncategorized"},
      {9, "Uncategorized"},      {102, "Uncategorized"},          {112, "Uncategorized"},
      {-1, "Uncategorized"},     {100000, "Uncategorized"},
  };
  for (const auto& c : cases) {
    // The number goes to a kind and the kind to a name, so a mistake in either step shows up here.
    // EXPECT_STREQ compares the characters; EXPECT_EQ would compare the pointers.
    EXPECT_STREQ(io_kind_name(io_kind_from_errno(c.code)), c.kind) << "errno " << c.code;
  }
}

// No number in the table above leads to WriteZero or UnexpectedEof, so their names need a direct
// check.
TEST(IoKinds, FixedFailureNames) {
  EXPECT_STREQ(io_kind_name(IoKind::WriteZero), "WriteZero");
  EXPECT_STREQ(io_kind_name(IoKind::UnexpectedEof), "UnexpectedEof");
  EXPECT_STREQ(io_kind_name(IoKind::InvalidInput), "InvalidInput");
  EXPECT_STREQ(io_kind_name(IoKind::Uncategorized), "Uncategorized");
}

TEST(OsErrorMessage, IsStrerrorText) {
  // Zero, an unknown number and a negative one are included because strerror gives a text for
  // those as well. Comparing with strerror in the same process keeps the test independent of the
  // locale.
  for (int code : {1, 2, 13, 28, 110, 0, 4242, -3}) {
    EXPECT_EQ(os_error_message(code), sys(code)) << code;
  }
}

// One input has two expected results because the two functions differ on single quotes and on
// bytes that are not valid UTF-8.
struct EscapeCase {
  const char* name;
  // A std::string rather than a C string, so that an input can contain a NUL byte; that row passes
  // its length, 5, explicitly.
  std::string input;
  std::string text;  // debug_text
  std::string path;  // debug_path
};

TEST(DebugForms, TextsAndPaths) {
  const EscapeCase cases[] = {
      {"plain", "abc/d.e", "\"abc/d.e\"", "\"abc/d.e\""},
      {"empty", "", "\"\"", "\"\""},
      {"quotes", "say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
      {"single quote escaped only in paths", "it's", "\"it's\"", "\"it\\'s\""},
      {"backslash", "a\\b", "\"a\\\\b\"", "\"a\\\\b\""},
      {"named escapes", std::string("\n\r\t\0.", 5), "\"\\n\\r\\t\\0.\"", "\"\\n\\r\\t\\0.\""},
      {"other C0 controls and DEL", "\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\"", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"C1 control and no-break space", "\xc2\x85\xc2\xa0", "\"\\u{85}\\u{a0}\"", "\"\\u{85}\\u{a0}\""},
      {"format and line separator", "\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf", "\"\\u{200b}\\u{2028}\\u{feff}\"",
       "\"\\u{200b}\\u{2028}\\u{feff}\""},
      {"combining acute after e", "e\xcc\x81", "\"e\\u{301}\"", "\"e\\u{301}\""},
      {"zero width joiner and variation selector", "\xe2\x80\x8d\xef\xb8\x8f", "\"\\u{200d}\\u{fe0f}\"",
       "\"\\u{200d}\\u{fe0f}\""},
      {"combining enclosing keycap", "1\xe2\x83\xa3", "\"1\\u{20e3}\"", "\"1\\u{20e3}\""},
      {"private use, plane 16", "\xf4\x8f\xbf\xbd", "\"\\u{10fffd}\"", "\"\\u{10fffd}\""},
      {"printable non-ASCII kept", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80 \xc2\xb5",
       "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80 \xc2\xb5\"", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80 \xc2\xb5\""},
      {"invalid byte", "a\xff" "b", "\"a\xef\xbf\xbd" "b\"", "\"a\\xFFb\""},
      {"truncated sequence", "\xe2\x82", "\"\xef\xbf\xbd\"", "\"\\xE2\\x82\""},
      {"lone continuation bytes", "\x80\xbf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\"\\x80\\xBF\""},
      {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\"\\xC0\\xAF\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", "\"\\xED\\xA0\\x80\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
       "\"\\xF4\\x90\\x80\\x80\""},
      {"invalid then valid", "\xe2\x28\xa1", "\"\xef\xbf\xbd(\xef\xbf\xbd\"", "\"\\xE2(\\xA1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions get the same bytes, so a row with equal expectations also shows that they
    // agree there.
    EXPECT_EQ(debug_text(c.input), c.text);
    EXPECT_EQ(debug_path(c.input), c.path);
  }
}

}  // namespace
}  // namespace plotwick
