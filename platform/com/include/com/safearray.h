// SAFEARRAY: one-dimensional arrays of OLE Automation (more dimensions are refused).
//
// Element types: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT, VT_I8, VT_UI8,
// VT_R4, VT_R8, VT_BOOL, VT_ERROR, VT_CY, VT_DATE, VT_BSTR, VT_VARIANT, VT_UNKNOWN, VT_DISPATCH.
// An array owns its BSTRs, VARIANTs and interface references and frees them with itself.
#pragma once

#include "com/variant.h"

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

// 32-bit Windows layout with the data pointer widened.
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

// Null when cDims is not 1, the type is not one of the above, or memory runs out. Elements start zeroed.
PLATFORM_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
PLATFORM_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// DISP_E_ARRAYISLOCKED while locked or accessed.
PLATFORM_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
[[nodiscard]] PLATFORM_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
[[nodiscard]] PLATFORM_API HRESULT SafeArrayLock(SAFEARRAY* psa);
PLATFORM_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);
// Locks the array and gives the address of its first element.
[[nodiscard]] PLATFORM_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
PLATFORM_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
PLATFORM_API UINT SafeArrayGetDim(SAFEARRAY* psa);
PLATFORM_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
[[nodiscard]] PLATFORM_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// nDim is 1-based; DISP_E_BADINDEX for any other dimension.
[[nodiscard]] PLATFORM_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
[[nodiscard]] PLATFORM_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
// Copies the element out (a new BSTR, a copied VARIANT, an added reference); DISP_E_BADINDEX out of
// bounds. A VARIANT destination is overwritten without being cleared first.
[[nodiscard]] PLATFORM_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
// Stores a copy of the value (a BSTR or IUnknown* by pointer value, a VARIANT* by address).
[[nodiscard]] PLATFORM_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
// Address of one element (the array should be locked by the caller).
[[nodiscard]] PLATFORM_API HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
// Changes the element count (and lower bound) of an unlocked array; dropped elements are freed.
[[nodiscard]] PLATFORM_API HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);
