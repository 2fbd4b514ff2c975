// The registry stored as one text file per hive, shared safely between processes.
//
// File format (UTF-8 text):
//   SUITE-REGISTRY 1
//   [Software\Maker\Program]          one line per key, depth first, the root as "[]"
//   "Name"=dword:0000002a             values of the key above, in the order they were created
//   "Text"=sz:"escaped UTF-8"         REG_SZ / REG_EXPAND_SZ holding one terminated string
//   "Blob"=hex(3):00ff10              every other value: type and the raw bytes
//   END
// In names and texts the bytes below 0x20, 0x7f and % " [ ] \ are written as %XX.
#include "win32/registry.h"

#include "internal.h"
#include "win32/known_folders.h"
#include "win32/strings.h"

#include <cerrno>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace win32::detail;

namespace {

// Must match the first line of a hive file exactly; parse refuses a file with a different one.
constexpr const char kHeader[] = "SUITE-REGISTRY 1";

// ---- In-memory tree ----
struct Value {
  // Keeps the spelling used when the value was created; comparisons go through lower. An empty
  // name is the key's default value.
  std::string name;
  DWORD type = REG_NONE;
  std::string data;  // raw bytes; strings are UTF-16
};

// Folds ASCII letters only and leaves the bytes of other UTF-8 characters alone, so "RUN" and
// "run" are one name while "Ä" and "ä" are two. The result does not depend on the locale, which
// matters because it orders the children map.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// A node of the tree. Children are held through unique_ptr, so a Key* stays valid while siblings
// are added; a Value* does not survive an insertion into or removal from values.
struct Key {
  std::string name;
  std::map<std::string, std::unique_ptr<Key>> children;  // by lower-case name
  std::vector<Value> values;

  Key* child(const std::string& n) const {
    auto it = children.find(lower(n));
    return it == children.end() ? nullptr : it->second.get();
  }
  // Returns the existing child or creates it. The spelling given at creation stays, even if a
  // later call uses different case.
  Key* add_child(const std::string& n) {
    auto& slot = children[lower(n)];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = n;
    }
    return slot.get();
  }
  // A linear search that keeps the values in creation order, the order in which write_key writes
  // them.
  Value* value(const std::string& n) {
    std::string l = lower(n);
    for (auto& v : values)
      if (lower(v.name) == l) return &v;
    return nullptr;
  }
};

using Path = std::vector<std::string>;

// Empty components are dropped, so leading, trailing and doubled backslashes do no harm: "\A\\B\"
// gives "A" and "B". An empty string gives an empty path, which stands for the root.
Path split_path(const std::string& s) {
  Path out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find('\\', pos);
    if (end == std::string::npos) end = s.size();
    if (end > pos) out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// An empty path returns the root itself. A missing component gives null, and the check at the top
// of the loop stops the walk there.
Key* find_key(Key* root, const Path& path) {
  Key* k = root;
  for (const auto& c : path) {
    if (!k) return nullptr;
    k = k->child(c);
  }
  return k;
}

// ---- Text form ----
std::string escape(const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned so that the shift yields an index from 0 to 15 for bytes above
  // 0x7f too.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '%' || c == '"' || c == '[' || c == ']' || c == '\\') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    // Both digits must lie inside the string: "%5" fails here, while "%5c" passes and gives 5 * 16
    // + 12 = 92, the backslash.
    if (i + 2 >= s.size()) return false;
    int a = hex_digit(s[i + 1]), b = hex_digit(s[i + 2]);
    if (a < 0 || b < 0) return false;
    *out += static_cast<char>(a * 16 + b);
    i += 2;
  }
  return true;
}

std::string to_hex(const std::string& bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// An empty string is valid and gives empty data; an odd number of digits cannot form whole bytes
// and fails.
bool from_hex(const std::string& s, std::string* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int a = hex_digit(s[i]), b = hex_digit(s[i + 1]);
    if (a < 0 || b < 0) return false;
    *out += static_cast<char>(a * 16 + b);
  }
  return true;
}

// The UTF-8 text of a terminated UTF-16 string that converts back exactly, if the data is one.
bool string_text(const std::string& data, std::string* text) {
  if (data.size() < 2 || data.size() % 2) return false;
  std::u16string w(data.size() / 2, u'\0');
  std::memcpy(w.data(), data.data(), data.size());
  if (w.back() != 0) return false;
  w.pop_back();
  if (w.find(u'\0') != std::u16string::npos) return false;
  *text = win32::utf16_to_utf8(w);
  return win32::utf8_to_utf16(*text) == w;
}

// Writes the key, then its values, then its children recursively. The path passed down is already
// escaped, so the backslashes in it are separators and nothing else.
void write_key(const Key& k, const std::string& path, std::string& out) {
  out += "[" + path + "]\n";
  for (const auto& v : k.values) {
    out += "\"" + escape(v.name) + "\"=";
    std::string text;
    uint64_t q = 0;
    // The readable number form is used only when the size fits the type. A REG_DWORD holding two
    // bytes falls through to the hex form, which keeps the type and the exact bytes.
    if (v.type == REG_DWORD && v.data.size() == 4) {
      uint32_t d;
      std::memcpy(&d, v.data.data(), 4);
      char buf[16];
      std::snprintf(buf, sizeof buf, "dword:%08x", d);
      out += buf;
    } else if (v.type == REG_QWORD && v.data.size() == 8) {
      std::memcpy(&q, v.data.data(), 8);
      char buf[32];
      std::snprintf(buf, sizeof buf, "qword:%016llx", static_cast<unsigned long long>(q));
      out += buf;
    } else if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && string_text(v.data, &text)) {
      // The terminator is not written; parse_value adds it again when it reads this form.
      out += (v.type == REG_SZ ? "sz:\"" : "expand_sz:\"") + escape(text) + "\"";
    } else {
      out += "hex(" + std::to_string(v.type) + "):" + to_hex(v.data);
    }
    out += "\n";
  }
  for (const auto& [_, child] : k.children)
    write_key(*child, path.empty() ? escape(child->name) : path + "\\" + escape(child->name), out);
}

std::string serialize(const Key& root) {
  std::string out = std::string(kHeader) + "\n";
  write_key(root, "", out);
  // The closing mark lets parse tell a complete file from one that was cut off at a line end.
  out += "END\n";
  return out;
}

