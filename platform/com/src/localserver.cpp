// Local servers over Unix-domain sockets: the client's class object and proxies' channel, and the
// server's call loop. Frames are a 32-bit length followed by the payload.
#include "com/localserver.h"

#include "com/bstr.h"
#include "com/comptr.h"
#include "com/refcount.h"
#include "text.h"
#include "win32/registry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace com::detail {
std::vector<std::pair<CLSID, ComPtr<IUnknown>>> local_class_objects();
}

namespace {

// The first byte of a request frame; client and server must agree on these values.
enum : uint8_t { kCreate = 1, kCall = 2, kRelease = 3 };

// Client and server each work out this path on their own, so both need the same environment; a
// server started by start_server inherits it. The file name part takes 48 bytes (5 for "/com-", 38
// for the braced GUID, 5 for ".sock"), so with Linux's 108-byte sun_path the folder can have at
// most 59.
std::string socket_path(REFCLSID clsid) {
  std::string dir;
  if (std::getenv("SUITE_REGISTRY_DIR"))
    dir = win32::registry_dir();  // a private test folder
  else if (const char* run = std::getenv("XDG_RUNTIME_DIR"))
    dir = run;
  else
    dir = win32::registry_dir();
  return dir + "/com-" + com::guid_to_string(clsid) + ".sock";
}

bool write_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the process. send may take only part of the data, hence the loop.
    const ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

bool read_all(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n) {
    const ssize_t r = recv(fd, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means that the peer closed the connection. A receive timeout, which the server sets on
    // its clients, also ends here as a failure.
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

// The length goes out in host byte order, which is enough because both ends run on the same
// machine.
bool send_frame(int fd, const std::string& data) {
  const uint32_t n = uint32_t(data.size());
  return write_all(fd, &n, 4) && write_all(fd, data.data(), n);
}

bool recv_frame(int fd, std::string* data) {
  uint32_t n = 0;
  // The length comes from the peer, so it is limited to 256 MiB before the buffer is sized from
  // it. A length of 0 passes and gives an empty string.
  if (!read_all(fd, &n, 4) || n > (256u << 20)) return false;
  data->resize(n);
  return read_all(fd, data->data(), n);
}

// Returns a connected descriptor that the caller must close, or -1 on any failure. A path that
// does not fit into sun_path with its terminator is refused rather than cut, since a cut path
// would name another socket. SOCK_CLOEXEC keeps the descriptor out of programs started later.
int connect_to(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The program of HKCR\CLSID\{clsid}\LocalServer32 without quotes; empty when not registered.
std::string local_server_path(REFCLSID clsid) {
  const std::u16string key = u"CLSID\\" + com::guid_to_u16string(clsid) + u"\\LocalServer32";
  WCHAR buf[1024];
  DWORD bytes = sizeof(buf);
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr,
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf,
                   &bytes) != ERROR_SUCCESS)
    return {};
  // bytes now holds the size that was read, terminator included, so trailing nulls are trimmed
  // before the quotes are looked at.
  std::u16string value(buf, bytes / sizeof(WCHAR));
  while (!value.empty() && value.back() == u'\0') value.pop_back();
  if (!value.empty() && value.front() == u'"') {
    const auto end = value.find(u'"', 1);
    // Keeps what stands between the quotes and drops anything after them: for "/a b" in quotes the
    // closing quote is at index 5, so 4 characters from index 1 remain. Without a closing quote
    // the rest is taken.
    value = value.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
  }
  return com::detail::to_u8(value);
}

// Makes the folder and its parents, private to the user like a runtime folder.
void make_socket_folder(const std::string& dir) {
  // Starts at 1 so that a leading slash does not give an empty name: for /run/x it makes /run,
  // then /run/x. Folders that exist make mkdir fail, which is ignored; a folder that is really
  // missing shows up later when bind fails.
  for (size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0700);
}

// Starts the server detached (a grandchild, so that no zombie is left behind).
bool start_server(const std::string& program) {
  // The child exits as soon as it has forked again, so waitpid below returns quickly. A true
  // result says only that the first fork worked; whether the program runs is learned by trying its
  // socket.
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // A session of its own keeps the server clear of signals meant for the client's terminal.
    setsid();
    if (fork() == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
      }
      execl(program.c_str(), program.c_str(), "-Embedding", static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit skips the exit handlers and stdio buffers copied from
      // the client, which must not run twice.
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return true;
}

// Looks up which class marshals the interface and gets its class object in process. It goes
// through CoGetClassObject, so the calling thread must have initialized COM, on the client and in
// the server's loop alike. An interface without a usable registration gives E_NOINTERFACE.
HRESULT proxy_stub_factory(REFIID iid, IProxyStubFactory** out) {
  *out = nullptr;
  const std::u16string key = u"Interface\\" + com::guid_to_u16string(iid) + u"\\ProxyStubClsid32";
  WCHAR buf[64];
  DWORD bytes = sizeof(buf);
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &bytes) !=
      ERROR_SUCCESS)
    return E_NOINTERFACE;
  std::u16string text(buf, bytes / sizeof(WCHAR));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  CLSID ps{};
  if (!com::guid_from_string(text, &ps)) return E_NOINTERFACE;
  return CoGetClassObject(ps, CLSCTX_INPROC_SERVER, nullptr, IID_IProxyStubFactory,
                          reinterpret_cast<void**>(out));
}

// The client's class object of one local-server class.
class LocalClassFactory final : public com::RefCounted<IClassFactory, IID_IClassFactory> {
 public:
  explicit LocalClassFactory(REFCLSID clsid, std::string program)
      : m_clsid(clsid), m_program(std::move(program)) {}
  // Finds the proxy factory first, so that no server is started for an interface that cannot be
  // marshalled. Each call opens its own connection, and the server ties the new object to that
  // connection.
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    ComPtr<IProxyStubFactory> ps;
    HRESULT hr = proxy_stub_factory(riid, ps.put());
    if (FAILED(hr)) return hr;
    // A server that is just ending may drop the first attempt: try once more with a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ComPtr<com::LocalConnection> conn;
      hr = connect(conn.put());
      if (FAILED(hr)) break;
      com::Message req, reply;
      req.data().push_back(char(kCreate));
      req.put_guid(m_clsid);
      req.put_guid(riid);
      hr = conn->Transact(req, &reply);
      int32_t result = 0;
      uint32_t object = 0;
      // The server answers a create request with both a result and an object id, even on failure.
      // A shorter reply counts as a lost connection and so leads to the second attempt.
      if (SUCCEEDED(hr) && !(reply.get_i32(&result) && reply.get_u32(&object))) hr = RPC_E_DISCONNECTED;
      if (SUCCEEDED(hr)) {
        hr = result;
        if (SUCCEEDED(hr)) {
          hr = ps->CreateProxy(conn.get(), object, riid, ppv);
          // Without a proxy nobody would release the object later, so the server is told now.
          if (FAILED(hr)) conn->ReleaseObject(object);
        }
      }
      if (hr != RPC_E_DISCONNECTED) break;
    }
    return hr;
  }
  // Holding a class object does not keep the server process running: it ends after its last
  // object, so a lock cannot be honoured from here.
  STDMETHODIMP LockServer(BOOL) override { return E_NOTIMPL; }

 private:
  // Tries a server that is already running and starts the program only when none answers. A
  // program that cannot be executed is noticed only when the wait runs out.
  HRESULT connect(com::LocalConnection** out) {
    const std::string path = socket_path(m_clsid);
    int fd = connect_to(path);
    if (fd < 0) {
      if (!start_server(m_program)) return CO_E_SERVER_EXEC_FAILURE;
      // Wait up to 20 s for the server to listen (a slow machine with sanitizers); the new process
      // can tell this one nothing before it listens, so its socket is tried.
      for (int i = 0; i < 400 && fd < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fd = connect_to(path);
      }
      if (fd < 0) return CO_E_SERVER_EXEC_FAILURE;
    }
    *out = new com::LocalConnection(fd);
    return S_OK;
  }

  CLSID m_clsid;
  std::string m_program;
};

