// Local servers: classes served by another process and reached over a Unix-domain socket.
//
// A class registered under HKEY_CLASSES_ROOT\CLSID\{clsid}\LocalServer32 (default value: the
// program's path, optionally in double quotes) is creatable with CLSCTX_LOCAL_SERVER. CoCreateInstance
// connects to the socket "com-{clsid}.sock" in $XDG_RUNTIME_DIR (else the registry folder); when no
// process serves the class it starts the program with "-Embedding" and waits for it. The interface
// asked for needs a proxy: HKCR\Interface\{iid}\ProxyStubClsid32 names a class whose class object
// answers IID_IProxyStubFactory (usually an in-process server). The server process runs the same
// factory's stubs for the calls that arrive.
//
// The server side: the program registers its class objects with CLSCTX_LOCAL_SERVER and calls
// com::run_local_server on its apartment thread, which serves every call on that thread and returns
// once no object has been alive for a whole idle round.
#pragma once

#include "com/factory.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace com {

// One request or reply: values appended in order and read back in the same order.
class PLATFORM_API Message {
 public:
  void put_u32(uint32_t v) { put(&v, 4); }
  void put_i32(int32_t v) { put(&v, 4); }
  void put_i16(int16_t v) { put(&v, 2); }
  void put_f64(double v) { put(&v, 8); }
  void put_guid(const GUID& g) { put(&g, sizeof(GUID)); }
  void put_bytes(const void* p, uint32_t n) {
    put_u32(n);
    put(p, n);
  }
  // A BSTR: a null marker (0xFFFFFFFF) or its length in characters, then the characters.
  void put_bstr(const OLECHAR* b, bool is_null, uint32_t chars);

  bool get_u32(uint32_t* v) { return get(v, 4); }
  bool get_i32(int32_t* v) { return get(v, 4); }
  bool get_i16(int16_t* v) { return get(v, 2); }
  bool get_f64(double* v) { return get(v, 8); }
  bool get_guid(GUID* g) { return get(g, sizeof(GUID)); }
  // The bytes stay in the message; *p points into it.
  bool get_bytes(const void** p, uint32_t* n);
  // *b: a new BSTR (null for a null one); false when the message is short or memory runs out.
  bool get_bstr(OLECHAR** b);

  std::string& data() { return m_data; }
  void rewind() { m_pos = 0; }

 private:
  void put(const void* p, size_t n) { m_data.append(static_cast<const char*>(p), n); }
  bool get(void* p, size_t n) {
    if (m_data.size() - m_pos < n) return false;
    std::memcpy(p, m_data.data() + m_pos, n);
    m_pos += n;
    return true;
  }
  std::string m_data;
  size_t m_pos = 0;
};

// A client's connection to one server process; shared by the proxies of its objects.
class PLATFORM_API LocalConnection {
 public:
  explicit LocalConnection(int fd);
  ~LocalConnection();
  void AddRef();
  void Release();
  // Calls one method of a remote object: the reply carries the method's HRESULT first, which is
  // returned (the rest stays in reply). RPC_E_DISCONNECTED when the server is gone.
  [[nodiscard]] HRESULT Call(uint32_t object, REFIID iid, uint32_t method, Message& args, Message* reply);
  // Releases a remote object (its last proxy reference went away).
  void ReleaseObject(uint32_t object);
  // Sends one frame and reads one reply frame.
  [[nodiscard]] HRESULT Transact(Message& request, Message* reply);

 private:
  int m_fd;
  volatile LONG m_cRef = 1;
  void* m_lock;
};

}  // namespace com

DEFINE_GUID(IID_IProxyStubFactory, 0x5E3C1D2A, 0x7B41, 0x4F0E, 0x9A, 0x63, 0x21, 0x8C, 0x4D, 0x0B, 0x77,
            0x19);

// Proxies and stubs for the interfaces of one proxy library.
struct IProxyStubFactory : public IUnknown {
  // A client-side object implementing riid by calls through conn to the remote object (the
  // proxy takes a connection reference and releases the remote object when it is destroyed).
  virtual HRESULT STDMETHODCALLTYPE CreateProxy(com::LocalConnection* conn, uint32_t object, REFIID riid,
                                                void** ppv) = 0;
  // Runs one call on the server's object: reads the arguments from in, writes the method's HRESULT
  // and the outs to out. E_NOINTERFACE when the factory does not know riid.
  virtual HRESULT STDMETHODCALLTYPE InvokeStub(IUnknown* object, REFIID riid, uint32_t method,
                                               com::Message& in, com::Message& out) = 0;
};

#ifndef RPC_E_DISCONNECTED
#define RPC_E_DISCONNECTED HR(0x80010108)
#endif
#ifndef CO_E_SERVER_EXEC_FAILURE
#define CO_E_SERVER_EXEC_FAILURE HR(0x80080005)
#endif

namespace com {
// Registers HKCR\CLSID\{clsid} (default value: name) with LocalServer32 = "\"program_path\"".
[[nodiscard]] PLATFORM_API HRESULT register_local_server(REFCLSID clsid, LPCWSTR name, LPCWSTR program_path);
// Serves the class objects this process registered with CLSCTX_LOCAL_SERVER until no object has
// been alive for idle_ms (checked in rounds of idle_ms; any activity starts a new round). Closes the
// listening sockets before it returns. HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) when other processes
// serve every class, E_FAIL when no socket could be opened (the reason is printed on stderr).
[[nodiscard]] PLATFORM_API HRESULT run_local_server(DWORD idle_ms);
// Live objects served to clients (the server's lock count).
PLATFORM_API LONG local_server_objects();

namespace detail {
// CoGetClassObject's step for local servers: a class object that creates remote objects.
[[nodiscard]] HRESULT local_class_object(REFCLSID clsid, REFIID riid, void** ppv);
}  // namespace detail
}  // namespace com
