/*
 * Turns the bytes of one MXF file into partitions, index segments and linked packages, then
 * answers where essence lies. Parse runs the steps in a fixed order: the header pack gives the
 * run-in that partition offsets count from, the partitions tell where index and metadata bytes
 * lie, and the metadata sets are linked into tracks last. Damage that leaves the rest usable
 * becomes a warning or is passed over, while a missing header or missing metadata ends Parse with
 * a reason. The descriptors in the packages point into sets_, so that map must stay unchanged once
 * the model is built.
 */
#include "mxf_file.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "mxf_common/labels.h"
#include "mxf_common/local_set.h"

namespace mxfdemux {

namespace {

constexpr int64_t kRunInLimit = 65536;

std::string Num(int64_t v) { return std::to_string(v); }

// Only bytes 8 to 12 of the label are compared, so variants that differ in the last three bytes
// count as the same kind. A missing label or one of the wrong size gives kOther, which BuildModel
// leaves out.
TrackKind KindOfDataDefinition(const std::vector<uint8_t>* dd) {
  if (!dd || dd->size() != 16 || !mxf::IsSmpteKey(dd->data())) return TrackKind::kOther;
  if (std::memcmp(dd->data() + 8, mxf::kDataDefPicture, 5) == 0) return TrackKind::kPicture;
  if (std::memcmp(dd->data() + 8, mxf::kDataDefSound, 5) == 0) return TrackKind::kSound;
  return TrackKind::kOther;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Metadata sets

const std::vector<uint8_t>* MetadataSet::Item(uint16_t tag) const {
  // The pointer leads into the set's own map, so it lasts only as long as the item does.
  auto it = items.find(tag);
  return it == items.end() ? nullptr : &it->second;
}
// The typed getters succeed only when the stored size is exactly that of the type. On failure they
// leave *v untouched, and BuildModel counts on this: a default such as a duration of -1 survives a
// missing item.
bool MetadataSet::U8(uint16_t tag, uint8_t* v) const {
  const auto* d = Item(tag);
  if (!d || d->size() != 1) return false;
  *v = (*d)[0];
  return true;
}
bool MetadataSet::U16(uint16_t tag, uint16_t* v) const {
  const auto* d = Item(tag);
  if (!d || d->size() != 2) return false;
  *v = mxf::ReadU16(d->data());
  return true;
}
bool MetadataSet::U32(uint16_t tag, uint32_t* v) const {
  const auto* d = Item(tag);
  if (!d || d->size() != 4) return false;
  *v = mxf::ReadU32(d->data());
  return true;
}
// Eight bytes of 0xFF come out as -1, the same value that durations start with.
bool MetadataSet::I64(uint16_t tag, int64_t* v) const {
  const auto* d = Item(tag);
  if (!d || d->size() != 8) return false;
  *v = static_cast<int64_t>(mxf::ReadU64(d->data()));
  return true;
}
bool MetadataSet::Rational(uint16_t tag, mxf::Rational* v) const {
  const auto* d = Item(tag);
  if (!d || d->size() != 8) return false;
  // The numerator is stored first, the denominator four bytes after it.
  v->num = static_cast<int32_t>(mxf::ReadU32(d->data()));
  v->den = static_cast<int32_t>(mxf::ReadU32(d->data() + 4));
  return true;
}
bool MetadataSet::Label(uint16_t tag, mxf::UL* v) const {
  const auto* d = Item(tag);
  if (!d || d->size() != 16) return false;
  std::memcpy(v->data(), d->data(), 16);
  return true;
}
bool MetadataSet::Umid(uint16_t tag, mxf::UMID* v) const {
  const auto* d = Item(tag);
  if (!d || d->size() != 32) return false;
  std::memcpy(v->data(), d->data(), 32);
  return true;
}
bool MetadataSet::Uuid(uint16_t tag, mxf::UUID* v) const {
  const auto* d = Item(tag);
  if (!d || d->size() != 16) return false;
  std::memcpy(v->data(), d->data(), 16);
  return true;
}
// Reads a batch of references: a count and an element size of four bytes each, then the UUIDs, so
// reference 2 starts at byte 8 + 16 * 2 = 40. A missing item or another element size gives an
// empty list, which callers simply loop over.
std::vector<mxf::UUID> MetadataSet::Refs(uint16_t tag) const {
  std::vector<mxf::UUID> out;
  const auto* d = Item(tag);
  uint32_t count = 0, size = 0;
  if (!d || !mxf::ReadBatch(d->data(), d->size(), &count, &size) || size != 16) return out;
  for (uint32_t i = 0; i < count; ++i) {
    mxf::UUID u;
    std::memcpy(u.data(), d->data() + 8 + 16 * static_cast<size_t>(i), 16);
    out.push_back(u);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Partitions

bool MxfFile::FindHeader(std::string* error) {
  // The 16 extra bytes let a key that starts exactly at offset 65536 still be read whole.
  const size_t n = static_cast<size_t>(std::min<int64_t>(length_, kRunInLimit + 16));
  std::vector<uint8_t> head(n);
  size_t got = 0;
  if (!src_->Read(0, head.data(), n, &got)) {
    *error = "the file cannot be read";
    return false;
  }
  // Bounded by what was read, not by what was asked for, so a short read never compares bytes past
  // its end.
  for (size_t i = 0; i + 16 <= got; ++i) {
    // SMPTE keys start with 0x06, so this rejects most offsets before the full comparison.
    if (head[i] != 0x06) continue;
    if (mxf::IsPartitionPackKey(head.data() + i) && head[i + 13] == mxf::kHeaderPartition) {
      // Partition offsets inside the file count from here, so FindPartitions adds run_in_ to each
      // one it follows.
      run_in_ = static_cast<int64_t>(i);
      return true;
    }
  }
  *error = "not an MXF file: no header partition pack in its first 64 KiB";
  return false;
}

// Reads the pack at pos and works out where its metadata and essence begin. It gives no reason on
// failure, because the callers decide whether that matters, and *out is written only on success.
bool MxfFile::ReadPartitionAt(int64_t pos, PartitionInfo* out) {
  if (pos < 0 || pos + 20 > length_) return false;
  // Room for a 16-byte key and the longest BER length, one byte plus eight.
  uint8_t kl[25];
  size_t got = 0;
  if (!src_->Read(pos, kl, sizeof(kl), &got)) return false;
  mxf::KlvHeader h;
  if (mxf::ParseKlvHeader(kl, got, &h) != mxf::KlvParse::kOk || !mxf::IsPartitionPackKey(h.key.data()))
    return false;
  // The cap of 1 MiB is tested first, which keeps the cast and the sum after it small and bounds
  // the allocation below.
  if (h.length > 1 << 20 || pos + h.header_size + static_cast<int64_t>(h.length) > length_) return false;
  std::vector<uint8_t> value(static_cast<size_t>(h.length));
  if (!src_->ReadExact(pos + h.header_size, value.data(), value.size())) return false;
  PartitionInfo p;
  p.position = pos;
  if (!mxf::ParsePartitionPack(h.key.data(), value.data(), value.size(), &p.pack)) return false;
  int64_t after = pos + h.header_size + static_cast<int64_t>(h.length);
  // A fill item right after the pack is not counted in the header byte count.
  if (src_->Read(after, kl, sizeof(kl), &got)) {
    mxf::KlvHeader f;
    if (mxf::ParseKlvHeader(kl, got, &f) == mxf::KlvParse::kOk && mxf::UlMatch(f.key, mxf::kFillKey, 12) &&
        f.length < static_cast<uint64_t>(length_))
      after += f.header_size + static_cast<int64_t>(f.length);
  }
  p.metadata_start = after;
  if (p.pack.body_sid != 0) {
    // Each count is checked against what is left, so the sum cannot wrap.
    const uint64_t left = after <= length_ ? static_cast<uint64_t>(length_ - after) : 0;
    // Header metadata and index bytes lie between the pack and the essence. With after = 1000,
    // 4000 header bytes and 500 index bytes, the essence starts at 5500; counts that pass the end
    // of the file give -1.
    const uint64_t h = p.pack.header_byte_count, i = p.pack.index_byte_count;
    p.essence_start =
        after <= length_ && h <= left && i <= left - h ? after + static_cast<int64_t>(h + i) : -1;
  }
  *out = std::move(p);
  return true;
}

void MxfFile::FindPartitions() {
  // Keyed by position, so partitions_ ends up in file order without duplicates. BodyStart and the
  // choice of metadata copy depend on that order.
  std::map<int64_t, PartitionInfo> found;
  PartitionInfo header;
  if (ReadPartitionAt(run_in_, &header)) found[run_in_] = header;
  // The random index pack at the end lists every partition.
  bool have_rip = false;
  uint8_t tail[4];
  // The pack's last four bytes hold its whole size, key and length included, which lets it be
  // found from the end of the file.
  if (length_ >= 24 && src_->ReadExact(length_ - 4, tail, 4)) {
    const uint32_t total = mxf::ReadU32(tail);
    // In a file without this pack the last four bytes are arbitrary, so the size is bounded before
    // anything is allocated.
    if (total >= 24 && total <= std::min<int64_t>(length_, 16 << 20)) {
      std::vector<uint8_t> rip(total);
      mxf::KlvHeader h;
      std::vector<mxf::RipEntry> entries;
      // The key must match and header plus value must fill the stated size exactly, so a chance
      // number at the end is not taken for a pack.
      if (src_->ReadExact(length_ - total, rip.data(), total) &&
          mxf::ParseKlvHeader(rip.data(), total, &h) == mxf::KlvParse::kOk &&
          mxf::UlMatch(h.key, mxf::kRandomIndexPackKey) && h.header_size + h.length == total &&
          mxf::ParseRandomIndexPack(rip.data() + h.header_size, h.length, &entries)) {
        // From here on the chain of previous partitions is not followed, even if some entries turn
        // out to be wrong.
        have_rip = true;
        for (const mxf::RipEntry& e : entries) {
          if (found.size() >= kMaxPartitions) break;
          const int64_t pos = run_in_ + static_cast<int64_t>(e.offset);
          // The header partition is usually in the map already, and its entry is then skipped
          // without a second read.
          if (e.offset > static_cast<uint64_t>(length_) || found.count(pos)) continue;
          PartitionInfo p;
          if (ReadPartitionAt(pos, &p))
            found[pos] = std::move(p);
          else
            Warn("the random index pack names a partition at " + Num(pos) + " that is not there");
        }
      }
    }
  }
  // Without one, the footer and the chain of previous partitions.
  if (!have_rip && !found.empty()) {
    uint64_t next = found.begin()->second.pack.footer_partition;
    uint64_t last = UINT64_MAX;
    // Offsets must fall at every step, so a damaged chain cannot loop: 9000, 5000, 2000, 0 runs to
    // its end, but a pack at 5000 that names 9000 stops it. Offset 0 is the header, which was read
    // first.
    while (next != 0 && next < last && found.size() < kMaxPartitions) {
      const int64_t pos = run_in_ + static_cast<int64_t>(next);
      if (next > static_cast<uint64_t>(length_)) break;
      PartitionInfo p;
      if (!ReadPartitionAt(pos, &p)) break;
      last = next;
      next = p.pack.previous_partition;
      found.emplace(pos, std::move(p));
    }
  }
  for (auto& [pos, p] : found) partitions_.push_back(std::move(p));
}

// Collects the index segments stored after a partition's header metadata. A segment that does not
// parse costs a warning and the walk goes on, but a broken KLV ends it, since the next key can no
// longer be located.
void MxfFile::ReadIndexSegments(const PartitionInfo& p) {
  if (p.pack.index_byte_count == 0) return;
  // Compared before adding: a header byte count near 2^64 must not wrap the sum.
  if (p.metadata_start < 0 || p.metadata_start >= length_ ||
      p.pack.header_byte_count >= static_cast<uint64_t>(length_ - p.metadata_start))
    return;
  const int64_t start = p.metadata_start + static_cast<int64_t>(p.pack.header_byte_count);
  // Clipped to the end of the file, so the whole segments of a truncated index are still used.
  const uint64_t n = std::min<uint64_t>(p.pack.index_byte_count, static_cast<uint64_t>(length_ - start));
  if (n > kMaxIndexBytes) {
    Warn("the index of the partition at " + Num(p.position) + " is too large to read");
    return;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  if (!src_->ReadExact(start, bytes.data(), bytes.size())) return;
  size_t at = 0;
  while (at < bytes.size()) {
    mxf::KlvHeader h;
    if (mxf::ParseKlvHeader(bytes.data() + at, bytes.size() - at, &h) != mxf::KlvParse::kOk) break;
    // Compared with what is left instead of added to at, so a huge length cannot wrap the sum.
    if (h.length > bytes.size() - at - h.header_size) {
      Warn("an index table segment at " + Num(start + static_cast<int64_t>(at)) + " runs past its partition");
      break;
    }
    if (mxf::UlMatch(h.key, mxf::kIndexSegmentKey)) {
      mxf::IndexSegment s;
      std::string why;
      if (mxf::ParseIndexSegment(bytes.data() + at + h.header_size, static_cast<size_t>(h.length), &s, &why))
        segments_.push_back(std::move(s));
      else
        Warn("index table segment at " + Num(start + static_cast<int64_t>(at)) + ": " + why);
    }
    at += h.header_size + static_cast<size_t>(h.length);
  }
}

bool MxfFile::ReadMetadata(std::string* error) {
  // The latest complete copy: a closed complete footer, otherwise the header, otherwise any.
  const PartitionInfo* from = nullptr;
  // There is no break: partitions_ is in file order, so the last footer that qualifies wins.
  for (const PartitionInfo& p : partitions_)
    if (p.pack.kind == mxf::kFooterPartition && p.pack.header_byte_count > 0 && p.pack.status == 4) from = &p;
  if (!from)
    for (const PartitionInfo& p : partitions_)
      if (p.pack.header_byte_count > 0) {
        from = &p;
        break;
      }
  if (!from) {
    *error = "the file has no header metadata";
    return false;
  }
  const int64_t start = from->metadata_start;
  // This also keeps length_ - start positive for the unsigned comparison below.
  if (start >= length_) {
    *error = "the header metadata lies past the end of the file";
    return false;
  }
  uint64_t n = from->pack.header_byte_count;
  if (n > static_cast<uint64_t>(length_ - start)) {
    Warn("the header metadata is cut short by the end of the file");
    n = static_cast<uint64_t>(length_ - start);
  }
  // Tested after the clipping, so a wildly large count in a small file costs only the warning
  // above.
  if (n > kMaxMetadataBytes) {
    *error = "the header metadata is larger than " + Num(kMaxMetadataBytes >> 20) + " MiB";
    return false;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  if (!src_->ReadExact(start, bytes.data(), bytes.size())) {
    *error = "the header metadata cannot be read";
    return false;
  }
  size_t at = 0;
  std::vector<mxf::LocalItem> items;
  while (at < bytes.size()) {
    mxf::KlvHeader h;
    if (mxf::ParseKlvHeader(bytes.data() + at, bytes.size() - at, &h) != mxf::KlvParse::kOk) break;
    if (h.length > bytes.size() - at - h.header_size) {
      Warn("a header metadata set at " + Num(start + static_cast<int64_t>(at)) + " runs past the metadata");
      break;
    }
    const uint8_t* value = bytes.data() + at + h.header_size;
    // Byte 5 of 0x53 marks a local set with two-byte tags and two-byte lengths, the form
    // ReadLocalItems is used for here. Other KLVs, such as fill, are stepped over.
    if (mxf::UlMatch(h.key.data(), mxf::kLocalSetKey.data(), 13) && h.key[4] == 0x02 && h.key[5] == 0x53) {
      mxf::ReadLocalItems(value, static_cast<size_t>(h.length), &items);
      MetadataSet set;
      set.type = h.key[14];
      mxf::UUID uid{};
      bool have_uid = false;
      for (const mxf::LocalItem& it : items) {
        // The bytes are copied because the buffer goes away on return. A tag that appears twice
        // keeps its last value.
        set.items[it.tag].assign(it.data, it.data + it.size);
        if (it.tag == mxf::kTagInstanceUid && it.size == 16) {
          std::memcpy(uid.data(), it.data, 16);
          have_uid = true;
        }
      }
      // Sets refer to each other by instance UID, so one without it could not be reached and is
      // dropped. When two share a UID, the later one replaces the earlier.
      if (have_uid) sets_[uid] = std::move(set);
    }
    at += h.header_size + static_cast<size_t>(h.length);
  }
  if (sets_.empty()) {
    *error = "the header metadata holds no sets";
    return false;
  }
  return true;
}

void MxfFile::BuildModel() {
  // Gives null for a reference to a set that is not there. The pointers stay valid because sets_
  // is a std::map and is not changed here.
  auto find = [this](const mxf::UUID& id) -> const MetadataSet* {
    auto it = sets_.find(id);
    return it == sets_.end() ? nullptr : &it->second;
  };
  // Essence container data: which packages have their essence here.
  std::map<mxf::UMID, std::pair<uint32_t, uint32_t>> sids;
  // This takes a pass of its own because sets_ runs in UID order, so a package may come up before
  // the set that names its stream IDs.
  for (const auto& [id, s] : sets_) {
    if (s.type != mxf::kSetEssenceContainerData) continue;
    mxf::UMID uid;
    uint32_t body = 0, index = 0;
    if (!s.Umid(mxf::kTagLinkedPackageUid, &uid)) continue;
    // A missing item leaves 0, which for the body means that the essence is not in this file.
    s.U32(mxf::kTagBodySid, &body);
    s.U32(mxf::kTagIndexSid, &index);
    sids[uid] = {body, index};
  }
  // A track's sequence (or a lone source clip in its place) and its first clip with a source.
  struct Sequence {
    TrackKind kind = TrackKind::kOther;
    int64_t duration = -1;
    const MetadataSet* clip = nullptr;
  };
  // Follows a track to its sequence. The kind comes from the sequence's data definition, not from
  // the clip, and a broken reference leaves kOther, so the callers skip the track.
  auto sequence_of = [&](const MetadataSet& track) {
    Sequence out;
    mxf::UUID ref;
    if (!track.Uuid(mxf::kTagTrackSequence, &ref)) return out;
    const MetadataSet* seq = find(ref);
    if (!seq) return out;
    out.kind = KindOfDataDefinition(seq->Item(mxf::kTagDataDefinition));
    seq->I64(mxf::kTagDuration, &out.duration);
    if (seq->type == mxf::kSetSourceClip) {
      out.clip = seq;
      return out;
    }
    // Only the first source clip counts; other components before it are passed over.
    for (const mxf::UUID& c : seq->Refs(mxf::kTagStructuralComponents)) {
      const MetadataSet* clip = find(c);
      if (clip && clip->type == mxf::kSetSourceClip) {
        out.clip = clip;
        break;
      }
    }
    return out;
  };
  for (const auto& [id, s] : sets_) {
    if (s.type != mxf::kSetSourcePackage && s.type != mxf::kSetMaterialPackage) continue;
    mxf::UMID uid{};
    s.Umid(mxf::kTagPackageUid, &uid);
    std::vector<const MetadataSet*> tracks;
    for (const mxf::UUID& t : s.Refs(mxf::kTagTracks)) {
      const MetadataSet* track = find(t);
      if (track && (track->type == mxf::kSetTimelineTrack || track->type == mxf::kSetEventTrack ||
                    track->type == mxf::kSetStaticTrack))
        tracks.push_back(track);
    }
    if (s.type == mxf::kSetMaterialPackage) {
      // First means lowest instance UID, the order of sets_. A material package that yielded no
      // picture or sound track leaves material_ empty, so the next one gets its turn.
      if (!material_.empty()) continue;  // the first material package plays
      for (const MetadataSet* t : tracks) {
        Sequence seq = sequence_of(*t);
        if (seq.kind == TrackKind::kOther) continue;
        MaterialTrack m;
        t->U32(mxf::kTagTrackId, &m.track_id);
        t->Rational(mxf::kTagEditRate, &m.edit_rate);
        m.kind = seq.kind;
        m.duration = seq.duration;
        if (seq.clip) {
          seq.clip->Umid(mxf::kTagSourcePackageId, &m.source_package);
          seq.clip->U32(mxf::kTagSourceTrackId, &m.source_track_id);
          // The sequence's duration takes precedence; the clip's is used only when the sequence
          // gave none or a negative one.
          if (m.duration < 0) seq.clip->I64(mxf::kTagDuration, &m.duration);
        }
        material_.push_back(m);
      }
      continue;
    }
    SourcePackage pkg;
    pkg.uid = uid;
    auto sid = sids.find(uid);
    if (sid != sids.end()) {
      pkg.body_sid = sid->second.first;
      pkg.index_sid = sid->second.second;
    }
    mxf::UUID desc_ref;
    if (s.Uuid(mxf::kTagDescriptor, &desc_ref)) pkg.descriptor = find(desc_ref);
    std::vector<const MetadataSet*> subs;
    // Stays empty unless the package has a multiple descriptor, and the tracks below then share
    // the package's own descriptor.
    if (pkg.descriptor && pkg.descriptor->type == mxf::kSetMultipleDescriptor)
      for (const mxf::UUID& r : pkg.descriptor->Refs(mxf::kTagSubDescriptors))
        if (const MetadataSet* d = find(r)) subs.push_back(d);
    // Counts picture and sound tracks only. In a package with timecode, picture and sound tracks
    // and no links, the timecode track is skipped before the count, so picture takes subs[0] and
    // sound subs[1].
    size_t essence_tracks = 0;
    for (const MetadataSet* t : tracks) {
      Sequence seq = sequence_of(*t);
      if (seq.kind == TrackKind::kOther) continue;
      PackageTrack pt;
      t->U32(mxf::kTagTrackId, &pt.track_id);
      t->U32(mxf::kTagTrackNumber, &pt.track_number);
      t->Rational(mxf::kTagEditRate, &pt.edit_rate);
      pt.kind = seq.kind;
      pt.duration = seq.duration;
      if (!subs.empty()) {
        for (const MetadataSet* d : subs) {
          uint32_t linked = 0;
          // Links go by track ID; if several sub-descriptors name the same track, the last one is
          // kept.
          if (d->U32(mxf::kTagLinkedTrackId, &linked) && linked == pt.track_id) pt.descriptor = d;
        }
        // Without links the sub-descriptors follow the essence tracks in order.
        if (!pt.descriptor && essence_tracks < subs.size()) pt.descriptor = subs[essence_tracks];
      } else {
        pt.descriptor = pkg.descriptor;
      }
      ++essence_tracks;
      pkg.tracks.push_back(pt);
    }
    packages_.push_back(std::move(pkg));
  }
}

// Meant to run once per object, since the lists are appended to and never cleared. src is kept but
// not owned, and source() hands it out later.
bool MxfFile::Parse(ByteSource* src, std::string* error) {
  src_ = src;
  length_ = src->Length();
  if (length_ < 20) {
    *error = length_ == 0 ? "the file is empty" : "not an MXF file: too short";
    return false;
  }
  if (!FindHeader(error)) return false;
  FindPartitions();
  // Reached with an empty list when the header pack was recognized by its key but could not be
  // read, and no other partition was found either.
  if (partitions_.empty()) {
    *error = "the header partition pack is damaged";
    return false;
  }
  for (const PartitionInfo& p : partitions_) ReadIndexSegments(p);
  if (!ReadMetadata(error)) return false;
  BuildModel();
  return true;
}

const SourcePackage* MxfFile::FindPackage(const mxf::UMID& uid) const {
  for (const SourcePackage& p : packages_)
    if (p.uid == uid) return &p;
  return nullptr;
}

// Picks the partition of this body with the greatest body offset not above stream_offset and adds
// the rest. With body offsets 0 and 40000 and the second essence starting at 60000, stream offset
// 41000 lies at 61000.
int64_t MxfFile::EssencePosition(uint32_t body_sid, uint64_t stream_offset) const {
  const PartitionInfo* best = nullptr;
  for (const PartitionInfo& p : partitions_) {
    if (p.pack.body_sid != body_sid || p.essence_start < 0 || p.pack.body_offset > stream_offset) continue;
    // On equal body offsets the later partition wins, since an earlier one with the same offset
    // holds no essence bytes of its own.
    if (!best || p.pack.body_offset >= best->pack.body_offset) best = &p;
  }
  if (!best) return -1;
  const uint64_t pos = static_cast<uint64_t>(best->essence_start) + (stream_offset - best->pack.body_offset);
  // A position past the end, as in a truncated file, is reported as -1 so that callers do not try
  // to read there.
  return pos < static_cast<uint64_t>(length_) ? static_cast<int64_t>(pos) : -1;
}

// Relies on partitions_ being in file order: the first match is the earliest partition with a
// usable essence start.
int64_t MxfFile::BodyStart(uint32_t body_sid) const {
  for (const PartitionInfo& p : partitions_)
    if (p.pack.body_sid == body_sid && p.essence_start >= 0) return p.essence_start;
  return -1;
}

}  // namespace mxfdemux
