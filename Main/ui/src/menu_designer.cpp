/*
 * Lets the user design the look of a disc menu while the disc engine draws the preview. The dialog
 * works on its own MenuDesignTemplate copy, design_: each control handler writes its value there
 * and then has the whole design rendered again, while ShowDesign goes the other way and fills the
 * controls after a preset or template has been loaded. Template names share one combo box, presets
 * first and saved files after them, so an index below kPresets marks a preset. RunMenuDesigner
 * prepares the project before opening the dialog and copies the design back to the device only on
 * OK.
 */
#include <sandrel_ui/menu_designer.h>

#include <com/memory.h>
#include <win32/file.h>
#include <sandrel/ui_services.h>
#include <sandrel/disc_target.h>
#include <sandrel_ui/ui_common.h>

#include <QApplication>
#include <QColorDialog>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace sandrel::ui {

namespace {

// Returns the pointer it was given, in its own type, so a widget can be created, named and stored
// in one expression.
template <class W>
W* Named(W* widget, int id) {
  widget->setObjectName(IdName(id));
  return widget;
}

// The low byte is red, then green, then blue, the reverse of a QRgb: 0x000080FF gives red 255,
// green 128, blue 0.
QColor FromColorRef(uint32_t c) {
  return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                static_cast<int>((c >> 16) & 0xFF));
}
// The inverse of FromColorRef: red 255, green 128, blue 0 give 0x000080FF. Alpha is dropped, so a
// colour taken from a button is stored as opaque.
uint32_t ToColorRef(const QColor& c) {
  return static_cast<uint32_t>(c.red()) | static_cast<uint32_t>(c.green()) << 8 |
         static_cast<uint32_t>(c.blue()) << 16;
}

// "Text|*.a;*.b|...||" as a Qt file dialog filter "Text (*.a *.b);;...".
QString QtFilter(const QString& filter) {
  const QStringList parts = filter.split(u'|');
  QStringList out;
  // Label and pattern come in pairs, and the closing bars leave empty parts that are skipped.
  // "Pictures|*.jpg;*.bmp||" splits into four parts: the first pair becomes "Pictures (*.jpg
  // *.bmp)", the second has an empty label and is dropped.
  for (int i = 0; i + 1 < parts.size(); i += 2)
    if (!parts[i].isEmpty())
      out << parts[i] + QStringLiteral(" (") + QString(parts[i + 1]).replace(u';', u' ') + u')';
  return out.join(QStringLiteral(";;"));
}

// Shows the wait cursor for the lifetime of the object. Qt keeps override cursors on a stack, so
// each set needs its restore; the destructor does that on every way out of the scope.
struct WaitCursor {
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

}  // namespace

// ---- colour button ----

CColorButton::CColorButton(QWidget* parent) : QToolButton(parent) {
  // InstantPopup opens the menu on a plain click; the button has no click action of its own.
  setPopupMode(QToolButton::InstantPopup);
  setMinimumWidth(60);
  auto* menu = new QMenu(this);
  // Written as 0xRRGGBB. QColor(QRgb) ignores the alpha byte, so the zero there still gives opaque
  // colours.
  static const QRgb kPalette[] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                  0x008080, 0xC0C0C0, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                                  0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
  for (QRgb rgb : kPalette) {
    QPixmap swatch(16, 16);
    swatch.fill(QColor(rgb));
    const QColor colour(rgb);
    connect(menu->addAction(QIcon(swatch), colour.name()), &QAction::triggered, this,
            [this, colour] { Choose(colour); });
  }
  menu->addSeparator();
  connect(menu->addAction(Str(IDS_MORE_COLORS)), &QAction::triggered, this, &CColorButton::OnMore);
  setMenu(menu);
  SetColor(Qt::black);
}

