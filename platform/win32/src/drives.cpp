// The drive map, the drive queries and raw drive handles over libcdio.
#include "win32/drives.h"

#include "internal.h"
#include "win32/strings.h"

#include <cdio/cdio.h>
#include <cdio/logging.h>
#include <cdio/mmc_ll_cmds.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <fstream>
#include <limits.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace win32::detail;
using win32::DriveInfo;

namespace {

std::string read_small(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ends_with_ci(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
  return true;
}

// The volume identifier of an ISO 9660 image (primary volume descriptor at sector 16).
bool iso_volume_id(const std::string& path, std::string* label) {
  std::ifstream in(path, std::ios::binary);
  char pvd[2048];
  if (!in.seekg(16 * 2048) || !in.read(pvd, sizeof pvd)) return false;
  if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return false;
  std::string id(pvd + 40, 32);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\0')) id.pop_back();
  *label = id;
  return true;
}

// One map line: "X: TYPE PATH [LABEL]"; PATH may be in double quotes.
bool parse_map_line(const std::string& line, DriveInfo* d) {
  size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  };
  auto word = [&] {
    skip();
    std::string w;
    if (i < line.size() && line[i] == '"') {
      // Inside quotes \" is a quote and \\ a backslash; any other backslash stands for itself, as
      // in lines written before quotes could be escaped.
      for (size_t j = i + 1; j < line.size(); ++j) {
        if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\')) {
          w += line[++j];
        } else if (line[j] == '"') {
          i = j + 1;
          return w;
        } else {
          w += line[j];
        }
      }
      return std::string();
    }
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) w += line[i++];
    return w;
  };
  std::string letter = word();
  if (letter.size() != 2 || letter[1] != ':' || !std::isalpha(static_cast<unsigned char>(letter[0])))
    return false;
  d->letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
  std::string type = word();
  if (type == "optical")
    d->type = DRIVE_CDROM;
  else if (type == "removable")
    d->type = DRIVE_REMOVABLE;
  else if (type == "fixed")
    d->type = DRIVE_FIXED;
  else
    return false;
  std::string path = word();
  if (path.empty()) return false;
  if (path != "-") {
    d->source = path;
    if (is_dir(path)) d->root = path;
  }
  skip();
  std::string label = line.substr(i);
  while (!label.empty() && std::isspace(static_cast<unsigned char>(label.back()))) label.pop_back();
  if (!d->source.empty()) {
    if (!label.empty()) {
      d->label = label;
      d->has_label = true;
    } else if (ends_with_ci(d->source, ".cue")) {
      // What the system names an audio disc.
      d->label = "Audio CD";
      d->has_label = true;
    } else if (d->root.empty()) {
      d->has_label = iso_volume_id(d->source, &d->label);
    } else {
      d->has_label = true;  // a folder without a name: an empty label
    }
  }
  return true;
}

std::vector<DriveInfo> map_from_file(const char* file) {
  std::vector<DriveInfo> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    DriveInfo d;
    if (!parse_map_line(line, &d)) continue;
    // The first line of a letter counts.
    if (std::any_of(out.begin(), out.end(), [&](const DriveInfo& e) { return e.letter == d.letter; }))
      continue;
    out.push_back(std::move(d));
  }
  std::sort(out.begin(), out.end(),
            [](const DriveInfo& a, const DriveInfo& b) { return a.letter < b.letter; });
  return out;
}

