// Persistence: the settings stream (byte layout, version check, damaged input) and both registry forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <ModulePersist.h>
#include <com/refcount.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "test_filter.h"
#include "test_helpers.h"

using namespace ModuleConfig;
using namespace moduleconfig_test;

namespace {

using Bytes = std::vector<BYTE>;

// Turns a text file of hexadecimal words into bytes; '#' starts a comment that runs to the end of
// the line. "0A 1f # x" gives 10 and 31. A missing file is recorded as a failure and gives an
// empty result, so callers that index into it depend on the file being there.
Bytes read_hex_fixture(const std::string& name) {
  std::ifstream in(std::string(MODULECONFIG_FIXTURES) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  Bytes out;
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string w;
    while (words >> w) out.push_back(static_cast<BYTE>(std::stoul(w, nullptr, 16)));
  }
  return out;
}

// Gives the caller a memory stream holding the bytes, positioned at the start, with one reference
// to release. TRUE ties the memory to the stream, so the last Release frees both. An empty vector
// gives an empty stream, which save uses as its target.
IStream* stream_of(const Bytes& bytes) {
  IStream* s = nullptr;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  ULONG written = 0;
  if (!bytes.empty()) s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  LARGE_INTEGER zero{};
  // Write moved the position to the end; a Load from there would see an empty stream.
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  return s;
}

// Copies the whole stream whatever its current position, taking the length from Stat. It leaves
// the position at the end, so a caller that wants to read from the stream afterwards has to seek
// back first.
Bytes bytes_of(IStream* s) {
  STATSTG st{};
  s->Stat(&st, STATFLAG_NONAME);
  Bytes out(static_cast<size_t>(st.cbSize.QuadPart));
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  ULONG got = 0;
  if (!out.empty()) s->Read(out.data(), static_cast<ULONG>(out.size()), &got);
  return out;
}

// Saves into a fresh stream, so the result holds this one save and nothing else. A failed Save is
// recorded but does not stop the test.
Bytes save(IPersistStream* p) {
  IStream* s = stream_of({});
  EXPECT_EQ(p->Save(s, TRUE), S_OK);
  Bytes b = bytes_of(s);
  s->Release();
  return b;
}

// Hands back the result of Load unchecked, because many tests expect a refusal.
HRESULT load(IPersistStream* p, const Bytes& bytes) {
  IStream* s = stream_of(bytes);
  const HRESULT hr = p->Load(s);
  s->Release();
  return hr;
}

// ---- The small filter behind the hand-written stream ----

DEFINE_GUID(ID_A, 0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB);
// All sixteen bytes differ, so bytes swapped within a field of the saved identifier would show up
// in the comparison with the fixture.
DEFINE_GUID(ID_B, 0xA1A2A3A4, 0xB1B2, 0xC1C2, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8);
DEFINE_GUID(ID_C, 0x0C0C0C0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3);
DEFINE_GUID(ID_D, 0x0D0D0D0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4);
DEFINE_GUID(ID_E, 0x0E0E0E0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5);
DEFINE_GUID(ID_F, 0x0F0F0F0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6);
DEFINE_GUID(ID_G, 0x10101010, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7);
DEFINE_GUID(ID_H, 0x12121212, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8);

// The parameters write through pointers into this record, one field each. The types run from one
// to eight bytes wide and include a text, so the fixture covers a different encoding for nearly
// every entry.
struct SmallParams {
  ULONG a;
  BSTR b;
  LONG c;
  DOUBLE d;
  bool e;
  SHORT f;
  ULONGLONG g;
  BYTE h;
};

// A configuration with fixed defaults, whose saved form can be written out by hand. Changing a
// default, a type, the order of the AddParam calls or a visibility flag changes the stream and
// needs a matching change in settings_stream.hex.
class CSmallConfig : public CModuleConfigImpl<SmallParams> {
 public:
  // The base is constructed before m_Params, so at that point it can only keep the address. The
  // record is then zeroed, and the parameters are added last, when their target fields exist. ID_A
  // serves both as the identifier given to the base and as that of the first parameter.
  CSmallConfig() : CModuleConfigImpl(&ID_A, 1, &m_Params), m_Params() {
    AddParam(new CParamImpl<unsigned long>(this, &ID_A, false, 7, &m_Params.a, u"Count", TRUE));
    AddParam(new CParamStr(this, &ID_B, false, &m_Params.b, u"abc", u"Label", FALSE));
    // The only parameter built with true as its third argument. It has no share in the size the
    // fixture test expects, which counts six scalars and one text out of eight parameters.
    AddParam(new CParamImpl<long>(this, &ID_C, true, 3, &m_Params.c, u"[State] Level", TRUE));
    AddParam(new CParamImpl<double>(this, &ID_D, false, 2.5, &m_Params.d, u"Gain", TRUE));
    AddParam(new CParamImpl<bool>(this, &ID_E, false, true, &m_Params.e, u"Flag", TRUE));
    AddParam(new CParamImpl<short>(this, &ID_F, false, -1, &m_Params.f, u"Shift", TRUE));
    // Eight different bytes, so a swapped or shortened 64-bit value cannot pass for the right one.
    AddParam(new CParamImpl<unsigned long long>(this, &ID_G, false, 0x0102030405060708ull, &m_Params.g,
                                                u"Big", TRUE));
    AddParam(new CParamImpl<unsigned char>(this, &ID_H, false, 0xAB, &m_Params.h, u"Byte", TRUE));
  }
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The tests keep this object on the stack, so the count is constant and Release must not delete.
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // The load asks here whether the version is acceptable; 1 is also the version passed to the base
  // constructor.
  HRESULT CheckSettingsVersion() override { return m_nSettingsVersion == 1 ? S_OK : E_FAIL; }
  // Pending values are enough for these tests.
  HRESULT ApplyParams(LONG, const GUID*, VARIANT*) override { return S_OK; }

