/*
 * Forms the main window: a frame with menus that owns the document, and a view with two device
 * bars, their pages, the transfer button and a status strip. The view's timer drives the
 * document's task queue and brings progress into the strip. The udev monitor turns kernel device
 * events into numbers, which the frame broadcasts as document hints. The view holds a reference to
 * the document, so the document is created before it and destroyed after it.
 */
#include <sandrel_ui/main_frame.h>

#include <sandrel/kestrin_app.h>
#include <sandrel/task.h>
#include <sandrel_ui/burn_dialogs.h>
#include <sandrel_ui/dialogs.h>
#include <sandrel_ui/pages.h>
#include <sandrel_ui/ui_common.h>
#include <sandrel_ui/update_dlg.h>
#include <win32/known_folders.h>

#include <libudev.h>
#include <tinyxml.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <QUrl>

#include <cmath>

namespace sandrel::ui {

// ---- status strip ----

CStatusPane::CStatusPane() {
  LoadBitmap(back_, 330);
  LoadBitmap(left_, 331);
  LoadBitmap(right_, 329);
  LoadBitmap(frame_, 336);
  LoadBitmap(fill_, 337);
  LoadBitmap(cancel_, 338);
  LoadBitmap(cancel_hover_, 339);
}

// Besides drawing, sets the cancel rectangle that the view's mouse handlers test against. When
// idle it returns before that, so the rectangle is current only while a task is shown.
void CStatusPane::Draw(QPainter& dc) {
  // R and B lie one past the last pixel, unlike QRect::right() and bottom(), which are one less.
  const int L = rect.left(), T = rect.top(), R = rect.left() + rect.width(), B = rect.top() + rect.height();
  CAlphaBitmap::Draw(dc, back_, 255, L, T, R, B, 0, 0, back_.header.bmWidth, back_.header.bmHeight);
  CAlphaBitmap::DrawAt(left_, L, T, dc, 255);
  CAlphaBitmap::DrawAt(right_, R - right_.header.bmWidth, T, dc, 255);
  if (idle) return;
  const int PL = L + left_.header.bmWidth + 10;
  const int TR = R - right_.header.bmWidth + 10;
  // With L = 0, R = 800, a left bitmap 50 wide and a right one 60 wide, PL is 60, TR is 750 and CL
  // is 578: the progress frame runs from 60 to 578, and the cancel button and the text share the
  // 172 pixels after it.
  const int CL = TR - 172;
  const int cw = cancel_.header.bmWidth, ch = cancel_.header.bmHeight;
  cancel = RectLTRB(CL, (T + B - ch) / 2, CL + cw, (T + B + ch) / 2);
  CAlphaBitmap::DrawNineSlice(20, frame_, dc, RectLTRB(PL, T, CL, B));
  // Progress above 1 is capped so that the fill stays inside its frame. With a frame 518 wide, 0.5
  // fills 259 pixels; zero or less draws none.
  const float p = std::min(progress, 1.0f);
  const int fill = static_cast<int>(std::trunc((CL - PL) * p));
  if (fill > 0) CAlphaBitmap::DrawNineSlice(20, fill_, dc, RectLTRB(PL, T, PL + fill, B));
  // The text, on as many lines as it has, each ending in an ellipsis when too wide.
  const QRect area = RectLTRB(cancel.left() + cw, T, TR, B).adjusted(6, 6, -6, -6);
  // The clip, font and pen set here must not carry over to the tab bars, which are drawn later
  // with the same painter.
  dc.save();
  dc.setFont(QApplication::font());
  dc.setPen(Qt::white);
  const QFontMetrics fm(dc.font());
  QStringList lines = text.split(QLatin1Char('\n'));
  // Each line is shortened by itself, as elidedText works on a single line. In a narrow window the
  // width can turn negative, hence the lower limit of 0.
  for (QString& l : lines) l = fm.elidedText(l, Qt::ElideRight, std::max(area.width(), 0));
  dc.setClipRect(area);
  dc.drawText(area, Qt::AlignLeft | Qt::AlignTop, lines.join(QLatin1Char('\n')));
  dc.restore();
  CAlphaBitmap::DrawAt(hover ? cancel_hover_ : cancel_, cancel.left(), cancel.top(), dc, 255);
}

// ---- view ----

CKestrinView::CKestrinView(CKestrinDoc& doc, QWidget* parent)
    : QWidget(parent), doc_(doc), source_bar_(this), target_bar_(this) {
  setObjectName(QStringLiteral("KestrinView"));
  // Without tracking, move events arrive only while a button is held, and the hover pictures would
  // not follow the mouse.
  setMouseTracking(true);
  LoadBitmap(background_, 327);
  transfer_ = new CFlatButton(this);
  transfer_->setObjectName(IdName(100));
  transfer_->setText(QStringLiteral("Transfer"));
  transfer_->SetImage(314);
  transfer_->SetColors(palette().color(QPalette::Base), QColor(212, 232, 255), Qt::white, Qt::black);
  transfer_->SetEraseHandler(this);
  transfer_->resize(80, 80);
  connect(transfer_, &QAbstractButton::clicked, this, &CKestrinView::OnTransfer);
  BuildDeviceBars();
  LayoutPages();
  timer_.start(100, this);
  // Registered last, when the bars and pages a hint might concern exist.
  doc_.AddView(this);
}

// The devices belong to the document and outlive the view, so their links to the page windows are
// cleared here; the windows themselves go as children of the view.
CKestrinView::~CKestrinView() {
  timer_.stop();
  doc_.RemoveView(this);
  for (auto& [device, page] : pages_)
    if (device->GetPage()) device->GetPage()->AttachWindow(nullptr);
}

CDevicePage* CKestrinView::PageOf(sandrel::CBaseDevice* device) const {
  auto it = pages_.find(device);
  return it == pages_.end() ? nullptr : it->second;
}

// Runs again after the setup wizard. The tabs are made from scratch, but a page is created only
// once per device, so its contents survive.
void CKestrinView::BuildDeviceBars() {
  source_bar_.RemoveAllTabs();
  target_bar_.RemoveAllTabs();
  for (sandrel::CBaseDevice* device : doc_.GetDevices()) {
    CAlphaBitmap bitmap;
    LoadBitmap(bitmap, device->GetBitmapId());
    if (!pages_.count(device)) {
      CDevicePage* page = CreatePageWindow(&doc_, device, this);
      page->hide();
      pages_[device] = page;
    }
    // A stored 0 keeps the device off the bars; a device without a stored value is shown. The page
    // exists by now but stays hidden, since LayoutPages shows only pages whose tab is selected.
    if (CKestrinApp::GetProfileInt(u"Devices", device->GetName(), 1) == 0) continue;
    CDeviceTabHandler& bar = device->GetKind() == 0 ? source_bar_ : target_bar_;
    // The page gets the bar it lies on as its erase handler, so this must be known before the tab
    // is added for it.
    pages_[device]->SetEraseHandler(&bar);
    bar.AddTab(ToQ(device->GetName()), bitmap, device->GetId());
  }
}

sandrel::CBaseDevice* CKestrinView::SelectedDevice(int kind) const {
  const GUID id = (kind == 0 ? source_bar_ : target_bar_).GetSelectedGuid();
  // An all-zero id means that the bar has no selected tab.
  if (id == GUID{}) return nullptr;
  for (sandrel::CBaseDevice* d : doc_.GetDevices())
    if (d->GetId() == id && d->GetKind() == kind) return d;
  return nullptr;
}

// Shows the page of the selected tab in each bar and hides the others. It must follow every change
// of selection or of the bars' rectangles, because it reads both and also decides whether Transfer
// can be pressed.
void CKestrinView::LayoutPages() {
  const GUID source = source_bar_.GetSelectedGuid(), target = target_bar_.GetSelectedGuid();
  for (sandrel::CBaseDevice* d : doc_.GetDevices()) {
    CDevicePage* page = PageOf(d);
    if (!page) continue;
    const CDeviceTabHandler* bar = nullptr;
    if (d->GetKind() == 0 && source != GUID{} && d->GetId() == source) bar = &source_bar_;
    if (d->GetKind() == 1 && target != GUID{} && d->GetId() == target) bar = &target_bar_;
    if (!bar) {
      page->hide();
      continue;
    }
    page->setEnabled(true);
    page->setGeometry(bar->GetPageArea().adjusted(12, 12, -12, -12));
    page->show();
  }
  sandrel::CBaseDevice* s = SelectedDevice(0);
  sandrel::CBaseDevice* t = SelectedDevice(1);
  transfer_->setEnabled(s && t && s->IsAvailable() && t->IsAvailable());
}

void CKestrinView::resizeEvent(QResizeEvent*) {
  const int W = width(), Ht = height(), H = status_.Height();
  bars_ = RectLTRB(0, 0, W, Ht - H);
  // With a width of 1000 the source bar covers 8 to 460, the button 460 to 540 and the target bar
  // 540 to 992.
  const QRect source = RectLTRB(8, 8, (W - 80) / 2, Ht - H - 8);
  const QRect target = RectLTRB((W + 80) / 2, 8, W - 8, Ht - H - 8);
  source_bar_.SetRects(source, source.adjusted(0, source_bar_.StripHeight(), 0, 0));
  target_bar_.SetRects(target, target.adjusted(0, target_bar_.StripHeight(), 0, 0));
  transfer_->setGeometry((W - 80) / 2, Ht / 2 - H, 80, 80);
  transfer_->update();
  status_.rect = RectLTRB(0, Ht - H, W, Ht);
  // Comes after SetRects, as the pages are placed in the areas the bars report.
  LayoutPages();
}

// Draws the same picture at the same size as paintEvent does, so that a control using it as its
// background blends in with the view.
void CKestrinView::EraseBackground(QPainter& dc) {
  CAlphaBitmap::Draw(dc, background_, 255, 0, 0, width(), height() - status_.Height(), 0, 0,
                     background_.header.bmWidth, background_.header.bmHeight);
}

// The background goes first, since the strip and the tabs are painted over it.
void CKestrinView::paintEvent(QPaintEvent*) {
  QPainter dc(this);
  CAlphaBitmap::Draw(dc, background_, 255, bars_.left(), bars_.top(), bars_.left() + bars_.width(),
                     bars_.top() + bars_.height(), 0, 0, background_.header.bmWidth,
                     background_.header.bmHeight);
  status_.Draw(dc);
  target_bar_.DrawTabs(dc);
  source_bar_.DrawTabs(dc);
}

void CKestrinView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  source_bar_.OnMouseMove(p);
  target_bar_.OnMouseMove(p);
  // Tested only while a task is shown, because Draw does not update the cancel rectangle when
  // idle.
  if (!status_.idle) status_.hover = status_.cancel.contains(p);
  update();
}

