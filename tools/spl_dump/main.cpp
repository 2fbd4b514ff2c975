// spl_dump --es KIND FILE
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "spl_dump: cannot stat %s\n", argv[3]);
        close(fd);
        return 1;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (size > 0) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (map != MAP_FAILED) {
            madvise(map, size, MADV_SEQUENTIAL);
            // Fed in large pieces so that no single buffer exceeds the parsers' 32-bit sizes.
            const size_t piece = size_t(1) << 30;
            for (size_t off = 0; off < size; off += piece)
                dumper->Feed(static_cast<const uint8_t*>(map) + off, size - off < piece ? size - off : piece);
            munmap(map, size);
        } else {
            static uint8_t buf[1 << 20];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) dumper->Feed(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    const std::string out = spl_dump::FormatCsv(dumper->Finish());
    fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
