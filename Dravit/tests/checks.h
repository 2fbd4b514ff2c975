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
#include <vector>

namespace dravit_test {

// Owns its string for the length of a check. It must not be copied, as both copies would free the
// same string.
struct BstrArg {
  explicit BstrArg(const std::string& s) : b(com::bstr_from_utf8(s)) {}
  ~BstrArg() { SysFreeString(b); }
  BSTR b;
};

// Text without a number gives 0, so a probe that returned nothing shows up as a failed comparison.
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
  // VARIANT_TRUE is -1, so a server that wrote 1 would fail here.
  EXPECT_EQ(v, VARIANT_TRUE);
  EXPECT_EQ(a, VARIANT_TRUE);
  SHORT w = 0, h = 0;
  ASSERT_EQ(r->GetVideoFormat(&w, &h), S_OK);
  EXPECT_EQ(w, SHORT(num(probe(file, "v:0", "stream=width"))));
  EXPECT_EQ(h, SHORT(num(probe(file, "v:0", "stream=height"))));
  double fps = 0;
  // Asked after GetVideoFormat, which leaves the video stream current if the detector has to
  // supply the rate.
  ASSERT_EQ(r->GetVideoFrameRate(&fps), S_OK);
  EXPECT_NEAR(fps, probe_rate(file), 0.01);
  LONG rate = 0;
  SHORT ch = 0, bits = 0;
  ASSERT_EQ(r->GetAudioFormat(&rate, &ch, &bits), S_OK);
  EXPECT_EQ(rate, LONG(num(probe(file, "a:0", "stream=sample_rate"))));
  EXPECT_EQ(ch, SHORT(num(probe(file, "a:0", "stream=channels"))));
  // A fixed expectation for the files passed here, not a value from ffprobe.
  EXPECT_EQ(bits, 16);
}

// The thumbnail the main program asks for: 64 x 48 at half the length, after GetVideoFormat.
inline void check_thumbnail(IMetaReader* r, const std::string& file, double max_diff) {
  BstrArg path(file);
  ASSERT_EQ(r->LoadFile(path.b), S_OK);
  double len = 0;
  ASSERT_EQ(r->GetStreamLength(&len), S_OK);
  VARIANT_BOOL v = 0, a = 0;
  // Gives the reader its chance to find video the detector misses, before the size is asked for.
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
  EXPECT_TRUE(SUCCEEDED(SafeArrayGetLBound(psa, 1, &lo)));
  EXPECT_TRUE(SUCCEEDED(SafeArrayGetUBound(psa, 1, &hi)));
  EXPECT_EQ(lo, 0);
  // A 40-byte header and 9,216 bytes of pixels. A row of 64 pixels takes 192 bytes, already a
  // multiple of 4, so no row padding enters the sum.
  ASSERT_EQ(hi + 1, 40 + 64 * 48 * 3);  // 9,256 bytes
  unsigned char* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
  // Matches the first 24 bytes of a BITMAPINFOHEADER. The fields fall on their natural boundaries,
  // so the struct has no gaps and can be filled by one copy.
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
  // Checked first because the comparison below walks both images at this size.
  ASSERT_EQ(ref.size(), size_t(64 * 48 * 3));
  // Pixels start right behind the 40-byte header. The caller sets the tolerance, as decoders and
  // scalers need not agree to the bit.
  EXPECT_LT(mean_abs_diff(data + 40, ref, 64, 48), max_diff) << file;
  SafeArrayUnaccessData(psa);
  SafeArrayDestroy(psa);
}

// Expects a file with 22050 Hz mono audio; only the length and sample width are taken from
// ffprobe.
inline void check_audio_only(IMetaReader* r, const std::string& file) {
  BstrArg path(file);
  ASSERT_EQ(r->LoadFile(path.b), S_OK);
  double len = 0;
  ASSERT_EQ(r->GetStreamLength(&len), S_OK);
  EXPECT_NEAR(len, num(probe(file, "a:0", "stream=duration")), 0.05);
  // Starts at 1 so that the false answer has to be written by the call.
  VARIANT_BOOL v = 1, a = 0;
  ASSERT_EQ(r->GetStreamTypes(&v, &a), S_OK);
  EXPECT_EQ(v, VARIANT_FALSE);
  EXPECT_EQ(a, VARIANT_TRUE);
  // Marker values: S_FALSE must leave both outs alone, across the process boundary too.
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
  // No valid length is -1, so a stray write would be noticed.
  double len = -1;
  EXPECT_TRUE(FAILED(r->GetStreamLength(&len)));
  EXPECT_EQ(len, -1);
  SHORT w = 5, h = 6;
  EXPECT_TRUE(FAILED(r->GetVideoFormat(&w, &h)));
  EXPECT_EQ(w, 5);
  SAFEARRAY* psa = nullptr;
  // The failed load left no detector, so this has to fail without handing out an array.
  EXPECT_TRUE(FAILED(r->GetThumbNail(0.5, 64, 48, &psa)));
  EXPECT_EQ(psa, nullptr);
}

