// Track description: which tracks become pins, their names, media types and stream states; the
// MPEG-2 sequence header and AVC parameter set finders; splitting sound pins into channels.
#include <win32/strings.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "mxf_splitter.h"
#include "track_sink.h"

namespace veltrane {
namespace mxfsplitter {

namespace {

const char* KindName(uint32_t kind) {
  switch (kind) {
    case MXF_KIND_MPEG_VIDEO:
      return "MPEG Video";
    case MXF_KIND_AVC_VIDEO:
      return "AVC Video";
    case MXF_KIND_DV_VIDEO:
      return "DV Video";
    case MXF_KIND_J2K_VIDEO:
      return "J2K Video";
    case MXF_KIND_VC3_VIDEO:
      return "VC3 Video";
    case MXF_KIND_PCM:
      return "PCM Audio";
    default:
      return "AES3/PCM Audio";
  }
}

std::u16string PinName(uint32_t kind, uint32_t id) {
  // Gives names such as "PCM Audio ID3", to which ReconfigureAudioPins adds a channel suffix. The
  // cast makes ids above 0x7FFFFFFF print as negative numbers.
  return win32::utf8_to_utf16(std::string(KindName(kind)) + " ID" + std::to_string(static_cast<int>(id)));
}

DWORD DibSize(LONG width, LONG height, WORD bits) {
  // Rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 * 4 gives
  // 16 bytes rather than 15. The 64-bit product keeps a large width from overflowing.
  const DWORD row = static_cast<DWORD>(((static_cast<int64_t>(width) * bits + 31) / 32) * 4);
  // A negative height marks a top-down bitmap, so only its magnitude counts.
  return row * static_cast<DWORD>(height < 0 ? -height : height);
}

void FillBitmap(BITMAPINFOHEADER& b, LONG w, LONG h, WORD bits, WORD planes, DWORD compression, bool image) {
  b.biSize = 40;
  b.biWidth = w;
  b.biHeight = h;
  b.biPlanes = planes;
  b.biBitCount = bits;
  b.biCompression = compression;
  b.biSizeImage = image ? DibSize(w, h, bits) : 0;
}

// Format tag 1 up to two 16-bit channels, otherwise the extensible format with the first N speakers.
void FillWave(CMediaType& mt, uint32_t channels, uint32_t bits, uint32_t rate, bool force_plain) {
  WAVEFORMATEXTENSIBLE w{};
  // Two channels of 16 bits stay plain, while two of 24 bits become extensible. Single-channel
  // pins force the plain form whatever their bits.
  const bool plain = force_plain || (channels <= 2 && bits <= 16);
  w.Format.wFormatTag = plain ? WAVE_FORMAT_PCM : WAVE_FORMAT_EXTENSIBLE;
  w.Format.nChannels = static_cast<WORD>(channels);
  w.Format.nSamplesPerSec = rate;
  w.Format.wBitsPerSample = static_cast<WORD>(bits);
  // Eight channels of 24 bits make 24 bytes per frame, and at 48000 Hz 1152000 bytes per second.
  w.Format.nBlockAlign = static_cast<WORD>(bits * channels / 8);
  w.Format.nAvgBytesPerSec = w.Format.nBlockAlign * rate;
  w.Format.cbSize = plain ? 0 : 22;
  if (!plain) {
    w.Samples.wValidBitsPerSample = static_cast<WORD>(bits);
    // Eight channels give the mask 0xFF. Shifting a 32-bit value by 32 or more is undefined, hence
    // the separate case.
    w.dwChannelMask = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
    w.SubFormat = MEDIASUBTYPE_PCM;
  }
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<BYTE*>(&w), sizeof(w));
  mt.SetTemporalCompression(FALSE);
  mt.bFixedSizeSamples = TRUE;
  mt.lSampleSize = 1;
}

// The picture media type of a track (the table of kinds), with its codec data.
HRESULT PictureType(const MxfTrackInfo& t, const std::vector<BYTE>& codec, CMediaType* mt) {
  const auto* d = static_cast<const MxfPictureDescriptor*>(t.format.descriptor);
  // S_FALSE means that the track gets no pin, without being an error for the file.
  if (!d) return S_FALSE;
  const LONG w = static_cast<LONG>(d->width);
  const bool fields = t.format.frame_layout == 1;
  // In this layout the descriptor's height is that of one field, so 540 lines become a picture of
  // 1080.
  const LONG h = static_cast<LONG>(fields ? 2 * d->height : d->height);
  const REFERENCE_TIME frame = d->frame_duration;
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Video);
  mt->SetTemporalCompression(TRUE);
  mt->lSampleSize = 1;
  const uint32_t kind = t.format.kind;
  if (kind == MXF_KIND_MPEG_VIDEO || kind == MXF_KIND_AVC_VIDEO) {
    // The format block has a variable length: the codec data starts at the dwSequenceHeader member
    // and runs past the end of the structure. The zero fill covers the bytes that are not set
    // below.
    std::vector<BYTE> block(sizeof(MPEG2VIDEOINFO) + codec.size(), 0);
    auto* v = reinterpret_cast<MPEG2VIDEOINFO*>(block.data());
    v->hdr.rcSource = {0, 0, w, h};
    v->hdr.rcTarget = {0, 0, w, h};
    v->hdr.AvgTimePerFrame = frame;
    v->hdr.dwPictAspectRatioX = static_cast<DWORD>(w);
    v->hdr.dwPictAspectRatioY = static_cast<DWORD>(h);
    if (fields) v->hdr.dwInterlaceFlags = AMINTERLACE_IsInterlaced;
    FillBitmap(v->hdr.bmiHeader, w, h, 24, 0,
               kind == MXF_KIND_MPEG_VIDEO ? MAKEFOURCC('m', 'p', '2', 'v') : MAKEFOURCC('h', '2', '6', '4'),
               false);
    v->cbSequenceHeader = static_cast<DWORD>(codec.size());
    if (!codec.empty())
      std::memcpy(block.data() + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), codec.data(), codec.size());
    mt->SetSubtype(kind == MXF_KIND_MPEG_VIDEO ? &MEDIASUBTYPE_MPEG2_VIDEO : &MEDIASUBTYPE_VeltraneAvc);
    mt->SetFormatType(&FORMAT_MPEG2Video);
    mt->SetFormat(block.data(), static_cast<ULONG>(block.size()));
    mt->bFixedSizeSamples = FALSE;
    return S_OK;
  }
  if (kind == MXF_KIND_DV_VIDEO || kind == MXF_KIND_J2K_VIDEO) {
    VIDEOINFOHEADER v{};
    v.rcSource = {0, 0, w, h};
    v.rcTarget = {0, 0, w, h};
    v.AvgTimePerFrame = frame;
    if (kind == MXF_KIND_DV_VIDEO) {
      DWORD code = 0;
      switch (t.format.sub_kind) {
        case MXF_DV_IEC25:
          code = MAKEFOURCC('d', 'v', 's', 'd');
          break;
        case MXF_DV_BASED25:
          code = MAKEFOURCC('d', 'v', '2', '5');
          break;
        case MXF_DV_BASED50:
          code = MAKEFOURCC('d', 'v', '5', '0');
          break;
        case MXF_DV_100_1080:
        case MXF_DV_100_720:
          code = MAKEFOURCC('d', 'v', 'h', '1');
          break;
        default:
          break;
      }
      // An unlisted sub-kind leaves the code at 0 and gets a null subtype, yet the function still
      // returns S_OK and the track keeps its pin.
      const GUID sub = code ? FourCCGuid(code) : GUID_NULL;
      mt->SetSubtype(&sub);
      FillBitmap(v.bmiHeader, w, h, 24, 1, code, true);
      mt->bFixedSizeSamples = TRUE;
    } else {
      const GUID sub = MEDIASUBTYPE_MJ2C;
      mt->SetSubtype(&sub);
      FillBitmap(v.bmiHeader, w, h, 16, 0, MAKEFOURCC('m', 'j', '2', 'c'), true);
      mt->bFixedSizeSamples = FALSE;
    }
    mt->SetFormatType(&FORMAT_VideoInfo);
    mt->SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
    return S_OK;
  }
  if (kind == MXF_KIND_VC3_VIDEO) {
    VIDEOINFOHEADER2 v{};
    v.rcSource = {0, 0, w, h};
    v.rcTarget = {0, 0, w, h};
    v.AvgTimePerFrame = frame;
    FillBitmap(v.bmiHeader, w, h, 8, 0, MAKEFOURCC('v', 'c', '3', ' '), true);
    const GUID sub = MEDIASUBTYPE_WVC3;
    mt->SetSubtype(&sub);
    mt->SetFormatType(&FORMAT_VideoInfo2);
    mt->SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
    mt->bFixedSizeSamples = TRUE;
    return S_OK;
  }
  return S_FALSE;
}

