// The multiplexer's settings page as its GetPages names it, on the headless window layer.
#include <gtest/gtest.h>

#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>

#include "mxf_mux_page.h"
#include "mxf_muxer.h"
#include "pagetest.h"
#include "testfilters.h"

using namespace veltrane::mxfmuxer;

namespace {

class MxfMuxPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
    ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/mxf_mux.so"));
  }
  void SetUp() override {
    // A repeated call on the same thread returns S_FALSE, which still counts as success.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(
        CoCreateInstance(CLSID_MXFMuxer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, mux_.put_void()),
        S_OK);
    ASSERT_EQ(mux_.As(IID_IModuleConfig, &config_), S_OK);
    // Resetting and committing before the page is created makes every test start from profile 300,
    // whatever values the filter held after creation, and lets the page open with nothing edited.
    config_->ResetToDefaults();
    ASSERT_EQ(config_->CommitChanges(nullptr), S_OK);
    page_ = std::make_unique<dshow_test::HeadlessPage>(mux_.get(), CLSID_MXFMuxerPropPage, SIZE{375, 325});
    ASSERT_EQ(page_->activated, S_OK);
  }
  CWindow* Item(int id) { return page_->Item(id); }
  // Looks entries up by their text so that the tests do not depend on the order of the list; -1
  // means the name is absent.
  int Index(int id, const std::u16string& name) {
    const auto& items = Item(id)->Items();
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == name) return static_cast<int>(i);
    return -1;
  }
  // Asks the filter and not the page, so it shows what a commit really stored. The conversion to
  // VT_I4 covers parameters of different integer types.
  LONG Committed(const GUID& id) {
    VARIANT v, i4;
    VariantInit(&v);
    VariantInit(&i4);
    config_->GetValue(&id, &v);
    EXPECT_TRUE(SUCCEEDED(VariantChangeType(&i4, &v, 0, VT_I4)));
    VariantClear(&v);
    return i4.lVal;
  }
  std::u16string CommittedText(const GUID& id) {
    VARIANT v;
    VariantInit(&v);
    config_->GetValue(&id, &v);
    std::u16string t = v.vt == VT_BSTR && v.bstrVal ? v.bstrVal : u"";
    VariantClear(&v);
    return t;
  }

  // Members are destroyed in reverse order, so the page goes first, then the configuration
  // interface, and the filter's own reference last.
  ComPtr<IBaseFilter> mux_;
  ComPtr<IModuleConfig> config_;
  std::unique_ptr<dshow_test::HeadlessPage> page_;
};

}  // namespace

TEST_F(MxfMuxPage, ControlsAndLabels) {
  for (int id : {IDC_MXF_PROFILE, IDC_MXF_PATTERN, IDC_MXF_FRAME_RATE, IDC_MXF_CLIP_NAME, IDC_MXF_TIMECODE,
                 IDC_MXF_VIDEO_DURATION, IDC_MXF_AUDIO_DURATION, IDC_MXF_DROP_FRAME, IDC_MXF_OLD_XDCAM})
    EXPECT_NE(Item(id), nullptr) << id;
  std::vector<std::u16string> labels;
  for (CWindow* c : AsWindow(page_->Dialog())->Children()) labels.push_back(c->Text());
  for (const char16_t* l : {u"Multiplexing options", u"Profile", u"Operational pattern", u"Frame rate",
                            u"User clip name (6 chars)", u"Start timecode", u"Start video duration",
                            u"Start audio duration", u"Use drop frame timecode", u"Old style XDCAM spec 1.1"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), l), labels.end()) << std::string(l, l + 5);
  // One entry for each profile that InitParams registers.
  EXPECT_EQ(Item(IDC_MXF_PROFILE)->Items().size(), 8u);
  EXPECT_EQ(Item(IDC_MXF_PROFILE)->Text(), u"Default");
  EXPECT_EQ(page_->Page()->IsPageDirty(), S_FALSE) << "filling is no edit";
}

