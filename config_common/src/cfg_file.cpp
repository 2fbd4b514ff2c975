// Settings text file reader, writer and typed transfer.
#include "config_common/cfg_file.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

namespace {

// Turns settings text into a linked list of nodes and back, and moves typed values between that
// list and memory. cfgReadStream splits the text into lines and parseLine makes one node of each,
// keeping the raw line. On load cfgTransferValue finds a key and converts its text; on save it
// formats memory and hands the text to cfgSetValue. A node drops its raw line only when its value
// text changes, so cfgWriteStream repeats untouched lines exactly. The holder of a list must
// release it through cfgFreeList or cfgWriteFile, which frees it on success and failure alike.
const char kDefaultLine[] = "# config file";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Strips spaces but not tabs, so a tab beside a value stays in its text. The number readers skip
// such blanks themselves and splitArray takes them as separators.
std::string trimSpaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return std::string(s.substr(b, e - b));
}

// Classifies one line (without its line end) into a node.
CfgNode* parseLine(const std::string& line) {
  CfgNode* n = new CfgNode;
  n->raw = line;
  n->has_raw = true;
  if (line.empty()) {
    n->kind = kCfgText;  // kept so that the file's blank lines survive a save
    return n;
  }
  // Only a bracket in the first column opens a section. "[]" and a lone "[" fall through and
  // become key lines, and so does an indented "[x]".
  if (line[0] == '[' && line.size() > 1 && line[1] != ']') {
    size_t close = line.find(']', 1);
    n->kind = kCfgSection;
    // Without a closing bracket the rest of the line is the name, so "[audio" still opens section
    // "audio".
    if (close == std::string::npos) {
      n->name = line.substr(1);
    } else {
      n->name = line.substr(1, close - 1);
      size_t hash = line.find('#', close + 1);
      if (hash != std::string::npos) n->comment = line.substr(hash + 1);
    }
    return n;
  }
  if (line[0] != '#' && line[0] != '=') {
    n->kind = kCfgKey;
    // The name part ends at the first "#" or "=", whichever comes first. A "#" before the "="
    // therefore leaves the key without a value.
    size_t stop = line.find_first_of("#=");
    std::string_view namePart = std::string_view(line).substr(0, stop);
    size_t b = 0;
    while (b < namePart.size() && isBlank(namePart[b])) ++b;
    // Only the first word counts as the name: "gain left = 5" gives the key "gain". The full text
    // survives in raw as long as the value stays the same.
    size_t e = b;
    while (e < namePart.size() && !isBlank(namePart[e])) ++e;
    n->name = std::string(namePart.substr(b, e - b));
    if (stop != std::string::npos && line[stop] == '=') {
      // The value runs up to the next "#": "rate = 48000 # Hz" gives the value "48000" and the
      // comment " Hz". The blank after the "#" stays in the comment, so a rebuilt line ends in " #
      // Hz" again.
      size_t hash = line.find('#', stop + 1);
      std::string_view valuePart = std::string_view(line).substr(
          stop + 1, hash == std::string::npos ? std::string::npos : hash - stop - 1);
      n->value = trimSpaces(valuePart);
      if (hash != std::string::npos && !valuePart.empty()) n->comment = line.substr(hash + 1);
    }
    return n;
  }
  n->kind = kCfgText;
  n->name = line;
  return n;
}

CfgNode* defaultList() { return cfgNewText(kDefaultLine); }

}  // namespace

CfgNode* cfgNewText(const char* text) {
  CfgNode* n = new CfgNode;
  n->kind = kCfgText;
  n->name = text ? text : "";
  return n;
}

CfgNode* cfgNewSection(const char* name, const char* comment) {
  CfgNode* n = new CfgNode;
  n->kind = kCfgSection;
  n->name = name ? name : "";
  if (comment) n->comment = comment;
  return n;
}

CfgNode* cfgNewKey(const char* name, const char* value, const char* comment) {
  CfgNode* n = new CfgNode;
  n->kind = kCfgKey;
  n->name = name ? name : "";
  n->value = value ? value : "";
  if (comment) n->comment = comment;
  return n;
}

// Takes the next pointer before deleting each node. An empty list is fine, which cfgReadStream
// relies on when nothing was read.
void cfgFreeList(CfgNode* list) {
  while (list) {
    CfgNode* next = list->next;
    delete list;
    list = next;
  }
}