LONG g_served_objects = 0;

}  // namespace

namespace com {

// Writes a character count and then the characters. The count 0xFFFFFFFF stands for a null string,
// which keeps it apart from an empty one with count 0.
void Message::put_bstr(const OLECHAR* b, bool is_null, uint32_t chars) {
  if (is_null) {
    put_u32(0xFFFFFFFFu);
    return;
  }
  put_u32(chars);
  put(b, size_t(chars) * sizeof(OLECHAR));
}

// On success *p points into this message's own buffer, so it is valid only while that data is
// neither changed nor destroyed.
bool Message::get_bytes(const void** p, uint32_t* n) {
  if (!get_u32(n) || m_data.size() - m_pos < *n) return false;
  *p = m_data.data() + m_pos;
  m_pos += *n;
  return true;
}

// The caller owns the string and frees it with SysFreeString. A null marker succeeds with *b left
// null; a false result means short data or no memory.
bool Message::get_bstr(OLECHAR** b) {
  uint32_t chars = 0;
  *b = nullptr;
  if (!get_u32(&chars)) return false;
  if (chars == 0xFFFFFFFFu) return true;
  // Divides what is left instead of multiplying the count that was read: with 6 bytes left at most
  // 3 characters fit, so a count of 4 is refused.
  if ((m_data.size() - m_pos) / sizeof(OLECHAR) < chars) return false;
  *b = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(m_data.data() + m_pos), chars);
  m_pos += size_t(chars) * sizeof(OLECHAR);
  return *b != nullptr;
}

