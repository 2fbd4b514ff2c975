/*
 * Scans buffers for unit starts and three-byte start codes, and keeps a graph of linked objects
 * that may own one another. Links and ownership are separate: children_ and parents_ hold raw
 * pointers that mirror each other, while owned_ decides which node deletes which. Closing a node
 * works down through its children, then cuts the links to its parents, and last asks the owner to
 * delete it. The remaining code formats stream keys, copies detected configuration bytes and keeps
 * listeners.
 */
#include "spl/spl_base.h"

#include <algorithm>
#include <cstdio>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace SPL {

// Tests one position after another and stops once minimum_ or fewer bytes are left. With size_
// 100, position_ 90 and minimum_ 4, offsets 90 to 95 are tested and a miss leaves position_ at 96,
// so a later call goes on with the untested tail.
const uint8_t* BaseParserSimple::FindNextUnit() {
  int32_t left = size_ - position_;
  const uint8_t* p = data_ + position_;
  while (left > minimum_) {
    if (IsUnitStart(p)) return Accept(p);
    ++p;
    --left;
  }
  position_ = size_ - (left < 0 ? 0 : left);
  if (position_ < 0) position_ = 0;
  return nullptr;
}

int32_t BaseParserSimple::Skip(int32_t n) {
  const int32_t rem = GetRemaining();
  if (n > rem) n = rem;
  // Away from 0, step_ is taken back before n is added: position_ 10, step_ 1 and n 5 give 14.
  position_ = (position_ == 0 ? 0 : position_ - step_) + n;
  return position_;
}

const uint8_t* FindStartCodePortable(const uint8_t* from, const uint8_t* last_start, bool four) {
  // A start at s needs s[2] == 1; search for the 01 byte from from+2 up to last_start+2.
  if (last_start < from) return nullptr;
  const uint8_t* q = from + 2;
  const uint8_t* qend = last_start + 3;  // exclusive
  while (q < qend) {
    const uint8_t* hit = static_cast<const uint8_t*>(memchr(q, 1, static_cast<size_t>(qend - q)));
    if (!hit) return nullptr;
    // q starts at from + 2, so both bytes looked at here lie at or after from.
    if (hit[-1] == 0 && hit[-2] == 0) {
      const uint8_t* s = hit - 2;
      if (four && s > from && s[-1] == 0) return s - 1;
      return s;
    }
    q = hit + 1;
  }
  return nullptr;
}

#if defined(__SSE2__)
// Sixteen candidate starts at a time: zero, zero, one at offsets 0, 1, 2. The loads reach two bytes
// past the last candidate, which callers guarantee to be inside the buffer.
const uint8_t* FindStartCodeSSE2(const uint8_t* from, const uint8_t* last_start, bool four) {
  if (last_start < from) return nullptr;
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  const uint8_t* q = from;
  // The sixteenth candidate, q + 15, must still be allowed; the load at q + 2 then ends at
  // last_start + 2 at the latest.
  while (q + 15 <= last_start) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2));
    const __m128i m = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)),
                                    _mm_cmpeq_epi8(c, one));
    const int bits = _mm_movemask_epi8(m);
    if (bits) {
      // The lowest set bit is the earliest match: bits 0x0120 give q + 5.
      const uint8_t* s = q + __builtin_ctz(static_cast<unsigned>(bits));
      if (four && s > from && s[-1] == 0) return s - 1;
      return s;
    }
    q += 16;
  }
  for (; q <= last_start; ++q) {
    if (q[0] == 0 && q[1] == 0 && q[2] == 1) {
      if (four && q > from && q[-1] == 0) return q - 1;
      return q;
    }
  }
  return nullptr;
}
#endif

const uint8_t* FindStartCode(const uint8_t* from, const uint8_t* last_start, const uint8_t*, bool four) {
#if defined(__SSE2__)
  return FindStartCodeSSE2(from, last_start, four);
#else
  return FindStartCodePortable(from, last_start, four);
#endif
}

