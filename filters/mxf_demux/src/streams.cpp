/*
 * Turns a seek time into the byte the reader goes on from and the key frame each stream starts at.
 * A stream builds its index table from the track's raw entries, and SetPosition walks that table
 * back from the target time; without a table it estimates by proportion. The collector runs this
 * over its streams: SetPositions must come first, since ChooseAndApply compares the byte positions
 * it leaves and ApplyPositions moves each table's cursor to the key entry it recorded. The
 * collector holds plain pointers and deletes no stream.
 */
#include "streams.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "mxf_splitter.h"

namespace veltrane {
namespace mxfsplitter {

// ---------------------------------------------------------------------------------------------
// CSamplesTable

void CSamplesTable::Insert(const SampleEntry& e) {
  // Entries come in position order: appended; any other is put in its place.
  if (entries_.empty() || entries_.back().position < e.position) {
    entries_.push_back(e);
    return;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), e.position,
                             [](const SampleEntry& x, int64_t p) { return x.position < p; });
  if (it != entries_.end() && it->position == e.position) return;
  const size_t at = static_cast<size_t>(it - entries_.begin());
  entries_.insert(it, e);
  if (cursor_ != kEnd && at <= cursor_) ++cursor_;  // the cursor stays on its entry
}

void CSamplesTable::Clear() {
  entries_.clear();
  cursor_ = kEnd;
}

const SampleEntry* CSamplesTable::Current() const {
  return cursor_ < entries_.size() ? &entries_[cursor_] : nullptr;
}

// Running off the end parks the cursor at kEnd, so this and later calls return null until another
// method moves it back onto an entry.
const SampleEntry* CSamplesTable::Next() {
  if (cursor_ >= entries_.size()) return nullptr;
  if (++cursor_ >= entries_.size()) cursor_ = kEnd;
  return Current();
}

// Searches by the entry's own number, as the array is ordered by file position and a dropped
// duplicate shifts later slots. An unknown number leaves the cursor alone.
void CSamplesTable::PositionAt(int index) {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].index == index) {
      cursor_ = i;
      return;
    }
}

// Searches linearly, because reordered pictures make start times run out of step with file order.
// The interval is half open, so a time on a frame boundary belongs to the later frame; a miss
// returns null and keeps the cursor.
const SampleEntry* CSamplesTable::FindContaining(double t) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const SampleEntry& e = entries_[i];
    if (e.start + e.time_offset <= t && t < e.end + e.time_offset) {
      cursor_ = i;
      return &e;
    }
  }
  return nullptr;
}

bool CSamplesTable::StepBack() {
  if (entries_.empty() || cursor_ == 0) return false;
  cursor_ = cursor_ >= entries_.size() ? entries_.size() - 1 : cursor_ - 1;
  return true;
}

void CSamplesTable::First() { cursor_ = entries_.empty() ? kEnd : 0; }

// ---------------------------------------------------------------------------------------------
// CStreamInfoBase

CStreamInfoBase::CStreamInfoBase(uint32_t track, bool is_picture) : track_index(track), picture(is_picture) {}

CStreamInfoBase::~CStreamInfoBase() = default;

void CStreamInfoBase::ClearIndex() {
  if (index) index->Clear();
}

