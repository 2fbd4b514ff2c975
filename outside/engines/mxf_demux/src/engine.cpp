/*
 * Opens an MXF file, turns its metadata into a list of tracks and works out where the bytes of
 * each track's edit units lie. Open parses the main source and matches material tracks to source
 * packages, looking in neighbouring files when allowed. AddTrack and Describe then fill in the
 * codec facts, and BuildIndex the unit locations. BuildIndex has to run last, because it cuts
 * sound by samples_per_unit, which Open derives once the tracks are known. FileInfo and
 * TrackFormat report the result, partly as pointers into tracks_.
 */
#include "engine.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "mxf_common/labels.h"

namespace mxfdemux {

namespace {

// Guards g_last_error, which every engine in the process writes, possibly from different threads.
std::mutex g_last_error_mu;
std::string g_last_error;

std::string Num(int64_t v) { return std::to_string(v); }

// Compares the label from byte 8 on with a prefix of any length. A short prefix covers a whole
// family: {04 01 02 02 01} also matches labels that go on with 31 or 20, so callers must test the
// longer prefixes first.
bool CodingIs(const mxf::UL& coding, std::initializer_list<uint8_t> bytes8) {
  if (!mxf::IsSmpteKey(coding.data())) return false;
  size_t i = 8;
  for (uint8_t b : bytes8) {
    // A list that would run past the 16 bytes of a label counts as no match.
    if (i >= 16 || coding[i] != b) return false;
    ++i;
  }
  return true;
}

// Compares bytes 8 to 12 only, which leaves byte 13, the mapping kind, for Describe to read.
bool IsGenericContainer(const mxf::UL& ul) {
  return mxf::IsSmpteKey(ul.data()) && std::memcmp(ul.data() + 8, mxf::kGenericContainerPrefix, 5) == 0;
}

// Returns 0 for a rate that is not in the table. The tolerance absorbs rounded fractions yet keeps
// neighbours apart: 2997/100 differs from 30000/1001 by 0.00003 and gets code 4, while 24 and
// 24000/1001 are 0.024 apart.
uint8_t FrameRateCode(mxf::Rational r) {
  if (r.num <= 0 || r.den <= 0) return 0;
  const double fps = static_cast<double>(r.num) / r.den;
  struct {
    double fps;
    uint8_t code;
  } table[] = {{24000.0 / 1001, 1}, {24, 2}, {25, 3}, {30000.0 / 1001, 4}, {30, 5}, {50, 6},
               {60000.0 / 1001, 7}, {60, 8}, {48, 9}};
  for (const auto& e : table)
    if (std::fabs(fps - e.fps) < 0.001) return e.code;
  return 0;
}

// Length of a frame in units of 100 ns, rounded: 25/1 gives 400000 and 30000/1001 gives 333667. An
// unusable rate gives 0.
int64_t FrameDuration(mxf::Rational r) {
  if (r.num <= 0 || r.den <= 0) return 0;
  return static_cast<int64_t>(std::llround(10000000.0 * r.den / r.num));
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsEssenceElementKey(const uint8_t* key) {
  if (!mxf::UlMatch(key, mxf::kEssenceElementKey.data(), 12) || key[4] != 0x01) return false;
  // Two separate ranges of item types count as essence; a value between them does not.
  const uint8_t item = key[12];
  return (item >= mxf::kItemCpPicture && item <= mxf::kItemCpData) ||
         (item >= mxf::kItemGcPicture && item <= mxf::kItemGcCompound);
}

}  // namespace

// Finds a track's element from `from` on: the first essence element with its number (or, for a
// track without a number, of its kind) before the next partition, at most 64 KLVs on (`steps` of
// them were passed before `from`). Reads KLV headers only. On success *passed counts the KLVs
// passed with the element and *clean tells whether no other essence element was among those from
// `from` on.
bool FindElement(ByteSource* bytes, int64_t from, int64_t length, const Track& t, int64_t* element,
                 uint32_t* header, uint64_t* value_size, int steps, int* passed, bool* clean,
                 const uint8_t* head, size_t head_len) {
  // The small items of an edit unit lie within a few hundred bytes; a larger read only copies more.
  uint8_t buf[kKeyWindow];
  // -1 means the buffer holds nothing yet, which forces a read on the first pass.
  int64_t buf_pos = -1;
  size_t buf_len = 0;
  // Bytes the caller has already read at `from` take the place of the first read. If they are too
  // few for a whole KLV header, the loop simply reads again.
  if (head && from >= 0) {
    buf_len = std::min(head_len, sizeof(buf));
    std::memcpy(buf, head, buf_len);
    buf_pos = from;
  }
  int64_t at = from;
  bool others = false;
  // Counting from `steps` keeps the limit of 64 measured from the start of the edit unit, so a
  // resumed walk reaches no further than a full one.
  for (int i = steps; i < 64 && at < length; ++i) {
    // 25 bytes is the longest KLV header: a 16-byte key and a length field of up to 9 bytes.
    if (buf_pos < 0 || at < buf_pos || at + 25 > buf_pos + static_cast<int64_t>(buf_len)) {
      if (!bytes->Read(at, buf, sizeof(buf), &buf_len)) return false;
      buf_pos = at;
    }
    // Bytes past the length the file had at open (it may have grown since) are not looked at.
    buf_len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_len), length - buf_pos));
    const size_t off = static_cast<size_t>(at - buf_pos);
    mxf::KlvHeader h;
    if (mxf::ParseKlvHeader(buf + off, buf_len - off, &h) != mxf::KlvParse::kOk) return false;
    if (mxf::IsPartitionPackKey(h.key.data())) return false;
    // The parsed header lies inside the clipped buffer, so the subtraction cannot go negative and
    // the cast is sound. Refusing longer values here also keeps the step to the next KLV within
    // the file.
    if (h.length > static_cast<uint64_t>(length - at - h.header_size)) return false;
    if (IsEssenceElementKey(h.key.data())) {
      // The last four bytes of an essence element key are the number that ties it to a track.
      const uint32_t number = mxf::ReadU32(h.key.data() + 12);
      const bool picture_item = h.key[12] == mxf::kItemCpPicture || h.key[12] == mxf::kItemGcPicture;
      if (number == t.track_number || (t.track_number == 0 && picture_item == t.picture)) {
        *element = at;
        *header = h.header_size;
        *value_size = h.length;
        // Counts from the start of the edit unit and includes this element, so it can be handed
        // back as `steps` when a later walk resumes behind it.
        if (passed) *passed = i + 1;
        if (clean) *clean = !others;
        return true;
      }
      // Only essence elements spoil `clean`; other KLVs passed on the way do not matter to the
      // other tracks.
      others = true;
    }
    at += h.header_size + static_cast<int64_t>(h.length);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------

Engine::Engine(void* host, const MxfDemuxOpenSettings& settings) : host_(host), settings_(settings) {}

// Returns -1 so that callers can write `return Fail(...)`. The lock is released before the host's
// callback runs, so a host that asks for the process's last error from inside it does not
// deadlock.
int32_t Engine::Fail(const std::string& text) {
  last_error_ = text;
  {
    std::lock_guard<std::mutex> lk(g_last_error_mu);
    g_last_error = text;
  }
  if (settings_.message) settings_.message(settings_.host ? settings_.host : host_, 1, text.c_str());
  return -1;
}

// Sends a remark at level 2, where Fail uses 1, and leaves the stored error texts alone.
void Engine::Note(const std::string& text) {
  if (settings_.message) settings_.message(settings_.host ? settings_.host : host_, 2, text.c_str());
}

// Works out the codec kind and the descriptor record from the container label, the coding label
// and the descriptor's type. t.picture must be set beforehand, as it chooses between the two
// halves. A track without a descriptor is still described, from defaults.
void Engine::Describe(Track& t, const PackageTrack& pt) {
  const MetadataSet* d = pt.descriptor;
  mxf::UL container{}, coding{};
  if (d) {
    d->Label(mxf::kTagEssenceContainer, &container);
    d->Label(mxf::kTagPictureCoding, &coding);
  }
  // Byte 13 has this meaning only in a generic container label; for other labels the decision
  // rests on the coding label and the descriptor type.
  const uint8_t mapping = IsGenericContainer(container) ? container[13] : 0;
  t.edit_rate = pt.edit_rate;
  // The descriptor's sample rate is only a fallback for a package track with no usable edit rate.
  if ((t.edit_rate.num <= 0 || t.edit_rate.den <= 0) && d) d->Rational(mxf::kTagSampleRate, &t.edit_rate);
  t.frame_rate_code = FrameRateCode(t.edit_rate);
  if (t.picture) {
    if (mapping == mxf::kMapD10) {
      t.kind = MXF_KIND_MPEG_VIDEO;
    } else if (mapping == mxf::kMapDv || CodingIs(coding, {0x04, 0x01, 0x02, 0x02, 0x02})) {
      t.kind = MXF_KIND_DV_VIDEO;
      // The coding label is more exact than the container's, so it decides the sub-kind first.
      if (CodingIs(coding, {0x04, 0x01, 0x02, 0x02, 0x02, 0x01})) {
        t.sub_kind = MXF_DV_IEC25;
      } else if (CodingIs(coding, {0x04, 0x01, 0x02, 0x02, 0x02, 0x02})) {
        // For example, a last significant byte of 3 gives MXF_DV_BASED50, 5 gives MXF_DV_100_1080
        // and 7 gives MXF_DV_100_720.
        const uint8_t v = coding[14];
        t.sub_kind = v <= 2   ? MXF_DV_BASED25
                     : v <= 4 ? MXF_DV_BASED50
                     : v <= 6 ? MXF_DV_100_1080
                              : MXF_DV_100_720;
      } else if (mapping == mxf::kMapDv) {
        // Here the container label carries the variant in ranges: 0x41 gives MXF_DV_BASED25, 0x50
        // gives MXF_DV_BASED50 and 0x60 gives MXF_DV_100_1080.
        const uint8_t v = container[14];
        t.sub_kind = v <= 0x3F   ? MXF_DV_IEC25
                     : v <= 0x4F ? MXF_DV_BASED25
                     : v <= 0x5F ? MXF_DV_BASED50
                     : v <= 0x61 ? MXF_DV_100_1080
                                 : MXF_DV_100_720;
      }
    } else if (mapping == mxf::kMapAvc || CodingIs(coding, {0x04, 0x01, 0x02, 0x02, 0x01, 0x31}) ||
               CodingIs(coding, {0x04, 0x01, 0x02, 0x02, 0x01, 0x30}) ||
               CodingIs(coding, {0x04, 0x01, 0x02, 0x02, 0x01, 0x32})) {
      t.kind = MXF_KIND_AVC_VIDEO;
    } else if (mapping == mxf::kMapJpeg2000 || CodingIs(coding, {0x04, 0x01, 0x02, 0x02, 0x03, 0x01})) {
      t.kind = MXF_KIND_J2K_VIDEO;
    } else if (mapping == mxf::kMapVc3 || CodingIs(coding, {0x04, 0x01, 0x02, 0x02, 0x71}) ||
               CodingIs(coding, {0x04, 0x01, 0x02, 0x02, 0x03, 0x02})) {
      t.kind = MXF_KIND_VC3_VIDEO;
    } else if (CodingIs(coding, {0x04, 0x01, 0x02, 0x02, 0x01, 0x20})) {
      t.kind = MXF_KIND_UNKNOWN;  // MPEG-4 visual: not offered
    } else if (mapping == mxf::kMapMpegEs || (d && d->type == mxf::kSetMpeg2Video) ||
               CodingIs(coding, {0x04, 0x01, 0x02, 0x02, 0x01})) {
      // The five-byte prefix tested for this case also fits the AVC and MPEG-4 visual labels, so
      // this branch must stay behind theirs.
      t.kind = MXF_KIND_MPEG_VIDEO;
    }
    MxfPictureDescriptor& p = t.picture_desc;
    p.frame_duration = FrameDuration(t.edit_rate);
    p.edit_rate_num = t.edit_rate.num;
    p.edit_rate_den = t.edit_rate.den;
    if (d) {
      // The sampled area first: it leaves out the padding a codec adds to its stored rows.
      const uint16_t widths[] = {0x3205, mxf::kTagStoredWidth, 0x3209};
      // Tags are tried in order for as long as the value is still 0, so a tag that holds 0 falls
      // through to the next one.
      const uint16_t heights[] = {0x3204, mxf::kTagStoredHeight, 0x3208};
      for (uint16_t tag : widths)
        if (p.width == 0) d->U32(tag, &p.width);
      for (uint16_t tag : heights)
        if (p.height == 0) d->U32(tag, &p.height);
      d->U8(mxf::kTagFrameLayout, &t.frame_layout);
      mxf::Rational aspect;
      if (d->Rational(mxf::kTagAspectRatio, &aspect) && aspect.num > 0 && aspect.den > 0) {
        p.aspect_num = static_cast<uint32_t>(aspect.num);
        p.aspect_den = static_cast<uint32_t>(aspect.den);
      }
    }
    return;
  }
  // Sound.
  mxf::UL compression{};
  // Compressed sound must not be taken for PCM even when the mapping or the descriptor type says
  // audio.
  const bool compressed = d && d->Label(mxf::kTagSoundCompression, &compression) &&
                          CodingIs(compression, {0x04, 0x02, 0x02, 0x02});
  if (mapping == mxf::kMapD10) {
    t.kind = MXF_KIND_D10_AES3;
  } else if (!compressed && (mapping == mxf::kMapAudio || (d && (d->type == mxf::kSetWaveDescriptor ||
                                                                 d->type == mxf::kSetAes3Descriptor ||
                                                                 d->type == mxf::kSetGenericSound)))) {
    t.kind = MXF_KIND_PCM;
  }
  MxfSoundDescriptor& s = t.sound_desc;
  uint32_t channels = 0, bits = 0;
  mxf::Rational rate;
  uint16_t align = 0;
  if (d) {
    d->U32(mxf::kTagChannelCount, &channels);
    d->U32(mxf::kTagQuantizationBits, &bits);
    d->Rational(mxf::kTagAudioSamplingRate, &rate);
    d->U16(mxf::kTagBlockAlign, &align);
  }
  if (t.kind == MXF_KIND_D10_AES3) {
    channels = 8;  // the element always carries eight AES3 channels
    if (bits == 0) bits = 24;
  }
  // Brings the count into the range of the 16-bit field: 0 becomes 1, and anything above 65535
  // becomes 65535 instead of wrapping in the cast.
  if (channels == 0 || channels > 0xFFFF) channels = channels ? 0xFFFF : 1;
  if (bits == 0) bits = 16;
  s.channels = static_cast<uint16_t>(channels);
  s.bits = bits;
  // A missing or unusable sampling rate is taken as 48000.
  s.sample_rate =
      rate.num > 0 && rate.den > 0 ? static_cast<uint32_t>(std::llround(double(rate.num) / rate.den)) : 48000;
  // Without a stated block size, samples are taken as packed in whole bytes: 2 channels of 20 or
  // 24 bits give 2 * 3 = 6.
  s.block_align = align ? align : channels * ((bits + 7) / 8);
  s.edit_rate_num = t.edit_rate.num;
  s.edit_rate_den = t.edit_rate.den;
}

// Adds one package track and returns false when the same track of the same source is already
// there, so two material tracks that play the same essence give one entry. m is null when the file
// has no material track to name it.
bool Engine::AddTrack(size_t source, const SourcePackage& pkg, const PackageTrack& pt, const MaterialTrack* m,
                      bool external) {
  for (const Track& t : tracks_)
    if (t.source == source && t.package_track_id == pt.track_id) return false;
  Track t;
  // Equals the track's position in tracks_, which is only appended to while a file is opened.
  t.index = static_cast<uint32_t>(tracks_.size());
  t.source = source;
  // The material's track number names the track (OP-Atom files all number their own track 1).
  t.track_id = m && m->track_id ? m->track_id : pt.track_id;
  t.package_track_id = pt.track_id;
  t.track_number = pt.track_number;
  t.picture = pt.kind == TrackKind::kPicture;
  t.body_sid = pkg.body_sid;
  t.index_sid = pkg.index_sid;
  // The material's duration is what is played, so it goes before the package's own.
  t.duration = m && m->duration > 0 ? m->duration : pt.duration;
  Describe(t, pt);
  (void)external;
  tracks_.push_back(std::move(t));
  return true;
}

// Fills the track's unit lists in one of three ways: by arithmetic inside one large element
// (clip-wrapped), by arithmetic from the first unit (constant unit size), or by walking the KLVs
// of each unit. It stops at the first unit it cannot place, so the lists are a run from unit 0
// without holes. When nothing can be placed, the track stays in the list with no locations.
void Engine::BuildIndex(Track& t, IndexWalks* walks, BatchReader* batch) {
  Source& src = *sources_[t.source];
  const MxfFile& f = src.file;
  // Sources found by FindExternal have no parse_bytes and are read through stream_bytes.
  ByteSource* bytes = src.parse_bytes ? src.parse_bytes.get() : src.stream_bytes.get();
  // The walk over every edit unit reads by the engine's own handle of the file where it has one, so
  // that its key reads go to the kernel in batches.
  if (batch && src.stream_bytes && src.stream_bytes->fd() >= 0) bytes = src.stream_bytes.get();
  const int64_t length = f.length();
  if (t.index_sid == 0) return;
  // Segments of this index in edit-unit order; a repeated segment (header and footer) counts once.
  std::vector<const mxf::IndexSegment*> segs;
  for (const mxf::IndexSegment& s : f.segments())
    if (s.index_sid == t.index_sid && (s.body_sid == 0 || s.body_sid == t.body_sid)) segs.push_back(&s);
  // The sort is stable, so of several segments with the same start the first in file order is the
  // one used.
  std::stable_sort(segs.begin(), segs.end(),
                   [](const auto* a, const auto* b) { return a->start_position < b->start_position; });
  struct Unit {
    uint64_t stream_offset;
    int8_t temporal, key;
    uint8_t flags;
  };
  std::vector<Unit> units;
  // Fills units from the segments, at most `limit` of them.
  auto fill = [&](int64_t limit) {
    units.clear();
    for (const mxf::IndexSegment* s : segs) {
      // This start is already covered. With starts 0, 0 and 250 and 250 entries in the first
      // segment, the second is skipped and the third continues the list.
      if (s->start_position < static_cast<int64_t>(units.size())) continue;
      if (s->start_position > static_cast<int64_t>(units.size())) break;  // a gap: the rest is unknown
      if (s->edit_unit_byte_count > 0 && s->entries.empty()) {
        // The unit count comes from the segment, else from the track, else from the bytes that
        // follow the body's start.
        int64_t n = s->duration > 0 ? s->duration : t.duration;
        const int64_t body = f.BodyStart(t.body_sid);
        if (n <= 0 && body >= 0) n = (length - body) / s->edit_unit_byte_count;
        // Keeps a damaged duration from filling memory: a file of 1000000 bytes with units of 1000
        // gets at most 1001 of them.
        n = std::min<int64_t>(n, (length / s->edit_unit_byte_count) + 1);
        n = std::min<int64_t>(n, limit - static_cast<int64_t>(units.size()));
        for (int64_t i = 0; i < n; ++i)
          units.push_back(
              {static_cast<uint64_t>(i) * s->edit_unit_byte_count, 0, 0, mxf::kIndexRandomAccess});
        continue;
      }
      for (const mxf::IndexEntry& e : s->entries)
        units.push_back({e.stream_offset, e.temporal_offset, e.key_frame_offset, e.flags});
    }
  };
  // The first segment decides for the whole track whether units have a constant size.
  const bool cbr = !segs.empty() && segs.front()->edit_unit_byte_count > 0 && segs.front()->entries.empty();
  // At least 1, because the value is used as a divisor and a track may have no block size.
  const uint64_t align = std::max<uint32_t>(t.sound_desc.block_align, 1);
  // Sound indexed sample by sample: the first unit is all that is needed when the element turns out
  // to hold the clip (a list of every sample would cost tens of megabytes for a few minutes).
  const bool by_sample = cbr && !t.picture && t.samples_per_unit >= 1 &&
                         segs.front()->edit_unit_byte_count % align == 0 &&
                         static_cast<double>(segs.front()->edit_unit_byte_count / align) < t.samples_per_unit;
  fill(by_sample ? 1 : INT64_MAX);
  if (units.empty()) return;
  // The first unit tells where the track's element sits in an edit unit and whether it holds a clip.
  const int64_t es0 = f.EssencePosition(t.body_sid, units[0].stream_offset);
  int64_t element0 = 0;
  uint32_t header0 = 0;
  uint64_t size0 = 0;
  if (es0 < 0 || !FindElement(bytes, es0, length, t, &element0, &header0, &size0)) return;
  const int64_t value0 = element0 + header0;
  uint64_t unit_bytes = cbr ? segs.front()->edit_unit_byte_count : 0;
  if (!cbr && units.size() > 1) {
    const int64_t es1 = f.EssencePosition(t.body_sid, units[1].stream_offset);
    // The second unit starts inside the first element's value, so that element holds more than one
    // unit. With a value of 5000 bytes at 1100, a second unit at 2100 proves it.
    if (es1 > value0 && es1 < value0 + static_cast<int64_t>(size0)) t.clip_wrapped = true;
  } else if (cbr && size0 > unit_bytes) {
    // A value larger than one unit must hold several: in frame wrapping the unit's byte count
    // includes the KLV headers as well, so the value is smaller.
    t.clip_wrapped = true;
  }
  // The first call made a single unit, so the full list has to be built now.
  if (by_sample && !t.clip_wrapped) fill(INT64_MAX);  // one element per sample after all
  // Sound indexed sample by sample (OP-Atom writers do so) is cut into units of one picture frame's
  // samples, as frame-wrapped sound is: a unit per sample would cost a record and a call each.
  if (t.clip_wrapped && by_sample) {
    // The division drops an incomplete sample at the end of the element.
    const uint64_t base = units[0].stream_offset, samples = size0 / align;
    units.clear();
    // Each start is computed from k instead of being added up, so rounding does not accumulate:
    // 1601.6 samples a unit gives starts 0, 1602, 3203, 4805. The loop ends because by_sample
    // requires at least one sample a unit. The last unit may be shorter than the others.
    for (int64_t k = 0;; ++k) {
      // Nearest sample: 29.97 frames a second give the 1602, 1601, 1602, 1601, 1602 cadence.
      const uint64_t first = static_cast<uint64_t>(std::llround(static_cast<double>(k) * t.samples_per_unit));
      if (first >= samples) break;
      units.push_back({base + first * align, 0, 0, mxf::kIndexRandomAccess});
    }
  } else if (t.clip_wrapped && cbr) {
    t.clip_unit_bytes = static_cast<uint32_t>(unit_bytes);
  }
  // Walks shared with the tracks of the same index built before; a track without a number can be
  // told by kind only, so the walks start again after it.
  if (walks && (walks->source != t.source || walks->index_sid != t.index_sid ||
                walks->body_sid != t.body_sid || t.track_number == 0 || cbr || t.clip_wrapped))
    *walks = IndexWalks{};
  // The resume points lie behind elements found earlier, so they help only a track whose number
  // has not been walked yet.
  const bool shared =
      walks && !walks->numbers.empty() &&
      std::find(walks->numbers.begin(), walks->numbers.end(), t.track_number) == walks->numbers.end();
  // A repeated number would have its element before the resume points, so the walks are dropped
  // and begin again.
  if (walks && !walks->numbers.empty() && !shared) *walks = IndexWalks{};
  if (walks && t.track_number != 0 && !cbr && !t.clip_wrapped) {
    walks->source = t.source;
    walks->index_sid = t.index_sid;
    walks->body_sid = t.body_sid;
  } else {
    // From here on a null `walks` means that this track neither uses nor records resume points.
    walks = nullptr;
  }
  // The first window of each unit's walk, read ahead in batches (cut from the file as the walk's
  // own first read would be).
  constexpr size_t kBatch = 128;
  std::vector<uint8_t> heads;
  std::vector<PieceRead> pieces;
  size_t batch_first = 0;
  const bool ahead = batch && !t.clip_wrapped && !cbr && units.size() > 1;
  if (ahead) {
    // Sized once and not changed afterwards, because the pieces point into it.
    heads.resize(kBatch * kKeyWindow);
    pieces.reserve(kBatch);
  }
  // Where the walk of unit i starts, or -1 when the unit has no place in the file.
  auto walk_start = [&](size_t i) -> int64_t {
    // Must choose the same start as the main loop below; a piece read at another position is not
    // used there.
    const int64_t es = f.EssencePosition(t.body_sid, units[i].stream_offset);
    if (es < 0) return -1;
    // A resume point holds only if the earlier track saw this unit at the same place in the file.
    const bool resume = shared && i < walks->start.size() && walks->start[i] == es && walks->resume[i] >= 0;
    return resume ? walks->resume[i] : es;
  };
  // Room for every unit at once (up to a bound a damaged index cannot make large): grown by doubling,
  // the lists would be copied and their fresh pages touched again and again.
  const size_t expect = std::min<size_t>(units.size(), size_t{1} << 20);
  t.locations.reserve(expect);
  t.entries.reserve(expect * 11);
  t.key_offsets.reserve(expect);
  for (size_t i = 0; i < units.size(); ++i) {
    UnitLocation loc;
    loc.edit_unit = static_cast<int64_t>(i);
    uint64_t value_size = 0;
    if (t.clip_wrapped) {
      // Unsigned on purpose of the next test: a unit placed before the first one wraps to a huge
      // value and ends the list just as one past the element does.
      const uint64_t rel = units[i].stream_offset - units[0].stream_offset;
      if (rel >= size0) break;
      loc.element = element0;
      loc.value = value0 + static_cast<int64_t>(rel);
      loc.clip_value = value0;
      loc.clip_end = value0 + static_cast<int64_t>(size0);
      // Only the first byte of the unit is required to lie inside the file.
      value_size = 1;
    } else if (cbr) {
      const int64_t es = f.EssencePosition(t.body_sid, units[i].stream_offset);
      if (es < 0) break;
      // Each unit is laid out like the first, so no read is needed. If unit 0 starts at 1000 with
      // its element at 1200, a unit at 51000 has its element at 51200.
      loc.element = es + (element0 - es0);
      loc.value = loc.element + header0;
      value_size = size0;
    } else {
      const int64_t es = f.EssencePosition(t.body_sid, units[i].stream_offset);
      uint32_t header = 0;
      if (es < 0) break;
      // After the elements of the tracks walked before, when nothing else came before them.
      const bool resume = shared && i < walks->start.size() && walks->start[i] == es && walks->resume[i] >= 0;
      int passed = 0;
      bool clean = false;
      const int64_t from = resume ? walks->resume[i] : es;
      const PieceRead* head = nullptr;
      if (ahead) {
        // Unit i lies outside the current batch, so the next one is read, starting with it.
        if (i < batch_first || i >= batch_first + pieces.size()) {
          batch_first = i;
          pieces.clear();
          for (size_t k = i; k < units.size() && pieces.size() < kBatch; ++k) {
            // The resume points from i on are still those of the earlier track, as this loop
            // overwrites only the units it has finished.
            const int64_t at = walk_start(k);
            if (at < 0 || at >= length) break;  // the walk ends there
            PieceRead p;
            p.pos = at;
            p.buf = heads.data() + pieces.size() * kKeyWindow;
            p.n = kKeyWindow;
            pieces.push_back(p);
          }
          batch->Read(pieces.data(), pieces.size());
        }
        // A piece that failed or was read elsewhere is ignored, and FindElement then reads for
        // itself.
        if (i - batch_first < pieces.size() && pieces[i - batch_first].pos == from &&
            pieces[i - batch_first].ok)
          head = &pieces[i - batch_first];
      }
      if (!FindElement(bytes, from, length, t, &loc.element, &header, &value_size,
                       resume ? walks->passed[i] : 0, &passed, &clean, head ? head->buf : nullptr,
                       head ? head->got : 0))
        break;
      loc.value = loc.element + header;
      if (t.track_number != 0) {
        loc.header = header;
        loc.value_size = value_size;
        // Only non-essence KLVs lie between this position and the element.
        if (clean) loc.gap = resume ? walks->resume[i] : es;
      }
      if (walks) {
        // New slots start at -1, which matches no position and so means no resume point.
        if (i >= walks->start.size()) {
          walks->start.resize(i + 1, -1);
          walks->resume.resize(i + 1, -1);
          walks->passed.resize(i + 1, 0);
        }
        walks->start[i] = es;
        // The next track may start behind this element only if no other essence was passed.
        // Otherwise its own element could be among the ones skipped, and it has to begin at the
        // start of the unit.
        walks->resume[i] = clean ? loc.value + static_cast<int64_t>(value_size) : -1;
        // FindElement stops at 64, so the count fits in a byte.
        walks->passed[i] = static_cast<uint8_t>(passed);
      }
    }
    // A unit cut off by the end of the file ends the list.
    if (loc.value + static_cast<int64_t>(value_size) > length) break;
    t.locations.push_back(loc);
    // The 11-byte entry given to the host: temporal offset, key frame offset, flags, then the
    // 8-byte position of the value in the file, not its offset in the essence stream.
    uint8_t e[11];
    e[0] = static_cast<uint8_t>(units[i].temporal);
    e[1] = static_cast<uint8_t>(units[i].key);
    e[2] = units[i].flags;
    mxf::WriteU64(e + 3, static_cast<uint64_t>(loc.value));
    t.entries.insert(t.entries.end(), e, e + 11);
    t.key_offsets.push_back(units[i].key);
  }
  if (walks) walks->numbers.push_back(t.track_number);
  // Pairs of file position and unit number, sorted so that a position can be looked up by binary
  // search.
  t.by_value.reserve(t.locations.size());
  for (uint32_t i = 0; i < t.locations.size(); ++i) t.by_value.emplace_back(t.locations[i].value, i);
  std::sort(t.by_value.begin(), t.by_value.end());
}

// Finds the file that stores a package's essence and sets *source to its place in sources_.
// Siblings already parsed are tried first, from 1 on because 0 is the main file. A package with
// body SID 0 is only a description, so it does not count.
const SourcePackage* Engine::FindExternal(const mxf::UMID& uid, size_t* source) {
  for (size_t i = 1; i < sources_.size(); ++i)
    if (const SourcePackage* p = sources_[i]->file.FindPackage(uid); p && p->body_sid != 0) {
      *source = i;
      return p;
    }
  // The directory is scanned once per open file; later calls rely on the siblings kept from that
  // scan. Without a file name there is no directory to look in.
  if (siblings_scanned_ || name_.empty()) return nullptr;
  siblings_scanned_ = true;
  const size_t slash = name_.find_last_of('/');
  // "a.mxf" gives ".", "/a.mxf" gives "/" and "/m/a.mxf" gives "/m".
  const std::string dir = slash == std::string::npos ? "." : name_.substr(0, slash == 0 ? 1 : slash);
  struct stat self {};
  const bool have_self = stat(name_.c_str(), &self) == 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return nullptr;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // The shortest useful name is one character and ".mxf".
    if (n.size() < 5) continue;
    std::string ext = n.substr(n.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".mxf") names.push_back(n);
  }
  closedir(d);
  // readdir gives no fixed order. Sorting before the cut to 256 makes the choice of files
  // repeatable.
  std::sort(names.begin(), names.end());
  if (names.size() > 256) names.resize(256);
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    // Device and inode recognise the main file even under another name or through a link.
    if (have_self && st.st_dev == self.st_dev && st.st_ino == self.st_ino) continue;
    auto src = std::make_unique<Source>();
    src->path = path;
    auto fs = std::make_unique<FileSource>();
    if (!fs->Open(path)) continue;
    src->stream_bytes = std::move(fs);
    std::string why;
    // A sibling that cannot be opened or parsed is passed over without a message, since it may
    // have nothing to do with this file.
    if (!src->file.Parse(src->stream_bytes.get(), &why)) continue;
    sources_.push_back(std::move(src));
  }
  for (size_t i = 1; i < sources_.size(); ++i)
    if (const SourcePackage* p = sources_[i]->file.FindPackage(uid); p && p->body_sid != 0) {
      *source = i;
      return p;
    }
  return nullptr;
}

