// spl_dump --es KIND FILE: one "offset,size[,type]" line per frame or access unit, in stream order,
// then a "stream,..." line with the stream's main parameters.
// spl_dump --ps FILE / --ts FILE: the tables ("pat,program:pmt_pid,...", "pmt,program,pmt_pid,pcr_pid,
// type:pid,..." and "psm,type:id,..."), one "stream,id,kind[,program,stream_type]" line per elementary
// stream, one "es,id,kind" line per stream whose codec was found, then one "pes,id,offset,size,pts,dts"
// line per PES packet (times in 90 kHz units, empty when absent; in a transport stream the offset is
// that of the packet that begins the PES), one "pic,id,position,type" line per picture or audio frame
// and one "unit,id,position,size,md5" line per unit of each stream (frame or access unit as its codec
// delimits it, container headers removed).
// spl_dump --detect FILE: "container,ts,STRIDE", "container,ps" or "container,unknown", then the
// stream lines of the container.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "spl_dump_container.h"
#include "spl_dump_core.h"

static int Usage() {
  std::string kinds;
  for (const auto& k : spl_dump::Kinds()) kinds += (kinds.empty() ? "" : "|") + k;
  fprintf(stderr, "usage: spl_dump --es %s FILE\n       spl_dump --ps|--ts|--detect FILE\n", kinds.c_str());
  return 2;
}

// Reads the file in large blocks into one reused buffer; `feed` returns false to stop early.
static int ReadFile(const char* path, const std::function<bool(const uint8_t*, size_t)>& feed) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "spl_dump: cannot open %s: %s\n", path, strerror(errno));
    return 1;
  }
  static uint8_t buf[4 << 20];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    if (!feed(buf, static_cast<size_t>(n))) break;
  const int err = errno;
  close(fd);
  if (n < 0) {
    fprintf(stderr, "spl_dump: cannot read %s: %s\n", path, strerror(err));
    return 1;
  }
  return 0;
}

static void Print(const std::string& s) { fwrite(s.data(), 1, s.size(), stdout); }

// Detection over the start of the file, then the whole file.
static int DumpContainer(spl_dump::ContainerDumper& d, const char* path, bool streams_only) {
  if (int rc = ReadFile(path, [&](const uint8_t* b, size_t s) { return !d.Probe(b, s); })) return rc;
  d.EndProbe();
  if (int rc = ReadFile(path, [&](const uint8_t* b, size_t s) {
        d.Feed(b, s);
        return true;
      }))
    return rc;
  const spl_dump::ContainerResult r = d.Finish();
  if (!streams_only) {
    Print(spl_dump::FormatContainerCsv(r));
    return 0;
  }
  for (const auto& l : r.streams) Print(l + "\n");
  for (const auto& l : r.codecs) Print(l + "\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && (!strcmp(argv[1], "--ps") || !strcmp(argv[1], "--ts") || !strcmp(argv[1], "--detect"))) {
    std::string kind = argv[1] + 2;
    if (kind == "detect") {
      std::string head;
      const int fd = open(argv[2], O_RDONLY);
      if (fd < 0) {
        fprintf(stderr, "spl_dump: cannot open %s: %s\n", argv[2], strerror(errno));
        return 1;
      }
      head.resize(1 << 20);
      ssize_t got = 0, n;
      while (got < static_cast<ssize_t>(head.size()) && (n = read(fd, &head[got], head.size() - got)) > 0)
        got += n;
      close(fd);
      const std::string c =
          spl_dump::DetectContainer(reinterpret_cast<const uint8_t*>(head.data()), static_cast<size_t>(got));
      Print("container," + c + "\n");
      if (c == "ps")
        kind = "ps";
      else if (c.rfind("ts", 0) == 0)
        kind = "ts";
      else
        return 0;
      auto d = kind == "ps" ? spl_dump::MakeProgramStreamDumper() : spl_dump::MakeTransportStreamDumper();
      return DumpContainer(*d, argv[2], true);
    }
    auto d = kind == "ps" ? spl_dump::MakeProgramStreamDumper() : spl_dump::MakeTransportStreamDumper();
    return DumpContainer(*d, argv[2], false);
  }
  if (argc != 4 || strcmp(argv[1], "--es") != 0) return Usage();
  auto dumper = spl_dump::MakeDumper(argv[2]);
  if (!dumper) return Usage();
  if (int rc = ReadFile(argv[3], [&](const uint8_t* b, size_t s) {
        dumper->Feed(b, s);
        return true;
      }))
    return rc;
  Print(spl_dump::FormatCsv(dumper->Finish()));
  return 0;
}
