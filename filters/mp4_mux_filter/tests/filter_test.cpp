// The filter object: pins and their media types, parameters and the engine settings they give,
// pin lifetime, registration and stored settings.
#include <gtest/gtest.h>

#include <dshow/comptr.h>
#include <suite_test/test_env.h>
#include <win32/module.h>
#include <win32/registry.h>

#include <cstring>
#include <dlfcn.h>

#include "mp4mux_filter.h"

using namespace veltrane::mp4muxer;

namespace {

// Holds one filter for the length of a scope. The constructor takes a single non-delegating
// reference and the destructor gives it back, so closing the scope is what ends the filter; the
// stored-settings test depends on this to start over with a new object.
struct Filter {
  CMP4MuxerFilter* f = nullptr;
  Filter() {
    HRESULT hr = S_OK;
    f = static_cast<CMP4MuxerFilter*>(CMP4MuxerFilter::CreateInstance(nullptr, &hr));
    EXPECT_EQ(hr, S_OK);
    f->NonDelegatingAddRef();
  }
  ~Filter() { f->NonDelegatingRelease(); }
  IModuleConfig* config() { return static_cast<IModuleConfig*>(f); }
  // Passes the value as VT_I4 and returns the result of SetValue unchanged, so callers can check
  // refusals as well. The tests call CommitChanges before they look for the new value in
  // EngineSettings().
  HRESULT Set(const GUID& id, int value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return config()->SetValue(&id, &v);
  }
  // Converts to VT_I8 so that a parameter can be compared as a plain number, whichever variant
  // type GetValue hands out.
  long long Get(const GUID& id) {
    VARIANT v, n;
    VariantInit(&v);
    VariantInit(&n);
    EXPECT_EQ(config()->GetValue(&id, &v), S_OK);
    EXPECT_TRUE(SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I8)));
    VariantClear(&v);
    return n.llVal;
  }
  // Inputs come first in the pin list and the output is last, so n must stay below GetPinCount() -
  // 1. The cast is unchecked: a larger index would treat the output pin, or null, as an input pin.
  CMP4BaseInputPin* Input(int n) { return static_cast<CMP4BaseInputPin*>(f->GetPin(n)); }
};

// A null pin gives a text that matches no real name, so a missing pin shows up as a failed
// comparison instead of a crash.
std::u16string Name(CBasePin* p) { return p ? std::u16string(p->Name()) : u"(null)"; }

TEST(Mp4MuxFilterTest, NewFilterPins) {
  Filter x;
  EXPECT_EQ(x.f->GetPinCount(), 2);
  EXPECT_EQ(Name(x.f->GetPin(0)), u"Input 0");
  EXPECT_EQ(Name(x.f->GetPin(1)), u"Output");
  EXPECT_EQ(x.f->GetPin(2), nullptr);
  FILTER_INFO info{};
  ASSERT_EQ(x.f->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"Veltrane MP4 Multiplexer");
  CAUUID pages{};
  ASSERT_EQ(x.f->GetPages(&pages), S_OK);
  ASSERT_EQ(pages.cElems, 2u);
  EXPECT_EQ(pages.pElems[0], CLSID_MP4MuxerAboutPage);
  EXPECT_EQ(pages.pElems[1], CLSID_MP4MuxerPropPage);
  // The page array comes from the COM task allocator and belongs to the caller.
  CoTaskMemFree(pages.pElems);
  void* seeking = nullptr;
  EXPECT_FALSE(SUCCEEDED(x.f->NonDelegatingQueryInterface(IID_IMediaSeeking, &seeking)));
  EXPECT_EQ(x.f->Run(0), E_FAIL);  // output not connected
}

// ---- Parameters ----

