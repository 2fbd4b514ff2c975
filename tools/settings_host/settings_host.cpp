// settings_host: loads a settings module by path and calls its export the way outside hosts do.
//   settings_host MODULE.so info
//   settings_host MODULE.so load FILE
//   settings_host MODULE.so save FILE [key=value ...]
//   settings_host MODULE.so check VIDEO_TYPE PAL|NTSC [key=value ...]   (MPEG-1/2 video module)
//   settings_host MODULE.so dialog [FILE] [--window ID]
//     shows the dialog (over the window ID of another program when given); with FILE, loads it
//     first when it exists and saves to it on OK. Exit status 0 for OK or Cancel, 1 when the
//     dialog could not be shown (no display, for instance).
// The exit status of check is 0 or 1: result codes such as 0x2002C do not fit an exit status.
#include "avc_settings.h"
#include "cli/fields.h"
#include "cli/files.h"
#include "cli/numbers.h"
#include "cli/options.h"
#include "cli/report.h"
#include "config_common/cfg_file.h"
#include "config_common/cfg_record.h"
#include "config_common/module_info.h"
#include "mp2m_settings.h"
#include "mp2v_settings.h"
#include "mpa_settings.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using GetApi = void* (*)(int);
using InfoFn = int (*)(int, void*);
using Mp2vFileFn = int (*)(mpeg_v_settings*, const char*);
using AvcFileFn = int (*)(h264_settings*, const char*);

// One table row per kind of module. Code tells kinds apart by comparing the pointer with &kMp2v,
// &kAvc and so on, so a Kind must be passed as one of the constants below and not as a copy.
struct Kind {
  const char* section;
  size_t size;
  // "save" moves the record into the list, "load" moves the list into the record. printRecord
  // passes null issues for a save.
  int (*transfer)(const char* mode, CfgNode* list, void* record, CfgIssues* issues);
  const char* entry;  // the module's one export
};

// These four adapters give the typed transfer functions one signature. The cast is unchecked, so
// the record must be of the type that belongs to the Kind.
int mp2vTransfer(const char* mode, CfgNode* list, void* record, CfgIssues* issues) {
  return MP2VTransferList(mode, list, static_cast<mpeg_v_settings*>(record), issues);
}

int avcTransfer(const char* mode, CfgNode* list, void* record, CfgIssues* issues) {
  return AVCTransferSettings(mode, list, static_cast<h264_settings*>(record), issues);
}

int mpaTransfer(const char* mode, CfgNode* list, void* record, CfgIssues* issues) {
  return MPATransferSettings(mode, list, static_cast<mpa_settings*>(record), issues);
}

int mp2mTransfer(const char* mode, CfgNode* list, void* record, CfgIssues* issues) {
  return MP2MTransferSettings(mode, list, static_cast<mp2m_settings*>(record), issues);
}

const Kind kMp2v = {kMp2vSection, sizeof(mpeg_v_settings), mp2vTransfer, "MP2VConfigGetAPIExt"};
const Kind kAvc = {kAvcSection, sizeof(h264_settings), avcTransfer, "AVCConfigGetAPIExt"};
const Kind kMpa = {kMpaSection, sizeof(mpa_settings), mpaTransfer, "MPAConfigGetAPIExt"};
const Kind kMp2m = {kMp2mSection, sizeof(mp2m_settings), mp2mTransfer, "MP2MConfigGetAPIExt"};
// Module::open tries the entries in this order and takes the first one whose export is found.
const Kind* const kKinds[] = {&kMp2v, &kAvc, &kMpa, &kMp2m};

// The settings file's type names as field types; none for a type the host cannot check.
bool fieldType(const char* type, cli::FieldType* out) {
  // Several names share a type, such as "byte" and "uint8". The match is exact, including case.
  static const struct {
    const char* name;
    cli::FieldType type;
  } kTypes[] = {{"byte", cli::FieldType::kUInt8},    {"uint8", cli::FieldType::kUInt8},
                {"int8", cli::FieldType::kInt8},     {"short", cli::FieldType::kInt16},
                {"int16", cli::FieldType::kInt16},   {"uint16", cli::FieldType::kUInt16},
                {"uint32", cli::FieldType::kUInt32}, {"int32", cli::FieldType::kInt32},
                {"int", cli::FieldType::kInt32},     {"int64", cli::FieldType::kInt64},
                {"dbl", cli::FieldType::kDouble}};
  for (const auto& t : kTypes)
    if (std::strcmp(t.name, type) == 0) {
      *out = t.type;
      return true;
    }
  // *out is not written here, so a caller must not read it after false.
  return false;
}

