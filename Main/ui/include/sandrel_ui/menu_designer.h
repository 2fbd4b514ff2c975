// The menu designer (dialog 368): fonts, styles, sizes and colours of the menu header and the title
// entries, a background picture or colour, the engine's own preview, the six factory presets and
// the user's templates ("*.menu" in the templates folder).
#pragma once

#include <dshow/comptr.h>
#include <sandrel/menu_design.h>
#include <sandrel_ui/device_page.h>

#include <QColor>
#include <QImage>
#include <QToolButton>

class QComboBox;
class QFontComboBox;
class QGridLayout;
class QLineEdit;
class QRadioButton;

namespace sandrel {
class CDiscTargetDevice;
}

namespace sandrel::ui {

// A colour button: a palette of common colours and "More" (string 196) for any other; clicked()
// after a colour was chosen.
class CColorButton : public QToolButton {
  Q_OBJECT
 public:
  explicit CColorButton(QWidget* parent = nullptr);
  QColor GetColor() const { return color_; }
  void SetColor(const QColor& color);
  // Picks a colour as a click of the palette would.
  void Choose(const QColor& color);
 signals:
  void colorChosen();

 private:
  void OnMore();
  QColor color_;
};

class CMenuDesignerDlg : public CBaseDialog {
  Q_OBJECT
 public:
  // Edits a copy of `design`, or of preset 0 without one.
  CMenuDesignerDlg(IMenuDesign* menu, const MenuDesignTemplate* design, QWidget* parent = nullptr);
  const MenuDesignTemplate& Design() const { return design_; }
  const QImage& Preview() const { return preview_; }

  // The events of the controls, as the dialog handles them.
  void ShowDesign();
  void UpdatePreview();
  void OnTemplateChosen(int index);
  void OnAdd();
  void OnRemove();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  struct FontControls {
    QFontComboBox* face;
    QComboBox* style;
    QComboBox* size;
    CColorButton* color;
  };
  FontControls AddFontRow(QGridLayout* grid, int row, const QString& label, int ids[4], bool header);
  void OnFace(bool header);
  void OnStyle(bool header);
  void OnSize(bool header, const QString& text);
  void OnColor(bool header);
  void OnBrowse();
  // The entry of 1085 whose text equals the name, ignoring case; -1 when there is none.
  int FindTemplate(const QString& name) const;

  ComPtr<IMenuDesign> menu_;
  MenuDesignTemplate design_{};
  static constexpr int kPresets = kMenuPresetCount;
  CString folder_;
  QImage preview_;
  bool showing_ = false;
  FontControls header_{}, title_{};
  QRadioButton* use_picture_;
  QLineEdit* picture_;
  QRadioButton* use_color_;
  CColorButton* background_;
  QWidget* preview_area_;
  QComboBox* templates_;
};

// Puts the preset pictures that are missing into the preset folder, as an installer would.
void InstallMenuPresetPictures();

// The Menu Designer command of a video disc target's page: the engine sees the current titles,
// the dialog edits the page's design, OK keeps it.
void RunMenuDesigner(CDiscTargetDevice* device, QWidget* parent);

}  // namespace sandrel::ui
