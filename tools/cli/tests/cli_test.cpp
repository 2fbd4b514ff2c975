// The command-line helper: strict values, options and help, FIELD=VALUE, checked inputs and
// outputs with their clean-up on failure and interruption.
#include "cli/fields.h"
#include "cli/files.h"
#include "cli/md5.h"
#include "cli/numbers.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli_testing/run_tool.h"
#include "suite_test/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>

namespace {

using cli_testing::list_folder;
using cli_testing::write_file;

// A file that cannot be opened gives an empty string, because the iterators are at their end at
// once. Comparing the result with text that is not empty therefore also proves that the file
// exists.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs fn with standard error captured; returns what it printed.
template <class Fn>
std::string capture_stderr(Fn fn) {
  // Google Test allows one capture of a stream at a time, so fn must not capture standard error
  // itself; parse() below does and cannot be called from here.
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

TEST(CliNumbers, IntegersAreWholeNumbersInRange) {
  // Each row is parsed within lo..hi. The limits of int64_t are taken exactly, while one more,
  // 9223372036854775808, must be refused as out of range and not wrap to a negative number.
  // Spaces, a second sign and trailing letters refuse the whole text, so "12kbit" never counts as
  // 12.
  struct Case {
    const char* text;
    int64_t lo, hi;
    bool ok;
    int64_t value;
    const char* reason;  // part of the refusal
  } cases[] = {
      {"0", 0, 10, true, 0, nullptr},
      {"10", 0, 10, true, 10, nullptr},
      {"-5", -10, 10, true, -5, nullptr},
      {"+7", 0, 10, true, 7, nullptr},
      {"010", 0, 100, true, 10, nullptr},  // decimal, not octal
      {"0x1F", 0, 100, true, 31, nullptr},
      {"0XfF", 0, 1000, true, 255, nullptr},
      {"-2147483648", INT32_MIN, INT32_MAX, true, INT32_MIN, nullptr},
      {"9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN, nullptr},
      {"abc", 0, 10, false, 0, "\"abc\" is not a whole number"},
      {"1.5", 0, 10, false, 0, "\"1.5\" is not a whole number"},
      {"12kbit", 0, 100, false, 0, "\"12kbit\" is not a whole number"},
      {"", 0, 10, false, 0, "\"\" is not a whole number"},
      {" 5", 0, 10, false, 0, "not a whole number"},
      {"5 ", 0, 10, false, 0, "not a whole number"},
      {"-", 0, 10, false, 0, "not a whole number"},
      {"0x", 0, 10, false, 0, "not a whole number"},
      {"0x1G", 0, 100, false, 0, "not a whole number"},
      {"--5", -10, 10, false, 0, "not a whole number"},
      {"11", 0, 10, false, 0, "\"11\" is out of range 0..10"},
      {"-1", 0, 10, false, 0, "out of range 0..10"},
      {"99", 0, 15, false, 0, "out of range 0..15"},
      {"2147483648", INT32_MIN, INT32_MAX, false, 0, "out of range"},
      {"99999999999999999999", INT64_MIN, INT64_MAX, false, 0, "out of range"},
      {"9223372036854775808", INT64_MIN, INT64_MAX, false, 0, "out of range"},
  };
  for (const Case& c : cases) {
    // A value that no row expects, so that a store made before a refusal shows.
    int64_t v = -12345;
    std::string why;
    EXPECT_EQ(cli::parse_integer(c.text, c.lo, c.hi, &v, &why), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    } else {
      EXPECT_EQ(v, -12345) << c.text << ": a refused value is not stored";
      EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << ": " << why;
    }
  }
}

TEST(CliNumbers, RealsAndRatios) {
  // All rows are parsed with the range -1000..1000, which is why "1001" is refused although it is
  // well formed. "nan", "inf" and "0x10" are spellings that strtod would take, and "1e999" is too
  // large for a double; the parser must refuse each of them itself.
  struct Real {
    const char* text;
    bool ok;
    double value;
  } reals[] = {{"25", true, 25},    {"29.97", true, 29.97}, {"-1.5", true, -1.5}, {"+2", true, 2},
               {"1e3", true, 1000}, {".5", true, 0.5},      {"abc", false, 0},    {"25fps", false, 0},
               {"", false, 0},      {"nan", false, 0},      {"inf", false, 0},    {"1e999", false, 0},
               {"0x10", false, 0},  {"+-1", false, 0},      {"1,5", false, 0},    {"1001", false, 0}};
  for (const Real& r : reals) {
    double v = -1;
    std::string why;
    EXPECT_EQ(cli::parse_real(r.text, -1000, 1000, &v, &why), r.ok) << r.text << ": " << why;
    if (r.ok) {
      EXPECT_DOUBLE_EQ(v, r.value) << r.text;
    } else {
      // The reason must quote the refused text, even when that is empty and only the two quotes
      // are left.
      EXPECT_NE(why.find(std::string("\"") + r.text + "\""), std::string::npos) << why;
    }
  }
  // A plain "25" means 25/1, while zero or negative parts and a missing side are refused.
  // 4294967296 is 2 to the power 32: cut to 32 bits it would become 0, so the range has to be
  // checked before the value is narrowed.
  struct Ratio {
    const char* text;
    bool ok;
    int32_t num, den;
  } ratios[] = {{"25/1", true, 25, 1},        {"30000/1001", true, 30000, 1001},
                {"25", true, 25, 1},          {"-25", false, 0, 0},
                {"25/0", false, 0, 0},        {"25/-1", false, 0, 0},
                {"0/1", false, 0, 0},         {"abc", false, 0, 0},
                {"25/", false, 0, 0},         {"/25", false, 0, 0},
                {"2.5/1", false, 0, 0},       {"25/1/1", false, 0, 0},
                {"4294967296/1", false, 0, 0}};
  for (const Ratio& r : ratios) {
    int32_t n = 0, d = 0;
    std::string why;
    EXPECT_EQ(cli::parse_ratio(r.text, &n, &d, &why), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(n, r.num);
      EXPECT_EQ(d, r.den);
    } else {
      EXPECT_NE(why.find(r.text), std::string::npos) << why;
    }
  }
}

// The numbers have gaps on purpose of the tests below: 7 lies between two levels and must still be
// refused, as only listed numbers and names count. The null text covers a choice without a
// description.
const cli::Choice kLevels[] = {
    {0, "fastest", "least search"}, {8, "balanced", nullptr}, {15, "best", "most"}};

// Receives what parse() stores. The initial values are what remains of an option that the command
// line does not give, so they double as its defaults.
struct Parsed {
  std::string in;
  int width = 0;
  double gain = 1;
  int level = 8;
  bool quiet = false;
  int32_t num = 0, den = 0;
  std::vector<std::string> rest, sets;
  std::vector<std::string> order;
};

// Declares one option of every kind the tests need and runs args through it. The options are bound
// to the members of *p, so p must outlive the call, and err and out may be null when the caller
// does not want the text. Both streams are captured around o.parse() alone, which keeps usage and
// help texts out of the test log and lets a test tell which stream was written.
int parse(std::vector<std::string> args, Parsed* p, std::string* err = nullptr, std::string* out = nullptr) {
  cli::Options o("tool", "-i FILE [options] [NAME=VALUE ...] [FILE ...]", "Does a job.");
  o.text("-i, --input", "FILE", &p->in, "input file").required();
  o.integer("-w", "W", &p->width, 16, 4096, "width");
  o.real("--gain", "G", &p->gain, 0, 10, "gain");
  o.choice("-l, --level", "LEVEL", &p->level, kLevels, "performance level", "Performance levels");
  o.flag("-q, --quiet", &p->quiet, "no progress line");
  o.ratio("-r", "NUM/DEN", &p->num, &p->den, "frame rate");
  o.action(
      "--first", [p] { p->order.push_back("first"); }, "an action");
  o.operands("FILE", &p->rest, 0, 2, "more files");
  o.assignments(&p->sets, "NAME=VALUE", "set a field");
  int status = 0;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  status = o.parse(args);
  const std::string e = testing::internal::GetCapturedStderr(), s = testing::internal::GetCapturedStdout();
  if (err) *err = e;
  if (out) *out = s;
  return status;
}

TEST(CliOptions, CommandLinesTakenOrRefused) {
  // Names are matched in any case, a level may be given by number, and "--" turns the "-w" after
  // it into an operand. At most two operands are allowed, and an argument such as "./x=1" counts
  // as a file and not as an assignment: "./x=1", "y", "k=2" makes two files and one assignment and
  // is taken, while "x", "y", "./z=1" makes three files and is refused.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;  // in standard error
  } cases[] = {
      {{"-i", "a"}, cli::Options::kGo, ""},
      {{"--input=a", "-w", "64", "--gain", "2.5", "-l", "best", "-q", "-r", "30000/1001", "x", "k=1"},
       cli::Options::kGo,
       ""},
      {{"-i", "a", "-l", "BALANCED"}, cli::Options::kGo, ""},
      {{"-i", "a", "-l", "15"}, cli::Options::kGo, ""},
      {{"-i", "a", "--", "-w"}, cli::Options::kGo, ""},
      {{}, cli::kExitUsage, "missing option -i FILE"},
      {{"-i"}, cli::kExitUsage, "option '-i' needs a value (FILE)"},
      {{"-i", ""}, cli::kExitUsage, "option '-i': an empty value"},
      {{"-i", "a", "-x"}, cli::kExitUsage, "unknown option '-x'"},
      {{"-i", "a", "--wide"}, cli::kExitUsage, "unknown option '--wide'"},
      {{"-i", "a", "-w", "abc"}, cli::kExitUsage, "option '-w': \"abc\" is not a whole number"},
      {{"-i", "a", "-w", "12"}, cli::kExitUsage, "\"12\" is out of range 16..4096"},
      {{"-i", "a", "-w", "64px"}, cli::kExitUsage, "not a whole number"},
      {{"-i", "a", "--gain", "loud"}, cli::kExitUsage, "\"loud\" is not a number"},
      {{"-i", "a", "-l", "99"}, cli::kExitUsage, "\"99\" is not one of 0 fastest, 8 balanced, 15 best"},
      {{"-i", "a", "-l", "7"}, cli::kExitUsage, "is not one of"},
      {{"-i", "a", "-r", "-25"}, cli::kExitUsage, "\"-25\" is not a positive NUM/DEN"},
      {{"-i", "a", "-q=1"}, cli::kExitUsage, "unknown option '-q=1'"},
      {{"-i", "a", "--quiet=1"}, cli::kExitUsage, "option '--quiet' takes no value"},
      {{"-i", "a", "x", "y", "z"}, cli::kExitUsage, "unexpected argument 'z'"},
      {{"-i", "a", "./x=1", "y", "k=2"}, cli::Options::kGo, ""},
      {{"-i", "a", "x", "y", "./z=1"}, cli::kExitUsage, "unexpected argument './z=1'"},
  };
  for (const Case& c : cases) {
    Parsed p;
    std::string err;
    const int status = parse(c.args, &p, &err);
    std::string joined;
    // Only labels a failure with the command line it came from.
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(status, c.status) << joined << err;
    if (c.status == cli::kExitUsage) {
      // rfind with position 0 can match only at the start, so this checks that the message comes
      // first, before the usage text that follows it.
      EXPECT_EQ(err.rfind("tool: error: ", 0), 0u) << joined << err;
      EXPECT_NE(err.find(c.message), std::string::npos) << joined << err;
      EXPECT_NE(err.find("usage: tool"), std::string::npos) << err;
      EXPECT_NE(err.find("--help"), std::string::npos) << err;
    } else {
      // An accepted command line prints nothing at all to standard error.
      EXPECT_EQ(err, "") << joined;
    }
  }
  // The table above looks only at the status, so one long command line is parsed again for its
  // values. Options, files and assignments are mixed on purpose: "y" comes after "k=1" and
  // "--first" and must still land behind "x" in rest, while "k=1" goes to sets alone.
  Parsed p;
  ASSERT_EQ(parse({"--input=a", "-w", "64", "--gain", "2.5", "-l", "best", "-q", "-r", "30000/1001", "x",
                   "k=1", "--first", "y"},
                  &p),
            cli::Options::kGo);
  EXPECT_EQ(p.in, "a");
  EXPECT_EQ(p.width, 64);
  EXPECT_DOUBLE_EQ(p.gain, 2.5);
  EXPECT_EQ(p.level, 15);
  EXPECT_TRUE(p.quiet);
  EXPECT_EQ(p.num, 30000);
  EXPECT_EQ(p.den, 1001);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p.sets, (std::vector<std::string>{"k=1"}));
  EXPECT_EQ(p.order, (std::vector<std::string>{"first"}));
}

// Help was asked for, so it goes to standard output and ends with kExitOk, which tells the caller
// to stop, unlike kGo. Standard error must stay empty.
TEST(CliOptions, HelpListsEveryOptionAndChoice) {
  for (const char* help : {"--help", "-h"}) {
    Parsed p;
    std::string err, out;
    // --help wins even where a required option is missing.
    EXPECT_EQ(parse({help}, &p, &err, &out), cli::kExitOk);
    EXPECT_EQ(err, "");
    // Pieces of the text are looked for one by one, so the layout can change without breaking the
    // test. "(required)" is not part of the description given in parse(); it comes from
    // required().
    for (const char* text :
         {"usage: tool -i FILE", "Does a job.", "-i, --input FILE", "input file (required)", "-w W",
          "--gain G", "-l, --level LEVEL", "-q, --quiet", "-r NUM/DEN", "--first", "NAME=VALUE", "--help",
          "Performance levels:", "fastest", "balanced", "best", "least search", "Exit status:"})
      EXPECT_NE(out.find(text), std::string::npos) << text << " missing from\n" << out;
  }
}

TEST(CliOptions, SlashWordsInAnyCase) {
  // The actions append to this list through a reference, so it has to outlive every Options object
  // made below and is cleared before each case.
  std::vector<std::string> seen;
  auto make = [&seen](cli::Options& o) {
    o.allow_slash_words();
    o.action(
        "-RegServer", [&seen] { seen.push_back("reg"); }, "register");
    o.action(
        "-UnregServer", [&seen] { seen.push_back("unreg"); }, "unregister");
  };
  // With slash words allowed, one declared name is reached with "/", "-" or "--" in any case, and
  // actions run in the order given. "/Register" shows that a word merely like a declared one is
  // refused, and "RegServer" that a bare word is no option; no operands are declared here that
  // could take it.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> seen;
  } cases[] = {{{"/regserver"}, cli::Options::kGo, {"reg"}},
               {{"-REGSERVER", "/UnRegServer"}, cli::Options::kGo, {"reg", "unreg"}},
               {{"--regserver"}, cli::Options::kGo, {"reg"}},
               {{"/help"}, cli::kExitOk, {}},
               {{"-?"}, cli::kExitOk, {}},
               {{"/Register"}, cli::kExitUsage, {}},
               {{"RegServer"}, cli::kExitUsage, {}}};
  for (const Case& c : cases) {
    seen.clear();
    cli::Options o("server", "[/RegServer | /UnregServer]", "");
    make(o);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(o.parse(c.args), c.status) << c.args[0];
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, c.seen) << c.args[0];
  }
}

