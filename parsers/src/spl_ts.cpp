/*
 * Turns transport stream packets into PES payload for the elementary stream parsers. A packet
 * header becomes an event, its continuity counter is checked, and the payload then goes either to
 * the table code or to the stream object kept for its PID. The table code joins sections into the
 * program association table and the program maps. Those maps decide which PIDs get a stream object
 * and of what kind, so payload without a matching map entry finds no parser. Packets must arrive
 * in stream order, because section assembly, PES payload and continuity checks carry state from
 * one packet to the next.
 */
#include "spl/spl_ts.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <typeinfo>

#include "spl/spl_aac.h"
#include "spl/spl_h264.h"
#include "spl/spl_template.h"

namespace SPL_TS {

using SPL::BaseEvent;
using SPL::SkipInfo;
using SPL::StreamKey;

// ---- packets

bool TSAdaptationField::Parse(const uint8_t* d, int32_t size) {
  Reset();
  flags = 0;
  pcr = opcr = 0;
  pcr_read = false;
  if (size < 1) return false;
  length = d[0];
  // A length of zero is a legal field made of the length byte alone. There is no flags byte to
  // read, so the field counts as valid with its flags left at 0.
  if (length == 0) {
    valid = true;
    return true;
  }
  // 183 is what remains of a 188-byte packet after the 4-byte header and the length byte.
  if (length > 183 || size < 2) return false;
  flags = d[1];
  // The clock references must lie within the field (and the data): a PCR needs 7 bytes of field.
  const int32_t avail = std::min<int32_t>(length, size - 1);
  const uint8_t* p = d + 2;
  // used counts the field bytes after the length byte, beginning with the flags byte. A PCR
  // followed by an OPCR therefore needs a field length of 13: 1 + 6 + 6.
  int32_t used = 1;
  auto clock = [&](uint64_t& out) {
    if (used + 6 > avail) return false;
    // The base is 33 bits at 90 kHz and the extension 9 bits at 27 MHz, with six reserved bits
    // between them that are masked out. The result counts 27 MHz ticks: a base of 90000 with
    // extension 0 gives 27000000, which is one second.
    const uint64_t base =
        uint64_t(p[0]) << 25 | uint64_t(p[1]) << 17 | uint64_t(p[2]) << 9 | uint64_t(p[3]) << 1 | (p[4] >> 7);
    const uint64_t ext = uint64_t(p[4] & 1) << 8 | p[5];
    out = base * 300 + ext;
    p += 6;
    used += 6;
    return true;
  };
  // A flagged clock that does not fit leaves the field valid, so pcr_read, not the flag, tells
  // whether pcr was filled. If the PCR does not fit, p and used stay put and the OPCR fails the
  // same test.
  if (flags & 0x10) pcr_read = clock(pcr);
  if (flags & 0x08) clock(opcr);
  valid = true;
  return true;
}

// On success field points at the caller's object and nothing is allocated. The two public parse
// methods differ in what they do with that pointer afterwards.
bool TSPacketHdr::ParseInto(const uint8_t* d, int32_t size, TSAdaptationField* f) {
  Reset();
  if (size < 4 || d[0] != 0x47) return false;
  // The sync byte is not stored: bytes[0] to bytes[2] hold packet bytes 1 to 3.
  memcpy(bytes, d + 1, 3);
  // Control value 2 means an adaptation field alone and 3 a field followed by payload. A field
  // that cannot be parsed fails the whole header, because the payload offset depends on it.
  if (GetAdaptationFieldControl() >= 2) {
    if (!f->Parse(d + 4, size - 4)) return false;
    field = f;
  }
  valid = true;
  return true;
}

bool TSPacketHdr::Parse(const uint8_t* d, int32_t size) {
  TSAdaptationField tmp;
  if (!ParseInto(d, size, &tmp)) return false;
  if (field) {
    // field still points at the local tmp, which ends with this call, so it is replaced by a heap
    // copy. owns_field records that this header is now responsible for that copy.
    field = new TSAdaptationField(tmp);
    owns_field = true;
  }
  return true;
}

// Avoids the heap copy that Parse makes. The header keeps pointing at f, so f must live and stay
// unchanged for as long as the header's field is used.
bool TSPacketHdr::ParseWithField(const uint8_t* d, int32_t size, TSAdaptationField* f) {
  return ParseInto(d, size, f);
}

// PIDs 0x10 to 0x1FFE fall into class 8, the one class for which ProcessPacket creates streams.
// The order matters: 0 and 1 must be tested before the reserved range below 0x10.
int32_t TSPacketHdr::GetPidClass() const {
  const uint16_t pid = GetPid();
  if (pid == 0) return 0;
  if (pid == 1) return 1;
  if (pid == 0x1FFF) return 9;
  if (pid < 0x10) return 7;
  return 8;
}

// The event, the header and the field are members reused for each packet. What the returned
// pointer leads to is overwritten by the next call, so a listener that needs it longer must copy
// it.
BaseEvent* TSTransportStreamParserConsumer::CreateEvent(int64_t position, const uint8_t* data, int32_t size) {
  if (!header.ParseWithField(data, size, &field)) return nullptr;
  event.Set(&header, position, data, size, false, false);
  return &event;
}

// Accepts the data once 16 headers in a row parse at one constant distance of 188, 192 or 204
// bytes. The first packet has no predecessor and counts without a distance check. The distance
// found stays in stride.
bool TSStreamDescriptor::Detect(const uint8_t* data, int32_t size) {
  TSTransportStreamParser parser;
  parser.SetData(data, size);
  const uint8_t* prev = nullptr;
  int good = 0;
  TSPacketHdr h;
  while (const uint8_t* p = parser.FindNextUnit()) {
    const int32_t follow = static_cast<int32_t>(data + size - p);
    if (!h.Parse(p, follow)) {
      good = 0;
      continue;
    }
    // Skipping ahead keeps 0x47 bytes inside a payload from being taken for packet starts. Until a
    // distance is known, 188 is used, which for wider spacing still lands before the next sync
    // byte.
    if (follow > 188) parser.Skip(stride ? stride : 188);
    if (prev) {
      const int32_t dist = static_cast<int32_t>(p - prev);
      if ((dist == 188 || dist == 192 || dist == 204) && (stride == 0 || stride == dist)) {
        stride = dist;
      } else {
        // A distance that does not fit drops the learned stride and the count, but this packet
        // becomes the new reference point, so the search resumes from here.
        stride = 0;
        prev = p;
        good = 0;
        continue;
      }
    }
    if (++good > 15) {
      SetDetected(true);
      return true;
    }
    prev = p;
  }
  return false;
}

// ---- tables

uint32_t Crc32Mpeg(const uint8_t* d, size_t n) {
  // The table is built once, at the first call. Each entry is the effect of pushing one byte
  // through the register, which lets the loop below work bytewise.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ d[i]) & 0xFF];
  return crc;
}

// Three bytes are enough for success, but the fields from table_id_extension onward are filled
// only when eight are present. With less data they keep their former values, so callers that use
// them must check the size themselves.
bool TSTableHeader::Parse(const uint8_t* d, int32_t size) {
  if (size < 3) return false;
  table_id = d[0];
  section_syntax_indicator = d[1] >> 7;
  section_length = static_cast<uint16_t>((d[1] & 0x0F) << 8 | d[2]);
  if (size >= 8) {
    table_id_extension = static_cast<uint16_t>(d[3] << 8 | d[4]);
    version_number = (d[5] >> 1) & 0x1F;
    current_next_indicator = d[5] & 1;
    section_number = d[6];
    last_section_number = d[7];
  }
  return true;
}

// Collects one section over several packets. A start call takes the total size from the section
// header, so those first three bytes must lie in the first piece; later calls append until that
// size is reached.
bool TSSectionAssembler::ParseSection(const uint8_t* data, int32_t size, bool start) {
  if (size <= 0) return false;
  if (start) {
    TSTableHeader h;
    if (!h.Parse(data, size)) return false;
    // section_length counts what follows the first three bytes: a value of 13 makes a section of
    // 16 bytes.
    expected_ = h.section_length + 3;
    if (buffer_.size() < static_cast<size_t>(expected_ + 4)) buffer_.resize(expected_ + 4);
    // Bytes after the section's end, such as 0xFF stuffing, are left out.
    collected_ = std::min(expected_, size);
    memcpy(buffer_.data(), data, collected_);
    return true;
  }
  // A continuation without a start is refused, so reading that begins mid-section waits for the
  // next unit start.
  if (buffer_.empty() || collected_ == 0) return false;
  const int32_t n = std::min(size, expected_ - collected_);
  memcpy(buffer_.data() + collected_, data, n);
  collected_ += n;
  return true;
}

bool TSTablePAT::Parse(const uint8_t* d, int32_t size) {
  valid = false;
  programs.clear();
  if (!header.Parse(d, size) || header.table_id != 0 || size < 8) return false;
  const int32_t len = header.section_length;
  // The length covers 5 more header bytes, 4 bytes per program and 4 CRC bytes, so n programs give
  // 9 + 4n. Integer division takes care of the odd byte: 13 gives 5 / 4 = 1 and 17 gives 9 / 4 =
  // 2. A table without programs is refused.
  const int32_t count = (len - 8) / 4;
  if (count <= 0 || len + 3 > size) return false;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* e = d + 8 + 4 * i;
    programs.push_back(
        {static_cast<uint16_t>(e[0] << 8 | e[1]), static_cast<uint16_t>((e[2] & 0x1F) << 8 | e[3])});
  }
  // The entries are read before the checksum is known, so they must be dropped again when it does
  // not match.
  if (Crc32Mpeg(d, len + 3) != 0) {
    programs.clear();
    return false;
  }
  valid = true;
  return true;
}

