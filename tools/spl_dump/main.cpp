// spl_dump --es KIND FILE: one "offset,size[,type]" line per frame or access unit, in stream order,
// then a "stream,..." line with the stream's main parameters.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "spl_dump_core.h"

static int Usage() {
    std::string kinds;
    for (const auto& k : spl_dump::Kinds()) kinds += (kinds.empty() ? "" : "|") + k;
    fprintf(stderr, "usage: spl_dump --es %s FILE\n", kinds.c_str());
    return 2;
}

int main(int argc, char** argv) {
    if (argc != 4 || strcmp(argv[1], "--es") != 0) return Usage();
    auto dumper = spl_dump::MakeDumper(argv[2]);
    if (!dumper) return Usage();
    const int fd = open(argv[3], O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "spl_dump: cannot open %s: %s\n", argv[3], strerror(errno));
        return 1;
    }
    // Large blocks into one reused buffer: cheaper than touching a fresh mapping of the whole file.
    static uint8_t buf[4 << 20];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) dumper->Feed(buf, static_cast<size_t>(n));
    const int err = errno;
    close(fd);
    if (n < 0) {
        fprintf(stderr, "spl_dump: cannot read %s: %s\n", argv[3], strerror(err));
        return 1;
    }
    const std::string out = spl_dump::FormatCsv(dumper->Finish());
    fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
