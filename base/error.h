// Error: the one failure value of the core library, with its display text
// (for people; becomes a Python exception message) and its debug text
// (structural; shown in the "log" policy's stderr line).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace plotwick {

// Error kinds of an I/O error. Names are shown in debug texts.
enum class IoKind : uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset,
  HostUnreachable, NetworkUnreachable, ConnectionAborted, NotConnected,
  AddrInUse, AddrNotAvailable, NetworkDown, BrokenPipe, AlreadyExists,
  WouldBlock, NotADirectory, IsADirectory, DirectoryNotEmpty,
  ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle, InvalidInput,
  TimedOut, WriteZero, StorageFull, NotSeekable, FilesystemQuotaExceeded,
  FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices,
  TooManyLinks, InvalidFilename, ArgumentListTooLong, Interrupted,
  Unsupported, UnexpectedEof, OutOfMemory, Uncategorized,
};

const char* io_kind_name(IoKind kind);
IoKind io_kind_from_errno(int code);

// Either an operating-system error number or a fixed failure (kind + message)
// detected by the I/O layer itself.
class IoError {
 public:
  static IoError os(int code) { return IoError(code, io_kind_from_errno(code), nullptr); }
  // `message` must be a string with static storage duration.
  static IoError fixed(IoKind kind, const char* message) { return IoError(0, kind, message); }
  static IoError write_zero() { return fixed(IoKind::WriteZero, "failed to write whole buffer"); }
  static IoError unexpected_eof() { return fixed(IoKind::UnexpectedEof, "failed to fill whole buffer"); }
  static IoError nul_in_path() {
    return fixed(IoKind::InvalidInput, "file name contained an unexpected NUL byte");
  }
  static IoError create_tree_failed() {
    return fixed(IoKind::Uncategorized, "failed to create whole tree");
  }

  bool is_os() const { return message_ == nullptr; }
  int code() const { return code_; }          // meaningful when is_os()
  IoKind kind() const { return kind_; }

  // "<strerror> (os error N)" or the fixed message.
  std::string display() const;
  // Os { code: N, kind: K, message: "..." } or Error { kind: K, message: "..." }
  std::string debug() const;

 private:
  IoError(int code, IoKind kind, const char* message) : code_(code), kind_(kind), message_(message) {}
  int code_;
  IoKind kind_;
  const char* message_;
};

// The system's message for an error number (strerror_r), as valid UTF-8.
std::string os_error_message(int code);

// The clock lies before 1970-01-01T00:00:00Z by this much.
struct SystemTimeError {
  uint64_t secs = 0;
  uint32_t nanos = 0;
};

struct DecodeError {
  std::string description;
  // (message path name, field path name), innermost first. Names are literals.
  std::vector<std::pair<const char*, const char*>> stack;
};

struct EncodeError {
  uint64_t required = 0;
  uint64_t remaining = 0;
};

// A foreign error carried type-erased by Error::Kind::Wrapped. Implementations
// must be safe to share between threads (const methods only, no mutable state).
class WrappedError {
 public:
  virtual ~WrappedError() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

class Error {
 public:
  enum class Kind : uint8_t {
    Io, SystemTime, ProtoDecode, ProtoEncode, LenCrcMismatch, CrcMismatch, Wrapped, Msg,
  };
  struct Crcs {
    uint32_t file_crc = 0;
    uint32_t computed_crc = 0;
  };

  Error(IoError e) : kind_(Kind::Io), data_(std::move(e)) {}                  // NOLINT(google-explicit-constructor)
  Error(SystemTimeError e) : kind_(Kind::SystemTime), data_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Error(DecodeError e) : kind_(Kind::ProtoDecode), data_(std::move(e)) {}     // NOLINT(google-explicit-constructor)
  Error(EncodeError e) : kind_(Kind::ProtoEncode), data_(std::move(e)) {}     // NOLINT(google-explicit-constructor)
  static Error len_crc_mismatch(uint32_t file_crc, uint32_t computed_crc) {
    return Error(Kind::LenCrcMismatch, Crcs{file_crc, computed_crc});
  }
  static Error crc_mismatch(uint32_t file_crc, uint32_t computed_crc) {
    return Error(Kind::CrcMismatch, Crcs{file_crc, computed_crc});
  }
  static Error wrapped(std::shared_ptr<const WrappedError> e) { return Error(Kind::Wrapped, std::move(e)); }
  static Error msg(std::string text) { return Error(Kind::Msg, std::move(text)); }

  Kind kind() const { return kind_; }
  const IoError& io() const { return std::get<IoError>(data_); }
  const SystemTimeError& system_time() const { return std::get<SystemTimeError>(data_); }
  const DecodeError& decode() const { return std::get<DecodeError>(data_); }
  const EncodeError& encode() const { return std::get<EncodeError>(data_); }
  const Crcs& crcs() const { return std::get<Crcs>(data_); }
  const WrappedError& wrapped_error() const { return *std::get<std::shared_ptr<const WrappedError>>(data_); }
  const std::string& text() const { return std::get<std::string>(data_); }

  std::string display() const;
  std::string debug() const;

 private:
  template <class T>
  Error(Kind kind, T&& data) : kind_(kind), data_(std::forward<T>(data)) {}

  Kind kind_;
  std::variant<IoError, SystemTimeError, DecodeError, EncodeError, Crcs,
               std::shared_ptr<const WrappedError>, std::string>
      data_;
};

using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

// Debug form of a text: quoted; \" \\ \n \r \t \0 escaped; other
// non-printable and grapheme-extending characters as \u{hex}.
std::string debug_text(std::string_view utf8);
// Debug form of a path: as debug_text, but single quotes are escaped too and
// bytes that are not valid UTF-8 are shown as \xNN.
std::string debug_path(std::string_view bytes);

}  // namespace plotwick
