/*
 * Builds a RIFF WAVE stream through a byte sink that can write at any position. Begin writes a
 * header with both sizes zero, Append adds data behind it, and Finish patches the sizes in. Begin
 * has to come first, and Append is refused after Finish.
 */
#include "riff_wave.h"

#include <dshow/records.h>
#include <win32/types.h>

#include <cstring>

namespace format_standins {

namespace {

constexpr HRESULT kFileTooLarge = static_cast<HRESULT>(0x800700DF);  // ERROR_FILE_TOO_LARGE
constexpr HRESULT kWriteFault = static_cast<HRESULT>(0x8007001D);    // ERROR_WRITE_FAULT

// Little-endian, as RIFF requires.
void Put32(std::vector<BYTE>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

void PutTag(std::vector<BYTE>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

HRESULT CRiffWave::Begin(const BYTE* format, size_t format_size) {
  if (!format || format_size < sizeof(WAVEFORMATEX)) return E_INVALIDARG;
  WAVEFORMATEX w;
  std::memcpy(&w, format, sizeof(w));
  // Plain PCM: the 16 bytes without cbSize; others: the whole structure with its extra bytes.
  size_t fmt = 16;
  // Bounded by format_size, so a large cbSize cannot cause a read past the caller's block.
  if (w.wFormatTag != WAVE_FORMAT_PCM) fmt = std::min(format_size, sizeof(WAVEFORMATEX) + w.cbSize);
  std::vector<BYTE> header;
  PutTag(header, "RIFF");
  Put32(header, 0);
  PutTag(header, "WAVE");
  PutTag(header, "fmt ");
  Put32(header, static_cast<uint32_t>(fmt));
  header.insert(header.end(), format, format + fmt);
  if (fmt & 1) header.push_back(0);
  PutTag(header, "data");
  Put32(header, 0);
  // Includes the pad byte, because RiffSize counts the chunk as stored.
  fmt_size_ = fmt + (fmt & 1);
  if (!sink_->WriteAt(0, header.data(), header.size())) return kWriteFault;
  data_start_ = header.size();
  data_size_ = 0;
  begun_ = true;
  finished_ = false;
  return S_OK;
}

HRESULT CRiffWave::Append(const BYTE* data, size_t size) {
  if (!begun_ || finished_) return E_UNEXPECTED;
  // With a 16-byte format chunk RiffSize is 36 plus the padded data.
  if (RiffSize(data_size_ + size) > kMaxRiffSize) return kFileTooLarge;
  if (size && !sink_->WriteAt(data_start_ + data_size_, data, size)) return kWriteFault;
  data_size_ += size;
  return S_OK;
}

HRESULT CRiffWave::Finish() {
  if (!begun_) return E_UNEXPECTED;
  if (finished_) return S_OK;
  // Set before the writes, so a second call writes nothing.
  finished_ = true;
  if (data_size_ & 1) {
    const BYTE pad = 0;
    if (!sink_->WriteAt(data_start_ + data_size_, &pad, 1)) return kWriteFault;
  }
  BYTE riff[4], size[4];
  // Five data bytes in plain PCM give d = 5 and r = 42; the pad counts only in r.
  const uint32_t r = static_cast<uint32_t>(RiffSize(data_size_)), d = static_cast<uint32_t>(data_size_);
  for (int i = 0; i < 4; ++i) {
    riff[i] = static_cast<BYTE>(r >> (8 * i));
    size[i] = static_cast<BYTE>(d >> (8 * i));
  }
  // The data size sits just before the data, at offset 40 for plain PCM.
  if (!sink_->WriteAt(4, riff, 4) || !sink_->WriteAt(data_start_ - 4, size, 4)) return kWriteFault;
  return S_OK;
}

}  // namespace format_standins