// A template because each module's key table has its own element type; it needs only the members
// key, type, offset and count.
template <class Key>
void addFields(const Key* keys, size_t n, int dynamicCount, std::vector<cli::Field>* out) {
  for (size_t i = 0; i < n; ++i) {
    cli::FieldType type;
    // A key of an uncheckable type is left out, so neither the help lists it nor applyChanges
    // accepts it.
    if (!fieldType(keys[i].type, &type)) continue;
    // A table count of 0 marks an array whose length depends on the record. Where the caller
    // passes 0 as dynamicCount, the next line drops such a key.
    const int count = keys[i].count == 0 ? dynamicCount : keys[i].count;
    if (count < 1) continue;
    out->push_back({keys[i].key, type, keys[i].offset, count});
  }
}

// The record's keys as fields; the MPEG-1/2 motion data has M x 8 elements.
std::vector<cli::Field> fieldsOf(const Kind* kind, const void* record) {
  std::vector<cli::Field> fields;
  if (kind == &kMp2v) {
    // M is read from the record and limited to 0..8 before use: M = 3 gives 24 elements, M = 12
    // gives 64, and M = -1 gives 0, which drops the key. The field list is therefore valid only
    // until M changes.
    const int m = static_cast<const mpeg_v_settings*>(record)->M;
    addFields(kMp2vKeys, std::size(kMp2vKeys), std::max(0, std::min(m, 8)) * 8, &fields);
  } else if (kind == &kAvc) {
    addFields(kAvcKeys, std::size(kAvcKeys), 0, &fields);
  } else if (kind == &kMpa) {
    addFields(kMpaKeys, std::size(kMpaKeys), 0, &fields);
  } else {
    addFields(kMp2mKeys, std::size(kMp2mKeys), 0, &fields);
  }
  return fields;
}

// Calls a load or save function with the record type it was written for.
int callFile(const Kind* kind, void* fn, void* record, const char* path) {
  // A function the module does not offer counts as a failed call, so callers need only test for
  // nonzero.
  if (!fn) return 1;
  // Each branch casts back to the exact signature, since calling through another function type is
  // undefined behaviour.
  if (kind == &kMp2v) return reinterpret_cast<Mp2vFileFn>(fn)(static_cast<mpeg_v_settings*>(record), path);
  if (kind == &kMpa)
    return reinterpret_cast<int (*)(mpa_settings*, const char*)>(fn)(static_cast<mpa_settings*>(record),
                                                                     path);
  if (kind == &kMp2m)
    return reinterpret_cast<int (*)(mp2m_settings*, const char*)>(fn)(static_cast<mp2m_settings*>(record),
                                                                      path);
  return reinterpret_cast<AvcFileFn>(fn)(static_cast<h264_settings*>(record), path);
}

const char kCommands[] =
    "  info                      the module's information texts\n"
    "  load FILE                 loads FILE and prints every key\n"
    "  save FILE [KEY=VALUE ...] saves the defaults with the given keys changed into FILE, keeping\n"
    "                            the file's other lines\n"
    "  check VIDEO_TYPE PAL|NTSC [KEY=VALUE ...]\n"
    "                            MPEG-1/2 video module: applies the built-in check to the type's\n"
    "                            defaults with the given keys changed, goes on after a failure,\n"
    "                            prints every message and the result; exits with 1 when it failed\n"
    "  dialog [FILE]             shows the dialog (over --window ID when given); with FILE, loads\n"
    "                            it first when it exists and saves to it on OK\n"
    "save starts from the DVD PAL defaults (MPEG-1/2 video), the DVD multiplexer defaults, a zeroed\n"
    "audio record of type 4, or the AVC encoder's defaults when avc_encoder.so lies beside the module.\n"
    "A value must be a number of the key's type within its range (arrays as {1,2,3}).\n";

