// The library's pages on the headless window layer over the test filter's settings.
#include <gtest/gtest.h>

#include <ModulePages.h>
#include <dshow/comptr.h>
#include <suite_test/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "pagetest.h"
#include "test_filter.h"

using namespace moduleconfig_test;

namespace {

using Site = dshow_test::RecordingPageSite;

// The unchecked index from RowOf may be -1; as a size_t it becomes a huge value and at() throws,
// so a missing row fails the test instead of reading outside the list.
std::u16string Cell(HWND list, int row, int col) { return AsWindow(list)->Rows().at(row).cells.at(col); }

// Compares the whole text of the first column, so the caller must give the group prefix too, as in
// "[RC] Bit rate". The first match wins, and -1 means that no row has the name.
int RowOf(HWND list, const std::u16string& name) {
  const auto& rows = AsWindow(list)->Rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].cells[0] == name) return static_cast<int>(i);
  return -1;
}

// Passing FALSE to GetValue reads the value as edited but not yet applied, while filter_->Record()
// shows the committed one. The tests compare the two to tell storing from applying. The caller
// owns the result and must clear it when it holds a string, as for PARAM_FileName.
VARIANT Pending(CTestFilter* f, const GUID& id) {
  IParamConfig* p = nullptr;
  f->GetParamConfig(&id, &p);
  VARIANT v;
  VariantInit(&v);
  p->GetValue(&v, FALSE);
  p->Release();
  return v;
}

// A list page over the test filter in a headless host.
class ListPage : public ::testing::Test {
 protected:
  void SetUp() override { Open(CM4PropPageSettings::CreateInstance); }
  // Builds a fresh filter and page and takes the page through the frame's sequence: site, objects,
  // then activation. The ASSERTs leave only this helper, not the test that called it. A second
  // call needs TearDown and an empty pp_ first, because hold_ is replaced here and the old filter
  // may go with it.
  void Open(CUnknown*(WINAPI* create)(LPUNKNOWN, HRESULT*)) {
    filter_ = new CTestFilter(&CLSID_TestFilter, 2);
    hold_ = ComPtr<IModuleConfig>(static_cast<IModuleConfig*>(filter_));
    HRESULT hr = S_OK;
    CUnknown* u = create(nullptr, &hr);
    // The concrete class is needed for View() and DialogWindow(). page_ owns nothing: the
    // reference is the one pp_ receives on the next line, so page_ must not be used once pp_ has
    // been released.
    page_ = dynamic_cast<CM4PropPageSettings*>(u);
    ASSERT_EQ(u->NonDelegatingQueryInterface(IID_IPropertyPage, pp_.put_void()), S_OK);
    IUnknown* obj = static_cast<IModuleConfig*>(filter_);
    ASSERT_EQ(pp_->SetPageSite(&site_), S_OK);
    ASSERT_EQ(pp_->SetObjects(1, &obj), S_OK);
    RECT r{0, 0, 375, 243};
    ASSERT_EQ(pp_->Activate(&host_, &r, TRUE), S_OK);
    list_ = GetDlgItem(page_->DialogWindow(), IDC_PARAM_LIST);
    ASSERT_NE(list_, nullptr);
  }
  // An empty pp_ means that the test has already closed the page itself, and nothing is left to
  // do. Otherwise the page is taken down in the reverse order of Open.
  void TearDown() override {
    if (!pp_) return;
    pp_->Deactivate();
    pp_->SetObjects(0, nullptr);
    pp_->SetPageSite(nullptr);
  }
  // Double click on a row's value and the editor that opens.
  CWindow* Edit(const std::u16string& name) {
    // Delivers the posted messages before looking for the editor, so that an opening that goes
    // through a post has taken place. The result is null when the row opened no editor, which
    // callers check before typing.
    AsWindow(list_)->UserDoubleClick(RowOf(list_, name));
    host_.DeliverPosted();
    return page_->View()->Editor() ? AsWindow(page_->View()->Editor()->Window()) : nullptr;
  }
  // Waits for the refresh thread's texts.
  void WaitRows(const std::function<bool()>& done) {
    // The new texts reach the list as posted messages, so every poll must deliver them on this
    // thread before it asks the condition. The result of the wait is not passed on, which is why
    // callers repeat the comparison afterwards.
    suite_test::eventually(
        [&] {
          host_.DeliverPosted();
          return done();
        },
        "the refresh thread's texts");
  }

  // Members are destroyed in reverse order, so the host window, declared first, outlives the page
  // reference and the filter. Keep it at the top.
  CWindow host_{nullptr, WindowKind::Dialog, 0, u"", RECT{0, 0, 375, 243}, 0};
  CTestFilter* filter_ = nullptr;
  ComPtr<IModuleConfig> hold_;
  CM4PropPageSettings* page_ = nullptr;
  ComPtr<IPropertyPage> pp_;
  Site site_;
  HWND list_ = nullptr;
};

}  // namespace