LocalConnection::LocalConnection(int fd) : m_fd(fd), m_lock(new std::mutex) {}

// Closing the socket also tells the server to release whatever objects this connection still owns.
LocalConnection::~LocalConnection() {
  close(m_fd);
  delete static_cast<std::mutex*>(m_lock);
}

void LocalConnection::AddRef() { __atomic_add_fetch(&m_cRef, 1, __ATOMIC_SEQ_CST); }

void LocalConnection::Release() {
  if (__atomic_sub_fetch(&m_cRef, 1, __ATOMIC_SEQ_CST) == 0) delete this;
}

HRESULT LocalConnection::Transact(Message& request, Message* reply) {
  // Held from the send until the reply has arrived: frames carry no request number, so two threads
  // taking turns on the socket could receive each other's replies.
  std::lock_guard<std::mutex> guard(*static_cast<std::mutex*>(m_lock));
  if (!send_frame(m_fd, request.data())) return RPC_E_DISCONNECTED;
  std::string data;
  if (!recv_frame(m_fd, &data)) return RPC_E_DISCONNECTED;
  if (reply) {
    reply->data() = std::move(data);
    // Reading must begin at the start of the new data, wherever the message was read to before.
    reply->rewind();
  }
  return S_OK;
}

// Sends the object id, interface and method ahead of the arguments, in the order in which the
// server loop reads them. On return the reply stands just after the result, ready for the output
// values to be read.
HRESULT LocalConnection::Call(uint32_t object, REFIID iid, uint32_t method, Message& args, Message* reply) {
  Message req;
  req.data().push_back(char(kCall));
  req.put_u32(object);
  req.put_guid(iid);
  req.put_u32(method);
  req.data() += args.data();
  Message local;
  // The result has to be read even when the caller wants no reply, so a local message stands in.
  Message* r = reply ? reply : &local;
  HRESULT hr = Transact(req, r);
  if (FAILED(hr)) return hr;
  int32_t result = 0;
  if (!r->get_i32(&result)) return RPC_E_DISCONNECTED;
  return result;
}

void LocalConnection::ReleaseObject(uint32_t object) {
  Message req, reply;
  req.data().push_back(char(kRelease));
  req.put_u32(object);
  // A server that is gone has released the object with its process: nothing is left to undo.
  (void)Transact(req, &reply);
}

// Writes the name as the default value of the class key, empty when name is null, and the program
// under LocalServer32. program_path must not be null.
HRESULT register_local_server(REFCLSID clsid, LPCWSTR name, LPCWSTR program_path) {
  const std::u16string key = u"CLSID\\" + guid_to_u16string(clsid);
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) !=
      ERROR_SUCCESS)
    return E_FAIL;
  const std::u16string n = name ? std::u16string(name) : std::u16string();
  // Registry sizes are in bytes and include the terminator: a name of 3 characters is stored as 8
  // bytes.
  RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(n.c_str()), DWORD((n.size() + 1) * 2));
  RegCloseKey(h);
  // The quotes keep a path with spaces in one piece; local_server_path removes them again.
  const std::u16string value = std::u16string(u"\"").append(program_path).append(u"\"");
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, (key + u"\\LocalServer32").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &h, nullptr) != ERROR_SUCCESS)
    return E_FAIL;
  const LSTATUS st = RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                    DWORD((value.size() + 1) * 2));
  RegCloseKey(h);
  return st == ERROR_SUCCESS ? S_OK : E_FAIL;
}

