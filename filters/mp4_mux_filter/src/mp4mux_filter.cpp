#include "mp4mux_filter.h"

#include <win32/module.h>
#include <win32/registry.h>
#include <win32/file.h>
#include <win32/strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace veltrane {
namespace mp4muxer {

namespace {

constexpr uint32_t kInputPipeSize = 0x640000;
constexpr uint32_t kOutputPipeSize = 0x2580000;
constexpr uint32_t kPipeBlock = 0x10000;
constexpr uint32_t kPiece = 65536;
constexpr REFERENCE_TIME kNoTime = 0x7FFFFFFFFFFFFFFFLL;
const WCHAR kFilterName[] = u"Veltrane MP4 Multiplexer";
const WCHAR kSettingsKey[] = u"Software\\Veltrane\\Veltrane MP4 Multiplexer";

// Codec keys; the position in this table is the stream description's codec index.
const uint32_t kCodecKeys[] = {0x6D703420, 0x6D706732, 0x68323634, 0x61766320, 0x68323633, 0x41566431,
                               0x6A703263, 0x61616320, 0x616D7220, 0x6D703320, 0x62696673};

uint8_t CodecIndex(uint32_t key) {
  for (size_t i = 0; i < sizeof(kCodecKeys) / sizeof(kCodecKeys[0]); ++i)
    if (kCodecKeys[i] == key) return static_cast<uint8_t>(i);
  return 255;
}

struct SubtypeKey {
  GUID subtype;
  uint32_t key;  // 0: keeps the previous key
};

const SubtypeKey kVideoSubtypes[] = {
    {FourCCGuid('M', 'P', '4', 'V'), 0x6D703420}, {FourCCGuid('m', 'p', '4', 'v'), 0x6D703420},
    {MEDIASUBTYPE_VeltraneMpeg4, 0x6D703420},     {FourCCGuid('D', 'I', 'V', 'X'), 0x6D703420},
    {FourCCGuid('d', 'i', 'v', 'x'), 0x6D703420}, {FourCCGuid('h', '2', '6', '3'), 0x68323633},
    {FourCCGuid('H', '2', '6', '3'), 0x68323633}, {MEDIASUBTYPE_VeltraneAvc, 0x68323634},
    {FourCCGuid('A', 'V', 'C', '1'), 0x61766320}, {FourCCGuid('A', 'V', 'd', '1'), 0x41566431},
    {FourCCGuid('M', 'J', '2', 'C'), 0x6A703263}, {FourCCGuid('M', 'J', 'P', '2'), 0x6A703263},
    {FourCCGuid('X', '2', '6', '4'), 0},
};
const SubtypeKey kAudioSubtypes[] = {
    {FourCCGuid(0x00FFu), 0x61616320}, {FourCCGuid(0x0180u), 0x61616320},
    {FourCCGuid(0xA106u), 0x61616320}, {FourCCGuid('M', 'P', '4', 'A'), 0x61616320},
    {MEDIASUBTYPE_AmrA, 0x616D7220},   {MEDIASUBTYPE_AmrB, 0x616D7220},
    {FourCCGuid(0x00FEu), 0x616D7220}, {FourCCGuid(0x0055u), 0x6D703320},
};

const SubtypeKey* FindSubtype(const GUID& sub) {
  for (const SubtypeKey& s : kVideoSubtypes)
    if (s.subtype == sub) return &s;
  for (const SubtypeKey& s : kAudioSubtypes)
    if (s.subtype == sub) return &s;
  return nullptr;
}

// Registered pin types: the 22 accepted pairs, and the output's two.
const REGPINTYPES kInputTypes[] = {
    {&MEDIATYPE_Video, &kVideoSubtypes[0].subtype},  {&MEDIATYPE_Video, &kVideoSubtypes[1].subtype},
    {&MEDIATYPE_Video, &kVideoSubtypes[2].subtype},  {&MEDIATYPE_Video, &kVideoSubtypes[3].subtype},
    {&MEDIATYPE_Video, &kVideoSubtypes[4].subtype},  {&MEDIATYPE_Video, &kVideoSubtypes[5].subtype},
    {&MEDIATYPE_Video, &kVideoSubtypes[6].subtype},  {&MEDIATYPE_Video, &kVideoSubtypes[7].subtype},
    {&MEDIATYPE_Video, &kVideoSubtypes[8].subtype},  {&MEDIATYPE_Video, &kVideoSubtypes[9].subtype},
    {&MEDIATYPE_Video, &kVideoSubtypes[10].subtype}, {&MEDIATYPE_Video, &kVideoSubtypes[11].subtype},
    {&MEDIATYPE_Video, &kVideoSubtypes[12].subtype}, {&MEDIATYPE_Audio, &kAudioSubtypes[0].subtype},
    {&MEDIATYPE_Audio, &kAudioSubtypes[1].subtype},  {&MEDIATYPE_Audio, &kAudioSubtypes[2].subtype},
    {&MEDIATYPE_Audio, &kAudioSubtypes[3].subtype},  {&MEDIATYPE_Audio, &kAudioSubtypes[4].subtype},
    {&MEDIATYPE_Audio, &kAudioSubtypes[5].subtype},  {&MEDIATYPE_Audio, &kAudioSubtypes[6].subtype},
    {&MEDIATYPE_Audio, &kAudioSubtypes[7].subtype},  {&MEDIATYPE_ScriptCommandType, &GUID_NULL},
};
const REGPINTYPES kOutputTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_QTMovie},
                                    {&MEDIATYPE_Mp4MuxOutput, &GUID_NULL}};
WCHAR kInputPinName[] = u"Input";
WCHAR kOutputPinName[] = u"Output";
const AMOVIESETUP_PIN kPins[] = {
    {kInputPinName, FALSE, FALSE, FALSE, TRUE, &CLSID_NULL, nullptr, 22, kInputTypes},
    {kOutputPinName, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 2, kOutputTypes},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_MP4Muxer, kFilterName, 0x1FFFFF, 2, kPins};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Byte streams