CfgNode* cfgReadStream(FILE* f, CfgIssues* issues) {
  if (!f) return defaultList();
  CfgNode* head = nullptr;
  // tail points at the link to fill next, first head and then the last node's next, so appending
  // needs no special case for the first line.
  CfgNode** tail = &head;
  std::string line;
  bool cut = false;
  bool any = false;
  long lineNo = 0;
  auto flush = [&] {
    ++lineNo;
    if (cut && issues)
      issues->add("line " + std::to_string(lineNo) + " is longer than " + std::to_string(kCfgMaxLine) +
                  " characters");
    *tail = parseLine(line);
    (*tail)->line = lineNo;
    tail = &(*tail)->next;
    line.clear();
    cut = false;
  };
  int c;
  while ((c = getc(f)) != EOF) {
    any = true;
    if (c == '\n' || c == '\r') {
      if (c == '\r') {
        // A "\r\n" pair is one line end, and so is a "\r" alone. The character after a lone "\r"
        // belongs to the next line and is pushed back.
        int d = getc(f);
        if (d != '\n' && d != EOF) ungetc(d, f);
      }
      flush();
      continue;
    }
    // Characters past the limit are dropped while reading goes on to the line end, so the rest of
    // a long line does not turn into a line of its own.
    if (line.size() < kCfgMaxLine)
      line.push_back(static_cast<char>(c));
    else
      cut = true;
  }
  // The last line may lack a line end and is still taken. A file that does end in one gets no
  // extra empty node.
  if (!line.empty() || cut) flush();
  // A file of blank lines only holds nothing.
  bool content = false;
  for (CfgNode* n = head; n; n = n->next)
    if (!(n->kind == kCfgText && n->name.empty())) content = true;
  if (!any || !content) {
    cfgFreeList(head);
    return defaultList();
  }
  return head;
}

CfgNode* cfgReadFile(const char* path, CfgIssues* issues) {
  if (!path) return defaultList();
  FILE* f = fopen(path, "rb");
  if (!f) return defaultList();
  CfgNode* list = cfgReadStream(f, issues);
  fclose(f);
  return list;
}

// The default list is recognised by its content, so a file holding just that one comment line
// counts as empty too.
bool cfgIsEmptyList(const CfgNode* list) {
  return !list || (!list->next && list->kind == kCfgText && list->name == kDefaultLine);
}

bool cfgHasSection(const CfgNode* list, const char* section) {
  if (!section) return false;
  for (const CfgNode* n = list; n; n = n->next)
    if (n->kind == kCfgSection && sameName(n->name, section)) return true;
  return false;
}

int cfgWriteStream(const CfgNode* list, FILE* f, int aligned, CfgIssues* issues) {
  // The whole text is composed before anything is written, so a line that is too long fails the
  // call with nothing sent to the stream.
  std::string out;
  bool prevBlank = false;
  for (const CfgNode* n = list; n; n = n->next) {
    std::string line;
    if (n->kind == kCfgSection) {
      // Puts a blank line before a section unless one is there already. An added line is read back
      // as an empty text node, so repeated saves do not pile up blank lines.
      if (!prevBlank) out.push_back('\n');
      if (n->has_raw) {
        line = n->raw;
      } else {
        line = "[" + n->name + "]";
        if (!n->comment.empty()) line += " #" + n->comment;
      }
    } else if (n->kind == kCfgKey) {
      if (n->has_raw) {
        line = n->raw;
      } else {
        line = n->name;
        if (aligned) {
          // Pads the name to 31 characters so that the values line up: "rate" gets 27 spaces
          // before " = ". Names of 31 characters or more are not padded.
          if (line.size() < 31) line.append(31 - line.size(), ' ');
          line += " = ";
        } else {
          line += "=";
        }
        line += n->value;
        if (!n->comment.empty()) line += " #" + n->comment;
      }
    } else {
      line = n->has_raw ? n->raw : n->name;
    }
    if (line.size() > kCfgMaxLine) {
      if (issues)
        issues->add("the line of \"" + n->name.substr(0, 64) + "\" would exceed " +
                    std::to_string(kCfgMaxLine) + " characters");
      return 1;
    }
    out += line;
    out.push_back('\n');
    prevBlank = line.empty() && n->kind == kCfgText;
  }
  if (fwrite(out.data(), 1, out.size(), f) != out.size()) return 1;
  // Flushing brings out errors that buffering would hide until after the result was returned.
  return fflush(f) == 0 ? 0 : 1;
}

