/*
 * Gives errors their texts: a plain message through display() and a structured, quoted form
 * through debug(). An errno is mapped to an IoKind and, separately, to the system's message.
 * Strings in the debug form go through debug_quoted, which walks them with decode_utf8 and prints,
 * escapes or replaces one character at a time. The same decoder serves is_valid_utf8 and
 * utf8_lossy, so all three agree on what is malformed. A wrapped error passes both calls on to the
 * error it holds, and no state is kept between calls.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>
#include <iterator>

namespace plotwick {

namespace {

// ---- UTF-8 decoding -------------------------------------------------------

constexpr uint32_t kInvalid = 0xFFFFFFFFu;

// Result of one decoding step. Because len is never 0, a loop that advances by it ends even on
// malformed input.
struct Decoded {
  uint32_t cp;  // kInvalid for an invalid sequence
  size_t len;   // bytes consumed; for an invalid sequence, its maximal subpart (>= 1)
};

// Decodes one scalar value at p (p < end). Invalid input consumes the maximal
// prefix of a well-formed sequence, so that each such prefix is replaced (or
// escaped) as one unit, as Unicode recommends for U+FFFD substitution.
Decoded decode_utf8(const uint8_t* p, const uint8_t* end) {
  uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  uint32_t cp;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. Stray
  // continuation bytes and F5 to FF reach the last branch and count as one invalid byte each.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    // A second byte below A0 would encode a value under 0x800, which has a shorter form.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    // Below 90 the value would be under 0x10000 and fit in three bytes.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kInvalid, 1};
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    // The input ends inside the sequence, so the i bytes seen form one invalid unit: E2 82 at the
    // end gives length 2.
    if (static_cast<size_t>(end - p) <= i) return {kInvalid, i};
    uint8_t b = p[i];
    uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The offending byte is not consumed, as it may start a character of its own: E2 82 41 gives
    // an invalid unit of 2 bytes, then "A".
    if (b < l || b > h) return {kInvalid, i};
    // Each continuation byte adds six low bits. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // After a full loop i is need + 1, the length of the whole sequence.
  return {cp, i};
}

// Expects a scalar value and checks neither surrogates nor the upper limit; callers pass decoded
// characters or U+FFFD. The lead byte carries the top bits and each further byte six more, so
// U+FFFD becomes EF BF BD.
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

// ---- Characters shown as \u{..} in debug forms ----------------------------

struct Range {
  // Both ends are inclusive, so a single character has first equal to last.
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

// Finds the first range whose end is not below cp by binary search, then checks that cp is not
// before its start. This needs kEscaped sorted in ascending order without overlaps; a range
// inserted out of place would make lookups miss. For U+0301 the search stops at 0300 to 036F and
// the answer is true.
bool shown_as_unicode_escape(uint32_t cp) {
  // Plane-level noncharacters U+xFFFE and U+xFFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return true;
  size_t lo = 0, hi = std::size(kEscaped);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (cp > kEscaped[mid].last) lo = mid + 1;
    else hi = mid;
  }
  // The bounds test comes first because lo equals the table size when cp lies above every range.
  return lo < std::size(kEscaped) && cp >= kEscaped[lo].first;
}

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

void append_unicode_escape(std::string& out, uint32_t cp) {
  out += "\\u{";
  int shift = 28;
  while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHexLower[(cp >> shift) & 0xF];
  out += '}';
}

// The quoted debug form shared by texts and paths. A path escapes single
// quotes and shows bytes that are not UTF-8 as \xNN; a text (expected to be
// UTF-8) shows such bytes as U+FFFD.
std::string debug_quoted(std::string_view s, bool path) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  out += '"';
  auto p = reinterpret_cast<const uint8_t*>(s.data());
  auto end = p + s.size();
  while (p < end) {
    Decoded d = decode_utf8(p, end);
    if (d.cp == kInvalid) {
      // For the truncated bytes E2 82 a path shows \xE2\x82, while a text shows a single U+FFFD
      // for both.
      if (path) {
        for (size_t i = 0; i < d.len; ++i) {
          out += "\\x";
          out += kHexUpper[p[i] >> 4];
          out += kHexUpper[p[i] & 0xF];
        }
      } else {
        append_utf8(out, 0xFFFD);
      }
      p += d.len;
      continue;
    }
    p += d.len;
    switch (d.cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      case '\'': out += path ? "\\'" : "'"; continue;
      default: break;
    }
    if (shown_as_unicode_escape(d.cp)) append_unicode_escape(out, d.cp);
    else append_utf8(out, d.cp);
  }
  out += '"';
  return out;
}

// strerror_r is the XSI variant (returns int) or the GNU one (returns char*,
// possibly not into buf); these overloads accept whichever the libc declares.
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
// The return type of strerror_r selects one overload at compile time, and maybe_unused silences
// the warning for the other.
[[maybe_unused]] const char* strerror_result(const char* rc, const char*) { return rc; }

// Writes the duration as the largest unit that fits, with every significant
// fractional digit: 1.5s, 250ms, 3.25µs, 7ns.
std::string duration_debug(uint64_t secs, uint32_t nanos) {
  // A 32-bit count holds at most 4 whole seconds, so the carry is small; secs stays at its maximum
  // instead of wrapping to 0.
  if (nanos >= 1'000'000'000) {  // not normalised by whoever built it: carry, saturating
    uint64_t carry = nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
    secs = secs > UINT64_MAX - carry ? UINT64_MAX : secs + carry;
  }
  uint64_t whole;
  uint32_t frac, divisor;  // frac < divisor * 10; divisor is the first fractional digit's weight
  const char* suffix;
  // For 3250 ns the third branch gives whole 3, frac 250 and divisor 100, which prints as 3.25µs.
  // A zero duration falls to the last branch and prints 0ns.
  if (secs > 0) {
    whole = secs; frac = nanos; divisor = 100'000'000; suffix = "s";
  } else if (nanos >= 1'000'000) {
    whole = nanos / 1'000'000; frac = nanos % 1'000'000; divisor = 100'000; suffix = "ms";
  } else if (nanos >= 1'000) {
    whole = nanos / 1'000; frac = nanos % 1'000; divisor = 100; suffix = "µs";
  } else {
    whole = nanos; frac = 0; divisor = 1; suffix = "ns";
  }
  std::string out = std::to_string(whole);
  if (frac > 0) {
    out += '.';
    // Stopping at a zero remainder drops trailing zeros, while inner ones are kept: 1 s and
    // 50,000,000 ns first yields 0, then 5, for 1.05s.
    while (frac > 0 && divisor > 0) {
      out += static_cast<char>('0' + frac / divisor);
      frac %= divisor;
      divisor /= 10;
    }
  }
  out += suffix;
  return out;
}

// Shared by the two checksum kinds, whose debug forms differ only in the name passed in.
std::string crcs_debug(const char* name, const Error::Crcs& c) {
  return std::string(name) + " { file_crc: " + std::to_string(c.file_crc) +
         ", computed_crc: " + std::to_string(c.computed_crc) + " }";
}

}  // namespace

// ---- IoError --------------------------------------------------------------

const char* io_kind_name(IoKind kind) {
  // Leaving out a default lets compilers that check enum switches warn about a kind without a
  // name.
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::HostUnreachable: return "HostUnreachable";
    case IoKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::NetworkDown: return "NetworkDown";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::NotADirectory: return "NotADirectory";
    case IoKind::IsADirectory: return "IsADirectory";
    case IoKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoKind::FilesystemLoop: return "FilesystemLoop";
    case IoKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::StorageFull: return "StorageFull";
    case IoKind::NotSeekable: return "NotSeekable";
    case IoKind::FilesystemQuotaExceeded: return "FilesystemQuotaExceeded";
    case IoKind::FileTooLarge: return "FileTooLarge";
    case IoKind::ResourceBusy: return "ResourceBusy";
    case IoKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case IoKind::Deadlock: return "Deadlock";
    case IoKind::CrossesDevices: return "CrossesDevices";
    case IoKind::TooManyLinks: return "TooManyLinks";
    case IoKind::InvalidFilename: return "InvalidFilename";
    case IoKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::Uncategorized: return "Uncategorized";
  }
  // Reached only by a value that matches no case above.
  return "Uncategorized";
}

// Several codes may share a kind, as EPERM and EACCES do, so the errno cannot be recovered from
// the result. Codes not listed become Uncategorized. Kinds such as WriteZero and UnexpectedEof are
// not produced here, since no errno maps to them.
IoKind io_kind_from_errno(int code) {
  switch (code) {
    case EPERM: case EACCES: return IoKind::PermissionDenied;
    case ENOENT: return IoKind::NotFound;
    case EINTR: return IoKind::Interrupted;
    case E2BIG: return IoKind::ArgumentListTooLong;
    case EAGAIN: return IoKind::WouldBlock;
    case ENOMEM: return IoKind::OutOfMemory;
    case EBUSY: return IoKind::ResourceBusy;
    case EEXIST: return IoKind::AlreadyExists;
    case EXDEV: return IoKind::CrossesDevices;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case EINVAL: return IoKind::InvalidInput;
    case ETXTBSY: return IoKind::ExecutableFileBusy;
    case EFBIG: return IoKind::FileTooLarge;
    case ENOSPC: return IoKind::StorageFull;
    case ESPIPE: return IoKind::NotSeekable;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case EMLINK: return IoKind::TooManyLinks;
    case EPIPE: return IoKind::BrokenPipe;
    case EDEADLK: return IoKind::Deadlock;
    case ENAMETOOLONG: return IoKind::InvalidFilename;
    case ENOSYS: return IoKind::Unsupported;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case ELOOP: return IoKind::FilesystemLoop;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ENETDOWN: return IoKind::NetworkDown;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ENOTCONN: return IoKind::NotConnected;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case ESTALE: return IoKind::StaleNetworkFileHandle;
    case EDQUOT: return IoKind::FilesystemQuotaExceeded;
    default: return IoKind::Uncategorized;
  }
}

std::string os_error_message(int code) {
  char buf[256];
  // Keeps buf a valid empty string in case strerror_r leaves it unwritten.
  buf[0] = '\0';
  const char* msg = strerror_result(strerror_r(code, buf, sizeof buf), buf);
  // Only the variant returning int can get here through a nonzero result, since its overload turns
  // failure into null.
  if (msg == nullptr) return "Unknown error " + std::to_string(code);
  // System messages follow the locale and need not be UTF-8, so they are converted before being
  // joined to other text.
  return utf8_lossy(msg);
}

// An error without an OS code shows its stored message alone. With a code the text is looked up at
// each call and the number appended, as in "No such file or directory (os error 2)" for ENOENT.
std::string IoError::display() const {
  if (!is_os()) return message_;
  return os_error_message(code_) + " (os error " + std::to_string(code_) + ")";
}

// The OS form prints the code beside the kind because one kind can stand for several codes.
// Messages are quoted through debug_text, so line breaks in them cannot split the output.
std::string IoError::debug() const {
  if (!is_os()) {
    return std::string("Error { kind: ") + io_kind_name(kind_) + ", message: " + debug_text(message_) + " }";
  }
  return "Os { code: " + std::to_string(code_) + ", kind: " + io_kind_name(kind_) +
         ", message: " + debug_text(os_error_message(code_)) + " }";
}

// ---- Error ----------------------------------------------------------------

std::string Error::display() const {
  switch (kind_) {
    case Kind::Io: return io().display();
    case Kind::SystemTime: return "second time provided was later than self";
    case Kind::ProtoDecode: {
      std::string out = "failed to decode Protobuf message: ";
      // Entries are printed from front to back as stored. An entry of Event and step puts
      // "Event.step: " before the description.
      for (const auto& [message, field] : decode().stack) {
        out += message;
        out += '.';
        out += field;
        out += ": ";
      }
      out += decode().description;
      return out;
    }
    case Kind::ProtoEncode:
      return "failed to encode Protobuf message; insufficient buffer capacity (required: " +
             std::to_string(encode().required) + ", remaining: " + std::to_string(encode().remaining) + ")";
    // Both checksum kinds read the same here; only debug() tells them apart.
    case Kind::LenCrcMismatch:
    case Kind::CrcMismatch:
      return "crc mismatch, file: " + std::to_string(crcs().file_crc) +
             " computed: " + std::to_string(crcs().computed_crc);
    // Wrapping leaves the plain text unchanged, whereas debug() puts "Wrapped(...)" around it.
    case Kind::Wrapped: return wrapped_error().display();
    case Kind::Msg: return text();
  }
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + io().debug() + ")";
    case Kind::SystemTime:
      return "SystemTime(SystemTimeError(" + duration_debug(system_time().secs, system_time().nanos) + "))";
    case Kind::ProtoDecode: {
      std::string out = "ProtoDecode(DecodeError { description: " + debug_text(decode().description) + ", stack: [";
      bool first = true;
      for (const auto& [message, field] : decode().stack) {
        // The separator goes before every entry but the first, so an empty stack prints as [].
        if (!first) out += ", ";
        first = false;
        out += '(';
        out += debug_text(message);
        out += ", ";
        out += debug_text(field);
        out += ')';
      }
      out += "] })";
      return out;
    }
    case Kind::ProtoEncode:
      return "ProtoEncode(EncodeError { required: " + std::to_string(encode().required) +
             ", remaining: " + std::to_string(encode().remaining) + " })";
    case Kind::LenCrcMismatch: return crcs_debug("LenCrcMismatch", crcs());
    case Kind::CrcMismatch: return crcs_debug("CrcMismatch", crcs());
    case Kind::Wrapped: return "Wrapped(" + wrapped_error().debug() + ")";
    case Kind::Msg: return "Msg(" + debug_text(text()) + ")";
  }
  return {};
}

// ---- Texts ----------------------------------------------------------------

std::string debug_text(std::string_view utf8) { return debug_quoted(utf8, false); }

// Takes arbitrary bytes. A backslash in the name is doubled, so \xNN written for a bad byte cannot
// be mistaken for those four characters in the name itself.
std::string debug_path(std::string_view bytes) { return debug_quoted(bytes, true); }

std::string utf8_lossy(std::string_view bytes) {
  // Well-formed input is copied whole, and only malformed input pays for the rebuild below.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // One bad byte grows to the three bytes of U+FFFD, so the result can outgrow this reservation;
  // the string then reallocates.
  out.reserve(bytes.size() + 8);
  auto p = reinterpret_cast<const uint8_t*>(bytes.data());
  auto end = p + bytes.size();
  while (p < end) {
    Decoded d = decode_utf8(p, end);
    if (d.cp == kInvalid) append_utf8(out, 0xFFFD);
    else out.append(reinterpret_cast<const char*>(p), d.len);
    p += d.len;
  }
  return out;
}

// Empty input counts as valid. ASCII is skipped without the decoder, and the first malformed
// sequence ends the scan.
bool is_valid_utf8(std::string_view bytes) {
  auto p = reinterpret_cast<const uint8_t*>(bytes.data());
  auto end = p + bytes.size();
  while (p < end) {
    if (end - p >= 8) {  // eight ASCII bytes at a time
      uint64_t word;
      // memcpy reads the word without requiring alignment.
      std::memcpy(&word, p, sizeof word);
      // The mask tests the top bit of each byte, so byte order does not matter. If any bit is set,
      // the code below advances by one character and the word test is tried again.
      if ((word & 0x8080808080808080u) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) { ++p; continue; }
    Decoded d = decode_utf8(p, end);
    if (d.cp == kInvalid) return false;
    p += d.len;
  }
  return true;
}

}  // namespace plotwick
