// The UDF 2.50 image writer. Sectors of 2,048 bytes:
//   16-18      volume recognition: BEA01, NSR03, TEA01
//   32-37      main volume descriptors: primary, implementation use, partition, logical volume,
//              unallocated space, terminator; 48-53 the reserve copy
//   64-65      logical volume integrity (closed), terminator
//   256        anchor; the last sector holds the second anchor
//   512-       the physical partition: the metadata file's and its mirror's entries, then at
//              block 32 the metadata extent and after it the mirror (each a whole number of
//              32-block units), then the files' data
// The metadata partition starts with the file set descriptor and its terminator, then the entry
// (an extended file entry) of every folder and file, then the folders' identifiers.
#include "udf_image.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "disc_job.h"

namespace disc_engines::udf {

namespace {

constexpr uint32_t kSector = 2048;
constexpr uint32_t kPartitionStart = 512;
constexpr uint32_t kAlign = 32;              // blocks of a metadata unit (a Blu-ray cluster)
constexpr uint32_t kMetadataStart = 32;      // partition block of the metadata extent
constexpr uint32_t kMaxExtent = 0x3FFFF800;  // the largest extent of whole sectors

// Descriptor tags.
enum : uint16_t {
  kPvd = 1,
  kAnchor = 2,
  kIuvd = 4,
  kPd = 5,
  kLvd = 6,
  kUsd = 7,
  kTerm = 8,
  kLvid = 9,
  kFsd = 256,
  kFid = 257,
  kEfe = 266,
};

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint16_t Crc(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The tag over a descriptor of `size` bytes at `d`, recorded at `location`.
void Tag(uint8_t* d, uint16_t id, uint32_t location, size_t size) {
  Put16(d, id);
  Put16(d + 2, 3);  // descriptor version of NSR03
  Put16(d + 6, 1);  // serial number
  Put16(d + 8, Crc(d + 16, size - 16));
  Put16(d + 10, static_cast<uint32_t>(size - 16));
  Put32(d + 12, location);
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + d[i]);
  d[4] = sum;
}

// OSTA compressed Unicode: 8 bits a character when all fit, else 16 (big-endian).
std::string Compressed(const std::u16string& text) {
  const bool wide = std::any_of(text.begin(), text.end(), [](char16_t c) { return c > 0xFF; });
  std::string out(1, wide ? 16 : 8);
  for (char16_t c : text) {
    if (wide) out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xFF));
  }
  return out;
}

// A d-string field of `size` bytes: as many whole characters as fit, the used length last.
void DString(uint8_t* p, size_t size, const std::u16string& text) {
  std::string c = Compressed(text);
  const size_t unit = c[0] == 16 ? 2 : 1;
  size_t keep = c.size();
  while (keep > size - 1) keep -= unit;
  if (keep <= 1) return;  // nothing recorded: the field stays zero
  std::memcpy(p, c.data(), keep);
  p[size - 1] = static_cast<uint8_t>(keep);
}

void CharSpec(uint8_t* p) {
  p[0] = 0;  // CS0
  std::memcpy(p + 1, "OSTA Compressed Unicode", 23);
}

// An entity identifier: flags, the identifier, and the suffix (UDF revision 2.50 for the domain
// and UDF identifiers; the operating system, Linux, for implementation identifiers).
void Regid(uint8_t* p, const char* id, bool udf_suffix) {
  std::memcpy(p + 1, id, std::strlen(id));
  if (udf_suffix) {
    Put16(p + 24, 0x0250);
  } else {
    p[24] = 4;  // UNIX
    p[25] = 5;  // Linux
  }
}
const char kImplementation[] = "*Sandrel Disc Engines";

struct Stamp {
  uint8_t bytes[12] = {};
};
Stamp Now() {
  const time_t t = time(nullptr);
  struct tm u;
  gmtime_r(&t, &u);
  Stamp s;
  Put16(s.bytes, 0x1000);  // local time, offset 0
  Put16(s.bytes + 2, static_cast<uint32_t>(u.tm_year + 1900));
  s.bytes[4] = static_cast<uint8_t>(u.tm_mon + 1);
  s.bytes[5] = static_cast<uint8_t>(u.tm_mday);
  s.bytes[6] = static_cast<uint8_t>(u.tm_hour);
  s.bytes[7] = static_cast<uint8_t>(u.tm_min);
  s.bytes[8] = static_cast<uint8_t>(u.tm_sec);
  return s;
}