TEST(Mp4MuxFilterTest, ParametersGiveEngineSettings) {
  Filter x;
  // A new filter loads stored settings, as StoredSettings shows, so the defaults are only certain
  // after a reset. No commit follows: the reset itself must reach the engine settings.
  ASSERT_EQ(x.config()->ResetToDefaults(), S_OK);
  // Kept as a reference for the whole test, so each later commit has to update this same object
  // rather than replace it.
  const Mp4MuxSettings& s = x.f->EngineSettings();
  EXPECT_EQ(s.output_format, 0u);
  EXPECT_EQ(s.compatibility, 0u);
  EXPECT_EQ(s.sequence_length, 10u);
  EXPECT_EQ(s.atom_order, 0u);
  struct Case {
    int format, compat;
    uint32_t want_format, want_compat;
  };
  // The engine numbers both settings differently from the parameters: formats 1 and 2 change
  // places, and compatibility 1, 2, 3, 4, 5 becomes 3, 1, 2, 4, 6. The first row shows that format
  // 2 suppresses compatibility: the parameter is 2, which gives 1 under format 0, yet the engine
  // gets 0.
  for (const Case& c : std::vector<Case>{{2, 2, 1, 0},
                                         {0, 5, 0, 6},
                                         {0, 1, 0, 3},
                                         {0, 2, 0, 1},
                                         {0, 3, 0, 2},
                                         {0, 4, 0, 4},
                                         {1, 0, 2, 0}}) {
    SCOPED_TRACE(std::to_string(c.format) + "/" + std::to_string(c.compat));
    ASSERT_EQ(x.Set(MP4MUX_OutputFileFormat, c.format), S_OK);
    ASSERT_EQ(x.Set(MP4MUX_Compatibility, c.compat), S_OK);
    ASSERT_EQ(x.config()->CommitChanges(nullptr), S_OK);
    EXPECT_EQ(s.output_format, c.want_format);
    EXPECT_EQ(s.compatibility, c.want_compat);
  }
  // The switches act through "Compatibility".
  ASSERT_EQ(x.Set(MP4MUX_OutputFileFormat, 2), S_OK);
  // Turning this switch on selects compatibility 3 and also pulls the output format from 2 back to
  // 0. The engine then sees compatibility 2, the same as the {0, 3} row above.
  ASSERT_EQ(x.Set(MP4MUX_IPod, 1), S_OK);
  ASSERT_EQ(x.config()->CommitChanges(nullptr), S_OK);
  EXPECT_EQ(x.f->Params().outputFormat, 0);
  EXPECT_EQ(x.f->Params().compatibility, 3);
  EXPECT_EQ(s.compatibility, 2u);
  // Turning off a switch that is not the selected one must leave compatibility 3 alone, both
  // through SetValue and through the direct call. Only clearing the selected switch brings it back
  // to 0.
  ASSERT_EQ(x.Set(MP4MUX_Flash, 0), S_OK);
  x.f->SetCompatibilitySwitch(MP4MUX_Flash, false);
  EXPECT_EQ(x.f->Params().compatibility, 3);
  ASSERT_EQ(x.Set(MP4MUX_IPod, 0), S_OK);
  ASSERT_EQ(x.config()->CommitChanges(nullptr), S_OK);
  EXPECT_EQ(x.f->Params().compatibility, 0);
  // Flags, sequence length, atom order.
  ASSERT_EQ(x.Set(MP4MUX_AtomOrder, 1), S_OK);
  ASSERT_EQ(x.Set(MP4MUX_KeepAUD, 1), S_OK);
  ASSERT_EQ(x.Set(MP4MUX_SequenceLength, 32), S_OK);
  ASSERT_EQ(x.Set(MP4MUX_TimesFromSamples, 1), S_OK);
  ASSERT_EQ(x.config()->CommitChanges(nullptr), S_OK);
  EXPECT_EQ(s.atom_order, 1u);
  EXPECT_EQ(s.keep_aud, 1u);
  EXPECT_EQ(s.sequence_length, 32u);
  // One parameter feeds two engine fields, which have to change together.
  EXPECT_EQ(s.times_from_samples, 1u);
  EXPECT_EQ(s.times_from_samples2, 1u);
  // Refusals come from SetValue itself, before any commit. The limits are tight: 32 and 1 were
  // accepted above, 33 and 2 are not, and the current time cannot be written at all.
  EXPECT_EQ(x.Set(MP4MUX_SequenceLength, 33), E_INVALIDARG);
  EXPECT_EQ(x.Set(MP4MUX_AtomOrder, 2), E_INVALIDARG);
  EXPECT_EQ(x.Set(MP4MUX_CurrentTime, 5), E_ACCESSDENIED);
  // Unknown parameter ids are refused.
  const GUID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Each call reports an unknown id with its own code. HasParam answers S_FALSE, which SUCCEEDED()
  // takes as success, so callers have to compare with S_OK.
  EXPECT_EQ(x.Set(unknown, 1), E_UNEXPECTED);
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(x.config()->GetValue(&unknown, &v), E_INVALIDARG);
  EXPECT_EQ(x.config()->HasParam(&unknown), S_FALSE);
  LONG count = 0;
  // With a null array only the count is filled in. The expected number has to follow when a
  // parameter is added or removed.
  EXPECT_EQ(x.config()->EnumParamIDs(&count, nullptr), S_FALSE);
  EXPECT_EQ(count, 18);
  // The output file name reaches the engine as narrow text; an empty name keeps it.
  VARIANT name;
  VariantInit(&name);
  name.vt = VT_BSTR;
  name.bstrVal = SysAllocString(u"C:\\out.mp4");
  ASSERT_EQ(x.config()->SetValue(&MP4MUX_OutputFileName, &name), S_OK);
  ASSERT_EQ(x.config()->CommitChanges(nullptr), S_OK);
  ASSERT_NE(s.output_file_name, nullptr);
  EXPECT_STREQ(s.output_file_name, "C:\\out.mp4");
  VariantClear(&name);
  // VariantClear freed the string and reset the type to VT_EMPTY, so the type must be set again
  // before the next string goes in.
  name.vt = VT_BSTR;
  name.bstrVal = SysAllocString(u"");
  ASSERT_EQ(x.config()->SetValue(&MP4MUX_OutputFileName, &name), S_OK);
  ASSERT_EQ(x.config()->CommitChanges(nullptr), S_OK);
  EXPECT_STREQ(s.output_file_name, "C:\\out.mp4");
  VariantClear(&name);
}