// Fills v from one value line, or returns false with the reason in why. On failure v may be partly
// filled, so the caller must discard it.
bool parse_value(const std::string& line, Value* v, std::string* why) {
  // "name"=spec
  size_t close = line.find('"', 1);
  if (close == std::string::npos || close + 1 >= line.size() || line[close + 1] != '=') {
    *why = "malformed value line";
    return false;
  }
  if (!unescape(line.substr(1, close - 1), &v->name)) {
    *why = "bad escape in a value name";
    return false;
  }
  std::string spec = line.substr(close + 2);
  // Returns 0 when the prefix does not match, so the next form can be tried, 1 when the value was
  // read, and -1 when the prefix matched but the digits are wrong. The digit count must be exact:
  // "dword:2a" is refused, "dword:0000002a" gives 42.
  auto fixed = [&](const char* prefix, size_t digits, DWORD type) -> int {
    size_t n = std::strlen(prefix);
    if (spec.compare(0, n, prefix) != 0) return 0;
    std::string h = spec.substr(n);
    if (h.size() != digits) return -1;
    unsigned long long x = 0;
    for (char c : h) {
      int d = hex_digit(c);
      if (d < 0) return -1;
      x = x * 16 + static_cast<unsigned>(d);
    }
    v->type = type;
    v->data.assign(digits / 2, '\0');
    // Copies the low bytes of x, which works for both sizes because the low bytes come first in
    // memory.
    std::memcpy(v->data.data(), &x, digits / 2);  // little-endian
    return 1;
  };
  // The comma expression sets the reason and yields false, so a malformed number ends the parse
  // and is not tried as another form.
  if (int r = fixed("dword:", 8, REG_DWORD)) return r > 0 || (*why = "bad dword", false);
  if (int r = fixed("qword:", 16, REG_QWORD)) return r > 0 || (*why = "bad qword", false);
  for (auto [prefix, type] :
       {std::pair<const char*, DWORD>{"sz:\"", REG_SZ}, {"expand_sz:\"", REG_EXPAND_SZ}}) {
    size_t n = std::strlen(prefix);
    if (spec.compare(0, n, prefix) != 0) continue;
    std::string text;
    // The length check makes sure the final quote is not the opening one. In sz:"ab" the prefix
    // takes 4 of 7 characters, leaving 7 - 4 - 1 = 2 for the text.
    if (spec.size() < n + 1 || spec.back() != '"' || !unescape(spec.substr(n, spec.size() - n - 1), &text)) {
      *why = "bad string value";
      return false;
    }
    std::u16string w = win32::utf8_to_utf16(text);
    // Restores the terminator that the text form leaves out, so "ab" becomes 6 bytes.
    w.push_back(0);
    v->type = type;
    v->data.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    return true;
  }
  if (spec.compare(0, 4, "hex(") == 0) {
    size_t rp = spec.find("):");
    if (rp == std::string::npos) {
      *why = "bad hex value";
      return false;
    }
    char* end = nullptr;
    std::string t = spec.substr(4, rp - 4);
    unsigned long type = std::strtoul(t.c_str(), &end, 10);
    // An empty type has to be tested separately because strtoul turns it into 0 without leaving
    // unread characters. The type is decimal and must fit 32 bits.
    if (t.empty() || *end || type > 0xFFFFFFFFul || !from_hex(spec.substr(rp + 2), &v->data)) {
      *why = "bad hex value";
      return false;
    }
    v->type = static_cast<DWORD>(type);
    return true;
  }
  *why = "unknown value type";
  return false;
}

// Builds a new tree and hands it over only after the whole file was accepted, so out is untouched
// on failure. An empty file fails too, since it has neither header nor END.
bool parse(const std::string& text, std::unique_ptr<Key>* out, std::string* why) {
  auto root = std::make_unique<Key>();
  Key* cur = nullptr;
  size_t pos = 0, lineno = 0;
  bool header = false, ended = false;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // Each line, END included, must finish with a newline; a missing one means that the file was
    // cut short.
    if (end == std::string::npos) {
      *why = "truncated file";
      return false;
    }
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineno;
    auto fail = [&](const std::string& w) {
      *why = w + " at line " + std::to_string(lineno);
      return false;
    };
    if (ended) return fail("data after END");
    if (!header) {
      if (line != kHeader) return fail("unknown header");
      header = true;
      continue;
    }
    if (line == "END") {
      ended = true;
      continue;
    }
    if (!line.empty() && line[0] == '[') {
      // This also refuses a lone "[", for which the length computed below would wrap around.
      if (line.back() != ']') return fail("malformed key line");
      cur = root.get();
      // Splitting comes before unescaping, so a backslash inside a name, written as %5c, is not
      // taken for a separator. A key line carries the full path from the root, and missing parents
      // are created on the way.
      for (const auto& c : split_path(line.substr(1, line.size() - 2))) {
        std::string name;
        if (!unescape(c, &name) || name.empty()) return fail("bad key name");
        cur = cur->add_child(name);
      }
      continue;
    }
    if (!line.empty() && line[0] == '"') {
      if (!cur) return fail("value outside a key");
      Value v;
      std::string w;
      if (!parse_value(line, &v, &w)) return fail(w);
      // The search ignores ASCII case, so "Name" and "name" under one key count as a duplicate and
      // make the file invalid.
      if (cur->value(v.name)) return fail("duplicate value");
      cur->values.push_back(std::move(v));
      continue;
    }
    return fail("unexpected line");
  }
  if (!header || !ended) {
    *why = "truncated file";
    return false;
  }
  *out = std::move(root);
  return true;
}

// ---- Hives ----
enum { kUser = 0, kMachine = 1, kClasses = 2 };

// One hive file and its cached tree. mu guards the other changing members. Three states exist: not
// cached; cached without a file, where held_fd is -1 and the tree is empty; and cached from the
// open file held_fd.
struct Hive {
  explicit Hive(const char* f) : file(f) {}
  const char* file;
  std::mutex mu;
  std::unique_ptr<Key> root = std::make_unique<Key>();
  std::string dir;      // registry folder the cache belongs to
  bool cached = false;  // root reflects held_fd (or "no file" when held_fd < 0)
  // While the descriptor is open, the file's inode number cannot be given to a new file, so
  // comparing inode and device numbers is a reliable test of identity.
  int held_fd = -1;     // the file the cache was read from; keeps its identity alive

