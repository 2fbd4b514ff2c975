// MD5 (RFC 1321) of byte runs fed in pieces; the digest is printed as 32 lower-case hex digits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cli {

class Md5 {
 public:
  Md5() { Reset(); }
  void Reset();
  void Update(const uint8_t* data, size_t n);
  // Ends the message and returns the digest in hex; the object starts afresh afterwards.
  std::string HexDigest();

 private:
  void Block(const uint8_t* p);
  uint32_t h_[4];
  uint8_t pending_[64];
  size_t pending_size_ = 0;
  uint64_t length_ = 0;
};

// The digests of many separate byte runs, the same as Md5 gives each: eight runs are hashed side by
// side in vector lanes, several times faster than one after another.
struct Md5Run {
  const uint8_t* data;
  size_t size;
};
std::vector<std::string> Md5HexDigests(const std::vector<Md5Run>& runs);

// Batches of runs digested on threads of their own while the caller goes on reading: hashing a
// stream's units on the reading thread took as long as everything else it does. Each batch's bytes
// are copied in, so the caller may reuse its buffer at once. A tag given with each run says whose
// digest it is.
class Md5Batches {
 public:
  Md5Batches();
  ~Md5Batches();
  Md5Batches(const Md5Batches&) = delete;
  Md5Batches& operator=(const Md5Batches&) = delete;

  // Waits first while the batches not hashed yet hold more than a few megabytes. tags holds one
  // tag per run.
  void Add(const std::vector<Md5Run>& runs, const std::vector<size_t>& tags);
  struct Digest {
    size_t tag;
    std::string hex;
  };
  // Waits for every batch added; the digests in the order their runs were added. Batches added
  // afterwards start a new list.
  std::vector<Digest> Finish();

 private:
  struct Batch {
    std::vector<uint8_t> bytes;
    std::vector<size_t> sizes, tags;
    std::vector<std::string> hex;
  };
  static void Hash(Batch* b);
  void Work();

  std::mutex m_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::unique_ptr<Batch>> batches_;  // in the order added
  size_t next_ = 0;                             // the first batch no thread has taken
  // Batches added and not hashed yet, and the bytes they hold.
  size_t undone_ = 0;
  size_t unhashed_bytes_ = 0;
  std::vector<std::vector<uint8_t>> spare_;  // buffers of hashed batches, to fill again
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace cli
