// Host access units of the intra classes: pre-coded access units that go into the stream in their
// pictures' places (avc_encode --host-units, PutFrame option 0x4), with the class's 256-byte
// parameter-set areas, idr_pic_id values that never repeat from one access unit to the next, the
// UMID time code of the picture, and units of a foreign layout or a damaged UMID message refused
// with their reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "encode_support.h"
#include "suite_test/test_env.h"

using namespace enc_test;

namespace {

constexpr int kW = 960, kH = 720;           // a 720-line Class 100 format at 59.94 Hz
constexpr size_t kUnit = 230912 + 5120;     // its access unit
constexpr size_t kFirstUnit = kUnit + 512;  // the first, with the parameter-set areas
using bytes = std::vector<uint8_t>;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

// Access units of a class stream: each begins with its delimiter.
std::vector<bytes> split_units(const bytes& s) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 4 < s.size(); ++i)
    if (!s[i] && !s[i + 1] && !s[i + 2] && s[i + 3] == 1 && (s[i + 4] & 31) == 9) at.push_back(i);
  std::vector<bytes> out;
  for (size_t k = 0; k < at.size(); ++k)
    out.emplace_back(s.begin() + ptrdiff_t(at[k]),
                     s.begin() + ptrdiff_t(k + 1 < at.size() ? at[k + 1] : s.size()));
  return out;
}

// Start and NAL unit type of the units of an access unit, up to its first slice.
std::vector<std::pair<size_t, int>> head_units(const bytes& au) {
  std::vector<std::pair<size_t, int>> out;
  for (size_t i = 0; i + 4 < au.size(); ++i)
    if (!au[i] && !au[i + 1] && !au[i + 2] && au[i + 3] == 1) {
      out.emplace_back(i, au[i + 4] & 31);
      if ((au[i + 4] & 31) == 5) break;
    }
  return out;
}

// The time-code tag of the access unit's UMID message.
size_t umid_tag(const bytes& au) {
  const std::string text(au.begin(), au.end());
  const size_t at = text.find("UMID");
  return at == std::string::npos ? 0 : at + 4;
}

// The MD5 of each decoded picture (libavcodec through ffmpeg's framemd5).
std::vector<std::string> frame_md5s(const std::string& file, std::string* log) {
  std::string text;
  suite_test::run_command("ffmpeg -v error -err_detect explode -i " + file + " -f framemd5 - 2>&1", &text);
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    if (!line.empty() && line[0] != '#') {
      const size_t comma = line.rfind(", ");
      if (line.size() > 32 && comma != std::string::npos && line.size() - comma - 2 == 32)
        out.push_back(line.substr(comma + 2));
      else
        *log += line + "\n";
    }
    at = eol + 1;
  }
  return out;
}

struct clips {
  std::string dir, host_yuv, own_yuv, host_stream, own_stream;
  bool ok = false;
};

std::string encode_command(const std::string& in, const std::string& out, const std::string& extra = "") {
  return std::string(SUITE_TOOL_DIR) + "/avc_encode -q -i " + in +
         " -w 960 -h 720 -t intra-100 -r 60000/1001" + " --pix yuv422p10le -n 5 -o " + out + extra + " 2>&1";
}

// Two 10-bit 4:2:2 clips and their Class 100 streams, coded once.
const clips& fixture() {
  static clips c = [] {
    clips k;
    k.dir = suite_test::make_temp_dir("hostau");
    k.host_yuv = k.dir + "/host.yuv";
    k.own_yuv = k.dir + "/own.yuv";
    k.host_stream = k.dir + "/host.264";
    k.own_stream = k.dir + "/own.264";
    std::string log;
    k.ok = suite_test::run_command(
               "ffmpeg -v error -y -f lavfi -i testsrc2=size=960x720:rate=60000/1001 "
               "-frames:v 5 -f rawvideo -pix_fmt yuv422p10le " +
                   k.host_yuv + " 2>&1",
               &log) == 0 &&
           suite_test::run_command(
               "ffmpeg -v error -y -f lavfi -i mandelbrot=size=960x720:rate=60000/1001 "
               "-frames:v 5 -f rawvideo -pix_fmt yuv422p10le " +
                   k.own_yuv + " 2>&1",
               &log) == 0 &&
           suite_test::run_command(encode_command(k.host_yuv, k.host_stream), &log) == 0 &&
           suite_test::run_command(encode_command(k.own_yuv, k.own_stream), &log) == 0;
    if (!k.ok) std::fprintf(stderr, "%s\n", log.c_str());
    return k;
  }();
  return c;
}

