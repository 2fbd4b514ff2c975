// Shared pieces of the FFmpeg stand-ins: media types of compressed streams and their codec ids.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <dshow/streams.h>

namespace ffstandin {

// The compressed media type of a stream; false when the stream has none of the supported codecs.
bool MediaTypeForStream(const AVStream* st, CMediaType* mt);
// The codec and its extradata (in libavcodec's layout) for a compressed media type.
bool CodecForMediaType(const CMediaType& mt, AVCodecID* id, std::vector<uint8_t>* extradata, int* width,
                       int* height, int* sample_rate, int* channels);

inline REFERENCE_TIME ToRefTime(int64_t ts, AVRational tb) {
  return av_rescale_q(ts, tb, AVRational{1, 10000000});
}

}  // namespace ffstandin
