/*
 * Backs byte sinks and sources with POSIX descriptors or memory, and provides the path,
 * directory-creation and tree-search helpers around them. Paths pass through to_c_path() before
 * reaching the system, and failures come back as IoError values built from errno. Writers go
 * through write_all(), which turns the partial progress of write_some() into all-or-error.
 * find_files() walks a tree breadth first: list_dir() fills one Listing per directory, possibly on
 * several threads, and the merged subdirectories become the next level.
 */
#include "core/io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/parallel.h"

namespace plotwick {

File& File::operator=(File&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its stale number.
  // Releasing `other` leaves it at -1, so just one File closes the descriptor.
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
  // System calls stop at the first NUL, so "a\0b" would silently act on "a". The copy also
  // supplies the terminator a string_view need not have.
  if (path.find('\0') != std::string_view::npos) return IoError::nul_in_path();
  return std::string(path);
}

Result<uint32_t, IoError> stat_mode(std::string_view path) {
  auto c_path = to_c_path(path);
  if (!c_path) return c_path.error();
  struct stat st;
  if (::stat(c_path.value().c_str(), &st) != 0) return IoError::os(errno);
  return static_cast<uint32_t>(st.st_mode);
}

Result<uint64_t, IoError> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return IoError::os(errno);
  return static_cast<uint64_t>(st.st_size);
}

Result<Unit, IoError> File::seek(uint64_t offset) {
  // A larger offset would not fit the signed off_t and could turn negative in the cast, so it is
  // refused before lseek.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return IoError::os(EINVAL);
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return IoError::os(errno);
  return Unit{};
}

Result<size_t, IoError> MemorySink::write_some(const uint8_t* data, size_t n) {
  out_->append(reinterpret_cast<const char*>(data), n);
  return n;
}

Result<Unit, IoError> MemorySink::truncate_to(uint64_t size) {
  // Only ever shortens: a size at or past the end leaves the string alone. Later appends continue
  // from the new end.
  if (size < out_->size()) out_->resize(size);
  return Unit{};
}

Result<size_t, IoError> MemorySource::read_some(uint8_t* out, size_t n) {
  // pos_ never passes size_, so the subtraction cannot wrap. With 10 bytes and pos_ at 8, a
  // request for 4 takes 2, and the next call returns 0, meaning the end.
  size_t take = std::min(n, size_ - pos_);
  if (take > 0) std::memcpy(out, data_ + pos_, take);
  pos_ += take;
  return take;
}

bool is_regular_file(std::string_view path) {
  auto mode = stat_mode(path);
  return mode && S_ISREG(mode.value());
}

Result<std::string, IoError> canonical_path(std::string_view path) {
  auto c_path = to_c_path(path);
  if (!c_path) return c_path.error();
  // Given a null buffer, realpath allocates the result with malloc, hence the copy into a string
  // and the free below.
  char* resolved = ::realpath(c_path.value().c_str(), nullptr);
  if (resolved == nullptr) return IoError::os(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}


// The path without its last component ("a/b/" -> "a", "a" -> "", "/a" -> "/"),
// or nullopt for the root and the empty path, which have none.
static std::optional<std::string_view> parent_of(std::string_view path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return std::nullopt;  // "" or only slashes
  size_t slash = path.find_last_of('/', end);
  if (slash == std::string_view::npos) return std::string_view();
  // Skips a run of slashes before the last component: for "a//b", slash is 2 and parent_end is 0,
  // giving "a".
  size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string_view::npos) return path.substr(0, 1);  // the root
  return path.substr(0, parent_end + 1);
}

// One mkdir(2); a directory already there counts as made.
static Result<Unit, IoError> make_dir(const std::string& c_path) {
  if (::mkdir(c_path.c_str(), 0777) == 0) return Unit{};
  // Saved before stat_mode(), whose own stat call may overwrite errno. The caller needs mkdir's
  // error to tell a missing parent from other failures.
  int err = errno;
  auto mode = stat_mode(c_path);
  if (mode && S_ISDIR(mode.value())) return Unit{};
  return IoError::os(err);
}

Result<Unit, IoError> create_dir_all(std::string_view path) {
  if (path.empty()) return Unit{};
  auto c_path = to_c_path(path);
  if (!c_path) return c_path.error();
  auto made = make_dir(c_path.value());
  // Tries the full path first, so the usual case costs one mkdir. Only NotFound suggests a missing
  // ancestor; any other error is final.
  if (made || made.error().kind() != IoKind::NotFound) return made;
  auto parent = parent_of(path);
  if (!parent) return IoError::create_tree_failed();
  auto parent_made = create_dir_all(*parent);
  if (!parent_made) return parent_made;
  // Second attempt, now that the parent exists. For "a/b" with neither present: mkdir "a/b" fails,
  // the recursion makes "a", then this makes "a/b".
  return make_dir(c_path.value());
}

