/*
 * Turns calls by name or number into direct calls on an IMetaReader and describes that interface
 * to clients, all from the constant tables near the top. dispatch_ids maps names to identifiers;
 * dispatch_invoke then finds the method's row, converts the caller's arguments into Slots, runs
 * the row's lambda and copies the outputs back. The type information object and the
 * interface-definition text read the same tables, so a changed row shows in all of them. Between
 * calls nothing is kept but the reference counts of the type information objects handed out.
 */
#include "dispatch.h"

#include "com/bstr.h"
#include "com/safearray.h"
#include "com/guid.h"
#include "com/memory.h"
#include "com/refcount.h"

#include <cstdio>
#include <cstring>
#include <cwctype>

#ifndef DISP_E_MEMBERNOTFOUND
#define DISP_E_MEMBERNOTFOUND HR(0x80020003)
#endif
#ifndef DISP_E_UNKNOWNNAME
#define DISP_E_UNKNOWNNAME HR(0x80020006)
#endif
#ifndef DISP_E_BADPARAMCOUNT
#define DISP_E_BADPARAMCOUNT HR(0x8002000E)
#endif
#ifndef DISP_E_TYPEMISMATCH
#define DISP_E_TYPEMISMATCH HR(0x80020005)
#endif
#ifndef DISP_E_NONAMEDARGS
#define DISP_E_NONAMEDARGS HR(0x80020007)
#endif
#ifndef DISP_E_PARAMNOTOPTIONAL
#define DISP_E_PARAMNOTOPTIONAL HR(0x8002000F)
#endif