// ---- Input media types ----

CMediaType Audio(WORD tag, DWORD rate, WORD channels, const std::vector<BYTE>& extra = {}) {
  CMediaType mt(&MEDIATYPE_Audio);
  // The subtype is built from the format tag, so the tag appears both in the subtype and in the
  // format block.
  GUID sub = FourCCGuid(static_cast<DWORD>(tag));
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  // The extra bytes follow the WAVEFORMATEX directly and cbSize gives their number, so a reader of
  // the block can find the codec configuration.
  std::vector<BYTE> block(sizeof(WAVEFORMATEX) + extra.size());
  WAVEFORMATEX w{};
  w.wFormatTag = tag;
  w.nChannels = channels;
  w.nSamplesPerSec = rate;
  w.nAvgBytesPerSec = 16000;
  w.cbSize = static_cast<WORD>(extra.size());
  std::memcpy(block.data(), &w, sizeof(w));
  if (!extra.empty()) std::memcpy(block.data() + sizeof(w), extra.data(), extra.size());
  mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
  return mt;
}

TEST(Mp4MuxFilterTest, AudioTypes) {
  struct Case {
    WORD tag;
    DWORD rate;
    WORD channels;
    std::vector<BYTE> extra, config;
    uint8_t index;
  };
  // Without extra bytes the 0x0180 and 0xA106 tags get a two-byte configuration built from rate
  // and channels. Extra bytes, as in the 0x00FF row, are taken over unchanged. The 0x0055 row has
  // no configuration and a different codec index.
  for (const Case& c : std::vector<Case>{{0x0180, 48000, 2, {}, {0x11, 0x90}, 7},
                                         {0x0180, 7350, 2, {}, {0x10, 0x10}, 7},
                                         {0xA106, 44100, 1, {}, {0x12, 0x08}, 7},
                                         {0x00FF, 48000, 2, {0x11, 0x90, 0x56}, {0x11, 0x90, 0x56}, 7},
                                         {0x0055, 44100, 2, {}, {}, 9}}) {
    // Each row needs a new filter, because an accepted type leaves its mark on the pin and on the
    // pin list.
    Filter x;
    CMP4BaseInputPin* pin = x.Input(0);
    CMediaType mt = Audio(c.tag, c.rate, c.channels, c.extra);
    // CheckMediaType is more than a query here: on success it stores the kind, configuration and
    // description in the pin and adds a spare input, all without a connection.
    ASSERT_EQ(pin->CheckMediaType(&mt), S_OK);
    EXPECT_EQ(pin->Kind(), kKindAudio);
    EXPECT_EQ(pin->Configuration(), c.config);
    Mp4StreamInfo info = pin->Description();
    EXPECT_EQ(uint32_t(info.codec_index), c.index);
    EXPECT_EQ(uint32_t(info.channels), c.channels);
    // Bits per second from nAvgBytesPerSec: 16000 * 8 = 128000.
    EXPECT_EQ(uint32_t(info.bit_rate), 128000u);
    EXPECT_EQ(x.f->GetPinCount(), 3);  // the next input was added
    EXPECT_EQ(Name(x.f->GetPin(1)), u"Input 1");
  }
  Filter x;
  CMediaType pcm = Audio(1, 48000, 2);
  EXPECT_EQ(x.Input(0)->CheckMediaType(&pcm), VFW_E_TYPE_NOT_ACCEPTED);
  CMediaType script(&MEDIATYPE_ScriptCommandType);
  script.SetSubtype(&GUID_NULL);
  EXPECT_EQ(x.Input(0)->CheckMediaType(&script), VFW_E_TYPE_NOT_ACCEPTED);
  // Refused types have no side effect: still one input and the output.
  EXPECT_EQ(x.f->GetPinCount(), 2);
}

