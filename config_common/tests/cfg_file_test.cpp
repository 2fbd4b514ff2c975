/*
 * Checks the settings file code from both ends: text is read into a linked list of lines, typed
 * values are loaded from or saved into that list by section and key, and the list is written back
 * as text. The helpers run the reader and writer on in-memory streams, so parsing and writing can
 * be compared without real files. The tests share a few rules: lines that nobody sets keep their
 * text, a number that does not fit leaves the caller's field alone, and problems are counted in a
 * CfgIssues that also keeps the text of the first one.
 */
#include <gtest/gtest.h>
#include <suite_test/files.h>

#include "config_common/cfg_file.h"
#include "suite_test/test_env.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The stream reads the string's own memory, and mode "rb" never writes to it, hence the
// const_cast. Callers use the list after the text and the stream are gone, so the list must hold
// its own copies.
CfgNode* readText(const std::string& text, CfgIssues* issues = nullptr) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
  CfgNode* list = cfgReadStream(f, issues);
  fclose(f);
  return list;
}

std::string writeText(const CfgNode* list) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  EXPECT_EQ(cfgWriteStream(list, f, 1), 0);
  // Must come before buf is read: open_memstream sets buf and len only on a flush or close. The
  // buffer is then ours to free.
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

std::string roundTrip(const std::string& text) {
  CfgNode* list = readText(text);
  std::string out = writeText(list);
  cfgFreeList(list);
  return out;
}

struct LineCase {
  const char* line;
  int kind;
  const char* name;
  const char* value;
  const char* comment;
};

}  // namespace

TEST(settings_cfgfile, ClassifiesLines) {
  // The last column is what follows the #, with its leading blank kept. Section names keep inner
  // blanks too, but a key ends at its first blank, so "  two words = 1" is key "two" with value
  // "1". A line starting with # or = is kept whole as kCfgText. The blank before # matters: "k=
  // #c" yields the comment "c", while "k=#c" yields none.
  const LineCase cases[] = {
      {"[Video]   # main", kCfgSection, "Video", "", " main"},
      {"[ Video ]", kCfgSection, " Video ", "", ""},
      {"[a#b]", kCfgSection, "a#b", "", ""},
      {"bitrate = 5000 # kbit", kCfgKey, "bitrate", "5000", " kbit"},
      {"  two words = 1", kCfgKey, "two", "1", ""},
      {"flag", kCfgKey, "flag", "", ""},
      {"flag # note", kCfgKey, "flag", "", ""},
      {"k=#c", kCfgKey, "k", "", ""},
      {"k= #c", kCfgKey, "k", "", "c"},
      {"   ", kCfgKey, "", "", ""},
      {"k = {1, 2,3}", kCfgKey, "k", "{1, 2,3}", ""},
      {"# a comment", kCfgText, "# a comment", "", ""},
      {"=5", kCfgText, "=5", "", ""},
      {"[]", kCfgKey, "[]", "", ""},
  };
  for (const auto& c : cases) {
    CfgNode* list = readText(std::string(c.line) + "\n");
    ASSERT_NE(list, nullptr);
    // One input line makes exactly one node; the closing line end does not add an empty one.
    EXPECT_EQ(list->next, nullptr) << c.line;
    EXPECT_EQ(list->kind, c.kind) << c.line;
    EXPECT_EQ(list->name, c.name) << c.line;
    EXPECT_EQ(list->value, c.value) << c.line;
    EXPECT_EQ(list->comment, c.comment) << c.line;
    cfgFreeList(list);
  }
}

TEST(settings_cfgfile, LineEndsAndEmptyFiles) {
  // Mixes the three ways a line can end here: \r\n, a lone \r and the end of the text. The writer
  // turns each into a plain \n.
  CfgNode* list = readText("a = 1\r\nb = 2\rc = 3");
  EXPECT_STREQ(cfgFindValue(list, "x", "a"), nullptr);  // keys before a section belong to none
  int n = 0;
  for (CfgNode* p = list; p; p = p->next) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(writeText(list), "a = 1\nb = 2\nc = 3\n");
  cfgFreeList(list);
  // Text made only of line ends gives the default list with its "# config file" line, so the
  // caller gets a list to save into and not null.
  for (const char* empty : {"", "\n\n", "\r\n"}) {
    list = readText(empty);
    EXPECT_TRUE(cfgIsEmptyList(list));
    EXPECT_EQ(list->name, "# config file");
    cfgFreeList(list);
  }
  list = cfgReadFile("/nonexistent/dir/file.cfg");
  EXPECT_TRUE(cfgIsEmptyList(list));
  int v = 7;
  // A key that is not there returns 1 and leaves the field as it was, which lets callers preset
  // their defaults.
  EXPECT_EQ(cfgTransferValue(list, "load", "S", "k", "int", &v, nullptr), 1);
  EXPECT_EQ(v, 7);
  cfgFreeList(list);
}