// Changes the colour and its swatch without emitting colorChosen. ShowDesign relies on this to
// fill the buttons without the change coming back as a user's choice.
void CColorButton::SetColor(const QColor& color) {
  color_ = color;
  QPixmap swatch(40, 14);
  swatch.fill(color);
  setIcon(QIcon(swatch));
  setIconSize(swatch.size());
}

// The path for choices made by the user, from the palette or the colour dialog: only here is
// colorChosen emitted, after color_ is set, so a receiver can read the new value with GetColor.
void CColorButton::Choose(const QColor& color) {
  SetColor(color);
  emit colorChosen();
}

void CColorButton::OnMore() {
  QColorDialog dialog(color_, this);
  dialog.setOption(QColorDialog::DontUseNativeDialog);
  if (RunModal(dialog) == QDialog::Accepted) Choose(dialog.selectedColor());
}

// ---- dialog ----

CMenuDesignerDlg::FontControls CMenuDesignerDlg::AddFontRow(QGridLayout* grid, int row, const QString& label,
                                                            int ids[4], bool header) {
  // Builds one row of controls; ids holds the object ids in the order face, style, size, colour.
  // The header flag is captured by each connection and tells the shared handlers which half of
  // design_ to change.
  FontControls c{};
  grid->addWidget(new QLabel(label, this), row, 0);
  c.face = Named(new QFontComboBox(this), ids[0]);
  c.face->setFontFilters(QFontComboBox::ScalableFonts);
  // Editable, so a face that is not installed still shows by its own name.
  c.face->setEditable(true);
  c.face->setInsertPolicy(QComboBox::NoInsert);
  grid->addWidget(c.face, row, 1);
  c.style = Named(new QComboBox(this), ids[1]);
  c.style->addItems({QStringLiteral("Regular"), QStringLiteral("Bold"), QStringLiteral("Italic"),
                     QStringLiteral("Bold italic")});
  grid->addWidget(c.style, row, 2);
  c.size = Named(new QComboBox(this), ids[2]);
  c.size->setEditable(true);
  c.size->setInsertPolicy(QComboBox::NoInsert);
  for (int s : {8, 10, 12, 14, 16, 18, 20, 24, 28, 36, 48, 72}) c.size->addItem(QString::number(s));
  grid->addWidget(c.size, row, 3);
  c.color = Named(new CColorButton(this), ids[3]);
  grid->addWidget(c.color, row, 4);
  // Connected only after the combos are filled, because adding the first item already changes the
  // current index. The handlers read the controls through header_ or title_, which the caller
  // assigns only when this method has returned, so no signal may reach them earlier.
  connect(c.face, &QFontComboBox::currentFontChanged, this, [this, header] { OnFace(header); });
  connect(c.style, qOverload<int>(&QComboBox::currentIndexChanged), this,
          [this, header] { OnStyle(header); });
  // Picking a size and typing one arrive by different signals, activated and textEdited. Neither
  // is sent when code sets the value, so ShowDesign can fill this box without blocking its
  // signals.
  connect(c.size, qOverload<int>(&QComboBox::activated), this,
          [this, header, combo = c.size](int index) { OnSize(header, combo->itemText(index)); });
  connect(c.size->lineEdit(), &QLineEdit::textEdited, this,
          [this, header](const QString& t) { OnSize(header, t); });
  connect(c.color, &CColorButton::colorChosen, this, [this, header] { OnColor(header); });
  return c;
}

