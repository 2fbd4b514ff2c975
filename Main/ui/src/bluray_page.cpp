#include <sandrel_ui/bluray_page.h>
#include <sandrel_ui/media_list.h>

namespace sandrel::ui {

CBluRayTgtPage::CBluRayTgtPage(CKestrinDoc* doc, CBluRayTgtDev* device, QWidget* parent)
    : CVideoDiscPage(doc, device, 365,
                     {QStringLiteral("Blu-Ray Disc"), QStringLiteral("DVD-5 Single Layer DVD (AVCHD)"),
                      QStringLiteral("DVD-9 Double Layer DVD (AVCHD)")},
                     3, parent) {
  // The staged pictures are the titles, in folder order; their sound files stay out of the list.
  list_->show_audio = false;
}

}  // namespace sandrel::ui