TEST(settings_cfgfile, ForeignLinesSurviveAndSecondSaveIsIdentical) {
  const std::string original =
      "; written by hand\n"
      "[Other]   # kept\n"
      "Mixed=Case   # odd spacing\n"
      "\n"
      "  two words = 1\n"
      "flag\n"
      "=stray\n"
      "[MP2V Settings]\n"
      "N=12\n"
      "unknown_key =  abc  # note\n"
      "\n"
      "[Tail]\n"
      "x = 1\n";
  CfgNode* list = readText(original);
  // One save for each case: N exists and is changed in its place, M is new in a known section, and
  // the third needs a new section at the end.
  int n = 15, m = 3, fresh = 9;
  cfgTransferValue(list, "save", "MP2V Settings", "N", "int", &n, nullptr);
  cfgTransferValue(list, "save", "MP2V Settings", "M", "int", &m, nullptr);
  cfgTransferValue(list, "save", "New Section", "fresh", "int", &fresh, nullptr);
  std::string first = writeText(list);
  cfgFreeList(list);
  // Only the set lines are laid out anew, with the = in a fixed column. M lands before the empty
  // line that closes its section. The writer puts an empty line before a section unless one is
  // there already, as before [Tail].
  const std::string expected =
      "; written by hand\n"
      "\n[Other]   # kept\n"
      "Mixed=Case   # odd spacing\n"
      "\n"
      "  two words = 1\n"
      "flag\n"
      "=stray\n"
      "\n[MP2V Settings]\n"
      "N                               = 15\n"
      "unknown_key =  abc  # note\n"
      "M                               = 3\n"
      "\n"
      "[Tail]\n"
      "x = 1\n"
      "\n[New Section]\n"
      "fresh                           = 9\n";
  EXPECT_EQ(first, expected);
  // The empty lines were added by the first save, so a second one finds them and adds no more.
  EXPECT_EQ(roundTrip(first), first);
  // Setting a value to the text it already has keeps the line as it was.
  list = readText(first);
  // Section and key are given in another case than "[Tail]" and "x = 1"; they must match, and the
  // file's own spelling must stay.
  cfgSetValue(list, "tail", "X", "1");
  EXPECT_EQ(writeText(list), first);
  cfgFreeList(list);
}

TEST(settings_cfgfile, FindAndSetIgnoreCase) {
  // "[ VIDEO ]" keeps its blanks as part of the name, so it is a different section and "other" is
  // not found under "VIDEO". "[video]" and "[Video]" count as the same one. "Video Type" is cut to
  // the key "Video".
  CfgNode* list = readText("[video]\nVideo Type = 4\n[ VIDEO ]\nother = 1\n[Video]\nlate = 2\n");
  EXPECT_STREQ(cfgFindValue(list, "VIDEO", "video"), "4");
  EXPECT_EQ(cfgFindValue(list, "VIDEO", "other"), nullptr);
  EXPECT_STREQ(cfgFindValue(list, "video", "LATE"), "2");  // any section line of that name
  EXPECT_EQ(cfgFindValue(list, nullptr, "late"), nullptr);
  // A new key goes after the last line of the first section of that name.
  cfgSetValue(list, "Video", "added", "5");
  EXPECT_EQ(list->next->next->name, "added");
  // A null value changes nothing: the key keeps "5" and is neither emptied nor removed.
  cfgSetValue(list, "Video", "added", nullptr);
  EXPECT_EQ(list->next->next->value, "5");
  cfgFreeList(list);
}

