// The online video source against a loopback python3 http.server: the feed request, entries,
// paging, item names, stream addresses and a transfer through the URL source.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sandrel/computer_devices.h>
#include <sandrel/kestrin_app.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/target_handler.h>
#include <sandrel/youtube_source.h>
#include <sys/socket.h>
#include <suite_test/wait.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win32/strings.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <sandrel_test/transfer_fixture.h>

using namespace sandrel;
using win32::utf16_to_utf8;
using win32::utf8_to_utf16;

namespace {

// Port 0 in the zeroed address makes the kernel choose an unused port, and getsockname reads the
// choice back. The socket is closed before returning, so the number can be bound by the feed
// server or left as an address where nothing listens.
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

// Title and content go in as raw XML, so the caller escapes them. An empty group makes an entry
// without thumbnail and player.
std::string Entry(const std::string& title, const std::string& content, const std::string& group) {
  return "<entry><title type='text'>" + title + "</title><content type='text'>" + content + "</content>" +
         group + "</entry>\n";
}

// Each test gets its own python3 server process over a new folder. The feed is a plain file there,
// and http.server drops the query string when it looks for a file, so every search gets the same
// answer whatever its words, start index or page size.
class YouTubeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sandrel_test::NewFolder("www");
    std::filesystem::create_directories(dir_ + "/feeds/api");
    port_ = FreePort();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", "-m", "http.server", std::to_string(port_).c_str(), "--bind", "127.0.0.1",
             "--directory", dir_.c_str(), static_cast<char*>(nullptr));
      // Reached only when execlp fails. _exit leaves without running the exit handlers and stream
      // flushes this child inherited from the test process.
      _exit(127);
    }
    // One server plays both hosts: the feed is read below /feeds/api and the stream address is
    // built on the same base.
    CKestrinApp::WriteProfileString(u"General", u"VideoFeedServer", utf8_to_utf16(base_));
    CKestrinApp::WriteProfileString(u"General", u"VideoSiteServer", utf8_to_utf16(base_));
    std::ofstream(dir_ + "/ping") << "ok";
    std::string body;
    // The server needs a moment to start after the fork, so the ping file is asked for until it
    // arrives. Without this wait the first search could meet a closed port.
    suite_test::eventually([&] { return HttpGet(base_ + "/ping", "test", &body); }, "the feed server");
  }
  void TearDown() override {
    // pid_ stays -1 when there is no child, and kill(-1) would signal every process this user may
    // signal. waitpid then collects the child so that no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The total is passed as a whole element, not as a number. Each call replaces the previous feed,
  // and the temporary stream is closed at the end of the statement, so the file is complete before
  // the next request.
  void Feed(const std::string& total, const std::string& entries) {
    std::ofstream(dir_ + "/feeds/api/videos")
        << "<?xml version='1.0' encoding='UTF-8'?>\n<feed xmlns='http://www.w3.org/2005/Atom' "
           "xmlns:openSearch='http://a9.com/-/spec/opensearchrss/1.0/' "
           "xmlns:media='http://search.yahoo.com/mrss/'>"
        << total << entries << "</feed>\n";
  }
  // The two thumbnails differ in name so that a test can tell which one was taken.
  std::string Group(const std::string& player) {
    return "<media:group><media:thumbnail url='" + base_ + "/t1.jpg'/><media:thumbnail url='" + base_ +
           "/t2.jpg'/><media:player url='" + base_ + player + "'/></media:group>";
  }
  std::string dir_, base_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(YouTubeNames, TheRequestAndItemNamesAreSafe) {
  // An ampersand or a space in the search words must be escaped: a raw & would end vq and start
  // another parameter.
  const std::string url = CYouTubeResult::FeedUrl(u"a&b c", 1, 10);
  EXPECT_NE(std::string::npos,
            url.find("/feeds/api/videos?vq=a%26b%20c&start-index=1&max-results=10&format=5"))
      << url;
  struct Case {
    const char16_t* title;
    const char16_t* name;
  };
  // Each refused character becomes one X, so lengths are kept: in the first title ?, :, /, ; and *
  // are replaced while spaces stay. Dots survive beside other characters but not alone, so ../../x
  // gives ..X..Xx and .. gives XX. The control character case is split into two literals because
  // \x01b would be read as one hex escape.
  const Case cases[] = {{u"What? Yes: A/B;C*2", u"WhatX YesX AXBXCX2"},
                        {u"a|b", u"a|b"},
                        {u"[x]=y+z<\\>\",", u"XxXXyXzXXXXX"},
                        {u"", u"X"},
                        {u"tab\there\nnow", u"tabXhereXnow"},
                        {u"../../x", u"..X..Xx"},
                        {u"..", u"XX"},
                        {u".", u"X"},
                        {u"a\x7F\x01"
                         u"b",
                         u"aXXb"}};
  for (const Case& c : cases) EXPECT_EQ(CString(c.name), SafeItemName(c.title)) << utf16_to_utf8(c.title);
  // What every output name passes through: separators, control characters and dot-only names.
  const Case files[] = {{u"../../x", u"..X..Xx"}, {u"a\\b/c", u"aXbXc"}, {u"...", u"XXX"},
                        {u".hidden", u".hidden"}, {u"a:b?c", u"a:b?c"},  {u"", u"X"},
                        {u"x\ty", u"xXy"}};
  // SafeFileName is the milder of the two: a:b?c passes unchanged here, while SafeItemName
  // replaces both marks.
  for (const Case& c : files) EXPECT_EQ(CString(c.name), SafeFileName(c.title)) << utf16_to_utf8(c.title);
}

TEST(YouTubeNames, TheStreamAddressComesFromThePlayerPagesMarkers) {
  // The address is only compared as text, so nothing has to listen on this port.
  CKestrinApp::WriteProfileString(u"General", u"VideoSiteServer", u"http://127.0.0.1:9");
  struct Case {
    const char16_t* page;
    const char* tail;  // empty: no address
  };
  // Both values must be found after swfArgs, in either order, and the address puts video_id first.
  // A missing or cut-off value gives no address at all. In the last case x y&fmt=22# becomes
  // x%20y%26fmt%3D22%23, so the page can neither add a second fmt nor cut the address short with a
  // fragment.
  const Case cases[] = {
      {u"<script>var swfArgs = {\"t\":\"abc\", \"video_id\": \"xyz\", \"q\": 1}</script>",
       "/get_video?video_id=xyz&t=abc&fmt=18"},
      // Markers before swfArgs are not the player's.
      {u"\"t\":\"old\" swfArgs {\"video_id\": \"v1\", \"t\":\"new\"}", "/get_video?video_id=v1&t=new&fmt=18"},
      {u"<html>no player here</html>", ""},
      {u"swfArgs {\"t\":\"abc\"}", ""},
      {u"swfArgs {\"t\":\"abc\", \"video_id\": ", ""},
      {u"swfArgs \"t\":", ""},
      // The page's values are one parameter each, whatever they hold.
      {u"swfArgs {\"t\":\"a b/+\", \"video_id\": \"x y&fmt=22#\"}",
       "/get_video?video_id=x%20y%26fmt%3D22%23&t=a%20b%2F%2B&fmt=18"},
  };
  for (const Case& c : cases) {
    const std::string url = utf16_to_utf8(CYouTubeResult::StreamUrlFromPage(c.page));
    // The case without an address needs its own check, since ends_with is true for any string when
    // the tail is empty.
    if (!*c.tail)
      EXPECT_TRUE(url.empty()) << utf16_to_utf8(c.page) << " -> " << url;
    else
      EXPECT_TRUE(url.ends_with(c.tail)) << url;
  }
}

TEST_F(YouTubeTest, EntriesAreReadAsAnXmlReaderReadsThem) {
  // The feed mixes in what a careless reader would trip over: UTF-8 text, escaped markup, an entry
  // without a media group, and link, author and category elements between entries. The first entry
  // should read as Café & more with the description First <b>.
  Feed("<openSearch:totalResults>3</openSearch:totalResults>",
       Entry("Caf\xC3\xA9 &amp; more", "First &lt;b&gt;", Group("/p1.html")) + "<link rel='next' href='" +
           base_ + "/next'/><author><name>someone</name></author>" + Entry("Plain", "", "") +
           "<category term='x'/>" + Entry("Third", "Text", Group("/p3.html")) + "<link rel='self'/>");
  std::vector<CVideoSearchResult*> results;
  ASSERT_EQ(3, CYouTubeResult::Search(results, u"caf\u00e9", 1, 10));
  std::string mine;
  for (CVideoSearchResult* r : results) {
    mine += utf16_to_utf8(r->GetTitle()) + "|" + utf16_to_utf8(r->GetDescription()) + "|" +
            utf16_to_utf8(r->GetThumbnailUrl()) + "|" + utf16_to_utf8(r->GetPlayerUrl()) + "\n";
    // Search fills the vector with plain pointers and the caller deletes them.
    delete r;
  }
  std::string python;
  // ElementTree reads the same file and prints the same four fields in the same layout, so the two
  // texts can be compared whole. Its find returns the first match, which makes t1.jpg the expected
  // thumbnail.
  sandrel_test::Shell(
      "python3 -c \"import sys, xml.etree.ElementTree as E\n"
      "A='{http://www.w3.org/2005/Atom}'; M='{http://search.yahoo.com/mrss/}'\n"
      "for e in E.parse(sys.argv[1]).getroot().findall(A+'entry'):\n"
      "  g = e.find(M+'group'); t = g.find(M+'thumbnail') if g is not None else None\n"
      "  p = g.find(M+'player') if g is not None else None\n"
      "  print('|'.join([e.findtext(A+'title') or '', e.findtext(A+'content') or '', "
      "t.get('url') if t is not None else '', p.get('url') if p is not None else '']))\" '" +
          dir_ + "/feeds/api/videos'",
      &python);
  EXPECT_EQ(python, mine);
}

// A search that reaches no service says so, and why, instead of "No results".
TEST_F(YouTubeTest, AServiceOutOfReachSaysWhy) {
  Feed("<openSearch:totalResults>1</openSearch:totalResults>", Entry("One", "", Group("/p1.html")));
  const std::string closed = "http://127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    const char* what;
    std::string server;
    std::function<void()> prepare;
    const char* status;  // how the status line starts
    const char* reason;  // what it says after
  };
  // The order matters: the third case deletes the feed and the last one writes a broken one in its
  // place. A server that answers with something other than a feed counts as reached, so it gives
  // No results and not the failure text.
  const Case cases[] = {
      {"answers", base_, [] {}, "Showing result number 1 to 10 of 1", ""},
      {"nothing listens", closed, [] {}, "The video service cannot be reached: ", "127.0.0.1"},
      {"no feed there", base_, [&] { std::filesystem::remove(dir_ + "/feeds/api/videos"); },
       "The video service cannot be reached: ", "404"},
      {"no server set", "", [] {},
       "The video service cannot be reached: ", "no server is set (General/VideoFeedServer)"},
      {"not a feed", base_, [&] { std::ofstream(dir_ + "/feeds/api/videos") << "<<<"; }, "No results", ""},
  };
  for (const Case& c : cases) {
    CKestrinApp::WriteProfileString(u"General", u"VideoFeedServer", utf8_to_utf16(c.server));
    c.prepare();
    CYouTubePageModel page;
    page.Search(u"cats");
    const std::string status = utf16_to_utf8(page.StatusText());
    // Position 0 means the status begins with this text. The upper number is the page's nominal
    // end, so a single hit still reads 1 to 10 of 1.
    EXPECT_EQ(0u, status.find(c.status)) << c.what << ": " << status;
    EXPECT_NE(std::string::npos, status.find(c.reason)) << c.what << ": " << status;
  }
}

