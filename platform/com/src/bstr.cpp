#include "com/bstr.h"

#include "text.h"

#include <cstdlib>
#include <cstring>

namespace {

// Eight bytes in front of the text keep it 8-byte aligned; the byte length sits right before it.
constexpr size_t kHeader = 8;
// Byte lengths are 32-bit; anything larger than this is refused rather than wrapped.
constexpr size_t kMaxBytes = 0x7FFFFFF0u;

BSTR allocate(size_t bytes) {
  if (bytes > kMaxBytes) return nullptr;
  // Two terminator bytes, and one more so that an odd length still ends in a whole zero unit.
  auto* block = static_cast<BYTE*>(std::malloc(kHeader + bytes + 3));
  if (!block) return nullptr;
  const DWORD len = static_cast<DWORD>(bytes);
  std::memcpy(block + kHeader - 4, &len, 4);
  std::memset(block + kHeader + bytes, 0, 3);
  return reinterpret_cast<BSTR>(block + kHeader);
}

size_t length16(const OLECHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  return SysAllocStringLen(psz, static_cast<UINT>(length16(psz)));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  const size_t bytes = static_cast<size_t>(ui) * sizeof(OLECHAR);
  BSTR b = allocate(bytes);
  if (!b) return nullptr;
  if (strIn)
    std::memcpy(b, strIn, bytes);
  else
    std::memset(b, 0, bytes);
  return b;
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) {
  BSTR b = allocate(len);
  if (!b) return nullptr;
  if (psz)
    std::memcpy(b, psz, len);
  else
    std::memset(b, 0, len);
  return b;
}

void SysFreeString(BSTR bstrString) {
  if (bstrString) std::free(reinterpret_cast<BYTE*>(bstrString) - kHeader);
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  return SysReAllocStringLen(pbstr, psz, psz ? static_cast<UINT>(length16(psz)) : 0);
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  // The source may be part of the old string: copy before freeing.
  BSTR b = SysAllocStringLen(psz, len);
  if (!b) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = b;
  return TRUE;
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  DWORD len;
  std::memcpy(&len, reinterpret_cast<BYTE*>(bstr) - 4, 4);
  return len;
}

UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

namespace com {

BSTR bstr_from_utf8(std::string_view text) { return bstr_from_u16(detail::to_u16(text)); }

BSTR bstr_from_u16(std::u16string_view text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

std::string bstr_to_utf8(BSTR b) { return detail::to_u8(bstr_view(b)); }

}  // namespace com
