// Parameters: validation and conversion, pending and committed values, named values and ranges.
#include <gtest/gtest.h>

#include <memory>

#include "test_filter.h"
#include "test_helpers.h"

using namespace ModuleConfig;
using namespace moduleconfig_test;

namespace {

// Keeps the filter alive for one test. The pointers handed out by param() are usable only as long
// as this object exists.
struct FilterHolder {
  CTestFilter* f;
  FilterHolder() : f(new CTestFilter(&CLSID_TestFilter, 2)) { f->NonDelegatingAddRef(); }
  ~FilterHolder() { f->NonDelegatingRelease(); }
  CTestFilter* operator->() { return f; }
};

// Returns a borrowed pointer: the reference from GetParamConfig is given back at once, so callers
// must not release it.
IParamConfig* param(CTestFilter* f, const GUID& id) {
  IParamConfig* pc = nullptr;
  EXPECT_EQ(f->GetParamConfig(&id, &pc), S_OK);
  pc->Release();  // the filter keeps its own reference
  return pc;
}

// Not among the filter's own parameters; tests that need it add one, and elsewhere it serves as an
// unknown identifier.
DEFINE_GUID(PARAM_Local, 0x01020304, 0x0506, 0x0708, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10);

}  // namespace

TEST(moduleconfig_params, ConversionOfTheCallersVariant) {
  FilterHolder h;
  // No named values, no range: the value is converted while it is stored.
  VARIANT v = make_i4(7);
  // S_FALSE still means the value was stored; it only tells that the caller's VARIANT was
  // converted, here from VT_I4 to VT_UI4. Testing for S_OK alone would take this for a failure.
  EXPECT_EQ(param(h.f, PARAM_Flags)->SetValue(&v, FALSE), S_FALSE);
  EXPECT_EQ(v.vt, VT_UI4);
  EXPECT_EQ(v.ulVal, 7u);
  // Named values convert it during validation, so storing needs no conversion.
  v = make_i4(2);
  EXPECT_EQ(param(h.f, PARAM_Mode)->SetValue(&v, FALSE), S_OK);
  EXPECT_EQ(v.vt, VT_INT);
  // A text that is not a number fails with the conversion's code and stores nothing.
  VARIANT t = make_bstr(u"12abc");
  EXPECT_EQ(param(h.f, PARAM_Flags)->SetValue(&t, FALSE), DISP_E_TYPEMISMATCH);
  VariantClear(&t);
  VARIANT out;
  VariantInit(&out);
  // Still the 7 from the first call, as the failed text left the pending value alone.
  param(h.f, PARAM_Flags)->GetValue(&out, FALSE);
  EXPECT_EQ(out.ulVal, 7u);
}