  std::string path() const { return dir + "/" + file; }
  // Closes the file and leaves an empty tree that is not marked as cached, so the next refresh
  // looks at the disk again. dir is kept.
  void drop() {
    if (held_fd >= 0) ::close(held_fd);
    held_fd = -1;
    cached = false;
    root = std::make_unique<Key>();
  }
};

Hive& hive(int id) {
  // Created on first use, which C++ makes thread-safe. The entries are built in place, as a Hive
  // holds a mutex and cannot be moved.
  static Hive hives[2] = {Hive("HKCU.reg"), Hive("HKLM.reg")};
  return hives[id];
}

// Keeps a file that cannot be parsed aside and reports it; never overwrites it.
LSTATUS quarantine(Hive& h, int bad_fd, const std::string& why, bool locked) {
  std::unique_ptr<FileLock> lock;
  if (!locked) lock = std::make_unique<FileLock>(h.path() + ".lock");
  struct stat a, b;
  std::string aside;
  // Another process may have replaced the file since it was read. The rename goes ahead only if
  // the path still names the very file that failed to parse, so a good successor is not moved
  // away.
  if (stat(h.path().c_str(), &a) == 0 && fstat(bad_fd, &b) == 0 && a.st_ino == b.st_ino &&
      a.st_dev == b.st_dev) {
    char stamp[32];
    time_t now = time(nullptr);
    tm t;
    gmtime_r(&now, &t);
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &t);
    // The UTC time and the process ID make up the new name, so files set aside at different times
    // or by different processes do not overwrite one another.
    aside = h.path() + ".corrupt-" + stamp + "-" + std::to_string(getpid());
    if (::rename(h.path().c_str(), aside.c_str()) != 0) aside.clear();
  }
  std::fprintf(stderr, "registry: %s cannot be read (%s)%s%s\n", h.path().c_str(), why.c_str(),
               aside.empty() ? "" : "; kept aside as ", aside.c_str());
  ::close(bad_fd);
  // After a successful rename the next access finds no file and starts from an empty hive; the
  // error is returned for this access only.
  h.drop();
  return ERROR_REGISTRY_CORRUPT;
}

// Brings the cache up to date with the file. Called with h.mu held.
LSTATUS refresh(Hive& h, bool locked) {
  std::string dir = win32::registry_dir();
  // The folder is looked up at each access, so a changed SUITE_REGISTRY_DIR takes effect at once
  // and discards the tree of the old folder.
  if (dir != h.dir) {
    h.drop();
    h.dir = dir;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    if (stat(h.path().c_str(), &st) != 0) {
      // A missing file is a valid empty hive, while other errors, such as denied access, are
      // reported.
      if (errno != ENOENT) return error_from_errno(errno);
      if (!(h.cached && h.held_fd < 0)) {
        h.drop();
        h.cached = true;
      }
      return ERROR_SUCCESS;
    }
    struct stat held;
    if (h.cached && h.held_fd >= 0 && fstat(h.held_fd, &held) == 0 && held.st_ino == st.st_ino &&
        held.st_dev == st.st_dev)
      return ERROR_SUCCESS;
    int fd = ::open(h.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // replaced or removed in between: look again
      return error_from_errno(errno);
    }
    std::string text;
    // From here on fd must be closed or handed over on each way out: here, in quarantine, or by
    // becoming held_fd.
    if (int e = read_fd(fd, &text)) {
      ::close(fd);
      return error_from_errno(e);
    }
    std::unique_ptr<Key> root;
    std::string why;
    // The old tree is still in place at this point; it is replaced only once the new one is
    // complete.
    if (!parse(text, &root, &why)) return quarantine(h, fd, why, locked);
    if (h.held_fd >= 0) ::close(h.held_fd);
    h.held_fd = fd;
    h.root = std::move(root);
    h.cached = true;
    return ERROR_SUCCESS;
  }
  return ERROR_CANTREAD;
}

template <class F>
LSTATUS with_read(int id, F&& f) {
  Hive& h = hive(id);
  std::lock_guard guard(h.mu);
  if (LSTATUS st = refresh(h, false)) return st;
  return f(*h.root);
}

// f(root, changed) applies a change; the hive is written only when it reports one.
template <class F>
LSTATUS with_write(int id, F&& f) {
  Hive& h = hive(id);
  std::lock_guard guard(h.mu);
  std::string dir = win32::registry_dir();
  // An optional is used so that the lock can be attempted a second time in the same variable after
  // the folder has been created.
  std::optional<FileLock> lock(std::in_place, dir + "/" + h.file + ".lock");
  if (!lock->ok() && lock->error() == ENOENT) {
    // First write into a new registry folder.
    if (int e = make_dirs(dir)) return error_from_errno(e);
    lock.emplace(dir + "/" + h.file + ".lock");
  }
  if (!lock->ok()) return error_from_errno(lock->error());
  // Refreshing under the file lock makes f work on the latest saved state, so changes by other
  // processes are kept.
  if (LSTATUS st = refresh(h, true)) return st;
  remove_stale_temps(dir, h.file);
  bool changed = false;
  LSTATUS st = f(*h.root, changed);
  if (!changed) return st;
  int fd = -1;
  // The whole hive is written anew for each change, and the descriptor of the new file comes back
  // in fd.
  if (int e = replace_file(h.path(), serialize(*h.root), &fd)) {
    h.drop();  // the cache holds a change that did not reach the file
    return e == ENOSPC || e == EDQUOT ? ERROR_DISK_FULL : ERROR_CANTWRITE;
  }
  if (h.held_fd >= 0) ::close(h.held_fd);
  // Keeping the descriptor of the file just written lets the next refresh recognise it and skip
  // the parse.
  h.held_fd = fd;
  h.cached = true;
  return st;
}

// ---- Handles ----
struct KeyHandle {
  static constexpr uint32_t kMagic = 0x52454748u;
  uint32_t magic = kMagic;
  int root;   // kUser, kMachine or kClasses
  Path path;  // below the root (for kClasses: below Software\Classes)
  REGSAM sam;
};

