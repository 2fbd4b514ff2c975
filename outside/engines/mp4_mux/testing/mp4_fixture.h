// Test fixtures for the MP4 multiplexer: units taken from ffmpeg-made files (through ffprobe), and
// the checks made on written files with ffprobe and a small box walker.
#pragma once

#include <suite_test/test_env.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace mp4_fixture {

// One packet with its bytes. Units are kept in file order, so with B-frames `start`, a
// presentation time, can step backwards from one unit to the next.
struct Unit {
  std::vector<uint8_t> data;
  int64_t start = 0;  // 100 ns
  int64_t stop = 0;
  bool key = false;
  // Byte offset in the source file; sorting the units of several streams by it restores their
  // original interleaving.
  int64_t pos = 0;
  int stream = 0;
};

// Mux finds a unit's stream by comparing its address with the front and back of `units`, so the
// vector must not grow while such pointers are held.
struct Stream {
  std::string codec;
  std::vector<uint8_t> extradata;
  int width = 0, height = 0, sample_rate = 0, channels = 0;
  std::vector<Unit> units;
};

// The result of run_command is dropped, so callers judge a command by its text alone.
inline std::string Run(const std::string& cmd) {
  std::string out;
  suite_test::run_command(cmd, &out);
  return out;
}

// key=value pairs of one "compact" line.
inline std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> m;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, '|')) {
    auto eq = item.find('=');
    while (!item.empty() && (item.back() == '\n' || item.back() == '\r')) item.pop_back();
    // Splits at the first '=', so a value may contain more of them; items without one are dropped,
    // and a repeated key keeps its last value.
    if (eq != std::string::npos) m[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return m;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> v;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l))
    if (!l.empty()) v.push_back(l);
  return v;
}