// Holds one member for each field type plus an array. It has to stay a plain struct, since the
// table below reaches the members by offsetof.
struct Record {
  int32_t qp;
  uint8_t flag;
  int16_t offset;
  uint16_t matrix[4];
  double rate;
  int64_t big;
  uint32_t bits;
};

// After the offset come the element count, the description and the permitted range, and each may
// be left out. A field without a range is still held to its type: flag=256 is refused as outside
// 0..255, while qp stops at 51.
const cli::Field kFields[] = {
    {"qp", cli::FieldType::kInt32, offsetof(Record, qp), 1, "quantiser", 0, 51},
    {"flag", cli::FieldType::kUInt8, offsetof(Record, flag)},
    {"offset", cli::FieldType::kInt16, offsetof(Record, offset)},
    {"matrix", cli::FieldType::kUInt16, offsetof(Record, matrix), 4},
    {"rate", cli::FieldType::kDouble, offsetof(Record, rate), 1, "frames per second", 1, 120},
    {"big", cli::FieldType::kInt64, offsetof(Record, big)},
    {"bits", cli::FieldType::kUInt32, offsetof(Record, bits)},
};

TEST(CliFields, AssignmentsTakenOrRefusedNamingTheField) {
  // A row's field column has two uses: the name to read back when the assignment is taken, and the
  // text to look for in the reason when it is refused. Values are read back as text, so QP=0x10
  // shows both that names ignore case and that numbers print in decimal: 16. Braces around a list
  // are optional, but one that is opened must be closed.
  struct Case {
    const char* arg;
    bool ok;
    const char* field;  // the field that changes, or the message part
    const char* value;  // the field's text afterwards
  } cases[] = {
      {"qp=26", true, "qp", "26"},
      {"QP=0x10", true, "qp", "16"},
      {"flag=255", true, "flag", "255"},
      {"offset=-32768", true, "offset", "-32768"},
      {"matrix={1,2,3,4}", true, "matrix", "{1,2,3,4}"},
      {"matrix=9, 8", true, "matrix", "{9,8,0,0}"},
      {"rate=29.97", true, "rate", "29.97"},
      {"big=-9223372036854775808", true, "big", "-9223372036854775808"},
      {"bits=4294967295", true, "bits", "4294967295"},
      {"qp=abc", false, "field qp: \"abc\" is not a whole number", nullptr},
      {"qp=1.5", false, "field qp: \"1.5\" is not a whole number", nullptr},
      {"qp=12kbit", false, "field qp: \"12kbit\" is not a whole number", nullptr},
      {"qp=52", false, "field qp: \"52\" is out of range 0..51", nullptr},
      {"qp=", false, "field qp: \"\" is not a whole number", nullptr},
      {"flag=256", false, "field flag: \"256\" is out of range 0..255", nullptr},
      {"flag=-1", false, "out of range 0..255", nullptr},
      {"offset=40000", false, "field offset", nullptr},
      {"bits=-1", false, "field bits", nullptr},
      {"matrix={1,2,3,4,5}", false, "field matrix: 5 values for 4 elements", nullptr},
      {"matrix={1,x}", false, "field matrix: element 2: \"x\" is not a whole number", nullptr},
      {"matrix={1,2", false, "no closing '}'", nullptr},
      {"rate=fast", false, "field rate: \"fast\" is not a number", nullptr},
      {"rate=0", false, "field rate: \"0\" is out of range 1..120", nullptr},
      {"speed=3", false, "unknown field \"speed\"", nullptr},
      {"=3", false, "\"=3\" is not FIELD=VALUE", nullptr},
      {"qp", false, "\"qp\" is not FIELD=VALUE", nullptr},
  };
  for (const Case& c : cases) {
    Record r{};
    // Values other than zero, so that a refused assignment which merely cleared a field would show
    // as well.
    r.qp = 7;
    r.flag = 1;
    const Record before = r;
    std::string why;
    EXPECT_EQ(cli::assign_field(kFields, &r, c.arg, &why), c.ok) << c.arg;
    if (c.ok) {
      EXPECT_EQ(cli::field_value(*cli::find_field(kFields, c.field), &r), c.value) << c.arg;
    } else {
      EXPECT_NE(why.find(c.field), std::string::npos) << c.arg << ": " << why;
      // The whole record is compared, not just the named field. With "matrix={1,x}" the first
      // element is good and only the second fails, so the 1 must not have been stored by then.
      EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << c.arg << ": a refused value changes nothing";
    }
  }
  char buf[4096] = {};
  // The stream is given one byte less than the buffer, which starts as zeros, so the text stays
  // terminated for strstr. The text is sure to be in the buffer only after fclose has flushed the
  // stream.
  FILE* f = fmemopen(buf, sizeof buf - 1, "w");
  cli::print_fields(f, kFields);
  std::fclose(f);
  for (const char* text :
       {"qp", "int32", "quantiser, 0..51", "matrix", "uint16[4]", "rate", "double", "bits"})
    EXPECT_NE(std::strstr(buf, text), nullptr) << text << " missing from\n" << buf;
}