  SmallParams m_Params;
};

// Holds one reference to a filter for the length of a scope. A callback registered on the filter
// has to be removed before the scope ends: the recorder is declared after the holder and is
// therefore destroyed first.
struct FilterHolder {
  CTestFilter* f;
  explicit FilterHolder(const CLSID& clsid = CLSID_TestFilter, LONG version = 2)
      : f(new CTestFilter(&clsid, version)) {
    f->NonDelegatingAddRef();
  }
  ~FilterHolder() { f->NonDelegatingRelease(); }
  CTestFilter* operator->() { return f; }
};

// Gives nine parameters values that differ from their defaults and commits them, so that a later
// load has something to prove. expect_staged_values checks eight of them; the ninth, the session,
// is transient and checked separately. ASSERT_EQ leaves only this function, so after a failed
// commit the calling test still goes on.
void stage_and_commit(CTestFilter* f) {
  VARIANT v = make_i4(12300);
  f->SetValue(&PARAM_BitRate, &v);
  v = make_i4(2);
  f->SetValue(&PARAM_Mode, &v);
  v = make_r8(0.25);
  f->SetValue(&PARAM_Quality, &v);
  v = make_bstr(u"clip \u00e9t\u00e9.mp4");
  f->SetValue(&PARAM_FileName, &v);
  // Frees the text and resets the type before v is used again. The text is compared after this
  // point, so the filter must hold its own copy by now.
  VariantClear(&v);
  v.vt = VT_UI8;
  v.ullVal = 0xFFFFFFFFFFFFFFFFull;
  f->SetValue(&PARAM_MaxSize, &v);
  v = make_i4(-1);
  f->SetValue(&PARAM_Offset, &v);
  v.vt = VT_BOOL;
  v.boolVal = 0;
  f->SetValue(&PARAM_Enabled, &v);
  v.vt = VT_UI4;
  v.ulVal = 0xDEADBEEF;
  f->SetValue(&PARAM_Flags, &v);
  v = make_i4(77);
  f->SetValue(&PARAM_Session, &v);
  ASSERT_EQ(f->CommitChanges(nullptr), S_OK);
  // Visibility is not part of the committed values. It is switched off here so that the round trip
  // can show that the stream carries it too.
  f->FindParam(&PARAM_Quality)->StoreVisible(FALSE);
}

// Counterpart of stage_and_commit: the numbers here and there must be changed together.
void expect_staged_values(CTestFilter* f) {
  const TestParams& r = f->Record();
  EXPECT_EQ(r.bitRate, 12300);
  EXPECT_EQ(r.mode, 2);
  EXPECT_EQ(r.quality, 0.25);
  EXPECT_EQ(std::u16string(r.fileName), u"clip \u00e9t\u00e9.mp4");
  EXPECT_EQ(r.maxSize, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(r.offset, -1);
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.flags, 0xDEADBEEFu);
}

// Shows that a refused load left the record alone. Each value checked here differs from the staged
// one, so even a partly applied stream is noticed.
void expect_defaults(CTestFilter* f) {
  const TestParams& r = f->Record();
  EXPECT_EQ(r.bitRate, 4000);
  EXPECT_EQ(r.mode, 1);
  EXPECT_EQ(r.quality, 0.5);
  EXPECT_EQ(std::u16string(r.fileName), u"out.mp4");
  EXPECT_EQ(r.maxSize, 0u);
  EXPECT_TRUE(r.enabled);
}

}  // namespace

// ---- Stream ----