TEST(FormatValue, Types) {
  struct Case {
    VARTYPE vt;
    double real;
    long long whole;
    const char16_t* want;
  };
  // Reals are shown with two decimals, so 0.126 becomes 0.13. The largest VT_UI8 is stored as the
  // signed value -1 with the same bits, and it must still print as 18446744073709551615; VT_UI4
  // goes through a LONG in the same way.
  const Case cases[] = {
      {VT_R8, 2.5, 0, u"2.50"},
      {VT_R4, 0.126, 0, u"0.13"},
      {VT_BOOL, 0, -1, u"True"},
      {VT_BOOL, 0, 0, u"False"},
      {VT_I4, 0, -7, u"-7"},
      {VT_I8, 0, -5000000000LL, u"-5000000000"},
      {VT_UI8, 0, static_cast<long long>(18446744073709551615ULL), u"18446744073709551615"},
      {VT_UI4, 0, 4294967295LL, u"4294967295"},
      {VT_I2, 0, -3, u"-3"},
  };
  for (const Case& c : cases) {
    VARIANT v;
    VariantInit(&v);
    v.vt = c.vt;
    // Only the union member that belongs to the type is written, because FormatValue picks the
    // member to read from vt.
    if (c.vt == VT_R8)
      v.dblVal = c.real;
    else if (c.vt == VT_R4)
      v.fltVal = static_cast<float>(c.real);
    else if (c.vt == VT_BOOL)
      v.boolVal = static_cast<VARIANT_BOOL>(c.whole);
    else if (c.vt == VT_I8 || c.vt == VT_UI8)
      v.llVal = c.whole;
    else if (c.vt == VT_I2)
      v.iVal = static_cast<SHORT>(c.whole);
    else
      v.lVal = static_cast<LONG>(c.whole);
    EXPECT_EQ(FormatValue(v), c.want) << c.vt;
  }
  char16_t buf[4] = u"abc";
  VARIANT b;
  VariantInit(&b);
  b.vt = VT_BSTR;
  b.bstrVal = nullptr;
  FormatValue(b, buf, 4);
  EXPECT_EQ(std::u16string(buf), u"abc") << "a null text leaves the buffer";
  b.bstrVal = SysAllocString(u"long text");
  // The size counts the terminator: with 4 units, "long text" is cut to the three characters
  // "lon".
  FormatValue(b, buf, 4);
  EXPECT_EQ(std::u16string(buf), u"lon");
  VariantClear(&b);
}