TEST(Mp4MuxFilterTest, VideoTypes) {
  // MPEG2VIDEOINFO with the AVC encoder's subtype, with and without a sequence header.
  for (bool with_header : {true, false}) {
    Filter x;
    std::vector<BYTE> seq = {0, 4, 0x67, 1, 2, 3};
    // The block is zeroed and has room for the sequence header in both rounds. Without the header
    // cbSequenceHeader stays 0, and that alone tells the pin that none is there.
    std::vector<BYTE> block(SIZE_MPEG2VIDEOINFO_WITH(static_cast<ULONG>(seq.size())), 0);
    auto* m = reinterpret_cast<MPEG2VIDEOINFO*>(block.data());
    m->hdr.AvgTimePerFrame = 400000;
    m->hdr.dwBitRate = 900000;
    m->hdr.bmiHeader.biWidth = 720;
    m->hdr.bmiHeader.biHeight = 576;
    m->hdr.dwPictAspectRatioX = 16;
    m->hdr.dwPictAspectRatioY = 9;
    if (with_header) {
      m->cbSequenceHeader = static_cast<DWORD>(seq.size());
      std::memcpy(m->dwSequenceHeader, seq.data(), seq.size());
    }
    CMediaType mt(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_VeltraneAvc);
    mt.SetFormatType(&FORMAT_MPEG2Video);
    mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
    CMP4BaseInputPin* pin = x.Input(0);
    ASSERT_EQ(pin->CheckMediaType(&mt), S_OK);
    Mp4StreamInfo info = pin->Description();
    EXPECT_EQ(uint32_t(info.codec_index), 2);
    EXPECT_EQ(uint32_t(info.bit_rate), 900000u);
    // The frame time is multiplied by 10000: 400000 * 10000 = 4000000000, which still fits in 32
    // unsigned bits. A frame time above 429496 would not.
    EXPECT_EQ(uint32_t(info.duration), 4000000000u);
    // Size and aspect ratio are reported only along with a sequence header, although the block
    // carries 720 and 16 in both rounds. Codec index, bit rate and duration do not depend on it.
    EXPECT_EQ(uint32_t(info.width), with_header ? 720u : 0u);
    EXPECT_EQ(uint32_t(info.aspect_x), with_header ? 16u : 0u);
    EXPECT_EQ(pin->Configuration(), with_header ? seq : std::vector<BYTE>());
  }
  // VIDEOINFOHEADER and VIDEOINFOHEADER2 scale the frame time differently.
  for (bool v2 : {false, true}) {
    Filter x;
    std::vector<BYTE> block(v2 ? sizeof(VIDEOINFOHEADER2) : sizeof(VIDEOINFOHEADER), 0);
    if (v2)
      reinterpret_cast<VIDEOINFOHEADER2*>(block.data())->AvgTimePerFrame = 400000;
    else
      reinterpret_cast<VIDEOINFOHEADER*>(block.data())->AvgTimePerFrame = 400000;
    CMediaType mt(&MEDIATYPE_Video);
    GUID sub = MEDIASUBTYPE_MP4V;
    mt.SetSubtype(&sub);
    mt.SetFormatType(v2 ? &FORMAT_VideoInfo2 : &FORMAT_VideoInfo);
    mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
    ASSERT_EQ(x.Input(0)->CheckMediaType(&mt), S_OK);
    // VIDEOINFOHEADER passes the frame time through as 400000, while VIDEOINFOHEADER2 multiplies
    // it by 10000 as MPEG2VIDEOINFO does.
    EXPECT_EQ(uint32_t(x.Input(0)->Description().duration), v2 ? 4000000000u : 400000u);
    EXPECT_EQ(uint32_t(x.Input(0)->Description().codec_index), 0);
  }
}

