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

constexpr uint64_t kMetadataSpare = 4096;  // room for the header metadata to change at the end
constexpr size_t kMaxSegmentEntries = 1500;
constexpr uint32_t kMaxUnit = 256u << 20;
constexpr size_t kGather = 64 * 1024;  // bytes of one block of the output
constexpr size_t kMaxHeld = 8;         // pictures of an input kept in the host's buffers

std::string Num(int64_t v) { return std::to_string(v); }

bool SameRate(mxf::Rational a, mxf::Rational b) {
  return a.num > 0 && a.den > 0 && static_cast<int64_t>(a.num) * b.den == static_cast<int64_t>(b.num) * a.den;
}

std::string RateText(mxf::Rational r) {
  if (r.num <= 0 || r.den <= 0) return "an unknown rate";
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", static_cast<double>(r.num) / r.den);
  return b;
}

// D-10 picture bit rates are exact: the fixed frame size follows from them.
constexpr uint32_t kImxRates[] = {50000000, 40000000, 30000000};

// What D-10 takes: I-only MPEG-2 4:2:2 of 720x608 at 25 or 720x512 at 29.97 frames a second, at
// 30, 40 or 50 Mb/s; the empty string when the stream is such.
std::string ImxRefusal(const PictureInfo& i, mxf::Rational edit_rate) {
  const std::string size = Num(i.width) + "x" + Num(i.height);
  const bool pal = i.width == 720 && i.height == 608, ntsc = i.width == 720 && i.height == 512;
  if (!pal && !ntsc) return "Sony XDCAM IMX takes 720x608 or 720x512 pictures, not " + size;
  const mxf::Rational want = pal ? mxf::Rational{25, 1} : mxf::Rational{30000, 1001};
  if (!SameRate(i.frame_rate, want) || !SameRate(edit_rate, want))
    return "Sony XDCAM IMX takes " + size + " pictures at " + RateText(want) + " frames a second, not " +
           RateText(SameRate(i.frame_rate, want) ? edit_rate : i.frame_rate);
  if (i.chroma != 2)
    return "Sony XDCAM IMX takes 4:2:2 pictures, not " + std::string(i.chroma == 1 ? "4:2:0" : "4:4:4");
  if (std::find(std::begin(kImxRates), std::end(kImxRates), i.bit_rate) == std::end(kImxRates))
    return "Sony XDCAM IMX takes 30, 40 or 50 Mb/s, not a stream of " + Num(i.bit_rate) + " bit/s";
  if (i.long_gop) return "Sony XDCAM IMX takes intra pictures only, not a long-GOP stream";
  return "";
}

// XDCAM HD: the HD frame sizes at their rates.
std::string XdcamHdRefusal(const PictureInfo& i, mxf::Rational edit_rate) {
  const std::string size = Num(i.width) + "x" + Num(i.height);
  const bool hd1080 = (i.width == 1920 || i.width == 1440) && i.height == 1080;
  const bool hd720 = i.width == 1280 && i.height == 720;
  if (!hd1080 && !hd720) return "Sony XDCAM HD takes 1920x1080, 1440x1080 or 1280x720 pictures, not " + size;
  static const mxf::Rational k1080[] = {{24000, 1001}, {25, 1}, {30000, 1001}};
  static const mxf::Rational k720[] = {{24000, 1001}, {25, 1}, {30000, 1001}, {50, 1}, {60000, 1001}};
  bool ok = false;
  for (const mxf::Rational& r : hd720 ? std::vector<mxf::Rational>(std::begin(k720), std::end(k720))
                                      : std::vector<mxf::Rational>(std::begin(k1080), std::end(k1080)))
    ok = ok || (SameRate(i.frame_rate, r) && SameRate(edit_rate, r));
  if (!ok)
    return "Sony XDCAM HD takes " + size + " pictures at " +
           std::string(hd720 ? "23.976, 25, 29.970, 50 or 59.940" : "23.976, 25 or 29.970") +
           " frames a second, not " + RateText(SameRate(i.frame_rate, edit_rate) ? i.frame_rate : edit_rate);
  if (i.chroma != 1 && i.chroma != 2) return "Sony XDCAM HD takes 4:2:0 or 4:2:2 pictures";
  return "";
}

