#include "filterreg.h"

#include <win32/registry.h>

#include <cstring>

#include "amfilter.h"

namespace {

std::u16string GuidText(REFGUID g) {
  WCHAR buf[40];
  StringFromGUID2(g, buf, 40);
  return std::u16string(buf);
}

std::u16string InstanceKey(REFCLSID category, REFCLSID clsid) {
  return u"CLSID\\" + GuidText(category) + u"\\Instance\\" + GuidText(clsid);
}

void PutDword(std::vector<BYTE>& b, DWORD v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}
void PutGuid(std::vector<BYTE>& b, const GUID& g) {
  BYTE raw[16];
  com::guid_to_bytes(g, raw);
  b.insert(b.end(), raw, raw + 16);
}
bool GetDword(const std::vector<BYTE>& b, size_t& pos, DWORD* v) {
  if (pos + 4 > b.size()) return false;
  *v = 0;
  for (int i = 0; i < 4; ++i) *v |= static_cast<DWORD>(b[pos + i]) << (8 * i);
  pos += 4;
  return true;
}
bool GetGuid(const std::vector<BYTE>& b, size_t& pos, GUID* g) {
  if (pos + 16 > b.size()) return false;
  *g = com::guid_from_bytes(&b[pos]);
  pos += 16;
  return true;
}

constexpr DWORD kDataVersion = 2;

std::vector<BYTE> Serialize(const FilterRecord& rec) {
  std::vector<BYTE> b;
  PutDword(b, kDataVersion);
  PutDword(b, rec.merit);
  PutDword(b, static_cast<DWORD>(rec.pins.size()));
  for (const FilterPinRecord& p : rec.pins) {
    DWORD flags = (p.output ? REG_PINFLAG_B_OUTPUT : 0) | (p.rendered ? REG_PINFLAG_B_RENDERER : 0) |
                  (p.zero ? REG_PINFLAG_B_ZERO : 0) | (p.many ? REG_PINFLAG_B_MANY : 0);
    PutDword(b, flags);
    PutDword(b, static_cast<DWORD>(p.types.size()));
    for (const auto& t : p.types) {
      PutGuid(b, t.first);
      PutGuid(b, t.second);
    }
  }
  return b;
}

bool Deserialize(const std::vector<BYTE>& b, FilterRecord* rec) {
  size_t pos = 0;
  DWORD version, npins;
  if (!GetDword(b, pos, &version) || version != kDataVersion) return false;
  if (!GetDword(b, pos, &rec->merit) || !GetDword(b, pos, &npins) || npins > 1024) return false;
  for (DWORD i = 0; i < npins; ++i) {
    FilterPinRecord p;
    DWORD flags, ntypes;
    if (!GetDword(b, pos, &flags) || !GetDword(b, pos, &ntypes) || ntypes > 4096) return false;
    p.output = flags & REG_PINFLAG_B_OUTPUT;
    p.rendered = flags & REG_PINFLAG_B_RENDERER;
    p.zero = flags & REG_PINFLAG_B_ZERO;
    p.many = flags & REG_PINFLAG_B_MANY;
    for (DWORD t = 0; t < ntypes; ++t) {
      GUID major, minor;
      if (!GetGuid(b, pos, &major) || !GetGuid(b, pos, &minor)) return false;
      p.types.emplace_back(major, minor);
    }
    rec->pins.push_back(std::move(p));
  }
  return true;
}

bool ReadInstance(HKEY inst, REFCLSID category, FilterRecord* rec) {
  WCHAR text[64];
  DWORD type = 0, cb = sizeof(text);
  if (RegQueryValueExW(inst, u"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &cb) != 0) return false;
  if (FAILED(CLSIDFromString(text, &rec->clsid))) return false;
  rec->category = category;
  DWORD cbName = 0;
  if (RegQueryValueExW(inst, u"FriendlyName", nullptr, &type, nullptr, &cbName) == 0 && cbName > 0) {
    std::u16string name(cbName / sizeof(WCHAR), u'\0');
    if (RegQueryValueExW(inst, u"FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(name.data()),
                         &cbName) == 0) {
      while (!name.empty() && name.back() == u'\0') name.pop_back();
      rec->name = name;
    }
  }
  DWORD cbData = 0;
  if (RegQueryValueExW(inst, u"FilterData", nullptr, &type, nullptr, &cbData) != 0) return false;
  std::vector<BYTE> data(cbData);
  if (RegQueryValueExW(inst, u"FilterData", nullptr, &type, data.data(), &cbData) != 0) return false;
  data.resize(cbData);
  return Deserialize(data, rec);
}

void ReadCategory(HKEY clsidRoot, const std::u16string& catText, std::vector<FilterRecord>* out) {
  GUID category;
  if (FAILED(CLSIDFromString(catText.c_str(), &category))) return;
  HKEY instances = nullptr;
  std::u16string sub = catText + u"\\Instance";
  if (RegOpenKeyExW(clsidRoot, sub.c_str(), 0, KEY_READ, &instances) != 0) return;
  for (DWORD i = 0;; ++i) {
    WCHAR name[128];
    DWORD cch = 128;
    if (RegEnumKeyExW(instances, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != 0) break;
    HKEY inst = nullptr;
    if (RegOpenKeyExW(instances, name, 0, KEY_READ, &inst) != 0) continue;
    FilterRecord rec;
    if (ReadInstance(inst, category, &rec)) out->push_back(std::move(rec));
    RegCloseKey(inst);
  }
  RegCloseKey(instances);
}

}  // namespace

HRESULT WriteFilterRecord(const FilterRecord& rec) {
  HKEY key = nullptr;
  std::u16string path = InstanceKey(rec.category, rec.clsid);
  LONG r =
      RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (r != 0) return HRESULT_FROM_WIN32(static_cast<DWORD>(r));
  std::u16string clsid = GuidText(rec.clsid);
  std::vector<BYTE> data = Serialize(rec);
  r = RegSetValueExW(key, u"CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                     static_cast<DWORD>((clsid.size() + 1) * sizeof(WCHAR)));
  if (r == 0)
    r = RegSetValueExW(key, u"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(rec.name.c_str()),
                       static_cast<DWORD>((rec.name.size() + 1) * sizeof(WCHAR)));
  if (r == 0)
    r = RegSetValueExW(key, u"FilterData", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return r == 0 ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(r));
}

HRESULT WriteCategoryRecord(REFCLSID category, DWORD merit, LPCWSTR description) {
  HKEY key = nullptr;
  std::u16string path = InstanceKey(CLSID_ActiveMovieCategories, category);
  LONG r =
      RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (r != 0) return HRESULT_FROM_WIN32(static_cast<DWORD>(r));
  const std::u16string clsid = GuidText(category);
  const std::u16string name = description ? description : u"";
  r = RegSetValueExW(key, u"CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                     static_cast<DWORD>((clsid.size() + 1) * sizeof(WCHAR)));
  if (r == 0)
    r = RegSetValueExW(key, u"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR)));
  if (r == 0) r = RegSetValueExW(key, u"Merit", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&merit), 4);
  RegCloseKey(key);
  return r == 0 ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(r));
}

HRESULT DeleteFilterRecord(REFCLSID category, REFCLSID clsid) {
  std::u16string path = InstanceKey(category, clsid);
  LONG r = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
  if (r == 0 || r == 2 /* ERROR_FILE_NOT_FOUND */) return S_OK;
  return HRESULT_FROM_WIN32(static_cast<DWORD>(r));
}

std::vector<FilterRecord> ReadFilterRecords(const CLSID* category) {
  std::vector<FilterRecord> out;
  HKEY root = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &root) != 0) return out;
  if (category) {
    ReadCategory(root, GuidText(*category), &out);
  } else {
    for (DWORD i = 0;; ++i) {
      WCHAR name[128];
      DWORD cch = 128;
      if (RegEnumKeyExW(root, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != 0) break;
      ReadCategory(root, name, &out);
    }
  }
  RegCloseKey(root);
  return out;
}

FilterRecord FilterRecordFromRegFilter2(REFCLSID clsid, LPCWSTR name, REFCLSID category,
                                        const REGFILTER2* prf2) {
  FilterRecord rec;
  rec.clsid = clsid;
  rec.category = category;
  rec.name = name ? name : u"";
  if (!prf2) return rec;
  rec.merit = prf2->dwMerit;
  if (prf2->dwVersion == 1) {
    for (ULONG i = 0; i < prf2->cPins; ++i) {
      const REGFILTERPINS& p = prf2->rgPins[i];
      FilterPinRecord pr;
      pr.output = p.bOutput;
      pr.rendered = p.bRendered;
      pr.zero = p.bZero;
      pr.many = p.bMany;
      for (UINT t = 0; t < p.nMediaTypes; ++t)
        pr.types.emplace_back(p.lpMediaType[t].clsMajorType ? *p.lpMediaType[t].clsMajorType : GUID_NULL,
                              p.lpMediaType[t].clsMinorType ? *p.lpMediaType[t].clsMinorType : GUID_NULL);
      rec.pins.push_back(std::move(pr));
    }
  } else {
    for (ULONG i = 0; i < prf2->cPins2; ++i) {
      const REGFILTERPINS2& p = prf2->rgPins2[i];
      FilterPinRecord pr;
      pr.output = p.dwFlags & REG_PINFLAG_B_OUTPUT;
      pr.rendered = p.dwFlags & REG_PINFLAG_B_RENDERER;
      pr.zero = p.dwFlags & REG_PINFLAG_B_ZERO;
      pr.many = p.dwFlags & REG_PINFLAG_B_MANY;
      for (UINT t = 0; t < p.nMediaTypes; ++t)
        pr.types.emplace_back(p.lpMediaType[t].clsMajorType ? *p.lpMediaType[t].clsMajorType : GUID_NULL,
                              p.lpMediaType[t].clsMinorType ? *p.lpMediaType[t].clsMinorType : GUID_NULL);
      rec.pins.push_back(std::move(pr));
    }
  }
  return rec;
}

HRESULT RegisterFilterSetup(const AMOVIESETUP_FILTER* setup, BOOL bRegister) {
  if (!setup || !setup->clsID) return E_POINTER;
  const CLSID& category = setup->clsCategory ? *setup->clsCategory : CLSID_LegacyAmFilterCategory;
  if (!bRegister) return DeleteFilterRecord(category, *setup->clsID);
  REGFILTER2 rf2{};
  rf2.dwVersion = 1;
  rf2.dwMerit = setup->dwMerit;
  rf2.cPins = setup->nPins;
  rf2.rgPins = setup->lpPin;
  return WriteFilterRecord(FilterRecordFromRegFilter2(*setup->clsID, setup->strName, category, &rf2));
}

HRESULT RegisterFilterKey(REFCLSID clsid, BOOL bRegister) {
  std::u16string path = u"Filter\\" + GuidText(clsid);
  if (bRegister) {
    HKEY key = nullptr;
    LONG r = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr);
    if (r != 0) return HRESULT_FROM_WIN32(static_cast<DWORD>(r));
    RegCloseKey(key);
    return S_OK;
  }
  LONG r = RegDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str());
  return (r == 0 || r == 2) ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(r));
}