// Takes over the list and frees it on every path, even for an empty path, so the caller must not
// touch it afterwards. The target changes only by the final rename, which comes after the
// temporary file was written, synced and closed without error.
int cfgWriteFile(CfgNode* list, const char* path, int aligned, CfgIssues* issues) {
  int result = 1;
  if (!path || !*path) {
    cfgFreeList(list);
    return 1;
  }
  // Write beside the target and rename, so that a failed write leaves the old file intact.
  std::string tmp = std::string(path) + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    if (issues) issues->add(std::string("cannot create a file beside ") + path + ": " + strerror(errno));
  } else {
    FILE* f = fdopen(fd, "wb");
    if (!f) {
      // The stream would have taken over the descriptor. Since none was made, the descriptor is
      // closed here and the temporary file removed.
      close(fd);
      unlink(name.data());
    } else {
      int w = cfgWriteStream(list, f, aligned, issues);
      // The data must reach the disk before the rename, or a crash could leave the new name on an
      // incomplete file.
      if (w == 0 && fsync(fileno(f)) != 0) w = 1;
      if (fclose(f) != 0) w = 1;
      // Keep the permissions of the file being replaced.
      struct stat st;
      if (w == 0 && stat(path, &st) == 0)
        chmod(name.data(), st.st_mode & 07777);
      else if (w == 0) {
        // mkstemp creates the file for its owner alone, so a new settings file needs the usual
        // permissions. The mask can be read only by setting it, hence the second call to restore
        // it. With a mask of 022 the file gets 0644.
        mode_t mask = umask(0);
        umask(mask);
        chmod(name.data(), 0666 & ~mask);
      }
      if (w == 0 && rename(name.data(), path) == 0) {
        result = 0;
      } else {
        if (issues) issues->add(std::string("cannot write ") + path + ": " + strerror(errno));
        unlink(name.data());
      }
    }
  }
  cfgFreeList(list);
  return result;
}

// The returned text belongs to the node and is valid until its value is set again or the list is
// freed. With duplicate keys the first one wins, and sections that repeat a name are searched as
// well.
const char* cfgFindValue(const CfgNode* list, const char* section, const char* key) {
  if (!list || !section || !key) return nullptr;
  bool inside = false;
  for (const CfgNode* n = list; n; n = n->next) {
    if (n->kind == kCfgSection)
      inside = sameName(n->name, section);
    else if (inside && sameName(n->name, key))
      return n->value.c_str();
  }
  return nullptr;
}

// Looks for the key only in the first section of that name and adds it there if it is missing.
// That place comes before any later section of the same name, so cfgFindValue finds the new value
// first.
void cfgSetValue(CfgNode* list, const char* section, const char* key, const char* value) {
  if (!list || !section || !key || !value) return;
  CfgNode* sec = nullptr;
  CfgNode* last = nullptr;
  for (CfgNode* n = list; n; n = n->next) {
    last = n;
    if (!sec && n->kind == kCfgSection && sameName(n->name, section)) sec = n;
  }
  if (!sec) {
    CfgNode* s = cfgNewSection(section, nullptr);
    s->next = cfgNewKey(key, value, nullptr);
    // A missing section goes to the end of the list with the key already attached. last is set
    // here, because a null list was turned away above.
    last->next = s;
    return;
  }
  CfgNode* insertAfter = sec;
  for (CfgNode* n = sec->next; n && n->kind != kCfgSection; n = n->next) {
    if (sameName(n->name, key)) {
      // The texts are compared, not the numbers: a "dbl" value written by hand as "5" differs from
      // "5.0000000000", so its line is rebuilt. Its comment is kept in the node.
      if (n->value != value) {
        n->value = value;
        n->has_raw = false;
      }
      return;
    }
    // Blank lines that close the section stay in front of the next one.
    if (!(n->kind == kCfgText && n->name.empty())) insertAfter = n;
  }
  // In a section with the lines "a=1" and an empty one, the new key goes right after "a=1" and the
  // empty line still parts it from the next section.
  CfgNode* k = cfgNewKey(key, value, nullptr);
  k->next = insertAfter->next;
  insertAfter->next = k;
}