TEST(Mp4MuxFilterTest, IsmaAllowsOneStreamOfEachKind) {
  Filter x;
  // The limit is in force only once committed, so this comes before the first type is offered.
  ASSERT_EQ(x.Set(MP4MUX_Compatibility, 1), S_OK);
  ASSERT_EQ(x.config()->CommitChanges(nullptr), S_OK);
  std::vector<BYTE> block(sizeof(VIDEOINFOHEADER), 0);
  CMediaType mt(&MEDIATYPE_Video);
  GUID sub = MEDIASUBTYPE_H263;
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetFormat(block.data(), static_cast<ULONG>(block.size()));
  ASSERT_EQ(x.Input(0)->CheckMediaType(&mt), S_OK);
  EXPECT_EQ(x.Input(0)->CheckMediaType(&mt), S_OK);  // the pin that carries video may check again
  ASSERT_EQ(x.f->GetPinCount(), 3);
  EXPECT_EQ(x.Input(1)->CheckMediaType(&mt), VFW_E_TYPE_NOT_ACCEPTED);
  CMediaType aac = Audio(0x0180, 48000, 2);
  EXPECT_EQ(x.Input(1)->CheckMediaType(&aac), S_OK);
  // Two inputs with a type, one new spare and the output. The refused video type before it added
  // nothing.
  EXPECT_EQ(x.f->GetPinCount(), 4);
  // Pausing needs exactly two connected inputs under ISMA.
  EXPECT_EQ(x.f->Pause(), E_FAIL);
}

// A spare pin leaves the list when released while another free pin exists, but lives on while
// someone still holds it.
TEST(Mp4MuxFilterTest, SparePinsLiveWhileReferenced) {
  Filter x;
  CMediaType aac = Audio(0x0180, 48000, 2);
  ASSERT_EQ(x.Input(0)->CheckMediaType(&aac), S_OK);  // adds "Input 1"
  ASSERT_EQ(x.f->GetPinCount(), 3);
  CMP4BaseInputPin* first = x.Input(0);
  first->AddRef();  // a holder, as a graph's enumeration would be
  first->AddRef();
  first->Release();  // count back to 2: nothing happens
  EXPECT_EQ(x.f->GetPinCount(), 3);
  // S_FALSE only says that there was no connection. The kind is cleared all the same, which makes
  // this pin free again and so lets the other spare go.
  ASSERT_EQ(first->Disconnect(), S_FALSE);  // not connected; clears the kind
  // Two free pins: releasing a spare pin's last outside reference removes it from the list...
  CMP4BaseInputPin* second = x.Input(1);
  second->AddRef();
  IPin* held = second;
  held->AddRef();
  second->Release();
  EXPECT_EQ(x.f->GetPinCount(), 3);
  // The count goes 1, 2, 3, 2 and now 1, the filter's own reference. Leaving the list gives that
  // one up too, so neither pointer may be used after this line.
  held->Release();  // back to the filter's reference only: leaves the list
  EXPECT_EQ(x.f->GetPinCount(), 2);
  // ...and the only free pin stays.
  first->Release();
  EXPECT_EQ(x.f->GetPinCount(), 2);
  // A held pin outlives the list: still answers after removal.
  ASSERT_EQ(x.Input(0)->CheckMediaType(&aac), S_OK);
  CMP4BaseInputPin* spare = x.Input(1);
  IPin* keep = spare;
  keep->AddRef();
  keep->AddRef();
  // Removal gives up only the filter's reference. The two taken through keep remain, so the pin
  // must still answer and goes away with the second Release.
  x.f->RemoveInputPin(spare);
  EXPECT_EQ(x.f->GetPinCount(), 2);
  PIN_DIRECTION dir;
  EXPECT_EQ(keep->QueryDirection(&dir), S_OK);
  EXPECT_EQ(dir, PINDIR_INPUT);
  keep->Release();
  keep->Release();  // deleted here (the sanitizer checks the rest)
  // Pin names keep counting.
  x.Input(0)->Disconnect();
  ASSERT_EQ(x.Input(0)->CheckMediaType(&aac), S_OK);
  // Inputs 1 and 2 are gone, yet their numbers are not used again.
  EXPECT_EQ(Name(x.f->GetPin(1)), u"Input 3");
}

