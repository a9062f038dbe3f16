// Byte sinks and sources, and the POSIX file that backs both in production.
// Tests substitute their own sinks and sources to inject faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plotwick {

// Something the writer hands bytes to.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // One write call: the number of bytes accepted (0 is possible), or the error.
  virtual Result<size_t, IoError> write_some(const uint8_t* data, size_t n) = 0;
  // Cuts the sink back to `size` bytes and places the write position there.
  virtual Result<Unit, IoError> truncate_to(uint64_t size) = 0;
};

// Something the reader takes bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // One read call: the number of bytes delivered (0 at end of file), or the error.
  virtual Result<size_t, IoError> read_some(uint8_t* data, size_t n) = 0;
};

// An owned file descriptor; closed on destruction (errors on close ignored).
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Read-only open (close-on-exec). A path holding a NUL byte fails with
  // IoError::nul_in_path().
  static Result<File, IoError> open_read(std::string_view path);
  // Write-only, created exclusively (fails with EEXIST if the name exists),
  // close-on-exec, mode 0666 less the umask.
  static Result<File, IoError> create_exclusive(std::string_view path);

  int fd() const { return fd_; }
  // The size of the open file (fstat(2)).
  Result<uint64_t, IoError> size() const;
  // Moves the read position to `offset` (lseek(2)).
  Result<Unit, IoError> seek(uint64_t offset);
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A file as a sink: write(2), ftruncate(2) + lseek(2).
class FileSink final : public ByteSink {
 public:
  explicit FileSink(File file) : file_(std::move(file)) {}
  Result<size_t, IoError> write_some(const uint8_t* data, size_t n) override;
  Result<Unit, IoError> truncate_to(uint64_t size) override;

 private:
  File file_;
};

// Appends to a string (not owned; it must outlive the sink): an event file
// built in memory. Running out of memory throws std::bad_alloc.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::string* out) : out_(out) {}
  Result<size_t, IoError> write_some(const uint8_t* data, size_t n) override;
  Result<Unit, IoError> truncate_to(uint64_t size) override;

 private:
  std::string* out_;
};

// Bytes already in memory as a source (not owned; they must outlive it).
class MemorySource final : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  Result<size_t, IoError> read_some(uint8_t* out, size_t n) override;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A file as a source: read(2).
class FileSource final : public ByteSource {
 public:
  explicit FileSource(File file) : file_(std::move(file)) {}
  Result<size_t, IoError> read_some(uint8_t* data, size_t n) override;

 private:
  File file_;
};

// Hands all `n` bytes to the sink: retries EINTR, continues after short
// writes, fails with WriteZero when a call accepts nothing. `*written` is the
// number of bytes accepted before returning (all of them on success).
Result<Unit, IoError> write_all(ByteSink& sink, const uint8_t* data, size_t n, size_t* written);

// A path as a C string, or nul_in_path() if it holds a NUL byte.
Result<std::string, IoError> to_c_path(std::string_view path);

// The st_mode of `path` (stat(2), following symbolic links).
Result<uint32_t, IoError> stat_mode(std::string_view path);

// Whether `path` names a regular file (following symbolic links). Any
// failure to get its status (missing, not searchable, a NUL in the path)
// counts as "not a regular file".
bool is_regular_file(std::string_view path);

// The absolute path with symbolic links resolved (realpath(3)).
Result<std::string, IoError> canonical_path(std::string_view path);

// Creates `path` and every missing ancestor, each with mode 0777 less the
// umask. An empty path, or a directory that exists already (also one made by
// someone else meanwhile), counts as created. Reaching a path with no parent
// fails with create_tree_failed().
Result<Unit, IoError> create_dir_all(std::string_view path);

// The files under the directory `root` whose names hold `needle`, as their
// paths relative to `root` (components joined by '/'), in no set order,
// listed on up to `threads` threads a level of the tree at a time, each
// thread taking at least `dirs_per_thread` directories of a level (listing
// one costs about what starting a thread does). As
// os.walk: a symbolic link to a directory is not entered, and any other
// entry, a link to a file or a dangling link too, is a file. A directory
// that cannot be listed, or an entry whose type cannot be told, fails the
// whole search; `failed_path` then names it. `dirs`, when given, gets the
// relative path of every directory listed ("" for the root itself).
Result<std::vector<std::string>, IoError> find_files(const std::string& root, std::string_view needle,
                                                     unsigned threads, std::string* failed_path,
                                                     std::vector<std::string>* dirs = nullptr,
                                                     size_t dirs_per_thread = 8);

}  // namespace plotwick
