// Registration of filters with the media framework: per filter its category, name, merit, pins and
// pin media types, kept in the registry under HKCR\CLSID\{category}\Instance\{filter}.
#pragma once

#include <dshow/strmif.h>

#include <string>
#include <utility>
#include <vector>

struct AMOVIESETUP_FILTER;

struct FilterPinRecord {
  bool output = false;
  bool rendered = false;
  bool zero = false;
  bool many = false;
  std::vector<std::pair<GUID, GUID>> types;  // major type, subtype (GUID_NULL: any)
};

struct FilterRecord {
  CLSID clsid{};
  CLSID category{};
  std::u16string name;
  DWORD merit = 0;
  std::vector<FilterPinRecord> pins;
};

HRESULT WriteFilterRecord(const FilterRecord& rec);
HRESULT DeleteFilterRecord(REFCLSID category, REFCLSID clsid);
// A filter category: HKCR\CLSID\{CLSID_ActiveMovieCategories}\Instance\{category} with its CLSID,
// FriendlyName (the description) and Merit.
HRESULT WriteCategoryRecord(REFCLSID category, DWORD merit, LPCWSTR description);
// Every registered filter, or those of one category.
std::vector<FilterRecord> ReadFilterRecords(const CLSID* category = nullptr);
FilterRecord FilterRecordFromRegFilter2(REFCLSID clsid, LPCWSTR name, REFCLSID category,
                                        const REGFILTER2* prf2);
// Registers or removes a filter's setup data (category: legacy filters unless the setup names one).
HRESULT RegisterFilterSetup(const AMOVIESETUP_FILTER* setup, BOOL bRegister);
// Creates or deletes the empty key HKCR\Filter\{CLSID} that some modules keep beside their classes.
HRESULT RegisterFilterKey(REFCLSID clsid, BOOL bRegister);