TEST(settings_cfgfile, IntegerConversions) {
  CfgNode* list = readText(
      "[S]\nhex = 0x1F\nbig = 300\nhuge = 3000000000\nneg = -5\nsp =   42\nbad = 12abc\n"
      "u32 = 4000000000\nwide = 0xFFFFFFFFFF\n");
  // The expect column is compared only where inRange is true. In the other rows it shows what
  // narrowing or clamping would give, such as 44 for 300 in a byte (300 - 256) or 65531 for -5 in
  // a uint16 (65536 - 5); the field must stay untouched instead.
  struct Row {
    const char* key;
    const char* type;
    int64_t expect;
    bool inRange;
  };
  const Row rows[] = {
      {"hex", "byte", 31, true},
      {"big", "byte", 44, false},
      {"big", "uint8", 44, false},
      {"huge", "int", 2147483647, false},
      {"huge", "int32", 2147483647, false},
      {"neg", "int8", -5, true},
      {"neg", "short", -5, true},
      {"sp", "int", 42, true},
      {"bad", "int", 12, false},
      {"hex", "int64", 31, true},
      {"u32", "uint32", 4000000000LL, true},
      {"u32", "int", 2147483647, false},
      {"neg", "uint16", 65531, false},
      {"wide", "int64", 0xFFFFFFFFFFLL, true},
  };
  for (const auto& r : rows) {
    // The field starts at mem + 4 in a block filled with 0xAA, so the bytes right before and after
    // it show a write that is too wide. The widest type ends at byte 12 of 16.
    unsigned char mem[16];
    memset(mem, 0xAA, sizeof mem);
    CfgIssues issues;
    // The result is 0 for refused numbers too: it says that the key was found, while issues tells
    // whether the value was taken.
    ASSERT_EQ(cfgTransferValue(list, "load", "S", r.key, r.type, mem + 4, nullptr, &issues), 0) << r.key;
    int64_t got = 0;
    std::string t = r.type;
    size_t w = t == "int64"                                      ? 8
               : (t == "byte" || t == "uint8" || t == "int8")    ? 1
               : (t == "short" || t == "uint16" || t == "int16") ? 2
                                                                 : 4;
    // Reads the field back in its own width and sign; -5 stored as a short would otherwise come
    // out as 65531.
    if (t == "int8")
      got = int8_t(mem[4]);
    else if (t == "short") {
      int16_t v;
      memcpy(&v, mem + 4, 2);
      got = v;
    } else if (t == "uint16") {
      uint16_t v;
      memcpy(&v, mem + 4, 2);
      got = v;
    } else if (t == "uint32") {
      uint32_t v;
      memcpy(&v, mem + 4, 4);
      got = v;
    } else if (w == 1)
      got = mem[4];
    else if (w == 4) {
      int32_t v;
      memcpy(&v, mem + 4, 4);
      got = v;
    } else
      memcpy(&got, mem + 4, 8);
    // A value that is not wholly a number of the field's range is not stored.
    if (r.inRange)
      EXPECT_EQ(got, r.expect) << r.key << " as " << r.type;
    else
      EXPECT_EQ(mem[4], 0xAA) << r.key << " as " << r.type;
    EXPECT_EQ(issues.count == 0, r.inRange) << r.key << " as " << r.type;
    // Nothing outside the field's width is touched.
    EXPECT_EQ(mem[3], 0xAA);
    EXPECT_EQ(mem[4 + w], 0xAA) << r.key;
  }
  cfgFreeList(list);
}