// The service's hosts are settings only: without them nothing is asked and no address is made up.
TEST_F(YouTubeTest, WithoutConfiguredServersNothingIsAsked) {
  Feed("<openSearch:totalResults>1</openSearch:totalResults>", Entry("One", "", Group("/p1.html")));
  const CString page = u"swfArgs {\"t\":\"abc\", \"video_id\": \"xyz\"}";
  // Shows that this page does yield an address while the servers are set, so the empty results
  // below come from the settings alone.
  EXPECT_FALSE(CYouTubeResult::StreamUrlFromPage(page).empty());
  for (const char16_t* none : {u"", u" "}) {
    CKestrinApp::WriteProfileString(u"General", u"VideoFeedServer", none);
    CKestrinApp::WriteProfileString(u"General", u"VideoSiteServer", none);
    std::vector<CVideoSearchResult*> results;
    // -1 marks a search that failed, as opposed to a total of zero.
    EXPECT_EQ(-1, CYouTubeResult::Search(results, u"cats", 1, 10));
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(CYouTubeResult::StreamUrlFromPage(page).empty());
  }
}

TEST_F(YouTubeTest, PagesStepThroughTheTotal) {
  std::string entries;
  for (int i = 0; i < 10; ++i) entries += Entry("v" + std::to_string(i), "", Group("/p.html"));
  // The same ten entries come back for every page, so the indexes checked below come from the
  // model's own stepping and the total.
  Feed("<openSearch:totalResults>37</openSearch:totalResults>", entries);
  CYouTubePageModel page;
  EXPECT_EQ("No results", utf16_to_utf8(page.StatusText()));
  page.Next(u"cats");
  EXPECT_EQ(1, page.FirstIndex()) << "no page after an empty one";
  EXPECT_TRUE(page.Results().empty());
  page.Search(u"cats");
  EXPECT_EQ(10u, page.Results().size());
  EXPECT_EQ("Showing result number 1 to 10 of 37 total query results", utf16_to_utf8(page.StatusText()));
  // Steps are ten wide and stop at the total: from 31 the next would be 41, which is past 37, so
  // the model goes to 37 and stays there.
  const int firsts[] = {11, 21, 31, 37, 37};
  for (int want : firsts) {
    page.Next(u"cats");
    EXPECT_EQ(want, page.FirstIndex());
  }
  // The end shown is the first index plus nine, 37 + 9 = 46, and is not cut to the total.
  EXPECT_EQ("Showing result number 37 to 46 of 37 total query results", utf16_to_utf8(page.StatusText()));
  page.Previous(u"cats");
  // Going back subtracts ten from the clamped index, 37 - 10 = 27, and does not return to 31.
  EXPECT_EQ(27, page.FirstIndex());
  page.Search(u"cats");
  EXPECT_EQ(1, page.FirstIndex());
  // From 1 a step back would give -9, so the index stays at 1.
  page.Previous(u"cats");
  EXPECT_EQ(1, page.FirstIndex());

  std::ofstream(dir_ + "/feeds/api/videos") << "this is not XML <<<";
  page.Search(u"cats");
  EXPECT_EQ(-1, page.Total());
  EXPECT_TRUE(page.Results().empty());
  EXPECT_EQ("No results", utf16_to_utf8(page.StatusText()));
  page.Next(u"cats");
  EXPECT_EQ(1, page.FirstIndex()) << "a failed search has no next page";
  std::filesystem::remove(dir_ + "/feeds/api/videos");
  page.Search(u"cats");
  EXPECT_EQ(-1, page.Total()) << "no feed: a failed request";
}

