// Pins of the AVC encoder filter: the ranking video input, the queued output and the Line 21
// closed-caption input.
#include <cstring>
#include <new>

#include "h264enc_filter.h"

// ---- video input ----

CH264EncInputPin::CH264EncInputPin(const char* name, CH264EncFilter* filter, HRESULT* phr, LPCWSTR pin_name)
    : CTransformInputPin(name, filter, phr, pin_name) {}

// Scores what the other pin offers before the base class negotiates. CheckInputType then refuses a
// type that scores below best_score, so the order in which the types are offered does not decide
// the outcome.
HRESULT CH264EncInputPin::CheckConnect(IPin* pPin) {
  best_score = 0;
  // 7 is the best score there is: no need to look further.
  ForEachOfferedType(pPin, [this](const CMediaType& mt) {
    if (CH264EncFilter::GetInputFourCC(&mt)) {
      const int s = CH264EncFilter::ScoreMediaType(&mt, pin_bit_depth, pin_chroma_format);
      if (s > best_score) best_score = s;
    }
    return best_score != 7;
  });
  return CTransformInputPin::CheckConnect(pPin);
}

HRESULT CH264EncInputPin::CompleteConnect(IPin* pReceivePin) {
  // The ranking holds only while connecting. With 0 here, later type checks pass the comparison,
  // because no score is below 0.
  best_score = 0;
  return CTransformInputPin::CompleteConnect(pReceivePin);
}

// ---- output ----

HRESULT CH264EncOutputPin::Deliver(IMediaSample* pSample) {
  // Success codes other than S_OK are folded into S_OK, while failures go back unchanged.
  const HRESULT hr = CQueuedOutputPin::Deliver(pSample);
  // A downstream failure (a full disk at the writer) stops the encoding.
  return FAILED(hr) ? hr : S_OK;
}

// ---- closed captions ----

namespace {
constexpr uint8_t kCaptionHeader[10] = {0xB5, 0x00, 0x31, 0x47, 0x41, 0x39, 0x34, 0x03, 0xC0, 0xFF};
}

CH264EncCCInputPin::CH264EncCCInputPin(const char* name, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                                       LPCWSTR pin_name)
    : CBaseInputPin(name, filter, lock, phr, pin_name), caption_lock(lock) {
  // A failed allocation leaves ring null. Receive then ignores captions, and TakeCaptionBlock
  // reports E_OUTOFMEMORY.
  ring = new (std::nothrow) uint8_t[kSlots * kSlotSize];
  current_slot = 0;
  if (ring)
    for (int k = 0; k < kSlots; ++k)
      std::memcpy(ring + k * kSlotSize, kCaptionHeader, sizeof(kCaptionHeader));
  for (int k = 0; k < kSlots; ++k) {
    // Writing starts right after the 10 header bytes, which stay in the slot for good; only byte 8
    // is rewritten per block.
    fill_pos[k] = 10;
    pair_count[k] = 0;
  }
}

CH264EncCCInputPin::~CH264EncCCInputPin() {
  CAutoLock l(caption_lock);
  delete[] ring;
  ring = nullptr;
}

HRESULT CH264EncCCInputPin::CheckMediaType(const CMediaType* mt) {
  if (mt && *mt->Type() == MEDIATYPE_AUXLine21Data && *mt->Subtype() == MEDIASUBTYPE_Line21_BytePair)
    return S_OK;
  return S_FALSE;
}

STDMETHODIMP CH264EncCCInputPin::Receive(IMediaSample* pSample) {
  CAutoLock l(caption_lock);
  if (!ring || !pSample) return S_OK;
  BYTE* data = nullptr;
  if (FAILED(pSample->GetPointer(&data)) || !data) return S_OK;
  const LONG len = pSample->GetActualDataLength();
  uint8_t* slot = ring + current_slot * kSlotSize;
  // Whole pairs only: a trailing single byte has no partner and is dropped.
  for (LONG i = 0; i + 1 < len && pair_count[current_slot] < kMaxPairs; i += 2) {
    // Each pair takes three bytes, so fill_pos is always 10 + 3 * pair_count while the slot is
    // being filled. Pairs beyond kMaxPairs are dropped.
    uint8_t* p = slot + fill_pos[current_slot];
    p[0] = 0xFC;
    p[1] = data[i];
    p[2] = data[i + 1];
    fill_pos[current_slot] += 3;
    pair_count[current_slot] += 1;
  }
  return S_OK;
}

HRESULT CH264EncCCInputPin::TakeCaptionBlock(const CaptionBlockDesc** desc) {
  CAutoLock l(caption_lock);
  if (!desc) return E_POINTER;
  *desc = nullptr;
  if (!ring) return E_OUTOFMEMORY;
  if (pair_count[current_slot] == 0) return S_FALSE;
  uint8_t* slot = ring + current_slot * kSlotSize;
  // Closes the block. With two pairs, byte 8 becomes 0xC2, the 0xFF end byte goes to offset 16 and
  // the length is 17.
  slot[8] = static_cast<uint8_t>(0xC0 | pair_count[current_slot]);
  slot[fill_pos[current_slot]++] = 0xFF;
  block_desc[current_slot] = {1, static_cast<intptr_t>(fill_pos[current_slot]), slot, 0, 0};
  *desc = &block_desc[current_slot];
  // Moving on leaves the block just handed out untouched until the ring comes round to its slot
  // again. The caller gets a pointer into the ring and must not free it.
  current_slot = (current_slot + 1) % kSlots;
  fill_pos[current_slot] = 10;
  pair_count[current_slot] = 0;
  return S_OK;
}