bool TSTablePMT::Parse(const uint8_t* d, int32_t size) {
  valid = false;
  entries.clear();
  descriptors.Clear();
  program_info.clear();
  program_info_length = 0;
  if (!header.Parse(d, size) || header.table_id != 2 || size < 12) return false;
  const int32_t len = header.section_length;
  // 13 is the length of a map without descriptors or streams: 9 header bytes after the length
  // field plus 4 CRC bytes. The first half of the test keeps the later reads and the CRC inside
  // the data.
  if (len + 3 > size || len < 13) return false;
  pcr_pid = static_cast<uint16_t>((d[8] & 0x1F) << 8 | d[9]);
  program_info_length = static_cast<uint16_t>((d[10] & 0x0F) << 8 | d[11]);
  const int32_t P = program_info_length;
  if (12 + P > len + 3 - 4) return false;
  program_info.assign(d + 12, d + 12 + P);
  if (P && !descriptors.SetDescriptorBytes(d + 12, P)) return false;
  int32_t at = 12 + P;
  const int32_t end = len + 3 - 4;  // the loop stops before the CRC
  // Each entry has 5 fixed bytes followed by its descriptors. With a length of 18 and no program
  // descriptors, at is 12 and end is 17, so exactly one entry without descriptors fits.
  while (at + 5 <= end) {
    Entry e;
    e.stream_type = d[at];
    e.elementary_pid = static_cast<uint16_t>((d[at + 1] & 0x1F) << 8 | d[at + 2]);
    const int32_t E = (d[at + 3] & 0x0F) << 8 | d[at + 4];
    // Descriptors that would run into the CRC make the whole map fail, since the start of the next
    // entry could no longer be trusted.
    if (E > 4096 || at + 5 + E > end) return false;
    e.descriptors.SetDescriptorBytes(d + at + 5, E);
    entries.push_back(std::move(e));
    at += 5 + E;
  }
  if (Crc32Mpeg(d, len + 3) != 0) {
    entries.clear();
    return false;
  }
  valid = true;
  return true;
}

