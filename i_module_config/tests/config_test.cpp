// The settings object: lookups, staging, batches through ApplyParams, reset, revert and callbacks.
#include <gtest/gtest.h>

#include "test_filter.h"
#include "test_helpers.h"

using namespace ModuleConfig;
using namespace moduleconfig_test;

namespace {

// Holds one reference to the filter for the length of a test. Objects declared after it are
// destroyed before it, which is why a recorder on the stack is taken off the callback list before
// its test ends.
struct FilterHolder {
  CTestFilter* f;
  FilterHolder() : f(new CTestFilter(&CLSID_TestFilter, 2)) { f->NonDelegatingAddRef(); }
  ~FilterHolder() { f->NonDelegatingRelease(); }
  CTestFilter* operator->() { return f; }
};

// The order matters here and in kWritable, because both lists are compared whole with what the
// filter reports.
const std::vector<GUID> kReadOnly = {PARAM_FramesDone, PARAM_ApplyCalls};
// Ten parameters in the order of the filter's list, where the two read-only ones sit between
// PARAM_Enabled and PARAM_Session.
const std::vector<GUID> kWritable = {PARAM_BitRate, PARAM_Mode,    PARAM_Quality, PARAM_FileName,
                                     PARAM_Flags,   PARAM_MaxSize, PARAM_Offset,  PARAM_Deblock,
                                     PARAM_Enabled, PARAM_Session};

// Goes through the filter's GetValue, which answers the committed value: with 8000 staged over
// 4000 it still returns 4000.
LONG committed_i4(CTestFilter* f, const GUID& id) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(f->GetValue(&id, &v), S_OK);
  LONG x = 0;
  ValueFromVariant<long>(&v, &x);
  return x;
}

