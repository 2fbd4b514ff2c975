// What the install registers (tools/register-modules.sh, which `make run` calls) is all a transfer
// needs: on a registry holding nothing else, the AVI format's default profile ("DivX", whose encoder
// stand-in registers only on request) converts instead of showing the missing-component notice.
#include <gtest/gtest.h>

#include <sandrel/computer_devices.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/target_handler.h>
#include <win32/strings.h>

#include <sandrel_test/transfer_fixture.h>

using namespace sandrel;
using namespace sandrel_test;

namespace {

TEST(Install, ItsRegistrationsLetTheAviFormatsDefaultProfileConvert) {
  // Into this process's private registry, before anything here has read it.
  ASSERT_EQ(0, Shell("'" SUITE_SOURCE_DIR "/tools/register-modules.sh' '" SUITE_BINARY_DIR "' >/dev/null"));
  EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  FakeUi ui;
  FakePower power;
  CKestrinDoc doc(ui, power);
  auto* computer = static_cast<CComputerTgtDev*>(doc.FindDeviceByName(u"My Computer", 1));
  auto* source = static_cast<CSourceDevice*>(doc.FindDeviceById(CKestrinDoc::kComputerSource));
  const std::string folder = NewFolder("target");
  computer->GetFolderPage()->ShowFolder(win32::utf8_to_utf16(folder));
  computer->SelectHandler(5);
  CTargetHandler* avi = computer->GetSelectedHandler();
  ASSERT_EQ(u"avi", avi->GetFileExtension());
  ASSERT_EQ(u"DivX", avi->GetProfiles()[static_cast<size_t>(avi->GetSelectedProfile())]->name);

  const std::string clip = MakeClip(Clip::Mp4Avc640x360);
  std::vector<CString> files{win32::utf8_to_utf16(clip)};
  doc.AddTasks(source, &files, computer);
  ASSERT_TRUE(RunQueue(doc));
  ASSERT_TRUE(ui.messages.empty()) << ui.messages[0];
  ASSERT_TRUE(ui.errors.empty()) << ui.errors[0];
  Probe p = ProbeFile(folder + "/avc640.avi");
  EXPECT_EQ("avi", p.Get("format.format_name"));
  EXPECT_EQ("mpeg4", p.Get(p.Stream("video") + "codec_name"));
  EXPECT_EQ("aac", p.Get(p.Stream("audio") + "codec_name"));
  EXPECT_EQ("", DecodeErrors(folder + "/avc640.avi"));
}

}  // namespace
