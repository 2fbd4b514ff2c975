/*
 * Carries IMetaReader calls between two processes. On the client, MetaReaderProxy packs the
 * arguments into a Message, sends it under the method's dispatch identifier and unpacks the outs
 * from the reply. On the server, invoke unpacks the same values, calls the real object and writes
 * its HRESULT, then the outs. ProxyStubFactory serves both ends, creating the proxy and passing
 * incoming calls to invoke. The order and width of the values are fixed only by matching put and
 * get calls, so a change on one side needs the same change on the other.
 */
#include "proxy.h"

#include "com/comptr.h"
#include "com/factory.h"
#include "com/refcount.h"
#include "dispatch.h"

#include <cstring>

namespace {

using com::Message;

// Client side: every operation is one round trip; outs come back with the values the server left
// in them, so an untouched out stays as the caller had it.
class MetaReaderProxy final : public com::RefCounted<IMetaReader, IID_IDispatch, IID_IMetaReader> {
 public:
  // The object_created call is balanced by object_destroyed in the destructor.
  MetaReaderProxy(com::LocalConnection* conn, uint32_t object) : m_conn(conn), m_object(object) {
    com::object_created();
  }

  // The type information is the description both sides are built from; it needs no round trip.
  STDMETHODIMP GetTypeInfoCount(UINT* p) override { return dravit::dispatch_type_info_count(p); }
  STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** pp) override {
    return dravit::dispatch_type_info(index, pp);
  }
  // Late-bound calls run through the same description as in the server and reach the server
  // through this proxy's own operations.
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return dravit::dispatch_ids(names, count, ids);
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                      UINT* arg_error) override {
    return dravit::dispatch_invoke(this, id, flags, params, result, arg_error);
  }

  STDMETHODIMP LoadFile(BSTR path) override {
    Message args;
    // The flag keeps a null string distinct from an empty one, as both have length 0.
    args.put_bstr(path, path == nullptr, SysStringLen(path));
    return m_conn->Call(m_object, IID_IMetaReader, DISPID_MR_LoadFile, args, nullptr);
  }
  STDMETHODIMP GetStreamLength(double* len) override {
    if (!len) return E_POINTER;
    Message args, reply;
    args.put_f64(*len);
    const HRESULT hr = m_conn->Call(m_object, IID_IMetaReader, DISPID_MR_GetStreamLength, args, &reply);
    // Only a lost connection leaves the reply unread. After other failures the outs are still
    // taken, because the stub writes them whatever the method returned.
    if (hr != RPC_E_DISCONNECTED) reply.get_f64(len);
    return hr;
  }
  STDMETHODIMP GetVideoFormat(SHORT* w, SHORT* h) override {
    if (!w || !h) return E_POINTER;
    Message args, reply;
    // The caller's values travel along: a width of 77 that the server leaves alone under S_FALSE
    // comes back as 77.
    args.put_i16(*w);
    args.put_i16(*h);
    const HRESULT hr = m_conn->Call(m_object, IID_IMetaReader, DISPID_MR_GetVideoFormat, args, &reply);
    // The chain stops at the first value that can't be read, leaving the later outs as they were.
    if (hr != RPC_E_DISCONNECTED) reply.get_i16(w) && reply.get_i16(h);
    return hr;
  }
  STDMETHODIMP GetThumbNail(double pos, SHORT w, SHORT h, SAFEARRAY** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    Message args, reply;
    args.put_f64(pos);
    args.put_i16(w);
    args.put_i16(h);
    HRESULT hr = m_conn->Call(m_object, IID_IMetaReader, DISPID_MR_GetThumbNail, args, &reply);
    // Unlike the other replies, this one carries no data after a failure, so nothing may be read
    // from it.
    if (FAILED(hr)) return hr;
    const void* bytes = nullptr;
    uint32_t n = 0;
    // A successful call always comes with a byte block, even an empty one, so a missing block is
    // treated as a broken connection.
    if (!reply.get_bytes(&bytes, &n)) return RPC_E_DISCONNECTED;
    // The array is built anew on this side, since a pointer from the server means nothing in this
    // process.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, n);
    if (!psa) return E_OUTOFMEMORY;
    void* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(psa, &data))) {
      // An empty block may come with a null pointer, which memcpy must not be given.
      if (n) std::memcpy(data, bytes, n);
      SafeArrayUnaccessData(psa);
    }
    *out = psa;
    return hr;
  }
  STDMETHODIMP GetStreamTypes(VARIANT_BOOL* v, VARIANT_BOOL* a) override {
    if (!v || !a) return E_POINTER;
    Message args, reply;
    args.put_i16(*v);
    args.put_i16(*a);
    const HRESULT hr = m_conn->Call(m_object, IID_IMetaReader, DISPID_MR_GetStreamTypes, args, &reply);
    if (hr != RPC_E_DISCONNECTED) reply.get_i16(v) && reply.get_i16(a);
    return hr;
  }
  STDMETHODIMP GetAudioFormat(LONG* rate, SHORT* ch, SHORT* bits) override {
    if (!rate || !ch || !bits) return E_POINTER;
    Message args, reply;
    args.put_i32(*rate);
    args.put_i16(*ch);
    args.put_i16(*bits);
    const HRESULT hr = m_conn->Call(m_object, IID_IMetaReader, DISPID_MR_GetAudioFormat, args, &reply);
    if (hr != RPC_E_DISCONNECTED) reply.get_i32(rate) && reply.get_i16(ch) && reply.get_i16(bits);
    return hr;
  }
  STDMETHODIMP GetVideoFrameRate(double* fps) override {
    if (!fps) return E_POINTER;
    Message args, reply;
    args.put_f64(*fps);
    const HRESULT hr = m_conn->Call(m_object, IID_IMetaReader, DISPID_MR_GetVideoFrameRate, args, &reply);
    if (hr != RPC_E_DISCONNECTED) reply.get_f64(fps);
    return hr;
  }

 private:
  // The remote object is released through the connection, so that has to happen before m_conn is
  // let go.
  ~MetaReaderProxy() override {
    m_conn->ReleaseObject(m_object);
    m_conn.reset();  // before the process may be let go
    com::object_destroyed();
  }
  ComPtr<com::LocalConnection> m_conn;
  uint32_t m_object;
};

