// A multiplexer over libavformat: named input pins, one byte-stream output pin. The container is
// opened at the first sample (or at the end when nothing came), from the connected inputs' media
// types; every sample becomes a packet written in interleaved order; once every connected input
// has ended the trailer is written and the end of the stream passes downstream. A failure stops
// the graph with EC_ERRORABORT.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace format_standins {

class CLavMuxFilter;

class CMuxInputPin : public CBaseInputPin {
 public:
  CMuxInputPin(CLavMuxFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, int index);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP ReceiveCanBlock() override { return S_OK; }
  const CMediaType& Type() const { return m_mt; }

 private:
  CLavMuxFilter* owner_;
  int index_;
};

class CLavMuxFilter : public CBaseFilter {
 public:
  CLavMuxFilter(const char* name, LPUNKNOWN outer, REFCLSID clsid, const std::vector<LPCWSTR>& inputs,
                LPCWSTR output, const GUID& output_subtype);
  ~CLavMuxFilter() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

  // Per input: whether it takes the type; the stream's codec parameters and time base.
  virtual bool AcceptsInput(int index, const CMediaType& mt) = 0;
  virtual HRESULT DescribeStream(int index, const CMediaType& mt, AVStream* stream) = 0;
  // The container and its options (muxer name, AVDictionary options).
  virtual HRESULT ContainerFor(std::string* muxer, AVDictionary** options) = 0;
  // Times of a packet in its stream's time base from the sample (default: start time as both
  // presentation and decoding time, the media time as decoding time when set).
  virtual void PacketTimes(int index, IMediaSample* sample, AVStream* stream, AVPacket* packet);

  HRESULT ReceiveOn(int index, IMediaSample* sample);
  HRESULT EndOfStreamOn(int index);

 protected:
  CCritSec lock_;

 private:
  HRESULT Open();
  HRESULT Fail(HRESULT hr);
  void Close();

  CCritSec stream_lock_;
  std::vector<std::unique_ptr<CMuxInputPin>> inputs_;
  std::unique_ptr<CByteStreamPin> output_;
  std::unique_ptr<CPinOutput> io_;
  AVFormatContext* ctx_ = nullptr;
  std::vector<int> stream_of_input_;  // -1 for inputs without a stream
  std::vector<int64_t> last_dts_;     // per stream
  std::vector<bool> ended_;
  bool finished_ = false;
  HRESULT failure_ = S_OK;
};

}  // namespace format_standins