CMenuDesignerDlg::CMenuDesignerDlg(IMenuDesign* menu, const MenuDesignTemplate* design, QWidget* parent)
    : CBaseDialog(parent), menu_(menu), folder_(MenuTemplatesFolder()) {
  // The caller's design is copied, so edits stay in the dialog until the caller fetches them.
  // Without a design the dialog starts from preset 0.
  if (design)
    design_ = *design;
  else
    InitMenuTemplate(&design_, 0);
  setObjectName(IdName(368));
  setWindowTitle(QStringLiteral("Menu Designer"));
  // Lasts until the constructor ends and so covers the first rendering in UpdatePreview.
  WaitCursor wait;
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  int header_ids[4] = {1060, 1061, 1062, 1079}, title_ids[4] = {1063, 1064, 1065, 1080};
  header_ = AddFontRow(grid, 0, QStringLiteral("Header:"), header_ids, true);
  title_ = AddFontRow(grid, 1, QStringLiteral("Title entries:"), title_ids, false);
  use_picture_ = Named(new QRadioButton(QStringLiteral("Load background from file:"), this), 1083);
  grid->addWidget(use_picture_, 2, 0);
  auto* path_row = new QHBoxLayout;
  picture_ = Named(new QLineEdit(this), 1058);
  path_row->addWidget(picture_, 1);
  auto* browse = new QToolButton(this);
  browse->setObjectName(QStringLiteral("BrowsePicture"));
  browse->setText(QStringLiteral("..."));
  path_row->addWidget(browse);
  grid->addLayout(path_row, 2, 1, 1, 4);
  use_color_ = Named(new QRadioButton(QStringLiteral("Use solid color:"), this), 1084);
  grid->addWidget(use_color_, 3, 0);
  background_ = Named(new CColorButton(this), 1081);
  grid->addWidget(background_, 3, 1, Qt::AlignLeft);
  layout->addLayout(grid);
  // Only reserves space: the picture is painted by the dialog itself in paintEvent, at the place
  // of this widget.
  preview_area_ = Named(new QWidget(this), 1082);
  preview_area_->setMinimumSize(360, 288);
  layout->addWidget(preview_area_, 1);
  auto* row = new QHBoxLayout;
  templates_ = Named(new QComboBox(this), 1085);
  templates_->setEditable(true);
  templates_->setInsertPolicy(QComboBox::NoInsert);
  templates_->setMinimumWidth(200);
  row->addWidget(templates_);
  auto* add = Named(new QPushButton(QStringLiteral("Add"), this), 1086);
  auto* remove = Named(new QPushButton(QStringLiteral("Remove"), this), 1087);
  row->addWidget(add);
  row->addWidget(remove);
  row->addStretch(1);
  auto* ok = Named(new QPushButton(QStringLiteral("OK"), this), 1);
  ok->setDefault(true);
  auto* cancel = Named(new QPushButton(QStringLiteral("Cancel"), this), 2);
  row->addWidget(ok);
  row->addWidget(cancel);
  layout->addLayout(row);

  // Takes up the path that is still in the edit line, so switching to a solid colour and back does
  // not lose it.
  connect(use_picture_, &QRadioButton::clicked, this, [this] {
    SetMenuText(design_.background_path, 260, FromQ(picture_->text()));
    UpdatePreview();
  });
  // textChanged rather than textEdited, because OnBrowse sets the text from code and relies on
  // this handler to store it. The showing_ test keeps ShowDesign from writing its own values back
  // and rendering a second time.
  connect(picture_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (showing_) return;
    SetMenuText(design_.background_path, 260, FromQ(text));
    UpdatePreview();
  });
  // An empty background_path stands for the solid colour; ShowDesign chooses the radio button by
  // the same rule. The text in picture_ is left alone.
  connect(use_color_, &QRadioButton::clicked, this, [this] {
    SetMenuText(design_.background_path, 260, CString());
    UpdatePreview();
  });
  connect(background_, &CColorButton::colorChosen, this, [this] {
    design_.background_color = ToColorRef(background_->GetColor());
    UpdatePreview();
  });
  connect(browse, &QToolButton::clicked, this, &CMenuDesignerDlg::OnBrowse);
  connect(templates_, qOverload<int>(&QComboBox::activated), this, &CMenuDesignerDlg::OnTemplateChosen);
  connect(add, &QPushButton::clicked, this, &CMenuDesignerDlg::OnAdd);
  connect(remove, &QPushButton::clicked, this, &CMenuDesignerDlg::OnRemove);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  ShowDesign();
  UpdatePreview();
  // Presets must fill the indexes 0 to kPresets - 1 before any file name is added, since the
  // template handlers tell the two apart by index alone.
  for (int i = 0; i < kPresets; ++i) templates_->addItem(Str(MenuPresetNameId(i)));
  for (const CString& name : ListMenuTemplates()) templates_->addItem(ToQ(name));
  // Adding the first item to an empty combo box makes it current and shows its name, so the edit
  // field is cleared again.
  templates_->setEditText(QString());
  ReplaceAppNameInTexts();
}

