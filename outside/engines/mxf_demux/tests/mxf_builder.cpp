/*
 * Builds small MXF files in memory from a FileSpec, for tests, and writes byte vectors to disk.
 * BuildFile numbers the tracks, serialises the header metadata sets, lays out the essence as one
 * continuous body, then cuts that body into partitions while appending to the output. The index
 * and the random index pack come last, because they need offsets known only after the body is laid
 * out. Sets refer to each other by UUIDs drawn from one shared counter, so identifiers are handed
 * out before the sets that mention them are written.
 */
#include "mxf_builder.h"

#include <cstdio>
#include <cstring>

#include "mxf_common/index_table.h"
#include "mxf_common/labels.h"
#include "mxf_common/local_set.h"
#include "mxf_common/partition.h"

namespace mxf_test {

namespace {

mxf::UL SetKey(uint8_t type) {
  mxf::UL k = mxf::kLocalSetKey;
  k[14] = type;
  return k;
}

// Hands out instance UIDs: a fixed four-byte prefix, zeros, and a counter in the last four bytes.
// Counting from 1 makes the output repeatable: the same spec draws the same UIDs in the same
// order. They are unique only within one Ids object, so one file must use a single instance
// throughout.
struct Ids {
  uint32_t next = 1;
  mxf::UUID New() {
    mxf::UUID u{0xA5, 0x5A, 0x10, 0x20};
    mxf::WriteU32(u.data() + 12, next++);
    return u;
  }
};

mxf::UL OpLabel(bool atom) {
  if (atom)
    return {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x02, 0x0D, 0x01, 0x02, 0x01, 0x10, 0x00, 0x00, 0x00};
  return {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x01, 0x09, 0x00};
}

// Packs item type, element count, a fixed 0x01 and element number into four bytes, high to low.
// The second of three sound tracks gets 03 01 02 below its item byte. BuildFile also puts this
// value at the end of the essence element key, which is what ties an element to its track.
uint32_t TrackNumber(const EssenceTrack& t, uint8_t count, uint8_t number) {
  const uint8_t item = t.picture ? mxf::kItemGcPicture : mxf::kItemGcSound;
  return static_cast<uint32_t>(item) << 24 | static_cast<uint32_t>(count) << 16 | 0x01u << 8 | number;
}

// A track with a sequence of one source clip.
void AddTrack(std::vector<uint8_t>& out, Ids& ids, const mxf::UUID& track_uid, uint32_t id, uint32_t number,
              mxf::Rational rate, bool picture, int64_t duration, const mxf::UMID& source,
              uint32_t source_track) {
  // The three sets form a chain by UID: the track names the sequence, and the sequence names the
  // clip. The caller supplies the track's own UID, since its package lists it separately.
  const mxf::UUID seq = ids.New(), clip = ids.New();
  const mxf::UL& dd = picture ? mxf::kPictureDataDef : mxf::kSoundDataDef;
  mxf::LocalSetWriter t;
  t.Bytes(mxf::kTagInstanceUid, track_uid);
  t.U32(mxf::kTagTrackId, id);
  t.U32(mxf::kTagTrackNumber, number);
  t.Rational(mxf::kTagEditRate, rate);
  t.U64(mxf::kTagOrigin, 0);
  t.Bytes(mxf::kTagTrackSequence, seq);
  auto v = t.Finish(SetKey(mxf::kSetTimelineTrack));
  out.insert(out.end(), v.begin(), v.end());
  mxf::LocalSetWriter s;
  s.Bytes(mxf::kTagInstanceUid, seq);
  s.Bytes(mxf::kTagDataDefinition, dd);
  s.U64(mxf::kTagDuration, static_cast<uint64_t>(duration));
  s.Batch(mxf::kTagStructuralComponents, {clip});
  v = s.Finish(SetKey(mxf::kSetSequence));
  out.insert(out.end(), v.begin(), v.end());
  mxf::LocalSetWriter c;
  c.Bytes(mxf::kTagInstanceUid, clip);
  c.Bytes(mxf::kTagDataDefinition, dd);
  c.U64(mxf::kTagDuration, static_cast<uint64_t>(duration));
  c.U64(mxf::kTagStartPosition, 0);
  c.Bytes(mxf::kTagSourcePackageId, source);
  c.U32(mxf::kTagSourceTrackId, source_track);
  v = c.Finish(SetKey(mxf::kSetSourceClip));
  out.insert(out.end(), v.begin(), v.end());
}

}  // namespace

// Only the last two bytes vary, so two packages are distinct as long as their (material, number)
// pairs differ. Bytes not listed in the initialiser stay zero.
mxf::UMID MakeUmid(uint8_t material, uint8_t number) {
  mxf::UMID u{0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01, 0x0D, 0x00, 0x13};
  u[30] = material;
  u[31] = number;
  return u;
}

std::vector<uint8_t> BuildFile(const FileSpec& spec) {
  Ids ids;
  const size_t n_tracks = spec.tracks.size();
  size_t units = 0;
  // The longest track sets the number of edit units; shorter tracks simply stop contributing
  // elements.
  for (const EssenceTrack& t : spec.tracks) units = std::max(units, t.units.size());
  // Totals per kind are needed before any number can be made, since each track number carries the
  // count of its kind. Hence a first pass to count and a second to number.
  uint8_t pictures = 0, sounds = 0;
  for (const EssenceTrack& t : spec.tracks) (t.picture ? pictures : sounds)++;
  std::vector<uint32_t> numbers, track_ids;
  {
    uint8_t p = 0, s = 0;
    for (size_t i = 0; i < n_tracks; ++i) {
      const EssenceTrack& t = spec.tracks[i];
      // Numbering is 1-based and separate for each kind. Picture, sound, sound gives picture 1 of
      // 1, sound 1 of 2 and sound 2 of 2.
      numbers.push_back(
          TrackNumber(t, t.picture ? pictures : sounds, static_cast<uint8_t>(t.picture ? ++p : ++s)));
      // A track_id of zero means "use the position": ids {0, 7, 0} become 1, 7, 3. Explicit ids
      // are not checked against the positional ones.
      track_ids.push_back(t.track_id ? t.track_id : static_cast<uint32_t>(i + 1));
    }
  }
  // Runs parallel to spec.tracks, one label per track with repeats kept, so containers[i] can be
  // used for descriptor i.
  std::vector<mxf::UL> containers;
  for (const EssenceTrack& t : spec.tracks)
    containers.push_back(t.picture ? mxf::ContainerLabel(t.mapping, t.mapping_b14, t.mapping_b15)
                                   : mxf::ContainerLabel(mxf::kMapAudio, 0x01, 0x00));

  // Header metadata.
  std::vector<uint8_t> meta;
  const mxf::UUID preface = ids.New(), storage = ids.New(), material = ids.New(), package = ids.New(),
                  ecd = ids.New(), descriptor = ids.New();
  std::vector<mxf::UUID> material_tracks, package_tracks, subs;
  // Local tracks come first and external ones after them, so external track i is found at n_tracks
  // + i.
  for (size_t i = 0; i < n_tracks + spec.external.size(); ++i) material_tracks.push_back(ids.New());
  for (size_t i = 0; i < n_tracks; ++i) package_tracks.push_back(ids.New());
  for (size_t i = 0; i < n_tracks; ++i) subs.push_back(ids.New());
  {
    mxf::LocalSetWriter w;
    w.Bytes(mxf::kTagInstanceUid, preface);
    w.U16(0x3B05, 0x0103);
    w.Bytes(mxf::kTagContentStorage, storage);
    w.Bytes(mxf::kTagOperationalPattern, OpLabel(spec.operational_atom));
    w.Batch(mxf::kTagEssenceContainers, std::vector<mxf::UUID>(containers.begin(), containers.end()));
    auto v = w.Finish(SetKey(mxf::kSetPreface));
    meta.insert(meta.end(), v.begin(), v.end());
  }
  {
    mxf::LocalSetWriter w;
    w.Bytes(mxf::kTagInstanceUid, storage);
    // With no essence tracks the file holds just a material package, so the storage must not list
    // the source package or essence container data, which are skipped below.
    w.Batch(mxf::kTagPackages,
            n_tracks ? std::vector<mxf::UUID>{material, package} : std::vector<mxf::UUID>{material});
    w.Batch(mxf::kTagEssenceContainerData, n_tracks ? std::vector<mxf::UUID>{ecd} : std::vector<mxf::UUID>{});
    auto v = w.Finish(SetKey(mxf::kSetContentStorage));
    meta.insert(meta.end(), v.begin(), v.end());
  }
  {
    mxf::LocalSetWriter w;
    w.Bytes(mxf::kTagInstanceUid, material);
    w.Bytes(mxf::kTagPackageUid, spec.material_uid);
    w.Batch(mxf::kTagTracks, material_tracks);
    auto v = w.Finish(SetKey(mxf::kSetMaterialPackage));
    meta.insert(meta.end(), v.begin(), v.end());
    // Material tracks are numbered by position and carry track number 0. Their clips point at the
    // source package through track_ids[i], which may differ from the position.
    for (size_t i = 0; i < n_tracks; ++i)
      AddTrack(meta, ids, material_tracks[i], static_cast<uint32_t>(i + 1), 0, spec.edit_rate,
               spec.tracks[i].picture, static_cast<int64_t>(spec.tracks[i].units.size()), spec.package_uid,
               track_ids[i]);
    for (size_t i = 0; i < spec.external.size(); ++i) {
      const ExternalTrack& x = spec.external[i];
      AddTrack(meta, ids, material_tracks[n_tracks + i], static_cast<uint32_t>(n_tracks + i + 1), 0,
               spec.edit_rate, x.picture, x.duration, x.package, x.track_id);
    }
  }
  if (n_tracks) {
    mxf::LocalSetWriter w;
    w.Bytes(mxf::kTagInstanceUid, package);
    w.Bytes(mxf::kTagPackageUid, spec.package_uid);
    w.Batch(mxf::kTagTracks, package_tracks);
    // A single track's descriptor hangs directly off the package. With two or more, a multiple
    // descriptor stands between and lists the subs.
    w.Bytes(mxf::kTagDescriptor, n_tracks > 1 ? descriptor : subs[0]);
    auto v = w.Finish(SetKey(mxf::kSetSourcePackage));
    meta.insert(meta.end(), v.begin(), v.end());
    // A zero package UID and track 0 end the reference chain: the source package's clips point to
    // nothing further.
    const mxf::UMID zero{};
    for (size_t i = 0; i < n_tracks; ++i)
      AddTrack(meta, ids, package_tracks[i], track_ids[i], numbers[i], spec.edit_rate, spec.tracks[i].picture,
               static_cast<int64_t>(spec.tracks[i].units.size()), zero, 0);
    if (n_tracks > 1) {
      mxf::LocalSetWriter m;
      m.Bytes(mxf::kTagInstanceUid, descriptor);
      m.Rational(mxf::kTagSampleRate, spec.edit_rate);
      m.Bytes(mxf::kTagEssenceContainer, mxf::ContainerLabel(mxf::kMapMultiple, 0x01, 0x00));
      m.Batch(mxf::kTagSubDescriptors, subs);
      auto d = m.Finish(SetKey(mxf::kSetMultipleDescriptor));
      meta.insert(meta.end(), d.begin(), d.end());
    }
    for (size_t i = 0; i < n_tracks; ++i) {
      const EssenceTrack& t = spec.tracks[i];
      mxf::LocalSetWriter d;
      d.Bytes(mxf::kTagInstanceUid, subs[i]);
      d.U32(mxf::kTagLinkedTrackId, track_ids[i]);
      d.Rational(mxf::kTagSampleRate, spec.edit_rate);
      d.U64(mxf::kTagContainerDuration, t.units.size());
      d.Bytes(mxf::kTagEssenceContainer, containers[i]);
      if (t.picture) {
        d.U32(mxf::kTagStoredWidth, t.width);
        d.U32(mxf::kTagStoredHeight, t.height);
        d.U8(mxf::kTagFrameLayout, t.frame_layout);
        mxf::UL coding{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01};
        // Up to eight bytes of the spec's coding follow the fixed prefix; a shorter value leaves
        // zeros at the end and a longer one is cut.
        std::memcpy(coding.data() + 8, t.coding.data(), std::min<size_t>(t.coding.size(), 8));
        d.Bytes(mxf::kTagPictureCoding, coding);
        auto v = d.Finish(SetKey(mxf::kSetCdci));
        meta.insert(meta.end(), v.begin(), v.end());
      } else {
        d.Rational(mxf::kTagAudioSamplingRate, {static_cast<int32_t>(t.sample_rate), 1});
        d.U32(mxf::kTagChannelCount, t.channels);
        d.U32(mxf::kTagQuantizationBits, t.bits);
        // Bits round up to whole bytes per sample: 2 channels at 20 bits give 2 * 3 = 6 bytes per
        // block, and at 48000 Hz 288000 bytes per second.
        d.U16(mxf::kTagBlockAlign, static_cast<uint16_t>(t.channels * ((t.bits + 7) / 8)));
        d.U32(mxf::kTagAvgBps, t.sample_rate * t.channels * ((t.bits + 7) / 8));
        auto v = d.Finish(SetKey(mxf::kSetWaveDescriptor));
        meta.insert(meta.end(), v.begin(), v.end());
      }
    }
    mxf::LocalSetWriter e;
    e.Bytes(mxf::kTagInstanceUid, ecd);
    e.Bytes(mxf::kTagLinkedPackageUid, spec.package_uid);
    // Stream ids 2 for the index and 1 for the body are repeated in the partition packs and index
    // segments below, and must change together.
    e.U32(mxf::kTagIndexSid, spec.index ? 2 : 0);
    e.U32(mxf::kTagBodySid, 1);
    auto ev = e.Finish(SetKey(mxf::kSetEssenceContainerData));
    meta.insert(meta.end(), ev.begin(), ev.end());
  }
  std::vector<uint8_t> primer = mxf::BuildPrimerPack({});
  std::vector<uint8_t> metadata = primer;
  metadata.insert(metadata.end(), meta.begin(), meta.end());

  // The file: header partition, body partitions, footer with the index, random index pack.
  std::vector<uint8_t> out;
  std::vector<mxf::RipEntry> rip;
  mxf::PartitionPack header;
  header.kind = mxf::kHeaderPartition;
  header.status = 4;
  // Covers the primer as well as the sets, since both follow the header pack.
  header.header_byte_count = metadata.size();
  header.operational_pattern = OpLabel(spec.operational_atom);
  header.essence_containers = containers;
  std::vector<uint64_t> unit_offsets;
  std::vector<uint8_t> body;
  std::vector<std::pair<uint64_t, uint64_t>> partitions;  // (body offset, position in `body`)
  // Zero means no splitting: with SIZE_MAX only unit 0 satisfies the modulo test, so one partition
  // takes everything.
  const size_t per = spec.units_per_partition ? spec.units_per_partition : SIZE_MAX;
  for (size_t u = 0; u < units && n_tracks; ++u) {
    if (u % per == 0) partitions.emplace_back(0, body.size());
    // Recorded before any element is appended, so it marks the start of the whole unit whichever
    // track comes first.
    unit_offsets.push_back(body.size());  // the edit unit's stream offset
    for (size_t k = 0; k < n_tracks; ++k) {
      // Reversal changes only the order inside a unit; each element keeps its own track's number.
      const size_t i = spec.reverse_elements ? n_tracks - 1 - k : k;
      if (u >= spec.tracks[i].units.size()) continue;
      mxf::UL key = mxf::kEssenceElementKey;
      mxf::WriteU32(key.data() + 12, numbers[i]);
      const auto& data = spec.tracks[i].units[u];
      mxf::AppendKlv(body, key, data.data(), data.size());
    }
  }
  // Stream offsets count essence bytes only: the partition packs between them do not count.
  out = mxf::BuildPartitionPack(header);
  const size_t header_pack_len = out.size();
  out.insert(out.end(), metadata.begin(), metadata.end());
  rip.push_back({0, 0});
  uint64_t previous = 0;
  for (size_t p = 0; p < partitions.size(); ++p) {
    const size_t from = partitions[p].second;
    // A partition runs to the start of the next, the last to the end of the body. Five units at
    // two per partition start partitions at units 0, 2 and 4.
    const size_t to = p + 1 < partitions.size() ? partitions[p + 1].second : body.size();
    mxf::PartitionPack bp;
    bp.kind = mxf::kBodyPartition;
    bp.status = 4;
    bp.this_partition = out.size();
    // Still 0 for the first body partition, which is the header's position. It is advanced only
    // after being stored here.
    bp.previous_partition = previous;
    bp.body_sid = 1;
    bp.body_offset = from;
    bp.operational_pattern = header.operational_pattern;
    bp.essence_containers = containers;
    previous = out.size();
    rip.push_back({1, out.size()});
    auto pack = mxf::BuildPartitionPack(bp);
    out.insert(out.end(), pack.begin(), pack.end());
    out.insert(out.end(), body.begin() + static_cast<long>(from), body.begin() + static_cast<long>(to));
  }
  const std::vector<uint64_t>& stream_offsets = unit_offsets;
  std::vector<uint8_t> index;
  if (spec.index && n_tracks) {
    // Each segment covers at most 4000 units and start_position carries on from the last: 9000
    // units give segments of 4000, 4000 and 1000.
    for (size_t first = 0; first < stream_offsets.size(); first += 4000) {
      mxf::IndexSegment s;
      s.instance_uid = ids.New();
      s.edit_rate = spec.edit_rate;
      s.start_position = static_cast<int64_t>(first);
      s.index_sid = 2;
      s.body_sid = 1;
      const size_t last = std::min(stream_offsets.size(), first + 4000);
      s.duration = static_cast<int64_t>(last - first);
      for (size_t u = first; u < last; ++u) {
        mxf::IndexEntry e;
        e.flags = mxf::kIndexRandomAccess;
        // From bogus_index_from onwards the offsets are raised by 2^40, so those entries no longer
        // match the body while earlier ones stay correct.
        e.stream_offset = stream_offsets[u] + (u >= spec.bogus_index_from ? (1ull << 40) : 0);
        s.entries.push_back(e);
      }
      auto seg = mxf::BuildIndexSegment(s);
      index.insert(index.end(), seg.begin(), seg.end());
    }
  }
  // The index and random index pack are written only along with a footer; without one, the index
  // built above is dropped.
  if (spec.footer) {
    mxf::PartitionPack fp;
    fp.kind = mxf::kFooterPartition;
    fp.status = 4;
    fp.this_partition = out.size();
    fp.previous_partition = previous;
    fp.footer_partition = out.size();
    fp.index_byte_count = index.size();
    // An empty index, whether switched off or for lack of units, is declared with stream id 0.
    fp.index_sid = index.empty() ? 0 : 2;
    fp.operational_pattern = header.operational_pattern;
    fp.essence_containers = containers;
    const uint64_t footer_pos = out.size();
    rip.push_back({0, footer_pos});
    auto pack = mxf::BuildPartitionPack(fp);
    out.insert(out.end(), pack.begin(), pack.end());
    out.insert(out.end(), index.begin(), index.end());
    auto r = mxf::BuildRandomIndexPack(rip);
    out.insert(out.end(), r.begin(), r.end());
    // The header and body packs name the footer.
    header.footer_partition = footer_pos;
    auto again = mxf::BuildPartitionPack(header);
    // The footer's position was unknown when the header pack was first written, so the pack is
    // rebuilt and copied over the old one. The length limit keeps the copy from running into the
    // primer that follows.
    std::memcpy(out.data(), again.data(), std::min(again.size(), header_pack_len));
  }
  return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // An empty vector skips fwrite and counts as success, leaving an empty file.
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so the file is closed even after a failed write. Its result matters too,
  // because buffered data may fail only when flushed at close.
  return std::fclose(f) == 0 && ok;
}

}  // namespace mxf_test
