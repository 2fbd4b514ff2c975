// MxfTrackSink: the byte stream bound to each enabled track. The engine writes a unit into it and
// describes the unit; sound units are assembled into interleaved PCM for the data dispatcher.
#pragma once

#include <mxf_demux/mxf_demux.h>
#include <suite/buffer_stream.h>

#include <cstdint>

namespace veltrane {
namespace mxfsplitter {

// Buffer sizes of the two kinds of sinks.
constexpr uint32_t kPictureSinkBytes = 0x640000;
constexpr uint32_t kSoundSinkBytes = 0x20000;
constexpr uint32_t kStagingBytes = 131072;
// Beyond this an assembled sound unit is refused rather than grown.
constexpr uint32_t kMaxStagingBytes = 64u << 20;

namespace MxfTrackSink {

// A new record (its own allocation) over a buffer of `buffer_size` bytes. `transfer` copies for
// sound that needs assembly (AES3), external tracks or when `copying` is set; for pictures and plain
// PCM of the opened file it only counts the bytes. Null when the memory cannot be had.
BufferStream* Create(uint32_t buffer_size, bool copying, const MxfTrackInfo* track);
// Fills a record the caller owns; 0, or -1 when the memory cannot be had (nothing stays allocated).
int Init(BufferStream* record, uint32_t buffer_size, bool copying, const MxfTrackInfo* track);
// True when the sink refused a unit (too large, no AES3 channel, bytes it was not given) since the
// last reset; the text says why.
bool Failed(BufferStream* record, const char** why = nullptr);
// True when the sink only counts: the unit's bytes are to be taken from the input window.
bool Counts(BufferStream* record);
// The input window's bytes from file position `position` on, lent to the engine for KLV keys
// (STREAM_CTRL_MXF_PEEK) by a counting sink until the window is set again; null lends none.
void SetWindow(BufferStream* record, const uint8_t* data, int64_t position, uint32_t bytes);
// The assembled unit (valid until the next control call).
const uint8_t* Staging(BufferStream* record);
// The assembled unit of n bytes in place (as STREAM_CTRL_MXF_READ_UNIT without the copy): valid
// until the next unit reaches the sink; null when no unit of that size is assembled.
const uint8_t* TakeUnit(BufferStream* record, uint32_t n);

}  // namespace MxfTrackSink

}  // namespace mxfsplitter
}  // namespace veltrane