// Copies design_ into the controls without changing design_. It does not render, so callers follow
// it with UpdatePreview.
void CMenuDesignerDlg::ShowDesign() {
  showing_ = true;
  auto show = [](FontControls& c, const char16_t* face, int32_t bold, int32_t italic, int32_t size,
                 uint32_t color) {
    const QString name = ToQ(GetMenuText(face, 32));
    c.face->setCurrentFont(QFont(name));
    // Set after the font, because choosing a font can change the edit text; the name stored in the
    // design has to be the one that remains.
    c.face->setEditText(name);
    // Index 1 is bold, 2 italic, 3 both and 0 neither; OnStyle decodes the same numbers.
    c.style->setCurrentIndex(bold ? (italic ? 3 : 1) : (italic ? 2 : 0));
    const QString text = QString::number(size);
    // A listed size such as 24 is selected; one that is not listed, such as 26, is only shown as
    // text.
    const int at = c.size->findText(text);
    if (at >= 0)
      c.size->setCurrentIndex(at);
    else
      c.size->setEditText(text);
    c.color->SetColor(FromColorRef(color));
  };
  // The face and style combos also signal changes made by code. Unblocked, the first one set would
  // run its handler, which writes to design_ and renders while the rest of the controls still show
  // old values.
  for (QWidget* w : {static_cast<QWidget*>(header_.face), static_cast<QWidget*>(header_.style),
                     static_cast<QWidget*>(title_.face), static_cast<QWidget*>(title_.style)})
    w->blockSignals(true);
  show(header_, design_.header_face, design_.header_bold, design_.header_italic, design_.header_size,
       design_.header_color);
  show(title_, design_.title_face, design_.title_bold, design_.title_italic, design_.title_size,
       design_.title_color);
  for (QWidget* w : {static_cast<QWidget*>(header_.face), static_cast<QWidget*>(header_.style),
                     static_cast<QWidget*>(title_.face), static_cast<QWidget*>(title_.style)})
    w->blockSignals(false);
  background_->SetColor(FromColorRef(design_.background_color));
  const QString path = ToQ(GetMenuText(design_.background_path, 260));
  use_picture_->setChecked(!path.isEmpty());
  use_color_->setChecked(path.isEmpty());
  picture_->setText(path);
  showing_ = false;
}

// Stores the name shown in the combo rather than the resolved font, so a face that is not
// installed keeps its name. The limit of 32 is the one ShowDesign reads with.
void CMenuDesignerDlg::OnFace(bool header) {
  FontControls& c = header ? header_ : title_;
  SetMenuText(header ? design_.header_face : design_.title_face, 32, FromQ(c.face->currentText()));
  UpdatePreview();
}

void CMenuDesignerDlg::OnStyle(bool header) {
  const int index = (header ? header_ : title_).style->currentIndex();
  (header ? design_.header_bold : design_.title_bold) = index == 1 || index == 3;
  (header ? design_.header_italic : design_.title_italic) = index == 2 || index == 3;
  UpdatePreview();
}

// Runs on each keystroke, so typing 36 stores 3 and then 36, with a rendering for each.
// Surrounding blanks are accepted; "12.5" is not a whole number and gives 0.
void CMenuDesignerDlg::OnSize(bool header, const QString& text) {
  // Not a number: 0.
  (header ? design_.header_size : design_.title_size) = text.trimmed().toInt();
  UpdatePreview();
}