// The order must follow the predefined handle values, as handle_of_key uses the offset from
// 0x80000000 as the index: 0 for classes, 1 for the user, 2 for the machine.
KeyHandle g_predefined[3] = {{KeyHandle::kMagic, kClasses, {}, KEY_ALL_ACCESS},
                             {KeyHandle::kMagic, kUser, {}, KEY_ALL_ACCESS},
                             {KeyHandle::kMagic, kMachine, {}, KEY_ALL_ACCESS}};

// Predefined values are numbers and not addresses, so they are handled before the pointer is read.
// Null and other values below 0x10000 are refused for the same reason.
const KeyHandle* handle_of_key(HKEY k) {
  auto v = reinterpret_cast<uintptr_t>(k);
  if (v >= 0x80000000u && v <= 0x80000002u) return &g_predefined[v - 0x80000000u];
  if (!k || v < 0x10000) return nullptr;
  auto* h = reinterpret_cast<const KeyHandle*>(k);
  return h->magic == KeyHandle::kMagic ? h : nullptr;
}

struct Loc {
  int hive;
  Path path;
};

// Turns a path below the classes view into one below a hive root: ".txt" becomes Software,
// Classes, .txt.
Path classes_path(const Path& rel) {
  Path p{"Software", "Classes"};
  p.insert(p.end(), rel.begin(), rel.end());
  return p;
}

// Where reads look, in order of preference.
std::vector<Loc> read_locs(int root, const Path& path) {
  if (root != kClasses) return {{root, path}};
  return {{kUser, classes_path(path)}, {kMachine, classes_path(path)}};
}

// A hive that cannot be read counts as not holding the key.
bool exists(const Loc& l) {
  bool found = false;
  LSTATUS st = with_read(l.hive, [&](Key& r) {
    found = find_key(&r, l.path) != nullptr;
    return ERROR_SUCCESS;
  });
  return st == ERROR_SUCCESS && found;
}

// Where a change to an existing key goes (the user's classes key when it has one).
Loc write_loc(int root, const Path& path) {
  if (root != kClasses) return {root, path};
  Loc user{kUser, classes_path(path)};
  if (exists(user)) return user;
  return {kMachine, classes_path(path)};
}

