// The online video page offscreen against a loopback python3 http.server: search, paging,
// thumbnails and placeholders, the status line, opening a result.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sandrel/kestrin_app.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/youtube_source.h>
#include <sandrel_ui/controls.h>
#include <sandrel_ui/media_list.h>
#include <sandrel_ui/youtube_page.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <suite_test/wait.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win32/strings.h>

#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <sandrel_test/transfer_fixture.h>

#include "ui_test_support.h"

using namespace sandrel;
using sandrel::ui::CYouTubeSrcPage;

namespace {

// The zeroed address leaves port 0, so the kernel picks an unused loopback port and getsockname
// reads it back. The socket is closed again and nothing listens there: the fixture gives the
// number to its server, and OneKeyOneSearch uses one as an address that refuses connections.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

class YouTubePageTest : public ::testing::Test {
 protected:
  // The folder must exist before the fork, because the server is started on it. The document and
  // page come last, once the feed address is in the profile and the server has answered.
  void SetUp() override {
    ui_test::App();
    dir_ = sandrel_test::NewFolder("www");
    std::filesystem::create_directories(dir_ + "/feeds/api");
    const int port = FreePort();
    base_ = "http://127.0.0.1:" + std::to_string(port);
    pid_ = fork();
    // The child becomes the server. http.server logs requests to stderr, hence the dup2 onto
    // descriptor 2; after a failed exec, _exit keeps the child from running on into the test or
    // its exit handlers.
    if (pid_ == 0) {
      // The server's request lines, to count the searches sent.
      const int log = open((dir_ + "/requests.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) dup2(log, 2);
      execlp("python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind", "127.0.0.1",
             "--directory", dir_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    CKestrinApp::WriteProfileString(u"General", u"VideoFeedServer", win32::utf8_to_utf16(base_));
    // 120 by 90 has the same 4:3 shape as the 64 by 48 thumbnail, so the scaled green can fill it
    // without borders.
    QImage thumb(120, 90, QImage::Format_RGB32);
    thumb.fill(Qt::green);
    thumb.save(QString::fromStdString(dir_ + "/good.png"));
    std::ofstream(dir_ + "/bad.jpg") << "not a picture";
    auto group = [&](const std::string& thumb_file) {
      return "<media:group><media:thumbnail url='" + base_ + "/" + thumb_file + "'/><media:player url='" +
             base_ + "/watch?v=" + thumb_file + "'/></media:group>";
    };
    // The feed is a plain file, and http.server drops the query string when it looks up a path, so
    // every search and every page gets these three entries and the total of 37. They cover a
    // thumbnail that loads, one that does not decode and none at all.
    std::ofstream(dir_ + "/feeds/api/videos")
        << "<?xml version='1.0' "
           "encoding='UTF-8'?>\n<feed><openSearch:totalResults>37</openSearch:totalResults>"
        << "<entry><title>Green</title><content>a green one</content>" << group("good.png") << "</entry>"
        << "<entry><title>Broken</title><content>bad thumbnail</content>" << group("bad.jpg") << "</entry>"
        << "<entry><title>Bare</title></entry></feed>";
    std::string body;
    // The child needs time to start listening. Fetching a picture keeps this probe out of the
    // search count in OneKeyOneSearch.
    suite_test::eventually([&] { return HttpGet(base_ + "/good.png", "test", &body); }, "the feed server");
    doc_ = std::make_unique<CKestrinDoc>(fake_ui_, power_);
    dev_ = dynamic_cast<CYouTubeSrcDev*>(doc_->FindDeviceByName(u"YouTube", 0));
    ASSERT_TRUE(dev_);
    page_ = std::make_unique<CYouTubeSrcPage>(doc_.get(), dev_);
    dev_->GetPage()->AttachWindow(page_.get());
  }
  // The page is detached from the device before it is destroyed, and destroyed before the document
  // it was built on. waitpid collects the stopped server so that no zombie is left.
  void TearDown() override {
    dev_->GetPage()->AttachWindow(nullptr);
    page_.reset();
    doc_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string dir_, base_;
  // The check for a positive value in TearDown matters: kill with -1 would signal every process
  // the user may signal.
  pid_t pid_ = -1;
  sandrel_test::FakeUi fake_ui_;
  sandrel_test::FakePower power_;
  std::unique_ptr<CKestrinDoc> doc_;
  CYouTubeSrcDev* dev_ = nullptr;
  std::unique_ptr<CYouTubeSrcPage> page_;
};

TEST_F(YouTubePageTest, ResultsShowWithThumbnailsOrThePlaceholder) {
  EXPECT_EQ("No results", page_->Status()->text().toStdString());
  auto* label = ui::FindById<QLabel>(page_.get(), 1047);
  EXPECT_EQ("Search:", label ? label->text().toStdString() : "");
  for (int button : {1049, 1050, 1051})
    EXPECT_NE(nullptr, ui::FindById<QAbstractButton>(page_.get(), button));
  page_->SearchEdit()->setText(QStringLiteral("green"));
  page_->OnNext();  // paging before a search: nothing to page through
  QTest::keyClick(page_->SearchEdit(), Qt::Key_Return);
  auto* list = page_->List();
  ASSERT_EQ(3, list->GetItemCount());
  EXPECT_EQ("Green\na green one", list->GetItem(0)->text.toStdString());
  EXPECT_EQ("Bare\n", list->GetItem(2)->text.toStdString());
  EXPECT_EQ(QSize(64, 48), list->GetItem(0)->thumbnail.bitmap.size());
  EXPECT_FALSE(list->GetItem(0)->thumbnail.has_alpha);
  // Drawn as the user sees it: the green picture fills the thumbnail cell; the search button shows
  // its picture.
  page_->show();
  ASSERT_TRUE(ui_test::WaitFor([&] { return page_->isVisible(); }));
  const QImage cell = ui_test::GrabCell(list, 0, list->ThumbnailColumn());
  // 64 x 48 is 3072 pixels and nine tenths of that is 2764, which leaves room for a differing
  // edge.
  EXPECT_GE(ui_test::CountColour(cell, cell.rect(), Qt::green), 64 * 48 * 9 / 10);
  const QImage placeholder_cell = ui_test::GrabCell(list, 1, list->ThumbnailColumn());
  EXPECT_TRUE(ui_test::Drawn(placeholder_cell));
  auto* search = ui::FindById<ui::CFlatButton>(page_.get(), 1049);
  ASSERT_NE(nullptr, search);
  EXPECT_TRUE(ui_test::Drawn(search->grab().toImage()));
  CAlphaBitmap placeholder;
  ui::LoadBitmap(placeholder, 342);
  // Row 1 has a picture that does not decode and row 2 no thumbnail in the feed, yet both must
  // show bitmap 342.
  for (int row : {1, 2}) {
    EXPECT_TRUE(list->GetItem(row)->thumbnail.has_alpha) << row;
    EXPECT_EQ(placeholder.bitmap, list->GetItem(row)->thumbnail.bitmap) << row;
  }
  // The range follows from the first index and a page of ten, not from the three rows received.
  // Two steps forward go from 1 over 11 to 21, one step back returns to 11.
  EXPECT_EQ("Showing result number 1 to 10 of 37 total query results", page_->Status()->text().toStdString());
  page_->OnNext();
  page_->OnNext();
  EXPECT_EQ("Showing result number 21 to 30 of 37 total query results",
            page_->Status()->text().toStdString());
  page_->OnPrevious();
  EXPECT_EQ(11, dev_->GetResultsPage()->FirstIndex());
  QTest::keyClick(page_->SearchEdit(), Qt::Key_Enter);
  EXPECT_EQ(1, dev_->GetResultsPage()->FirstIndex()) << "Enter searches from the first result";

  ui_test::RecordingLauncher launcher;
  // Opening goes by the current row, not by check marks; row 1 is the Broken entry, whose player
  // address ends in bad.jpg.
  list->setCurrentIndex(list->model()->index(1, list->DescriptionColumn()));
  page_->OpenInBrowser();
  ASSERT_EQ(1u, launcher.urls.size());
  EXPECT_EQ(base_ + "/watch?v=bad.jpg", launcher.urls[0]);
}

// Each way of starting a search sends exactly one request; a service out of reach is named on the
// status line with the reason.
TEST_F(YouTubePageTest, OneKeyOneSearch) {
  // Counts feed requests in the server's log; thumbnail fetches have other paths and drop out.
  // http.server writes the line before it sends the reply, so an answered search is already
  // logged.
  auto searches = [&] {
    std::ifstream in(dir_ + "/requests.log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.find("GET /feeds/api/videos?") != std::string::npos;
    return n;
  };
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  auto* button = ui::FindById<QAbstractButton>(page_.get(), 1049);
  ASSERT_NE(nullptr, button);
  const Case cases[] = {
      {"Return in the box", [&] { QTest::keyClick(page_->SearchEdit(), Qt::Key_Return); }},
      {"Enter in the box", [&] { QTest::keyClick(page_->SearchEdit(), Qt::Key_Enter); }},
      {"the search button", [&] { button->click(); }},
  };
  page_->SearchEdit()->setText(QStringLiteral("green"));
  // The log grows over the whole test, so each case compares with the count taken just before it.
  for (const Case& c : cases) {
    const int before = searches();
    c.act();
    EXPECT_EQ(before + 1, searches()) << c.what;
    EXPECT_EQ("Showing result number 1 to 10 of 37 total query results",
              page_->Status()->text().toStdString())
        << c.what;
  }
  // The page already exists here, so the test also needs the address to be read anew for the next
  // search.
  CKestrinApp::WriteProfileString(u"General", u"VideoFeedServer",
                                  win32::utf8_to_utf16("http://127.0.0.1:" + std::to_string(FreePort())));
  QTest::keyClick(page_->SearchEdit(), Qt::Key_Return);
  const std::string status = page_->Status()->text().toStdString();
  // A result of 0 requires the sentence at the very start of the status; the address may stand
  // anywhere.
  EXPECT_EQ(0u, status.find("The video service cannot be reached: ")) << status;
  EXPECT_NE(std::string::npos, status.find("127.0.0.1")) << status;
  EXPECT_EQ(0, page_->List()->GetItemCount());
}

// Rows are checked as 2, then 0, but must come back in list order, Green before Bare. Collecting
// them also clears the checks.
TEST_F(YouTubePageTest, TheCheckedRowsBecomeTheTasks) {
  page_->OnSearch();
  page_->List()->SetCheck(2, true);
  page_->List()->SetCheck(0, true);
  std::vector<CVideoSearchResult*> results;
  dev_->GetResultsPage()->GetCheckedResults(results);
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(u"Green", results[0]->GetTitle());
  EXPECT_EQ(u"Bare", results[1]->GetTitle());
  EXPECT_FALSE(page_->List()->GetCheck(0)) << "the checks are cleared";
}

}  // namespace
