// The engine: the registry of inputs, inputs and outputs added, what each input hands in, and the
// end of a run.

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

namespace {

std::mutex g_registry_mu;
std::unordered_map<BufferStream*, Input*>& Registry() {
  static std::unordered_map<BufferStream*, Input*> map;
  return map;
}
std::mutex g_error_mu;
std::string g_error;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registry of inputs: the control slot receives only the stream record.

void RegisterInput(BufferStream* bs, Input* in) {
  std::lock_guard<std::mutex> lk(g_registry_mu);
  Registry()[bs] = in;
}

void UnregisterInput(BufferStream* bs, const Input* in) {
  std::lock_guard<std::mutex> lk(g_registry_mu);
  auto it = Registry().find(bs);
  // A later run may have a new pipe at the same address.
  if (it != Registry().end() && it->second == in) Registry().erase(it);
}

int32_t InputControl(BufferStream* bs, uint32_t, uint32_t id, void* data, uint32_t size) {
  Input* in = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_registry_mu);
    auto it = Registry().find(bs);
    if (it != Registry().end()) in = it->second;
  }
  if (!in) return 0;
  return in->engine->Control(*in, id, data, size);
}

void SetProcessError(const std::string& text) {
  std::lock_guard<std::mutex> lk(g_error_mu);
  g_error = text;
}

const char* ProcessError() {
  thread_local std::string copy;
  std::lock_guard<std::mutex> lk(g_error_mu);
  copy = g_error;
  return copy.c_str();
}

// ---------------------------------------------------------------------------------------------

Engine::Engine(const MxfMuxSettings& s) : settings_(s) {
  if (s.clip_name)
    for (const char16_t* c = s.clip_name; *c && clip_name_.size() < 1024; ++c) clip_name_.push_back(*c);
  std::random_device rd;
  for (int i = 0; i < 8; i += 4) mxf::WriteU32(uid_base_ + i, rd());
  material_uid_ = {0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05,
                   0x01, 0x01, 0x0D, 0x20, 0x13, 0x00, 0x00, 0x00};
  for (int i = 16; i < 28; i += 4) mxf::WriteU32(material_uid_.data() + i, rd());
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  mxf::WriteU16(timestamp_, static_cast<uint16_t>(t.tm_year + 1900));
  timestamp_[2] = static_cast<uint8_t>(t.tm_mon + 1);
  timestamp_[3] = static_cast<uint8_t>(t.tm_mday);
  timestamp_[4] = static_cast<uint8_t>(t.tm_hour);
  timestamp_[5] = static_cast<uint8_t>(t.tm_min);
  timestamp_[6] = static_cast<uint8_t>(t.tm_sec);
  d10_ = s.profile == MXF_PROFILE_XDCAM_IMX;
}

// The host may destroy its input pipes before it frees the engine: only the look-up is dropped.
Engine::~Engine() {
  for (auto& in : inputs_)
    if (in->pipe) UnregisterInput(in->pipe, in.get());
}

void Engine::DetachInputs() {
  for (auto& in : inputs_) {
    if (!in->pipe) continue;
    UnregisterInput(in->pipe, in.get());
    if (in->pipe->control == InputControl) in->pipe->control = nullptr;
  }
}

int32_t Engine::Fail(const std::string& text) {
  if (!failed_) {
    failed_ = true;
    last_error_ = text;
    SetProcessError(text);
  }
  return -1;
}

// Called by the host on its own thread between calls, or from the output's transfer while the
// engine writes (the engine's lock is held then): no lock taken here.
void Engine::SetHostError(const std::string& text) {
  failed_ = true;
  last_error_ = text;
  SetProcessError(text);
}

