// prop_frame: opens a registered filter's property frame. The filter is named by class identifier
// or by its registered name; -p NAME=VALUE sets a parameter (by display name or identifier) and
// commits it before the frame opens; --shots DIR writes one PNG per page and exits; --list prints
// every registered filter whose GetPages names pages.
#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/filterreg.h>
#include <dshow/streams.h>
#include <win32/strings.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/report.h"
#include "qtpages/propframe.h"
#include "qtpages/qt_window.h"

namespace {

std::string Text(const GUID& g) {
  // A class identifier in braces takes 38 characters and a terminator, which fits in 40.
  WCHAR buf[40];
  StringFromGUID2(g, buf, 40);
  return win32::utf16_to_utf8(buf);
}

// Every registered filter once, in registry order.
std::vector<FilterRecord> Filters() {
  std::vector<FilterRecord> all = ReadFilterRecords(nullptr);
  std::vector<FilterRecord> out;
  // The identifier's text serves as the key, as a GUID has no ordering of its own. Of several
  // records with one identifier, the first is kept.
  std::set<std::string> seen;
  for (FilterRecord& r : all)
    if (seen.insert(Text(r.clsid)).second) out.push_back(std::move(r));
  return out;
}

// An empty result covers a filter without the interface, a failed GetPages and a filter that names
// no pages; callers do not tell these apart.
std::vector<CLSID> Pages(IUnknown* filter) {
  std::vector<CLSID> pages;
  ComPtr<ISpecifyPropertyPages> spp;
  if (FAILED(filter->QueryInterface(IID_ISpecifyPropertyPages, spp.put_void())) || !spp) return pages;
  CAUUID ids{};
  if (FAILED(spp->GetPages(&ids))) return pages;
  pages.assign(ids.pElems, ids.pElems + ids.cElems);
  // GetPages allocates the array and leaves it to the caller, so it is freed once copied.
  CoTaskMemFree(ids.pElems);
  return pages;
}

int List() {
  for (const FilterRecord& r : Filters()) {
    ComPtr<IUnknown> f;
    // A filter has to be created before it can be asked for pages. One that cannot be created is
    // left out without a message, so a broken registration does not end the list.
    if (FAILED(CoCreateInstance(r.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, f.put_void())) || !f)
      continue;
    if (Pages(f.get()).empty()) continue;
    std::printf("%s %s\n", Text(r.clsid).c_str(), win32::utf16_to_utf8(r.name).c_str());
  }
  return cli::finish_stdout(cli::kExitOk);
}

bool Resolve(const std::string& name, CLSID* clsid) {
  const std::u16string wide = win32::utf8_to_utf16(name);
  // An identifier is only parsed, not looked up, so an unregistered one passes here and fails at
  // its creation in main. A name must match a registered one exactly, case included, and the first
  // match wins.
  if (!name.empty() && name[0] == '{') return SUCCEEDED(CLSIDFromString(wide.c_str(), clsid));
  for (const FilterRecord& r : Filters()) {
    if (r.name == wide) {
      *clsid = r.clsid;
      return true;
    }
  }
  return false;
}

// NAME=VALUE through the parameter's own conversion; the filter's refusal text when it refuses.
bool SetParameter(IModuleConfig* config, const std::string& assignment, std::string* why) {
  // Splits at the first '=', so the value may contain more of them and may be empty.
  const size_t eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0) {
    *why = "expected NAME=VALUE";
    return false;
  }
  const std::u16string name = win32::utf8_to_utf16(assignment.substr(0, eq));
  const std::u16string value = win32::utf8_to_utf16(assignment.substr(eq + 1));
  LONG count = 0;
  config->EnumParamIDs(&count, nullptr);
  // A count that stays zero or comes back negative gives an empty list, and the search ends in "no
  // such parameter".
  std::vector<GUID> ids(static_cast<size_t>(std::max<LONG>(count, 0)));
  if (count > 0) config->EnumParamIDs(&count, ids.data());
  for (const GUID& id : ids) {
    ComPtr<IParamConfig> pc;
    if (FAILED(config->GetParamConfig(&id, pc.put())) || !pc) continue;
    BSTR pname = nullptr;
    pc->GetName(&pname);
    WCHAR idtext[40];
    StringFromGUID2(id, idtext, 40);
    // StringFromGUID2 writes braces and capital hex digits, so an identifier has to be given in
    // just that form. SysFreeString accepts the null that a parameter without a name leaves.
    const bool match = (pname && name == pname) || name == idtext;
    SysFreeString(pname);
    if (!match) continue;
    VARIANT v;
    VariantInit(&v);
    // Named values by name, everything else as text the parameter converts.
    BSTR text = SysAllocString(value.c_str());
    HRESULT hr = pc->NameToValue(text, &v);
    if (FAILED(hr)) {
      // Drops whatever the failed lookup may have left before the variant is reused for the text.
      VariantClear(&v);
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(value.c_str());
    }
    SysFreeString(text);
    hr = pc->SetValue(&v, FALSE);
    VariantClear(&v);
    if (FAILED(hr)) {
      *why = "the parameter refuses the value (" + cli::result_text(static_cast<uint32_t>(hr)) + ")";
      return false;
    }
    VARIANT reason;
    VariantInit(&reason);
    // Commits after each assignment, so with several -p options each must be acceptable on top of
    // the ones before it, and their order can matter. The first matching parameter ends the
    // search.
    hr = config->CommitChanges(&reason);
    if (FAILED(hr)) {
      *why = reason.vt == VT_BSTR && reason.bstrVal ? win32::utf16_to_utf8(reason.bstrVal)
                                                    : cli::result_text(static_cast<uint32_t>(hr));
      VariantClear(&reason);
      // Takes the refused change back, so it does not stay pending in the filter.
      config->RevertChanges();
      return false;
    }
    VariantClear(&reason);
    return true;
  }
  *why = "no such parameter";
  return false;
}