TEST(moduleconfig_persist, StreamMatchesHandWrittenFixture) {
  const Bytes fixture = read_hex_fixture("settings_stream.hex");
  ASSERT_EQ(fixture.size(), 215u);
  CSmallConfig config;
  EXPECT_EQ(save(&config), fixture);
  ULARGE_INTEGER max{};
  EXPECT_EQ(config.GetSizeMax(&max), S_OK);
  // 24 + 36 per writable scalar + 36 + 4 + 2 per character of the text.
  EXPECT_EQ(max.QuadPart, 24u + 6 * 36 + 36 + 4 + 6);

  // Reading the fixture back gives every value its type and the hidden flag.
  CSmallConfig other;
  // The fixture holds the defaults, so a load that did nothing would pass unnoticed. Two values
  // and the visibility of the text are therefore changed first, and the load has to put them back.
  VARIANT v = make_i4(1);
  other.SetValue(&ID_A, &v);
  other.SetValue(&ID_F, &v);
  other.FindParam(&ID_B)->StoreVisible(TRUE);
  ASSERT_EQ(load(&other, fixture), S_OK);
  for (const GUID* id : {&ID_A, &ID_B, &ID_D, &ID_E, &ID_F, &ID_G, &ID_H}) {
    VARIANT mine, theirs;
    VariantInit(&mine);
    VariantInit(&theirs);
    // VariantInit sets only the type. The comparison below covers all eight bytes of the value,
    // and a narrower type such as the one-byte one would leave the rest undefined without this.
    mine.llVal = theirs.llVal = 0;
    config.FindParam(id)->GetValue(&mine, TRUE);
    other.FindParam(id)->GetValue(&theirs, FALSE);
    EXPECT_EQ(mine.vt, theirs.vt);
    if (mine.vt == VT_BSTR) {
      EXPECT_EQ(take_bstr(mine.bstrVal), take_bstr(theirs.bstrVal));
    } else {
      EXPECT_EQ(std::memcmp(&mine.llVal, &theirs.llVal, 8), 0);
    }
  }
  EXPECT_EQ(other.FindParam(&ID_B)->IsVisible(), FALSE);
}

// The saving filter is gone before the second one is created, so the values can only come from the
// bytes.
TEST(moduleconfig_persist, StreamRoundTrip) {
  Bytes saved;
  {
    FilterHolder a;
    stage_and_commit(a.f);
    saved = save(a.f);
  }
  FilterHolder b;
  CallbackRecorder cb;
  b->AddCallback(&cb);
  EXPECT_EQ(load(b.f, saved), S_OK);
  expect_staged_values(b.f);
  EXPECT_EQ(b->FindParam(&PARAM_Quality)->IsVisible(), FALSE);
  // Transient parameters are not saved.
  EXPECT_EQ(b->Record().session, 0);
  // One batch for everything that was loaded, and the observers are told.
  ASSERT_EQ(b->m_Batches.size(), 1u);
  EXPECT_EQ(cb.calls.size(), 1u);
  b->RemoveCallback(&cb);
}

TEST(moduleconfig_persist, ForeignOrRefusedStreamChangesNothing) {
  FilterHolder a;
  stage_and_commit(a.f);
  const Bytes good = save(a.f);

  Bytes foreign = good;
  // Inverting the first byte of the header is enough for the stream to count as foreign. The
  // version and all entries stay as they were, so the refusal must come from the header.
  foreign[0] ^= 0xFF;
  FilterHolder b;
  EXPECT_EQ(load(b.f, foreign), E_FAIL);
  // The version is checked as well, because a load that took it over from the header before
  // refusing would leave the filter with the wrong one.
  EXPECT_EQ(b->SettingsVersion(), 2);
  expect_defaults(b.f);

  // Saved by version 2, loaded by the filter of version 3.
  FilterHolder v3(CLSID_TestFilterV3, 3);
  EXPECT_EQ(load(v3.f, good), E_FAIL);
  EXPECT_EQ(v3->SettingsVersion(), 3);
  expect_defaults(v3.f);
  EXPECT_TRUE(v3->m_Batches.empty());
}

TEST(moduleconfig_persist, UnknownEntryIsSkipped) {
  Bytes bytes = read_hex_fixture("settings_stream.hex");
  // Byte 24 is the first after the header and so belongs to the identifier of the first entry. The
  // rest of the entry stays intact, which lets the reader step over its value.
  bytes[24] = 0x99;  // entry A now names no parameter
  CSmallConfig other;
  VARIANT v = make_i4(1);
  other.SetValue(&ID_A, &v);
  other.SetValue(&ID_H, &v);
  other.CommitChanges(nullptr);
  ASSERT_EQ(load(&other, bytes), S_OK);
  VARIANT a;
  VariantInit(&a);
  other.FindParam(&ID_A)->GetValue(&a, FALSE);
  // 1 was committed above; the 7 in the renamed entry must not reach the parameter.
  EXPECT_EQ(a.ulVal, 1u);  // not in the stream any more
  VARIANT h;
  VariantInit(&h);
  other.FindParam(&ID_H)->GetValue(&h, FALSE);
  EXPECT_EQ(h.bVal, 0xAB);  // entries after it still load
}