bool can_write(const KeyHandle* h) { return (h->sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0; }

// A null or empty sub gives the path of the handle itself.
Path joined(const KeyHandle* h, const std::string* sub) {
  Path p = h->path;
  if (sub)
    for (auto& c : split_path(*sub)) p.push_back(c);
  return p;
}

// The caller owns the result and releases it with RegCloseKey.
HKEY new_handle(int root, Path path, REGSAM sam) {
  auto* h = new KeyHandle{KeyHandle::kMagic, root, std::move(path), sam};
  return reinterpret_cast<HKEY>(h);
}

// ---- Operations on UTF-8 names ----
LSTATUS reg_create(HKEY key, const std::string* sub, REGSAM sam, HKEY* out, DWORD* disp) {
  const KeyHandle* h = handle_of_key(key);
  if (!h) return ERROR_INVALID_HANDLE;
  if (!out) return ERROR_INVALID_PARAMETER;
  Path p = joined(h, sub);
  // A handle without write rights can still be reopened through an empty subkey, since the path
  // does not grow then.
  if (!can_write(h) && p.size() > h->path.size()) return ERROR_ACCESS_DENIED;
  bool created = false;
  LSTATUS st;
  if (h->root == kClasses) {
    Loc user{kUser, classes_path(p)};
    Loc machine{kMachine, classes_path(p)};
    if (exists(user) || exists(machine)) {
      st = ERROR_SUCCESS;
    } else {
      st = with_write(kMachine, [&](Key& r, bool& changed) {
        Key* k = &r;
        for (auto& c : machine.path) {
          // Tested before add_child, which would hide whether the key was there. One missing
          // component is enough to report a new key and to have the hive written; if all exist,
          // the file is left alone.
          if (!k->child(c)) created = changed = true;
          k = k->add_child(c);
        }
        return ERROR_SUCCESS;
      });
    }
  } else {
    st = with_write(h->root, [&](Key& r, bool& changed) {
      Key* k = &r;
      for (auto& c : p) {
        if (!k->child(c)) created = changed = true;
        k = k->add_child(c);
      }
      return ERROR_SUCCESS;
    });
  }
  if (st) return st;
  if (disp) *disp = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *out = new_handle(h->root, std::move(p), sam);
  return ERROR_SUCCESS;
}

// The key must exist in at least one read location. The access mask is stored in the new handle
// and is not compared with the one of the parent handle.
LSTATUS reg_open(HKEY key, const std::string* sub, REGSAM sam, HKEY* out) {
  const KeyHandle* h = handle_of_key(key);
  if (!h) return ERROR_INVALID_HANDLE;
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  Path p = joined(h, sub);
  bool found = false;
  for (const auto& l : read_locs(h->root, p)) {
    LSTATUS st = with_read(l.hive, [&](Key& r) {
      found = found || find_key(&r, l.path);
      return ERROR_SUCCESS;
    });
    if (st) return st;
  }
  // The predefined roots always exist.
  if (!found && !p.empty()) return ERROR_FILE_NOT_FOUND;
  *out = new_handle(h->root, std::move(p), sam);
  return ERROR_SUCCESS;
}

// Deletes p (a key below a root) from each hive holding it; tree: with everything below.
LSTATUS reg_delete(HKEY key, const std::string* sub, bool tree) {
  const KeyHandle* h = handle_of_key(key);
  if (!h) return ERROR_INVALID_HANDLE;
  Path p = joined(h, sub);
  // Tells a named subkey, which is removed itself, from a call on the handle's own key, where a
  // tree deletion only empties it.
  bool whole = sub && !split_path(*sub).empty();
  if (p.empty()) return ERROR_ACCESS_DENIED;  // never a whole hive
  bool any = false;
  for (const auto& l : read_locs(h->root, p)) {
    LSTATUS st = with_write(l.hive, [&](Key& r, bool& changed) -> LSTATUS {
      Key* k = find_key(&r, l.path);
      if (!k) return ERROR_SUCCESS;
      any = true;
      if (!tree) {
        // A plain delete refuses a key that has subkeys; its values do not matter.
        if (!k->children.empty()) return ERROR_ACCESS_DENIED;
      } else if (!whole) {
        // RegDeleteTree without a subkey empties the key itself.
        changed = !k->children.empty() || !k->values.empty();
        k->children.clear();
        k->values.clear();
        return ERROR_SUCCESS;
      }
      // The path cannot be empty here, and since the key was found its parent exists too, so the
      // lookup in the next step cannot return null.
      Path parent(l.path.begin(), l.path.end() - 1);
      find_key(&r, parent)->children.erase(lower(l.path.back()));
      changed = true;
      return ERROR_SUCCESS;
    });
    if (st) return st;
  }
  return any ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Replaces the value in place, so it keeps its position and its first spelling, or appends a new
// one.
LSTATUS reg_set(HKEY key, const std::string& name, DWORD type, std::string data) {
  const KeyHandle* h = handle_of_key(key);
  if (!h) return ERROR_INVALID_HANDLE;
  if (!can_write(h)) return ERROR_ACCESS_DENIED;
  Loc l = write_loc(h->root, h->path);
  return with_write(l.hive, [&](Key& r, bool& changed) -> LSTATUS {
    Key* k = find_key(&r, l.path);
    if (!k) return ERROR_KEY_DELETED;
    if (Value* v = k->value(name)) {
      // Storing the same type and bytes again leaves the hive file unwritten.
      if (v->type == type && v->data == data) return ERROR_SUCCESS;
      v->type = type;
      v->data = std::move(data);
    } else {
      k->values.push_back(Value{name, type, std::move(data)});
    }
    changed = true;
    return ERROR_SUCCESS;
  });
}

// The first location that has the value wins. If none has it, the result tells a missing value
// (ERROR_FILE_NOT_FOUND) from a missing key (ERROR_KEY_DELETED).
LSTATUS reg_query(HKEY key, const std::string& name, Value* out) {
  const KeyHandle* h = handle_of_key(key);
  if (!h) return ERROR_INVALID_HANDLE;
  // A root counts as present even if nothing has been stored below it.
  bool key_found = h->path.empty(), value_found = false;
  for (const auto& l : read_locs(h->root, h->path)) {
    LSTATUS st = with_read(l.hive, [&](Key& r) {
      Key* k = find_key(&r, l.path);
      if (!k) return ERROR_SUCCESS;
      key_found = true;
      if (Value* v = k->value(name)) {
        *out = *v;
        value_found = true;
      }
      return ERROR_SUCCESS;
    });
    if (st) return st;
    if (value_found) return ERROR_SUCCESS;
  }
  return key_found ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

// Subkey names and values of a key, merged over the read locations.
LSTATUS reg_list(HKEY key, std::vector<std::string>* names, std::vector<Value>* values) {
  const KeyHandle* h = handle_of_key(key);
  if (!h) return ERROR_INVALID_HANDLE;
  std::map<std::string, std::string> merged;
  bool key_found = h->path.empty();
  for (const auto& l : read_locs(h->root, h->path)) {
    LSTATUS st = with_read(l.hive, [&](Key& r) {
      Key* k = find_key(&r, l.path);
      if (!k) return ERROR_SUCCESS;
      key_found = true;
      // emplace does not replace an existing entry, so the spelling from the first location is the
      // one reported.
      if (names)
        for (auto& [low, child] : k->children) merged.emplace(low, child->name);
      if (values)
        for (auto& v : k->values) {
          bool dup = false;
          for (auto& have : *values) dup = dup || lower(have.name) == lower(v.name);
          if (!dup) values->push_back(v);
        }
      return ERROR_SUCCESS;
    });
    if (st) return st;
  }
  if (!key_found) return ERROR_KEY_DELETED;
  if (names)
    for (auto& [_, n] : merged) names->push_back(n);
  return ERROR_SUCCESS;
}

// Removes the value from both hives in the classes view; otherwise the machine's value would show
// through once the user's is gone.
LSTATUS reg_delete_value(HKEY key, const std::string& name) {
  const KeyHandle* h = handle_of_key(key);
  if (!h) return ERROR_INVALID_HANDLE;
  if (!can_write(h)) return ERROR_ACCESS_DENIED;
  bool any = false, key_found = false;
  for (const auto& l : read_locs(h->root, h->path)) {
    LSTATUS st = with_write(l.hive, [&](Key& r, bool& changed) {
      Key* k = find_key(&r, l.path);
      if (!k) return ERROR_SUCCESS;
      key_found = true;
      std::string low = lower(name);
      for (auto it = k->values.begin(); it != k->values.end(); ++it)
        if (lower(it->name) == low) {
          k->values.erase(it);
          changed = any = true;
          // Must leave the loop, since erase has invalidated the iterator; names are unique within
          // a key, so nothing is missed.
          break;
        }
      return ERROR_SUCCESS;
    });
    if (st) return st;
  }
  if (!key_found && !h->path.empty()) return ERROR_KEY_DELETED;
  return any ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// ---- Conversions between the W/A forms and the stored form ----
std::string n8(LPCWSTR s) { return s ? narrow(s) : std::string(); }
// Null becomes the empty string, which as a value name means the default value and as a subkey
// means the key itself.
std::string n8(LPCSTR s) { return s ? std::string(s) : std::string(); }

bool is_string_type(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

// Stored UTF-16 string data as UTF-8 bytes (zeros stay zeros).
std::string data_as_utf8(const std::string& data) {
  std::u16string w(data.size() / 2, u'\0');
  std::memcpy(w.data(), data.data(), w.size() * 2);
  return win32::utf16_to_utf8(w);
}

// Converts exactly n bytes, zeros included. No terminator is added, so one is stored only if the
// caller counted it.
std::string data_from_utf8(const BYTE* p, DWORD n) {
  std::u16string w = win32::utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(p), n));
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2);
}

// Follows the usual size protocol: without a buffer it reports the size, with one that is too
// small it reports the size and copies nothing. Omitting both is allowed for callers that want
// only the type.
LSTATUS copy_data(const std::string& d, BYTE* out, DWORD* cb) {
  if (!cb) return out ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(d.size());
  if (!out) {
    *cb = need;
    return ERROR_SUCCESS;
  }
  if (*cb < need) {
    *cb = need;
    return ERROR_MORE_DATA;
  }
  if (need) std::memcpy(out, d.data(), need);
  *cb = need;
  return ERROR_SUCCESS;
}

template <class C>
LSTATUS copy_name(const std::basic_string<C>& s, C* out, DWORD* cch) {
  if (!out || !cch) return ERROR_INVALID_PARAMETER;
  if (s.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = 0;
  *cch = static_cast<DWORD>(s.size());
  return ERROR_SUCCESS;
}

std::u16string to16(const std::string& s) { return win32::utf8_to_utf16(s); }

// Replaces %NAME% with the environment variable and leaves unknown names as they stand.
std::string expand_env(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    size_t end;
    // Requires a closing percent sign with at least one character in between. If the name is
    // unknown only the opening sign is copied, so the closing one can start another name: with
    // HOME=/h, "%NOPE%HOME%" gives "%NOPE/h".
    if (s[i] == '%' && (end = s.find('%', i + 1)) != std::string::npos && end > i + 1) {
      const char* v = std::getenv(s.substr(i + 1, end - i - 1).c_str());
      if (v) {
        out += v;
        i = end;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Types without a flag of their own give 0 and are thus refused by get_value, even when all flags
// are allowed.
DWORD rrf_bit(DWORD type) {
  switch (type) {
    case REG_NONE:
      return RRF_RT_REG_NONE;
    case REG_SZ:
      return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ:
      return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY:
      return RRF_RT_REG_BINARY;
    case REG_DWORD:
      return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ:
      return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD:
      return RRF_RT_REG_QWORD;
    default:
      return 0;
  }
}

// RegGetValue's value in stored form (strings terminated, expanded unless asked not to).
LSTATUS get_value(HKEY key, const std::string* sub, const std::string& name, DWORD flags, Value* v) {
  HKEY k = key;
  if (sub && !split_path(*sub).empty()) {
    if (LSTATUS st = reg_open(key, sub, KEY_READ, &k)) return st;
  }
  LSTATUS st = reg_query(k, name, v);
  // The temporary handle is closed before the status is looked at, so it is released on failure as
  // well.
  if (k != key) RegCloseKey(k);
  if (st) return st;
  DWORD allowed = flags & RRF_RT_ANY;
  bool ok = (rrf_bit(v->type) & allowed) != 0;
  // A 4- or 8-byte binary value passes as a DWORD or QWORD.
  if (v->type == REG_BINARY && !(allowed & RRF_RT_REG_BINARY)) ok = false;
  if (!ok) return ERROR_UNSUPPORTED_TYPE;
  if (is_string_type(v->type)) {
    // Pads to whole UTF-16 units first, so that the two bytes tested next form the last unit. The
    // data 41 00 becomes 41 00 00 00.
    if (v->data.size() % 2) v->data.push_back('\0');
    if (v->data.size() < 2 || v->data[v->data.size() - 1] != 0 || v->data[v->data.size() - 2] != 0)
      v->data.append(2, '\0');
    // A list needs two zero units at the end. Empty data gets one from the step above and one
    // here, 4 bytes in all.
    if (v->type == REG_MULTI_SZ &&
        (v->data.size() < 4 || v->data.compare(v->data.size() - 4, 4, std::string(4, '\0'))))
      v->data.append(2, '\0');
    if (v->type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
      // The text is cut at its first zero before expansion, and one terminator is added
      // afterwards. The type changes to REG_SZ because the result has nothing left to expand.
      std::u16string w = to16(expand_env(data_as_utf8(v->data).c_str()));
      w.push_back(0);
      v->data.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
      v->type = REG_SZ;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

namespace win32 {
// A non-empty SUITE_REGISTRY_DIR overrides the default folder; an empty one counts as unset.
std::string registry_dir() {
  if (const char* d = std::getenv("SUITE_REGISTRY_DIR"); d && *d) return d;
  return suite_config_dir() + "/registry";
}
}  // namespace win32

// ---- Keys ----
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM sam,
                               const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD disp) {
  std::string sub = n8(lpSubKey);
  return reg_create(hKey, &sub, sam, phkResult, disp);
}
LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM sam,
                               const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD disp) {
  std::string sub = n8(lpSubKey);
  return reg_create(hKey, &sub, sam, phkResult, disp);
}
LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, phkResult, nullptr);
}
LSTATUS WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return RegCreateKeyExA(hKey, lpSubKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, phkResult, nullptr);
}
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM sam, PHKEY phkResult) {
  std::string sub = n8(lpSubKey);
  return reg_open(hKey, &sub, sam, phkResult);
}
LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM sam, PHKEY phkResult) {
  std::string sub = n8(lpSubKey);
  return reg_open(hKey, &sub, sam, phkResult);
}
LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return RegOpenKeyExW(hKey, lpSubKey, 0, KEY_ALL_ACCESS, phkResult);
}
LSTATUS WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return RegOpenKeyExA(hKey, lpSubKey, 0, KEY_ALL_ACCESS, phkResult);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  auto v = reinterpret_cast<uintptr_t>(hKey);
  // Predefined keys live in static storage and must not reach the delete below, so closing one
  // does nothing and succeeds.
  if (v >= 0x80000000u && v <= 0x80000002u) return ERROR_SUCCESS;
  const KeyHandle* h = handle_of_key(hKey);
  if (!h) return ERROR_INVALID_HANDLE;
  auto* owned = const_cast<KeyHandle*>(h);
  // Clearing the mark ends the object's validity as a handle before its memory is released.
  owned->magic = 0;
  delete owned;
  return ERROR_SUCCESS;
}