// Turns page 0 titled "Video & Audio" into "01-Video___Audio.png". The number keeps the files in
// page order and keeps pages with equal titles apart.
QString FileName(int index, const QString& title) {
  QString t = title;
  for (QChar& c : t)
    if (!c.isLetterOrNumber()) c = u'_';
  return QString::asprintf("%02d-", index + 1) + t + ".png";
}

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  bool list = false;
  std::string shots;
  std::vector<std::string> params, operands;
  cli::Options opts(
      "prop_frame", "[--shots DIR] [-p NAME=VALUE]... FILTER | --list",
      "Opens the property frame of a registered filter (FILTER: its class identifier in braces\n"
      "or its registered name).");
  opts.flag("--list", &list, "print every registered filter with pages: CLSID NAME, one a line");
  opts.text("--shots", "DIR", &shots, "write one PNG per page into DIR and exit");
  opts.custom(
      "-p, --param", "NAME=VALUE",
      [&params](std::string_view v, std::string*) {
        params.emplace_back(v);
        return true;
      },
      "set and commit a parameter (display name or identifier) first; may be repeated");
  opts.operands("FILTER", &operands, 0, 1, "the filter");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  // The parser allows zero operands for the sake of --list, so a missing filter is caught here.
  if (!list && operands.empty()) {
    cli::error("name a filter, or give --list");
    return cli::kExitUsage;
  }
  // Pictures can be taken without a display. The offscreen platform is chosen only if the
  // environment names neither a platform nor a display, and it must be set before QApplication,
  // which picks its platform when constructed.
  if (!shots.empty() && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM") &&
      !qEnvironmentVariableIsSet("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (FAILED(CoInitialize(nullptr))) {
    cli::error("the COM layer did not start");
    return cli::kExitFailed;
  }
  // Comes after COM has started, because List creates the filters it asks.
  if (list) return List();

  CLSID clsid{};
  if (!Resolve(operands[0], &clsid)) {
    cli::error("no registered filter '%s'", operands[0].c_str());
    return cli::kExitInput;
  }
  ComPtr<IUnknown> filter;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, filter.put_void());
  if (FAILED(hr) || !filter) {
    cli::error("cannot create '%s': %s", operands[0].c_str(),
               cli::result_text(static_cast<uint32_t>(hr)).c_str());
    return cli::kExitFailed;
  }
  if (!params.empty()) {
    ComPtr<IModuleConfig> config;
    if (FAILED(filter->QueryInterface(IID_IModuleConfig, config.put_void())) || !config) {
      cli::error("'%s' has no parameters to set", operands[0].c_str());
      return cli::kExitFailed;
    }
    // Stops at the first refusal, before any frame opens.
    for (const std::string& p : params) {
      std::string why;
      if (!SetParameter(config.get(), p, &why)) {
        cli::error("cannot set '%s': %s", p.c_str(), why.c_str());
        return cli::kExitFailed;
      }
    }
  }
  // Asked after the parameters are committed, so a filter whose pages depend on them answers for
  // its final state.
  const std::vector<CLSID> pages = Pages(filter.get());
  const QString caption = QString::fromStdString(operands[0]) + " Properties";
  if (shots.empty()) {
    // A plain pointer, as the frame takes an array of objects; `filter` keeps the object alive
    // throughout the call.
    IUnknown* obj = filter.get();
    OleCreatePropertyFrame(nullptr, 0, 0, caption.toStdU16String().c_str(), 1, &obj,
                           static_cast<ULONG>(pages.size()), pages.data(), 0, 0, nullptr);
    return cli::kExitOk;
  }
  // With --shots nobody is there to answer a message box, and an open one would hold up the run.
  qtpages::SetShowMessageBoxes(false);
  if (!QDir().mkpath(QString::fromStdString(shots)))
    return cli::file_error(cli::kExitOutput, "create", shots, "cannot make the folder");
  int status = cli::kExitOk;
  {
    // The inner block destroys the frame, and with it the pages, before the final status is
    // returned.
    qtpages::PropertyFrame frame(caption, {filter.get()}, pages);
    frame.show();
    // Lets the pending show and layout events run, so that the pages have their size before they
    // are grabbed.
    QApplication::processEvents();
    for (int i = 0; i < frame.PageCount(); ++i) {
      const QImage img = frame.Grab(i);
      const QString path = QDir(QString::fromStdString(shots)).filePath(FileName(i, frame.PageTitle(i)));
      // The first picture that cannot be saved ends the loop; those already written stay.
      if (!img.save(path, "PNG")) {
        status = cli::file_error(cli::kExitOutput, "write", path.toStdString(), "cannot save the picture");
        break;
      }
      std::printf("%s\n", path.toStdString().c_str());
    }
    // Reached after a failed save as well; the frame is closed by Cancel, so nothing on the pages
    // is applied to the filter.
    frame.Cancel();
  }
  return cli::finish_stdout(status);
}
