#include "core/io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace plotwick {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);  // nothing is written on close; errors are moot
}

Result<std::string, IoError> to_c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return IoError::nul_in_path();
  return std::string(path);
}

static Result<File, IoError> open_path(std::string_view path, int flags, mode_t mode) {
  auto c_path = to_c_path(path);
  if (!c_path) return c_path.error();
  for (;;) {
    int fd = ::open(c_path.value().c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return File(fd);
    if (errno != EINTR) return IoError::os(errno);
  }
}

Result<File, IoError> File::open_read(std::string_view path) { return open_path(path, O_RDONLY, 0); }

Result<File, IoError> File::create_exclusive(std::string_view path) {
  return open_path(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
}

Result<size_t, IoError> FileSink::write_some(const uint8_t* data, size_t n) {
  ssize_t r = ::write(file_.fd(), data, n);
  if (r < 0) return IoError::os(errno);
  return static_cast<size_t>(r);
}

Result<Unit, IoError> FileSink::truncate_to(uint64_t size) {
  if (::ftruncate(file_.fd(), static_cast<off_t>(size)) != 0) return IoError::os(errno);
  if (::lseek(file_.fd(), static_cast<off_t>(size), SEEK_SET) < 0) return IoError::os(errno);
  return Unit{};
}

Result<size_t, IoError> FileSource::read_some(uint8_t* data, size_t n) {
  ssize_t r = ::read(file_.fd(), data, n);
  if (r < 0) return IoError::os(errno);
  return static_cast<size_t>(r);
}

Result<Unit, IoError> write_all(ByteSink& sink, const uint8_t* data, size_t n, size_t* written) {
  size_t done = 0;
  while (done < n) {
    auto r = sink.write_some(data + done, n - done);
    if (!r) {
      if (r.error().kind() == IoKind::Interrupted) continue;
      *written = done;
      return r.error();
    }
    if (r.value() == 0) {
      *written = done;
      return IoError::write_zero();
    }
    done += r.value();
  }
  *written = done;
  return Unit{};
}

}  // namespace plotwick