LONG local_server_objects() { return __atomic_load_n(&g_served_objects, __ATOMIC_SEQ_CST); }

// Serves the classes registered when it starts, on the calling thread and one request at a time,
// so a slow method holds up the other clients. It blocks until a quiet period of idle_ms passes
// without objects, or until poll fails. Creating proxy stubs needs COM initialized on this thread.
HRESULT run_local_server(DWORD idle_ms) {
  struct Listener {
    CLSID clsid;
    ComPtr<IUnknown> factory;
    int fd;
    std::string path;
  };
  struct Served {
    ComPtr<IUnknown> object;
    int owner;
  };
  std::vector<Listener> listeners;
  bool served_elsewhere = false;
  for (auto& [clsid, factory] : detail::local_class_objects()) {
    const std::string path = socket_path(clsid);
    // A socket nobody answers on is left over from a server that did not end cleanly.
    const int probe = connect_to(path);
    if (probe >= 0) {
      close(probe);
      served_elsewhere = true;
      continue;  // another process serves this class
    }
    // bind fails if the file exists, even when nobody listens on it.
    unlink(path.c_str());
    // On a fresh account the folder of the sockets may not exist yet.
    make_socket_folder(path.substr(0, path.rfind('/')));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
      std::fprintf(stderr, "com: cannot listen on '%s': the path is longer than %zu bytes\n", path.c_str(),
                   sizeof(addr.sun_path) - 1);
      continue;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
      std::fprintf(stderr, "com: cannot listen on '%s': %s\n", path.c_str(), std::strerror(errno));
      if (fd >= 0) close(fd);
      continue;
    }
    listeners.push_back(Listener{clsid, std::move(factory), fd, path});
  }
  // Listening for some of the classes is enough to go on; the reason for failure matters only when
  // there is none.
  if (listeners.empty()) return served_elsewhere ? HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) : E_FAIL;

  std::map<uint32_t, Served> objects;
  std::vector<int> clients;
  std::map<GUID, ComPtr<IProxyStubFactory>, bool (*)(const GUID&, const GUID&)> stubs(
      [](const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; });
  // Ids start at 1, since a failed create request is answered with 0.
  uint32_t next_id = 1;
  using clock = std::chrono::steady_clock;
  auto round_start = clock::now();
  bool active = false;

  // Every removal goes through here, so that the published count matches the map. When the last
  // object goes, a new idle round starts, so the time spent serving does not count as idle.
  auto release_object = [&](std::map<uint32_t, Served>::iterator it) {
    objects.erase(it);
    __atomic_store_n(&g_served_objects, LONG(objects.size()), __ATOMIC_SEQ_CST);
    if (objects.empty()) {
      round_start = clock::now();
      active = false;
    }
  };

  for (;;) {
    std::vector<pollfd> fds;
    // Listeners come first and in order, so fds[i] belongs to listeners[i]; the clients follow. A
    // client accepted below is not in fds yet and is polled from the next pass on.
    for (const Listener& l : listeners) fds.push_back(pollfd{l.fd, POLLIN, 0});
    for (int c : clients) fds.push_back(pollfd{c, POLLIN, 0});
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - round_start).count();
    int timeout = int(idle_ms) - int(elapsed);
    if (timeout < 0) timeout = 0;
    // While objects exist the wait has no limit. Otherwise it lasts for the rest of the round:
    // with idle_ms 5000 and one connection at 1000 ms, the round ending at 5000 was active, so a
    // second one runs and the server ends at about 10000.
    const int n = poll(fds.data(), fds.size(), objects.empty() ? timeout : -1);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) {
      if (!objects.empty()) continue;
      // A round without objects has passed; end after a quiet one, else start another.
      if (!active) break;
      active = false;
      round_start = clock::now();
      continue;
    }
    active = true;
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const int c = accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A client that stalls in the middle of a frame must not hold up everyone else for long.
      timeval limit{30, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
      clients.push_back(c);
    }
    std::vector<int> gone;
    for (size_t i = listeners.size(); i < fds.size(); ++i) {
      // Hang-ups and errors are let through as well as data; reading the frame then fails and the
      // client is dropped.
      if (!fds[i].revents) continue;
      const int c = fds[i].fd;
      std::string frame;
      if (!recv_frame(c, &frame) || frame.empty()) {
        gone.push_back(c);
        continue;
      }
      Message in, out;
      in.data() = frame.substr(1);
      const uint8_t kind = uint8_t(frame[0]);
      if (kind == kCreate) {
        GUID clsid{}, iid{};
        HRESULT hr = in.get_guid(&clsid) && in.get_guid(&iid) ? S_OK : E_INVALIDARG;
        // Borrowed from the listener, which holds the reference for as long as the loop runs.
        IUnknown* factory = nullptr;
        if (SUCCEEDED(hr)) {
          hr = REGDB_E_CLASSNOTREG;
          for (const Listener& l : listeners)
            if (l.clsid == clsid) factory = l.factory.get();
        }
        ComPtr<IUnknown> object;
        uint32_t id = 0;
        if (factory) {
          ComPtr<IClassFactory> cf;
          hr = factory->QueryInterface(IID_IClassFactory, cf.put_void());
          if (SUCCEEDED(hr)) hr = cf->CreateInstance(nullptr, iid, object.put_void());
          if (SUCCEEDED(hr)) {
            id = next_id++;
            // The owner is the client's descriptor; calls and releases from another connection are
            // refused by comparing it.
            objects[id] = Served{std::move(object), c};
            __atomic_store_n(&g_served_objects, LONG(objects.size()), __ATOMIC_SEQ_CST);
          }
        }
        out.put_i32(hr);
        out.put_u32(id);
      } else if (kind == kCall) {
        uint32_t id = 0, method = 0;
        GUID iid{};
        HRESULT hr = in.get_u32(&id) && in.get_guid(&iid) && in.get_u32(&method) ? S_OK : E_INVALIDARG;
        auto it = objects.find(id);
        // An unknown id and another client's object get the same answer.
        if (SUCCEEDED(hr) && (it == objects.end() || it->second.owner != c)) hr = RPC_E_DISCONNECTED;
        IProxyStubFactory* ps = nullptr;
        if (SUCCEEDED(hr)) {
          auto s = stubs.find(iid);
          if (s == stubs.end()) {
            ComPtr<IProxyStubFactory> made;
            hr = proxy_stub_factory(iid, made.put());
            // Kept for the rest of the loop, so each interface is looked up in the registry only
            // once after it has been found.
            if (SUCCEEDED(hr)) ps = (stubs[iid] = std::move(made)).get();
          } else {
            ps = s->second.get();
          }
        }
        if (SUCCEEDED(hr)) hr = ps->InvokeStub(it->second.object.get(), iid, method, in, out);
        // Call reads the result as the first value of the reply, so a failure that wrote nothing
        // still needs one. If the stub has already written something, that is sent unchanged.
        if (FAILED(hr) && out.data().empty()) out.put_i32(hr);
      } else if (kind == kRelease) {
        uint32_t id = 0;
        HRESULT hr = in.get_u32(&id) ? S_OK : E_INVALIDARG;
        auto it = objects.find(id);
        if (SUCCEEDED(hr) && it != objects.end() && it->second.owner == c) release_object(it);
        out.put_i32(hr);
      } else {
        out.put_i32(E_INVALIDARG);
      }
      if (!send_frame(c, out.data())) gone.push_back(c);
    }
    // Clients are dropped only after the pass over fds. Their objects go before close, because the
    // next accept may reuse the descriptor number and would then match as owner.
    for (int c : gone) {
      // A client that went away releases what it held.
      for (auto it = objects.begin(); it != objects.end();) {
        // Taken first, because release_object erases the entry and makes its iterator invalid.
        auto next = std::next(it);
        if (it->second.owner == c) release_object(it);
        it = next;
      }
      close(c);
      std::erase(clients, c);
    }
  }
  for (Listener& l : listeners) {
    close(l.fd);
    unlink(l.path.c_str());
  }
  for (int c : clients) close(c);
  return S_OK;
}

namespace detail {
// Only reads the registration; no process is started or contacted until CreateInstance is called
// on the factory.
HRESULT local_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
  const std::string program = local_server_path(clsid);
  if (program.empty()) return REGDB_E_CLASSNOTREG;
  ComPtr<LocalClassFactory> factory(new LocalClassFactory(clsid, program));
  return factory->QueryInterface(riid, ppv);
}
}  // namespace detail

}  // namespace com
