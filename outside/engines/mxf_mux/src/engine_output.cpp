// The output side (bytes of the files, partitions and their packs) and the index tables.

#include "engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <numeric>
#include <random>
#include <unordered_map>

#include "engine_parts.h"
#include "mxf_common/labels.h"
#include "mxf_common/local_set.h"

namespace mxfmux {

// ---------------------------------------------------------------------------------------------
// Output side

// Bytes of the file: small pieces are gathered, a large one (a picture, a sound element) goes out
// from where it is once what was gathered before it has gone.
int32_t Engine::Emit(File& f, const uint8_t* p, size_t n) {
  if (failed_) return -1;
  // The gathered bytes always start on a block boundary of the file, so every write but the last
  // is whole blocks where they belong: the page cache takes aligned writes for less, and only the
  // head and tail of a picture are copied, its middle goes out from where it is.
  while (n > 0) {
    if (f.gather.empty() && f.written % kGather == 0 && n >= kGather) {
      const size_t whole = n - n % kGather;
      if (Write(f, p, whole) != 0) return -1;
      f.written += whole;
      p += whole;
      n -= whole;
      continue;
    }
    if (f.gather.capacity() < kGather) f.gather.reserve(kGather);
    const size_t room = kGather - static_cast<size_t>(f.written % kGather);
    const size_t take = std::min(room, n);
    f.gather.insert(f.gather.end(), p, p + take);
    f.written += take;
    p += take;
    n -= take;
    if (take == room && FlushGather(f) != 0) return -1;
  }
  return 0;
}

int32_t Engine::FlushGather(File& f) {
  if (f.gather.empty()) return 0;
  const int32_t rc = Write(f, f.gather.data(), f.gather.size());
  f.gather.clear();
  return rc;
}

// Into the output; `f.written` already counts gathered bytes, so the offset named is where these
// bytes end up.
int32_t Engine::Write(File& f, const uint8_t* p, size_t n) {
  BufferStream* out = f.out;
  const uint64_t at = f.written - f.gather.size();
  size_t done = 0;
  while (done < n) {
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(n - done, 1u << 30));
    const uint32_t took = out->transfer(out, const_cast<uint8_t*>(p + done), piece);
    if (took == 0 || took > piece)
      return Fail("output " + Num(static_cast<int64_t>(&f - files_.data())) + " takes no more bytes after " +
                  Num(static_cast<int64_t>(at + done)));
    done += took;
  }
  return 0;
}

int32_t Engine::Patch(File& f, uint64_t offset, const std::vector<uint8_t>& bytes) {
  stream_patch_info patch{static_cast<int64_t>(offset), bytes.data(), static_cast<uint32_t>(bytes.size())};
  if (f.out->control(f.out, 0, STREAM_CTRL_PATCH, &patch, sizeof(patch)) != 0)
    return Fail("output " + Num(static_cast<int64_t>(&f - files_.data())) + " refuses a patch at " +
                Num(offset));
  return 0;
}

mxf::UL Engine::OperationalPattern(const File& f) const {
  if (settings_.pattern == MXF_OP_ATOM)
    return {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x02, 0x0D, 0x01, 0x02, 0x01, 0x10, 0x00, 0x00, 0x00};
  size_t tracks = 0;
  for (size_t c : f.containers) tracks += containers_[c].tracks.size();
  const uint8_t item = settings_.pattern == MXF_OP_1B ? 0x02 : 0x01;
  return {0x06, 0x0E, 0x2B, 0x34, 0x04,
          0x01, 0x01, 0x01, 0x0D, 0x01,
          0x02, 0x01, 0x01, item, static_cast<uint8_t>(tracks > 1 ? 0x09 : 0x01),
          0x00};
}

std::vector<mxf::UL> Engine::Labels(const File& f) const {
  std::vector<mxf::UL> out;
  for (size_t c : f.containers)
    for (size_t t : containers_[c].tracks) {
      const mxf::UL& l = tracks_[t].container_label;
      if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
    }
  return out;
}