// Copy buffers for sound: a few units of the track whatever its rate, at least 64 KiB.
LONG CopyBytes(uint32_t rate, uint32_t channels, uint32_t bits, REFERENCE_TIME unit_duration) {
  // Multiplied out before the division so that no fraction is lost early. Eight 24-bit channels at
  // 48000 Hz with 40 ms units give 46080 bytes, hence a buffer of 4 * 46080 + 4096 = 188416. One
  // 16-bit channel needs only 19456 and gets the minimum of 65536. The upper bound of 64 MiB keeps
  // the result within a LONG.
  const uint64_t unit = static_cast<uint64_t>(rate) * channels * ((bits + 7) / 8) *
                        static_cast<uint64_t>(std::max<REFERENCE_TIME>(unit_duration, 0)) / UNITS;
  return static_cast<LONG>(std::min<uint64_t>(std::max<uint64_t>(65536, 4 * unit + 4096), 64u << 20));
}

REFERENCE_TIME FrameRateDuration(uint8_t code) {
  static const double kRates[] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60, 48};
  // Codes outside 1 to 9 count as 25 frames per second, that is 400000 units of 100 ns. Fractions
  // are cut off, so code 4 gives 333666.
  const double fps = code >= 1 && code <= 9 ? kRates[code] : 25;
  return static_cast<REFERENCE_TIME>(UNITS / fps);
}