namespace streams {

CMP4IStream::CMP4IStream(IStream* stream) : stream_(stream) {
  if (stream_) stream_->AddRef();
}

CMP4IStream::~CMP4IStream() {
  if (stream_) {
    stream_->Release();  // ours
    stream_->Release();  // the one handed over with the interface
  }
}

HRESULT CMP4IStream::Write(const void* data, ULONG size, ULONG* written) {
  ULONG done = 0;
  HRESULT hr = stream_->Write(data, size, &done);
  if (written) *written = done;
  if (!patch_) count_ += done;
  if (FAILED(hr)) return hr;
  return done < size ? E_FAIL : hr;
}

ULONGLONG CMP4IStream::GetSize() {
  STATSTG st{};
  if (count_ != 0 && SUCCEEDED(stream_->Stat(&st, STATFLAG_NONAME))) return st.cbSize.QuadPart;
  return count_;
}

HRESULT CMP4IStream::Seek(ULONGLONG offset) {
  LARGE_INTEGER li;
  li.QuadPart = static_cast<LONGLONG>(offset);
  return stream_->Seek(li, STREAM_SEEK_SET, nullptr);
}

CMP4BaseStream::~CMP4BaseStream() { Close(); }

void CMP4BaseStream::Close() {
  delete[] buffer_;
  buffer_ = nullptr;
  if (reader_) reader_->Release();
  reader_ = nullptr;
  sink_ = nullptr;
  size_ = cursor_ = remaining_ = 0;
  read_pos_ = bit_pos_ = bits_written_ = bytes_written_ = 0;
  staging_ = 0;
}

HRESULT CMP4BaseStream::OpenSink(CMP4IStream* stream) {
  if (!stream) return E_FAIL;
  Close();
  sink_ = stream;
  return S_OK;
}

HRESULT CMP4BaseStream::OpenReader(IAsyncReader* reader) {
  if (!reader) return E_FAIL;
  LONGLONG total = 0, available = 0;
  // Only a source that has all of itself at hand; the counts are 32-bit.
  if (FAILED(reader->Length(&total, &available)) || total != available || total < 0 || total > 0xFFFFFFFFll)
    return E_FAIL;
  Close();
  reader->AddRef();
  reader_ = reader;
  size_ = remaining_ = static_cast<ULONG>(total);
  return S_OK;
}

HRESULT CMP4BaseStream::OpenMemory(const BYTE* data, ULONG size) {
  if (!data) return E_FAIL;
  BYTE* b = new (std::nothrow) BYTE[size ? size : 1];
  if (!b) return E_FAIL;
  std::memcpy(b, data, size);
  Close();
  buffer_ = b;
  size_ = remaining_ = size;
  return S_OK;
}

HRESULT CMP4BaseStream::OpenFile(LPCWSTR name) {
  if (!name) return E_FAIL;
  HANDLE f = CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return E_FAIL;
  LARGE_INTEGER length{};
  HRESULT hr = E_FAIL;
  if (GetFileSizeEx(f, &length) && length.QuadPart >= 0 && length.QuadPart <= 0xFFFFFFFFll) {
    const ULONG n = static_cast<ULONG>(length.QuadPart);
    BYTE* b = new (std::nothrow) BYTE[n ? n : 1];
    DWORD got = 0;
    if (b && (n == 0 || (ReadFile(f, b, n, &got, nullptr) && got == n))) {
      Close();
      buffer_ = b;
      size_ = remaining_ = n;
      hr = S_OK;
    } else {
      delete[] b;
    }
  }
  CloseHandle(f);
  return hr;
}

HRESULT CMP4BaseStream::Create(ULONG size) {
  BYTE* b = new (std::nothrow) BYTE[size ? size : 1]();
  if (!b) return E_FAIL;
  Close();
  buffer_ = b;
  size_ = size;
  return S_OK;
}

HRESULT CMP4BaseStream::ByteAt(ULONGLONG position, BYTE* b) {
  if (position >= size_) return E_FAIL;
  if (buffer_) {
    *b = buffer_[position];
    return S_OK;
  }
  if (reader_) return reader_->SyncRead(static_cast<LONGLONG>(position), 1, b) == S_OK ? S_OK : E_FAIL;
  return E_FAIL;
}

HRESULT CMP4BaseStream::ReadBytes(BYTE* data, ULONG size, ULONG position) {
  if (!buffer_ && !reader_) return E_FAIL;
  const ULONGLONG at = position == 0 ? read_pos_ : position;
  // Nothing past the end: the read position's bytes are counted by remaining_.
  if (position == 0 ? remaining_ < size : at + size > size_) return E_FAIL;
  if (size) {
    if (!data) return E_FAIL;
    if (buffer_)
      std::memcpy(data, buffer_ + at, size);
    else if (reader_->SyncRead(static_cast<LONGLONG>(at), static_cast<LONG>(size), data) != S_OK)
      return E_FAIL;
  }
  if (position == 0) {
    read_pos_ += size;
    remaining_ -= size;
  }
  return S_OK;
}

HRESULT CMP4BaseStream::ReadBit(BYTE* bit) {
  if (remaining_ == 0 || !bit) return E_FAIL;
  BYTE b;
  if (FAILED(ByteAt(read_pos_, &b))) return E_FAIL;
  *bit = (b >> (7 - bit_pos_)) & 1;
  if (++bit_pos_ == 8) {
    bit_pos_ = 0;
    ++read_pos_;
    --remaining_;
  }
  return S_OK;
}

HRESULT CMP4BaseStream::ReadBig(int bytes, ULONGLONG* v) {
  BYTE b[8];
  HRESULT hr = ReadBytes(b, static_cast<ULONG>(bytes), 0);
  if (FAILED(hr)) return hr;
  ULONGLONG x = 0;
  for (int i = 0; i < bytes; ++i) x = (x << 8) | b[i];
  *v = x;
  return S_OK;
}

HRESULT CMP4BaseStream::ReadU8(BYTE* v) { return ReadBytes(v, 1, 0); }

HRESULT CMP4BaseStream::ReadFixed8(double* v) {
  ULONGLONG x;
  HRESULT hr = ReadBig(2, &x);
  if (SUCCEEDED(hr)) *v = static_cast<double>(x >> 8) + static_cast<double>(x & 0xFF) / 256.0;
  return hr;
}

HRESULT CMP4BaseStream::ReadU16(WORD* v) {
  ULONGLONG x;
  HRESULT hr = ReadBig(2, &x);
  if (SUCCEEDED(hr)) *v = static_cast<WORD>(x);
  return hr;
}

HRESULT CMP4BaseStream::ReadU24(DWORD* v) {
  ULONGLONG x;
  HRESULT hr = ReadBig(3, &x);
  if (SUCCEEDED(hr)) *v = static_cast<DWORD>(x);
  return hr;
}

HRESULT CMP4BaseStream::ReadFixed16(double* v) {
  ULONGLONG x;
  HRESULT hr = ReadBig(4, &x);
  if (SUCCEEDED(hr)) *v = static_cast<double>(x >> 16) + static_cast<double>(x & 0xFFFF) / 65536.0;
  return hr;
}

HRESULT CMP4BaseStream::ReadU32(DWORD* v) {
  ULONGLONG x;
  HRESULT hr = ReadBig(4, &x);
  if (SUCCEEDED(hr)) *v = static_cast<DWORD>(x);
  return hr;
}

HRESULT CMP4BaseStream::ReadU64(ULONGLONG* v) { return ReadBig(8, v); }

HRESULT CMP4BaseStream::ReadBits(int count, DWORD* value) {
  if ((!buffer_ && !reader_) || count < 0 || count > 32 || !value) return E_FAIL;
  if (bit_pos_ + static_cast<ULONGLONG>(count) <= 8 && count < 32 && remaining_ > 0) {
    BYTE b;
    if (FAILED(ByteAt(read_pos_, &b))) return E_FAIL;
    *value = (b >> (8 - bit_pos_ - count)) & ((1u << count) - 1);
    bit_pos_ += static_cast<ULONGLONG>(count);
    if (bit_pos_ == 8) {
      bit_pos_ = 0;
      ++read_pos_;
      --remaining_;
    }
    return S_OK;
  }
  DWORD v = 0;
  for (int i = 0; i < count; ++i) {
    BYTE b;
    HRESULT hr = ReadBit(&b);
    if (FAILED(hr)) return hr;
    v = (v << 1) | b;
  }
  *value = v;
  return S_OK;
}

HRESULT CMP4BaseStream::WriteBytes(const BYTE* data, ULONG size) {
  if (sink_) {
    static const BYTE kZeros[4096] = {};
    for (ULONG done = 0; done < size;) {
      const ULONG n = data ? size - done : std::min<ULONG>(size - done, sizeof kZeros);
      HRESULT hr = sink_->Write(data ? data + done : kZeros, n, nullptr);
      if (FAILED(hr)) return hr;
      done += n;
    }
  } else {
    if (!buffer_ || cursor_ + static_cast<ULONGLONG>(size) > size_) return E_FAIL;
    if (data)
      std::memcpy(buffer_ + cursor_, data, size);
    else
      std::memset(buffer_ + cursor_, 0, size);
    cursor_ += size;
  }
  bytes_written_ += size;
  bits_written_ += static_cast<ULONGLONG>(size) * 8;
  return S_OK;
}

HRESULT CMP4BaseStream::WriteBit(int bit) {
  if (!sink_ && (!buffer_ || cursor_ >= size_)) return E_FAIL;
  staging_ = static_cast<BYTE>((staging_ << 1) | (bit & 1));
  if ((bits_written_ + 1) % 8 == 0) {
    if (sink_) {
      HRESULT hr = sink_->Write(&staging_, 1, nullptr);
      if (FAILED(hr)) return hr;
    } else {
      buffer_[cursor_++] = staging_;
    }
    staging_ = 0;
    ++bytes_written_;
  }
  ++bits_written_;
  return S_OK;
}

HRESULT CMP4BaseStream::WriteBig(int bytes, ULONGLONG v) {
  BYTE b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<BYTE>(v >> (8 * (bytes - 1 - i)));
  return WriteBytes(b, static_cast<ULONG>(bytes));
}

HRESULT CMP4BaseStream::WriteU8(BYTE v) { return WriteBytes(&v, 1); }

HRESULT CMP4BaseStream::WriteFixed8(double value) {
  const double whole = std::trunc(value);
  const BYTE hi = static_cast<BYTE>(static_cast<int64_t>(whole));
  const BYTE lo = static_cast<BYTE>(static_cast<int64_t>((value - whole) * 256.0));
  return WriteBig(2, (ULONGLONG(hi) << 8) | lo);
}

HRESULT CMP4BaseStream::WriteU16(WORD v) { return WriteBig(2, v); }

HRESULT CMP4BaseStream::WriteU24(DWORD v) { return WriteBig(3, v & 0xFFFFFF); }

HRESULT CMP4BaseStream::WriteFixed16(double value) {
  const double whole = std::trunc(value);
  const WORD hi = static_cast<WORD>(static_cast<int64_t>(whole));
  const WORD lo = static_cast<WORD>(static_cast<int64_t>((value - whole) * 65536.0));
  return WriteBig(4, (ULONGLONG(hi) << 16) | lo);
}

HRESULT CMP4BaseStream::WriteU32(DWORD v) { return WriteBig(4, v); }

HRESULT CMP4BaseStream::WriteU64(DWORD low, DWORD high) { return WriteBig(8, (ULONGLONG(high) << 32) | low); }

HRESULT CMP4BaseStream::WriteBits(int count, DWORD value) {
  if (count < 0 || count > 32) return E_FAIL;
  HRESULT hr = S_OK;
  for (int i = count - 1; i >= 0 && SUCCEEDED(hr); --i) hr = WriteBit(static_cast<int>((value >> i) & 1));
  return hr;
}

HRESULT CMP4BaseStream::AlignWrite() {
  HRESULT hr = S_OK;
  while (bits_written_ % 8 != 0 && SUCCEEDED(hr)) hr = WriteBit(0);
  return hr;
}

}  // namespace streams

