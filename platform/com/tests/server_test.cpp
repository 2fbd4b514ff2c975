// CUnknown, class factories, CoCreateInstance of a registered in-process server module, the regsvr
// tool, and unloading through DllCanUnloadNow.
#include "com/com.h"

#include "suite_test/test_env.h"
#include "test_server.h"
#include "win32/registry.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>
#include <thread>

namespace {

const std::string kModule = std::string(SUITE_TEST_MODULE_DIR) + "/com_test_server.so";
const std::string kRegsvr = std::string(SUITE_TOOL_DIR) + "/regsvr";

// Widens byte by byte, which is right for ASCII paths only.
std::u16string to16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Resolves links and dots for comparison with the path that regsvr stored. If the path can't be
// resolved, the unresolved one is returned.
std::string module_realpath() {
  char full[PATH_MAX];
  return realpath(kModule.c_str(), full) ? full : kModule;
}

// A string value of HKCR, "" when missing.
std::string hkcr_string(const std::u16string& key, LPCWSTR name) {
  WCHAR buf[1024];
  // The size goes in and comes out in bytes, not in characters. A value that doesn't fit or isn't
  // REG_SZ makes the call fail and so reads as "" too. A null name reads the key's default value.
  DWORD bytes = sizeof buf;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &bytes) !=
      ERROR_SUCCESS)
    return "";
  std::string out;
  for (const WCHAR* p = buf; *p; ++p) out.push_back(static_cast<char>(*p));
  return out;
}

