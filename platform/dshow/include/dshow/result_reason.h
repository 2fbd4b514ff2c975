// What a failed result of the media framework or the system means to a user.
#pragma once

#include <dshow/errors.h>

#include <cstdio>
#include <string>

// What a failed result means to a user, in a few lower-case words ("no such file", "the disk is
// full"); the code itself in hexadecimal for results without a text of their own.
inline std::string ResultReason(HRESULT hr) {
  switch (static_cast<uint32_t>(hr)) {
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)):
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)):
      return "no such file";
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)):
      return "permission denied";
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_DISK_FULL)):
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL)):
      return "the disk is full";
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(223)):  // ERROR_FILE_TOO_LARGE
      return "the file is too large (a file size limit was reached)";
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)):
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_CANTWRITE)):
      return "the file cannot be written";
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_READ_FAULT)):
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_CANTREAD)):
      return "the file cannot be read";
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_CANTOPEN)):
      return "the file cannot be opened";
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)):
      return "the file name is too long";
    case static_cast<uint32_t>(E_OUTOFMEMORY):
      return "out of memory";
    case static_cast<uint32_t>(E_ABORT):
      return "stopped before the end";
    case static_cast<uint32_t>(REGDB_E_CLASSNOTREG):
    case static_cast<uint32_t>(CLASS_E_CLASSNOTAVAILABLE):
    case static_cast<uint32_t>(CO_E_DLLNOTFOUND):
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)):
      return "a component is missing (not installed or not registered)";
    case static_cast<uint32_t>(VFW_E_UNKNOWN_FILE_TYPE):
    case static_cast<uint32_t>(VFW_E_INVALID_FILE_FORMAT):
    case static_cast<uint32_t>(VFW_E_CANNOT_LOAD_SOURCE_FILTER):
    case static_cast<uint32_t>(VFW_E_FILE_TOO_SHORT):
      return "not a media file that can be read (unknown or damaged format)";
    case static_cast<uint32_t>(VFW_E_UNSUPPORTED_STREAM):
    case static_cast<uint32_t>(VFW_E_CANNOT_CONNECT):
    case static_cast<uint32_t>(VFW_E_CANNOT_RENDER):
    case static_cast<uint32_t>(VFW_E_NO_ACCEPTABLE_TYPES):
    case static_cast<uint32_t>(VFW_E_TYPE_NOT_ACCEPTED):
    case static_cast<uint32_t>(VFW_E_INVALIDMEDIATYPE):
    case static_cast<uint32_t>(VFW_E_INVALIDSUBTYPE):
    case static_cast<uint32_t>(VFW_E_NO_DECOMPRESSOR):
      return "unsupported stream (no decoder or converter accepts it)";
    default:
      break;
  }
  char text[32];
  std::snprintf(text, sizeof text, "error 0x%08X", static_cast<uint32_t>(hr));
  return text;
}
