// Essence: units of every track into content packages, clip-wrapped elements and the body
// partitions of the containers.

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
// Essence

int32_t Engine::Dispatch(Input& in, Unit&& unit) {
  if (in.kind == Input::Kind::kPicture) {
    const int64_t number = in.pictures++;
    if (d10_) {
      const PictureInfo& info = in.reframer->info;
      const std::string name = "input " + Num(static_cast<int64_t>(in.index)) + ": picture " + Num(number);
      if (!unit.key)
        return Fail(name + " is a" + std::string(unit.type == 1 ? " P" : " B") +
                    " picture: Sony XDCAM IMX takes intra pictures only");
      // The fixed frame size of the bit rate: a larger picture would make content packages of
      // different sizes in a file whose index says they are all one size.
      // 29.97 frames a second: the fraction of a byte rounds up (208,542 bytes at 50 Mb/s).
      const uint64_t frame = (static_cast<uint64_t>(info.bit_rate) * static_cast<uint64_t>(edit_rate_.den) +
                              8 * static_cast<uint64_t>(edit_rate_.num) - 1) /
                             (8 * static_cast<uint64_t>(edit_rate_.num));
      if (unit.size() > frame)
        return Fail(name + " of " + Num(static_cast<int64_t>(unit.size())) + " bytes is larger than the " +
                    Num(static_cast<int64_t>(frame)) + " bytes of a " + Num(info.bit_rate / 1000000) +
                    " Mb/s Sony XDCAM IMX frame");
    }
    for (size_t t : in.tracks)
      if (Push(tracks_[t], std::move(unit)) != 0) return -1;
    return 0;
  }
  return DispatchSound(in, unit.bytes.data(), unit.bytes.size(), &unit.bytes);
}

namespace {

// Channel-planar samples of B bytes to interleaved; a copy of a fixed size compiles to moves.
template <size_t B>
void Interleave(uint8_t* dst, const uint8_t* src, size_t samples, uint32_t channels) {
  const size_t stride = static_cast<size_t>(channels) * B;
  for (uint32_t c = 0; c < channels; ++c) {
    const uint8_t* block = src + static_cast<size_t>(c) * samples * B;
    uint8_t* d = dst + static_cast<size_t>(c) * B;
    for (size_t s = 0; s < samples; ++s) std::memcpy(d + s * stride, block + s * B, B);
  }
}

}  // namespace

// Sound: the element each track stores, made from the frame's bytes (channel-planar, or
// `interleaved` as the host's input had them); `owned` (may be null) is the frame's own buffer,
// which the one track of an AES3 input takes over.
int32_t Engine::DispatchSound(Input& in, const uint8_t* src, size_t size, std::vector<uint8_t>* owned,
                              bool interleaved) {
  const uint32_t ch = in.channels, bps = in.bytes_per_sample;
  for (size_t ti : in.tracks) {
    Track& t = tracks_[ti];
    Unit e;
    e.key = true;
    in.most_out = std::max(in.most_out, ++in.out);
    if (!in.spare.empty() && !(in.sound.aes3 && owned && in.tracks.size() == 1)) {
      e.bytes = std::move(in.spare.back());
      in.spare.pop_back();
    }
    if (in.sound.aes3) {
      if (owned && in.tracks.size() == 1)
        e.bytes = std::move(*owned);
      else
        e.bytes.assign(src, src + size);
    } else {
      const size_t samples = size / (ch * bps);
      if (interleaved && t.channel >= 0) {
        e.bytes.resize(samples * bps);
        const uint8_t* from = src + static_cast<size_t>(t.channel) * bps;
        for (size_t s = 0; s < samples; ++s) std::memcpy(e.bytes.data() + s * bps, from + s * ch * bps, bps);
      } else if (interleaved) {
        e.bytes.assign(src, src + size);  // the element is the samples as they came
      } else if (t.channel >= 0) {
        const uint8_t* from = src + static_cast<size_t>(t.channel) * samples * bps;
        e.bytes.assign(from, from + samples * bps);
      } else {
        e.bytes.resize(size);
        if (bps == 2)
          Interleave<2>(e.bytes.data(), src, samples, ch);
        else
          Interleave<3>(e.bytes.data(), src, samples, ch);
      }
    }
    if (Push(t, std::move(e)) != 0) return -1;
  }
  return 0;
}

int32_t Engine::Push(Track& t, Unit&& element) {
  Container& c = containers_[t.container];
  if (c.clip) return WriteClipUnit(c, t, std::move(element));
  t.queue.push_back(std::move(element));
  return WriteContentPackages(c, false);
}

