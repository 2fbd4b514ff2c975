#include "cd_wave.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sandrel {

namespace {

uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

struct File {
  FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

// One sample of `bytes` little-endian bytes as a 16-bit value (8-bit Wave samples are unsigned).
int16_t Sample16(const unsigned char* p, int bytes) {
  switch (bytes) {
    case 1:
      return static_cast<int16_t>((p[0] - 128) * 256);
    case 2:
      return static_cast<int16_t>(Le16(p));
    default:
      // The top two bytes of 24- and 32-bit samples.
      return static_cast<int16_t>(Le16(p + bytes - 2));
  }
}

}  // namespace

bool ConformCdWave(const std::string& path, std::string* reason) {
  File in;
  in.f = std::fopen(path.c_str(), "rb");
  if (!in.f) {
    *reason = "cannot open it";
    return false;
  }
  unsigned char head[12];
  if (std::fread(head, 1, 12, in.f) != 12 || std::memcmp(head, "RIFF", 4) ||
      std::memcmp(head + 8, "WAVE", 4)) {
    *reason = "it is no WAV file";
    return false;
  }
  int channels = 0, bits = 0;
  uint32_t rate = 0;
  bool plain = false;
  long data_at = -1;
  uint32_t data_size = 0;
  unsigned char chunk[8];
  while (std::fread(chunk, 1, 8, in.f) == 8) {
    const uint32_t size = Le32(chunk + 4);
    const long at = std::ftell(in.f);
    if (!std::memcmp(chunk, "fmt ", 4) && size >= 16) {
      unsigned char fmt[40] = {};
      if (std::fread(fmt, 1, size < 40 ? size : 40, in.f) < 16) break;
      const uint16_t tag = Le16(fmt);
      // Extensible: the sub-format's first two bytes are the plain tag.
      const bool pcm = tag == 1 || (tag == 0xFFFE && size >= 40 && Le16(fmt + 24) == 1);
      if (!pcm) {
        *reason = "its samples are not integer PCM";
        return false;
      }
      plain = tag == 1;
      channels = Le16(fmt + 2);
      rate = Le32(fmt + 4);
      bits = Le16(fmt + 14);
    } else if (!std::memcmp(chunk, "data", 4)) {
      data_at = at;
      data_size = size;
      break;
    }
    if (std::fseek(in.f, at + static_cast<long>(size + (size & 1)), SEEK_SET) != 0) break;
  }
  if (data_at < 0 || channels == 0) {
    *reason = "it has no sound";
    return false;
  }
  if (rate != 44100 || (bits != 8 && bits != 16 && bits != 24 && bits != 32) || channels > 8) {
    *reason = "its sound is " + std::to_string(rate) + " Hz " + std::to_string(bits) + "-bit " +
              std::to_string(channels) + "-channel";
    return false;
  }
  if (plain && bits == 16 && channels == 2) return true;

  const int bytes = bits / 8;
  const size_t frame = static_cast<size_t>(bytes * channels);
  const std::string temporary = path + ".cd";
  File out;
  out.f = std::fopen(temporary.c_str(), "wb");
  if (!out.f) {
    *reason = "cannot write " + temporary;
    return false;
  }
  unsigned char header[44] = {'R', 'I', 'F', 'F', 0,  0, 0,   0,   'W', 'A', 'V', 'E', 'f', 'm', 't',
                              ' ', 16,  0,   0,   0,  1, 0,   2,   0,   0,   0,   0,   0,   0,   0,
                              0,   0,   4,   0,   16, 0, 'd', 'a', 't', 'a', 0,   0,   0,   0};
  Put32(header + 24, 44100);
  Put32(header + 28, 44100 * 4);
  bool ok = std::fwrite(header, 1, 44, out.f) == 44 && std::fseek(in.f, data_at, SEEK_SET) == 0;
  uint64_t left = data_size / frame, written = 0;
  std::vector<unsigned char> block(frame * 4096);
  std::vector<unsigned char> converted(4 * 4096);
  while (ok && left > 0) {
    const size_t want = static_cast<size_t>(left < 4096 ? left : 4096);
    const size_t got = std::fread(block.data(), frame, want, in.f);
    for (size_t i = 0; i < got; ++i) {
      const unsigned char* p = block.data() + i * frame;
      const int16_t l = Sample16(p, bytes);
      const int16_t r = channels == 1 ? l : Sample16(p + bytes, bytes);
      std::memcpy(converted.data() + i * 4, &l, 2);
      std::memcpy(converted.data() + i * 4 + 2, &r, 2);
    }
    ok = std::fwrite(converted.data(), 4, got, out.f) == got;
    written += got;
    left -= got;
    if (got < want) break;  // a data chunk longer than the file: what is there
  }
  if (ok && written * 4 > 0xFFFFFFFFull - 36) ok = false;
  if (ok) {
    Put32(header + 4, static_cast<uint32_t>(36 + written * 4));
    Put32(header + 40, static_cast<uint32_t>(written * 4));
    ok = std::fseek(out.f, 0, SEEK_SET) == 0 && std::fwrite(header, 1, 44, out.f) == 44;
  }
  ok = std::fflush(out.f) == 0 && fsync(fileno(out.f)) == 0 && ok;
  ok = std::fclose(out.f) == 0 && ok;
  out.f = nullptr;
  if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    std::remove(temporary.c_str());
    *reason = "cannot write its CD audio copy";
  }
  return ok;
}

}  // namespace sandrel
