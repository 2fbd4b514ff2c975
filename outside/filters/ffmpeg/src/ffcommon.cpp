/*
 * Translates between FFmpeg stream parameters and DirectShow media types, in both directions.
 * Going out, MediaTypeForStream builds the main type of a stream and ExtraMediaTypes its
 * alternatives, with the video fields coming from one shared header routine. Going in,
 * CodecForMediaType turns a media type back into a codec id, extradata and picture or sound
 * values. H.264 parameter sets pass through a middle form in which each set follows a 2-byte
 * length: the way out takes it from avcC, and the way in rebuilds avcC from it. Nothing is kept
 * between calls, so a format change on one side has to be matched on the other.
 */
#include "ffcommon.h"

#include <algorithm>
#include <cstring>

namespace ffstandin {
namespace {

// The one place where frame time, aspect ratio and size are worked out; types with the older
// headers copy the fields from a VIDEOINFOHEADER2 filled here. biSize covers the bare bitmap
// header, so callers that put private data after it have to enlarge it.
void FillVideoHeader(const AVStream* st, VIDEOINFOHEADER2* vih, DWORD compression, WORD bits) {
  const AVCodecParameters* p = st->codecpar;
  std::memset(vih, 0, sizeof(*vih));
  vih->rcSource = vih->rcTarget = RECT{0, 0, p->width, p->height};
  // The average rate is preferred; if neither rate is usable, the frame time stays 0 from the
  // memset.
  AVRational fr = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
  // In units of 100 ns: 25/1 gives 400000, and 30000/1001 gives 333667.
  if (fr.num > 0 && fr.den > 0) vih->AvgTimePerFrame = av_rescale(10000000, fr.den, fr.num);
  vih->dwBitRate = static_cast<DWORD>(p->bit_rate);
  // The container's sample aspect ratio wins over the stream's, as with ffmpeg's own tools.
  AVRational sar = av_guess_sample_aspect_ratio(nullptr, const_cast<AVStream*>(st), nullptr);
  // An unknown ratio counts as square pixels.
  if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
  AVRational dar{};
  // Picture ratio is size times pixel ratio: 720x576 with 16:15 pixels is 11520:8640, reduced to
  // 4:3. The products are formed in 64 bits, and the limit keeps the result within int.
  av_reduce(&dar.num, &dar.den, static_cast<int64_t>(p->width) * sar.num,
            static_cast<int64_t>(p->height) * sar.den, 1 << 30);
  vih->dwPictAspectRatioX = static_cast<DWORD>(dar.num);
  vih->dwPictAspectRatioY = static_cast<DWORD>(dar.den);
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = p->width;
  vih->bmiHeader.biHeight = p->height;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = bits;
  vih->bmiHeader.biCompression = compression;
}

// avcC -> 2-byte-length-prefixed parameter sets (the MPEG2VIDEOINFO layout of AVC1).
std::vector<uint8_t> AvcCToSequenceHeader(const uint8_t* p, int n) {
  std::vector<uint8_t> out;
  // An avcC record has a five-byte head and the SPS count before its first set; anything shorter
  // than 7 bytes gives an empty result.
  if (n < 7) return out;
  int pos = 5;
  // The upper three bits are reserved: 0xE1 means one SPS.
  int nsps = p[pos++] & 0x1F;
  // First the SPS, then the PPS, whose count is a whole byte and needs no mask. A record that ends
  // after the SPS counts as having no PPS.
  for (int k = 0; k < 2; ++k) {
    int count = k == 0 ? nsps : (pos < n ? p[pos++] : 0);
    for (int i = 0; i < count && pos + 2 <= n; ++i) {
      int len = (p[pos] << 8) | p[pos + 1];
      // A set that claims more bytes than are left ends the walk; the whole sets before it are
      // kept.
      if (pos + 2 + len > n) return out;
      // The prefix is copied with its set, so the bytes 00 04 67 64 00 1F go out unchanged.
      out.insert(out.end(), p + pos, p + pos + 2 + len);
      pos += 2 + len;
    }
  }
  return out;
}

// SetFormat copies the block, which is why callers can pass a local buffer.
void SetVideo(CMediaType* mt, const GUID& sub, const GUID& format, const void* block, ULONG size) {
  mt->SetType(&MEDIATYPE_Video);
  mt->SetSubtype(&sub);
  mt->SetFormatType(&format);
  mt->SetTemporalCompression(TRUE);
  mt->SetVariableSize();
  mt->SetFormat(static_cast<const BYTE*>(block), size);
}

// Video whose decoder needs only the bitmap header and the codec's private data after it: one
// type with VIDEOINFOHEADER2, which carries the picture's aspect ratio, then one with
// VIDEOINFOHEADER.
void SetPlainVideo(const AVStream* st, DWORD fourcc, bool second, CMediaType* mt) {
  const AVCodecParameters* p = st->codecpar;
  const size_t extra = static_cast<size_t>(p->extradata_size);
  VIDEOINFOHEADER2 v2;
  FillVideoHeader(st, &v2, fourcc, 24);
  // The size has to count the private data behind the header, or a decoder would not find it: 40
  // bytes and 36 of extradata make 76.
  v2.bmiHeader.biSize = static_cast<DWORD>(sizeof(BITMAPINFOHEADER) + extra);
  std::vector<BYTE> block;
  if (!second) {
    block.resize(sizeof(VIDEOINFOHEADER2) + extra);
    std::memcpy(block.data(), &v2, sizeof(v2));
  } else {
    block.resize(sizeof(VIDEOINFOHEADER) + extra);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(block.data());
    vih->rcSource = v2.rcSource;
    vih->rcTarget = v2.rcTarget;
    vih->AvgTimePerFrame = v2.AvgTimePerFrame;
    vih->dwBitRate = v2.dwBitRate;
    // The bitmap header is the last member of both structures, so in either layout the private
    // data directly follows it.
    vih->bmiHeader = v2.bmiHeader;
  }
  if (extra) std::memcpy(block.data() + block.size() - extra, p->extradata, extra);
  const GUID sub = fourcc == MAKEFOURCC('H', '2', '6', '3') ? MEDIASUBTYPE_H263 : FourCCGuid(fourcc);
  SetVideo(mt, sub, second ? FORMAT_VideoInfo : FORMAT_VideoInfo2, block.data(),
           static_cast<ULONG>(block.size()));
}

// The FOURCC of the codecs offered as plain video; 0 for the others.
DWORD PlainVideoFourCC(const AVCodecParameters* p) {
  // The width is tested before the sample format, so a 4:2:2 picture wider than 720 is still
  // 'dvh1'. ExtraMediaTypes takes the 0 as the sign that a codec has no second plain type.
  switch (p->codec_id) {
    case AV_CODEC_ID_DVVIDEO:
      // DV by its data rate: DV100 pictures are wider than 720, DV50 samples 4:2:2 at 720.
      return p->width > 720                    ? MAKEFOURCC('d', 'v', 'h', '1')
             : p->format == AV_PIX_FMT_YUV422P ? MAKEFOURCC('d', 'v', '5', '0')
                                               : MAKEFOURCC('d', 'v', 's', 'd');
    case AV_CODEC_ID_WMV1:
      return MAKEFOURCC('W', 'M', 'V', '1');
    case AV_CODEC_ID_WMV2:
      return MAKEFOURCC('W', 'M', 'V', '2');
    case AV_CODEC_ID_WMV3:
      return MAKEFOURCC('W', 'M', 'V', '3');
    case AV_CODEC_ID_FLV1:
      return MAKEFOURCC('F', 'L', 'V', '1');
    case AV_CODEC_ID_H263:
      return MAKEFOURCC('H', '2', '6', '3');
    default:
      return 0;
  }
}

// A bits value of 0 marks compressed sound: block size and byte rate then come from the stream and
// not from the sample layout. Extradata goes directly behind the WAVEFORMATEX, with cbSize giving
// its length.
void SetAudio(CMediaType* mt, const GUID& sub, const AVCodecParameters* p, WORD tag, WORD bits) {
  std::vector<BYTE> block(sizeof(WAVEFORMATEX) + static_cast<size_t>(p->extradata_size));
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = tag;
  wfx.nChannels = static_cast<WORD>(p->ch_layout.nb_channels);
  wfx.nSamplesPerSec = static_cast<DWORD>(p->sample_rate);
  wfx.wBitsPerSample = bits;
  // Stereo with 16 bits gives 4. Compressed sound takes the codec's own block size, capped to what
  // a WORD holds, or 1 when it is unknown.
  wfx.nBlockAlign = bits                 ? static_cast<WORD>(wfx.nChannels * bits / 8)
                    : p->block_align > 0 ? static_cast<WORD>(std::min(p->block_align, 0xFFFF))
                                         : 1;
  // 48000 Hz at 4 bytes a block gives 192000; a compressed stream of 128000 bits a second gives
  // 16000.
  wfx.nAvgBytesPerSec = bits ? wfx.nSamplesPerSec * wfx.nBlockAlign : static_cast<DWORD>(p->bit_rate / 8);
  wfx.cbSize = static_cast<WORD>(p->extradata_size);
  std::memcpy(block.data(), &wfx, sizeof(wfx));
  if (p->extradata_size)
    std::memcpy(block.data() + sizeof(wfx), p->extradata, static_cast<size_t>(p->extradata_size));
  mt->SetType(&MEDIATYPE_Audio);
  mt->SetSubtype(&sub);
  mt->SetFormatType(&FORMAT_WaveFormatEx);
  mt->SetFormat(block.data(), static_cast<ULONG>(block.size()));
  // Uncompressed sound has samples of a fixed size that can each be decoded alone; compressed
  // packets vary in length.
  if (bits) {
    mt->SetSampleSize(wfx.nBlockAlign);
    mt->SetTemporalCompression(FALSE);
  } else {
    mt->SetVariableSize();
  }
}

}  // namespace

// The way back from PlainVideoFourCC. It takes more spellings than that function writes, such as
// 'DVSD', 'dv25' and 's263', because other filters may offer them.
AVCodecID PlainVideoCodec(const GUID& subtype) {
  // Data1 is a FOURCC only in GUIDs of the FOURCC family, so this test has to come before the
  // switch.
  if (!IsFourCCGuid(subtype)) return AV_CODEC_ID_NONE;
  switch (subtype.Data1) {
    case MAKEFOURCC('d', 'v', 's', 'd'):
    case MAKEFOURCC('D', 'V', 'S', 'D'):
    case MAKEFOURCC('d', 'v', '2', '5'):
    case MAKEFOURCC('d', 'v', '5', '0'):
    case MAKEFOURCC('d', 'v', 'h', '1'):
      return AV_CODEC_ID_DVVIDEO;
    case MAKEFOURCC('W', 'M', 'V', '1'):
      return AV_CODEC_ID_WMV1;
    case MAKEFOURCC('W', 'M', 'V', '2'):
      return AV_CODEC_ID_WMV2;
    case MAKEFOURCC('W', 'M', 'V', '3'):
      return AV_CODEC_ID_WMV3;
    case MAKEFOURCC('F', 'L', 'V', '1'):
      return AV_CODEC_ID_FLV1;
    case MAKEFOURCC('H', '2', '6', '3'):
    case MAKEFOURCC('h', '2', '6', '3'):
    case MAKEFOURCC('s', '2', '6', '3'):
      return AV_CODEC_ID_H263;
    default:
      return AV_CODEC_ID_NONE;
  }
}

// False means that the codec has no mapping here; mt has then been initialised but names no stream
// type.
bool MediaTypeForStream(const AVStream* st, CMediaType* mt) {
  const AVCodecParameters* p = st->codecpar;
  mt->InitMediaType();
  switch (p->codec_id) {
    case AV_CODEC_ID_H264: {
      // avcC begins with version byte 1, while an Annex B stream begins with the zeros of a start
      // code, so the first byte tells them apart. The choice decides the subtype, the compression
      // code and dwFlags together.
      bool avcc = p->extradata_size > 6 && p->extradata[0] == 1;
      std::vector<uint8_t> seq = avcc ? AvcCToSequenceHeader(p->extradata, p->extradata_size)
                                      : std::vector<uint8_t>(p->extradata, p->extradata + p->extradata_size);
      // The 4 spare bytes belong to the working block only; the size passed to SetVideo leaves
      // them out.
      std::vector<BYTE> block(SIZE_MPEG2VIDEOINFO_WITH(static_cast<ULONG>(seq.size())) + 4, 0);
      auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(block.data());
      FillVideoHeader(st, &info->hdr, avcc ? MAKEFOURCC('A', 'V', 'C', '1') : MAKEFOURCC('H', '2', '6', '4'),
                      24);
      info->cbSequenceHeader = static_cast<DWORD>(seq.size());
      // FFmpeg marks an unknown profile or level with a negative number, which becomes 0 here.
      info->dwProfile = static_cast<DWORD>(p->profile > 0 ? p->profile : 0);
      info->dwLevel = static_cast<DWORD>(p->level > 0 ? p->level : 0);
      // The number of bytes in each NAL unit's length prefix. avcC stores it less one in two bits,
      // so 0xFF gives 4; 0 stands for start codes. CodecForMediaType reads it back to rebuild
      // avcC.
      info->dwFlags = avcc ? static_cast<DWORD>((p->extradata[4] & 3) + 1) : 0;
      if (!seq.empty()) std::memcpy(info->dwSequenceHeader, seq.data(), seq.size());
      SetVideo(mt, avcc ? MEDIASUBTYPE_AVC1 : MEDIASUBTYPE_H264, FORMAT_MPEG2Video, block.data(),
               SIZE_MPEG2VIDEOINFO_WITH(static_cast<ULONG>(seq.size())));
      return true;
    }
    case AV_CODEC_ID_MPEG2VIDEO: {
      std::vector<BYTE> block(SIZE_MPEG2VIDEOINFO_WITH(static_cast<ULONG>(p->extradata_size)) + 4, 0);
      auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(block.data());
      FillVideoHeader(st, &info->hdr, 0, 24);
      info->cbSequenceHeader = static_cast<DWORD>(p->extradata_size);
      if (p->extradata_size)
        std::memcpy(info->dwSequenceHeader, p->extradata, static_cast<size_t>(p->extradata_size));
      SetVideo(mt, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, block.data(),
               SIZE_MPEG2VIDEOINFO_WITH(static_cast<ULONG>(p->extradata_size)));
      return true;
    }
    case AV_CODEC_ID_MPEG1VIDEO: {
      // The sequence header starts at the structure's last member, hence offsetof and not sizeof.
      // The 8 spare bytes keep the whole structure inside the block even without extradata; they
      // are not part of the format.
      std::vector<BYTE> block(
          offsetof(MPEG1VIDEOINFO, bSequenceHeader) + static_cast<size_t>(p->extradata_size) + 8, 0);
      auto* info = reinterpret_cast<MPEG1VIDEOINFO*>(block.data());
      VIDEOINFOHEADER2 v2;
      FillVideoHeader(st, &v2, 0, 24);
      info->hdr.rcSource = v2.rcSource;
      info->hdr.rcTarget = v2.rcTarget;
      info->hdr.AvgTimePerFrame = v2.AvgTimePerFrame;
      info->hdr.bmiHeader = v2.bmiHeader;
      info->cbSequenceHeader = static_cast<DWORD>(p->extradata_size);
      if (p->extradata_size)
        std::memcpy(info->bSequenceHeader, p->extradata, static_cast<size_t>(p->extradata_size));
      SetVideo(mt, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, block.data(),
               static_cast<ULONG>(offsetof(MPEG1VIDEOINFO, bSequenceHeader) +
                                  static_cast<size_t>(p->extradata_size)));
      return true;
    }
    case AV_CODEC_ID_MPEG4: {
      DWORD tag = p->codec_tag ? p->codec_tag : MAKEFOURCC('M', 'P', '4', 'V');
      // Subtypes the platform knows for MPEG-4 Part 2.
      GUID sub = MEDIASUBTYPE_MP4V;
      // Searches for a known subtype with the stream's own tag, so an 'XVID' stream is offered as
      // XVID; without a match it stays MP4V.
      for (const GUID* g : {&MEDIASUBTYPE_XVID, &MEDIASUBTYPE_xvid, &MEDIASUBTYPE_DIVX, &MEDIASUBTYPE_divx,
                            &MEDIASUBTYPE_DX50, &MEDIASUBTYPE_dx50, &MEDIASUBTYPE_mp4v, &MEDIASUBTYPE_MP4S,
                            &MEDIASUBTYPE_mp4s})
        if (g->Data1 == tag) sub = *g;
      // Keeps biCompression in step with the subtype: a tag that matched nothing in the list must
      // not remain in the header beside MP4V.
      if (sub == MEDIASUBTYPE_MP4V) tag = MAKEFOURCC('M', 'P', '4', 'V');
      std::vector<BYTE> block(sizeof(VIDEOINFOHEADER) + static_cast<size_t>(p->extradata_size), 0);
      auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(block.data());
      VIDEOINFOHEADER2 v2;
      FillVideoHeader(st, &v2, tag, 24);
      vih->rcSource = v2.rcSource;
      vih->rcTarget = v2.rcTarget;
      vih->AvgTimePerFrame = v2.AvgTimePerFrame;
      vih->bmiHeader = v2.bmiHeader;
      // Replaces the bare header size from FillVideoHeader, since the extradata follows the header
      // here.
      vih->bmiHeader.biSize =
          static_cast<DWORD>(sizeof(BITMAPINFOHEADER) + static_cast<size_t>(p->extradata_size));
      if (p->extradata_size)
        std::memcpy(block.data() + sizeof(VIDEOINFOHEADER), p->extradata,
                    static_cast<size_t>(p->extradata_size));
      SetVideo(mt, sub, FORMAT_VideoInfo, block.data(), static_cast<ULONG>(block.size()));
      return true;
    }
    case AV_CODEC_ID_DVVIDEO:
    case AV_CODEC_ID_WMV1:
    case AV_CODEC_ID_WMV2:
    case AV_CODEC_ID_WMV3:
    case AV_CODEC_ID_FLV1:
    case AV_CODEC_ID_H263:
      // This is the VIDEOINFOHEADER2 form; ExtraMediaTypes offers the same stream with
      // VIDEOINFOHEADER.
      SetPlainVideo(st, PlainVideoFourCC(p), false, mt);
      return true;
    case AV_CODEC_ID_JPEG2000: {
      const DWORD tag = MAKEFOURCC('M', 'J', '2', 'C');
      VIDEOINFOHEADER vih{};
      VIDEOINFOHEADER2 v2;
      FillVideoHeader(st, &v2, tag, 24);
      vih.rcSource = v2.rcSource;
      vih.rcTarget = v2.rcTarget;
      vih.AvgTimePerFrame = v2.AvgTimePerFrame;
      vih.dwBitRate = v2.dwBitRate;
      vih.bmiHeader = v2.bmiHeader;
      // Only the header is sent: extradata is not passed on, so biSize keeps its bare value.
      SetVideo(mt, FourCCGuid(tag), FORMAT_VideoInfo, &vih, sizeof(vih));
      return true;
    }
    case AV_CODEC_ID_DVD_SUBTITLE:
      mt->SetType(&MEDIATYPE_Video);
      mt->SetSubtype(&MEDIASUBTYPE_DVD_SUBPICTURE);
      // Subpictures carry no format block, so size and palette data in the stream parameters do
      // not reach the peer this way.
      mt->SetFormatType(&FORMAT_None);
      mt->SetVariableSize();
      return true;
    case AV_CODEC_ID_AAC:
      SetAudio(mt, MEDIASUBTYPE_RAW_AAC1, p, WAVE_FORMAT_RAW_AAC1, 0);
      return true;
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
      // Layers 1 and 2 share this type, so CodecForMediaType can answer only MP2 for it.
      SetAudio(mt, MEDIASUBTYPE_MPEG1AudioPayload, p, WAVE_FORMAT_MPEG, 0);
      return true;
    case AV_CODEC_ID_MP3:
      SetAudio(mt, MEDIASUBTYPE_MP3, p, WAVE_FORMAT_MPEGLAYER3, 0);
      return true;
    case AV_CODEC_ID_AC3:
      SetAudio(mt, MEDIASUBTYPE_DOLBY_AC3, p, 0x2000, 0);
      return true;
    case AV_CODEC_ID_WMAV1:
      SetAudio(mt, MEDIASUBTYPE_WMAUDIO1, p, 0x0160, 0);
      return true;
    case AV_CODEC_ID_WMAV2:
      SetAudio(mt, MEDIASUBTYPE_WMAUDIO2, p, 0x0161, 0);
      return true;
    case AV_CODEC_ID_PCM_S16BE:
      // Big-endian samples ("twos") go to a decoder, which turns them round.
      SetAudio(mt, MEDIASUBTYPE_twos, p, 0, 16);
      // SetAudio cleared this flag because a bit depth was given; it is set again as the samples
      // still need a decoder. The fixed sample size stays.
      mt->SetTemporalCompression(TRUE);
      return true;
    case AV_CODEC_ID_PCM_U8:
      SetAudio(mt, MEDIASUBTYPE_PCM, p, WAVE_FORMAT_PCM, 8);
      return true;
    case AV_CODEC_ID_PCM_S16LE:
      SetAudio(mt, MEDIASUBTYPE_PCM, p, WAVE_FORMAT_PCM, 16);
      return true;
    case AV_CODEC_ID_PCM_S24LE:
      SetAudio(mt, MEDIASUBTYPE_PCM, p, WAVE_FORMAT_PCM, 24);
      return true;
    case AV_CODEC_ID_PCM_S32LE:
      SetAudio(mt, MEDIASUBTYPE_PCM, p, WAVE_FORMAT_PCM, 32);
      return true;
    case AV_CODEC_ID_PCM_F32LE:
      SetAudio(mt, MEDIASUBTYPE_IEEE_FLOAT, p, WAVE_FORMAT_IEEE_FLOAT, 32);
      return true;
    default:
      return false;
  }
}

// Alternatives to the type from MediaTypeForStream, for peers that refuse that one. Plain video
// gets its VIDEOINFOHEADER form and H.264 a byte stream form; other codecs get an empty list.
std::vector<CMediaType> ExtraMediaTypes(const AVStream* st) {
  std::vector<CMediaType> out;
  const AVCodecParameters* p = st->codecpar;
  if (const DWORD fourcc = PlainVideoFourCC(p)) {
    CMediaType mt;
    mt.InitMediaType();
    SetPlainVideo(st, fourcc, true, &mt);
    out.push_back(mt);
    return out;
  }
  if (p->codec_id != AV_CODEC_ID_H264) return out;
  // The suite's AVC subtype: an Annex B byte stream, its parameter sets in the format block.
  std::vector<uint8_t> seq;
  if (p->extradata_size > 6 && p->extradata[0] == 1) {
    std::vector<uint8_t> prefixed = AvcCToSequenceHeader(p->extradata, p->extradata_size);
    // Swaps each 2-byte length for a start code: 00 04 67 64 00 1F becomes 00 00 00 01 67 64 00
    // 1F.
    for (size_t i = 0; i + 2 <= prefixed.size();) {
      const size_t len = static_cast<size_t>(prefixed[i] << 8 | prefixed[i + 1]);
      if (i + 2 + len > prefixed.size()) break;
      seq.insert(seq.end(), {0, 0, 0, 1});
      seq.insert(seq.end(), prefixed.begin() + static_cast<long>(i + 2),
                 prefixed.begin() + static_cast<long>(i + 2 + len));
      i += 2 + len;
    }
  } else {
    // Without avcC the extradata is taken as it is, and it may be empty.
    seq.assign(p->extradata, p->extradata + p->extradata_size);
  }
  std::vector<BYTE> block(SIZE_MPEG2VIDEOINFO_WITH(static_cast<ULONG>(seq.size())) + 4, 0);
  auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(block.data());
  // Unlike the avcC case of MediaTypeForStream, dwFlags stays 0 from the zeroed block, since this
  // form has no length prefixes.
  FillVideoHeader(st, &info->hdr, MAKEFOURCC('H', '2', '6', '4'), 24);
  info->cbSequenceHeader = static_cast<DWORD>(seq.size());
  info->dwProfile = static_cast<DWORD>(p->profile > 0 ? p->profile : 0);
  info->dwLevel = static_cast<DWORD>(p->level > 0 ? p->level : 0);
  if (!seq.empty()) std::memcpy(info->dwSequenceHeader, seq.data(), seq.size());
  CMediaType mt;
  mt.InitMediaType();
  SetVideo(&mt, MEDIASUBTYPE_VeltraneAvc, FORMAT_MPEG2Video, block.data(),
           SIZE_MPEG2VIDEOINFO_WITH(static_cast<ULONG>(seq.size())));
  out.push_back(mt);
  return out;
}

// The parameter sets of an avcC record with start codes in front. The result is empty when the
// extradata is not avcC, by the same test as in MediaTypeForStream, or when the record holds no
// whole set.
std::vector<uint8_t> AnnexBParameterSets(const AVCodecParameters* p) {
  std::vector<uint8_t> out;
  if (p->extradata_size <= 6 || p->extradata[0] != 1) return out;
  std::vector<uint8_t> prefixed = AvcCToSequenceHeader(p->extradata, p->extradata_size);
  for (size_t i = 0; i + 2 <= prefixed.size();) {
    const size_t len = static_cast<size_t>(prefixed[i] << 8 | prefixed[i + 1]);
    if (i + 2 + len > prefixed.size()) break;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), prefixed.begin() + static_cast<long>(i + 2),
               prefixed.begin() + static_cast<long>(i + 2 + len));
    i += 2 + len;
  }
  return out;
}

