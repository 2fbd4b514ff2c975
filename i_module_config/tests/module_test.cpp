// The settings library inside a filter module: registered with regsvr, created by class identifier,
// configured through IModuleConfig, and its settings saved by one process and loaded by another.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <com/com.h>
#include <suite_test/test_env.h>

#include "test_filter.h"
#include "test_helpers.h"

using namespace moduleconfig_test;

namespace {

// Not registered by the module, so creating it must fail.
DEFINE_GUID(CLSID_NotThere, 0x01234567, 0x89AB, 0xCDEF, 1, 2, 3, 4, 5, 6, 7, 8);

const std::string kModule = std::string(SUITE_TEST_MODULE_DIR) + "/moduleconfig_test_module.so";

// Registers the module anew through the regsvr tool before each test and keeps COM initialised
// while the test runs. Objects from Create must be released inside the test body, before TearDown
// calls CoUninitialize.
class moduleconfig_module : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    // The quotes keep a path with spaces in one piece, and 2>&1 puts the tool's error output into
    // out, which is printed on failure.
    ASSERT_EQ(suite_test::run_command(std::string(SUITE_TOOL_DIR) + "/regsvr '" + kModule + "' 2>&1", &out),
              0)
        << out;
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  }
  void TearDown() override { CoUninitialize(); }

  // The caller gets one reference and has to release it. A failed creation is recorded but still
  // returns null, hence the ASSERT_NE after most calls.
  IModuleConfig* Create(const CLSID& clsid = CLSID_TestFilter) {
    IModuleConfig* cfg = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IModuleConfig,
                               reinterpret_cast<void**>(&cfg)),
              S_OK);
    return cfg;
  }
};

// Converts to VT_I4 before reading lVal, because the parameters report different types:
// PARAM_Mode, for one, comes as VT_INT.
LONG i4(IModuleConfig* cfg, const GUID& id) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(cfg->GetValue(&id, &v), S_OK);
  EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  return v.lVal;
}

// Leaves the type as the parameter reports it, for checks on vt that i4 would convert away.
VARIANT value(IModuleConfig* cfg, const GUID& id) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(cfg->GetValue(&id, &v), S_OK);
  return v;
}

std::u16string text(IModuleConfig* cfg, const GUID& id) {
  VARIANT v = value(cfg, id);
  EXPECT_EQ(v.vt, VT_BSTR);
  return take_bstr(v.bstrVal);
}

// What the peer process staged and saved.
void expect_peer_values(IModuleConfig* cfg) {
  EXPECT_EQ(i4(cfg, PARAM_BitRate), 12300);
  EXPECT_EQ(i4(cfg, PARAM_Mode), 2);
  EXPECT_EQ(value(cfg, PARAM_Quality).dblVal, 0.125);
  // The accented letters show that text outside ASCII survives saving and loading.
  EXPECT_EQ(text(cfg, PARAM_FileName), u"peer \u00e9t\u00e9.mp4");
  VARIANT big = value(cfg, PARAM_MaxSize);
  EXPECT_EQ(big.vt, VT_UI8);
  // This is 2^64 - 2, which would turn into -2 if it passed through a signed type on the way.
  EXPECT_EQ(big.ullVal, 0xFFFFFFFFFFFFFFFEull);
  VARIANT offset = value(cfg, PARAM_Offset);
  EXPECT_EQ(offset.vt, VT_I2);
  EXPECT_EQ(offset.iVal, -1);
}

// These differ from the peer's values (4000 against 12300, 1 against 2), so a load that did
// nothing can't pass for one that worked, nor the reverse.
void expect_defaults(IModuleConfig* cfg) {
  EXPECT_EQ(i4(cfg, PARAM_BitRate), 4000);
  EXPECT_EQ(i4(cfg, PARAM_Mode), 1);
  EXPECT_EQ(text(cfg, PARAM_FileName), u"out.mp4");
}

// form selects how the peer saves, and where is the file path or registry key it saves to. The
// exit code is returned as well, so that a caller can stop with ASSERT_EQ instead of loading
// settings that were never written.
int run_peer(const std::string& form, const std::string& where) {
  std::string out;
  const int rc =
      suite_test::run_command(std::string(MODULECONFIG_PEER) + " " + form + " '" + where + "' 2>&1", &out);
  EXPECT_EQ(rc, 0) << out;
  return rc;
}

}  // namespace

