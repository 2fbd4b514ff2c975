// settings_host: loads a settings module by path and calls its export the way outside hosts do.
//   settings_host MODULE.so info
//   settings_host MODULE.so load FILE
//   settings_host MODULE.so save FILE [key=value ...]
//   settings_host MODULE.so check VIDEO_TYPE PAL|NTSC [key=value ...]   (MPEG-1/2 video module)
//   settings_host MODULE.so dialog [FILE] [--window ID]
//     shows the dialog (over the window ID of another program when given); with FILE, loads it
//     first when it exists and saves to it on OK. Exit status 0 for OK or Cancel, 1 when the
//     dialog could not be shown (no display, for instance) or FILE could not be loaded or saved.
// The exit status of check is 0 or 1: result codes such as 0x2002C do not fit an exit status.
#include "avc_settings.h"
#include "config_common/cfg_file.h"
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
#include <strings.h>

namespace {

using GetApi = void* (*)(int);
using InfoFn = int (*)(int, void*);
using Mp2vFileFn = int (*)(mpeg_v_settings*, const char*);
using AvcFileFn = int (*)(h264_settings*, const char*);

struct Kind {
  const char* section;
  size_t size;
  int (*transfer)(const char* mode, CfgNode* list, void* record, CfgIssues* issues);
};

int mp2vTransfer(const char* mode, CfgNode* list, void* record, CfgIssues* issues) {
  auto* s = static_cast<mpeg_v_settings*>(record);
  unsigned char* base = static_cast<unsigned char*>(record);
  int result = 0;
  for (const Mp2vKey& k : kMp2vKeys) {
    int count = k.count == 0 ? std::max(0, std::min(s->M, 8)) * 8 : k.count;
    if (k.count == 0 && count == 0) continue;
    result |= cfgTransferValue(list, mode, kMp2vSection, k.key, k.type, base + k.offset,
                               (k.count == 1) ? nullptr : &count, issues);
  }
  return result;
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

const Kind kMp2v = {kMp2vSection, sizeof(mpeg_v_settings), mp2vTransfer};
const Kind kAvc = {kAvcSection, sizeof(h264_settings), avcTransfer};
const Kind kMpa = {kMpaSection, sizeof(mpa_settings), mpaTransfer};
const Kind kMp2m = {kMp2mSection, sizeof(mp2m_settings), mp2mTransfer};

// Calls a load or save function with the record type it was written for.
int callFile(const Kind* kind, void* fn, void* record, const char* path) {
  if (!fn) return 1;
  if (kind == &kMp2v) return reinterpret_cast<Mp2vFileFn>(fn)(static_cast<mpeg_v_settings*>(record), path);
  if (kind == &kMpa)
    return reinterpret_cast<int (*)(mpa_settings*, const char*)>(fn)(static_cast<mpa_settings*>(record),
                                                                     path);
  if (kind == &kMp2m)
    return reinterpret_cast<int (*)(mp2m_settings*, const char*)>(fn)(static_cast<mp2m_settings*>(record),
                                                                      path);
  return reinterpret_cast<AvcFileFn>(fn)(static_cast<h264_settings*>(record), path);
}

int usage() {
  fprintf(stderr,
          "usage: settings_host MODULE.so info\n"
          "       settings_host MODULE.so load FILE\n"
          "       settings_host MODULE.so save FILE [key=value ...]\n"
          "       settings_host MODULE.so check VIDEO_TYPE PAL|NTSC [key=value ...]\n"
          "       settings_host MODULE.so dialog [FILE] [--window ID]\n"
          "save starts from the DVD PAL defaults (MPEG-1/2 video), the DVD multiplexer defaults, a\n"
          "zeroed audio record of type 4, or the AVC encoder's defaults when\n"
          "avc_encoder.so lies beside the module; check applies the built-in check, goes on after a\n"
          "failure, prints every message and the result, and exits with 1 when the check failed.\n");
  return 2;
}

void printRecord(const Kind& kind, void* record) {
  CfgNode* list = cfgNewText("# record");
  kind.transfer("save", list, record, nullptr);
  for (CfgNode* n = list; n; n = n->next)
    if (n->kind == kCfgKey) printf("%s = %s\n", n->name.c_str(), n->value.c_str());
  cfgFreeList(list);
}

// Applies key=value arguments through the key table; false with a message on a bad one.
bool applyChanges(const Kind& kind, void* record, char** args, int n) {
  for (int i = 0; i < n; ++i) {
    const char* eq = strchr(args[i], '=');
    if (!eq || eq == args[i]) {
      fprintf(stderr, "settings_host: expected key=value, got \"%s\"\n", args[i]);
      return false;
    }
    std::string key(args[i], static_cast<size_t>(eq - args[i]));
    CfgNode* list = cfgNewText("# changes");
    cfgSetValue(list, kind.section, key.c_str(), eq + 1);
    CfgIssues issues;
    // Only the one key is in the list; every other key reports "missing" and stays.
    std::vector<unsigned char> before(static_cast<unsigned char*>(record),
                                      static_cast<unsigned char*>(record) + kind.size);
    kind.transfer("load", list, record, &issues);
    bool known = false;
    CfgNode* probe = cfgNewText("# probe");
    kind.transfer("save", probe, record, nullptr);
    for (CfgNode* p = probe; p; p = p->next)
      if (p->kind == kCfgKey && strcasecmp(p->name.c_str(), key.c_str()) == 0) known = true;
    cfgFreeList(probe);
    cfgFreeList(list);
    if (!known) {
      fprintf(stderr, "settings_host: unknown key \"%s\"\n", key.c_str());
      return false;
    }
    if (issues.count) {
      memcpy(record, before.data(), kind.size);
      fprintf(stderr, "settings_host: %s\n", issues.first.c_str());
      return false;
    }
  }
  return true;
}

int hostPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vprintf(format, ap);
  va_end(ap);
  putchar('\n');
  return n;
}

void* hostLookup(const char* name) {
  if (strcmp(name, "err_printf") == 0 || strcmp(name, "wrn_printf") == 0 || strcmp(name, "inf_printf") == 0)
    return reinterpret_cast<void*>(&hostPrintf);
  if (strcmp(name, "malloc") == 0) return reinterpret_cast<void*>(&malloc);
  if (strcmp(name, "free") == 0) return reinterpret_cast<void*>(&free);
  return nullptr;
}

// Defaults of the AVC record from the encoder engine when it lies beside the module.
void avcDefaults(const char* modulePath, h264_settings* s) {
  memset(s, 0, sizeof *s);
  std::string dir = modulePath;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  void* engine = dlopen((dir + "/avc_encoder.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!engine) return;
  using DefaultsFn = const char* (*)(h264_settings*, int32_t, int32_t);
  if (auto fn = reinterpret_cast<DefaultsFn>(dlsym(engine, "h264OutVideoDefaults"))) fn(s, 0, 0);
  dlclose(engine);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const char* modulePath = argv[1];
  const std::string cmd = argv[2];
  void* module = dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "settings_host: cannot load %s: %s\n", modulePath, dlerror());
    return 2;
  }
  const Kind* kind = nullptr;
  GetApi getApi = nullptr;
  if ((getApi = reinterpret_cast<GetApi>(dlsym(module, "MP2VConfigGetAPIExt"))))
    kind = &kMp2v;
  else if ((getApi = reinterpret_cast<GetApi>(dlsym(module, "AVCConfigGetAPIExt"))))
    kind = &kAvc;
  else if ((getApi = reinterpret_cast<GetApi>(dlsym(module, "MPAConfigGetAPIExt"))))
    kind = &kMpa;
  else if ((getApi = reinterpret_cast<GetApi>(dlsym(module, "MP2MConfigGetAPIExt"))))
    kind = &kMp2m;
  if (!kind) {
    fprintf(stderr, "settings_host: %s is not a settings module this host knows\n", modulePath);
    return 2;
  }
  std::vector<unsigned char> record(kind->size, 0);

  if (cmd == "info") {
    auto info = reinterpret_cast<InfoFn>(getApi(1));
    if (!info) return 1;
    for (int type = 1; type <= 5; ++type) {
      char buf[128] = {};
      if (info(type, buf) != 0) return 1;
      if (type == 2 || type == 3) {
        int32_t v;
        memcpy(&v, buf, 4);
        printf("%d: %d\n", type, v);
      } else {
        printf("%d: %s\n", type, buf);
      }
    }
    return 0;
  }
  if (cmd == "load" && argc == 4) {
    int r = callFile(kind, getApi(0x2001), record.data(), argv[3]);
    if (r != 0) {
      fprintf(stderr, "settings_host: load of %s failed (%d)\n", argv[3], r);
      return 1;
    }
    printRecord(*kind, record.data());
    return 0;
  }
  if (cmd == "save" && argc >= 4) {
    if (kind == &kMp2v)
      mp2vLocalDefaults(reinterpret_cast<mpeg_v_settings*>(record.data()), 4, 1);
    else if (kind == &kMp2m)
      MP2MMuxDefaults(reinterpret_cast<mp2m_settings*>(record.data()), 4);
    else if (kind == &kMpa)
      reinterpret_cast<mpa_settings*>(record.data())->audio_type = 4;
    else
      avcDefaults(modulePath, reinterpret_cast<h264_settings*>(record.data()));
    if (!applyChanges(*kind, record.data(), argv + 4, argc - 4)) return 1;
    int r = callFile(kind, getApi(0x2002), record.data(), argv[3]);
    if (r != 0) {
      fprintf(stderr, "settings_host: save of %s failed (%d)\n", argv[3], r);
      return 1;
    }
    return 0;
  }
  if (cmd == "dialog" && argc >= 3) {
    const char* file = nullptr;
    void* window = nullptr;
    for (int i = 3; i < argc; ++i) {
      if (strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
        char* end = nullptr;
        const unsigned long long id = strtoull(argv[++i], &end, 0);
        if (!end || *end || id == 0) return usage();
        window = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
      } else if (!file && argv[i][0] != '-') {
        file = argv[i];
      } else {
        return usage();
      }
    }
    using DialogFn = int (*)(void*, int, void*);
    auto dialog = reinterpret_cast<DialogFn>(getApi(0x2008));
    if (!dialog) {
      fprintf(stderr, "settings_host: %s has no dialog\n", modulePath);
      return 1;
    }
    // Room for the largest record a host hands to any of the modules.
    record.assign(std::max<size_t>(kind->size, 8316), 0);
    if (kind == &kMp2v) {
      mp2vLocalDefaults(reinterpret_cast<mpeg_v_settings*>(record.data()), 4, 1);
    } else if (kind == &kMp2m) {
      MP2MMuxDefaults(reinterpret_cast<mp2m_settings*>(record.data()), 4);
    } else if (kind == &kMpa) {
      auto* a = reinterpret_cast<mpa_settings*>(record.data());
      a->audio_type = 4;
      a->audio_frequency = 48000;
      mpaLocalDefaults(a, 4);
    }
    FILE* probe = file ? fopen(file, "r") : nullptr;
    if (probe) {
      fclose(probe);
      if (callFile(kind, getApi(0x2001), record.data(), file) != 0) {
        fprintf(stderr, "settings_host: load of %s failed\n", file);
        return 1;
      }
    }
    // Every tab, load and save buttons, coloured log.
    int r = dialog(record.data(), 0x1 | 0x2 | 0x4 | 0x10 | 0x40, window);
    printf("dialog = %d\n", r);
    if (r != 1000 && r != 1001) {
      fprintf(stderr, "settings_host: the dialog of %s could not be shown (%d)\n", modulePath, r);
      return 1;
    }
    if (r == 1001 || !file) return 0;
    if (callFile(kind, getApi(0x2002), record.data(), file) != 0) {
      fprintf(stderr, "settings_host: save of %s failed\n", file);
      return 1;
    }
    return 0;
  }
  if (cmd == "check" && argc >= 5 && kind == &kMp2v) {
    char* end = nullptr;
    long type = strtol(argv[3], &end, 0);
    std::string std = argv[4];
    if (!end || *end || (std != "PAL" && std != "NTSC")) return usage();
    auto* s = reinterpret_cast<mpeg_v_settings*>(record.data());
    mp2vLocalDefaults(s, static_cast<int>(type), std == "PAL");
    if (!applyChanges(*kind, record.data(), argv + 5, argc - 5)) return 2;
    fflush(stdout);
    int r = mp2vLocalChkSettings(hostLookup, s, kMp2vCheckContinue);
    printf("result = 0x%X\n", static_cast<unsigned>(r));
    return r == 0 ? 0 : 1;
  }
  return usage();
}