// ---- value conversion ----

namespace {

enum class VType { Byte, UInt8, Int8, Short, UInt16, Int16, UInt32, Int32, Int, Int64, Dbl, Str, Unknown };

VType typeOf(const char* t) {
  if (!t) return VType::Unknown;
  static const struct {
    const char* name;
    VType type;
  } kTypes[] = {
      {"byte", VType::Byte},     {"uint8", VType::UInt8}, {"int8", VType::Int8},     {"short", VType::Short},
      {"uint16", VType::UInt16}, {"int16", VType::Int16}, {"uint32", VType::UInt32}, {"int32", VType::Int32},
      {"int", VType::Int},       {"int64", VType::Int64}, {"dbl", VType::Dbl},       {"str", VType::Str},
  };
  for (const auto& e : kTypes)
    if (strcmp(t, e.name) == 0) return e.type;
  return VType::Unknown;
}

int widthOf(VType t) {
  switch (t) {
    case VType::Byte:
    case VType::UInt8:
    case VType::Int8:
      return 1;
    case VType::Short:
    case VType::UInt16:
    case VType::Int16:
      return 2;
    case VType::UInt32:
    case VType::Int32:
    case VType::Int:
      return 4;
    case VType::Int64:
    case VType::Dbl:
      return 8;
    case VType::Str:
      return sizeof(char*);
    default:
      return 0;
  }
}

// Range a value text of the type may hold without being cut.
void rangeOf(VType t, int64_t* lo, int64_t* hi) {
  switch (t) {
    case VType::Byte:
    case VType::UInt8:
      *lo = 0;
      *hi = 255;
      break;
    case VType::Int8:
      *lo = -128;
      *hi = 127;
      break;
    case VType::Short:
    case VType::Int16:
      *lo = -32768;
      *hi = 32767;
      break;
    case VType::UInt16:
      *lo = 0;
      *hi = 65535;
      break;
    case VType::UInt32:
      *lo = 0;
      *hi = 4294967295LL;
      break;
    // Serves "int32" and "int". storeElement handles the 64-bit, floating and text types without
    // asking for a range.
    default:
      *lo = INT32_MIN;
      *hi = INT32_MAX;
      break;
  }
}

// Digits of a base-10 or "0x" base-16 integer with optional blanks and sign, saturating. whole
// tells whether the text held digits and nothing after them but blanks.
int64_t parseInteger(const char* text, bool hexByPrefixOnly, bool* overflow, bool* whole) {
  *overflow = false;
  *whole = false;
  const char* p = text;
  int base = 10;
  // In this mode the prefix must be the very first characters: "0x10" is 16, but " 0x10" is read
  // in base 10, stops at the "x" and is not whole. The other mode looks for the prefix after
  // blanks and sign, so "-0x10" is -16.
  if (hexByPrefixOnly && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else {
    while (isBlank(*p)) ++p;
  }
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    ++p;
  }
  if (base == 10 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && !hexByPrefixOnly) {
    base = 16;
    p += 2;
  }
  uint64_t v = 0;
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  const char* digits = p;
  for (;; ++p) {
    int d;
    char c = *p;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    // Tests before multiplying, so that v never wraps. With v at 922337203685477580 and a positive
    // sign, a 7 still fits but an 8 does not. Once v sits at the limit, further digits keep it
    // there.
    if (v > (limit - d) / base) {
      *overflow = true;
      v = limit;
    } else {
      v = v * base + d;
    }
  }
  const bool any = p != digits;
  while (isBlank(*p)) ++p;
  *whole = any && *p == '\0';
  // The lowest value is returned by name, because its magnitude does not fit in int64_t and could
  // not be negated.
  if (neg) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
  return int64_t(v);
}

}  // namespace