int32_t Engine::Open(const char* path) {
  if (opened_) return Fail("a file is already open");
  name_ = path ? path : "";
  const std::string shown = name_.empty() ? std::string("the stream") : BaseName(name_);
  auto main = std::make_unique<Source>();
  main->path = name_;
  auto own = std::make_unique<FileSource>();
  const bool own_ok = !name_.empty() && own->Open(name_);
  // The host's callbacks are preferred for parsing, while streaming below prefers the engine's own
  // handle.
  if (settings_.read && settings_.seek) {
    main->parse_bytes = std::make_unique<CallbackSource>(
        settings_.host ? settings_.host : host_, settings_.seek, settings_.read, settings_.available_length);
  } else if (own_ok) {
    auto parse = std::make_unique<FileSource>();
    parse->Open(name_);
    main->parse_bytes = std::move(parse);
  } else {
    return Fail(shown + ": " + (name_.empty() ? "no file name and no reader" : std::strerror(errno)));
  }
  if (own_ok) {
    main->stream_bytes = std::move(own);
  } else {
    // Reached only with both callbacks present, as the case of neither source has already
    // returned.
    main->stream_bytes = std::make_unique<CallbackSource>(
        settings_.host ? settings_.host : host_, settings_.seek, settings_.read, settings_.available_length);
  }
  std::string why;
  if (!main->file.Parse(main->parse_bytes.get(), &why)) return Fail(shown + ": " + why);
  sources_.push_back(std::move(main));
  // The reference stays good when FindExternal adds sources, because the vector holds pointers and
  // the Source itself does not move.
  const MxfFile& f = sources_[0]->file;

  // Held back until the outcome is known: the first goes into the error text if no track is found,
  // otherwise all are sent as notes.
  std::vector<std::string> notes;
  for (const MaterialTrack& m : f.material_tracks()) {
    const SourcePackage* pkg = f.FindPackage(m.source_package);
    size_t source = 0;
    bool external = false;
    if (!pkg || pkg->body_sid == 0) {
      if (!settings_.parse_external) {
        notes.push_back("track " + Num(m.track_id) + " plays essence stored in another file");
        continue;
      }
      pkg = FindExternal(m.source_package, &source);
      if (!pkg) {
        notes.push_back("the essence of track " + Num(m.track_id) + " is in no file beside " + shown);
        continue;
      }
      external = true;
    }
    const PackageTrack* pt = nullptr;
    for (const PackageTrack& t : pkg->tracks)
      if (t.track_id == m.source_track_id) pt = &t;
    // When the track id is not in the package, the first track of the same kind stands in for it.
    if (!pt)
      for (const PackageTrack& t : pkg->tracks)
        if (t.kind == m.kind) {
          pt = &t;
          break;
        }
    if (!pt) continue;
    // AddTrack comes first in the condition so that it runs for each track. The first picture
    // track added then sets the rate and duration of the whole file.
    if (AddTrack(source, *pkg, *pt, &m, external) && m.kind == TrackKind::kPicture && edit_rate_.num == 0) {
      edit_rate_ = m.edit_rate;
      duration_ = m.duration;
    }
  }
  if (tracks_.empty() && f.material_tracks().empty()) {
    // No material package: offer the tracks of the packages stored here.
    for (const SourcePackage& p : f.packages())
      if (p.body_sid != 0)
        for (const PackageTrack& t : p.tracks) AddTrack(0, p, t, nullptr, false);
  }
  if (tracks_.empty()) {
    std::string text = shown + ": the file has no picture or sound track";
    if (!notes.empty()) text += " (" + notes.front() + ")";
    return Fail(text);
  }
  for (const std::string& n : notes) Note(shown + ": " + n);
  // Sound units last one picture frame.
  mxf::Rational unit_rate = edit_rate_;
  // Without a rate from the material, the first picture track with one supplies it.
  for (const Track& t : tracks_)
    if (unit_rate.num == 0 && t.picture) unit_rate = t.edit_rate;
  for (Track& t : tracks_) {
    if (t.picture) continue;
    mxf::Rational r = t.edit_rate;
    // A sample-rate edit rate (OP-Atom sound) is no frame rate: such sound takes 25 frames a second.
    if (FrameRateCode(r) == 0) r = FrameRateCode(unit_rate) ? unit_rate : mxf::Rational{25, 1};
    // Code 3 is 25 frames a second, in line with the fallback rate above.
    if (t.frame_rate_code == 0) t.frame_rate_code = FrameRateCode(r) ? FrameRateCode(r) : 3;
    // At 48000 Hz, 25/1 gives 1920 and 30000/1001 gives 1601.6. The fraction is kept, and
    // BuildIndex rounds each unit's start.
    t.samples_per_unit = static_cast<double>(t.sound_desc.sample_rate) * r.den / r.num;
  }
  {
    // Shared by the tracks in turn, so a later track can resume where an earlier one found its
    // element.
    IndexWalks walks;
    BatchReader batch(sources_[0]->stream_bytes.get());
    // The batch reader is bound to the main file, so tracks of other files are indexed without it.
    for (Track& t : tracks_) BuildIndex(t, &walks, t.source == 0 && batch.by_file() ? &batch : nullptr);
  }
  // With no duration from a material picture track, the longest track decides, and failing that
  // the longest list of located units.
  if (duration_ <= 0)
    for (const Track& t : tracks_) duration_ = std::max<int64_t>(duration_, t.duration);
  if (duration_ <= 0)
    for (const Track& t : tracks_)
      duration_ = std::max<int64_t>(duration_, static_cast<int64_t>(t.locations.size()));
  if (edit_rate_.num <= 0) edit_rate_ = tracks_.front().edit_rate;
  opened_ = true;
  return 0;
}