// ---------------------------------------------------------------------------------------------
// Input pins

CMP4BaseInputPin::CMP4BaseInputPin(const WCHAR* name, CMP4MuxerFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("MP4 muxer input", filter, lock, phr, name), mux_(filter) {}

CMP4BaseInputPin::~CMP4BaseInputPin() { ClosePipe(); }

STDMETHODIMP CMP4BaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if ((riid == IID_IMediaPosition || riid == IID_IMediaSeeking) && m_Connected)
    return m_Connected->QueryInterface(riid, ppv);
  return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) CMP4BaseInputPin::NonDelegatingAddRef() {
  CAutoLock l(m_pLock);
  return static_cast<ULONG>(++ref_);
}

// A spare pin leaves the filter's list once only the filter holds it and another free pin is on
// offer; the object itself lives until the last reference is gone.
STDMETHODIMP_(ULONG) CMP4BaseInputPin::NonDelegatingRelease() {
  bool remove = false, destroy = false;
  LONG left;
  {
    CAutoLock l(m_pLock);
    left = --ref_;
    if (left == 0)
      destroy = true;
    else if (left == 1 && in_list_ && mux_ && !IsConnected() && mux_->CountFreeInputs() >= 2)
      remove = true;
  }
  if (remove) {
    mux_->RemoveInputPin(this);  // drops the filter's reference, which may delete the pin
    return 0;
  }
  if (destroy) {
    if (in_list_ && mux_) mux_->RemoveInputPin(this);
    delete this;
    return 0;
  }
  return static_cast<ULONG>(left);
}

void CMP4BaseInputPin::DropFilterReference(bool orphan) {
  bool destroy;
  {
    CAutoLock l(m_pLock);
    in_list_ = false;
    if (orphan) mux_ = nullptr;
    destroy = --ref_ <= 0;
  }
  if (destroy) delete this;
}

void CMP4BaseInputPin::SetConfiguration(const BYTE* p, size_t n) {
  config_.assign(p, p + n);
  config_length_ = static_cast<DWORD>(n);
}