// PID 0 and the fixed range 0x1FC8 to 0x1FCF count as table PIDs from the start. The others are
// learned: OnPat adds program map PIDs and OnPmt adds object descriptor PIDs.
bool TSTableSupervisor::IsTablePid(uint16_t pid) const {
  return pid == 0 || table_pids_.count(pid) || (pid >= 0x1FC8 && pid <= 0x1FCF);
}

bool TSTableSupervisor::ProcessSection(const TSPacketHdr& h, const uint8_t* packet) {
  const uint16_t pid = h.GetPid();
  if (!IsTablePid(pid) || !h.HasPayload()) return false;
  const int32_t off = h.GetPayloadOffset();
  if (off >= 188) return false;
  const uint8_t* p = packet + off;
  int32_t n = 188 - off;
  int32_t pointer = 0;
  const bool start = h.GetUnitStart();
  // At a unit start the first payload byte tells how many bytes lie ahead of the new section. With
  // a payload offset of 4 and a pointer of 0, the section begins at packet byte 5 and has 183
  // bytes available. A pointer beyond the packet is refused.
  if (start) {
    pointer = p[0];
    ++p;
    --n;
    if (pointer > n) return false;
  }
  if (pid == 0) {
    if (!pat_assembly_.ParseSection(p + pointer, n - pointer, start)) return false;
    if (!pat_assembly_.IsComplete()) return false;
    TSTablePAT pat;
    if (!pat.Parse(pat_assembly_.Data(), pat_assembly_.Size())) {
      pat_assembly_.ResetBuffer();
      return false;
    }
    pat_ = pat;
    OnPat(pat_);
    return true;
  }
  // A program map needs a valid association table first; the fixed range is exempt and is entered
  // in table_pids_ when its first packet comes.
  if (!(pid >= 0x1FC8 && pid <= 0x1FCF) && !pat_.IsValid()) return false;
  auto tp = table_pids_.find(pid);
  if (tp == table_pids_.end()) {
    if (!(pid >= 0x1FC8 && pid <= 0x1FCF)) return false;
    tp = table_pids_.emplace(pid, TablePid{}).first;
  }
  if (tp->second.kind == 2) return ProcessOdSection(pid, p + pointer, n - pointer, start);
  // Kind 1 marks program maps. Packets of other kinds, such as the PID listed under program number
  // 0, are reported as handled without being parsed.
  if (tp->second.kind != 1 || n == 0) return true;
  // Each PID has its own assembler, because sections on different PIDs may be interleaved packet
  // by packet.
  TSSectionAssembler& a = pmt_assembly_[pid];
  if (!a.ParseSection(p + pointer, n - pointer, start)) {
    a.ResetBuffer();
    return false;
  }
  if (!a.IsComplete()) return false;
  TSTableHeader peek;
  peek.Parse(a.Data(), a.Size());
  // An unchanged valid map is announced again without being parsed.
  auto kept = pmts_by_pid_.find(pid);
  if (kept != pmts_by_pid_.end() && kept->second.IsValid() &&
      kept->second.header.version_number == peek.version_number &&
      kept->second.header.table_id_extension == peek.table_id_extension) {
    // The repeat still has effects: OnPmt raises the count that AreStreamsComplete looks at, and
    // the container tries again to create streams that could not be made earlier.
    OnPmt(kept->second);
    return true;
  }
  TSTablePMT pmt;
  if (!pmt.Parse(a.Data(), a.Size())) {
    a.ResetBuffer();
    return false;
  }
  // The PID is not part of the section, so it is filled in here, before OnPmt uses it to find the
  // table's repeat count.
  pmt.pmt_pid = pid;
  pmts_by_pid_[pid] = pmt;
  // The stored map is passed rather than the local one, since the container's event keeps a
  // pointer to it after this call.
  OnPmt(pmts_by_pid_[pid]);
  return true;
}