void LongAd(uint8_t* p, uint32_t length, uint32_t block, uint16_t partition, uint32_t unique = 0) {
  Put32(p, length);
  Put32(p + 4, block);
  Put16(p + 8, partition);
  Put32(p + 12, unique);  // implementation use: flags 0, then the UDF unique id
}

struct Node {
  std::u16string name;
  std::string source;
  bool folder = false;
  uint64_t size = 0;
  std::vector<Node> children;
  uint64_t unique = 0;
  uint32_t entry = 0;      // metadata block of its file entry
  uint32_t data = 0;       // folder: metadata block of its identifiers; file: partition block
  uint32_t dir_bytes = 0;  // folder: bytes of its identifiers
};

bool Scan(Node* node, std::string* error) {
  DIR* d = opendir(node->source.c_str());
  if (!d) {
    *error = "cannot read the folder " + node->source + ": " + std::strerror(errno);
    return false;
  }
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Node child;
    child.name = ToU16(name);
    child.source = node->source + "/" + name;
    struct stat st;
    if (stat(child.source.c_str(), &st) != 0) {
      *error = "cannot read " + child.source + ": " + std::strerror(errno);
      closedir(d);
      return false;
    }
    child.folder = S_ISDIR(st.st_mode);
    child.size = child.folder ? 0 : static_cast<uint64_t>(st.st_size);
    node->children.push_back(std::move(child));
  }
  closedir(d);
  std::sort(node->children.begin(), node->children.end(),
            [](const Node& a, const Node& b) { return a.name < b.name; });
  for (Node& c : node->children)
    if (c.folder && !Scan(&c, error)) return false;
  return true;
}

size_t FidSize(size_t name_bytes) { return (38 + name_bytes + 3) & ~size_t{3}; }

uint32_t Blocks(uint64_t bytes) { return static_cast<uint32_t>((bytes + kSector - 1) / kSector); }

struct Counts {
  uint32_t files = 0, folders = 0;
  uint64_t next_unique = 16;  // 0 is the root's, 1 to 15 are reserved
};

// Numbers the entries and the folders' identifiers in the metadata partition, and the files'
// data in the physical partition.
void Place(Node* node, uint32_t* meta_block, Counts* counts) {
  node->entry = (*meta_block)++;
  if (!node->folder) {
    ++counts->files;
    return;
  }
  ++counts->folders;
  uint32_t bytes = static_cast<uint32_t>(FidSize(0));
  for (Node& c : node->children) {
    c.unique = counts->next_unique++;
    bytes += static_cast<uint32_t>(FidSize(Compressed(c.name).size()));
  }
  node->dir_bytes = bytes;
  for (Node& c : node->children) Place(&c, meta_block, counts);
}

void PlaceFolderData(Node* node, uint32_t* meta_block) {
  if (!node->folder) return;
  node->data = *meta_block;
  *meta_block += Blocks(node->dir_bytes);
  for (Node& c : node->children) PlaceFolderData(&c, meta_block);
}

void PlaceFileData(Node* node, uint32_t* block, uint64_t* bytes) {
  if (!node->folder) {
    node->data = *block;
    *block += Blocks(node->size);
    *bytes += node->size;
    return;
  }
  for (Node& c : node->children) PlaceFileData(&c, block, bytes);
}

// An extended file entry of `info` bytes over `ads` (each 16-byte long_ad or 8-byte short_ad).
void FileEntry(uint8_t* d, uint32_t location, uint8_t file_type, bool short_ads, uint16_t links,
               uint64_t info, uint64_t blocks, uint64_t unique, const std::vector<uint8_t>& ads,
               const Stamp& now) {
  Put16(d + 16 + 4, 4);  // strategy 4
  Put16(d + 16 + 8, 1);  // one entry
  d[16 + 11] = file_type;
  Put16(d + 16 + 18, short_ads ? 0 : 1);  // allocation descriptor type
  Put32(d + 36, 0xFFFFFFFF);              // no user
  Put32(d + 40, 0xFFFFFFFF);              // no group
  // Read (and search, for folders) by everyone; a pressed disc allows nothing else.
  const uint32_t r = file_type == 4 ? 5 : 4;
  Put32(d + 44, r | r << 5 | r << 10);
  Put16(d + 48, links);
  Put64(d + 56, info);
  Put64(d + 64, info);  // object size: no streams
  Put64(d + 72, blocks);
  for (int off : {80, 92, 104, 116}) std::memcpy(d + off, now.bytes, 12);
  Put32(d + 128, 1);  // checkpoint
  Regid(d + 168, kImplementation, false);
  Put64(d + 200, unique);
  Put32(d + 212, static_cast<uint32_t>(ads.size()));
  std::memcpy(d + 216, ads.data(), ads.size());
  Tag(d, kEfe, location, 216 + ads.size());
}

