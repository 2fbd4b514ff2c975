// IMetaReader's type description and the late-bound calls made from it. One table describes the
// library, the class, the interface and its seven operations (names, dispatch identifiers, help
// strings, parameters); GetIDsOfNames and Invoke of the object and of its proxy both run from it,
// so a call by dispatch identifier reaches the same operation in process and across processes.
#pragma once

#include "com/typeinfo.h"
#include "dravit/metareader.h"

#include <string>

namespace dravit {

// How a parameter travels.
enum class ParamKind : unsigned char {
  InBstr,        // [in] BSTR
  InDouble,      // [in] double
  InShort,       // [in] short
  OutShort,      // [out] short*
  OutLong,       // [out] long*
  OutDouble,     // [out] double*
  OutBool,       // [out] VARIANT_BOOL*
  OutBytes,      // [out] SAFEARRAY(unsigned char)*
  RetvalDouble,  // [out, retval] double*
};

struct ParamDesc {
  const char16_t* name;
  ParamKind kind;
};

// The values of one call's parameters, in parameter order.
struct Slot {
  BSTR bstr = nullptr;
  double d = 0;
  SHORT s = 0;
  LONG l = 0;
  VARIANT_BOOL b = VARIANT_FALSE;
  SAFEARRAY* psa = nullptr;
};

struct MethodDesc {
  DISPID id;
  const char16_t* name;
  const char* help;
  const ParamDesc* params;
  unsigned count;
  HRESULT (*call)(IMetaReader* target, Slot* slots);
};

struct TypeLibDesc {
  const char* name;  // DravitLib
  GUID libid;
  unsigned short major, minor;
  const char* help;
  const char* class_name;
  const char* class_help;
  const char* interface_name;
  const char* interface_help;
  const MethodDesc* methods;
  unsigned method_count;
};

const TypeLibDesc& type_library();
const MethodDesc* find_method(DISPID id);

// IDispatch::GetIDsOfNames over the table: method names, then parameter names of that method
// (case ignored). DISP_E_UNKNOWNNAME when a name is not known (its identifier is DISPID_UNKNOWN).
HRESULT dispatch_ids(LPOLESTR* names, UINT count, DISPID* ids);
// IDispatch::Invoke over the table, calling the operation on target. Arguments come in reverse
// order in DISPPARAMS; [in] values are converted to the parameter's type, [out] parameters are
// references (VT_BYREF of the parameter's type, or of VT_VARIANT), the [retval] goes to result.
// DISP_E_MEMBERNOTFOUND for an unknown identifier or a call that is not a method call,
// DISP_E_BADPARAMCOUNT, DISP_E_NONAMEDARGS, DISP_E_TYPEMISMATCH (with *arg_error) as usual.
HRESULT dispatch_invoke(IMetaReader* target, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                        UINT* arg_error);

// GetTypeInfoCount and GetTypeInfo of IMetaReader's IDispatch, in process and in the proxy: one
// type information, the interface of the description (TKIND_DISPATCH, dual). Index 0 only
// (DISP_E_BADINDEX otherwise), E_POINTER for null outs.
HRESULT dispatch_type_info_count(UINT* count);
HRESULT dispatch_type_info(UINT index, ITypeInfo** out);

// The description as interface-definition text (what the type library says).
std::string type_library_text();

}  // namespace dravit