// /proc/mounts escapes spaces and the like as octal.
std::string unescape_mount(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// udev's by-label names escape bytes as \xNN.
std::string unescape_label(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The optical and removable block devices of this machine, lettered from D.
std::vector<DriveInfo> map_from_system() {
  std::vector<std::string> names;
  if (DIR* dir = opendir("/sys/block")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, std::string>> mounts;  // device, mount point
  {
    std::ifstream in("/proc/mounts");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string dev, at;
      if (ls >> dev >> at) mounts.emplace_back(unescape_mount(dev), unescape_mount(at));
    }
  }
  std::vector<std::pair<std::string, std::string>> labels;  // device, label
  if (DIR* dir = opendir("/dev/disk/by-label")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      char target[PATH_MAX];
      std::string link = std::string("/dev/disk/by-label/") + e->d_name;
      if (realpath(link.c_str(), target)) labels.emplace_back(target, unescape_label(e->d_name));
    }
    closedir(dir);
  }
  std::vector<DriveInfo> out;
  char letter = 'D';
  for (const std::string& n : names) {
    if (letter > 'Z') break;
    const std::string sys = "/sys/block/" + n;
    bool optical = read_small(sys + "/device/type") == "5";
    bool removable = read_small(sys + "/removable") == "1";
    if (!optical && !removable) continue;
    DriveInfo d;
    d.letter = letter++;
    d.type = optical ? DRIVE_CDROM : DRIVE_REMOVABLE;
    const std::string node = "/dev/" + n;
    // A removable disk is usually mounted through its first partition.
    for (const auto& [dev, at] : mounts)
      if (dev == node || (dev.rfind(node, 0) == 0 && dev.size() > node.size() &&
                          std::isdigit(static_cast<unsigned char>(dev.back())))) {
        d.root = at;
        // A mounted volume without a name has an empty label.
        d.has_label = true;
        for (const auto& [ldev, label] : labels)
          if (ldev == dev) d.label = label;
        break;
      }
    // An optical drive is read through its node even when nothing is mounted (audio discs).
    if (optical || !d.root.empty()) d.source = optical ? node : d.root;
    out.push_back(std::move(d));
  }
  return out;
}

char letter_of_root(std::string_view root) {
  if (root.size() < 2 || root[1] != ':' || !std::isalpha(static_cast<unsigned char>(root[0]))) return 0;
  if (root.size() > 2 && root[2] != '\\' && root[2] != '/') return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
}

// ---- raw drive handles ----

struct DriveHandle : KObject {
  DriveInfo info;
  std::mutex mu;
  CdIo_t* cdio = nullptr;
  bool device = false;  // a real drive (its tray is locked through MMC)
  bool locked = false;
  DriveHandle() : KObject(Kind::Drive) {}
  ~DriveHandle() override {
    if (cdio) {
      if (locked && device) mmc_prevent_allow_medium_removal(cdio, false, false, 0);
      cdio_destroy(cdio);
    }
  }
};

// ---- cue sheets ----

// The files a cue sheet's FILE lines name, as written (quoted or not).
std::vector<std::string> cue_files(const std::string& cue) {
  std::vector<std::string> files;
  std::ifstream in(cue);
  std::string line;
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.compare(i, 5, "FILE ") != 0) continue;
    i = line.find_first_not_of(" \t", i + 5);
    if (i == std::string::npos) continue;
    std::string name;
    if (line[i] == '"') {
      const size_t end = line.find('"', i + 1);
      if (end == std::string::npos) continue;
      name = line.substr(i + 1, end - i - 1);
    } else {
      const size_t end = line.find_first_of(" \t", i);
      name = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    files.push_back(name);
  }
  return files;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".")
         : slash == 0               ? std::string("/")
                                    : path.substr(0, slash);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The private copies of sheets made for libcdio, in a folder of this process removed at exit.
struct CueViews {
  std::mutex mu;
  std::string folder;
  std::vector<std::pair<std::string, std::string>> made;  // sheet, copy
  int next = 0;
  ~CueViews() {
    if (folder.empty()) return;
    for (const auto& [sheet, copy] : made) {
      unlink(copy.c_str());
      unlink((copy.substr(0, copy.size() - 3) + "bin").c_str());
    }
    rmdir(folder.c_str());
  }
};

CueViews& cue_views() {
  static CueViews views;
  return views;
}

// Opens the disc of the drive for libcdio; false with the error set (the drive is empty, or its
// contents have no table of contents).
bool open_disc(DriveHandle* h) {
  if (h->cdio) return true;
  const std::string& src = h->info.source;
  if (src.empty()) {
    SetLastError(ERROR_NOT_READY);
    return false;
  }
  // libcdio reports unreadable discs on stderr by itself; the caller gets the error code.
  cdio_loglevel_default = CDIO_LOG_ERROR;
  struct stat st;
  if (stat(src.c_str(), &st) != 0) {
    SetLastError(ERROR_NOT_READY);
    return false;
  }
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
    h->cdio = cdio_open(src.c_str(), DRIVER_DEVICE);
    h->device = h->cdio != nullptr;
  } else if (ends_with_ci(src, ".cue")) {
    const std::string sheet = win32::cue_sheet_for_libcdio(src, nullptr);
    if (!sheet.empty()) h->cdio = cdio_open_cue(sheet.c_str());
  }
  if (!h->cdio) {
    SetLastError(ERROR_NOT_READY);
    return false;
  }
  return true;
}