// emplace leaves a known PID untouched, so a repeated association table does not set its repeat
// count back to 0. Program number 0 names the network PID, which carries no program map and gets
// kind 3.
void TSTableSupervisor::OnPat(const TSTablePAT& pat) {
  for (const auto& pr : pat.programs) {
    if (pr.program_number == 0)
      table_pids_.emplace(pr.pid, TablePid{3, 0});
    else
      table_pids_.emplace(pr.pid, TablePid{1, 0});
  }
}

void TSTableSupervisor::OnPmt(const TSTablePMT& pmt) {
  auto tp = table_pids_.find(pmt.pmt_pid);
  if (tp != table_pids_.end()) ++tp->second.count;
  // For a program map, the table id extension is the program number, which is also what
  // AreStreamsComplete looks up.
  pmts_by_program_[pmt.header.table_id_extension] = pmt;
  bool sl = false;
  // Types 0x12 and 0x13 are MPEG-4 streams in sync-layer packets, the first in PES and the second
  // in sections. Programs without them need no object descriptors.
  for (const auto& e : pmt.entries) sl |= e.stream_type == 0x12 || e.stream_type == 0x13;
  if (!sl) return;
  // The initial object descriptor names the object-descriptor streams, whose PIDs carry sections.
  bool found = false;
  for (size_t i = 0; i < pmt.descriptors.Count() && !found; ++i) {
    const auto& d = pmt.descriptors[i];
    int32_t consumed = 0;
    SPL_MPEG4::MPEG4DescriptorIOD iod;
    // Tag 0x1D holds the initial object descriptor. The first one that parses replaces iod_; one
    // that fails leaves the earlier iod_ in place.
    if (d.GetTag() == 0x1D && iod.Parse(d.GetBytes(), d.GetSize(), &consumed)) {
      iod_ = iod;
      found = true;
    }
  }
  if (!found) return;
  for (const auto& es : iod_.esList) {
    const uint8_t st = es.decoderConfig.streamType;
    // Stream type 1 is object descriptors and 3 is scene description. The initial descriptor knows
    // streams by ES ID alone, so the map entry with the same ID supplies the PID.
    if (st != 1 && st != 3) continue;
    for (const auto& e : pmt.entries) {
      if (e.stream_type != 0x12 && e.stream_type != 0x13) continue;
      const uint16_t id = EntryEsId(e);
      if (id && id == es.ES_ID && !IsTablePid(e.elementary_pid))
        table_pids_.emplace(e.elementary_pid, TablePid{2, 0});
    }
  }
}

// The sync-layer header cannot be read without its configuration, so the PID is first traced
// through the map entry's ES ID to the descriptor in iod_. Without a match the packet is ignored
// and reported as handled.
bool TSTableSupervisor::ProcessOdSection(uint16_t pid, const uint8_t* p, int32_t n, bool start) {
  const SPL_MPEG4::MPEG4DescriptorES* es = nullptr;
  for (const auto& [num, pmt] : pmts_by_program_) {
    for (const auto& e : pmt.entries) {
      const uint16_t id = EntryEsId(e);
      if (!id || e.elementary_pid != pid) continue;
      es = iod_.FindEs(id);
      break;
    }
    if (es) break;
  }
  if (!es) return true;
  if (n <= 0 || !od_section_.assembly.ParseSection(p, n, start)) {
    od_section_.assembly.ResetBuffer();
    return false;
  }
  if (!od_section_.assembly.IsComplete()) return false;
  const bool ok = od_section_.ParseOd(od_section_.assembly.Data(), od_section_.assembly.Size(), es->slConfig);
  // ParseOd has taken what it needs by now. Emptying the buffer makes the next section begin with
  // a unit start.
  od_section_.assembly.ResetBuffer();
  return ok;
}