// Extradata and the four numbers are cleared first, but a refusal can come after some outputs were
// written, and some refusals leave *id untouched. Use the outputs only when the result is true.
bool CodecForMediaType(const CMediaType& mt, AVCodecID* id, std::vector<uint8_t>* extradata, int* width,
                       int* height, int* sample_rate, int* channels) {
  extradata->clear();
  *width = *height = *sample_rate = *channels = 0;
  const GUID& s = mt.subtype;
  const BYTE* fmt = mt.Format();
  ULONG n = mt.FormatLength();
  if (mt.majortype == MEDIATYPE_Video) {
    const BITMAPINFOHEADER* bmi = nullptr;
    // Measured up to dwSequenceHeader and not by sizeof, so a block without a sequence header is
    // accepted as well.
    if (mt.formattype == FORMAT_MPEG2Video && n >= offsetof(MPEG2VIDEOINFO, dwSequenceHeader)) {
      auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(fmt);
      bmi = &info->hdr.bmiHeader;
      const BYTE* seq = reinterpret_cast<const BYTE*>(info->dwSequenceHeader);
      DWORD len = info->cbSequenceHeader;
      // The length is a claim made by the block itself; it has to fit in n before seq is read.
      if (offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + len > n) return false;
      if (s == MEDIASUBTYPE_AVC1 || s == MEDIASUBTYPE_avc1) {
        // Rebuild avcC from the 2-byte-length-prefixed parameter sets.
        std::vector<std::vector<uint8_t>> sps, pps;
        for (DWORD pos = 0; pos + 2 <= len;) {
          DWORD l = (seq[pos] << 8) | seq[pos + 1];
          // An empty set has to end the walk, because the next step looks at the set's first byte.
          // Zero padding after the last set stops here too.
          if (pos + 2 + l > len || l == 0) break;
          // The low five bits of the first byte are the NAL type: 0x67 gives 7, an SPS, while 0x68
          // gives 8 and goes with the PPS.
          std::vector<uint8_t> nal(seq + pos + 2, seq + pos + 2 + l);
          ((nal[0] & 0x1F) == 7 ? sps : pps).push_back(nal);
          pos += 2 + l;
        }
        // The record repeats bytes 1 to 3 of the first SPS (profile, constraints, level), so at
        // least 4 bytes are needed. Without such an SPS the extradata stays empty, yet the type
        // can still be accepted as H.264.
        if (!sps.empty() && sps[0].size() >= 4) {
          std::vector<uint8_t>& e = *extradata;
          // Flags outside 1 to 4 give no usable prefix size, and 4 is taken.
          DWORD nal_len = info->dwFlags >= 1 && info->dwFlags <= 4 ? info->dwFlags : 4;
          // The size byte and the count byte have their reserved bits set: 4-byte prefixes and one
          // SPS give 0xFF and 0xE1.
          e = {1,
               sps[0][1],
               sps[0][2],
               sps[0][3],
               static_cast<uint8_t>(0xFC | (nal_len - 1)),
               static_cast<uint8_t>(0xE0 | sps.size())};
          for (auto& x : sps) {
            // Lengths are big-endian: 300 is written as 1 and 44.
            e.push_back(static_cast<uint8_t>(x.size() >> 8));
            e.push_back(static_cast<uint8_t>(x.size()));
            e.insert(e.end(), x.begin(), x.end());
          }
          e.push_back(static_cast<uint8_t>(pps.size()));
          for (auto& x : pps) {
            e.push_back(static_cast<uint8_t>(x.size() >> 8));
            e.push_back(static_cast<uint8_t>(x.size()));
            e.insert(e.end(), x.begin(), x.end());
          }
        }
        *id = AV_CODEC_ID_H264;
      } else {
        extradata->assign(seq, seq + len);
        *id = (s == MEDIASUBTYPE_MPEG2_VIDEO) ? AV_CODEC_ID_MPEG2VIDEO : AV_CODEC_ID_H264;
        // The id set above is provisional: for a subtype other than these the answer is still no.
        if (s != MEDIASUBTYPE_MPEG2_VIDEO && s != MEDIASUBTYPE_H264 && s != MEDIASUBTYPE_h264 &&
            s != MEDIASUBTYPE_X264 && s != MEDIASUBTYPE_VSSH)
          return false;
      }
    } else if (mt.formattype == FORMAT_MPEGVideo && n >= offsetof(MPEG1VIDEOINFO, bSequenceHeader)) {
      auto* info = reinterpret_cast<const MPEG1VIDEOINFO*>(fmt);
      bmi = &info->hdr.bmiHeader;
      DWORD len = info->cbSequenceHeader;
      // As with MPEG-2, the claimed length has to fit in the block before it is copied.
      if (offsetof(MPEG1VIDEOINFO, bSequenceHeader) + len > n) return false;
      extradata->assign(info->bSequenceHeader, info->bSequenceHeader + len);
      *id = AV_CODEC_ID_MPEG1VIDEO;
    } else if (mt.formattype == FORMAT_VideoInfo && n >= sizeof(VIDEOINFOHEADER)) {
      bmi = &reinterpret_cast<const VIDEOINFOHEADER*>(fmt)->bmiHeader;
      // Whatever follows the fixed header is the codec's private data; biSize is not consulted.
      extradata->assign(fmt + sizeof(VIDEOINFOHEADER), fmt + n);
    } else if (mt.formattype == FORMAT_VideoInfo2 && n >= sizeof(VIDEOINFOHEADER2)) {
      bmi = &reinterpret_cast<const VIDEOINFOHEADER2*>(fmt)->bmiHeader;
      extradata->assign(fmt + sizeof(VIDEOINFOHEADER2), fmt + n);
    } else {
      // The DVD subpicture type from MediaTypeForStream ends here as well: it has no format block,
      // so there is no way back for it.
      return false;
    }
    // These two formats can hold many codecs, so the subtype alone decides; the MPEG formats have
    // already set *id.
    if (mt.formattype == FORMAT_VideoInfo || mt.formattype == FORMAT_VideoInfo2) {
      const AVCodecID plain = PlainVideoCodec(s);
      if (plain != AV_CODEC_ID_NONE)
        *id = plain;
      else if (s == MEDIASUBTYPE_MPEG2_VIDEO)
        *id = AV_CODEC_ID_MPEG2VIDEO;
      else if (s == MEDIASUBTYPE_MPEG1Payload || s == MEDIASUBTYPE_MPEG1Packet)
        *id = AV_CODEC_ID_MPEG1VIDEO;
      else if (s == MEDIASUBTYPE_H264 || s == MEDIASUBTYPE_h264 || s == MEDIASUBTYPE_X264 ||
               s == MEDIASUBTYPE_VSSH)
        *id = AV_CODEC_ID_H264;
      else
        return false;
    }
    *width = bmi->biWidth;
    *height = bmi->biHeight < 0 ? -bmi->biHeight : bmi->biHeight;
    // A negative biHeight only marks a top-down picture, and its sign was dropped above. Empty
    // pictures and sides over 16384 are refused.
    return *width > 0 && *height > 0 && *width <= 16384 && *height <= 16384;
  }
  if (mt.majortype == MEDIATYPE_Audio) {
    if (mt.formattype != FORMAT_WaveFormatEx || n < sizeof(WAVEFORMATEX)) return false;
    WAVEFORMATEX wfx;
    // Copied out, so that the fields are read from an aligned structure whatever the address of
    // the block.
    std::memcpy(&wfx, fmt, sizeof(wfx));
    // If cbSize claims more than the block holds, the extradata stays empty and the type is still
    // looked at.
    if (sizeof(WAVEFORMATEX) + wfx.cbSize <= n)
      extradata->assign(fmt + sizeof(WAVEFORMATEX), fmt + sizeof(WAVEFORMATEX) + wfx.cbSize);
    *sample_rate = static_cast<int>(wfx.nSamplesPerSec);
    *channels = wfx.nChannels;
    // Only subtypes that need a decoder are listed; plain PCM and float, which MediaTypeForStream
    // can produce, are refused.
    if (s == MEDIASUBTYPE_RAW_AAC1 || s == MEDIASUBTYPE_MPEG_HEAAC)
      *id = AV_CODEC_ID_AAC;
    else if (s == MEDIASUBTYPE_MPEG1AudioPayload || s == MEDIASUBTYPE_MPEG1Audio ||
             s == MEDIASUBTYPE_MPEG2_AUDIO)
      *id = AV_CODEC_ID_MP2;
    else if (s == MEDIASUBTYPE_MP3)
      *id = AV_CODEC_ID_MP3;
    else if (s == MEDIASUBTYPE_DOLBY_AC3)
      *id = AV_CODEC_ID_AC3;
    else if (s == MEDIASUBTYPE_WMAUDIO1)
      *id = AV_CODEC_ID_WMAV1;
    else if (s == MEDIASUBTYPE_WMAUDIO2)
      *id = AV_CODEC_ID_WMAV2;
    else if (s == MEDIASUBTYPE_twos && wfx.wBitsPerSample == 16)
      *id = AV_CODEC_ID_PCM_S16BE;
    else
      return false;
    // One to eight channels and a rate up to 384000 Hz; a zero in either field is refused.
    return *channels > 0 && *channels <= 8 && *sample_rate > 0 && *sample_rate <= 384000;
  }
  return false;
}

}  // namespace ffstandin