std::vector<uint8_t> Engine::HeaderPack(const File& f, uint8_t status, uint64_t footer) const {
  mxf::PartitionPack hp;
  hp.kind = mxf::kHeaderPartition;
  hp.status = status;
  hp.footer_partition = footer;
  hp.header_byte_count = f.metadata_reserved;
  hp.operational_pattern = OperationalPattern(f);
  hp.essence_containers = Labels(f);
  return mxf::BuildPartitionPack(hp);
}

int32_t Engine::EnsureHeader(File& f) {
  if (f.header_written) return 0;
  std::vector<uint8_t> meta = Metadata(f);
  f.metadata_reserved = meta.size() + kMetadataSpare;
  std::vector<uint8_t> pack = HeaderPack(f, 1, 0);  // open and incomplete until the end
  f.pack_size = pack.size();
  std::vector<uint8_t> fill(kMetadataSpare - 20, 0);
  mxf::AppendKlv(meta, mxf::kFillKey, fill.data(), fill.size(), 4);
  f.rip.push_back({0, 0});
  f.last_partition = 0;
  f.header_written = true;
  if (Emit(f, pack) != 0 || Emit(f, meta) != 0) return -1;
  return 0;
}

int32_t Engine::OpenBody(File& f, Container& c) {
  if (EnsureHeader(f) != 0) return -1;
  const int index = static_cast<int>(&c - containers_.data());
  if (f.open_body == index) return 0;
  mxf::PartitionPack bp;
  bp.kind = mxf::kBodyPartition;
  bp.status = 4;
  bp.this_partition = f.written;
  bp.previous_partition = f.last_partition;
  bp.body_sid = c.body_sid;
  bp.body_offset = c.clip ? 0 : c.stream_offset;
  bp.operational_pattern = OperationalPattern(f);
  bp.essence_containers = Labels(f);
  f.rip.push_back({c.body_sid, f.written});
  f.last_partition = f.written;
  f.open_body = index;
  return Emit(f, mxf::BuildPartitionPack(bp));
}

// ---------------------------------------------------------------------------------------------
// Index tables

