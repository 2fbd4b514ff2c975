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
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli/files.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "spl_dump_container.h"
#include "spl_dump_core.h"

namespace {

bool g_quiet = false;

// Reads the whole file in blocks, a few ahead on a thread of their own so that parsing does not wait
// for the copies out of the page cache; `feed` returns false to stop early. An empty file is an
// error: there is nothing to dump.
int ReadFile(const std::string& path, const std::function<bool(const uint8_t*, size_t)>& feed,
             bool show_progress) {
  cli::InputFile in;
  if (!in.open(path)) return cli::kExitInput;
  cli::Progress progress(show_progress && !g_quiet, in.size() >= 0 ? in.size() >> 20 : -1, "MB");
  cli::ReadAhead ahead(&in, 1 << 20, -1, false);
  int64_t total = 0;
  for (;;) {
    const uint8_t* data = nullptr;
    size_t n = 0;
    const cli::InputFile::Read r = ahead.next(&data, &n);
    if (r == cli::InputFile::kError) return cli::kExitInput;
    if (n == 0) break;
    total += static_cast<int64_t>(n);
    progress.update(total >> 20);
    if (!feed(data, n) || r != cli::InputFile::kFull) break;
  }
  if (total == 0) return cli::file_error(cli::kExitInput, "read", path, "the file is empty");
  return cli::kExitOk;
}

bool Print(const std::string& s) { return std::fwrite(s.data(), 1, s.size(), stdout) == s.size(); }

// Detection over the start of the file, then the whole file.
int DumpContainer(spl_dump::ContainerDumper& d, const std::string& path, const char* kind,
                  bool streams_only) {
  if (int rc = ReadFile(
          path, [&](const uint8_t* b, size_t s) { return !d.Probe(b, s); }, false))
    return rc;
  d.EndProbe();
  if (int rc = ReadFile(
          path,
          [&](const uint8_t* b, size_t s) {
            d.Feed(b, s);
            return true;
          },
          true))
    return rc;
  const spl_dump::ContainerResult r = d.Finish();
  if (r.units.empty())
    return cli::file_error(cli::kExitInput, "read", path, cli::cat("no PES packets found: not a ", kind));
  if (!streams_only) {
    spl_dump::WriteContainerCsv(r, Print);
    return cli::finish_stdout(cli::kExitOk);
  }
  for (const auto& l : r.streams) Print(l + "\n");
  for (const auto& l : r.codecs) Print(l + "\n");
  return cli::finish_stdout(cli::kExitOk);
}

}  // namespace

int main(int argc, char** argv) {
  cli::set_program_name(argv[0]);
  std::vector<cli::Choice> kinds;
  for (size_t i = 0; i < spl_dump::Kinds().size(); ++i)
    kinds.push_back({static_cast<int>(i), spl_dump::Kinds()[i].c_str(), nullptr});
  int kind = -1;
  bool ps = false, ts = false, detect = false;
  std::vector<std::string> files;
  cli::Options opts("spl_dump", "--es KIND FILE | --ps FILE | --ts FILE | --detect FILE",
                    "Prints what the stream-parser library finds in a file: the frames of an elementary "
                    "stream, or the tables, streams, PES packets, pictures and units of a program or "
                    "transport stream.");
  opts.choice("--es", "KIND", &kind, kinds, "dump an elementary stream of that kind",
              "Elementary stream kinds");
  opts.flag("--ps", &ps, "dump a program stream");
  opts.flag("--ts", &ts, "dump a transport stream");
  opts.flag("--detect", &detect, "name the container, then list its streams");
  opts.flag("-q, --quiet", &g_quiet, "no progress line");
  opts.operands("FILE", &files, 1, 1, "the file to read");
  if (int status = opts.parse(argc, argv); status != cli::Options::kGo) return status;
  if ((kind >= 0) + ps + ts + detect != 1)
    return opts.usage_error("give one of --es KIND, --ps, --ts and --detect");
  const std::string& path = files[0];

  if (detect) {
    std::string head(1 << 20, '\0');
    size_t got = 0;
    if (int rc = ReadFile(
            path,
            [&](const uint8_t* b, size_t s) {
              const size_t n = std::min(s, head.size() - got);
              std::memcpy(&head[got], b, n);
              got += n;
              return got < head.size();
            },
            false))
      return rc;
    const std::string c = spl_dump::DetectContainer(reinterpret_cast<const uint8_t*>(head.data()), got);
    Print("container," + c + "\n");
    if (c == "ps") {
      auto d = spl_dump::MakeProgramStreamDumper();
      return DumpContainer(*d, path, "program stream", true);
    }
    if (c.rfind("ts", 0) == 0) {
      auto d = spl_dump::MakeTransportStreamDumper();
      return DumpContainer(*d, path, "transport stream", true);
    }
    return cli::finish_stdout(cli::kExitOk);
  }
  if (ps || ts) {
    auto d = ps ? spl_dump::MakeProgramStreamDumper() : spl_dump::MakeTransportStreamDumper();
    return DumpContainer(*d, path, ps ? "program stream" : "transport stream", false);
  }
  const std::string& name = spl_dump::Kinds()[static_cast<size_t>(kind)];
  auto dumper = spl_dump::MakeDumper(name);
  if (int rc = ReadFile(
          path,
          [&](const uint8_t* b, size_t s) {
            dumper->Feed(b, s);
            return true;
          },
          true))
    return rc;
  const spl_dump::Result r = dumper->Finish();
  Print(spl_dump::FormatCsv(r));
  // What was found is printed; a last frame cut short still makes the job fail.
  if (r.cut_offset >= 0) {
    cli::file_error(cli::kExitInput, "read", path,
                    cli::cat("the ", name, " frame at offset ", std::to_string(r.cut_offset),
                             " is cut short: ", std::to_string(r.cut_have), " of ",
                             std::to_string(r.cut_size), " bytes"));
    return cli::finish_stdout(cli::kExitInput);
  }
  // Stray sync words are no stream: nothing found is an error, not an empty dump, and so are
  // pictures without the stream header that says what they are (the parameters line is bare).
  if (r.frames.empty() || r.params == "kind=" + name) {
    cli::file_error(cli::kExitInput, "read", path, cli::cat("no ", name, " stream found"));
    return cli::finish_stdout(cli::kExitInput);
  }
  return cli::finish_stdout(cli::kExitOk);
}