int32_t Engine::AddStream(BufferStream* input) {
  std::lock_guard<std::mutex> lk(mu_);
  if (planned_ || done_) return Fail("an input came after the first unit");
  if (inputs_.size() >= 64) return Fail("more than 64 inputs");
  auto in = std::make_unique<Input>();
  in->engine = this;
  in->pipe = input;
  in->index = inputs_.size();
  // Without a pipe the input's bytes come through WriteUnit.
  if (input) {
    input->control = InputControl;
    RegisterInput(input, in.get());
  }
  inputs_.push_back(std::move(in));
  return 0;
}

int32_t Engine::AddOutput(BufferStream* output) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!output) return Fail("no output stream");
  if (planned_ || done_) return Fail("an output came after the first unit");
  if (files_.size() >= 64) return Fail("more than 64 outputs");
  File f;
  f.out = output;
  files_.push_back(std::move(f));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Input side

int32_t Engine::Control(Input& in, uint32_t id, const void* data, uint32_t size) {
  std::lock_guard<std::mutex> lk(mu_);
  if (id != STREAM_CTRL_UNIT_COMPLETE && id != STREAM_CTRL_AUDIO_UNIT_COMPLETE) return 0;
  if (failed_) return -1;
  if (done_) return Fail("a unit came after the end of the run");
  const std::string name = "input " + Num(static_cast<int64_t>(in.index));
  if (id == STREAM_CTRL_UNIT_COMPLETE) {
    if (!data || size < 4) return Fail(name + ": a unit record without its byte count");
    int32_t count = 0;
    std::memcpy(&count, data, 4);
    if (count < 0) return Fail(name + ": a unit of negative size");
    if (in.kind == Input::Kind::kSound) return Fail(name + ": picture bytes on a sound input");
    in.kind = Input::Kind::kPicture;
    if (ReadUnit(in, static_cast<uint32_t>(count), nullptr, true) != 0) return -1;
  } else {
    if (!data || size < sizeof(MxfAudioUnitInfo))
      return Fail(name + ": a sound unit record that is too short");
    MxfAudioUnitInfo info;
    std::memcpy(&info, data, sizeof(info));
    if (in.kind == Input::Kind::kPicture) return Fail(name + ": sound bytes on a picture input");
    // A sound frame of a laid-out run goes from the pipe's view into its elements; the rest (the
    // stream header, frames before the layout, frames past one view) is read out first.
    BufferStream* bs = in.pipe;
    uint8_t* view = nullptr;
    if (planned_ && in.have_header && info.marker != -1 && info.byte_count > 0 && info.byte_count <= 65535 &&
        bs->available(bs) >= info.byte_count)
      view = bs->reserve(bs, info.byte_count);
    if (view) {
      const int32_t rc = CheckSound(in, view, info.byte_count);
      const int32_t sent = rc == 0 ? DispatchSound(in, view, info.byte_count, nullptr) : -1;
      bs->commit(bs, info.byte_count);
      if (sent != 0) return -1;
    } else {
      std::vector<uint8_t> bytes;
      if (ReadUnit(in, info.byte_count, &bytes, false) != 0) return -1;
      if (TakeSound(in, bytes, info.marker == -1) != 0) return -1;
    }
  }
  return AfterUnit();
}

// Once every input has said what it carries the files are laid out, and what waited goes out.
int32_t Engine::AfterUnit() {
  if (!planned_ && AllDeclared() && Plan() != 0) return -1;
  if (planned_) {
    for (auto& i : inputs_) {
      while (!i->waiting.empty()) {
        Unit u = std::move(i->waiting.front());
        i->waiting.pop_front();
        if (Dispatch(*i, std::move(u)) != 0) return -1;
      }
    }
  }
  return failed_ ? -1 : 0;
}