// Server side: reads the arguments, calls the object, writes the result and the outs.
HRESULT invoke(IMetaReader* r, uint32_t method, Message& in, Message& out) {
  // The return value tells only whether the call could be made; the method's own HRESULT goes into
  // out. E_INVALIDARG means the arguments could not be read or the method is unknown.
  switch (method) {
    case DISPID_MR_LoadFile: {
      BSTR path = nullptr;
      if (!in.get_bstr(&path)) return E_INVALIDARG;
      out.put_i32(r->LoadFile(path));
      // The string was allocated for this call and is freed whether or not the load succeeded.
      SysFreeString(path);
      return S_OK;
    }
    case DISPID_MR_GetStreamLength: {
      double len = 0;
      if (!in.get_f64(&len)) return E_INVALIDARG;
      out.put_i32(r->GetStreamLength(&len));
      out.put_f64(len);
      return S_OK;
    }
    case DISPID_MR_GetVideoFormat: {
      int16_t w = 0, h = 0;
      // The locals start with the client's values, so whatever the object doesn't write goes back
      // unchanged.
      if (!in.get_i16(&w) || !in.get_i16(&h)) return E_INVALIDARG;
      out.put_i32(r->GetVideoFormat(&w, &h));
      out.put_i16(w);
      out.put_i16(h);
      return S_OK;
    }
    case DISPID_MR_GetThumbNail: {
      double pos = 0;
      int16_t w = 0, h = 0;
      if (!in.get_f64(&pos) || !in.get_i16(&w) || !in.get_i16(&h)) return E_INVALIDARG;
      SAFEARRAY* psa = nullptr;
      const HRESULT hr = r->GetThumbNail(pos, w, h, &psa);
      out.put_i32(hr);
      if (SUCCEEDED(hr)) {
        void* data = nullptr;
        LONG lo = 0, hi = -1;
        if (psa && SUCCEEDED(SafeArrayGetLBound(psa, 1, &lo)) && SUCCEEDED(SafeArrayGetUBound(psa, 1, &hi)) &&
            SUCCEEDED(SafeArrayAccessData(psa, &data))) {
          // Bounds are inclusive: 0 to 9255 makes 9256 bytes.
          out.put_bytes(data, uint32_t(hi - lo + 1));
          SafeArrayUnaccessData(psa);
        } else {
          // The client expects a block after any success, so an empty one is sent when there is no
          // readable array.
          out.put_bytes(nullptr, 0);
        }
      }
      // The bytes have been put into the reply, and this side owns the array.
      if (psa) SafeArrayDestroy(psa);
      return S_OK;
    }
    case DISPID_MR_GetStreamTypes: {
      int16_t v = 0, a = 0;
      if (!in.get_i16(&v) || !in.get_i16(&a)) return E_INVALIDARG;
      out.put_i32(r->GetStreamTypes(&v, &a));
      out.put_i16(v);
      out.put_i16(a);
      return S_OK;
    }
    case DISPID_MR_GetAudioFormat: {
      int32_t rate = 0;
      int16_t ch = 0, bits = 0;
      if (!in.get_i32(&rate) || !in.get_i16(&ch) || !in.get_i16(&bits)) return E_INVALIDARG;
      out.put_i32(r->GetAudioFormat(&rate, &ch, &bits));
      out.put_i32(rate);
      out.put_i16(ch);
      out.put_i16(bits);
      return S_OK;
    }
    case DISPID_MR_GetVideoFrameRate: {
      double fps = 0;
      if (!in.get_f64(&fps)) return E_INVALIDARG;
      out.put_i32(r->GetVideoFrameRate(&fps));
      out.put_f64(fps);
      return S_OK;
    }
    default:
      return E_INVALIDARG;
  }
}