TEST_F(MxfMuxPage, ProfilesEnableTheirControls) {
  // The rows below are filled by position, so the flags must keep this order; shown is the pattern
  // the page displays once the profile is selected.
  struct Case {
    const char16_t* profile;
    bool dropFrame, oldXdcam, timing, clipName, pattern, frameRate;
    const char16_t* shown;
  };
  // One page runs through all the rows, so their order tells something: Default after DVCPRO
  // proves that the pattern returns from OpAtom to Op1A and that its box is enabled again.
  const Case cases[] = {
      {u"Panasonic P2 DVCPRO", true, false, true, true, false, false, u"OpAtom"},
      {u"Default", false, false, false, false, true, true, u"Op1A"},
      {u"Sony XDCAM HD", false, true, false, false, false, false, u"Op1A"},
      {u"DCI 4K", false, false, false, false, false, true, u"OpAtom"},
  };
  for (const Case& c : cases) {
    // Six characters are the whole of the shortest name, "DCI 4K"; a larger count would read past
    // its end.
    SCOPED_TRACE(std::string(c.profile, c.profile + 6));
    Item(IDC_MXF_PROFILE)->UserSelect(Index(IDC_MXF_PROFILE, c.profile));
    EXPECT_EQ(Item(IDC_MXF_DROP_FRAME)->Enabled(), c.dropFrame);
    EXPECT_EQ(Item(IDC_MXF_OLD_XDCAM)->Enabled(), c.oldXdcam);
    for (int id : {IDC_MXF_TIMECODE, IDC_MXF_VIDEO_DURATION, IDC_MXF_AUDIO_DURATION})
      EXPECT_EQ(Item(id)->Enabled(), c.timing);
    EXPECT_EQ(Item(IDC_MXF_CLIP_NAME)->Enabled(), c.clipName);
    EXPECT_EQ(Item(IDC_MXF_PATTERN)->Enabled(), c.pattern);
    EXPECT_EQ(Item(IDC_MXF_FRAME_RATE)->Enabled(), c.frameRate);
    EXPECT_EQ(Item(IDC_MXF_PATTERN)->Text(), c.shown);
    EXPECT_EQ(page_->Page()->IsPageDirty(), S_OK);
  }
}

TEST_F(MxfMuxPage, Dci2kAt25IsRefusedUnderWarning) {
  Item(IDC_MXF_PROFILE)->UserSelect(Index(IDC_MXF_PROFILE, u"DCI 2K"));
  // 25.000 is code 3, neither 2 nor 9, so ApplyParams refuses it for profile 201.
  Item(IDC_MXF_FRAME_RATE)->UserSelect(Index(IDC_MXF_FRAME_RATE, u"25.000"));
  EXPECT_TRUE(FAILED(page_->Page()->Apply()));
  EXPECT_EQ(page_->Host().lastBoxText, u"Invalid framerate for DCI 2K profile, use 24 or 48fps");
  EXPECT_EQ(page_->Host().lastBoxCaption, u"Warning");
  // The new profile had passed its own check, but only in the copy that the refused frame rate
  // then discarded.
  EXPECT_EQ(Committed(MXFMUX_Profile), 300);
  EXPECT_EQ(Item(IDC_MXF_PROFILE)->Text(), u"Default") << "the committed values shown again";
}

TEST_F(MxfMuxPage, ClipNameAndTimingReachTheirParameters) {
  // This profile is chosen first because it enables the clip name, timing and drop frame controls
  // used below.
  Item(IDC_MXF_PROFILE)->UserSelect(Index(IDC_MXF_PROFILE, u"Panasonic P2 DVCPRO"));
  Item(IDC_MXF_CLIP_NAME)->UserType(u"CLIP01X");  // six characters at most
  Item(IDC_MXF_TIMECODE)->UserType(u"90000");
  Item(IDC_MXF_DROP_FRAME)->UserClick();
  ASSERT_EQ(page_->Page()->Apply(), S_OK) << page_->Host().lastBoxText.size();
  EXPECT_EQ(Committed(MXFMUX_Profile), 100);
  // The seventh character, X, was dropped on typing, so the name arrives without it.
  EXPECT_EQ(CommittedText(MXFMUX_UserClipName), u"CLIP01");
  EXPECT_EQ(Committed(MXFMUX_StartTimecode), 90000);
  EXPECT_EQ(Committed(MXFMUX_UseDropFrame), 1);
  // Back to a profile without timing: the disabled boxes give 0, the drop-frame switch too.
  Item(IDC_MXF_PROFILE)->UserSelect(Index(IDC_MXF_PROFILE, u"Default"));
  ASSERT_EQ(page_->Page()->Apply(), S_OK);
  EXPECT_EQ(Committed(MXFMUX_StartTimecode), 0);
  EXPECT_EQ(Committed(MXFMUX_UseDropFrame), 0);
  // Unlike the timing boxes, the disabled name box does not clear its parameter.
  EXPECT_EQ(CommittedText(MXFMUX_UserClipName), u"CLIP01") << "kept for the profiles that use it";
}