class CliFiles : public testing::Test {
 protected:
  // Runs before each test. Several tests compare the complete listing of this folder, so nothing
  // else may be put there.
  void SetUp() override { dir_ = suite_test::make_temp_dir("cli"); }
  std::string dir_;
};

TEST_F(CliFiles, InputsReadOrRefusedWithTheReason) {
  const std::string full = dir_ + "/full", empty = dir_ + "/empty", shortf = dir_ + "/short";
  ASSERT_TRUE(write_file(full, std::string(8, 'a')));
  ASSERT_TRUE(write_file(empty, ""));
  ASSERT_TRUE(write_file(shortf, std::string(5, 'a')));
  // All reads ask for 8 bytes. The file of 8 gives kFull and then kEnd, so the end is learnt only
  // from a read of its own; the file of 5 gives kShort with a count of 5; the empty file gives
  // kEnd at once. A folder is refused by open() already and not by the first read.
  struct Case {
    std::string path;
    bool opens;
    std::string message;
    cli::InputFile::Read first = cli::InputFile::kError, second = cli::InputFile::kError;
    size_t got = 0;
  } cases[] = {
      {full, true, "", cli::InputFile::kFull, cli::InputFile::kEnd, 0},
      {empty, true, "", cli::InputFile::kEnd, cli::InputFile::kEnd, 0},
      {shortf, true, "", cli::InputFile::kShort, cli::InputFile::kEnd, 5},
      {dir_ + "/missing", false, "cannot open '" + dir_ + "/missing': No such file or directory"},
      {dir_, false, "cannot read '" + dir_ + "': Is a directory"},
      {full + "/x", false, "Not a directory"},
  };
  for (const Case& c : cases) {
    cli::InputFile in;
    bool opened = false;
    const std::string err = capture_stderr([&] { opened = in.open(c.path); });
    EXPECT_EQ(opened, c.opens) << c.path;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    if (!opened) continue;
    char buf[8];
    // A count that no read of 8 bytes can give, so a short read that leaves it unset fails the
    // comparison.
    size_t got = 99;
    EXPECT_EQ(in.read(buf, 8, &got), c.first) << c.path;
    if (c.first == cli::InputFile::kShort) {
      EXPECT_EQ(got, c.got);
    }
    EXPECT_EQ(in.read(buf, 8), c.second) << c.path;
  }
}