TEST(ParseValue, WholeValuesOfTheTypeOrRefused) {
  // Text that is no number at all gives kType, and a number that the type can't hold gives kRange.
  // So "12abc" and "70000" fail differently for VT_I2, and the page words its message by this
  // difference.
  constexpr HRESULT kOk = S_OK, kType = DISP_E_TYPEMISMATCH, kRange = DISP_E_OVERFLOW;
  struct Case {
    VARTYPE vt;
    const char16_t* text;
    HRESULT hr;
    const char16_t* shown;  // FormatValue of the stored value (the old one, 7, when refused)
  };
  // The edges sit side by side: "-0" is fine for an unsigned type since its value is zero, while
  // "-1" is out of range. "1e39" fits a double but not a float, so VT_R4 refuses it as overflow.
  // U+0661 is a digit outside ASCII and is not accepted as one.
  const Case cases[] = {
      {VT_I2, u"-32768", kOk, u"-32768"},
      {VT_I2, u"70000", kRange, u"7"},
      {VT_I2, u"-40000", kRange, u"7"},
      {VT_UI1, u"255", kOk, u"255"},
      {VT_UI1, u"256", kRange, u"7"},
      {VT_UI1, u"-1", kRange, u"7"},
      {VT_I1, u"-129", kRange, u"7"},
      {VT_UI2, u"65536", kRange, u"7"},
      {VT_I4, u"2147483647", kOk, u"2147483647"},
      {VT_I4, u"2147483648", kRange, u"7"},
      {VT_I4, u"99999999999999999999", kRange, u"7"},
      {VT_I4, u" 42 ", kOk, u"42"},
      {VT_I4, u"12abc", kType, u"7"},
      {VT_I4, u"", kType, u"7"},
      {VT_I4, u"1.5", kType, u"7"},
      {VT_I4, u"\u0661", kType, u"7"},
      {VT_INT, u"-5", kOk, u"-5"},
      {VT_UI4, u"4294967295", kOk, u"4294967295"},
      {VT_UI4, u"-1", kRange, u"7"},
      {VT_UI4, u"-0", kOk, u"0"},
      {VT_UI4, u"4294967296", kRange, u"7"},
      {VT_UINT, u"+3", kOk, u"3"},
      {VT_I8, u"-5000000000", kOk, u"-5000000000"},
      {VT_I8, u"9223372036854775808", kRange, u"7"},
      {VT_UI8, u"18446744073709551615", kOk, u"18446744073709551615"},
      {VT_UI8, u"-2", kRange, u"7"},
      {VT_BOOL, u"True", kOk, u"True"},
      {VT_BOOL, u"false", kOk, u"False"},
      {VT_BOOL, u"1", kOk, u"True"},
      {VT_BOOL, u"2", kType, u"True"},
      {VT_BOOL, u"abc", kType, u"True"},
      {VT_R4, u"2.50", kOk, u"2.50"},
      {VT_R4, u"nan", kType, u"7.00"},
      {VT_R4, u"1e999", kRange, u"7.00"},
      {VT_R4, u"1e39", kRange, u"7.00"},
      {VT_R4, u"inf", kRange, u"7.00"},
      {VT_R8, u"-0.25", kOk, u"-0.25"},
      {VT_R8, u"1e999", kRange, u"7.00"},
      {VT_R8, u"", kType, u"7.00"},
      {VT_CY, u"1.5", kOk, u"1.5000"},
      {VT_CY, u"1e300", kRange, u"0.0007"},
      {VT_DATE, u"45000.5", kOk, u"45000.50"},
  };
  for (const Case& c : cases) {
    // Each char16_t is narrowed to a char for the trace only, so a character outside ASCII shows
    // as another one: U+0661 appears as "a".
    SCOPED_TRACE(
        testing::Message() << "type " << c.vt << " text "
                           << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    VARIANT v;
    VariantInit(&v);
    v.vt = c.vt;
    // Puts a known old value in place so that a refusal can be seen to leave it alone. A VT_CY
    // counts ten-thousandths, so a raw 7 shows as 0.0007, and a boolean starts as True. The
    // default branch also serves the narrower integers, whose members share the low bytes of lVal
    // on a little-endian machine.
    switch (c.vt) {
      case VT_R4:
        v.fltVal = 7;
        break;
      case VT_R8:
        v.dblVal = 7;
        break;
      case VT_BOOL:
        v.boolVal = VARIANT_TRUE;
        break;
      case VT_I8:
      case VT_UI8:
      case VT_CY:
        v.llVal = 7;
        break;
      default:
        v.lVal = 7;
        break;
    }
    EXPECT_EQ(ParseValue(c.text, &v), c.hr);
    EXPECT_EQ(v.vt, c.vt) << "the value keeps its type";
    EXPECT_EQ(FormatValue(v), c.shown);
  }
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"old");
  ASSERT_EQ(ParseValue(u"123", &v), S_OK);
  ASSERT_EQ(v.vt, VT_BSTR) << "text goes as text to the parameter";
  EXPECT_EQ(std::u16string(v.bstrVal), u"123");
  VariantClear(&v);
}

TEST_F(ListPage, RefusedTextKeepsTheValueAndSaysWhy) {
  struct Case {
    const char16_t* row;
    const char16_t* typed;
    const char16_t* cell;      // the row afterwards
    const char16_t* mentions;  // in the message shown
  };
  // The two range refusals have different grounds: 70000 does not fit the 16-bit Offset, while
  // 90000 fits the LONG of the bit rate but lies above the limit set for that parameter. The user
  // sees the same wording for both.
  const Case cases[] = {
      {u"[Misc] Offset", u"70000", u"0", u"out of its range"},
      {u"[Misc] Offset", u"12abc", u"0", u"not a value of its type"},
      {u"[Misc] Offset", u"", u"0", u"not a value of its type"},
      {u"[RC] Bit rate", u"90000", u"4000", u"out of its range"},
      {u"[RC] Bit rate", u"12abc", u"4000", u"not a value of its type"},
      {u"[RC] Quality", u"nan", u"0.50", u"not a value of its type"},
      {u"[Misc] Enabled", u"2", u"True", u"not a value of its type"},
  };
  for (const Case& c : cases) {
    // Takes the first eight characters of the row name, so a name added to the table must have at
    // least that many.
    SCOPED_TRACE(std::string(c.row, c.row + 8));
    const int before = host_.boxCount;
    CWindow* e = Edit(c.row);
    ASSERT_NE(e, nullptr);
    e->UserType(c.typed);
    e->UserKey(VK_RETURN);
    host_.DeliverPosted();
    EXPECT_EQ(host_.boxCount, before + 1) << "the user is told";
    EXPECT_NE(host_.lastBoxText.find(c.row), std::u16string::npos) << "the parameter is named";
    EXPECT_NE(host_.lastBoxText.find(c.mentions), std::u16string::npos);
    EXPECT_EQ(Cell(list_, RowOf(list_, c.row), 1), c.cell);
  }
  // Looks at the message left by the last case of the table, so the "[Misc] Enabled" case must
  // stay last.
  EXPECT_NE(host_.lastBoxText.find(u"stays True"), std::u16string::npos);
  EXPECT_EQ(Pending(filter_, PARAM_Offset).iVal, 0);
  EXPECT_EQ(Pending(filter_, PARAM_BitRate).lVal, 4000);
  // No refused text became a pending value, so Apply has nothing new to commit and the record
  // keeps 0 and 4000.
  EXPECT_EQ(pp_->Apply(), S_OK);
  EXPECT_EQ(filter_->Record().offset, 0);
  EXPECT_EQ(filter_->Record().bitRate, 4000);
}

