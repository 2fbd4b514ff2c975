// Shared pieces of the FFmpeg stand-ins: media types of compressed streams and their codec ids.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <dshow/streams.h>

#include <vector>

namespace ffstandin {

// The compressed media type of a stream; false when the stream has none of the supported codecs.
bool MediaTypeForStream(const AVStream* st, CMediaType* mt);
// Further types a stream is offered in, after the first: H.264 also as the suite's AVC subtype
// (an Annex B byte stream).
std::vector<CMediaType> ExtraMediaTypes(const AVStream* st);
// The parameter sets of an avcC configuration as an Annex B byte stream; empty for other data.
std::vector<uint8_t> AnnexBParameterSets(const AVCodecParameters* p);

// Windows Media Audio 1 and 2, and big-endian 16-bit PCM ("twos").
inline constexpr GUID MEDIASUBTYPE_WMAUDIO1 = FourCCGuid(0x0160u);
inline constexpr GUID MEDIASUBTYPE_WMAUDIO2 = FourCCGuid(0x0161u);
inline constexpr GUID MEDIASUBTYPE_twos = FourCCGuid('t', 'w', 'o', 's');

// The codec of a video subtype carried with a bitmap header only (DV, Windows Media Video,
// Sorenson and H.263); AV_CODEC_ID_NONE for the others.
AVCodecID PlainVideoCodec(const GUID& subtype);

// The codec and its extradata (in libavcodec's layout) for a compressed media type.
bool CodecForMediaType(const CMediaType& mt, AVCodecID* id, std::vector<uint8_t>* extradata, int* width,
                       int* height, int* sample_rate, int* channels);

inline REFERENCE_TIME ToRefTime(int64_t ts, AVRational tb) {
  return av_rescale_q(ts, tb, AVRational{1, 10000000});
}

}  // namespace ffstandin