// Changes are written before the call that makes them returns, so there is nothing to flush and
// only the handle is checked.
LSTATUS WINAPI RegFlushKey(HKEY hKey) { return handle_of_key(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; }

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  // Null is refused, but an empty string passes and names the handle's own key.
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  std::string sub = n8(lpSubKey);
  return reg_delete(hKey, &sub, false);
}
LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  std::string sub = lpSubKey;
  return reg_delete(hKey, &sub, false);
}
LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) {
  return RegDeleteKeyW(hKey, lpSubKey);
}
LSTATUS WINAPI RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM, DWORD) {
  return RegDeleteKeyA(hKey, lpSubKey);
}
LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  std::string sub = n8(lpSubKey);
  // A null and an empty subkey have the same effect: the key is emptied but stays.
  return reg_delete(hKey, lpSubKey ? &sub : nullptr, true);
}
LSTATUS WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  std::string sub = n8(lpSubKey);
  return reg_delete(hKey, lpSubKey ? &sub : nullptr, true);
}
LSTATUS WINAPI SHDeleteKeyW(HKEY hKey, LPCWSTR pszSubKey) {
  // Insists on a named subkey, because RegDeleteTreeW would otherwise empty the key that was
  // passed in.
  if (!pszSubKey || !*pszSubKey) return ERROR_INVALID_PARAMETER;
  return RegDeleteTreeW(hKey, pszSubKey);
}
LSTATUS WINAPI SHDeleteKeyA(HKEY hKey, LPCSTR pszSubKey) {
  if (!pszSubKey || !*pszSubKey) return ERROR_INVALID_PARAMETER;
  return RegDeleteTreeA(hKey, pszSubKey);
}

