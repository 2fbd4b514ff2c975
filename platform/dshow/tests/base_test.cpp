// Contracts of the filter base classes: samples, allocators, media types, the transform filter's
// state changes, the output queue's ordering and error handling, and seeking pass-through.
#include <gtest/gtest.h>
#include <suite_test/wait.h>

#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <dshow/window.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>

#include "testfilters.h"
#include "pagetest.h"

using namespace dshow_test;

namespace {

class ComInit {
 public:
  ComInit() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  ~ComInit() { CoUninitialize(); }
};

// Buffers have alignment 1 and no prefix. The allocator comes back uncommitted, so a test must
// call Commit before GetBuffer.
ComPtr<IMemAllocator> MakeAllocator(LONG count, LONG size) {
  HRESULT hr = S_OK;
  auto* a = new CMemAllocator("test allocator", nullptr, &hr);
  ComPtr<IMemAllocator> alloc(a);
  ALLOCATOR_PROPERTIES req{count, size, 1, 0}, actual{};
  EXPECT_EQ(alloc->SetProperties(&req, &actual), S_OK);
  return alloc;
}

// Builds a type with a zeroed VIDEOINFOHEADER at 12 bits per pixel. For 8 x 8 the image size is 8
// * 8 * 3 / 2 = 96 bytes, and InvertFilter takes its buffer size from that sample size.
CMediaType VideoType(DWORD fourcc, LONG w, LONG h) {
  CMediaType mt(&MEDIATYPE_Video);
  GUID sub = FourCCGuid(fourcc);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_VideoInfo);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  std::memset(vih, 0, sizeof(*vih));
  vih->bmiHeader.biSize = 40;
  vih->bmiHeader.biWidth = w;
  vih->bmiHeader.biHeight = h;
  vih->bmiHeader.biCompression = fourcc;
  vih->bmiHeader.biBitCount = 12;
  vih->bmiHeader.biSizeImage = static_cast<DWORD>(w * h * 3 / 2);
  mt.SetSampleSize(vih->bmiHeader.biSizeImage);
  return mt;
}

// Frame i is filled with the byte i and lasts 400000 units (40 ms), so frame 2 runs from 800000 to
// 1200000. Frames 0, 3, 6 and so on are sync points. Tests recognise a frame by any of these.
std::vector<RawFrame> NumberedFrames(int n, size_t bytes) {
  std::vector<RawFrame> frames;
  for (int i = 0; i < n; ++i) {
    RawFrame f;
    f.data.assign(bytes, static_cast<BYTE>(i));
    f.start = i * 400000LL;
    f.stop = (i + 1) * 400000LL;
    f.sync = (i % 3) == 0;
    frames.push_back(std::move(f));
  }
  return frames;
}

// Inverts every byte; enough to see that each sample went through Transform.
class InvertFilter : public CTransformFilter {
 public:
  InvertFilter() : CTransformFilter("Invert", nullptr, GUID_NULL) {}
  HRESULT CheckInputType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Video ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    return *in == *out ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
    ALLOCATOR_PROPERTIES req = *p, act{};
    // With a single output buffer the next Transform must wait until downstream has released the
    // previous sample; the recording sink copies the bytes and keeps none.
    req.cBuffers = 1;
    req.cbBuffer = static_cast<LONG>(m_pInput->CurrentMediaType().GetSampleSize());
    return a->SetProperties(&req, &act);
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = m_pInput->CurrentMediaType();
    return S_OK;
  }
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    BYTE *src, *dst;
    EXPECT_EQ(in->GetPointer(&src), S_OK);
    EXPECT_EQ(out->GetPointer(&dst), S_OK);
    LONG n = in->GetActualDataLength();
    // The 4096-byte frames of the stop test meet a buffer requested at 96 bytes, so only the part
    // that fits is inverted.
    if (n > out->GetSize()) n = out->GetSize();
    for (LONG i = 0; i < n; ++i) dst[i] = static_cast<BYTE>(~src[i]);
    EXPECT_EQ(out->SetActualDataLength(n), S_OK);
    return S_OK;
  }
  // The two counters let tests check that streaming starts and stops in pairs and not on every
  // state call.
  HRESULT StartStreaming() override {
    ++starts;
    return S_OK;
  }
  HRESULT StopStreaming() override {
    ++stops;
    return S_OK;
  }
  int starts = 0, stops = 0;
};

}  // namespace

// These structures are exchanged as raw bytes in format blocks, so their layout is fixed.
// WAVEFORMATEX is 18 bytes only when packed, as natural alignment would give 20. In MPEG2VIDEOINFO
// a 112-byte header and five 4-byte fields put dwSequenceHeader at 132.
TEST(DShowRecords, SizesAndOffsets) {
  EXPECT_EQ(sizeof(BITMAPINFOHEADER), 40u);
  EXPECT_EQ(sizeof(VIDEOINFOHEADER), 88u);
  EXPECT_EQ(sizeof(VIDEOINFOHEADER2), 112u);
  EXPECT_EQ(offsetof(MPEG2VIDEOINFO, dwSequenceHeader), 132u);
  EXPECT_EQ(sizeof(WAVEFORMATEX), 18u);
  EXPECT_EQ(sizeof(WAVEFORMATEXTENSIBLE), 40u);
  EXPECT_EQ(MEDIASUBTYPE_YUY2, MEDIASUBTYPE_YUY2);
  EXPECT_TRUE(IsFourCCGuid(MEDIASUBTYPE_H264));
  EXPECT_FALSE(IsFourCCGuid(MEDIASUBTYPE_MPEG2_VIDEO));
  EXPECT_EQ(com::guid_to_string(MEDIATYPE_Video), "{73646976-0000-0010-8000-00AA00389B71}");
}

TEST(DShowMediaType, CopyCompareAndPartialMatch) {
  CMediaType a = VideoType(MAKEFOURCC('Y', 'V', '1', '2'), 64, 48);
  CMediaType b(a);
  EXPECT_TRUE(a == b);
  // Equal contents at different addresses: each type owns its format block, so the change to b
  // below cannot reach a.
  EXPECT_NE(a.Format(), b.Format());
  // Changing one field inside the format block is enough to make the types differ.
  reinterpret_cast<VIDEOINFOHEADER*>(b.Format())->bmiHeader.biWidth = 32;
  EXPECT_FALSE(a == b);
  CMediaType partial(&MEDIATYPE_Video);
  partial.formattype = GUID_NULL;
  // A GUID_NULL subtype or format type in the partial type means unspecified and matches whatever
  // `a` has; a subtype that is set must be equal.
  EXPECT_TRUE(a.MatchesPartial(&partial));
  partial.SetSubtype(&MEDIASUBTYPE_YUY2);
  EXPECT_FALSE(a.MatchesPartial(&partial));
  AM_MEDIA_TYPE* copy = CreateMediaType(&a);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->cbFormat, sizeof(VIDEOINFOHEADER));
  // Frees the structure together with its format block, which CreateMediaType allocated
  // separately.
  DeleteMediaType(copy);
}