// A unit handed by the host without a pipe: picture bytes go into the re-framer's buffer (their one
// copy), a sound frame of a laid-out run from the host's buffer into its elements.
int32_t Engine::WriteUnit(int32_t input, int32_t kind, const uint8_t* data, uint32_t size,
                          const std::shared_ptr<const void>& hold) {
  std::lock_guard<std::mutex> lk(mu_);
  if (failed_) return -1;
  if (done_) return Fail("a unit came after the end of the run");
  if (input < 0 || static_cast<size_t>(input) >= inputs_.size() || inputs_[static_cast<size_t>(input)]->pipe)
    return Fail("no input " + Num(input) + " takes units from the host");
  Input& in = *inputs_[static_cast<size_t>(input)];
  const std::string name = "input " + Num(input);
  if (size > 0 && !data) return Fail(name + ": a unit without its bytes");
  if (kind == MXF_UNIT_PICTURE) {
    if (in.kind == Input::Kind::kSound) return Fail(name + ": picture bytes on a sound input");
    in.kind = Input::Kind::kPicture;
    if (hold && in.reframer) {
      // Bytes the host leaves where they are: pictures refer to them, a few at most at a time.
      if (!in.reframer->AppendHeld(data, size, hold)) return Fail(name + ": " + in.reframer->error);
      if (DrainPictures(in) != 0) return -1;
      BoundHeld(in);
      return AfterUnit();
    }
    // A picture ends where the next one's headers begin, mostly at the start of a unit, and what
    // the re-framer holds past that point is copied: a short first piece keeps it small.
    const uint32_t first = std::min<uint32_t>(size, 4096);
    if (FeedPicture(in, data, first) != 0 || FeedPicture(in, data + first, size - first) != 0) return -1;
    if (PicturesFed(in) != 0) return -1;
  } else if (kind == MXF_UNIT_SOUND_HEADER || kind == MXF_UNIT_SOUND || kind == MXF_UNIT_SOUND_INTERLEAVED) {
    if (in.kind == Input::Kind::kPicture) return Fail(name + ": sound bytes on a picture input");
    const bool interleaved = kind == MXF_UNIT_SOUND_INTERLEAVED;
    if (interleaved && (!in.have_header || in.sound.aes3))
      return Fail(name + ": interleaved samples need the header of a PCM stream first");
    if (kind != MXF_UNIT_SOUND_HEADER && planned_ && in.have_header) {
      if (size > 0 &&
          (CheckSound(in, data, size) != 0 || DispatchSound(in, data, size, nullptr, interleaved) != 0))
        return -1;
    } else if (interleaved) {
      // Before the layout a frame waits as the host's frames do, channel-planar.
      if (CheckSound(in, data, size) != 0) return -1;
      std::vector<uint8_t> bytes(size);
      const size_t bps = in.bytes_per_sample, ch = in.channels, samples = size / (ch * bps);
      for (size_t s = 0; s < samples; ++s)
        for (size_t c = 0; c < ch; ++c)
          std::memcpy(bytes.data() + (c * samples + s) * bps, data + (s * ch + c) * bps, bps);
      if (TakeSound(in, bytes, false) != 0) return -1;
    } else {
      std::vector<uint8_t> bytes(data, data + size);
      if (TakeSound(in, bytes, kind == MXF_UNIT_SOUND_HEADER) != 0) return -1;
    }
  } else {
    return Fail(name + ": unknown unit kind " + Num(kind));
  }
  return AfterUnit();
}

// Reads `count` announced bytes: picture bytes into the input's re-framer, sound bytes into `copy`.
int32_t Engine::ReadUnit(Input& in, uint32_t count, std::vector<uint8_t>* copy, bool picture) {
  const std::string name = "input " + Num(static_cast<int64_t>(in.index));
  if (count > kMaxUnit) return Fail(name + ": a unit of " + Num(count) + " bytes is larger than 256 MiB");
  BufferStream* bs = in.pipe;
  if (bs->available(bs) < count)
    return Fail(name + ": a unit announces " + Num(count) + " bytes but only " + Num(bs->available(bs)) +
                " were written");
  if (copy) copy->reserve(count);
  uint32_t left = count;
  bool first = true;
  while (left > 0) {
    // A picture is found complete where the next one's headers begin, mostly at the start of a
    // unit, and what the re-framer holds past that point is copied: a short first piece keeps it
    // small.
    const uint32_t piece = std::min<uint32_t>(left, picture && first ? 4096 : 65535);
    first = false;
    uint8_t* p = bs->reserve(bs, piece);
    if (!p) return Fail(name + ": the input's bytes cannot be read");
    int32_t rc = 0;
    if (copy)
      copy->insert(copy->end(), p, p + piece);
    else if (picture)
      rc = FeedPicture(in, p, piece);
    bs->commit(bs, piece);
    if (rc != 0) return -1;
    left -= piece;
  }
  return picture ? PicturesFed(in) : 0;
}

