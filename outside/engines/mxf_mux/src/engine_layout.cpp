// The layout of the files once every input has said what it carries.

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
// Layout

int32_t Engine::Plan() {
  // Every refusal in this method comes before the first track or container is added, so a failed
  // plan leaves tracks_ and containers_ as they were; only the edit rate and timecode base may
  // already be set. Keep new checks above the add_track and add_container calls.
  const uint32_t profile = settings_.profile;
  uint32_t pattern = settings_.pattern;
  std::vector<size_t> pictures, sounds;
  for (const auto& in : inputs_) {
    // Inputs are held by index from here on. An input that is neither picture nor sound lands in
    // neither list and gets no track.
    if (in->kind == Input::Kind::kPicture) pictures.push_back(in->index);
    if (in->kind == Input::Kind::kSound) sounds.push_back(in->index);
  }
  if (pictures.empty() && sounds.empty()) return Fail("no input carried any essence");
  // The edit rate: the settings', then the first picture stream's, then the sound framing's.
  edit_rate_ = RateOfCode(settings_.frame_rate);
  if (profile == MXF_PROFILE_DCI_2K && settings_.dci_48fps && settings_.frame_rate == 0) edit_rate_ = {48, 1};
  if (edit_rate_.num == 0 && !pictures.empty()) edit_rate_ = inputs_[pictures[0]]->reframer->info.frame_rate;
  if (edit_rate_.num == 0 && (profile == MXF_PROFILE_DCI_2K || profile == MXF_PROFILE_DCI_4K))
    edit_rate_ = {24, 1};
  if (edit_rate_.num == 0 && !sounds.empty()) {
    static const mxf::Rational kByIndex[] = {{0, 0},  {24000, 1001}, {24, 1},       {25, 1}, {30000, 1001},
                                             {30, 1}, {50, 1},       {60000, 1001}, {60, 1}};
    // Only indices 1 to 8 are taken, for example 4 for 30000/1001. Index 0 or anything above 8
    // leaves the rate undecided, and it falls through to 25/1.
    const uint8_t i = inputs_[sounds[0]]->sound.rate_index;
    if (i >= 1 && i <= 8) edit_rate_ = kByIndex[i];
  }
  if (edit_rate_.num == 0) edit_rate_ = {25, 1};
  // In lowest terms: an AVC stream's timing gives 50/2 where the rate is 25/1, and readers compare
  // index and track edit rates as they are written.
  const int32_t g = std::gcd(edit_rate_.num, edit_rate_.den);
  if (g > 1) edit_rate_ = {edit_rate_.num / g, edit_rate_.den / g};
  timecode_base_ = RoundedBase(edit_rate_);

  // Codecs against the profile.
  for (size_t p : pictures) {
    const Codec c = inputs_[p]->codec;
    // The last arm serves the profiles not named here and takes any codec except AVC.
    const bool ok = profile == MXF_PROFILE_XDCAM_IMX || profile == MXF_PROFILE_XDCAM_HD   ? c == Codec::kMpeg2
                    : profile == MXF_PROFILE_XDCAM_DV || profile == MXF_PROFILE_P2_DVCPRO ? c == Codec::kDv
                    : profile == MXF_PROFILE_P2_AVCI                                      ? c == Codec::kAvc
                    : profile == MXF_PROFILE_DCI_2K || profile == MXF_PROFILE_DCI_4K ? c == Codec::kJpeg2000
                                                                                     : c != Codec::kAvc;
    if (!ok)
      return Fail(std::string("profile ") + Num(profile) + " does not take " + CodecName(c) + " (input " +
                  Num(static_cast<int64_t>(p)) + ")");
  }
  for (size_t s : sounds) {
    // The test works both ways: plain sound is refused when d10_ is set, and AES3 elements are
    // refused when it is not.
    if (inputs_[s]->sound.aes3 != d10_)
      return Fail(
          "input " + Num(static_cast<int64_t>(s)) +
          (d10_ ? ": Sony XDCAM IMX takes sound as AES3 elements" : ": AES3 elements need profile 28"));
  }
  // The default profile counts as single-file unless OP-Atom was asked for, so the correction just
  // below can only change the three XDCAM profiles.
  const bool single_file = profile == MXF_PROFILE_XDCAM_IMX || profile == MXF_PROFILE_XDCAM_HD ||
                           profile == MXF_PROFILE_XDCAM_DV ||
                           (profile == MXF_PROFILE_DEFAULT && pattern != MXF_OP_ATOM);
  if (single_file && pattern == MXF_OP_ATOM) pattern = MXF_OP_1A;
  // The remaining profiles write one essence per file, so whatever pattern the settings asked for
  // is replaced by OP-Atom.
  if (!single_file) pattern = MXF_OP_ATOM;
  if (pattern == MXF_OP_1A && pictures.size() > 1)
    return Fail("Op1A takes at most one picture stream, " + Num(static_cast<int64_t>(pictures.size())) +
                " were given");
  if (d10_ && (pictures.size() != 1 || sounds.size() > 1))
    return Fail("Sony XDCAM IMX takes one MPEG-2 picture stream and at most one sound stream");
  if ((profile == MXF_PROFILE_XDCAM_HD || profile == MXF_PROFILE_XDCAM_DV) && pictures.size() != 1)
    return Fail("profile " + Num(profile) + " takes one picture stream");
  // A file is labelled with the profile only when its pictures are what the profile says.
  if (profile == MXF_PROFILE_XDCAM_IMX || profile == MXF_PROFILE_XDCAM_HD) {
    const PictureInfo& info = inputs_[pictures[0]]->reframer->info;
    // An empty string means the picture is accepted; otherwise the text becomes the error message.
    // The edit rate is passed along, so this has to run after it has been settled and reduced.
    const std::string why =
        profile == MXF_PROFILE_XDCAM_IMX ? ImxRefusal(info, edit_rate_) : XdcamHdRefusal(info, edit_rate_);
    if (!why.empty()) return Fail("input " + Num(static_cast<int64_t>(pictures[0])) + ": " + why);
  }

  // Tracks per input, in input order; containers and files per pattern.
  auto add_track = [&](size_t input, int channel, size_t container) {
    // A track is known by its index in tracks_, and that index is stored with both its container
    // and its input. References would not do, since the vectors may move their elements as they
    // grow.
    Track t;
    t.input = input;
    // -1 stands for the whole stream; 0 and up picks one channel of a sound input. SoundDescriptor
    // relies on this to decide how many channels to declare.
    t.channel = channel;
    t.picture = inputs_[input]->kind == Input::Kind::kPicture;
    t.container = container;
    tracks_.push_back(std::move(t));
    const size_t id = tracks_.size() - 1;
    containers_[container].tracks.push_back(id);
    inputs_[input]->tracks.push_back(id);
    return id;
  };
  auto add_container = [&](size_t file) {
    Container c;
    c.file = file;
    containers_.push_back(std::move(c));
    // The file learns its containers in the order they are added, which later fixes the order of
    // its packages and, outside OP-Atom, of its material tracks.
    files_[file].containers.push_back(containers_.size() - 1);
    return containers_.size() - 1;
  };
  // For this profile a sound stream with 4 channels becomes four tracks, channels 0 to 3, in the
  // shared container.
  const bool mono_tracks = profile == MXF_PROFILE_XDCAM_HD;
  if (single_file) {
    if (files_.size() != 1)
      return Fail("profile " + Num(profile) + " writes one file, " +
                  Num(static_cast<int64_t>(files_.size())) + " outputs were given");
    // Each declared input gets a container of its own inside file 0. Sound stays one track here
    // whatever its channel count; mono_tracks is not looked at.
    if (pattern == MXF_OP_1B) {
      for (const auto& in : inputs_) {
        if (in->kind == Input::Kind::kUndeclared) continue;
        add_track(in->index, -1, add_container(0));
      }
    } else {
      const size_t c = add_container(0);
      // Pictures go in before sounds whatever the input order, so the picture is the container's
      // front track. The D-10 sound label in PlanIdentities is copied from that front track.
      for (size_t p : pictures) add_track(p, -1, c);
      for (size_t s : sounds) {
        if (mono_tracks)
          for (uint32_t ch = 0; ch < inputs_[s]->channels; ++ch) add_track(s, static_cast<int>(ch), c);
        else
          add_track(s, -1, c);
      }
    }
  } else {
    // One file per essence: per channel for P2, per stream otherwise; DCI: one picture, one sound file.
    const bool per_channel = profile == MXF_PROFILE_P2_DVCPRO || profile == MXF_PROFILE_P2_AVCI;
    if ((profile == MXF_PROFILE_DCI_2K || profile == MXF_PROFILE_DCI_4K) &&
        (pictures.size() > 1 || sounds.size() > 1))
      return Fail("the DCI profiles take one picture stream and one sound stream");
    size_t file = 0;
    auto next_file = [&]() -> int64_t {
      if (file >= files_.size()) return -1;
      return static_cast<int64_t>(file++);
    };
    std::vector<size_t> order;
    for (const auto& in : inputs_)
      if (in->kind != Input::Kind::kUndeclared) order.push_back(in->index);
    // One picture and one sound stream of 4 channels need 5 files under the P2 profiles, but 2
    // under the other OP-Atom layouts.
    size_t needed = 0;
    for (size_t i : order)
      needed += inputs_[i]->kind == Input::Kind::kSound && per_channel ? inputs_[i]->channels : 1;
    // An exact match is required, and next_file is called once for each file counted here. That is
    // why its -1 is not reached and the casts to size_t below hold.
    if (needed != files_.size())
      return Fail("OpAtom writes " + Num(static_cast<int64_t>(needed)) + " files for these inputs, " +
                  Num(static_cast<int64_t>(files_.size())) + " outputs were given");
    // Outputs are used up in input order, and channel by channel within a P2 sound input, so the
    // caller has to list the output files in that same order.
    for (size_t i : order) {
      const Input& in = *inputs_[i];
      if (in.kind == Input::Kind::kSound && per_channel) {
        for (uint32_t ch = 0; ch < in.channels; ++ch)
          add_track(i, static_cast<int>(ch), add_container(static_cast<size_t>(next_file())));
      } else {
        add_track(i, -1, add_container(static_cast<size_t>(next_file())));
      }
    }
  }
  // The corrected pattern has to be stored before PlanIdentities runs, because that method reads
  // it back from the settings.
  settings_.pattern = pattern;

  PlanIdentities();
  return 0;
}

