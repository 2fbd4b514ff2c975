/*
 * Takes an IDR access unit coded by the host, checks that it suits the session and later writes it
 * as a picture's access unit. host_unit_take parses the bytes and stores them in avc_host_units
 * with the offsets of what may need editing; host_unit_due matches them to a picture by display
 * index, and host_unit_write copies them out with those places edited. One unit can wait at a
 * time, so it has to be written before the next is taken. passed and last_id carry the previous
 * picture's idr_pic_id forward, because consecutive IDR pictures must not share one.
 */
#include "host_au.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "avc_control/bit_io.h"
#include "engine_internal.h"
#include "h264in.h"

namespace avc {

namespace {

// The class layout of an access unit with parameter sets: delimiter and sequence parameter set
// in the first 256 bytes, the picture parameter set in the next 256, six bytes of filler.
constexpr size_t kSetsArea = 256, kSetsBytes = 518;
// Room kept beyond the unit in the output writer: the headers written before it and the few
// bytes a rewritten unit may grow by.
constexpr size_t kSlack = 2048;

const uint8_t kUmidUuid[16] = {0xF7, 0x49, 0x3E, 0xB3, 0xD4, 0x00, 0x47, 0x96,
                               0x86, 0x86, 0xC9, 0x70, 0x7B, 0x64, 0x37, 0x2A};
// Only the first message of an SEI unit is looked at. Another size passes through untouched; this
// size must carry the UUID above and the letters UMID, or the whole access unit is refused.
constexpr size_t kUmidPayload = 497;

std::string nth(size_t i) { return "NAL unit " + std::to_string(i + 1); }

// The session's own parameter set as a NAL unit with a four-byte start code.
std::vector<uint8_t> own_set(const avc_headers* hd, int type) {
  bit_writer rbsp{}, out{};
  bs_create(&rbsp, 4096);
  bs_create(&out, 8192);
  if (type == 7)
    sps_write(&rbsp, &hd->sps);
  else
    pps_write(&rbsp, &hd->pps);
  // host_unit_take compares whole units byte for byte, start code and header byte included.
  // Trailing zeros come off below because the unit ends it compares with leave them out too.
  nal_wrap(&rbsp, &out, avc_nal_header{3, type, 0, 1});
  std::vector<uint8_t> bytes(out.start, out.start + bs_bytes(&out));
  bs_free(&rbsp);
  bs_free(&out);
  while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  return bytes;
}

// The payload of an SEI unit's first message (RBSP offsets), false when it runs past the unit.
bool first_message(const std::vector<uint8_t>& rbsp, size_t* at, size_t* size) {
  size_t i = 0, v = 0;
  while (i < rbsp.size() && rbsp[i] == 0xFF) ++i;
  // The payload type is a run of 0xFF bytes and a closing byte, and its value is not needed. This
  // steps over the closing byte; i passes the size when there was none.
  if (++i > rbsp.size()) return false;
  while (i < rbsp.size() && rbsp[i] == 0xFF) v += 255, ++i;
  if (i >= rbsp.size()) return false;
  // The size adds 255 for each 0xFF to the closing byte, so 497 is coded as 0xFF 0xF2 (255 + 242).
  v += rbsp[i++];
  // i is at most the size here, so the subtraction cannot wrap, as adding i to v on the left
  // might.
  if (v > rbsp.size() - i) return false;
  *at = i;
  *size = v;
  return true;
}

// The escaped payload of a NAL unit with its RBSP edited: the same bytes with the edited ones in
// their places when that escapes alike, else escaped anew.
std::vector<uint8_t> edited_payload(const uint8_t* esc, size_t n, const std::vector<uint8_t>& edited) {
  std::vector<uint8_t> c(esc, esc + n);
  int zeros = 0;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    // A 3 after two zeros is an emulation prevention byte: it stays in c but has no counterpart in
    // edited, so k does not advance.
    if (zeros >= 2 && esc[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = esc[i] == 0 ? zeros + 1 : 0;
    c[i] = edited[k++];
  }
  // The edit may have made or broken a 00 00 03 pattern. The patched copy is used only if it
  // unescapes to exactly the edited bytes, does not end in zero and, by the loop below, holds no
  // 00 00 followed by 0, 1 or 2.
  bool sound = unescape(c.data(), c.size()) == edited && (c.empty() || c.back() != 0);
  for (size_t i = 2; sound && i < c.size(); ++i) sound = !(c[i - 2] == 0 && c[i - 1] == 0 && c[i] <= 2);
  if (sound) return c;
  c = escape(edited);
  // A NAL unit may not end in a zero byte, which would read as padding before the next start code.
  if (!c.empty() && c.back() == 0) c.push_back(3);
  return c;
}

// The time code of a UMID message (`tag`: its time-code tag) set to the picture's; the flag bits
// of the host's bytes kept as the rate's layout keeps them.
void rewrite_time_code(uint8_t* tag, const avc_engine_settings* s, int64_t display_fields) {
  uint8_t tc[4];
  intra_class_time_code(s, display_fields, tc);
  const double r = s->NumUnitsInTick > 0 ? double(s->TimeScale) / s->NumUnitsInTick : 0.0;
  // The tolerance absorbs the rounding of the division; a zero NumUnitsInTick gives rate 0 and so
  // the other layout.
  const bool layout50 = std::fabs(r - 25) < 1e-9 || std::fabs(r - 50) < 1e-9 || std::fabs(r - 100) < 1e-9;
  uint8_t& frames = tag[2];
  uint8_t& seconds = tag[3];
  uint8_t& minutes = tag[5];
  uint8_t& hours = tag[6];
  frames = uint8_t((frames & 0xC0) | (tc[0] & 0x3F));
  seconds = uint8_t((seconds & 0x80) | (tc[1] & 0x7F));
  if (layout50) {
    // In this layout the host's bit 6 moves up to bit 7 and its old bit 7 is dropped: 0x40 with 12
    // minutes coded as 0x12 becomes 0x92.
    minutes = uint8_t(((minutes & 0x40) << 1) | (tc[2] & 0x7F));
    hours = uint8_t((hours & 0xC0) | (tc[3] & 0x3F));
  } else {
    minutes = uint8_t((minutes & 0x80) | (tc[2] & 0x7F));
    // Bits 6 and 7 change places here, so a host byte with only 0x40 set keeps 0x80 above the new
    // hours.
    hours = uint8_t(((hours & 0x40) << 1) | ((hours & 0x80) >> 1) | (tc[3] & 0x3F));
  }
  // The groups after the time code that the stream's pictures do not carry over.
  for (int g = 0; g < 6; ++g) {
    // Six groups lie 8 bytes apart; a matching one loses its first seven bytes and keeps the
    // eighth. The last byte reached is tag + 54, well inside the 497-byte payload, where the tag
    // sits at offset 20.
    uint8_t* group = tag + 8 + 8 * g;
    if (group[0] == 0x14 || group[0] == 0x62 || group[0] == 0x63 || group[0] == 0x64)
      std::memset(group, 0xFF, 7);
  }
}

// Copies whole bytes straight to the write pointer, so the writer must stand on a byte boundary.
// Nothing is written when the bytes and eight spare ones do not fit.
bool append(bit_writer* out, const uint8_t* d, size_t n) {
  if (bs_bytes(out) + n + 8 > out->capacity) return false;
  std::memcpy(out->wp, d, n);
  out->wp += n;
  return true;
}

// The total counts from the start of the writer, not from the last unit, which is how the
// parameter sets land on fixed offsets. Nothing is added when the writer is already past it.
void zero_to(bit_writer* out, size_t total) {
  for (size_t i = bs_bytes(out); i < total; ++i) bs_put_bits(8, out, 0);
  bs_align_fill(out, 0);
}

void delimiter(bit_writer* hw, bit_writer* out) {
  aud_write(hw, 0);
  nal_wrap(hw, out, avc_nal_header{0, 9, 0, 1});
}

}  // namespace

int host_unit_other_id(int id) {
  switch (id) {
    case 3:
      return 5;
    case 4:
      return 3;
    case 5:
      return 4;
    default:
      break;
  }
  // 0 is the only value with a one-bit code, so nothing can replace it.
  if (id <= 0) return -1;
  int k = 0;
  while ((int64_t(2) << k) - 1 <= id) ++k;  // id lies in [2^k - 1, 2^(k+1) - 2]
  // Values lo to hi share one Exp-Golomb length. The step is one down, wrapping from lo to hi: 2
  // gives 1, 1 gives 2 and 7 gives 14.
  const int lo = (1 << k) - 1, hi = (2 << k) - 2;
  return id > lo ? id - 1 : hi;
}

// h is changed only after the last check, so a refusal leaves it as it was.
std::string host_unit_take(avc_host_units* h, const uint8_t* d, size_t n, const avc_headers* hd,
                           size_t capacity, int64_t picture) {
  if (h->pending) return "a host access unit came before the picture of the one before it";
  if (n < 5 || d[0] || d[1] || d[2] || d[3] != 1) return "it does not begin with a four-byte start code";
  if (n + kSlack > capacity)
    return "it takes " + std::to_string(n) + " bytes, more than an access unit of the session (" +
           std::to_string(capacity > kSlack ? capacity - kSlack : 0) + ")";
  std::vector<avc_host_units::nal> nals;
  for (size_t i = 0; i + 2 < n; ++i) {
    if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
    // A zero just before the three bytes belongs to a four-byte start code.
    const size_t start = i > 0 && d[i - 1] == 0 ? i - 1 : i;
    if (!nals.empty()) {
      size_t end = start;
      while (end > nals.back().header + 1 && d[end - 1] == 0) --end;
      nals.back().end = end;
    }
    nals.push_back({start, i + 3, n, -1, -1, -1});
    i += 2;
  }
  {
    size_t end = n;
    while (end > nals.back().header + 1 && d[end - 1] == 0) --end;
    nals.back().end = end;
  }
  // A start code at the very end puts header at n, and reading the header byte below would run
  // past the data.
  for (size_t k = 0; k < nals.size(); ++k)
    if (nals[k].header >= n) return "it ends in a start code";
  const bool first = picture == 0;
  bool has_delimiter = false, has_sets = false;
  int id = -1, slices = 0;
  std::vector<int64_t> id_bits(nals.size(), -1), umid_at(nals.size(), -1);
  for (size_t k = 0; k < nals.size(); ++k) {
    avc_host_units::nal& u = nals[k];
    const uint8_t head = d[u.header];
    if (head & 0x80) return nth(k) + " has the forbidden bit set";
    u.type = head & 31;
    const uint8_t* payload = d + u.header + 1;
    const size_t bytes = u.end - u.header - 1;
    switch (u.type) {
      case 9:
        if (k != 0) return "it holds a second access unit delimiter";
        has_delimiter = true;
        break;
      case 7:
      case 8:
      case 13: {
        // Parameter sets only in the class's areas, and only the session's own.
        if (k == 2 && u.type == 8 && has_sets) break;
        // The delimiter fills bytes 0 to 5, then come the sets at 6 and 256, filler at 512 and the
        // next unit at 518. Type 13 can never match and is refused. The count test comes before
        // the accesses up to nals[4].
        const bool placed = k == 1 && u.type == 7 && has_delimiter && nals.size() > 4 && nals[1].start == 6 &&
                            nals[2].start == kSetsArea && (d[nals[2].header] & 31) == 8 &&
                            nals[3].start == 2 * kSetsArea && (d[nals[3].header] & 31) == 12 &&
                            nals[4].start == kSetsBytes;
        if (!placed) return "its parameter sets are not in the class's 256-byte areas";
        has_sets = true;
        // Both sets are checked when the first is met. They must equal the session's because
        // host_unit_write drops them from later access units, whose slices then rely on the sets
        // already in the stream.
        for (int t : {7, 8}) {
          const avc_host_units::nal& v = nals[t == 7 ? 1 : 2];
          const std::vector<uint8_t> own = own_set(hd, t);
          if (v.end - v.start != own.size() || std::memcmp(d + v.start, own.data(), own.size()) != 0)
            return t == 7 ? "its sequence parameter set is not the session's"
                          : "its picture parameter set is not the session's";
        }
        break;
      }
      case 1:
      case 2:
      case 3:
      case 4:
        return nth(k) + " is a slice of a picture that is not an IDR picture";
      case 5: {
        const std::vector<uint8_t> rbsp = unescape(payload, std::min<size_t>(bytes, 64));
        bit_reader r;
        br_init(&r, rbsp.data(), rbsp.size());
        br_get_ue(&r);  // first_mb_in_slice
        br_get_ue(&r);  // slice_type
        br_get_ue(&r);  // pic_parameter_set_id
        br_get(&r, hd->sps.log2_max_frame_num_minus4 + 4);
        // Field coding adds field_pic_flag and, when that is set, bottom_field_flag before
        // idr_pic_id.
        if (!hd->sps.frame_mbs_only && br_get(&r, 1)) br_get(&r, 1);
        // Bits consumed so far, counted in the unescaped bytes: 512 bits with 490 left puts
        // idr_pic_id at bit 22.
        const int64_t at = int64_t(rbsp.size()) * 8 - r.left;
        const uint32_t v = br_get_ue(&r);
        if (r.error || r.left < 0 || v > 65535) return nth(k) + ": its slice header does not parse";
        // host_unit_write puts one replacement value into all slices, so they have to agree.
        if (id >= 0 && int(v) != id) return "its slices carry different idr_pic_id values";
        id = int(v);
        id_bits[k] = at;
        ++slices;
        break;
      }
      case 6: {
        const std::vector<uint8_t> rbsp = unescape(payload, bytes);
        size_t at = 0, size = 0;
        if (!first_message(rbsp, &at, &size)) return nth(k) + ": its SEI message runs past the unit";
        if (size != kUmidPayload) break;
        if (std::memcmp(rbsp.data() + at, kUmidUuid, 16) != 0 ||
            std::memcmp(rbsp.data() + at + 16, "UMID", 4) != 0)
          return "its 497-byte SEI message is not the intra classes' UMID message";
        // The tag follows the 16-byte UUID and the four letters, hence offset 20.
        if (rbsp[at + 20] != 0x13) return "its UMID message has no time-code tag";
        umid_at[k] = int64_t(at + 20);
        break;
      }
      default:
        break;
    }
  }
  if (slices == 0) return "it holds no slice";
  // Its idr_pic_id is changed in place when it repeats the one of the picture before.
  if (!first && id == h->last_id && host_unit_other_id(id) < 0)
    return "its idr_pic_id " + std::to_string(id) + " repeats the one before and cannot be changed in place";
  for (size_t k = 0; k < nals.size(); ++k) {
    nals[k].id_bit = id_bits[k];
    nals[k].umid_at = umid_at[k];
  }
  // The offsets in nals were measured in d and hold equally for this copy.
  h->unit.assign(d, d + n);
  h->nals = std::move(nals);
  h->has_delimiter = has_delimiter;
  h->has_sets = has_sets;
  h->idr_pic_id = id;
  h->picture = picture;
  h->pending = true;
  return "";
}

bool host_unit_due(const avc_host_units* h, const avc_picture_entry* e) {
  return h->pending && e->display_index == h->picture;
}

void host_unit_write(avc_host_units* h, avc_picture_encoder* pe, avc_picture_entry* e) {
  const avc_engine_settings* s = pe->s;
  bit_writer* out = pe->out;
  bit_writer* hw = pe->header;
  const bool first = e->coding_number == 0;
  const int id = !first && h->idr_pic_id == h->last_id ? host_unit_other_id(h->idr_pic_id) : h->idr_pic_id;
  pe->entry = e;
  pe->wrote_sps = pe->wrote_pps = 0;
  bs_reset(out);
  if (out->capacity < h->unit.size() + kSlack) {
    pe->out_of_memory = 1;
    // The unit stays pending on this path.
    return;
  }
  size_t from = 0;
  if (first && !h->has_sets) {
    // The stream's parameter sets in the class's areas before the host's units.
    delimiter(hw, out);
    sps_write(hw, &pe->hd->sps);
    nal_wrap(hw, out, avc_nal_header{3, 7, 0, 1});
    zero_to(out, kSetsArea);
    pps_write(hw, &pe->hd->pps);
    nal_wrap(hw, out, avc_nal_header{3, 8, 0, 1});
    zero_to(out, 2 * kSetsArea);
    bs_reset(hw);
    filler_payload_write(hw, 6, s->AnnexB);
    nal_wrap(hw, out, avc_nal_header{0, 12, 0, s->AnnexB});
    // The host's own delimiter is skipped, since one has just been written ahead of the sets.
    from = h->has_delimiter ? h->nals[1].start : 0;
  } else if (!first && h->has_sets) {
    // Later access units carry no parameter sets.
    delimiter(hw, out);
    from = kSetsBytes;
  } else if (!h->has_delimiter) {
    delimiter(hw, out);
  }
  pe->wrote_sps = pe->wrote_pps = first ? 1 : 0;
  const uint8_t* d = h->unit.data();
  // First host byte not yet copied. Units without edits are passed over and go out in one piece
  // with the next edited unit or the tail.
  size_t at = from;
  for (const avc_host_units::nal& u : h->nals) {
    if (u.start < from) continue;
    const bool id_edit = u.id_bit >= 0 && id != h->idr_pic_id;
    if (!id_edit && u.umid_at < 0) continue;
    // The bytes before the unit's payload as they came, then the payload rewritten.
    if (!append(out, d + at, u.header + 1 - at)) break;
    std::vector<uint8_t> rbsp = unescape(d + u.header + 1, u.end - u.header - 1);
    if (id_edit) {
      bit_patcher p;
      bp_init(&p, rbsp.data());
      p.byte = size_t(u.id_bit / 8);
      p.bit = int(u.id_bit % 8);
      // Finds the code length: id 4 goes from 1 to 3 to 5 bits, and 5 (id + 1) in five bits is
      // 00101. The replacement has the old code's length, so the bits after it do not move.
      int len = 1;
      while ((int64_t(2) << (len / 2)) - 1 <= id) len += 2;
      bp_put(&p, uint64_t(id) + 1, len);
    }
    if (u.umid_at >= 0) rewrite_time_code(rbsp.data() + u.umid_at, s, e->display_number);
    const std::vector<uint8_t> payload = edited_payload(d + u.header + 1, u.end - u.header - 1, rbsp);
    if (!append(out, payload.data(), payload.size())) break;
    // Zero bytes trimmed from the unit's end lie from here on and are copied with the next piece.
    at = u.end;
  }
  if (!append(out, d + at, h->unit.size() - at)) pe->out_of_memory = 1;
  e->idr_pic_id = id;
  // No macroblock was coded here, so the picture reports fixed figures.
  pe->qp_min = pe->qp_max = 1;
  pe->qp_avg = 1;
  pe->qp_sum = 0;
  pe->largest_slice_bytes = 0;
  h->pending = false;
  h->unit.clear();
  h->nals.clear();
  h->passed = true;
  h->last_id = id;
}

void host_unit_before_coded(avc_host_units* h, avc_picture_entry* e) {
  const bool idr = (e->flags & pic_idr) != 0;
  // Only a picture directly after a host unit is adjusted.
  if (h->passed && idr && e->idr_pic_id == h->last_id) {
    const int other = host_unit_other_id(e->idr_pic_id);
    if (other >= 0) e->idr_pic_id = other;
  }
  h->passed = false;
  // -1 matches no parsed idr_pic_id, so a host unit after a non-IDR picture keeps its own.
  h->last_id = idr ? e->idr_pic_id : -1;
}

}  // namespace avc
