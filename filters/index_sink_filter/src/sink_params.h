// The index sink's class identifiers, its 17 parameters and the record they are bound to.
#pragma once

#include <atomic>

#include <com/guid.h>
#include <com/variant.h>
#include <index_sink_filter/ids.h>

#include <cstdint>

namespace index_sink_filter {

enum WriteMode : uint32_t { SinkToNull = 0, OverwriteFile = 1, AppendFile = 2, OverwriteNoBuffering = 3 };
enum CropMode : uint32_t { DontCrop = 0, CropBySize = 1, CropByTime = 2 };
enum IndexFileMode : uint32_t { DontCreate = 0, Create = 1, GopAccurateTrimming = 2 };
enum StreamType : uint32_t { MPEG2VES = 0, MPEG2ProgramStream = 1, MPEG2TransportStream = 2 };

}  // namespace index_sink_filter

// The statistics are read by the property page's refresh thread while the streaming thread
// writes them: both sides go through atomic references.
template <class T>
inline void StatSet(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <class T, class N>
inline void StatAdd(T& field, N n) {
  std::atomic_ref<T>(field).fetch_add(static_cast<T>(n), std::memory_order_relaxed);
}

struct SinkFilterParams {
  BSTR fileName = nullptr;
  BSTR indexExtension = nullptr;
  index_sink_filter::IndexFileMode indexFileMode = index_sink_filter::DontCreate;
  index_sink_filter::CropMode cropMode = index_sink_filter::DontCrop;
  index_sink_filter::WriteMode writeMode = index_sink_filter::OverwriteFile;
  ULONGLONG cropSize = 1024;
  ULONGLONG fileBytes = 0;
  ULONGLONG totalBytes = 0;
  ULONGLONG totalFrames = 0;
  ULONGLONG fileFrames = 0;
  LONGLONG startTime = 0;
  LONGLONG totalTime = 0;
  LONGLONG fileTime = 0;
  index_sink_filter::StreamType streamType = index_sink_filter::MPEG2VES;
  unsigned int streamId = 0xE0;
  unsigned int streamPid = 101;
  unsigned int maxFiles = 0;
};