static Result<File, IoError> open_path(std::string_view path, int flags, mode_t mode) {
  auto c_path = to_c_path(path);
  if (!c_path) return c_path.error();
  for (;;) {
    int fd = ::open(c_path.value().c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return File(fd);
    // A signal can interrupt open before it yields a descriptor; the call is then simply repeated.
    // `mode` matters only when the flags include O_CREAT.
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
  // ftruncate leaves the file offset where it was, so without this seek the next write would land
  // past the new end and leave a gap of zeros.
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
  // For n = 10, a call accepting 4, an interrupted one and a call accepting 6 move `done` from 0
  // to 4, 4 and 10. With n = 0 the sink is not called.
  while (done < n) {
    auto r = sink.write_some(data + done, n - done);
    if (!r) {
      if (r.error().kind() == IoKind::Interrupted) continue;
      *written = done;
      return r.error();
    }
    // Accepting nothing is an error here, since retrying could loop forever.
    if (r.value() == 0) {
      *written = done;
      return IoError::write_zero();
    }
    done += r.value();
  }
  *written = done;
  return Unit{};
}

namespace {

// What listing one directory found: the matching files and the
// subdirectories to list next (paths relative to the root), or the error.
struct Listing {
  std::vector<std::string> found, dirs;
  std::optional<IoError> error;
  std::string failed_path;
};

// Whether the entry `name` of the open directory `dir` is a directory and
// whether it is a symbolic link, as os.DirEntry's is_dir() and
// is_symlink() tell: from the entry's type where the file system gives it,
// else from lstat and stat; a dangling link is no directory.
Result<std::pair<bool, bool>, IoError> entry_kind(DIR* dir, const dirent* e) {
  struct stat st;
  bool link = e->d_type == DT_LNK;
  bool is_dir = e->d_type == DT_DIR;
  if (e->d_type == DT_UNKNOWN) {
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return IoError::os(errno);
    link = S_ISLNK(st.st_mode);
    is_dir = S_ISDIR(st.st_mode);
  }
  if (link) {
    // Follows the link this time, to learn what it points at. ENOENT means a dangling link and
    // leaves is_dir false; other errors, such as a loop of links, fail the entry.
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0) {
      is_dir = S_ISDIR(st.st_mode);
    } else if (errno != ENOENT) {
      return IoError::os(errno);
    }
  }
  return std::pair<bool, bool>{is_dir, link};
}

// `dir` and `name` joined as os.path.join joins them.
std::string joined(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Lists a single directory without recursing, writing only to `out`, so calls with distinct
// Listings can run side by side. On an error it stops at once, with `error` and `failed_path` set.
void list_dir(const std::string& root, const std::string& rel, std::string_view needle, Listing* out) {
  const std::string path = rel.empty() ? root : joined(root, rel);
  auto fail = [&](int code, std::string where) {
    out->error = IoError::os(code);
    out->failed_path = std::move(where);
  };
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(errno, path);
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart. It is
    // cleared each round because calls made in the loop body may have set it.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) fail(errno, path);
      return;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    std::string entry = rel.empty() ? std::string(name) : rel + '/' + std::string(name);
    auto kind = entry_kind(dir, e);
    if (!kind) {
      out->error = kind.error();
      out->failed_path = joined(path, name);
      return;
    }
    const auto [is_dir, link] = kind.value();
    if (is_dir) {
      // A link to a directory is dropped altogether, neither entered nor reported as a file, which
      // also keeps link cycles from trapping the search.
      if (!link) out->dirs.push_back(std::move(entry));
    } else if (name.find(needle) != std::string_view::npos) {
      out->found.push_back(std::move(entry));
    }
  }
}

}  // namespace

Result<std::vector<std::string>, IoError> find_files(const std::string& root, std::string_view needle,
                                                     unsigned threads, std::string* failed_path,
                                                     std::vector<std::string>* dirs, size_t dirs_per_thread) {
  if (auto c_root = to_c_path(root); !c_root) {
    *failed_path = root;
    return c_root.error();
  }
  std::vector<std::string> found;
  // The empty relative path stands for the root itself, so the first level holds one directory.
  std::vector<std::string> level{std::string()};
  while (!level.empty()) {
    std::vector<Listing> listed(level.size());
    // With 20 directories, 8 per thread and 4 threads allowed, 20 / 8 gives 2 threads; 5
    // directories give 0, raised to 1. The inner max avoids dividing by zero.
    const auto useful = static_cast<unsigned>(
        std::min<size_t>(threads, std::max<size_t>(1, level.size() / std::max<size_t>(1, dirs_per_thread))));
    // Each task writes only its own slot of `listed`, sized beforehand, so no lock is needed.
    parallel_for(level.size(), useful, [&](size_t i) { list_dir(root, level[i], needle, &listed[i]); });
    std::vector<std::string> next;
    for (Listing& l : listed) {
      // Slots are checked in level order, so with several failures the earliest directory in the
      // level is reported, whichever thread failed first.
      if (l.error) {
        *failed_path = std::move(l.failed_path);
        return *l.error;
      }
      std::move(l.found.begin(), l.found.end(), std::back_inserter(found));
      std::move(l.dirs.begin(), l.dirs.end(), std::back_inserter(next));
    }
    // Comes after the error check, so on failure `dirs` holds the completed levels but not the
    // failing one. It must precede the next line, which replaces `level`.
    if (dirs != nullptr) dirs->insert(dirs->end(), level.begin(), level.end());
    level = std::move(next);
  }
  return found;
}

}  // namespace plotwick
