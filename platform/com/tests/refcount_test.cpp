// The reference-counting helper: which interfaces QueryInterface answers, the count, and deletion at
// the last Release from several threads.
#include "com/com.h"
#include "com/refcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

DEFINE_GUID(IID_ISample, 0x6C0B1E52, 0x3F1A, 0x4E55, 0x9D, 0x21, 0x4A, 0x0E, 0x7B, 0x61, 0x12, 0x01);
DEFINE_GUID(IID_ISampleAlias, 0x6C0B1E52, 0x3F1A, 0x4E55, 0x9D, 0x21, 0x4A, 0x0E, 0x7B, 0x61, 0x12, 0x02);
DEFINE_GUID(IID_IOther, 0x6C0B1E52, 0x3F1A, 0x4E55, 0x9D, 0x21, 0x4A, 0x0E, 0x7B, 0x61, 0x12, 0x03);

struct ISample : public IUnknown {
  virtual int STDMETHODCALLTYPE Value() = 0;
};

// Atomic because the destructor runs on whichever thread drops the last reference.
std::atomic<int> g_destroyed{0};

// Both IIDs lead to the same ISample pointer. The private destructor keeps callers from deleting
// an object directly or putting one on the stack, so its life ends through Release.
class Sample final : public com::RefCounted<ISample, IID_ISample, IID_ISampleAlias> {
 public:
  explicit Sample(ULONG initial) : RefCounted(initial) {}
  int STDMETHODCALLTYPE Value() override { return 7; }

 private:
  ~Sample() override { ++g_destroyed; }
};

TEST(RefCounted, AnswersItsInterfacesOnly) {
  g_destroyed = 0;
  auto* s = new Sample(1);
  struct Case {
    const GUID* iid;
    HRESULT hr;
  };
  for (const Case& c : {Case{&IID_IUnknown, S_OK}, Case{&IID_ISample, S_OK}, Case{&IID_ISampleAlias, S_OK},
                        Case{&IID_IOther, E_NOINTERFACE}}) {
    // The non-null start value shows that a refused query really writes null.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(s->QueryInterface(*c.iid, &p), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(p, static_cast<ISample*>(s));
      EXPECT_EQ(static_cast<ISample*>(p)->Value(), 7);
      // The query added one reference to the initial one, so giving it back leaves 1.
      EXPECT_EQ(s->Release(), 1u);
    } else {
      EXPECT_EQ(p, nullptr);
    }
  }
  EXPECT_EQ(s->QueryInterface(IID_ISample, nullptr), E_POINTER);
  EXPECT_EQ(s->AddRef(), 2u);
  EXPECT_EQ(s->Release(), 1u);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(s->Release(), 0u);
  EXPECT_EQ(g_destroyed, 1);
}

TEST(RefCounted, LastReleaseOnAnyThreadDeletesOnce) {
  g_destroyed = 0;
  // This object starts at zero, and the query below takes its first reference.
  auto* s = new Sample(0);
  ISample* first = nullptr;
  ASSERT_EQ(s->QueryInterface(IID_ISample, reinterpret_cast<void**>(&first)), S_OK);
  constexpr int kThreads = 4, kRounds = 10000;
  // Each thread's reference is taken before any thread starts, which brings the count to 5. Taken
  // inside the threads, it could come too late to keep the object alive.
  for (int i = 0; i < kThreads; ++i) first->AddRef();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([first] {
      for (int r = 0; r < kRounds; ++r) {
        first->AddRef();
        first->Release();
      }
      first->Release();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_destroyed, 0);
  // The threads gave back their four references, so this is the last one.
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(g_destroyed, 1);
}

}  // namespace
