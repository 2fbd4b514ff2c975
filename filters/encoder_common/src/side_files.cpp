// The private folder of a filter's multi-pass side files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "encoder_streams.h"

namespace {

std::string TemporaryFolder() {
  for (const char* var : {"TEMP", "TMP", "TMPDIR"}) {
    const char* v = std::getenv(var);
    if (v && *v == '/' && std::strlen(v) <= 200) {
      std::string folder = v;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      return folder;
    }
  }
  return "/tmp";
}

}  // namespace

SideFileFolder::SideFileFolder(const char* prefix) : prefix_(prefix && *prefix ? prefix : "side") {}

SideFileFolder::~SideFileFolder() { Remove(); }

const std::string& SideFileFolder::Path() {
  if (!path_.empty()) return path_;
  std::string pattern = TemporaryFolder() + "/" + prefix_ + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp picks an unused name and makes the folder with mode 0700 in one step.
  if (::mkdtemp(buf.data())) path_ = buf.data();
  return path_;
}

void SideFileFolder::Remove() {
  if (path_.empty()) return;
  const int dfd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd >= 0) {
    if (DIR* d = ::fdopendir(dfd)) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          names.emplace_back(e->d_name);
      // unlinkat removes a link itself, never what it points to.
      for (const std::string& n : names) ::unlinkat(::dirfd(d), n.c_str(), 0);
      ::closedir(d);
    } else {
      ::close(dfd);
    }
  }
  ::rmdir(path_.c_str());
  path_.clear();
}