TEST(moduleconfig_params, ValidationTable) {
  FilterHolder h;
  // A parameter with both a range and named values: both checks apply.
  INT field = 0;
  // Range 0 to 10, names for 5 and 20: 7 fails for lack of a name, 20 fails the range, and only 5
  // passes both.
  auto* both = new CParamImpl<int>(h.f, &PARAM_Local, false, 5, &field, u"[Test] Both", TRUE);
  both->SetRange(new CParamRange<int>(0, 10, 1));
  both->AddValidValue(new CLimitImpl<int>(5, u"Five"));
  both->AddValidValue(new CLimitImpl<int>(20, u"Twenty"));
  h->AddParam(both);

  struct Case {
    const char* what;
    const GUID* id;
    VARIANT value;
    HRESULT expected;
  };
  // The bit rate accepts 100 to 50000 inclusive. The text "fast" fails inside its range check and
  // so yields E_INVALIDARG, while PARAM_Flags, which has no range, passes on the conversion's
  // DISP_E_TYPEMISMATCH.
  const Case cases[] = {
      {"in range", &PARAM_BitRate, make_i4(100), S_OK},
      {"upper bound", &PARAM_BitRate, make_i4(50000), S_OK},
      {"below range", &PARAM_BitRate, make_i4(99), E_INVALIDARG},
      {"above range", &PARAM_BitRate, make_i4(50001), E_INVALIDARG},
      {"step not enforced", &PARAM_BitRate, make_i4(101), S_OK},
      {"named value", &PARAM_Mode, make_i4(2), S_OK},
      {"no named value", &PARAM_Mode, make_i4(3), E_INVALIDARG},
      {"real in range", &PARAM_Quality, make_r8(0.75), S_OK},
      {"real out of range", &PARAM_Quality, make_r8(1.5), E_INVALIDARG},
      {"in range, not named", &PARAM_Local, make_i4(7), E_INVALIDARG},
      {"named, out of range", &PARAM_Local, make_i4(20), E_INVALIDARG},
      {"named and in range", &PARAM_Local, make_i4(5), S_OK},
      {"text not a number", &PARAM_BitRate, make_bstr(u"fast"), E_INVALIDARG},
      {"read-only", &PARAM_FramesDone, make_i4(1), E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    // SetValue may convert its argument, so it gets a copy and the table stays constant. The copy
    // is shallow and shares the string with the table: clearing the copy releases it, and the
    // table's entry must not be cleared as well.
    VARIANT v = c.value;
    EXPECT_EQ(h->SetValue(c.id, &v), c.expected) << c.what;
    VariantClear(&v);
  }
  EXPECT_EQ(param(h.f, PARAM_BitRate)->SetValue(nullptr, FALSE), E_POINTER);
}

TEST(moduleconfig_params, ReadOnlyRefusesAndStaysClean) {
  FilterHolder h;
  CBaseParam* p = h->FindParam(&PARAM_FramesDone);
  VARIANT v = make_i4(5);
  EXPECT_EQ(p->SetValue(&v, TRUE), E_ACCESSDENIED);
  EXPECT_FALSE(p->IsChanged());
  // A measurement is always read from the record.
  h->Record().framesDone = 1234;
  VARIANT out;
  VariantInit(&out);
  // The pending value is asked for, yet the number just written to the record comes back: a
  // read-only parameter has no separate staged value.
  EXPECT_EQ(p->GetValue(&out, FALSE), S_OK);
  EXPECT_EQ(out.vt, VT_UI8);
  EXPECT_EQ(out.ullVal, 1234u);
}

TEST(moduleconfig_params, PendingAndCommittedValues) {
  FilterHolder h;
  IParamConfig* p = param(h.f, PARAM_BitRate);
  VARIANT v = make_i4(8000);
  EXPECT_EQ(p->SetValue(&v, FALSE), S_OK);
  VARIANT out;
  VariantInit(&out);
  p->GetValue(&out, FALSE);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 8000);
  // The same parameter now has two values, 8000 pending and 4000 committed; the flag chooses
  // between them.
  p->GetValue(&out, TRUE);
  EXPECT_EQ(out.lVal, 4000);
  EXPECT_EQ(h->Record().bitRate, 4000);
  EXPECT_TRUE(h->FindParam(&PARAM_BitRate)->IsChanged());
  // Staging alone does not reach ApplyParams.
  EXPECT_TRUE(h->m_Batches.empty());
}

TEST(moduleconfig_params, CommittedSetValueAppliesAtOnce) {
  FilterHolder h;
  IParamConfig* p = param(h.f, PARAM_BitRate);
  VARIANT v = make_i4(9000);
  // TRUE stages, applies and commits in one call, with a batch that holds just this parameter.
  EXPECT_EQ(p->SetValue(&v, TRUE), S_OK);
  EXPECT_EQ(h->Record().bitRate, 9000);
  ASSERT_EQ(h->m_Batches.size(), 1u);
  EXPECT_EQ(h->m_Batches[0], std::vector<GUID>{PARAM_BitRate});
  EXPECT_FALSE(h->FindParam(&PARAM_BitRate)->IsChanged());
}

