// The disc engines: the audio-CD, DVD and Blu-ray engines and their interfaces as their callers see them. Slots 3 to 6
// are the automation slots of a dual interface, unused here; the job operations 7 to 9 have the
// same places in every engine, so a progress window can drive any of them through IDiscEngineJob.
#pragma once

#include <com/bstr.h>
#include <com/stream.h>
#include <com/unknown.h>
#include <com/variant.h>

// {445D5D44-64C0-448C-A3B5-2A58195CB569}
DEFINE_GUID(CLSID_AudioCdEngine, 0x445D5D44, 0x64C0, 0x448C, 0xA3, 0xB5, 0x2A, 0x58, 0x19, 0x5C, 0xB5, 0x69);
// {B0FD15D8-FAAC-4880-A18B-52BE0B48E80B}
DEFINE_GUID(IID_IAudioCdEngine, 0xB0FD15D8, 0xFAAC, 0x4880, 0xA1, 0x8B, 0x52, 0xBE, 0x0B, 0x48, 0xE8, 0x0B);

struct IDiscEngineJob : public IUnknown {
  STDMETHOD(AutomationSlot3)() = 0;
  STDMETHOD(AutomationSlot4)() = 0;
  STDMETHOD(AutomationSlot5)() = 0;
  STDMETHOD(AutomationSlot6)() = 0;
  // Fractions 0 to 1 of the whole job and of its current step; done once the job has ended (also
  // when none ran). The caller frees the status text.
  STDMETHOD(GetProgress)(float* total, float* current, BSTR* status, VARIANT_BOOL* done) = 0;
  STDMETHOD(GetResult)(VARIANT_BOOL* failed, BSTR* message) = 0;
  // Stops the running job and waits until it has ended.
  STDMETHOD(Abort)() = 0;
};

struct IAudioCdEngine : public IDiscEngineJob {
  STDMETHOD(ReservedSlot10)() = 0;
  STDMETHOD(ReservedSlot11)() = 0;
  STDMETHOD(AddTrack)(BSTR wave_path) = 0;
  // Writes the added tracks to the first burner; the job runs on after the call returns.
  STDMETHOD(Burn)(LONG reserved) = 0;
  STDMETHOD(GetBurnerCount)(SHORT* count) = 0;
  STDMETHOD(GetBurnerName)(SHORT index, BSTR* name) = 0;
};

// {7757FCDD-5CE0-4691-93D7-CFA746609F60}
DEFINE_GUID(CLSID_DvdEngine, 0x7757FCDD, 0x5CE0, 0x4691, 0x93, 0xD7, 0xCF, 0xA7, 0x46, 0x60, 0x9F, 0x60);
// {A2E2416B-6910-49D4-B932-0C3FB7517A7E}
DEFINE_GUID(IID_IDvdEngine, 0xA2E2416B, 0x6910, 0x49D4, 0xB9, 0x32, 0x0C, 0x3F, 0xB7, 0x51, 0x7A, 0x7E);

struct IDvdEngine : public IDiscEngineJob {
  // Starts erasing the disc in the drive; its end through GetProgress.
  STDMETHOD(EraseDisc)(BSTR drive) = 0;
  STDMETHOD(IsDiscUsed)(BSTR drive, VARIANT_BOOL* used) = 0;
  // 1 NTSC, 0 PAL.
  STDMETHOD(SetVideoSystem)(LONG system) = 0;
  STDMETHOD(SetVolumeName)(BSTR name) = 0;
  STDMETHOD(AddTitle)(BSTR path) = 0;
  // Authors the titles into the work folder's VIDEO_TS and AUDIO_TS, then writes them to the
  // drive, or to the image file when `iso_image` is true.
  STDMETHOD(Burn)(BSTR work_folder, BSTR target, VARIANT_BOOL iso_image) = 0;
  STDMETHOD(GetBurnerCount)(SHORT* count) = 0;
  STDMETHOD(GetBurnerName)(SHORT index, BSTR* name) = 0;
  // A new title list; the volume name, video system and titles are given again after it.
  STDMETHOD(ResetProject)() = 0;
  STDMETHOD(BurnImage)(BSTR image, BSTR drive) = 0;
  // Writes a folder's VIDEO_TS and AUDIO_TS as a video DVD without authoring.
  STDMETHOD(BurnFolder)(BSTR folder, BSTR drive) = 0;
};

// {C803D101-A9BA-4308-AE86-7FD735FCD25B}: the menu interface of the DVD and Blu-ray engines.
DEFINE_GUID(IID_IMenuDesign, 0xC803D101, 0xA9BA, 0x4308, 0xAE, 0x86, 0x7F, 0xD7, 0x35, 0xFC, 0xD2, 0x5B);

// Colours are COLORREFs, 0x00BBGGRR.
struct IMenuDesign : public IUnknown {
  // An empty path: the solid background colour.
  STDMETHOD(SetBackgroundPicture)(BSTR path) = 0;
  STDMETHOD(SetBackgroundColor)(DWORD color) = 0;
  STDMETHOD(SetHeaderFont)(BSTR face, VARIANT_BOOL bold, VARIANT_BOOL italic, LONG size, DWORD color) = 0;
  STDMETHOD(SetTitleFont)(BSTR face, VARIANT_BOOL bold, VARIANT_BOOL italic, LONG size, DWORD color) = 0;
  // Writes a PNG picture of the menu (with the current titles) into the stream.
  STDMETHOD(RenderPreview)(IStream* stream) = 0;
};

// {87B5B012-6630-4D07-B1A5-16844345DEED}
DEFINE_GUID(CLSID_BluRayEngine, 0x87B5B012, 0x6630, 0x4D07, 0xB1, 0xA5, 0x16, 0x84, 0x43, 0x45, 0xDE, 0xED);
// {CEF97DEB-40F8-42E8-A03A-0B4D94B1E5F6}
DEFINE_GUID(IID_IBluRayEngine, 0xCEF97DEB, 0x40F8, 0x42E8, 0xA0, 0x3A, 0x0B, 0x4D, 0x94, 0xB1, 0xE5, 0xF6);

// The operations of the DVD engine's numbers; slots 10 and 11 (erasing) are not offered.
struct IBluRayEngine : public IDiscEngineJob {
  STDMETHOD(ReservedSlot10)() = 0;
  STDMETHOD(ReservedSlot11)() = 0;
  // 1 NTSC, 0 PAL.
  STDMETHOD(SetVideoSystem)(LONG system) = 0;
  STDMETHOD(SetVolumeName)(BSTR name) = 0;
  // A title's ".mpv" video; its sound is the ".wav" of the same name beside it.
  STDMETHOD(AddTitle)(BSTR path) = 0;
  // Authors the titles into the work folder's BDMV and CERTIFICATE, then writes them to the drive,
  // or to the image file when `iso_image` is true.
  STDMETHOD(Burn)(BSTR work_folder, BSTR target, VARIANT_BOOL iso_image) = 0;
  STDMETHOD(GetBurnerCount)(SHORT* count) = 0;
  STDMETHOD(GetBurnerName)(SHORT index, BSTR* name) = 0;
  // A new title list; the volume name, video system and titles are given again after it.
  STDMETHOD(ResetProject)() = 0;
};
