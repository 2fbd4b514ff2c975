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

#include "engine_parts.h"
#include "mxf_common/labels.h"
#include "mxf_common/local_set.h"

namespace mxfmux {

// ---------------------------------------------------------------------------------------------
// Header metadata

mxf::UL Engine::PictureCoding(const Input& in) const {
  const PictureInfo& info = in.reframer->info;
  switch (in.codec) {
    case Codec::kMpeg2: {
      if (d10_) {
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

std::vector<uint8_t> Engine::Metadata(const File& f) const {
  const size_t file_index = static_cast<size_t>(&f - files_.data());
  SetIds ids(uid_base_, static_cast<uint32_t>(file_index));
  std::vector<uint8_t> sets;
  auto put = [&](const mxf::LocalSetWriter& w, uint8_t type) { Append(sets, w.Finish(SetKey(type))); };
  const mxf::UL picture_dd = mxf::kPictureDataDef, sound_dd = mxf::kSoundDataDef;

  int64_t longest = 0;
  for (size_t t : f.material_tracks) longest = std::max(longest, tracks_[t].written);

  const mxf::UUID preface = ids.Next(), ident = ids.Next(), storage = ids.Next(), material = ids.Next();
  std::vector<mxf::UUID> ecds, packages;
  for (size_t i = 0; i < f.containers.size(); ++i) ecds.push_back(ids.Next());
  for (size_t i = 0; i < f.containers.size(); ++i) packages.push_back(ids.Next());
  const std::vector<mxf::UL> labels = Labels(f);

  {
    mxf::LocalSetWriter w;
    w.Bytes(mxf::kTagInstanceUid, preface);
    w.Bytes(0x3B02, timestamp_, 8);
    w.U16(0x3B05, 0x0103);
    w.Batch(0x3B06, {ident});
    w.Bytes(mxf::kTagContentStorage, storage);
    w.Bytes(mxf::kTagOperationalPattern, OperationalPattern(f));
    w.Batch(mxf::kTagEssenceContainers, std::vector<mxf::UUID>(labels.begin(), labels.end()));
    w.Batch(0x3B0B, {});
    put(w, mxf::kSetPreface);
  }
  {
    mxf::LocalSetWriter w;
    w.Bytes(mxf::kTagInstanceUid, ident);
    mxf::UUID generation = ids.Next();
    w.Bytes(0x3C09, generation);
    auto text = [&](uint16_t tag, const char16_t* s) {
      const std::vector<uint8_t> b = Utf16Be(s);
      w.Bytes(tag, b.data(), b.size());
    };
    text(0x3C01, u"mxf_mux");
    text(0x3C02, u"MXF multiplexer engine");
    text(0x3C04, u"1.0");
    mxf::UUID product{0x4D, 0x58, 0x46, 0x6D, 0x75, 0x78, 0x00, 0x01};
    w.Bytes(0x3C05, product);
    w.Bytes(0x3C06, timestamp_, 8);
    put(w, mxf::kSetIdentification);
  }
  {
    mxf::LocalSetWriter w;
    w.Bytes(mxf::kTagInstanceUid, storage);
    std::vector<mxf::UUID> all{material};
    all.insert(all.end(), packages.begin(), packages.end());
    w.Batch(mxf::kTagPackages, all);
    w.Batch(mxf::kTagEssenceContainerData, ecds);
    put(w, mxf::kSetContentStorage);
  }
  for (size_t i = 0; i < f.containers.size(); ++i) {
    const Container& c = containers_[f.containers[i]];
    mxf::LocalSetWriter w;
    w.Bytes(mxf::kTagInstanceUid, ecds[i]);
    w.Bytes(mxf::kTagLinkedPackageUid, c.package_uid);
    w.U32(mxf::kTagIndexSid, c.index_sid);
    w.U32(mxf::kTagBodySid, c.body_sid);
    put(w, mxf::kSetEssenceContainerData);
  }

  // A timecode track of the package, from the start time code; a package of sound alone counts
  // where it starts by its sound.
  auto timecode_track = [&](std::vector<mxf::UUID>& refs, bool sound_only) {
    const uint64_t start = StartFrame(sound_only);
    const mxf::UUID track = ids.Next(), seq = ids.Next(), tc = ids.Next();
    refs.push_back(track);
    mxf::LocalSetWriter t;
    t.Bytes(mxf::kTagInstanceUid, track);
    t.U32(mxf::kTagTrackId, 1);
    t.U32(mxf::kTagTrackNumber, 0);
    t.Rational(mxf::kTagEditRate, edit_rate_);
    t.U64(mxf::kTagOrigin, 0);
    t.Bytes(mxf::kTagTrackSequence, seq);
    put(t, mxf::kSetTimelineTrack);
    mxf::LocalSetWriter s;
    s.Bytes(mxf::kTagInstanceUid, seq);
    s.Bytes(mxf::kTagDataDefinition, kTimecodeDataDef);
    s.U64(mxf::kTagDuration, static_cast<uint64_t>(longest));
    s.Batch(mxf::kTagStructuralComponents, {tc});
    put(s, mxf::kSetSequence);
    mxf::LocalSetWriter c;
    c.Bytes(mxf::kTagInstanceUid, tc);
    c.Bytes(mxf::kTagDataDefinition, kTimecodeDataDef);
    c.U64(mxf::kTagDuration, static_cast<uint64_t>(longest));
    c.U64(0x1501, start);
    c.U16(0x1502, timecode_base_);
    c.U8(0x1503, settings_.flags & MXF_FLAG_DROP_FRAME ? 1 : 0);
    put(c, mxf::kSetTimecode);
  };
  // An essence track with a sequence of one source clip.
  auto essence_track = [&](std::vector<mxf::UUID>& refs, uint32_t id, uint32_t number, bool picture,
                           int64_t duration, const mxf::UMID& source, uint32_t source_track) {
    const mxf::UUID track = ids.Next(), seq = ids.Next(), clip = ids.Next();
    refs.push_back(track);
    const mxf::UL& dd = picture ? picture_dd : sound_dd;
    mxf::LocalSetWriter t;
    t.Bytes(mxf::kTagInstanceUid, track);
    t.U32(mxf::kTagTrackId, id);
    t.U32(mxf::kTagTrackNumber, number);
    t.Rational(mxf::kTagEditRate, edit_rate_);
    t.U64(mxf::kTagOrigin, 0);
    t.Bytes(mxf::kTagTrackSequence, seq);
    put(t, mxf::kSetTimelineTrack);
    mxf::LocalSetWriter s;
    s.Bytes(mxf::kTagInstanceUid, seq);
    s.Bytes(mxf::kTagDataDefinition, dd);
    s.U64(mxf::kTagDuration, static_cast<uint64_t>(duration));
    s.Batch(mxf::kTagStructuralComponents, {clip});
    put(s, mxf::kSetSequence);
    mxf::LocalSetWriter c;
    c.Bytes(mxf::kTagInstanceUid, clip);
    c.Bytes(mxf::kTagDataDefinition, dd);
    c.U64(mxf::kTagDuration, static_cast<uint64_t>(duration));
    c.U64(mxf::kTagStartPosition, 0);
    c.Bytes(mxf::kTagSourcePackageId, source);
    c.U32(mxf::kTagSourceTrackId, source_track);
    put(c, mxf::kSetSourceClip);
  };
  auto name = [&](mxf::LocalSetWriter& w) {
    if (clip_name_.empty()) return;
    const std::vector<uint8_t> b = Utf16Be(clip_name_);
    w.Bytes(mxf::kTagPackageName, b.data(), b.size());
  };

  {
    std::vector<mxf::UUID> refs;
    std::vector<uint8_t> body;
    std::swap(body, sets);  // the package set goes before its tracks
    bool sound_only = true;
    for (const auto& in : inputs_) sound_only = sound_only && in->kind != Input::Kind::kPicture;
    timecode_track(refs, sound_only);
    for (size_t ti : f.material_tracks) {
      const Track& t = tracks_[ti];
      essence_track(refs, t.material_track_id, 0, t.picture, t.written, containers_[t.container].package_uid,
                    t.track_id);
    }
    std::vector<uint8_t> tracks_bytes;
    std::swap(tracks_bytes, sets);
    sets = std::move(body);
    mxf::LocalSetWriter w;
    w.Bytes(mxf::kTagInstanceUid, material);
    w.Bytes(mxf::kTagPackageUid, material_uid_);
    name(w);
    w.Bytes(mxf::kTagPackageCreated, timestamp_, 8);
    w.Bytes(mxf::kTagPackageModified, timestamp_, 8);
    w.Batch(mxf::kTagTracks, refs);
    put(w, mxf::kSetMaterialPackage);
    Append(sets, tracks_bytes);
  }

  for (size_t i = 0; i < f.containers.size(); ++i) {
    const Container& c = containers_[f.containers[i]];
    std::vector<mxf::UUID> refs;
    std::vector<uint8_t> body;
    std::swap(body, sets);
    bool sound_only = true;
    for (size_t ti : c.tracks) sound_only = sound_only && !tracks_[ti].picture;
    timecode_track(refs, sound_only);
    for (size_t ti : c.tracks) {
      const Track& t = tracks_[ti];
      essence_track(refs, t.track_id, t.number, t.picture, t.written, mxf::UMID{}, 0);
    }
    // Descriptors: one per track, inside a multiple descriptor when there are several.
    std::vector<mxf::UUID> subs;
    for (size_t k = 0; k < c.tracks.size(); ++k) subs.push_back(ids.Next());
    const bool multiple = c.tracks.size() > 1;
    const mxf::UUID top = multiple ? ids.Next() : subs[0];
    int64_t container_duration = static_cast<int64_t>(c.units.size());
    if (multiple) {
      mxf::LocalSetWriter m;
      m.Bytes(mxf::kTagInstanceUid, top);
      m.Rational(mxf::kTagSampleRate, edit_rate_);
      m.U64(mxf::kTagContainerDuration, static_cast<uint64_t>(container_duration));
      m.Bytes(mxf::kTagEssenceContainer, d10_ ? tracks_[c.tracks.front()].container_label
                                              : mxf::ContainerLabel(mxf::kMapMultiple, 0x01, 0x00));
      m.Batch(mxf::kTagSubDescriptors, subs);
      put(m, mxf::kSetMultipleDescriptor);
    }
    for (size_t k = 0; k < c.tracks.size(); ++k) {
      const Track& t = tracks_[c.tracks[k]];
      const Input& in = *inputs_[t.input];
      mxf::LocalSetWriter d;
      d.Bytes(mxf::kTagInstanceUid, subs[k]);
      if (multiple) d.U32(mxf::kTagLinkedTrackId, t.track_id);
      d.Rational(mxf::kTagSampleRate, edit_rate_);
      d.U64(mxf::kTagContainerDuration, static_cast<uint64_t>(t.written));
      d.Bytes(mxf::kTagEssenceContainer, t.container_label);
      if (t.picture) {
        const PictureInfo& info = in.reframer->info;
        const bool fields = info.interlaced;
        d.U8(mxf::kTagFrameLayout, fields ? 1 : 0);
        d.U32(mxf::kTagStoredWidth, info.width);
        d.U32(mxf::kTagStoredHeight, fields ? info.height / 2 : info.height);
        mxf::Rational aspect = info.aspect;
        if (aspect.num <= 0 || aspect.den <= 0)
          aspect = {static_cast<int32_t>(std::max<uint32_t>(info.width, 1)),
                    static_cast<int32_t>(std::max<uint32_t>(info.height, 1))};
        d.Rational(mxf::kTagAspectRatio, aspect);
        uint8_t line_map[16] = {};
        mxf::WriteU32(line_map, 2);
        mxf::WriteU32(line_map + 4, 4);
        uint32_t first = 0, second = 0;
        if (fields) {
          if (info.height == 608) {
            first = 7, second = 320;
          } else if (info.height == 512) {
            first = 7, second = 270;
          } else if (info.height == 576) {
            first = 23, second = 336;
          } else if (info.height == 480) {
            first = 21, second = 283;
          } else if (info.height == 1080) {
            first = 21, second = 584;
          }
        }
        mxf::WriteU32(line_map + 8, first);
        mxf::WriteU32(line_map + 12, second);
        d.Bytes(0x320D, line_map, sizeof(line_map));
        d.Bytes(mxf::kTagPictureCoding, PictureCoding(in));
        d.U32(0x3301, info.component_depth);
        d.U32(0x3302, info.chroma == 3 ? 1 : 2);
        d.U32(0x3308, info.chroma == 1 ? 2 : 1);
        put(d, in.codec == Codec::kMpeg2 && !d10_ ? mxf::kSetMpeg2Video : mxf::kSetCdci);
      } else {
        const uint32_t channels = t.channel >= 0 ? 1 : in.channels;
        const uint32_t bits = SoundBits(in);
        d.Rational(mxf::kTagAudioSamplingRate, {48000, 1});
        d.U8(mxf::kTagLocked, 1);
        d.U32(mxf::kTagChannelCount, channels);
        d.U32(mxf::kTagQuantizationBits, bits);
        if (d10_) {
          put(d, mxf::kSetGenericSound);
        } else {
          const uint32_t align = channels * ((bits + 7) / 8);
          d.U16(mxf::kTagBlockAlign, static_cast<uint16_t>(align));
          d.U32(mxf::kTagAvgBps, 48000 * align);
          const bool aes3 = (t.container_label[14] == 0x03 || t.container_label[14] == 0x04);
          put(d, aes3 ? mxf::kSetAes3Descriptor : mxf::kSetWaveDescriptor);
        }
      }
    }
    std::vector<uint8_t> tracks_bytes;
    std::swap(tracks_bytes, sets);
    sets = std::move(body);
    mxf::LocalSetWriter w;
    w.Bytes(mxf::kTagInstanceUid, packages[i]);
    w.Bytes(mxf::kTagPackageUid, c.package_uid);
    name(w);
    w.Bytes(mxf::kTagPackageCreated, timestamp_, 8);
    w.Bytes(mxf::kTagPackageModified, timestamp_, 8);
    w.Batch(mxf::kTagTracks, refs);
    w.Bytes(mxf::kTagDescriptor, top);
    put(w, mxf::kSetSourcePackage);
    Append(sets, tracks_bytes);
  }
  std::vector<uint8_t> out = mxf::BuildPrimerPack(StaticPrimer());
  Append(out, sets);
  return out;
}

}  // namespace mxfmux
