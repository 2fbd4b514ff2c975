/*
 * Builds configuration parameters bound to the fields of a settings record and remembers where
 * each field lies, so that values can later be written into another copy of that record. The
 * Builder methods hand each new parameter to the owner and, except for Plain, note the field's
 * offset and kind under its GUID in a FieldTable. Store later finds the id there, converts the
 * VARIANT to the noted kind and writes the field. Because the table holds offsets and not
 * addresses, one table serves several records of the same layout; a mutex guards its entries.
 */
#include "encoder_params.h"

#include <ModuleConfig.h>

#include <cstring>
#include <deque>

using ModuleConfig::CLimitImpl;
using ModuleConfig::CParamImpl;
using ModuleConfig::CParamRange;

namespace encparams {

// The first entry for an id stays, so a second instance that builds the same parameters adds
// nothing.
void FieldTable::Note(const GUID& id, ptrdiff_t offset, FieldKind kind) {
  std::lock_guard<std::mutex> l(mu_);
  for (const Entry& e : entries_)
    if (e.id == id) return;
  entries_.push_back({id, offset, kind});
}

// Gives -1 for an id that was not noted and then leaves kind untouched. Pass null for kind when
// only the offset matters.
ptrdiff_t FieldTable::Find(const GUID& id, FieldKind* kind) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const Entry& e : entries_)
    if (e.id == id) {
      if (kind) *kind = e.kind;
      return e.offset;
    }
  return -1;
}

// True means that the field now holds a different value. False covers an unknown id, a null or
// inconvertible value and an equal value alike. The conversion happens in place, so the caller's
// VARIANT can come back with another type.
bool FieldTable::Store(void* record, const GUID& id, VARIANT* value) const {
  FieldKind kind;
  const ptrdiff_t off = Find(id, &kind);
  if (off < 0 || !value) return false;
  uint8_t* field = static_cast<uint8_t*>(record) + off;
  if (kind == FieldKind::Double) {
    if (FAILED(VariantChangeType(value, value, 0, VT_R8))) return false;
    double old;
    std::memcpy(&old, field, sizeof(old));
    std::memcpy(field, &value->dblVal, sizeof(double));
    return old != value->dblVal;
  }
  const VARTYPE vt = kind == FieldKind::Unsigned ? VT_UI4 : VT_I4;
  if (FAILED(VariantChangeType(value, value, 0, vt))) return false;
  uint32_t now, old;
  if (vt == VT_UI4)
    now = value->ulVal;
  else
    std::memcpy(&now, &value->lVal, sizeof(now));
  std::memcpy(&old, field, sizeof(old));
  std::memcpy(field, &now, sizeof(now));
  return old != now;
}

// Parameters are given this pointer, so the GUID has to outlive the caller's argument. Adding at
// the end of a deque leaves its existing elements where they are; a vector could move them and
// break earlier pointers.
const GUID* Builder::Keep(const GUID& id) {
  static std::mutex mu;
  static std::deque<GUID> ids;
  std::lock_guard<std::mutex> l(mu);
  for (const GUID& g : ids)
    if (g == id) return &g;
  ids.push_back(id);
  return &ids.back();
}

// The field must lie inside the record given to the Builder, since the offset is the distance from
// its start.
void Builder::Note(const GUID& id, const void* field, FieldKind kind) {
  fields_->Note(id, static_cast<const uint8_t*>(field) - record_, kind);
}

CParamImpl<int>* Builder::Int(const GUID& id, const char16_t* name, int def, int* field, bool visible,
                              Named named, bool ro) {
  auto* p = new CParamImpl<int>(owner_, Keep(id), ro, def, field, name, visible ? TRUE : FALSE);
  owner_->AddParam(p);
  Note(id, field, FieldKind::Int);
  for (const auto& [v, n] : named) p->AddValidValue(new CLimitImpl<int>(v, n));
  return p;
}

CParamImpl<int>* Builder::Range(const GUID& id, const char16_t* name, int def, int* field, bool visible,
                                int lo, int hi, Named named, bool ro) {
  CParamImpl<int>* p = Int(id, name, def, field, visible, named, ro);
  p->SetRange(new CParamRange<int>(lo, hi, 1));
  return p;
}

CParamImpl<double>* Builder::Real(const GUID& id, const char16_t* name, double def, double* field,
                                  bool visible, bool ro) {
  auto* p = new CParamImpl<double>(owner_, Keep(id), ro, def, field, name, visible ? TRUE : FALSE);
  owner_->AddParam(p);
  Note(id, field, FieldKind::Double);
  return p;
}

CParamImpl<double>* Builder::Real(const GUID& id, const char16_t* name, double def, double* field,
                                  bool visible, bool ro, double lo, double hi) {
  CParamImpl<double>* p = Real(id, name, def, field, visible, ro);
  p->SetRange(new CParamRange<double>(lo, hi, 1.0));
  return p;
}

CParamImpl<unsigned long>* Builder::Unsigned(const GUID& id, const char16_t* name, ULONG def, ULONG* field,
                                             bool visible) {
  auto* p = new CParamImpl<unsigned long>(owner_, Keep(id), false, def, field, name, visible ? TRUE : FALSE);
  owner_->AddParam(p);
  Note(id, field, FieldKind::Unsigned);
  return p;
}

// Read-only, hidden and not noted in the table: Find gives -1 for the id, so Store cannot write
// the field.
CParamImpl<int>* Builder::Plain(const GUID& id, const char16_t* name, int def, int* field) {
  auto* p = new CParamImpl<int>(owner_, Keep(id), true, def, field, name, FALSE);
  owner_->AddParam(p);
  return p;
}

void Builder::AddNames(CParamImpl<int>* p, const NameList& names) {
  for (const auto& [v, n] : names) p->AddValidValue(new CLimitImpl<int>(v, n.c_str()));
}

}  // namespace encparams
