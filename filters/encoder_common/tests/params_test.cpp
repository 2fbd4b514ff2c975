// The encoder filters' parameter tables: GUID texts, defaults, ranges, and a committed batch that
// lands in the working copy of the record through the bound fields.
#include <gtest/gtest.h>

#include <ModuleConfig.h>

#include <vector>

#include "encoder_params.h"

namespace {

// kMode in numbers, which its text must give (guid-check: same id).
DEFINE_GUID(kIdA, 0x0D6239BD, 0xE7DC, 0x4DDB, 0xAB, 0x8D, 0xC2, 0x1E, 0x8A, 0xFD, 0xA7, 0x1C);
constexpr GUID kMode = encparams::GuidFromText("0d6239bd-e7dc-4ddb-ab8d-c21e8afda71c");
constexpr GUID kRate = encparams::GuidFromText("3F3F4E8F-07BA-4A0D-86B7-FA79907B373E");
constexpr GUID kSize = encparams::GuidFromText("54DA179A-8416-43E2-A6E8-FB91046A7007");
constexpr GUID kFlag = encparams::GuidFromText("A794A2C0-D826-462F-A5FE-444637017271");
constexpr GUID kCount = encparams::GuidFromText("79686095-968E-4CE8-9247-6633F6F8DA3C");
constexpr GUID kUnbound = encparams::GuidFromText("11111111-2222-3333-4444-555555555555");

struct Record {
  int mode;
  double rate;
  ULONG size;
  int flag;
  int count;  // a measurement: never written by a batch
};

// Shared by all CTestConfig instances; the first one fills it, and its offsets hold for the
// others.
encparams::FieldTable g_fields;

// A small configuration with each kind of bound field and one unbound measurement. The constructor
// declares the parameters, and ApplyParams receives a committed batch and carries it into the
// record.
class CTestConfig : public ModuleConfig::CModuleConfigImpl<Record> {
 public:
  CTestConfig() : CModuleConfigImpl(&kIdA, 1, &rec) {
    // The record's own initializer has already run when this body starts, so it cannot wipe out
    // the defaults set while the parameters are built.
    encparams::Builder b(this, &rec, &g_fields);
    b.Range(kMode, u"Mode", 2, &rec.mode, true, 0, 3, {{0, u"Off"}, {3, u"Full"}});
    b.Real(kRate, u"Rate", 25.0, &rec.rate, true, false, 1.0, 60.0);
    b.Unsigned(kSize, u"Size", 4096, &rec.size, false);
    b.Switch(kFlag, u"Flag", 1, &rec.flag, true);
    b.Plain(kCount, u"Count", 7, &rec.count);
  }
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // Constant counts, because the tests keep these objects on the stack and a Release must not
  // delete them.
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  HRESULT CheckSettingsVersion() override { return S_OK; }
  // Writes into a copy and assigns it to the record only after the rule has passed, so a refused
  // batch leaves the record alone. The noted offsets fit the copy because it has the same layout.
  HRESULT ApplyParams(LONG count, const GUID* ids, VARIANT*) override {
    Record work = rec;
    for (LONG i = 0; i < count; ++i) {
      ModuleConfig::CBaseParam* p = FindParam(&ids[i]);
      VARIANT v;
      VariantInit(&v);
      // A parameter that is unknown or cannot be read is skipped, and the rest of the batch goes
      // on.
      if (!p || FAILED(p->GetValue(&v, FALSE))) continue;
      // Ids are listed before the rule is checked, so after a refused batch the list also names
      // values that were not kept.
      if (g_fields.Store(&work, ids[i], &v)) changed.push_back(ids[i]);
      VariantClear(&v);
    }
    if (work.mode == 3 && work.flag == 0) return E_FAIL;  // a rule across fields
    rec = work;
    return S_OK;
  }

  Record rec{};
  std::vector<GUID> changed;
};

VARIANT I4(LONG n) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}

TEST(EncoderParams, GuidTextInEitherCase) {
  EXPECT_EQ(kMode, kIdA);
  EXPECT_EQ(kRate.Data1, 0x3F3F4E8Fu);
  EXPECT_EQ(kRate.Data2, 0x07BA);
  // The last two text groups run on through the eight bytes of Data4: 86B7 fills the first two,
  // and the final 3E lands in the last.
  EXPECT_EQ(kRate.Data4[0], 0x86);
  EXPECT_EQ(kRate.Data4[7], 0x3E);
}

TEST(EncoderParams, DefaultsAndBoundFields) {
  CTestConfig c;
  EXPECT_EQ(c.rec.mode, 2);
  EXPECT_EQ(c.rec.rate, 25.0);
  EXPECT_EQ(c.rec.size, 4096u);
  EXPECT_EQ(c.rec.flag, 1);
  EXPECT_EQ(c.rec.count, 7);
  encparams::FieldKind kind{};
  EXPECT_EQ(g_fields.Find(kRate, &kind), static_cast<ptrdiff_t>(offsetof(Record, rate)));
  EXPECT_EQ(kind, encparams::FieldKind::Double);
  EXPECT_EQ(g_fields.Find(kSize, &kind), static_cast<ptrdiff_t>(offsetof(Record, size)));
  EXPECT_EQ(kind, encparams::FieldKind::Unsigned);
  // The count has its default of 7 but was declared with Plain, so the table does not know it.
  EXPECT_EQ(g_fields.Find(kCount, nullptr), -1);
  // A second instance finds the same table.
  CTestConfig again;
  EXPECT_EQ(g_fields.Find(kMode, nullptr), static_cast<ptrdiff_t>(offsetof(Record, mode)));
}

TEST(EncoderParams, BatchLandsInTheRecordOrNotAtAll) {
  CTestConfig c;
  // The mode's range is 0 to 3, so 4 is refused by SetValue before there is any commit.
  VARIANT v = I4(4);
  EXPECT_TRUE(FAILED(c.SetValue(&kMode, &v))) << "above the range";
  v = I4(0);
  ASSERT_EQ(c.SetValue(&kMode, &v), S_OK);
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_R8;
  r.dblVal = 30.0;
  ASSERT_EQ(c.SetValue(&kRate, &r), S_OK);
  v = I4(1);  // the flag's own value: no change
  ASSERT_EQ(c.SetValue(&kFlag, &v), S_OK);
  ASSERT_EQ(c.CommitChanges(nullptr), S_OK);
  EXPECT_EQ(c.rec.mode, 0);
  EXPECT_EQ(c.rec.rate, 30.0);
  EXPECT_EQ(c.rec.flag, 1);
  // The flag was set too, but Store found 1 already there and returned false, so only two ids are
  // listed.
  EXPECT_EQ(c.changed, (std::vector<GUID>{kMode, kRate}));

  // A batch the rule refuses leaves every field as it was.
  v = I4(3);
  ASSERT_EQ(c.SetValue(&kMode, &v), S_OK);
  v = I4(0);
  ASSERT_EQ(c.SetValue(&kFlag, &v), S_OK);
  EXPECT_TRUE(FAILED(c.CommitChanges(nullptr)));
  EXPECT_EQ(c.rec.mode, 0);
  EXPECT_EQ(c.rec.flag, 1);

  VARIANT u = I4(5);
  // The id was never noted, so Store returns false before it touches the record.
  EXPECT_FALSE(g_fields.Store(&c.rec, kUnbound, &u));
}

}  // namespace