// Its identifier in the parent (the root: its own parent identifier) and each subfolder's parent
// identifier.
uint16_t FolderLinks(const Node& n) {
  uint16_t links = 1;
  for (const Node& c : n.children)
    if (c.folder) ++links;
  return links;
}

void WriteEntries(const Node& node, uint32_t parent_entry, uint8_t* meta, const Stamp& now) {
  std::vector<uint8_t> ads;
  if (node.folder) {
    ads.resize(16);
    LongAd(ads.data(), node.dir_bytes, node.data, 1);
    FileEntry(meta + size_t{node.entry} * kSector, node.entry, 4, false, FolderLinks(node), node.dir_bytes,
              Blocks(node.dir_bytes), node.unique, ads, now);
    // The identifiers: the parent first, then the children in name order.
    uint8_t* dir = meta + size_t{node.data} * kSector;
    size_t at = 0;
    auto fid = [&](uint8_t flags, const std::string& name, uint32_t entry, uint64_t unique) {
      uint8_t* f = dir + at;
      const size_t size = FidSize(name.size());
      Put16(f + 16, 1);
      f[18] = flags;
      f[19] = static_cast<uint8_t>(name.size());
      LongAd(f + 20, kSector, entry, 1, static_cast<uint32_t>(unique));
      std::memcpy(f + 38, name.data(), name.size());
      Tag(f, kFid, node.data + static_cast<uint32_t>(at / kSector), size);
      at += size;
    };
    fid(0x0A, std::string(), parent_entry, 0);
    for (const Node& c : node.children) fid(c.folder ? 0x02 : 0x00, Compressed(c.name), c.entry, c.unique);
    for (const Node& c : node.children) WriteEntries(c, node.entry, meta, now);
    return;
  }
  for (uint64_t done = 0; done < node.size; done += kMaxExtent) {
    const uint64_t len = std::min<uint64_t>(kMaxExtent, node.size - done);
    const size_t at = ads.size();
    ads.resize(at + 16);
    LongAd(ads.data() + at, static_cast<uint32_t>(len), node.data + static_cast<uint32_t>(done / kSector), 0);
  }
  FileEntry(meta + size_t{node.entry} * kSector, node.entry, 5, false, 1, node.size, Blocks(node.size),
            node.unique, ads, now);
}

// Closes and removes the partial image unless released.
struct PartFile {
  std::string path;
  FILE* f = nullptr;
  ~PartFile() {
    if (f) std::fclose(f);
    if (!path.empty()) unlink(path.c_str());
  }
};

}  // namespace