int32_t cfgReadInt(const char* text, int64_t lo, int64_t hi, bool* ok) {
  bool overflow, whole;
  // Base 16 only for a text that begins with "0x"; otherwise base 10 after blanks and sign.
  int64_t v = parseInteger(text, true, &overflow, &whole);
  if (ok) *ok = whole && !overflow && v >= lo && v <= hi;
  // Integers of up to 32 bits saturate at the 32-bit signed limits; unsigned 32-bit values keep
  // their full range so that they come back as written.
  int64_t clampLo = INT32_MIN, clampHi = hi > INT32_MAX ? hi : INT32_MAX;
  if (v < clampLo) v = clampLo;
  if (v > clampHi) v = clampHi;
  // Keeps the low 32 bits. For "uint32" the text "4294967295" comes back as -1, whose four bytes
  // storeElement copies into the field as 4294967295.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

int64_t cfgReadInt64(const char* text, bool* ok) {
  bool overflow, whole;
  int64_t v = parseInteger(text, false, &overflow, &whole);
  if (ok) *ok = whole && !overflow;
  return v;
}

double cfgReadDouble(const char* text, bool* ok) {
  // Blanks and the sign are handled here because from_chars skips no blanks and accepts no "+". It
  // reads a decimal point whatever the locale.
  const char* p = text;
  while (isBlank(*p)) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    ++p;
  }
  double v = 0;
  const char* end = p + strlen(p);
  auto r = std::from_chars(p, end, v, std::chars_format::general);
  // from_chars also accepts "inf" and "nan", which the finite test turns away. A number out of
  // range, such as "1e999", fails by its error code and yields 0.
  bool good = r.ec == std::errc() && std::isfinite(v);
  if (r.ec != std::errc()) v = 0;
  const char* rest = r.ptr;
  while (good && rest < end && isBlank(*rest)) ++rest;
  // A second sign ("--5") or anything after the number ("6000000,5", "12abc") is not a number.
  if (rest != end || *p == '+' || *p == '-') good = false;
  if (ok) *ok = good;
  return neg ? -v : v;
}

namespace {

std::string formatElement(VType t, const unsigned char* p) {
  // Room for the largest double in fixed notation: a sign, 309 digits, the point and ten decimals
  // make 321 characters.
  char buf[400];
  switch (t) {
    case VType::Byte:
    case VType::UInt8: {
      uint8_t v;
      memcpy(&v, p, 1);
      return std::to_string(unsigned(v));
    }
    case VType::Int8: {
      int8_t v;
      memcpy(&v, p, 1);
      return std::to_string(int(v));
    }
    case VType::Short:
    case VType::Int16: {
      int16_t v;
      memcpy(&v, p, 2);
      return std::to_string(int(v));
    }
    case VType::UInt16: {
      uint16_t v;
      memcpy(&v, p, 2);
      return std::to_string(unsigned(v));
    }
    case VType::UInt32: {
      uint32_t v;
      memcpy(&v, p, 4);
      return std::to_string(v);
    }
    case VType::Int32:
    case VType::Int: {
      int32_t v;
      memcpy(&v, p, 4);
      return std::to_string(v);
    }
    case VType::Int64: {
      // Written as an exact integer: a value above 2^53 survives the round trip.
      int64_t v;
      memcpy(&v, p, 8);
      return std::to_string(v);
    }
    case VType::Dbl: {
      double v;
      memcpy(&v, p, 8);
      // Fixed notation with ten decimals in the C locale, whatever the user's locale.
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 10);
      return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0.0000000000");
    }
    case VType::Str: {
      // The field holds a pointer to the text, not the characters. A null pointer gives an empty
      // value.
      const char* s;
      memcpy(&s, p, sizeof s);
      return s ? std::string(s) : std::string();
    }
    default:
      return std::string();
  }
}

// Stores one element; returns false, storing nothing, when the text is not wholly a number of
// the type's range.
bool storeElement(VType t, const char* text, unsigned char* p) {
  bool ok = true;
  switch (t) {
    case VType::Int64: {
      int64_t v = cfgReadInt64(text, &ok);
      if (ok) memcpy(p, &v, 8);
      break;
    }
    case VType::Dbl: {
      double v = cfgReadDouble(text, &ok);
      if (ok) memcpy(p, &v, 8);
      break;
    }
    case VType::Str:
    case VType::Unknown:
      break;
    default: {
      int64_t lo, hi;
      rangeOf(t, &lo, &hi);
      int32_t v = cfgReadInt(text, lo, hi, &ok);
      if (ok) memcpy(p, &v, widthOf(t));  // the low bytes (little-endian)
      break;
    }
  }
  return ok;
}