TEST(moduleconfig_params, CommittedSetValueRefusedByFilterKeepsOldValue) {
  FilterHolder h;
  IParamConfig* p = param(h.f, PARAM_BitRate);
  VARIANT staged = make_i4(5000);
  ASSERT_EQ(p->SetValue(&staged, FALSE), S_OK);
  VARIANT v = make_i4(kRefusedBitRate);
  // Three values are in play: 4000 committed, 5000 staged and 6600 refused by the filter. The
  // refused one has to vanish without taking the staged one with it, so a failed apply must put
  // the earlier pending value back.
  EXPECT_EQ(p->SetValue(&v, TRUE), E_INVALIDARG);
  EXPECT_EQ(h->Record().bitRate, 4000);
  VARIANT out;
  VariantInit(&out);
  p->GetValue(&out, TRUE);
  EXPECT_EQ(out.lVal, 4000);
  p->GetValue(&out, FALSE);
  EXPECT_EQ(out.lVal, 5000);  // what was staged before stays staged
  EXPECT_TRUE(h->FindParam(&PARAM_BitRate)->IsChanged());

  // The same for a text parameter.
  h->m_FailApply = E_FAIL;
  IParamConfig* name = param(h.f, PARAM_FileName);
  VARIANT t = make_bstr(u"new.mp4");
  // The code set in m_FailApply comes back to the caller. Nothing was staged for this parameter,
  // so its pending value returns to the committed "out.mp4".
  EXPECT_EQ(name->SetValue(&t, TRUE), E_FAIL);
  VariantClear(&t);
  EXPECT_EQ(std::u16string(h->Record().fileName), u"out.mp4");
  name->GetValue(&out, FALSE);
  EXPECT_EQ(take_bstr(out.bstrVal), u"out.mp4");
}