// Picture bytes into the re-framer, or held until there are enough to tell the codec.
int32_t Engine::FeedPicture(Input& in, const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  if (!in.reframer) {
    in.head.insert(in.head.end(), p, p + n);
    return 0;
  }
  if (!in.reframer->Append(p, n))
    return Fail("input " + Num(static_cast<int64_t>(in.index)) + ": " + in.reframer->error);
  return 0;
}

// After a unit's picture bytes: the codec once enough bytes are there, and the complete pictures on.
int32_t Engine::PicturesFed(Input& in) {
  if (!in.reframer) {
    if (in.head.size() < 128) return 0;
    const std::string name = "input " + Num(static_cast<int64_t>(in.index));
    in.codec = DetectCodec(in.head.data(), in.head.size());
    if (in.codec == Codec::kUnknown)
      return Fail(name + ": the picture stream is none of MPEG-2, DV, JPEG 2000 or AVC");
    in.reframer = MakeReframer(in.codec);
    std::vector<uint8_t> head;
    head.swap(in.head);
    if (!in.reframer->Append(head.data(), head.size())) return Fail(name + ": " + in.reframer->error);
  }
  return DrainPictures(in);
}

// The host's buffers are few: pictures waiting (for the layout, or for their content package)
// keep at most kMaxHeld of them; older ones are copied and let go.
void Engine::BoundHeld(Input& in) {
  std::vector<Unit*> held;
  for (Unit& u : in.waiting)
    if (u.held) held.push_back(&u);
  for (size_t t : in.tracks)
    for (Unit& u : tracks_[t].queue)
      if (u.held) held.push_back(&u);
  for (size_t i = 0; i + kMaxHeld < held.size(); ++i) held[i]->Own();
}

int32_t Engine::DrainPictures(Input& in) {
  if (!in.reframer) return 0;
  while (!in.reframer->ready.empty()) {
    Unit u = std::move(in.reframer->ready.front());
    in.reframer->ready.pop_front();
    if (planned_) {
      if (Dispatch(in, std::move(u)) != 0) return -1;
    } else {
      in.waiting.push_back(std::move(u));
    }
  }
  return 0;
}

int32_t Engine::TakeSound(Input& in, std::vector<uint8_t>& bytes, bool header) {
  const std::string name = "input " + Num(static_cast<int64_t>(in.index));
  if (header) {
    std::string why;
    SoundHeader h;
    if (!ParseSoundHeader(bytes.data(), bytes.size(), &h, &why)) return Fail(name + ": " + why);
    if (in.have_header &&
        (h.aes3 != in.sound.aes3 || h.channels != in.sound.channels || h.sample_code != in.sound.sample_code))
      return Fail(name + ": the sound stream changed its format");
    in.sound = h;
    in.have_header = true;
    in.kind = Input::Kind::kSound;
    if (!h.aes3) {
      in.channels = h.channels;
      in.bytes_per_sample = h.sample_code == 0 ? 2 : 3;
    }
    return 0;
  }
  if (!in.have_header) return Fail(name + ": sound frames before the stream header");
  if (bytes.empty()) return 0;
  if (CheckSound(in, bytes.data(), bytes.size()) != 0) return -1;
  Unit u;
  u.bytes = std::move(bytes);
  if (planned_) return Dispatch(in, std::move(u));
  in.waiting.push_back(std::move(u));
  return 0;
}