void CMenuDesignerDlg::OnColor(bool header) {
  const FontControls& c = header ? header_ : title_;
  (header ? design_.header_color : design_.title_color) = ToColorRef(c.color->GetColor());
  UpdatePreview();
}

void CMenuDesignerDlg::OnBrowse() {
  QFileDialog open(this, QString(), picture_->text(), QtFilter(Str(IDS_PICTURE_FILTER)));
  open.setObjectName(QStringLiteral("MenuPictureOpen"));
  open.setOptions(QFileDialog::DontUseNativeDialog);
  open.setFileMode(QFileDialog::ExistingFile);
  if (RunModal(open) != QDialog::Accepted || open.selectedFiles().isEmpty()) return;
  // The change of text fires textChanged, whose handler stores the path and redraws the preview.
  picture_->setText(open.selectedFiles().front());
}

// Hands the whole design to the engine, lets it write a picture into a memory stream and decodes
// that into preview_. Without a menu interface there is no preview.
void CMenuDesignerDlg::UpdatePreview() {
  if (!menu_) return;
  // An engine failure ends the hand-over early; the preview shows what the engine drew.
  ApplyMenuDesign(menu_.get(), design_);
  ComPtr<IStream> stream;
  // TRUE makes the stream own its memory block, which is freed with the last reference to the
  // stream.
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()))) return;
  // Stays null if rendering or decoding fails, which clears the old preview instead of leaving a
  // picture of an earlier design.
  QImage picture;
  if (SUCCEEDED(menu_->RenderPreview(stream.get()))) {
    HGLOBAL block = nullptr;
    // The block is asked for after rendering because the stream may have reallocated it while
    // growing. It still belongs to the stream and must not be freed here; the decoded image has
    // its own memory.
    if (SUCCEEDED(GetHGlobalFromStream(stream.get(), &block)) && block) {
      const auto* bytes = static_cast<const uchar*>(GlobalLock(block));
      if (bytes) picture.loadFromData(bytes, static_cast<int>(GlobalSize(block)));
      GlobalUnlock(block);
    }
  }
  preview_ = picture;
  // In the dialog's coordinates, because the dialog paints the picture, not preview_area_.
  update(QRect(preview_area_->mapTo(this, QPoint(0, 0)), preview_area_->size()));
}

void CMenuDesignerDlg::paintEvent(QPaintEvent*) {
  if (preview_.isNull()) return;
  QPainter paint(this);
  paint.setRenderHint(QPainter::SmoothPixmapTransform);
  // Stretches the picture to the whole area, whatever its proportions, and follows the area when
  // the layout resizes it.
  paint.drawImage(QRect(preview_area_->mapTo(this, QPoint(0, 0)), preview_area_->size()), preview_);
}

// Loads the chosen preset or file into design_, replacing the current edits without asking, then
// refreshes controls and preview.
void CMenuDesignerDlg::OnTemplateChosen(int index) {
  if (index < 0) return;
  if (index < kPresets) {
    InitMenuTemplate(&design_, index);
  } else {
    const CString name = FromQ(templates_->itemText(index));
    const CString path = MenuTemplatePath(name);
    // A file changed or removed behind the dialog's back: the design stays as it was.
    if (!IsValidTemplateName(name) || !LoadMenuTemplate(path, &design_)) {
      ShowMessageBox(this, ToQ(Format(LoadString(IDS_BAD_TEMPLATE_FILE), {path})), MB_OK | MB_ICONERROR);
      return;
    }
  }
  ShowDesign();
  UpdatePreview();
}

// Compares whole names without regard to case, so "my menu" finds "My Menu". Returns -1 if there
// is no match.
int CMenuDesignerDlg::FindTemplate(const QString& name) const {
  return templates_->findText(name, Qt::MatchFixedString);
}

