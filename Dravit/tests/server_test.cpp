// Dravit as a local server: registration switches, activation from this process, calls across the
// process boundary, two clients at once and the delayed end.
#include "checks.h"

#include "com/factory.h"
#include "com/typeinfo.h"
#include "proxy.h"
#include "suite_test/test_env.h"
#include "suite_test/wait.h"
#include "win32/registry.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace dravit_test;

const std::string kDravit = std::string(SUITE_TOOL_DIR) + "/Dravit";

// Any failure to open counts as absent, not just a missing key.
bool key_exists(HKEY root, const std::u16string& sub) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

std::u16string value_of(HKEY root, const std::u16string& sub, const char16_t* name = nullptr) {
  WCHAR buf[1024];
  DWORD bytes = sizeof(buf);
  if (RegGetValueW(root, sub.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &bytes) != ERROR_SUCCESS)
    return u"<none>";
  return std::u16string(buf);
}

const std::u16string kClsidKey = u"CLSID\\" + com::guid_to_u16string(CLSID_MetaReader);
const std::u16string kAppIdKey = u"AppID\\" + com::guid_to_u16string(APPID_Dravit);

// Has to match the name the server gives its socket: the registry folder, then "com-", the class
// identifier with its braces and ".sock".
std::string socket_path() {
  return win32::registry_dir() + "/com-" + com::guid_to_string(CLSID_MetaReader) + ".sock";
}

// Gives 0 when there is no socket. Tests keep the number and compare it later to see whether the
// same server still listens.
ino_t socket_inode() {
  struct stat st {};
  return stat(socket_path().c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits until the server's socket is gone (the server has ended); fails the test after limit_s seconds.
bool wait_server_gone(double limit_s) {
  // The limit is turned into whole milliseconds, so 15.0 becomes 15000.
  return suite_test::eventually([] { return socket_inode() == 0; }, "the server to end",
                                std::chrono::milliseconds(static_cast<long>(limit_s * 1000)));
}

class DravitServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override { CoUninitialize(); }

  // Returns null after recording the failure, so callers check the pointer before using it. On
  // success the caller owns the reference and must release it before TearDown closes COM.
  IMetaReader* create() {
    IMetaReader* r = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_MetaReader, nullptr, CLSCTX_ALL, IID_IMetaReader,
                                        reinterpret_cast<void**>(&r));
    EXPECT_EQ(hr, S_OK);
    return r;
  }
};

TEST_F(DravitServerTest, RegistrationSwitchesWriteAndRemoveKeys) {
  // A TypeLib key left by an earlier registration goes: no type library file stands behind it.
  const std::u16string typelibKey = u"TypeLib\\" + com::guid_to_u16string(LIBID_DravitLib);
  const std::u16string itfKey = u"Interface\\" + com::guid_to_u16string(IID_IMetaReader);
  HKEY stale = nullptr;
  // The version subkey is planted so that removal has to delete a key that has children.
  ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, (typelibKey + u"\\1.0").c_str(), &stale), ERROR_SUCCESS);
  RegCloseKey(stale);
  // Lower case after a slash registers as after a hyphen.
  ASSERT_EQ(suite_test::run_command("'" + kDravit + "' /regserver"), 0);
  EXPECT_EQ(value_of(HKEY_CLASSES_ROOT, kClsidKey), u"MetaReader Class");
  // The command is stored in quotes, which keeps a path with spaces together as one program name.
  EXPECT_EQ(value_of(HKEY_CLASSES_ROOT, kClsidKey + u"\\LocalServer32"),
            u"\"" + std::u16string(kDravit.begin(), kDravit.end()) + u"\"");
  EXPECT_EQ(value_of(HKEY_CLASSES_ROOT, kClsidKey + u"\\ProgID"), u"Dravit.MetaReader.1");
  EXPECT_EQ(value_of(HKEY_CLASSES_ROOT, kClsidKey + u"\\VersionIndependentProgID"), u"Dravit.MetaReader");
  EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, kClsidKey + u"\\Programmable"));
  // The class is offered by a separate process only, so no in-process server key may appear.
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, kClsidKey + u"\\InprocServer32"));
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, kClsidKey + u"\\TypeLib"));
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, typelibKey));
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, itfKey + u"\\TypeLib"));
  // The interface key names the proxy's class, which a client needs to make calls across the
  // process boundary.
  EXPECT_EQ(value_of(HKEY_CLASSES_ROOT, itfKey + u"\\ProxyStubClsid32"),
            com::guid_to_u16string(CLSID_MetaReaderProxyStub));
  EXPECT_EQ(value_of(HKEY_CLASSES_ROOT, u"Dravit.MetaReader\\CurVer"), u"Dravit.MetaReader.1");
  EXPECT_EQ(value_of(HKEY_CLASSES_ROOT, u"Dravit.MetaReader.1\\CLSID"),
            com::guid_to_u16string(CLSID_MetaReader));
  EXPECT_EQ(value_of(HKEY_CLASSES_ROOT, kAppIdKey), u"Dravit");
  EXPECT_EQ(value_of(HKEY_CLASSES_ROOT, u"AppID\\Dravit.EXE", u"AppID"),
            com::guid_to_u16string(APPID_Dravit));

  ASSERT_EQ(suite_test::run_command("'" + kDravit + "' -UnregServer"), 0);
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, kClsidKey));
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, u"Dravit.MetaReader"));
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, u"Dravit.MetaReader.1"));
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, kAppIdKey));
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, u"AppID\\Dravit.EXE"));
  // The parent keys are shared with other registered classes, so unregistering may remove only the
  // server's own entries below them.
  EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, u"AppID"));
  EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, u"CLSID"));
  // With its class key gone, activation has no server command to find and must report the class as
  // unregistered.
  IMetaReader* r = nullptr;
  EXPECT_EQ(
      CoCreateInstance(CLSID_MetaReader, nullptr, CLSCTX_ALL, IID_IMetaReader, reinterpret_cast<void**>(&r)),
      REGDB_E_CLASSNOTREG);
}