// A sound frame of the stream the header announced: AES3 elements hold the samples they count (and
// tell the channels in use), PCM frames hold whole samples of every channel.
int32_t Engine::CheckSound(Input& in, const uint8_t* bytes, size_t size) {
  if (in.sound.aes3) {
    if (size < 4 || (size - 4) % 32 != 0 || (size - 4) / 32 != static_cast<size_t>(bytes[1] | bytes[2] << 8))
      return Fail("input " + Num(static_cast<int64_t>(in.index)) + ": an AES3 element of " +
                  Num(static_cast<int64_t>(size)) + " bytes does not hold the samples it counts");
    uint32_t channels = 0;
    for (int b = 0; b < 8; ++b)
      if (bytes[3] >> b & 1) channels = static_cast<uint32_t>(b + 1);
    in.channels = std::max(in.channels, channels);
    for (size_t i = 4; i + 4 <= size && !in.aes3_low_bits; i += 4)
      if ((bytes[i] & 0xF0) || bytes[i + 1]) in.aes3_low_bits = true;
  } else if (size % (in.channels * in.bytes_per_sample) != 0) {
    return Fail("input " + Num(static_cast<int64_t>(in.index)) + ": a sound frame of " +
                Num(static_cast<int64_t>(size)) + " bytes is not whole samples of " + Num(in.channels) +
                " channels");
  }
  return 0;
}

bool Engine::AllDeclared() const {
  for (const auto& in : inputs_) {
    if (in->kind == Input::Kind::kUndeclared) return false;
    if (in->kind == Input::Kind::kSound && (!in->have_header || (in->sound.aes3 && in->channels == 0)))
      return false;
    if (in->kind == Input::Kind::kPicture && (!in->reframer || !in->reframer->info.known)) return false;
  }
  return !inputs_.empty();
}

const PictureInfo* Engine::InfoOf(const Input& in) const {
  return in.reframer ? &in.reframer->info : nullptr;
}

uint32_t Engine::SoundBits(const Input& in) const {
  if (in.sound.aes3) return in.aes3_low_bits ? 24 : 16;
  return in.sound.sample_code == 0 ? 16 : in.sound.sample_code == 1 ? 20 : 24;
}

// ---------------------------------------------------------------------------------------------
// The end of a run