// Saves the current design under the typed name. A preset name is refused, an existing template is
// overwritten only after a Yes, and the name is checked before a file path is used for saving.
void CMenuDesignerDlg::OnAdd() {
  const QString typed = templates_->currentText();
  const int found = FindTemplate(typed);
  if (found >= 0 && found < kPresets) {
    ShowMessageBox(this, Str(IDS_PRESET_EXISTS), MB_OK | MB_ICONERROR);
    return;
  }
  if (found >= 0 && ShowMessageBox(this, Str(IDS_TEMPLATE_EXISTS), MB_YESNO | MB_ICONQUESTION) != IDYES)
    return;
  // The listed name: on a file system that tells case apart the typed one would make a second file.
  const CString name = FromQ(found >= 0 ? templates_->itemText(found) : typed);
  if (!IsValidTemplateName(name)) {
    ShowMessageBox(this, ToQ(Format(LoadString(IDS_BAD_TEMPLATE_NAME), {name})), MB_OK | MB_ICONERROR);
    return;
  }
  if (!SaveMenuTemplate(MenuTemplatePath(name), design_)) {
    ShowMessageBox(this, ToQ(Format(LoadString(IDS_TEMPLATE_NOT_SAVED), {MenuTemplatePath(name)})),
                   MB_OK | MB_ICONERROR);
    return;
  }
  // Listed only after the file has been written. The new name goes to the end, which leaves the
  // preset indexes as they are.
  if (found < 0) templates_->addItem(ToQ(name));
}

// Deletes the template whose name is in the edit field; an unknown name is ignored and a preset is
// refused. The design being edited is not touched.
void CMenuDesignerDlg::OnRemove() {
  const int found = FindTemplate(templates_->currentText());
  if (found < 0) return;
  if (found < kPresets) {
    ShowMessageBox(this, Str(IDS_PRESET_NOT_DELETABLE), MB_OK | MB_ICONERROR);
    return;
  }
  const CString name = FromQ(templates_->itemText(found));
  // Listed names come from file names, but a name is never a path.
  if (!IsValidTemplateName(name)) return;
  DeleteFileW(MenuTemplatePath(name).c_str());
  templates_->removeItem(found);
}

// Copies the preset pictures from the program's Qt resources into the preset folder as ordinary
// files; a ":/" path can be opened only through Qt.
void InstallMenuPresetPictures() {
  const QString folder = ToQ(MenuPresetFolder());
  if (folder.isEmpty() || !QDir().mkpath(folder)) return;
  for (const char* name :
       {"Blue Spark", "Violet Spark", "Green Spark", "Orange Spark", "Blue Waves", "Red Waves"}) {
    const QString target = folder + u'/' + QLatin1String(name) + QStringLiteral(".jpg");
    // A picture already in place is kept, so repeated calls copy only what is absent.
    if (QFile::exists(target)) continue;
    // Files copied out of Qt resources are read-only, so the owner is given write permission
    // afterwards.
    if (QFile::copy(QStringLiteral(":/sandrel/menu_design/") + QLatin1String(name) + QStringLiteral(".jpg"),
                    target))
      QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::WriteOwner);
  }
}

void RunMenuDesigner(CDiscTargetDevice* device, QWidget* parent) {
  ComPtr<IMenuDesign> menu = device->GetMenuInterface();
  if (!menu) {
    ShowMessageBox(parent, Str(IDS_NO_DISC_ENGINE), MB_OK | MB_ICONERROR);
    return;
  }
  // Has to come before the dialog, whose constructor already renders a preview.
  InstallMenuPresetPictures();
  // The preview shows the titles as they would go on the disc.
  device->PrepareProject();
  CMenuDesignerDlg dialog(menu.get(), &device->GetMenuDesign(), parent);
  // The dialog edits a copy, so Cancel leaves the device's design unchanged.
  if (RunModal(dialog) == QDialog::Accepted) device->GetMenuDesign() = dialog.Design();
}

}  // namespace sandrel::ui