TEST_F(DravitServerTest, PerUserRegistrationGoesUnderTheUsersClasses) {
  ASSERT_EQ(suite_test::run_command("'" + kDravit + "' -RegServerPerUser"), 0);
  EXPECT_EQ(value_of(HKEY_CURRENT_USER, u"Software\\Classes\\" + kClsidKey), u"MetaReader Class");
  // HKEY_CLASSES_ROOT is a merged view that includes the user's classes, so a per-user
  // registration can be read there too.
  EXPECT_EQ(value_of(HKEY_CLASSES_ROOT, kClsidKey + u"\\ProgID"), u"Dravit.MetaReader.1");
  ASSERT_EQ(suite_test::run_command("'" + kDravit + "' -UnregServerPerUser"), 0);
  EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, u"Software\\Classes\\" + kClsidKey));
}

TEST_F(DravitServerTest, AnswersAcrossProcessesAndEndsAfterIdleTime) {
  if (fixtures().dir.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  ASSERT_EQ(suite_test::run_command("'" + kDravit + "' -RegServer"), 0);
  IMetaReader* r = create();
  ASSERT_NE(r, nullptr);
  // Creating the object has started the server, so its socket must exist by now. The number is
  // kept to recognise this same process after the release.
  const ino_t server = socket_inode();
  EXPECT_NE(server, 0u);
  check_av_file(r, mp4_file());
  check_thumbnail(r, mp4_file(), 2.5);
  check_audio_only(r, wav_file());
  check_unreadable(r, fixtures().corrupt);
  r->Release();
  // A second object within the idle time reaches the same process.
  IMetaReader* again = create();
  ASSERT_NE(again, nullptr);
  // An equal number shows that the second activation joined the running server and started no new
  // one.
  EXPECT_EQ(socket_inode(), server);
  check_unreadable(again, fixtures().missing);
  again->Release();
  // Still serving shortly after the release; gone some seconds later (5 s idle). The pause
  // measures the idle time the server keeps; it waits for no event.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(socket_inode(), server);
  // The limit is well above the five idle seconds, which leaves room for a slow machine.
  EXPECT_TRUE(wait_server_gone(15.0));
}

// Late-bound calls through the proxy reach the server and give what the direct calls give.
TEST_F(DravitServerTest, DispatchAcrossProcesses) {
  if (fixtures().dir.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  ASSERT_EQ(suite_test::run_command("'" + kDravit + "' -RegServer"), 0);
  IMetaReader* r = create();
  ASSERT_NE(r, nullptr);
  check_dispatch(r, mp4_file());
  r->Release();
  // The type description, as the server prints it.
  std::string idl;
  // The printed text is captured and searched for pieces, so the parts below must match its
  // spacing and quoting exactly.
  ASSERT_EQ(suite_test::run_command("'" + kDravit + "' -TypeLib", &idl), 0);
  for (const char* part :
       {"library DravitLib", "6C928E37-AD5A-47C4-B38B-92A45E42A848", "dual, nonextensible, oleautomation",
        "[id(4), helpstring(\"method GetThumbNail\")] HRESULT GetThumbNail([in] double "
        "fPositionInSeconds, [in] short nThumbWidth, [in] short nThumbHeight, [out] "
        "SAFEARRAY(unsigned char)* ppsaBuffer);",
        "[out, retval] double* pfLengthInSeconds", "coclass MetaReader"})
    EXPECT_NE(idl.find(part), std::string::npos) << part << "\n" << idl;
}

// The interface as its type information tells it, in the form the server prints.
std::string type_name(const TYPEDESC& t) {
  // Pointers and arrays are followed to their element type and the text is built from the inside
  // out: a pointer to an array of VT_UI1 gives "SAFEARRAY(unsigned char)*".
  switch (t.vt) {
    case VT_PTR:
      return type_name(*t.lptdesc) + "*";
    case VT_SAFEARRAY:
      return "SAFEARRAY(" + type_name(*t.lptdesc) + ")";
    case VT_BSTR:
      return "BSTR";
    case VT_R8:
      return "double";
    case VT_I2:
      return "short";
    case VT_I4:
      return "long";
    case VT_UI1:
      return "unsigned char";
    case VT_BOOL:
      return "VARIANT_BOOL";
    case VT_HRESULT:
      return "HRESULT";
    default:
      // An unlisted type prints its number, which makes the comparison with the server's text fail
      // visibly.
      return "vt" + std::to_string(t.vt);
  }
}

// Takes ownership of the string and frees it, so each BSTR may be passed just once. Null gives an
// empty string. Characters are cut to one byte, which is enough for ASCII names and help texts.
std::string narrow(BSTR b) {
  std::string s;
  for (UINT i = 0; b && i < SysStringLen(b); ++i) s.push_back(char(b[i]));
  SysFreeString(b);
  return s;
}

// Walks the type information and writes it in the exact layout of the server's printout, down to
// indentation and attribute order, because the caller looks for the result as one unbroken block.
std::string interface_text(ITypeInfo* ti) {
  TYPEATTR* a = nullptr;
  EXPECT_EQ(ti->GetTypeAttr(&a), S_OK);
  if (!a) return {};
  std::string out = "  [object, uuid(";
  const std::string g = com::guid_to_string(a->guid);
  // Drops the first and last characters, the braces, as the printed form has none.
  out += g.substr(1, g.size() - 2) + ")";
  if (a->wTypeFlags & TYPEFLAG_FDUAL) out += ", dual";
  if (a->wTypeFlags & TYPEFLAG_FNONEXTENSIBLE) out += ", nonextensible";
  if (a->wTypeFlags & TYPEFLAG_FOLEAUTOMATION) out += ", oleautomation";
  BSTR name = nullptr, help = nullptr;
  EXPECT_EQ(ti->GetDocumentation(MEMBERID_NIL, &name, &help, nullptr, nullptr), S_OK);
  out += ", helpstring(\"" + narrow(help) + "\")]\n  interface " + narrow(name) + " : IDispatch {\n";
  EXPECT_EQ(a->typekind, TKIND_DISPATCH);
  for (UINT i = 0; i < a->cFuncs; ++i) {
    FUNCDESC* f = nullptr;
    EXPECT_EQ(ti->GetFuncDesc(i, &f), S_OK);
    if (!f) break;
    // One slot for the method name and up to seven for its parameters. The first entry is the
    // method, so parameter p has its name at p + 1.
    BSTR names[8] = {};
    UINT got = 0;
    EXPECT_EQ(ti->GetNames(f->memid, names, 8, &got), S_OK);
    EXPECT_EQ(got, UINT(f->cParams) + 1);
    BSTR fhelp = nullptr;
    EXPECT_EQ(ti->GetDocumentation(f->memid, nullptr, &fhelp, nullptr, nullptr), S_OK);
    out += "    [id(" + std::to_string(f->memid) + "), helpstring(\"" + narrow(fhelp) + "\")] " +
           type_name(f->elemdescFunc.tdesc) + " " + narrow(names[0]) + "(";
    for (SHORT p = 0; p < f->cParams; ++p) {
      const ELEMDESC& e = f->lprgelemdescParam[p];
      const USHORT fl = e.paramdesc.wParamFlags;
      if (p) out += ", ";
      // The return value flag is tested first: such a parameter can carry the out flag too and
      // would then lose its "retval".
      out += (fl & PARAMFLAG_FRETVAL) ? "[out, retval] " : (fl & PARAMFLAG_FOUT) ? "[out] " : "[in] ";
      out += type_name(e.tdesc) + " " + narrow(names[p + 1]);
    }
    out += ");\n";
    ti->ReleaseFuncDesc(f);
  }
  // Valid indexes end at cFuncs - 1, so cFuncs is the first one out of range. The non-null start
  // value shows that the failing call really sets the pointer to null.
  FUNCDESC* beyond = reinterpret_cast<FUNCDESC*>(1);
  EXPECT_EQ(ti->GetFuncDesc(a->cFuncs, &beyond), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(beyond, nullptr);
  ti->ReleaseTypeAttr(a);
  return out + "  };\n";
}

// A client's IDispatch through the proxy gives one type information that says what the server
// prints, and calls made through it reach the server.
TEST_F(DravitServerTest, TypeInformationIsWhatTheServerPrints) {
  if (fixtures().dir.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  ASSERT_EQ(suite_test::run_command("'" + kDravit + "' -RegServer"), 0);
  IMetaReader* r = create();
  ASSERT_NE(r, nullptr);
  IDispatch* d = nullptr;
  ASSERT_EQ(r->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  // The 9 is a marker that the call has to overwrite with 1.
  UINT count = 9;
  EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(d->GetTypeInfoCount(nullptr), E_POINTER);
  // Only index 0 exists. Index 1 must fail and also clear this deliberately non-null pointer.
  ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(d->GetTypeInfo(1, 0, &ti), DISP_E_BADINDEX);
  EXPECT_EQ(ti, nullptr);
  EXPECT_EQ(d->GetTypeInfo(0, 0, nullptr), E_POINTER);
  ASSERT_EQ(d->GetTypeInfo(0, 0, &ti), S_OK);
  ASSERT_NE(ti, nullptr);

  std::string idl;
  ASSERT_EQ(suite_test::run_command("'" + kDravit + "' -TypeLib", &idl), 0);
  const std::string itf = interface_text(ti);
  EXPECT_NE(idl.find(itf), std::string::npos) << "type information:\n" << itf << "printed:\n" << idl;

  // Names to identifiers and a call through the type information reach the server.
  OLECHAR* names[] = {const_cast<OLECHAR*>(reinterpret_cast<const OLECHAR*>(u"getstreamlength"))};
  MEMBERID id = 0;
  // The name is given in lower case, since automation names are looked up without regard to case.
  EXPECT_EQ(ti->GetIDsOfNames(names, 1, &id), S_OK);
  EXPECT_EQ(id, DISPID_MR_GetStreamLength);
  BstrArg path(mp4_file());
  ASSERT_EQ(r->LoadFile(path.b), S_OK);
  double direct = 0;
  ASSERT_EQ(r->GetStreamLength(&direct), S_OK);
  VARIANT result;
  VariantInit(&result);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // The type information makes the call on r, the proxy, so the request travels to the server like
  // the direct one. The result must therefore equal the length read above.
  EXPECT_EQ(ti->Invoke(r, id, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_R8);
  EXPECT_DOUBLE_EQ(result.dblVal, direct);
  EXPECT_EQ(ti->GetNames(999, names, 1, &count), TYPE_E_ELEMENTNOTFOUND);
  ti->Release();
  d->Release();
  r->Release();
}

TEST_F(DravitServerTest, TwoClientsAtOnce) {
  if (fixtures().dir.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  ASSERT_EQ(suite_test::run_command("'" + kDravit + "' -RegServer"), 0);
  // One client in this process, one in a second thread, each with its own connection and object.
  ASSERT_FALSE(wav_file().empty());
  // Both of the second thread's clips are made before it starts, because making a clip on first
  // use takes no lock. The MP4 clip is used by this thread alone.
  ASSERT_FALSE(mpg_file().empty());
  IMetaReader* a = create();
  ASSERT_NE(a, nullptr);
  std::thread other([this] {
    // COM is initialised per thread, so this client needs its own pair of calls.
    EXPECT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    IMetaReader* b = create();
    // A plain test and not an assertion, since an assertion would leave the lambda before
    // CoUninitialize.
    if (b) {
      check_audio_only(b, wav_file());
      check_av_file(b, mpg_file());
      b->Release();
    }
    CoUninitialize();
  });
  check_av_file(a, mp4_file());
  other.join();
  // The first object still answers after the other client has gone.
  double len = 0;
  EXPECT_EQ(a->GetStreamLength(&len), S_OK);
  a->Release();
}

// Frames that are short, name unknown objects or claim absurd sizes are refused; the server goes on.
TEST_F(DravitServerTest, MalformedRequestsAreRefused) {
  ASSERT_EQ(suite_test::run_command("'" + kDravit + "' -RegServer"), 0);
  IMetaReader* r = create();
  ASSERT_NE(r, nullptr);
  // Connects to the socket directly, past the proxy, so the test can send any bytes it likes. The
  // server must already listen, which the object created above ensures. The copied length includes
  // the terminating zero.
  auto raw = [] {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  };
  // Sends a four-byte length in the machine's byte order, then the payload, and reads a reply
  // framed the same way. The reply's first four bytes are the HRESULT, so a shorter one is
  // rejected. False means the exchange itself failed, which is different from a refused request.
  auto exchange = [](int fd, const std::string& payload, int32_t* hr) {
    const uint32_t n = uint32_t(payload.size());
    if (write(fd, &n, 4) != 4 || write(fd, payload.data(), n) != ssize_t(n)) return false;
    uint32_t len = 0;
    if (read(fd, &len, 4) != 4 || len < 4) return false;
    std::string reply(len, '\0');
    if (read(fd, reply.data(), len) != ssize_t(len)) return false;
    std::memcpy(hr, reply.data(), 4);
    return true;
  };
  const int fd = raw();
  int32_t hr = 0;
  // A call with a truncated header, a call on an object of another client, an unknown kind.
  ASSERT_TRUE(exchange(fd, std::string("\x02\x01", 2), &hr));
  EXPECT_TRUE(FAILED(hr));
  // Builds a 33-byte frame: 1 + 4 + 16 for the interface identifier + 4 + 8. The explicit lengths
  // are needed because the literals contain zero bytes, at which a plain string would stop.
  std::string call("\x02", 1);
  call += std::string("\x01\x00\x00\x00", 4);
  call.append(reinterpret_cast<const char*>(&IID_IMetaReader), sizeof(GUID));
  call += std::string("\x02\x00\x00\x00", 4);
  call += std::string(8, '\0');
  ASSERT_TRUE(exchange(fd, call, &hr));
  EXPECT_TRUE(FAILED(hr));
  // Sent on the same connection as before, so this also shows that a refused request does not
  // close it.
  ASSERT_TRUE(exchange(fd, std::string("\x7F", 1), &hr));
  EXPECT_TRUE(FAILED(hr));
  // A frame of 4 GB: the server drops this connection.
  const uint32_t huge = 0xFFFFFFF0u;
  // Only the length is sent, with no payload after it. The server has to reject the size itself
  // and must not wait for data.
  EXPECT_EQ(write(fd, &huge, 4), 4);
  char byte;
  // Zero means the server closed the connection and a negative value that it was reset. A server
  // still waiting for the payload would leave this read blocked.
  EXPECT_LE(read(fd, &byte, 1), 0);
  close(fd);
  // The real client is unaffected.
  BstrArg path(std::string("/nonexistent/file.mp4"));
  EXPECT_TRUE(FAILED(r->LoadFile(path.b)));
  double len = -1;
  EXPECT_TRUE(FAILED(r->GetStreamLength(&len)));
  r->Release();
}

}  // namespace