HRESULT CMP4BaseInputPin::CheckMediaType(const CMediaType* pmt) {
  if (!mux_) return E_UNEXPECTED;
  const GUID& major = pmt->majortype;
  if (major != MEDIATYPE_Video && major != MEDIATYPE_Audio && major != MEDIATYPE_ScriptCommandType)
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (!FindSubtype(pmt->subtype) && !(major == MEDIATYPE_ScriptCommandType && pmt->subtype == GUID_NULL))
    return VFW_E_TYPE_NOT_ACCEPTED;
  stored_ = *pmt;
  HRESULT hr;
  if (major == MEDIATYPE_Video)
    hr = AnalyseVideoType(pmt);
  else if (major == MEDIATYPE_Audio)
    hr = AnalyseAudioType(pmt);
  else
    return VFW_E_TYPE_NOT_ACCEPTED;
  return FAILED(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
}

HRESULT CMP4BaseInputPin::AddNextPinIfNeeded(uint32_t kind) {
  if (mux_->Params().compatibility == 1 && mux_->CountInputsOfKind(kind) > 0) {
    if (kind_ == 0) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  if (kind_ == 0) return mux_->AddInputPin();
  return S_OK;
}

HRESULT CMP4BaseInputPin::AnalyseVideoType(const CMediaType* pmt) {
  HRESULT hr = AddNextPinIfNeeded(kKindVideo);
  if (FAILED(hr)) return hr;
  kind_ = kKindVideo;
  const SubtypeKey* s = FindSubtype(pmt->subtype);
  if (s && s->key) codec_key_ = s->key;
  const BYTE* fmt = pmt->pbFormat;
  ULONG n = pmt->cbFormat;
  if (pmt->formattype == FORMAT_MPEG2Video && fmt && n >= offsetof(MPEG2VIDEOINFO, dwSequenceHeader)) {
    auto* m = reinterpret_cast<const MPEG2VIDEOINFO*>(fmt);
    duration_ = static_cast<double>(m->hdr.AvgTimePerFrame) / 1000.0;
    if (m->cbSequenceHeader != 0 && offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + m->cbSequenceHeader <= n) {
      SetConfiguration(reinterpret_cast<const BYTE*>(m->dwSequenceHeader), m->cbSequenceHeader);
      width_ = static_cast<DWORD>(m->hdr.bmiHeader.biWidth);
      height_ = static_cast<DWORD>(m->hdr.bmiHeader.biHeight);
      aspect_x_ = static_cast<WORD>(m->hdr.dwPictAspectRatioX);
      aspect_y_ = static_cast<WORD>(m->hdr.dwPictAspectRatioY);
    }
    bit_rate_ = m->hdr.dwBitRate;
  } else if (pmt->formattype == FORMAT_VideoInfo2 && fmt && n >= sizeof(VIDEOINFOHEADER2)) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(fmt);
    duration_ = static_cast<double>(v->AvgTimePerFrame) / 1000.0;
    SetConfiguration(fmt + sizeof(VIDEOINFOHEADER2), n - sizeof(VIDEOINFOHEADER2));
    bit_rate_ = v->dwBitRate;
    width_ = static_cast<DWORD>(v->bmiHeader.biWidth);
    height_ = static_cast<DWORD>(v->bmiHeader.biHeight);
    aspect_x_ = static_cast<WORD>(v->dwPictAspectRatioX);
    aspect_y_ = static_cast<WORD>(v->dwPictAspectRatioY);
  } else if (pmt->formattype == FORMAT_VideoInfo && fmt && n >= sizeof(VIDEOINFOHEADER)) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(fmt);
    duration_ = static_cast<double>(v->AvgTimePerFrame) / 10000000.0;
    SetConfiguration(fmt + sizeof(VIDEOINFOHEADER), n - sizeof(VIDEOINFOHEADER));
    bit_rate_ = v->dwBitRate;
    width_ = static_cast<DWORD>(v->bmiHeader.biWidth);
    height_ = static_cast<DWORD>(v->bmiHeader.biHeight);
    aspect_x_ = aspect_y_ = 1;
  } else if (pmt->formattype == FORMAT_MPEGVideo && fmt && n >= offsetof(MPEG1VIDEOINFO, bSequenceHeader)) {
    auto* m = reinterpret_cast<const MPEG1VIDEOINFO*>(fmt);
    duration_ = static_cast<double>(m->hdr.AvgTimePerFrame) / 1000.0;
    if (m->cbSequenceHeader != 0 && offsetof(MPEG1VIDEOINFO, bSequenceHeader) + m->cbSequenceHeader <= n)
      SetConfiguration(m->bSequenceHeader, m->cbSequenceHeader);
  }
  return hr;
}

HRESULT CMP4BaseInputPin::AnalyseAudioType(const CMediaType* pmt) {
  HRESULT hr = AddNextPinIfNeeded(kKindAudio);
  if (FAILED(hr)) return hr;
  kind_ = kKindAudio;
  // A format block shorter than a WAVEFORMATEX is refused.
  if (!pmt->pbFormat || pmt->cbFormat < sizeof(WAVEFORMATEX)) return VFW_E_TYPE_NOT_ACCEPTED;
  WAVEFORMATEX wfx;
  std::memcpy(&wfx, pmt->pbFormat, sizeof(wfx));
  const SubtypeKey* s = FindSubtype(pmt->subtype);
  if (s && s->key) codec_key_ = s->key;
  if (pmt->subtype == FourCCGuid(0x0180u) || pmt->subtype == FourCCGuid(0xA106u)) {
    static const DWORD rates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                  24000, 22050, 16000, 12000, 11025, 8000};
    DWORD index = 0;
    for (DWORD i = 0; i < 12; ++i)
      if (rates[i] == wfx.nSamplesPerSec) index = i;
    streams::CMP4BaseStream bits;
    if (FAILED(bits.Create(2))) return E_FAIL;
    bits.WriteBits(5, 2);
    bits.WriteBits(4, index);
    bits.WriteBits(4, wfx.nChannels);
    hr = bits.AlignWrite();
    SetConfiguration(bits.GetBuffer(), bits.GetWrittenBytes());
  } else if (wfx.cbSize > 0 && sizeof(WAVEFORMATEX) + wfx.cbSize <= pmt->cbFormat) {
    SetConfiguration(pmt->pbFormat + sizeof(WAVEFORMATEX), wfx.cbSize);
  }
  channels_ = static_cast<BYTE>(wfx.nChannels);
  bit_rate_ = wfx.nAvgBytesPerSec * 8;
  duration_ = wfx.nSamplesPerSec
                  ? static_cast<double>(static_cast<long long>(10000000000.0 / wfx.nSamplesPerSec)) / 1000.0
                  : 0.0;
  return hr;
}

STDMETHODIMP CMP4BaseInputPin::Disconnect() {
  stored_ = CMediaType();
  kind_ = 0;
  duration_ = 0;
  bit_rate_ = config_length_ = width_ = height_ = 0;
  aspect_x_ = aspect_y_ = 0;
  channels_ = 0;
  return CBaseInputPin::Disconnect();
}

Mp4StreamInfo CMP4BaseInputPin::Description() const {
  Mp4StreamInfo info{};
  info.codec_index = CodecIndex(codec_key_);
  info.duration = static_cast<uint32_t>(static_cast<long long>(duration_ * 10000000.0));
  info.bit_rate = bit_rate_;
  info.width = width_;
  info.height = height_;
  info.config_length = config_length_;
  info.config = config_.empty() ? nullptr : config_.data();
  info.channels = channels_;
  info.aspect_x = aspect_x_;
  info.aspect_y = aspect_y_;
  return info;
}

HRESULT CMP4BaseInputPin::Active() {
  finished_ = false;
  ended_ = false;
  if (pipe_) return S_OK;
  if (!mux_ || !mux_->Engine()) return E_FAIL;
  pipe_ = stream_pipe_create_block(kInputPipeSize, kPipeBlock);
  if (!pipe_) return E_OUTOFMEMORY;
  writer_ = &pipe_->writer;
  if (mp4OutMuxAddStream(mux_->Engine(), 0, &pipe_->reader) != 0) return E_FAIL;
  Mp4StreamInfo info = Description();
  // The engine refuses descriptions it cannot write.
  if (writer_->control(writer_, 0, STREAM_CTRL_MP4_STREAM_INFO, &info, 43) != 0) return E_FAIL;
  description_sent_ = true;
  return S_OK;
}

STDMETHODIMP CMP4BaseInputPin::Receive(IMediaSample* pSample) {
  if (finished_) return S_OK;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  if (!mux_) return E_UNEXPECTED;
  hr = mux_->ReceiveSample(pSample, this);
  if (hr == S_OK) return hr;
  if (hr == S_FALSE || hr == VFW_E_WRONG_STATE) return S_FALSE;
  ReportError(hr);
  return hr;
}

void CMP4BaseInputPin::ReportError(HRESULT hr) {
  mux_->ReportFailure(hr);
  EndOfStream();
}

STDMETHODIMP CMP4BaseInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (FAILED(hr)) return hr;
  finished_ = true;
  ended_ = true;
  return mux_ ? mux_->FinishIfAllEnded(this) : S_OK;
}

HRESULT CMP4BaseInputPin::StopStream() {
  ended_ = true;
  description_sent_ = false;
  if (!finished_) return mux_->FinishIfAllEnded(this);
  return S_OK;
}

