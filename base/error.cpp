/*
 * Turns failures into text in two forms, display for people and debug for structure. Error
 * switches on its kind, reads the matching variant member, and either formats it in place or
 * delegates to IoError or the wrapped error. Texts quoted in debug output share one routine, which
 * decodes UTF-8 a character at a time and escapes what would be invisible or ambiguous. An
 * operating-system error stores no message; the system's text is looked up from its number
 * whenever a string is requested.
 */
#include "base/error.h"

#include "base/utf8.h"

#include <cerrno>
#include <cstring>
#include <iterator>

namespace plotwick {

namespace {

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
  out.reserve(s.size() + 2);
  out += '"';
  auto p = reinterpret_cast<const uint8_t*>(s.data());
  auto end = p + s.size();
  while (p < end) {
    Utf8Char d = decode_utf8(p, end);
    // Handled before the switch, since kInvalidUtf8 is a marker and not a code point. The bytes E2
    // 82 of a cut-off sequence decode as one unit of length 2: a path shows \xE2\x82, a text a
    // single U+FFFD, so only the path form keeps the original bytes.
    if (d.cp == kInvalidUtf8) {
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
[[maybe_unused]] const char* strerror_result(const char* rc, const char*) { return rc; }

// Writes the duration as the largest unit that fits, with every significant
// fractional digit: 1.5s, 250ms, 3.25µs, 7ns.
std::string duration_debug(uint64_t secs, uint32_t nanos) {
  if (nanos >= 1'000'000'000) {  // not normalised by whoever built it: carry, saturating
    uint64_t carry = nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
    // The limit is tested before adding because unsigned addition would wrap. With secs 1 and
    // nanos 2,500,000,000 the carry is 2, giving 3 seconds and 500,000,000 ns.
    secs = secs > UINT64_MAX - carry ? UINT64_MAX : secs + carry;
  }
  uint64_t whole;
  uint32_t frac, divisor;  // frac < divisor * 10; divisor is the first fractional digit's weight
  const char* suffix;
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
    // Emits one digit per pass and stops once the remainder is zero, so trailing zeros vanish
    // while inner ones stay: 1 s and 50,000,000 ns gives 0, then 5, hence 1.05s. Since frac starts
    // below ten times divisor, each quotient is a single digit.
    while (frac > 0 && divisor > 0) {
      out += static_cast<char>('0' + frac / divisor);
      frac %= divisor;
      divisor /= 10;
    }
  }
  out += suffix;
  return out;
}

std::string crcs_debug(const char* name, const Error::Crcs& c) {
  return std::string(name) + " { file_crc: " + std::to_string(c.file_crc) +
         ", computed_crc: " + std::to_string(c.computed_crc) + " }";
}

}  // namespace

// ---- IoError --------------------------------------------------------------

const char* io_kind_name(IoKind kind) {
  // There is no default label, so a compiler with switch warnings can point at an enumerator that
  // lacks a name. The return after the switch covers a value outside the enumerators, which a cast
  // could produce.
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
  return "Uncategorized";
}

// The mapping loses detail: EPERM and EACCES both become PermissionDenied, and an unlisted number
// becomes Uncategorized, so callers needing the exact cause must keep the number. WriteZero and
// UnexpectedEof are not produced here; IoError's fixed factories supply them.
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
  buf[0] = '\0';
  const char* msg = strerror_result(strerror_r(code, buf, sizeof buf), buf);
  // Null comes from the XSI variant reporting failure, for instance on an unknown number or a
  // message too long for buf; the number then stands in for the text.
  if (msg == nullptr) return "Unknown error " + std::to_string(code);
  // The system's message may be in the locale's encoding, while debug_text expects UTF-8. The
  // conversion also yields an owned string, needed because msg may point into buf, which dies on
  // return.
  return utf8_lossy(msg);
}

std::string IoError::display() const {
  // A null message_ marks an operating-system error, so message_ may be read only when is_os() is
  // false. With glibc's untranslated messages, code 2 gives "No such file or directory (os error
  // 2)".
  if (!is_os()) return message_;
  return os_error_message(code_) + " (os error " + std::to_string(code_) + ")";
}

std::string IoError::debug() const {
  if (!is_os()) {
    return std::string("Error { kind: ") + io_kind_name(kind_) + ", message: " + debug_text(message_) + " }";
  }
  return "Os { code: " + std::to_string(code_) + ", kind: " + io_kind_name(kind_) +
         ", message: " + debug_text(os_error_message(code_)) + " }";
}

// ---- Error ----------------------------------------------------------------

std::string Error::display() const {
  // Each case must use the accessor that fits its kind: they call std::get, which throws
  // std::bad_variant_access for any other alternative. The constructors set kind_ and data_
  // together, which keeps the pair matched.
  switch (kind_) {
    case Kind::Io: return io().display();
    case Kind::SystemTime: return "second time provided was later than self";
    case Kind::ProtoDecode: {
      std::string out = "failed to decode Protobuf message: ";
      // Entries are prefixed in stored order, innermost first. With (A, x) and (B, y) on the stack
      // and the description "bad tag", the text after the opening words is "A.x: B.y: bad tag".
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
    // Both checksum kinds read the same here; only debug() names which one it was.
    case Kind::LenCrcMismatch:
    case Kind::CrcMismatch:
      return "crc mismatch, file: " + std::to_string(crcs().file_crc) +
             " computed: " + std::to_string(crcs().computed_crc);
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
        if (!first) out += ", ";
        first = false;
        out += '(';
        // Each name converts from const char* to a string_view, which measures it up to its NUL,
        // so neither pointer of an entry may be null.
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
    // The wrapped object's debug text goes in as it is, without quoting or escaping. A Msg text is
    // quoted, so a newline in it appears as \n and does not break the line.
    case Kind::Wrapped: return "Wrapped(" + wrapped_error().debug() + ")";
    case Kind::Msg: return "Msg(" + debug_text(text()) + ")";
  }
  return {};
}

// ---- Texts ----------------------------------------------------------------

std::string debug_text(std::string_view utf8) { return debug_quoted(utf8, false); }

// Takes arbitrary bytes, since a path need not be UTF-8. The three bytes 61 27 FF come out as
// "a\'\xFF", quotes included.
std::string debug_path(std::string_view bytes) { return debug_quoted(bytes, true); }

}  // namespace plotwick