// Blocks read ahead come back in order with the results a plain read gives, on a thread or not:
// the reads stop at the end, at the limit and at a short block unless a stream goes on after it.
TEST_F(CliFiles, ReadAheadGivesTheBlocksInOrderAndStops) {
  const std::string file = dir_ + "/blocks";
  std::string bytes;
  for (int i = 0; i < 7; ++i) bytes += std::string(4, char('a' + i));
  ASSERT_TRUE(write_file(file, bytes + "xy"));  // seven blocks of 4 and a short one
  // The file has 7 * 4 + 2 = 30 bytes. A limit counts blocks: 3 ends after "cccc", 0 reads
  // nothing, and -1 sets no limit. With short_goes_on the reader tries again after "xy", finds the
  // end, and so gives the same result for a plain file.
  struct Case {
    int64_t limit;
    bool short_goes_on;
    std::string expected;  // each read: its bytes, '|' after full, '<' after short
  } cases[] = {
      {-1, false, "aaaa|bbbb|cccc|dddd|eeee|ffff|gggg|xy<"},
      {3, false, "aaaa|bbbb|cccc|"},
      {0, false, ""},
      {-1, true, "aaaa|bbbb|cccc|dddd|eeee|ffff|gggg|xy<"},
  };
  for (const bool threaded : {true, false})
    for (const Case& c : cases) {
      cli::InputFile in;
      ASSERT_TRUE(in.open(file));
      // The reader works on in through a pointer, perhaps from a thread, so it is declared after
      // in and is destroyed before it.
      cli::ReadAhead reader(&in, 4, c.limit, c.short_goes_on, threaded);
      std::string got_all;
      // Eight reads are enough for this file; the bound keeps a reader that never reports the end
      // from hanging the test.
      for (int reads = 0; reads < 20; ++reads) {
        const uint8_t* data = nullptr;
        size_t got = 0;
        const auto r = reader.next(&data, &got);
        if (r == cli::InputFile::kEnd) break;
        ASSERT_NE(r, cli::InputFile::kError);
        got_all +=
            std::string(reinterpret_cast<const char*>(data), got) + (r == cli::InputFile::kFull ? "|" : "<");
      }
      EXPECT_EQ(got_all, c.expected) << threaded << " " << c.limit;
    }
}