int32_t Engine::Finish(File& f) {
  const size_t file_index = static_cast<size_t>(&f - files_.data());
  if (EnsureHeader(f) != 0) return -1;
  for (size_t ci : f.containers) {
    Container& c = containers_[ci];
    if (c.clip && c.clip_open) {
      std::vector<uint8_t> ber(9);
      mxf::EncodeBerLength(c.clip_value_bytes, ber.data(), 9);
      if (Patch(f, c.clip_length_at, ber) != 0) return -1;
    }
  }
  // Index: a partition of its own for each container but the last, whose index the footer holds.
  // Each segment has an instance id of its own, apart from those of the metadata sets.
  SetIds segment_ids(uid_base_, 0x80000000u | static_cast<uint32_t>(file_index));
  for (size_t k = 0; k < f.containers.size(); ++k) {
    const Container& c = containers_[f.containers[k]];
    std::vector<uint8_t> index;
    for (mxf::IndexSegment& s : IndexOf(c)) {
      s.instance_uid = segment_ids.Next();
      std::vector<uint8_t> seg = mxf::BuildIndexSegment(s);
      if (seg.empty())
        return Fail("output " + Num(static_cast<int64_t>(file_index)) + ": an index segment is too large");
      Append(index, seg);
    }
    const bool last = k + 1 == f.containers.size();
    mxf::PartitionPack p;
    p.kind = last ? mxf::kFooterPartition : mxf::kBodyPartition;
    p.status = 4;
    p.this_partition = f.written;
    p.previous_partition = f.last_partition;
    p.footer_partition = last ? f.written : 0;
    p.index_byte_count = index.size();
    p.index_sid = index.empty() ? 0 : c.index_sid;
    p.operational_pattern = OperationalPattern(f);
    p.essence_containers = Labels(f);
    f.rip.push_back({0, f.written});
    f.last_partition = f.written;
    if (Emit(f, mxf::BuildPartitionPack(p)) != 0 || Emit(f, index) != 0) return -1;
  }
  const uint64_t footer = f.last_partition;
  if (Emit(f, mxf::BuildRandomIndexPack(f.rip)) != 0 || FlushGather(f) != 0) return -1;
  // The header becomes closed and complete, with the final metadata in its place.
  std::vector<uint8_t> meta = Metadata(f);
  if (meta.size() + 20 > f.metadata_reserved && meta.size() != f.metadata_reserved)
    return Fail("output " + Num(static_cast<int64_t>(file_index)) + ": the header metadata outgrew its room");
  if (meta.size() < f.metadata_reserved) {
    std::vector<uint8_t> fill(f.metadata_reserved - meta.size() - 20, 0);
    mxf::AppendKlv(meta, mxf::kFillKey, fill.data(), fill.size(), 4);
  }
  std::vector<uint8_t> pack = HeaderPack(f, 4, footer);
  if (pack.size() != f.pack_size)
    return Fail("output " + Num(static_cast<int64_t>(file_index)) + ": the header partition changed size");
  if (Patch(f, 0, pack) != 0 || Patch(f, f.pack_size, meta) != 0) return -1;
  return 0;
}

void Engine::Done(int32_t abort) {
  std::lock_guard<std::mutex> lk(mu_);
  if (done_) return;
  done_ = true;
  // The pipes are still the host's while Done runs; afterwards nothing reaches the engine.
  struct Detach {
    Engine* e;
    ~Detach() { e->DetachInputs(); }
  } detach{this};
  if (failed_ || abort) return;
  for (auto& in : inputs_) {
    if (in->kind != Input::Kind::kPicture) continue;
    const std::string name = "input " + Num(static_cast<int64_t>(in->index));
    if (!in->reframer && !in->head.empty()) {
      in->codec = DetectCodec(in->head.data(), in->head.size());
      if (in->codec == Codec::kUnknown) {
        Fail(name + ": the picture stream is none of MPEG-2, DV, JPEG 2000 or AVC");
        return;
      }
      in->reframer = MakeReframer(in->codec);
      if (!in->reframer->Append(in->head.data(), in->head.size())) {
        Fail(name + ": " + in->reframer->error);
        return;
      }
      in->head.clear();
    }
    if (in->reframer && !in->reframer->Flush()) {
      Fail(name + ": " + in->reframer->error);
      return;
    }
    if (DrainPictures(*in) != 0) return;
  }
  if (!planned_) {
    // Inputs that carried nothing have no place in the files.
    for (auto& in : inputs_)
      if ((in->kind == Input::Kind::kPicture && (!in->reframer || !in->reframer->info.known)) ||
          (in->kind == Input::Kind::kSound && (!in->have_header || in->channels == 0)))
        in->kind = Input::Kind::kUndeclared;
    if (Plan() != 0) return;
  }
  for (auto& in : inputs_) {
    while (!in->waiting.empty()) {
      Unit u = std::move(in->waiting.front());
      in->waiting.pop_front();
      if (Dispatch(*in, std::move(u)) != 0) return;
    }
  }
  for (Container& c : containers_) {
    if (c.clip) continue;
    if (WriteContentPackages(c, true) != 0) return;
  }
  for (File& f : files_)
    if (f.containers.size() > 1 && FlushInterleaved(f, true) != 0) return;
  for (File& f : files_)
    if (Finish(f) != 0) return;
}

}  // namespace mxfmux
