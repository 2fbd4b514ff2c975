/*
 * Runs one input through the parser family that a kind string selects, to provoke memory errors
 * and crashes; results are not compared with expected values. In the stream kinds the data goes
 * through a plain processor in one block and through an in-place processor in pieces, with a
 * listener reading the events. Header parsers also get every short prefix of the input. Data is
 * handed over in exact-size heap copies, which lets a memory checker see a read past the end. Some
 * processors are static and live on between inputs, so they are reset before use, their listeners
 * are removed afterwards, and calls must not overlap.
 */
#include "spl_fuzz_one.h"

#include <cstring>
#include <memory>
#include <vector>

#include "spl/spl_aac.h"
#include "spl/spl_ac3.h"
#include "spl/spl_aes.h"
#include "spl/spl_detect.h"
#include "spl/spl_dts.h"
#include "spl/spl_h264.h"
#include "spl/spl_lpcm.h"
#include "spl/spl_mpeg4.h"
#include "spl/spl_mpeg4sys.h"
#include "spl/spl_ps.h"
#include "spl/spl_ts.h"
#include "spl/spl_vc1.h"
#include "spl/spl_ves.h"

namespace {

// Counts events so that the listeners' path runs too.
struct Sink : SPL::BaseNotify {
  void Notify(SPL::StreamStateHelper* s) override {
    SPL::BaseEvent* e = s->GetEvent();
    // Reading the first byte touches the event's memory, so an event that points at freed data is
    // noticed. A null or empty event is only counted.
    if (e && e->GetSize() > 0) sum += e->GetData()[0];
    ++count;
  }
  uint64_t sum = 0;
  uint64_t count = 0;
};

// An exact-size heap copy, so that any read past the end is caught.
std::unique_ptr<uint8_t[]> Copy(const uint8_t* d, size_t n) {
  // For n of 0 one byte is still allocated, so parsers get a non-null pointer together with size
  // 0.
  std::unique_ptr<uint8_t[]> p(new uint8_t[n ? n : 1]);
  if (n) memcpy(p.get(), d, n);
  return p;
}

template <class Plain, class InPlace>
void Feed(const uint8_t* data, size_t size) {
  // Fits, because SplFuzzOne turns away inputs above 4 MiB.
  const int32_t n = static_cast<int32_t>(size);
  Sink sink;
  {
    // Whole, then re-presenting the unprocessed rest like the sink does.
    Plain p;
    p.GetStream().AddListener(&sink);
    auto whole = Copy(data, size);
    p.ProcessData(0, whole.get(), n, false, false);
    const int64_t done = p.GetProcessedSize();
    // If 940 of 1000 bytes were processed, the last 60 are presented again at position 940 from a
    // fresh block. A count outside the input, or nothing left over, skips this.
    if (done >= 0 && done < n) {
      auto rest = Copy(data + done, size - static_cast<size_t>(done));
      p.ProcessData(done, rest.get(), n - static_cast<int32_t>(done), true, false);
    }
    p.GetStream().RemoveListener(&sink);
  }
  {
    // One in-place processor per kind, reset for each input (its 1 MiB buffer is costly to make).
    static InPlace q;
    // The processor still holds the state of the previous input; without the reset a result would
    // depend on the order of inputs.
    q.Reset();
    q.GetStream().AddListener(&sink);
    // Piece lengths derive from the first byte alone, so an input always splits the same way and a
    // crash can be repeated. A first byte of 0 gives x = 12345 in the first turn, and as x >> 16
    // is 0 the first piece is 1 byte long.
    uint32_t x = size ? data[0] * 2654435761u : 1;
    size_t off = 0;
    while (off < size) {
      x = x * 1103515245u + 12345u;
      // Gives 1 to 700 bytes, so units are cut at varied places and the processor must join them.
      // The next line shortens the last piece to what remains.
      size_t c = 1 + (x >> 16) % 700;
      if (c > size - off) c = size - off;
      // Each piece is freed at the end of its turn, so a processor that keeps a pointer into an
      // earlier piece is caught.
      auto piece = Copy(data + off, c);
      q.ProcessData(static_cast<int64_t>(off), piece.get(), static_cast<int32_t>(c), false, false);
      off += c;
    }
    if (size % 7 == 0) q.Flush();  // now and then, so that the buffer is made again
    // q outlives this call but sink does not; a listener left behind would be a dangling pointer
    // at the next input.
    q.GetStream().RemoveListener(&sink);
  }
}

// Every header parse on every prefix of the first bytes.
template <class F>
void Prefixes(const uint8_t* data, size_t size, F&& parse) {
  // Both ends are included: 3 bytes of input give prefixes of 0, 1, 2 and 3 bytes, and a long
  // input gives 97 calls. Longer structures need a separate call on the whole input.
  const size_t limit = size < 96 ? size : 96;
  for (size_t n = 0; n <= limit; ++n) {
    auto p = Copy(data, n);
    parse(p.get(), static_cast<int32_t>(n));
  }
}

}  // namespace