// Reads the 16-bit ES ID from the SL descriptor, tag 0x1E: the bytes 1E 02 00 65 give 101. A
// return of 0 means no usable descriptor, so callers treat 0 as no ID.
uint16_t EntryEsId(const TSTablePMT::Entry& e) {
  SPL::TSDescriptorBase d;
  if (!e.descriptors.FindFirst(0x1E, &d) || d.GetLength() != 2 || d.GetSize() < 4) return 0;
  return static_cast<uint16_t>(d.GetBytes()[2] << 8 | d.GetBytes()[3]);
}

// Object descriptors pile up over several sections. One with a known ID is merged into the entry
// already kept, so ods_ holds at most one entry for an ID.
void TSSection14496::OnOd(SPL_MPEG4::MPEG4DescriptorOD& od) {
  for (auto& kept : ods_) {
    if (kept.ObjectDescriptorID == od.ObjectDescriptorID) {
      kept.MergeEs(od);
      return;
    }
  }
  ods_.push_back(od);
}

bool TSSection14496::ParseOd(const uint8_t* d, int32_t size, const SPL_MPEG4::MPEG4DescriptorSLConfig& sl) {
  valid = false;
  TSTableHeader h;
  if (size < 8 || !h.Parse(d, size) || h.table_id != 5) return false;
  // The declared section length limits parsing even when the buffer holds more, and the buffer
  // size limits it when the length claims too much.
  const int32_t end = std::min<int32_t>(size, h.section_length + 3);
  SPL_MPEG4::MPEG4HdrSyncLayer slh;
  if (!slh.Parse(d + 8, std::max(0, end - 8), sl, false)) return false;
  int32_t at = 8 + slh.header_length;
  // Tag 0x01 is an object descriptor update, followed by a length byte. The length is cut to what
  // is left in the section. A section with another command still counts as valid but adds nothing.
  if (at + 2 <= end && d[at] == 0x01) {
    const int32_t len = std::min<int32_t>(d[at + 1], end - at - 2);
    ParseDescriptors(d + at + 2, len);
  }
  valid = true;
  return true;
}

// The result points into ods_, so it should be used before another section changes that list.
const SPL_MPEG4::MPEG4DescriptorES* TSSection14496::FindEsDescriptor(uint16_t es_id) const {
  for (const auto& od : ods_)
    if (const auto* e = od.FindEs(es_id)) return e;
  return nullptr;
}

// The first match wins when several programs share a PID. out may be null, and it is not written
// when nothing is found.
const TSTablePMT::Entry* TSTableSupervisor::FindEntry(uint16_t pid, const TSTablePMT** out) const {
  for (const auto& [num, pmt] : pmts_by_program_)
    for (const auto& e : pmt.entries)
      if (e.elementary_pid == pid) {
        if (out) *out = &pmt;
        return &e;
      }
  return nullptr;
}

// ---- stream kinds

static bool IsRegistration(const SPL::TSDescriptorBase& d, const char* id) {
  // Six bytes are needed: tag, length and the four identifier characters.
  return d.GetTag() == 5 && d.GetLength() >= 4 && d.GetSize() >= 6 && !memcmp(d.GetBytes() + 2, id, 4);
}

static bool IsHdmvLpcmRegistration(const SPL::TSDescriptorsList& es) {
  SPL::TSDescriptorBase r;
  if (!es.FindFirst(5, &r)) return false;
  static const uint8_t kBody[6] = {'H', 'D', 'M', 'V', 0xFF, 0x80};
  // The length must be 8, yet only the first six body bytes are compared; the last two may hold
  // anything. Tag, length and those six bytes explain the size check of 8.
  return r.GetLength() == 8 && r.GetSize() >= 8 && !memcmp(r.GetBytes() + 2, kBody, 6);
}

// Finds the parser kind for a map entry, with 0 meaning none. Types with a fixed meaning come
// first, then the descriptors decide, since the values from 0x80 up depend on who registered the
// program or stream. E and P may be null.
int32_t MapStreamKind(uint8_t t, const SPL::TSDescriptorsList* E, const SPL::TSDescriptorsList* P) {
  switch (t) {
    case 0x01:
    case 0x02:
      return 1;
    case 0x03:
    case 0x04:
      return 2;
    case 0x0F:
      return 4;
    case 0x10:
      return 9;
    case 0x11:
      return 5;
    case 0x12:
      return 26;
    case 0x13:
      return 25;
    case 0x1B:
      return 10;
    default:
      break;
  }
  if (E && (t == 0x06 || t == 0xEA)) return E->GetFirstClassification();
  SPL::TSDescriptorBase preg;
  const bool has_preg = P && P->FindFirst(5, &preg);
  // An HDMV program gives these types its own meaning, so the switch returns in each case and the
  // general rules below are not reached.
  if (has_preg && IsRegistration(preg, "HDMV")) {
    switch (t) {
      case 0x81:
      case 0xA1:
        return 3;
      case 0x90:
        return 19;
      case 0x91:
        return 20;
      case 0x92:
        return 21;
      case 0x80:
        return (E && IsHdmvLpcmRegistration(*E)) ? 22 : 0;
      default:
        return 0;
    }
  }
  if (E) {
    if (t == 0x80 && IsHdmvLpcmRegistration(*E)) return 22;
    if (t >= 0x80 && E->Contains(5)) return E->GetFirstClassification();
  }
  // This leaves the default for 0x81. It applies without a program registration or with CUEI,
  // which marks splice messages and says nothing about audio. Another registration, or a kind
  // named by the stream's own descriptors, rules it out.
  if (has_preg && !IsRegistration(preg, "CUEI")) return 0;
  if (E && E->GetFirstClassification()) return 0;
  return t == 0x81 ? 3 : 0;
}