mxf::UL Label(uint8_t version, std::initializer_list<uint8_t> tail) {
  mxf::UL ul{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, version};
  size_t i = 8;
  for (uint8_t b : tail) ul[i++] = b;
  return ul;
}

mxf::UL SetKey(uint8_t type) {
  mxf::UL k = mxf::kLocalSetKey;
  k[14] = type;
  return k;
}

mxf::UL ElementKey(uint32_t number) {
  mxf::UL k = mxf::kEssenceElementKey;
  mxf::WriteU32(k.data() + 12, number);
  return k;
}

const mxf::UL kSystemItemKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                0x0D, 0x01, 0x03, 0x01, 0x04, 0x01, 0x01, 0x00};
const mxf::UL kTimecodeDataDef = Label(0x01, {0x01, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00});

// Labels of the local tags the sets use (the primer pack maps each tag to its label).
const mxf::Primer& StaticPrimer() {
  static const mxf::Primer primer = [] {
    auto ul = [](uint8_t version, std::initializer_list<uint8_t> tail) {
      mxf::UL u{0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, version};
      size_t i = 8;
      for (uint8_t b : tail) u[i++] = b;
      return u;
    };
    mxf::Primer p;
    p[0x3C0A] = ul(0x01, {0x01, 0x01, 0x15, 0x02});
    p[0x3B02] = ul(0x02, {0x07, 0x02, 0x01, 0x10, 0x02, 0x04});
    p[0x3B05] = ul(0x02, {0x03, 0x01, 0x02, 0x01, 0x05});
    p[0x3B06] = ul(0x02, {0x06, 0x01, 0x01, 0x04, 0x06, 0x04});
    p[0x3B03] = ul(0x02, {0x06, 0x01, 0x01, 0x04, 0x02, 0x01});
    p[0x3B09] = ul(0x05, {0x01, 0x02, 0x02, 0x03});
    p[0x3B0A] = ul(0x05, {0x01, 0x02, 0x02, 0x10, 0x02, 0x01});
    p[0x3B0B] = ul(0x05, {0x01, 0x02, 0x02, 0x10, 0x02, 0x02});
    p[0x3C09] = ul(0x02, {0x05, 0x20, 0x07, 0x01, 0x01});
    p[0x3C01] = ul(0x02, {0x05, 0x20, 0x07, 0x01, 0x02, 0x01});
    p[0x3C02] = ul(0x02, {0x05, 0x20, 0x07, 0x01, 0x03, 0x01});
    p[0x3C04] = ul(0x02, {0x05, 0x20, 0x07, 0x01, 0x05, 0x01});
    p[0x3C05] = ul(0x02, {0x05, 0x20, 0x07, 0x01, 0x07});
    p[0x3C06] = ul(0x02, {0x07, 0x02, 0x01, 0x10, 0x02, 0x03});
    p[0x1901] = ul(0x02, {0x06, 0x01, 0x01, 0x04, 0x05, 0x01});
    p[0x1902] = ul(0x02, {0x06, 0x01, 0x01, 0x04, 0x05, 0x02});
    p[0x2701] = ul(0x02, {0x06, 0x01, 0x01, 0x06, 0x01});
    p[0x3F06] = ul(0x04, {0x01, 0x03, 0x04, 0x05});
    p[0x3F07] = ul(0x04, {0x01, 0x03, 0x04, 0x04});
    p[0x4401] = ul(0x01, {0x01, 0x01, 0x15, 0x10});
    p[0x4402] = ul(0x01, {0x01, 0x03, 0x03, 0x02, 0x01});
    p[0x4403] = ul(0x02, {0x06, 0x01, 0x01, 0x04, 0x06, 0x05});
    p[0x4404] = ul(0x02, {0x07, 0x02, 0x01, 0x10, 0x02, 0x05});
    p[0x4405] = ul(0x02, {0x07, 0x02, 0x01, 0x10, 0x01, 0x03});
    p[0x4701] = ul(0x02, {0x06, 0x01, 0x01, 0x04, 0x02, 0x03});
    p[0x4801] = ul(0x02, {0x01, 0x07, 0x01, 0x01});
    p[0x4804] = ul(0x02, {0x01, 0x04, 0x01, 0x03});
    p[0x4B01] = ul(0x02, {0x05, 0x30, 0x04, 0x05});
    p[0x4B02] = ul(0x02, {0x07, 0x02, 0x01, 0x03, 0x01, 0x03});
    p[0x4803] = ul(0x02, {0x06, 0x01, 0x01, 0x04, 0x02, 0x04});
    p[0x0201] = ul(0x02, {0x04, 0x07, 0x01});
    p[0x0202] = ul(0x02, {0x07, 0x02, 0x02, 0x01, 0x01, 0x03});
    p[0x1001] = ul(0x02, {0x06, 0x01, 0x01, 0x04, 0x06, 0x09});
    p[0x1201] = ul(0x02, {0x07, 0x02, 0x01, 0x03, 0x01, 0x04});
    p[0x1101] = ul(0x02, {0x06, 0x01, 0x01, 0x03, 0x01});
    p[0x1102] = ul(0x02, {0x06, 0x01, 0x01, 0x03, 0x02});
    p[0x1501] = ul(0x02, {0x07, 0x02, 0x01, 0x03, 0x01, 0x05});
    p[0x1502] = ul(0x02, {0x04, 0x04, 0x01, 0x01, 0x02, 0x06});
    p[0x1503] = ul(0x01, {0x04, 0x04, 0x01, 0x01, 0x05});
    p[0x3001] = ul(0x01, {0x04, 0x06, 0x01, 0x01});
    p[0x3002] = ul(0x02, {0x04, 0x06, 0x01, 0x02});
    p[0x3004] = ul(0x02, {0x06, 0x01, 0x01, 0x04, 0x01, 0x02});
    p[0x3006] = ul(0x05, {0x06, 0x01, 0x01, 0x03, 0x05});
    p[0x3F01] = ul(0x04, {0x06, 0x01, 0x01, 0x04, 0x06, 0x0B});
    p[0x320C] = ul(0x01, {0x04, 0x01, 0x03, 0x01, 0x04});
    p[0x3203] = ul(0x01, {0x04, 0x01, 0x05, 0x02, 0x02});
    p[0x3202] = ul(0x01, {0x04, 0x01, 0x05, 0x02, 0x01});
    p[0x320E] = ul(0x01, {0x04, 0x01, 0x01, 0x01, 0x01});
    p[0x320D] = ul(0x02, {0x04, 0x01, 0x03, 0x02, 0x05});
    p[0x3201] = ul(0x02, {0x04, 0x01, 0x06, 0x01});
    p[0x3301] = ul(0x02, {0x04, 0x01, 0x05, 0x03, 0x0A});
    p[0x3302] = ul(0x01, {0x04, 0x01, 0x05, 0x01, 0x05});
    p[0x3308] = ul(0x01, {0x04, 0x01, 0x05, 0x01, 0x10});
    p[0x3D03] = ul(0x05, {0x04, 0x02, 0x03, 0x01, 0x01, 0x01});
    p[0x3D07] = ul(0x05, {0x04, 0x02, 0x01, 0x01, 0x04});
    p[0x3D01] = ul(0x04, {0x04, 0x02, 0x03, 0x03, 0x04});
    p[0x3D02] = ul(0x04, {0x04, 0x02, 0x03, 0x01, 0x04});
    p[0x3D0A] = ul(0x05, {0x04, 0x02, 0x03, 0x02, 0x01});
    p[0x3D09] = ul(0x05, {0x04, 0x02, 0x03, 0x03, 0x05});
    return p;
  }();
  return primer;
}

