// Writing filters of the media framework that hosts configure: the AVI multiplexer, the DV video
// encoder (IDVEnc) and the Windows Media ASF writer (IConfigAsfWriter) with the format runtime's
// profile manager (WMCreateProfileManager, IWMProfileManager, IWMProfile).
#pragma once

#include <dshow/uuids.h>

// ---- AVI multiplexer: inputs "Input 01", "Input 02", output "AVI Out" (byte stream) ----
DEFINE_GUID(CLSID_AviDest, 0xE2510970, 0xF137, 0x11CE, 0x8B, 0x67, 0x00, 0xAA, 0x00, 0xA3, 0xF1, 0xA6);

// ---- DV video encoder ----
DEFINE_GUID(CLSID_DVVideoEnc, 0x13AA3650, 0xBB6F, 0x11D0, 0xAF, 0xB9, 0x00, 0xAA, 0x00, 0xB6, 0x7A, 0x42);
DEFINE_GUID(IID_IDVEnc, 0xD18E17A0, 0xAACB, 0x11D0, 0xAF, 0xB0, 0x00, 0xAA, 0x00, 0xB6, 0x7A, 0x42);

enum DVENCODERVIDEOFORMAT { DVENCODERVIDEOFORMAT_NTSC = 2000, DVENCODERVIDEOFORMAT_PAL = 2001 };
enum DVENCODERFORMAT {
  DVENCODERFORMAT_DVSD = 2007,
  DVENCODERFORMAT_DVHD = 2008,
  DVENCODERFORMAT_DVSL = 2009
};
enum DVENCODERRESOLUTION {
  DVENCODERRESOLUTION_720x480 = 2012,
  DVENCODERRESOLUTION_360x240 = 2013,
  DVENCODERRESOLUTION_180x120 = 2014,
  DVENCODERRESOLUTION_88x60 = 2015
};

// The DV stream's source and control packs, for hosts that write them into the stream format.
struct DVINFO {
  DWORD dwDVAAuxSrc;
  DWORD dwDVAAuxCtl;
  DWORD dwDVAAuxSrc1;
  DWORD dwDVAAuxCtl1;
  DWORD dwDVVAuxSrc;
  DWORD dwDVVAuxCtl;
  DWORD dwDVReserved[2];
};
static_assert(sizeof(DVINFO) == 32);

struct IDVEnc : public IUnknown {
  // The video system (DVENCODERVIDEOFORMAT_*), the DV format (DVENCODERFORMAT_*) and the resolution
  // (DVENCODERRESOLUTION_*); with fDVInfo the stream's DV info too.
  virtual HRESULT STDMETHODCALLTYPE get_IFormatResolution(int* VideoFormat, int* DVFormat, int* Resolution,
                                                          BYTE fDVInfo, DVINFO* sDVInfo) = 0;
  // Changes the format while the encoder is stopped; a connected output is reconnected.
  virtual HRESULT STDMETHODCALLTYPE put_IFormatResolution(int VideoFormat, int DVFormat, int Resolution,
                                                          BYTE fDVInfo, DVINFO* sDVInfo) = 0;
};

// ---- Windows Media ASF writer: inputs "Video Input 01", "Audio Input 01"; IFileSinkFilter ----
DEFINE_GUID(CLSID_WMAsfWriter, 0x7C23220E, 0x55BB, 0x11D3, 0x8B, 0x16, 0x00, 0xC0, 0x4F, 0xB6, 0xBD, 0x3D);
DEFINE_GUID(IID_IConfigAsfWriter, 0x45086030, 0xF7E4, 0x486A, 0xB5, 0x04, 0x82, 0x6B, 0xB5, 0x79, 0x2A, 0x3B);
DEFINE_GUID(IID_IWMProfileManager, 0xD16679F2, 0x6CA0, 0x472D, 0x8D, 0x31, 0x2F, 0x5D, 0x55, 0xAE, 0xE1,
            0x55);
DEFINE_GUID(IID_IWMProfile, 0x96406BDB, 0x2B2B, 0x11D3, 0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF);
// The profile manager of this platform's format runtime, a class of the ASF writer's module.
DEFINE_GUID(CLSID_WMProfileManager, 0x3E4D7C21, 0x9B5A, 0x4F61, 0x8C, 0x2E, 0x51, 0xD0, 0x7A, 0x93, 0x46,
            0xB8);

// A profile: streams with their media types, read from the runtime's XML profile form.
struct IWMProfile : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetVersion(DWORD* pdwVersion) = 0;
  // Name and description: with a null buffer *pcch receives the length with the terminator.
  virtual HRESULT STDMETHODCALLTYPE GetName(WCHAR* pwszName, DWORD* pcchName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDescription(WCHAR* pwszDescription, DWORD* pcchDescription) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcStreams) = 0;
};

struct IWMProfileManager : public IUnknown {
  // Parses a profile in the XML form; a text that is no profile gives an error and no profile.
  virtual HRESULT STDMETHODCALLTYPE LoadProfileByData(const WCHAR* pwszProfile, IWMProfile** ppProfile) = 0;
};

struct IConfigAsfWriter : public IUnknown {
  // Configures the writer's inputs, encoders and file from the profile, while it is stopped.
  virtual HRESULT STDMETHODCALLTYPE ConfigureFilterUsingProfile(IWMProfile* pProfile) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentProfile(IWMProfile** ppProfile) = 0;
};

// The format runtime's entry point: a new profile manager.
inline HRESULT WMCreateProfileManager(IWMProfileManager** ppProfileManager) {
  if (!ppProfileManager) return E_POINTER;
  return CoCreateInstance(CLSID_WMProfileManager, nullptr, CLSCTX_INPROC_SERVER, IID_IWMProfileManager,
                          reinterpret_cast<void**>(ppProfileManager));
}
