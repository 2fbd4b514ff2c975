// The disc engines outside the program, as the disc targets call them: known only by class
// identifier and interface, which the engines' own header declares.
#pragma once

#include <disc_engines/disc_engines.h>
#include <sandrel/cstring.h>

#include <vector>

namespace sandrel {

using ::IAudioCdEngine;
using ::IBluRayEngine;
using ::IDiscEngineJob;
using ::IDvdEngine;

// The burners an engine reports, in its order; none without an engine. Every engine names them
// with the same two operations.
template <class Engine>
void ReadBurnerNames(Engine* engine, std::vector<CString>& names) {
  names.clear();
  if (!engine) return;
  SHORT count = 0;
  if (FAILED(engine->GetBurnerCount(&count))) return;
  for (SHORT i = 0; i < count; ++i) {
    BSTR name = nullptr;
    if (SUCCEEDED(engine->GetBurnerName(i, &name)) && name) names.emplace_back(name, SysStringLen(name));
    SysFreeString(name);
  }
}

// Each path to an engine operation as a BSTR, in order.
template <class Call>
void ForEachPath(const std::vector<CString>& paths, Call call) {
  for (const CString& p : paths) {
    BSTR path = SysAllocString(p.c_str());
    call(path);
    SysFreeString(path);
  }
}

}  // namespace sandrel
