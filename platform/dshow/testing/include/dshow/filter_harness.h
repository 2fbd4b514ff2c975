// A test harness around one filter: the test sets the input media type, pushes samples (delivered
// on its own thread, so the filter's answer is Push's answer), ends the stream and reads what came
// out. The filter sits in a graph of its own between a push pin and a recording sink, so that its
// events (EC_COMPLETE, EC_ERRORABORT) reach the test; the runtime module must be registered.
#pragma once

#include <dshow/comptr.h>
#include <dshow/streams.h>

#include <vector>

#include "testfilters.h"

namespace dshow_test {

class PushSourceFilter;

// An uncompressed video type for a filter's input: VIDEOINFOHEADER, or VIDEOINFOHEADER2 (with the
// picture aspect ratio and interlace flags) when `vih2`; `image` 0 gives the size of w x h at
// `bits` per pixel, which is also the type's sample size.
CMediaType UncompressedVideoType(const GUID& sub, DWORD compression, int w, int h, WORD bits, bool vih2,
                                 DWORD image = 0, REFERENCE_TIME avg = 400000, DWORD ax = 0, DWORD ay = 0,
                                 DWORD interlace = 0);

// A 12-bit planar type (I420, or `sub` of the same layout) in a VIDEOINFOHEADER whose source and
// target rectangles are the whole picture.
CMediaType I420VideoType(int w, int h, REFERENCE_TIME avg, const GUID& sub = MEDIASUBTYPE_I420);
// 16-bit PCM in a WAVEFORMATEX.
CMediaType PcmAudioType(int rate, int channels);

class FilterHarness {
 public:
  // The filter under test; its pins are found by id (IBaseFilter::FindPin) or, when an id is null,
  // its first input and first output pins are used.
  explicit FilterHarness(IBaseFilter* filter, LPCWSTR input_id = nullptr, LPCWSTR output_id = nullptr);
  ~FilterHarness();
  FilterHarness(const FilterHarness&) = delete;
  FilterHarness& operator=(const FilterHarness&) = delete;

  // Connects the push pin to the filter's input with exactly this type, then the filter's output to
  // the recording sink (when the filter has an output). The filter's answer on failure.
  HRESULT SetInputType(const CMediaType& mt);
  // Output buffers of the push pin (before SetInputType): at least this size, default the type's
  // sample size, or 1 MiB when that is 0 or 1 (compressed types).
  LONG input_buffer_bytes = 0;
  // False: SetInputType leaves the filter's output alone (the test connects it in Graph(), to a
  // file writer say).
  bool connect_output = true;

  HRESULT Run();
  HRESULT Stop();
  // One sample through the filter's input pin (the first one pushed is a discontinuity); the
  // filter's answer to Receive.
  HRESULT Push(const RawFrame& frame);
  HRESULT Push(const std::vector<RawFrame>& frames);  // stops at the first answer other than S_OK
  HRESULT PushEndOfStream();
  // The graph's completion code (EC_COMPLETE, EC_ERRORABORT...), 0 when none came in time.
  LONG WaitForCompletion(long milliseconds = 60000);
  // Pushes the frames and the end of stream on a running graph and waits: the completion code.
  LONG RunToEnd(const std::vector<RawFrame>& frames, long milliseconds = 60000);

  // What came out, in order.
  std::vector<Record> Pull() { return sink_->Records(); }
  RecordingSinkFilter* Sink() { return sink_; }
  CMediaType OutputType();
  IGraphBuilder* Graph() { return graph_.get(); }
  IBaseFilter* Filter() { return filter_.get(); }

 private:
  ComPtr<IGraphBuilder> graph_;
  ComPtr<IMediaControl> control_;
  ComPtr<IMediaEvent> events_;
  ComPtr<IBaseFilter> filter_, source_base_, sink_base_;
  ComPtr<IPin> input_, output_;
  PushSourceFilter* source_ = nullptr;
  RecordingSinkFilter* sink_ = nullptr;
};

}  // namespace dshow_test