void CKestrinView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const QPoint p = event->position().toPoint();
  source_bar_.OnLButtonDown(p);
  target_bar_.OnLButtonDown(p);
  if (!status_.idle && status_.cancel.contains(p)) doc_.AbortCurrentTask();
  // The press may have selected another tab, so the pages are laid out again before the repaint.
  LayoutPages();
  update();
}

void CKestrinView::timerEvent(QTimerEvent* event) {
  if (event->timerId() == timer_.timerId()) UpdateStatus();
}

void CKestrinView::UpdateStatus() {
  // The present values go in, so whatever ProcessQueue leaves alone stays as shown.
  CString status = FromQ(status_.text);
  float progress = status_.progress;
  bool idle = false;
  // The document's queue is driven from here, every 100 ms on the window's own thread; long work
  // inside it would hold up the user interface.
  doc_.ProcessQueue(&status, &progress, &idle);
  const QString text = ToQ(status);
  // Without a change nothing is repainted; otherwise the strip would be drawn ten times a second.
  if (idle == status_.idle && text == status_.text && progress == status_.progress) return;
  status_.idle = idle;
  status_.text = text;
  status_.progress = progress;
  update(status_.rect);
}

void CKestrinView::OnTransfer() {
  // The cast gives null both for no selection and for a device of another type, so one test below
  // covers both.
  auto* source = dynamic_cast<sandrel::CSourceDevice*>(SelectedDevice(0));
  auto* target = dynamic_cast<sandrel::CTargetDevice*>(SelectedDevice(1));
  if (!source || !target) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  doc_.AddTasks(source, nullptr, target);
  // Override cursors are stacked, so each one set needs its own restore; a return added between
  // the two would leave the wait cursor on.
  QApplication::restoreOverrideCursor();
}