bytes joined(const std::vector<bytes>& units) {
  bytes out;
  for (const bytes& u : units) out.insert(out.end(), u.begin(), u.end());
  return out;
}

}  // namespace

// Host units in the first pictures' places, the pictures after them coded: each access unit of
// the class's size and layout (the stream's parameter sets in the first one only, written by the
// engine when the host's first unit has none), idr_pic_id never the same in two access units in a
// row (a repeated host unit, a unit after one rewritten, and a coded picture after a host unit
// all moved off the id before them), the time code of the picture, and the host's pictures
// decoded exactly as from their own stream.
TEST(avc_host_unit, host_units_take_their_pictures_places_through_avc_encode) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const clips& k = fixture();
  ASSERT_TRUE(k.ok);
  const std::vector<bytes> host = split_units(read_file(k.host_stream));
  const std::vector<bytes> own = split_units(read_file(k.own_stream));
  ASSERT_EQ(host.size(), 5u);
  ASSERT_EQ(own.size(), 5u);
  std::string log;
  std::vector<std::string> host_md5 = frame_md5s(k.host_stream, &log);
  ASSERT_EQ(host_md5.size(), 5u) << log;
  // The engine's own ids run 3, 4, 5, 3, 4.
  struct {
    const char* name;
    std::vector<int> units;  // host units by picture
    std::vector<long long> ids;
  } rows[] = {
      // The first unit with its parameter sets, the same unit again (id 3 after 3) and the third
      // (5 after the 5 written): moved to 5 and 4.
      {"repeated", {0, 0, 2}, {3, 5, 4, 3, 4}},
      // Units without parameter sets: the engine's go first; the coded picture after them takes
      // 4, as its own 5 repeats the host's.
      {"no sets", {1, 2}, {4, 5, 4, 3, 4}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<bytes> given;
    for (int u : row.units) given.push_back(host[size_t(u)]);
    const std::string units_file =
        write_temp(joined(given), std::string("units_") + std::to_string(row.units.size()) + ".264");
    const std::string out = units_file + ".out.264";
    ASSERT_EQ(suite_test::run_command(encode_command(k.own_yuv, out, " --host-units " + units_file), &log), 0)
        << log;
    const bytes stream = read_file(out);
    const std::vector<bytes> aus = split_units(stream);
    ASSERT_EQ(aus.size(), 5u);
    for (size_t n = 0; n < aus.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(aus[n].size(), n == 0 ? kFirstUnit : kUnit);
      const auto u = head_units(aus[n]);
      const std::vector<std::pair<size_t, int>> want =
          n == 0 ? std::vector<std::pair<size_t, int>>{{0, 9}, {6, 7}, {256, 8}, {512, 12}, {518, 6}}
                 : std::vector<std::pair<size_t, int>>{{0, 9}, {6, 6}};
      ASSERT_GE(u.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(u[i], want[i]) << i;
      // The parameter sets are the session's own.
      if (n == 0) EXPECT_TRUE(std::equal(aus[0].begin(), aus[0].begin() + 518, own[0].begin()));
      // The picture's time code (frames, seconds, minutes, hours) as the engine codes it; a host
      // unit's binary group is cleared.
      const size_t tag = umid_tag(aus[n]), own_tag = umid_tag(own[n]);
      ASSERT_GT(tag, 0u);
      ASSERT_GT(own_tag, 0u);
      EXPECT_EQ(aus[n][tag], 0x13);
      for (int b : {2, 3, 5, 6})
        EXPECT_EQ(aus[n][tag + size_t(b)], own[n][own_tag + size_t(b)]) << "time code byte " << b;
      const bool hosted = n < row.units.size();
      EXPECT_EQ(aus[n][tag + 8], hosted ? 0xFF : 0x14);
    }
    std::string trace;
    suite_test::run_command(
        "ffmpeg -hide_banner -f h264 -i " + out + " -c copy -bsf:v trace_headers -f null - 2>&1", &trace);
    std::vector<long long> ids;
    const std::vector<long long> per_slice = trace_values(trace, "idr_pic_id");
    ASSERT_EQ(per_slice.size(), 50u) << trace.substr(0, 2000);
    for (size_t i = 0; i < per_slice.size(); i += 10) {
      for (size_t j = i; j < i + 10; ++j) EXPECT_EQ(per_slice[j], per_slice[i]) << "slice " << j;
      ids.push_back(per_slice[i]);
    }
    EXPECT_EQ(ids, row.ids);
    // libavcodec decodes every picture; the host's as from their own stream.
    std::string decode_log;
    const std::vector<std::string> md5 = frame_md5s(out, &decode_log);
    EXPECT_EQ(decode_log, "");
    ASSERT_EQ(md5.size(), 5u);
    for (size_t n = 0; n < row.units.size(); ++n) EXPECT_EQ(md5[n], host_md5[size_t(row.units[n])]) << n;
  }
}

// A host unit whose UMID message lost its time-code tag ends the job with the engine's reason
// and the file named, and leaves no output.
TEST(avc_host_unit, avc_encode_refuses_a_damaged_umid_message) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const clips& k = fixture();
  ASSERT_TRUE(k.ok);
  bytes unit = split_units(read_file(k.host_stream)).at(1);
  const size_t tag = umid_tag(unit);
  ASSERT_GT(tag, 0u);
  unit[tag] = 0;
  const std::string units_file = write_temp(unit, "bad_umid.264"), out = units_file + ".out.264";
  std::string log;
  EXPECT_EQ(suite_test::run_command(encode_command(k.own_yuv, out, " --host-units " + units_file), &log), 3)
      << log;
  EXPECT_NE(log.find("the host access unit is refused: its UMID message has no time-code tag"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("'" + units_file + "': the AVC engine refused access unit 1"), std::string::npos) << log;
  EXPECT_EQ(read_file(out).size(), 0u);
}

namespace {

// 10-bit v210 rows of a Class 100 picture: a gradient that moves by picture.
std::vector<uint8_t> v210_picture(int, int, int n) {
  const int pitch = (kW + 47) / 48 * 128;
  std::vector<uint8_t> out(size_t(pitch) * kH, 0);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; x += 6) {
      auto Y = [&](int i) { return uint32_t(64 + (3 * (x + i) + 2 * y + 11 * n) % 800); };
      const uint32_t cb = uint32_t(400 + (x / 4 + n) % 200), cr = uint32_t(600 - (y / 4) % 200);
      const uint32_t words[4] = {cb | Y(0) << 10 | cr << 20, Y(1) | cb << 10 | Y(2) << 20,
                                 cr | Y(3) << 10 | cb << 20, Y(4) | cr << 10 | Y(5) << 20};
      std::memcpy(out.data() + size_t(y) * pitch + size_t(x / 6) * 16, words, 16);
    }
  return out;
}

h264_settings class100() {
  h264_settings s{};
  h264OutVideoDefaultsExt(&s, 19, 0, kW, kH, 60000.0 / 1001);
  s.def_horizontal_size = kW;
  s.def_vertical_size = kH;
  s.num_units_in_tick = 1001;
  s.time_scale = 120000;
  return s;
}

// One session of the exported calls that hands in host units with its pictures.
struct session {
  byte_sink sink;
  void* enc = nullptr;
  int pictures = 0;
  explicit session(const h264_settings& s) {
    enc = h264OutVideoNew(lookup, &s);
    if (enc && h264OutVideoInit(enc, &sink.bs, 0, nullptr) != 0) {
      h264OutVideoFree(enc);
      enc = nullptr;
    }
  }
  ~session() {
    if (enc) {
      h264OutVideoDone(enc, 0);
      h264OutVideoFree(enc);
    }
  }
  int put(const bytes* unit) {
    const std::vector<uint8_t> pic = v210_picture(kW, kH, pictures);
    h264_host_unit u{unit ? unit->data() : nullptr, unit ? int32_t(unit->size()) : 0};
    void* entries[1] = {&u};
    const int r = h264OutVideoPutFrame(enc, pic.data(), (kW + 47) / 48 * 128, kW, kH, fcc("v210"),
                                       unit ? H264_FRAME_OPT_HOST_UNIT : 0, unit ? entries : nullptr);
    if (r == 0) ++pictures;
    return r;
  }
};

}  // namespace

