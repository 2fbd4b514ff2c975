// Fuzz entry for the settings file reader, writer and typed transfer.
#include "config_common/cfg_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string writeOut(const CfgNode* list) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  int r = cfgWriteStream(list, f, 1);
  fclose(f);
  // The marker lets the caller tell a refused write from real text. The literal is split because
  // "\x01f" would be read as one longer hex number.
  std::string out = r == 0 ? std::string(buf, len)
                           : std::string(
                                 "\x01"
                                 "failed");
  free(buf);
  return out;
}

CfgNode* readIn(const uint8_t* data, size_t size) {
  // fmemopen may refuse a size of zero, so an empty input is passed as a null stream.
  if (size == 0) return cfgReadStream(nullptr);
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  CfgNode* list = cfgReadStream(f);
  fclose(f);
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CfgNode* list = readIn(data, size);
  static const char* const kTypes[] = {"byte",   "uint8", "int8", "short", "uint16", "int16",
                                       "uint32", "int32", "int",  "int64", "dbl",    "str"};
  // Every load lands between canaries; a write outside its room is caught here or by ASan.
  unsigned char mem[8 + 64 * 8 + kCfgTextSize + 8];
  for (const char* key : {"k", "a", "N", "motion_data"}) {
    for (const char* type : kTypes) {
      memset(mem, 0xA5, sizeof mem);
      bool text = strcmp(type, "str") == 0;
      int count = 64;
      cfgTransferValue(list, "load", "S", key, type, mem + 8, text ? nullptr : &count);
      // The rear canary follows the room of the current type: 512 bytes for numbers, kCfgTextSize
      // for text.
      size_t room = text ? kCfgTextSize : 64 * 8;
      for (size_t i = 0; i < 8; ++i)
        if (mem[i] != 0xA5 || mem[8 + room + i] != 0xA5) abort();
      // Without a count the same value takes the path for a single number.
      if (!text) cfgTransferValue(list, "load", "S", key, type, mem + 8, nullptr);
    }
  }
  // Changes a key that the input may hold and adds one under another section, so the text compared
  // below has been through both kinds of save.
  int32_t v = 12345;
  cfgTransferValue(list, "save", "S", "k", "int", &v, nullptr);
  cfgTransferValue(list, "save", "New", "a", "int", &v, nullptr);
  // After one save, reading and writing again must give the same text.
  std::string first = writeOut(list);
  cfgFreeList(list);
  // A refused write is a valid outcome, for example for a line over the length limit, so there is
  // nothing to compare then.
  if (first[0] != '\x01') {
    CfgNode* again = readIn(reinterpret_cast<const uint8_t*>(first.data()), first.size());
    std::string second = writeOut(again);
    cfgFreeList(again);
    if (second != first) abort();
  }
  return 0;
}
