/*
 * Turns the XML text of a Windows Media profile into a WmProfileData and serves that data through
 * COM objects. The manager converts its UTF-16 text to UTF-8, passes it to ParseWmProfile and
 * wraps a successful result in a profile object. That object answers the public getters from the
 * data it holds and also exposes the whole structure through a second interface that shares its
 * lifetime. Parsing is all or nothing: the caller's structure is written only after the root, the
 * version and each stream have been accepted.
 */
#include "wm_profile.h"

#include <com/refcount.h>
#include <tinyxml.h>
#include <win32/strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace format_standins {

namespace {

constexpr HRESULT kInvalidProfile = static_cast<HRESULT>(0xC00D0BC4);  // the runtime's "invalid data"

// A whole decimal number of the attribute; false when missing or not a number.
bool Number(const TiXmlElement* e, const char* name, long long* out) {
  // A null element counts as a missing attribute, so callers can pass the result of
  // FirstChildElement without checking it first.
  const char* text = e ? e->Attribute(name) : nullptr;
  if (!text || !*text) return false;
  // strtoll reports overflow through errno but does not clear it on success, so an old ERANGE
  // would reject a good number. A leftover character fails as well: "12px" stops at the "p", and
  // "wide" at its first letter.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

std::string Text(const TiXmlElement* e, const char* name) {
  const char* text = e ? e->Attribute(name) : nullptr;
  return text ? text : "";
}

bool SameGuid(const std::string& text, const GUID& g) {
  // The braced text is 38 characters, 39 bytes with its terminator, so the buffer holds it whole.
  // The comparison ignores case, so the attribute may use hexadecimal digits of either case.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return strcasecmp(text.c_str(), buf) == 0;
}

// Optional attributes keep the defaults of WmStream when they are missing or not numbers. The
// media type is required, and so are channels and sampling rate for audio, or width and height for
// video. Presence is checked here, not range: a width of 0 is accepted.
bool ParseStream(const TiXmlElement* config, WmStream* s, std::string* reason) {
  const std::string major = Text(config, "majortype");
  long long v = 0;
  s->name = Text(config, "streamname");
  s->input = Text(config, "inputname");
  if (Number(config, "streamnumber", &v)) s->number = static_cast<int>(v);
  if (Number(config, "bitrate", &v)) s->bit_rate = static_cast<long>(v);
  const TiXmlElement* media = config->FirstChildElement("wmmediatype");
  if (!media) {
    *reason = "a stream without a media type";
    return false;
  }
  if (SameGuid(major, MEDIATYPE_Audio)) {
    const TiXmlElement* wave = media->FirstChildElement("waveformatex");
    long long channels = 0, rate = 0;
    if (!Number(wave, "nChannels", &channels) || !Number(wave, "nSamplesPerSec", &rate)) {
      *reason = "an audio stream without its channels and sampling rate";
      return false;
    }
    s->channels = static_cast<int>(channels);
    s->sample_rate = static_cast<int>(rate);
    return true;
  }
  if (SameGuid(major, MEDIATYPE_Video)) {
    s->video = true;
    if (Number(config, "vbrenabled", &v)) s->vbr = v != 0;
    if (Number(config, "vbrquality", &v)) s->vbr_quality = static_cast<int>(v);
    if (Number(config->FirstChildElement("videomediaprops"), "maxkeyframespacing", &v)) s->key_spacing = v;
    const TiXmlElement* info = media->FirstChildElement("videoinfoheader");
    if (Number(info, "avgtimeperframe", &v)) s->frame_time = v;
    // Number takes a null element, but FirstChildElement cannot be called through one, so a
    // missing videoinfoheader has to be caught here. It then ends in the picture size error below.
    const TiXmlElement* bitmap = info ? info->FirstChildElement("bitmapinfoheader") : nullptr;
    long long w = 0, h = 0;
    if (!Number(bitmap, "biwidth", &w) || !Number(bitmap, "biheight", &h)) {
      *reason = "a video stream without a picture size";
      return false;
    }
    s->width = static_cast<int>(w);
    s->height = static_cast<int>(h);
    return true;
  }
  *reason = "a stream that is neither audio nor video";
  return false;
}

class CWmProfile final : public com::RefCounted<IWMProfile, IID_IWMProfile> {
 public:
  explicit CWmProfile(WmProfileData data) : RefCounted(1), data_(std::move(data)) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // The view is a member object and not a base of the profile, so the base class lookup cannot
    // produce it. The reference is taken on the profile, which owns the view and the data.
    if (ppv && riid == IID_IWmProfileData) {
      *ppv = static_cast<IWmProfileData*>(&view_);
      AddRef();
      return S_OK;
    }
    return RefCounted::QueryInterface(riid, ppv);
  }
  STDMETHODIMP GetVersion(DWORD* version) override {
    if (!version) return E_POINTER;
    *version = static_cast<DWORD>(data_.version);
    return S_OK;
  }
  STDMETHODIMP GetName(WCHAR* name, DWORD* count) override { return Copy(data_.name, name, count); }
  STDMETHODIMP GetDescription(WCHAR* text, DWORD* count) override {
    return Copy(data_.description, text, count);
  }
  STDMETHODIMP GetStreamCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<DWORD>(data_.streams.size());
    return S_OK;
  }