TEST_F(moduleconfig_module, CreatedByClassIdentifier) {
  IModuleConfig* cfg = Create();
  ASSERT_NE(cfg, nullptr);
  IPersistStream* ps = nullptr;
  // QueryInterface adds a reference of its own, so ps is released separately from cfg.
  ASSERT_EQ(cfg->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&ps)), S_OK);
  CLSID clsid{};
  EXPECT_EQ(ps->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestFilter);
  ps->Release();
  LONG count = 0;
  EXPECT_EQ(cfg->EnumParamIDs(&count, nullptr), S_FALSE);
  EXPECT_EQ(count, 12);
  cfg->Release();

  IModuleConfig* none = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_NotThere, nullptr, CLSCTX_INPROC_SERVER, IID_IModuleConfig,
                             reinterpret_cast<void**>(&none)),
            REGDB_E_CLASSNOTREG);
}

TEST_F(moduleconfig_module, StagingCommitRevertResetAndCallbacks) {
  IModuleConfig* cfg = Create();
  ASSERT_NE(cfg, nullptr);
  // Lives on the stack and is not kept alive by the filter's list, so it has to be removed before
  // the test returns.
  CallbackRecorder cb;
  ASSERT_EQ(cfg->AddCallback(&cb), S_OK);

  // Staged values take effect together at the commit, through the filter's ApplyParams.
  VARIANT rate = make_i4(8000);
  VARIANT mode = make_i4(0);
  ASSERT_EQ(cfg->SetValue(&PARAM_BitRate, &rate), S_OK);
  ASSERT_EQ(cfg->SetValue(&PARAM_Mode, &mode), S_OK);
  EXPECT_EQ(i4(cfg, PARAM_BitRate), 4000);
  VARIANT reason;
  VariantInit(&reason);
  EXPECT_EQ(cfg->CommitChanges(&reason), S_OK);
  EXPECT_EQ(i4(cfg, PARAM_BitRate), 8000);
  EXPECT_EQ(i4(cfg, PARAM_Mode), 0);
  // The filter's own count of ApplyParams calls: two staged values, one call.
  EXPECT_EQ(i4(cfg, PARAM_ApplyCalls), 1);
  ASSERT_EQ(cb.calls.size(), 1u);
  EXPECT_EQ(cb.calls[0], (std::vector<GUID>{PARAM_BitRate, PARAM_Mode, PARAM_FramesDone, PARAM_ApplyCalls}));

  // Values outside a range or the named values are refused when staged.
  VARIANT bad = make_i4(3);
  EXPECT_EQ(cfg->SetValue(&PARAM_Mode, &bad), E_INVALIDARG);
  bad = make_i4(1);
  // Read-only is told apart from a bad value by its code: E_ACCESSDENIED instead of E_INVALIDARG.
  EXPECT_EQ(cfg->SetValue(&PARAM_FramesDone, &bad), E_ACCESSDENIED);

  // A batch the filter refuses keeps the old values, explains why and still notifies.
  rate = make_i4(kRefusedBitRate);
  ASSERT_EQ(cfg->SetValue(&PARAM_BitRate, &rate), S_OK);
  EXPECT_EQ(cfg->CommitChanges(&reason), E_INVALIDARG);
  ASSERT_EQ(reason.vt, VT_BSTR);
  EXPECT_EQ(take_bstr(reason.bstrVal), u"Bit rate 6600 is not supported");
  VariantInit(&reason);
  EXPECT_EQ(i4(cfg, PARAM_BitRate), 8000);
  EXPECT_EQ(cb.calls.size(), 2u);

  // Revert drops the refused value; nobody is told.
  EXPECT_EQ(cfg->RevertChanges(), S_OK);
  IParamConfig* pc = nullptr;
  // The pending value is reached through the parameter's interface, since GetValue on the module
  // answers only the committed one.
  ASSERT_EQ(cfg->GetParamConfig(&PARAM_BitRate, &pc), S_OK);
  VARIANT pending;
  VariantInit(&pending);
  pc->GetValue(&pending, FALSE);
  EXPECT_EQ(pending.lVal, 8000);
  pc->Release();
  // A commit right after the revert reports only the two measurements, so nothing was left staged.
  EXPECT_EQ(cfg->CommitChanges(nullptr), S_OK);
  EXPECT_EQ(cb.calls.size(), 3u);
  EXPECT_EQ(cb.calls[2], (std::vector<GUID>{PARAM_FramesDone, PARAM_ApplyCalls}));

  // Reset applies the defaults in one batch, silently.
  const LONG before = i4(cfg, PARAM_ApplyCalls);
  EXPECT_EQ(cfg->ResetToDefaults(), S_OK);
  EXPECT_EQ(i4(cfg, PARAM_ApplyCalls), before + 1);
  EXPECT_EQ(i4(cfg, PARAM_BitRate), 4000);
  EXPECT_EQ(i4(cfg, PARAM_Mode), 1);
  EXPECT_EQ(cb.calls.size(), 3u);

  ASSERT_EQ(cfg->RemoveCallback(&cb), S_OK);
  cfg->Release();
}