// The channel count and bits a sound pin offers: D-10 sound always as eight 24-bit channels.
void SoundFormat(const MxfTrackInfo& t, uint32_t* channels, uint32_t* bits, uint32_t* rate) {
  // A missing descriptor falls back to 48000 Hz, two channels and 16 bits.
  const auto* d = static_cast<const MxfSoundDescriptor*>(t.format.descriptor);
  *rate = d ? d->sample_rate : 48000;
  if (t.format.kind == MXF_KIND_D10_AES3) {
    *channels = 8;
    *bits = 24;
    return;
  }
  *channels = d ? d->channels : 2;
  *bits = d ? d->bits : 16;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Finders

const BYTE* CMPEG2Parser::FindSequenceHeader(const BYTE* p, size_t n, size_t* length) const {
  if (!p || !length) return nullptr;
  // The search covers at most the first 64 KiB of the unit; a header that does not end within them
  // counts as not found.
  const size_t window = std::min<size_t>(n, 65536);
  if (window < 10) return nullptr;
  const size_t limit = window - 10;
  // A hit always lies below window - 4, so both the code byte at i + 3 and the byte after it can
  // be read.
  auto next_code = [&](size_t from) -> size_t {
    for (size_t i = from; i + 3 <= window && i < limit + 6; ++i)
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    return SIZE_MAX;
  };
  size_t at = next_code(0);
  while (at != SIZE_MAX && at + 3 < window && p[at + 3] != 0xB3) at = next_code(at + 3);
  if (at == SIZE_MAX || at + 3 >= window) return nullptr;
  size_t after = next_code(at + 4);
  if (after == SIZE_MAX || after + 4 >= window) return nullptr;
  // A sequence extension directly behind the header belongs to the codec data, so the end moves on
  // to the start code after it. With the header at 0, the extension at 12 and the next code at 22,
  // the length is 22. Any other code at 12 ends the data there.
  if (p[after + 3] == 0xB5 && (p[after + 4] >> 4) == 1) {
    after = next_code(after + 4);
    if (after == SIZE_MAX) return nullptr;
  }
  *length = after - at;
  return p + at;
}

// Collects the sequence and picture parameter sets (types 7 and 8) in stream order and writes each
// behind a four-byte start code, whatever length the source used. Other units before the first
// slice are passed over. The result is empty when there are no sets.
std::vector<BYTE> AvcParameterSets(const BYTE* p, size_t n) {
  std::vector<BYTE> out;
  if (!p) return out;
  // NAL units between Annex B start codes; the sets come before the first slice.
  size_t i = 0;
  auto find_start = [&](size_t from) -> size_t {
    for (size_t k = from; k + 3 <= n; ++k)
      if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1) return k;
    return SIZE_MAX;
  };
  size_t s = find_start(0);
  while (s != SIZE_MAX) {
    const size_t nal = s + 3;
    if (nal >= n) break;
    size_t next = find_start(nal);
    size_t end = next == SIZE_MAX ? n : next;
    // A four-byte start code leaves a zero at the end of the previous unit.
    while (end > nal && p[end - 1] == 0 && next != SIZE_MAX) --end;
    // The low five bits of the first byte hold the unit type; the bits above them are no part of
    // it.
    const int type = p[nal] & 0x1F;
    if (type == 7 || type == 8) {
      static const BYTE kStart[4] = {0, 0, 0, 1};
      out.insert(out.end(), kStart, kStart + 4);
      out.insert(out.end(), p + nal, p + end);
    } else if (type >= 1 && type <= 5) {
      break;
    }
    i = next;
    s = next;
  }
  (void)i;
  return out;
}