 private:
  // The count is in characters and includes the terminator. The name "Test" needs 5: a null buffer
  // just reports 5, and a count of 4 gets the error with 5 stored in it and nothing copied.
  static HRESULT Copy(const std::u16string& s, WCHAR* out, DWORD* count) {
    if (!count) return E_POINTER;
    const DWORD needed = static_cast<DWORD>(s.size() + 1);
    if (!out) {
      *count = needed;
      return S_OK;
    }
    if (*count < needed) {
      *count = needed;
      return HRESULT_FROM_WIN32(122u);  // ERROR_INSUFFICIENT_BUFFER
    }
    std::memcpy(out, s.c_str(), needed * sizeof(WCHAR));
    *count = needed;
    return S_OK;
  }
  // The data view shares the profile's reference count.
  class View : public IWmProfileData {
   public:
    explicit View(CWmProfile* owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      // Forwarding to the owner lets a client go from the view back to the profile's other
      // interfaces.
      return owner_->QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }
    const WmProfileData& Data() override { return owner_->data_; }

   private:
    CWmProfile* owner_;
  };
  WmProfileData data_;
  View view_{this};
};

class CWmProfileManager : public CUnknown, public IWMProfileManager {
 public:
  explicit CWmProfileManager(LPUNKNOWN outer) : CUnknown("WM profile manager", outer) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IWMProfileManager) return GetInterface(static_cast<IWMProfileManager*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP LoadProfileByData(const WCHAR* text, IWMProfile** profile) override {
    if (!text || !profile) return E_POINTER;
    *profile = nullptr;
    WmProfileData data;
    std::string reason;
    // The reason stays in this function; the caller sees the one error code and a profile pointer
    // already set to null.
    if (!ParseWmProfile(win32::utf16_to_utf8(text), &data, &reason)) return kInvalidProfile;
    *profile = NewWmProfile(std::move(data));
    return S_OK;
  }
};

}  // namespace

bool ParseWmProfile(const std::string& xml, WmProfileData* out, std::string* reason) {
  TiXmlDocument doc;
  doc.Parse(xml.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (doc.Error()) {
    *reason = doc.ErrorDesc();
    return false;
  }
  const TiXmlElement* root = doc.RootElement();
  // Well-formed XML with another root stops here, and the name is compared with its case.
  if (!root || std::strcmp(root->Value(), "profile") != 0) {
    *reason = "no profile element";
    return false;
  }
  long long version = 0;
  if (!Number(root, "version", &version)) {
    *reason = "a profile without its version";
    return false;
  }
  WmProfileData data;
  data.version = static_cast<unsigned long>(version);
  data.name = win32::utf8_to_utf16(Text(root, "name"));
  data.description = win32::utf8_to_utf16(Text(root, "description"));
  for (const TiXmlElement* s = root->FirstChildElement("streamconfig"); s;
       s = s->NextSiblingElement("streamconfig")) {
    WmStream stream;
    // The streams read so far are in the local data, so one bad stream rejects the whole profile
    // and leaves *out as it was.
    if (!ParseStream(s, &stream, reason)) return false;
    data.streams.push_back(stream);
  }
  if (data.streams.empty()) {
    *reason = "a profile without streams";
    return false;
  }
  *out = std::move(data);
  return true;
}

IWMProfile* NewWmProfile(WmProfileData data) { return new CWmProfile(std::move(data)); }

CUnknown* CreateWmProfileManager(LPUNKNOWN outer, HRESULT* phr) {
  if (phr) *phr = S_OK;
  return new CWmProfileManager(outer);
}

}  // namespace format_standins