bool WriteImage(const std::vector<Root>& roots, const std::u16string& volume, const std::string& out,
                std::string* error, const std::function<bool(double)>& progress) {
  Node root;
  root.folder = true;
  for (const Root& r : roots) {
    Node n;
    n.name = ToU16(r.name);
    n.source = r.source;
    n.folder = true;
    if (!Scan(&n, error)) return false;
    root.children.push_back(std::move(n));
  }
  std::sort(root.children.begin(), root.children.end(),
            [](const Node& a, const Node& b) { return a.name < b.name; });
  for (const Node& c : root.children)
    if (Compressed(c.name).size() > 255) {
      *error = "the name " + ToUtf8(c.name) + " is too long for the disc";
      return false;
    }

  // Metadata: the file set descriptor and its terminator, the entries, the identifiers.
  Counts counts;
  uint32_t meta_block = 2;
  Place(&root, &meta_block, &counts);
  PlaceFolderData(&root, &meta_block);
  const uint32_t meta_blocks = (meta_block + kAlign - 1) / kAlign * kAlign;
  uint32_t block = kMetadataStart + 2 * meta_blocks;
  uint64_t data_bytes = 0;
  PlaceFileData(&root, &block, &data_bytes);
  const uint32_t partition_length = block;
  const uint32_t total = kPartitionStart + partition_length + 1;
  const Stamp now = Now();

  std::vector<uint8_t> meta(size_t{meta_blocks} * kSector);
  {
    uint8_t* d = meta.data();
    std::memcpy(d + 16, now.bytes, 12);
    Put16(d + 28, 3);
    Put16(d + 30, 3);
    Put32(d + 32, 1);
    Put32(d + 36, 1);
    CharSpec(d + 48);
    DString(d + 112, 128, volume);
    CharSpec(d + 240);
    DString(d + 304, 32, volume);
    LongAd(d + 400, kSector, root.entry, 1);
    Regid(d + 416, "*OSTA UDF Compliant", true);
    Tag(d, kFsd, 0, 512);
    Tag(d + kSector, kTerm, 1, 512);
  }
  WriteEntries(root, root.entry, meta.data(), now);

  // Everything in front of the partition.
  std::vector<uint8_t> head(size_t{kPartitionStart} * kSector);
  auto sector = [&head](uint32_t n) { return head.data() + size_t{n} * kSector; };
  const char* const vrs[] = {"BEA01", "NSR03", "TEA01"};
  for (int i = 0; i < 3; ++i) {
    uint8_t* s = sector(16 + static_cast<uint32_t>(i));
    std::memcpy(s + 1, vrs[i], 5);
    s[6] = 1;
  }
  char serial[17];
  std::snprintf(serial, sizeof serial, "%016llX", static_cast<unsigned long long>(time(nullptr)));
  const std::u16string volume_set = ToU16(serial) + volume;
  for (uint32_t base : {32u, 48u}) {
    uint8_t* d = sector(base);  // primary volume descriptor
    DString(d + 24, 32, volume);
    Put16(d + 56, 1);
    Put16(d + 58, 1);
    Put16(d + 60, 2);
    Put16(d + 62, 3);
    Put32(d + 64, 1);
    Put32(d + 68, 1);
    DString(d + 72, 128, volume_set);
    CharSpec(d + 200);
    CharSpec(d + 264);
    std::memcpy(d + 376, now.bytes, 12);
    Regid(d + 388, kImplementation, false);
    Tag(d, kPvd, base, 512);

    d = sector(base + 1);  // implementation use: the logical volume's information
    Put32(d + 16, 1);
    Regid(d + 20, "*UDF LV Info", true);
    CharSpec(d + 52);
    DString(d + 116, 128, volume);
    Regid(d + 352, kImplementation, false);
    Tag(d, kIuvd, base + 1, 512);

    d = sector(base + 2);  // the partition, read only
    Put32(d + 16, 2);
    Put16(d + 20, 1);
    Regid(d + 24, "+NSR03", false);
    std::memset(d + 24 + 24, 0, 8);
    Put32(d + 184, 1);
    Put32(d + 188, kPartitionStart);
    Put32(d + 192, partition_length);
    Regid(d + 196, kImplementation, false);
    Tag(d, kPd, base + 2, 512);

    d = sector(base + 3);  // the logical volume: the physical and the metadata partition
    Put32(d + 16, 3);
    CharSpec(d + 20);
    DString(d + 84, 128, volume);
    Put32(d + 212, kSector);
    Regid(d + 216, "*OSTA UDF Compliant", true);
    LongAd(d + 248, kSector, 0, 1);  // the file set descriptor
    Put32(d + 264, 6 + 64);
    Put32(d + 268, 2);
    Regid(d + 272, kImplementation, false);
    Put32(d + 432, 2 * kSector);
    Put32(d + 436, 64);
    uint8_t* m = d + 440;
    m[0] = 1;
    m[1] = 6;
    Put16(m + 2, 1);
    Put16(m + 4, 0);
    m += 6;
    m[0] = 2;
    m[1] = 64;
    Regid(m + 4, "*UDF Metadata Partition", true);
    Put16(m + 36, 1);
    Put16(m + 38, 0);
    Put32(m + 40, 0);           // the metadata file's entry
    Put32(m + 44, 1);           // the mirror's
    Put32(m + 48, 0xFFFFFFFF);  // no bitmap: nothing is ever written again
    Put32(m + 52, kAlign);
    Put16(m + 56, kAlign);
    m[58] = 1;  // the mirror is a copy
    Tag(d, kLvd, base + 3, 440 + 70);

    d = sector(base + 4);  // no unallocated space
    Put32(d + 16, 4);
    Tag(d, kUsd, base + 4, 24);

    Tag(sector(base + 5), kTerm, base + 5, 512);
  }
  {
    uint8_t* d = sector(64);  // integrity: closed
    std::memcpy(d + 16, now.bytes, 12);
    Put32(d + 28, 1);
    Put64(d + 40, counts.next_unique);
    Put32(d + 72, 2);
    Put32(d + 76, 46);
    Put32(d + 80, 0);           // free blocks of the physical partition
    Put32(d + 84, 0xFFFFFFFF);  // ... and of the metadata partition: not counted
    Put32(d + 88, partition_length);
    Put32(d + 92, 0xFFFFFFFF);
    uint8_t* iu = d + 96;
    Regid(iu, kImplementation, false);
    Put32(iu + 32, counts.files);
    Put32(iu + 36, counts.folders);
    Put16(iu + 40, 0x0250);
    Put16(iu + 42, 0x0250);
    Put16(iu + 44, 0x0250);
    Tag(d, kLvid, 64, 96 + 46);
    Tag(sector(65), kTerm, 65, 512);
  }
  std::vector<uint8_t> anchor(kSector);
  Put32(anchor.data() + 16, 16 * kSector);
  Put32(anchor.data() + 20, 32);
  Put32(anchor.data() + 24, 16 * kSector);
  Put32(anchor.data() + 28, 48);
  Tag(anchor.data(), kAnchor, 256, 512);
  std::memcpy(sector(256), anchor.data(), kSector);

  // The metadata file and its mirror, each one extent.
  std::vector<uint8_t> entries(size_t{kMetadataStart} * kSector);
  for (uint32_t i = 0; i < 2; ++i) {
    std::vector<uint8_t> ad(8);
    Put32(ad.data(), meta_blocks * kSector);
    Put32(ad.data() + 4, kMetadataStart + i * meta_blocks);
    FileEntry(entries.data() + size_t{i} * kSector, i, static_cast<uint8_t>(250 + i), true, 1,
              uint64_t{meta_blocks} * kSector, meta_blocks, 0, ad, now);
  }

  PartFile part{out + ".part"};
  part.f = std::fopen(part.path.c_str(), "wb");
  if (!part.f) {
    *error = "cannot create " + part.path + ": " + std::strerror(errno);
    part.path.clear();
    return false;
  }
  auto put = [&part](const void* p, size_t n) { return std::fwrite(p, 1, n, part.f) == n; };
  bool ok = put(head.data(), head.size()) && put(entries.data(), entries.size()) &&
            put(meta.data(), meta.size()) && put(meta.data(), meta.size());
  // The files' data in partition order, each padded to whole sectors.
  std::vector<const Node*> files;
  std::function<void(const Node&)> collect = [&](const Node& n) {
    if (!n.folder) files.push_back(&n);
    for (const Node& c : n.children) collect(c);
  };
  collect(root);
  std::vector<char> buffer(1 << 20);
  uint64_t copied = 0;
  for (const Node* f : files) {
    if (!ok) break;
    FILE* in = std::fopen(f->source.c_str(), "rb");
    if (!in) {
      *error = "cannot read " + f->source + ": " + std::strerror(errno);
      return false;
    }
    uint64_t left = f->size;
    while (ok && left > 0) {
      const size_t n = std::fread(buffer.data(), 1, std::min<uint64_t>(buffer.size(), left), in);
      if (n == 0) break;
      ok = put(buffer.data(), n);
      left -= n;
      copied += n;
      if (!progress(data_bytes ? static_cast<double>(copied) / static_cast<double>(data_bytes) : 1.0)) {
        std::fclose(in);
        *error = "stopped";
        return false;
      }
    }
    std::fclose(in);
    if (ok && left > 0) {
      *error = "the file " + f->source + " changed while the image was written";
      return false;
    }
    const size_t pad = static_cast<size_t>(Blocks(f->size)) * kSector - f->size;
    std::fill(buffer.begin(), buffer.begin() + static_cast<long>(pad), 0);
    ok = ok && put(buffer.data(), pad);
  }
  Tag(anchor.data(), kAnchor, total - 1, 512);
  ok = ok && put(anchor.data(), kSector);
  ok = std::fflush(part.f) == 0 && fsync(fileno(part.f)) == 0 && ok;
  const int closed = std::fclose(part.f);
  part.f = nullptr;
  if (!ok || closed != 0) {
    *error = "cannot write " + part.path + ": " + std::strerror(errno);
    return false;
  }
  if (rename(part.path.c_str(), out.c_str()) != 0) {
    *error = "cannot rename " + part.path + " to " + out + ": " + std::strerror(errno);
    return false;
  }
  part.path.clear();
  return true;
}

}  // namespace disc_engines::udf
