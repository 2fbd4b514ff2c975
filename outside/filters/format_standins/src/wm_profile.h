// Windows Media profiles in the format runtime's XML form, read with TinyXML: what the ASF writer
// takes of them (name, version, and per stream its kind, bit rate, audio format or picture size,
// quality and key-frame spacing).
#pragma once

#include <dshow/streams.h>
#include <dshow/writers.h>

#include <string>
#include <vector>

namespace format_standins {

struct WmStream {
  bool video = false;
  int number = 0;
  std::string name;
  std::string input;
  long bit_rate = 0;
  // Audio.
  int channels = 0;
  int sample_rate = 0;
  // Video.
  int width = 0;
  int height = 0;
  bool vbr = false;
  int vbr_quality = 0;        // 0..100
  long long key_spacing = 0;  // 100-ns units
  long long frame_time = 0;   // 100-ns units
};

struct WmProfileData {
  unsigned long version = 0;
  std::u16string name;
  std::u16string description;
  std::vector<WmStream> streams;
};

// Parses the XML text; false (with the reason) when it is no profile of this form.
bool ParseWmProfile(const std::string& xml, WmProfileData* out, std::string* reason);

// {B46A17C2-...}: the profile object's own data, for the writer of the same module.
DEFINE_GUID(IID_IWmProfileData, 0xB46A17C2, 0x3D4E, 0x4F1A, 0x9C, 0x6B, 0x27, 0xE8, 0x15, 0xD4, 0xA0, 0x3F);
struct IWmProfileData : public IUnknown {
  virtual const WmProfileData& Data() = 0;
};

// A new profile object over the data (one reference).
IWMProfile* NewWmProfile(WmProfileData data);
// The profile manager's class factory entry.
CUnknown* CreateWmProfileManager(LPUNKNOWN outer, HRESULT* phr);

}  // namespace format_standins