// The view itself shows nothing that depends on hints; the pages have their own OnUpdate.
void CKestrinView::OnUpdate(LPARAM, void*) {}

QString CKestrinView::NewXmlPath() {
  return QString::fromStdString(win32::known_folder_path(CSIDL_APPDATA)) +
         QStringLiteral("/Ubrex Digital Media/New.xml");
}

// Writes a "discinfo" root with two named fields and a track list. Returns false and fills error,
// if one is given, when the folder or the file cannot be written.
bool WriteNewXml(const QString& path, const QString& disc_title, const std::vector<CDeviceTitle>& titles,
                 QString* error) {
  TiXmlDocument doc;
  // LinkEndChild hands the new node to the tree, which deletes it; this holds for the nodes
  // created below as well.
  doc.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
  auto* root = new TiXmlElement("discinfo");
  doc.LinkEndChild(root);
  auto field = [&](const char* name, const QString& text) {
    auto* f = new TiXmlElement("field");
    f->SetAttribute("name", name);
    f->LinkEndChild(new TiXmlText(text.toUtf8().constData()));
    root->LinkEndChild(f);
  };
  field("disctitle", disc_title);
  field("discartist", Str(279));
  auto* tracks = new TiXmlElement("tracklist");
  root->LinkEndChild(tracks);
  for (const CDeviceTitle& t : titles) {
    auto* track = new TiXmlElement("track");
    const long long s = static_cast<long long>(t.seconds);
    // The play time is minutes and seconds with the fraction cut off: 245.7 becomes "4:05" and
    // 3725 becomes "62:05", as hours are not split off. A time of zero or less gives an empty
    // text.
    const QString texts[3] = {ToQ(t.title), ToQ(t.artist),
                              t.seconds > 0 ? QString::asprintf("%lld:%02lld", s / 60, s % 60) : QString()};
    const char* names[3] = {"title", "artist", "playtime"};
    for (int i = 0; i < 3; ++i) {
      auto* e = new TiXmlElement(names[i]);
      // The element is written even when its text is empty, so each track has the same three
      // children.
      if (!texts[i].isEmpty()) e->LinkEndChild(new TiXmlText(texts[i].toUtf8().constData()));
      track->LinkEndChild(e);
    }
    tracks->LinkEndChild(track);
  }
  TiXmlPrinter printer;
  doc.Accept(&printer);
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    if (error) *error = QStringLiteral("The folder of %1 could not be created.").arg(path);
    return false;
  }
  // A temporary file renamed over the old one: a failed write leaves the old file whole.
  QSaveFile out(path);
  // The tests stop at the first failure, so commit runs only after a complete write. Without
  // commit, QSaveFile discards its temporary file.
  if (!out.open(QIODevice::WriteOnly) ||
      out.write(printer.CStr(), static_cast<qint64>(printer.Size())) != static_cast<qint64>(printer.Size()) ||
      !out.commit()) {
    if (error) *error = QStringLiteral("%1 could not be written: %2").arg(path, out.errorString());
    return false;
  }
  return true;
}