// Values that are not wholly one number of the field's range keep the field's value and are
// reported with their line.
TEST(settings_cfgfile, OnlyWholeNumbersInRangeLoad) {
  // The whole text must be one number. "1e308" still fits a double but "1e309" does not, a comma
  // is no decimal point, and nan and inf are refused although strtod would accept them.
  const struct {
    const char* text;
    const char* type;
    bool ok;
  } rows[] = {
      {"", "int", false},      {"nan", "dbl", false},       {"nan", "int", false},
      {"abc", "int", false},   {"abc", "dbl", false},       {"12abc", "int", false},
      {"12abc", "dbl", false}, {"1e308", "int", false},     {"1e308", "dbl", true},
      {"1e309", "dbl", false}, {"6000000,5", "dbl", false}, {"6000000,5", "int", false},
      {"inf", "dbl", false},   {"-inf", "dbl", false},      {"--5", "dbl", false},
      {"+-5", "int", false},   {"0x", "int", false},        {"-", "int64", false},
      {"12 3", "int", false},  {"42", "int", true},         {"-7", "int64", true},
      {"0x1F", "int", true},   {"6000000.5", "dbl", true},  {"-0.25", "dbl", true},
      {"2.5e3", "dbl", true},  {"300", "uint8", false},     {"255", "uint8", true},
      {"{1,x}", "int", false},
  };
  for (const auto& r : rows) {
    std::string text = std::string("# header\n[S]\nother = 1\nk = ") + r.text + "\n";
    CfgNode* list = readText(text.c_str());
    unsigned char mem[8];
    memset(mem, 0xAA, sizeof mem);
    CfgIssues issues;
    int count = 2;
    // Only a text in braces is loaded as an array, with room for two int values in the 8 bytes of
    // mem.
    const bool array = r.text[0] == '{';
    EXPECT_EQ(cfgTransferValue(list, "load", "S", "k", r.type, mem, array ? &count : nullptr, &issues), 0);
    EXPECT_EQ(issues.count == 0, r.ok) << "\"" << r.text << "\" as " << r.type;
    if (!r.ok) {
      EXPECT_EQ(issues.first.rfind("line 4: S/k: ", 0), 0u) << issues.first;
      // Arrays are left out of this check: in "{1,x}" only the second item is bad, so the first
      // may already be stored.
      if (!array) {
        EXPECT_EQ(mem[0], 0xAA) << r.text;
      }
    }
    cfgFreeList(list);
  }
  bool ok = true;
  // Blanks around a number are accepted; other characters after it, as in "1.5x", are not.
  EXPECT_EQ(cfgReadInt(" 17 ", INT32_MIN, INT32_MAX, &ok), 17);
  EXPECT_TRUE(ok);
  cfgReadDouble("1.5x", &ok);
  EXPECT_FALSE(ok);
}

