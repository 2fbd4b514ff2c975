// The computer folder source and target: files of the computer in, converted files into a folder.
#pragma once

#include <sandrel/device.h>
#include <sandrel/target_handler.h>

#include <vector>

namespace sandrel {

class CComputerSrcDev : public CSourceDevice {
 public:
  explicit CComputerSrcDev(CKestrinDoc* doc);
};

class CComputerTgtDev : public CTargetDevice {
 public:
  explicit CComputerTgtDev(CKestrinDoc* doc);
  ~CComputerTgtDev() override;

  HRESULT BuildGraph(CSourceDevice* source, CTranscodeTask* task) override;
  HRESULT CompleteGraph(CSourceDevice* source, CTranscodeTask* task) override;

  void GetHandlerNames(std::vector<CString>& names);
  const std::vector<CTargetHandler*>& GetHandlers() const { return handlers_; }
  CTargetHandler* GetSelectedHandler() const { return selected_; }
  // The handler at that position of the list; an index outside the list leaves none selected.
  void SelectHandler(int index);
  CFolderPage* GetFolderPage() const { return static_cast<CFolderPage*>(page_); }

 private:
  std::vector<CTargetHandler*> handlers_;  // owned
  CTargetHandler* selected_ = nullptr;
};

}  // namespace sandrel
