// The disc engines outside the program, as the disc targets call them: known only by class
// identifier and interface. Slots 3 to 6 are automation slots nobody calls; the job operations
// 7 to 9 have the same places in every engine, so the burn progress window drives any of them.
#pragma once

#include <com/bstr.h>
#include <com/unknown.h>
#include <com/variant.h>

namespace sandrel {

// {445D5D44-64C0-448C-A3B5-2A58195CB569}
inline constexpr GUID CLSID_AudioCdEngine = {
    0x445D5D44, 0x64C0, 0x448C, {0xA3, 0xB5, 0x2A, 0x58, 0x19, 0x5C, 0xB5, 0x69}};
// {B0FD15D8-FAAC-4880-A18B-52BE0B48E80B}
inline constexpr GUID IID_IAudioCdEngine = {
    0xB0FD15D8, 0xFAAC, 0x4880, {0xA1, 0x8B, 0x52, 0xBE, 0x0B, 0x48, 0xE8, 0x0B}};

struct IDiscEngineJob : public IUnknown {
  STDMETHOD(AutomationSlot3)() = 0;
  STDMETHOD(AutomationSlot4)() = 0;
  STDMETHOD(AutomationSlot5)() = 0;
  STDMETHOD(AutomationSlot6)() = 0;
  STDMETHOD(GetProgress)(float* total, float* current, BSTR* status, VARIANT_BOOL* done) = 0;
  STDMETHOD(GetResult)(VARIANT_BOOL* failed, BSTR* message) = 0;
  STDMETHOD(Abort)() = 0;
};

struct IAudioCdEngine : public IDiscEngineJob {
  STDMETHOD(ReservedSlot10)() = 0;
  STDMETHOD(ReservedSlot11)() = 0;
  STDMETHOD(AddTrack)(BSTR wave_path) = 0;
  STDMETHOD(Burn)(LONG reserved) = 0;
  STDMETHOD(GetBurnerCount)(SHORT* count) = 0;
  STDMETHOD(GetBurnerName)(SHORT index, BSTR* name) = 0;
};

}  // namespace sandrel

namespace sandrel {

// {7757FCDD-5CE0-4691-93D7-CFA746609F60}
inline constexpr GUID CLSID_DvdEngine = {
    0x7757FCDD, 0x5CE0, 0x4691, {0x93, 0xD7, 0xCF, 0xA7, 0x46, 0x60, 0x9F, 0x60}};
// {A2E2416B-6910-49D4-B932-0C3FB7517A7E}
inline constexpr GUID IID_IDvdEngine = {
    0xA2E2416B, 0x6910, 0x49D4, {0xB9, 0x32, 0x0C, 0x3F, 0xB7, 0x51, 0x7A, 0x7E}};

struct IDvdEngine : public IDiscEngineJob {
  STDMETHOD(EraseDisc)(BSTR drive) = 0;
  STDMETHOD(IsDiscUsed)(BSTR drive, VARIANT_BOOL* used) = 0;
  STDMETHOD(SetVideoSystem)(LONG system) = 0;
  STDMETHOD(SetVolumeName)(BSTR name) = 0;
  STDMETHOD(AddTitle)(BSTR path) = 0;
  STDMETHOD(Burn)(BSTR work_folder, BSTR target, VARIANT_BOOL iso_image) = 0;
  STDMETHOD(GetBurnerCount)(SHORT* count) = 0;
  STDMETHOD(GetBurnerName)(SHORT index, BSTR* name) = 0;
  STDMETHOD(ResetProject)() = 0;
  STDMETHOD(BurnImage)(BSTR image, BSTR drive) = 0;
  STDMETHOD(BurnFolder)(BSTR folder, BSTR drive) = 0;
};

}  // namespace sandrel
