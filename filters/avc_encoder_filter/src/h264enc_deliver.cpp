// The deliver side of the AVC encoder filter: output samples and the time queue.
#include "h264enc_internal.h"

#include <h264_api.h>
#include <h264_session.h>
#include <win32/module.h>
#include <win32/registry.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "engine_callbacks.h"

using namespace h264enc;

namespace {

constexpr int kTimeQueueSize = 350;

}  // namespace

// ---- deliver buffer side ----

HRESULT CH264EncFilter::Deliver(uint8_t*, int32_t length, const FrameInfo* fi,
                                const picture_stats_info* stats, const void* unit_record) {
  if (!held_sample || length <= 0) return S_OK;
  const uint32_t flags = fi ? fi->flags : 0;
  if (stats) params.picture_stats = *stats;
  const ComPtr<IMediaSample> s = std::move(held_sample);
  HRESULT hr = S_OK;
  if (params.timestamp_passthrough_mode == 1) {
    int64_t a = 0, b = 0;
    TakeTimes(&a, &b);
    REFERENCE_TIME ra = a, rb = b;
    hr = s->SetTime(&ra, &rb);
  } else if (stamp_times && fi) {
    REFERENCE_TIME ra = fi->start, rb = fi->stop;
    if ((flags & FRAME_FLAG_START_VALID) && (flags & FRAME_FLAG_STOP_VALID))
      hr = s->SetTime(&ra, &rb);
    else if (flags & FRAME_FLAG_START_VALID)
      hr = s->SetTime(&ra, nullptr);
    else
      hr = s->SetTime(nullptr, nullptr);
  } else {
    hr = s->SetTime(nullptr, nullptr);
  }
  stamp_times ^= params.h264.interlace_mode;
  if (SUCCEEDED(hr)) hr = s->SetSyncPoint((flags & FRAME_FLAG_SYNC) ? TRUE : FALSE);
  if (SUCCEEDED(hr)) hr = s->SetPreroll((flags & FRAME_FLAG_PREROLL) ? TRUE : FALSE);
  if (SUCCEEDED(hr)) hr = s->SetDiscontinuity(FALSE);
  if (SUCCEEDED(hr)) hr = s->SetActualDataLength(length);
  if (FAILED(hr)) {
    // A sample that cannot carry this picture is never delivered; the next Receive stops the
    // stream with the failure.
    if (SUCCEEDED(stream_error)) stream_error = hr;
    return S_OK;
  }
  if (unit_record) {
    if (auto s2 = com::Query<IMediaSample2>(s.get(), IID_IMediaSample2)) {
      AM_SAMPLE2_PROPERTIES props{};
      if (SUCCEEDED(s2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)))) {
        int16_t type = 0;
        std::memcpy(&type, static_cast<const uint8_t*>(unit_record) + 4, sizeof(type));
        props.dwTypeSpecificFlags &= ~0x30u;
        if (type == 2)
          props.dwTypeSpecificFlags |= 0x10;
        else if (type == 3)
          props.dwTypeSpecificFlags |= 0x20;
        s2->SetProperties(sizeof(props), reinterpret_cast<const BYTE*>(&props));
      }
    }
  }
  // A downstream failure is kept so that the next Receive stops the stream with it.
  const HRESULT delivered = m_pOutput->Deliver(s.get());
  if (FAILED(delivered) && SUCCEEDED(stream_error)) stream_error = delivered;
  return S_OK;
}

// ---- time queue ----

void CH264EncFilter::ResetTimeQueue() {
  CAutoLock l(&time_lock);
  if (!time_queue) time_queue = new (std::nothrow) TimeEntry[kTimeQueueSize];
  if (time_queue)
    for (int i = 0; i < kTimeQueueSize; ++i) time_queue[i] = {0, 0, 0};
  last_queued_stop = last_taken_stop = 0;
}

void CH264EncFilter::PutTimes(const int64_t* start, const int64_t* stop) {
  CAutoLock l(&time_lock);
  if (!time_queue) return;
  TimeEntry* e = nullptr;
  for (int i = 0; i < kTimeQueueSize && !e; ++i)
    if (!time_queue[i].used) e = &time_queue[i];
  if (!e) return;
  int64_t s = start ? *start : 0, t = stop ? *stop : 0;
  if (start && stop && s > t) std::swap(s, t);
  e->used = 1;
  e->start = start ? std::max(s, last_queued_stop) : last_queued_stop;
  e->stop = stop && t > e->start ? t : e->start + 1;
  last_queued_stop = e->stop;
}

void CH264EncFilter::TakeTimes(int64_t* start, int64_t* stop) {
  CAutoLock l(&time_lock);
  TimeEntry* best = nullptr;
  if (time_queue)
    for (int i = 0; i < kTimeQueueSize; ++i)
      if (time_queue[i].used && (!best || time_queue[i].start < best->start)) best = &time_queue[i];
  if (best) {
    *start = best->start;
    *stop = best->stop;
    best->used = 0;
  } else {
    *start = last_taken_stop;
    *stop = *start + 1;
  }
  last_taken_stop = *stop;
}