// Ends the life of the pointers TrackFormat handed out. Clearing siblings_scanned_ lets the next
// file search its own directory.
void Engine::Close() {
  tracks_.clear();
  sources_.clear();
  opened_ = false;
  siblings_scanned_ = false;
  duration_ = 0;
  edit_rate_ = {};
}

int32_t Engine::FileInfo(MxfFileInfo* info) {
  if (!info) return Fail("no file information record");
  if (!opened_) return Fail("no file is open");
  info->track_count = static_cast<uint32_t>(tracks_.size());
  info->duration = duration_;
  info->byte_length = sources_[0]->file.length();
  info->edit_rate_num = edit_rate_.num;
  info->edit_rate_den = edit_rate_.den;
  return 0;
}

// The record borrows its descriptor, codec data and index entries from the track, so it must not
// be used after Close.
int32_t Engine::TrackFormat(MxfTrackFormat* f, uint32_t track) {
  if (!f) return Fail("no track record");
  if (!opened_ || track >= tracks_.size()) return Fail("no track " + Num(track));
  const Track& t = tracks_[track];
  f->track_id = t.track_id;
  f->word96 = t.track_number;
  f->kind = t.kind;
  // The type behind this pointer depends on the track: a picture descriptor for picture, a sound
  // descriptor otherwise.
  f->descriptor =
      t.picture ? static_cast<const void*>(&t.picture_desc) : static_cast<const void*>(&t.sound_desc);
  // Capped to fit the 16-bit field.
  f->codec_data_length = static_cast<uint16_t>(std::min<size_t>(t.codec_data.size(), 0xFFFF));
  f->codec_data = t.codec_data.empty() ? nullptr : t.codec_data.data();
  f->frame_layout = t.frame_layout;
  f->sub_kind = t.sub_kind;
  f->word153 = t.body_sid;
  f->word157 = t.index_sid;
  f->index_entry_count = static_cast<uint32_t>(t.locations.size());
  f->index_entry_size = t.entries.empty() ? 0 : 11;
  f->index_entries = t.entries.empty() ? nullptr : t.entries.data();
  f->external = t.source != 0 ? 1 : 0;
  return 0;
}

int32_t Engine::TrackInfo(MxfTrackInfo* info, uint32_t track) {
  if (!info) return Fail("no track record");
  // Also checks the track number, which makes the lookup below valid; on failure the message has
  // already been sent.
  if (TrackFormat(&info->format, track) != 0) return -1;
  info->track_index = track;
  info->frame_rate_code = tracks_[track].frame_rate_code;
  return 0;
}

// Returns a copy owned by the calling thread, so a failure on another thread cannot change the
// text while it is read. It holds until the same thread calls again.
const char* LastErrorOfProcess() {
  thread_local std::string copy;
  std::lock_guard<std::mutex> lk(g_last_error_mu);
  copy = g_last_error;
  return copy.c_str();
}

}  // namespace mxfdemux