// UTF-16 big-endian with its terminating zero, as MXF strings are stored.
std::vector<uint8_t> Utf16Be(const std::u16string& s) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c >> 8));
    out.push_back(static_cast<uint8_t>(c));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

uint16_t RoundedBase(mxf::Rational r) {
  if (r.num <= 0 || r.den <= 0) return 25;
  return static_cast<uint16_t>((r.num + r.den / 2) / r.den);
}

mxf::Rational RateOfCode(uint32_t code) {
  switch (code) {
    case 1:
      return {24000, 1001};
    case 2:
      return {24, 1};
    case 3:
      return {25, 1};
    case 4:
      return {30000, 1001};
    case 5:
      return {30, 1};
    case 6:
      return {50, 1};
    case 7:
      return {60000, 1001};
    case 8:
      return {60, 1};
    case 9:
      return {48, 1};
    default:
      return {0, 0};
  }
}

// Sets with instance ids made in the same order at every build, so the header written at the end
// has the ids of the one written at the start.
class SetIds {
 public:
  SetIds(const uint8_t base[8], uint32_t file) {
    std::memcpy(prefix_, base, 8);
    mxf::WriteU32(prefix_ + 8, file);
  }
  mxf::UUID Next() {
    mxf::UUID u{};
    std::memcpy(u.data(), prefix_, 12);
    mxf::WriteU32(u.data() + 12, ++n_);
    return u;
  }