// ---- Byte stream ----

TEST(Mp4MuxFilterTest, BitWriterAndReader) {
  streams::CMP4BaseStream s;
  ASSERT_EQ(s.Create(2), S_OK);
  // Bits go in from the top: 00010 0011 0010 is 13 bits, and AlignWrite adds three zeros, giving
  // 00010001 10010000, or 0x11 0x90. These are the bytes AudioTypes expects for 48000 Hz and two
  // channels.
  s.WriteBits(5, 2);
  s.WriteBits(4, 3);
  s.WriteBits(4, 2);
  s.AlignWrite();
  EXPECT_EQ(s.GetWrittenBytes(), 2u);
  EXPECT_EQ(s.GetBuffer()[0], 0x11);
  EXPECT_EQ(s.GetBuffer()[1], 0x90);
  streams::CMP4BaseStream r;
  BYTE data[3] = {0xAB, 0x12, 0x34};
  ASSERT_EQ(r.OpenMemory(data, 3), S_OK);
  DWORD v = 0;
  ASSERT_EQ(r.ReadBits(8, &v), S_OK);
  EXPECT_EQ(v, 0xABu);
  ASSERT_EQ(r.ReadBits(4, &v), S_OK);
  EXPECT_EQ(v, 1u);
  // This read starts in the middle of a byte: the low half of 0x12 and the high half of 0x34 join
  // to 0x23.
  ASSERT_EQ(r.ReadBits(8, &v), S_OK);
  EXPECT_EQ(v, 0x23u);
  EXPECT_EQ(r.OpenMemory(nullptr, 3), E_FAIL);
}

// ---- Output stream wrapper ----

// Patches go where they belong and leave the size and the write position at the end.
TEST(Mp4MuxFilterTest, StreamWrapperPatching) {
  IStream* raw = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &raw), S_OK);
  raw->AddRef();  // the wrapper takes this reference
  streams::CMP4IStream* s = new streams::CMP4IStream(raw);
  EXPECT_EQ(s->GetSize(), 0u);
  std::vector<BYTE> data(1000, 7);
  ULONG written = 0;
  ASSERT_EQ(s->Write(data.data(), 1000, &written), S_OK);
  EXPECT_EQ(written, 1000u);
  EXPECT_EQ(s->GetSize(), 1000u);
  // In patch mode a write over existing data leaves the size alone, so GetSize() still gives 1000
  // afterwards. The order matters: mode on, seek, write, mode off, then seek to GetSize() so that
  // further data is appended rather than written at 104.
  s->SetPatchMode(true);
  ASSERT_EQ(s->Seek(100), S_OK);
  BYTE patch[4] = {1, 2, 3, 4};
  ASSERT_EQ(s->Write(patch, 4, nullptr), S_OK);
  s->SetPatchMode(false);
  ASSERT_EQ(s->Seek(s->GetSize()), S_OK);
  EXPECT_EQ(s->GetSize(), 1000u);
  LARGE_INTEGER zero{};
  ULARGE_INTEGER pos{};
  // A seek of 0 from the current position moves nothing and only reports where the stream stands.
  raw->Seek(zero, STREAM_SEEK_CUR, &pos);
  EXPECT_EQ(pos.QuadPart, 1000u);
  raw->Seek(zero, STREAM_SEEK_SET, nullptr);
  std::vector<BYTE> back(1000);
  ULONG got = 0;
  raw->Read(back.data(), 1000, &got);
  EXPECT_EQ(got, 1000u);
  // The bytes on both sides of the patch, 99 and 104, show that exactly four were replaced.
  EXPECT_EQ(back[99], 7);
  EXPECT_EQ(back[100], 1);
  EXPECT_EQ(back[103], 4);
  EXPECT_EQ(back[104], 7);
  // The wrapper gives back the reference it took over; the Release after it drops the one from
  // CreateStreamOnHGlobal.
  delete s;
  raw->Release();
}

