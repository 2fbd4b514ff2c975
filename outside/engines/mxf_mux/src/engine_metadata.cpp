// The header metadata of a file.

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
#include <utility>

#include "engine_parts.h"
#include "mxf_common/labels.h"
#include "mxf_common/local_set.h"

namespace mxfmux {

// ---------------------------------------------------------------------------------------------
// Header metadata

mxf::UL Engine::PictureCoding(const Input& in) const {
  // Only valid for a picture input, since the stream details come from its reframer.
  const PictureInfo& info = in.reframer->info;
  switch (in.codec) {
    case Codec::kMpeg2: {
      if (d10_) {
        // The planned container label already holds the bit rate and frame rate choice in byte 14,
        // so it is copied to the end of the coding label. This needs PlanIdentities to have run.
        const mxf::UL& label = tracks_[in.tracks.front()].container_label;
        return Label(0x01, {0x04, 0x01, 0x02, 0x02, 0x01, 0x02, 0x01, label[14]});
      }
      const uint8_t pl = info.profile_level;
      uint8_t family = 0x01;  // MP@ML
      if (pl == 0x85)
        family = 0x02;  // 422P@ML
      else if ((pl & 0x80) == 0 && (pl & 0x0F) == 0x04)
        family = 0x03;  // MP@HL
      else if (pl == 0x82)
        family = 0x04;  // 422P@HL
      else if ((pl & 0x80) == 0 && (pl & 0x0F) == 0x06)
        family = 0x05;  // MP@H-14
      // Family 0x01 has its own pair of values for this byte. A long-GOP stream with level byte
      // 0x82 gives family 0x04 and 0x03 here.
      const uint8_t gop = family == 0x01 ? (info.long_gop ? 0x11 : 0x10) : (info.long_gop ? 0x03 : 0x02);
      return Label(0x03, {0x04, 0x01, 0x02, 0x02, 0x01, family, gop, 0x00});
    }
    case Codec::kDv:
      return Label(0x01, {0x04, 0x01, 0x02, 0x02, 0x02, info.dv_coding13, info.dv_coding14, 0x00});
    case Codec::kAvc:
      return Label(0x0A, {0x04, 0x01, 0x02, 0x02, 0x01, static_cast<uint8_t>(info.long_gop ? 0x32 : 0x31),
                          0x00, 0x00});
    default: {
      const uint8_t profile = settings_.profile == MXF_PROFILE_DCI_2K   ? 0x03
                              : settings_.profile == MXF_PROFILE_DCI_4K ? 0x04
                                                                        : 0x00;
      return Label(0x07, {0x04, 0x01, 0x02, 0x02, 0x03, 0x01, 0x01, profile});
    }
  }
}

// The sets of one file's header metadata as they are made: instance ids are handed out in the order
// the sets are written, the same at every build of the file.
struct MetadataSets {
  SetIds ids;
  std::vector<uint8_t> bytes;