TEST_F(ListPage, OneRowPerVisibleParameterInOrder) {
  const auto& rows = AsWindow(list_)->Rows();
  ASSERT_EQ(rows.size(), 11u) << "the hidden parameter has no row";
  EXPECT_EQ(AsWindow(list_)->Columns(), (std::vector<std::u16string>{u"Parameter", u"Value"}));
  EXPECT_EQ(Cell(list_, 0, 0), u"[RC] Bit rate");
  EXPECT_EQ(Cell(list_, 0, 1), u"4000");
  EXPECT_EQ(Cell(list_, 1, 1), u"Fast") << "named values show their name";
  EXPECT_EQ(Cell(list_, 2, 1), u"0.50");
  EXPECT_EQ(Cell(list_, 3, 1), u"out.mp4");
  EXPECT_EQ(Cell(list_, RowOf(list_, u"[Misc] Enabled"), 1), u"True");
  EXPECT_EQ(RowOf(list_, u"Deblock strength (%)"), -1);
  EXPECT_EQ(rows[0].state & LVIS_FOCUSED, static_cast<UINT>(LVIS_FOCUSED)) << "the first row is focused";
}

TEST_F(ListPage, NamedValueListStoresThePendingValueAndMarksDirty) {
  CWindow* combo = Edit(u"[GOP] Mode");
  ASSERT_NE(combo, nullptr);
  ASSERT_EQ(combo->Kind(), WindowKind::ComboBox);
  EXPECT_EQ(combo->Items(), (std::vector<std::u16string>{u"Off", u"Fast", u"Best"}));
  EXPECT_EQ(combo->CurSel(), 1) << "on the current name";
  // Choosing from the list is enough to store the value and close the editor; no Return is needed.
  // Mode goes from 1 (Fast) to a pending 2 (Best), while the record stays at 1 until Apply.
  combo->UserSelect(2);
  host_.DeliverPosted();
  EXPECT_EQ(page_->View()->Editor(), nullptr);
  EXPECT_EQ(Pending(filter_, PARAM_Mode).intVal, 2);
  EXPECT_EQ(filter_->Record().mode, 1) << "not committed before apply";
  EXPECT_EQ(Cell(list_, 1, 1), u"Best");
  EXPECT_EQ(pp_->IsPageDirty(), S_OK);
  EXPECT_EQ(site_.last, PROPPAGESTATUS_DIRTY);
  EXPECT_EQ(pp_->Apply(), S_OK);
  EXPECT_EQ(filter_->Record().mode, 2);
}

TEST_F(ListPage, EscapeThenClickAwayInAnotherCell) {
  CWindow* e = Edit(u"[Out] File name");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Text(), u"out.mp4");
  e->UserType(u"other.mp4");
  e->UserKey(VK_ESCAPE);
  host_.DeliverPosted();
  EXPECT_EQ(page_->View()->Editor(), nullptr);
  VARIANT v = Pending(filter_, PARAM_FileName);
  EXPECT_EQ(std::u16string(v.bstrVal), u"out.mp4") << "Escape stores nothing";
  VariantClear(&v);
  e = Edit(u"[Misc] Offset");
  ASSERT_NE(e, nullptr);
  e->UserType(u"-9");
  // Leaving the editor by a click elsewhere stores the typed text, unlike Escape above. Row 0 is
  // the bit rate, so the click does land in a different row.
  AsWindow(list_)->UserDoubleClick(0);  // a click in another cell
  host_.DeliverPosted();
  EXPECT_EQ(Pending(filter_, PARAM_Offset).iVal, -9);
  EXPECT_EQ(Cell(list_, RowOf(list_, u"[Misc] Offset"), 1), u"-9");
}