// RTLD_NOLOAD finds the module only if it is already in the process, but a hit still adds a
// reference. The dlclose gives it back; without it this check would itself keep the module loaded
// and the unload tests would fail.
bool module_loaded() {
  void* h = dlopen(kModule.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

class ComThread : public ::testing::Test {
 protected:
  // Insisting on S_OK rather than S_FALSE means the thread must not still be initialized from an
  // earlier test. TearDown balances the call.
  void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
  void TearDown() override { CoUninitialize(); }
  // Writes the registry entry in this process without running the regsvr tool, for tests about
  // creation and unloading rather than registration.
  static void register_directly() {
    ASSERT_EQ(com::register_inproc_server(CLSID_ComTestCounter, u"COM test counter", to16(kModule).c_str(),
                                          nullptr),
              S_OK);
  }
};

// ---- CUnknown ----

DEFINE_GUID(IID_IProbe, 0x1B2C3D4E, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);
struct IProbe : IUnknown {
  virtual int STDMETHODCALLTYPE Value() = 0;
};

int g_destroyed = 0;

// The object has two sets of IUnknown methods. Those reached through IProbe come from
// DECLARE_IUNKNOWN and forward to the owner, which is the outer object if there is one and
// otherwise the object itself. The NonDelegating ones act on the object's own count and
// interfaces.
class Probe : public CUnknown, public IProbe {
 public:
  explicit Probe(LPUNKNOWN outer = nullptr) : CUnknown("Probe", outer) {}
  ~Probe() override { ++g_destroyed; }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // The cast matters: IProbe is the second base, so its address differs from that of the object.
    // GetInterface stores the pointer and adds the reference that the caller must release.
    if (riid == IID_IProbe) return GetInterface(static_cast<IProbe*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  int STDMETHODCALLTYPE Value() override { return 42; }
  // Matches the creation function that class tables and com::ClassFactory take. The new object has
  // a count of zero until someone takes a reference.
  static CUnknown* Create(LPUNKNOWN outer, HRESULT*) { return new Probe(outer); }
};

TEST(CUnknown, CountsReferencesAndObjects) {
  const LONG before = CBaseObject::ObjectsActive();
  g_destroyed = 0;
  auto* p = new Probe;
  EXPECT_EQ(CBaseObject::ObjectsActive(), before + 1);
  EXPECT_EQ(com::can_unload_now(), S_FALSE);
  // A CUnknown starts at zero, so this takes the first reference. The query for IProbe makes 2 and
  // the two identity queries make 4; releasing a, b and probe brings it back to 1 before the final
  // release.
  p->NonDelegatingAddRef();
  IProbe* probe = nullptr;
  ASSERT_EQ(p->NonDelegatingQueryInterface(IID_IProbe, reinterpret_cast<void**>(&probe)), S_OK);
  EXPECT_EQ(probe->Value(), 42);
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  probe->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  p->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  // COM identifies an object by its IUnknown pointer, so the delegating and the non-delegating
  // query must give the same address.
  EXPECT_EQ(a, b);  // one identity
  EXPECT_EQ(a, p->GetOwner());
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(probe->QueryInterface(IID_IStream, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(probe->QueryInterface(IID_IProbe, nullptr), E_POINTER);
  a->Release();
  b->Release();
  EXPECT_EQ(probe->Release(), 1u);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(p->NonDelegatingRelease(), 0u);
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(CBaseObject::ObjectsActive(), before);
  // Succeeds only when no counted object is alive in the process, so an object leaked by an
  // earlier test would show up here as well.
  EXPECT_EQ(com::can_unload_now(), S_OK);
}

// An outer object that aggregates an inner one and exposes the inner's IProbe as its own.
class Outer : public CUnknown {
 public:
  Outer() : CUnknown("Outer", nullptr) {}
  // inner_ is the inner object's non-delegating IUnknown, so this release lowers the inner's own
  // count and deletes it. A delegating pointer would count on the outer object, which would then
  // hold itself alive.
  ~Outer() override {
    if (inner_) inner_->Release();
  }
  // GUID_NULL selects a Probe built in this file; any other class goes through CoCreateInstance.
  // Both paths leave one reference on the inner object in inner_. The tests take a reference on
  // the outer object before they call this.
  HRESULT Init(REFCLSID clsid, REFIID iid) {
    if (clsid == GUID_NULL) {
      auto* probe = new Probe(GetOwner());
      inner_ = probe->GetNonDelegatingUnknown();
      // The fresh Probe has a count of zero, and this reference is the one the destructor gives
      // back.
      inner_->AddRef();
      inner_iid_ = iid;
      return S_OK;
    }
    inner_iid_ = iid;
    // An aggregated object has to be created through IID_IUnknown, since that is the request
    // answered with its non-delegating IUnknown.
    return CoCreateInstance(clsid, GetOwner(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(&inner_));
  }
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // Asks the inner object's own query, which knows the interface. The inner's ordinary
    // QueryInterface would come back to the outer object and recurse. The pointer returned still
    // counts its references on the outer object.
    if (inner_ && riid == inner_iid_) return inner_->QueryInterface(riid, ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  LONG refs() const { return m_cRef; }

 private:
  IUnknown* inner_ = nullptr;
  IID inner_iid_ = GUID_NULL;
};

TEST(CUnknown, AggregatedObjectDelegatesToOuter) {
  g_destroyed = 0;
  auto* outer = new Outer;
  outer->NonDelegatingAddRef();
  ASSERT_EQ(outer->Init(GUID_NULL, IID_IProbe), S_OK);
  IProbe* probe = nullptr;
  ASSERT_EQ(outer->NonDelegatingQueryInterface(IID_IProbe, reinterpret_cast<void**>(&probe)), S_OK);
  EXPECT_EQ(probe->Value(), 42);
  // One reference comes from NonDelegatingAddRef and one from the query for IProbe.
  EXPECT_EQ(outer->refs(), 2);  // the inner's interface counts on the outer object
  IUnknown* identity = nullptr;
  probe->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  EXPECT_EQ(identity, outer->GetOwner());
  identity->Release();
  // Lowers the outer object's count from 2 to 1 and leaves the inner's alone, which is why nothing
  // is destroyed yet.
  probe->Release();
  EXPECT_EQ(g_destroyed, 0);
  outer->NonDelegatingRelease();  // deletes the outer, which releases the inner
  EXPECT_EQ(g_destroyed, 1);
}

TEST(ClassFactory, CreatesThroughNonDelegatingQueryAndRefusesBadAggregation) {
  const com::ClassEntry table[] = {{&CLSID_ComTestCounter, u"probe", &Probe::Create, nullptr}};
  IClassFactory* cf = nullptr;
  ASSERT_EQ(
      com::get_class_object(table, 1, CLSID_ComTestCounter, IID_IClassFactory, reinterpret_cast<void**>(&cf)),
      S_OK);
  g_destroyed = 0;
  IProbe* probe = nullptr;
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_IProbe, reinterpret_cast<void**>(&probe)), S_OK);
  // A result of 0 shows that the factory kept no reference of its own on the object it created.
  EXPECT_EQ(probe->Release(), 0u);
  EXPECT_EQ(g_destroyed, 1);
  void* p = nullptr;
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_IStream, &p), E_NOINTERFACE);  // the object is deleted again
  // The factory has to create the object before it can ask for the interface, so the refused
  // request still built and destroyed a second Probe.
  EXPECT_EQ(g_destroyed, 2);
  Probe outer;
  // With an outer object the caller may ask only for IUnknown, because any other interface would
  // delegate to the outer and leave the caller nothing that controls the inner's life.
  EXPECT_EQ(cf->CreateInstance(outer.GetOwner(), IID_IProbe, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(cf->Release(), 0u);
  // The interface id stands here for a class that the table doesn't list. The next call names a
  // listed class but asks its factory for an interface the factory doesn't have.
  EXPECT_EQ(com::get_class_object(table, 1, IID_IProbe, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(com::get_class_object(table, 1, CLSID_ComTestCounter, IID_IProbe, &p), E_NOINTERFACE);
}

// ---- Apartments ----

TEST(Apartment, CountsPerThreadAndRefusesModeChange) {
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_ComTestCounter, nullptr, CLSCTX_ALL, IID_IUnknown, &p),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  // A repeated call in the same mode returns S_FALSE but still counts, so it needs its own
  // CoUninitialize. The refused change of mode on the next line doesn't count, which leaves two
  // calls to balance.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  // A new thread starts uninitialized whatever its parent has done, and may choose the other mode.
  std::thread([] {
    void* q = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ComTestCounter, nullptr, CLSCTX_ALL, IID_IUnknown, &q),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
  // One of the two initializations remains after this, so the next creation gets as far as looking
  // up the class and fails there. After the second CoUninitialize the same call fails for want of
  // an apartment.
  CoUninitialize();
  EXPECT_EQ(CoCreateInstance(CLSID_ComTestCounter, nullptr, CLSCTX_ALL, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);
  CoUninitialize();
  EXPECT_EQ(CoCreateInstance(CLSID_ComTestCounter, nullptr, CLSCTX_ALL, IID_IUnknown, &p),
            CO_E_NOTINITIALIZED);
}

// ---- In-process servers ----

TEST_F(ComThread, RegsvrRegistersCreateWorksThenUnregisters) {
  // The class must not be registered when this test starts, or the successful creation further
  // down would not prove that regsvr did the work.
  ITestCounter* counter = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_ComTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&counter)),
            REGDB_E_CLASSNOTREG);

  std::string out;
  // The single quotes keep paths with spaces whole, and 2>&1 puts the error output into the text
  // that a failure prints.
  ASSERT_EQ(suite_test::run_command("'" + kRegsvr + "' '" + kModule + "' 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("succeeded"), std::string::npos) << out;
  const std::u16string key = u"CLSID\\" + com::guid_to_u16string(CLSID_ComTestCounter);
  EXPECT_EQ(hkcr_string(key, nullptr), "COM test counter");
  EXPECT_EQ(hkcr_string(key + u"\\InprocServer32", nullptr), module_realpath());
  EXPECT_EQ(hkcr_string(key + u"\\InprocServer32", u"ThreadingModel"), "Both");

  ASSERT_EQ(CoCreateInstance(CLSID_ComTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&counter)),
            S_OK);
  EXPECT_EQ(counter->Add(5), S_OK);
  LONG v = 0;
  EXPECT_EQ(counter->Get(&v), S_OK);
  EXPECT_EQ(v, 5);
  // A result of 0 means the counter had no other holder: neither the factory nor the loading code
  // kept a reference.
  EXPECT_EQ(counter->Release(), 0u);
  void* p = nullptr;
  // The class is registered only as an in-process server, so a request limited to local servers
  // doesn't find it.
  EXPECT_EQ(CoCreateInstance(CLSID_ComTestCounter, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);

  ASSERT_EQ(suite_test::run_command("'" + kRegsvr + "' -u '" + kModule + "' 2>&1", &out), 0) << out;
  // Both the subkey and the class key must be gone; a leftover default value would show up as
  // non-empty text.
  EXPECT_EQ(hkcr_string(key + u"\\InprocServer32", nullptr), "");
  EXPECT_EQ(hkcr_string(key, nullptr), "");
  EXPECT_EQ(CoCreateInstance(CLSID_ComTestCounter, nullptr, CLSCTX_ALL, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);
  // Unregistering what is not registered is not an error.
  EXPECT_EQ(suite_test::run_command("'" + kRegsvr + "' -u '" + kModule + "' 2>&1", &out), 0) << out;
}

// The exit codes tell the failures apart: 2 for wrong usage, 3 for a module that can't be opened
// or lacks the export, 1 when DllRegisterServer itself returns an error.
TEST(Regsvr, ReportsMissingModuleExportAndFailureCode) {
  std::string out;
  EXPECT_EQ(suite_test::run_command("'" + kRegsvr + "' 2>&1", &out), 2);
  EXPECT_NE(out.find("usage"), std::string::npos) << out;

  out.clear();
  EXPECT_EQ(suite_test::run_command("'" + kRegsvr + "' /nonexistent/module.so 2>&1", &out), 3);
  EXPECT_NE(out.find("cannot open '/nonexistent/module.so': No such file or directory"), std::string::npos)
      << out;

  out.clear();
  // PLATFORM_COM_FILE is a string literal joined to its neighbours at compile time. It names a
  // library that loads but doesn't export DllRegisterServer, so this failure comes after the
  // opening step.
  EXPECT_EQ(suite_test::run_command("'" + kRegsvr + "' '" PLATFORM_COM_FILE "' 2>&1", &out), 3);
  EXPECT_NE(out.find("has no entry point DllRegisterServer"), std::string::npos) << out;

  out.clear();
  // The variable is set in front of the command, so it reaches that child process and not the
  // tests that follow.
  EXPECT_EQ(suite_test::run_command(
                "COM_TEST_SERVER_REGISTER_FAILS=1 '" + kRegsvr + "' '" + kModule + "' 2>&1", &out),
            1);
  EXPECT_NE(out.find("DllRegisterServer of '" + kModule + "' failed: 0x80070005"), std::string::npos) << out;
}

TEST_F(ComThread, AggregatesTheServersObject) {
  register_directly();
  void* p = nullptr;
  // Serves only as an outer identity for the call that is refused.
  Probe other;
  EXPECT_EQ(
      CoCreateInstance(CLSID_ComTestCounter, other.GetOwner(), CLSCTX_INPROC_SERVER, IID_ITestCounter, &p),
      CLASS_E_NOAGGREGATION);
  auto* outer = new Outer;
  outer->NonDelegatingAddRef();
  // Goes through the CoCreateInstance path of Init, so the inner object's code lives in the loaded
  // module.
  ASSERT_EQ(outer->Init(CLSID_ComTestCounter, IID_ITestCounter), S_OK);
  ITestCounter* counter = nullptr;
  ASSERT_EQ(outer->NonDelegatingQueryInterface(IID_ITestCounter, reinterpret_cast<void**>(&counter)), S_OK);
  counter->Add(3);
  IUnknown* identity = nullptr;
  counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  // The query on the server's interface is answered by the outer object, so a client can't tell
  // that two objects are involved.
  EXPECT_EQ(identity, outer->GetOwner());
  identity->Release();
  counter->Release();
  // The counter's reference was held on the outer object and is already gone, so this is the last
  // one. The outer's destructor then releases the server's object.
  EXPECT_EQ(outer->NonDelegatingRelease(), 0u);
}

TEST_F(ComThread, CoFreeUnusedLibrariesHonoursDllCanUnloadNow) {
  register_directly();
  CoFreeUnusedLibraries();  // earlier tests of this process may have loaded it
  // The later checks mean something only if the module starts out unloaded.
  ASSERT_FALSE(module_loaded());
  ITestCounter* counter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ComTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&counter)),
            S_OK);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(module_loaded());  // an object is alive
  EXPECT_EQ(counter->Add(1), S_OK);
  counter->Release();

  IClassFactory* cf = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_ComTestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&cf)),
            S_OK);
  // The lock belongs to the server module, not to this factory, so it outlasts the release on the
  // next line. A second factory can therefore undo it below.
  cf->LockServer(TRUE);
  cf->Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(module_loaded());  // the server is locked
  ASSERT_EQ(CoGetClassObject(CLSID_ComTestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&cf)),
            S_OK);
  cf->LockServer(FALSE);
  cf->Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(module_loaded());

  // Loaded again on demand.
  ASSERT_EQ(CoCreateInstance(CLSID_ComTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&counter)),
            S_OK);
  // The object must be released before the module may go, because the code of its Release lives in
  // that module.
  counter->Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(module_loaded());
}

