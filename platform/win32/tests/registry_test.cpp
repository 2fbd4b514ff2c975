// The registry: API behaviour, the merged classes root, and sharing between processes.
#include "win32/registry.h"
#include "win32/strings.h"

#include "suite_test/test_env.h"

#include <gtest/gtest.h>
#include <suite_test/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every test gets an empty registry of its own.
class Win32Registry : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against whatever
  // registry folder was set before. Each test overwrites the variable, and forked children inherit
  // it, which is how they reach the same hives.
  void SetUp() override {
    dir_ = suite_test::make_temp_dir("registry");
    ASSERT_FALSE(dir_.empty());
    setenv("SUITE_REGISTRY_DIR", dir_.c_str(), 1);
  }
  // Folder holding the hive files. Some tests look into it directly, or plant damaged files there.
  std::string dir_;
};

// Owns one handle and closes it at the end of the scope. Pass &key.h as an output only while h is
// null, since an earlier handle would be overwritten without being closed. Do not copy a Key: both
// copies would close the same handle.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    // After a failed open h is still null, and RegCloseKey rejects a null handle.
    if (h) RegCloseKey(h);
  }
};

// A failure is recorded but does not stop the test, so the result may be null. The caller owns the
// handle and normally wraps it in a Key at once.
HKEY create(HKEY root, const char16_t* path, DWORD* disp = nullptr) {
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, disp), ERROR_SUCCESS);
  return k;
}

// Returns the status instead of checking it, because several tests expect the write to fail.
LSTATUS set_dword(HKEY k, const char16_t* name, DWORD v) {
  return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// The size is in bytes and includes the terminating zero: "abcdef" is stored as (6 + 1) * 2 = 14
// bytes.
LSTATUS set_string(HKEY k, const char16_t* name, const std::u16string& s) {
  return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                        static_cast<DWORD>((s.size() + 1) * 2));
}

// The DWORD value, or -1 when it cannot be read.
long long get_dword(HKEY k, const char16_t* name) {
  // The wider return type keeps -1 apart from every possible DWORD. 0xDEADBEEF comes back as
  // 3735928559, not as a negative number.
  DWORD v = 0, type = 0, cb = sizeof v;
  if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb) != ERROR_SUCCESS) return -1;
  // A value of another type or size also counts as unreadable, so a -1 does not prove that the
  // value is absent.
  if (type != REG_DWORD || cb != 4) return -1;
  return v;
}

// Asks for the size first, then reads into a buffer of that size. Failures come back as marker
// texts, so a comparison in a test fails with a readable message. The type is not checked.
std::u16string get_string(HKEY k, const char16_t* name) {
  DWORD cb = 0, type = 0;
  if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) return u"<missing>";
  // cb counts bytes, so 14 bytes give 7 units. The stored terminator is among them and is stripped
  // after the read.
  std::u16string s(cb / 2, u'\0');
  if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(s.data()), &cb) != ERROR_SUCCESS)
    return u"<error>";
  while (!s.empty() && s.back() == 0) s.pop_back();
  return s;
}

