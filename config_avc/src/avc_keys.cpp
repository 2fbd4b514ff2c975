// The "AVC Settings" key table: every key with its type, count and place in h264_settings, taken
// from the record's field list in the order of the record.
#include <cstddef>

#include "avc_settings.h"
#include "h264_settings_fields.h"

const char kAvcSection[] = "AVC Settings";

namespace {

struct Row {
  const char* key;  // null: not in settings files
  const char* type;
  size_t offset;
  int count;
};

#define AVC_KEY_key(f) #f
#define AVC_KEY_key16(f) #f "[16]"
#define AVC_KEY_nokey(f) nullptr
#define AVC_TYPE_i32 "int"
#define AVC_TYPE_f64 "dbl"
#define AVC_TYPE_u8 "byte"
#define AVC_ROW(f, off, type, count, key, range, help) Row{AVC_KEY_##key(f), AVC_TYPE_##type, (off), (count)},
#define AVC_GAP(m, off, bytes)
constexpr Row kRows[] = {H264_SETTINGS_FIELDS(AVC_ROW, AVC_GAP)};
#undef AVC_ROW
#undef AVC_GAP

constexpr size_t keyed() {
  size_t n = 0;
  for (const Row& r : kRows) n += r.key != nullptr;
  return n;
}
static_assert(keyed() == 125, "kAvcKeys: the field list names another number of keys");

struct Keys {
  AvcKey at[keyed()];
};
constexpr Keys keys() {
  Keys out{};
  size_t n = 0;
  for (const Row& r : kRows)
    if (r.key) out.at[n++] = AvcKey{r.key, r.type, r.offset, r.count};
  return out;
}
constexpr Keys kKeys = keys();

}  // namespace

const AvcKey (&kAvcKeys)[125] = kKeys.at;