// The kind fixed from outside wins, then the stream type, and last the PES stream id. Type 0x06
// with id 0xC1 and no override reaches the id ranges and gives 2.
int32_t PidStreamKind(int32_t override_kind, uint8_t t, uint8_t id) {
  if (override_kind) return override_kind;
  switch (t) {
    case 0x01:
    case 0x02:
      return 1;
    case 0x03:
    case 0x04:
      return 2;
    case 0x0F:
      return 4;
    case 0x10:
      return 9;
    case 0x1B:
      return 10;
    case 0x81:
      return 3;
    case 0xEA:
      return 17;
    default:
      break;
  }
  if (id == 0xBD) return 3;
  if (id >= 0xC0 && id <= 0xDF) return 2;
  if (id >= 0xE0 && id <= 0xEF) return 1;
  return 0;
}

SPL_PS::PSPESStream* TSProgramStream::CreateStream(const StreamKey& key) {
  // The detector is a child of this program stream, which deletes it when it closes.
  return CreateDetector(key, PidStreamKind(kind_, stream_type_, key.stream_id));
}

// ---- sync-layer PID streams

using SLH264Template = SPL::BaseStreamTemplate<SPL_H264::H264ParserProcessorNALU, SPL_PS::PSPESStreamSL>;
using SLAACTemplate = SPL::BaseStreamTemplate<SPL_AAC::AACProcessorInPlace, SPL_PS::PSPESStreamSL>;

void TSStreamPIDSL::CompleteDetection() {
  // A parser is made once; later calls must not add a second one to the program stream.
  if (made_) return;
  const auto& dc = es_.decoderConfig;
  StreamKey key;
  key.program = program;
  key.stream_id = 0xE0;
  key.pid = pid;
  key.transport = 1;
  SPL_PS::PSPESStream* made = nullptr;
  if (dc.streamType == 4) {
    auto* t = new SLH264Template(key, nullptr);
    // The configuration is set before the parser is handed over, as it describes the packet
    // headers the parser will meet.
    t->SetSLConfig(es_.slConfig);
    // Parameter sets travel in the decoder configuration, not in the stream.
    const auto& avc = dc.specific.avc;
    auto& consumer = t->GetProcessor()->GetConsumer();
    if (avc.sps[0].count) consumer.sps.ParseNAL(avc.sps[0].bytes, avc.sps[0].count);
    if (avc.pps[0].count) consumer.pps.ParseNAL(avc.pps[0].bytes, avc.pps[0].count);
    t->SetKind(SPL::kKindH264);
    made = t;
  } else if (dc.streamType == 5) {
    auto* t = new SLAACTemplate(key, nullptr);
    t->SetSLConfig(es_.slConfig);
    t->SetKind(SPL::kKindAacAdts);
    made = t;
  }
  // Other stream types make no parser. made_ stays false, so a later call looks again.
  if (!made) return;
  made_ = true;
  program_stream_.AddStream(made);
}

// ---- PID streams

bool TSStreamPID::StartPayload(int64_t position, const uint8_t* data, int32_t size, bool discontinuity,
                               bool random_access) {
  // A payload whose PES header cannot be read is dropped but reported as handled. pes_ and event_
  // are members, so the next start overwrites them.
  if (!pes_.Parse(data, size, true)) return true;
  event_.Set(&pes_, position, data, size, discontinuity, random_access);
  SkipInfo skip;
  return program_stream_.OnPESPacket(&event_, &skip);
}

// Only a unit start carries a PES header; these bytes go on as they are and belong to the packet
// opened by StartPayload.
bool TSStreamPID::ContinuePayload(int64_t position, const uint8_t* data, int32_t size, bool discontinuity) {
  SkipInfo skip;
  return program_stream_.ProcessPayload(position, data, size, &skip, discontinuity);
}

// ---- container

TSTransportStream::~TSTransportStream() { pid_streams_.clear(); }

// pid_streams_ and last_ hold plain pointers to children taken over in CreatePidStream. They are
// cleared before the base class closes, so no pointer to a closed child is left.
void TSTransportStream::Close() {
  pid_streams_.clear();
  last_ = nullptr;
  BaseStream::Close();
}