// Every dispatch identifier, called through IDispatch::Invoke, gives what the direct call gives;
// names map to their identifiers; an unknown identifier gives DISP_E_MEMBERNOTFOUND.
inline void check_dispatch(IMetaReader* r, const std::string& file) {
  const HRESULT kMemberNotFound = HRESULT(0x80020003), kBadParamCount = HRESULT(0x8002000E),
                kTypeMismatch = HRESULT(0x80020005), kUnknownName = HRESULT(0x80020006);
  const char16_t* names[] = {u"LoadFile",       u"GetStreamLength", u"GetVideoFormat",   u"GetThumbNail",
                             u"GetStreamTypes", u"GetAudioFormat",  u"GetVideoFrameRate"};
  // The names stand in identifier order, starting at 1: names[0] is LoadFile with 1, names[6] is
  // GetVideoFrameRate with 7.
  for (int i = 0; i < 7; ++i) {
    std::u16string n = names[i];
    LPOLESTR one[] = {n.data()};
    DISPID id = 0;
    ASSERT_EQ(r->GetIDsOfNames(IID_NULL, one, 1, 0, &id), S_OK);
    EXPECT_EQ(id, i + 1);
  }
  std::u16string wrong = u"GetNothing";
  LPOLESTR bad[] = {wrong.data()};
  DISPID id = 0;
  EXPECT_EQ(r->GetIDsOfNames(IID_NULL, bad, 1, 0, &id), kUnknownName);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  // Takes arguments in declared order and reverses them, so {pos, w, h, out} is passed as out, h,
  // w, pos. The VARIANTs are copied bit by bit, so strings and referenced variables still belong
  // to the caller.
  auto invoke = [&](DISPID what, std::vector<VARIANT> args, VARIANT* result = nullptr) {
    // Arguments go last first.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS p{reversed.empty() ? nullptr : reversed.data(), nullptr, UINT(reversed.size()), 0};
    return r->Invoke(what, IID_NULL, 0, DISPATCH_METHOD, &p, result, nullptr, nullptr);
  };
  // Points at the caller's variable, which must outlive the call; there is nothing to clear
  // afterwards.
  auto byref = [](VARTYPE vt, void* p) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VARTYPE(VT_BYREF | vt);
    v.byref = p;
    return v;
  };
  // 1 LoadFile, by dispatch, then 2..7 against the direct calls on the same object.
  BstrArg path(file);
  VARIANT a;
  VariantInit(&a);
  a.vt = VT_BSTR;
  // Borrowed from path, which frees it; clearing this VARIANT as well would free the string twice.
  a.bstrVal = path.b;
  ASSERT_EQ(invoke(1, {a}), S_OK);
  VARIANT result;
  VariantInit(&result);
  double len = 0;
  // Called without arguments, the length comes back as the method's result.
  ASSERT_EQ(invoke(2, {}, &result), S_OK);
  ASSERT_EQ(r->GetStreamLength(&len), S_OK);
  EXPECT_EQ(result.vt, VT_R8);
  EXPECT_EQ(result.dblVal, len);
  VARIANT_BOOL dv = 0, da = 0, v = 0, au = 0;
  EXPECT_EQ(invoke(5, {byref(VT_BOOL, &dv), byref(VT_BOOL, &da)}), r->GetStreamTypes(&v, &au));
  EXPECT_EQ(dv, v);
  EXPECT_EQ(da, au);
  SHORT dw = 0, dh = 0, w = 0, h = 0;
  EXPECT_EQ(invoke(3, {byref(VT_I2, &dw), byref(VT_I2, &dh)}), r->GetVideoFormat(&w, &h));
  EXPECT_EQ(dw, w);
  EXPECT_EQ(dh, h);
  double drate = 0, rate = 0;
  EXPECT_EQ(invoke(7, {byref(VT_R8, &drate)}), r->GetVideoFrameRate(&rate));
  EXPECT_EQ(drate, rate);
  // Audio outs as references to VARIANTs.
  VARIANT vr, vc, vb;
  VariantInit(&vr);
  VariantInit(&vc);
  VariantInit(&vb);
  LONG sr = 0;
  SHORT ch = 0, bits = 0;
  // With a VARIANT as target the callee chooses the type: the rate has to arrive as VT_I4.
  EXPECT_EQ(invoke(6, {byref(VT_VARIANT, &vr), byref(VT_VARIANT, &vc), byref(VT_VARIANT, &vb)}),
            r->GetAudioFormat(&sr, &ch, &bits));
  EXPECT_EQ(vr.vt, VT_I4);
  EXPECT_EQ(vr.lVal, sr);
  EXPECT_EQ(vc.iVal, ch);
  EXPECT_EQ(vb.iVal, bits);
  // The thumbnail (of the video stream that GetVideoFormat makes current): position as text and
  // sizes as 32-bit values are converted; the same bytes.
  ASSERT_EQ(r->GetVideoFormat(&w, &h), S_OK);
  VARIANT pos, tw, th;
  VariantInit(&pos);
  VariantInit(&tw);
  VariantInit(&th);
  pos.vt = VT_BSTR;
  // The text keeps six decimals, so 1.23456789 becomes "1.234568". The direct call below parses
  // the same text, or the two could ask for different positions.
  pos.bstrVal = com::bstr_from_utf8(std::to_string(len / 2));
  tw.vt = VT_I4;
  tw.lVal = 64;
  th.vt = VT_I4;
  th.lVal = 48;
  SAFEARRAY* dpsa = nullptr;
  SAFEARRAY* psa = nullptr;
  EXPECT_EQ(invoke(4, {pos, tw, th, byref(VT_ARRAY | VT_UI1, &dpsa)}), S_OK);
  ASSERT_EQ(r->GetThumbNail(std::atof(std::to_string(len / 2).c_str()), 64, 48, &psa), S_OK);
  ASSERT_NE(dpsa, nullptr);
  // Different starting values, so two failed queries can't pass as equal bounds.
  LONG dhi = -1, hi = -2;
  EXPECT_TRUE(SUCCEEDED(SafeArrayGetUBound(dpsa, 1, &dhi)));
  EXPECT_TRUE(SUCCEEDED(SafeArrayGetUBound(psa, 1, &hi)));
  EXPECT_EQ(dhi, hi);
  void *dp = nullptr, *pp = nullptr;
  EXPECT_TRUE(SUCCEEDED(SafeArrayAccessData(dpsa, &dp)));
  EXPECT_TRUE(SUCCEEDED(SafeArrayAccessData(psa, &pp)));
  EXPECT_EQ(std::memcmp(dp, pp, size_t(hi + 1)), 0);
  SafeArrayUnaccessData(dpsa);
  SafeArrayUnaccessData(psa);
  // Both arrays were handed over to the caller, the late-bound one included.
  SafeArrayDestroy(dpsa);
  SafeArrayDestroy(psa);
  // Unlike the path above, this VARIANT owns its string.
  VariantClear(&pos);
  // Errors: unknown identifier, wrong counts, a value that is no number, an out that is no reference.
  EXPECT_EQ(invoke(8, {}), kMemberNotFound);
  // With 8 above, this tests both neighbours of the valid range 1 to 7.
  EXPECT_EQ(invoke(0, {}), kMemberNotFound);
  EXPECT_EQ(invoke(3, {}), kBadParamCount);
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = com::bstr_from_utf8("not a number");
  SAFEARRAY* none = nullptr;
  // The count is right and only the position can't be converted, so the error must come from the
  // type.
  EXPECT_EQ(invoke(4, {text, tw, th, byref(VT_ARRAY | VT_UI1, &none)}), kTypeMismatch);
  VariantClear(&text);
  VARIANT plain;
  VariantInit(&plain);
  plain.vt = VT_I2;
  // Two arguments are the right number, but a plain VT_I2 gives the callee nowhere to write.
  EXPECT_EQ(invoke(3, {plain, plain}), kTypeMismatch);
}

}  // namespace dravit_test
