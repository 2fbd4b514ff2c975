/*
 * Searches a video service and turns the chosen results into transcode tasks. A search asks the
 * feed server set in the profile for one page of results and parses the XML into result objects.
 * The page model owns those objects, remembers where the current page starts and which rows are
 * checked, and deletes them before the next search. When tasks are created, each checked result
 * loads its player page over HTTP and cuts out two values from which the address of the stream is
 * built.
 */
#include <sandrel/youtube_source.h>

#include <curl/curl.h>
#include <sandrel/kestrin_app.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>
#include <sandrel/tinyxml_safe.h>
#include <win32/strings.h>

#include <cstdlib>
#include <mutex>

namespace sandrel {

namespace {

// {644A43C1-7682-498A-BA9F-B96B8786B7E3}
constexpr GUID kYouTubeSourceId = {
    0x644A43C1, 0x7682, 0x498A, {0xBA, 0x9F, 0xB9, 0x6B, 0x87, 0x86, 0xB7, 0xE3}};
constexpr UINT kYouTubeBitmap = 356;

// curl may call this many times per download, so the data is appended. Returning anything but the
// full byte count would make curl stop with a write error.
size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

CString Utf8(const char* text) { return text ? win32::utf8_to_utf16(text) : CString(); }

// The quoted value after a marker: it starts one character after the marker's end (past the
// opening quote) and ends before the next quote.
bool ValueAfter(const CString& text, const CString& marker, CString* value) {
  // In "t":"abc" the marker "t": is 4 characters long, so the value begins at index 5, ends before
  // the quote at 8 and is abc.
  size_t at = text.find(marker);
  if (at == CString::npos) return false;
  size_t begin = at + marker.size() + 1;
  if (begin >= text.size()) return false;
  size_t end = text.find(u'"', begin + 1);
  if (end == CString::npos) return false;
  *value = text.substr(begin, end - begin);
  return true;
}

}  // namespace

namespace {

// The service's hosts are settings; the program names none of its own.
std::string ServerSetting(const char16_t* entry) {
  // A missing entry and one of blanks only both come back empty, which callers take as "no server
  // set".
  std::string s = win32::utf16_to_utf8(CKestrinApp::GetProfileString(u"General", entry, u""));
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string VideoFeedServer() { return ServerSetting(u"VideoFeedServer"); }

std::string VideoSiteServer() { return ServerSetting(u"VideoSiteServer"); }

// Blocks until the download ends, for 60 seconds at most. After a failure the body may hold part
// of the data, so only the return value tells whether it is usable. The error pointer may be null.
bool HttpGet(const std::string& url, const char* agent, std::string* body, std::string* error) {
  // curl's global setup has to come before the first handle and must not run twice at once when
  // several threads download.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  body->clear();
  CURL* curl = curl_easy_init();
  if (!curl) {
    if (error) *error = curl_easy_strerror(CURLE_FAILED_INIT);
    return false;
  }
  // curl writes into this buffer during the transfer, so it must live until the handle is cleaned
  // up. If it stays empty, the general text for the result code is used instead.
  char message[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Keeps curl from using signals for its timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Makes an HTTP status of 400 or above a failure; otherwise the server's error page would be
  // returned as the body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK && error) *error = *message ? message : curl_easy_strerror(rc);
  return rc == CURLE_OK;
}

// Escapes the UTF-8 bytes so that text cannot end its parameter or add another: a&b becomes a%26b.
std::string UrlPart(const CString& text) {
  const std::string bytes = win32::utf16_to_utf8(text);
  char* escaped = curl_easy_escape(nullptr, bytes.c_str(), static_cast<int>(bytes.size()));
  std::string part = escaped ? escaped : "";
  curl_free(escaped);
  return part;
}

// Replaces character by character before the general file name rules apply: "Why? Part: 2" goes on
// as "WhyX PartX 2".
CString SafeItemName(const CString& title) {
  static const CString kUnsafe = u"?[]=+<>:;\",*";
  CString name = title;
  for (char16_t& c : name)
    if (kUnsafe.find(c) != CString::npos) c = u'X';
  return SafeFileName(name);
}

std::string CYouTubeResult::FeedUrl(const CString& text, int first, int count) {
  return VideoFeedServer() + "/feeds/api/videos?vq=" + UrlPart(text) +
         "&start-index=" + std::to_string(first) + "&max-results=" + std::to_string(count) + "&format=5";
}

// Returns the service's total over all pages, not the number of entries added here, or -1 if the
// document has no root. Results are appended, and the caller has to delete them. Elements an entry
// lacks leave their fields empty.
int CYouTubeResult::ParseFeed(const std::string& document, std::vector<CVideoSearchResult*>& results) {
  TiXmlDocument doc;
  tinyxml_safe_parse(doc, document, TIXML_ENCODING_UTF8);
  TiXmlElement* root = doc.RootElement();
  if (!root) return -1;
  int total = 0;
  if (TiXmlElement* t = root->FirstChildElement("openSearch:totalResults"))
    total = t->GetText() ? std::atoi(t->GetText()) : 0;
  for (TiXmlElement* e = root->FirstChildElement("entry"); e; e = e->NextSiblingElement("entry")) {
    auto* r = new CYouTubeResult();
    if (TiXmlElement* title = e->FirstChildElement("title")) r->title = Utf8(title->GetText());
    if (TiXmlElement* content = e->FirstChildElement("content")) r->description = Utf8(content->GetText());
    if (TiXmlElement* group = e->FirstChildElement("media:group")) {
      if (TiXmlElement* thumb = group->FirstChildElement("media:thumbnail"))
        r->thumbnail_url = Utf8(thumb->Attribute("url"));
      if (TiXmlElement* player = group->FirstChildElement("media:player"))
        r->player_url = Utf8(player->Attribute("url"));
    }
    results.push_back(r);
  }
  return total;
}

int CYouTubeResult::Search(std::vector<CVideoSearchResult*>& results, const CString& text, int first,
                           int count, std::string* error) {
  std::string body, why;
  // Without a feed server there is nothing to ask: the search fails as one without a connection.
  if (VideoFeedServer().empty())
    why = "no server is set (General/VideoFeedServer)";
  else if (HttpGet(FeedUrl(text, first, count), "Sandrel", &body, &why))
    return ParseFeed(body, results);
  if (error) *error = why;
  return -1;
}

CString CYouTubeResult::StreamUrlFromPage(const CString& page) {
  CString text = page;
  // Starts at the player's arguments, so that the same markers earlier in the page are not taken.
  // Without that word the whole page is searched.
  size_t cut = text.find(u"swfArgs");
  if (cut != CString::npos) text = text.substr(cut);
  CString token, id;
  // A page without its markers names no stream (rather than reading past the text).
  if (!ValueAfter(text, u"\"t\":", &token) || !ValueAfter(text, u"\"video_id\": ", &id)) return {};
  const std::string site = VideoSiteServer();
  if (site.empty()) return {};
  // The page's values are the page's: each is one parameter, whatever it holds.
  return win32::utf8_to_utf16(site + "/get_video?video_id=" + UrlPart(id) + "&t=" + UrlPart(token) +
                              "&fmt=18");
}

// An empty address stands for every failure: no player page, a failed download or a page without
// the values.
CString CYouTubeResult::GetStreamUrl() {
  std::string body;
  if (player_url.empty() || !HttpGet(win32::utf16_to_utf8(player_url), "Sandrel", &body)) return {};
  return StreamUrlFromPage(win32::utf8_to_utf16(body));
}

// ---- page model ----

CYouTubePageModel::~CYouTubePageModel() { ClearResults(); }

// Pointers obtained from GetCheckedResults are dangling after this.
void CYouTubePageModel::ClearResults() {
  for (CVideoSearchResult* r : results_) delete r;
  results_.clear();
}

// Checked rows are indexes into the results, so they have to go together with them. The search
// starts at first_ as it stands; Next and Previous move it beforehand.
void CYouTubePageModel::DoSearch(const CString& text) {
  ClearResults();
  checked_.clear();
  error_.clear();
  total_ = CYouTubeResult::Search(results_, text, first_, kPerPage, &error_);
}

void CYouTubePageModel::Next(const CString& text) {
  // Without results (none yet, or a failed search) there is no page after this one.
  if (total_ <= 0 || first_ >= total_) return;
  first_ = std::min(first_ + kPerPage, total_);
  DoSearch(text);
}

// The start counts from 1. The lower bound matters when the current start is less than a page away
// from the beginning.
void CYouTubePageModel::Previous(const CString& text) {
  if (first_ == 1) return;
  first_ = std::max(first_ - kPerPage, 1);
  DoSearch(text);
}

// The error is tested first, because a failed search also leaves a total below 1 and would read as
// "No results".
CString CYouTubePageModel::StatusText() const {
  if (!error_.empty()) return u"The video service cannot be reached: " + win32::utf8_to_utf16(error_);
  if (total_ <= 0) return u"No results";
  return Format(u"Showing result number %d to %d of %d total query results",
                {static_cast<long long>(first_), static_cast<long long>(first_ + kPerPage - 1),
                 static_cast<long long>(total_)});
}

// With a window the checks are read from its list; without one the model's own set supplies them.
// In the latter case the rows are added to what the caller's list already holds.
void CYouTubePageModel::GetCheckedItems(std::vector<int>& items, bool ask) {
  if (window_) {
    CDevicePage::GetCheckedItems(items, ask);
    return;
  }
  items.insert(items.end(), checked_.begin(), checked_.end());
}

void CYouTubePageModel::ClearSelection() {
  if (window_) CDevicePage::ClearSelection();
  checked_.clear();
}

// Rows outside the current results are skipped. The pointers stay owned by this model, and the
// selection is cleared so that a second call does not deliver the same items again.
void CYouTubePageModel::GetCheckedResults(std::vector<CVideoSearchResult*>& results) {
  std::vector<int> rows;
  GetCheckedItems(rows, true);
  for (int r : rows)
    if (r >= 0 && r < static_cast<int>(results_.size())) results.push_back(results_[static_cast<size_t>(r)]);
  ClearSelection();
}

// ---- device ----

CYouTubeSrcDev::CYouTubeSrcDev(CKestrinDoc* doc) : CSourceDevice(doc) {
  name_ = LoadString(IDS_YOUTUBE);
  bitmap_id_ = kYouTubeBitmap;
  id_ = kYouTubeSourceId;
  page_ = new CYouTubePageModel();
}

// GetStreamUrl downloads a page for each result, so this call blocks for one request after
// another.
bool CYouTubeSrcDev::CreateTasks(std::vector<ITask*>& tasks, CTargetDevice* target,
                                 const std::vector<CString>*) {
  std::vector<CVideoSearchResult*> results;
  GetResultsPage()->GetCheckedResults(results);
  for (CVideoSearchResult* r : results)
    tasks.push_back(new CTranscodeTask(this, target, SafeItemName(r->GetTitle()), r->GetStreamUrl(), false));
  return true;
}

}  // namespace sandrel