// The key line a load reads (the first match, as cfgFindValue finds it).
const CfgNode* findKey(const CfgNode* list, const char* section, const char* key) {
  if (!list || !section || !key) return nullptr;
  bool inside = false;
  for (const CfgNode* n = list; n; n = n->next) {
    if (n->kind == kCfgSection)
      inside = sameName(n->name, section);
    else if (inside && sameName(n->name, key))
      return n;
  }
  return nullptr;
}

std::string notANumber(const std::string& where, const std::string& text, const char* type) {
  return where + ": \"" + text.substr(0, 64) + "\" is not a number of type " + type + " in its range";
}

// Takes the elements between the braces, parted by any run of blanks and commas, so "{1, 2,,3}"
// gives three. Without a closing brace the rest of the value is used.
std::vector<std::string> splitArray(const char* text, bool* isArray) {
  std::vector<std::string> out;
  const char* open = strchr(text, '{');
  *isArray = false;
  if (!open) return out;
  const char* end = strchr(open + 1, '}');
  std::string_view body(open + 1, end ? size_t(end - open - 1) : strlen(open + 1));
  std::string cur;
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  *isArray = !out.empty();
  return out;
}

}  // namespace

int cfgTransferValue(CfgNode* list, const char* mode, const char* section, const char* key, const char* type,
                     void* address, int* count, CfgIssues* issues) {
  if (!mode) return 1;
  bool load = strcmp(mode, "load") == 0;
  bool save = strcmp(mode, "save") == 0;
  if (!load && !save) return 1;
  VType t = typeOf(type);
  unsigned char* at = static_cast<unsigned char*>(address);
  const std::string where = std::string(section ? section : "") + "/" + (key ? key : "");

  if (load) {
    const CfgNode* node = findKey(list, section, key);
    if (!node) return 1;
    const char* text = node->value.c_str();
    const std::string line = node->line > 0 ? "line " + std::to_string(node->line) + ": " + where : where;
    // With no address the call only tells whether the key exists.
    if (!at) return 0;
    if (!count) {
      if (t == VType::Str) {
        // Copied into the caller's buffer: the list is freed right after a load.
        size_t room = kCfgTextSize;
        size_t n = strlen(text);
        if (n >= room) {
          if (issues) issues->add(line + ": text longer than " + std::to_string(room - 1) + " characters");
          n = room - 1;
        }
        memcpy(at, text, n);
        at[n] = '\0';
        return 0;
      }
      if (!storeElement(t, text, at) && issues) issues->add(notANumber(line, text, type));
      return 0;
    }
    bool isArray;
    std::vector<std::string> elems = splitArray(text, &isArray);
    // count goes in as the room and comes out as the number of values in the text, which may be
    // larger. For "{1,2,3}" and a room of 2, the first two are stored, count becomes 3 and an
    // issue is added.
    int room = *count;
    *count = static_cast<int>(elems.size());
    if (!isArray) return 0;
    if (t == VType::Str || t == VType::Unknown) return 0;
    if (static_cast<long>(elems.size()) > room && issues)
      issues->add(line + ": " + std::to_string(elems.size()) + " values where " +
                  std::to_string(room < 0 ? 0 : room) + " fit");
    int w = widthOf(t);
    for (int i = 0; i < room && i < static_cast<int>(elems.size()); ++i)
      if (!storeElement(t, elems[i].c_str(), at + size_t(i) * w) && issues)
        issues->add(notANumber(line, elems[i], type));
    return 0;
  }

  // save
  if (!count) {
    std::string text = (t == VType::Unknown || !at) ? std::string() : formatElement(t, at);
    cfgSetValue(list, section, key, text.c_str());
    return 0;
  }
  // An array with no elements leaves the list as it is and still counts as success.
  if (*count < 1 || !at || t == VType::Unknown) return 0;
  int w = widthOf(t);
  std::string text = "{";
  for (int i = 0; i < *count; ++i) {
    if (i) text.push_back(',');
    text += formatElement(t, at + size_t(i) * w);
  }
  text.push_back('}');
  cfgSetValue(list, section, key, text.c_str());
  return 0;
}
