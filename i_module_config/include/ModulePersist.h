// Helpers behind the persistence of the settings object: a typed reader and writer over a stream,
// a storage whose streams become registry values, and a registry key with typed values.
#pragma once

#include <map>
#include <string>

#include <com/comptr.h>
#include <com/stream.h>
#include <com/variant.h>
#include <win32/registry.h>

namespace ModuleConfig {

// Typed reads and writes over an IStream (holds one reference). Reads report whether all bytes
// were there, so that a reader can refuse a truncated stream before it applies anything.
class CVariantStream {
 public:
  explicit CVariantStream(IStream* stream);
  CVariantStream(const CVariantStream&) = delete;
  CVariantStream& operator=(const CVariantStream&) = delete;
  ~CVariantStream();

  void WriteGUID(const GUID& g);
  void WriteInt32(LONG v);
  void WriteInt16(SHORT v);
  void WriteFlag(BOOL v);
  // Type word, then the value by type (see ModuleConfig.cpp for the table).
  void WriteVariant(const VARIANT& v);
  // Written as a VT_BSTR VARIANT.
  void WriteText(const WCHAR* text);

  bool ReadGUID(GUID* g);
  bool ReadInt32(LONG* v);
  bool ReadInt16(SHORT* v);
  bool ReadFlag(BOOL* v);
  // A VARIANT of a type that carries no usable value here (interfaces, bare pointers) reads as
  // VT_EMPTY; other types without a fixed size come back as their text in a VT_BSTR.
  // False when the stream ends early or a text length does not fit in what is left.
  bool ReadVariant(VARIANT* v);
  // Only a stored VT_BSTR gives a text; *text is a new BSTR (null for none).
  bool ReadText(BSTR* text);

  // S_OK, or the first write failure (a short write counts as STG_E_MEDIUMFULL); nothing is
  // written after a failure.
  HRESULT WriteStatus() const { return m_hrWrite; }

  HRESULT SeekToStart();
  HRESULT SetSize(ULONGLONG size);
  ULONGLONG GetSize();
  std::u16string GetName();

 private:
  bool ReadBytes(void* p, ULONG n);
  void WriteBytes(const void* p, ULONG n);
  bool ReadBstrBody(BSTR* out);
  void WriteBstrBody(BSTR b);

  ComPtr<IStream> m_pStream;
  HRESULT m_hrWrite = S_OK;
};

// Named streams kept in memory; each becomes one REG_BINARY value of a registry key.
class CRegistryStorage {
 public:
  CRegistryStorage() = default;
  CRegistryStorage(const CRegistryStorage&) = delete;
  CRegistryStorage& operator=(const CRegistryStorage&) = delete;
  ~CRegistryStorage() = default;

  // A new stream replaces one of the same name; *stream carries a reference for the caller.
  HRESULT CreateStream(LPCWSTR name, IStream** stream);
  // STG_E_FILENOTFOUND when there is none.
  HRESULT OpenStream(LPCWSTR name, IStream** stream);
  // Creates or opens the key; an existing key's values become streams (REG_BINARY data, others empty).
  LONG LoadFromRegistry(HKEY root, LPCWSTR path);
  // Creates or opens the key, removes every value of an existing key, then writes each stream's
  // exact bytes as a REG_BINARY value named after it. 0 or the registry's error.
  LONG SaveToRegistry(HKEY root, LPCWSTR path);

 private:
  std::map<std::u16string, ComPtr<IStream>> m_Streams;
};

// A registry key opened in the 32-bit view with full access, with the last status.
class CRegistryKey {
 public:
  enum Mode { OpenExisting = 1, CreateOrOpen = 0 };

  CRegistryKey() = default;
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;
  ~CRegistryKey() { Close(); }

  // Mode OpenExisting opens an existing key; any other mode creates it when missing.
  LONG Open(HKEY root, LPCWSTR path, int mode);
  void Close();
  HKEY Handle() const { return m_hKey; }
  LONG Status() const { return m_Status; }
  // True when Open created the key.
  bool Created() const { return m_bCreated; }

  LONG SetDword(LPCWSTR name, DWORD value);
  LONG SetInt64(LPCWSTR name, LONGLONG value);
  LONG SetUInt64(LPCWSTR name, ULONGLONG value);
  LONG SetDouble(LPCWSTR name, double value);
  LONG SetString(LPCWSTR name, const WCHAR* text);

  // A missing value leaves *value alone and counts as success; a value of another type fails.
  LONG GetDword(LPCWSTR name, DWORD* value);
  // A missing or non-text value, or text that is not a number, fails and leaves *value alone.
  LONG GetInt64(LPCWSTR name, LONGLONG* value);
  LONG GetUInt64(LPCWSTR name, ULONGLONG* value);
  LONG GetDouble(LPCWSTR name, double* value);
  // Texts up to 259 characters; a missing value counts as success with an empty text.
  LONG GetString(LPCWSTR name, std::u16string* text);

  // Writes a VARIANT by its type (DWORD for the integer types up to 32 bits, text for reals and
  // 64-bit integers and non-empty texts; other types are not written).
  LONG WriteVariant(LPCWSTR name, const VARIANT& v);
  // Reads into a VARIANT whose type is already set (by the parameter's default).
  LONG ReadVariant(LPCWSTR name, VARIANT* v);

  // Text of a real as the readable form stores it: "%f" when that reads back exactly, otherwise
  // the shortest text that does.
  static std::u16string FormatDouble(double value);

 private:
  LONG GetText(LPCWSTR name, std::u16string* text, bool* missing);

  HKEY m_hKey = nullptr;
  LONG m_Status = ERROR_SUCCESS;
  bool m_bCreated = false;
};

// The host program's file name (what follows the last slash of its path), so that each program
// keeps its own settings under a filter's key; empty when the path cannot be had.
std::u16string HostProgramName();
// base + "\\" + the host program's file name; empty when the name cannot be had.
std::u16string HostSettingsKey(const std::u16string& base);
// True when HKEY_CURRENT_USER\path opens with the access asked for.
bool UserKeyExists(const std::u16string& path, REGSAM access = KEY_READ);

}  // namespace ModuleConfig
