// The outside DVD source: reads runs of 2,048-byte sectors out of a title set's VOB files, taken
// as one sequence, and offers them as one byte stream.
#pragma once

#include <dshow/uuids.h>

// {A5719230-3F69-41A3-B421-BA0217A23173}: IFileSourceFilter::Load takes a VOB file or a pattern
// whose '?' stands for the file number 1 to 9 (VTS_01_?.VOB); one output pin "Output", a byte
// stream (IAsyncReader) over the ranges given, or over all the files when none was given.
DEFINE_GUID(CLSID_DvdSource, 0xA5719230, 0x3F69, 0x41A3, 0xB4, 0x21, 0xBA, 0x02, 0x17, 0xA2, 0x31, 0x73);
DEFINE_GUID(IID_IDvdSectorReader, 0x9E45075F, 0xBCB7, 0x44E1, 0xB6, 0x0D, 0xCF, 0x4B, 0x50, 0x6D, 0xDA, 0x88);

struct IDvdSectorReader : public IUnknown {
  // Appends sectors first to last (both included) to the stream; E_INVALIDARG for a run that is
  // empty, negative or past the end of the files.
  virtual HRESULT STDMETHODCALLTYPE AddRange(LONG first, LONG last) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearRanges() = 0;
  // Bytes in the stream.
  virtual HRESULT STDMETHODCALLTYPE GetLength(LONGLONG* length) = 0;
  // Where Read goes on: the byte offset low and high 32 bits.
  virtual HRESULT STDMETHODCALLTYPE SetPosition(LONG low, LONG high) = 0;
  // Reads count bytes and moves on: S_OK when all were read, S_FALSE at the end of the stream
  // (the rest of the buffer zeroed), an error when a file cannot be read.
  virtual HRESULT STDMETHODCALLTYPE Read(BYTE* buffer, LONG count) = 0;
};