// The load has to read the complete stream before it stages anything. Each case is damaged at a
// different point, some only after several good entries, and none may leave a changed parameter, a
// batch, a notification or another version behind.
TEST(moduleconfig_persist, DamagedStreamsAreRefusedBeforeAnythingIsApplied) {
  FilterHolder a;
  stage_and_commit(a.f);
  const Bytes good = save(a.f);
  // Offset of the text entry's length field: header, then bit rate (26), mode (26), quality (30), GUID and type.
  const size_t textLen = 24 + 26 + 26 + 30 + 16 + 2;
  ASSERT_EQ(good[textLen - 2], VT_BSTR);

  struct Case {
    std::string what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  // Covers each possible cut, from the empty stream to one that lacks only its last byte.
  for (size_t n = 0; n < good.size(); ++n)
    cases.push_back({"truncated to " + std::to_string(n), Bytes(good.begin(), good.begin() + n)});
  // Overwrites bytes in a fresh copy of the good stream, so the cases do not add up. The patch
  // must fit between its offset and the end.
  auto patched = [&](const char* what, size_t at, std::initializer_list<BYTE> b) {
    Bytes x = good;
    std::copy(b.begin(), b.end(), x.begin() + at);
    cases.push_back({what, x});
  };
  // The count is the last four bytes of the header, lowest byte first; all bits set reads as -1.
  patched("negative count", 20, {0xFF, 0xFF, 0xFF, 0xFF});
  patched("count one too many", 20, {static_cast<BYTE>(good[20] + 1)});
  // Reads as 0x7FFFFFF0: positive even as a signed number, so a check for negative lengths alone
  // would not catch it.
  patched("text length past the end", textLen, {0xF0, 0xFF, 0xFF, 0x7F});
  // The length counts bytes and each character takes two, so 7 cannot be right. The next case, 1,
  // is also too short for the terminator.
  patched("text length odd", textLen, {0x07, 0, 0, 0});
  patched("text length one", textLen, {0x01, 0, 0, 0});

  for (const Case& c : cases) {
    FilterHolder b;
    CallbackRecorder cb;
    b->AddCallback(&cb);
    EXPECT_EQ(load(b.f, c.bytes), E_FAIL) << c.what;
    EXPECT_EQ(b->SettingsVersion(), 2) << c.what;
    EXPECT_TRUE(b->m_Batches.empty()) << c.what;
    EXPECT_TRUE(cb.calls.empty()) << c.what;
    // Looks for values that were staged but not committed; they would not show in the record, yet
    // the next commit would apply them.
    for (CBaseParam* p : b->ParamList()) EXPECT_FALSE(p->IsChanged()) << c.what;
    expect_defaults(b.f);
    b->RemoveCallback(&cb);
  }

  // Fewer entries than the stream holds is fine: the rest is not needed.
  Bytes fewer = good;
  // Bit rate and mode are the first two entries. Quality is the third, so it keeps its default of
  // 0.5 instead of the saved 0.25.
  fewer[20] = 2;
  FilterHolder c;
  EXPECT_EQ(load(c.f, fewer), S_OK);
  EXPECT_EQ(c->Record().bitRate, 12300);
  EXPECT_EQ(c->Record().mode, 2);
  EXPECT_EQ(c->Record().quality, 0.5);
}

// Random damage has two permitted outcomes: E_FAIL with nothing applied, or S_OK, as when only a
// value was altered. What a successful load produced is not checked, since the changed bytes may
// be valid settings.
TEST(moduleconfig_persist, MutatedStreamsLoadWholeOrNotAtAll) {
  FilterHolder a;
  stage_and_commit(a.f);
  const Bytes good = save(a.f);
  // The fixed seed gives the same damage on each run, so the round number in a message is enough
  // to reproduce a failure.
  std::mt19937 rng(20261212);
  for (int round = 0; round < 400; ++round) {
    Bytes bytes = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      // Keep the header so that most rounds reach the entries.
      const size_t at = 20 + rng() % (bytes.size() - 20);
      bytes[at] = static_cast<BYTE>(rng());
    }
    FilterHolder b;
    const HRESULT hr = load(b.f, bytes);
    if (hr == E_FAIL) {
      EXPECT_TRUE(b->m_Batches.empty()) << "round " << round;
      expect_defaults(b.f);
    } else {
      EXPECT_EQ(hr, S_OK) << "round " << round;
    }
  }
}

