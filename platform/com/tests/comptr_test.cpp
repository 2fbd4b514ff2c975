// ComPtr: every way in and out of the pointer moves the count by exactly what it says, so an
// object is deleted once, at the last release (ASan reports a double release, LSan a leak).
#include "com/com.h"
#include "com/refcount.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

DEFINE_GUID(IID_ICounted, 0x3B9E6F20, 0x51C4, 0x4D0A, 0x8E, 0x11, 0x6F, 0x2A, 0x90, 0x4C, 0x77, 0x01);
DEFINE_GUID(IID_IDerived, 0x3B9E6F20, 0x51C4, 0x4D0A, 0x8E, 0x11, 0x6F, 0x2A, 0x90, 0x4C, 0x77, 0x02);
DEFINE_GUID(IID_IAbsent, 0x3B9E6F20, 0x51C4, 0x4D0A, 0x8E, 0x11, 0x6F, 0x2A, 0x90, 0x4C, 0x77, 0x03);

struct ICounted : public IUnknown {
  virtual ULONG STDMETHODCALLTYPE Count() = 0;
};
struct IDerived : public ICounted {};

int g_live = 0;

// Starts with one reference, owned by the test; Count() reports the references held.
class Counted final : public com::RefCounted<IDerived, IID_ICounted, IID_IDerived> {
 public:
  Counted() : RefCounted(1) { ++g_live; }
  ULONG STDMETHODCALLTYPE Count() override {
    AddRef();
    return Release();
  }

 private:
  ~Counted() override { --g_live; }
};

class ComPtrTest : public ::testing::Test {
 protected:
  void SetUp() override { g_live = 0; }
  void TearDown() override { EXPECT_EQ(g_live, 0) << "an object leaked or was deleted twice"; }
};

TEST_F(ComPtrTest, ConstructionAddsAReferenceAndAttachAdoptsOne) {
  auto* raw = new Counted;
  {
    ComPtr<ICounted> held(raw);
    EXPECT_EQ(raw->Count(), 2u);
    ComPtr<ICounted> adopted = ComPtr<ICounted>::Attach(raw);  // takes over the test's reference
    EXPECT_EQ(raw->Count(), 2u);
  }
  EXPECT_EQ(g_live, 0);
}

TEST_F(ComPtrTest, CopyAddsMoveTransfers) {
  ComPtr<ICounted> a = ComPtr<ICounted>::Attach(new Counted);
  ICounted* raw = a.get();
  ComPtr<ICounted> b = a;
  EXPECT_EQ(raw->Count(), 2u);
  ComPtr<ICounted> c = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(raw->Count(), 2u);
  c = std::move(b);  // releases c's old reference, takes b's
  EXPECT_FALSE(b);
  EXPECT_EQ(raw->Count(), 1u);
  ComPtr<IUnknown> base = std::move(c);  // converting move: no count change
  EXPECT_EQ(raw->Count(), 1u);
  std::vector<ComPtr<IUnknown>> many(5, base);
  EXPECT_EQ(raw->Count(), 6u);
  many.clear();
  EXPECT_EQ(raw->Count(), 1u);
}

TEST_F(ComPtrTest, AssignmentToItselfOrWhatItHoldsKeepsTheObject) {
  ComPtr<ICounted> a = ComPtr<ICounted>::Attach(new Counted);
  ICounted* raw = a.get();
  a = a;
  a = raw;
  ComPtr<ICounted>& alias = a;
  a = std::move(alias);
  ASSERT_TRUE(a);
  EXPECT_EQ(raw->Count(), 1u);
  a = nullptr;
  EXPECT_EQ(g_live, 0);
}

TEST_F(ComPtrTest, PutReleasesTheOldValueBeforeTheCallFillsIt) {
  ComPtr<ICounted> out = ComPtr<ICounted>::Attach(new Counted);
  auto fill = [](ICounted** pp) {
    EXPECT_EQ(*pp, nullptr);
    *pp = new Counted;
    return S_OK;
  };
  EXPECT_EQ(fill(out.put()), S_OK);
  EXPECT_EQ(g_live, 1);  // the first object went when the slot was handed out
  EXPECT_EQ(out->Count(), 1u);
}

TEST_F(ComPtrTest, DetachHandsOnTheReferenceAndAttachReplaces) {
  ComPtr<ICounted> a = ComPtr<ICounted>::Attach(new Counted);
  ICounted* raw = a.detach();
  EXPECT_FALSE(a);
  EXPECT_EQ(raw->Count(), 1u);
  ComPtr<ICounted> b = ComPtr<ICounted>::Attach(new Counted);
  b.attach(raw);  // releases the second object
  EXPECT_EQ(g_live, 1);
  ICounted* copy = nullptr;
  EXPECT_EQ(b.copy_to(&copy), S_OK);
  EXPECT_EQ(copy, raw);
  EXPECT_EQ(raw->Count(), 2u);
  copy->Release();
  EXPECT_EQ(b.copy_to(nullptr), E_POINTER);
}

TEST_F(ComPtrTest, QueryAnswersOrLeavesEmpty) {
  ComPtr<IUnknown> unk = ComPtr<IUnknown>::Attach(new Counted);
  struct Case {
    const GUID* iid;
    HRESULT hr;
  };
  for (const Case& c :
       {Case{&IID_ICounted, S_OK}, Case{&IID_IDerived, S_OK}, Case{&IID_IAbsent, E_NOINTERFACE}}) {
    ComPtr<ICounted> got = ComPtr<ICounted>::Attach(new Counted);  // As empties it first
    EXPECT_EQ(unk.As(*c.iid, &got), c.hr);
    EXPECT_EQ(static_cast<bool>(got), c.hr == S_OK);
    ComPtr<ICounted> q = com::Query<ICounted>(unk.get(), *c.iid);
    EXPECT_EQ(static_cast<bool>(q), c.hr == S_OK);
    if (q) {
      EXPECT_EQ(q->Count(), 3u);  // unk, got and q
    }
  }
  EXPECT_EQ(g_live, 1);
  ComPtr<IUnknown> none;
  ComPtr<ICounted> got;
  EXPECT_EQ(none.As(IID_ICounted, &got), E_POINTER);
  EXPECT_FALSE(com::Query<ICounted>(nullptr, IID_ICounted));
}

TEST_F(ComPtrTest, ComparesByIdentityOfThePointer) {
  ComPtr<ICounted> a = ComPtr<ICounted>::Attach(new Counted);
  ComPtr<ICounted> b = a;
  ComPtr<ICounted> c;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(c == nullptr);
  EXPECT_TRUE(nullptr == c);
  EXPECT_FALSE(a == nullptr);
}

}  // namespace
