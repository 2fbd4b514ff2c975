// Two MPEG-4 and two AVC encoders in one process at once, on different settings and processor
// levels: every stream equals the one the same encoder writes alone. The second encoder of each
// engine starts (and chooses its kernels) while the first is half-way through its pictures, so
// a start that changed the kernels of running encoders would change their streams: the MPEG-4
// levels code with different inverse transforms. Built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "h264_api.h"
#include "h264_session.h"
#include "mpeg4_encoder.h"
#include "stream_recorder.h"
#include "win32/profile.h"

using mp4v_test::make_picture;
using mp4v_test::stream_recorder;

namespace {

int quiet(const char*, ...) { return 0; }
int quiet_dbg(void*, int, const char*, ...) { return 0; }
void* lookup(const char* name) {
  if (!std::strcmp(name, "dbg_printf")) return reinterpret_cast<void*>(quiet_dbg);
  if (std::strstr(name, "printf")) return reinterpret_cast<void*>(quiet);
  return nullptr;
}

uint32_t fourcc(const char* s) {
  uint32_t v;
  std::memcpy(&v, s, 4);
  return v;
}

// I420 to YUY2 of the same picture (chroma repeated on both rows of a pair).
std::vector<uint8_t> to_yuy2(const std::vector<uint8_t>& p, int w, int h) {
  std::vector<uint8_t> o(size_t(w) * 2 * h);
  const uint8_t* u = p.data() + size_t(w) * h;
  const uint8_t* v = u + size_t(w / 2) * (h / 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w / 2; ++x) {
      uint8_t* g = &o[(size_t(y) * w + 2 * x) * 2];
      g[0] = p[size_t(y) * w + 2 * x];
      g[1] = u[size_t(y / 2) * (w / 2) + x];
      g[2] = p[size_t(y) * w + 2 * x + 1];
      g[3] = v[size_t(y / 2) * (w / 2) + x];
    }
  return o;
}

// One encoder of either engine: start (which chooses its kernels), pictures, end.
class encoder {
 public:
  virtual ~encoder() = default;
  virtual void start() = 0;
  virtual void put(int t) = 0;
  virtual void finish() = 0;
  virtual int frames() const = 0;
  std::vector<uint8_t> bytes() const { return out.bytes; }
  std::string name;
  stream_recorder out;
};

class m4_encoder : public encoder {
 public:
  m4_encoder(std::string n, m4_settings s, const char* cpu, int count) : s_(s), cpu_(cpu), count_(count) {
    name = std::move(n);
  }
  // The engine reads its processor level from the CPUFeatures profile value at start.
  void start() override {
    WriteProfileStringA("mpeg4_encoder", "CPUFeatures", cpu_);
    enc_ = m4OutVideoNew(lookup, &s_);
    ASSERT_NE(enc_, nullptr) << name;
    ASSERT_EQ(m4OutVideoInit(enc_, &out.bs, 0, nullptr), 0) << name;
    WriteProfileStringA("mpeg4_encoder", "CPUFeatures", nullptr);
  }
  void put(int t) override {
    const auto pic = make_picture(s_.width, s_.height, t);
    m4_frame_times times{};
    times.start = int64_t(t * 10000000.0 / s_.frame_rate);
    times.stop = int64_t((t + 1) * 10000000.0 / s_.frame_rate);
    void* opts[1] = {&times};
    ASSERT_EQ(
        m4OutVideoPutFrame(enc_, pic.data(), s_.width, s_.width, s_.height, fourcc("I420"), 0x10000000, opts),
        0)
        << name << " picture " << t;
  }
  void finish() override {
    EXPECT_EQ(m4OutVideoDone(enc_, 0), 0) << name;
    m4OutVideoFree(enc_);
    enc_ = nullptr;
  }
  int frames() const override { return count_; }

 private:
  m4_settings s_;
  const char* cpu_;
  int count_;
  m4_instance* enc_ = nullptr;
};

class avc_encoder : public encoder {
 public:
  avc_encoder(std::string n, h264_settings s, bool yuy2, int count) : s_(s), yuy2_(yuy2), count_(count) {
    name = std::move(n);
  }
  void start() override {
    enc_ = h264OutVideoNew(lookup, &s_);
    ASSERT_NE(enc_, nullptr) << name;
    ASSERT_EQ(h264OutVideoInit(enc_, &out.bs, 0, nullptr), 0) << name;
  }
  void put(int t) override {
    const int w = s_.def_horizontal_size, h = s_.def_vertical_size;
    auto pic = make_picture(w, h, t);
    if (yuy2_) {
      pic = to_yuy2(pic, w, h);
      ASSERT_EQ(h264OutVideoPutFrame(enc_, pic.data(), 2 * w, w, h, fourcc("YUY2"), 0, nullptr), 0) << name;
    } else {
      ASSERT_EQ(h264OutVideoPutFrame(enc_, pic.data(), w, w, h, fourcc("I420"), 0, nullptr), 0) << name;
    }
  }
  void finish() override {
    EXPECT_EQ(h264OutVideoFlush(enc_, 0), 0) << name;
    EXPECT_EQ(h264OutVideoDone(enc_, 0), 0) << name;
    h264OutVideoFree(enc_);
    enc_ = nullptr;
  }
  int frames() const override { return count_; }

