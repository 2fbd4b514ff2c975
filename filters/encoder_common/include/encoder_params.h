// The encoder filters' parameter tables: each parameter is a GUID bound to one field of the
// filter's record, with its type, default and range or named values. The table also keeps each
// bound field's offset, so that a batch of pending values lands in a working copy of the record
// that the filter checks before it takes it.
#pragma once

#include <ModuleParams.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace encparams {

namespace detail {
constexpr int Hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
constexpr uint64_t HexN(const char* s, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v * 16 + static_cast<uint64_t>(Hex(s[i]));
  return v;
}
}  // namespace detail

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
constexpr GUID GuidFromText(const char* s) {
  GUID g{};
  g.Data1 = static_cast<uint32_t>(detail::HexN(s, 8));
  g.Data2 = static_cast<uint16_t>(detail::HexN(s + 9, 4));
  g.Data3 = static_cast<uint16_t>(detail::HexN(s + 14, 4));
  g.Data4[0] = static_cast<uint8_t>(detail::HexN(s + 19, 2));
  g.Data4[1] = static_cast<uint8_t>(detail::HexN(s + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(detail::HexN(s + 24 + 2 * i, 2));
  return g;
}

using Named = std::initializer_list<std::pair<int, const char16_t*>>;
using NameList = std::vector<std::pair<int, std::u16string>>;
inline const Named kYesNo = {{1, u"Yes"}, {0, u"No"}};

enum class FieldKind { Int, Double, Unsigned };

// The bound fields of one record type. The offsets are the same for every instance of a filter,
// so one table per filter type serves them all; the first instance fills it.
class FieldTable {
 public:
  void Note(const GUID& id, ptrdiff_t offset, FieldKind kind);
  // Offset of the parameter's field in the record, or -1 when the id is bound to none.
  ptrdiff_t Find(const GUID& id, FieldKind* kind) const;
  // Copies a parameter's value into its field of `record`, in the field's type; true when the
  // field changed. An unbound id or a value of another kind leaves the record as it is.
  bool Store(void* record, const GUID& id, VARIANT* value) const;

 private:
  struct Entry {
    GUID id;
    ptrdiff_t offset;
    FieldKind kind;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Adds parameters to a filter's settings object, each bound to a field of `record` and noted in
// `fields`. Every parameter writes its default into its field.
class Builder {
 public:
  Builder(ModuleConfig::CModuleConfig* owner, const void* record, FieldTable* fields)
      : owner_(owner), record_(static_cast<const uint8_t*>(record)), fields_(fields) {}

  ModuleConfig::CParamImpl<int>* Int(const GUID& id, const char16_t* name, int def, int* field, bool visible,
                                     Named named = {}, bool ro = false);
  ModuleConfig::CParamImpl<int>* Range(const GUID& id, const char16_t* name, int def, int* field,
                                       bool visible, int lo, int hi, Named named = {}, bool ro = false);
  ModuleConfig::CParamImpl<int>* Switch(const GUID& id, const char16_t* name, int def, int* field,
                                        bool visible, bool ro = false) {
    return Int(id, name, def, field, visible, kYesNo, ro);
  }
  ModuleConfig::CParamImpl<double>* Real(const GUID& id, const char16_t* name, double def, double* field,
                                         bool visible, bool ro = false);
  ModuleConfig::CParamImpl<double>* Real(const GUID& id, const char16_t* name, double def, double* field,
                                         bool visible, bool ro, double lo, double hi);
  // A ULONG field (VT_UI4).
  ModuleConfig::CParamImpl<unsigned long>* Unsigned(const GUID& id, const char16_t* name, ULONG def,
                                                    ULONG* field, bool visible);
  // A read-only, hidden measurement that a batch of changes never writes (its field is not noted).
  ModuleConfig::CParamImpl<int>* Plain(const GUID& id, const char16_t* name, int def, int* field);
  static void AddNames(ModuleConfig::CParamImpl<int>* p, const NameList& names);

  // Parameters keep a pointer to their id: ids made on the spot are kept for the process's life.
  static const GUID* Keep(const GUID& id);

 private:
  void Note(const GUID& id, const void* field, FieldKind kind);

  ModuleConfig::CModuleConfig* owner_;
  const uint8_t* record_;
  FieldTable* fields_;
};

}  // namespace encparams