// ---------------------------------------------------------------------------------------------
// CMXFDataCollector

HRESULT CMXFDataCollector::Collect(const MxfFileInfo& info) {
  // One reader serves the probes of all picture tracks. Errors leave the loop by break rather than
  // return, so the reader is freed on every path below.
  mxf_demux_engine* e = filter_->Engine();
  MxfReaderSettings zero{};
  mxf_demux_reader* reader = mxfInDemuxNewReader(e, &zero);
  if (!reader) return E_FAIL;
  file_duration_ = info.duration;
  int accepted = 0;
  HRESULT result = S_OK;
  for (uint32_t i = 0; i < info.track_count; ++i) {
    MxfTrackInfo record{};
    if (mxfInDemuxGetTrackInfo(e, &record, i) != 0 || mxfInDemuxGetTrackFormat(e, &record.format, i) != 0) {
      result = E_FAIL;
      break;
    }
    auto track = std::unique_ptr<OwnedTrack>(new (std::nothrow) OwnedTrack);
    if (!track) {
      result = E_OUTOFMEMORY;
      break;
    }
    track->CopyFrom(record);
    // AddVideoTrack and AddAudioTrack take the track number from this field, so it must be set
    // before the record is handed over.
    track->info.format.binding.track_index = i;
    track->info.format.binding.stream = nullptr;
    const uint32_t kind = record.format.kind;
    HRESULT hr = S_FALSE;
    if (kind == MXF_KIND_MPEG_VIDEO || kind == MXF_KIND_AVC_VIDEO || kind == MXF_KIND_DV_VIDEO ||
        kind == MXF_KIND_J2K_VIDEO || kind == MXF_KIND_VC3_VIDEO)
      hr = AddVideoTrack(reader, std::move(track));
    else if (kind == MXF_KIND_PCM || kind == MXF_KIND_AES3 || kind == MXF_KIND_D10_AES3)
      hr = AddAudioTrack(std::move(track));
    if (hr == S_OK) ++accepted;
    // S_FALSE and E_FAIL drop just this track and the loop goes on. Other failures, such as
    // E_OUTOFMEMORY, end the collection.
    if (FAILED(hr) && hr != E_FAIL) {
      result = hr;
      break;
    }
  }
  // Splitting works on finished pins, so it waits until all tracks have been added.
  if (SUCCEEDED(result) && filter_->Params().separateAudioChannels) result = filter_->ReconfigureAudioPins();
  mxfInDemuxFreeReader(e, reader);
  if (FAILED(result)) return result;
  // A file from which no track could be accepted is a failure, even if no call reported an error.
  return accepted ? S_OK : E_FAIL;
}