namespace dravit {
namespace {

using K = ParamKind;

// The position of a parameter in its array is also its Slot index and the identifier dispatch_ids
// gives for its name, so the order has to follow the C++ signature.
const ParamDesc kLoadFile[] = {{u"bstrFilePath", K::InBstr}};
const ParamDesc kStreamLength[] = {{u"pfLengthInSeconds", K::RetvalDouble}};
const ParamDesc kVideoFormat[] = {{u"pnFrameWidth", K::OutShort}, {u"pnFrameHeight", K::OutShort}};
// With four parameters this is the longest list. The arrays in dispatch_invoke and FuncBlock hold
// exactly four, so a longer list needs those enlarged first.
const ParamDesc kThumbNail[] = {{u"fPositionInSeconds", K::InDouble},
                                {u"nThumbWidth", K::InShort},
                                {u"nThumbHeight", K::InShort},
                                {u"ppsaBuffer", K::OutBytes}};
const ParamDesc kStreamTypes[] = {{u"pvbHasVideo", K::OutBool}, {u"pvbHasAudio", K::OutBool}};
const ParamDesc kAudioFormat[] = {
    {u"pnSamplesPerSec", K::OutLong}, {u"pnChannels", K::OutShort}, {u"pnBitsPerSample", K::OutShort}};
const ParamDesc kFrameRate[] = {{u"pfFrameRate", K::OutDouble}};

// Each row ties an identifier to its parameter list and to a lambda that unpacks the slots. The
// lambda has to use the Slot field that belongs to the parameter's kind (s for shorts, l for
// longs, psa for bytes), and the literal count has to equal the array's length, because the
// compiler checks neither. The row order gives the vtable offsets reported by GetFuncDesc.
const MethodDesc kMethods[] = {
    {DISPID_MR_LoadFile, u"LoadFile", "method LoadFile", kLoadFile, 1,
     [](IMetaReader* r, Slot* s) { return r->LoadFile(s[0].bstr); }},
    {DISPID_MR_GetStreamLength, u"GetStreamLength", "method GetStreamLength", kStreamLength, 1,
     [](IMetaReader* r, Slot* s) { return r->GetStreamLength(&s[0].d); }},
    {DISPID_MR_GetVideoFormat, u"GetVideoFormat", "method GetVideoFormat", kVideoFormat, 2,
     [](IMetaReader* r, Slot* s) { return r->GetVideoFormat(&s[0].s, &s[1].s); }},
    {DISPID_MR_GetThumbNail, u"GetThumbNail", "method GetThumbNail", kThumbNail, 4,
     [](IMetaReader* r, Slot* s) { return r->GetThumbNail(s[0].d, s[1].s, s[2].s, &s[3].psa); }},
    {DISPID_MR_GetStreamTypes, u"GetStreamTypes", "method GetStreamTypes", kStreamTypes, 2,
     [](IMetaReader* r, Slot* s) { return r->GetStreamTypes(&s[0].b, &s[1].b); }},
    {DISPID_MR_GetAudioFormat, u"GetAudioFormat", "method GetAudioFormat", kAudioFormat, 3,
     [](IMetaReader* r, Slot* s) { return r->GetAudioFormat(&s[0].l, &s[1].s, &s[2].s); }},
    {DISPID_MR_GetVideoFrameRate, u"GetVideoFrameRate", "method GetVideoFrameRate", kFrameRate, 1,
     [](IMetaReader* r, Slot* s) { return r->GetVideoFrameRate(&s[0].d); }},
};

const TypeLibDesc kLibrary = {"DravitLib",
                              LIBID_DravitLib,
                              1,
                              0,
                              "Dravit 1.0 Type Library",
                              "MetaReader",
                              "MetaReader Class",
                              "IMetaReader",
                              "IMetaReader Interface",
                              kMethods,
                              sizeof kMethods / sizeof kMethods[0]};

// Compares without regard to case and demands that both strings end together: "loadfile" matches
// "LoadFile", but "Load" does not, because the table's name still has characters left.
bool sameName(const OLECHAR* a, const char16_t* b) {
  if (!a) return false;
  for (; *a && *b; ++a, ++b)
    if (std::towlower(wint_t(*a)) != std::towlower(wint_t(*b))) return false;
  return *a == 0 && *b == 0;
}

bool isRetval(K k) { return k == K::RetvalDouble; }
bool isIn(K k) { return k == K::InBstr || k == K::InDouble || k == K::InShort; }

// Gives the automation type of the value itself, without VT_BYREF. Out parameters get that flag
// added in outTarget, or a VT_PTR around the type in describe.
VARTYPE typeOf(K k) {
  switch (k) {
    case K::InBstr:
      return VT_BSTR;
    case K::InDouble:
    case K::OutDouble:
    case K::RetvalDouble:
      return VT_R8;
    case K::InShort:
    case K::OutShort:
      return VT_I2;
    case K::OutLong:
      return VT_I4;
    case K::OutBool:
      return VT_BOOL;
    case K::OutBytes:
      return VT_ARRAY | VT_UI1;
  }
  return VT_EMPTY;
}

// The caller's variable behind an [out] argument: the argument's own reference of the parameter's
// type, or the VARIANT it refers to; null when the argument is neither.
void* outTarget(VARIANT& v, K k, bool* asVariant) {
  *asVariant = false;
  // A reference to a whole VARIANT is accepted whatever that VARIANT holds now, since writeOut
  // replaces both its type and its value.
  if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) {
    *asVariant = true;
    return v.pvarVal;
  }
  // No conversion is made for outputs, so the type has to match exactly: an OutShort takes
  // VT_BYREF | VT_I2 and refuses VT_BYREF | VT_I4, whose variable has another size.
  if (v.vt == (VT_BYREF | typeOf(k)) && v.byref) return v.byref;
  return nullptr;
}

// Reads the caller's current value, so that an operation that leaves an out untouched leaves the
// caller's variable as it was.
void readOut(K k, void* p, bool asVariant, Slot& s) {
  if (asVariant) {
    const VARIANT* v = static_cast<const VARIANT*>(p);
    // A variable of another type is not converted; the slot keeps its zero default.
    if (v->vt != typeOf(k)) return;
    switch (k) {
      case K::OutShort:
        s.s = v->iVal;
        break;
      case K::OutLong:
        s.l = v->lVal;
        break;
      case K::OutDouble:
        s.d = v->dblVal;
        break;
      case K::OutBool:
        s.b = v->boolVal;
        break;
      // Byte arrays are not read in: the slot's array pointer stays null until the operation sets
      // it, which is how writeOut tells whether there is an array to deliver.
      default:
        break;
    }
    return;
  }
  switch (k) {
    case K::OutShort:
      s.s = *static_cast<SHORT*>(p);
      break;
    case K::OutLong:
      s.l = *static_cast<LONG*>(p);
      break;
    case K::OutDouble:
      s.d = *static_cast<double*>(p);
      break;
    case K::OutBool:
      s.b = *static_cast<VARIANT_BOOL*>(p);
      break;
    default:
      break;
  }
}

// Delivers one slot to the place outTarget found. Numbers are copied, while an array changes
// hands: the slot gives up its pointer and the caller becomes the owner.
void writeOut(K k, void* p, bool asVariant, Slot& s) {
  if (asVariant) {
    VARIANT* v = static_cast<VARIANT*>(p);
    // Without a new array the caller's VARIANT is left as it is; this test has to come before the
    // clearing below.
    if (k == K::OutBytes && !s.psa) return;
    // Releases the string, array or object the variable held. Once vt is overwritten, nothing
    // would know that it had to be freed.
    VariantClear(v);
    v->vt = typeOf(k);
    switch (k) {
      case K::OutShort:
        v->iVal = s.s;
        break;
      case K::OutLong:
        v->lVal = s.l;
        break;
      case K::OutDouble:
        v->dblVal = s.d;
        break;
      case K::OutBool:
        v->boolVal = s.b;
        break;
      case K::OutBytes:
        v->parray = s.psa;
        // Cleared because dispatch_invoke destroys any array still in a slot, and this one now
        // belongs to the caller.
        s.psa = nullptr;
        break;
      default:
        break;
    }
    return;
  }
  switch (k) {
    case K::OutShort:
      *static_cast<SHORT*>(p) = s.s;
      break;
    case K::OutLong:
      *static_cast<LONG*>(p) = s.l;
      break;
    case K::OutDouble:
      *static_cast<double*>(p) = s.d;
      break;
    case K::OutBool:
      *static_cast<VARIANT_BOOL*>(p) = s.b;
      break;
    case K::OutBytes:
      if (s.psa) {
        *static_cast<SAFEARRAY**>(p) = s.psa;
        s.psa = nullptr;
      }
      break;
    default:
      break;
  }
}

}  // namespace