TEST_F(moduleconfig_module, StreamSavedByAnotherProcess) {
  const std::string file = suite_test::make_temp_dir("stream") + "/settings.bin";
  ASSERT_EQ(run_peer("stream", file), 0);
  std::ifstream in(file, std::ios::binary);
  const std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Guards the indexing below: 16 bytes of tag, then the version from offset 16 and the parameter
  // count from offset 20.
  ASSERT_GE(bytes.size(), 24u);
  BYTE tag[16];
  com::guid_to_bytes(GUID_SettingsStream, tag);
  EXPECT_TRUE(std::equal(tag, tag + 16, bytes.begin()));
  EXPECT_EQ(bytes[16], 2);  // settings version
  // Ten of the twelve parameters are writable, so one of them is transient and not saved.
  EXPECT_EQ(bytes[20], 9);  // writable parameters that are not transient

  IStream* s = nullptr;
  // TRUE lets the stream free its memory on its last Release.
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  ULONG written = 0;
  s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  LARGE_INTEGER zero{};
  // Writing left the position at the end; Load reads from the current position and would find
  // nothing without this.
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  IModuleConfig* cfg = Create();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->Load(s), S_OK);
  expect_peer_values(cfg);
  cfg->Release();

  // The next settings version refuses it.
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  IModuleConfig* v3 = Create(CLSID_TestFilterV3);
  ASSERT_NE(v3, nullptr);
  // A stream of another version is an error to the caller, and the filter keeps its defaults.
  EXPECT_EQ(v3->Load(s), E_FAIL);
  expect_defaults(v3);
  v3->Release();
  s->Release();
}

TEST_F(moduleconfig_module, RegistryFormsSavedByAnotherProcess) {
  struct Form {
    const char* name;
    const char* key;
    BOOL readable;
  };
  // The binary key lies beneath the readable one, so both forms exist side by side by the second
  // pass.
  const Form forms[] = {{"readable", "Software\\Veltrane\\ModuleConfig Test Filter", TRUE},
                        {"binary", "Software\\Veltrane\\ModuleConfig Test Filter\\Host", FALSE}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(run_peer(f.name, f.key), 0);
    // Widening byte by byte is enough because both key names are plain ASCII.
    const std::u16string key(f.key, f.key + std::char_traits<char>::length(f.key));
    IModuleConfig* cfg = Create();
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->LoadFromRegistry(HKEY_CURRENT_USER, key.c_str(), f.readable), S_OK);
    expect_peer_values(cfg);
    cfg->Release();

    // Another settings version keeps its defaults and leaves the stored settings alone.
    IModuleConfig* v3 = Create(CLSID_TestFilterV3);
    ASSERT_NE(v3, nullptr);
    // Unlike Load from a stream, a version mismatch in the registry counts as success, so the
    // result alone doesn't tell whether anything was loaded.
    EXPECT_EQ(v3->LoadFromRegistry(HKEY_CURRENT_USER, key.c_str(), f.readable), S_OK);
    expect_defaults(v3);
    v3->Release();
    // A third object reads the same key after v3 has gone, which would fail if v3 had erased or
    // rewritten it.
    IModuleConfig* again = Create();
    EXPECT_EQ(again->LoadFromRegistry(HKEY_CURRENT_USER, key.c_str(), f.readable), S_OK);
    expect_peer_values(again);
    again->Release();
  }
}