bool CMP4BaseInputPin::ClosePipe() {
  if (writer_) {
    writer_->finish(writer_, 0);
    writer_ = nullptr;
  }
  if (pipe_) {
    stream_pipe_destroy(pipe_);
    pipe_ = nullptr;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Output pin

CMP4BaseOutputPin::CMP4BaseOutputPin(CMP4MuxerFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin("MP4 muxer output", filter, lock, phr, u"Output"), mux_(filter) {}

CMP4BaseOutputPin::~CMP4BaseOutputPin() {
  delete stream_;
  if (sink_) sink_->Release();
}

STDMETHODIMP CMP4BaseOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking)
    return mux_->NonDelegatingQueryInterface(riid, ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CMP4BaseOutputPin::CheckConnect(IPin* pPin) {
  IStream* stream = nullptr;
  if (FAILED(pPin->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))) || !stream)
    return E_INVALIDARG;
  stream->Release();
  peer_ = pPin;
  PIN_INFO info{};
  if (FAILED(pPin->QueryPinInfo(&info))) return E_INVALIDARG;
  IFileSinkFilter2* sink = nullptr;
  HRESULT hr = info.pFilter
                   ? info.pFilter->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void**>(&sink))
                   : E_NOINTERFACE;
  if (info.pFilter) info.pFilter->Release();
  if (FAILED(hr) || !sink) return E_INVALIDARG;
  if (FAILED(sink->SetMode(AM_FILE_OVERWRITE))) {
    sink->Release();
    return E_INVALIDARG;
  }
  if (sink_) sink_->Release();
  sink_ = sink;
  return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CMP4BaseOutputPin::BreakConnect() {
  peer_ = nullptr;
  return CBaseOutputPin::BreakConnect();
}

HRESULT CMP4BaseOutputPin::CheckMediaType(const CMediaType* pmt) {
  return pmt->majortype == MEDIATYPE_Stream && pmt->subtype == MEDIASUBTYPE_QTMovie ? S_OK : E_FAIL;
}

HRESULT CMP4BaseOutputPin::GetMediaType(int iPosition, CMediaType* pmt) {
  if (iPosition != 0) return E_FAIL;
  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Stream);
  pmt->SetSubtype(&MEDIASUBTYPE_QTMovie);
  pmt->SetFormatType(&GUID_NULL);
  return S_OK;
}

HRESULT CMP4BaseOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
  pProps->cBuffers = 10;
  pProps->cbBuffer = 0x320000;
  pProps->cbAlign = 1;
  pProps->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual{};
  return pAlloc->SetProperties(pProps, &actual);
}

HRESULT CMP4BaseOutputPin::Active() {
  if (!IsConnected()) return S_OK;
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  IStream* stream = nullptr;
  hr = m_Connected->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
  if (SUCCEEDED(hr) && stream) {
    delete stream_;
    stream_ = new streams::CMP4IStream(stream);
    last_error_ = S_OK;
  }
  return hr;
}

HRESULT CMP4BaseOutputPin::Inactive() {
  delete stream_;
  stream_ = nullptr;
  return CBaseOutputPin::Inactive();
}

HRESULT CMP4BaseOutputPin::DeliverEndOfStream() {
  if (!IsConnected()) return S_OK;
  if (!m_Connected) return E_FAIL;
  delete stream_;
  stream_ = nullptr;
  return m_Connected->EndOfStream();
}

HRESULT CMP4BaseOutputPin::Write(const void* data, ULONG size, ULONG* written) {
  if (written) *written = 0;
  if (!stream_) return last_error_ = E_FAIL;
  HRESULT hr = stream_->Write(data, size, written);
  if (FAILED(hr)) last_error_ = hr;
  return hr;
}

ULONGLONG CMP4BaseOutputPin::GetSize() { return stream_ ? stream_->GetSize() : 0; }

HRESULT CMP4BaseOutputPin::SeekTo(ULONGLONG offset) { return stream_ ? stream_->Seek(offset) : E_FAIL; }

void CMP4BaseOutputPin::BeginPatch() {
  if (!stream_) return;
  stream_->SetPatchMode(true);
  patch_size_ = GetSize();
}

HRESULT CMP4BaseOutputPin::EndPatch() {
  if (!stream_) return E_FAIL;
  stream_->SetPatchMode(false);
  return SeekTo(patch_size_);
}

// ---------------------------------------------------------------------------------------------
// Input list

bool CInputPinsCollection::Remove(CMP4BaseInputPin* pin) {
  auto it = std::find(pins_.begin(), pins_.end(), pin);
  if (it == pins_.end()) return false;
  pins_.erase(it);
  return true;
}