  // Sets end up in the file in the order of the Put calls, which need not be the order in which
  // their ids were drawn.
  void Put(const mxf::LocalSetWriter& w, uint8_t type) { Append(bytes, w.Finish(SetKey(type))); }
};

namespace {

// The first line of each field of an interlaced picture, by its height; 0 for a progressive one.
std::pair<uint32_t, uint32_t> FieldLines(const PictureInfo& info) {
  // Progressive pictures and interlaced heights missing from the list both give 0, 0. Height 608
  // has 16 more lines per field than 576, which moves the first lines from 23 and 336 up to 7 and
  // 320.
  if (!info.interlaced) return {0, 0};
  switch (info.height) {
    case 608:
      return {7, 320};
    case 512:
      return {7, 270};
    case 576:
      return {23, 336};
    case 480:
      return {21, 283};
    case 1080:
      return {21, 584};
    default:
      return {0, 0};
  }
}

}  // namespace

std::vector<uint8_t> Engine::Metadata(const File& f) const {
  // The index comes from the address, so f has to be an element of files_ itself; a copy would
  // give a meaningless index and with it the wrong ids.
  const size_t file_index = static_cast<size_t>(&f - files_.data());
  MetadataSets m{SetIds(uid_base_, static_cast<uint32_t>(file_index)), {}};
  // The longest track the file names sets the length of its timecode tracks. It stays 0 while
  // nothing has been written.
  int64_t longest = 0;
  for (size_t t : f.material_tracks) longest = std::max(longest, tracks_[t].written);

  // These ids are drawn ahead because the sets refer to each other before they are written. Adding
  // or moving a Next() call shifts every id drawn after it.
  const mxf::UUID preface = m.ids.Next(), ident = m.ids.Next(), storage = m.ids.Next(),
                  material = m.ids.Next();
  std::vector<mxf::UUID> ecds, packages;
  for (size_t i = 0; i < f.containers.size(); ++i) ecds.push_back(m.ids.Next());
  for (size_t i = 0; i < f.containers.size(); ++i) packages.push_back(m.ids.Next());

  PrefaceSets(f, preface, ident, storage, m);
  StorageSets(f, storage, material, ecds, packages, m);
  MaterialPackage(f, material, longest, m);
  for (size_t i = 0; i < f.containers.size(); ++i)
    SourcePackage(containers_[f.containers[i]], packages[i], longest, m);
  // The primer goes in front of the sets, although it is added to the output only after they have
  // been built.
  std::vector<uint8_t> out = mxf::BuildPrimerPack(StaticPrimer());
  Append(out, m.bytes);
  return out;
}

// The preface and the identification of the writer.
void Engine::PrefaceSets(const File& f, const mxf::UUID& preface, const mxf::UUID& ident,
                         const mxf::UUID& storage, MetadataSets& m) const {
  const std::vector<mxf::UL> labels = Labels(f);
  mxf::LocalSetWriter w;
  w.Bytes(mxf::kTagInstanceUid, preface);
  w.Bytes(0x3B02, timestamp_, 8);
  w.U16(0x3B05, 0x0103);
  w.Batch(0x3B06, {ident});
  w.Bytes(mxf::kTagContentStorage, storage);
  w.Bytes(mxf::kTagOperationalPattern, OperationalPattern(f));
  w.Batch(mxf::kTagEssenceContainers, std::vector<mxf::UUID>(labels.begin(), labels.end()));
  // This batch is written with no entries rather than left out.
  w.Batch(0x3B0B, {});
  m.Put(w, mxf::kSetPreface);

  mxf::LocalSetWriter id;
  id.Bytes(mxf::kTagInstanceUid, ident);
  // Drawn between the ids that Metadata reserved and those of the packages. In a file with one
  // container, six ids are already taken and this is the seventh.
  const mxf::UUID generation = m.ids.Next();
  id.Bytes(0x3C09, generation);
  auto text = [&](uint16_t tag, const char16_t* s) {
    const std::vector<uint8_t> b = Utf16Be(s);
    id.Bytes(tag, b.data(), b.size());
  };
  text(0x3C01, u"mxf_mux");
  text(0x3C02, u"MXF multiplexer engine");
  text(0x3C04, u"1.0");
  const mxf::UUID product{0x4D, 0x58, 0x46, 0x6D, 0x75, 0x78, 0x00, 0x01};
  id.Bytes(0x3C05, product);
  id.Bytes(0x3C06, timestamp_, 8);
  m.Put(id, mxf::kSetIdentification);
}

// The content storage and the essence container data linking each container to its package.
void Engine::StorageSets(const File& f, const mxf::UUID& storage, const mxf::UUID& material,
                         const std::vector<mxf::UUID>& ecds, const std::vector<mxf::UUID>& packages,
                         MetadataSets& m) const {
  mxf::LocalSetWriter w;
  w.Bytes(mxf::kTagInstanceUid, storage);
  // The material package is listed first, then the file packages in container order, the same
  // order in which Metadata writes them.
  std::vector<mxf::UUID> all{material};
  all.insert(all.end(), packages.begin(), packages.end());
  w.Batch(mxf::kTagPackages, all);
  w.Batch(mxf::kTagEssenceContainerData, ecds);
  m.Put(w, mxf::kSetContentStorage);
  for (size_t i = 0; i < f.containers.size(); ++i) {
    // Containers, ecds and packages run in parallel: position i means the same container in all
    // three.
    const Container& c = containers_[f.containers[i]];
    mxf::LocalSetWriter e;
    e.Bytes(mxf::kTagInstanceUid, ecds[i]);
    // The link uses the package's own id, not the instance id that the content storage lists. Both
    // stream ids come from PlanIdentities.
    e.Bytes(mxf::kTagLinkedPackageUid, c.package_uid);
    e.U32(mxf::kTagIndexSid, c.index_sid);
    e.U32(mxf::kTagBodySid, c.body_sid);
    m.Put(e, mxf::kSetEssenceContainerData);
  }
}

// A timeline track and its sequence of one component, whose id is returned (the caller writes the
// component next).
mxf::UUID Engine::TrackSets(uint32_t id, uint32_t number, const mxf::UL& data_def, int64_t duration,
                            std::vector<mxf::UUID>& refs, MetadataSets& m) const {
  const mxf::UUID track = m.ids.Next(), seq = m.ids.Next(), component = m.ids.Next();
  // Only the track's id goes to the package's list; the sequence is reached through the track, and
  // the component through the sequence.
  refs.push_back(track);
  mxf::LocalSetWriter t;
  t.Bytes(mxf::kTagInstanceUid, track);
  t.U32(mxf::kTagTrackId, id);
  t.U32(mxf::kTagTrackNumber, number);
  t.Rational(mxf::kTagEditRate, edit_rate_);
  t.U64(mxf::kTagOrigin, 0);
  t.Bytes(mxf::kTagTrackSequence, seq);
  m.Put(t, mxf::kSetTimelineTrack);
  mxf::LocalSetWriter s;
  s.Bytes(mxf::kTagInstanceUid, seq);
  s.Bytes(mxf::kTagDataDefinition, data_def);
  s.U64(mxf::kTagDuration, static_cast<uint64_t>(duration));
  s.Batch(mxf::kTagStructuralComponents, {component});
  m.Put(s, mxf::kSetSequence);
  // The sequence already refers to this id, so a caller that wrote no set under it would leave a
  // dangling reference.
  return component;
}

// A timecode track of the package, from the start time code; a package of sound alone counts where
// it starts by its sound.
void Engine::TimecodeTrack(bool sound_only, int64_t duration, std::vector<mxf::UUID>& refs,
                           MetadataSets& m) const {
  const uint64_t start = StartFrame(sound_only);
  // Track id 1 is kept for timecode, as essence tracks are numbered from 2. The track number is 0
  // because no essence element belongs to this track.
  const mxf::UUID tc = TrackSets(1, 0, kTimecodeDataDef, duration, refs, m);
  mxf::LocalSetWriter c;
  c.Bytes(mxf::kTagInstanceUid, tc);
  c.Bytes(mxf::kTagDataDefinition, kTimecodeDataDef);
  c.U64(mxf::kTagDuration, static_cast<uint64_t>(duration));
  c.U64(0x1501, start);
  c.U16(0x1502, timecode_base_);
  c.U8(0x1503, settings_.flags & MXF_FLAG_DROP_FRAME ? 1 : 0);
  m.Put(c, mxf::kSetTimecode);
}

// An essence track with a sequence of one source clip.
void Engine::EssenceTrack(uint32_t id, uint32_t number, bool picture, int64_t duration,
                          const mxf::UMID& source, uint32_t source_track, std::vector<mxf::UUID>& refs,
                          MetadataSets& m) const {
  const mxf::UL& dd = picture ? mxf::kPictureDataDef : mxf::kSoundDataDef;
  // The track, its sequence and the clip all get the same duration and data definition, so the
  // three sets agree.
  const mxf::UUID clip = TrackSets(id, number, dd, duration, refs, m);
  mxf::LocalSetWriter c;
  c.Bytes(mxf::kTagInstanceUid, clip);
  c.Bytes(mxf::kTagDataDefinition, dd);
  c.U64(mxf::kTagDuration, static_cast<uint64_t>(duration));
  c.U64(mxf::kTagStartPosition, 0);
  c.Bytes(mxf::kTagSourcePackageId, source);
  c.U32(mxf::kTagSourceTrackId, source_track);
  m.Put(c, mxf::kSetSourceClip);
}

// The items a material or source package set starts with. The set goes before its tracks' sets,
// which are made first for their references.
void Engine::PackageSet(mxf::LocalSetWriter& w, const mxf::UUID& instance, const mxf::UMID& uid,
                        const std::vector<mxf::UUID>& refs) const {
  w.Bytes(mxf::kTagInstanceUid, instance);
  w.Bytes(mxf::kTagPackageUid, uid);
  // An empty clip name leaves the item out instead of writing an empty string.
  if (!clip_name_.empty()) {
    const std::vector<uint8_t> b = Utf16Be(clip_name_);
    w.Bytes(mxf::kTagPackageName, b.data(), b.size());
  }
  w.Bytes(mxf::kTagPackageCreated, timestamp_, 8);
  w.Bytes(mxf::kTagPackageModified, timestamp_, 8);
  w.Batch(mxf::kTagTracks, refs);
}

// The material package: a timecode track, then each track the file plays from its file package.
void Engine::MaterialPackage(const File& f, const mxf::UUID& instance, int64_t longest,
                             MetadataSets& m) const {
  std::vector<mxf::UUID> refs;
  // Emptying m.bytes lets the helpers below write into the same MetadataSets while their output is
  // held apart. The package needs the track ids they return in refs, yet has to stand in front of
  // their sets.
  std::vector<uint8_t> before = std::exchange(m.bytes, {});  // its tracks' sets go after the package
  bool sound_only = true;
  // All inputs of the run are looked at, not just this file's. A sound file written beside a
  // picture file therefore takes its material start frame as a run with pictures, while
  // SourcePackage judges by its container alone.
  for (const auto& in : inputs_) sound_only = sound_only && in->kind != Input::Kind::kPicture;
  TimecodeTrack(sound_only, longest, refs, m);
  for (size_t ti : f.material_tracks) {
    const Track& t = tracks_[ti];
    // The clip points to the track inside the file package that carries the essence. Under
    // OP-Atom, material tracks 2, 3 and 4 each point to track 2 of a different package.
    EssenceTrack(t.material_track_id, 0, t.picture, t.written, containers_[t.container].package_uid,
                 t.track_id, refs, m);
  }
  // One step takes out the collected track sets and puts the earlier bytes back, so the package
  // set follows those and the tracks are appended behind it.
  std::vector<uint8_t> tracks = std::exchange(m.bytes, std::move(before));
  mxf::LocalSetWriter w;
  PackageSet(w, instance, material_uid_, refs);
  m.Put(w, mxf::kSetMaterialPackage);
  Append(m.bytes, tracks);
}

// The file package of a container: a timecode track, its essence tracks and their descriptors.
void Engine::SourcePackage(const Container& c, const mxf::UUID& instance, int64_t longest,
                           MetadataSets& m) const {
  std::vector<mxf::UUID> refs;
  std::vector<uint8_t> before = std::exchange(m.bytes, {});
  bool sound_only = true;
  for (size_t ti : c.tracks) sound_only = sound_only && !tracks_[ti].picture;
  // The timecode track takes the longest duration among the file's material tracks, so it can run
  // longer than the essence tracks of this container.
  TimecodeTrack(sound_only, longest, refs, m);
  for (size_t ti : c.tracks) {
    const Track& t = tracks_[ti];
    // A zero package id and track 0 end the chain of references: the essence starts here and comes
    // from no earlier package.
    EssenceTrack(t.track_id, t.number, t.picture, t.written, mxf::UMID{}, 0, refs, m);
  }
  // Called while m.bytes still holds only this package's sets, so the descriptors land after the
  // tracks and move behind the package set with them.
  const mxf::UUID descriptor = Descriptors(c, m);
  std::vector<uint8_t> tracks = std::exchange(m.bytes, std::move(before));
  mxf::LocalSetWriter w;
  PackageSet(w, instance, c.package_uid, refs);
  w.Bytes(mxf::kTagDescriptor, descriptor);
  m.Put(w, mxf::kSetSourcePackage);
  Append(m.bytes, tracks);
}

// One descriptor per track, inside a multiple descriptor when there are several; returns the id of
// the package's descriptor.
mxf::UUID Engine::Descriptors(const Container& c, MetadataSets& m) const {
  std::vector<mxf::UUID> subs;
  for (size_t k = 0; k < c.tracks.size(); ++k) subs.push_back(m.ids.Next());
  const bool multiple = c.tracks.size() > 1;
  // With a single track its descriptor is the package's descriptor and no further id is drawn. The
  // container must hold at least one track, or subs[0] would not exist.
  const mxf::UUID top = multiple ? m.ids.Next() : subs[0];
  if (multiple) {
    mxf::LocalSetWriter w;
    w.Bytes(mxf::kTagInstanceUid, top);
    w.Rational(mxf::kTagSampleRate, edit_rate_);
    w.U64(mxf::kTagContainerDuration, static_cast<uint64_t>(c.units.size()));
    // D-10 names the label shared by its picture and sound here, where other containers use the
    // general label for multiple essence.
    w.Bytes(mxf::kTagEssenceContainer, d10_ ? tracks_[c.tracks.front()].container_label
                                            : mxf::ContainerLabel(mxf::kMapMultiple, 0x01, 0x00));
    w.Batch(mxf::kTagSubDescriptors, subs);
    m.Put(w, mxf::kSetMultipleDescriptor);
  }
  for (size_t k = 0; k < c.tracks.size(); ++k) {
    const Track& t = tracks_[c.tracks[k]];
    mxf::LocalSetWriter d;
    d.Bytes(mxf::kTagInstanceUid, subs[k]);
    // Only needed below a multiple descriptor, to tell which track each sub-descriptor describes.
    if (multiple) d.U32(mxf::kTagLinkedTrackId, t.track_id);
    d.Rational(mxf::kTagSampleRate, edit_rate_);
    d.U64(mxf::kTagContainerDuration, static_cast<uint64_t>(t.written));
    d.Bytes(mxf::kTagEssenceContainer, t.container_label);
    const Input& in = *inputs_[t.input];
    // The helpers add their items to d and return the set type. The type is needed only when the
    // set is finished, so the common items can be written first.
    const uint8_t type = t.picture ? PictureDescriptor(in, d) : SoundDescriptor(t, in, d);
    m.Put(d, type);
  }
  return top;
}

// The picture items of a descriptor; returns the descriptor's set type.
uint8_t Engine::PictureDescriptor(const Input& in, mxf::LocalSetWriter& d) const {
  const PictureInfo& info = in.reframer->info;
  const bool fields = info.interlaced;
  d.U8(mxf::kTagFrameLayout, fields ? 1 : 0);
  d.U32(mxf::kTagStoredWidth, info.width);
  // For interlaced pictures this is the height of one field, so 1080 lines are stored as 540.
  d.U32(mxf::kTagStoredHeight, fields ? info.height / 2 : info.height);
  mxf::Rational aspect = info.aspect;
  // Without a usable ratio the picture size stands in for it, as if pixels were square: 1920 by
  // 1080 is written as 1920/1080, not reduced. The minimum of 1 keeps a zero size from giving a
  // zero denominator.
  if (aspect.num <= 0 || aspect.den <= 0)
    aspect = {static_cast<int32_t>(std::max<uint32_t>(info.width, 1)),
              static_cast<int32_t>(std::max<uint32_t>(info.height, 1))};
  d.Rational(mxf::kTagAspectRatio, aspect);
  uint8_t line_map[16] = {};
  // The array is laid out as a batch: two entries of four bytes each, then the entries. Interlaced
  // 1080 gives 2, 4, 21, 584.
  mxf::WriteU32(line_map, 2);
  mxf::WriteU32(line_map + 4, 4);
  const auto [first, second] = FieldLines(info);
  mxf::WriteU32(line_map + 8, first);
  mxf::WriteU32(line_map + 12, second);
  d.Bytes(0x320D, line_map, sizeof(line_map));
  d.Bytes(mxf::kTagPictureCoding, PictureCoding(in));
  d.U32(0x3301, info.component_depth);
  // Together with the item after it, chroma 1 gives 2 and 2, chroma 2 gives 2 and 1, and chroma 3
  // gives 1 and 1.
  d.U32(0x3302, info.chroma == 3 ? 1 : 2);
  d.U32(0x3308, info.chroma == 1 ? 2 : 1);
  // MPEG-2 has its own descriptor set, but under D-10 it shares the general one with the other
  // codecs.
  return in.codec == Codec::kMpeg2 && !d10_ ? mxf::kSetMpeg2Video : mxf::kSetCdci;
}

// The sound items of a descriptor; returns the descriptor's set type.
uint8_t Engine::SoundDescriptor(const Track& t, const Input& in, mxf::LocalSetWriter& d) const {
  // A track cut from one channel declares 1 channel, even when its input carries more.
  const uint32_t channels = t.channel >= 0 ? 1 : in.channels;
  const uint32_t bits = SoundBits(in);
  d.Rational(mxf::kTagAudioSamplingRate, {48000, 1});
  d.U8(mxf::kTagLocked, 1);
  d.U32(mxf::kTagChannelCount, channels);
  d.U32(mxf::kTagQuantizationBits, bits);
  // D-10 sound ends here, without the block size and byte rate items.
  if (d10_) return mxf::kSetGenericSound;
  // Sample sizes round up to whole bytes, so 20 bits take 3. Two channels of 16 bits give a block
  // of 4 bytes and 192000 bytes per second.
  const uint32_t align = channels * ((bits + 7) / 8);
  d.U16(mxf::kTagBlockAlign, static_cast<uint16_t>(align));
  d.U32(mxf::kTagAvgBps, 48000 * align);
  // Byte 14 holds the element type that PlanIdentities put in the label, where 0x03 and 0x04 are
  // the AES3 forms. The choice made there is read back rather than worked out again.
  const bool aes3 = (t.container_label[14] == 0x03 || t.container_label[14] == 0x04);
  return aes3 ? mxf::kSetAes3Descriptor : mxf::kSetWaveDescriptor;
}

}  // namespace mxfmux