TEST_F(ListPage, RangeEditorsAndReadOnlyRows) {
  CWindow* e = Edit(u"[RC] Quality");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Text(), u"0.50");
  e->UserKey(VK_RETURN);  // unchanged text stores the same value
  host_.DeliverPosted();
  EXPECT_EQ(Pending(filter_, PARAM_Quality).dblVal, 0.5);

  e = Edit(u"[RC] Bit rate");
  ASSERT_NE(e, nullptr);
  ASSERT_NE(dynamic_cast<CPropRange*>(page_->View()->Editor()), nullptr);
  e->UserType(u"7000");
  // Tab stores the text just as Return does.
  e->UserKey(VK_TAB);
  host_.DeliverPosted();
  EXPECT_EQ(Pending(filter_, PARAM_BitRate).lVal, 7000);
  e = Edit(u"[RC] Bit rate");
  e->UserType(u"90000");  // beyond the range: the arrows keep their position
  e->UserKey(VK_RETURN);
  host_.DeliverPosted();
  EXPECT_EQ(Pending(filter_, PARAM_BitRate).lVal, 7000);
  EXPECT_EQ(Cell(list_, 0, 1), u"7000");

  const int frames = RowOf(list_, u"[State] Frames done");
  AsWindow(list_)->UserDoubleClick(frames);
  host_.DeliverPosted();
  EXPECT_EQ(page_->View()->Editor(), nullptr) << "read-only rows are not edited";
  // The keyboard is a second way into editing, so it is tried on the same read-only row after the
  // double click.
  AsWindow(list_)->UserKey(VK_F2);
  EXPECT_EQ(page_->View()->Editor(), nullptr);
  // The largest unsigned 64-bit value would come out as -1 if it were formatted as signed. It is
  // written straight to the record, so the row shows it only after the Refresh below.
  filter_->Record().framesDone = 18446744073709551615ULL;
  page_->View()->Refresh();
  WaitRows([&] { return Cell(list_, frames, 1) == u"18446744073709551615"; });
  EXPECT_EQ(Cell(list_, frames, 1), u"18446744073709551615") << "refreshed, printed unsigned";
}

TEST_F(ListPage, ApplyRefusedRevertsAndRereadsTheRows) {
  CWindow* e = Edit(u"[RC] Bit rate");
  ASSERT_NE(e, nullptr);
  // The editor accepts 6600 and it becomes the pending value; the refusal comes only when the
  // filter is asked to commit. That differs from 90000, which never gets past the editor.
  e->UserType(u"6600");
  e->UserKey(VK_RETURN);
  host_.DeliverPosted();
  EXPECT_EQ(Cell(list_, 0, 1), u"6600");
  EXPECT_EQ(pp_->Apply(), E_INVALIDARG) << "the failure goes to the frame";
  EXPECT_EQ(filter_->Record().bitRate, 4000);
  EXPECT_EQ(Pending(filter_, PARAM_BitRate).lVal, 4000) << "reverted";
  // The pending value is back at once, but the row's text comes from the refresh thread and has to
  // be waited for.
  WaitRows([&] { return Cell(list_, 0, 1) == u"4000"; });
  EXPECT_EQ(Cell(list_, 0, 1), u"4000");
  EXPECT_EQ(pp_->IsPageDirty(), S_OK) << "still to apply";
}

TEST_F(ListPage, ClosingWithoutApplyingReverts) {
  CWindow* e = Edit(u"[Misc] Offset");
  e->UserType(u"5");
  e->UserKey(VK_RETURN);
  host_.DeliverPosted();
  EXPECT_EQ(Pending(filter_, PARAM_Offset).iVal, 5);
  ASSERT_EQ(pp_->Deactivate(), S_OK);
  EXPECT_TRUE(host_.Children().empty());
  // Letting go of the objects ends the page's hold on the settings. By now the pending 5 must have
  // gone back to the committed 0, or it would be applied by whoever commits next.
  ASSERT_EQ(pp_->SetObjects(0, nullptr), S_OK);
  EXPECT_EQ(Pending(filter_, PARAM_Offset).iVal, 0);
  EXPECT_EQ(filter_->Record().offset, 0);
  pp_->SetPageSite(nullptr);
  // Leaves pp_ empty so that TearDown does not close the page a second time.
  pp_ = ComPtr<IPropertyPage>();
}

TEST_F(ListPage, CallbackVariantRefreshesOnCommittedChanges) {
  // SetUp has already opened the ordinary page. It is closed and released before Open replaces the
  // filter and page pointers with those of the callback variant.
  TearDown();
  pp_ = ComPtr<IPropertyPage>();
  Open(CM4PropPageSettings::CreateCallbackInstance);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 1200;
  filter_->SetValue(&PARAM_BitRate, &v);
  // Refresh is not called here: the commit on the filter must by itself bring 1200 into the row.
  filter_->CommitChanges(nullptr);
  WaitRows([&] { return Cell(list_, 0, 1) == u"1200"; });
  EXPECT_EQ(Cell(list_, 0, 1), u"1200");
  // Names are not edited: the request is refused and the page marked.
  NMHDR hdr{list_, IDC_PARAM_LIST, LVN_BEGINLABELEDITW};
  // TRUE is the list view's answer for cancelling a label edit. SendMessageW returns only after
  // the message is handled, so the header on the stack lives long enough.
  EXPECT_EQ(SendMessageW(page_->DialogWindow(), WM_NOTIFY, IDC_PARAM_LIST, reinterpret_cast<LPARAM>(&hdr)),
            TRUE);
  EXPECT_EQ(pp_->IsPageDirty(), S_OK);
}