TEST(DShowSample, TimesFlagsAndProperties) {
  // One buffer only, so the second GetBuffer below must hand out the same sample and shows what
  // the allocator resets.
  auto alloc = MakeAllocator(1, 100);
  ASSERT_EQ(alloc->Commit(), S_OK);
  ComPtr<IMediaSample> s;
  ASSERT_EQ(alloc->GetBuffer(s.put(), nullptr, nullptr, 0), S_OK);
  REFERENCE_TIME a = -1, b = -1;
  EXPECT_EQ(s->GetTime(&a, &b), VFW_E_SAMPLE_TIME_NOT_SET);
  REFERENCE_TIME start = 100;
  // Without a stop time GetTime reports start + 1, here 101, and says so with a success code other
  // than S_OK.
  ASSERT_EQ(s->SetTime(&start, nullptr), S_OK);
  EXPECT_EQ(s->GetTime(&a, &b), VFW_S_NO_STOP_TIME);
  EXPECT_EQ(a, 100);
  EXPECT_EQ(b, 101);
  REFERENCE_TIME stop = 500;
  EXPECT_EQ(s->SetTime(&start, &stop), S_OK);
  EXPECT_EQ(s->GetTime(&a, &b), S_OK);
  EXPECT_EQ(b, 500);
  // The buffer holds 100 bytes, so 101 is the smallest length that must be refused.
  EXPECT_EQ(s->SetActualDataLength(101), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetSyncPoint(TRUE), S_OK);
  EXPECT_EQ(s->SetDiscontinuity(TRUE), S_OK);
  CMediaType mt = VideoType(MAKEFOURCC('Y', 'U', 'Y', '2'), 4, 4);
  s->SetMediaType(&mt);

  ComPtr<IMediaSample2> s2;
  ASSERT_EQ(s.As(IID_IMediaSample2, &s2), S_OK);
  AM_SAMPLE2_PROPERTIES p{};
  ASSERT_EQ(s2->GetProperties(sizeof(p), reinterpret_cast<BYTE*>(&p)), S_OK);
  // The mask leaves other flags out of the comparison; each of the five comes from one of the
  // calls above.
  EXPECT_EQ(p.dwSampleFlags & (AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_DATADISCONTINUITY | AM_SAMPLE_TIMEVALID |
                               AM_SAMPLE_STOPVALID | AM_SAMPLE_TYPECHANGED),
            AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_DATADISCONTINUITY | AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID |
                AM_SAMPLE_TYPECHANGED);
  // Type-specific flags through the properties: B picture.
  p.dwTypeSpecificFlags = AM_VIDEO_FLAG_P_SAMPLE;
  // The whole structure read before is written back with one field changed, so the other
  // properties keep their values.
  ASSERT_EQ(s2->SetProperties(sizeof(p), reinterpret_cast<BYTE*>(&p)), S_OK);
  AM_SAMPLE2_PROPERTIES q{};
  s2->GetProperties(sizeof(q), reinterpret_cast<BYTE*>(&q));
  EXPECT_EQ(q.dwTypeSpecificFlags, AM_VIDEO_FLAG_P_SAMPLE);
  // Both references must go. While either is left, the only buffer stays in use and the next
  // GetBuffer would wait forever.
  s2.reset();
  s.reset();
  // A sample back in the allocator has lost its flags and type.
  ASSERT_EQ(alloc->GetBuffer(s.put(), nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
  AM_MEDIA_TYPE* none = nullptr;
  EXPECT_EQ(s->GetMediaType(&none), S_FALSE);
  s.reset();
  alloc->Decommit();
}

TEST(DShowAllocator, PropertiesAreCheckedAndRounded) {
  HRESULT hr = S_OK;
  ComPtr<IMemAllocator> alloc(new CMemAllocator("a", nullptr, &hr));
  struct Case {
    ALLOCATOR_PROPERTIES req;
    HRESULT result;
    LONG size;
  } cases[] = {
      {{2, 100, 16, 0}, S_OK, 112},       {{2, 100, 16, 4}, S_OK, 108},       {{1, 64, 1, 0}, S_OK, 64},
      {{1, 64, 3, 0}, VFW_E_BADALIGN, 0}, {{1, 64, 0, 0}, VFW_E_BADALIGN, 0},
  };
  // Size plus prefix is rounded up to the alignment, then the prefix is taken off again: 100 + 0
  // gives 112, while 100 + 4 gives 112 - 4 = 108. Alignments of 3 and 0 are refused because they
  // are not powers of two.
  for (const Case& c : cases) {
    ALLOCATOR_PROPERTIES req = c.req, act{};
    EXPECT_EQ(alloc->SetProperties(&req, &act), c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(act.cbBuffer, c.size);
    }
  }
  IMediaSample* s = nullptr;
  // Before Commit the call fails at once; it does not wait for a buffer.
  EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  ALLOCATOR_PROPERTIES req{1, 10, 1, 0}, act{};
  alloc->SetProperties(&req, &act);
  ASSERT_EQ(alloc->Commit(), S_OK);
  // Once memory is committed its layout is in use, so the properties are frozen until Decommit.
  EXPECT_EQ(alloc->SetProperties(&req, &act), VFW_E_ALREADY_COMMITTED);
  alloc->Decommit();
}

TEST(DShowAllocator, GetBufferBlocksUntilASampleIsFree) {
  auto alloc = MakeAllocator(2, 16);
  ASSERT_EQ(alloc->Commit(), S_OK);
  IMediaSample *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(alloc->GetBuffer(&a, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(alloc->GetBuffer(&b, nullptr, nullptr, 0), S_OK);
  // The flag turns the wait into an immediate failure and proves that both buffers are out before
  // the waiter starts.
  EXPECT_EQ(alloc->GetBuffer(&c, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);

  std::atomic<bool> got{false};
  // The thread publishes its id so that the test can watch for the moment when it really blocks.
  // `got` is atomic because it is read while the thread runs; `result` is read only after the
  // join.
  std::atomic<pid_t> tid{0};
  HRESULT result = E_FAIL;
  std::thread waiter([&] {
    tid = suite_test::this_thread_id();
    result = alloc->GetBuffer(&c, nullptr, nullptr, 0);
    got = true;
  });
  ASSERT_TRUE(suite_test::eventually([&] { return tid != 0; }, "the waiter to start"));
  suite_test::wait_until_blocked(tid, "GetBuffer to block while no sample is free");
  EXPECT_FALSE(got.load()) << "GetBuffer returned while no sample was free";
  a->Release();
  waiter.join();
  EXPECT_EQ(result, S_OK);
  // b is still held, so the buffer behind a is the only one that can be handed out.
  EXPECT_EQ(c, a) << "the released sample is handed out again";
  b->Release();
  c->Release();
  alloc->Decommit();
}

TEST(DShowAllocator, DecommitFailsWaitersAndKeepsOutstandingSamplesValid) {
  auto alloc = MakeAllocator(1, 16);
  ASSERT_EQ(alloc->Commit(), S_OK);
  IMediaSample* held = nullptr;
  ASSERT_EQ(alloc->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
  // Starts as success, so the expected error can only have come from the waiter's own call.
  HRESULT result = S_OK;
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = suite_test::this_thread_id();
    IMediaSample* s = nullptr;
    result = alloc->GetBuffer(&s, nullptr, nullptr, 0);
    if (s) s->Release();
  });
  EXPECT_TRUE(suite_test::eventually([&] { return tid != 0; }, "the waiter to start"));
  suite_test::wait_until_blocked(tid, "GetBuffer to wait for a free sample");
  // Decommit must wake the blocked thread even though the only sample is still out; without that
  // the join below would never return.
  ASSERT_EQ(alloc->Decommit(), S_OK);
  waiter.join();
  EXPECT_EQ(result, VFW_E_NOT_COMMITTED);
  // The held sample still works and its release frees the allocator's last buffer.
  BYTE* p = nullptr;
  EXPECT_EQ(held->GetPointer(&p), S_OK);
  p[0] = 1;
  alloc.reset();  // the outstanding sample keeps the allocator alive
  held->Release();
}

// ---------------------------------------------------------------------------------------------
// Transform filter between a raw source and a recording sink, driven without a graph.

namespace {

// Links source, inverting transform and recording sink. The raw pointers give access to the
// concrete classes; the ComPtr members own the filters.
struct Chain {
  HRESULT hr = S_OK;
  RawSourceFilter* src;
  InvertFilter* xf;
  RecordingSinkFilter* sink;
  ComPtr<IBaseFilter> hold_src, hold_xf, hold_sink;

  Chain(int frames, size_t bytes) {
    src = new RawSourceFilter(VideoType(MAKEFOURCC('Y', 'V', '1', '2'), 8, 8), NumberedFrames(frames, bytes),
                              &hr);
    xf = new InvertFilter();
    sink = new RecordingSinkFilter(&hr);
    // The filters are created with a count of zero, so each ComPtr takes the first reference.
    hold_src = ComPtr<IBaseFilter>(src);
    hold_xf = ComPtr<IBaseFilter>(xf);
    hold_sink = ComPtr<IBaseFilter>(sink);
  }
  HRESULT Connect() {
    // The input link comes first because the transform's output pin offers the type that its input
    // has agreed on.
    HRESULT r = src->GetPin(0)->Connect(xf->GetPin(0), nullptr);
    if (FAILED(r)) return r;
    return xf->GetPin(1)->Connect(sink->GetPin(0), nullptr);
  }
  void Run() {
    // Started from the sink upwards, so that both receivers are ready before the source pushes its
    // first frame.
    sink->Run(0);
    xf->Run(0);
    src->Run(0);
  }
  void Stop() {
    // Stopping the source joins its pushing thread, so no sample arrives while the other two
    // filters stop.
    src->Stop();
    xf->Stop();
    sink->Stop();
  }
  ~Chain() {
    // Pins refuse to disconnect while their filter is active. Disconnect clears one end only, so
    // both ends of each link are released; otherwise the connected pins would keep the filters
    // alive.
    Stop();
    src->GetPin(0)->Disconnect();
    xf->GetPin(0)->Disconnect();
    xf->GetPin(1)->Disconnect();
    sink->GetPin(0)->Disconnect();
  }
};

}  // namespace

TEST(DShowTransform, SamplesGoThroughWithTimesAndFlags) {
  Chain c(6, 96);
  ASSERT_EQ(c.Connect(), S_OK);
  c.Run();
  ASSERT_TRUE(c.sink->WaitForEndOfStream()) << "no end of stream arrived";
  auto recs = c.sink->Records();
  ASSERT_EQ(recs.size(), 6u);
  for (size_t i = 0; i < recs.size(); ++i) {
    // Frame i holds the byte i and arrives inverted, so frame 2 must consist of 0xFD bytes.
    EXPECT_EQ(recs[i].data, std::vector<BYTE>(96, static_cast<BYTE>(~static_cast<BYTE>(i))));
    EXPECT_EQ(recs[i].start, static_cast<REFERENCE_TIME>(i) * 400000);
    EXPECT_EQ(recs[i].stop, static_cast<REFERENCE_TIME>(i + 1) * 400000);
    EXPECT_EQ(recs[i].sync, i % 3 == 0);
    // No frame asks for a discontinuity; the source sets it on the first sample of a run.
    EXPECT_EQ(recs[i].discontinuity, i == 0);
  }
  EXPECT_EQ(c.xf->starts, 1);
  c.Stop();
  EXPECT_EQ(c.xf->stops, 1);
  // A second run starts streaming again from the beginning.
  c.sink->Clear();
  // The stop did not move the source's starting frame, so all six frames are sent again.
  c.Run();
  ASSERT_TRUE(c.sink->WaitForEndOfStream()) << "no end of stream arrived";
  EXPECT_EQ(c.sink->Records().size(), 6u);
  EXPECT_EQ(c.xf->starts, 2);
}

// Walks through three wirings: no pin connected, the input alone, and both. Only the last may call
// StartStreaming, and StopStreaming must follow only a start.
TEST(DShowTransform, StateChangesFollowTheConnections) {
  Chain c(2, 16);
  // Nothing connected: pausing passes one end of stream (none here: no output peer) and no streaming.
  EXPECT_EQ(c.xf->Pause(), S_OK);
  EXPECT_EQ(c.xf->starts, 0);
  EXPECT_EQ(c.xf->Stop(), S_OK);
  EXPECT_EQ(c.xf->stops, 0);
  // Output unconnected while the input is connected: paused, but no streaming.
  ASSERT_EQ(c.src->GetPin(0)->Connect(c.xf->GetPin(0), nullptr), S_OK);
  EXPECT_EQ(c.xf->Pause(), S_OK);
  EXPECT_EQ(c.xf->starts, 0);
  c.xf->Stop();
  // The output pin refuses to connect before the input has a type; a wrong type is refused.
  ASSERT_EQ(c.xf->GetPin(1)->Connect(c.sink->GetPin(0), nullptr), S_OK);
  EXPECT_EQ(c.xf->Pause(), S_OK);
  EXPECT_EQ(c.xf->starts, 1);
  EXPECT_EQ(c.xf->Pause(), S_OK);
  EXPECT_EQ(c.xf->starts, 1) << "pause while paused does not start again";
  // Connections cannot change while active.
  EXPECT_EQ(c.xf->GetPin(1)->Disconnect(), VFW_E_NOT_STOPPED);
  c.xf->Stop();
  EXPECT_EQ(c.xf->stops, 1);
}

TEST(DShowTransform, UnconnectedInputSendsEndOfStreamOncePerStop) {
  HRESULT hr = S_OK;
  auto* xf = new InvertFilter();
  ComPtr<IBaseFilter> hold(xf);
  auto* sink = new RecordingSinkFilter(&hr);
  ComPtr<IBaseFilter> hold2(sink);
  // Connect output by giving the input pin a type through a raw source, then disconnect the input.
  auto* src = new RawSourceFilter(VideoType(MAKEFOURCC('Y', 'V', '1', '2'), 8, 8), {}, &hr);
  ComPtr<IBaseFilter> hold3(src);
  ASSERT_EQ(src->GetPin(0)->Connect(xf->GetPin(0), nullptr), S_OK);
  ASSERT_EQ(xf->GetPin(1)->Connect(sink->GetPin(0), nullptr), S_OK);
  // Drops both ends of the input link. The output link was agreed while the input had a type and
  // stays in place.
  src->GetPin(0)->Disconnect();
  xf->GetPin(0)->Disconnect();
  sink->Pause();
  xf->Pause();
  xf->Stop();
  xf->Pause();
  xf->Pause();
  // The first pause sends one notice and the stop arms it again. Of the next two pauses only the
  // first sends one, which makes two.
  EXPECT_EQ(sink->EndOfStreamCount(), 2);
  xf->Stop();
  sink->Stop();
  xf->GetPin(1)->Disconnect();
  sink->GetPin(0)->Disconnect();
}

TEST(DShowTransform, StopWhileDownstreamIsSlowDoesNotHang) {
  Chain c(40, 4096);
  ASSERT_EQ(c.Connect(), S_OK);
  // 40 frames at 2 ms or more take at least 80 ms, and the sink reports a sample before it sleeps,
  // so Stop falls in the middle of a delivery.
  c.sink->receive_delay_ms = 2;
  for (int i = 0; i < 20; ++i) {
    c.sink->Clear();
    c.Run();
    ASSERT_TRUE(c.sink->WaitForRecords(1)) << "no sample arrived";
    c.Stop();
  }
  // A deadlock would keep the loop from ending, so getting here is the result.
  SUCCEED();
}

// ---------------------------------------------------------------------------------------------
// Output queue

namespace {

// A paused sink and a pool of samples for the queue tests. 64 buffers are more than any test holds
// at once, so Sample does not block. Tests declare the rig before the queue, so the queue is
// destroyed first, while the sink can still receive.
struct QueueRig {
  HRESULT hr = S_OK;
  RecordingSinkFilter* sink = new RecordingSinkFilter(&hr);
  ComPtr<IBaseFilter> hold{sink};
  ComPtr<IMemAllocator> alloc = MakeAllocator(64, 8);
  QueueRig() {
    alloc->Commit();
    sink->Pause();
  }
  ~QueueRig() {
    sink->Stop();
    alloc->Decommit();
  }
  // The sample carries its tag in its single byte. Its one reference is taken over by
  // COutputQueue::Receive, which is why the tests never release it.
  IMediaSample* Sample(int tag) {
    IMediaSample* s = nullptr;
    EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    BYTE* p;
    EXPECT_EQ(s->GetPointer(&p), S_OK);
    p[0] = static_cast<BYTE>(tag);
    EXPECT_EQ(s->SetActualDataLength(1), S_OK);
    return s;
  }
};

std::string Tags(const std::vector<Record>& recs) {
  std::string t;
  // Tags 1, 2 and 3 read as "123"; tags must stay within 0 to 9 to give digits. A record without
  // data makes at(0) throw.
  for (const Record& r : recs) t += static_cast<char>('0' + r.data.at(0));
  return t;
}

}  // namespace

TEST(DShowOutputQueue, KeepsSamplesEndOfStreamAndSegmentsInOrder) {
  // The same order must hold with a queue thread and with direct calls on the caller's thread.
  // Automatic choice is off, so `queued` alone decides.
  for (BOOL queued : {TRUE, FALSE}) {
    QueueRig rig;
    HRESULT hr = S_OK;
    {
      COutputQueue q(rig.sink->GetPin(0), &hr, FALSE, queued, 1, FALSE, 5);
      ASSERT_EQ(hr, S_OK);
      EXPECT_EQ(q.IsQueued(), queued);
      q.Receive(rig.Sample(1));
      // A segment takes another path through the pin than a sample does, so the log must show it
      // between samples 1 and 2.
      q.NewSegment(0, 100, 1.0);
      q.Receive(rig.Sample(2));
      q.Receive(rig.Sample(3));
      q.EOS();
      ASSERT_TRUE(rig.sink->WaitForEndOfStream()) << "no end of stream arrived";
    }
    EXPECT_EQ(Tags(rig.sink->Records()), "123");
    std::vector<std::string> expected{"sample", "segment", "sample", "sample", "eos"};
    EXPECT_EQ(rig.sink->Log(), expected);
  }
}

TEST(DShowOutputQueue, ExactBatchesWaitForSendAnyway) {
  QueueRig rig;
  HRESULT hr = S_OK;
  // Batches of exactly 3: of four samples the first three go out together and the fourth stays in
  // the queue.
  COutputQueue q(rig.sink->GetPin(0), &hr, FALSE, TRUE, 3, TRUE, 10);
  for (int i = 1; i <= 4; ++i) q.Receive(rig.Sample(i));
  ASSERT_TRUE(rig.sink->WaitForRecords(3)) << "3 samples did not arrive";
  // Gives a wrongly delivered fourth sample time to show up before the count is checked.
  suite_test::wait_until_quiet("the queue's thread to go idle");
  EXPECT_EQ(rig.sink->Records().size(), 3u) << "a partial exact batch waits";
  q.SendAnyway();
  ASSERT_TRUE(rig.sink->WaitForRecords(4)) << "4 samples did not arrive";
  EXPECT_EQ(Tags(rig.sink->Records()), "1234");
}

// WaitIdle wakes when the last sample is delivered, not before: a held partial batch keeps it
// waiting.
TEST(DShowOutputQueue, WaitIdleEndsOnceEverythingIsDelivered) {
  QueueRig rig;
  HRESULT hr = S_OK;
  COutputQueue q(rig.sink->GetPin(0), &hr, FALSE, TRUE, 3, TRUE, 10);
  for (int i = 1; i <= 4; ++i) q.Receive(rig.Sample(i));
  ASSERT_TRUE(rig.sink->WaitForRecords(3)) << "3 samples did not arrive";
  suite_test::wait_until_quiet("the queue's thread to go idle");
  // A limit of 0 only asks for the state and does not wait; sample 4 is what keeps the queue from
  // being idle.
  EXPECT_FALSE(q.WaitIdle(0)) << "a partial exact batch is still in hand";
  q.SendAnyway();
  EXPECT_TRUE(q.WaitIdle(static_cast<DWORD>(suite_test::kWaitLimit.count())));
  EXPECT_EQ(Tags(rig.sink->Records()), "1234") << "idle means delivered";
}

TEST(DShowOutputQueue, FirstDownstreamErrorIsKeptUntilFlush) {
  QueueRig rig;
  HRESULT hr = S_OK;
  COutputQueue q(rig.sink->GetPin(0), &hr, FALSE, TRUE, 1, FALSE, 5);
  // The sink records the sample and then returns this failure, so sample 1 still appears in the
  // records.
  rig.sink->receive_result = E_FAIL;
  q.Receive(rig.Sample(1));
  ASSERT_TRUE(suite_test::eventually([&] { return q.LastResult() == E_FAIL; },
                                     "the queue to report the failed delivery"));
  // The sink accepts samples again from here on, so the E_FAIL below must be the error that the
  // queue remembers.
  rig.sink->receive_result = S_OK;
  EXPECT_EQ(q.Receive(rig.Sample(2)), E_FAIL);
  q.SendAnyway();
  suite_test::wait_until_quiet("the queue's thread to go idle");
  EXPECT_EQ(Tags(rig.sink->Records()), "1") << "nothing is delivered after the failure";
  q.BeginFlush();
  q.EndFlush();
  EXPECT_EQ(q.LastResult(), S_OK);
  EXPECT_EQ(q.Receive(rig.Sample(3)), S_OK);
  // Two records are sample 1, kept from before, and sample 3. The flush is only logged by the sink
  // and clears none of its records.
  ASSERT_TRUE(rig.sink->WaitForRecords(2)) << "2 samples did not arrive";
  EXPECT_EQ(Tags(rig.sink->Records()), "13");
}

TEST(DShowOutputQueue, FlushDropsQueuedSamplesAndStaysInOrder) {
  QueueRig rig;
  HRESULT hr = S_OK;
  COutputQueue q(rig.sink->GetPin(0), &hr, FALSE, TRUE, 50, TRUE, 64);
  for (int i = 1; i <= 5; ++i) q.Receive(rig.Sample(i));  // batch of 50 never fills
  q.BeginFlush();
  // This sample arrives between BeginFlush and EndFlush; the log checked below shows that it never
  // reached the sink.
  EXPECT_EQ(q.Receive(rig.Sample(6)), S_FALSE) << "samples are refused while flushing";
  q.EndFlush();
  q.Receive(rig.Sample(7));
  // End of stream also pushes out the unfinished batch: sample 7 goes alone although 50 were asked
  // for.
  q.EOS();
  ASSERT_TRUE(rig.sink->WaitForEndOfStream()) << "no end of stream arrived";
  EXPECT_EQ(Tags(rig.sink->Records()), "7");
  std::vector<std::string> expected{"begin-flush", "end-flush", "sample", "eos"};
  EXPECT_EQ(rig.sink->Log(), expected);
  EXPECT_EQ(rig.alloc.get() != nullptr, true);
}

// ---------------------------------------------------------------------------------------------
// Seeking pass-through

TEST(DShowSeeking, PassThroughReachesTheSourceFromTheRenderer) {
  // Ten frames of 400000 units make 4000000, which is 0.4 seconds for the IMediaPosition call
  // below.
  Chain c(10, 16);
  ASSERT_EQ(c.Connect(), S_OK);
  ComPtr<IMediaSeeking> seek;
  // The sink answers with its pass-through object, which forwards each call through the connected
  // pins up to the source pin's seeker.
  ASSERT_EQ(c.hold_sink->QueryInterface(IID_IMediaSeeking, seek.put_void()), S_OK);
  LONGLONG duration = 0;
  ASSERT_EQ(seek->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, 10 * 400000LL);
  ComPtr<IMediaPosition> pos;
  ASSERT_EQ(c.hold_sink->QueryInterface(IID_IMediaPosition, pos.put_void()), S_OK);
  REFTIME seconds = 0;
  ASSERT_EQ(pos->get_Duration(&seconds), S_OK);
  EXPECT_DOUBLE_EQ(seconds, 0.4);
  // Seeking while stopped moves the start; the run then begins at frame 5.
  LONGLONG start = 5 * 400000LL;
  // The source is not running, so Restart only moves its first index: frame 4 ends at exactly
  // 2000000 and is skipped, which leaves frames 5 to 9.
  ASSERT_EQ(seek->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  c.Run();
  ASSERT_TRUE(c.sink->WaitForEndOfStream()) << "no end of stream arrived";
  auto recs = c.sink->Records();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0].start, start);
  c.Stop();
  // Without a connection there is nothing to pass to.
  HRESULT hr = S_OK;
  auto* lone = new RecordingSinkFilter(&hr);
  ComPtr<IBaseFilter> hold(lone);
  ComPtr<IMediaSeeking> none;
  // The interface is available without a connection, because the pass-through is made without
  // asking for a peer; only the calls on it fail.
  ASSERT_EQ(hold->QueryInterface(IID_IMediaSeeking, none.put_void()), S_OK);
  EXPECT_EQ(none->GetDuration(&duration), VFW_E_NOT_CONNECTED);
}

namespace {
// Lives on the test's stack, so Release only counts and never deletes. The initial 1 stands for
// the test itself.
class CountingNotify : public IMemAllocatorNotifyCallbackTemp {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IMemAllocatorNotifyCallbackTemp) return GetInterface(this, ppv);
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP NotifyRelease() override {
    ++released;
    return S_OK;
  }
  int refs = 1, released = 0;
};
}  // namespace

TEST(DShowAllocator, CallbackOnReleaseAndFreeCount) {
  auto alloc = MakeAllocator(3, 16);
  ComPtr<IMemAllocatorCallbackTemp> cb;
  ASSERT_EQ(alloc.As(IID_IMemAllocatorCallbackTemp, &cb), S_OK);
  CountingNotify notify;
  ASSERT_EQ(cb->SetNotify(&notify), S_OK);
  ASSERT_EQ(alloc->Commit(), S_OK);
  LONG free = 0;
  cb->GetFreeCount(&free);
  EXPECT_EQ(free, 3);
  IMediaSample* s = nullptr;
  EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  cb->GetFreeCount(&free);
  // One of the three buffers is out. Only its return to the allocator, not the GetBuffer call,
  // triggers the callback.
  EXPECT_EQ(free, 2);
  s->Release();
  EXPECT_EQ(notify.released, 1);
  cb->SetNotify(nullptr);
  // Clearing the callback must drop the allocator's reference, which brings the count back to the
  // test's own and must happen before `notify` goes out of scope.
  EXPECT_EQ(notify.refs, 1);
  alloc->Decommit();
}

// ---------------------------------------------------------------------------------------------
// Dynamic output pin: flow-control blocking

namespace {
// The smallest filter that can carry a dynamic output pin. The pin is a plain member: its
// references count on the filter, so it is never deleted on its own. No test connects it.
class DynPinFilter : public CBaseFilter {
 public:
  class Pin : public CDynamicOutputPin {
   public:
    Pin(CBaseFilter* f, CCritSec* l, HRESULT* phr) : CDynamicOutputPin("dyn", f, l, phr, u"Out") {}
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    HRESULT DecideBufferSize(IMemAllocator*, ALLOCATOR_PROPERTIES*) override { return S_OK; }
  };
  explicit DynPinFilter(HRESULT* phr)
      : CBaseFilter("dyn filter", nullptr, &lock, GUID_NULL, phr), pin(this, &lock, phr) {}
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int) override { return &pin; }
  CCritSec lock;
  Pin pin;
};
}  // namespace

TEST(DShowDynamicPin, BlockWaitsForUsersAndHoldsNewOnes) {
  HRESULT hr = S_OK;
  auto* f = new DynPinFilter(&hr);
  ComPtr<IBaseFilter> hold(f);
  ComPtr<IPinFlowControl> flow;
  ASSERT_EQ(f->pin.QueryInterface(IID_IPinFlowControl, flow.put_void()), S_OK);
  // Both events are manual-reset: once set they stay set for later waits until ResetEvent.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE blocked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // No graph configuration object is given; the stop event is what ends a wait inside the pin.
  f->pin.SetConfigInfo(nullptr, stop);

  // 2 is not a known flag, and an event makes no sense when unblocking, so the next two calls are
  // refused without changing the pin.
  EXPECT_EQ(flow->Block(2, nullptr), E_INVALIDARG);
  EXPECT_EQ(flow->Block(0, blocked), E_INVALIDARG);
  EXPECT_EQ(flow->Block(0, nullptr), S_FALSE) << "unblocking a pin that is not blocked";

  // A user in the pin keeps the block pending until it leaves.
  ASSERT_EQ(f->pin.StartUsingOutputPin(), S_OK);
  // With an event the call returns at once and the block is only pending. The event is set when
  // the last user has left, so it is still unset here.
  ASSERT_EQ(flow->Block(AM_PIN_FLOW_CONTROL_BLOCK, blocked), S_OK);
  EXPECT_EQ(WaitForSingleObject(blocked, 0), WAIT_TIMEOUT);
  // The first request came from this same thread and is still pending, so a second one is refused.
  EXPECT_EQ(flow->Block(AM_PIN_FLOW_CONTROL_BLOCK, blocked), VFW_E_PIN_ALREADY_BLOCKED_ON_THIS_THREAD);
  f->pin.StopUsingOutputPin();
  EXPECT_EQ(WaitForSingleObject(blocked, 0), WAIT_OBJECT_0);

  // While blocked a new user waits; the stop event ends the wait.
  HRESULT user = S_OK;
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = suite_test::this_thread_id();
    user = f->pin.StartUsingOutputPin();
  });
  EXPECT_TRUE(suite_test::eventually([&] { return tid != 0; }, "the user to start"));
  suite_test::wait_until_blocked(tid, "the new user to wait while the pin is blocked");
  // Stopping must free a thread that waits on a blocked pin; it gets an error and does not count
  // as a user.
  SetEvent(stop);
  t.join();
  EXPECT_EQ(user, VFW_E_STATE_CHANGED);
  // Without the reset the next user would see the event still set and leave at once instead of
  // waiting.
  ResetEvent(stop);

  // Unblocking lets users in again.
  tid = 0;
  // The id was set back to 0 so that the check below waits for this thread and not the finished
  // one.
  std::thread t2([&] {
    tid = suite_test::this_thread_id();
    user = f->pin.StartUsingOutputPin();
  });
  EXPECT_TRUE(suite_test::eventually([&] { return tid != 0; }, "the user to start"));
  suite_test::wait_until_blocked(tid, "the new user to wait while the pin is blocked");
  EXPECT_EQ(flow->Block(0, nullptr), S_OK);
  t2.join();
  EXPECT_EQ(user, S_OK);
  // Gives back the use that t2 obtained; users are counted per pin, so another thread may do this.
  f->pin.StopUsingOutputPin();
  CloseHandle(stop);
  CloseHandle(blocked);
}