// Exactly one branch runs, and a kind that matches none does nothing. Besides the kinds listed in
// the header, ps, ts, pes, psi, detect and sl are handled. The kind must not be null, since a
// string is built from it.
void SplFuzzOne(const char* kind, const uint8_t* data, size_t size) {
  // An input of exactly 4194304 bytes still runs. The limit bounds the time per input and keeps
  // the casts to int32_t within range.
  if (size > (1u << 22)) return;
  const std::string k = kind;
  if (k == "mpv") {
    Feed<SPL_VES::VESProcessor, SPL_VES::VESProcessorInPlace>(data, size);
    auto whole = Copy(data, size);
    SPL_VES::VESStreamDetector d;
    d.Detect(whole.get(), static_cast<int32_t>(size), true);
    // Copies a detector that has already run. Both are destroyed at the end of the branch, so
    // memory owned by two copies at once would show up.
    SPL_VES::VESStreamDetector copy(d);
    Prefixes(data, size, [](const uint8_t* p, int32_t n) {
      SPL_VES::VESSeqHdr a;
      SPL_VES::VESSeqExt b;
      SPL_VES::VESGop c;
      SPL_VES::VESPictureHdr e;
      SPL_VES::VESPictureCodingExt f;
      SPL_VES::VESHdrSeqDisplayExt g;
      a.Parse(p, n);
      b.Parse(p, n);
      c.Parse(p, n, true);
      e.Parse(p, n);
      f.Parse(p, n);
      g.Parse(p, n, false);
    });
  } else if (k == "h264") {
    Feed<SPL_H264::H264Processor, SPL_H264::H264ProcessorInPlace>(data, size);
    static SPL_H264::H264ParserProcessorNALU nalu;
    nalu.Reset();
    Sink sink;
    nalu.GetStream().AddListener(&sink);
    size_t off = 0;
    bool first = true;
    while (off < size) {
      // Fixed pieces cut units at places unrelated to their content: 1000 bytes arrive as 333,
      // 333, 333 and 1. Only the first piece carries the last flag as true.
      const size_t c = size - off < 333 ? size - off : 333;
      auto piece = Copy(data + off, c);
      nalu.ProcessData(static_cast<int64_t>(off), piece.get(), static_cast<int32_t>(c), false, first);
      first = false;
      off += c;
    }
    nalu.GetStream().RemoveListener(&sink);
    Prefixes(data, size, [](const uint8_t* p, int32_t n) {
      SPL_H264::H264HdrSeqParSet sps;
      SPL_H264::H264HdrPictParSet pps;
      // The second call on the same object meets the fields that the first one left, so leftovers
      // from an earlier parse are exercised too.
      sps.Parse(p, n);
      sps.ParseNAL(p, n);
      pps.Parse(p, n);
      pps.ParseNAL(p, n);
    });
  } else if (k == "m4v") {
    Feed<SPL_MPEG4::MPEG4Processor, SPL_MPEG4::MPEG4ProcessorInPlace>(data, size);
    Prefixes(data, size, [](const uint8_t* p, int32_t n) {
      SPL_MPEG4::MPEG4HdrVidObjLayer l;
      SPL_MPEG4::MPEG4HdrVisObjStart v;
      SPL_MPEG4::MPEG4HdrVidObjPlane t;
      l.Parse(p, n);
      v.Parse(p, n);
      t.ParseType(p, n);
    });
  } else if (k == "vc1") {
    Feed<SPL_VC1::VC1Processor, SPL_VC1::VC1ProcessorInPlace>(data, size);
    Prefixes(data, size, [](const uint8_t* p, int32_t n) {
      SPL_VC1::VC1HdrSequenceLayer s;
      s.Parse(p, n);
    });
  } else if (k == "mpa") {
    Feed<SPL_AES::AESProcessor, SPL_AES::AESProcessorInPlace>(data, size);
    Prefixes(data, size, [](const uint8_t* p, int32_t n) {
      SPL_AES3::AES3Hdr h;
      h.Parse(p, n);
    });
  } else if (k == "aac") {
    Feed<SPL_AAC::AACProcessor, SPL_AAC::AACProcessorInPlace>(data, size);
    Prefixes(data, size, [](const uint8_t* p, int32_t n) {
      // Kept on the heap because the structure holds tables of 256 entries, among them 256 audio
      // configurations.
      auto mux = std::make_unique<SPL_AAC::AACLATMStreamMuxConfig>();
      SPL::BitstreamReader r(p, n);
      if (mux->Parse(r)) {
        // Continues with the same reader, right after the mux configuration, and only if that
        // parsed, since the lengths are read according to it. The audio configuration below starts
        // again at the first byte.
        SPL_AAC::AACPayloadLengthInfo info;
        info.Parse(r, *mux);
      }
      SPL_AAC::AACAudioSpecificConfig asc;
      asc.Parse(p, n);
    });
  } else if (k == "ac3") {
    Feed<SPL_AC3::AC3Processor, SPL_AC3::AC3ProcessorInPlace>(data, size);
  } else if (k == "dts") {
    Feed<SPL_DTS::DTSProcessor, SPL_DTS::DTSProcessorInPlace>(data, size);
    Feed<SPL_DTS::DTSHDProcessor, SPL_DTS::DTSHDProcessorInPlace>(data, size);
    Prefixes(data, size, [](const uint8_t* p, int32_t n) {
      SPL_DTS::DTSHDHdr h;
      h.Parse(p, n);
      SPL_DTS::DTSHdr c;
      c.Parse(p, n);
    });
  } else if (k == "ps") {
    {
      // Detection, the streams it makes, then the data again through them.
      SPL_PS::PSProcessor p;
      auto whole = Copy(data, size);
      p.ProcessData(0, whole.get(), static_cast<int32_t>(size), false, false);
      p.GetStream().IsDetectionComplete(false);
      p.GetStream().CompleteDetection();
      // The second pass begins at position 0 again, so the parser's position has to be cleared
      // first.
      p.Reset();
      p.ProcessData(0, whole.get(), static_cast<int32_t>(size), false, false);
    }
    Feed<SPL_PS::PSProcessor,
         SPL::ParserProcessorInPlace<SPL_PS::PSProgramStreamParser, SPL_PS::PSProgramStreamParserConsumer,
                                     SPL_PS::PSProgramStream>>(data, size);
    auto whole = Copy(data, size);
    SPL_PS::DetectPES d;
    d.Detect(whole.get(), static_cast<int32_t>(size));
  } else if (k == "ts") {
    {
      SPL_TS::TSProcessor p;
      auto whole = Copy(data, size);
      p.ProcessData(0, whole.get(), static_cast<int32_t>(size), false, false);
      p.GetStream().IsDetectionComplete(false);
      p.GetStream().CompleteDetection();
      p.Reset();
      // The input's size picks the stride, so both values get used: 384 bytes select 192, while
      // 376 bytes select 188. It is set after Reset so that the reset cannot undo it.
      p.GetStream().SetPacketStride(size % 3 == 0 ? 192 : 188);
      p.ProcessData(0, whole.get(), static_cast<int32_t>(size), false, false);
    }
    Feed<SPL_TS::TSProcessor,
         SPL::ParserProcessorInPlace<SPL_TS::TSTransportStreamParser, SPL_TS::TSTransportStreamParserConsumer,
                                     SPL_TS::TSTransportStream>>(data, size);
    auto whole = Copy(data, size);
    SPL_TS::TSStreamDescriptor d;
    d.Detect(whole.get(), static_cast<int32_t>(size));
  } else if (k == "pes") {
    // PES packets and their continuations in pieces, as a transport PID and as a program stream.
    for (uint8_t transport : {0, 1}) {
      SPL::StreamKey key;
      key.transport = transport;
      // The stream lives across the pieces of one pass, so a packet begun in one piece can go on
      // in later ones. The next pass starts with a new stream.
      SPL_PS::PSPESStream s(key, nullptr);
      SPL_PS::PSPesPacket h;
      SPL::BaseEventParser<SPL_PS::PSPesPacket> ev;
      size_t off = 0;
      while (off < size) {
        const size_t c = size - off < 184 ? size - off : 184;
        auto piece = Copy(data + off, c);
        SPL::SkipInfo skip;
        // A piece that parses as a packet header is delivered as a packet event; otherwise its
        // bytes count as the continuation of what came before. ev refers to h and to this piece,
        // so it has to be set anew each turn.
        if (h.Parse(piece.get(), static_cast<int32_t>(c), true)) {
          ev.Set(&h, static_cast<int64_t>(off), piece.get(), static_cast<int32_t>(c), false, false);
          s.OnPESPacket(&ev, &skip);
        } else {
          s.ProcessPayload(static_cast<int64_t>(off), piece.get(), static_cast<int32_t>(c), &skip, false);
        }
        off += c;
      }
    }
    Prefixes(data, size, [](const uint8_t* p, int32_t n) {
      SPL_PS::PSPesPacket a;
      a.Parse(p, n, true);
      a.Parse(p, n, false);
      SPL_PS::PSPackHeader b;
      b.Parse(p, n);
    });
  } else if (k == "psi") {
    Prefixes(data, size, [](const uint8_t* p, int32_t n) {
      SPL_PS::PSHdrSysPack a;
      a.Parse(p, n);
      SPL_PS::PSMap m;
      m.Parse(p, n);
      SPL_TS::TSTablePAT pat;
      pat.Parse(p, n);
      SPL_TS::TSTablePMT pmt;
      pmt.Parse(p, n);
      SPL::TSDescriptorsList l;
      l.SetDescriptorBytes(p, n);
      l.GetFirstClassification();
      SPL_TS::TSPacketHdr h;
      h.Parse(p, n);
      SPL_TS::TSSectionAssembler s;
      s.ParseSection(p, n, true);
      s.ParseSection(p, n, false);
    });
    // The prefixes stop at 96 bytes, so the two map tables are parsed once more over the full
    // input, where longer loops have room.
    auto whole = Copy(data, size);
    SPL_TS::TSTablePMT pmt;
    pmt.Parse(whole.get(), static_cast<int32_t>(size));
    SPL_PS::PSMap m;
    m.Parse(whole.get(), static_cast<int32_t>(size));
  } else if (k == "detect") {
    // The sniffer under every hint, fed in pieces that begin PES payloads now and then.
    static const int32_t kHints[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                     13, 14, 16, 17, 19, 20, 21, 22, 23, 24};
    static const uint8_t kIds[] = {0xE0, 0xC0, 0xBD};
    for (int32_t hint : kHints) {
      for (uint8_t id : kIds) {
        // Hint 0 is tried with all three stream ids and each other hint only with 0xE0, which
        // makes 3 + 20 = 23 detector runs per input.
        if (hint != 0 && id != 0xE0) continue;
        SPL::StreamKey key;
        // Hint 6 runs with 0xBD in place of the id from the loop.
        key.stream_id = hint == 6 ? 0xBD : id;
        key.pid = 0x1405;
        key.transport = hint >= 19 && hint <= 22;
        SPL::DetectStreams d(key, hint);
        size_t off = 0;
        uint32_t x = size ? data[0] + 1u : 1u;
        while (off < size) {
          x = x * 1103515245u + 12345u;
          size_t c = 1 + (x >> 16) % 3000;
          if (c > size - off) c = size - off;
          auto piece = Copy(data + off, c);
          // About one piece in three is marked as the start of a payload. The mark uses other bits
          // of x than the length does, but both repeat for the same input.
          d.AddPayload(piece.get(), static_cast<int32_t>(c), (x >> 8) % 3 == 0);
          off += c;
        }
        // Called once the whole input has been added, so the detector also has to decide on
        // whatever it has gathered by then.
        d.Detect(true);
      }
    }
    auto whole = Copy(data, size);
    const int32_t n = static_cast<int32_t>(size);
    SPL_AES::AESStreamDescriptor a;
    a.Detect(whole.get(), n, true);
    a.Detect(whole.get(), n, false);
    SPL_AAC::AACStreamDescriptor b;
    b.Detect(whole.get(), n, true);
    b.DetectLATM(whole.get(), n);
    SPL_AC3::AC3StreamDescriptor c;
    c.Detect(whole.get(), n, false);
    SPL_DTS::DTSStreamDescriptor e;
    e.Detect(whole.get(), n, true);
    SPL_DTS::DTSHDStreamDescriptor f;
    f.Detect(whole.get(), n, false);
    SPL_H264::H264StreamDescriptor g;
    g.Detect(whole.get(), n, true);
    g.Detect(whole.get(), n, false);
    SPL_MPEG4::MPEG4StreamDescriptor h;
    h.Detect(whole.get(), n);
    SPL_VC1::VC1StreamDescriptor v;
    v.Detect(whole.get(), n);
  } else if (k == "sl") {
    // MPEG-4 systems descriptors at every prefix and over the whole input, written back; sync-layer
    // headers under a configuration taken from the input itself.
    auto all = [](const uint8_t* p, int32_t n) {
      int32_t consumed = 0;
      SPL_MPEG4::MPEG4DescriptorIOD iod;
      iod.Parse(p, n, &consumed);
      SPL_MPEG4::MPEG4DescriptorOD od;
      SPL_MPEG4::MPEG4DescriptorES es;
      SPL_MPEG4::MPEG4DescriptorSLConfig sl;
      SPL_MPEG4::MPEG4DescriptorDecoderConfig dc;
      std::vector<uint8_t> out(4096);
      // The writes below share this writer and its 4096 bytes, and it is not rewound here between
      // them. Only structures that parsed are written back.
      SPL::BitstreamWriter w(out.data(), static_cast<int32_t>(out.size()));
      if (od.Parse(p, n, &consumed)) od.Write(w);
      if (es.Parse(p, n, &consumed)) es.Write(w);
      if (sl.Parse(p, n, &consumed)) sl.Write(w);
      if (dc.Parse(p, n, &consumed)) dc.Write(w);
      SPL_MPEG4::MPEG4DescriptorParser loop;
      loop.ParseDescriptors(p, n);
      SPL_MPEG4::MPEG4DescriptorSLConfig conf;
      // The fields below take 6 + 8 + 7 + 6 + 6 + 4 + 5 + 5 + 17 = 64 bits, which is 8 bytes.
      // Shorter inputs keep the default configuration.
      if (n > 8) {
        SPL::BitstreamReader r(p, n);
        conf.useAccessUnitStartFlag = static_cast<uint8_t>(r.GetBit());
        conf.useAccessUnitEndFlag = static_cast<uint8_t>(r.GetBit());
        conf.useRandomAccessPointFlag = static_cast<uint8_t>(r.GetBit());
        conf.usePaddingFlag = static_cast<uint8_t>(r.GetBit());
        conf.useTimeStampsFlag = static_cast<uint8_t>(r.GetBit());
        conf.useIdleFlag = static_cast<uint8_t>(r.GetBit());
        conf.timeStampLength = static_cast<uint8_t>(r.GetBits(8));
        conf.OCRLength = static_cast<uint8_t>(r.GetBits(7));
        conf.AU_Length = static_cast<uint8_t>(r.GetBits(6));
        conf.instantBitrateLength = static_cast<uint8_t>(r.GetBits(6));
        conf.degradationPriorityLength = static_cast<uint8_t>(r.GetBits(4));
        conf.AU_seqNumLength = static_cast<uint8_t>(r.GetBits(5));
        conf.packetSeqNumLength = static_cast<uint8_t>(r.GetBits(5));
        conf.timeStampResolution = r.GetBits(17);
      }
      SPL_MPEG4::MPEG4HdrSyncLayer h;
      // Parses from the first byte again, so the same bytes serve as configuration and as header.
      if (h.Parse(p, n, conf, true)) {
        h.Write(w, conf);
        // The resolution consists of input bits and can be 0, so the conversion has to cope with
        // that as well.
        SPL_MPEG4::SlTimeTo100ns(h.compositionTimeStamp, conf.timeStampResolution);
      }
      SPL_TS::TSSection14496 sec;
      sec.ParseOd(p, n, conf);
    };
    Prefixes(data, size, all);
    auto whole = Copy(data, size);
    all(whole.get(), static_cast<int32_t>(size));
  } else if (k == "lpcm") {
    SPL_LPCM::LPCMStream s;
    size_t off = 0;
    while (off < size) {
      const size_t c = size - off < 2048 ? size - off : 2048;
      auto piece = Copy(data + off, c);
      // The last flag alternates between pieces: true at offsets 0 and 4096, false at 2048. This
      // works because off stays a multiple of 2048 until the final piece.
      s.ProcessData(static_cast<int64_t>(off), piece.get(), static_cast<int32_t>(c), false,
                    (off / 2048) % 2 == 0);
      off += c;
    }
    Prefixes(data, size, [](const uint8_t* p, int32_t n) {
      SPL_LPCM::LPCMHdr h;
      if (h.Parse(p, n)) SPL_LPCM::LPCMHdr::IsPlausible(h);
      SPL_AVCHDLPCM::AVCHDLPCMHdr b;
      b.Parse(p, n);
    });
  }
}
