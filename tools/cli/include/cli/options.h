// Command-line options of a tool: every option is declared once with its help, so that --help lists
// all of them and a value is checked before the job starts.
//
//   cli::Options opts("m4v_encode", "-i IN.yuv -w W -h H -o OUT.m4v [FIELD=VALUE ...]",
//                     "Encodes raw I420 pictures with the MPEG-4 engine.");
//   opts.text("-i, --input", "FILE", &in, "raw I420 input").required();
//   opts.integer("-w", "W", &width, 16, 4096, "picture width");
//   opts.choice("-t, --type", "TYPE", &type, kVideoTypes, "video type", "Video types");
//   opts.flag("-q, --quiet", &quiet, "no progress line");
//   opts.assignments(&settings, "FIELD=VALUE", "set a field of the settings record");
//   if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// One named value of a choice option (a video type, a performance level).
struct Choice {
  int value;
  const char* name;
  const char* help;  // may be null
};

class Options {
 public:
  // parse() returns this when the tool goes on with its job.
  static constexpr int kGo = -1;

  class Option {
   public:
    // The option must be given.
    Option& required();

   private:
    friend class Options;
    std::vector<std::string> names;
    std::string metavar;  // empty for a switch
    std::string help;
    std::function<bool(std::string_view, std::string*)> set;
    std::function<void()> on;
    bool is_required = false;
    bool seen = false;
  };

  Options(std::string program, std::string synopsis, std::string about);
  ~Options();

  // Names are "-x", "--long" or both ("-x, --long"). A value follows its option as the next
  // argument, or after "=" for long names ("--perf=3").
  Option& flag(const char* names, bool* out, const char* help);
  // A switch that runs an action when given (in command-line order).
  Option& action(const char* names, std::function<void()> run, const char* help);
  Option& text(const char* names, const char* metavar, std::string* out, const char* help);
  Option& integer(const char* names, const char* metavar, int64_t* out, int64_t lo, int64_t hi,
                  const char* help);
  Option& integer(const char* names, const char* metavar, int* out, int lo, int hi, const char* help);
  Option& real(const char* names, const char* metavar, double* out, double lo, double hi, const char* help);
  // A ratio "NUM/DEN" or "NUM" (frame rates).
  Option& ratio(const char* names, const char* metavar, int32_t* num, int32_t* den, const char* help);
  // One of the named values, given by name (any case) or number; --help lists them under title.
  Option& choice(const char* names, const char* metavar, int* out, std::span<const Choice> choices,
                 const char* help, const char* title);
  // Any other value, checked by set (which gives the reason when it refuses).
  Option& custom(const char* names, const char* metavar,
                 std::function<bool(std::string_view, std::string*)> set, const char* help);

  // Arguments that are not options, in order; fewer than min or more than max is a usage error.
  void operands(const char* metavar, std::vector<std::string>* out, size_t min, size_t max, const char* help);
  // Arguments NAME=VALUE, collected apart from the operands (they are applied by the tool, in order,
  // once its record has its defaults: see cli/fields.h).
  void assignments(std::vector<std::string>* out, const char* metavar, const char* help);
  // A paragraph of the help after the options (field lists, examples).
  void section(const char* title, std::function<void(FILE*)> print);

  // Replaces the help's paragraph of exit statuses (report.h's by default).
  void exit_statuses(std::string text);

  // Options are also taken as words after "-" or "/" in any case ("/RegServer", "-regserver").
  void allow_slash_words();

  // Parses the command line. kGo to go on; otherwise the exit status: 0 after --help (printed on
  // standard output), kExitUsage after a usage error (printed on standard error).
  int parse(int argc, char** argv);
  int parse(const std::vector<std::string>& args);

  void print_help(FILE* out) const;
  // "PROGRAM: error: TEXT", the usage line and a hint to --help; returns kExitUsage.
  int usage_error(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  Option* find(std::string_view name);
  Option& add(const char* names, const char* metavar, const char* help);

  struct Section {
    std::string title;
    std::function<void(FILE*)> print;
  };
  std::string program_, synopsis_, about_;
  std::vector<std::unique_ptr<Option>> options_;
  std::vector<Section> sections_;
  std::vector<std::string>* operands_ = nullptr;
  std::string operands_metavar_, operands_help_;
  size_t operands_min_ = 0, operands_max_ = 0;
  std::vector<std::string>* assignments_ = nullptr;
  std::string assignments_metavar_, assignments_help_;
  bool slash_words_ = false;
  std::string exit_statuses_;
};

// Name of a choice's value, or null.
const char* choice_name(std::span<const Choice> choices, int value);

}  // namespace cli