 private:
  uint8_t prefix_[12];
  uint32_t n_ = 0;
};

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& v) {
  out.insert(out.end(), v.begin(), v.end());
}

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
// Layout

int32_t Engine::Plan() {
  const uint32_t profile = settings_.profile;
  uint32_t pattern = settings_.pattern;
  std::vector<size_t> pictures, sounds;
  for (const auto& in : inputs_) {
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
    if (inputs_[s]->sound.aes3 != d10_)
      return Fail(
          "input " + Num(static_cast<int64_t>(s)) +
          (d10_ ? ": Sony XDCAM IMX takes sound as AES3 elements" : ": AES3 elements need profile 28"));
  }
  const bool single_file = profile == MXF_PROFILE_XDCAM_IMX || profile == MXF_PROFILE_XDCAM_HD ||
                           profile == MXF_PROFILE_XDCAM_DV ||
                           (profile == MXF_PROFILE_DEFAULT && pattern != MXF_OP_ATOM);
  if (single_file && pattern == MXF_OP_ATOM) pattern = MXF_OP_1A;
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
    const std::string why =
        profile == MXF_PROFILE_XDCAM_IMX ? ImxRefusal(info, edit_rate_) : XdcamHdRefusal(info, edit_rate_);
    if (!why.empty()) return Fail("input " + Num(static_cast<int64_t>(pictures[0])) + ": " + why);
  }

  // Tracks per input, in input order; containers and files per pattern.
  auto add_track = [&](size_t input, int channel, size_t container) {
    Track t;
    t.input = input;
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
    files_[file].containers.push_back(containers_.size() - 1);
    return containers_.size() - 1;
  };
  const bool mono_tracks = profile == MXF_PROFILE_XDCAM_HD;
  if (single_file) {
    if (files_.size() != 1)
      return Fail("profile " + Num(profile) + " writes one file, " +
                  Num(static_cast<int64_t>(files_.size())) + " outputs were given");
    if (pattern == MXF_OP_1B) {
      for (const auto& in : inputs_) {
        if (in->kind == Input::Kind::kUndeclared) continue;
        add_track(in->index, -1, add_container(0));
      }
    } else {
      const size_t c = add_container(0);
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
    size_t needed = 0;
    for (size_t i : order)
      needed += inputs_[i]->kind == Input::Kind::kSound && per_channel ? inputs_[i]->channels : 1;
    if (needed != files_.size())
      return Fail("OpAtom writes " + Num(static_cast<int64_t>(needed)) + " files for these inputs, " +
                  Num(static_cast<int64_t>(files_.size())) + " outputs were given");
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
  settings_.pattern = pattern;

  // Identities, keys and labels.
  uint32_t sid = 1;
  for (Container& c : containers_) {
    c.body_sid = sid++;
    c.clip = pattern == MXF_OP_ATOM;
    c.system_item = d10_;
    c.package_uid = material_uid_;
    c.package_uid[15] = 0x01;
    mxf::WriteU32(c.package_uid.data() + 28, mxf::ReadU32(material_uid_.data() + 28) + c.body_sid);
  }
  for (Container& c : containers_) c.index_sid = sid++;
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
          count = 1;
          t.container_label = tracks_[c.tracks.front()].container_label;
        } else {
          item = mxf::kItemGcSound;
          const bool aes3 = profile == MXF_PROFILE_XDCAM_HD && !(settings_.flags & MXF_FLAG_XDCAM_1_1);
          type = aes3 ? (c.clip ? 0x04 : 0x03) : (c.clip ? 0x02 : 0x01);
          t.container_label = mxf::ContainerLabel(mxf::kMapAudio, type, 0x00);
        }
      }
      t.number = static_cast<uint32_t>(item) << 24 | static_cast<uint32_t>(count) << 16 |
                 static_cast<uint32_t>(type) << 8 | number;
      t.key = ElementKey(t.number);
    }
  }
  planned_ = true;
  return 0;
}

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
