// Checks of IMetaReader answers against ffprobe and ffmpeg, shared by the in-process and the
// cross-process tests.
#pragma once

#include "dravit/metareader.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace dravit_test {

struct BstrArg {
  explicit BstrArg(const std::string& s) : b(com::bstr_from_utf8(s)) {}
  ~BstrArg() { SysFreeString(b); }
  BSTR b;
};

inline double num(const std::string& s) { return std::atof(s.c_str()); }

// Length, stream types, video size and rate of a file with video and audio.
inline void check_av_file(IMetaReader* r, const std::string& file) {
  BstrArg path(file);
  ASSERT_EQ(r->LoadFile(path.b), S_OK);
  double len = 0;
  ASSERT_EQ(r->GetStreamLength(&len), S_OK);
  // The first stream's length as ffprobe reports it.
  EXPECT_NEAR(len, num(probe(file, "0", "stream=duration")), 0.05);
  VARIANT_BOOL v = 0, a = 0;
  ASSERT_EQ(r->GetStreamTypes(&v, &a), S_OK);
  EXPECT_EQ(v, VARIANT_TRUE);
  EXPECT_EQ(a, VARIANT_TRUE);
  SHORT w = 0, h = 0;
  ASSERT_EQ(r->GetVideoFormat(&w, &h), S_OK);
  EXPECT_EQ(w, SHORT(num(probe(file, "v:0", "stream=width"))));
  EXPECT_EQ(h, SHORT(num(probe(file, "v:0", "stream=height"))));
  double fps = 0;
  ASSERT_EQ(r->GetVideoFrameRate(&fps), S_OK);
  EXPECT_NEAR(fps, probe_rate(file), 0.01);
  LONG rate = 0;
  SHORT ch = 0, bits = 0;
  ASSERT_EQ(r->GetAudioFormat(&rate, &ch, &bits), S_OK);
  EXPECT_EQ(rate, LONG(num(probe(file, "a:0", "stream=sample_rate"))));
  EXPECT_EQ(ch, SHORT(num(probe(file, "a:0", "stream=channels"))));
  EXPECT_EQ(bits, 16);
}

// The thumbnail the main program asks for: 64 x 48 at half the length, after GetVideoFormat.
inline void check_thumbnail(IMetaReader* r, const std::string& file, double max_diff) {
  BstrArg path(file);
  ASSERT_EQ(r->LoadFile(path.b), S_OK);
  double len = 0;
  ASSERT_EQ(r->GetStreamLength(&len), S_OK);
  VARIANT_BOOL v = 0, a = 0;
  ASSERT_EQ(r->GetStreamTypes(&v, &a), S_OK);
  SHORT w = 0, h = 0;
  ASSERT_EQ(r->GetVideoFormat(&w, &h), S_OK);
  SAFEARRAY* psa = nullptr;
  ASSERT_EQ(r->GetThumbNail(len / 2, 64, 48, &psa), S_OK);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 1u);
  VARTYPE vt = 0;
  ASSERT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);
  LONG lo = -1, hi = -1;
  SafeArrayGetLBound(psa, 1, &lo);
  SafeArrayGetUBound(psa, 1, &hi);
  EXPECT_EQ(lo, 0);
  ASSERT_EQ(hi + 1, 40 + 64 * 48 * 3);  // 9,256 bytes
  unsigned char* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
  struct {
    uint32_t size;
    int32_t width, height;
    uint16_t planes, bits;
    uint32_t compression, image;
  } hdr;
  std::memcpy(&hdr, data, sizeof(hdr));
  EXPECT_EQ(hdr.size, 40u);
  EXPECT_EQ(hdr.width, 64);
  EXPECT_EQ(hdr.height, 48);
  EXPECT_EQ(hdr.planes, 1);
  EXPECT_EQ(hdr.bits, 24);
  EXPECT_EQ(hdr.compression, 0u);
  const auto ref = reference_frame(file, len / 2, 64, 48);
  ASSERT_EQ(ref.size(), size_t(64 * 48 * 3));
  EXPECT_LT(mean_abs_diff(data + 40, ref, 64, 48), max_diff) << file;
  SafeArrayUnaccessData(psa);
  SafeArrayDestroy(psa);
}

inline void check_audio_only(IMetaReader* r, const std::string& file) {
  BstrArg path(file);
  ASSERT_EQ(r->LoadFile(path.b), S_OK);
  double len = 0;
  ASSERT_EQ(r->GetStreamLength(&len), S_OK);
  EXPECT_NEAR(len, num(probe(file, "a:0", "stream=duration")), 0.05);
  VARIANT_BOOL v = 1, a = 0;
  ASSERT_EQ(r->GetStreamTypes(&v, &a), S_OK);
  EXPECT_EQ(v, VARIANT_FALSE);
  EXPECT_EQ(a, VARIANT_TRUE);
  SHORT w = 77, h = 88;
  EXPECT_EQ(r->GetVideoFormat(&w, &h), S_FALSE);
  EXPECT_EQ(w, 77);
  EXPECT_EQ(h, 88);
  LONG rate = 0;
  SHORT ch = 0, bits = 0;
  ASSERT_EQ(r->GetAudioFormat(&rate, &ch, &bits), S_OK);
  EXPECT_EQ(rate, 22050);
  EXPECT_EQ(ch, 1);
  EXPECT_EQ(bits, SHORT(num(probe(file, "a:0", "stream=bits_per_sample"))));
}

// A file that cannot be opened: LoadFile fails and the other operations fail without writing.
inline void check_unreadable(IMetaReader* r, const std::string& file) {
  BstrArg path(file);
  EXPECT_TRUE(FAILED(r->LoadFile(path.b)));
  double len = -1;
  EXPECT_TRUE(FAILED(r->GetStreamLength(&len)));
  EXPECT_EQ(len, -1);
  SHORT w = 5, h = 6;
  EXPECT_TRUE(FAILED(r->GetVideoFormat(&w, &h)));
  EXPECT_EQ(w, 5);
  SAFEARRAY* psa = nullptr;
  EXPECT_TRUE(FAILED(r->GetThumbNail(0.5, 64, 48, &psa)));
  EXPECT_EQ(psa, nullptr);
}

}  // namespace dravit_test
