// The page of the Blu-ray target: the video disc page with the Blu-ray disc types, its titles in
// folder order (the staged sound files not listed) and the Menu Designer button held at the top left.
#pragma once

#include <sandrel/bluray_target.h>
#include <sandrel_ui/disc_pages.h>

namespace sandrel::ui {

// Page 365.
class CBluRayTgtPage : public CVideoDiscPage {
  Q_OBJECT
 public:
  CBluRayTgtPage(CKestrinDoc* doc, CBluRayTgtDev* device, QWidget* parent = nullptr);
};

}  // namespace sandrel::ui