// Makes the pin for a picture track by reading its first unit into a temporary sink: the unit
// supplies codec data for the media type and a size for the buffers. Until ownership is handed on
// near the end, an early return destroys pin, stream and track through their unique_ptrs.
HRESULT CMXFDataCollector::AddVideoTrack(mxf_demux_reader* reader, std::unique_ptr<OwnedTrack> owned) {
  MxfTrackInfo& t = owned->info;
  const uint32_t index = t.format.binding.track_index;
  auto stream = std::unique_ptr<CStreamInfoVideo>(new (std::nothrow) CStreamInfoVideo(index));
  if (!stream) return E_OUTOFMEMORY;
  stream->external = t.format.external != 0;
  CSplitterOutputPin* pin = nullptr;
  HRESULT hr = filter_->CreatePin(PinName(t.format.kind, t.format.track_id), &pin);
  if (FAILED(hr)) return hr;
  std::unique_ptr<CSplitterOutputPin> pin_owner(pin);
  // The first unit, for the codec data of the format block.
  LONG largest = 0;
  // The largest unit is estimated from the distances between unit positions, which takes at least
  // two entries. The last unit has no successor and is not measured this way.
  if (t.format.index_entries && t.format.index_entry_count > 1) {
    std::vector<int64_t> pos;
    for (uint32_t i = 0; i < t.format.index_entry_count; ++i) {
      const uint8_t* e = t.format.index_entries + static_cast<size_t>(i) * t.format.index_entry_size;
      int64_t v = 0;
      // The position is a big-endian 64-bit number at byte 3 of the entry, so an entry must have
      // at least 11 bytes.
      for (int k = 0; k < 8; ++k) v = v << 8 | e[3 + k];
      pos.push_back(v);
    }
    // Entries need not be in file order, and unsorted positions would give negative or too large
    // distances. Positions 0, 300 and 100 sort to 0, 100 and 300, so the largest distance is 200.
    std::sort(pos.begin(), pos.end());
    for (size_t i = 1; i < pos.size(); ++i)
      largest =
          static_cast<LONG>(std::min<int64_t>(std::max<int64_t>(largest, pos[i] - pos[i - 1]), 0x40000000));
  }
  // Twice the estimate leaves room for a unit above it. The cap of 0x40000000 applied above keeps
  // the doubled value within 32 unsigned bits.
  const uint32_t probe_bytes = std::max<uint32_t>(kPictureSinkBytes, static_cast<uint32_t>(largest) * 2u);
  // Only MPEG-2 and AVC take codec data from the first unit; for the others its size is enough, so
  // the sink counts and the unit is not read (nor its pages faulted in).
  const bool codec_data = t.format.kind == MXF_KIND_MPEG_VIDEO || t.format.kind == MXF_KIND_AVC_VIDEO;
  BufferStream* sink = MxfTrackSink::Create(probe_bytes, codec_data, &t);
  if (!sink) return E_OUTOFMEMORY;
  MxfTrackBinding binding{index, sink};
  mxf_demux_engine* e = filter_->Engine();
  // Every exit after the track is enabled must go through here, so that the reader lets go of the
  // sink before our reference is dropped.
  auto finish = [&](HRESULT r) {
    mxfInDemuxDisableTrack(e, reader, &binding);
    sink->release(sink);
    return r;
  };
  if (mxfInDemuxEnableTrack(e, reader, &binding) != 0) {
    // The track was not enabled, so there is no binding to undo and only the sink is released.
    sink->release(sink);
    return E_FAIL;
  }
  if (mxfInDemuxReadNext(e, reader) <= 0) return finish(E_FAIL);
  MxfUnitInfo unit{};
  if (sink->control(sink, 0, STREAM_CTRL_MXF_GET_UNIT_INFO, &unit, sizeof(unit)) != 0) return finish(E_FAIL);
  // The probed unit counts as well, which gives a size for tracks that have no usable index.
  largest = std::max<LONG>(largest, static_cast<LONG>(std::min<uint32_t>(unit.size, 0x40000000)));
  const BYTE* bytes = codec_data ? sink->reserve(sink, 0) : nullptr;
  std::vector<BYTE> codec;
  if (t.format.kind == MXF_KIND_MPEG_VIDEO) {
    // Only the unit's own bytes are searched.
    size_t length = 0;
    CMPEG2Parser parser;
    const BYTE* seq = bytes ? parser.FindSequenceHeader(bytes, unit.size, &length) : nullptr;
    // Without a sequence header the format block cannot be filled, so an MPEG track is left out.
    // An AVC track without parameter sets is kept, with empty codec data.
    if (!seq) return finish(S_FALSE);
    codec.assign(seq, seq + length);
  } else if (t.format.kind == MXF_KIND_AVC_VIDEO) {
    if (!bytes) return finish(S_FALSE);
    codec = AvcParameterSets(bytes, unit.size);
  }
  CMediaType mt;
  hr = PictureType(t, codec, &mt);
  if (hr != S_OK) return finish(hr);
  // PictureType returned S_OK, which it does only with a descriptor present, so d is not null
  // here.
  const auto* d = static_cast<const MxfPictureDescriptor*>(t.format.descriptor);
  stream->unit_duration = d->frame_duration;
  // The file duration counts frames, the stream's counts 100 ns units: 250 frames of 400000 make
  // 100000000, or ten seconds.
  stream->duration = file_duration_ * d->frame_duration;
  stream->running_base = 0;
  frame_duration = d->frame_duration;
  pin->SetType(mt);
  // External pictures come by copy; pictures of the file go in place.
  if (t.format.external) pin->SetCopyBufferBytes(std::max<LONG>(0xA0000, 2 * largest + 65536));
  // Ownership leaves the unique_ptrs step by step from here: the stream goes to the pin, the pin
  // to the filter, the track record to the pin. The raw pointers serve only the calls that follow.
  CStreamInfoVideo* st = stream.release();
  pin->TakeStream(st);
  hr = filter_->AddStream(st, pin_owner.release());
  pin->TakeTrack(owned.release());
  filter_->largest_unit = std::max(filter_->largest_unit, largest);
  if (SUCCEEDED(hr)) {
    // The index is built from the record the pin now owns, since owned has been released.
    const MxfTrackInfo& kept = *pin->Track();
    if (kept.format.index_entry_count && kept.format.index_entries) hr = st->BuildIndexTable(kept);
  }
  return finish(hr);
}