// The cast truncates, so half a unit is added away from zero first: "0.04" gives 400000 and
// "-0.08" gives -800000.
inline int64_t SecondsTo100ns(const std::string& s) {
  // A missing time counts as 0, so a packet without a duration gets `stop` equal to `start`.
  if (s.empty() || s == "N/A") return 0;
  double d = std::stod(s);
  return static_cast<int64_t>(d >= 0 ? d * 1e7 + 0.5 : d * 1e7 - 0.5);
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Extradata as ffprobe dumps it ("00000000: 0164 001e ...  text").
inline std::vector<uint8_t> Extradata(const std::string& file, int index) {
  std::string text = Run("ffprobe -v error -select_streams " + std::to_string(index) +
                         " -show_entries stream=extradata -show_data -of default '" + file + "'");
  std::vector<uint8_t> v;
  for (const std::string& line : Lines(text)) {
    // Only dump lines have a colon after eight offset digits; section marks and the key line are
    // passed over.
    if (line.size() < 10 || line[8] != ':') continue;
    // Eight groups and seven blanks make 39 characters. Reading further would take in the text
    // column, whose letters can look like hex digits.
    std::string hex = line.substr(10, 39);  // eight groups of four digits
    std::string digits;
    for (char c : hex)
      if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      v.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return v;
}

// One stream's packets, in file order, with their bytes read at their positions.
inline Stream Load(const std::string& file, int index) {
  Stream s;
  auto info = Fields(Run(
      "ffprobe -v error -select_streams " + std::to_string(index) +
      " -show_entries stream=codec_name,width,height,sample_rate,channels -of compact=p=0 '" + file + "'"));
  s.codec = info["codec_name"];
  // Looking up an absent key yields an empty string, so fields the stream type lacks, such as an
  // audio width, stay 0.
  if (!info["width"].empty()) s.width = std::stoi(info["width"]);
  if (!info["height"].empty()) s.height = std::stoi(info["height"]);
  if (!info["sample_rate"].empty()) s.sample_rate = std::stoi(info["sample_rate"]);
  if (!info["channels"].empty()) s.channels = std::stoi(info["channels"]);
  s.extradata = Extradata(file, index);
  std::vector<uint8_t> bytes = ReadFile(file);
  std::string text =
      Run("ffprobe -v error -select_streams " + std::to_string(index) +
          " -show_entries packet=pts_time,duration_time,size,pos,flags -of compact=p=0 '" + file + "'");
  for (const std::string& line : Lines(text)) {
    auto f = Fields(line);
    Unit u;
    u.stream = index;
    u.pos = std::stoll(f["pos"]);
    size_t size = std::stoul(f["size"]);
    // Relies on each packet lying in one unbroken run of the file, from `pos` for `size` bytes.
    u.data.assign(bytes.begin() + u.pos, bytes.begin() + u.pos + static_cast<int64_t>(size));
    u.start = SecondsTo100ns(f["pts_time"]);
    u.stop = u.start + SecondsTo100ns(f["duration_time"]);
    u.key = f["flags"].find('K') != std::string::npos;
    s.units.push_back(std::move(u));
  }
  return s;
}

// "pts_time|size|flags" per packet of one stream, as ffprobe lists them.
inline std::vector<std::string> Packets(const std::string& file, const std::string& select) {
  std::vector<std::string> v;
  for (const std::string& line :
       Lines(Run("ffprobe -v error -select_streams " + select +
                 " -show_entries packet=pts_time,size,flags -of compact=p=0 '" + file + "'")))
    v.push_back(line);
  return v;
}

// The frame hashes of the decoded video (timestamps left out: time bases differ between files).
inline std::vector<std::string> FrameHashes(const std::string& file) {
  std::vector<std::string> v;
  for (const std::string& line :
       Lines(Run("ffmpeg -v error -i '" + file + "' -map 0:v -f framemd5 - 2>/dev/null"))) {
    if (line[0] == '#') continue;
    // The hash is the last comma-separated field. Its leading blank stays, which is harmless as
    // lists are only compared with each other.
    v.push_back(line.substr(line.rfind(',') + 1));
  }
  return v;
}

// Everything ffprobe says on stderr while reading the whole file (empty for a clean file).
inline std::string Warnings(const std::string& file) {
  // The order of redirections matters: stderr is first pointed at the captured output, then stdout
  // is discarded. Swapped, both would vanish.
  return Run("ffprobe -v warning -show_packets -show_streams '" + file + "' 2>&1 >/dev/null");
}

// Keys carry the "tag:" prefix. Blanks that pad a brand survive, as in "M4V ", because Fields
// strips only line ends.
inline std::map<std::string, std::string> Format(const std::string& file) {
  return Fields(
      Run("ffprobe -v error -show_entries format_tags=major_brand,compatible_brands -of compact=p=0 '" +
          file + "'"));
}

inline std::map<std::string, std::string> StreamInfo(const std::string& file, int index) {
  return Fields(Run(
      "ffprobe -v error -select_streams " + std::to_string(index) +
      " -show_entries stream=codec_name,codec_tag_string,width,height,avg_frame_rate,sample_rate,channels,"
      "nb_frames -of compact=p=0 '" +
      file + "'"));
}

// Empty when equal, else the first difference.
inline std::string FirstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Entries are compared before the counts, so lists of 3 and 2 that agree on the first two report
  // "counts 3 vs 2".
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return "#" + std::to_string(i) + ": " + a[i] + " vs " + b[i];
  if (a.size() != b.size()) return "counts " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
  return "";
}

// Top-level box types in file order.
inline std::vector<std::string> TopBoxes(const std::vector<uint8_t>& b) {
  std::vector<std::string> v;
  size_t i = 0;
  while (i + 8 <= b.size()) {
    // The top byte is widened before the shift, since 0x80 or more shifted by 24 would not fit an
    // int.
    uint64_t size = (uint64_t(b[i]) << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3];
    v.emplace_back(reinterpret_cast<const char*>(&b[i + 4]), 4);
    // A size of 1 means the real size is in the eight bytes after the type.
    if (size == 1 && i + 16 <= b.size()) {
      size = 0;
      for (int k = 0; k < 8; ++k) size = (size << 8) | b[i + 8 + k];
    }
    // Size 0 means the box runs to the end of the file. Stopping here also keeps a size below the
    // header length from stalling the walk.
    if (size < 8) break;
    i += size;
  }
  return v;
}

// Searches raw bytes at any depth, so it finds boxes nested in moov, such as co64, which TopBoxes
// steps over.
inline bool Contains(const std::vector<uint8_t>& b, const char* fourcc) {
  std::string s(b.begin(), b.end());
  return s.find(fourcc) != std::string::npos;
}

}  // namespace mp4_fixture