TEST(settings_cfgfile, ArraysAndUnknownModes) {
  CfgNode* list = readText("# config file\n");
  int8_t a[3] = {-1, 0, 5};
  int count = 3;
  EXPECT_EQ(cfgTransferValue(list, "save", "S", "arr", "int8", a, &count), 0);
  EXPECT_STREQ(cfgFindValue(list, "S", "arr"), "{-1,0,5}");
  cfgSetValue(list, "S", "arr", "{ 1, 2 ,3}");
  int32_t two[3] = {9, 9, 9};
  // On a load, count goes in as the room in the array and comes back as the number of values in
  // the text. With room for 2 and three values, two are stored, count becomes 3 and one issue is
  // reported; two[2] keeps its 9.
  count = 2;
  CfgIssues issues;
  EXPECT_EQ(cfgTransferValue(list, "load", "S", "arr", "int", two, &count, &issues), 0);
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[1], 2);
  EXPECT_EQ(two[2], 9);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(issues.count, 1);  // more values than room
  cfgSetValue(list, "S", "notarr", "5");
  count = 3;
  // A value without braces is not taken as an array of one: count comes back as 0, the same as for
  // "{}".
  EXPECT_EQ(cfgTransferValue(list, "load", "S", "notarr", "int", two, &count), 0);
  EXPECT_EQ(count, 0);
  cfgSetValue(list, "S", "emptyarr", "{}");
  count = 3;
  EXPECT_EQ(cfgTransferValue(list, "load", "S", "emptyarr", "int", two, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(two[0], 1);
  count = 0;
  // An empty array is not written as "{}"; the key is not created at all.
  EXPECT_EQ(cfgTransferValue(list, "save", "S", "none", "int", two, &count), 0);
  EXPECT_EQ(cfgFindValue(list, "S", "none"), nullptr);
  // Unlike section and key names, the mode must match in case: "Load" is refused with 1.
  EXPECT_EQ(cfgTransferValue(list, "Load", "S", "arr", "int", two, nullptr), 1);
  // An unknown type does not fail the save: it returns 0 and creates the key with an empty value.
  EXPECT_EQ(cfgTransferValue(list, "save", "S", "odd", "float", two, nullptr), 0);
  EXPECT_STREQ(cfgFindValue(list, "S", "odd"), "");
  cfgFreeList(list);
}

TEST(settings_cfgfile, WideValuesRoundTripExactly) {
  CfgNode* list = readText("# config file\n");
  // 2^53 + 1 is the first whole number a double cannot hold. If int64 values passed through a
  // double, it would come back as 9007199254740992.
  int64_t big = (int64_t(1) << 53) + 1, neg = INT64_MIN + 1;
  uint32_t u = 4000000000u;
  // Doubles are written with ten decimals. That is enough for 29.97 to load back as the same
  // double, but tiny, at -4e-11, rounds to zero and keeps only its sign.
  double d = 29.97, tiny = -0.00000000004;
  cfgTransferValue(list, "save", "S", "big", "int64", &big, nullptr);
  cfgTransferValue(list, "save", "S", "neg", "int64", &neg, nullptr);
  cfgTransferValue(list, "save", "S", "u", "uint32", &u, nullptr);
  cfgTransferValue(list, "save", "S", "d", "dbl", &d, nullptr);
  cfgTransferValue(list, "save", "S", "tiny", "dbl", &tiny, nullptr);
  EXPECT_STREQ(cfgFindValue(list, "S", "big"), "9007199254740993");
  EXPECT_STREQ(cfgFindValue(list, "S", "u"), "4000000000");
  EXPECT_STREQ(cfgFindValue(list, "S", "d"), "29.9700000000");
  EXPECT_STREQ(cfgFindValue(list, "S", "tiny"), "-0.0000000000");
  int64_t big2 = 0, neg2 = 0;
  uint32_t u2 = 0;
  double d2 = 0;
  CfgIssues issues;
  cfgTransferValue(list, "load", "S", "big", "int64", &big2, nullptr, &issues);
  cfgTransferValue(list, "load", "S", "neg", "int64", &neg2, nullptr, &issues);
  cfgTransferValue(list, "load", "S", "u", "uint32", &u2, nullptr, &issues);
  cfgTransferValue(list, "load", "S", "d", "dbl", &d2, nullptr, &issues);
  EXPECT_EQ(big2, big);
  EXPECT_EQ(neg2, neg);
  EXPECT_EQ(u2, u);
  EXPECT_EQ(d2, 29.97);
  EXPECT_EQ(issues.count, 0);
  cfgSetValue(list, "S", "junk", "abc");
  cfgSetValue(list, "S", "inf", "1e999");
  // d2 still holds 29.97 from the load above, which shows that the refused text did not overwrite
  // it. The issue count adds up over calls, so the next bad value makes it 2.
  cfgTransferValue(list, "load", "S", "junk", "dbl", &d2, nullptr, &issues);
  EXPECT_EQ(d2, 29.97);
  EXPECT_EQ(issues.count, 1);
  cfgTransferValue(list, "load", "S", "inf", "dbl", &d2, nullptr, &issues);
  EXPECT_EQ(issues.count, 2);
  cfgFreeList(list);
}

TEST(settings_cfgfile, TextValuesAreCopied) {
  CfgNode* list = readText("[S]\nname = hello world\n");
  // A "str" load takes no size, so the buffer must have kCfgTextSize bytes.
  char buf[kCfgTextSize];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(cfgTransferValue(list, "load", "S", "name", "str", buf, nullptr), 0);
  cfgFreeList(list);  // the copy outlives the list
  EXPECT_STREQ(buf, "hello world");
  list = readText("# config file\n");
  const char* text = "saved text";
  // The two directions differ for "str": a load is given the buffer itself, a save the address of
  // a char pointer.
  cfgTransferValue(list, "save", "S", "name", "str", &text, nullptr);
  EXPECT_STREQ(cfgFindValue(list, "S", "name"), "saved text");
  cfgFreeList(list);
}

TEST(settings_cfgfile, OverlongLinesAreReportedNotOverrun) {
  std::string longLine = "k = " + std::string(kCfgMaxLine + 100, '7');
  CfgIssues issues;
  CfgNode* list = readText("[S]\n" + longLine + "\nnext = 1\n", &issues);
  EXPECT_EQ(issues.count, 1);
  EXPECT_NE(issues.first.find("line 2"), std::string::npos) << issues.first;
  EXPECT_STREQ(cfgFindValue(list, "S", "next"), "1");
  cfgFreeList(list);
  // The writer refuses a line that the reader would refuse.
  list = readText("# config file\n");
  // The value alone has kCfgMaxLine characters, so with the key and the = in front the line is
  // over the limit.
  cfgSetValue(list, "S", "k", std::string(kCfgMaxLine, 'v').c_str());
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  CfgIssues w;
  EXPECT_EQ(cfgWriteStream(list, f, 1, &w), 1);
  EXPECT_EQ(w.count, 1);
  fclose(f);
  free(buf);
  cfgFreeList(list);
}

TEST(settings_cfgfile, SaveFailsCleanlyAndReplacesAtomically) {
  std::string dir = suite_test::make_temp_dir("cfgsave");
  std::string path = dir + "/a.cfg";
  // A new file starts with the default line, an empty line and the section.
  CfgNode* list = cfgReadFile(path.c_str());
  int v = 4;
  cfgTransferValue(list, "save", "MP2V Settings", "video_type", "int", &v, nullptr);
  ASSERT_EQ(cfgWriteFile(list, path.c_str(), 1), 0);
  EXPECT_EQ(suite_test::read_file(path),
            "# config file\n\n[MP2V Settings]\nvideo_type                      = 4\n");
  // No file can be made beside the target (its folder is a regular file, so even root fails):
  // failure reported, old content intact, no stray temporary files.
  list = cfgReadFile(path.c_str());
  v = 5;
  cfgTransferValue(list, "save", "MP2V Settings", "video_type", "int", &v, nullptr);
  CfgIssues issues;
  // Here path is used as if it were a folder, so nothing can be created below it.
  EXPECT_EQ(cfgWriteFile(list, (path + "/b.cfg").c_str(), 1, &issues), 1);
  EXPECT_EQ(issues.count, 1);
  // The list in memory already says 5; the file must still say 4.
  EXPECT_NE(suite_test::read_file(path).find("= 4"), std::string::npos);
  // The rename fails (the target is a folder): the temporary file written beside it is removed
  // (the listing at the end shows none).
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  CfgIssues renameIssues;
  EXPECT_EQ(cfgWriteFile(cfgReadFile(path.c_str()), (dir + "/sub").c_str(), 1, &renameIssues), 1);
  EXPECT_EQ(renameIssues.count, 1);
  // The folder has to go before the listing, which expects a.cfg and nothing else.
  rmdir((dir + "/sub").c_str());
  list = cfgReadFile(path.c_str());
  EXPECT_EQ(cfgWriteFile(list, (dir + "/missing/b.cfg").c_str(), 1), 1);
  EXPECT_EQ(cfgWriteFile(cfgNewText("x"), "", 1), 1);
  std::string out;
  // ls -A also lists names that start with a dot, so a hidden temporary file would show up.
  suite_test::run_command("ls -A '" + dir + "'", &out);
  EXPECT_EQ(out, "a.cfg\n");
}

TEST(settings_cfgfile, NumbersIgnoreTheUserLocale) {
  if (!suite_test::have_program("localedef")) GTEST_SKIP() << "localedef not installed";
  std::string dir = suite_test::make_temp_dir("locale");
  ASSERT_EQ(suite_test::run_command("localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' 2>/dev/null"), 0);
  // LOCPATH makes glibc look in the folder just built, so the test does not depend on which
  // locales the machine has. It must be set before setlocale.
  setenv("LOCPATH", dir.c_str(), 1);
  ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char probe[16];
  snprintf(probe, sizeof probe, "%.1f", 2.5);
  EXPECT_STREQ(probe, "2,5");  // the locale is active
  CfgNode* list = readText("[S]\nrate = 23.976\n");
  double d = 0;
  cfgTransferValue(list, "load", "S", "rate", "dbl", &d, nullptr);
  // A reader that followed the locale would stop at the point, since German uses a comma, and give
  // 23.
  EXPECT_EQ(d, 23.976);
  d = 1234.5;
  cfgTransferValue(list, "save", "S", "rate", "dbl", &d, nullptr);
  EXPECT_STREQ(cfgFindValue(list, "S", "rate"), "1234.5000000000");
  // Seven digits, so that grouping by the locale, as in 1.000.000, would be noticed.
  int i = 1000000;
  cfgTransferValue(list, "save", "S", "i", "int", &i, nullptr);
  EXPECT_STREQ(cfgFindValue(list, "S", "i"), "1000000");
  cfgFreeList(list);
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}