HRESULT CMXFDataCollector::AddAudioTrack(std::unique_ptr<OwnedTrack> owned) {
  MxfTrackInfo& t = owned->info;
  const uint32_t index = t.format.binding.track_index;
  // Checked before SoundFormat, so its fallback values do not apply to tracks collected here.
  if (!t.format.descriptor) return S_FALSE;
  auto stream = std::unique_ptr<CStreamInfoAudioWave>(new (std::nothrow) CStreamInfoAudioWave(index));
  if (!stream) return E_OUTOFMEMORY;
  stream->external = t.format.external != 0;
  CSplitterOutputPin* pin = nullptr;
  HRESULT hr = filter_->CreatePin(PinName(t.format.kind, t.format.track_id), &pin);
  if (FAILED(hr)) return hr;
  std::unique_ptr<CSplitterOutputPin> pin_owner(pin);
  uint32_t channels = 0, bits = 0, rate = 0;
  SoundFormat(t, &channels, &bits, &rate);
  CMediaType mt;
  FillWave(mt, channels, bits, rate, false);
  // The frame duration is shared between tracks: a picture track handled earlier has set it, and
  // sound then uses the same units. Otherwise the first sound track derives it from its rate code,
  // and later sound tracks reuse that.
  if (frame_duration == 0) frame_duration = FrameRateDuration(t.frame_rate_code);
  stream->unit_duration = frame_duration;
  stream->duration = file_duration_ * frame_duration;
  stream->running_base = 0;
  stream->channel_index = 0;
  stream->channels = channels;
  pin->SetType(mt);
  pin->SetCopyBufferBytes(CopyBytes(rate, channels, bits, frame_duration));
  CStreamInfoAudioWave* st = stream.release();
  pin->TakeStream(st);
  hr = filter_->AddStream(st, pin_owner.release());
  pin->TakeTrack(owned.release());
  if (SUCCEEDED(hr)) {
    const MxfTrackInfo& kept = *pin->Track();
    if (kept.format.index_entry_count && kept.format.index_entries) hr = st->BuildIndexTable(kept);
  }
  return hr;
}

