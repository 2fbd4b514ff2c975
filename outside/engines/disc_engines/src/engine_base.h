// What the disc engines share: the job operations, the burners and the interface each is created
// for (CDiscEngine), the menu interface of the video disc engines (CMenuDesignImpl), and the file
// and text helpers of their steps.
#pragma once

#include <disc_engines/disc_engines.h>

#include <QImage>

#include <cstdint>
#include <string>
#include <vector>

#include "burners.h"
#include "disc_job.h"
#include "menu_render.h"

namespace disc_engines {

std::string Native(BSTR text);
std::u16string Text(BSTR text);
// The title's name on a menu: the file name without its extension.
std::string TitleName(const std::string& path);
bool IsFile(const std::string& path);
uint64_t FileSize(const std::string& path);
// The files of a folder; subfolders stay.
void RemoveFiles(const std::string& folder);
bool WriteText(const std::string& path, const std::string& text);
// "xorriso : UPDATE :  41.57% done" and growisofs' "  41.5% done" as the current step's fraction.
void ParsePercent(CDiscJob& job, const std::string& line);
// "E:".
std::u16string DriveName(char letter);

HRESULT ReportProgress(CDiscJob& job, float* total, float* current, BSTR* status, VARIANT_BOOL* done);
HRESULT ReportResult(CDiscJob& job, VARIANT_BOOL* failed, BSTR* message);
// The burners offered for a use (OfferedBurners).
HRESULT CountBurners(BurnerUse use, SHORT* count);
HRESULT NameBurner(BurnerUse use, SHORT index, BSTR* name);

// Slots 3 to 9 and the burner operations, which every engine answers alike.
template <class Interface>
class CDiscEngine : public CUnknown, public Interface {
 public:
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == iid_) return GetInterface(static_cast<Interface*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP AutomationSlot3() override { return E_NOTIMPL; }
  STDMETHODIMP AutomationSlot4() override { return E_NOTIMPL; }
  STDMETHODIMP AutomationSlot5() override { return E_NOTIMPL; }
  STDMETHODIMP AutomationSlot6() override { return E_NOTIMPL; }
  STDMETHODIMP GetProgress(float* total, float* current, BSTR* status, VARIANT_BOOL* done) override {
    return ReportProgress(job_, total, current, status, done);
  }
  STDMETHODIMP GetResult(VARIANT_BOOL* failed, BSTR* message) override {
    return ReportResult(job_, failed, message);
  }
  STDMETHODIMP Abort() override {
    job_.Abort();
    return S_OK;
  }
  STDMETHODIMP GetBurnerCount(SHORT* count) override { return CountBurners(use_, count); }
  STDMETHODIMP GetBurnerName(SHORT index, BSTR* name) override { return NameBurner(use_, index, name); }

 protected:
  CDiscEngine(const char* name, LPUNKNOWN outer, REFIID iid, BurnerUse use = BurnerUse::kVideoDisc)
      : CUnknown(name, outer), use_(use), iid_(iid) {}
  ~CDiscEngine() override { job_.Abort(); }

  CDiscJob job_;
  const BurnerUse use_;

 private:
  const IID& iid_;
};

// The menu design a video disc engine keeps for its title menu, and the preview of that menu.
class CMenuDesignImpl : public IMenuDesign {
 public:
  STDMETHODIMP SetBackgroundPicture(BSTR path) override;
  STDMETHODIMP SetBackgroundColor(DWORD color) override;
  STDMETHODIMP SetHeaderFont(BSTR face, VARIANT_BOOL bold, VARIANT_BOOL italic, LONG size,
                             DWORD color) override;
  STDMETHODIMP SetTitleFont(BSTR face, VARIANT_BOOL bold, VARIANT_BOOL italic, LONG size,
                            DWORD color) override;
  // The menu with the current titles, as a PNG.
  STDMETHODIMP RenderPreview(IStream* stream) override;

 protected:
  // The first factory design until one is applied.
  CMenuDesignImpl();
  virtual ~CMenuDesignImpl() = default;
  // The menu picture as the disc shows it.
  virtual QImage RenderMenuPicture() const = 0;

  MenuStyle menu_;
};

// The video disc engines: the project (the titles in the order added, the volume name, the video
// system) and the menu design, which a new project keeps.
template <class Interface>
class CVideoDiscEngine : public CDiscEngine<Interface>, public CMenuDesignImpl {
 public:
  // DECLARE_IUNKNOWN spelled out: its GetOwner lies in a dependent base here. These serve both
  // interfaces' IUnknown.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return this->GetOwner()->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return this->GetOwner()->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return this->GetOwner()->Release(); }
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (ppv && riid == IID_IMenuDesign) return GetInterface(static_cast<IMenuDesign*>(this), ppv);
    return CDiscEngine<Interface>::NonDelegatingQueryInterface(riid, ppv);
  }
  // 1 NTSC, 0 PAL.
  STDMETHODIMP SetVideoSystem(LONG system) override {
    ntsc_ = system == 1;
    return S_OK;
  }
  STDMETHODIMP AddTitle(BSTR path) override {
    if (!path) return E_POINTER;
    titles_.push_back(Native(path));
    return S_OK;
  }
  STDMETHODIMP ResetProject() override {
    titles_.clear();
    volume_ = default_volume_;
    ntsc_ = false;
    return S_OK;
  }

 protected:
  CVideoDiscEngine(const char* name, LPUNKNOWN outer, REFIID iid, const char* default_volume)
      : CDiscEngine<Interface>(name, outer, iid), volume_(default_volume), default_volume_(default_volume) {}
  // The job ends before the project and design it was started from go.
  ~CVideoDiscEngine() override { this->job_.Abort(); }
  // The title menu's entries: the titles' names in order.
  std::vector<std::u16string> MenuEntries() const {
    std::vector<std::u16string> entries;
    for (const std::string& t : titles_) entries.push_back(ToU16(TitleName(t)));
    return entries;
  }

  std::vector<std::string> titles_;
  std::string volume_;
  bool ntsc_ = false;

 private:
  const char* default_volume_;
};

}  // namespace disc_engines