TEST_F(YouTubeTest, CheckedResultsStreamThroughTheUrlSource) {
  std::string missing;
  ASSERT_TRUE(sandrel_test::RegisterTransferModules(&missing)) << missing;
  // The stream address asks for /get_video with a query, which the server ignores, so this file
  // without an extension is what gets transferred.
  std::filesystem::copy_file(sandrel_test::MakeClip(sandrel_test::Clip::Mp4Avc640x360), dir_ + "/get_video");
  std::ofstream(dir_ + "/good.html") << "<script>swfArgs = {\"t\":\"abc\", \"video_id\": \"xyz\"}</script>";
  std::ofstream(dir_ + "/bad.html") << "<html>gone</html>";
  // The first title tries to climb out of the target folder. The second entry's page has no player
  // markers, so no stream address can be made from it.
  Feed("<openSearch:totalResults>2</openSearch:totalResults>",
       Entry("../What? Yes: A/B;C*2", "", Group("/good.html")) + Entry("Broken", "", Group("/bad.html")));
  sandrel_test::FakeUi ui;
  sandrel_test::FakePower power;
  CKestrinDoc doc(ui, power);
  auto* tube = dynamic_cast<CYouTubeSrcDev*>(doc.FindDeviceByName(u"YouTube", 0));
  ASSERT_TRUE(tube);
  tube->GetResultsPage()->Search(u"x");
  ASSERT_EQ(2u, tube->GetResultsPage()->Results().size());
  auto* computer = dynamic_cast<CComputerTgtDev*>(doc.FindDeviceByName(u"My Computer", 1));
  const std::string top = sandrel_test::NewFolder("out");
  // The target lies one level below top, so a file that escaped through .. would still turn up in
  // the walk over top.
  const std::string out = top + "/in";
  std::filesystem::create_directories(out);
  computer->GetFolderPage()->ShowFolder(utf8_to_utf16(out));
  for (size_t i = 0; i < computer->GetHandlers().size(); ++i)
    if (computer->GetHandlers()[i]->GetFileExtension() == u"mp4")
      computer->SelectHandler(static_cast<int>(i));
  tube->GetResultsPage()->SetCheckedItems({0, 1});
  doc.AddTasks(tube, nullptr, computer);
  // The broken result is queued as well; its failure shows only when the queue runs.
  ASSERT_EQ(2u, doc.GetQueue().size());
  std::vector<int> left;
  tube->GetResultsPage()->GetCheckedItems(left, false);
  EXPECT_TRUE(left.empty()) << "the checks are cleared";
  ASSERT_TRUE(sandrel_test::RunQueue(doc));

  // The title made a plain name: the one file stays in the target folder.
  const std::string file = out + "/..XWhatX YesX AXBXCX2.mp4";
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(top))
    if (e.is_regular_file()) written.push_back(e.path().string());
  // Comparing the whole list also shows that the failed result left no file behind.
  EXPECT_EQ(std::vector<std::string>{file}, written);
  ASSERT_TRUE(std::filesystem::exists(file));
  sandrel_test::Probe p = sandrel_test::ProbeFile(file);
  EXPECT_EQ("h264", p.Get(p.Stream("video") + "codec_name"));
  EXPECT_EQ("aac", p.Get(p.Stream("audio") + "codec_name"));
  // The result whose player page names no stream fails as a transfer.
  EXPECT_EQ(1, doc.GetFailedCount());
  // The text may arrive as an error or as a message, so both lists are searched together.
  std::string shown;
  for (const std::string& m : ui.errors) shown += m;
  for (const std::string& m : ui.messages) shown += m;
  EXPECT_NE(std::string::npos, shown.find("An error occured during the transfer.")) << shown;
}

}  // namespace
