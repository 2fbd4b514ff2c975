// Fixtures and oracles shared by the MXF tests: ffmpeg-made files, ffprobe's packets, framemd5
// lines and PCM decodes.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace mxf_test {

struct Fixture {
  const char* name;
  const char* args;  // ffmpeg arguments between the inputs and the output file
  bool audio;        // a sine input is added
};

// The ffmpeg-made files of the tests: small, made at test time.
inline const std::vector<Fixture>& Fixtures() {
  static const std::vector<Fixture> k = {
      {"mpeg2", "-t 1 -s 64x48 -c:v mpeg2video -g 12 -bf 2 -c:a pcm_s16le -ac 2 -f mxf", true},
      {"dv", "-t 0.4 -s 720x576 -pix_fmt yuv420p -c:v dvvideo -c:a pcm_s16le -ac 2 -f mxf", true},
      {"dv_atom", "-t 0.4 -s 720x576 -pix_fmt yuv420p -c:v dvvideo -f mxf_opatom", false},
      {"avc", "-t 1 -s 64x48 -c:v libx264 -bf 2 -g 10 -c:a pcm_s16le -ac 1 -f mxf", true},
      {"j2k", "-t 0.4 -s 64x48 -c:v jpeg2000 -f mxf", false},
      {"dnxhd", "-t 0.16 -s 1920x1080 -pix_fmt yuv422p -c:v dnxhd -b:v 120M -f mxf", false},
      {"d10",
       "-t 0.4 -s 720x608 -pix_fmt yuv422p -c:v mpeg2video -g 1 -b:v 50M -minrate 50M -maxrate 50M "
       "-bufsize 2000000 -rc_init_occupancy 2000000 -flags +ildct+ilme -top 1 -dc 10 -intra_vlc 1 "
       "-non_linear_quant 1 -qmax 12 -ps 1 -c:a pcm_s16le -ac 2 -f mxf_d10",
       true},
      {"long", "-t 12 -s 64x48 -c:v mpeg2video -g 12 -bf 2 -c:a pcm_s24le -ac 4 -f mxf", true},
      // Three mono sound tracks sharing the picture's index.
      {"mono3",
       "-t 1 -s 64x48 -map 0:v -map 1:a -map 1:a -map 1:a -c:v mpeg2video -g 12 -bf 2 -c:a pcm_s16le -ac 1 "
       "-f mxf",
       true},
  };
  return k;
}

inline int Shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  const int rc = pclose(p);
  if (out) *out = std::move(text);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Makes a fixture in `dir`; the path, or "" when ffmpeg fails.
inline std::string MakeFixture(const std::string& dir, const Fixture& f) {
  const std::string path = dir + "/" + f.name + ".mxf";
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=rate=25 ";
  if (f.audio) cmd += "-f lavfi -i sine=sample_rate=48000:frequency=440 ";
  cmd += std::string(f.args) + " '" + path + "' 2>&1";
  std::string out;
  return Shell(cmd, &out) == 0 ? path : std::string();
}

struct Packet {
  int stream = 0;
  long long pts = 0, pos = 0, size = 0;
  bool key = false;
};

inline std::vector<Packet> ProbePackets(const std::string& path) {
  std::string out;
  Shell(
      "ffprobe -v error -show_entries packet=stream_index,pts,pos,size,flags -of compact=p=0 '" + path + "'",
      &out);
  std::vector<Packet> packets;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    Packet p;
    std::istringstream fields(line);
    std::string kv;
    while (std::getline(fields, kv, '|')) {
      const size_t eq = kv.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
      if (k == "stream_index") p.stream = std::stoi(v);
      if (k == "pts") p.pts = v == "N/A" ? -1 : std::stoll(v);
      if (k == "pos") p.pos = v == "N/A" ? -1 : std::stoll(v);
      if (k == "size") p.size = std::stoll(v);
      if (k == "flags") p.key = !v.empty() && v[0] == 'K';
    }
    packets.push_back(p);
  }
  return packets;
}

// One value of ffprobe's stream description, by stream index and key.
inline std::map<std::string, std::string> ProbeStream(const std::string& path, int stream) {
  std::string out;
  Shell("ffprobe -v error -show_streams -select_streams " + std::to_string(stream) + " -of flat=s=_ '" +
            path + "'",
        &out);
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    const std::string prefix = "streams_stream_0_";
    if (k.rfind(prefix, 0) == 0) k = k.substr(prefix.size());
    m[k] = v;
  }
  return m;
}

// MD5s of `ffmpeg -i F -map 0:v -c copy -f framemd5 -`, in order.
inline std::vector<std::string> FrameMd5(const std::string& path, const std::string& map = "0:v") {
  std::string out;
  Shell("ffmpeg -nostdin -v error -i '" + path + "' -map " + map + " -c copy -f framemd5 -", &out);
  std::vector<std::string> md5s;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream s(line);
    std::string x;
    while (std::getline(s, x, ',')) f.push_back(x);
    if (f.size() < 6) continue;
    std::string h = f[5];
    h.erase(0, h.find_first_not_of(' '));
    md5s.push_back(h.substr(0, 32));
  }
  return md5s;
}

// The whole decode of the first audio stream as raw PCM in the given format (s16le, s24le).
inline std::string PcmDecode(const std::string& path, const std::string& format) {
  std::string out;
  Shell("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -f " + format + " -", &out);
  return out;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace mxf_test
