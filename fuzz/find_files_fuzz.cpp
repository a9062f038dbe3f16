// Fuzzes the directory listing (find_files) over trees the input builds in
// a scratch directory: directories, files, symbolic links to directories,
// to files and to nothing, under names of any bytes but '/' and NUL.
//
// Input: a list of operations, each a byte (its value % 6: make a
// directory, make a file, link to a directory, link to a file, a dangling
// link, go into a directory made before) and, but for the last, a name:
// [length 1-4][bytes]. The listing, on one to three threads and with the
// root as given and with a '/' after it, must be exactly what
// std::filesystem's recursive walk (which enters no linked directory)
// finds: every entry that is not a directory, links followed, whose name
// holds "tf"; and the directories it lists are the walk's.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/io.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "find_files_fuzz: %s\n", what);
  std::abort();
}

// A scratch directory for the whole run, removed at exit.
const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "find_files_fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("no scratch directory");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return fs::path(pattern);
  }();
  return dir;
}

struct Walk {
  std::vector<std::string> files;
  std::vector<std::string> dirs;  // "" for the root
};

Walk reference(const fs::path& root) {
  Walk out;
  out.dirs.push_back("");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (it->is_directory(ec)) {  // a link to a directory: neither walked nor listed as a file
      if (!it->is_symlink(ec)) out.dirs.push_back(it->path().lexically_relative(root).string());
      continue;
    }
    const std::string name = it->path().filename().string();
    if (name.find("tf") != std::string::npos) out.files.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(out.files.begin(), out.files.end());
  std::sort(out.dirs.begin(), out.dirs.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = scratch() / "tree";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directory(root);
  std::vector<fs::path> dirs{root}, files;
  fs::path here = root;
  size_t at = 0;
  for (int ops = 0; at < size && ops < 48; ++ops) {
    const uint8_t op = data[at++] % 6;
    if (op == 5) {
      if (at < size) here = dirs[data[at++] % dirs.size()];
      continue;
    }
    if (at >= size) break;
    const size_t len = 1 + data[at++] % 4;
    std::string name;
    for (; name.size() < len && at < size; ++at) {
      const char c = static_cast<char>(data[at]);
      if (c != '/' && c != '\0') name.push_back(c);
    }
    if (name.empty() || name == "." || name == "..") continue;
    const fs::path p = here / name;
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) continue;
    switch (op) {
      case 0:
        if (fs::create_directory(p, ec)) dirs.push_back(p);
        break;
      case 1:
        std::ofstream(p).put('x');
        files.push_back(p);
        break;
      case 2: fs::create_directory_symlink(dirs[name.size() % dirs.size()], p, ec); break;
      case 3:
        if (!files.empty()) fs::create_symlink(files[name.size() % files.size()], p, ec);
        break;
      default: fs::create_symlink(root / "missing", p, ec);
    }
  }

  const Walk want = reference(root);
  for (const std::string& given : {root.string(), root.string() + "/"}) {
    for (unsigned threads = 1; threads <= 3; ++threads) {
      std::string failed;
      std::vector<std::string> listed_dirs;
      auto got = plotwick::find_files(given, "tf", threads, &failed, &listed_dirs, /*dirs_per_thread=*/1);
      if (!got) fail("a readable tree failed to list");
      std::vector<std::string> list = std::move(got).value();
      std::sort(list.begin(), list.end());
      if (list != want.files) fail("listing differs from std::filesystem's walk");
      std::sort(listed_dirs.begin(), listed_dirs.end());
      if (listed_dirs != want.dirs) fail("the directories listed differ from std::filesystem's walk");
    }
  }
  return 0;
}