namespace {
// An object that offers nothing beyond IUnknown, so asking it for the module's settings interface
// fails. CUnknown supplies the reference count and DECLARE_IUNKNOWN forwards the three methods to
// it.
class Plain : public IUnknown, public CUnknown {
 public:
  Plain() : CUnknown("plain", nullptr) {}
  DECLARE_IUNKNOWN
};
}  // namespace

TEST(ListPageBadInput, ObjectWithoutSettingsGivesAnEmptyList) {
  CWindow host(nullptr, WindowKind::Dialog, 0, u"", RECT{0, 0, 375, 243}, 0);
  HRESULT hr = S_OK;
  CUnknown* u = CM4PropPageSettings::CreateInstance(nullptr, &hr);
  ComPtr<IPropertyPage> pp;
  ASSERT_EQ(u->NonDelegatingQueryInterface(IID_IPropertyPage, pp.put_void()), S_OK);
  auto* plain = new Plain();
  IUnknown* obj = plain;
  // A CUnknown starts with a count of zero. This reference is the test's own and keeps the object
  // alive after the settings page lets go, since the about page is given it too; the Release at
  // the end gives it up.
  obj->AddRef();
  EXPECT_EQ(pp->SetObjects(1, &obj), S_OK);
  Site site;
  pp->SetPageSite(&site);
  RECT r{0, 0, 300, 200};
  ASSERT_EQ(pp->Activate(&host, &r, TRUE), S_OK);
  HWND list = GetDlgItem(host.Children().at(0), IDC_PARAM_LIST);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(AsWindow(list)->Rows().empty());
  EXPECT_EQ(pp->Apply(), S_OK);
  pp->Deactivate();
  pp->SetObjects(0, nullptr);
  pp->SetPageSite(nullptr);

  CUnknown* a = CM4PropPageAbout::CreateInstance(nullptr, &hr);
  ComPtr<IPropertyPage> about;
  ASSERT_EQ(a->NonDelegatingQueryInterface(IID_IPropertyPage, about.put_void()), S_OK);
  EXPECT_EQ(about->SetObjects(1, &obj), E_NOINTERFACE) << "the about page refuses it";
  obj->Release();
}

