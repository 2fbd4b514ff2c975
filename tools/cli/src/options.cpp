#include "cli/options.h"

#include "cli/numbers.h"
#include "cli/report.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace cli {

namespace {

std::vector<std::string> split_names(const char* names) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = names;; ++p) {
    if (*p == ',' || *p == ' ' || *p == 0) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (*p == 0) break;
    } else {
      cur += *p;
    }
  }
  return out;
}

std::string choice_list(std::span<const Choice> choices) {
  std::string s;
  for (const Choice& c : choices) {
    if (!s.empty()) s += ", ";
    s += std::to_string(c.value);
    if (c.name && *c.name) s += cat(" ", c.name);
  }
  return s;
}

}  // namespace

Options::Option& Options::Option::required() {
  is_required = true;
  return *this;
}

Options::Options(std::string program, std::string synopsis, std::string about)
    : program_(std::move(program)), synopsis_(std::move(synopsis)), about_(std::move(about)) {}

Options::~Options() = default;

Options::Option& Options::add(const char* names, const char* metavar, const char* help) {
  auto o = std::make_unique<Option>();
  o->names = split_names(names);
  o->metavar = metavar ? metavar : "";
  o->help = help ? help : "";
  options_.push_back(std::move(o));
  return *options_.back();
}

Options::Option& Options::flag(const char* names, bool* out, const char* help) {
  Option& o = add(names, nullptr, help);
  o.on = [out] { *out = true; };
  return o;
}

Options::Option& Options::action(const char* names, std::function<void()> run, const char* help) {
  Option& o = add(names, nullptr, help);
  o.on = std::move(run);
  return o;
}

Options::Option& Options::text(const char* names, const char* metavar, std::string* out, const char* help) {
  Option& o = add(names, metavar, help);
  o.set = [out](std::string_view v, std::string* why) {
    if (v.empty()) {
      *why = "an empty value";
      return false;
    }
    *out = std::string(v);
    return true;
  };
  return o;
}

Options::Option& Options::integer(const char* names, const char* metavar, int64_t* out, int64_t lo,
                                  int64_t hi, const char* help) {
  Option& o = add(names, metavar, help);
  o.set = [out, lo, hi](std::string_view v, std::string* why) { return parse_integer(v, lo, hi, out, why); };
  return o;
}

Options::Option& Options::integer(const char* names, const char* metavar, int* out, int lo, int hi,
                                  const char* help) {
  Option& o = add(names, metavar, help);
  o.set = [out, lo, hi](std::string_view v, std::string* why) {
    int64_t x = 0;
    if (!parse_integer(v, lo, hi, &x, why)) return false;
    *out = int(x);
    return true;
  };
  return o;
}

Options::Option& Options::real(const char* names, const char* metavar, double* out, double lo, double hi,
                               const char* help) {
  Option& o = add(names, metavar, help);
  o.set = [out, lo, hi](std::string_view v, std::string* why) { return parse_real(v, lo, hi, out, why); };
  return o;
}

Options::Option& Options::ratio(const char* names, const char* metavar, int32_t* num, int32_t* den,
                                const char* help) {
  Option& o = add(names, metavar, help);
  o.set = [num, den](std::string_view v, std::string* why) { return parse_ratio(v, num, den, why); };
  return o;
}

Options::Option& Options::choice(const char* names, const char* metavar, int* out,
                                 std::span<const Choice> choices, const char* help, const char* title) {
  Option& o = add(names, metavar, help);
  const std::string option_name = o.names.empty() ? std::string() : o.names.front();
  o.set = [out, choices](std::string_view v, std::string* why) {
    for (const Choice& c : choices)
      if (c.name && v.size() == std::strlen(c.name) && strncasecmp(c.name, v.data(), v.size()) == 0) {
        *out = c.value;
        return true;
      }
    int64_t n = 0;
    if (parse_integer(v, INT32_MIN, INT32_MAX, &n, nullptr))
      for (const Choice& c : choices)
        if (c.value == n) {
          *out = c.value;
          return true;
        }
    *why = cat(quoted(v), " is not one of ", choice_list(choices));
    return false;
  };
  section(title, [choices, option_name](FILE* f) {
    size_t width = 0;
    for (const Choice& c : choices) width = std::max(width, c.name ? std::strlen(c.name) : 0);
    for (const Choice& c : choices)
      std::fprintf(f, "  %4d  %-*s  %s\n", c.value, int(width), c.name ? c.name : "", c.help ? c.help : "");
    std::fprintf(f, "  (%s takes the name or the number)\n", option_name.c_str());
  });
  return o;
}

Options::Option& Options::custom(const char* names, const char* metavar,
                                 std::function<bool(std::string_view, std::string*)> set, const char* help) {
  Option& o = add(names, metavar, help);
  o.set = std::move(set);
  return o;
}

void Options::operands(const char* metavar, std::vector<std::string>* out, size_t min, size_t max,
                       const char* help) {
  operands_ = out;
  operands_metavar_ = metavar ? metavar : "";
  operands_help_ = help ? help : "";
  operands_min_ = min;
  operands_max_ = max;
}

void Options::assignments(std::vector<std::string>* out, const char* metavar, const char* help) {
  assignments_ = out;
  assignments_metavar_ = metavar ? metavar : "";
  assignments_help_ = help ? help : "";
}

void Options::section(const char* title, std::function<void(FILE*)> print) {
  sections_.push_back({title ? title : "", std::move(print)});
}

void Options::allow_slash_words() { slash_words_ = true; }