TEST(Mp4MuxFilterTest, OutputPinTypes) {
  Filter x;
  CBasePin* out = x.f->GetPin(1);
  CMediaType mt;
  EXPECT_EQ(out->GetMediaType(0, &mt), S_OK);
  EXPECT_EQ(mt.majortype, MEDIATYPE_Stream);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_QTMovie);
  EXPECT_EQ(out->CheckMediaType(&mt), S_OK);
  // Only index 0 exists, and the end of the list is reported as E_FAIL. Refused types give E_FAIL
  // here too, unlike the input pins with VFW_E_TYPE_NOT_ACCEPTED.
  EXPECT_EQ(out->GetMediaType(1, &mt), E_FAIL);
  CMediaType other(&MEDIATYPE_Video);
  EXPECT_EQ(out->CheckMediaType(&other), E_FAIL);
}

// ---- Registration and stored settings ----

using RegisterFn = HRESULT (*)();

// Any failure to open counts as absent, not just a missing key. The handle is closed at once, so
// the check does not hold on to the key.
bool KeyExists(HKEY root, const std::u16string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

TEST(Mp4MuxFilterTest, RegistrationAddsFilterKey) {
  // Registration goes through the built module and its exported entry points, found by name.
  // RTLD_NOW resolves function symbols while loading, so a missing one fails here with a message
  // from dlerror().
  void* h = dlopen(SUITE_MODULE_DIR "/mp4_mux_filter.so", RTLD_NOW);
  ASSERT_NE(h, nullptr) << dlerror();
  auto reg = reinterpret_cast<RegisterFn>(dlsym(h, "DllRegisterServer"));
  auto unreg = reinterpret_cast<RegisterFn>(dlsym(h, "DllUnregisterServer"));
  ASSERT_TRUE(reg && unreg);
  const std::u16string key = u"Filter\\{B4633EA7-2795-4120-8DB1-55A3B1510B61}";
  ASSERT_EQ(reg(), S_OK);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, key));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{B4633EA7-2795-4120-8DB1-55A3B1510B61}"));
  ASSERT_EQ(unreg(), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key));
}

// Settings saved under "Default" (no key for this host) are read back from there; once the host's
// own key exists, it is used for both.
TEST(Mp4MuxFilterTest, StoredSettings) {
  const std::u16string base = u"Software\\Veltrane\\Veltrane MP4 Multiplexer";
  {
    Filter x;
    ASSERT_EQ(x.Set(MP4MUX_AtomOrder, 1), S_OK);
    ASSERT_EQ(x.Set(MP4MUX_OutputFileFormat, 2), S_OK);
    ASSERT_EQ(x.config()->CommitChanges(nullptr), S_OK);
  }
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, base + u"\\Default"));
  {
    Filter x;
    // The first filter is gone, so these values can only come from the registry. They also reach
    // the engine settings without a commit, translated as usual: format 2 becomes 1.
    EXPECT_EQ(x.Get(MP4MUX_AtomOrder), 1);
    EXPECT_EQ(x.Get(MP4MUX_OutputFileFormat), 2);
    EXPECT_EQ(x.f->EngineSettings().atom_order, 1u);
    EXPECT_EQ(x.f->EngineSettings().output_format, 1u);
  }
  // The host's own key, named after the program's file name.
  WCHAR path[4096] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  std::u16string p(path, path + n);
  // Takes what follows the last separator of either kind. With no separator, npos + 1 wraps to 0
  // and the whole text is used.
  std::u16string host = base + u"\\" + p.substr(p.find_last_of(u"\\/") + 1);
  HKEY k = nullptr;
  // The mere existence of this key switches the filter over; no value is written into it.
  // "Default" still holds atom order 1, yet the next filter reads 0, so the two keys are not
  // merged.
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, host.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(k);
  {
    Filter x;  // the host key is empty: defaults
    EXPECT_EQ(x.Get(MP4MUX_AtomOrder), 0);
    ASSERT_EQ(x.Set(MP4MUX_SequenceLength, 7), S_OK);
    ASSERT_EQ(x.config()->CommitChanges(nullptr), S_OK);
  }
  {
    Filter x;
    // 7 differs from the default of 10, so it must have been saved and read back.
    EXPECT_EQ(x.Get(MP4MUX_SequenceLength), 7);
    EXPECT_EQ(x.f->EngineSettings().sequence_length, 7u);
  }
}

}  // namespace
