// Rows of check cases: a video type's defaults, changes to them, and the exact messages expected.
#pragma once

#include <gtest/gtest.h>

#include "mp2v_settings.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace mp2v_rows {

// Shared by the tests and filled by capture. It must be cleared before a run whose messages are to
// be compared.
inline std::vector<std::string> gMessages;

// Stands in for the check's printer. Text beyond 1023 characters is cut, so a longer expected
// message could not match.
inline int capture(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  gMessages.push_back(buf);
  return 0;
}

inline void* lookup(const char* name) {
  return strcmp(name, "err_printf") == 0 ? reinterpret_cast<void*>(&capture) : nullptr;
}

// Sets one field named as in the settings file: "N=4", "qscale_tab[1]=0",
// "motion_data[2].sxb=0"; "fill=H,V" refills the motion rows for the current M.
inline void setField(mpeg_v_settings* s, const std::string& name, const std::string& value) {
  unsigned char* base = reinterpret_cast<unsigned char*>(s);
  if (name == "fill") {
    // atoi stops at the comma, so "25,17" gives h = 25 and v = 17.
    int h = atoi(value.c_str()), v = atoi(value.substr(value.find(',') + 1).c_str());
    mp2vFillMotionData(s, h, v);
    return;
  }
  if (name.rfind("motion_data[", 0) == 0) {
    // 12 is the length of "motion_data[". The row is not checked against the record's eight rows.
    int row = atoi(name.c_str() + 12);
    std::string col = name.substr(name.find('.') + 1);
    for (int i = 0; i < 8; ++i)
      if (col == kMp2vMotionColumns[i]) {
        int32_t v = atoi(value.c_str());
        // A row is eight 4-byte columns: sxb of row 2 lies 64 bytes plus four times its column
        // index into motion_data.
        memcpy(base + offsetof(mpeg_v_settings, motion_data) + row * 32 + i * 4, &v, 4);
        return;
      }
    FAIL() << "unknown motion column " << col;
  }
  std::string key = name;
  int index = 0;
  if (size_t b = name.find('['); b != std::string::npos) {
    key = name.substr(0, b);
    index = atoi(name.c_str() + b + 1);
  }
  // The key's type decides how the text is parsed and whether 8, 4 or 1 bytes are written; the
  // index steps by that same width.
  for (const Mp2vKey& k : kMp2vKeys) {
    if (key != k.key) continue;
    std::string t = k.type;
    if (t == "dbl") {
      double v = strtod(value.c_str(), nullptr);
      memcpy(base + k.offset + index * 8, &v, 8);
    } else if (t == "int") {
      int32_t v = static_cast<int32_t>(strtol(value.c_str(), nullptr, 0));
      memcpy(base + k.offset + index * 4, &v, 4);
    } else {
      base[k.offset + index] = static_cast<unsigned char>(strtol(value.c_str(), nullptr, 0));
    }
    return;
  }
  FAIL() << "unknown field " << name;
}

struct CheckRow {
  int type;
  int pal;
  const char* changes;  // "a=1;b=2"
  int code;             // expected result
  std::vector<std::string> messages;
  int options = kMp2vCheckContinue;
};

// Builds each record from defaults, applies the changes, and compares code, messages and record.
// The trace names the failing row.
inline void runRows(const std::vector<CheckRow>& rows) {
  for (const CheckRow& r : rows) {
    SCOPED_TRACE(std::string("type ") + std::to_string(r.type) + (r.pal ? " PAL: " : " NTSC: ") + r.changes);
    mpeg_v_settings s;
    mp2vLocalDefaults(&s, r.type, r.pal);
    // Changes apply from left to right, so "fill" must come after the M it depends on.
    std::stringstream ss(r.changes);
    std::string item;
    while (std::getline(ss, item, ';')) {
      if (item.empty()) continue;
      size_t eq = item.find('=');
      setField(&s, item.substr(0, eq), item.substr(eq + 1));
    }
    mpeg_v_settings before;
    // Taken after the changes, so a difference at the end can only come from the check itself.
    memcpy(&before, &s, sizeof s);
    gMessages.clear();
    int code = mp2vLocalChkSettings(lookup, &s, r.options, 0);
    EXPECT_EQ(code, r.code) << std::hex << code;
    EXPECT_EQ(gMessages, r.messages);
    EXPECT_EQ(memcmp(&before, &s, sizeof s), 0) << "the check changed the settings";
  }
}

}  // namespace mp2v_rows

using mp2v_rows::CheckRow;
using mp2v_rows::gMessages;
using mp2v_rows::lookup;
using mp2v_rows::runRows;