HRESULT CInputPinsCollection::ActivateAll() {
  HRESULT first = S_OK;
  for (CMP4BaseInputPin* p : pins_) {
    if (!p->IsConnected()) continue;
    HRESULT hr = p->Active();
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

void CInputPinsCollection::StopAll() {
  std::vector<CMP4BaseInputPin*> copy = pins_;
  for (CMP4BaseInputPin* p : copy)
    if (p->IsConnected()) p->StopStream();
}

bool CInputPinsCollection::AllEnded() const {
  bool any = false;
  for (CMP4BaseInputPin* p : pins_) {
    if (!p->IsConnected()) continue;
    any = true;
    if (!p->Ended()) return false;
  }
  return any;
}

void CInputPinsCollection::ClosePipes() {
  for (CMP4BaseInputPin* p : pins_)
    if (p->IsConnected()) p->ClosePipe();
}

HRESULT CInputPinsCollection::QueryUpstream(REFIID riid, void** ppv) {
  HRESULT hr = E_NOINTERFACE;
  for (CMP4BaseInputPin* p : pins_) {
    hr = p->QueryInterface(riid, ppv);
    if (SUCCEEDED(hr)) return hr;
  }
  return hr;
}

void CInputPinsCollection::DisconnectAll() {
  for (CMP4BaseInputPin* p : pins_) {
    if (IPin* peer = p->GetConnected()) {
      peer->Disconnect();
      p->Disconnect();
    }
  }
  // The filter's reference goes; pins still referenced elsewhere outlive the filter as orphans.
  std::vector<CMP4BaseInputPin*> copy;
  copy.swap(pins_);
  for (CMP4BaseInputPin* p : copy) p->DropFilterReference(true);
}

// ---------------------------------------------------------------------------------------------
// Settings object

CMP4MuxerParams::CMP4MuxerParams() : CModuleConfigImpl(&CLSID_MP4Muxer, 3, &m_Params) { InitParams(); }

CMP4MuxerParams::~CMP4MuxerParams() = default;

void CMP4MuxerParams::InitParams() {
  using namespace ModuleConfig;
  tagMP4MuxerParams& r = m_Params;
  auto on_off = [](CBaseParam* p) {
    p->AddValidValue(new CLimitImpl<long>(0, u"Off"));
    p->AddValidValue(new CLimitImpl<long>(1, u"On"));
    return p;
  };
  auto* format = new CParamImpl<int>(this, &MP4MUX_OutputFileFormat, false, 0, &r.outputFormat,
                                     u"Output file format", TRUE);
  format->AddValidValue(new CLimitImpl<int>(0, u"MP4 file"));
  format->AddValidValue(new CLimitImpl<int>(2, u"3GPP file"));
  format->AddValidValue(new CLimitImpl<int>(1, u"JPEG2000 file"));
  AddParam(format);
  auto* compat =
      new CParamImpl<int>(this, &MP4MUX_Compatibility, false, 0, &r.compatibility, u"Compatibility", TRUE);
  compat->AddValidValue(new CLimitImpl<int>(0, u"MP4 Standard"));
  compat->AddValidValue(new CLimitImpl<int>(2, u"Sony PSP"));
  compat->AddValidValue(new CLimitImpl<int>(3, u"iPod"));
  compat->AddValidValue(new CLimitImpl<int>(4, u"Quicktime"));
  compat->AddValidValue(new CLimitImpl<int>(5, u"Flash"));
  compat->AddValidValue(new CLimitImpl<int>(1, u"ISMA"));
  AddParam(compat);
  AddParam(new CParamImpl<long long>(this, &MP4MUX_CurrentTime, true, 0, &r.currentTime,
                                     u"Muxer current time", TRUE));
  AddParam(on_off(new CParamImpl<long>(this, &MP4MUX_TimesFromSamples, false, 0, &r.timesFromSamples,
                                       u"Get times from media samples", TRUE)));
  auto* seq = new CParamImpl<int>(this, &MP4MUX_SequenceLength, false, 10, &r.sequenceLength,
                                  u"Video sequence length", TRUE);
  seq->SetRange(new CParamRange<int>(1, 32, 1));
  AddParam(seq);
  AddParam(on_off(
      new CParamImpl<long>(this, &MP4MUX_SonyPSP, false, 0, &r.sonyPSP, u"SonyPSP compatibility", TRUE)));
  AddParam(on_off(new CParamImpl<long>(this, &MP4MUX_ISMA, false, 0, &r.isma, u"ISMA compatibility", TRUE)));
  AddParam(on_off(new CParamImpl<long>(this, &MP4MUX_IPod, false, 0, &r.iPod, u"iPod compatibility", TRUE)));
  AddParam(
      on_off(new CParamImpl<long>(this, &MP4MUX_Flash, false, 0, &r.flash, u"Flash compatibility", TRUE)));
  AddParam(on_off(new CParamImpl<long>(this, &MP4MUX_Quicktime, false, 0, &r.quicktime,
                                       u"Quicktime compatibility", TRUE)));
  AddParam(
      on_off(new CParamImpl<long>(this, &MP4MUX_RemoveSEI, false, 0, &r.removeSEI, u"Remove SEI", TRUE)));
  AddParam(on_off(new CParamImpl<long>(this, &MP4MUX_KeepAUD, false, 0, &r.keepAUD, u"Keep AUD", TRUE)));
  AddParam(on_off(new CParamImpl<long>(this, &MP4MUX_KeepPS, false, 0, &r.keepPS, u"Keep PS", TRUE)));
  AddParam(new CParamImpl<long long>(this, &MP4MUX_CurrentTime, true, 0, &r.currentTime,
                                     u"Muxer current time", TRUE));
  AddParam(
      new CParamStr(this, &MP4MUX_OutputFileName, false, &r.outputFileName, u"", u"Output file name", TRUE));
  AddParam(new CParamImpl<unsigned short>(this, &MP4MUX_FormatVersion, false, 0, &r.formatVersion,
                                          u"Format version (for Sony PSP)", FALSE));
  AddParam(new CParamImpl<unsigned short>(this, &MP4MUX_OwnerCode, false, 0, &r.ownerCode,
                                          u"Owner code (for Sony PSP)", FALSE));
  auto* order = new CParamImpl<int>(this, &MP4MUX_AtomOrder, false, 0, &r.atomOrder, u"Atom Order", TRUE);
  order->AddValidValue(new CLimitImpl<int>(0, u"MDAT before MOOV"));
  order->AddValidValue(new CLimitImpl<int>(1, u"MOOV before MDAT"));
  AddParam(order);
}

// ---------------------------------------------------------------------------------------------
// Filter

CMP4MuxerFilter::CMP4MuxerFilter(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter("Veltrane MP4 Multiplexer", pUnk, &filter_lock_, CLSID_MP4Muxer, phr) {}

CMP4MuxerFilter::~CMP4MuxerFilter() {
  inputs_.DisconnectAll();
  if (output_) {
    if (IPin* peer = output_->GetConnected()) {
      peer->Disconnect();
      output_->Disconnect();
    }
  }
  delete output_;
  output_ = nullptr;
  SaveSettings();
  EndEngine();
}

CUnknown* CMP4MuxerFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  if (!phr) return nullptr;
  auto* f = new (std::nothrow) CMP4MuxerFilter(pUnk, phr);
  if (!f) {
    *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  *phr = f->Init();
  if (FAILED(*phr)) {
    delete f;
    return nullptr;
  }
  return f;
}

HRESULT CMP4MuxerFilter::Init() {
  std::memset(&engine_settings_, 0, sizeof(engine_settings_));
  mp4OutMuxDefaults(&engine_settings_, 0);
  SetSettingsVersion(3);
  LoadSettings();
  AddInputPin();
  HRESULT hr = S_OK;
  output_ = new (std::nothrow) CMP4BaseOutputPin(this, &pin_lock_, &hr);
  if (!output_) return E_OUTOFMEMORY;
  return hr;
}

STDMETHODIMP CMP4MuxerFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPersist || riid == IID_IPersistStream || riid == IID_IModuleConfig)
    return GetInterface(static_cast<IModuleConfig*>(this), ppv);
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
    *ppv = nullptr;
    CAutoLock l(&pin_lock_);
    return inputs_.QueryUpstream(riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CMP4MuxerFilter::GetPinCount() { return inputs_.Count() + 1; }

CBasePin* CMP4MuxerFilter::GetPin(int n) {
  if (n >= 0 && n < inputs_.Count()) return inputs_.GetAt(n);
  if (n == inputs_.Count()) return output_;
  return nullptr;
}

const AMOVIESETUP_FILTER* CMP4MuxerFilter::GetSetupData() { return &kSetup; }

const AMOVIESETUP_FILTER* MP4MuxerSetup() { return &kSetup; }

STDMETHODIMP CMP4MuxerFilter::GetPages(CAUUID* pPages) {
  if (!pPages) return E_POINTER;
  pPages->cElems = 2;
  pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pPages->pElems) {
    pPages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pPages->pElems[0] = CLSID_MP4MuxerAboutPage;
  pPages->pElems[1] = CLSID_MP4MuxerPropPage;
  return S_OK;
}

STDMETHODIMP CMP4MuxerFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  std::memset(pInfo->achName, 0, sizeof(pInfo->achName));
  std::memcpy(pInfo->achName, kFilterName, sizeof(kFilterName));
  pInfo->pGraph = m_pGraph;
  if (m_pGraph) m_pGraph->AddRef();
  return S_OK;
}

STDMETHODIMP CMP4MuxerFilter::QueryVendorInfo(LPWSTR* pVendorInfo) {
  if (!pVendorInfo) return E_POINTER;
  return AMGetWideString(u"Veltrane http://www.veltrane.com", pVendorInfo);
}

HRESULT CMP4MuxerFilter::AddInputPin() {
  WCHAR name[32];
  std::string n = "Input " + std::to_string(input_counter_);
  size_t i = 0;
  for (; i < n.size() && i < 31; ++i) name[i] = static_cast<WCHAR>(n[i]);
  name[i] = 0;
  HRESULT hr = S_OK;
  auto* pin = new (std::nothrow) CMP4BaseInputPin(name, this, &pin_lock_, &hr);
  if (!pin) return E_OUTOFMEMORY;
  ++input_counter_;
  pin->AddRef();  // the filter's reference
  {
    CAutoLock l(&pin_lock_);
    inputs_.Add(pin);
  }
  IncrementPinVersion();
  return hr;
}

void CMP4MuxerFilter::RemoveInputPin(CMP4BaseInputPin* pin) {
  bool removed;
  {
    CAutoLock l(&pin_lock_);
    removed = inputs_.Remove(pin);
  }
  if (!removed) return;
  IncrementPinVersion();
  pin->DropFilterReference(false);
}

int CMP4MuxerFilter::CountConnectedInputs() {
  CAutoLock l(&pin_lock_);
  int n = 0;
  for (int i = 0; i < inputs_.Count(); ++i)
    if (inputs_.GetAt(i)->IsConnected()) ++n;
  return n;
}

int CMP4MuxerFilter::CountFreeInputs() {
  CAutoLock l(&pin_lock_);
  return inputs_.Count() - CountConnectedInputs();
}

int CMP4MuxerFilter::CountInputsOfKind(uint32_t kind) {
  CAutoLock l(&pin_lock_);
  int n = 0;
  for (int i = 0; i < inputs_.Count(); ++i)
    if (inputs_.GetAt(i)->Kind() == kind) ++n;
  return n;
}

void CMP4MuxerFilter::ReportFailure(HRESULT hr) {
  failed_ = true;
  NotifyEvent(EC_ERRORABORT, static_cast<LONG_PTR>(hr), 0);
}

void CMP4MuxerFilter::EndEngine() {
  inputs_.ClosePipes();
  if (engine_) mp4OutMuxFree(engine_);
  engine_ = nullptr;
  if (output_stream_) {
    output_stream_->finish(output_stream_, 1);
    output_stream_->release(output_stream_);
    output_stream_ = nullptr;
  }
  stream_pipe_destroy(output_pipe_);
  output_pipe_ = nullptr;
}

STDMETHODIMP CMP4MuxerFilter::Pause() {
  CAutoLock l(&filter_lock_);
  if (m_State != State_Stopped) {
    m_State = State_Paused;
    return CBaseFilter::Pause();
  }
  HRESULT hr = S_OK;
  try {
    CAutoLock r(&receive_lock_);
    int compat = m_Params.compatibility;
    if ((compat == 1 || compat == 2) && CountConnectedInputs() != 2) return E_FAIL;
    failed_ = false;
    engine_ = mp4OutMuxNew(0, &engine_settings_);
    if (!engine_) return E_OUTOFMEMORY;
    if (output_) hr = output_->Active();
    if (SUCCEEDED(hr)) {
      CAutoLock p(&pin_lock_);
      hr = inputs_.ActivateAll();
    }
    if (SUCCEEDED(hr) && !output_stream_) {
      output_pipe_ = stream_pipe_create_block(kOutputPipeSize, kPipeBlock);
      output_stream_ = output_pipe_ ? file_fixup_create(&output_pipe_->writer) : nullptr;
      if (!output_stream_) {
        hr = E_OUTOFMEMORY;
      } else {
        output_stream_->transfer = mp4_output_transfer;
        CMP4MuxerFilter* self = this;
        std::memcpy(output_stream_->data, &self, sizeof(self));  // the first data words hold the filter
        if (mp4OutMuxInit(engine_, 0, output_stream_) != 0)
          hr = output_ && FAILED(output_->LastWriteError()) ? output_->LastWriteError() : E_FAIL;
      }
    }
    if (FAILED(hr)) {
      // A stream the engine refused or a file it could not start: no broken file is written.
      EndEngine();
      ReportFailure(hr);
      return hr;
    }
    m_State = State_Paused;
  } catch (...) {
    return E_UNEXPECTED;
  }
  return CBaseFilter::Pause();
}

STDMETHODIMP CMP4MuxerFilter::Run(REFERENCE_TIME tStart) {
  if (!output_ || !output_->IsConnected()) return E_FAIL;
  return CBaseFilter::Run(tStart);
}

STDMETHODIMP CMP4MuxerFilter::Stop() {
  CAutoLock l(&filter_lock_);
  CAutoLock r(&receive_lock_);
  if (m_State != State_Stopped) {
    {
      CAutoLock p(&pin_lock_);
      inputs_.StopAll();
    }
    m_Params.currentTime = 0;
    m_State = State_Stopped;
    // An instance that no input could finish (nothing connected) is dropped.
    if (engine_) EndEngine();
  }
  return S_OK;
}

HRESULT CMP4MuxerFilter::ReceiveSample(IMediaSample* sample, CMP4BaseInputPin* pin) {
  CAutoLock r(&receive_lock_);
  if (m_State == State_Stopped) return S_OK;
  if (!engine_ || !pin->Writer()) return VFW_E_WRONG_STATE;
  REFERENCE_TIME start = 0, stop = 0;
  if (sample->GetTime(&start, &stop) != S_OK) start = stop = kNoTime;
  LONG length = sample->GetActualDataLength();
  BYTE* data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  BufferStream* w = pin->Writer();
  // A unit the pipe cannot hold whole would reach the engine cut short: refuse it.
  if (length < 0 || static_cast<uint32_t>(length) >= w->available(w)) return VFW_E_BUFFER_OVERFLOW;
  for (LONG done = 0; done < length;) {
    uint32_t piece = static_cast<uint32_t>(std::min<LONG>(length - done, kPiece));
    if (w->transfer(w, data + done, piece) != piece) return VFW_E_BUFFER_OVERFLOW;
    done += static_cast<LONG>(piece);
  }
  unit_times_info times{start, stop, static_cast<uint32_t>(length), 0};
  if (w->control(w, 0, STREAM_CTRL_UNIT_TIMES, &times, sizeof(times)) != 0) {
    HRESULT write_error = output_ ? output_->LastWriteError() : S_OK;
    return FAILED(write_error) ? write_error : E_FAIL;
  }
  if (start != kNoTime) m_Params.currentTime = std::max<int64_t>(m_Params.currentTime, start);
  return S_OK;
}

HRESULT CMP4MuxerFilter::FinishIfAllEnded(CMP4BaseInputPin*) {
  CAutoLock r(&receive_lock_);
  CAutoLock f(&finish_lock_);
  bool ended;
  {
    CAutoLock p(&pin_lock_);
    ended = inputs_.AllEnded();
  }
  if (!ended || !engine_) return S_OK;
  HRESULT hr = S_OK;
  if (mp4OutMuxDone(engine_, 0) != 0)
    hr = output_ && FAILED(output_->LastWriteError()) ? output_->LastWriteError() : E_FAIL;
  if (SUCCEEDED(hr)) hr = WritePatches();
  bool failed = failed_ || FAILED(hr);
  EndEngine();
  if (failed) {
    // The file is not complete: no end of stream downstream, so nothing reports success.
    if (FAILED(hr)) ReportFailure(hr);
    return FAILED(hr) ? hr : E_FAIL;
  }
  return output_ ? output_->DeliverEndOfStream() : S_OK;
}

HRESULT CMP4MuxerFilter::WritePatches() {
  if (!output_stream_ || !output_) return S_OK;
  while (const FixupPatch* p = file_fixup_first_patch(output_stream_)) {
    ULONGLONG size = output_->GetSize();
    bool sought = false;
    if (size > p->offset) {
      output_->BeginPatch();
      HRESULT hr = output_->SeekTo(p->offset);
      if (FAILED(hr)) return hr;
      sought = true;
    }
    HRESULT hr = output_->Write(p->data, p->size, nullptr);
    if (FAILED(hr)) return hr;
    if (sought) {
      hr = output_->EndPatch();
      if (FAILED(hr)) return hr;
    }
    file_fixup_drop_first_patch(output_stream_);
  }
  return S_OK;
}

uint32_t CMP4MuxerFilter::mp4_output_transfer(BufferStream* stream, uint8_t* data, uint32_t size) {
  CMP4MuxerFilter* self = nullptr;
  std::memcpy(&self, stream->data, sizeof(self));
  if (self && self->output_) {
    ULONG written = 0;
    self->output_->Write(data, size, &written);
    return written;
  }
  auto* ctx = static_cast<FileFixupContext*>(stream->context);
  return ctx && ctx->inner ? ctx->inner->transfer(ctx->inner, data, size) : 0;
}

// ---------------------------------------------------------------------------------------------
// Parameters

HRESULT CMP4MuxerFilter::CheckSettingsVersion() { return SettingsVersion() == 3 ? S_OK : E_FAIL; }

HRESULT CMP4MuxerFilter::SetCompatibilitySwitch(const GUID& id, bool on) {
  int code = id == MP4MUX_ISMA        ? 1
             : id == MP4MUX_SonyPSP   ? 2
             : id == MP4MUX_IPod      ? 3
             : id == MP4MUX_Quicktime ? 4
                                      : 5;
  if (on) {
    m_Params.outputFormat = 0;
    m_Params.compatibility = code;
  } else if (m_Params.compatibility == code) {
    m_Params.compatibility = 0;
  }
  return S_OK;
}

HRESULT CMP4MuxerFilter::ApplyParams(LONG count, const GUID* ids, VARIANT*) {
  for (LONG i = 0; i < count; ++i) {
    const GUID& id = ids[i];
    IParamConfig* param = nullptr;
    if (FAILED(GetParamConfig(&id, &param)) || !param) continue;
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = param->GetValue(&v, FALSE);
    param->Release();
    if (FAILED(hr)) continue;
    if (id == MP4MUX_OutputFileName) {
      std::u16string text = v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal) : std::u16string();
      BSTR copy = SysAllocString(text.c_str());
      if (!copy) {
        VariantClear(&v);
        return E_OUTOFMEMORY;
      }
      SysFreeString(m_Params.outputFileName);
      m_Params.outputFileName = copy;
      if (!text.empty()) ansi_name_ = win32::utf16_to_utf8(text);
      VariantClear(&v);
      continue;
    }
    VARIANT n;
    VariantInit(&n);
    if (FAILED(VariantChangeType(&n, &v, 0, VT_I8))) {
      VariantClear(&v);
      continue;
    }
    long long value = n.llVal;
    bool flag = (value & 0xFFFF) != 0;
    if (id == MP4MUX_OutputFileFormat) {
      m_Params.outputFormat = static_cast<int>(value);
    } else if (id == MP4MUX_Compatibility) {
      m_Params.compatibility = value != 0 && m_Params.outputFormat != 0 ? 0 : static_cast<int>(value);
    } else if (id == MP4MUX_TimesFromSamples) {
      m_Params.timesFromSamples = flag;
    } else if (id == MP4MUX_RemoveSEI) {
      m_Params.removeSEI = flag;
    } else if (id == MP4MUX_KeepPS) {
      m_Params.keepPS = flag;
    } else if (id == MP4MUX_KeepAUD) {
      m_Params.keepAUD = flag;
    } else if (id == MP4MUX_SequenceLength) {
      m_Params.sequenceLength = static_cast<int>(value);
    } else if (id == MP4MUX_AtomOrder) {
      m_Params.atomOrder = static_cast<int>(value);
    } else if (id == MP4MUX_ISMA || id == MP4MUX_SonyPSP || id == MP4MUX_IPod || id == MP4MUX_Quicktime ||
               id == MP4MUX_Flash) {
      LONG* field = id == MP4MUX_ISMA        ? &m_Params.isma
                    : id == MP4MUX_SonyPSP   ? &m_Params.sonyPSP
                    : id == MP4MUX_IPod      ? &m_Params.iPod
                    : id == MP4MUX_Quicktime ? &m_Params.quicktime
                                             : &m_Params.flash;
      *field = flag;
      SetCompatibilitySwitch(id, flag);
    } else if (id == MP4MUX_FormatVersion) {
      m_Params.formatVersion = static_cast<unsigned short>(value);
    } else if (id == MP4MUX_OwnerCode) {
      m_Params.ownerCode = static_cast<unsigned short>(value);
    }
    VariantClear(&v);
  }
  WriteEngineSettings();
  SetDirty(TRUE);
  return S_OK;
}

void CMP4MuxerFilter::WriteEngineSettings() {
  Mp4MuxSettings& s = engine_settings_;
  switch (m_Params.outputFormat) {
    case 0:
      s.output_format = 0;
      break;
    case 2:
      s.output_format = 1;
      break;
    case 1:
      s.output_format = 2;
      break;
    default:
      s.output_format = 0xFFFFFFFF;
      break;
  }
  switch (m_Params.compatibility) {
    case 1:
      s.compatibility = 3;
      break;
    case 2:
      s.compatibility = 1;
      break;
    case 3:
      s.compatibility = 2;
      break;
    case 4:
      s.compatibility = 4;
      break;
    case 5:
      s.compatibility = 6;
      break;
    default:
      s.compatibility = 0;
      break;
  }
  s.sequence_length = static_cast<uint32_t>(m_Params.sequenceLength);
  if (m_Params.outputFileName && m_Params.outputFileName[0] && !ansi_name_.empty())
    s.output_file_name = ansi_name_.c_str();
  s.times_from_samples = m_Params.timesFromSamples ? 1 : 0;
  s.times_from_samples2 = s.times_from_samples;
  s.atom_order = static_cast<uint32_t>(m_Params.atomOrder);
  s.keep_aud = m_Params.keepAUD ? 1 : 0;
  s.keep_ps = m_Params.keepPS ? 1 : 0;
  s.remove_sei = m_Params.removeSEI ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Stored settings

namespace {

std::u16string HostKey() {
  WCHAR path[4096] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  std::u16string p(path, path + std::min<DWORD>(n, 4095));
  size_t slash = p.find_last_of(u"\\/");
  if (slash == std::u16string::npos || slash + 1 >= p.size()) return std::u16string();
  return std::u16string(kSettingsKey) + u"\\" + p.substr(slash + 1);
}

bool KeyExists(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace

// The host's key when it exists; otherwise the "Default" key that SaveSettings writes for hosts
// without one, so that saved settings are found again.
void CMP4MuxerFilter::LoadSettings() {
  std::u16string host = HostKey();
  std::u16string fallback = std::u16string(kSettingsKey) + u"\\Default";
  if (!host.empty() && KeyExists(host))
    LoadFromRegistryValues(HKEY_CURRENT_USER, host.c_str());
  else if (KeyExists(fallback))
    LoadFromRegistryValues(HKEY_CURRENT_USER, fallback.c_str());
  CommitChanges(nullptr);
}

void CMP4MuxerFilter::SaveSettings() {
  std::u16string host = HostKey();
  std::u16string target =
      !host.empty() && KeyExists(host) ? host : std::u16string(kSettingsKey) + u"\\Default";
  SaveToRegistryValues(HKEY_CURRENT_USER, target.c_str());
  CommitChanges(nullptr);
}

}  // namespace mp4muxer
}  // namespace veltrane