// The layout's identities, keys and labels: stream ids, package ids, material and file tracks,
// element numbers.
void Engine::PlanIdentities() {
  const uint32_t pattern = settings_.pattern;
  const uint32_t profile = settings_.profile;
  uint32_t sid = 1;
  for (Container& c : containers_) {
    // Stream ids run through all containers of the run, not per file. With two containers the body
    // ids are 1 and 2, and the second loop gives the index ids 3 and 4.
    c.body_sid = sid++;
    c.clip = pattern == MXF_OP_ATOM;
    c.system_item = d10_;
    c.package_uid = material_uid_;
    c.package_uid[15] = 0x01;
    // The last four bytes of the material package's id are raised by the body stream id, which
    // sets the file packages apart. If they end in 0x10, the first two containers get 0x11 and
    // 0x12.
    mxf::WriteU32(c.package_uid.data() + 28, mxf::ReadU32(material_uid_.data() + 28) + c.body_sid);
  }
  for (Container& c : containers_) c.index_sid = sid++;
  // Numbering starts at 2 because TimecodeTrack writes the timecode track of each package with id
  // 1.
  uint32_t material_id = 2;
  // Material tracks: every essence track of the run, in track order (OP-Atom files name their siblings).
  for (size_t t = 0; t < tracks_.size(); ++t) tracks_[t].material_track_id = material_id++;
  for (File& f : files_) {
    if (pattern == MXF_OP_ATOM) {
      for (size_t t = 0; t < tracks_.size(); ++t) f.material_tracks.push_back(t);
    } else {
      for (size_t c : f.containers)
        for (size_t t : containers_[c].tracks) f.material_tracks.push_back(t);
    }
  }
  // Element numbers count through the file: readers tell tracks apart by the whole element key,
  // also when several containers share a file.
  std::vector<uint8_t> pictures_numbered(files_.size(), 0), sounds_numbered(files_.size(), 0);
  for (Container& c : containers_) {
    uint8_t pictures_in = 0, sounds_in = 0;
    for (size_t t : c.tracks) (tracks_[t].picture ? pictures_in : sounds_in)++;
    uint8_t& p_no = pictures_numbered[c.file];
    uint8_t& s_no = sounds_numbered[c.file];
    // This restarts in every container and is used only for OP-Atom, where each file holds one
    // container with one track, so that track gets id 2.
    uint32_t track_id = 2;
    for (size_t ti : c.tracks) {
      Track& t = tracks_[ti];
      const Input& in = *inputs_[t.input];
      // Track ids stay unique across the packages of one file (readers match tracks by them).
      t.track_id = pattern == MXF_OP_ATOM ? track_id++ : t.material_track_id;
      uint8_t item, count, type, number;
      if (t.picture) {
        count = pictures_in;
        number = ++p_no;
        const PictureInfo& info = in.reframer->info;
        switch (in.codec) {
          case Codec::kMpeg2:
            if (d10_) {
              item = mxf::kItemCpPicture;
              type = 0x01;
              // Stream rates fall into three steps: from 45 Mbit/s up is 0, from 35 is 1, below
              // that is 2. A 40 Mbit/s stream at 25 fps makes the label byte 1 + 2 * 1 + 0 = 3;
              // PictureCoding reads that byte back.
              const uint8_t rate = info.bit_rate >= 45000000 ? 0 : info.bit_rate >= 35000000 ? 1 : 2;
              const bool pal = edit_rate_.num == 25 * edit_rate_.den;
              t.container_label =
                  mxf::ContainerLabel(mxf::kMapD10, static_cast<uint8_t>(1 + 2 * rate + (pal ? 0 : 1)), 0x01);
              // The picture element and a fill item keep every content package one size.
              const uint64_t nominal = static_cast<uint64_t>(50 - 10 * rate) * 1000000 / 8 *
                                       static_cast<uint64_t>(edit_rate_.den) /
                                       static_cast<uint64_t>(edit_rate_.num);
              c.picture_item_size = static_cast<uint32_t>(nominal + 40);
            } else {
              item = mxf::kItemGcPicture;
              type = c.clip ? 0x06 : 0x05;
              t.container_label = mxf::ContainerLabel(mxf::kMapMpegEs, 0x60, c.clip ? 0x02 : 0x01);
            }
            break;
          case Codec::kDv:
            item = mxf::kItemGcCompound;
            type = c.clip ? 0x02 : 0x01;
            t.container_label = mxf::ContainerLabel(mxf::kMapDv, info.dv_container, c.clip ? 0x02 : 0x01);
            break;
          case Codec::kAvc:
            item = mxf::kItemGcPicture;
            type = c.clip ? 0x16 : 0x15;
            t.container_label = mxf::ContainerLabel(mxf::kMapAvc, 0x60, c.clip ? 0x02 : 0x01);
            // Byte 7 of a SMPTE label is its registry version, and it is replaced here after the
            // helper has filled in the rest.
            t.container_label[7] = 0x0A;
            break;
          default:
            item = mxf::kItemGcPicture;
            type = c.clip ? 0x09 : 0x08;
            t.container_label = mxf::ContainerLabel(mxf::kMapJpeg2000, c.clip ? 0x02 : 0x01, 0x00);
            t.container_label[7] = 0x07;
            break;
        }
      } else {
        count = sounds_in;
        number = ++s_no;
        if (d10_) {
          item = mxf::kItemCpSound;
          type = 0x10;
          // The sound count is fixed at 1 here, and the label comes from the container's front
          // track. In a shared container that is the picture, whose label was set earlier in this
          // loop.
          count = 1;
          t.container_label = tracks_[c.tracks.front()].container_label;
        } else {
          item = mxf::kItemGcSound;
          const bool aes3 = profile == MXF_PROFILE_XDCAM_HD && !(settings_.flags & MXF_FLAG_XDCAM_1_1);
          // The type also goes into the container label, where SoundDescriptor looks at it again
          // to choose between the AES3 and the wave descriptor.
          type = aes3 ? (c.clip ? 0x04 : 0x03) : (c.clip ? 0x02 : 0x01);
          t.container_label = mxf::ContainerLabel(mxf::kMapAudio, type, 0x00);
        }
      }
      // From the top byte down: item, element count, type, running number. A single picture of
      // type 0x05 ends in 01 05 01. The element key is made from this same value, so the track
      // number in the metadata agrees with the key in the essence.
      t.number = static_cast<uint32_t>(item) << 24 | static_cast<uint32_t>(count) << 16 |
                 static_cast<uint32_t>(type) << 8 | number;
      t.key = ElementKey(t.number);
    }
  }
  planned_ = true;
}

}  // namespace mxfmux