HRESULT CStreamInfoBase::BuildIndexTable(const MxfTrackInfo& track) {
  const MxfTrackFormat& f = track.format;
  const uint32_t n = f.index_entry_count, size = f.index_entry_size;
  // Eleven bytes are the least an entry needs: two offsets, a byte not read here and eight of
  // position. Without usable entries the call still succeeds and any earlier table stays.
  if (n == 0 || !f.index_entries || size < 11) return S_OK;
  auto table = std::unique_ptr<CSamplesTable>(new (std::nothrow) CSamplesTable);
  std::vector<int> delta;
  try {
    delta.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (!table) return E_OUTOFMEMORY;
  try {
    table->Reserve(n);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const uint8_t* e = f.index_entries;
  for (uint32_t i = 0; i < n; ++i) {
    const int t = static_cast<int8_t>(e[static_cast<size_t>(i) * size]);
    // Entry i says how far away the unit shown at i is stored, so the shift belongs to the target
    // entry. With t = 2 at i = 1, entry 3 gets -2 and starts at frame 3 - 2 = 1. Targets outside
    // the table are skipped.
    const int64_t target = static_cast<int64_t>(i) + t;
    if (target >= 0 && target < n) delta[static_cast<size_t>(target)] = -t;
  }
  const double frame = static_cast<double>(unit_duration) / UNITS;
  double a = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = e + static_cast<size_t>(i) * size;
    SampleEntry s;
    s.index = static_cast<int>(i);
    s.key_offset = static_cast<int8_t>(p[1]);
    int64_t pos = 0;
    for (int k = 0; k < 8; ++k) pos = pos << 8 | p[3 + k];
    s.position = pos;
    s.duration = frame;
    s.start = a + frame * delta[i];
    s.end = s.start + frame;
    table->Insert(s);
    a += frame;
  }
  table->First();
  // Swapped in only when complete, so a failed allocation above leaves the old index in use.
  index = std::move(table);
  return S_OK;
}

HRESULT CStreamInfoBase::SetPosition(const CSeekPosition& pos) {
  if (!index || index->Empty()) {
    // Proportional: the start's share of the duration (not of the stop, which may be anything).
    if (pos.start <= 0 || duration <= 0)
      seek_byte_position = 0;
    else
      seek_byte_position = static_cast<int64_t>(static_cast<double>(byte_length) *
                                                std::min(1.0, static_cast<double>(pos.start) / duration));
    return S_OK;
  }
  const double t = static_cast<double>(pos.start) / UNITS;
  // A time no entry covers still returns S_OK, with the byte position and key entry of the
  // previous seek unchanged.
  if (!index->FindContaining(t)) return S_OK;
  // Back to a key frame shown no later than the target; the first entry when there is none.
  for (;;) {
    const SampleEntry* e = index->Current();
    // The start is tested too because a key picture stored ahead of the target may be shown after
    // it; the small margin absorbs rounding in the summed frame times.
    if (e->key_offset == 0 && e->start <= t + 1e-9) break;
    if (!index->StepBack()) break;
  }
  const SampleEntry* k = index->Current();
  seek_byte_position = k->position;
  key_entry = k->index;
  key_time_offset = std::llround(k->start * UNITS);
  // The first stored picture may carry a reordering shift, which would otherwise make the offset
  // nonzero at the very start.
  if (picture && k->index == 0) key_time_offset = 0;
  return S_OK;
}

int64_t CStreamInfoBase::Reposition() {
  reposition_pending = true;
  // An external stream's positions are in its own file: the opened file is read from its start.
  return external ? 0 : seek_byte_position;
}

// ---------------------------------------------------------------------------------------------
// CStreamInfoCollector

void CStreamInfoCollector::Add(CStreamInfoBase* s) {
  s->ordinal = static_cast<int>(list_.size());
  if (s->external) external_streams = true;
  list_.push_back(s);
}

void CStreamInfoCollector::Remove(CStreamInfoBase* s) {
  for (auto it = list_.begin(); it != list_.end(); ++it)
    if (*it == s) {
      list_.erase(it);
      return;
    }
}

void CStreamInfoCollector::Clear() {
  list_.clear();
  external_streams = false;
}

CStreamInfoBase* CStreamInfoCollector::ByTrack(uint32_t track) const {
  for (CStreamInfoBase* s : list_)
    if (s->track_index == track) return s;
  return nullptr;
}

CStreamInfoBase* CStreamInfoCollector::ByOrdinal(int ordinal) const {
  for (CStreamInfoBase* s : list_)
    if (s->ordinal == ordinal) return s;
  return nullptr;
}

CStreamInfoBase* CStreamInfoCollector::ByPin(const CSplitterOutputPin* pin) const {
  for (CStreamInfoBase* s : list_)
    if (s->output == pin) return s;
  return nullptr;
}

void CStreamInfoCollector::ResetAll() {
  for (CStreamInfoBase* s : list_) {
    s->Prepare();
    s->reposition_pending = false;
    duration = s->duration;
    unit_duration = s->unit_duration;
  }
}

void CStreamInfoCollector::SetByteLengths(int64_t length) {
  for (CStreamInfoBase* s : list_) s->byte_length = length;
}

void CStreamInfoCollector::ResetStates() {
  for (CStreamInfoBase* s : list_) s->Reset();
}

// Once an external stream exists, the file's own streams take part even unconnected, since one of
// them leads the move; an external one still needs a connected pin.
bool CStreamInfoCollector::TakesPart(const CStreamInfoBase* s) const {
  const bool connected = s->output && s->output->IsConnected();
  if (!external_streams) return connected;
  return !(s->external && !connected);
}

bool CStreamInfoCollector::AnyTakesPart() const {
  for (const CStreamInfoBase* s : list_)
    if (TakesPart(s)) return true;
  return false;
}

HRESULT CStreamInfoCollector::SetPositions(const CSeekPosition& pos) {
  for (CStreamInfoBase* s : list_) {
    if (!TakesPart(s)) continue;
    HRESULT hr = s->SetPosition(pos);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

bool CStreamInfoCollector::ChooseAndApply(int64_t* read_from) {
  CStreamInfoBase* chosen = nullptr;
  if (external_streams) {
    for (CStreamInfoBase* s : list_)
      if (!s->external) {
        chosen = s;
        break;
      }
    // Every stream external: the first one that takes part leads.
    if (!chosen)
      for (CStreamInfoBase* s : list_)
        if (TakesPart(s)) {
          chosen = s;
          break;
        }
  } else {
    for (CStreamInfoBase* s : list_) {
      if (!s->output || !s->output->IsConnected()) continue;
      // The lowest byte wins so that the reader passes the key frame of every connected stream. On
      // a tie the later stream is taken: with 500, 300 and 300 the third leads.
      if (!chosen || s->seek_byte_position <= chosen->seek_byte_position) chosen = s;
    }
  }
  if (!chosen) return false;
  seek_byte_position = chosen->seek_byte_position;
  *read_from = chosen->Reposition();
  return true;
}

void CStreamInfoCollector::ApplyPositions() {
  for (CStreamInfoBase* s : list_) {
    if (!s->output || !s->output->IsConnected()) continue;
    if (s->index) s->index->PositionAt(s->key_entry);
    s->ApplyPosition();
  }
}

// Looks for the flag that Reposition set on the leading stream and that ResetAll clears. An
// unconnected stream counts only when external streams are present.
bool CStreamInfoCollector::SeekPending() const {
  for (const CStreamInfoBase* s : list_) {
    const bool looks = external_streams ? !s->external : (s->output && s->output->IsConnected());
    if (looks && s->reposition_pending) return true;
  }
  // With every stream external the leading external stream carries the request.
  if (external_streams)
    for (const CStreamInfoBase* s : list_)
      if (s->reposition_pending) return true;
  return false;
}

}  // namespace mxfsplitter
}  // namespace veltrane