void printRecord(const Kind& kind, void* record) {
  // The list pointer is passed by value, so the transfer cannot hand back a new head. This text
  // node is the fixed head that the keys are added behind.
  CfgNode* list = cfgNewText("# record");
  kind.transfer("save", list, record, nullptr);
  // Only key nodes are printed, which skips the text node at the head.
  for (CfgNode* n = list; n; n = n->next)
    if (n->kind == kCfgKey) printf("%s = %s\n", n->name.c_str(), n->value.c_str());
  cfgFreeList(list);
}

// Applies KEY=VALUE arguments: each value is checked against its key's type and range, then moved
// through the module's key table as a loaded file would be.
bool applyChanges(const Kind& kind, void* record, const std::vector<std::string>& args) {
  // Arguments apply in order, so a later value for the same key wins. On failure the earlier
  // changes stay in the record, and the callers give up without using it.
  for (const std::string& arg : args) {
    // The first '=' splits the argument, so a value may itself contain one: "a=b=c" gives key "a"
    // and value "b=c".
    const size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
    // Rebuilt for every argument because an earlier one may have changed M. After M=2 the motion
    // data takes 16 elements, whatever the defaults had.
    const std::vector<cli::Field> fields = fieldsOf(&kind, record);
    const cli::Field* field = cli::find_field(fields, key);
    if (!field) {
      cli::error("unknown key \"%s\" (settings_host MODULE.so --help lists the keys)", key.c_str());
      return false;
    }
    std::string why;
    // This check comes before the transfer so that a bad value is refused with a reason while the
    // record is still untouched.
    if (!cli::check_field_value(*field, value, &why)) {
      cli::error("%s", why.c_str());
      return false;
    }
    CfgNode* list = cfgNewText("# changes");
    // The value goes in as text under the module's section, the same form in which the transfer
    // gets it from a file.
    cfgSetValue(list, kind.section, field->name, value.c_str());
    CfgIssues issues;
    // Only the one key is in the list; every other key reports "missing" and stays.
    std::vector<unsigned char> before(static_cast<unsigned char*>(record),
                                      static_cast<unsigned char*>(record) + kind.size);
    kind.transfer("load", list, record, &issues);
    cfgFreeList(list);
    // The transfer may already have written to the record when it counts an issue, so the copy
    // taken before it is put back whole.
    if (issues.count) {
      memcpy(record, before.data(), kind.size);
      cli::error("key %s: %s", field->name, issues.first.c_str());
      return false;
    }
  }
  return true;
}

// Message function handed to the check. It ends each message with a newline, which the returned
// length does not count.
int hostPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vprintf(format, ap);
  va_end(ap);
  putchar('\n');
  return n;
}

// Resolves the functions the check asks its host for by name. All three message names get the same
// printer, so errors, warnings and information look alike on stdout; an unlisted name gives null.
void* hostLookup(const char* name) {
  if (strcmp(name, "err_printf") == 0 || strcmp(name, "wrn_printf") == 0 || strcmp(name, "inf_printf") == 0)
    return reinterpret_cast<void*>(&hostPrintf);
  // malloc and free are handed out as a pair from the host's own C library, so memory taken
  // through one can be released through the other.
  if (strcmp(name, "malloc") == 0) return reinterpret_cast<void*>(&malloc);
  if (strcmp(name, "free") == 0) return reinterpret_cast<void*>(&free);
  return nullptr;
}