void CKestrinView::OnSleevik() {
  const QString path = NewXmlPath();
  if (auto* target = dynamic_cast<sandrel::CTargetDevice*>(SelectedDevice(1))) {
    std::vector<CDeviceTitle> titles;
    if (target->GetTitleList(titles)) {
      QString error;
      if (!WriteNewXml(path, ToQ(target->GetVolumeName()), titles, &error))
        doc_.Ui().ShowErrorDialog(FromQ(error));
    }
  }
  // Reached in every case. Without a target or a title list the file is not written, and after a
  // failed write the program still starts once the error has been shown.
  StartOrActivate(QStringLiteral("Sleevik.exe"), {path}, QString::fromLatin1(kSleevikClass));
}

void CKestrinView::OnSetupWizard() {
  CSetupWizard wizard(this);
  if (RunModal(wizard) != QDialog::Accepted) return;
  // The bars read the stored device settings again, so devices switched on or off show up without
  // a restart.
  BuildDeviceBars();
  LayoutPages();
  update();
}

// ---- device monitor ----

CUdevDeviceMonitor::CUdevDeviceMonitor(QObject* parent) : CDeviceMonitor(parent) {
  udev_ = udev_new();
  if (!udev_) return;
  // The "udev" source delivers events after udev has processed them, not the raw ones from the
  // kernel.
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  // The filter is set before receiving starts. A null device type lets through disks and
  // partitions alike.
  if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0) {
    if (monitor_) udev_monitor_unref(monitor_);
    // Cleared so that the destructor does not release it a second time. Without a monitor there is
    // no notifier, and the object simply raises no events.
    monitor_ = nullptr;
    return;
  }
  // The socket is watched by the Qt event loop, so OnReadable runs there and needs no thread of
  // its own.
  notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &CUdevDeviceMonitor::OnReadable);
}

