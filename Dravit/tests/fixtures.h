// Media files made with ffmpeg for the reader's tests, and ffprobe's view of them.
#pragma once

#include <string>
#include <vector>

namespace dravit_test {

struct Fixtures {
  std::string dir;
  std::string corrupt;  // bytes that no demultiplexer accepts
  std::string missing;  // a path that does not exist
};

// Made once per process; empty dir when ffmpeg is not installed.
const Fixtures& fixtures();
// Made on first use; empty when ffmpeg failed.
const std::string& mp4_file();  // H.264 320x240 25 fps + AAC 44.1 kHz stereo, 2 s
const std::string& mpg_file();  // MPEG-2 video 352x288 25 fps + MP2 48 kHz, program stream, 2 s
const std::string& wav_file();  // PCM 16-bit 22.05 kHz mono, 1.5 s

// ffprobe's value of one entry (for example "stream=width" with "v:0"); empty when absent.
std::string probe(const std::string& file, const std::string& select, const std::string& entry);
double probe_rate(const std::string& file);  // video avg_frame_rate as a number

// ffmpeg's frame at t seconds scaled to w x h, bgr24 top-down rows.
std::vector<unsigned char> reference_frame(const std::string& file, double t, int w, int h);

// Mean absolute difference between a bottom-up 24-bit DIB's pixels and top-down bgr24 rows.
double mean_abs_diff(const unsigned char* dib_pixels, const std::vector<unsigned char>& top_down, int w,
                     int h);

}  // namespace dravit_test