// Refresh thread: closing while it sits in a slow parameter.
namespace {
// A parameter that lives on the test's stack, so Release only counts and never deletes. The
// counters and flags are atomic because the refresh thread changes them while the test reads them.
class SlowParam : public IParamConfig {
 public:
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP SetValue(VARIANT*, BOOL) override { return S_OK; }
  STDMETHODIMP GetValue(VARIANT* v, BOOL) override {
    // Counted before the sleep, so a read shows up even if it is still under way.
    ++reads;
    if (slow) {
      // Set before the sleep, so the test knows that the thread is in the middle of a read and has
      // up to 600 ms to start closing.
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    v->vt = VT_I4;
    v->lVal = 1;
    return S_OK;
  }
  STDMETHODIMP SetVisible(BOOL) override { return S_OK; }
  STDMETHODIMP GetVisible(BOOL* b) override {
    *b = TRUE;
    return S_OK;
  }
  STDMETHODIMP GetParamID(GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP GetName(BSTR* n) override {
    *n = SysAllocString(u"Slow");
    return S_OK;
  }
  STDMETHODIMP GetReadOnly(BOOL* b) override {
    *b = TRUE;
    return S_OK;
  }
  STDMETHODIMP GetInfo(VARIANT*, BSTR*, BSTR*, BOOL*, BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP GetDefaultValue(VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetValidRange(VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP EnumValidValues(LONG*, VARIANT*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP ValueToName(VARIANT, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP NameToValue(BSTR, VARIANT*) override { return E_NOTIMPL; }
  // The initial 1 stands for the test itself. A count back at 1 after the view is gone therefore
  // means that every reference taken was released.
  std::atomic<ULONG> refs{1};
  std::atomic<bool> slow{false}, inside{false};
  std::atomic<int> reads{0};
};
}  // namespace

// Closing stops the refresh between two parameters: it waits for the one being read, not for the
// slow ones after it.
TEST(RefreshThread, ClosingWhileItSitsInASlowParameterReadsNoOtherOne) {
  CWindow host(nullptr, WindowKind::Dialog, 0, u"", RECT{0, 0, 300, 200}, 0);
  SlowParam param, later;
  auto* view = new CRepView(&host);
  ASSERT_TRUE(view->Create(&host, RECT{0, 0, 300, 200}, 2));
  view->InsertColumn(0, u"Parameter");
  view->InsertColumn(1, u"Value");
  ASSERT_EQ(view->AddParam(&param), S_OK);
  ASSERT_EQ(view->AddParam(&later), S_OK);
  // Adding a row may read its value, so the count so far is the baseline. The parameters become
  // slow only after both rows exist, which keeps the setup itself from sleeping.
  const int later_reads = later.reads.load();
  param.slow = true;
  later.slow = true;
  view->Refresh();
  ASSERT_TRUE(
      suite_test::eventually([&] { return param.inside.load(); }, "the refresh thread in the parameter"));
  delete view;  // joins the thread
  EXPECT_EQ(later.reads.load(), later_reads) << "the refresh went on past the closing";
  host.DeliverPosted();  // a text posted after the list went is dropped
  EXPECT_TRUE(host.Children().empty());
  EXPECT_EQ(param.refs.load(), 1u) << "every reference of the rows and the thread released";
  EXPECT_EQ(later.refs.load(), 1u);
}

TEST(AboutPage, TextsAndTheLogoCentred) {
  CTestFilter* f = new CTestFilter(&CLSID_TestFilter, 2);
  ComPtr<IModuleConfig> hold(static_cast<IModuleConfig*>(f));
  // An even and an odd width pin the rounding: both halves are rounded down separately. With a
  // client 400 wide and a logo 101 wide, the left edge would be 200 - 50 = 150, whereas (400 -
  // 101) / 2 gives 149.
  for (int width : {400, 401}) {
    CWindow host(nullptr, WindowKind::Dialog, 0, u"", RECT{0, 0, width, 240}, 0);
    HRESULT hr = S_OK;
    CUnknown* u = CM4PropPageAbout::CreateInstance(nullptr, &hr);
    ComPtr<IPropertyPage> pp;
    ASSERT_EQ(u->NonDelegatingQueryInterface(IID_IPropertyPage, pp.put_void()), S_OK);
    IUnknown* obj = static_cast<IModuleConfig*>(f);
    ASSERT_EQ(pp->SetObjects(1, &obj), S_OK);
    RECT r{0, 0, width, 240};
    // The second round shows that a page can be activated again after Deactivate. Taking child 0
    // as the dialog relies on the first one being gone by then.
    for (int twice = 0; twice < 2; ++twice) {
      ASSERT_EQ(pp->Activate(&host, &r, TRUE), S_OK);
      HWND dlg = host.Children().at(0);
      const std::u16string version = GetWindowString(GetDlgItem(dlg, IDC_ABOUT_VERSION));
      EXPECT_EQ(version.rfind(u"Version: ", 0), 0u);
      EXPECT_NE(version.find(u" (build "), std::u16string::npos);
      EXPECT_FALSE(GetWindowString(GetDlgItem(dlg, IDC_ABOUT_WEB)).empty());
      SendMessageW(dlg, WM_PAINT, 0, 0);
      RECT client;
      GetClientRect(dlg, &client);
      EXPECT_EQ(host.lastBlend.left, client.right / 2 - AboutLogo().width / 2);
      EXPECT_EQ(host.lastBlend.top, 5);
      pp->Deactivate();
    }
    pp->SetObjects(0, nullptr);
  }
  // Premultiplied: no colour brighter than its alpha.
  for (uint32_t p : AboutLogo().pixels) {
    // The alpha is in the top byte, and the three colours lie below it. At an alpha of 0x80, for
    // example, no colour byte may exceed 0x80.
    const uint32_t a = p >> 24;
    ASSERT_LE((p >> 16) & 0xff, a);
    ASSERT_LE((p >> 8) & 0xff, a);
    ASSERT_LE(p & 0xff, a);
  }
}

// ---- control wrappers ----

#include <DialogControls.h>

namespace {
const DialogItem kWrapItems[] = {
    {10, WindowKind::Edit, u"", 0, 0, 50, 14, 0},
    {11, WindowKind::ComboBox, u"", 0, 20, 50, 60, 0},
    {12, WindowKind::CheckBox, u"", 0, 40, 50, 10, 0},
    {13, WindowKind::UpDown, u"", 60, 0, 10, 14, 0},
    {14, WindowKind::RadioButton, u"", 0, 60, 50, 10, 0},
    {15, WindowKind::RadioButton, u"", 0, 70, 50, 10, 0},
};
// The last number is the count of kWrapItems and must be changed along with that array.
const DialogResource kWrapDialog = {1, 100, 100, u"MS Sans Serif", 8, kWrapItems, 6};
}  // namespace

// Every call must be harmless before Attach: queries answer 0, -1 or false, and a text buffer
// keeps what it held. Attaching a null window counts as not attached.
TEST(DialogControls, UnattachedWrappersAnswerNothing) {
  HCheckBox check;
  HComboBox combo;
  HEditBox edit;
  char16_t buf[8] = u"keep";
  EXPECT_EQ(check.GetCheck(), 0) << "an unattached box is not checked";
  EXPECT_EQ(combo.GetCurSel(), -1);
  EXPECT_EQ(combo.SelectString(u"x"), -1);
  EXPECT_EQ(combo.GetText(buf, 8), -1);
  EXPECT_FALSE(edit.GetText(buf));
  EXPECT_EQ(std::u16string(buf), u"keep");
  check.Attach(nullptr);
  EXPECT_FALSE(check.Attached());
}

TEST(DialogControls, AttachedWrappers) {
  CWindow host(nullptr, WindowKind::Dialog, 0, u"", RECT{0, 0, 300, 300}, 0);
  HWND dlg = host.CreateDialogChild(kWrapDialog, nullptr);
  HEditBox edit;
  HComboBox combo;
  HCheckBox check;
  HSpin spin;
  edit.Attach(GetDlgItem(dlg, 10));
  combo.Attach(GetDlgItem(dlg, 11));
  check.Attach(GetDlgItem(dlg, 12));
  spin.Attach(GetDlgItem(dlg, 13));

  char16_t buf[260] = {};
  edit.SetInt(-42);
  ASSERT_TRUE(edit.GetText(buf));
  EXPECT_EQ(std::u16string(buf), u"-42");
  // The limit of 249 characters belongs to GetText, not to the buffer, which has room for 260.
  edit.SetText(std::u16string(249, u'a').c_str());
  EXPECT_TRUE(edit.GetText(buf));
  edit.SetText(std::u16string(250, u'a').c_str());
  EXPECT_FALSE(edit.GetText(buf)) << "250 characters are too many";
  edit.SetText(nullptr);
  EXPECT_TRUE(edit.GetText(buf));
  EXPECT_EQ(std::u16string(buf), u"");

  for (const char16_t* s : {u"Custom", u"DCI 2K", u"DCI 4K"}) combo.AddString(s);
  EXPECT_EQ(combo.SelectString(u"DCI 4K"), 2);
  EXPECT_EQ(combo.SelectString(u"DCI"), -1) << "exact only";
  // The first entry with the prefix is taken, which is "DCI 2K" at index 1 and not "DCI 4K". Its
  // six characters are the length that GetText returns below, without the terminator.
  EXPECT_EQ(combo.SelectPrefix(u"DCI"), 1);
  EXPECT_EQ(combo.GetCurSel(), 1);
  combo.SetCurSel(-1);
  EXPECT_EQ(combo.GetCurSel(), 1) << "a negative index is ignored";
  EXPECT_EQ(combo.GetText(buf, 260), 6);

  // Any non-zero value checks the box and reads back as 1.
  check.SetCheck(5);
  EXPECT_EQ(check.GetCheck(), 1);
  check.SetCheck(0);
  EXPECT_EQ(check.GetCheck(), 0);
  check.SetDisabled(TRUE);
  EXPECT_FALSE(check.IsEnabled());
  check.SetDisabled(0x100);  // only the low byte counts
  EXPECT_TRUE(check.IsEnabled());

  spin.SetRange(0, 50000);
  // GetPos returns the position as a signed 16-bit number, so 40000 reads as 40000 - 65536 =
  // -25536. Positions above 32767 have to be taken from the low word of GetPosRaw.
  spin.SetPos(40000);
  EXPECT_EQ(spin.GetPos(), -25536);
  EXPECT_EQ(LOWORD(spin.GetPosRaw()), 40000);

  // Pairs a button's id with the value it stands for, so 7 checks button 15. GetValue answers 0
  // when none is checked, so a button with the value 0 could not be told apart from that.
  static const RadioButtonGroup::Entry table[] = {{14, 3}, {15, 7}, {0, 0}};
  RadioButtonGroup group;
  group.SetTable(table);
  EXPECT_EQ(group.GetValue(dlg), 0) << "none checked";
  group.SetValue(dlg, 7);
  EXPECT_EQ(IsDlgButtonChecked(dlg, 14), 0u);
  EXPECT_EQ(group.GetValue(dlg), 7);
}

TEST_F(ListPage, RefreshReadsStatisticsWhileTheyAreWritten) {
  // A streaming thread counts frames while the list re-reads its rows.
  std::atomic<bool> stop{false};
  // The field is a plain integer, so atomic_ref makes each store whole. Relaxed order is enough,
  // as no other data depends on the count. Nothing before the join may leave the test early,
  // because destroying a running std::thread ends the program.
  std::thread writer([&] {
    for (ULONGLONG n = 1; !stop; ++n)
      std::atomic_ref<ULONGLONG>(filter_->Record().framesDone).store(n, std::memory_order_relaxed);
  });
  const int row = RowOf(list_, u"[State] Frames done");
  // The refresh thread reads while the writer writes: each pause lets it run into the writes.
  for (int i = 0; i < 20; ++i) {
    page_->View()->Refresh();
    suite_test::vary_timing(std::chrono::milliseconds(2));
    host_.DeliverPosted();
  }
  // The writer counts from 1, so a "0" in the row can only be a text read before its first store.
  WaitRows([&] { return Cell(list_, row, 1) != u"0"; });
  // The writer uses the filter's record, so it must be stopped and joined before the fixture
  // releases the filter.
  stop = true;
  writer.join();
  EXPECT_NE(Cell(list_, row, 1), u"0");
}