// Through the exported calls: host units of a foreign layout, damaged or unsafe ones are refused
// with their reason, nothing of them reaches the stream, and the session goes on; the stream
// with the good units decodes.
TEST(avc_host_unit, units_that_do_not_fit_the_stream_are_refused_with_their_reason) {
  // The host's units: a Class 100 stream of the session's own settings.
  encode_options o;
  o.frames = 2;
  o.preview = false;
  o.source = v210_picture;
  o.fourcc = fcc("v210");
  o.pitch = (kW + 47) / 48 * 128;
  const encoded e = encode(class100(), o);
  ASSERT_TRUE(e.ok) << e.failure;
  const std::vector<bytes> host = split_units(e.stream);
  ASSERT_EQ(host.size(), 2u);
  const bytes& first = host[0];  // with the parameter-set areas
  const bytes& later = host[1];
  const size_t tag = umid_tag(later);
  ASSERT_GT(tag, 20u);
  size_t first_slice = 0;
  for (const auto& [at, type] : head_units(later))
    if (type == 5) first_slice = at;
  ASSERT_GT(first_slice, 0u);
  struct {
    const char* reason;
    std::function<bytes()> unit;
  } cases[] = {
      {"its UMID message has no time-code tag",
       [&] {
         bytes u = later;
         u[tag] = 0x00;
         return u;
       }},
      {"its 497-byte SEI message is not the intra classes' UMID message",
       [&] {
         bytes u = later;
         u[tag - 10] ^= 0x01;
         return u;
       }},  // a byte of the UUID
      {"it holds a second access unit delimiter",
       [&] {
         bytes u = later;
         u.insert(u.end(), {0, 0, 0, 1, 9, 0x10});
         return u;
       }},
      {"has the forbidden bit set",
       [&] {
         bytes u = later;
         u[first_slice + 4] |= 0x80;
         return u;
       }},
      {"is a slice of a picture that is not an IDR picture",
       [&] {
         bytes u = later;
         u[first_slice + 4] = uint8_t((u[first_slice + 4] & 0xE0) | 1);
         return u;
       }},
      {"it does not begin with a four-byte start code",
       [&] { return bytes(later.begin() + 1, later.end()); }},
      // Cut inside its UMID message.
      {"its SEI message runs past the unit",
       [&] { return bytes(later.begin(), later.begin() + ptrdiff_t(tag + 40)); }},
      {"it holds no slice", [&] { return bytes(later.begin(), later.begin() + ptrdiff_t(first_slice)); }},
      {"its sequence parameter set is not the session's",
       [&] {
         bytes u = first;
         u[6 + 7] ^= 0x01;
         return u;
       }},
      // One byte more in the first area moves the picture parameter set.
      {"its parameter sets are not in the class's 256-byte areas",
       [&] {
         bytes u = first;
         u.insert(u.begin() + 200, 0);
         return u;
       }},
      {"more than an access unit of the session",
       [&] {
         bytes u(8u << 20, 0xFF);
         u[0] = u[1] = u[2] = 0;
         u[3] = 1;
         return u;
       }},
      {"a host access unit without data", [&] { return bytes(); }},
  };
  session s(class100());
  ASSERT_NE(s.enc, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    host_log.clear();
    const bytes u = c.unit();
    EXPECT_EQ(s.put(&u), 1);
    EXPECT_TRUE(host_log.mentions(std::string("the host access unit is refused: ")) &&
                host_log.mentions(c.reason))
        << host_log.all();
    EXPECT_EQ(s.sink.units, s.pictures);  // nothing of it went out
  }
  // The session goes on: a good unit, a picture of its own, and the first unit again, now
  // without its parameter sets.
  host_log.clear();
  EXPECT_EQ(s.put(&later), 0) << host_log.all();
  EXPECT_EQ(s.put(nullptr), 0) << host_log.all();
  EXPECT_EQ(s.put(&first), 0) << host_log.all();
  EXPECT_EQ(h264OutVideoFlush(s.enc, 0), 0);
  EXPECT_EQ(s.sink.units, 3);
  const std::vector<bytes> aus = split_units(s.sink.bytes);
  ASSERT_EQ(aus.size(), 3u);
  EXPECT_EQ(aus[0].size(), kFirstUnit);
  EXPECT_EQ(aus[1].size(), kUnit);
  EXPECT_EQ(aus[2].size(), kUnit);
  std::string err;
  int pictures = 0;
  decode_each(
      s.sink.bytes, 0, 0, [&](const AVFrame*) { ++pictures; }, &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(pictures, 3);

  // Only the intra classes take host units.
  host_log.clear();
  session other(base_settings(64, 48));
  ASSERT_NE(other.enc, nullptr);
  const std::vector<uint8_t> pic(64 * 48 * 3 / 2, 128);
  h264_host_unit u{later.data(), int32_t(later.size())};
  void* entries[1] = {&u};
  EXPECT_EQ(
      h264OutVideoPutFrame(other.enc, pic.data(), 64, 64, 48, fcc("I420"), H264_FRAME_OPT_HOST_UNIT, entries),
      1);
  EXPECT_TRUE(host_log.mentions("host access units are taken by the intra classes only")) << host_log.all();
}