// Defaults of the AVC record from the encoder engine when it lies beside the module.
void avcDefaults(const std::string& modulePath, h264_settings* s) {
  // Zeroed first because the engine is optional: without it, or without its defaults function, the
  // record stays all zero.
  memset(s, 0, sizeof *s);
  std::string dir = modulePath;
  size_t slash = dir.rfind('/');
  // "/opt/m/x.so" gives "/opt/m", and a bare "x.so" gives the current directory. For "/x.so" the
  // result is empty, which still forms "/avc_encoder.so" below.
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  void* engine = dlopen((dir + "/avc_encoder.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!engine) return;
  using DefaultsFn = const char* (*)(h264_settings*, int32_t, int32_t);
  // The returned pointer is ignored. It could point into the engine, which is unloaded on the next
  // line.
  if (auto fn = reinterpret_cast<DefaultsFn>(dlsym(engine, "h264OutVideoDefaults"))) fn(s, 0, 0);
  dlclose(engine);
}

// The record must arrive zeroed: the audio branch sets a single member and relies on the rest
// being 0.
void saveDefaults(const Kind* kind, const std::string& modulePath, void* record) {
  if (kind == &kMp2v)
    mp2vLocalDefaults(static_cast<mpeg_v_settings*>(record), 4, 1);
  else if (kind == &kMp2m)
    MP2MMuxDefaults(static_cast<mp2m_settings*>(record), 4);
  else if (kind == &kMpa)
    static_cast<mpa_settings*>(record)->audio_type = 4;
  else
    avcDefaults(modulePath, static_cast<h264_settings*>(record));
}

// A loaded module. kind and getApi are null until open succeeds. The handle is kept until the
// process ends, so functions obtained through getApi stay callable.
struct Module {
  std::string path;  // as loaded: a file that exists is loaded as that file, not searched for
  void* handle = nullptr;
  const Kind* kind = nullptr;
  GetApi getApi = nullptr;

  // Prints the error and returns false when the file is no settings module this host knows.
  bool open(const std::string& given) {
    // Opening the file first gives a missing or unreadable path the usual file error instead of
    // the loader's text.
    cli::InputFile probe;
    if (!probe.open(given)) return false;
    char full[PATH_MAX];
    // dlopen searches the library directories for a name without a slash. The absolute path makes
    // "x.so" mean the file in the current directory; if it cannot be resolved, the name is used as
    // given.
    path = realpath(given.c_str(), full) ? std::string(full) : given;
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // Must directly follow the failed dlopen, because dlerror reports the latest failure and
      // clears it.
      std::string why = dlerror();
      // dlerror begins with the path: keep only the reason.
      if (why.rfind(path + ": ", 0) == 0) why = why.substr(path.size() + 2);
      cli::file_error(cli::kExitInput, "load", given, why);
      return false;
    }
    // The export's name alone decides the kind. The assignment inside the condition leaves getApi
    // null when no name matches.
    for (const Kind* k : kKinds)
      if ((getApi = reinterpret_cast<GetApi>(dlsym(handle, k->entry)))) {
        kind = k;
        return true;
      }
    cli::error(
        "'%s' is not a settings module (it exports none of MP2VConfigGetAPIExt, AVCConfigGetAPIExt, "
        "MPAConfigGetAPIExt, MP2MConfigGetAPIExt)",
        given.c_str());
    return false;
  }
};

// The MPEG-1/2 video types the built-in defaults know, with their PAL names.
void printVideoTypes(FILE* out) {
  // Tries the numbers 0 to 63. One is listed only if it has defaults and the filled record carries
  // that same number. The record is not read when no name comes back.
  for (int t = 0; t < 64; ++t) {
    mpeg_v_settings s;
    if (const char* name = mp2vLocalDefaults(&s, t, 1); name && s.video_type == t)
      std::fprintf(out, "  %4d  %s\n", t, name);
  }
}

// Looks for help ahead of the real parsing, because main must load the module before its keys can
// become a help section.
bool wantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) return true;
  return false;
}

// Copies a file into an output: 0, or the exit status of the failure (its error printed).
int copyInto(const std::string& from, cli::OutputFile* out) {
  cli::InputFile in;
  if (!in.open(from)) return cli::kExitInput;
  char buf[65536];
  for (;;) {
    const ssize_t n = in.read_some(buf, sizeof buf);
    if (n < 0) return cli::kExitInput;
    if (n == 0) return cli::kExitOk;
    if (!out->write(buf, size_t(n))) return cli::kExitOutput;
  }
}