// The owner's owned_ is not touched here, so an owned node has to be deleted through Destroy and
// not directly.
BaseRelation::~BaseRelation() {
  // Unlink from whatever is still attached so that nobody keeps a dangling pointer.
  for (BaseRelation* c : children_) {
    auto& ps = c->parents_;
    ps.erase(std::remove(ps.begin(), ps.end(), this), ps.end());
    if (c->owner_ == this) c->owner_ = nullptr;
  }
  children_.clear();
  for (BaseRelation* p : parents_) {
    auto& cs = p->children_;
    cs.erase(std::remove(cs.begin(), cs.end(), this), cs.end());
  }
  parents_.clear();
  std::vector<std::unique_ptr<BaseRelation>> owned;
  owned.swap(owned_);
  for (auto& o : owned) o->owner_ = nullptr;
  owned.clear();
}

void BaseRelation::Close() {
  while (!children_.empty()) {
    BaseRelation* c = children_.back();
    // Popped before the call, so the RemoveChild that c->Close() makes on this node finds nothing
    // and the loop moves on.
    children_.pop_back();
    c->Close();
  }
  std::vector<BaseRelation*> parents = parents_;
  for (BaseRelation* p : parents) p->RemoveChild(this);
  parents_.clear();
  if (owner_) owner_->Destroy(this);  // deletes this; nothing may follow
}

void BaseRelation::Destroy(BaseRelation* child) {
  for (auto it = owned_.begin(); it != owned_.end(); ++it) {
    if (it->get() == child) {
      // owned_ is put in order before the child is deleted, as the child's destructor can reach
      // other nodes.
      std::unique_ptr<BaseRelation> keep = std::move(*it);
      owned_.erase(it);
      keep->owner_ = nullptr;
      return;  // keep goes out of scope here
    }
  }
}

void BaseRelation::RemoveChild(BaseRelation* child) {
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it != children_.end()) children_.erase(it);
}

void BaseRelation::AddChild(BaseRelation* child) {
  if (!child || std::find(children_.begin(), children_.end(), child) != children_.end()) return;
  children_.push_back(child);
  child->AddParent(this);
}

void BaseRelation::AddParent(BaseRelation* parent) {
  if (std::find(parents_.begin(), parents_.end(), parent) == parents_.end()) parents_.push_back(parent);
}

// Takes ownership as well as linking; the returned pointer is valid until this node deletes the
// child. Null in gives null out.
BaseRelation* BaseRelation::AdoptChild(std::unique_ptr<BaseRelation> child) {
  if (!child) return nullptr;
  BaseRelation* raw = child.get();
  raw->owner_ = this;
  owned_.push_back(std::move(child));
  AddChild(raw);
  return raw;
}

// A sub_stream_id of 0 counts as none. The longest text, with three numbers of 11 characters, has
// 53 characters and fits buf.
std::string StreamKey::ToString() const {
  char buf[96];
  if (transport)
    snprintf(buf, sizeof buf, "Prog %d, PID %d", int(program), int(pid));
  else if (sub_stream_id)
    snprintf(buf, sizeof buf, "Prog %d, SID %d, SubSID %d", int(program), int(stream_id), int(sub_stream_id));
  else
    snprintf(buf, sizeof buf, "Prog %d, SID %d", int(program), int(stream_id));
  return buf;
}

BaseStreamDetector& BaseStreamDetector::operator=(const BaseStreamDetector& o) {
  if (this == &o) return *this;
  if (o.detected_) {
    SetData(o.bytes_.get(), o.count_);
    detected_ = true;
  } else {
    bytes_.reset();
    count_ = 0;
  }
  return *this;
}

// data must not point into bytes_, which is released first. Null data with a positive size leaves
// a zeroed block.
void BaseStreamDetector::SetData(const uint8_t* data, int32_t size) {
  bytes_.reset();
  count_ = 0;
  if (size > 0) {
    bytes_.reset(new uint8_t[size]());
    count_ = size;
    if (data) memcpy(bytes_.get(), data, static_cast<size_t>(size));
  }
}

void StreamStateHelper::AddListener(BaseNotify* l) {
  if (std::find(listeners_.begin(), listeners_.end(), l) == listeners_.end()) listeners_.push_back(l);
}

void StreamStateHelper::RemoveListener(BaseNotify* l) {
  auto it = std::find(listeners_.begin(), listeners_.end(), l);
  if (it != listeners_.end()) listeners_.erase(it);
}

}  // namespace SPL