CUdevDeviceMonitor::~CUdevDeviceMonitor() {
  // The notifier goes first because it watches a descriptor that belongs to the monitor.
  delete notifier_;
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
}

void CUdevDeviceMonitor::OnReadable() {
  udev_device* device = udev_monitor_receive_device(monitor_);
  if (!device) return;
  const char* action = udev_device_get_action(device);
  // Copied because the action string belongs to the device, which is released on the next line.
  const QByteArray a = action ? QByteArray(action) : QByteArray();
  udev_device_unref(device);
  // Only these two actions are passed on; others, such as "change", raise nothing. The numbers
  // must match those in OnDeviceChange.
  if (a == "add") Raise(0x8000);
  if (a == "remove") Raise(0x8004);
}

// ---- frame ----

CMainFrame::CMainFrame(sandrel::CKestrinApp& app, CDeviceMonitor* monitor) : app_(app) {
  setObjectName(QStringLiteral("MainFrame"));
  doc_ = std::make_unique<CKestrinDoc>(app.Ui(), app.Power());
  view_ = new CKestrinView(*doc_, this);
  setCentralWidget(view_);
  setMinimumSize(800, 560);
  setWindowTitle(AppName());
  BuildMenus();
  // The monitor may be null; no arrival or removal hints are then sent from here.
  if (monitor) connect(monitor, &CDeviceMonitor::deviceChange, this, &CMainFrame::OnDeviceChange);
}

// Done by hand because Qt would delete the child view only in the base class destructor, when the
// doc_ member is already gone.
CMainFrame::~CMainFrame() {
  // The view and its pages go before the document they show.
  delete view_;
  view_ = nullptr;
  doc_.reset();
}

// Finds the action by the object name BuildMenus gave it; an unknown id gives null.
QAction* CMainFrame::Command(int id) const { return findChild<QAction*>(IdName(id)); }