TEST(moduleconfig_params, TextParameter) {
  FilterHolder h;
  IParamConfig* p = param(h.f, PARAM_FileName);
  CBaseParam* base = h->FindParam(&PARAM_FileName);
  // An empty or null text changes nothing.
  VARIANT empty = make_bstr(u"");
  EXPECT_EQ(p->SetValue(&empty, FALSE), S_OK);
  VariantClear(&empty);
  VARIANT null_text;
  VariantInit(&null_text);
  // A VT_BSTR with a null pointer is a valid way to write an empty string, so it must be handled
  // like u"".
  null_text.vt = VT_BSTR;
  null_text.bstrVal = nullptr;
  // Even with TRUE this succeeds without calling ApplyParams, so S_OK does not prove that a text
  // was stored.
  EXPECT_EQ(p->SetValue(&null_text, TRUE), S_OK);
  EXPECT_FALSE(base->IsChanged());
  EXPECT_TRUE(h->m_Batches.empty());
  // Another type is refused.
  VARIANT number = make_i4(3);
  // Numeric parameters convert a text, but a text parameter does not convert a number.
  EXPECT_EQ(p->SetValue(&number, FALSE), E_FAIL);

  VARIANT t = make_bstr(u"clip.mp4");
  EXPECT_EQ(p->SetValue(&t, TRUE), S_OK);
  VariantClear(&t);
  EXPECT_EQ(std::u16string(h->Record().fileName), u"clip.mp4");
  VARIANT out;
  VariantInit(&out);
  EXPECT_EQ(p->GetValue(&out, TRUE), S_OK);
  EXPECT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(take_bstr(out.bstrVal), u"clip.mp4");
  EXPECT_EQ(p->GetDefaultValue(&out), S_OK);
  EXPECT_EQ(take_bstr(out.bstrVal), u"out.mp4");
  EXPECT_EQ(p->GetValue(nullptr, TRUE), E_POINTER);
  // E_NOTIMPL says that texts have no ranges at all, while a numeric parameter without one answers
  // E_UNEXPECTED.
  EXPECT_EQ(p->GetValidRange(&out, &out, &out), E_NOTIMPL);
  EXPECT_EQ(p->GetInfo(&out, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);

  VARIANT ten = make_bstr(u"0123456789");
  p->SetValue(&ten, TRUE);
  VariantClear(&ten);
  // Exact sizes are checked, so a change in how parameters are stored shows up here: 60 bytes with
  // a text of ten characters, 36 for the bit rate.
  EXPECT_EQ(base->GetPersistSize(), 60u);
  EXPECT_EQ(h->FindParam(&PARAM_BitRate)->GetPersistSize(), 36u);
}

TEST(moduleconfig_params, VisibilityNotifiesAndMarksChanged) {
  FilterHolder h;
  CallbackRecorder cb;
  h->AddCallback(&cb);
  IParamConfig* p = param(h.f, PARAM_Quality);
  EXPECT_EQ(p->SetVisible(FALSE), S_OK);
  ASSERT_EQ(cb.calls.size(), 1u);
  // The observer gets this marker in place of the parameter's identifier, so it has to query the
  // parameters to learn which one changed.
  EXPECT_EQ(cb.calls[0], std::vector<GUID>{GUID_VisibilityChanged});
  BOOL visible = TRUE;
  p->GetVisible(&visible);
  EXPECT_EQ(visible, FALSE);
  // The changed mark covers visibility as well as the value, so the batch below offers a Quality
  // whose value is the same as before.
  EXPECT_TRUE(h->FindParam(&PARAM_Quality)->IsChanged());
  // The next commit offers it to the filter.
  EXPECT_EQ(h->CommitChanges(nullptr), S_OK);
  ASSERT_EQ(h->m_Batches.size(), 1u);
  EXPECT_EQ(h->m_Batches[0], std::vector<GUID>{PARAM_Quality});
  h->RemoveCallback(&cb);
}

TEST(moduleconfig_params, EnumValidValues) {
  FilterHolder h;
  IParamConfig* mode = param(h.f, PARAM_Mode);
  // A senseless count shows that the input is ignored when both arrays are null; it is overwritten
  // with the size of the list.
  LONG count = -5;
  EXPECT_EQ(mode->EnumValidValues(&count, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(mode->EnumValidValues(nullptr, nullptr, nullptr), E_POINTER);

  LONG none = 9;
  // A parameter without named values is reported as an error, not as an empty list, but count is
  // still set to 0.
  EXPECT_EQ(param(h.f, PARAM_BitRate)->EnumValidValues(&none, nullptr, nullptr), E_UNEXPECTED);
  EXPECT_EQ(none, 0);

  // Passed in uninitialised, so the call has to overwrite the entries without reading or clearing
  // what is in them.
  VARIANT values[3];
  BSTR names[3] = {};
  count = 3;
  EXPECT_EQ(mode->EnumValidValues(&count, values, names), S_OK);
  const char16_t* expected[] = {u"Off", u"Fast", u"Best"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(values[i].vt, VT_INT);
    EXPECT_EQ(values[i].intVal, i);
    EXPECT_EQ(take_bstr(names[i]), expected[i]);
  }

  // A count larger than the list is not trusted; a smaller one limits what is written.
  VARIANT big[8];
  // The smaller of count and list size is written: min(1000, 3) = 3 here, which fits big, and
  // min(1, 3) = 1 below. Either array may be null and is then left out.
  count = 1000;
  EXPECT_EQ(mode->EnumValidValues(&count, big, nullptr), S_OK);
  EXPECT_EQ(count, 3);
  BSTR one[1] = {};
  count = 1;
  EXPECT_EQ(mode->EnumValidValues(&count, nullptr, one), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(take_bstr(one[0]), u"Off");
}

TEST(moduleconfig_params, ValueToNameAndBack) {
  FilterHolder h;
  INT field = 0;
  auto* p = new CParamImpl<int>(h.f, &PARAM_Local, false, 0, &field, u"[Test] Names", TRUE);
  p->AddValidValue(new CLimitImpl<int>(1, u"First"));
  // Adding a value that is already in the list is allowed and does not replace the first entry.
  p->AddValidValue(new CLimitImpl<int>(1, u"Second"));
  p->AddValidValue(new CLimitImpl<int>(2, u"two"));
  h->AddParam(p);

  BSTR name = nullptr;
  // Two entries of equal value: the later one's name.
  EXPECT_EQ(p->ValueToName(make_i4(1), &name), S_OK);
  EXPECT_EQ(take_bstr(name), u"Second");
  // A value without an entry is an error; no number is made up as its name.
  EXPECT_EQ(p->ValueToName(make_i4(5), &name), E_UNEXPECTED);
  // A text value is compared after conversion, without touching the caller's VARIANT.
  VARIANT text = make_bstr(u"2");
  EXPECT_EQ(p->ValueToName(text, &name), S_OK);
  EXPECT_EQ(take_bstr(name), u"two");
  EXPECT_EQ(text.vt, VT_BSTR);
  VariantClear(&text);

  VARIANT out;
  VariantInit(&out);
  BSTR two = SysAllocString(u"two");
  EXPECT_EQ(p->NameToValue(two, &out), S_OK);
  EXPECT_EQ(out.vt, VT_INT);
  EXPECT_EQ(out.intVal, 2);
  SysFreeString(two);
  BSTR upper = SysAllocString(u"TWO");
  EXPECT_EQ(p->NameToValue(upper, &out), E_UNEXPECTED);  // case-sensitive
  SysFreeString(upper);
  // A parameter with no named values at all gives the same code as a value that is not in the
  // list.
  EXPECT_EQ(param(h.f, PARAM_BitRate)->ValueToName(make_i4(1), &name), E_UNEXPECTED);
}

TEST(moduleconfig_params, TypesOnTheWire) {
  FilterHolder h;
  // Pairs each parameter with the type clients see in vt. VT_I4 and VT_INT are both 32 bits wide
  // but differ here, so a client that compares vt would notice a swap.
  struct Case {
    const GUID* id;
    VARTYPE vt;
  };
  const Case cases[] = {{&PARAM_BitRate, VT_I4},    {&PARAM_Mode, VT_INT},    {&PARAM_Quality, VT_R8},
                        {&PARAM_FileName, VT_BSTR}, {&PARAM_Flags, VT_UI4},   {&PARAM_MaxSize, VT_UI8},
                        {&PARAM_Offset, VT_I2},     {&PARAM_Enabled, VT_BOOL}};
  for (const Case& c : cases) {
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(param(h.f, *c.id)->GetValue(&out, TRUE), S_OK);
    EXPECT_EQ(out.vt, c.vt);
    VariantClear(&out);
  }
  // A true bool is 1, not -1.
  VARIANT b;
  VariantInit(&b);
  param(h.f, PARAM_Enabled)->GetValue(&b, TRUE);
  // Clients should test for non-zero, since a comparison with VARIANT_TRUE, which is -1, fails for
  // a true value.
  EXPECT_EQ(b.boolVal, 1);
  VARIANT other;
  VariantInit(&other);
  other.vt = VT_BOOL;
  other.boolVal = VARIANT_TRUE;
  bool value = false;
  // Reading is more lenient than writing: -1 is accepted as true too.
  EXPECT_EQ(ValueFromVariant<bool>(&other, &value), S_OK);
  EXPECT_TRUE(value);
}

TEST(moduleconfig_params, GetInfoFillsButAnswersNotImplemented) {
  FilterHolder h;
  VARIANT v;
  VariantInit(&v);
  BSTR valueName = nullptr, name = nullptr;
  // Both start as the opposite of what is expected, so the checks below prove that they were
  // written.
  BOOL ro = TRUE, visible = FALSE;
  // The outputs are valid in spite of the code. A caller that drops them on failure gets nothing,
  // and the text parameter gives the same code, so the result can't tell the two apart.
  EXPECT_EQ(param(h.f, PARAM_Mode)->GetInfo(&v, &valueName, &name, &ro, &visible), E_NOTIMPL);
  EXPECT_EQ(v.vt, VT_INT);
  EXPECT_EQ(v.intVal, 1);
  EXPECT_EQ(take_bstr(valueName), u"Fast");
  EXPECT_EQ(take_bstr(name), u"[GOP] Mode");
  EXPECT_EQ(ro, FALSE);
  EXPECT_EQ(visible, TRUE);
  // The display name went through formatting: the lone percent sign is gone.
  EXPECT_EQ(h->FindParam(&PARAM_Deblock)->Name() == u"Deblock strength ()", true);
}

TEST(moduleconfig_params, RangeAndDefaults) {
  FilterHolder h;
  VARIANT mn, mx, step;
  VariantInit(&mn);
  VariantInit(&mx);
  VariantInit(&step);
  EXPECT_EQ(param(h.f, PARAM_Quality)->GetValidRange(&mn, &mx, &step), S_OK);
  EXPECT_EQ(mn.vt, VT_R8);
  EXPECT_EQ(mx.dblVal, 1.0);
  // The step is only reported to clients; validation does not hold values to it.
  EXPECT_EQ(step.dblVal, 0.01);
  EXPECT_EQ(param(h.f, PARAM_Mode)->GetValidRange(&mn, &mx, &step), E_UNEXPECTED);
  VARIANT d;
  VariantInit(&d);
  EXPECT_EQ(param(h.f, PARAM_BitRate)->GetDefaultValue(&d), S_OK);
  EXPECT_EQ(d.vt, VT_I4);
  EXPECT_EQ(d.lVal, 4000);
  // The default was written into the record at construction.
  EXPECT_EQ(h->Record().bitRate, 4000);
  EXPECT_EQ(std::u16string(h->Record().fileName), u"out.mp4");
}

TEST(moduleconfig_params, SetValidValuesReplacesTheList) {
  FilterHolder h;
  VARIANT values[2] = {make_i4(1000), make_bstr(u"2000")};
  BSTR names[2] = {SysAllocString(u"Low"), SysAllocString(u"High")};
  // A null array is refused when the count is above zero, but allowed with a count of 0, as the
  // clearing call further down shows.
  EXPECT_EQ(h->SetValidValues(&PARAM_BitRate, 2, nullptr, names), E_POINTER);
  EXPECT_EQ(h->SetValidValues(&PARAM_Local, 2, values, names), E_UNEXPECTED);
  EXPECT_EQ(h->SetValidValues(&PARAM_BitRate, 2, values, names), S_OK);
  // The caller's array is altered: the text "2000" has become the number 2000 in the parameter's
  // own type.
  EXPECT_EQ(values[1].vt, VT_I4);  // converted in place
  LONG count = 0;
  IParamConfig* p = param(h.f, PARAM_BitRate);
  EXPECT_EQ(p->EnumValidValues(&count, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(count, 2);
  VARIANT v = make_i4(1500);
  // 1500 lies within the bit rate's range but has no name, so setting a list narrows a parameter
  // that had only a range before.
  EXPECT_EQ(p->SetValue(&v, FALSE), E_INVALIDARG);
  v = make_i4(2000);
  EXPECT_EQ(p->SetValue(&v, FALSE), S_OK);
  // A count of 0 removes the list, and enumeration then answers as for a parameter that never had
  // one.
  EXPECT_EQ(h->SetValidValues(&PARAM_BitRate, 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(p->EnumValidValues(&count, nullptr, nullptr), E_UNEXPECTED);
  // The arrays remain the caller's, which has to free the names and clear the values itself.
  for (auto& n : names) SysFreeString(n);
  for (auto& x : values) VariantClear(&x);
}

TEST(moduleconfig_params, AnswersItsOwnInterface) {
  FilterHolder h;
  IParamConfig* p = param(h.f, PARAM_Mode);
  IParamConfig* again = nullptr;
  // QueryInterface returns the same pointer with a reference added. That one is released through
  // again, while p is borrowed and is not released here.
  ASSERT_EQ(p->QueryInterface(IID_IParamConfig, reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_EQ(again, p);
  again->Release();
  IUnknown* unk = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  unk->Release();
}