// Content packages of a frame-wrapped container: one element of every track per edit unit; at the
// end (`partial`) the elements that are left make packages of their own.
int32_t Engine::WriteContentPackages(Container& c, bool partial) {
  File& f = files_[c.file];
  const bool batched = f.containers.size() > 1;
  while (true) {
    bool all = true, any = false;
    for (size_t t : c.tracks) {
      if (tracks_[t].queue.empty())
        all = false;
      else
        any = true;
    }
    if (!(all || (partial && any))) break;
    EditUnit eu;
    eu.offset = c.stream_offset;
    // The package as pieces: small headers made here, element values written from the units
    // themselves (moving a vector keeps its bytes where they are).
    std::vector<std::vector<uint8_t>> heads;
    std::vector<Unit> held;
    std::vector<size_t> held_tracks;
    heads.reserve(2 * c.tracks.size() + 1);
    held.reserve(c.tracks.size());
    struct Piece {
      const uint8_t* p;
      size_t n;
    };
    std::vector<Piece> pieces;
    size_t size = 0;
    auto add = [&](const uint8_t* p, size_t n) {
      pieces.push_back({p, n});
      size += n;
    };
    auto head = [&](std::vector<uint8_t>&& v) {
      heads.push_back(std::move(v));
      add(heads.back().data(), heads.back().size());
    };
    const int64_t number = static_cast<int64_t>(c.units.size());
    if (c.system_item) {
      std::vector<uint8_t> item = SystemItem(c, number);
      eu.element_sizes.push_back(static_cast<uint32_t>(item.size()));
      head(std::move(item));
    }
    for (size_t ti : c.tracks) {
      Track& t = tracks_[ti];
      if (t.queue.empty()) {
        eu.element_sizes.push_back(0);
        continue;
      }
      held.push_back(std::move(t.queue.front()));
      held_tracks.push_back(ti);
      t.queue.pop_front();
      const Unit& u = held.back();
      const size_t before = size;
      std::vector<uint8_t> kl(t.key.begin(), t.key.end());
      kl.resize(16 + (u.size() < (1u << 24) ? 4 : 9));
      mxf::EncodeBerLength(u.size(), kl.data() + 16, kl.size() - 16);
      head(std::move(kl));
      add(u.data(), u.size());
      if (t.picture && c.picture_item_size) {
        const size_t used = size - before;
        if (used + 20 <= c.picture_item_size) {
          std::vector<uint8_t> fill;
          const std::vector<uint8_t> zeros(c.picture_item_size - used - 20, 0);
          mxf::AppendKlv(fill, mxf::kFillKey, zeros.data(), zeros.size(), 4);
          head(std::move(fill));
        }
      }
      eu.element_sizes.push_back(static_cast<uint32_t>(size - before));
      if (t.picture) {
        eu.has_picture = true;
        eu.meta.key = u.key;
        eu.meta.type = u.type;
        eu.meta.temporal_reference = u.temporal_reference;
        eu.meta.sequence_header = u.sequence_header;
        eu.meta.group_start = u.group_start;
      }
      ++t.written;
    }
    c.units.push_back(std::move(eu));
    if (batched) {
      c.stream_offset += size;
      for (const Piece& p : pieces) c.batch.insert(c.batch.end(), p.p, p.p + p.n);
      c.batch_sizes.push_back(size);
      if (FlushInterleaved(f, false) != 0) return -1;
    } else {
      // The body partition's offset is where this package starts in the stream.
      if (OpenBody(f, c) != 0) return -1;
      c.stream_offset += size;
      for (const Piece& p : pieces)
        if (Emit(f, p.p, p.n) != 0) return -1;
    }
    for (size_t i = 0; i < held.size(); ++i) Recycle(tracks_[held_tracks[i]], std::move(held[i].bytes));
  }
  return 0;
}

void Engine::Recycle(const Track& t, std::vector<uint8_t>&& bytes) {
  Input& in = *inputs_[t.input];
  if (t.picture) {
    // A picture of held bytes had no buffer of its own (its hold goes with it).
    if (in.reframer && bytes.capacity() > 0) in.reframer->Recycle(std::move(bytes));
  } else {
    // Sound comes in samples of many frames, whose elements wait for their pictures: as many
    // buffers are kept as were out at once.
    if (in.out > 0) --in.out;
    if (in.spare.size() < in.most_out && bytes.capacity() > 0) in.spare.push_back(std::move(bytes));
  }
}

// Several containers in one file go out in turns of one frame (two above 30 frames a second), so
// that a reader going through the file meets every track at about the same time: readers that play
// as they read jump to a track that falls 100 ms behind. A turn waits until every container has its
// units.
int32_t Engine::FlushInterleaved(File& f, bool end) {
  const size_t turn = static_cast<size_t>(std::max<int64_t>(1, RoundedBase(edit_rate_) / 25));
  while (true) {
    bool ready = true, any = false;
    for (size_t ci : f.containers) {
      const size_t n = containers_[ci].batch_sizes.size();
      ready = ready && n >= turn;
      any = any || n > 0;
    }
    if (!any || !(ready || end)) return 0;
    for (size_t ci : f.containers)
      if (FlushBatch(containers_[ci], turn) != 0) return -1;
  }
}

