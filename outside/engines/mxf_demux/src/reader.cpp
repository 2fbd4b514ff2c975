/*
 * Turns one or more MXF sources into a sequence of units, each handed to the stream bound to its
 * track. ReadNext picks the source that is furthest behind, ReadFrom walks its KLV items from the
 * cursor, and NextClipUnit cuts units out of an element that holds many. Both end in Deliver,
 * which passes the bytes, then the unit's description, and advances the counters. A track's unit
 * count doubles as its index into the locations found at open, so count and cursor must move
 * together; Seek sets both. Bytes read ahead or lent by a stream are kept to spare separate reads
 * of the next key.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine.h"
#include "mxf_common/labels.h"

namespace mxfdemux {

namespace {

std::string Num(int64_t v) { return std::to_string(v); }

// The name errors give a source: a reference, as it is taken for every unit and only used on failure.
const std::string& SourceName(const Source& src) {
  // Static because the function returns a reference; a temporary would be gone before the caller
  // used it.
  static const std::string kStream = "the stream";
  return src.path.empty() ? kStream : src.path;
}

// Needs 13 readable bytes. Byte 12 is the item type and also the first byte of the track number: a
// key ending 15 01 05 00 has item 0x15.
bool IsEssenceElement(const uint8_t* key) {
  if (!mxf::UlMatch(key, mxf::kEssenceElementKey.data(), 12) || key[4] != 0x01) return false;
  const uint8_t item = key[12];
  return (item >= mxf::kItemCpPicture && item <= mxf::kItemCpData) ||
         (item >= mxf::kItemGcPicture && item <= mxf::kItemGcCompound);
}

bool IsPictureItem(uint8_t item) { return item == mxf::kItemCpPicture || item == mxf::kItemGcPicture; }
bool IsSoundItem(uint8_t item) { return item == mxf::kItemCpSound || item == mxf::kItemGcSound; }

}  // namespace

// Bindings run parallel to the engine's tracks and cursors to its sources, so one index serves
// both lists.
Reader::Reader(Engine* engine) : engine_(engine) {
  bindings_.resize(engine->tracks().size());
  cursors_.resize(engine->sources().size());
  Restart();
}

// Bound streams stay bound. The cached key bytes may stay too, as they are looked up by source and
// absolute position.
void Reader::Restart() {
  for (size_t s = 0; s < cursors_.size(); ++s) {
    cursors_[s] = Cursor{};
    cursors_[s].pos = engine_->sources()[s]->file.run_in();
  }
  for (Binding& b : bindings_) b.units = 0;
}

// The stream is borrowed: it must outlive its binding, which ends with Disable. Neither the cursor
// nor the unit count moves here.
int32_t Reader::Enable(uint32_t track, BufferStream* stream) {
  if (track >= bindings_.size()) return engine_->Fail("no track " + Num(track) + " to enable");
  if (!stream) return engine_->Fail("track " + Num(track) + " enabled without a stream");
  bindings_[track].stream = stream;
  // Streams that do not know the question leave the answer 0 and are given every byte.
  uint32_t counts = 0;
  stream->control(stream, 0, STREAM_CTRL_MXF_COUNTS_ONLY, &counts, sizeof(counts));
  bindings_[track].counts_only = counts == 1;
  return 0;
}

int32_t Reader::Disable(uint32_t track) {
  if (track >= bindings_.size()) return engine_->Fail("no track " + Num(track) + " to disable");
  bindings_[track].stream = nullptr;
  bindings_[track].counts_only = false;
  return 0;
}

bool Reader::SourceActive(size_t source) const {
  const auto& tracks = engine_->tracks();
  for (size_t i = 0; i < bindings_.size(); ++i)
    if (bindings_[i].stream && tracks[i].source == source) return true;
  return false;
}

// Returns 1 after one unit, 0 when no active source has more, -1 on failure. A finished clip or a
// source at its end only leads to another round.
int32_t Reader::ReadNext() {
  // Bytes lent by a stream are only valid during this call.
  struct Forget {
    Reader* r;
    // A destructor covers each way out of the loop, so a later call cannot find a stale pointer.
    ~Forget() { r->lent_ = nullptr; }
  } forget{this};
  lent_ = nullptr;
  for (;;) {
    size_t best = cursors_.size();
    for (size_t s = 0; s < cursors_.size(); ++s) {
      if (cursors_[s].at_end || !SourceActive(s)) continue;
      // The strict comparison gives ties to the lower index: from counts 0 and 0 source 0 goes
      // first, then at 1 and 0 source 1 does.
      if (best == cursors_.size() || cursors_[s].units < cursors_[best].units) best = s;
    }
    if (best == cursors_.size()) return 0;
    switch (ReadFrom(best)) {
      case Step::kUnit:
        return 1;
      case Step::kError:
        return -1;
      case Step::kEnd:
        // Stays set until Restart or a seek resets the cursor.
        cursors_[best].at_end = true;
        break;
      case Step::kSkipped:
        break;
    }
  }
}

// Passes over items that are not essence or belong to no enabled track without returning, so a
// call ends with a unit, the end, an error or a used-up clip.
Reader::Step Reader::ReadFrom(size_t source) {
  Cursor& c = cursors_[source];
  if (c.in_clip) return NextClipUnit(source);
  Source& src = *engine_->sources()[source];
  ByteSource* bytes = src.stream_bytes.get();
  const std::string& name = SourceName(src);
  // A file may grow while it is read: its length is asked again only where the old one ends.
  if (c.length < 0) c.length = bytes->Length();
  // A reference, so that a length asked again below is remembered by the cursor for later calls.
  int64_t& length = c.length;
  for (;;) {
    if (c.pos >= length) {
      length = bytes->Length();
      if (c.pos >= length) return Step::kEnd;
    }
    mxf::KlvHeader h;
    int64_t element = c.pos;
    Track* known = Known(source, c.pos, &h, &element);
    if (known) {
      // Jumps over the items between the old position and the element, which were already walked
      // at open.
      c.pos = element;
    } else {
      const uint8_t* kl = nullptr;
      size_t got = 0;
      if (!Head(source, c.pos, &kl, &got)) {
        engine_->Fail(name + ": read failure at " + Num(c.pos));
        return Step::kError;
      }
      switch (mxf::ParseKlvHeader(kl, got, &h)) {
        case mxf::KlvParse::kOk:
          break;
        case mxf::KlvParse::kNeedMore:
          engine_->Fail(name + ": the file ends inside the KLV key or length at " + Num(c.pos));
          return Step::kError;
        case mxf::KlvParse::kInvalid:
          engine_->Fail(name + ": no KLV key at " + Num(c.pos) + " (damaged or not MXF)");
          return Step::kError;
      }
    }
    const int64_t value = c.pos + h.header_size;
    // The clamp to 0 matters when the header itself runs past the end: with length 100 and value
    // 104, -4 cast to unsigned would let nearly every length pass.
    if (h.length > static_cast<uint64_t>(std::max<int64_t>(length - value, 0))) {
      length = bytes->Length();
      if (h.length > static_cast<uint64_t>(std::max<int64_t>(length - value, 0))) {
        engine_->Fail(name + ": the KLV at " + Num(c.pos) + " claims " + std::to_string(h.length) +
                      " bytes but the file ends at " + Num(length));
        return Step::kError;
      }
    }
    // The check above bounds the length by the file's, so neither the cast nor the sum can
    // overflow.
    const int64_t end = value + static_cast<int64_t>(h.length);
    // Moved on before the item is judged: skipped items need no further step, and after a clip the
    // walk resumes behind it.
    c.pos = end;
    // Known fills in only the sizes, not the key, so the key may be read only where the header was
    // parsed.
    if (!known && !IsEssenceElement(h.key.data())) continue;
    const uint32_t number = known ? known->track_number : mxf::ReadU32(h.key.data() + 12);
    auto& tracks = engine_->tracks();
    Track* t = nullptr;
    for (Track& x : tracks)
      if (x.source == source && x.track_number == number) t = &x;
    if (!t && !known) {
      // Tracks without a number take the elements of their kind.
      for (Track& x : tracks)
        if (x.source == source && x.track_number == 0 &&
            ((x.picture && IsPictureItem(h.key[12])) || (!x.picture && IsSoundItem(h.key[12])))) {
          t = &x;
          break;
        }
    }
    if (!t || !bindings_[t->index].stream) continue;
    // Sound much longer than one frame is taken as a clip even if not marked so. With 1920 samples
    // of 4 bytes the limit is 4 * 1921 * 4 = 30736 bytes: a 7680-byte frame passes whole, ten
    // frames in one element are cut up.
    const bool whole_clip =
        t->clip_wrapped || (!t->picture && t->samples_per_unit > 0 &&
                            h.length > 4 * static_cast<uint64_t>(t->samples_per_unit + 1) *
                                           std::max<uint32_t>(t->sound_desc.block_align, 1));
    if (whole_clip) {
      c.in_clip = true;
      c.clip_track = t->index;
      c.clip_value = value;
      c.clip_next = value;
      c.clip_end = end;
      c.clip_unit = bindings_[t->index].units;
      return NextClipUnit(source);
    }
    return Deliver(source, *t, value, h.length, value, h.length, 0);
  }
}

// Answers from the locations gathered at open, if the next unit of an enabled track starts at pos
// or only its recorded gap lies between. Units inside a clip have no key of their own and are left
// to NextClipUnit.
Track* Reader::Known(size_t source, int64_t pos, mxf::KlvHeader* h, int64_t* element) {
  for (Track& t : engine_->tracks()) {
    if (t.source != source || t.track_number == 0) continue;
    const Binding& b = bindings_[t.index];
    if (!b.stream || b.units < 0 || b.units >= static_cast<int64_t>(t.locations.size())) continue;
    const UnitLocation& loc = t.locations[static_cast<size_t>(b.units)];
    if ((loc.element != pos && loc.gap != pos) || loc.header == 0 || loc.clip_end > 0) continue;
    h->header_size = loc.header;
    h->length = loc.value_size;
    *element = loc.element;
    return &t;
  }
  return nullptr;
}

namespace {
// A 16-byte key and the longest length field: enough to parse any header.
constexpr size_t kHeadBytes = mxf::kMaxBerBytes + 16;
constexpr size_t kHeadRead = 4096;
}  // namespace

// Tries the kept bytes, then bytes already lent, then asks for a loan, and reads the file last. A
// kept window must cover a full header, or its edge would look like the end of the file. Fewer
// bytes come back only from a file read. The pointer holds until the next Head or Deliver.
bool Reader::Head(size_t source, int64_t pos, const uint8_t** p, size_t* got) {
  if (head_source_ == source && pos >= head_pos_ &&
      pos + static_cast<int64_t>(kHeadBytes) <= head_pos_ + static_cast<int64_t>(head_len_)) {
    *p = head_.data() + (pos - head_pos_);
    *got = kHeadBytes;
    return true;
  }
  if (lent_ && lent_source_ == source && pos >= lent_pos_ &&
      pos + static_cast<int64_t>(kHeadBytes) <= lent_pos_ + static_cast<int64_t>(lent_len_)) {
    *p = lent_ + (pos - lent_pos_);
    *got = kHeadBytes;
    return true;
  }
  size_t n = 0;
  if (const uint8_t* lent = Lent(source, pos, &n)) {
    // Read in place: the lender keeps these bytes until the unit is cut, so they are not copied.
    lent_ = lent;
    lent_source_ = source;
    lent_pos_ = pos;
    lent_len_ = n;
    *p = lent;
    *got = std::min(n, kHeadBytes);
    return true;
  }
  head_.resize(kHeadRead);
  // Marks the window as empty while it is overwritten, so a failed read leaves nothing that a
  // later lookup could match.
  head_source_ = SIZE_MAX;
  if (!engine_->sources()[source]->stream_bytes->Read(pos, head_.data(), kHeadRead, &n)) return false;
  head_source_ = source;
  head_pos_ = pos;
  head_len_ = n;
  *p = head_.data();
  *got = std::min(n, kHeadBytes);
  return true;
}

// Asks only the first counting stream of the source. No loan, or one too short for a header, is no
// error: Head then reads the file.
const uint8_t* Reader::Lent(size_t source, int64_t pos, size_t* n) {
  const auto& tracks = engine_->tracks();
  for (size_t i = 0; i < bindings_.size(); ++i) {
    const Binding& b = bindings_[i];
    if (!b.stream || !b.counts_only || tracks[i].source != source) continue;
    MxfPeek peek{pos, nullptr, 0};
    if (b.stream->control(b.stream, 0, STREAM_CTRL_MXF_PEEK, &peek, sizeof(peek)) != 0 || !peek.data ||
        peek.size < kHeadBytes)
      return nullptr;
    *n = peek.size;
    return peek.data;
  }
  return nullptr;
}

// A tail too short for a header is dropped and the older window kept. The bytes must not lie in
// head_ itself, which is reassigned here.
void Reader::KeepHead(size_t source, int64_t pos, const uint8_t* p, size_t n) {
  if (n < kHeadBytes) return;
  head_.assign(p, p + n);
  head_source_ = source;
  head_pos_ = pos;
  head_len_ = n;
}

// Takes the unit's size from the index if it fits the cursor, else from the fixed unit size, else
// from the sample rate; failing these, the rest of the clip is one unit.
Reader::Step Reader::NextClipUnit(size_t source) {
  Cursor& c = cursors_[source];
  Track& t = engine_->tracks()[c.clip_track];
  // A track disabled in mid-clip loses the rest of it, and the cursor already points behind the
  // clip.
  if (c.clip_next >= c.clip_end || !bindings_[t.index].stream) {
    c.in_clip = false;
    return Step::kSkipped;
  }
  const int64_t left = c.clip_end - c.clip_next;
  int64_t size = left;
  const auto& locs = t.locations;
  if (c.clip_unit >= 0 && c.clip_unit < static_cast<int64_t>(locs.size()) &&
      locs[static_cast<size_t>(c.clip_unit)].value == c.clip_next) {
    const size_t u = static_cast<size_t>(c.clip_unit);
    // The distance to the next entry is the size, as 8680 - 1000 = 7680, but only within the same
    // clip; the last entry takes what is left.
    if (u + 1 < locs.size() && locs[u + 1].clip_end == c.clip_end) size = locs[u + 1].value - c.clip_next;
  } else if (t.clip_unit_bytes) {
    size = t.clip_unit_bytes;
  } else if (!t.picture && t.samples_per_unit > 0) {
    // Units of one picture frame; fractional rates alternate their sample counts.
    const double spu = t.samples_per_unit;
    const int64_t k = c.clip_unit;
    // Differences of rounded totals do not drift: 1601.6 samples per unit give 1602, 1601, 1602,
    // 1601, 1602, which add up to exactly 8008.
    const int64_t samples = std::llround((k + 1) * spu) - std::llround(k * spu);
    size = samples * std::max<uint32_t>(t.sound_desc.block_align, 1);
  }
  // At least one byte, so the loop always advances, and never past the clip; the last unit may be
  // short.
  size = std::clamp<int64_t>(size, 1, left);
  const int64_t at = c.clip_next;
  c.clip_next += size;
  ++c.clip_unit;
  if (c.clip_next >= c.clip_end) c.in_clip = false;
  return Deliver(source, t, at, static_cast<uint64_t>(size), c.clip_value,
                 static_cast<uint64_t>(c.clip_end - c.clip_value), MXF_UNIT_CLIP);
}

// The bytes go first and the description after them, so a stream can close the unit on the control
// call. On failure no description is sent and no counter moves.
Reader::Step Reader::Deliver(size_t source, Track& t, int64_t value_pos, uint64_t value_size,
                             int64_t element_pos, uint64_t element_size, uint32_t extra_flags) {
  Source& src = *engine_->sources()[source];
  const std::string& name = SourceName(src);
  Binding& b = bindings_[t.index];
  int64_t data_pos = value_pos;
  uint64_t n = value_size;
  MxfUnitInfo info{};
  info.flags = extra_flags;
  if (t.kind == MXF_KIND_D10_AES3) {
    // A 4-byte element header (flags, sample count, channel bits), then 8 subframes per sample.
    if (n < 4) {
      engine_->Fail(name + ": the AES3 element at " + Num(value_pos) + " is shorter than its header");
      return Step::kError;
    }
    data_pos += 4;
    // Keeps whole samples of 8 subframes of 4 bytes: an element of 61450 bytes leaves 61446, cut
    // to 1920 * 32 = 61440.
    n = (n - 4) / 32 * 32;
    info.flags |= MXF_UNIT_AES3;
    info.channel_valid = 0xFF;  // all eight channels, as the descriptor says
    info.channels = 8;
    info.bits = static_cast<uint8_t>(t.sound_desc.bits);
  } else if (!t.picture) {
    info.flags |= MXF_UNIT_PCM;
    info.channels = static_cast<uint8_t>(std::min<uint32_t>(t.sound_desc.channels, 255));
    info.bits = static_cast<uint8_t>(t.sound_desc.bits);
  }
  if (!t.picture) info.rate_code = t.sound_desc.sample_rate == 96000 ? 1 : 0;
  // Checked before any room is asked of the stream or the buffer, so a damaged length cannot cause
  // a huge allocation.
  if (n > kMaxUnitBytes) {
    engine_->Fail(name + ": the unit at " + Num(data_pos) + " has " + std::to_string(n) +
                  " bytes, more than the engine reads at once");
    return Step::kError;
  }
  // A key offset of 0 means the picture is its own key; units beyond the index are left unmarked.
  if (t.picture && b.units < static_cast<int64_t>(t.key_offsets.size()) &&
      t.key_offsets[static_cast<size_t>(b.units)] == 0)
    info.flags |= MXF_UNIT_KEY;
  BufferStream* bs = b.stream;
  uint32_t put = 0;
  if (b.counts_only) {
    // The unit lies inside the length checked at its key; only its size is passed on.
    put = n ? bs->transfer(bs, nullptr, static_cast<uint32_t>(n)) : 0;
  } else if (uint8_t* at =
                 n && bs->reserve && bs->commit ? bs->reserve(bs, static_cast<uint32_t>(n)) : nullptr) {
    // Straight into the stream's own room: no copy between the read and the stream.
    if (!src.stream_bytes->ReadExact(data_pos, at, static_cast<size_t>(n))) {
      // The reserved room has not been committed at this point.
      engine_->Fail(name + ": the unit at " + Num(data_pos) + " cannot be read");
      return Step::kError;
    }
    put = bs->commit(bs, static_cast<uint32_t>(n));
  } else {
    // The bytes after the unit come with it: the next key is usually among them.
    const size_t want = static_cast<size_t>(n) + (extra_flags & MXF_UNIT_CLIP ? 0 : kHeadRead);
    // Grown only: resizing down and up again would clear the bytes each time.
    if (buffer_.size() < want) buffer_.resize(want);
    size_t got = 0;
    // Near the end of the file fewer bytes than wanted are normal; only an incomplete unit is a
    // failure.
    if (n && (!src.stream_bytes->Read(data_pos, buffer_.data(), want, &got) || got < n)) {
      engine_->Fail(name + ": the unit at " + Num(data_pos) + " cannot be read");
      return Step::kError;
    }
    if (got > n) KeepHead(source, data_pos + static_cast<int64_t>(n), buffer_.data() + n, got - n);
    put = n ? bs->transfer(bs, buffer_.data(), static_cast<uint32_t>(n)) : 0;
  }
  if (put != n) {
    engine_->Fail(name + ": the unit of " + std::to_string(n) + " bytes at " + Num(data_pos) +
                  " does not fit the stream of track " + Num(t.track_id));
    return Step::kError;
  }
  info.size = static_cast<uint32_t>(n);
  info.track_index = t.index;
  info.position = data_pos;
  info.element_position = element_pos;
  info.element_size = element_size;
  info.edit_unit = b.units;
  bs->control(bs, 0, STREAM_CTRL_MXF_UNIT_INFO, &info, sizeof(info));
  // From here on Known and NextClipUnit look at the next location of this track.
  ++b.units;
  // The source's lead track (its first enabled one) paces the interleaving of sources.
  for (size_t i = 0; i < bindings_.size(); ++i) {
    if (!bindings_[i].stream || engine_->tracks()[i].source != source) continue;
    // Counting one track keeps the pace in edit units: a picture with two sound tracks adds 1 per
    // frame, not 3.
    if (i == t.index) ++cursors_[source].units;
    break;
  }
  return Step::kUnit;
}

// Searches forward for the next essence or partition key, as the walk can start at either. Without
// one the cursor is put at the end and false returned. The cursor's unit count becomes 0.
bool Reader::Resync(size_t source, int64_t from) {
  Cursor& c = cursors_[source];
  Source& src = *engine_->sources()[source];
  ByteSource* bytes = src.stream_bytes.get();
  const int64_t length = bytes->Length();
  c = Cursor{};
  int64_t at = std::clamp<int64_t>(from, src.file.run_in(), length);
  std::vector<uint8_t> buf(65536 + 32);
  while (at < length) {
    size_t got = 0;
    // 17 bytes are a key and the first byte of its length, the least that can be parsed.
    if (!bytes->Read(at, buf.data(), buf.size(), &got) || got < 17) break;
    for (size_t i = 0; i + 16 < got; ++i) {
      // A cheap test of two bytes spares the full parse at nearly every offset.
      if (buf[i] != 0x06 || buf[i + 1] != 0x0E) continue;
      mxf::KlvHeader h;
      if (mxf::ParseKlvHeader(buf.data() + i, got - i, &h) != mxf::KlvParse::kOk) continue;
      if (IsEssenceElement(h.key.data()) || mxf::IsPartitionPackKey(h.key.data())) {
        c.pos = at + static_cast<int64_t>(i);
        return true;
      }
    }
    if (got < buf.size()) break;  // the end of the file was in this read
    // Reads overlap by 32 bytes, so a header cut off at the edge is tried again: one at offset
    // 65550 of 65568 comes back at offset 14.
    at += static_cast<int64_t>(got) - 32;
  }
  c.pos = length;
  c.at_end = true;
  return false;
}

// Places one source at an edit unit through the index of a track that has it, or by estimate if
// none does. The tracks' own counts are set by Seek.
void Reader::SeekSourceToUnit(size_t source, int64_t edit_unit) {
  Cursor& c = cursors_[source];
  const Track* best = nullptr;
  for (const Track& t : engine_->tracks()) {
    if (t.source != source || static_cast<int64_t>(t.locations.size()) <= edit_unit) continue;
    // The first track that has the unit will do, but an enabled one replaces a disabled one.
    if (!best || (bindings_[t.index].stream && !bindings_[best->index].stream)) best = &t;
  }
  if (edit_unit <= 0) {
    c = Cursor{};
    c.pos = engine_->sources()[source]->file.run_in();
    return;
  }
  if (!best) {
    // No index here: the same share of the file.
    const MxfFile& f = engine_->sources()[source]->file;
    int64_t total = 0;
    for (const Track& t : engine_->tracks())
      if (t.source == source) total = std::max<int64_t>(total, t.duration);
    // Assumes evenly spread data: unit 50 of 200 in a file of 1000000 bytes without run-in starts
    // the search at 250000.
    const double share = total > 0 ? static_cast<double>(edit_unit) / total : 0;
    Resync(source, f.run_in() + static_cast<int64_t>(share * static_cast<double>(f.length() - f.run_in())));
    // Set after Resync, which clears it; otherwise ReadNext would take this source to be far
    // behind the others.
    c.units = edit_unit;
    return;
  }
  const UnitLocation& loc = best->locations[static_cast<size_t>(edit_unit)];
  c = Cursor{};
  c.units = edit_unit;
  if (loc.clip_end > 0) {
    // The position behind the clip, where ReadFrom goes on once the units from this one to the
    // clip's end are cut.
    c.pos = loc.clip_end;
    c.in_clip = true;
    c.clip_track = best->index;
    c.clip_value = loc.clip_value;
    c.clip_next = loc.value;
    c.clip_end = loc.clip_end;
    c.clip_unit = edit_unit;
  } else {
    c.pos = loc.element;
  }
}

// Takes the position of an element's key. If the index knows it, all sources go to that edit unit;
// otherwise each goes to a nearby key.
int32_t Reader::Seek(int64_t position) {
  if (position <= 0) {
    Restart();
    return 0;
  }
  // The index holds value positions, which follow a 16-byte key and a 4-byte length: 5000 is
  // looked up as 5020. Elements with another length size are not found this way and take the
  // search below.
  const int64_t value = position + 20;
  int64_t unit = -1;
  for (size_t s = 0; s < cursors_.size() && unit < 0; ++s)
    for (const Track& t : engine_->tracks()) {
      if (t.source != s) continue;
      // Pairs sort by value first, so unit 0 makes this the first entry at that value.
      auto it = std::lower_bound(t.by_value.begin(), t.by_value.end(), std::make_pair(value, uint32_t{0}));
      if (it != t.by_value.end() && it->first == value) {
        unit = it->second;
        break;
      }
    }
  // Done for every track, so that the next lookup in its locations agrees with the cursors set
  // below.
  for (Binding& b : bindings_) b.units = std::max<int64_t>(unit, 0);
  if (unit >= 0) {
    for (size_t s = 0; s < cursors_.size(); ++s) SeekSourceToUnit(s, unit);
    return 0;
  }
  // Not a unit the index names: resume at the next element, other files at the same share.
  const MxfFile& main = engine_->sources()[0]->file;
  // Position 300 of 1000 bytes is a share of 0.3, which puts a second file of 500 bytes without
  // run-in at 150.
  const double share =
      main.length() > 0
          ? std::clamp(static_cast<double>(position) / static_cast<double>(main.length()), 0.0, 1.0)
          : 0;
  // The result can be ignored: a source without a further key is marked as ended, and ReadNext
  // passes it by.
  Resync(0, position);
  for (size_t s = 1; s < cursors_.size(); ++s) {
    const MxfFile& f = engine_->sources()[s]->file;
    Resync(s, f.run_in() + static_cast<int64_t>(share * static_cast<double>(f.length() - f.run_in())));
  }
  return 0;
}

}  // namespace mxfdemux
