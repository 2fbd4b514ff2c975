// Byte-stream records the video encoder filters hand to their engines: the deliver buffer, whose
// bytes land in the output pin's media samples (one access unit per sample), and the multi-pass
// side-file stream with the private folder its files live in. Shared by the AVC and the MPEG-4
// encoder filters (static library encoder_filter_streams; include "encoder_streams.h").
#pragma once

#include <suite/buffer_stream.h>
#include <com/guid.h>
#include <win32/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Frame record the encoder filters attach to every picture and get back with its access unit.
struct FrameInfo {
  int64_t start;
  int64_t stop;
  uint32_t flags;  // FRAME_FLAG_*
  uint32_t reserved;
};
static_assert(sizeof(FrameInfo) == 24);

enum : uint32_t {
  FRAME_FLAG_SYNC = 0x1,
  FRAME_FLAG_PREROLL = 0x2,
  FRAME_FLAG_DISCONTINUITY = 0x4,
  FRAME_FLAG_START_VALID = 0x8,
  FRAME_FLAG_STOP_VALID = 0x10,
};

// Implemented by the encoder filter; the record does not hold a reference to it.
struct IBufferDeliver {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(const GUID& riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
  // Memory of an empty output sample.
  virtual HRESULT GetBuffer(uint8_t** data, uint32_t* size) = 0;
  // Stamps and sends the filled sample. unit_record: the unit's access_unit_info (AVC) or the last
  // picture-start record (MPEG-4); null from finish.
  virtual HRESULT Deliver(uint8_t* data, int32_t length, const FrameInfo* frame_info,
                          const picture_stats_info* picture_stats, const void* unit_record) = 0;

 protected:
  ~IBufferDeliver() = default;
};

typedef int (*deliver_printer_fn)(const char* format, ...);

// Which unit record Deliver receives.
enum DeliverUnitRecord {
  DELIVER_UNIT_ACCESS_UNIT_INFO = 0,  // AVC: the STREAM_CTRL_UNIT_COMPLETE payload; null in finish
  DELIVER_UNIT_PICTURE_START = 1,     // MPEG-4: the kept STREAM_CTRL_PICTURE_START payload
};

// Writer-side record over an IBufferDeliver. block_size is the size reported before the first
// sample is held. printer (optional) receives allocation failures. Null on failure.
BufferStream* DeliverBufferStream_Create(IBufferDeliver* deliver, uint32_t block_size, uint32_t reserved,
                                         deliver_printer_fn printer,
                                         DeliverUnitRecord mode = DELIVER_UNIT_ACCESS_UNIT_INFO);

// finish(abort), release, and clears the variable; nothing for a null record.
void BufferStream_Close(BufferStream** stream, int32_t abort);

// Side files "<base>.md<i>" (i 0..7) driven through control ids STREAM_CTRL_MP_*. A file opened
// for writing is always a new one (an old file or link of that name is removed first, then the
// file is created exclusively with mode 0600); links are never followed, and only regular files
// are read. Null for a null, empty or too long (256 characters or more) base name.
BufferStream* MultipassFileStream_Create(const char* base_name);

// "<base>.md<i>" for a side file.
void MultipassSideFileName(const char* base_name, int index, char* out, size_t out_size);

// A private folder for one filter's side files, made with mkdtemp (mode 0700) below the temporary
// folder (TEMP, TMP, TMPDIR, else /tmp) when first asked for, and removed with every file in it
// when the object is destroyed. No other user can create, replace or read files in it.
class SideFileFolder {
 public:
  // prefix: the start of the folder's name ("<prefix>XXXXXX").
  explicit SideFileFolder(const char* prefix);
  ~SideFileFolder();
  SideFileFolder(const SideFileFolder&) = delete;
  SideFileFolder& operator=(const SideFileFolder&) = delete;

  // The folder, created on the first call; empty when it cannot be made.
  const std::string& Path();
  // True while the folder exists (made and not yet removed).
  bool Exists() const { return !path_.empty(); }
  // Removes the files in the folder (links themselves, never their targets) and the folder; the
  // next Path() makes a new one.
  void Remove();

 private:
  std::string prefix_;
  std::string path_;
};