int save(const Module& m, const std::string& file, const std::vector<std::string>& sets) {
  // Compares the target with the module's own path before anything is opened for writing.
  if (!cli::check_outputs({file}, {m.path})) return cli::kExitUsage;
  std::vector<unsigned char> record(m.kind->size, 0);
  saveDefaults(m.kind, m.path, record.data());
  // Done before the output is opened, so a wrong key or value ends the command with the file
  // untouched.
  if (!applyChanges(*m.kind, record.data(), sets)) return cli::kExitUsage;
  // The modules save settings files only; a device or pipe (/dev/stdout) takes one whatever its name.
  struct stat st;
  const bool exists = stat(file.c_str(), &st) == 0;
  // st holds values only when stat succeeded, hence the test of exists first. A directory is not
  // counted as a device, so it still has to pass the name check below.
  const bool device = exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  if (!device && !cfgIsSettingsPath(file.c_str())) {
    cli::error("cannot save '%s': settings files end in .cfg or .ini", file.c_str());
    return cli::kExitUsage;
  }
  cli::OutputFile out;
  // Opened before the module does any work, so a target that cannot be written is reported early.
  if (!out.open(file)) return cli::kExitOutput;
  // The module saves into a scratch copy of the file, so that the file's other lines stay; the
  // copy then replaces the file whole, or the file is left as it was.
  cli::TempDir scratch("settings_host");
  if (!scratch.ok()) return cli::kExitOutput;
  const size_t slash = file.rfind('/');
  // The copy keeps the file's own name, so the module sees the same ending: "/a/b/x.ini" becomes
  // "x.ini" in the scratch directory. A device has no usable name and gets "settings.cfg".
  const std::string work = scratch.path() + "/" +
                           (device                       ? "settings.cfg"
                            : slash == std::string::npos ? file
                                                         : file.substr(slash + 1));
  // Only a regular file has lines to keep. Reading from a pipe or terminal here could block.
  if (exists && S_ISREG(st.st_mode)) {
    cli::OutputFile copy;
    if (!copy.open(work)) return cli::kExitOutput;
    if (int status = copyInto(file, &copy)) return status;
    // The copy must be complete under its final name before the module opens it by path.
    if (!copy.commit()) return cli::kExitOutput;
  }
  if (callFile(m.kind, m.getApi(kConfigApiSave), record.data(), work.c_str()) != 0) {
    cli::error("cannot save '%s': the module could not write its settings (see above)", file.c_str());
    return cli::kExitOutput;
  }
  // The target receives data only after the module has succeeded, and the commit makes it final.
  if (int status = copyInto(work, &out)) return status;
  return out.commit() ? cli::kExitOk : cli::kExitOutput;
}

int load(const Module& m, const std::string& file) {
  // Opened only to report an unreadable file and to learn its size. It is closed again because the
  // module reads the file itself by path.
  cli::InputFile in;
  if (!in.open(file)) return cli::kExitInput;
  const bool empty = in.size() == 0;
  in.close();
  // The module sees even an empty file: it may say more about it than the host can.
  std::vector<unsigned char> record(m.kind->size, 0);
  if (callFile(m.kind, m.getApi(kConfigApiLoad), record.data(), file.c_str()) != 0)
    return cli::file_error(cli::kExitInput, "load", file,
                           empty ? "the file is empty" : "the module found no settings of its own in it");
  printRecord(*m.kind, record.data());
  return cli::finish_stdout(cli::kExitOk);
}

// operands holds the module, the command, the type and the standard; main has made sure there are
// four. The module serves only to establish the kind: the check is called directly and not through
// getApi.
int check(const Module& m, const std::vector<std::string>& operands, const std::vector<std::string>& sets,
          const cli::Options& opts) {
  if (m.kind != &kMp2v) {
    cli::error("check needs the MPEG-1/2 video module; '%s' is another settings module", operands[0].c_str());
    return cli::kExitUsage;
  }
  int64_t type = 0;
  std::string why;
  mpeg_v_settings probe;
  // The 32-bit limits make the later cast to int exact. probe is a throwaway record, filled just
  // to learn whether the type has defaults.
  if (!cli::parse_integer(operands[2], INT32_MIN, INT32_MAX, &type, &why) ||
      !mp2vLocalDefaults(&probe, int(type), 1))
    return opts.usage_error(
        "VIDEO_TYPE \"%s\" is not a video type of the module (MODULE.so --help lists them)",
        operands[2].c_str());
  const std::string& standard = operands[3];
  const bool pal = strcasecmp(standard.c_str(), "PAL") == 0;
  if (!pal && strcasecmp(standard.c_str(), "NTSC") != 0)
    return opts.usage_error("the standard is PAL or NTSC, not \"%s\"", standard.c_str());
  std::vector<unsigned char> record(m.kind->size, 0);
  auto* s = reinterpret_cast<mpeg_v_settings*>(record.data());
  // The defaults must go in before the changes, or they would overwrite them. pal converts to 1
  // for PAL and 0 for NTSC.
  mp2vLocalDefaults(s, int(type), pal);
  if (!applyChanges(*m.kind, record.data(), sets)) return cli::kExitUsage;
  fflush(stdout);
  const int r = mp2vLocalChkSettings(hostLookup, s, kMp2vCheckContinue);
  printf("result = 0x%X\n", static_cast<unsigned>(r));
  return cli::finish_stdout(r == 0 ? cli::kExitOk : cli::kExitFailed);
}