TEST_F(CliFiles, OutputTakesItsNameOnlyWhenComplete) {
  const std::string out = dir_ + "/out.bin";
  cli::OutputFile f;
  ASSERT_TRUE(f.open(out));
  ASSERT_TRUE(f.write("hello", 5));
  // Until the commit the name holds nothing; the temporary file is hidden beside it.
  EXPECT_FALSE(std::ifstream(out).good());
  ASSERT_EQ(list_folder(dir_).size(), 1u);
  // The temporary file lies in the folder of the output, where a rename can put it in place
  // without copying between file systems.
  EXPECT_EQ(list_folder(dir_)[0].rfind(".out.bin.", 0), 0u);
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(slurp(out), "hello");
  EXPECT_EQ(list_folder(dir_), (std::vector<std::string>{"out.bin"}));
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. A new output
  // should have the permissions of an ordinarily created file: a mask of 022 gives 0666 & ~022 =
  // 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // A replaced file keeps its permissions; a link is written through, not replaced.
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  // The target is relative and is resolved from the folder of the link, not from the working
  // directory of the test.
  ASSERT_EQ(symlink("out.bin", (dir_ + "/link").c_str()), 0);
  cli::OutputFile g;
  ASSERT_TRUE(g.open(dir_ + "/link"));
  ASSERT_TRUE(g.write("again", 5));
  ASSERT_TRUE(g.commit());
  EXPECT_EQ(slurp(out), "again");
  struct stat lst;
  // lstat looks at the link itself; stat would follow it and could not tell whether the commit had
  // put a plain file in its place.
  ASSERT_EQ(lstat((dir_ + "/link").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(CliFiles, FailedOrAbandonedOutputsLeaveNothing) {
  ASSERT_TRUE(write_file(dir_ + "/old", "old content"));
  ASSERT_TRUE(write_file(dir_ + "/afile", "x"));
  // Three kinds of row: paths that cannot be opened, a device that fails late, and an output given
  // up without a commit. /dev/full refuses whatever is written with "No space left on device"; the
  // four bytes are nevertheless accepted by write(), so the failure must come out of commit().
  struct Case {
    std::string path;
    bool opens;
    bool commit_fails;
    const char* message;
  } cases[] = {
      {dir_ + "/nofolder/out", false, false, "cannot create '"},
      {dir_ + "/afile/out", false, false, "Not a directory"},
      {dir_, false, false, "Is a directory"},
      {"", false, false, "cannot create ''"},
      {"/dev/full", true, true, "cannot write '/dev/full': No space left on device"},
      {dir_ + "/old", true, false, ""},  // abandoned without commit
  };
  for (const Case& c : cases) {
    std::string err = capture_stderr([&] {
      // Lives only inside the lambda, so its destructor has run, and any message is captured,
      // before the folder is examined.
      cli::OutputFile f;
      EXPECT_EQ(f.open(c.path), c.opens) << c.path;
      if (!c.opens) return;
      EXPECT_TRUE(f.write("data", 4));
      if (c.commit_fails) {
        EXPECT_FALSE(f.commit());
      }
    });
    // An empty message is found in any text, so for the abandoned output only the folder and the
    // old content are really checked.
    EXPECT_NE(err.find(c.message), std::string::npos) << c.path << ": " << err;
    if (*c.message) {
      EXPECT_NE(err.find("error: "), std::string::npos) << err;
    }
    EXPECT_EQ(list_folder(dir_), (std::vector<std::string>{"afile", "old"})) << c.path;
    EXPECT_EQ(slurp(dir_ + "/old"), "old content");
  }
  // /dev/null takes everything.
  cli::OutputFile null;
  ASSERT_TRUE(null.open("/dev/null"));
  EXPECT_TRUE(null.write("x", 1));
  EXPECT_TRUE(null.commit());
}

TEST_F(CliFiles, OutputsNamingAnInputAreRefused) {
  const std::string in = dir_ + "/in.yuv", other = dir_ + "/other";
  ASSERT_TRUE(write_file(in, "frames"));
  ASSERT_TRUE(write_file(other, "x"));
  ASSERT_EQ(symlink(in.c_str(), (dir_ + "/soft").c_str()), 0);
  ASSERT_EQ(link(in.c_str(), (dir_ + "/hard").c_str()), 0);
  // A file must be recognised by its identity and not by its name. Resolving the path would settle
  // the symbolic link and "/./", but a hard link is a second real name of the same file. The fifth
  // row names one output twice, the second time by way of "..": for a folder /tmp/a that is
  // /tmp/a/../a/other. Empty names are passed over, and /dev/null may be given more than once.
  struct Case {
    std::vector<std::string> outputs;
    bool ok;
    const char* message;
  } cases[] = {
      {{in}, false, "is the input"},
      {{dir_ + "/soft"}, false, "is the input"},
      {{dir_ + "/hard"}, false, "is the input"},
      {{dir_ + "/./in.yuv"}, false, "is the input"},
      {{other, dir_ + "/../" + dir_.substr(dir_.rfind('/') + 1) + "/other"}, false, "are the same file"},
      {{dir_ + "/new"}, true, ""},
      {{other, ""}, true, ""},
      {{"/dev/null", "/dev/null"}, true, ""},
  };
  for (const Case& c : cases) {
    bool ok = false;
    const std::string err = capture_stderr([&] { ok = cli::check_outputs(c.outputs, {in, ""}); });
    EXPECT_EQ(ok, c.ok) << c.outputs[0];
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // The check must not have opened the input for writing, which would have emptied it.
  EXPECT_EQ(slurp(in), "frames");
}

// A child process writing an output (and holding a temporary folder) is interrupted.
TEST_F(CliFiles, InterruptionRemovesPartialOutputsAndEndsThroughTheSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string out = dir_ + "/out.bin";
    // Carries the path of the scratch folder from the child to the parent, and at the same time
    // tells the parent that the child has its files in place.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      // A child inherits ignored signals from its parent. Both are put back to their default
      // before the output is opened, so that the test does not depend on how it was started.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      cli::set_program_name("writer");
      cli::OutputFile f;
      cli::TempDir scratch("cli-test");
      // _exit ends the child without running the exit handlers and stream buffers it copied from
      // the test program.
      if (!f.open(out) || !f.write("partial", 7) || !scratch.ok()) _exit(3);
      cli_testing::write_file(scratch.path() + "/x", "y");
      // Written only after both the output and the scratch folder exist; sent earlier, the signal
      // could arrive when there is nothing to remove and the test would prove nothing.
      const std::string where = scratch.path();
      if (write(ready[1], where.c_str(), where.size()) < 0) _exit(4);
      close(ready[1]);
      // The child never ends by itself, so only the signal can end it.
      for (;;) pause();
    }
    // The parent has to close its own writing end. Otherwise a child that failed early would leave
    // read() waiting forever, where it now returns 0 and fails the assertion.
    close(ready[1]);
    char where[PATH_MAX] = {};
    ASSERT_GT(read(ready[0], where, sizeof where - 1), 0);
    close(ready[0]);
    // Shows that the folder was there before the signal; without this its absence at the end would
    // mean little.
    EXPECT_EQ(access(where, F_OK), 0);
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child must have died of the signal itself, not called exit with a code. A shell then
    // reports 128 plus the signal number, 130 for SIGINT and 143 for SIGTERM, as the help text
    // says.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(list_folder(dir_).empty()) << list_folder(dir_)[0];
    EXPECT_NE(access(where, F_OK), 0) << where << " left behind";
  }
}

TEST(CliProgress, LineShowsCountRateAndPercentWhenKnown) {
  // format() is given the elapsed seconds, so it can be tested without a clock or a terminal. 50
  // of 200 frames in 2 seconds gives 50 * 100 / 200 = 25% and 50 / 2 = 25.0 fps. A total of -1
  // drops the total and the percentage, and 0 seconds gives a rate of 0.0 in place of a division
  // by zero.
  struct Case {
    int64_t done, total;
    double seconds;
    const char* unit;
    const char* line;
  } cases[] = {{50, 200, 2.0, "frames", "50/200 frames (25%), 25.0 fps"},
               {200, 200, 4.0, "frames", "200/200 frames (100%), 50.0 fps"},
               {75, -1, 3.0, "frames", "75 frames, 25.0 fps"},
               {10, -1, 0.0, "packets", "10 packets, 0.0 per s"}};
  for (const Case& c : cases) {
    char buf[160];
    EXPECT_EQ(cli::Progress::format(buf, sizeof buf, c.done, c.total, c.seconds, c.unit), c.line);
  }
}

TEST(CliReport, MessagesNameTheProgramAndKind) {
  // The name is global to the process and is not put back, so tests that run after this one see it
  // too.
  cli::set_program_name("/usr/bin/m4v_encode");
  EXPECT_STREQ(cli::program_name(), "m4v_encode");
  const std::string err = capture_stderr([] {
    cli::error("bad %d", 1);
    cli::warning("odd");
    // file_error() must return the status it was given, besides printing the message compared
    // below.
    EXPECT_EQ(cli::file_error(cli::kExitInput, "read", "in.yuv", cli::errno_text(EISDIR)), cli::kExitInput);
  });
  EXPECT_EQ(cli::result_text(0x80070005u), "0x80070005 (access denied)");
  EXPECT_EQ(cli::result_text(0x80070003u), "0x80070003 (path not found)");
  EXPECT_EQ(cli::result_text(0x8123ABCDu), "0x8123ABCD (failure)");
  EXPECT_EQ(err,
            "m4v_encode: error: bad 1\nm4v_encode: warning: odd\n"
            "m4v_encode: error: cannot read 'in.yuv': Is a directory\n");
}

// The published test suite, then one message fed in pieces that cut it at every place around the
// 64-byte blocks and the padding (55, 56 and 64 bytes left), which must digest as it does whole.
TEST(CliMd5, DigestsTheTestSuiteAndPiecesAlike) {
  struct Case {
    std::string text, digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {std::string("1234567890") + "1234567890" + "1234567890" + "1234567890" + "1234567890" + "1234567890" +
           "1234567890" + "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  // One object serves all the rows, so each digest also depends on HexDigest() having reset the
  // state after the row before.
  cli::Md5 md5;
  for (const Case& c : cases) {
    md5.Update(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
    EXPECT_EQ(md5.HexDigest(), c.digest) << c.text.substr(0, 16);  // and starts afresh
  }
  std::string text;
  // Neighbouring bytes differ, so a piece that is skipped, repeated or put in the wrong place
  // changes the digest.
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>(i * 37 + 11));
  // The padding needs one byte and the length eight more: 55 + 9 = 64 just fills a block, while 56
  // spills into a second one. 119 and 120 repeat this after one full block, as 64 + 55 and 64 +
  // 56.
  for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
    cli::Md5 whole;
    whole.Update(reinterpret_cast<const uint8_t*>(text.data()), len);
    const std::string want = whole.HexDigest();
    for (size_t piece : {1u, 7u, 55u, 63u, 64u, 65u}) {
      cli::Md5 parts;
      // The last piece is cut to what is left: 300 bytes in pieces of 65 end with one of 40.
      for (size_t at = 0; at < len; at += piece)
        parts.Update(reinterpret_cast<const uint8_t*>(text.data()) + at, std::min(piece, len - at));
      EXPECT_EQ(parts.HexDigest(), want) << len << " bytes in pieces of " << piece;
    }
  }
}

// Runs hashed side by side digest as each does alone: the test suite, then runs of every length
// around the padding boundaries and long ones, more runs than lanes so that lanes are refilled
// while others are midway, and fewer.
TEST(CliMd5, ManyRunsDigestAsEachAlone) {
  // The text of a million letters must stay at index 4, where the last digest check of this test
  // looks for it.
  std::vector<std::string> texts = {"", "a", "abc", "message digest", std::string(1000000, 'a')};
  for (size_t len = 0; len <= 200; ++len) {
    std::string t;
    // The length goes into the bytes as well, so runs of different lengths differ from their first
    // byte on.
    for (size_t i = 0; i < len; ++i) t.push_back(static_cast<char>(i * 37 + len));
    texts.push_back(t);
  }
  texts.push_back(std::string(70000, 'x'));
  std::vector<cli::Md5Run> runs;
  // The runs only point into texts, which therefore must not grow from here on: a reallocation
  // would move the short strings, whose bytes may lie inside the string objects.
  for (const auto& t : texts) runs.push_back({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
  for (size_t count : {size_t(1), size_t(3), size_t(8), runs.size()}) {
    // Takes the last count runs, so the long one of 70000 bytes is always among them: a count of 3
    // gives the lengths 199, 200 and 70000. Short runs thus finish long before their neighbour.
    const std::vector<cli::Md5Run> some(runs.end() - static_cast<ptrdiff_t>(count), runs.end());
    const std::vector<std::string> got = cli::Md5HexDigests(some);
    ASSERT_EQ(got.size(), count);
    for (size_t i = 0; i < count; ++i) {
      cli::Md5 one;
      one.Update(some[i].data, some[i].size);
      // Results must come in the order of the runs, not in the order in which they finish.
      EXPECT_EQ(got[i], one.HexDigest()) << count << " runs, run of " << some[i].size << " bytes";
    }
  }
  EXPECT_EQ(cli::Md5HexDigests(runs)[4], "7707d6ae4e027c70eea2a935c2296f21");
  EXPECT_TRUE(cli::Md5HexDigests({}).empty());
}

}  // namespace