void TSTransportStream::RemoveChild(SPL::BaseRelation* child) {
  for (auto it = pid_streams_.begin(); it != pid_streams_.end();) {
    // The child is looked up by address, not by PID, and erase returns the next position so the
    // loop can go on.
    if (it->second == child)
      it = pid_streams_.erase(it);
    else
      ++it;
  }
  if (last_ == child) last_ = nullptr;
  BaseStream::RemoveChild(child);
}

void TSTransportStream::Flush() {
  for (auto& s : pid_streams_) s.second->Flush();
}

// Stream objects and the learned stride_ stay, while positions and counters are forgotten. Without
// that, the first packet after a jump would look like a continuity gap.
void TSTransportStream::Reset() {
  for (auto& s : pid_streams_) s.second->Reset();
  ClearTablePids();
  continuity_.clear();
  last_packet_ = -1;
  stride_votes_ = 0;
}

bool TSTransportStream::ProcessEvent(BaseEvent* event, SkipInfo* skip) {
  // Called for every packet: the exact type is checked, which costs less than a dynamic_cast.
  using PacketEvent = SPL::BaseEventParser<TSPacketHdr>;
  if (event && typeid(*event) == typeid(PacketEvent))
    return ProcessPacket(static_cast<PacketEvent*>(event), skip);
  return false;
}

// Returns 0 for a packet in order, 1 after a gap and 2 for a duplicate. Null packets are left out
// because their counter has no meaning.
int TSTransportStream::CheckContinuity(const TSPacketHdr& h) {
  const uint16_t pid = h.GetPid();
  if (pid == 0x1FFF) return 0;
  const uint8_t cc = h.GetContinuityCounter();
  auto it = continuity_.find(pid);
  if (it == continuity_.end()) {
    continuity_.emplace(pid, cc);
    return 0;
  }
  const uint8_t old = it->second;
  it->second = cc;
  // The counter advances only with payload, so an equal value is normal for a packet without one
  // and marks a repeat otherwise.
  if (cc == old) return h.HasPayload() ? 2 : 0;
  // The counter has four bits: after 15 comes (15 + 1) & 15 = 0. Going from 5 to 7 reports a gap.
  return cc == ((old + 1) & 15) ? 0 : 1;
}

bool TSTransportStream::ProcessPacket(SPL::BaseEventParser<TSPacketHdr>* event, SkipInfo* skip) {
  // Announced before any check, so listeners also see short and repeated packets.
  Announce(TS_PACKET, event);
  // Learn a 192- or 204-byte stride from packets found that far apart in a row.
  const int64_t at = event->GetPosition();
  const int64_t dist = last_packet_ >= 0 ? at - last_packet_ : 0;
  last_packet_ = at;
  if (stride_ == 188 && (dist == 192 || dist == 204)) {
    // The fourth vote switches the stride. From then on stride_ is no longer 188, so this branch
    // is not entered again.
    if (++stride_votes_ >= 4) stride_ = static_cast<int32_t>(dist);
  } else if (dist != stride_) {
    stride_votes_ = 0;
  }
  // The whole stride is skipped, so the next search starts at the next sync byte itself.
  skip->skip = event->GetSize() > stride_ ? stride_ : 188;
  const TSPacketHdr& h = *event->GetHeader();
  if (event->GetSize() < 188) return true;
  const int cont = CheckContinuity(h);
  // Duplicates stop here, before the clock and the payload are used a second time.
  if (cont == 2) return true;
  if (h.HasAdaptationField() && h.GetAdaptationField()->HasPcr()) OnPcr(h.GetAdaptationField()->pcr);
  const uint16_t pid = h.GetPid();
  auto it = pid_streams_.find(pid);
  TSStreamPID* s = it == pid_streams_.end() ? nullptr : it->second;
  const bool disc = cont == 1;
  const bool ra = h.HasAdaptationField() && h.GetAdaptationField()->IsRandomAccess();
  const int32_t off = h.GetPayloadOffset();
  // Tables are handled before streams, so a PID known to carry sections does not reach the PES
  // code.
  if (IsTablePid(pid)) {
    ProcessSection(h, event->GetData());
    return true;
  }
  if (h.GetPidClass() == 8 && h.HasPayload() && off < 188) {
    if (!s) s = CreateStreamForPid(pid);
    if (!s) {
      // The counter is forgotten while nobody reads this PID. When a stream is created later, its
      // first packet then counts as in order rather than as a gap.
      continuity_.erase(pid);
      return false;
    }
    const int64_t pos = event->GetPosition() + off;
    const uint8_t* d = event->GetData() + off;
    if (h.GetUnitStart())
      s->StartPayload(pos, d, 188 - off, disc, ra);
    else
      s->ContinuePayload(pos, d, 188 - off, disc);
    return true;
  }
  if (!s) continuity_.erase(pid);
  return true;
}