TEST(moduleconfig_persist, VariantStreamKeepsOtherTypesAsText) {
  IStream* s = stream_of({});
  {
    // The block ends the writer before the bytes are compared and before a reader is set up on the
    // same stream.
    CVariantStream out(s);
    VARIANT r4;
    VariantInit(&r4);
    r4.vt = VT_R4;
    r4.fltVal = 1.5f;
    out.WriteVariant(r4);
    VARIANT empty;
    VariantInit(&empty);
    out.WriteVariant(empty);  // no fixed size: kept as text
    VARIANT unk;
    VariantInit(&unk);
    unk.vt = VT_UNKNOWN;
    unk.punkVal = nullptr;
    out.WriteVariant(unk);  // type word only
    out.WriteText(u"hi");
  }
  const Bytes b = bytes_of(s);
  // The length in a text counts the terminator: "hi" is three characters of two bytes, hence 6,
  // and the empty text has length 2. The empty variant keeps its own type word, 0, in front of
  // such a text.
  const Bytes expected = {0x04, 0x00, 0x00, 0x00, 0xC0, 0x3F,              // VT_R4 1.5
                          0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,  // VT_EMPTY as the empty text
                          0x0D, 0x00,                                      // VT_UNKNOWN
                          0x08, 0x00, 0x06, 0x00, 0x00, 0x00, 'h',  0,    'i', 0, 0, 0};
  EXPECT_EQ(b, expected);
  LARGE_INTEGER zero{};
  // bytes_of left the position at the end.
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  CVariantStream in(s);
  VARIANT v;
  ASSERT_TRUE(in.ReadVariant(&v));
  EXPECT_EQ(v.vt, VT_R4);
  EXPECT_EQ(v.fltVal, 1.5f);
  ASSERT_TRUE(in.ReadVariant(&v));
  // The type word written was VT_EMPTY, but what follows it is text, so it comes back as a string.
  // Such a value does not keep its type on the way through the stream.
  EXPECT_EQ(v.vt, VT_BSTR);
  // The variant now owns a string, which has to be freed before v is filled again.
  VariantClear(&v);
  ASSERT_TRUE(in.ReadVariant(&v));
  EXPECT_EQ(v.vt, VT_EMPTY);  // no object comes back from a stream
  BSTR text = nullptr;
  ASSERT_TRUE(in.ReadText(&text));
  EXPECT_EQ(take_bstr(text), u"hi");
  EXPECT_FALSE(in.ReadVariant(&v));  // end of stream
  s->Release();
}

// ---- Registry ----

namespace {

const char16_t* kKey = u"Software\\Veltrane\\ModuleConfig Test";

struct RegValue {
  LONG status;
  DWORD type;
  Bytes data;
};

// Reads one value in two calls, the first for the size and the second for the data. A missing key
// or value is reported through status with data left empty, so tests can check for absence as well
// as for content.
RegValue query(const char16_t* path, const char16_t* name) {
  RegValue r{};
  HKEY k = nullptr;
  r.status = RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ | KEY_WOW64_32KEY, &k);
  if (r.status != ERROR_SUCCESS) return r;
  DWORD cb = 0;
  r.status = RegQueryValueExW(k, name, nullptr, &r.type, nullptr, &cb);
  if (r.status == ERROR_SUCCESS) {
    r.data.resize(cb);
    r.status = RegQueryValueExW(k, name, nullptr, &r.type, r.data.data(), &cb);
  }
  RegCloseKey(k);
  return r;
}

DWORD dword_of(const RegValue& r) {
  EXPECT_EQ(r.type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(r.data.size(), 4u);
  DWORD d = 0;
  std::memcpy(&d, r.data.data(), 4);
  return d;
}

// The stored data includes the terminator, which is dropped for the comparison: "0.250000" is
// stored as 18 bytes, or nine characters, and comes back as eight.
std::u16string text_of(const RegValue& r) {
  EXPECT_EQ(r.type, static_cast<DWORD>(REG_SZ));
  std::u16string s(r.data.size() / 2, u'\0');
  std::memcpy(s.data(), r.data.data(), s.size() * 2);
  while (!s.empty() && s.back() == 0) s.pop_back();
  return s;
}

// Creates the key if needed and replaces an existing value whatever its type. One test relies on
// that to put a number where a text is expected.
void set_dword(const char16_t* path, const char16_t* name, DWORD d) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4);
  RegCloseKey(k);
}

void delete_value(const char16_t* path, const char16_t* name) {
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k, name), ERROR_SUCCESS);
  RegCloseKey(k);
}

// Returns 0 for a missing key as well as for an empty one. A test that cares about the difference
// has to open the key itself.
DWORD value_count(const char16_t* path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return 0;
  DWORD n = 0;
  RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr,
                   nullptr);
  RegCloseKey(k);
  return n;
}

}  // namespace