// PARAM_Unknown is never added to a filter, so each lookup of it has to fail. The other two belong
// to parameters that single tests add themselves.
DEFINE_GUID(PARAM_Unknown, 0xDEADBEEF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
DEFINE_GUID(PARAM_Odd, 0x0A0B0C0D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
DEFINE_GUID(PARAM_Note, 0x0A0B0C0E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);

}  // namespace

TEST(moduleconfig_config, UnknownIdsAndNullArguments) {
  FilterHolder h;
  VARIANT v = make_i4(1);
  // The code for an unknown identifier depends on the method: E_UNEXPECTED from SetValue,
  // E_INVALIDARG from GetValue.
  EXPECT_EQ(h->SetValue(&PARAM_Unknown, &v), E_UNEXPECTED);
  EXPECT_EQ(h->GetValue(&PARAM_Unknown, &v), E_INVALIDARG);
  EXPECT_EQ(v.vt, VT_EMPTY);  // cleared before the lookup
  // Starts as a non-null value so that the check for nullptr shows the failing call wrote to it.
  IParamConfig* pc = reinterpret_cast<IParamConfig*>(1);
  EXPECT_EQ(h->GetParamConfig(&PARAM_Unknown, &pc), E_INVALIDARG);
  EXPECT_EQ(pc, nullptr);
  pc = reinterpret_cast<IParamConfig*>(1);
  EXPECT_EQ(h->GetParamConfig(nullptr, &pc), E_INVALIDARG);
  EXPECT_EQ(pc, nullptr);
  EXPECT_EQ(h->GetParamConfig(&PARAM_Mode, nullptr), E_POINTER);
  EXPECT_EQ(h->HasParam(&PARAM_Unknown), S_FALSE);
  EXPECT_EQ(h->HasParam(&PARAM_Mode), S_OK);
  EXPECT_EQ(h->HasParam(nullptr), E_POINTER);
  EXPECT_EQ(h->SetValue(nullptr, &v), E_POINTER);
  EXPECT_EQ(h->SetValue(&PARAM_Mode, nullptr), E_POINTER);
  EXPECT_EQ(h->GetValue(&PARAM_Mode, nullptr), E_POINTER);
  CLSID clsid{};
  EXPECT_EQ(h->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestFilter);
}

TEST(moduleconfig_config, StagedValuesTakeEffectAtCommit) {
  FilterHolder h;
  CallbackRecorder cb;
  h->AddCallback(&cb);
  VARIANT rate = make_i4(8000);
  VARIANT mode = make_i4(2);
  // Mode is staged before the bit rate, the reverse of list order, so the batch compared below
  // can't match by accident.
  ASSERT_EQ(h->SetValue(&PARAM_Mode, &mode), S_OK);
  ASSERT_EQ(h->SetValue(&PARAM_BitRate, &rate), S_OK);
  EXPECT_EQ(committed_i4(h.f, PARAM_BitRate), 4000);
  EXPECT_TRUE(h->m_Batches.empty());

  VARIANT reason;
  VariantInit(&reason);
  EXPECT_EQ(h->CommitChanges(&reason), S_OK);
  EXPECT_EQ(committed_i4(h.f, PARAM_BitRate), 8000);
  EXPECT_EQ(h->Record().mode, 2);
  // One batch, in parameter-list order whatever the order of SetValue.
  ASSERT_EQ(h->m_Batches.size(), 1u);
  EXPECT_EQ(h->m_Batches[0], (std::vector<GUID>{PARAM_BitRate, PARAM_Mode}));
  EXPECT_FALSE(h->FindParam(&PARAM_BitRate)->IsChanged());
  // Observers hear about the changes and about every measurement.
  ASSERT_EQ(cb.calls.size(), 1u);
  EXPECT_EQ(cb.calls[0], (std::vector<GUID>{PARAM_BitRate, PARAM_Mode, PARAM_FramesDone, PARAM_ApplyCalls}));
  h->RemoveCallback(&cb);
}

TEST(moduleconfig_config, CommitWithNothingChangedStillNotifies) {
  FilterHolder h;
  CallbackRecorder cb;
  h->AddCallback(&cb);
  EXPECT_EQ(h->CommitChanges(nullptr), S_OK);
  // With nothing staged ApplyParams is not called at all, yet the observer still gets the
  // read-only identifiers.
  EXPECT_TRUE(h->m_Batches.empty());
  ASSERT_EQ(cb.calls.size(), 1u);
  EXPECT_EQ(cb.calls[0], kReadOnly);
  h->RemoveCallback(&cb);
}

TEST(moduleconfig_config, RefusedBatchStaysPendingAndIsOfferedAgain) {
  FilterHolder h;
  CallbackRecorder cb;
  h->AddCallback(&cb);
  // This value passes the parameter's own range check, so SetValue accepts it and the refusal
  // comes only from the filter at the commit.
  VARIANT rate = make_i4(kRefusedBitRate);
  VARIANT quality = make_r8(0.9);
  ASSERT_EQ(h->SetValue(&PARAM_BitRate, &rate), S_OK);
  ASSERT_EQ(h->SetValue(&PARAM_Quality, &quality), S_OK);
  VARIANT reason;
  VariantInit(&reason);
  EXPECT_EQ(h->CommitChanges(&reason), E_INVALIDARG);
  ASSERT_EQ(reason.vt, VT_BSTR);
  EXPECT_EQ(take_bstr(reason.bstrVal), u"Bit rate 6600 is not supported");
  EXPECT_EQ(h->Record().bitRate, 4000);
  // Quality was acceptable by itself but stays at 0.5, since a batch is taken or refused as a
  // whole.
  EXPECT_EQ(h->Record().quality, 0.5);
  EXPECT_TRUE(h->FindParam(&PARAM_BitRate)->IsChanged());
  EXPECT_EQ(cb.calls.size(), 1u);  // notified anyway

  // Fixing the refused value lets the whole batch through.
  rate = make_i4(6000);
  ASSERT_EQ(h->SetValue(&PARAM_BitRate, &rate), S_OK);
  // Emptied again so that the VT_EMPTY check at the end shows that a successful commit gives no
  // reason.
  VariantInit(&reason);
  EXPECT_EQ(h->CommitChanges(&reason), S_OK);
  // The refused batch was recorded too, so the accepted one is the second. Quality is in it
  // without having been set again.
  ASSERT_EQ(h->m_Batches.size(), 2u);
  EXPECT_EQ(h->m_Batches[1], (std::vector<GUID>{PARAM_BitRate, PARAM_Quality}));
  EXPECT_EQ(h->Record().bitRate, 6000);
  EXPECT_EQ(h->Record().quality, 0.9);
  EXPECT_EQ(reason.vt, VT_EMPTY);
  h->RemoveCallback(&cb);
}

TEST(moduleconfig_config, ResetToDefaultsAppliesOneBatchSilently) {
  FilterHolder h;
  // A parameter whose default lies outside its own range is left as it was.
  INT odd = 0;
  // The default of 50 is outside the range of 0 to 10 set on the next line.
  auto* p = new CParamImpl<int>(h.f, &PARAM_Odd, false, 50, &odd, u"[Test] Odd", TRUE);
  p->SetRange(new CParamRange<int>(0, 10, 1));
  h->AddParam(p);
  VARIANT three = make_i4(3);
  // TRUE commits at once and so records a batch, which is cleared before the part under test.
  ASSERT_EQ(p->SetValue(&three, TRUE), S_OK);
  h->m_Batches.clear();

  VARIANT rate = make_i4(7000);
  ASSERT_EQ(h->SetValue(&PARAM_BitRate, &rate), S_OK);
  ASSERT_EQ(h->CommitChanges(nullptr), S_OK);
  h->m_Batches.clear();
  CallbackRecorder cb;
  h->AddCallback(&cb);

  EXPECT_EQ(h->ResetToDefaults(), S_OK);
  ASSERT_EQ(h->m_Batches.size(), 1u);
  // All ten are offered, even those that already hold their default. PARAM_Odd is absent because
  // 50 fails its range, so its field keeps the 3.
  EXPECT_EQ(h->m_Batches[0], kWritable);
  EXPECT_EQ(h->Record().bitRate, 4000);
  EXPECT_EQ(odd, 3);
  EXPECT_TRUE(cb.calls.empty());
  for (CBaseParam* q : h->ParamList()) {
    if (!q->IsReadOnly()) {
      EXPECT_FALSE(q->IsChanged());
    }
  }
  h->RemoveCallback(&cb);
}

TEST(moduleconfig_config, RevertRestoresPendingValues) {
  FilterHolder h;
  VARIANT rate = make_i4(7000);
  VARIANT mode = make_i4(0);
  ASSERT_EQ(h->SetValue(&PARAM_BitRate, &rate), S_OK);
  ASSERT_EQ(h->SetValue(&PARAM_Mode, &mode), S_OK);
  CallbackRecorder cb;
  h->AddCallback(&cb);
  // Reverting also calls ApplyParams, with one batch of the parameters that were staged. The
  // filter therefore sees a call even though its record ends with the values it had.
  EXPECT_EQ(h->RevertChanges(), S_OK);
  ASSERT_EQ(h->m_Batches.size(), 1u);
  EXPECT_EQ(h->m_Batches[0], (std::vector<GUID>{PARAM_BitRate, PARAM_Mode}));
  EXPECT_TRUE(cb.calls.empty());
  VARIANT pending;
  VariantInit(&pending);
  // FALSE asks for the pending value and TRUE for the committed one.
  h->FindParam(&PARAM_BitRate)->GetValue(&pending, FALSE);
  EXPECT_EQ(pending.lVal, 4000);
  EXPECT_FALSE(h->FindParam(&PARAM_Mode)->IsChanged());
  EXPECT_EQ(h->Record().bitRate, 4000);
  EXPECT_EQ(h->Record().mode, 1);
  h->RemoveCallback(&cb);
}

TEST(moduleconfig_config, RevertDoesNotApplyAStagedTextOverAnEmptyOne) {
  BSTR note = nullptr;  // outlives the filter, whose parameter frees it
  FilterHolder h;
  auto* p = new CParamStr(h.f, &PARAM_Note, false, &note, u"", u"[Test] Note", TRUE);
  h->AddParam(p);
  VARIANT staged = make_bstr(u"staged");
  ASSERT_EQ(h->SetValue(&PARAM_Note, &staged), S_OK);
  VariantClear(&staged);
  // SetValue ignores an empty text, so going back to an empty committed value is a case of its
  // own: "staged" must neither remain pending nor be applied.
  EXPECT_EQ(h->RevertChanges(), S_OK);
  VARIANT pending;
  VariantInit(&pending);
  p->GetValue(&pending, FALSE);
  EXPECT_EQ(take_bstr(pending.bstrVal), u"");
}

TEST(moduleconfig_config, EnumParamIDs) {
  FilterHolder h;
  LONG count = 0;
  // Without an array the call only reports the number of parameters, and S_FALSE marks that no
  // list was delivered.
  EXPECT_EQ(h->EnumParamIDs(&count, nullptr), S_FALSE);
  EXPECT_EQ(count, 12);
  std::vector<GUID> ids(20);
  count = 5;
  // Room for 5 is too little for 12: the answer is S_FALSE again and count becomes the size
  // needed.
  EXPECT_EQ(h->EnumParamIDs(&count, ids.data()), S_FALSE);
  EXPECT_EQ(count, 12);
  count = 20;
  EXPECT_EQ(h->EnumParamIDs(&count, ids.data()), S_OK);
  ASSERT_EQ(count, 12);
  EXPECT_EQ(ids[0], PARAM_BitRate);
  // Nine writable parameters fill 0 to 8, the two read-only ones 9 and 10, and the last writable
  // one follows at 11.
  EXPECT_EQ(ids[9], PARAM_FramesDone);
  EXPECT_EQ(ids[11], PARAM_Session);
  EXPECT_EQ(h->EnumParamIDs(nullptr, ids.data()), E_POINTER);
}

TEST(moduleconfig_config, CallbacksAreAListWithoutReferences) {
  FilterHolder h;
  CallbackRecorder cb, other;
  h->AddCallback(&cb);
  h->AddCallback(&other);
  // A second entry for the same observer: one commit calls it twice.
  h->AddCallback(&cb);
  h->AddCallback(nullptr);  // kept and skipped
  h->CommitChanges(nullptr);
  EXPECT_EQ(cb.calls.size(), 2u);
  EXPECT_EQ(other.calls.size(), 1u);
  // Takes out both entries of cb, as its count stays at 2 after the next commit.
  h->RemoveCallback(&cb);
  h->CommitChanges(nullptr);
  EXPECT_EQ(cb.calls.size(), 2u);
  EXPECT_EQ(other.calls.size(), 2u);
  h->RemoveCallback(&other);
  h->RemoveCallback(nullptr);
}

TEST(moduleconfig_config, DirtyOnlyWhenTheFilterSaysSo) {
  FilterHolder h;
  VARIANT rate = make_i4(7000);
  h->SetValue(&PARAM_BitRate, &rate);
  h->CommitChanges(nullptr);
  // S_FALSE is also a success code, so callers have to compare with S_OK and can't use SUCCEEDED.
  EXPECT_EQ(h->IsDirty(), S_FALSE);
  h->SetDirty(TRUE);
  EXPECT_EQ(h->IsDirty(), S_OK);
  h->SetDirty(FALSE);
  EXPECT_EQ(h->IsDirty(), S_FALSE);
}