// Needs a map entry, a supported type and a valid kind, and returns null otherwise. ProcessPacket
// calls it again at the next payload, so a null result is not final.
TSStreamPID* TSTransportStream::CreateStreamForPid(uint16_t pid) {
  const TSTablePMT* pmt = nullptr;
  const TSTablePMT::Entry* e = FindEntry(pid, &pmt);
  if (!e) return nullptr;
  const uint8_t type = MapStreamType(e->stream_type, pid);
  if (!IsStreamTypeSupported(type, &e->descriptors, &pmt->descriptors)) return nullptr;
  const int32_t kind = MapStreamKind(type, &e->descriptors, &pmt->descriptors);
  if (!SPL::IsValidKindHint(kind)) return nullptr;
  TSStreamPID* s = CreatePidStream(pid, pmt->header.table_id_extension, type, kind);
  if (s) AddPidStream(s);
  return s;
}

TSStreamPID* TSTransportStream::CreatePidStream(uint16_t pid, uint16_t program, uint8_t type, int32_t kind) {
  std::unique_ptr<TSStreamPID> s;
  if (type == 0x12 || type == 0x13) {
    const TSTablePMT::Entry* e = FindEntry(pid, nullptr);
    const uint16_t es_id = e ? EntryEsId(*e) : 0;
    const SPL_MPEG4::MPEG4DescriptorES* es = es_id ? od_section_.FindEsDescriptor(es_id) : nullptr;
    // The descriptor arrives in object descriptor sections, which may come after the map. Until
    // then no stream is made, and later packets or repeated maps try again.
    if (!es) return nullptr;
    s = std::make_unique<TSStreamPIDSL>(*es);
  } else {
    s = std::make_unique<TSStreamPID>();
  }
  StreamKey key;
  key.program = program;
  key.pid = pid;
  key.transport = 1;
  s->SetStreamInfo(key, type, kind);
  // Ownership passes to the container here; the returned pointer is borrowed.
  return static_cast<TSStreamPID*>(AdoptChild(std::move(s)));
}

void TSTransportStream::AddPidStream(TSStreamPID* stream) {
  if (!stream) return;
  pid_streams_[stream->pid] = stream;
  // last_ is set before the announcement, which carries no event, so a listener can find the new
  // stream there.
  last_ = stream;
  Announce(TS_NEW_PID_STREAM, nullptr);
}

bool TSTransportStream::IsDetectionComplete(bool force) {
  if (!AreStreamsComplete(force)) return false;
  bool yes = false, no = false;
  for (auto& [pid, st] : pid_streams_) (st->IsDetectionComplete(force) ? yes : no) = true;
  // With force one finished stream is enough; otherwise none may be unfinished. An empty list was
  // already refused by AreStreamsComplete.
  return force ? yes : !no;
}

void TSTransportStream::CompleteDetection() {
  for (auto& [pid, st] : pid_streams_) st->CompleteDetection();
}

void TSTransportStream::OnPat(const TSTablePAT& pat) {
  // The base class registers the map PIDs first, so listeners see them already in place.
  TSTableSupervisor::OnPat(pat);
  pat_event_.Set(const_cast<TSTablePAT*>(&pat), 0, nullptr, 0, false, false);
  Announce(TS_PAT, &pat_event_);
}

void TSTransportStream::OnPmt(const TSTablePMT& pmt) {
  // This must come first: it stores the map in which CreateStreamForPid looks up its entries, and
  // it marks the PIDs that carry sections. The announcement comes last so that listeners find the
  // streams created.
  TSTableSupervisor::OnPmt(pmt);
  for (const auto& e : pmt.entries)
    if (!pid_streams_.count(e.elementary_pid) && !IsTablePid(e.elementary_pid))
      CreateStreamForPid(e.elementary_pid);
  pmt_event_.Set(const_cast<TSTablePMT*>(&pmt), 0, nullptr, 0, false, false);
  Announce(TS_PMT, &pmt_event_);
}

bool TSTransportStream::AreStreamsComplete(bool force) const {
  if (pid_streams_.empty()) return false;
  if (force) return true;
  int m = 0;
  // m is the highest repeat count among the table PIDs. Once one map has been seen more than 10
  // times, a listed program whose map never came no longer holds up detection.
  for (const auto& [pid, t] : table_pids_) m = std::max(m, t.count);
  for (const auto& pr : pat_.programs) {
    if (pr.program_number == 0) continue;
    auto it = pmts_by_program_.find(pr.program_number);
    if (it == pmts_by_program_.end()) {
      if (m > 10) continue;
      return false;
    }
    for (const auto& e : it->second.entries) {
      // Program descriptors are not consulted here, so a type that gets its kind from them alone
      // is not waited for.
      const int32_t k = MapStreamKind(e.stream_type, &e.descriptors, nullptr);
      if (!SPL::IsValidKindHint(k) || IsTablePid(e.elementary_pid)) continue;
      if (!pid_streams_.count(e.elementary_pid)) return false;
    }
  }
  return true;
}

}  // namespace SPL_TS