TEST(moduleconfig_persist, ReadableFormValues) {
  FilterHolder a;
  stage_and_commit(a.f);
  ASSERT_EQ(a->SaveToRegistry(HKEY_CURRENT_USER, kKey, TRUE), S_OK);

  EXPECT_EQ(dword_of(query(kKey, u"Settings Version")), 2u);
  EXPECT_EQ(dword_of(query(kKey, u"[RC] Bit rate")), 12300u);
  EXPECT_EQ(dword_of(query(kKey, u"[GOP] Mode")), 2u);
  EXPECT_EQ(text_of(query(kKey, u"[RC] Quality")), u"0.250000");
  EXPECT_EQ(text_of(query(kKey, u"[Out] File name")), u"clip \u00e9t\u00e9.mp4");
  // The value does not fit into a DWORD, so 64-bit numbers are stored as decimal text.
  EXPECT_EQ(text_of(query(kKey, u"[Misc] Max size")), u"18446744073709551615");
  // -1 in 16 bits is 0xFFFF, stored without sign extension as 65535. The load at the end of this
  // test has to turn it back into -1.
  EXPECT_EQ(dword_of(query(kKey, u"[Misc] Offset")), 65535u);
  EXPECT_EQ(dword_of(query(kKey, u"[Misc] Enabled")), 0u);
  EXPECT_EQ(dword_of(query(kKey, u"[Misc] Flags")), 0xDEADBEEFu);
  // The name lost its percent sign when the parameter was built.
  EXPECT_EQ(dword_of(query(kKey, u"Deblock strength ()")), 0u);
  // Measurements and transient parameters stay out.
  EXPECT_EQ(query(kKey, u"[State] Frames done").status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(query(kKey, u"[Misc] Session").status, ERROR_FILE_NOT_FOUND);
  // The nine parameters checked above plus the version. An unexpected extra value would show only
  // here.
  EXPECT_EQ(value_count(kKey), 10u);

  FilterHolder b;
  ASSERT_EQ(b->LoadFromRegistry(HKEY_CURRENT_USER, kKey, TRUE), S_OK);
  expect_staged_values(b.f);
}

// Six decimals are used where they give the value back exactly, as for 0.1. They would turn 1e-7
// into zero and cut 1/3 short, so those two are expected in another notation.
TEST(moduleconfig_persist, ReadableFormRealsKeepTheirPrecision) {
  struct Case {
    double value;
    const char16_t* text;
  };
  const Case cases[] = {{2.5, u"2.500000"},
                        {0.25, u"0.250000"},
                        {1e-7, u"1e-07"},
                        {0.1, u"0.100000"},
                        {1.0 / 3, u"0.3333333333333333"}};
  for (const Case& c : cases) {
    FilterHolder a;
    // Through the parameter's range: 2.5 is outside, so write the field the way the filter would.
    a->Record().quality = c.value;
    ASSERT_EQ(a->SaveToRegistry(HKEY_CURRENT_USER, kKey, TRUE), S_OK);
    EXPECT_EQ(text_of(query(kKey, u"[RC] Quality")), c.text);
    EXPECT_EQ(CRegistryKey::FormatDouble(c.value), c.text);
    // 2.5 lies outside the parameter's range, so only its text is checked. The other four are
    // loaded again and must be equal to the last bit.
    if (c.value > 1) continue;
    FilterHolder b;
    ASSERT_EQ(b->LoadFromRegistry(HKEY_CURRENT_USER, kKey, TRUE), S_OK);
    EXPECT_EQ(b->Record().quality, c.value);
  }
}

TEST(moduleconfig_persist, ReadableFormRefusedVersionKeepsKeyAndDefaults) {
  {
    FilterHolder a;
    stage_and_commit(a.f);
    a->SaveToRegistry(HKEY_CURRENT_USER, kKey, TRUE);
  }
  FilterHolder v3(CLSID_TestFilterV3, 3);
  // Unlike the stream's Load, which gives E_FAIL, the registry load reports S_OK for a refused
  // version. Only the unchanged values and version show that nothing was taken over.
  EXPECT_EQ(v3->LoadFromRegistry(HKEY_CURRENT_USER, kKey, TRUE), S_OK);
  expect_defaults(v3.f);
  EXPECT_EQ(v3->SettingsVersion(), 3);
  EXPECT_EQ(dword_of(query(kKey, u"[RC] Bit rate")), 12300u);

  // Without "Settings Version" the key counts as version 0, which this filter refuses.
  delete_value(kKey, u"Settings Version");
  FilterHolder b;
  EXPECT_EQ(b->LoadFromRegistry(HKEY_CURRENT_USER, kKey, TRUE), S_OK);
  expect_defaults(b.f);
  // Ten values less the deleted one: the refused load did not write a version back.
  EXPECT_EQ(value_count(kKey), 9u);

  // A missing key changes nothing either.
  FilterHolder c;
  EXPECT_EQ(c->LoadFromRegistry(HKEY_CURRENT_USER, u"Software\\Veltrane\\Nothing here", TRUE), S_OK);
  expect_defaults(c.f);
}

TEST(moduleconfig_persist, ReadableFormMissingOrUnreadableValues) {
  {
    FilterHolder a;
    stage_and_commit(a.f);
    a->SaveToRegistry(HKEY_CURRENT_USER, kKey, TRUE);
  }
  delete_value(kKey, u"[GOP] Mode");       // DWORD: keeps the default, not 0
  delete_value(kKey, u"[Misc] Max size");  // 64-bit text: left as it is
  delete_value(kKey, u"[Out] File name");  // text: nothing set
  set_dword(kKey, u"[RC] Quality", 5);     // wrong type for a real: not read
  FilterHolder b;
  ASSERT_EQ(b->LoadFromRegistry(HKEY_CURRENT_USER, kKey, TRUE), S_OK);
  EXPECT_EQ(b->Record().mode, 1);
  EXPECT_EQ(b->Record().maxSize, 0u);
  EXPECT_EQ(std::u16string(b->Record().fileName), u"out.mp4");
  EXPECT_EQ(b->Record().quality, 0.5);
  // An unreadable value affects only its own parameter; the others in the key are still loaded.
  EXPECT_EQ(b->Record().bitRate, 12300);

  // Texts longer than 259 characters are not read back.
  FilterHolder c;
  // 300 characters are saved without complaint but exceed what the load reads, so the default name
  // stays.
  std::u16string longName(300, u'x');
  VARIANT v = make_bstr(longName.c_str());
  c->SetValue(&PARAM_FileName, &v);
  VariantClear(&v);
  c->CommitChanges(nullptr);
  c->SaveToRegistry(HKEY_CURRENT_USER, kKey, TRUE);
  FilterHolder d;
  d->LoadFromRegistry(HKEY_CURRENT_USER, kKey, TRUE);
  EXPECT_EQ(std::u16string(d->Record().fileName), u"out.mp4");
}

TEST(moduleconfig_persist, BinaryFormHoldsExactlyTheStream) {
  const char16_t* key = u"Software\\Veltrane\\ModuleConfig Binary";
  // Fills the key first, also under the name the blob will use and with another type. The save
  // must remove the three other values and replace the fourth.
  for (const char16_t* name : {u"one", u"two", u"three", u"SaveToRegistry"}) set_dword(key, name, 1);
  ASSERT_EQ(value_count(key), 4u);

  FilterHolder a;
  stage_and_commit(a.f);
  EXPECT_EQ(a->SaveToRegistry(HKEY_CURRENT_USER, key, FALSE), S_OK);
  EXPECT_EQ(value_count(key), 1u);
  const RegValue blob = query(key, u"SaveToRegistry");
  EXPECT_EQ(blob.type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(blob.data, save(a.f));

  FilterHolder b;
  EXPECT_EQ(b->LoadFromRegistry(HKEY_CURRENT_USER, key, FALSE), S_OK);
  expect_staged_values(b.f);

  // A blob of the wrong version or a damaged blob leaves the defaults.
  FilterHolder v3(CLSID_TestFilterV3, 3);
  EXPECT_EQ(v3->LoadFromRegistry(HKEY_CURRENT_USER, key, FALSE), S_OK);
  expect_defaults(v3.f);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  RegSetValueExW(k, u"SaveToRegistry", 0, REG_BINARY, blob.data.data(),
                 static_cast<DWORD>(blob.data.size() - 3));
  RegCloseKey(k);
  FilterHolder c;
  EXPECT_EQ(c->LoadFromRegistry(HKEY_CURRENT_USER, key, FALSE), S_OK);
  expect_defaults(c.f);
}

TEST(moduleconfig_persist, BinaryFormLoadCreatesAMissingKey) {
  const char16_t* key = u"Software\\Veltrane\\ModuleConfig Fresh";
  FilterHolder a;
  CallbackRecorder cb;
  a->AddCallback(&cb);
  EXPECT_EQ(a->LoadFromRegistry(HKEY_CURRENT_USER, key, FALSE), S_OK);
  HKEY k = nullptr;
  // Needed besides the count below, which would be 0 for a missing key too.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &k), ERROR_SUCCESS);
  if (k) RegCloseKey(k);
  EXPECT_EQ(value_count(key), 0u);
  EXPECT_EQ(cb.calls.size(), 1u);  // the closing commit notifies
  expect_defaults(a.f);
  a->RemoveCallback(&cb);
}

// ---- Failures while saving ----

namespace {

// A stream that takes `room` bytes and then fails: with `hr`, or (hr S_OK) by writing short.
class FailingStream final : public com::RefCounted<IStream, IID_ISequentialStream, IID_IStream> {
 public:
  // The count starts at one and that reference belongs to the test. inner_ likewise comes with one
  // reference, which the destructor gives back.
  FailingStream(ULONG room, HRESULT hr) : RefCounted(1), inner_(stream_of({})), room_(room), hr_(hr) {}
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* written) override {
    // Takes what still fits and reports it in written. With room for 20 bytes, a write of 24
    // stores 20 and returns hr_. When hr_ is S_OK, only the smaller count tells the caller that
    // bytes are missing.
    const ULONG n = std::min(cb, room_);
    room_ -= n;
    ULONG got = 0;
    HRESULT hr = n ? inner_->Write(pv, n, &got) : S_OK;
    if (written) *written = got;
    if (FAILED(hr) || n == cb) return hr;
    return hr_;
  }
  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* read) override {
    return inner_->Read(pv, cb, read);
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER m, DWORD o, ULARGE_INTEGER* p) override {
    return inner_->Seek(m, o, p);
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER s) override { return inner_->SetSize(s); }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* t, ULARGE_INTEGER cb, ULARGE_INTEGER* r,
                                   ULARGE_INTEGER* w) override {
    return inner_->CopyTo(t, cb, r, w);
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD f) override { return inner_->Commit(f); }
  HRESULT STDMETHODCALLTYPE Revert() override { return inner_->Revert(); }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER o, ULARGE_INTEGER cb, DWORD t) override {
    return inner_->LockRegion(o, cb, t);
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER o, ULARGE_INTEGER cb, DWORD t) override {
    return inner_->UnlockRegion(o, cb, t);
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* s, DWORD f) override { return inner_->Stat(s, f); }
  HRESULT STDMETHODCALLTYPE Clone(IStream** pp) override { return inner_->Clone(pp); }

 private:
  // Private, so the object can go away only through its last Release, not through delete or the
  // end of a scope.
  ~FailingStream() override { inner_->Release(); }
  IStream* inner_;
  ULONG room_;
  HRESULT hr_;
};

