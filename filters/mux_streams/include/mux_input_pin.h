// The input pin both multiplexer filters derive from: the pin's own reference count beside the
// filter's list (a spare pin leaves the list, the object lives to its last reference), seeking
// asked of the upstream peer, samples handed to the filter with failures raised and the stream
// ended, and the end of a stream by EndOfStream or by a stop without one.
//
// A filter implements CMuxPinHost; a pin class adds its type rules (CheckMediaType and the like)
// and what it keeps per connection.
#pragma once

#include <dshow/streams.h>

#include <atomic>

class CMuxInputPin;

class CMuxPinHost {
 public:
  // Inputs in the filter's list that are not connected (the spare ones on offer).
  virtual int CountUnconnectedInputs() = 0;
  // Takes the pin out of the filter's list and drops the filter's reference.
  virtual void RemoveInputPin(CMuxInputPin* pin) = 0;
  // One sample to the engine: S_OK taken; S_FALSE or VFW_E_WRONG_STATE not wanted now.
  virtual HRESULT MuxSample(CMuxInputPin* pin, IMediaSample* sample) = 0;
  // A sample failed with `hr`: the graph is told; the pin's stream then ends.
  virtual void MuxFailed(CMuxInputPin* pin, HRESULT hr) = 0;
  // The pin's stream ended; the filter finishes the file once every stream has.
  virtual HRESULT MuxStreamEnded(CMuxInputPin* pin) = 0;

 protected:
  ~CMuxPinHost() = default;
};

class CMuxInputPin : public CBaseInputPin {
 public:
  CMuxInputPin(const char* object_name, const WCHAR* name, CBaseFilter* filter, CMuxPinHost* host,
               CCritSec* lock, HRESULT* phr);

  // IMediaPosition and IMediaSeeking come from the upstream peer.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  // A spare pin leaves the filter's list once only the filter holds it and another unconnected
  // pin stays on offer.
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;
  HRESULT Active() override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }

  // The filter stops: a stream that saw no EndOfStream ends here.
  virtual HRESULT StopStream();
  // The filter lets go of the pin (list removal, or its own destruction: then `orphan`).
  void DropFilterReference(bool orphan);
  void MarkDeleted() { being_deleted_ = true; }
  LONG RefCount() const { return ref_; }

  bool Ended() const { return ended_; }
  bool EndSeen() const { return end_seen_; }

  // The WAVEFORMATEX at the start of a type's format block, when the block holds one.
  static bool ReadWaveFormat(const CMediaType* pmt, WAVEFORMATEX* wfx);

 protected:
  ~CMuxInputPin() override = default;
  CMuxPinHost* Host() const { return host_; }

 private:
  CMuxPinHost* host_;
  LONG ref_ = 0;  // guarded by the pin lock
  bool in_list_ = true;
  bool being_deleted_ = false;
  // ended_: the stream is over (end seen or stopped); end_seen_: EndOfStream (or a failure) came.
  std::atomic<bool> ended_{false}, end_seen_{true};
};

// The filter's IMediaPosition or IMediaSeeking: the first input whose upstream peer answers.
template <class Pins>
HRESULT QueryUpstreamSeeking(const Pins& pins, REFIID riid, void** ppv) {
  *ppv = nullptr;
  HRESULT hr = E_NOINTERFACE;
  for (CMuxInputPin* pin : pins) {
    hr = pin->NonDelegatingQueryInterface(riid, ppv);
    if (SUCCEEDED(hr)) return hr;
  }
  return hr;
}