class ProxyStubFactory final : public com::RefCounted<IProxyStubFactory, IID_IProxyStubFactory> {
 public:
  ProxyStubFactory() { com::object_created(); }
  STDMETHODIMP CreateProxy(com::LocalConnection* conn, uint32_t object, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Refused before anything is allocated; these are the interfaces the proxy can answer for.
    if (riid != IID_IMetaReader && riid != IID_IDispatch && riid != IID_IUnknown) return E_NOINTERFACE;
    auto* proxy = new MetaReaderProxy(conn, object);
    // A new proxy has a count of zero, so this query gives the caller the first reference.
    return proxy->QueryInterface(riid, ppv);
  }
  STDMETHODIMP InvokeStub(IUnknown* object, REFIID riid, uint32_t method, Message& in,
                          Message& out) override {
    // The proxy turns late-bound calls into its own operations as well, so requests arrive under
    // IID_IMetaReader only.
    if (riid != IID_IMetaReader) return E_NOINTERFACE;
    ComPtr<IMetaReader> r;
    const HRESULT hr = object->QueryInterface(IID_IMetaReader, r.put_void());
    if (FAILED(hr)) return hr;
    return invoke(r.get(), method, in, out);
  }

 private:
  ~ProxyStubFactory() override { com::object_destroyed(); }
};

}  // namespace

namespace dravit {
IUnknown* new_proxy_stub_factory() {
  auto* f = new ProxyStubFactory();
  // Supplies the single reference that DllGetClassObject takes over with Attach.
  f->AddRef();
  return f;
}
}  // namespace dravit
