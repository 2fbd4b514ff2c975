/*
 * Converts an index table segment between its KLV bytes and an IndexSegment. Parsing splits the
 * value into tagged items with ReadLocalItems, copies the scalar items as it meets them, and
 * decodes the delta and entry arrays once the whole set has been seen. Building goes the other
 * way: the arrays are serialised into temporary buffers, handed to a LocalSetWriter with the
 * scalars, and wrapped in the segment key. Both arrays share the batch layout that ReadBatch
 * checks, an 8-byte head followed by fixed-size items.
 */
#include "mxf_common/index_table.h"

#include <algorithm>

#include "mxf_common/labels.h"
#include "mxf_common/local_set.h"

namespace mxf {

// Works on a local segment and moves it to out at the very end, so a failed parse leaves the
// caller's segment as it was.
bool ParseIndexSegment(const uint8_t* value, size_t n, IndexSegment* out, std::string* error) {
  std::vector<LocalItem> items;
  if (!ReadLocalItems(value, n, &items)) {
    *error = "an index table item runs past the end of its segment";
    return false;
  }
  IndexSegment s;
  // The arrays are only remembered here, because the size of an index entry depends on slice_count
  // and pos_table_count, and those items may come after the array in the set.
  const uint8_t* delta_array = nullptr;
  size_t delta_size = 0;
  const uint8_t* entry_array = nullptr;
  size_t entry_size = 0;
  for (const LocalItem& it : items) {
    const uint8_t* d = it.data;
    // A scalar of unexpected size is passed over and keeps its default. If a tag occurs twice, the
    // last usable item wins.
    switch (it.tag) {
      case kTagInstanceUid:
        if (it.size == 16) std::copy(d, d + 16, s.instance_uid.begin());
        break;
      case kTagIndexEditRate:
        if (it.size == 8)
          s.edit_rate = {static_cast<int32_t>(ReadU32(d)), static_cast<int32_t>(ReadU32(d + 4))};
        break;
      case kTagIndexStartPosition:
        if (it.size == 8) s.start_position = static_cast<int64_t>(ReadU64(d));
        break;
      case kTagIndexDuration:
        if (it.size == 8) s.duration = static_cast<int64_t>(ReadU64(d));
        break;
      case kTagEditUnitByteCount:
        if (it.size == 4) s.edit_unit_byte_count = ReadU32(d);
        break;
      case kTagIndexSid:
        if (it.size == 4) s.index_sid = ReadU32(d);
        break;
      case kTagBodySid:
        if (it.size == 4) s.body_sid = ReadU32(d);
        break;
      case kTagSliceCount:
        if (it.size == 1) s.slice_count = d[0];
        break;
      case kTagPosTableCount:
        if (it.size == 1) s.pos_table_count = d[0];
        break;
      case kTagDeltaEntryArray:
        delta_array = d;
        delta_size = it.size;
        break;
      case kTagIndexEntryArray:
        entry_array = d;
        entry_size = it.size;
        break;
      default:
        break;
    }
  }
  if (delta_array) {
    uint32_t count = 0, size = 0;
    // ReadBatch has proved that count * size bytes are present, so a size of at least 6 keeps the
    // reads below inside the item. An empty array may state any size.
    if (!ReadBatch(delta_array, delta_size, &count, &size) || (count && size < 6)) {
      *error = "the delta entry array does not fit its item";
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      // Steps by the stated size, not by 6, so longer entries are read by their first six bytes.
      const uint8_t* e = delta_array + 8 + static_cast<size_t>(i) * size;
      s.deltas.push_back(DeltaEntry{static_cast<int8_t>(e[0]), e[1], ReadU32(e + 2)});
    }
  }
  if (entry_array) {
    uint32_t count = 0, size = 0;
    // Two offsets, flags and a 64-bit stream offset take 11 bytes, then 4 per slice and 8 per
    // position table value. Two slices and one position value need 11 + 8 + 8 = 27.
    const size_t need =
        11 + 4 * static_cast<size_t>(s.slice_count) + 8 * static_cast<size_t>(s.pos_table_count);
    if (!ReadBatch(entry_array, entry_size, &count, &size) || (count && size < need)) {
      *error = "the index entry array does not fit its item";
      return false;
    }
    // The count is bounded by now: an item holds at most 65,535 bytes, so at most (65,535 - 8) /
    // 11 = 5,957 entries.
    s.entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = entry_array + 8 + static_cast<size_t>(i) * size;
      IndexEntry x;
      x.temporal_offset = static_cast<int8_t>(e[0]);
      x.key_frame_offset = static_cast<int8_t>(e[1]);
      x.flags = e[2];
      x.stream_offset = ReadU64(e + 3);
      for (uint8_t k = 0; k < s.slice_count; ++k) x.slice_offsets.push_back(ReadU32(e + 11 + 4 * k));
      s.entries.push_back(std::move(x));
    }
  }
  *out = std::move(s);
  return true;
}

// Returns an empty vector when either array outgrows a local item, since Finish then gives
// nothing. Without slices that happens above 5,957 entries.
std::vector<uint8_t> BuildIndexSegment(const IndexSegment& s) {
  LocalSetWriter w;
  w.Bytes(kTagInstanceUid, s.instance_uid);
  w.Rational(kTagIndexEditRate, s.edit_rate);
  w.U64(kTagIndexStartPosition, static_cast<uint64_t>(s.start_position));
  w.U64(kTagIndexDuration, static_cast<uint64_t>(s.duration));
  w.U32(kTagEditUnitByteCount, s.edit_unit_byte_count);
  w.U32(kTagIndexSid, s.index_sid);
  w.U32(kTagBodySid, s.body_sid);
  w.U8(kTagSliceCount, s.slice_count);
  if (!s.deltas.empty()) {
    std::vector<uint8_t> d;
    ByteWriter b(d);
    b.U32(static_cast<uint32_t>(s.deltas.size()));
    b.U32(6);
    for (const DeltaEntry& e : s.deltas) {
      b.U8(static_cast<uint8_t>(e.pos_table_index));
      b.U8(e.slice);
      b.U32(e.element_delta);
    }
    w.Bytes(kTagDeltaEntryArray, d.data(), d.size());
  }
  if (!s.entries.empty()) {
    std::vector<uint8_t> d;
    ByteWriter b(d);
    b.U32(static_cast<uint32_t>(s.entries.size()));
    b.U32(11 + 4 * static_cast<uint32_t>(s.slice_count));
    for (const IndexEntry& e : s.entries) {
      b.U8(static_cast<uint8_t>(e.temporal_offset));
      b.U8(static_cast<uint8_t>(e.key_frame_offset));
      b.U8(e.flags);
      b.U64(e.stream_offset);
      // Writes exactly slice_count offsets, padding with zeros or dropping extras, so that each
      // entry has the size announced in the array head.
      for (uint8_t k = 0; k < s.slice_count; ++k) b.U32(k < e.slice_offsets.size() ? e.slice_offsets[k] : 0);
    }
    w.Bytes(kTagIndexEntryArray, d.data(), d.size());
  }
  return w.Finish(kIndexSegmentKey);
}

}  // namespace mxf