TEST_F(Win32Registry, CreateOpenAndDispositions) {
  DWORD disp = 0;
  Key k{create(HKEY_CURRENT_USER, u"Software\\Ubrex Digital Media\\Sandrel", &disp)};
  EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  Key again{create(HKEY_CURRENT_USER, u"software\\UBREX digital media\\sandrel", &disp)};
  EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  Key opened;
  // Leading, doubled and trailing backslashes are ignored when a path is split.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"\\Software\\\\Ubrex Digital Media\\Sandrel\\", 0, KEY_READ,
                          &opened.h),
            ERROR_SUCCESS);
  Key missing;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Nobody", 0, KEY_READ, &missing.h),
            ERROR_FILE_NOT_FOUND);
  // A failed open must leave the output null. That also lets the next check reuse the same Key
  // without losing a handle.
  EXPECT_EQ(missing.h, nullptr);
  // The machine hive is separate.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Ubrex Digital Media", 0, KEY_READ, &missing.h),
            ERROR_FILE_NOT_FOUND);
  // '/' is part of a key name, not a separator.
  Key slash{create(HKEY_CURRENT_USER, u"Software\\Veltrane\\Veltrane AVC/H.264 Video Encoder")};
  Key parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Veltrane", 0, KEY_READ, &parent.h), ERROR_SUCCESS);
  WCHAR name[64];
  DWORD cch = 64;
  // If '/' split the path, the first subkey would be "Veltrane AVC" and the comparison below would
  // fail.
  ASSERT_EQ(RegEnumKeyExW(parent.h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Veltrane AVC/H.264 Video Encoder");
  EXPECT_TRUE(fs::exists(dir_ + "/HKCU.reg"));
}

TEST_F(Win32Registry, ValuesOfEveryTypeRoundTrip) {
  Key k{create(HKEY_CURRENT_USER, u"Software\\Types")};
  // The top bit is set, so a sign error on the way to the file or back would show.
  EXPECT_EQ(set_dword(k.h, u"Dword", 0xDEADBEEF), ERROR_SUCCESS);
  ULONGLONG q = 0x0123456789ABCDEFull;
  EXPECT_EQ(RegSetValueExW(k.h, u"Qword", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&q), 8), ERROR_SUCCESS);
  // Mixes non-ASCII letters with quotes, brackets, a percent sign and a backslash, characters that
  // are easily mangled when text is escaped for a file.
  EXPECT_EQ(set_string(k.h, u"Text", u"Gr\u00fc\u00df \"quoted\" [x] 100% a\\b"), ERROR_SUCCESS);
  // The zero, newline and quote bytes check that binary data is not treated as text.
  const BYTE blob[] = {0, 1, 2, 0xFF, '\n', '"'};
  EXPECT_EQ(RegSetValueExW(k.h, u"Blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
  // The written \0 after "two" plus the literal's own terminator form the double zero that ends a
  // multi-string. That makes 9 units, so sizeof is 18 bytes and the list terminator is stored too.
  const char16_t multi[] = u"one\0two\0";
  EXPECT_EQ(
      RegSetValueExW(k.h, u"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
      ERROR_SUCCESS);
  // Null data is accepted when the size is zero; the value then exists with no content.
  EXPECT_EQ(RegSetValueExW(k.h, u"Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  // A null name means the key's default value. It is read back below with an empty name, which
  // must reach the same value.
  EXPECT_EQ(set_string(k.h, nullptr, u"default"), ERROR_SUCCESS);

  // Read back through a fresh process view: drop this process's cache by switching folders and back.
  std::string other = suite_test::make_temp_dir("other");
  setenv("SUITE_REGISTRY_DIR", other.c_str(), 1);
  Key none;
  // Shows that the switch took effect: the other folder has no such key. Without this check the
  // reads below might still be served from the old cache.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Types", 0, KEY_READ, &none.h), ERROR_FILE_NOT_FOUND);
  // k.h was opened before both switches and is used again below, so an open handle has to keep
  // working once its folder is back.
  setenv("SUITE_REGISTRY_DIR", dir_.c_str(), 1);

  EXPECT_EQ(get_dword(k.h, u"DWORD"), 0xDEADBEEF);  // value names ignore case
  ULONGLONG q2 = 0;
  DWORD type = 0, cb = 8;
  EXPECT_EQ(RegQueryValueExW(k.h, u"Qword", nullptr, &type, reinterpret_cast<BYTE*>(&q2), &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_QWORD));
  EXPECT_EQ(q2, q);
  EXPECT_EQ(get_string(k.h, u"Text"), u"Gr\u00fc\u00df \"quoted\" [x] 100% a\\b");
  EXPECT_EQ(get_string(k.h, u""), u"default");
  BYTE got[16];
  // cb is both input and output: buffer capacity going in, bytes stored coming out. It must be set
  // again before each query.
  cb = sizeof got;
  EXPECT_EQ(RegQueryValueExW(k.h, u"Blob", nullptr, &type, got, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  // Stops the test on a wrong length, so that memcmp compares only bytes the query delivered.
  ASSERT_EQ(cb, sizeof blob);
  EXPECT_EQ(std::memcmp(got, blob, sizeof blob), 0);
  char16_t mgot[16];
  cb = sizeof mgot;
  EXPECT_EQ(RegQueryValueExW(k.h, u"Multi", nullptr, &type, reinterpret_cast<BYTE*>(mgot), &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  ASSERT_EQ(cb, sizeof multi);
  EXPECT_EQ(std::memcmp(mgot, multi, sizeof multi), 0);
  // Starts at a nonzero number so that the zero checked below can only have come from the query.
  cb = 99;
  EXPECT_EQ(RegQueryValueExW(k.h, u"Empty", nullptr, &type, got, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 0u);
  // Overwriting keeps one value of the new type.
  EXPECT_EQ(set_string(k.h, u"dword", u"now text"), ERROR_SUCCESS);
  EXPECT_EQ(get_string(k.h, u"Dword"), u"now text");
}

TEST_F(Win32Registry, QuerySizesAndMoreData) {
  Key k{create(HKEY_CURRENT_USER, u"Software\\Sizes")};
  ASSERT_EQ(set_string(k.h, u"Name", u"abcdef"), ERROR_SUCCESS);
  DWORD cb = 0, type = 0;
  // A null buffer turns the query into a size request, which succeeds and reports the bytes
  // needed.
  EXPECT_EQ(RegQueryValueExW(k.h, u"Name", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 14u);
  BYTE small[4];
  cb = sizeof small;
  // With 4 bytes for a 14-byte value the call fails, yet it still reports the full size and the
  // type, so a caller can allocate and try again.
  EXPECT_EQ(RegQueryValueExW(k.h, u"Name", nullptr, &type, small, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 14u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // A buffer without a size pointer is refused, since its capacity would be unknown.
  EXPECT_EQ(RegQueryValueExW(k.h, u"Name", nullptr, nullptr, small, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(k.h, u"Missing", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  // The narrow calls see UTF-8.
  ASSERT_EQ(set_string(k.h, u"Umlaut", u"\u00e4"), ERROR_SUCCESS);
  char narrow[8];
  cb = sizeof narrow;
  EXPECT_EQ(RegQueryValueExA(k.h, "Umlaut", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &cb),
            ERROR_SUCCESS);
  // The letter is one UTF-16 unit but two UTF-8 bytes, and the terminator makes three. The size is
  // that of the converted text, not the 4 bytes of the wide form.
  EXPECT_EQ(cb, 3u);
  EXPECT_STREQ(narrow, "\xc3\xa4");
  const char text[] = "\xc3\xb6!";
  EXPECT_EQ(RegSetValueExA(k.h, "FromNarrow", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_SUCCESS);
  EXPECT_EQ(get_string(k.h, u"FromNarrow"), u"\u00f6!");
  // Typed reads.
  ASSERT_EQ(set_dword(k.h, u"Number", 7), ERROR_SUCCESS);
  DWORD n = 0;
  cb = sizeof n;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Sizes", u"Number", RRF_RT_REG_DWORD, &type, &n, &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(n, 7u);
  cb = sizeof n;
  // A null subkey reads from the handle's own key. "Name" holds a string, so the DWORD filter
  // rejects it instead of converting it.
  EXPECT_EQ(RegGetValueW(k.h, nullptr, u"Name", RRF_RT_REG_DWORD, nullptr, &n, &cb), ERROR_UNSUPPORTED_TYPE);
}

TEST_F(Win32Registry, EnumerationAndInfo) {
  Key k{create(HKEY_CURRENT_USER, u"Software\\Enum")};
  // Created out of alphabetical order, so the enumeration below has to sort them to pass.
  for (const char16_t* sub : {u"beta", u"Alpha", u"gamma"}) {
    Key c{create(k.h, sub)};
  }
  for (const char16_t* v : {u"z", u"a", u"LongerValueName"}) ASSERT_EQ(set_dword(k.h, v, 1), ERROR_SUCCESS);
  std::vector<std::u16string> keys;
  WCHAR name[32];
  for (DWORD i = 0;; ++i) {
    // Reset on every round because the call overwrites it: capacity in characters going in, name
    // length without the terminator coming out.
    DWORD cch = 32;
    LSTATUS st = RegEnumKeyExW(k.h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(st, ERROR_SUCCESS);
    EXPECT_EQ(cch, win32::str16len(name));
    keys.push_back(name);
  }
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));
  // "Alpha" needs 6 characters with its terminator, so 3 is too few.
  DWORD cch = 3;
  EXPECT_EQ(RegEnumKeyExW(k.h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  std::vector<std::u16string> values;
  for (DWORD i = 0;; ++i) {
    DWORD cchv = 32, type = 0, data = 0, cb = 4;
    LSTATUS st = RegEnumValueW(k.h, i, name, &cchv, nullptr, &type, reinterpret_cast<BYTE*>(&data), &cb);
    if (st == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(st, ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    values.push_back(name);
  }
  EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"a", u"LongerValueName"}));  // creation order
  DWORD subkeys = 0, maxsub = 0, nvalues = 0, maxname = 0, maxdata = 0;
  EXPECT_EQ(RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, &subkeys, &maxsub, nullptr, &nvalues, &maxname,
                             &maxdata, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 3u);
  // Name lengths are counted in characters without the terminator: 5 for "Alpha" and "gamma", and
  // 15 below for "LongerValueName".
  EXPECT_EQ(maxsub, 5u);
  EXPECT_EQ(nvalues, 3u);
  EXPECT_EQ(maxname, 15u);
  // Data is measured in bytes, and the values are all DWORDs.
  EXPECT_EQ(maxdata, 4u);
}

TEST_F(Win32Registry, DeletingValuesKeysAndTrees) {
  // One call creates the missing keys along the whole path, so "Del" and "Child" can be opened or
  // deleted afterwards.
  Key k{create(HKEY_CURRENT_USER, u"Software\\Del\\Child\\Grandchild")};
  Key parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Del", 0, KEY_ALL_ACCESS, &parent.h), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(parent.h, u"v", 1), ERROR_SUCCESS);
  // The name matches without regard to case, so this removes "v" and the second deletion finds
  // nothing.
  EXPECT_EQ(RegDeleteValueW(parent.h, u"V"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(parent.h, u"v"), ERROR_FILE_NOT_FOUND);
  // Plain deletion refuses a key with subkeys.
  EXPECT_EQ(RegDeleteKeyW(parent.h, u"Child"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(parent.h, u"Child\\Grandchild"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(parent.h, u"Child\\Grandchild"), ERROR_FILE_NOT_FOUND);
  // The handle of a deleted key reports it.
  EXPECT_EQ(set_dword(k.h, u"x", 1), ERROR_KEY_DELETED);
  // "Child" itself survived the deletion of its subkey and now gets a deeper tree. The open handle
  // c must not keep that tree from being deleted.
  Key c{create(parent.h, u"Child\\A\\B")};
  ASSERT_EQ(set_dword(c.h, u"deep", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Del\\Child"), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(RegOpenKeyExW(parent.h, u"Child", 0, KEY_READ, &gone.h), ERROR_FILE_NOT_FOUND);
  // A null subkey empties the key but keeps it.
  Key d{create(parent.h, u"Other")};
  ASSERT_EQ(set_dword(parent.h, u"w", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(parent.h, nullptr), ERROR_SUCCESS);
  // Nonzero starting values show that the query really wrote both counts.
  DWORD subkeys = 9, values = 9;
  EXPECT_EQ(RegQueryInfoKeyW(parent.h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys + values, 0u);
  // A whole hive cannot be deleted.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, nullptr), ERROR_ACCESS_DENIED);
}

TEST_F(Win32Registry, ReadOnlyHandlesCannotWrite) {
  Key w{create(HKEY_CURRENT_USER, u"Software\\RO")};
  Key r;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\RO", 0, KEY_READ, &r.h), ERROR_SUCCESS);
  EXPECT_EQ(set_dword(r.h, u"x", 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(set_dword(w.h, u"x", 1), ERROR_SUCCESS);
  // Access rights belong to the handle, not the key. The read-only handle sees a value written
  // through the other one after it was opened.
  EXPECT_EQ(get_dword(r.h, u"x"), 1);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(Win32Registry, ClassesRootMergesUserOverMachine) {
  Key m{create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.htm")};
  ASSERT_EQ(set_string(m.h, nullptr, u"htmlfile"), ERROR_SUCCESS);
  ASSERT_EQ(set_string(m.h, u"Content Type", u"text/html"), ERROR_SUCCESS);
  Key viaRoot;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u".htm", 0, KEY_READ, &viaRoot.h), ERROR_SUCCESS);
  EXPECT_EQ(get_string(viaRoot.h, nullptr), u"htmlfile");
  WCHAR buf[32];
  // RegQueryValueW takes its size as a LONG in bytes, unlike the DWORD sizes used elsewhere.
  LONG cb = sizeof buf;
  EXPECT_EQ(RegQueryValueW(HKEY_CLASSES_ROOT, u".htm", buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"htmlfile");
  // A user key shadows the machine's value of the same name; other machine values show through.
  Key u{create(HKEY_CURRENT_USER, u"Software\\Classes\\.htm")};
  ASSERT_EQ(set_string(u.h, nullptr, u"userfile"), ERROR_SUCCESS);
  // viaRoot was opened before the user's key existed, so the two hives have to be merged at each
  // read and not fixed when the key is opened.
  EXPECT_EQ(get_string(viaRoot.h, nullptr), u"userfile");
  EXPECT_EQ(get_string(viaRoot.h, u"Content Type"), u"text/html");
  // Changes through the classes root go to the user's key when it exists...
  Key rw;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u".htm", 0, KEY_ALL_ACCESS, &rw.h), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(rw.h, u"Flag", 1), ERROR_SUCCESS);
  EXPECT_EQ(get_dword(u.h, u"Flag"), 1);
  // -1 here means missing: the machine's key must not receive a copy of the value.
  EXPECT_EQ(get_dword(m.h, u"Flag"), -1);
  // ...and new keys go to the machine's classes.
  Key filter{create(HKEY_CLASSES_ROOT, u"Filter\\{11111111-2222-3333-4444-555555555555}")};
  Key check;
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Filter\\{11111111-2222-3333-4444-555555555555}",
                    0, KEY_READ, &check.h),
      ERROR_SUCCESS);
  // Exists only in the user's hive, so that the enumeration below has to draw on both hives.
  Key userOnly{create(HKEY_CURRENT_USER, u"Software\\Classes\\UserOnly")};
  std::vector<std::u16string> names;
  WCHAR name[64];
  for (DWORD i = 0;; ++i) {
    DWORD cch = 64;
    if (RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.push_back(name);
  }
  // ".htm" is present in both hives but must be listed once. "Filter" comes from the machine's
  // hive and "UserOnly" from the user's.
  EXPECT_EQ(names, (std::vector<std::u16string>{u".htm", u"Filter", u"UserOnly"}));
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Filter"), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Filter", 0, KEY_READ, &gone.h),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32Registry, UnreadableHiveIsKeptAsideAndReported) {
  {
    // Planted before this test's first registry call, so the first open has to parse it. The inner
    // scope closes the stream, which flushes the text to disk in time.
    std::ofstream f(dir_ + "/HKCU.reg");
    f << "not a registry\n";
  }
  Key k;
  // The damage is reported to the caller instead of being passed off as a missing key.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &k.h), ERROR_REGISTRY_CORRUPT);
  std::vector<std::string> aside;
  // The name's ending is not fixed, so only its beginning is compared: rfind with position 0
  // matches at the start of the name or not at all.
  for (auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().rfind("HKCU.reg.corrupt-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream kept(aside[0]);
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "not a registry\n");
  // The registry goes on, empty, without touching the kept file.
  Key fresh{create(HKEY_CURRENT_USER, u"Software\\Fresh")};
  EXPECT_EQ(set_dword(fresh.h, u"v", 3), ERROR_SUCCESS);
  EXPECT_EQ(get_dword(fresh.h, u"v"), 3);
  EXPECT_TRUE(fs::exists(aside[0]));
  // A truncated file (no end marker) is refused too.
  std::string good;
  {
    std::ifstream f(dir_ + "/HKCU.reg");
    good.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Makes sure the marker is there at all, because the cut below takes off exactly the 4 bytes of
  // "END\n".
  ASSERT_NE(good.find("END\n"), std::string::npos);
  {
    std::ofstream f(dir_ + "/HKCU.reg.new");
    f << good.substr(0, good.size() - 4);
  }
  // Renaming replaces the hive in one step, so the registry sees the old file or the shortened
  // one, never a partly written one.
  fs::rename(dir_ + "/HKCU.reg.new", dir_ + "/HKCU.reg");
  EXPECT_EQ(get_dword(fresh.h, u"v"), -1);  // reported as an error, not as data
}

TEST_F(Win32Registry, ThreadsWritingAtOnceLoseNothing) {
  Key k{create(HKEY_CURRENT_USER, u"Software\\Threads")};
  std::vector<std::thread> ts;
  // Four threads write 25 differently named values each, "t0_0" to "t3_24". No write replaces
  // another, so a count below 100 means an update was lost.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      // Each thread opens its own handle. A failed ASSERT inside the lambda ends only that
      // thread's work, not the test.
      HKEY h;
      ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Threads", 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
      for (int i = 0; i < 25; ++i) {
        std::u16string n = win32::utf8_to_utf16("t" + std::to_string(t) + "_" + std::to_string(i));
        EXPECT_EQ(set_dword(h, n.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
      }
      RegCloseKey(h);
    });
  // All threads must finish before the values are counted.
  for (auto& t : ts) t.join();
  DWORD values = 0;
  RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                   nullptr, nullptr);
  EXPECT_EQ(values, 100u);
}

// ---- Several processes ----

// Sets count DWORD values "<prefix><i>" = i in one key, each its own write.
void write_values(const char* key, const std::string& prefix, int count) {
  // Runs in forked children, so it reports failure by exit code: 3 when the key cannot be opened
  // or created, 4 when a write fails. _exit skips the exit handlers and buffered output copied
  // from the parent, which must not run twice.
  HKEY h;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, win32::utf8_to_utf16(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &h, nullptr) != ERROR_SUCCESS)
    _exit(3);
  for (int i = 0; i < count; ++i) {
    std::u16string n = win32::utf8_to_utf16(prefix + std::to_string(i));
    if (set_dword(h, n.c_str(), static_cast<DWORD>(i)) != ERROR_SUCCESS) _exit(4);
  }
  RegCloseKey(h);
}

TEST_F(Win32Registry, TwoProcessesWritingOneKeyLoseNeitherValue) {
  // The parent has the hive cached before the children change it.
  Key k{create(HKEY_CURRENT_USER, u"Software\\Shared")};
  ASSERT_EQ(set_dword(k.h, u"before", 1), ERROR_SUCCESS);
  // A starting gate: the children block reading the pipe, which stays empty, until its write end
  // is closed everywhere.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t kids[2];
  for (int c = 0; c < 2; ++c) {
    kids[c] = fork();
    ASSERT_GE(kids[c], 0);
    if (kids[c] == 0) {
      // The child's own copy of the write end would keep the pipe open, and its read would then
      // never return.
      close(go[1]);
      char b;
      (void)!read(go[0], &b, 1);  // returns when the parent closes the pipe: both start together
      write_values("Software\\Shared", c == 0 ? "first_" : "second_", 200);
      // Keeps the child from running on into the parent's half of the test.
      _exit(0);
    }
  }
  close(go[0]);
  // Must come after both forks, since this is what lets the children go.
  close(go[1]);
  for (pid_t p : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    // Separates a crashed child from one that finished. The status checked next also exposes the
    // failure codes of write_values.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // 1 value from the parent plus 200 from each child. Reading through k.h also shows that the
  // parent notices a hive changed by other processes instead of trusting its cache.
  EXPECT_EQ(values, 401u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(get_dword(k.h, win32::utf8_to_utf16("first_" + std::to_string(i)).c_str()), i);
    EXPECT_EQ(get_dword(k.h, win32::utf8_to_utf16("second_" + std::to_string(i)).c_str()), i);
  }
  EXPECT_EQ(get_dword(k.h, u"before"), 1);
}

// Looks for the marker anywhere in the name, because the text around it is not fixed.
bool has_temp_file(const std::string& dir) {
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
  return false;
}

TEST_F(Win32Registry, WriterKilledMidWriteLeavesThePreviousStateReadable) {
  Key k{create(HKEY_CURRENT_USER, u"Software\\Crash")};
  // Committed before the fork, so this is the state that has to survive the kill.
  ASSERT_EQ(set_dword(k.h, u"old", 1), ERROR_SUCCESS);
  pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    // Stops for good half-way through writing its temporary file.
    setenv("SUITE_FILE_REPLACE_STALL", "1", 1);
    write_values("Software\\Crash", "new_", 1);
    // Reached only if the stall did not happen. The child then exits normally and the WIFSIGNALED
    // check fails.
    _exit(0);
  }
  // Killing the child before this file appears would prove nothing, as the write might not have
  // begun.
  ASSERT_TRUE(suite_test::eventually([&] { return has_temp_file(dir_); }, "the writer's temporary file"));
  kill(kid, SIGKILL);
  int st = 0;
  waitpid(kid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(get_dword(k.h, u"old"), 1);
  EXPECT_EQ(get_dword(k.h, u"new_0"), -1);
  // The lock died with the writer: the next write goes through and clears the dead temporary file.
  EXPECT_EQ(set_dword(k.h, u"after", 2), ERROR_SUCCESS);
  EXPECT_FALSE(has_temp_file(dir_));
  EXPECT_EQ(get_dword(k.h, u"after"), 2);
  EXPECT_EQ(get_dword(k.h, u"old"), 1);
}

TEST_F(Win32Registry, WritersKilledAtRandomMomentsLeaveAConsistentHive) {
  // The fixed seed gives the same sequence of pauses on each run, though where in a write the kill
  // lands still varies.
  std::mt19937 rng(12345);
  int seen_progress = 0;
  for (int round = 0; round < 8; ++round) {
    // A new key for each round, so its values come from one writer only, while the hive keeps what
    // earlier rounds left.
    std::string key = "Software\\Random" + std::to_string(round);
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      // Far more writes than the writer is expected to finish before it is killed.
      write_values(key.c_str(), "v", 100000);
      _exit(0);
    }
    // Once the writer has made progress, stop it at a random moment of its work (the random
    // pause is the point of this test, not a wait).
    ASSERT_TRUE(suite_test::eventually(
        [&] {
          Key probe;
          DWORD values = 0;
          // Fails until the key exists, then until it holds a value, as the key can become visible
          // before its first value. The info query runs only if the open succeeded, so it never
          // gets a null handle.
          return RegOpenKeyExW(HKEY_CURRENT_USER, win32::utf8_to_utf16(key).c_str(), 0, KEY_READ, &probe.h) ==
                     ERROR_SUCCESS &&
                 RegQueryInfoKeyW(probe.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                  nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                 values > 0;
        },
        "the writer's first values"));
    // Between 0 and 20000 microseconds, so up to 20 ms.
    suite_test::vary_timing(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    kill(kid, SIGKILL);
    int st = 0;
    waitpid(kid, &st, 0);
    // Whatever was committed is a prefix v0..v(n-1) with the right data; nothing is corrupt.
    Key k;
    LSTATUS open = RegOpenKeyExW(HKEY_CURRENT_USER, win32::utf8_to_utf16(key).c_str(), 0, KEY_READ, &k.h);
    // Any other status, above all a corrupt hive, fails the test and prints the code.
    ASSERT_TRUE(open == ERROR_SUCCESS || open == ERROR_FILE_NOT_FOUND) << open;
    if (open != ERROR_SUCCESS) continue;
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // The writer commits v0, v1, v2 and so on in that order. If 3 values are present, they must be
    // v0 = 0, v1 = 1 and v2 = 2; a gap would read as -1.
    for (DWORD i = 0; i < values; ++i)
      ASSERT_EQ(get_dword(k.h, win32::utf8_to_utf16("v" + std::to_string(i)).c_str()), i);
    // Counts the rounds that had values to check, so the test cannot pass without having compared
    // anything.
    seen_progress += values > 0;
  }
  EXPECT_GT(seen_progress, 0);
  // An unreadable hive is set aside under such a name, so this also catches damage that was met
  // and reported during an earlier poll.
  for (auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
}

}  // namespace