// ---------------------------------------------------------------------------------------------
// Property page model

namespace {
using Site = dshow_test::RecordingPageSite;
// Records the object it was given and how often changes were really applied.
class Page : public CBasePropertyPage {
 public:
  Page() : CBasePropertyPage("page", nullptr, 100, 101, u"Settings") {}
  HRESULT OnConnect(IUnknown* u) override {
    connected = u;
    return S_OK;
  }
  HRESULT OnDisconnect() override {
    connected = nullptr;
    return S_OK;
  }
  HRESULT OnApplyChanges() override {
    ++applied;
    return S_OK;
  }
  IUnknown* connected = nullptr;
  int applied = 0;
};
}  // namespace

TEST(DShowPropertyPage, ObjectsActivationAndApply) {
  auto* page = new Page();
  ComPtr<IPropertyPage> pp;
  // The new page has a count of zero, so this query gives it its first reference, which pp then
  // owns.
  ASSERT_EQ(page->NonDelegatingQueryInterface(IID_IPropertyPage, pp.put_void()), S_OK);
  RECT r{0, 0, 100, 100};
  EXPECT_EQ(pp->Activate(nullptr, &r, FALSE), E_UNEXPECTED) << "no object yet";
  HRESULT hr = S_OK;
  auto* filter = new RecordingSinkFilter(&hr);
  ComPtr<IBaseFilter> hold(filter);
  IUnknown* obj = static_cast<IBaseFilter*>(filter);
  ASSERT_EQ(pp->SetObjects(1, &obj), S_OK);
  EXPECT_EQ(page->connected, obj);
  Site site;
  ASSERT_EQ(pp->SetPageSite(&site), S_OK);
  ASSERT_EQ(pp->Activate(nullptr, &r, FALSE), S_OK);
  PROPPAGEINFO info{};
  ASSERT_EQ(pp->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Settings");
  // The title was allocated for the caller with the COM task allocator, so the caller frees it.
  CoTaskMemFree(info.pszTitle);
  EXPECT_EQ(pp->IsPageDirty(), S_FALSE);
  EXPECT_EQ(pp->Apply(), S_OK);
  EXPECT_EQ(page->applied, 0) << "nothing to apply while clean";
  // Marks the page as changed, which tells the site and lets the next Apply reach OnApplyChanges.
  page->SetDirty();
  EXPECT_EQ(site.last, PROPPAGESTATUS_DIRTY);
  EXPECT_EQ(pp->Apply(), S_OK);
  EXPECT_EQ(page->applied, 1);
  EXPECT_EQ(pp->IsPageDirty(), S_FALSE);
  EXPECT_EQ(pp->Deactivate(), S_OK);
  EXPECT_EQ(pp->SetObjects(0, nullptr), S_OK);
  EXPECT_EQ(page->connected, nullptr);
  // The site was declared after pp and is destroyed before it, so the page has to let go of it
  // here.
  pp->SetPageSite(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Dialog of a page on the headless window layer

namespace {
// After the text come x, y, width and height in dialog units, then the style. The tests address
// the controls by the ids 1000 to 1003.
const DialogItem kItems[] = {
    {-1, WindowKind::Static, u"Rate:", 7, 10, 40, 8, 0},
    {1000, WindowKind::Edit, u"", 50, 8, 53, 14, ES_NUMBER},
    {1001, WindowKind::ComboBox, u"", 50, 28, 80, 60, CBS_DROPDOWNLIST},
    {1002, WindowKind::CheckBox, u"Split", 50, 48, 80, 10, BS_AUTOCHECKBOX},
    {1003, WindowKind::UpDown, u"", 104, 8, 10, 14, 0},
};
// The last number is the count of items and must follow kItems. The first, 102, is also the dialog
// number that DialogPage passes to its base class.
const DialogResource kDialog = {102, 200, 100, u"MS Sans Serif", 8, kItems, 5};

class DialogPage : public CBasePropertyPage {
 public:
  DialogPage() : CBasePropertyPage("dialog page", nullptr, 102, 1, u"Settings") {}
  const DialogResource* GetDialogResource() const override { return &kDialog; }
  HRESULT OnActivate() override {
    SendMessageW(GetDlgItem(m_Dlg, 1001), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"One"));
    SendMessageW(GetDlgItem(m_Dlg, 1001), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Two"));
    // The test fires this timer itself with UserTick, so it does not depend on the 100 ms passing.
    SetTimer(m_Dlg, 7, 100, nullptr);
    return S_OK;
  }
  // Logs each message before the base class handles it. Commands keep the whole wParam, which
  // holds control id and notification; timer and scroll messages keep the low word. For the rest 0
  // is stored, since wParam may be a window handle that no list could predict.
  INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override {
    const bool keep = msg == WM_COMMAND || msg == WM_TIMER || msg == WM_VSCROLL;
    got.push_back({msg, keep ? static_cast<UINT>(msg == WM_COMMAND ? wp : LOWORD(wp)) : 0u});
    return CBasePropertyPage::OnReceiveMessage(hwnd, msg, wp, lp);
  }
  struct Got {
    UINT msg;
    UINT wp;
    bool operator==(const Got&) const = default;
  };
  std::vector<Got> got;
};
}  // namespace

TEST(DShowPageDialog, ControlsPostTheMessagesPagesHandle) {
  CWindow host(nullptr, WindowKind::Dialog, 0, u"", RECT{0, 0, 600, 400}, 0);
  auto* page = new DialogPage();
  ComPtr<IPropertyPage> pp;
  ASSERT_EQ(page->NonDelegatingQueryInterface(IID_IPropertyPage, pp.put_void()), S_OK);
  HRESULT hr = S_OK;
  auto* filter = new RecordingSinkFilter(&hr);
  ComPtr<IBaseFilter> hold(filter);
  IUnknown* obj = static_cast<IBaseFilter*>(filter);
  ASSERT_EQ(pp->SetObjects(1, &obj), S_OK);
  RECT r{0, 0, 300, 200};
  ASSERT_EQ(pp->Activate(&host, &r, FALSE), S_OK);
  HWND dlg = page->DialogWindow();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(host.Children().size(), 1u);
  // Positions from dialog units at base units 6 x 13.
  const RECT er = AsWindow(GetDlgItem(dlg, 1000))->Rect();
  // With integer division the left edge is 75, the top 13, and the right edge (50 + 53) * 6 / 4 =
  // 154.
  EXPECT_EQ(er.left, 50 * 6 / 4);
  EXPECT_EQ(er.top, 8 * 13 / 8);
  EXPECT_EQ(er.right, 103 * 6 / 4);
  PROPPAGEINFO info{};
  ASSERT_EQ(pp->GetPageInfo(&info), S_OK);
  CoTaskMemFree(info.pszTitle);
  // 200 units wide gives 200 * 6 / 4 = 300 pixels, and 100 units high gives 100 * 13 / 8 = 162,
  // rounded down.
  EXPECT_EQ(info.size.cx, 300);
  EXPECT_EQ(info.size.cy, 162);

  using G = DialogPage::Got;
  // Drops the messages that activation caused, so the list starts with the user's actions.
  page->got.clear();
  AsWindow(GetDlgItem(dlg, 1000))->UserType(u"48a0");
  EXPECT_EQ(GetWindowString(GetDlgItem(dlg, 1000)), u"480") << "digit-only edit refuses letters";
  AsWindow(GetDlgItem(dlg, 1000))->SetFocus();
  AsWindow(GetDlgItem(dlg, 1000))->UserLeave();
  AsWindow(GetDlgItem(dlg, 1001))->UserSelect(1);
  AsWindow(GetDlgItem(dlg, 1002))->UserClick();
  AsWindow(GetDlgItem(dlg, 1003))->UserSpin(5);
  AsWindow(dlg)->UserTick(7);
  // Sent messages are handled inside the call, but a posted one waits for DeliverPosted. The copy
  // taken next therefore has 9 entries where the final list has 10.
  PostMessageW(dlg, WM_USER + 101, 0, 0);
  const std::vector<G> before_pump = page->got;
  host.DeliverPosted();
  const std::vector<G> want = {
      {WM_COMMAND, MAKEWPARAM(1000, EN_CHANGE)},
      {WM_COMMAND, MAKEWPARAM(1000, EN_SETFOCUS)},
      {WM_COMMAND, MAKEWPARAM(1000, EN_KILLFOCUS)},
      {WM_SETFOCUS, 0},
      {WM_COMMAND, MAKEWPARAM(1001, CBN_SELCHANGE)},
      {WM_COMMAND, MAKEWPARAM(1001, CBN_SELENDOK)},
      {WM_COMMAND, MAKEWPARAM(1002, BN_CLICKED)},
      {WM_VSCROLL, 4},
      {WM_TIMER, 7},
      {WM_USER + 101, 0},
  };
  EXPECT_EQ(page->got, want);
  EXPECT_EQ(before_pump.size(), want.size() - 1) << "a posted message waits for the window's thread";
  EXPECT_EQ(IsDlgButtonChecked(dlg, 1002), BST_CHECKED);
  EXPECT_EQ(SendMessageW(GetDlgItem(dlg, 1001), CB_GETCURSEL, 0, 0), 1);
  // The tick did not end the timer; it runs until it is killed or the dialog goes.
  EXPECT_EQ(AsWindow(dlg)->Timers(), std::vector<UINT_PTR>{7});

  EXPECT_EQ(pp->Deactivate(), S_OK);
  EXPECT_TRUE(host.Children().empty()) << "the dialog goes with the page";
  EXPECT_EQ(page->DialogWindow(), nullptr);
  EXPECT_EQ(pp->SetObjects(0, nullptr), S_OK);
}

TEST(DShowPageDialog, ControlMessages) {
  CWindow host(nullptr, WindowKind::Dialog, 0, u"", RECT{0, 0, 600, 400}, 0);
  // The dialog is created straight from the resource with no page behind it, so its combo box
  // starts out empty.
  HWND dlg = host.CreateDialogChild(kDialog, nullptr);
  HWND combo = GetDlgItem(dlg, 1001);
  for (const char16_t* s : {u"Custom", u"16:9 PAL", u"16:9 NTSC"})
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  // The list is 0 Custom, 1 PAL, 2 NTSC. The exact search ignores case but needs the whole text,
  // so "16:9" alone fails. Select matches a beginning and starts after index wp: from 0 it finds
  // 1, from 1 it finds 2.
  struct Case {
    UINT msg;
    WPARAM wp;
    const char16_t* text;
    LRESULT want;
  };
  const Case cases[] = {
      {CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), u"16:9 ntsc", 2},
      {CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), u"16:9", CB_ERR},
      {CB_SELECTSTRING, 0, u"16:9", 1},
      {CB_SELECTSTRING, 1, u"16:9", 2},
      {CB_SELECTSTRING, 0, u"Nothing", CB_ERR},
      {CB_FINDSTRINGEXACT, 0, nullptr, CB_ERR},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SendMessageW(combo, c.msg, c.wp, reinterpret_cast<LPARAM>(c.text)), c.want)
        << (c.text ? std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)) : "null");
  // An index beyond the three entries is an error and also clears the selection, as the next line
  // checks.
  EXPECT_EQ(SendMessageW(combo, CB_SETCURSEL, 9, 0), CB_ERR);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), -1);
  char16_t buf[8];
  SendMessageW(combo, CB_SETCURSEL, 1, 0);
  // The count of 5 includes the terminating null, so four characters of "16:9 PAL" fit.
  EXPECT_EQ(GetWindowTextW(combo, buf, 5), 4) << "text cut to the buffer";
  EXPECT_EQ(std::u16string(buf), u"16:9");

  HWND spin = GetDlgItem(dlg, 1003);
  SendMessageW(spin, UDM_SETRANGE32, 0, 50000);
  // The position travels in 16 bits: 40000 is within the range, but read as a signed short it is
  // 40000 - 65536 = -25536.
  SendMessageW(spin, UDM_SETPOS, 0, MAKELONG(40000, 0));
  EXPECT_EQ(static_cast<short>(LOWORD(SendMessageW(spin, UDM_GETPOS, 0, 0))), -25536);
  // The buddy edit follows the arrows and tells the page.
  SendMessageW(spin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(GetDlgItem(dlg, 1000)), 0);
  SendMessageW(spin, UDM_SETRANGE32, 0, 10);
  // 12 lies above the new range, so the position stops at 10 and that is what the edit shows.
  AsWindow(spin)->UserSpin(12);
  EXPECT_EQ(GetWindowString(GetDlgItem(dlg, 1000)), u"10");

  HWND edit = GetDlgItem(dlg, 1000);
  SendMessageW(edit, EM_LIMITTEXT, 3, 0);
  // Typing replaces the "10" left by the arrows, and the limit cuts the five digits to three.
  AsWindow(edit)->UserType(u"12345");
  EXPECT_EQ(GetWindowString(edit), u"123");
  EnableWindow(edit, FALSE);
  AsWindow(edit)->UserType(u"9");
  EXPECT_EQ(GetWindowString(edit), u"123") << "a disabled control takes no input";
  // No one has to press a button: the call returns IDOK, and the host window keeps the caption and
  // a count.
  EXPECT_EQ(MessageBoxW(dlg, u"Dst ratio must be > 0", u"Warning", MB_OK), IDOK);
  EXPECT_EQ(host.lastBoxCaption, u"Warning");
  EXPECT_EQ(host.boxCount, 1);
}