void Options::exit_statuses(std::string text) { exit_statuses_ = std::move(text); }

Options::Option* Options::find(std::string_view name) {
  for (auto& o : options_)
    for (const std::string& n : o->names) {
      if (n == name) return o.get();
      if (!slash_words_) continue;
      // "-word", "/word" and "--word" all name the word, in any case.
      auto word = [](std::string_view s) {
        while (!s.empty() && (s[0] == '-' || s[0] == '/')) s.remove_prefix(1);
        return s;
      };
      const std::string_view a = word(n), b = word(name);
      if (!a.empty() && a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0)
        return o.get();
    }
  return nullptr;
}

int Options::parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

int Options::parse(const std::vector<std::string>& args) {
  // --help, and -h unless the tool uses it; with slash words also /? and /help in any case.
  auto is_help = [this](const std::string& n) {
    if (n == "--help" || n == "-h") return true;
    if (!slash_words_) return false;
    std::string_view w = n;
    while (!w.empty() && (w[0] == '-' || w[0] == '/')) w.remove_prefix(1);
    return w == "?" || (w.size() == 4 && strncasecmp(w.data(), "help", 4) == 0);
  };
  bool only_operands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // "/u" is an option only where the tool names it so (or takes slash words): a path is not,
    // and a word with a second slash is a path ("/tmp/a.mp4") unless it names an option.
    const bool slash_word = slash_words_ && a.find('/', 1) == std::string::npos;
    const bool looks_like_option =
        !only_operands && a.size() > 1 && (a[0] == '-' || (a[0] == '/' && (slash_word || find(a))));
    if (looks_like_option && a == "--") {
      only_operands = true;
      continue;
    }
    if (looks_like_option) {
      std::string name = a, value;
      bool inline_value = false;
      if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
        name = a.substr(0, a.find('='));
        value = a.substr(a.find('=') + 1);
        inline_value = true;
      }
      Option* o = find(name);
      if (!o && is_help(name)) {
        print_help(stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
          error("cannot write the help to standard output: %s", errno_text(errno).c_str());
          return kExitOutput;
        }
        return kExitOk;
      }
      if (!o) return usage_error("unknown option '%s'", name.c_str());
      o->seen = true;
      if (o->metavar.empty()) {
        if (inline_value) return usage_error("option '%s' takes no value", name.c_str());
        if (o->on) o->on();
        continue;
      }
      if (!inline_value) {
        if (i + 1 >= args.size())
          return usage_error("option '%s' needs a value (%s)", name.c_str(), o->metavar.c_str());
        value = args[++i];
      }
      std::string why;
      if (!o->set(value, &why)) return usage_error("option '%s': %s", name.c_str(), why.c_str());
      continue;
    }
    // NAME=VALUE where NAME is a word; "./a=b.cfg" stays a file name.
    const size_t eq = a.find('=');
    const bool word =
        eq != std::string::npos && eq > 0 && std::all_of(a.begin(), a.begin() + long(eq), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        });
    if (assignments_ && word && !only_operands) {
      assignments_->push_back(a);
      continue;
    }
    if (!operands_ || operands_->size() >= operands_max_)
      return usage_error("unexpected argument '%s'", a.c_str());
    operands_->push_back(a);
  }
  for (const auto& o : options_)
    if (o->is_required && !o->seen)
      return usage_error("missing option %s %s", o->names.front().c_str(), o->metavar.c_str());
  if (operands_ && operands_->size() < operands_min_)
    return usage_error("missing %s", operands_metavar_.c_str());
  return kGo;
}

void Options::print_help(FILE* out) const {
  std::fprintf(out, "usage: %s %s\n", program_.c_str(), synopsis_.c_str());
  if (!about_.empty()) std::fprintf(out, "\n%s\n", about_.c_str());
  std::vector<std::pair<std::string, std::string>> rows;
  if (operands_) rows.emplace_back(operands_metavar_, operands_help_);
  if (assignments_) rows.emplace_back(assignments_metavar_, assignments_help_);
  for (const auto& o : options_) {
    std::string left;
    for (const std::string& n : o->names) left += cat(left.empty() ? "" : ", ", n);
    if (!o->metavar.empty()) left += cat(" ", o->metavar);
    std::string help = o->help;
    if (o->is_required) help += " (required)";
    rows.emplace_back(left, help);
  }
  rows.emplace_back("--help", "show this help and exit");
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  width = std::min<size_t>(width, 28);
  std::fprintf(out, "\nArguments and options:\n");
  for (const auto& [left, help] : rows) {
    if (left.size() > width)
      std::fprintf(out, "  %s\n  %-*s  %s\n", left.c_str(), int(width), "", help.c_str());
    else
      std::fprintf(out, "  %-*s  %s\n", int(width), left.c_str(), help.c_str());
  }
  for (const Section& s : sections_) {
    std::fprintf(out, "\n%s:\n", s.title.c_str());
    s.print(out);
  }
  std::fprintf(out, "\n%s", exit_statuses_.empty() ? exit_status_help() : exit_statuses_.c_str());
}

int Options::usage_error(const char* format, ...) const {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  error("%s", buf);
  std::fprintf(stderr, "usage: %s %s\nTry '%s --help' for the list of options.\n", program_.c_str(),
               synopsis_.c_str(), program_.c_str());
  return kExitUsage;
}

const char* choice_name(std::span<const Choice> choices, int value) {
  for (const Choice& c : choices)
    if (c.value == value) return c.name;
  return nullptr;
}

}  // namespace cli