// ---------------------------------------------------------------------------------------------
// Channel pins

HRESULT CMXFSplitterFilter::CreateChannelPin(const std::u16string& name, const MxfTrackInfo& track,
                                             REFERENCE_TIME unit_duration, REFERENCE_TIME duration,
                                             uint32_t channel_index, bool per_channel) {
  // Serves both directions of ReconfigureAudioPins: with per_channel it makes a one-channel pin
  // for channel_index, without it a pin that carries all channels of the track.
  auto owned = std::unique_ptr<OwnedTrack>(new (std::nothrow) OwnedTrack);
  if (!owned) return E_OUTOFMEMORY;
  owned->CopyFrom(track, !per_channel);
  MxfTrackInfo& t = owned->info;
  t.format.binding.stream = nullptr;
  if (per_channel) {
    // Not copied for channel pins: their own index, frame-rate byte and external flag.
    t.frame_rate_code = 0;
    t.format.external = 0;
  }
  const uint32_t index = t.format.binding.track_index;
  auto stream = std::unique_ptr<CStreamInfoAudioWave>(new (std::nothrow) CStreamInfoAudioWave(index));
  if (!stream) return E_OUTOFMEMORY;
  CSplitterOutputPin* pin = nullptr;
  HRESULT hr = CreatePin(name, &pin);
  if (FAILED(hr)) return hr;
  const auto* d = static_cast<const MxfSoundDescriptor*>(t.format.descriptor);
  uint32_t channels = 0, bits = 0, rate = 0;
  SoundFormat(t, &channels, &bits, &rate);
  CMediaType mt;
  if (per_channel)
    FillWave(mt, 1, d ? d->bits : 16, rate, true);
  else
    FillWave(mt, channels, bits, rate, false);
  pin->SetType(mt);
  pin->SetCopyBufferBytes(CopyBytes(rate, per_channel ? 1 : channels, bits, unit_duration));
  stream->unit_duration = unit_duration;
  stream->duration = duration;
  stream->channel_index = channel_index;
  stream->channels = per_channel ? 1 : channels;
  stream->per_channel = per_channel;
  // Read from the source record, because the flag in the pin's own copy was cleared above for
  // channel pins.
  stream->external = track.format.external != 0;
  CStreamInfoAudioWave* st = stream.release();
  pin->TakeStream(st);
  pin->TakeTrack(owned.release());
  return AddStream(st, pin);
}