// Limits the size of files this process writes, as a full disk would; writes past it fail
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights. Both the limit and the ignored signal apply to the whole
    // process, so keep the scope small.
    lim.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

}  // namespace

// Save must pass on the stream's own error code, and it must notice a short write that claims
// success, which it reports as STG_E_MEDIUMFULL.
TEST(moduleconfig_persist, SaveIntoAFailingStreamReportsTheFailure) {
  FilterHolder a;
  stage_and_commit(a.f);
  const Bytes whole = save(a.f);
  ASSERT_GT(whole.size(), 60u);
  struct Case {
    ULONG room;
    HRESULT hr;
    HRESULT expected;
  };
  const Case cases[] = {
      {0, STG_E_MEDIUMFULL, STG_E_MEDIUMFULL},            // refused from the first byte
      {20, E_FAIL, E_FAIL},                               // fails inside the header
      {ULONG(whole.size() - 1), S_OK, STG_E_MEDIUMFULL},  // the last byte is written short
  };
  for (const Case& c : cases) {
    auto* s = new FailingStream(c.room, c.hr);
    EXPECT_EQ(a->Save(s, TRUE), c.expected) << "room " << c.room;
    s->Release();
  }
  // With room for everything the stream holds the whole settings.
  auto* s = new FailingStream(ULONG(whole.size()), E_FAIL);
  EXPECT_EQ(a->Save(s, TRUE), S_OK);
  EXPECT_EQ(bytes_of(s), whole);
  s->Release();
}