const TypeLibDesc& type_library() { return kLibrary; }

// Null means an unknown identifier. A found pointer refers to the constant table, so it stays
// valid and is not freed.
const MethodDesc* find_method(DISPID id) {
  for (const MethodDesc& m : kMethods)
    if (m.id == id) return &m;
  return nullptr;
}

HRESULT dispatch_ids(LPOLESTR* names, UINT count, DISPID* ids) {
  if (!ids || (count && !names)) return E_POINTER;
  if (count == 0) return S_OK;
  HRESULT hr = S_OK;
  const MethodDesc* method = nullptr;
  // The first name has to be a method; the names after it are searched only among that method's
  // parameters. For example, GetThumbNail with nThumbHeight gives 4 and 2.
  for (const MethodDesc& m : kMethods)
    if (sameName(names[0], m.name)) method = &m;
  ids[0] = method ? method->id : DISPID_UNKNOWN;
  // The failure is only noted here, so that the loop below still fills every remaining identifier,
  // with DISPID_UNKNOWN when there is no method to search.
  if (!method) hr = DISP_E_UNKNOWNNAME;
  // Parameter names get their positions as identifiers.
  for (UINT i = 1; i < count; ++i) {
    ids[i] = DISPID_UNKNOWN;
    for (unsigned p = 0; method && p < method->count; ++p)
      if (sameName(names[i], method->params[p].name)) ids[i] = DISPID(p);
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// Works in three steps: arguments into slots, the call through the table's lambda, then outputs
// back to the caller. The checks ahead of the slots return at once because nothing has been
// allocated yet; from there on every path runs through the cleanup at the end.
HRESULT dispatch_invoke(IMetaReader* target, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                        UINT* arg_error) {
  const MethodDesc* m = find_method(id);
  if (!m || !target) return DISP_E_MEMBERNOTFOUND;
  // A method whose sole parameter is the return value may also be called as a property read, which
  // fits GetStreamLength. The others need DISPATCH_METHOD among the flags.
  const bool retvalOnly = m->count == 1 && isRetval(m->params[0].kind);
  if (!(flags & DISPATCH_METHOD) && !((flags & DISPATCH_PROPERTYGET) && retvalOnly))
    return DISP_E_MEMBERNOTFOUND;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
  // The return value takes no place in the argument list, so GetStreamLength expects 0 arguments
  // and GetThumbNail 4. The count has to match exactly; there are no optional arguments.
  unsigned expected = 0;
  for (unsigned i = 0; i < m->count; ++i)
    if (!isRetval(m->params[i].kind)) ++expected;
  if (params->cArgs != expected) return DISP_E_BADPARAMCOUNT;
  if (expected && !params->rgvarg) return E_POINTER;

  // Slots start zeroed with null pointers, so the cleanup can run over all four even when the loop
  // below stops early.
  Slot slots[4];
  void* targets[4] = {};
  bool asVariant[4] = {};
  HRESULT hr = S_OK;
  for (unsigned i = 0; i < m->count && SUCCEEDED(hr); ++i) {
    const K k = m->params[i].kind;
    if (isRetval(k)) continue;
    // For GetThumbNail, parameter 0 is read from rgvarg[3] and parameter 3 from rgvarg[0]. The sum
    // holds only while a return value, which is not counted in expected, comes after all other
    // parameters.
    const UINT at = expected - 1 - i;  // arguments come last first
    VARIANT& v = params->rgvarg[at];
    if (isIn(k)) {
      VARIANT plain, value;
      VariantInit(&plain);
      VariantInit(&value);
      // First follows a reference, so an input may be passed by value or by reference, then
      // converts to the parameter's type. A VT_I4 of 160 becomes a VT_I2 of 160, while 70000 does
      // not fit and fails.
      hr = VariantCopyInd(&plain, &v);
      if (SUCCEEDED(hr)) hr = VariantChangeType(&value, &plain, 0, typeOf(k));
      VariantClear(&plain);
      if (FAILED(hr)) {
        // The reported position is the index in rgvarg, which counts from the last argument, not
        // the parameter's own number.
        if (arg_error) *arg_error = at;
        hr = DISP_E_TYPEMISMATCH;
        break;
      }
      // value is deliberately not cleared: a converted string now belongs to the slot, and
      // clearing it here would leave the operation with a freed pointer. The numeric types own
      // nothing.
      if (k == K::InBstr)
        slots[i].bstr = value.bstrVal;  // freed below
      else if (k == K::InDouble)
        slots[i].d = value.dblVal;
      else
        slots[i].s = value.iVal;
    } else {
      targets[i] = outTarget(v, k, &asVariant[i]);
      if (!targets[i]) {
        if (arg_error) *arg_error = at;
        // Automation callers pass VT_ERROR for an argument that was left out, so that case gets
        // its own code.
        hr = v.vt == VT_ERROR ? DISP_E_PARAMNOTOPTIONAL : DISP_E_TYPEMISMATCH;
        break;
      }
      readOut(k, targets[i], asVariant[i], slots[i]);
    }
  }
  // When any argument was refused, the operation does not run and no output is written.
  if (SUCCEEDED(hr)) {
    hr = m->call(target, slots);
    // Outputs are written back even when the operation failed; the values loaded by readOut keep
    // untouched variables unchanged. The return value is stored only on success, and only if the
    // caller gave a place for it.
    for (unsigned i = 0; i < m->count; ++i) {
      const K k = m->params[i].kind;
      if (isRetval(k)) {
        if (SUCCEEDED(hr) && result) {
          VariantClear(result);
          result->vt = VT_R8;
          result->dblVal = slots[i].d;
        }
      } else if (!isIn(k)) {
        writeOut(k, targets[i], asVariant[i], slots[i]);
      }
    }
  }
  // Frees the converted input strings and any array that was not handed over. writeOut has already
  // set delivered arrays to null.
  for (Slot& s : slots) {
    SysFreeString(s.bstr);
    if (s.psa) SafeArrayDestroy(s.psa);
  }
  return hr;
}

std::string type_library_text() {
  const TypeLibDesc& t = kLibrary;
  // Strips the first and last character, the braces around the identifier, because uuid() is
  // written without them.
  auto bare = [](const GUID& g) {
    const std::string b = com::guid_to_string(g);
    return b.substr(1, b.size() - 2);
  };
  // Cuts each character to one byte, which is enough because the names in the tables are plain
  // ASCII.
  auto narrow = [](const char16_t* s) {
    std::string out;
    for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
    return out;
  };
  auto kindText = [](K k) -> const char* {
    switch (k) {
      case K::InBstr:
        return "[in] BSTR";
      case K::InDouble:
        return "[in] double";
      case K::InShort:
        return "[in] short";
      case K::OutShort:
        return "[out] short*";
      case K::OutLong:
        return "[out] long*";
      case K::OutDouble:
        return "[out] double*";
      case K::OutBool:
        return "[out] VARIANT_BOOL*";
      case K::OutBytes:
        return "[out] SAFEARRAY(unsigned char)*";
      case K::RetvalDouble:
        return "[out, retval] double*";
    }
    return "";
  };
  // snprintf cuts off whatever exceeds this buffer, so much longer names or help strings in the
  // tables would need a larger one. Parameter lists are appended to the string directly and have
  // no such limit.
  char line[256];
  std::string out;
  std::snprintf(line, sizeof line, "[uuid(%s), version(%u.%u), helpstring(\"%s\")]\nlibrary %s {\n",
                bare(t.libid).c_str(), t.major, t.minor, t.help, t.name);
  out += line;
  std::snprintf(line, sizeof line,
                "  [object, uuid(%s), dual, nonextensible, oleautomation, helpstring(\"%s\")]\n"
                "  interface %s : IDispatch {\n",
                bare(IID_IMetaReader).c_str(), t.interface_help, t.interface_name);
  out += line;
  for (unsigned i = 0; i < t.method_count; ++i) {
    const MethodDesc& m = t.methods[i];
    std::snprintf(line, sizeof line, "    [id(%d), helpstring(\"%s\")] HRESULT %s(", int(m.id), m.help,
                  narrow(m.name).c_str());
    out += line;
    for (unsigned p = 0; p < m.count; ++p) {
      if (p) out += ", ";
      out += std::string(kindText(m.params[p].kind)) + " " + narrow(m.params[p].name);
    }
    out += ");\n";
  }
  out += "  };\n";
  std::snprintf(line, sizeof line,
                "  [uuid(%s), helpstring(\"%s\")]\n  coclass %s { [default] interface %s; };\n",
                bare(CLSID_MetaReader).c_str(), t.class_help, t.class_name, t.interface_name);
  out += line;
  out += "};\n";
  return out;
}

}  // namespace dravit

// ---- ITypeInfo over the same table ----

namespace dravit {
namespace {

// One FUNCDESC with room for its parameters and the types they point to, freed as one block.
struct FuncBlock {
  // Has to stay the first member: GetFuncDesc hands out its address, and ReleaseFuncDesc frees the
  // whole block through that same address.
  FUNCDESC fd;
  ELEMDESC params[4];
  // The type behind each out parameter's pointer, and below it the element type when that is an
  // array. Entry p of each array belongs to parameter p.
  TYPEDESC pointee[4];
  TYPEDESC held[4];
};

// An input is described by its plain type, an output as a pointer to it: OutShort becomes VT_PTR
// to VT_I2, and OutBytes needs one level more, VT_PTR to VT_SAFEARRAY to VT_UI1. The links point
// into the caller's FuncBlock, so they live as long as it does.
void describe(K k, ELEMDESC& e, TYPEDESC& pointee, TYPEDESC& held) {
  e.paramdesc.pparamdescex = nullptr;
  e.paramdesc.wParamFlags = isIn(k) ? PARAMFLAG_FIN : PARAMFLAG_FOUT;
  if (isRetval(k)) e.paramdesc.wParamFlags |= PARAMFLAG_FRETVAL;
  if (isIn(k)) {
    e.tdesc.vt = typeOf(k);
    return;
  }
  e.tdesc.vt = VT_PTR;
  e.tdesc.lptdesc = &pointee;
  if (k == K::OutBytes) {
    pointee.vt = VT_SAFEARRAY;
    pointee.lptdesc = &held;
    held.vt = VT_UI1;
  } else {
    pointee.vt = typeOf(k);
  }
}

const MethodDesc* methodById(MEMBERID id) { return find_method(id); }

BSTR bstrOf(const char* s) {
  std::u16string w;
  // The step through unsigned char keeps bytes above 127 from being sign-extended. A null pointer
  // yields an empty string.
  for (; s && *s; ++s) w.push_back(char16_t(static_cast<unsigned char>(*s)));
  return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.c_str()), UINT(w.size()));
}
BSTR bstrOf(const char16_t* s) { return SysAllocString(reinterpret_cast<const OLECHAR*>(s)); }

// Holds no data beyond its reference count; the answers come from kLibrary. Structures and strings
// it returns are separate allocations that the caller gives back, through the Release methods
// below or SysFreeString.
class MetaReaderTypeInfo final : public com::RefCounted<ITypeInfo, IID_ITypeInfo> {
 public:
  // Starts with the one reference that dispatch_type_info passes on to its caller.
  MetaReaderTypeInfo() : RefCounted(1) {}

  STDMETHODIMP GetTypeAttr(TYPEATTR** out) override {
    if (!out) return E_POINTER;
    auto* a = static_cast<TYPEATTR*>(CoTaskMemAlloc(sizeof(TYPEATTR)));
    if (!a) return E_OUTOFMEMORY;
    // Zeroing gives the fields not set below, such as the number of variables, a defined value.
    std::memset(a, 0, sizeof *a);
    a->guid = IID_IMetaReader;
    a->memidConstructor = MEMBERID_NIL;
    a->memidDestructor = MEMBERID_NIL;
    a->cbSizeInstance = sizeof(void*);
    a->typekind = TKIND_DISPATCH;
    a->cFuncs = WORD(kLibrary.method_count);
    a->cImplTypes = 1;
    a->cbSizeVft = WORD(7 * sizeof(void*));  // IDispatch's slots
    a->cbAlignment = WORD(alignof(void*));
    a->wTypeFlags =
        TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
    a->wMajorVerNum = kLibrary.major;
    a->wMinorVerNum = kLibrary.minor;
    a->tdescAlias.vt = VT_EMPTY;
    *out = a;
    return S_OK;
  }
  STDMETHODIMP GetTypeComp(ITypeComp** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetFuncDesc(UINT index, FUNCDESC** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (index >= kLibrary.method_count) return TYPE_E_ELEMENTNOTFOUND;
    const MethodDesc& m = kLibrary.methods[index];
    auto* b = static_cast<FuncBlock*>(CoTaskMemAlloc(sizeof(FuncBlock)));
    if (!b) return E_OUTOFMEMORY;
    // describe fills only the fields a kind needs, so the rest of the block has to be zero
    // beforehand.
    std::memset(b, 0, sizeof *b);
    b->fd.memid = m.id;
    b->fd.lprgelemdescParam = b->params;
    b->fd.funckind = FUNC_DISPATCH;
    b->fd.invkind = INVOKE_FUNC;
    b->fd.callconv = CC_STDCALL;
    b->fd.cParams = SHORT(m.count);
    // With 8-byte pointers, GetThumbNail at index 3 gets (7 + 3) * 8 = 80.
    b->fd.oVft = SHORT((7 + index) * sizeof(void*));  // the vtable slot of the dual interface
    b->fd.elemdescFunc.tdesc.vt = VT_HRESULT;
    for (unsigned p = 0; p < m.count; ++p)
      describe(m.params[p].kind, b->params[p], b->pointee[p], b->held[p]);
    *out = &b->fd;
    return S_OK;
  }
  STDMETHODIMP GetVarDesc(UINT, VARDESC** out) override {
    if (out) *out = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
  }
  STDMETHODIMP GetNames(MEMBERID id, BSTR* names, UINT max, UINT* count) override {
    if (!names || !count) return E_POINTER;
    *count = 0;
    const MethodDesc* m = methodById(id);
    if (!m) return TYPE_E_ELEMENTNOTFOUND;
    // Puts the method's name first and its parameters after it, up to max entries. GetVideoFormat
    // with max 2 gives "GetVideoFormat" and "pnFrameWidth" and a count of 2. The caller frees the
    // strings.
    if (max > 0) names[(*count)++] = bstrOf(m->name);
    for (unsigned p = 0; p < m->count && *count < max; ++p) names[(*count)++] = bstrOf(m->params[p].name);
    return S_OK;
  }
  STDMETHODIMP GetRefTypeOfImplType(UINT, HREFTYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP GetImplTypeFlags(UINT, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    return dispatch_ids(names, count, ids);
  }
  STDMETHODIMP Invoke(PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, UINT* arg_error) override {
    if (!instance) return E_INVALIDARG;
    // The cast from a bare pointer checks nothing, so instance has to be the object's IMetaReader
    // pointer itself, not another interface of it.
    return dispatch_invoke(static_cast<IMetaReader*>(instance), id, flags, params, result, arg_error);
  }
  STDMETHODIMP GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* context, BSTR* file) override {
    const MethodDesc* m = nullptr;
    // MEMBERID_NIL asks about the interface itself, so m stays null and the texts below come from
    // the library's description instead of a method's.
    if (id != MEMBERID_NIL && !(m = methodById(id))) return TYPE_E_ELEMENTNOTFOUND;
    if (name) *name = m ? bstrOf(m->name) : bstrOf(kLibrary.interface_name);
    if (doc) *doc = bstrOf(m ? m->help : kLibrary.interface_help);
    if (context) *context = 0;
    if (file) *file = nullptr;
    return S_OK;
  }
  STDMETHODIMP GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override {
    return TYPE_E_ELEMENTNOTFOUND;
  }
  STDMETHODIMP GetRefTypeInfo(HREFTYPE, ITypeInfo** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP AddressOfMember(MEMBERID, INVOKEKIND, PVOID* out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP CreateInstance(IUnknown*, REFIID, PVOID* out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetMops(MEMBERID, BSTR* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return S_OK;
  }
  // There is no type library object: the description stands for it.
  STDMETHODIMP GetContainingTypeLib(ITypeLib** out, UINT* index) override {
    if (out) *out = nullptr;
    if (index) *index = 0;
    return E_NOTIMPL;
  }
  // Pairs with the CoTaskMemAlloc in GetTypeAttr; the structure contains no further allocations.
  void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* a) override { CoTaskMemFree(a); }
  void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* f) override { CoTaskMemFree(f); }
  void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC*) override {}
};

}  // namespace

HRESULT dispatch_type_info_count(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

// Makes a new object for each request and gives its only reference to the caller.
HRESULT dispatch_type_info(UINT index, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  *out = new MetaReaderTypeInfo();
  return S_OK;
}

}  // namespace dravit
