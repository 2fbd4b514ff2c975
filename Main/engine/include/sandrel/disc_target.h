// The video disc targets (video DVD, Blu-ray): items converted to MPEG-2 in a work folder (the
// title list), then authored and burned, or written as an ISO image, by a disc engine outside the
// program, with the page's menu design applied before every burn.
#pragma once

#include <dshow/comptr.h>
#include <sandrel/audio_cd_target.h>
#include <sandrel/disc_engines.h>
#include <sandrel/format_handlers.h>
#include <sandrel/menu_design.h>

#include <initializer_list>
#include <vector>

namespace sandrel {

class CDiscTargetDevice : public CTargetDevice {
 public:
  ~CDiscTargetDevice() override;

  // The standard encoding part with the MPEG-2 handler into the work folder.
  HRESULT BuildGraph(CSourceDevice* source, CTranscodeTask* task) override;
  HRESULT CompleteGraph(CSourceDevice* source, CTranscodeTask* task) override;
  // A staged title under its name.
  HRESULT FinishTransfer(CTranscodeTask* task) override;
  CString GetVolumeName() override { return GetTitlePage()->GetVolumeName(); }
  bool GetTitleList(std::vector<CDeviceTitle>& titles) override;

  const CString& GetWorkFolder() const { return work_folder_; }
  CMPEG2TargetHandler& GetHandler() { return handler_; }
  // What the transfers stage with: the handler, unless the disc type asks for another coding.
  virtual CMPEG2TargetHandler& GetStagingHandler() { return handler_; }
  // The PAL or NTSC profile of the video-system setting, when the handler has it.
  void ChooseProfile();
  int GetDiscType() const { return disc_type_; }
  // A type the disc does not offer leaves the current one.
  void SetDiscType(int type) {
    if (type >= 0 && static_cast<size_t>(type) < capacities_.size()) disc_type_ = type;
  }
  LONGLONG GetCapacity() const { return capacities_[static_cast<size_t>(disc_type_)]; }
  // 0 to 1000 (more when overfull): the staged files against the disc's capacity.
  int GetFillLevel() const { return static_cast<int>(GetUsedBytes() * 1000 / GetCapacity()); }
  HRESULT CreateResult() const { return engine_hr_; }
  bool HasEngine() const { return GetJob() != nullptr; }
  virtual void GetBurnerNames(std::vector<CString>& names) = 0;
  // Volume name, video system and titles to the engine.
  virtual void PrepareProject() = 0;
  // Empties the authored folders, readies the disc, then starts the engine's authoring and writing.
  virtual HRESULT BurnTitles(const CString& target, bool iso_image) = 0;
  // The Burn command (a drive "X:") and the Create ISO Image command (a file path): the menu
  // design applied, the job with its progress window; true when it succeeded. A missing engine is
  // reported.
  bool Burn(const CString& target, bool iso_image);
  CWorkFolderPage* GetTitlePage() const { return static_cast<CWorkFolderPage*>(page_); }
  // The page's menu design, preset 0 at every start; applied to the engine before every burn.
  MenuDesignTemplate& GetMenuDesign() { return menu_design_; }
  // The engine's menu interface, or none.
  virtual ComPtr<IMenuDesign> GetMenuInterface() const = 0;

 protected:
  struct Layout {
    const char16_t* folder;                 // the work folder's name
    const char16_t* title_mask;             // the title list's files
    bool by_date;                           // titles oldest first, else in folder order
    std::vector<const char16_t*> staged;    // the masks of what the transfers stage
    std::vector<const char16_t*> authored;  // the folders the engine authors into
    std::vector<LONGLONG> capacities;       // bytes by disc type
    int pal_profile, ntsc_profile;
  };
  CDiscTargetDevice(CKestrinDoc* doc, Layout layout);

  // The bytes of the staged files.
  LONGLONG GetUsedBytes() const;
  // Earlier discs' files out of the folders the engine authors into (the folders stay).
  void EmptyAuthoredFolders();
  // What the disc in the target needs before the authoring; E_ABORT stops the burn without a
  // message.
  virtual HRESULT PrepareDisc(BSTR) { return S_OK; }
  virtual IDiscEngineJob* GetJob() const = 0;

  CString work_folder_;
  CMPEG2TargetHandler handler_;
  int disc_type_ = 0;
  HRESULT engine_hr_ = E_FAIL;
  MenuDesignTemplate menu_design_{};

 private:
  std::vector<const char16_t*> staged_;
  std::vector<const char16_t*> authored_;
  std::vector<LONGLONG> capacities_;
  int pal_profile_, ntsc_profile_;
};

// A disc target over its engine's interface; the engines share the project operations' names.
template <class Engine>
class CEngineDiscTarget : public CDiscTargetDevice {
 public:
  // The engine, or null when it could not be created (then CreateResult says why).
  Engine* GetEngine() const { return engine_.get(); }
  void GetBurnerNames(std::vector<CString>& names) override { ReadBurnerNames(engine_.get(), names); }
  void PrepareProject() override {
    if (!engine_) return;
    engine_->ResetProject();
    BSTR volume = SysAllocString(GetVolumeName().c_str());
    engine_->SetVolumeName(volume);
    SysFreeString(volume);
    engine_->SetVideoSystem(GetVideoSystem() == 1 ? 1 : 0);
    std::vector<CString> files;
    GetTitlePage()->GetAllFiles(files);
    ForEachPath(files, [this](BSTR path) { engine_->AddTitle(path); });
  }
  HRESULT BurnTitles(const CString& target, bool iso_image) override {
    if (!engine_) return engine_hr_;
    EmptyAuthoredFolders();
    BSTR where = SysAllocString(target.c_str());
    HRESULT hr = PrepareDisc(where);
    if (SUCCEEDED(hr)) {
      PrepareProject();
      BSTR work = SysAllocString(work_folder_.c_str());
      hr = engine_->Burn(work, where, iso_image ? VARIANT_TRUE : VARIANT_FALSE);
      SysFreeString(work);
    }
    SysFreeString(where);
    return hr;
  }
  ComPtr<IMenuDesign> GetMenuInterface() const override {
    ComPtr<IMenuDesign> menu;
    if (engine_ && FAILED(engine_.As(IID_IMenuDesign, &menu))) return {};
    return menu;
  }

 protected:
  CEngineDiscTarget(CKestrinDoc* doc, Layout layout, REFCLSID clsid, REFIID iid)
      : CDiscTargetDevice(doc, std::move(layout)) {
    engine_hr_ = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, engine_.put_void());
    if (SUCCEEDED(engine_hr_) && !engine_) engine_hr_ = E_NOINTERFACE;
  }
  IDiscEngineJob* GetJob() const override { return engine_.get(); }

  ComPtr<Engine> engine_;
};

}  // namespace sandrel