// Builds the merged list anew for each call and picks one entry, so indexes shift if keys are
// added or deleted during an enumeration. Classes and write times are not stored and are reported
// as empty and zero.
LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD,
                             LPWSTR lpClass, LPDWORD lpcchClass, FILETIME* ft) {
  std::vector<std::string> names;
  if (LSTATUS st = reg_list(hKey, &names, nullptr)) return st;
  if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
  if (LSTATUS st = copy_name(to16(names[dwIndex]), lpName, lpcchName)) return st;
  if (lpClass && lpcchClass && *lpcchClass) *lpClass = 0;
  if (lpcchClass) *lpcchClass = 0;
  if (ft) *ft = FILETIME{0, 0};
  return ERROR_SUCCESS;
}
LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD,
                             LPSTR lpClass, LPDWORD lpcchClass, FILETIME* ft) {
  std::vector<std::string> names;
  if (LSTATUS st = reg_list(hKey, &names, nullptr)) return st;
  if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
  if (LSTATUS st = copy_name(names[dwIndex], lpName, lpcchName)) return st;
  if (lpClass && lpcchClass && *lpcchClass) *lpClass = 0;
  if (lpcchClass) *lpcchClass = 0;
  if (ft) *ft = FILETIME{0, 0};
  return ERROR_SUCCESS;
}
LSTATUS WINAPI RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
  // The size is a local copy here, so the length that RegEnumKeyExW writes back does not reach the
  // caller.
  return RegEnumKeyExW(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}
LSTATUS WINAPI RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName) {
  return RegEnumKeyExA(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}

namespace {
template <bool Wide>
LSTATUS query_info(HKEY hKey, LPDWORD cchClass, LPDWORD cSubKeys, LPDWORD maxSubKey, LPDWORD maxClass,
                   LPDWORD cValues, LPDWORD maxValueName, LPDWORD maxValue, LPDWORD cbSecurity,
                   FILETIME* ft) {
  std::vector<std::string> names;
  std::vector<Value> values;
  if (LSTATUS st = reg_list(hKey, &names, &values)) return st;
  auto len = [](const std::string& s) { return static_cast<DWORD>(Wide ? to16(s).size() : s.size()); };
  DWORD mk = 0, mvn = 0, mv = 0;
  for (auto& n : names) mk = std::max(mk, len(n));
  for (auto& v : values) {
    mvn = std::max(mvn, len(v.name));
    DWORD size =
        static_cast<DWORD>(Wide || !is_string_type(v.type) ? v.data.size() : data_as_utf8(v.data).size());
    mv = std::max(mv, size);
  }
  if (cchClass) *cchClass = 0;
  if (cSubKeys) *cSubKeys = static_cast<DWORD>(names.size());
  if (maxSubKey) *maxSubKey = mk;
  if (maxClass) *maxClass = 0;
  if (cValues) *cValues = static_cast<DWORD>(values.size());
  if (maxValueName) *maxValueName = mvn;
  if (maxValue) *maxValue = mv;
  if (cbSecurity) *cbSecurity = 0;
  if (ft) *ft = FILETIME{0, 0};
  return ERROR_SUCCESS;
}
}  // namespace

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD a, LPDWORD b,
                                LPDWORD c, LPDWORD d, LPDWORD e, LPDWORD f, LPDWORD g, FILETIME* ft) {
  // Has to happen before query_info sets the class length to 0, since the test reads the caller's
  // buffer size.
  if (lpClass && lpcchClass && *lpcchClass) *lpClass = 0;
  return query_info<true>(hKey, lpcchClass, a, b, c, d, e, f, g, ft);
}
LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD a, LPDWORD b,
                                LPDWORD c, LPDWORD d, LPDWORD e, LPDWORD f, LPDWORD g, FILETIME* ft) {
  if (lpClass && lpcchClass && *lpcchClass) *lpClass = 0;
  return query_info<false>(hKey, lpcchClass, a, b, c, d, e, f, g, ft);
}

// ---- Values ----
LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  // std::string must not be built from a null pointer, so an empty literal stands in when there is
  // no data.
  return reg_set(
      hKey, n8(lpValueName), dwType,
      std::string(reinterpret_cast<const char*>(lpData ? lpData : reinterpret_cast<const BYTE*>("")),
                  cbData));
}
LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  std::string data = is_string_type(dwType) ? data_from_utf8(lpData, cbData)
                                            : std::string(reinterpret_cast<const char*>(lpData), cbData);
  return reg_set(hKey, n8(lpValueName), dwType, std::move(data));
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  Value v;
  if (LSTATUS st = reg_query(hKey, n8(lpValueName), &v)) return st;
  if (lpType) *lpType = v.type;
  return copy_data(v.data, lpData, lpcbData);
}
// String data is converted before copy_data sees it, so the sizes reported and compared are UTF-8
// bytes. The type is set even if the buffer turns out to be too small.
LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  Value v;
  if (LSTATUS st = reg_query(hKey, n8(lpValueName), &v)) return st;
  if (lpType) *lpType = v.type;
  return copy_data(is_string_type(v.type) ? data_as_utf8(v.data) : v.data, lpData, lpcbData);
}

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                            PVOID pvData, LPDWORD pcbData) {
  std::string sub = n8(lpSubKey);
  Value v;
  LSTATUS st = get_value(hkey, lpSubKey ? &sub : nullptr, n8(lpValue), dwFlags, &v);
  if (st == ERROR_SUCCESS) {
    if (pdwType) *pdwType = v.type;
    st = copy_data(v.data, static_cast<BYTE*>(pvData), pcbData);
  }
  // ERROR_MORE_DATA is left out because copy_data has then put the needed size into *pcbData, and
  // clearing that many bytes would run past the buffer. After other failures it still holds the
  // caller's size.
  if (st && st != ERROR_MORE_DATA && (dwFlags & RRF_ZEROONFAILURE) && pvData && pcbData)
    std::memset(pvData, 0, *pcbData);
  return st;
}
LSTATUS WINAPI RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                            PVOID pvData, LPDWORD pcbData) {
  std::string sub = n8(lpSubKey);
  Value v;
  LSTATUS st = get_value(hkey, lpSubKey ? &sub : nullptr, n8(lpValue), dwFlags, &v);
  if (st == ERROR_SUCCESS) {
    if (pdwType) *pdwType = v.type;
    st = copy_data(is_string_type(v.type) ? data_as_utf8(v.data) : v.data, static_cast<BYTE*>(pvData),
                   pcbData);
  }
  if (st && st != ERROR_MORE_DATA && (dwFlags & RRF_ZEROONFAILURE) && pvData && pcbData)
    std::memset(pvData, 0, *pcbData);
  return st;
}

