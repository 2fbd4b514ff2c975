// The online video source: searches of the video service's feed, a page of ten results at a time,
// and tasks that stream each checked result from the address its player page gives.
#pragma once

#include <sandrel/device.h>

#include <string>
#include <vector>

namespace sandrel {

class CVideoSearchResult {
 public:
  virtual ~CVideoSearchResult() = default;
  virtual CString GetTitle() = 0;
  virtual CString GetDescription() = 0;
  virtual CString GetStreamUrl() = 0;
  virtual CString GetThumbnailUrl() = 0;
  virtual CString GetPlayerUrl() = 0;
};

class CYouTubeResult : public CVideoSearchResult {
 public:
  // One feed request; appends a result per entry. The service's total, or -1 when the request or
  // the document fails; `error` then says why a request failed (empty for a broken document).
  static int Search(std::vector<CVideoSearchResult*>& results, const CString& text, int first, int count,
                    std::string* error = nullptr);
  // The request of a search: the text percent-encoded.
  static std::string FeedUrl(const CString& text, int first, int count);
  // The "entry" elements of a feed document; -1 when it has no root element.
  static int ParseFeed(const std::string& document, std::vector<CVideoSearchResult*>& results);
  // The stream address in a player page, its values percent-encoded; empty when a marker is missing.
  static CString StreamUrlFromPage(const CString& page);

  CString GetTitle() override { return title; }
  CString GetDescription() override { return description; }
  // Reads the player page; empty when it cannot be read or holds no address.
  CString GetStreamUrl() override;
  CString GetThumbnailUrl() override { return thumbnail_url; }
  CString GetPlayerUrl() override { return player_url; }

  CString title, description, player_url, thumbnail_url;
};

// The hosts (with scheme and port) of the service: the profile values General/VideoFeedServer and
// General/VideoSiteServer; empty when not set (there are no built-in ones), and then a search fails
// without a request and a player page names no stream.
std::string VideoFeedServer();
std::string VideoSiteServer();
// The body of an HTTP(S) request with time-outs; false on any failure (no connection, an error
// status, a stalled transfer), with libcurl's words for it in `error` when given.
bool HttpGet(const std::string& url, const char* agent, std::string* body, std::string* error = nullptr);
// Text as one percent-encoded part of an address (UTF-8, everything but unreserved characters).
std::string UrlPart(const CString& text);
// A title as a file name: characters that names cannot hold become 'X', then `SafeFileName`.
CString SafeItemName(const CString& title);

// The page of results as the device sees it: the search, paging and the checked results. The
// windowed page shows it and answers which rows are checked.
class CYouTubePageModel : public CDevicePage {
 public:
  ~CYouTubePageModel() override;
  // Searches at the current first index; the results replace the shown ones.
  void DoSearch(const CString& text);
  void Search(const CString& text) {
    first_ = 1;
    DoSearch(text);
  }
  void Next(const CString& text);
  void Previous(const CString& text);
  // The checked results (asking for the selected ones when none is checked), then unchecks all.
  void GetCheckedResults(std::vector<CVideoSearchResult*>& results);
  // "Showing result number 1 to 10 of 37 total query results", "No results", or why the service
  // could not be reached.
  CString StatusText() const;

  // Without a window: the rows marked by the caller.
  void GetCheckedItems(std::vector<int>& items, bool ask) override;
  void ClearSelection() override;
  void SetCheckedItems(std::vector<int> rows) { checked_ = std::move(rows); }

  const std::vector<CVideoSearchResult*>& Results() const { return results_; }
  int FirstIndex() const { return first_; }
  int Total() const { return total_; }
  static constexpr int kPerPage = 10;

 private:
  void ClearResults();
  std::vector<CVideoSearchResult*> results_;  // owned
  int first_ = 1;
  int total_ = 0;
  std::string error_;  // why the last request failed
  std::vector<int> checked_;
};

class CYouTubeSrcDev : public CSourceDevice {
 public:
  explicit CYouTubeSrcDev(CKestrinDoc* doc);
  double GetSelectedDuration() override { return 0; }
  bool CreateTasks(std::vector<ITask*>& tasks, CTargetDevice* target,
                   const std::vector<CString>* files) override;
  CYouTubePageModel* GetResultsPage() const { return static_cast<CYouTubePageModel*>(page_); }
};

}  // namespace sandrel
