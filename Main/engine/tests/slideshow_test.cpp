// The slide-show source: SlideShow.xml, slide order, timeline times, the document's device list.
#include <gtest/gtest.h>

#include <sandrel/kestrin_doc.h>
#include <sandrel/slideshow_source.h>
#include <sandrel/task.h>
#include <win32/known_folders.h>
#include <win32/strings.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sandrel_test/transfer_fixture.h>

using namespace sandrel;
using win32::utf16_to_utf8;
using win32::utf8_to_utf16;

namespace {

std::string ReadText(const std::string& path) {
  std::ostringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

std::string ShowFile() {
  return win32::known_folder_path(CSIDL_APPDATA) + "/Ubrex Digital Media/SlideShow.xml";
}

class SlideShowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandrel_test::RegisterTransferModules());
    dir_ = sandrel_test::NewFolder("slides");
    for (const char* name : {"a.png", "b.png", "c.png"}) std::ofstream(dir_ + "/" + name) << "x";
    std::filesystem::remove_all(std::filesystem::path(ShowFile()).parent_path());
  }
  CSlideShowSrcDev* Device(CKestrinDoc& doc) {
    return dynamic_cast<CSlideShowSrcDev*>(doc.FindDeviceByName(u"Slide Show", 0));
  }
  CSlideInfo* Slide(const std::string& name, float seconds) {
    auto* s = new CSlideInfo();
    s->path = utf8_to_utf16(dir_ + "/" + name);
    s->duration = seconds;
    return s;
  }
  std::string dir_;
  sandrel_test::FakeUi ui_;
  sandrel_test::FakePower power_;
};

TEST_F(SlideShowTest, TheDocumentListsTheSourcesInTheirOrder) {
  CKestrinDoc doc(ui_, power_);
  ASSERT_GE(doc.GetDevices().size(), 5u);
  const char16_t* names[] = {u"My Computer", u"Video DVD", u"YouTube", u"Slide Show", u"Audio CD"};
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(names[i], doc.GetDevices()[i]->GetName()) << i;
    EXPECT_EQ(0, doc.GetDevices()[i]->GetKind()) << i;
  }
}

TEST_F(SlideShowTest, InsertionGoesAfterTheIndexOrFirst) {
  CKestrinDoc doc(ui_, power_);
  CSlideShowSrcDev* dev = Device(doc);
  ASSERT_TRUE(dev);
  dev->InsertSlide(-1, Slide("a.png", 5));
  dev->InsertSlide(-1, Slide("b.png", 5));  // no selection: first
  dev->InsertSlide(0, Slide("c.png", 5));   // after the first
  dev->InsertSlide(7, Slide("a.png", 1));   // outside the list: first
  std::vector<std::string> order;
  for (CSlideInfo* s : dev->GetSlides())
    order.push_back(std::filesystem::path(utf16_to_utf8(s->path)).filename());
  EXPECT_EQ((std::vector<std::string>{"a.png", "b.png", "c.png", "a.png"}), order);
  EXPECT_DOUBLE_EQ(16.0, dev->GetSelectedDuration());
  dev->GetSlides().front()->duration = 5;
  EXPECT_DOUBLE_EQ(20.0, dev->GetSelectedDuration());
}

TEST_F(SlideShowTest, TheShowIsKeptEvenWhenTheMakersFolderIsMissing) {
  {
    CKestrinDoc doc(ui_, power_);
    CSlideShowSrcDev* dev = Device(doc);
    dev->InsertSlide(-1, Slide("b.png", 3));
    dev->InsertSlide(-1, Slide("a.png", 2.5f));
  }
  const std::string text = ReadText(ShowFile());
  const std::string a = dir_ + "/a.png", b = dir_ + "/b.png";
  EXPECT_EQ("<?xml version=\"1.0\" ?>\n<slideshow>\n    <slide source=\"" + a +
                "\" duration=\"2.50\" />\n    <slide source=\"" + b +
                "\" duration=\"3.00\" />\n    <audio source=\"\" />\n</slideshow>\n",
            text);
  CKestrinDoc doc(ui_, power_);
  CSlideShowSrcDev* dev = Device(doc);
  ASSERT_EQ(2u, dev->GetSlides().size());
  EXPECT_EQ(utf8_to_utf16(a), dev->GetSlides()[0]->path);
  EXPECT_FLOAT_EQ(2.5f, dev->GetSlides()[0]->duration);
  EXPECT_TRUE(dev->GetMusicPath().empty());
}