// The first `units` units of the batch as a body partition of their own; its body offset is where
// they start in the container's stream.
int32_t Engine::FlushBatch(Container& c, size_t units) {
  units = std::min(units, c.batch_sizes.size());
  if (units == 0) return 0;
  File& f = files_[c.file];
  const uint64_t start = c.stream_offset - c.batch.size();
  uint64_t bytes = 0;
  for (size_t i = 0; i < units; ++i) bytes += c.batch_sizes[i];
  if (EnsureHeader(f) != 0) return -1;
  mxf::PartitionPack bp;
  bp.kind = mxf::kBodyPartition;
  bp.status = 4;
  bp.this_partition = f.written;
  bp.previous_partition = f.last_partition;
  bp.body_sid = c.body_sid;
  bp.body_offset = start;
  bp.operational_pattern = OperationalPattern(f);
  bp.essence_containers = Labels(f);
  f.rip.push_back({c.body_sid, f.written});
  f.last_partition = f.written;
  if (Emit(f, mxf::BuildPartitionPack(bp)) != 0 || Emit(f, c.batch.data(), static_cast<size_t>(bytes)) != 0)
    return -1;
  f.open_body = -1;
  c.batch.erase(c.batch.begin(), c.batch.begin() + static_cast<std::ptrdiff_t>(bytes));
  c.batch_sizes.erase(c.batch_sizes.begin(), c.batch_sizes.begin() + static_cast<std::ptrdiff_t>(units));
  return 0;
}

int32_t Engine::WriteClipUnit(Container& c, Track& t, Unit&& element) {
  File& f = files_[c.file];
  if (!c.clip_open) {
    if (OpenBody(f, c) != 0) return -1;
    // The element's length is known at the end: eight length bytes now, patched then.
    std::vector<uint8_t> kl(t.key.begin(), t.key.end());
    kl.push_back(0x88);
    kl.insert(kl.end(), 8, 0);
    c.clip_length_at = f.written + 16;
    if (Emit(f, kl) != 0) return -1;
    c.stream_offset = 0;
    c.clip_open = true;
  }
  EditUnit eu;
  eu.offset = c.clip_value_bytes;
  eu.element_sizes.push_back(static_cast<uint32_t>(element.size()));
  if (t.picture) {
    eu.has_picture = true;
    eu.meta.key = element.key;
    eu.meta.type = element.type;
    eu.meta.temporal_reference = element.temporal_reference;
    eu.meta.sequence_header = element.sequence_header;
    eu.meta.group_start = element.group_start;
  }
  if (Emit(f, element.data(), element.size()) != 0) return -1;
  c.clip_value_bytes += element.size();
  c.units.push_back(std::move(eu));
  ++t.written;
  Recycle(t, std::move(element.bytes));
  return 0;
}

// D-10 system item: the content package's rate, its count and the essence container label.
std::vector<uint8_t> Engine::SystemItem(const Container& c, int64_t unit) const {
  std::vector<uint8_t> v(57, 0);
  v[0] = 0x5C;  // SMPTE label, user date/time stamp, picture and sound items present
  static const struct {
    uint32_t fps;
    uint8_t code;
  } kRates[] = {{24, 1}, {25, 2}, {30, 3}, {48, 4}, {50, 5}, {60, 6}};
  const uint32_t base = RoundedBase(edit_rate_);
  uint8_t code = 0;
  for (const auto& r : kRates)
    if (r.fps == base) code = r.code;
  v[1] = static_cast<uint8_t>(code << 1 | (edit_rate_.den == 1001 ? 1 : 0));
  mxf::WriteU16(v.data() + 5, static_cast<uint16_t>(unit));
  const mxf::UL& label = tracks_[c.tracks.front()].container_label;
  std::memcpy(v.data() + 7, label.data(), 16);
  // The user stamp: SMPTE 12M time code of the unit.
  const uint64_t frame = StartFrame(false) + static_cast<uint64_t>(unit);
  const uint32_t fps = base ? base : 25;
  const uint32_t ff = static_cast<uint32_t>(frame % fps), ss = static_cast<uint32_t>(frame / fps % 60);
  const uint32_t mm = static_cast<uint32_t>(frame / fps / 60 % 60),
                 hh = static_cast<uint32_t>(frame / fps / 3600 % 24);
  auto bcd = [](uint32_t x) { return static_cast<uint8_t>((x / 10) << 4 | (x % 10)); };
  v[40] = 0x81;
  v[41] = bcd(ff);
  v[42] = bcd(ss);
  v[43] = bcd(mm);
  v[44] = bcd(hh);
  std::vector<uint8_t> out;
  mxf::AppendKlv(out, kSystemItemKey, v.data(), v.size(), 4);
  return out;
}

// The frame count at the file's first edit unit: the start time code, moved on by the recording
// that came before this file (pictures counted in frames, sound in samples at 48 kHz; sound that
// ends within a frame counts up to that frame's start).
uint64_t Engine::StartFrame(bool sound) const {
  uint64_t before = settings_.start_video_duration;
  if (sound) {
    const uint64_t num = static_cast<uint64_t>(std::max(edit_rate_.num, 1));
    const uint64_t den = static_cast<uint64_t>(std::max(edit_rate_.den, 1));
    const uint64_t samples = settings_.start_audio_duration;
    // samples * num / (48000 * den) without overflow for any 64-bit count.
    const uint64_t unit = 48000 * den;
    before = samples / unit * num + samples % unit * num / unit;
  }
  return settings_.start_timecode + before;
}

}  // namespace mxfmux