void CMainFrame::BuildMenus() {
  auto add = [this](QMenu* menu, int id, const QString& text, auto slot) {
    QAction* a = menu->addAction(text);
    a->setObjectName(IdName(id));
    connect(a, &QAction::triggered, this, slot);
    return a;
  };
  // Replaces the name placeholder each time the menu opens, so a text set in the meantime is
  // covered too.
  auto replace_names = [](QMenu* menu) {
    connect(menu, &QMenu::aboutToShow, menu, [menu] {
      for (QAction* a : menu->actions()) a->setText(ReplaceAppName(a->text()));
    });
  };
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  add(file, 32790, QStringLiteral("&Setup Wizard..."), [this] { view_->OnSetupWizard(); });
  file->addSeparator();
  add(file, 57602, QStringLiteral("&Close"), [this] { close(); });
  replace_names(file);

  QMenu* extras = menuBar()->addMenu(QStringLiteral("E&xtras"));
  add(extras, 32789, QStringLiteral("Show List of Active &Tasks..."), [this] {
    CTaskListDlg dlg(doc_.get(), false, this);
    RunModal(dlg);
  });
  QAction* off = add(extras, 32777, QStringLiteral("Turn &Off Computer when Finished..."),
                     [this] { doc_->RunPowerOffWait(); });
  add(extras, 32795, QStringLiteral("Burn ISO image..."), [this] { BurnIsoImage(*doc_, this); });
  add(extras, 32794, QStringLiteral("Copy Video DVD..."), [this] { CopyVideoDvd(*doc_, this); });
  extras->addSeparator();
  add(extras, 32771, QStringLiteral("Design &Cover with Sleevik..."), [this] { view_->OnSleevik(); });
  add(extras, 32772, QStringLiteral("Open &Montavel..."), [] { RunMontavel(QString()); });
  replace_names(extras);
  // Checked on each opening, since a task may have started or ended since the last one.
  connect(extras, &QMenu::aboutToShow, this,
          [this, off] { off->setEnabled(doc_->GetCurrentTask() != nullptr); });

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  QAction* update = add(help, 32798, QStringLiteral("Check for &Updates on Start"), [this](bool on) {
    CKestrinApp::WriteProfileInt(u"General", u"UpdateCheck", on ? 1 : 0);
    // Asked for, the check would otherwise do nothing at the next start without a word.
    if (on && UpdateServer().isEmpty())
      ShowMessageBox(this,
                     ReplaceAppName(QStringLiteral("No update server is set (General/UpdateServer), so "
                                                   "\u00A7APPNAME\u00A7 cannot check for updates.")),
                     MB_OK | MB_ICONWARNING);
  });
  update->setCheckable(true);
  // setChecked does not send triggered, so showing the stored state neither writes the profile nor
  // brings up the message. Without a stored value the check counts as on.
  update->setChecked(CKestrinApp::GetProfileInt(u"General", u"UpdateCheck", 1) != 0);
  QAction* contents = add(help, 57666, QStringLiteral("&Help Contents...\tF1"), [] {
    // The help file beside the program: its name with ".chm", else ".pdf".
    const QString base = QCoreApplication::applicationFilePath();
    // A dot counts only after the last slash: "/opt/x/prog.exe" gives "/opt/x/prog", while
    // "/opt/x.d/prog" is kept whole.
    const QString stem = base.left(base.lastIndexOf(QLatin1Char('.')) > base.lastIndexOf(QLatin1Char('/'))
                                       ? base.lastIndexOf(QLatin1Char('.'))
                                       : base.size());
    // The first file that exists is opened; with neither present the command does nothing.
    for (const char* ext : {".chm", ".pdf"}) {
      const QString file = stem + QLatin1String(ext);
      if (QFileInfo::exists(file)) {
        Launcher().OpenUrl(QUrl::fromLocalFile(file).toString());
        return;
      }
    }
  });
  contents->setShortcut(QKeySequence(Qt::Key_F1));
  help->addSeparator();
  add(help, 57664, QStringLiteral("&About \u00A7APPNAME\u00A7..."), [this] {
    CSplashScreen about(true, this);
    RunModal(about);
  });
  replace_names(help);
  // Replaces the names once at the start, so the texts are right before a menu has been opened.
  for (QAction* a : findChildren<QAction*>()) a->setText(ReplaceAppName(a->text()));
}

void CMainFrame::OnDeviceChange(int event) {
  if (event == 0x8000) doc_->BroadcastHint(HINT_DEVICE_ARRIVAL, nullptr);
  if (event == 0x8004) doc_->BroadcastHint(HINT_DEVICE_REMOVAL, nullptr);
}

// The Close command also comes through here, since it calls close(). Ignoring the event keeps the
// window open.
void CMainFrame::closeEvent(QCloseEvent* event) {
  if (doc_->CanCloseFrame())
    event->accept();
  else
    event->ignore();
}

}  // namespace sandrel::ui