// Writes the default value of the key or of a subkey, which is created if missing. The length
// argument is ignored and measured instead: "ab" gives (2 + 1) * 2 = 6 bytes.
LSTATUS WINAPI RegSetValueW(HKEY hKey, LPCWSTR lpSubKey, DWORD dwType, LPCWSTR lpData, DWORD) {
  if (dwType != REG_SZ || !lpData) return ERROR_INVALID_PARAMETER;
  HKEY k = hKey;
  if (lpSubKey && *lpSubKey)
    if (LSTATUS st = RegCreateKeyW(hKey, lpSubKey, &k)) return st;
  LSTATUS st = RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpData),
                              static_cast<DWORD>((win32::str16len(lpData) + 1) * 2));
  if (k != hKey) RegCloseKey(k);
  return st;
}
LSTATUS WINAPI RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType, LPCSTR lpData, DWORD) {
  if (dwType != REG_SZ || !lpData) return ERROR_INVALID_PARAMETER;
  std::u16string sub = widen(lpSubKey), data = widen(lpData);
  return RegSetValueW(hKey, lpSubKey ? sub.c_str() : nullptr, REG_SZ, data.c_str(), 0);
}

namespace {
// Reads the unnamed value. A missing subkey still fails, since the error from reg_open is returned
// before the replacement of an unset value below.
LSTATUS query_default(HKEY hKey, const std::string& sub, Value* v) {
  HKEY k = hKey;
  if (!split_path(sub).empty())
    if (LSTATUS st = reg_open(hKey, &sub, KEY_READ, &k)) return st;
  LSTATUS st = reg_query(k, "", v);
  if (k != hKey) RegCloseKey(k);
  // An unset default value reads as an empty string.
  if (st == ERROR_FILE_NOT_FOUND) {
    v->type = REG_SZ;
    v->data.assign(2, '\0');
    st = ERROR_SUCCESS;
  }
  return st;
}
}  // namespace

LSTATUS WINAPI RegQueryValueW(HKEY hKey, LPCWSTR lpSubKey, LPWSTR lpData, LONG* lpcbData) {
  Value v;
  if (LSTATUS st = query_default(hKey, n8(lpSubKey), &v)) return st;
  // The count goes through a DWORD because copy_data expects one. It is written back on
  // ERROR_MORE_DATA as well, so the caller learns the size needed.
  DWORD cb = lpcbData ? static_cast<DWORD>(*lpcbData) : 0;
  LSTATUS st = copy_data(v.data, reinterpret_cast<BYTE*>(lpData), lpcbData ? &cb : nullptr);
  if (lpcbData) *lpcbData = static_cast<LONG>(cb);
  return st;
}
LSTATUS WINAPI RegQueryValueA(HKEY hKey, LPCSTR lpSubKey, LPSTR lpData, LONG* lpcbData) {
  Value v;
  if (LSTATUS st = query_default(hKey, n8(lpSubKey), &v)) return st;
  DWORD cb = lpcbData ? static_cast<DWORD>(*lpcbData) : 0;
  LSTATUS st = copy_data(data_as_utf8(v.data), reinterpret_cast<BYTE*>(lpData), lpcbData ? &cb : nullptr);
  if (lpcbData) *lpcbData = static_cast<LONG>(cb);
  return st;
}

// The name is copied first; if its buffer is too small, the call ends before the type and the data
// size are set.
LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  std::vector<Value> values;
  if (LSTATUS st = reg_list(hKey, nullptr, &values)) return st;
  if (dwIndex >= values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& v = values[dwIndex];
  if (LSTATUS st = copy_name(to16(v.name), lpValueName, lpcchValueName)) return st;
  if (lpType) *lpType = v.type;
  return copy_data(v.data, lpData, lpcbData);
}
LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  std::vector<Value> values;
  if (LSTATUS st = reg_list(hKey, nullptr, &values)) return st;
  if (dwIndex >= values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& v = values[dwIndex];
  if (LSTATUS st = copy_name(v.name, lpValueName, lpcchValueName)) return st;
  if (lpType) *lpType = v.type;
  return copy_data(is_string_type(v.type) ? data_as_utf8(v.data) : v.data, lpData, lpcbData);
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return reg_delete_value(hKey, n8(lpValueName));
}
LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  return reg_delete_value(hKey, n8(lpValueName));
}

LSTATUS WINAPI SHSetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD dwType, LPCVOID pvData,
                           DWORD cbData) {
  HKEY k;
  // The new handle needs KEY_SET_VALUE, or reg_set would refuse to write through it.
  if (LSTATUS st = RegCreateKeyExW(hkey, pszSubKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr))
    return st;
  LSTATUS st = RegSetValueExW(k, pszValue, 0, dwType, static_cast<const BYTE*>(pvData), cbData);
  RegCloseKey(k);
  return st;
}

LSTATUS WINAPI SHGetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, LPDWORD pdwType, PVOID pvData,
                           LPDWORD pcbData) {
  HKEY k;
  if (LSTATUS st = RegOpenKeyExW(hkey, pszSubKey, 0, KEY_QUERY_VALUE, &k)) return st;
  // Goes through the plain query, so strings are returned as stored, without the added terminators
  // and the expansion that RegGetValueW provides.
  LSTATUS st = RegQueryValueExW(k, pszValue, nullptr, pdwType, static_cast<BYTE*>(pvData), pcbData);
  RegCloseKey(k);
  return st;
}