std::vector<mxf::IndexSegment> Engine::IndexOf(const Container& c) const {
  std::vector<mxf::IndexSegment> out;
  const size_t n = c.units.size();
  if (n == 0) return out;
  // Temporal offsets from the display positions within each group: the picture shown at edit
  // unit d is stored at d + offset[d].
  std::vector<int> temporal(n, 0), key(n, 0);
  size_t group = 0;
  int last_key = -1;
  for (size_t i = 0; i < n; ++i) {
    const EditUnit& u = c.units[i];
    if (!u.has_picture) continue;
    if (u.meta.group_start || (u.meta.key && u.meta.temporal_reference < 0)) group = i;
    if (u.meta.temporal_reference >= 0) {
      const size_t d = group + static_cast<size_t>(u.meta.temporal_reference);
      if (d < n) temporal[d] = static_cast<int>(i) - static_cast<int>(d);
    }
    if (u.meta.key) last_key = static_cast<int>(i);
    key[i] = last_key < 0 ? 0 : last_key - static_cast<int>(i);
  }
  // Constant-size elements share a slice with the element after them.
  size_t elements = 0;
  for (const EditUnit& u : c.units) elements = std::max(elements, u.element_sizes.size());
  std::vector<bool> constant(elements, true);
  for (size_t e = 0; e < elements; ++e)
    for (const EditUnit& u : c.units)
      if (e >= u.element_sizes.size() || u.element_sizes[e] != c.units[0].element_sizes[e])
        constant[e] = false;
  bool reordered = false;
  for (int t : temporal) reordered = reordered || t != 0;
  const bool cbr =
      std::all_of(constant.begin(), constant.end(), [](bool b) { return b; }) && !reordered && !c.clip;
  std::vector<mxf::DeltaEntry> deltas;
  uint8_t slice = 0;
  uint32_t delta = 0;
  for (size_t e = 0; e < elements && !c.clip; ++e) {
    if (e > 0) {
      if (constant[e - 1]) {
        delta += c.units[0].element_sizes[e - 1];
      } else {
        ++slice;
        delta = 0;
      }
    }
    deltas.push_back({0, slice, delta});
  }
  // Clip-wrapped elements of one size: a constant edit unit size too.
  const bool clip_cbr = c.clip && constant.size() == 1 && constant[0] && !reordered;
  // Clip-wrapped sound whose frames differ in samples (the 29.97 cadence): indexed sample by sample
  // with one constant size, as other writers index OP-Atom sound; readers that cut a clip by its
  // index need constant edit units.
  if (c.clip && !clip_cbr && c.tracks.size() == 1 && !tracks_[c.tracks[0]].picture) {
    const Track& t = tracks_[c.tracks[0]];
    const Input& in = *inputs_[t.input];
    const uint32_t align = (t.channel >= 0 ? 1 : in.channels) * ((SoundBits(in) + 7) / 8);
    uint64_t bytes = 0;
    for (const EditUnit& u : c.units) bytes += u.element_sizes.empty() ? 0 : u.element_sizes[0];
    if (align > 0 && !in.sound.aes3 && bytes % align == 0) {
      mxf::IndexSegment s;
      s.edit_rate = {48000, 1};
      s.duration = static_cast<int64_t>(bytes / align);
      s.edit_unit_byte_count = align;
      s.index_sid = c.index_sid;
      s.body_sid = c.body_sid;
      out.push_back(std::move(s));
      return out;
    }
  }
  if (cbr || clip_cbr) {
    mxf::IndexSegment s;
    s.edit_rate = edit_rate_;
    s.start_position = 0;
    s.duration = static_cast<int64_t>(n);
    uint32_t whole = 0;
    for (uint32_t e : c.units[0].element_sizes) whole += e;
    s.edit_unit_byte_count = clip_cbr ? c.units[0].element_sizes[0] : whole;
    s.index_sid = c.index_sid;
    s.body_sid = c.body_sid;
    s.deltas = deltas;
    out.push_back(std::move(s));
    return out;
  }
  // A clip of pictures of varying size: one entry per picture, and the delta of its one element.
  if (c.clip && deltas.empty()) deltas.push_back({0, 0, 0});
  // Entry arrays fit a local set item.
  const size_t per_segment =
      std::min<size_t>(kMaxSegmentEntries, 60000 / (11 + 4 * static_cast<size_t>(slice)));
  for (size_t first = 0; first < n; first += per_segment) {
    mxf::IndexSegment s;
    s.edit_rate = edit_rate_;
    s.start_position = static_cast<int64_t>(first);
    const size_t last = std::min(n, first + per_segment);
    s.duration = static_cast<int64_t>(last - first);
    s.index_sid = c.index_sid;
    s.body_sid = c.body_sid;
    s.slice_count = slice;
    s.deltas = deltas;
    for (size_t i = first; i < last; ++i) {
      const EditUnit& u = c.units[i];
      mxf::IndexEntry e;
      e.temporal_offset = static_cast<int8_t>(std::clamp(temporal[i], -128, 127));
      e.key_frame_offset = static_cast<int8_t>(std::clamp(key[i], -128, 127));
      if (!u.has_picture || u.meta.key)
        e.flags = static_cast<uint8_t>(mxf::kIndexRandomAccess |
                                       (u.meta.sequence_header ? mxf::kIndexSequenceHeader : 0));
      else
        e.flags = u.meta.type == 2 ? 0x33 : 0x22;
      e.stream_offset = u.offset;
      // Offsets of the slices after the first within the edit unit.
      uint32_t at = 0;
      for (size_t k = 0; k < u.element_sizes.size(); ++k) {
        if (k > 0 && k < deltas.size() && deltas[k].slice != deltas[k - 1].slice)
          e.slice_offsets.push_back(at);
        at += u.element_sizes[k];
      }
      e.slice_offsets.resize(slice, at);
      s.entries.push_back(std::move(e));
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace mxfmux
