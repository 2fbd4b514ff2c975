/*
 * Stores typed values in two forms: a compact little-endian byte stream over IStream, and readable
 * registry values held as DWORDs or text. CVariantStream handles the first form; its write errors
 * collect in m_hrWrite, while its readers return false as soon as data runs short.
 * CRegistryStorage keeps named memory streams in a map and copies them to and from REG_BINARY
 * values under one key, so a load comes before opening streams by name and a save comes after
 * writing them. CRegistryKey wraps one key handle and supplies the readable form, where the caller
 * states the expected type before reading.
 */
#include "ModulePersist.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include <algorithm>

#include <com/bstr.h>
#include <win32/module.h>
#include <win32/strings.h>

namespace ModuleConfig {

namespace {

// KEY_WOW64_32KEY forces the 32-bit registry view, so 32-bit and 64-bit builds reach the same
// keys.
constexpr REGSAM kAccess = KEY_ALL_ACCESS | KEY_WOW64_32KEY;
// Longest text read back from the readable form, terminator included.
constexpr size_t kMaxText = 260;
// Value names the binary form reads back.
constexpr DWORD kMaxValueName = 1024;
// Texts are read in pieces, so a damaged length cannot make the reader allocate more than the
// stream actually holds.
constexpr ULONG kReadChunk = 64 * 1024;

// Widens char by char, which is right for ASCII; the callers pass std::to_chars output.
std::u16string ascii16(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Leading blanks, then an optional sign, as the platform's text-to-number functions accept them.
std::string number_text(const std::u16string& text) {
  // std::from_chars takes neither leading blanks nor a plus sign, so both are cut here: "  +42"
  // becomes "42". A minus sign stays for from_chars to handle.
  std::string s = win32::utf16_to_utf8(text);
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  s.erase(0, i);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  return s;
}

}  // namespace

// ---- CVariantStream ----

CVariantStream::CVariantStream(IStream* stream) : m_pStream(stream) {}

CVariantStream::~CVariantStream() = default;

// Succeeds only if the full n bytes arrive. IStream::Read may report success with fewer bytes at
// the end of the stream, so the count is checked too. After a failure p may be partly filled and
// the stream position may have moved.
bool CVariantStream::ReadBytes(void* p, ULONG n) {
  if (n == 0) return true;
  if (!m_pStream) return false;
  ULONG got = 0;
  const HRESULT hr = m_pStream->Read(p, n, &got);
  return SUCCEEDED(hr) && got == n;
}

// The first failure is kept in m_hrWrite and turns later writes into no-ops. A caller can
// therefore write a whole record and check once at the end, and nothing is appended after a gap.
void CVariantStream::WriteBytes(const void* p, ULONG n) {
  if (n == 0 || FAILED(m_hrWrite)) return;
  if (!m_pStream) {
    m_hrWrite = E_POINTER;
    return;
  }
  ULONG written = 0;
  const HRESULT hr = m_pStream->Write(p, n, &written);
  // A stream can report success yet take fewer bytes; that counts as a full medium.
  if (FAILED(hr))
    m_hrWrite = hr;
  else if (written != n)
    m_hrWrite = STG_E_MEDIUMFULL;
}

void CVariantStream::WriteGUID(const GUID& g) {
  BYTE b[16];
  com::guid_to_bytes(g, b);
  WriteBytes(b, 16);
}

// Bytes go out lowest first whatever the host order: 0x01020304 is stored as 04 03 02 01.
// ReadInt32 rebuilds the value the same way.
void CVariantStream::WriteInt32(LONG v) {
  const BYTE b[4] = {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
  WriteBytes(b, 4);
}

void CVariantStream::WriteInt16(SHORT v) {
  const BYTE b[2] = {BYTE(v), BYTE(v >> 8)};
  WriteBytes(b, 2);
}

// A flag takes four bytes, and any nonzero value is normalised to 1.
void CVariantStream::WriteFlag(BOOL v) { WriteInt32(v ? 1 : 0); }

// A null string is a bare length of 0, while an empty but non-null one is a length of 2 plus its
// terminator, so ReadBstrBody can tell them apart. "Hi" is written as length 6, four bytes of text
// and two zero bytes.
void CVariantStream::WriteBstrBody(BSTR b) {
  if (!b) {
    WriteInt32(0);
    return;
  }
  // The stored BSTR length is used rather than a search for a terminator, so embedded zeros
  // survive.
  const UINT bytes = SysStringByteLen(b);
  // The length counts the terminator, which is written too.
  WriteInt32(static_cast<LONG>(bytes + 2));
  WriteBytes(b, bytes);
  const BYTE zero[2] = {0, 0};
  WriteBytes(zero, 2);
}

// Writes a two-byte type tag, then a payload whose size depends on the tag. ReadVariant has to
// mirror each case exactly, or everything after the value is read from the wrong offset. A VT_I4
// of 5 becomes 03 00 05 00 00 00.
void CVariantStream::WriteVariant(const VARIANT& v) {
  WriteInt16(static_cast<SHORT>(v.vt));
  switch (v.vt) {
    case VT_I1:
    case VT_UI1:
      WriteBytes(&v.bVal, 1);
      return;
    case VT_I2:
    case VT_BOOL:
    case VT_UI2:
      WriteInt16(v.iVal);
      return;
    case VT_I4:
    // VARIANT members share storage, so a VT_R4 goes out through lVal with its bits unchanged:
    // 1.0f is written as 0x3F800000.
    case VT_R4:
    case VT_ERROR:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
      WriteInt32(v.lVal);
      return;
    // Just the bare VT_BYREF tag lands here. A combined type such as VT_BYREF | VT_I4 takes the
    // default branch and is written as text.
    case VT_BYREF:
      // An address means nothing outside this process.
      WriteInt32(0);
      return;
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_I8:
    case VT_UI8: {
      // The low half goes first, so the two 32-bit writes form one little-endian 64-bit value.
      const ULONGLONG x = v.ullVal;
      WriteInt32(static_cast<LONG>(x & 0xFFFFFFFFu));
      WriteInt32(static_cast<LONG>(x >> 32));
      return;
    }
    case VT_BSTR:
      WriteBstrBody(v.bstrVal);
      return;
    // The tag alone is stored for object pointers, and ReadVariant expects no payload after it.
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return;
    // The tag already written is the original type, not VT_BSTR. ReadVariant's default branch
    // expects a text after such a tag and returns the value as VT_BSTR.
    default: {
      // Any other type is kept as its text.
      VARIANT text;
      VariantInit(&text);
      if (SUCCEEDED(VariantChangeType(&text, &v, VARIANT_NOVALUEPROP, VT_BSTR)) && text.vt == VT_BSTR) {
        WriteBstrBody(text.bstrVal);
        VariantClear(&text);
      } else {
        // The tag is already in the stream, so a failed conversion still writes a zero length to
        // keep the layout readable.
        WriteBstrBody(nullptr);
      }
      return;
    }
  }
}

// Wraps the text in a VT_BSTR variant so that it carries the tag ReadText expects. A null text
// gives a null BSTR, stored with length 0.
void CVariantStream::WriteText(const WCHAR* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  WriteVariant(v);
  VariantClear(&v);
}

bool CVariantStream::ReadGUID(GUID* g) {
  BYTE b[16];
  if (!ReadBytes(b, 16)) return false;
  *g = com::guid_from_bytes(b);
  return true;
}

// Leaves *v untouched when the stream runs short. Each byte is widened to DWORD before shifting,
// so a top byte of 0x80 or more does not shift into the sign bit of an int.
bool CVariantStream::ReadInt32(LONG* v) {
  BYTE b[4];
  if (!ReadBytes(b, 4)) return false;
  *v = static_cast<LONG>(DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24);
  return true;
}

bool CVariantStream::ReadInt16(SHORT* v) {
  BYTE b[2];
  if (!ReadBytes(b, 2)) return false;
  *v = static_cast<SHORT>(WORD(b[0]) | WORD(b[1]) << 8);
  return true;
}

bool CVariantStream::ReadFlag(BOOL* v) {
  LONG x;
  if (!ReadInt32(&x)) return false;
  *v = x != 0 ? TRUE : FALSE;
  return true;
}

// Returns true with a null *out for a stored null string, so success alone does not mean there is
// text. On success the caller owns the BSTR.
bool CVariantStream::ReadBstrBody(BSTR* out) {
  *out = nullptr;
  LONG stored;
  if (!ReadInt32(&stored)) return false;
  // Read as unsigned, a negative length is just a very large one, and the loop below gives up once
  // the stream runs out.
  const DWORD n = static_cast<DWORD>(stored);
  if (n == 0) return true;
  // The length covers UTF-16 text and its terminator.
  if (n < 2 || (n & 1)) return false;
  std::vector<BYTE> bytes;
  DWORD have = 0;
  while (have < n) {
    // A length of 150000 is read as 65536, 65536 and 18928 bytes, and the buffer grows only as
    // each piece is due.
    const ULONG chunk = std::min<DWORD>(n - have, kReadChunk);
    bytes.resize(have + chunk);
    if (!ReadBytes(bytes.data() + have, chunk)) return false;
    have += chunk;
  }
  *out = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(bytes.data()), n - 2);
  // The stored terminator was left out of the copy because SysAllocStringByteLen adds its own. A
  // length of 2 thus gives an empty string, and null here means the allocation failed.
  return *out != nullptr;
}

// Initialises v without clearing it, so the caller must not pass a variant that still owns
// something. The type is set after the payload has been read, which leaves v as VT_EMPTY on
// failure. The caller clears the result.
bool CVariantStream::ReadVariant(VARIANT* v) {
  VariantInit(v);
  SHORT type16;
  if (!ReadInt16(&type16)) return false;
  const VARTYPE type = static_cast<VARTYPE>(type16);
  switch (type) {
    case VT_I1:
    case VT_UI1:
      // Zeroing the widest member first leaves no stray bytes around the single byte read.
      v->llVal = 0;
      if (!ReadBytes(&v->bVal, 1)) return false;
      v->vt = type;
      return true;
    case VT_I2:
    case VT_BOOL:
    case VT_UI2: {
      SHORT x;
      if (!ReadInt16(&x)) return false;
      v->llVal = 0;
      v->iVal = x;
      v->vt = type;
      return true;
    }
    case VT_I4:
    case VT_R4:
    case VT_ERROR:
    case VT_UI4:
    case VT_INT:
    case VT_UINT: {
      LONG x;
      if (!ReadInt32(&x)) return false;
      v->llVal = 0;
      v->lVal = x;
      v->vt = type;
      return true;
    }
    case VT_BYREF: {
      // Never turned back into a pointer.
      LONG ignored;
      // The four placeholder bytes must still be consumed so that the next value starts at the
      // right offset. The result stays VT_EMPTY.
      return ReadInt32(&ignored);
    }
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_I8:
    case VT_UI8: {
      LONG lo, hi;
      if (!ReadInt32(&lo) || !ReadInt32(&hi)) return false;
      // The casts to DWORD stop a negative low half from sign-extending over the high half: lo =
      // -1 and hi = 1 give 0x1FFFFFFFF.
      v->ullVal = ULONGLONG(static_cast<DWORD>(lo)) | ULONGLONG(static_cast<DWORD>(hi)) << 32;
      v->vt = type;
      return true;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN:
      // No payload: there is no object to give back.
      return true;
    // Takes VT_BSTR itself as well as the types WriteVariant turned into text.
    default: {
      BSTR text;
      if (!ReadBstrBody(&text)) return false;
      v->vt = VT_BSTR;
      v->bstrVal = text;
      return true;
    }
  }
}

// Returns true with a null *text when the stored value is not a string; false means the value
// could not be read.
bool CVariantStream::ReadText(BSTR* text) {
  *text = nullptr;
  VARIANT v;
  if (!ReadVariant(&v)) return false;
  // Ownership of the BSTR passes to the caller, so v must not be cleared on this path.
  if (v.vt == VT_BSTR) {
    *text = v.bstrVal;
    return true;
  }
  VariantClear(&v);
  return true;
}

HRESULT CVariantStream::SeekToStart() {
  if (!m_pStream) return E_POINTER;
  LARGE_INTEGER zero{};
  return m_pStream->Seek(zero, STREAM_SEEK_SET, nullptr);
}

HRESULT CVariantStream::SetSize(ULONGLONG size) {
  if (!m_pStream) return E_POINTER;
  ULARGE_INTEGER s;
  s.QuadPart = size;
  return m_pStream->SetSize(s);
}

// Zero stands for an empty stream as well as for a failed query. STATFLAG_NONAME keeps Stat from
// allocating a name that would have to be freed.
ULONGLONG CVariantStream::GetSize() {
  if (!m_pStream) return 0;
  STATSTG st{};
  if (FAILED(m_pStream->Stat(&st, STATFLAG_NONAME))) return 0;
  return st.cbSize.QuadPart;
}

std::u16string CVariantStream::GetName() {
  if (!m_pStream) return {};
  STATSTG st{};
  if (FAILED(m_pStream->Stat(&st, STATFLAG_DEFAULT))) return {};
  std::u16string name = st.pwcsName ? std::u16string(st.pwcsName) : std::u16string();
  // Stat allocated the name with the COM task allocator, so it is released once copied;
  // CoTaskMemFree accepts null.
  CoTaskMemFree(st.pwcsName);
  return name;
}

// ---- CRegistryStorage ----

HRESULT CRegistryStorage::CreateStream(LPCWSTR name, IStream** stream) {
  if (!name || !stream) return E_POINTER;
  *stream = nullptr;
  ComPtr<IStream> s;
  HRESULT hr = com::create_memory_stream(name, s.put());
  if (FAILED(hr)) return hr;
  // The caller's reference is taken before s is moved into the map. A stream already stored under
  // this name is replaced there.
  hr = s.copy_to(stream);
  m_Streams[name] = std::move(s);
  return hr;
}

HRESULT CRegistryStorage::OpenStream(LPCWSTR name, IStream** stream) {
  if (!name || !stream) return E_POINTER;
  *stream = nullptr;
  auto it = m_Streams.find(name);
  if (it == m_Streams.end()) return STG_E_FILENOTFOUND;
  LARGE_INTEGER zero{};
  // The stored stream is rewound before it is handed out, so reading starts at the first byte
  // wherever its last use stopped.
  if (HRESULT hr = it->second->Seek(zero, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
  return it->second.copy_to(stream);
}

// A missing key is created and counts as a successful load of nothing. Streams already in the map
// are not cleared; a loaded value replaces the stream of the same name. Empty values and values of
// another type still get an empty stream.
LONG CRegistryStorage::LoadFromRegistry(HKEY root, LPCWSTR path) {
  CRegistryKey key;
  const LONG rc = key.Open(root, path, CRegistryKey::CreateOrOpen);
  if (rc != ERROR_SUCCESS) return rc;
  if (key.Created()) return ERROR_SUCCESS;
  std::vector<WCHAR> name(kMaxValueName + 1);
  for (DWORD i = 0;; ++i) {
    // cch is both input and output: the call overwrites it with the length found, so the full
    // capacity has to be restored on each pass.
    DWORD cch = kMaxValueName + 1;
    DWORD type = 0;
    DWORD cb = 0;
    const LONG e = RegEnumValueW(key.Handle(), i, name.data(), &cch, nullptr, &type, nullptr, &cb);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e != ERROR_SUCCESS) continue;  // a name too long to be one of ours
    ComPtr<IStream> s;
    if (FAILED(CreateStream(name.data(), s.put()))) return ERROR_NOT_ENOUGH_MEMORY;
    LONG status = ERROR_SUCCESS;
    if (type == REG_BINARY && cb > 0) {
      std::vector<BYTE> data(cb);
      // The value may have changed since it was enumerated, so its type is checked again and just
      // the bytes actually returned are copied.
      DWORD got = cb;
      if (RegQueryValueExW(key.Handle(), name.data(), nullptr, &type, data.data(), &got) == ERROR_SUCCESS &&
          type == REG_BINARY) {
        // A stream that holds less than the value would load as a truncated copy.
        ULONG written = 0;
        LARGE_INTEGER zero{};
        if (FAILED(s->Write(data.data(), got, &written)) || written != got ||
            FAILED(s->Seek(zero, STREAM_SEEK_SET, nullptr)))
          status = ERROR_NOT_ENOUGH_MEMORY;
      }
    }
    if (status != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

// Stops at the first error. Values written before that point are already new, the others keep
// their old content, and the removal pass is not reached.
LONG CRegistryStorage::SaveToRegistry(HKEY root, LPCWSTR path) {
  CRegistryKey key;
  LONG rc = key.Open(root, path, CRegistryKey::CreateOrOpen);
  if (rc != ERROR_SUCCESS) return rc;
  // New values replace old ones of the same name first, so that a write that fails (a full
  // disk) leaves what was stored; only then are the other values removed.
  for (auto& [name, s] : m_Streams) {
    STATSTG st{};
    if (FAILED(s->Stat(&st, STATFLAG_NONAME))) return ERROR_READ_FAULT;
    // Exactly the stream's bytes, no slack from the memory block behind it.
    std::vector<BYTE> data(static_cast<size_t>(st.cbSize.QuadPart));
    // The position is wherever the last user left it, so the stream is rewound before reading.
    // Saving leaves it at its end.
    LARGE_INTEGER zero{};
    if (FAILED(s->Seek(zero, STREAM_SEEK_SET, nullptr))) return ERROR_READ_FAULT;
    ULONG got = 0;
    // An empty stream skips the read and is stored as a zero-length value, which LoadFromRegistry
    // turns back into an empty stream.
    if (!data.empty() &&
        (FAILED(s->Read(data.data(), static_cast<ULONG>(data.size()), &got)) || got != data.size()))
      return ERROR_READ_FAULT;
    rc = RegSetValueExW(key.Handle(), name.c_str(), 0, REG_BINARY, data.data(),
                        static_cast<DWORD>(data.size()));
    if (rc != ERROR_SUCCESS) return rc;
  }
  // A key created by this call holds no older values, so there is nothing to remove.
  if (!key.Created()) {
    std::vector<WCHAR> name(16384);
    // Deleting a value moves the later ones down, so the index advances only past values that are
    // kept. With A and B stale and C kept, index 0 is used three times before it moves to 1.
    for (DWORD i = 0;;) {
      DWORD cch = static_cast<DWORD>(name.size());
      const LONG e = RegEnumValueW(key.Handle(), i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
      if (e == ERROR_NO_MORE_ITEMS) break;
      if (e != ERROR_SUCCESS) return e;
      if (m_Streams.count(name.data())) {
        ++i;
        continue;
      }
      rc = RegDeleteValueW(key.Handle(), name.data());
      if (rc != ERROR_SUCCESS) return rc;
    }
  }
  return ERROR_SUCCESS;
}

// ---- CRegistryKey ----

LONG CRegistryKey::Open(HKEY root, LPCWSTR path, int mode) {
  // Closing first keeps a reopened object from leaking its old handle. After a failed open m_hKey
  // is null, which the setters and getters test for.
  Close();
  m_bCreated = false;
  HKEY h = nullptr;
  if (mode == OpenExisting) {
    m_Status = RegOpenKeyExW(root, path, 0, kAccess, &h);
  } else {
    DWORD disposition = 0;
    m_Status =
        RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, kAccess, nullptr, &h, &disposition);
    // Stays false when the key already existed, so the storage code knows whether there can be
    // older values to read or remove.
    m_bCreated = m_Status == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY;
  }
  m_hKey = m_Status == ERROR_SUCCESS ? h : nullptr;
  return m_Status;
}

void CRegistryKey::Close() {
  if (m_hKey) RegCloseKey(m_hKey);
  m_hKey = nullptr;
}

// Without an open key a setter fails with ERROR_INVALID_HANDLE, whereas GetDword treats that state
// like an absent value.
LONG CRegistryKey::SetDword(LPCWSTR name, DWORD value) {
  if (!m_hKey) return m_Status = ERROR_INVALID_HANDLE;
  const BYTE b[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
  return m_Status = RegSetValueExW(m_hKey, name, 0, REG_DWORD, b, 4);
}

LONG CRegistryKey::SetString(LPCWSTR name, const WCHAR* text) {
  if (!m_hKey) return m_Status = ERROR_INVALID_HANDLE;
  if (!text) text = u"";
  const size_t n = win32::str16len(text);
  // The size is in bytes and includes the terminator: "abc" gives (3 + 1) * 2 = 8.
  return m_Status = RegSetValueExW(m_hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                   static_cast<DWORD>((n + 1) * sizeof(WCHAR)));
}

// 64-bit integers are kept as decimal text. The longest, -9223372036854775808, has 20 characters
// and fits the buffer.
LONG CRegistryKey::SetInt64(LPCWSTR name, LONGLONG value) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return SetString(name, ascii16(std::string_view(buf, r.ptr - buf)).c_str());
}

LONG CRegistryKey::SetUInt64(LPCWSTR name, ULONGLONG value) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return SetString(name, ascii16(std::string_view(buf, r.ptr - buf)).c_str());
}

namespace {

// Picks a text that reads back to exactly the same value of type F. 0.5 gives "0.500000", but 1e-7
// would become "0.000000", so it falls through to "1e-07". Negative zero is sent to the short form
// "-0", and infinities and NaN skip the fixed form altogether.
template <class F>
std::u16string format_real(F value) {
  // The largest double needs 309 digits before the point, so the fixed form with sign and six
  // decimals still fits.
  char buf[512];
  if (std::isfinite(value)) {
    // "%f" as the readable form has always been written, when it loses nothing.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    if (r.ec == std::errc()) {
      F back{};
      const auto p = std::from_chars(buf, r.ptr, back);
      if (p.ec == std::errc() && back == value && !(value == 0 && std::signbit(value)))
        return ascii16(std::string_view(buf, r.ptr - buf));
    }
  }
  // Otherwise the shortest text that reads back to the same value.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return ascii16(std::string_view(buf, r.ptr - buf));
}

}  // namespace

std::u16string CRegistryKey::FormatDouble(double value) { return format_real(value); }

LONG CRegistryKey::SetDouble(LPCWSTR name, double value) {
  return SetString(name, FormatDouble(value).c_str());
}

// An absent value or a closed key returns success and leaves *value alone, so whatever the caller
// put there acts as the default.
LONG CRegistryKey::GetDword(LPCWSTR name, DWORD* value) {
  if (!m_hKey) return m_Status = ERROR_SUCCESS;
  BYTE b[4];
  DWORD type = 0;
  DWORD cb = sizeof b;
  const LONG e = RegQueryValueExW(m_hKey, name, nullptr, &type, b, &cb);
  if (e == ERROR_FILE_NOT_FOUND) return m_Status = ERROR_SUCCESS;
  if (e != ERROR_SUCCESS) return m_Status = e;
  // Anything but a four-byte REG_DWORD is refused before *value is touched.
  if (type != REG_DWORD || cb != 4) return m_Status = ERROR_INVALID_DATA;
  *value = DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24;
  return m_Status = ERROR_SUCCESS;
}

// Reports absence through *missing as well as the error code, so that each caller can decide
// whether a missing value is an error.
LONG CRegistryKey::GetText(LPCWSTR name, std::u16string* text, bool* missing) {
  *missing = false;
  if (!m_hKey) {
    *missing = true;
    return m_Status = ERROR_FILE_NOT_FOUND;
  }
  WCHAR buf[kMaxText];
  DWORD type = 0;
  DWORD cb = sizeof buf;
  const LONG e = RegQueryValueExW(m_hKey, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
  if (e == ERROR_FILE_NOT_FOUND) *missing = true;
  if (e != ERROR_SUCCESS) return m_Status = e;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return m_Status = ERROR_INVALID_DATA;
  // Registry text need not be stored with a terminator, so the length comes from the byte count
  // and trailing zeros are trimmed: "abc" with its terminator is 8 bytes, 4 units, then 3.
  size_t n = cb / sizeof(WCHAR);
  while (n > 0 && buf[n - 1] == 0) --n;
  // Text that fills the buffer without a terminator is refused, which makes 259 characters the
  // longest accepted.
  if (n >= kMaxText) return m_Status = ERROR_MORE_DATA;
  text->assign(buf, n);
  return m_Status = ERROR_SUCCESS;
}

// Turns a missing value, or a closed key, into an empty text and success; the number getters
// report ERROR_FILE_NOT_FOUND instead.
LONG CRegistryKey::GetString(LPCWSTR name, std::u16string* text) {
  bool missing = false;
  const LONG e = GetText(name, text, &missing);
  if (missing) {
    text->clear();
    return m_Status = ERROR_SUCCESS;
  }
  return e;
}

// *value changes only on success. Parsing stops at the first character that is not a digit, so
// "12abc" gives 12, while text without a leading number or out of range gives ERROR_INVALID_DATA.
LONG CRegistryKey::GetInt64(LPCWSTR name, LONGLONG* value) {
  std::u16string text;
  bool missing = false;
  LONG e = GetText(name, &text, &missing);
  if (e != ERROR_SUCCESS) return e;
  const std::string s = number_text(text);
  LONGLONG v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc()) return m_Status = ERROR_INVALID_DATA;
  *value = v;
  return m_Status = ERROR_SUCCESS;
}

// Works like GetInt64, except that from_chars takes no minus sign for an unsigned type, so "-1" is
// refused.
LONG CRegistryKey::GetUInt64(LPCWSTR name, ULONGLONG* value) {
  std::u16string text;
  bool missing = false;
  LONG e = GetText(name, &text, &missing);
  if (e != ERROR_SUCCESS) return e;
  const std::string s = number_text(text);
  ULONGLONG v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc()) return m_Status = ERROR_INVALID_DATA;
  *value = v;
  return m_Status = ERROR_SUCCESS;
}

// from_chars ignores the locale, so the decimal separator is a point, as format_real writes it.
// Exponent forms are accepted too.
LONG CRegistryKey::GetDouble(LPCWSTR name, double* value) {
  std::u16string text;
  bool missing = false;
  LONG e = GetText(name, &text, &missing);
  if (e != ERROR_SUCCESS) return e;
  const std::string s = number_text(text);
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc()) return m_Status = ERROR_INVALID_DATA;
  *value = v;
  return m_Status = ERROR_SUCCESS;
}

// Small integers become DWORDs; reals and 64-bit integers become text. ReadVariant needs the same
// type set in its argument, because the registry value does not record it.
LONG CRegistryKey::WriteVariant(LPCWSTR name, const VARIANT& v) {
  switch (v.vt) {
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_UI4:
    case VT_UINT:
    case VT_HRESULT:
      return SetDword(name, v.ulVal);
    // Read as unsigned, so a VT_I2 of -1 is stored as 65535; ReadVariant's cast back to 16 bits
    // restores it.
    case VT_I2:
    case VT_UI2:
      return SetDword(name, v.uiVal);
    case VT_I1:
    case VT_UI1:
    // The low byte is what gets stored, so VARIANT_TRUE is written as 255.
    case VT_BOOL:
      return SetDword(name, v.bVal);
    case VT_R4:
      return SetString(name, format_real(v.fltVal).c_str());
    case VT_R8:
      return SetDouble(name, v.dblVal);
    case VT_I8:
      return SetInt64(name, v.llVal);
    case VT_UI8:
      return SetUInt64(name, v.ullVal);
    case VT_BSTR:
      // An empty text writes nothing and leaves any value already stored under the name in place.
      // GetString reports a missing value as empty.
      if (!v.bstrVal || !v.bstrVal[0]) return ERROR_SUCCESS;
      return SetString(name, v.bstrVal);
    default:
      return ERROR_NOT_SUPPORTED;
  }
}

// v->vt is an input that selects how the value is read. The DWORD-based types keep their current
// content when the value is missing, while the 64-bit and real types keep it and return
// ERROR_FILE_NOT_FOUND. For VT_BSTR the old string is freed, so bstrVal must be valid or null.
LONG CRegistryKey::ReadVariant(LPCWSTR name, VARIANT* v) {
  switch (v->vt) {
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_UI4:
    case VT_UINT:
    case VT_HRESULT: {
      // Seeded with the current value because GetDword leaves d alone when nothing is stored.
      DWORD d = v->ulVal;
      const LONG e = GetDword(name, &d);
      if (e == ERROR_SUCCESS) v->ulVal = d;
      return e;
    }
    case VT_I2:
    case VT_UI2: {
      DWORD d = v->uiVal;
      const LONG e = GetDword(name, &d);
      if (e == ERROR_SUCCESS) v->uiVal = static_cast<USHORT>(d);
      return e;
    }
    case VT_I1:
    case VT_UI1: {
      DWORD d = v->bVal;
      const LONG e = GetDword(name, &d);
      if (e == ERROR_SUCCESS) v->bVal = static_cast<BYTE>(d);
      return e;
    }
    case VT_BOOL: {
      DWORD d = static_cast<BYTE>(v->boolVal);
      const LONG e = GetDword(name, &d);
      if (e == ERROR_SUCCESS) v->boolVal = static_cast<VARIANT_BOOL>(d & 0xFF);
      return e;
    }
    case VT_R4: {
      double d = v->fltVal;
      const LONG e = GetDouble(name, &d);
      if (e == ERROR_SUCCESS) v->fltVal = static_cast<FLOAT>(d);
      return e;
    }
    case VT_R8:
      return GetDouble(name, &v->dblVal);
    case VT_I8:
      return GetInt64(name, &v->llVal);
    case VT_UI8:
      return GetUInt64(name, &v->ullVal);
    case VT_BSTR: {
      std::u16string text;
      const LONG e = GetString(name, &text);
      if (e != ERROR_SUCCESS) return e;
      // The new string is allocated before the old one is freed, so running out of memory leaves v
      // intact.
      BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (!b) return m_Status = ERROR_NOT_ENOUGH_MEMORY;
      SysFreeString(v->bstrVal);
      v->bstrVal = b;
      return ERROR_SUCCESS;
    }
    default:
      return m_Status = ERROR_NOT_SUPPORTED;
  }
}

// A null module handle means the running executable, even when this code sits in a DLL.
// C:\Apps\tool.exe gives "tool.exe", and a failed query gives an empty name.
std::u16string HostProgramName() {
  WCHAR path[4096] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  // A truncated path returns the full buffer size, so the length is capped to leave out the
  // terminator.
  const std::u16string p(path, path + std::min<DWORD>(n, 4095));
  const size_t slash = p.find_last_of(u"\\/");
  return slash == std::u16string::npos ? p : p.substr(slash + 1);
}

// Returns an empty path when the program name is unknown, so that the bare base key is not
// mistaken for this program's own.
std::u16string HostSettingsKey(const std::u16string& base) {
  const std::u16string name = HostProgramName();
  return name.empty() ? std::u16string() : base + u"\\" + name;
}

// True means the key could be opened with the requested access; a key that exists but denies that
// access also gives false.
bool UserKeyExists(const std::u16string& path, REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace ModuleConfig
