// The device base classes: CBaseDevice (one entry of the document's device list), CSourceDevice
// with the default source half of a transfer graph, CTargetDevice with output naming, and the
// small graph and folder operations the devices share. Devices reach their pages through the page
// model CDevicePage; the windows of the pages belong to the user interface.
#pragma once

#include <dshow/comptr.h>
#include <dshow/strmif.h>
#include <sandrel/cstring.h>

#include <functional>
#include <vector>

namespace sandrel {

class CKestrinDoc;
class CTranscodeTask;
class ITask;
class CSourceDevice;
class CTargetDevice;

// Title, artist and play time of one item of a target's title list.
struct CDeviceTitle {
  CString title;
  CString artist;
  double seconds = 0;
};

// What a device asks of its page: the files the user marked, unmarking them, the folder shown.
// Without a window the page keeps its own state; the windowed page derives from it.
class CDevicePage {
 public:
  virtual ~CDevicePage() = default;
  // Appends the full paths of the marked files (base: nothing, or what the window answers).
  virtual void GetSelectedFiles(std::vector<CString>& files);
  virtual void ClearSelection();
  virtual void OnUpdate(LPARAM hint, void* object);
  // Appends the positions of the marked items of a list page (base: what the window answers);
  // with `ask`, a list without marks may offer its selected items instead.
  virtual void GetCheckedItems(std::vector<int>& items, bool ask);
  // The page's window, once the user interface made one (not owned): from then on it answers the
  // device's questions and receives the hints.
  void AttachWindow(CDevicePage* window) { window_ = window; }
  CDevicePage* GetWindow() const { return window_; }

 protected:
  CDevicePage* window_ = nullptr;
};

// A page that shows one folder: the folder its list starts on until the user moves, and the files
// marked in it.
class CFolderPage : public CDevicePage {
 public:
  CFolderPage();
  // The folder the list shows (the desktop until a folder is shown).
  const CString& GetFolderPath() const { return folder_; }
  void ShowFolder(const CString& folder) { folder_ = folder; }
  void GetSelectedFiles(std::vector<CString>& files) override;
  void ClearSelection() override;
  void SetMarkedFiles(std::vector<CString> files) { marked_ = std::move(files); }

 private:
  CString folder_;
  std::vector<CString> marked_;
};

class CBaseDevice {
 public:
  virtual ~CBaseDevice();
  virtual bool IsAvailable() { return true; }
  virtual void OnUpdate(LPARAM hint, void* object);

  CString GetName() const { return name_; }
  CKestrinDoc* GetDocument() const { return doc_; }
  UINT GetBitmapId() const { return bitmap_id_; }
  CDevicePage* GetPage() const { return page_; }
  const GUID& GetId() const { return id_; }
  int GetKind() const { return kind_; }

 protected:
  CBaseDevice(CKestrinDoc* doc, int kind);
  CString name_;
  CKestrinDoc* doc_;
  UINT bitmap_id_ = 0;
  CDevicePage* page_ = nullptr;  // owned
  GUID id_{};
  int kind_;
};

class CSourceDevice : public CBaseDevice {
 public:
  virtual HRESULT BuildAudioGraph(CTargetDevice* target, CTranscodeTask* task);
  virtual HRESULT BuildVideoGraph(CTargetDevice* target, CTranscodeTask* task);
  virtual HRESULT CompleteGraph(CTargetDevice* target, CTranscodeTask* task);
  // Seconds of the marked items that the metadata reader could measure.
  virtual double GetSelectedDuration();
  // Appends one task per item (the given files, else the page's marked ones); false when the
  // target vetoed the transfer.
  virtual bool CreateTasks(std::vector<ITask*>& tasks, CTargetDevice* target,
                           const std::vector<CString>* files);

  // The default source chain of a video item: the decoded video output pin.
  HRESULT OpenSourceChain(CTranscodeTask* task, IPin** video_out);
  HRESULT TryDemultiplexer(IGraphBuilder* graph, REFCLSID clsid, IPin* stream_pin, IPin** video_out);
  HRESULT TryVideoDecoder(IGraphBuilder* graph, REFCLSID clsid, IPin* video_pin, IPin** video_out);
  HRESULT AddSourceByGraph(IGraphBuilder* graph, const CString& location, IPin** out);
  void AttachSeeking(IPin* pin, CTranscodeTask* task);
  HRESULT ConfigureAvcDecoder(CTranscodeTask* task);
  // Length in seconds through a MetaReader of the metadata reader server.
  static HRESULT GetFileDuration(const CString& path, double* seconds);

 protected:
  explicit CSourceDevice(CKestrinDoc* doc) : CBaseDevice(doc, 0) {}
};

class CTargetDevice : public CBaseDevice {
 public:
  virtual bool PrepareTransfer(CSourceDevice*) { return true; }
  virtual HRESULT BuildGraph(CSourceDevice* source, CTranscodeTask* task) = 0;
  virtual HRESULT CompleteGraph(CSourceDevice*, CTranscodeTask*) { return S_OK; }
  // After the graph has written everything and stopped: what the output still needs before it
  // counts as written (a staged file renamed to its name). A failure fails the transfer.
  virtual HRESULT FinishTransfer(CTranscodeTask*) { return S_OK; }
  virtual CString GetVolumeName();
  virtual bool GetTitleList(std::vector<CDeviceTitle>&) { return false; }

  // "folder/item.ext", or "folder/item (n).ext" with n = 2, 3, ... while that name exists.
  static CString MakeOutputPath(const CString& folder, CTranscodeTask* task, const CString& extension);
  // The same, with n rising while `taken` says a name is in use (a format that writes other files
  // than the output path itself names by those).
  static CString MakeOutputPath(const CString& folder, CTranscodeTask* task, const CString& extension,
                                const std::function<bool(const CString&)>& taken);
  // True when a file or folder of that path exists.
  static bool PathExists(const CString& path);
  // 1 (NTSC) when the video-system setting is "NTSC" in any case, else 0 (PAL).
  static int GetVideoSystem();

 protected:
  explicit CTargetDevice(CKestrinDoc* doc) : CBaseDevice(doc, 1) {}
};

// S_OK when the pin offers the type (GUID_NULL subtype: any of the major type; GUID_NULL major:
// every pin), S_FALSE when not.
HRESULT PinOffersType(IPin* pin, REFGUID major, REFGUID subtype);
// The index-th pin of that direction offering the major type (with a reference); E_FAIL when none.
HRESULT FindPinByType(IBaseFilter* filter, PIN_DIRECTION dir, REFGUID major, int index, IPin** pin);
// Total size of the files matching a pattern ("folder/*.mpeg"), names in any case.
LONGLONG GetFolderSize(const CString& pattern);
// Deletes the files of a folder; subfolders stay.
void DeleteFolderFiles(const CString& folder);
// The item name of a path: the file name after the last separator ('\' or '/'), before the last '.'.
CString ItemNameOf(const CString& path);
// A name from a disc, a feed or a file made a plain file name: separators ('/' and '\\') and
// control characters become 'X', and so do the dots of a name made only of dots ("." and "..");
// an empty name becomes "X". Every output name passes through it.
CString SafeFileName(const CString& name);

}  // namespace sandrel