TEST_F(SlideShowTest, LoadingDropsMissingPicturesAndReadsDurations) {
  const std::string show = dir_ + "/show.xml";
  std::ofstream(show) << "<?xml version=\"1.0\" ?><slideshow>"
                      << "<slide source=\"" << dir_ << "/a.png\" duration=\"7\"/>"
                      << "<slide source=\"" << dir_ << "/gone.png\" duration=\"1\"/>"
                      << "<slide duration=\"1\"/>"
                      << "<slide source=\"" << dir_ << "/c.png\" duration=\" 1.5\"/>"
                      << "<slide source=\"" << dir_ << "/b.png\" duration=\"soon\"/>"
                      << "<slide source=\"" << dir_ << "/b.png\"/>"
                      << "<audio source=\"" << dir_ << "/tune.mp3\"/><audio source=\"second\"/></slideshow>";
  CKestrinDoc doc(ui_, power_);
  CSlideShowSrcDev* dev = Device(doc);
  dev->LoadSlideShow(utf8_to_utf16(show));
  struct Want {
    const char* name;
    float seconds;
  };
  const Want want[] = {{"a.png", 7}, {"c.png", 1.5f}, {"b.png", 0}, {"b.png", 5}};
  ASSERT_EQ(std::size(want), dev->GetSlides().size());
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(utf8_to_utf16(dir_ + "/" + want[i].name), dev->GetSlides()[i]->path) << i;
    EXPECT_FLOAT_EQ(want[i].seconds, dev->GetSlides()[i]->duration) << i;
  }
  EXPECT_EQ(utf8_to_utf16(dir_ + "/tune.mp3"), dev->GetMusicPath());

  for (const char* bad : {"not xml <<", "<?xml version=\"1.0\" ?><other><slide source=\"x\"/></other>"}) {
    std::ofstream(show) << bad;
    dev->LoadSlideShow(utf8_to_utf16(show));
    EXPECT_TRUE(dev->GetSlides().empty()) << bad;
  }
}

TEST_F(SlideShowTest, TheTimelineRunsToTheEndOfTheLastPicture) {
  CKestrinDoc doc(ui_, power_);
  CSlideShowSrcDev* dev = Device(doc);
  dev->InsertSlide(-1, Slide("c.png", 0.00000001f));
  dev->InsertSlide(-1, Slide("b.png", 3));
  dev->InsertSlide(-1, Slide("a.png", 2.5f));
  ASSERT_EQ(S_OK, dev->BuildTimeline());
  EXPECT_EQ(55000000, dev->GetTotalDuration()) << "a picture of 0.00000001 s ends where it starts";
  IRenderEngine* engine = dev->GetRenderEngine();
  ASSERT_TRUE(engine);
  ComPtr<IPin> video, audio, none;
  ASSERT_EQ(S_OK, engine->GetGroupOutputPin(0, video.put()));
  ASSERT_EQ(S_OK, engine->GetGroupOutputPin(1, audio.put()));
  EXPECT_NE(S_OK, engine->GetGroupOutputPin(2, none.put()));

  // One task per transfer whatever files are named; the target is not asked to prepare.
  std::vector<ITask*> tasks;
  std::vector<CString> files = {u"/ignored.avi"};
  auto* computer = dynamic_cast<CTargetDevice*>(doc.FindDeviceByName(u"My Computer", 1));
  ASSERT_TRUE(dev->CreateTasks(tasks, computer, &files));
  ASSERT_EQ(1u, tasks.size());
  auto* task = dynamic_cast<CTranscodeTask*>(tasks[0]);
  EXPECT_EQ(u"Slide Show", task->GetItemName());
  EXPECT_TRUE(task->GetSourceLocation().empty());
  EXPECT_FALSE(task->IsAudioItem());
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(S_OK, dev->GetRenderEngine()->GetFilterGraph(graph.put()));
  EXPECT_EQ(graph.get(), task->GetGraph());
  delete task;
}

}  // namespace