TEST(moduleconfig_persist, BinaryFormOnAFullDiskKeepsWhatWasStored) {
  const char16_t* key = u"Software\\Veltrane\\ModuleConfig Full Disk";
  FilterHolder a;
  stage_and_commit(a.f);
  ASSERT_EQ(a->SaveToRegistry(HKEY_CURRENT_USER, key, FALSE), S_OK);
  const RegValue stored = query(key, u"SaveToRegistry");
  ASSERT_EQ(stored.status, ERROR_SUCCESS);

  // Settings several kilobytes larger than the hive file may grow.
  FilterHolder b;
  // 8000 characters take 16000 bytes in the stream, far more than the 1024 bytes the file is
  // allowed to grow by below.
  VARIANT v = make_bstr(std::u16string(8000, u'x').c_str());
  b->SetValue(&PARAM_FileName, &v);
  VariantClear(&v);
  ASSERT_EQ(b->CommitChanges(nullptr), S_OK);
  struct stat st {};
  // The test needs SUITE_REGISTRY_DIR to be set. The size is taken after the first save, so the
  // limit leaves room for what is already stored.
  const std::string hive = std::string(getenv("SUITE_REGISTRY_DIR")) + "/HKCU.reg";
  ASSERT_EQ(stat(hive.c_str(), &st), 0) << hive;
  {
    FileSizeLimit limit(static_cast<rlim_t>(st.st_size) + 1024);
    EXPECT_TRUE(FAILED(b->SaveToRegistry(HKEY_CURRENT_USER, key, FALSE)));
  }
  const RegValue after = query(key, u"SaveToRegistry");
  EXPECT_EQ(after.status, ERROR_SUCCESS);
  // The old blob has to survive unchanged and loadable: a failed save must not leave the key empty
  // or with part of the new settings.
  EXPECT_EQ(after.data, stored.data);
  FilterHolder c;
  EXPECT_EQ(c->LoadFromRegistry(HKEY_CURRENT_USER, key, FALSE), S_OK);
  expect_staged_values(c.f);

  // Once there is room again the new settings are stored whole.
  EXPECT_EQ(b->SaveToRegistry(HKEY_CURRENT_USER, key, FALSE), S_OK);
  EXPECT_EQ(query(key, u"SaveToRegistry").data, save(b.f));
}