void put_address(TRACK_DATA* t, long lsn) {
  long lba = lsn + 150;
  if (lba < 0) lba = 0;
  t->Address[0] = 0;
  t->Address[1] = static_cast<UCHAR>(std::min<long>(lba / (75 * 60), 255));
  t->Address[2] = static_cast<UCHAR>((lba / 75) % 60);
  t->Address[3] = static_cast<UCHAR>(lba % 75);
}

BOOL read_toc(DriveHandle* h, CDROM_TOC* toc, DWORD* returned) {
  std::memset(toc, 0, sizeof *toc);
  struct Track {
    int number;
    bool data;
    long lsn;
  };
  std::vector<Track> tracks;
  long leadout = 0;
  struct stat st;
  if (!h->info.source.empty() && stat(h->info.source.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      !ends_with_ci(h->info.source, ".cue")) {
    // An ISO image is one data track.
    tracks.push_back({1, true, 0});
    leadout = static_cast<long>(st.st_size / 2048);
  } else {
    if (!h->info.root.empty() && h->info.source == h->info.root) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
    if (!open_disc(h)) return FALSE;
    track_t first = cdio_get_first_track_num(h->cdio);
    track_t count = cdio_get_num_tracks(h->cdio);
    if (first == CDIO_INVALID_TRACK || count == CDIO_INVALID_TRACK || count == 0) {
      SetLastError(ERROR_NOT_READY);
      return FALSE;
    }
    for (int i = 0; i < count && i < MAXIMUM_NUMBER_TRACKS - 1; ++i) {
      auto t = static_cast<track_t>(first + i);
      tracks.push_back({t, cdio_get_track_format(h->cdio, t) != TRACK_FORMAT_AUDIO,
                        static_cast<long>(cdio_get_track_lsn(h->cdio, t))});
    }
    leadout = cdio_get_track_lsn(h->cdio, CDIO_CDROM_LEADOUT_TRACK);
  }
  size_t n = tracks.size();
  for (size_t i = 0; i < n; ++i) {
    TRACK_DATA& e = toc->TrackData[i];
    e.Adr = 1;
    e.Control = tracks[i].data ? 4 : 0;
    e.TrackNumber = static_cast<UCHAR>(tracks[i].number);
    put_address(&e, tracks[i].lsn);
  }
  TRACK_DATA& lo = toc->TrackData[n];
  lo.Adr = 1;
  lo.Control = tracks.back().data ? 4 : 0;
  lo.TrackNumber = 0xAA;
  put_address(&lo, leadout);
  toc->FirstTrack = static_cast<UCHAR>(tracks.front().number);
  toc->LastTrack = static_cast<UCHAR>(tracks.back().number);
  size_t length = 2 + (n + 1) * sizeof(TRACK_DATA);
  toc->Length[0] = static_cast<UCHAR>(length >> 8);
  toc->Length[1] = static_cast<UCHAR>(length & 0xFF);
  if (returned) *returned = static_cast<DWORD>(length + 2);
  return TRUE;
}

BOOL media_removal(DriveHandle* h, bool prevent) {
  if (!h->info.source.empty() && open_disc(h) && h->device) {
    if (mmc_prevent_allow_medium_removal(h->cdio, false, prevent, 0) != DRIVER_OP_SUCCESS) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
  }
  // Images and folders have no tray: the lock is only remembered.
  h->locked = prevent;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

bool is_device_node(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
}

BOOL eject_media(DriveHandle* h) {
  if (is_device_node(h->info.source)) {
    // The disc handle would keep the tray locked.
    if (h->cdio) {
      if (h->locked) mmc_prevent_allow_medium_removal(h->cdio, false, false, 0);
      cdio_destroy(h->cdio);
      h->cdio = nullptr;
      h->locked = false;
    }
    const int fd = open(h->info.source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const bool ok = fd >= 0 && ioctl(fd, CDROMEJECT) == 0;
    if (fd >= 0) close(fd);
    if (!ok) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL check_medium(DriveHandle* h) {
  bool present = false;
  if (is_device_node(h->info.source)) {
    const int fd = open(h->info.source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    present = fd >= 0 && ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) == CDS_DISC_OK;
    if (fd >= 0) close(fd);
  } else {
    // The map as it stands now: a path put in place (or taken away) while the handle is open counts.
    DriveInfo now;
    struct stat st;
    present =
        win32::find_drive(h->info.letter, &now) && !now.source.empty() && stat(now.source.c_str(), &st) == 0;
  }
  SetLastError(present ? ERROR_SUCCESS : ERROR_NOT_READY);
  return present ? TRUE : FALSE;
}

// True when the device node holds a disc with an audio track (asked only for the volume name,
// so that listing drives does not wait for discs to spin up).
bool holds_audio(const std::string& node) {
  struct stat st;
  if (stat(node.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) return false;
  cdio_loglevel_default = CDIO_LOG_ERROR;
  CdIo_t* cdio = cdio_open(node.c_str(), DRIVER_DEVICE);
  if (!cdio) return false;
  bool audio = false;
  const track_t first = cdio_get_first_track_num(cdio), count = cdio_get_num_tracks(cdio);
  if (first != CDIO_INVALID_TRACK && count != CDIO_INVALID_TRACK)
    for (int i = 0; i < count && !audio; ++i)
      audio = cdio_get_track_format(cdio, static_cast<track_t>(first + i)) == TRACK_FORMAT_AUDIO;
  cdio_destroy(cdio);
  return audio;
}

template <class C>
DWORD copy_text(const std::string& utf8, C* buf, DWORD n);
template <>
DWORD copy_text<char>(const std::string& s, char* buf, DWORD n) {
  return copy_out_or_need(s, buf, n);
}
template <>
DWORD copy_text<char16_t>(const std::string& s, char16_t* buf, DWORD n) {
  return copy_out_or_need(win32::utf8_to_utf16(s), buf, n);
}

template <class C>
BOOL volume_information(std::string_view root, C* name, DWORD name_size, LPDWORD serial,
                        LPDWORD max_component, LPDWORD flags, C* fs_name, DWORD fs_size) {
  char letter = letter_of_root(root);
  DriveInfo d;
  if (!letter || !win32::find_drive(letter, &d)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // An unmounted disc in a real drive may still be an audio disc, which the system names.
  if (!d.has_label && d.root.empty() && !d.source.empty() && holds_audio(d.source)) {
    d.label = "Audio CD";
    d.has_label = true;
  }
  if (d.source.empty() || !d.has_label) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  if (name && name_size) {
    if (copy_text<C>(d.label, name, name_size) >= name_size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
  }
  if (serial) {
    // Stable for the same contents.
    DWORD h = 2166136261u;
    for (char c : d.source + d.label) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    *serial = h;
  }
  if (max_component) *max_component = 255;
  if (flags) *flags = d.type == DRIVE_CDROM ? 0x00080000u /*FILE_READ_ONLY_VOLUME*/ : 0;
  if (fs_name && fs_size) {
    std::string fs = d.type == DRIVE_CDROM ? "CDFS" : "FAT32";
    if (copy_text<C>(fs, fs_name, fs_size) >= fs_size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

namespace win32 {

std::vector<DriveInfo> drive_list() {
  const char* file = std::getenv("SUITE_DRIVE_MAP");
  if (file && *file) return map_from_file(file);
  return map_from_system();
}

bool find_drive(char letter, DriveInfo* info) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (DriveInfo& d : drive_list())
    if (d.letter == letter) {
      if (info) *info = std::move(d);
      return true;
    }
  return false;
}

std::string drive_map_path(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string cue_sheet_for_libcdio(const std::string& cue, std::string* error) {
  const std::vector<std::string> files = cue_files(cue);
  // libcdio reads several files as one; such sheets are left to it as they are.
  if (files.size() != 1) return cue;
  const std::string bin = files[0].empty() || files[0][0] == '/' ? files[0] : folder_of(cue) + "/" + files[0];
  struct stat st;
  if (stat(bin.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = "its FILE line names '" + files[0] + "', which is not a file beside it";
    return {};
  }
  // libcdio takes the data from the sheet's name with "bin" for "cue".
  if (same_file(cue.substr(0, cue.size() - 3) + "bin", bin)) return cue;
  char real[PATH_MAX];
  if (!realpath(bin.c_str(), real)) {
    if (error) *error = "its FILE '" + files[0] + "' cannot be resolved";
    return {};
  }
  CueViews& views = cue_views();
  std::lock_guard lock(views.mu);
  for (const auto& [sheet, copy] : views.made)
    if (sheet == cue) unlink(copy.c_str()), unlink((copy.substr(0, copy.size() - 3) + "bin").c_str());
  std::erase_if(views.made, [&](const auto& m) { return m.first == cue; });
  if (views.folder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/suite-cue-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      if (error) *error = std::string("cannot make a private folder: ") + std::strerror(errno);
      return {};
    }
    views.folder = pattern;
  }
  // A copy of the sheet naming "<n>.bin", beside a link to the sheet's own file.
  const std::string base = views.folder + "/" + std::to_string(++views.next);
  std::ifstream in(cue);
  std::ofstream out(base + ".cue");
  std::string line;
  while (std::getline(in, line)) {
    const size_t i = line.find_first_not_of(" \t");
    if (i != std::string::npos && line.compare(i, 5, "FILE ") == 0) {
      // The file type after the name stays.
      const size_t quote = line.find('"', i + 5);
      size_t after = quote != std::string::npos ? line.find('"', quote + 1) : std::string::npos;
      after = after != std::string::npos ? after + 1
                                         : line.find_first_of(" \t", line.find_first_not_of(" \t", i + 5));
      line = line.substr(0, i) + "FILE \"" + std::to_string(views.next) + ".bin\"" +
             (after == std::string::npos ? std::string(" BINARY") : line.substr(after));
    }
    out << line << "\n";
  }
  out.close();
  if (!out || symlink(real, (base + ".bin").c_str()) != 0) {
    if (error) *error = std::string("cannot make a private copy of the sheet: ") + std::strerror(errno);
    unlink((base + ".cue").c_str());
    return {};
  }
  views.made.emplace_back(cue, base + ".cue");
  return base + ".cue";
}

char drive_letter_of(std::string_view path) {
  if (path.size() >= 4 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') &&
      path[2] == '.' && (path[3] == '\\' || path[3] == '/'))
    path.remove_prefix(4);
  return letter_of_root(path);
}

}  // namespace win32

namespace win32::detail {

HANDLE open_drive_handle(std::string_view name, bool* is_drive) {
  *is_drive = false;
  if (name.size() != 6 || (name[0] != '\\' && name[0] != '/') || (name[1] != '\\' && name[1] != '/') ||
      name[2] != '.' || (name[3] != '\\' && name[3] != '/'))
    return nullptr;
  char letter = letter_of_root(name.substr(4));
  if (!letter) return nullptr;
  *is_drive = true;
  auto* h = new DriveHandle();
  if (!find_drive(letter, &h->info)) {
    delete h;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return handle_of(h);
}

}  // namespace win32::detail

DWORD WINAPI GetLogicalDrives() {
  DWORD mask = 0;
  for (const DriveInfo& d : win32::drive_list()) mask |= 1u << (d.letter - 'A');
  return mask;
}

UINT WINAPI GetDriveTypeA(LPCSTR root) {
  if (!root) return DRIVE_FIXED;  // the current folder's drive
  char letter = letter_of_root(root);
  DriveInfo d;
  if (!letter || !win32::find_drive(letter, &d)) return DRIVE_NO_ROOT_DIR;
  return d.type;
}

UINT WINAPI GetDriveTypeW(LPCWSTR root) {
  if (!root) return DRIVE_FIXED;
  return GetDriveTypeA(win32::utf16_to_utf8(root).c_str());
}

BOOL WINAPI GetVolumeInformationA(LPCSTR root, LPSTR name, DWORD name_size, LPDWORD serial,
                                  LPDWORD max_component, LPDWORD flags, LPSTR fs_name, DWORD fs_size) {
  return volume_information<char>(root ? root : "", name, name_size, serial, max_component, flags, fs_name,
                                  fs_size);
}

BOOL WINAPI GetVolumeInformationW(LPCWSTR root, LPWSTR name, DWORD name_size, LPDWORD serial,
                                  LPDWORD max_component, LPDWORD flags, LPWSTR fs_name, DWORD fs_size) {
  std::string r = root ? win32::utf16_to_utf8(root) : std::string();
  return volume_information<char16_t>(r, name, name_size, serial, max_component, flags, fs_name, fs_size);
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                            LPDWORD returned, LPOVERLAPPED) {
  if (returned) *returned = 0;
  auto* h = object_as<DriveHandle>(device, Kind::Drive);
  if (!h) return FALSE;
  std::lock_guard lock(h->mu);
  switch (code) {
    case IOCTL_STORAGE_MEDIA_REMOVAL:
      if (!in || in_size < sizeof(PREVENT_MEDIA_REMOVAL)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      return media_removal(h, static_cast<const PREVENT_MEDIA_REMOVAL*>(in)->PreventMediaRemoval != 0);
    case IOCTL_STORAGE_EJECT_MEDIA:
      return eject_media(h);
    case IOCTL_STORAGE_CHECK_VERIFY2:
      return check_medium(h);
    case IOCTL_CDROM_READ_TOC:
      if (!out || out_size < sizeof(CDROM_TOC)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      return read_toc(h, static_cast<CDROM_TOC*>(out), returned);
    default:
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
  }
}