int dialog(const Module& m, const std::string& file, void* window) {
  using DialogFn = int (*)(void*, int, void*);
  auto show = reinterpret_cast<DialogFn>(m.getApi(kConfigApiDialog));
  if (!show) {
    cli::error("'%s' has no dialog", m.path.c_str());
    return cli::kExitFailed;
  }
  if (!cli::check_outputs({file}, {m.path})) return cli::kExitUsage;
  // Room for the largest record a host hands to any of the modules.
  std::vector<unsigned char> record(std::max<size_t>(m.kind->size, 8316), 0);
  // An AVC record has no branch here and stays zeroed. Audio gets a frequency and its full
  // defaults, which saveDefaults does not set.
  if (m.kind == &kMp2v) {
    mp2vLocalDefaults(reinterpret_cast<mpeg_v_settings*>(record.data()), 4, 1);
  } else if (m.kind == &kMp2m) {
    MP2MMuxDefaults(reinterpret_cast<mp2m_settings*>(record.data()), 4);
  } else if (m.kind == &kMpa) {
    auto* a = reinterpret_cast<mpa_settings*>(record.data());
    a->audio_type = 4;
    a->audio_frequency = 48000;
    mpaLocalDefaults(a, 4);
  }
  // A file that does not exist yet is no error: the dialog starts from the defaults and OK saves
  // under that name. One that exists but cannot be read ends the command.
  if (!file.empty() && access(file.c_str(), F_OK) == 0) {
    cli::InputFile in;
    if (!in.open(file)) return cli::kExitInput;
    in.close();
    if (callFile(m.kind, m.getApi(kConfigApiLoad), record.data(), file.c_str()) != 0)
      return cli::file_error(cli::kExitInput, "load", file, "the module refused it (see above)");
  }
  // Every tab, load and save buttons, coloured log.
  const int r = show(record.data(), 0x1 | 0x2 | 0x4 | 0x10 | 0x40, window);
  printf("dialog = %d\n", r);
  // 1000 goes on to the save below and 1001 is Cancel. Any other value means the dialog did not
  // appear.
  if (r != 1000 && r != 1001) {
    cli::error("the dialog of '%s' could not be shown (%d)", m.path.c_str(), r);
    return cli::finish_stdout(cli::kExitFailed);
  }
  if (r == 1001 || file.empty()) return cli::finish_stdout(cli::kExitOk);
  // The dialog edited the record in place. Here the module writes straight to the named file,
  // without the scratch copy that save uses.
  if (callFile(m.kind, m.getApi(kConfigApiSave), record.data(), file.c_str()) != 0) {
    cli::error("cannot save '%s': the module could not write it (see above)", file.c_str());
    return cli::kExitOutput;
  }
  return cli::finish_stdout(cli::kExitOk);
}

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::vector<std::string> operands, sets;
  cli::Options opts("settings_host", "MODULE.so COMMAND [ARGUMENTS] [KEY=VALUE ...]",
                    "Loads a settings module and calls its export as an outside host does.");
  // The limits count the module and the command too. The table further down narrows them for each
  // command.
  opts.operands("MODULE.so COMMAND", &operands, 2, 4, "the settings module and a command (below)");
  opts.assignments(&sets, "KEY=VALUE", "changes a key of the record (save and check)");
  // 0 stands for no window. The option's handler keeps a reference to this variable, which
  // therefore has to outlive the parsing.
  uintptr_t window = 0;
  opts.custom(
      "--window", "ID",
      [&window](std::string_view v, std::string* why) {
        int64_t id = 0;
        // Starting at 1 keeps an explicit 0 from being mistaken for an option that was not given.
        if (!cli::parse_integer(v, 1, INT64_MAX, &id, why)) return false;
        window = uintptr_t(id);
        return true;
      },
      "dialog: the window of another program the dialog belongs to");
  opts.section("Commands", [](FILE* f) { std::fputs(kCommands, f); });
  // With a module named first, the help lists its keys too.
  Module helped;
  // This runs before opts.parse because sections have to be registered before the help is printed.
  // A leading '-' means no module was named first. If the module cannot be opened, the help still
  // follows, without its keys.
  if (wantsHelp(argc, argv) && argc > 2 && argv[1][0] != '-' && helped.open(argv[1])) {
    std::vector<unsigned char> record(helped.kind->size, 0);
    // The defaults matter even for a listing: M in them decides how many elements the motion data
    // is shown with.
    saveDefaults(helped.kind, helped.path, record.data());
    const std::vector<cli::Field> fields = fieldsOf(helped.kind, record.data());
    // The lambda below takes the fields by value, since the vector is gone by the time parse
    // prints the help.
    opts.section(cli::cat("Keys of [", helped.kind->section, "]").c_str(),
                 [fields](FILE* f) { cli::print_fields(f, fields); });
    if (helped.kind == &kMp2v) opts.section("Video types of check", printVideoTypes);
  }
  // Anything but kGo is already the exit status.
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;

  const std::string& cmd = operands[1];
  // The two numbers are the least and the most operands, module and command included: load's 3
  // means module, "load" and FILE.
  struct Shape {
    const char* name;
    size_t operands, most;
    bool takesSets;
    const char* arguments;
  } const kShapes[] = {{"info", 2, 2, false, ""},
                       {"load", 3, 3, false, " FILE"},
                       {"save", 3, 3, true, " FILE"},
                       {"check", 4, 4, true, " VIDEO_TYPE PAL|NTSC"},
                       {"dialog", 2, 3, false, " [FILE]"}};
  const Shape* shape = nullptr;
  for (const Shape& s : kShapes)
    if (cmd == s.name) shape = &s;
  if (!shape) return opts.usage_error("unknown command \"%s\"", cmd.c_str());
  // The texts carry their own leading space, so the message reads "load takes FILE" or "info takes
  // no arguments".
  if (operands.size() < shape->operands || operands.size() > shape->most)
    return opts.usage_error("%s takes%s%s", shape->name, *shape->arguments ? "" : " no arguments",
                            shape->arguments);
  if (window && cmd != "dialog") return opts.usage_error("--window is for dialog only");
  if (!shape->takesSets && !sets.empty())
    return opts.usage_error("%s takes no KEY=VALUE (\"%s\")", shape->name, sets[0].c_str());

  // Loading runs the module's own start-up code, so it waits until the command line has been
  // accepted.
  Module m;
  if (!m.open(operands[0])) return cli::kExitInput;
  if (cmd == "info") {
    auto info = reinterpret_cast<InfoFn>(m.getApi(kConfigApiInfo));
    if (!info) {
      cli::error("'%s' gives no information function", operands[0].c_str());
      return cli::kExitFailed;
    }
    for (int type = 1; type <= 5; ++type) {
      // Cleared anew for each type, so a short answer is not followed by remains of the one
      // before.
      char buf[128] = {};
      if (info(type, buf) != 0) {
        cli::error("'%s' refused information type %d", operands[0].c_str(), type);
        return cli::kExitFailed;
      }
      // Types 2 and 3 answer with a 32-bit integer, the others with text. memcpy is used because a
      // char buffer need not be aligned for an int32_t.
      if (type == 2 || type == 3) {
        int32_t v;
        memcpy(&v, buf, 4);
        printf("%d: %d\n", type, v);
      } else {
        printf("%d: %s\n", type, buf);
      }
    }
    return cli::finish_stdout(cli::kExitOk);
  }
  if (cmd == "load") return load(m, operands[2]);
  if (cmd == "save") return save(m, operands[2], sets);
  if (cmd == "check") return check(m, operands, sets, opts);
  // An empty name tells dialog that no file was given, so it neither loads nor saves.
  return dialog(m, operands.size() > 2 ? operands[2] : std::string(), reinterpret_cast<void*>(window));
}