TEST_F(ComThread, ReportsUnloadableAndIncompleteServers) {
  constexpr GUID kMissing = {0x0BADC0DE, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
  void* p = nullptr;
  // Registration doesn't check that the file exists; the failure appears when the class is first
  // created. Each later registration of the same id replaces the path, so the one CLSID walks
  // through all three kinds of bad server.
  ASSERT_EQ(com::register_inproc_server(kMissing, u"missing", u"/nonexistent/server.so", nullptr), S_OK);
  EXPECT_EQ(CoCreateInstance(kMissing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  ASSERT_EQ(com::register_inproc_server(kMissing, u"no entry", to16(PLATFORM_COM_FILE).c_str(), nullptr),
            S_OK);
  // This file loads, unlike the first, but can't act as a class server, so the error is a
  // different one.
  EXPECT_EQ(CoCreateInstance(kMissing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_ERRORINDLL);
  // A module that does not serve the class.
  ASSERT_EQ(com::register_inproc_server(kMissing, u"other", to16(kModule).c_str(), nullptr), S_OK);
  // The module loads and has its entry point, but its table has no such class, and its own error
  // code reaches the caller unchanged.
  EXPECT_EQ(CoCreateInstance(kMissing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(com::unregister_inproc_server(kMissing), S_OK);
  EXPECT_EQ(CoCreateInstance(kMissing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);

  // A creation failure reaches the caller and the half-made object is deleted.
  register_directly();
  // The server runs inside this process and so sees the variable. It is removed right after the
  // call, or later creations would fail too.
  setenv("COM_TEST_SERVER_CREATE_FAILS", "1", 1);
  EXPECT_EQ(CoCreateInstance(CLSID_ComTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            E_ACCESSDENIED);
  unsetenv("COM_TEST_SERVER_CREATE_FAILS");
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_ComTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
            E_POINTER);
  CoFreeUnusedLibraries();
  // An object left over from the failed creation would keep the module loaded, so the unload shows
  // that it was deleted.
  EXPECT_FALSE(module_loaded());
}

TEST_F(ComThread, ClassObjectsRegisteredByTheProcessComeFirst) {
  constexpr GUID kBuiltIn = {0x0B1170, 0, 0, {1, 2, 3, 4, 5, 6, 7, 9}};
  auto* cf = new com::ClassFactory(kBuiltIn, &Probe::Create);
  // The factory starts at zero, and this is the test's own reference. The registration below holds
  // another until it is revoked, so the test's Release at the end returns 0.
  cf->AddRef();
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kBuiltIn, cf, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  IProbe* probe = nullptr;
  // Nothing was written to the registry for this class, so success here comes from the factory
  // registered in the process.
  ASSERT_EQ(CoCreateInstance(kBuiltIn, nullptr, CLSCTX_ALL, IID_IProbe, reinterpret_cast<void**>(&probe)),
            S_OK);
  EXPECT_EQ(probe->Value(), 42);
  probe->Release();
  void* p = nullptr;
  // The factory was registered for in-process use, and a request for a local server doesn't match
  // it.
  EXPECT_EQ(CoCreateInstance(kBuiltIn, nullptr, CLSCTX_LOCAL_SERVER, IID_IProbe, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // The first revoke used up the cookie, and a second one is reported as an error.
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  EXPECT_EQ(CoCreateInstance(kBuiltIn, nullptr, CLSCTX_ALL, IID_IProbe, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(cf->Release(), 0u);
}

}  // namespace
