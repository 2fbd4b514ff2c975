/*
 * Checks WAV files for CD audio and turns them into the parts of a BIN/CUE image. ReadCdWave finds
 * where a file's samples lie, WriteTrack copies just that range into the open BIN, and
 * MakeCueSheet works out the start times from the same WaveData. The last two share no padding
 * count: both round a track up to whole sectors, so they must be given the same tracks in the same
 * order.
 */
#include "audio_cd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace disc_engines {

namespace {

// The top byte is widened to unsigned before the shift, as 128 or more moved up 24 bits would not
// fit an int.
uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool FullRead(int fd, void* buf, size_t n, off_t at) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t r = pread(fd, p, n, at);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return true;
}

bool FullWrite(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool ReadCdWave(const std::string& path, WaveData* wave, std::u16string* reason) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = u"Cannot open " + ToU16(path) + u".";
    return false;
  }
  struct stat st {};
  fstat(fd, &st);
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  unsigned char head[12];
  bool format_ok = false, have_format = false;
  *reason = ToU16(path) + u" is not a WAV file.";
  if (FullRead(fd, head, 12, 0) && !std::memcmp(head, "RIFF", 4) && !std::memcmp(head + 8, "WAVE", 4)) {
    uint64_t at = 12;
    unsigned char chunk[8];
    while (at + 8 <= file_size && FullRead(fd, chunk, 8, static_cast<off_t>(at))) {
      const uint64_t size = Le32(chunk + 4);
      if (!std::memcmp(chunk, "fmt ", 4)) {
        unsigned char fmt[16];
        if (size < 16 || !FullRead(fd, fmt, 16, static_cast<off_t>(at + 8))) break;
        have_format = true;
        const uint16_t tag = Le16(fmt);
        format_ok = (tag == 1 || tag == 0xFFFE) && Le16(fmt + 2) == 2 && Le32(fmt + 4) == 44100 &&
                    Le16(fmt + 14) == 16;
      } else if (!std::memcmp(chunk, "data", 4)) {
        // The format chunk must come before the data, since the samples are accepted on its values
        // alone.
        if (!have_format) break;
        if (!format_ok) {
          *reason = ToU16(path) + u" is not 44,100 Hz 16-bit stereo audio.";
          break;
        }
        wave->path = path;
        // The samples start after the 8-byte chunk header, and their size is cut to whole 4-byte
        // stereo frames: 1,003 bytes become 1,000.
        wave->offset = at + 8;
        // A writer that could not fix its sizes up leaves them too large: the file ends the data.
        wave->size = std::min(size, file_size - wave->offset) & ~uint64_t{3};
        close(fd);
        return true;
      }
      // Chunks are padded to an even length that the size field leaves out: one of 5 bytes at 36
      // puts the next at 36 + 8 + 5 + 1 = 50.
      at += 8 + size + (size & 1);
    }
  }
  close(fd);
  return false;
}

// 10,000 sectors are 133 whole seconds and 25 sectors, so "02:13:25".
std::string CueTime(uint64_t sectors) {
  char text[32];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(sectors / 75 / 60),
                static_cast<unsigned long long>(sectors / 75 % 60),
                static_cast<unsigned long long>(sectors % 75));
  return text;
}

std::string MakeCueSheet(const std::string& bin_name, const std::vector<WaveData>& tracks) {
  std::string cue = "FILE \"" + bin_name + "\" BINARY\n";
  uint64_t start = 0;
  for (size_t i = 0; i < tracks.size(); ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "  TRACK %02zu AUDIO\n", i + 1);
    cue += line;
    cue += "    INDEX 01 " + CueTime(start) + "\n";
    // Rounds up as WriteTrack pads: 5,000 bytes take 3 sectors, so the next track starts at
    // 00:00:03.
    start += (tracks[i].size + kCdSector - 1) / kCdSector;
  }
  return cue;
}

bool WriteTrack(CDiscJob& job, const WaveData& wave, int out_fd) {
  const int fd = open(wave.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return job.Fail(u"Cannot open " + ToU16(wave.path) + u".");
  std::vector<unsigned char> buf(kCdSector * 256);
  uint64_t done = 0;
  bool ok = true;
  while (done < wave.size && ok) {
    // An abort ends the copy without a failure message; WriteImage then removes the partial files.
    if (job.Aborted()) {
      ok = false;
      break;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), wave.size - done));
    if (!FullRead(fd, buf.data(), n, static_cast<off_t>(wave.offset + done))) {
      ok = job.Fail(u"Cannot read " + ToU16(wave.path) + u".");
      break;
    }
    if (!FullWrite(out_fd, buf.data(), n)) {
      ok = job.Fail(u"Cannot write the disc image: the disk may be full.");
      break;
    }
    done += n;
    job.SetCurrent(static_cast<double>(done) / static_cast<double>(wave.size));
  }
  close(fd);
  if (!ok) return false;
  // 5,000 bytes leave 296 in the last sector, so 2,056 zeros follow; the outer remainder turns
  // 2,352 into 0 when the size already fits.
  const uint64_t pad = (kCdSector - wave.size % kCdSector) % kCdSector;
  if (pad) {
    const std::vector<unsigned char> zeros(pad, 0);
    if (!FullWrite(out_fd, zeros.data(), zeros.size()))
      return job.Fail(u"Cannot write the disc image: the disk may be full.");
  }
  return true;
}

}  // namespace disc_engines