 private:
  h264_settings s_;
  bool yuy2_;
  int count_;
  void* enc_ = nullptr;
};

m4_settings m4_base(int type, int w, int h) {
  m4_settings s;
  m4OutVideoDefaults(&s, type, 1);
  s.width = w;
  s.height = h;
  s.rc_mode = 3;
  return s;
}

h264_settings avc_base(int w, int h) {
  h264_settings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 0, 1);
  s.def_horizontal_size = w;
  s.def_vertical_size = h;
  return s;
}

// The four encoders: the MPEG-4 ones at the MMX-extensions level (AP-922 inverse transform,
// set A) and with every member portable (Chen-Wang), the AVC ones at CPU levels 0 and 1.
m4_settings first_m4_settings() {
  m4_settings a = m4_base(0, 176, 144);
  a.max_threads = 2;
  return a;
}

std::vector<std::unique_ptr<encoder>> make_encoders() {
  std::vector<std::unique_ptr<encoder>> v;
  v.push_back(std::make_unique<m4_encoder>("mpeg4 mmxext", first_m4_settings(), "mmx mmxext", 8));
  m4_settings b = m4_base(7, 208, 160);
  b.b_vop_count = 2;
  b.max_threads = 3;
  v.push_back(std::make_unique<m4_encoder>("mpeg4 portable", b, "none", 8));
  h264_settings c = avc_base(192, 128);
  c.num_threads = 2;
  c.slice_arg = 2;
  c.cpu_opt = 0;
  v.push_back(std::make_unique<avc_encoder>("avc level 0", c, false, 6));
  h264_settings d = avc_base(160, 96);
  d.profile_id = 3;
  d.enable_intra_8x8 = 1;
  d.quant_pI = 34;
  d.cpu_opt = 1;
  v.push_back(std::make_unique<avc_encoder>("avc level 1 yuy2", d, true, 6));
  return v;
}

void run_alone(encoder& e) {
  e.start();
  for (int t = 0; t < e.frames(); ++t) e.put(t);
  e.finish();
}

// A one-shot signal between threads.
class latch {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::minutes(5), [&] { return open_; }))
        << "the other encoders did not start within five minutes";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(encoders_concurrency, EveryStreamEqualsTheEncoderRunAlone) {
  auto alone = make_encoders();
  for (auto& e : alone) {
    run_alone(*e);
    ASSERT_FALSE(e->bytes().empty()) << e->name;
  }
  // The first MPEG-4 encoder writes another stream with the second one's kernels, so a start
  // that changed the kernels under it would show.
  m4_encoder other_level("mpeg4 mmxext settings, portable kernels", first_m4_settings(), "none", 8);
  run_alone(other_level);
  ASSERT_NE(other_level.bytes(), alone[0]->bytes());

  auto together = make_encoders();
  encoder& first_m4 = *together[0];
  encoder& second_m4 = *together[1];
  encoder& first_avc = *together[2];
  encoder& second_avc = *together[3];
  latch halfway_m4, halfway_avc, others_started;
  // The first encoder of each engine codes half of its pictures, waits until the second ones have
  // started (at other levels), then codes the rest while they run.
  auto first_half_then_rest = [&](encoder& e, latch& halfway) {
    e.start();
    const int half = e.frames() / 2;
    for (int t = 0; t < half; ++t) e.put(t);
    halfway.open();
    others_started.wait();
    for (int t = half; t < e.frames(); ++t) e.put(t);
    e.finish();
  };
  auto rest = [&](encoder& e) {
    for (int t = 0; t < e.frames(); ++t) e.put(t);
    e.finish();
  };
  std::vector<std::thread> threads;
  threads.emplace_back(first_half_then_rest, std::ref(first_m4), std::ref(halfway_m4));
  threads.emplace_back(first_half_then_rest, std::ref(first_avc), std::ref(halfway_avc));
  halfway_m4.wait();
  halfway_avc.wait();
  second_m4.start();
  second_avc.start();
  others_started.open();
  threads.emplace_back(rest, std::ref(second_m4));
  threads.emplace_back(rest, std::ref(second_avc));
  for (auto& t : threads) t.join();

  for (size_t i = 0; i < alone.size(); ++i)
    EXPECT_TRUE(together[i]->bytes() == alone[i]->bytes())
        << together[i]->name << ": " << together[i]->bytes().size() << " bytes together, "
        << alone[i]->bytes().size() << " alone";
}

}  // namespace