HRESULT CMXFSplitterFilter::ReconfigureAudioPins() {
  // The filter lock is held throughout and pins_lock_ is taken inside it, only while the list is
  // copied. Code that needs both must keep this order.
  CAutoLock l(&filter_lock_);
  if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
  bool changed = false;
  if (m_Params.separateAudioChannels) {
    // Adding and removing pins changes outputs_, so each pass works on a copy, handles one pin and
    // starts over. The ComPtrs in the copy keep a pin alive while it is being removed. The loop
    // ends with a pass that finds nothing to split.
    for (bool again = true; again;) {
      again = false;
      std::vector<ComPtr<CSplitterOutputPin>> pins;
      {
        CAutoLock p(&pins_lock_);
        pins = outputs_;
      }
      for (const auto& o : pins) {
        CStreamInfoBase* st = o->Stream();
        // Channel pins made by an earlier pass are skipped here; without that test a pass could
        // take them up again. Single-channel sound is left as it is.
        if (!st || st->picture || st->per_channel || st->channels < 2 || !o->Track()) continue;
        const MxfTrackInfo track = *o->Track();
        OwnedTrack keep;
        keep.CopyFrom(track);
        for (uint32_t c = 0; c < st->channels; ++c) {
          // A stereo pin "PCM Audio ID3" is replaced by "PCM Audio ID3 ch0" and "PCM Audio ID3
          // ch1".
          std::u16string name = o->PinName() + u" ch" + win32::utf8_to_utf16(std::to_string(c));
          HRESULT hr = CreateChannelPin(name, keep.info, st->unit_duration, st->duration, c, true);
          if (FAILED(hr)) return hr;
        }
        // The source pin goes only after all its channel pins exist, so it is still there when one
        // of them cannot be made.
        RemoveStream(o.get());
        changed = again = true;
        break;
      }
    }
  } else {
    for (bool again = true; again;) {
      again = false;
      std::vector<ComPtr<CSplitterOutputPin>> pins;
      {
        CAutoLock p(&pins_lock_);
        pins = outputs_;
      }
      CSplitterOutputPin* first = nullptr;
      for (const auto& o : pins)
        if (o->Stream() && o->Stream()->per_channel && o->Track()) {
          first = o.get();
          break;
        }
      if (!first) break;
      // Channel pins with the same track index belong together. Index, track record, name and
      // durations are all copied before RemoveStream, because afterwards the pin's stream may no
      // longer be there to read.
      const uint32_t track_index = first->Stream()->track_index;
      OwnedTrack keep;
      keep.CopyFrom(*first->Track());
      std::u16string name = first->PinName();
      const size_t cut = name.find(u"ch");
      // Cuts the suffix and the space before it: in "PCM Audio ID3 ch1" the match is at 14, so 13
      // characters remain. The names from KindName contain no "ch" of their own, and a name
      // without it is kept whole.
      name = name.substr(0, cut == std::u16string::npos || cut == 0 ? name.size() : cut - 1);
      const REFERENCE_TIME unit = first->Stream()->unit_duration, duration = first->Stream()->duration;
      for (const auto& o : pins)
        if (o->Stream() && o->Stream()->per_channel && o->Stream()->track_index == track_index)
          RemoveStream(o.get());
      HRESULT hr = CreateChannelPin(name, keep.info, unit, duration, 0, false);
      if (FAILED(hr)) return hr;
      changed = again = true;
    }
  }
  // Sent once after all changes, and not at all when the pins already had the wanted form.
  if (changed) NotifyEvent(EC_GRAPH_CHANGED, 0, 0);
  return S_OK;
}

}  // namespace mxfsplitter
}  // namespace veltrane
