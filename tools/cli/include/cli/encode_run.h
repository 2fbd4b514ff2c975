#pragma once
// The run of an encoding tool: its input read ahead into the engine picture by picture (or piece
// by piece for a coded stream), with progress, the refusal of a short picture and the exit status.
// The tool supplies what is its engine's own: how a picture goes in, what is checked after it,
// and how the engine ends.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/files.h"
#include "cli/report.h"

namespace cli {

// In the order of its fields: the tools fill it in one initialiser.
struct EncodeInput {
  InputFile* in = nullptr;
  std::string name;  // the input as messages name it
  int width = 0, height = 0;
  size_t piece = 0;      // bytes of a picture, or of a piece of a coded stream
  int64_t frames = 0;    // at most this many pictures; 0: all of them
  bool stream = false;   // a coded stream: pieces, the last one may be short
  bool threaded = true;  // read ahead on a thread of its own
  bool quiet = false;    // no progress line
};

class EncodeJob {
 public:
  virtual ~EncodeJob() = default;
  // Picture (or piece) n, counted from 0, of `got` bytes into the engine: kExitOk, or the exit
  // status of the failure with its error printed.
  virtual int put(int64_t n, const uint8_t* data, size_t got) = 0;
  // After a picture went in: kExitOk, or the status that ends the run (an output that failed).
  virtual int check() { return kExitOk; }
  // The engine's end, aborted when `status` is not kExitOk: the status of the run then.
  virtual int finish(int status) = 0;
};

// Reads the first picture into `data` before anything is written: an empty or short input makes
// no output (a coded stream's short first piece is all of it). kExitOk, or the status with the
// error printed.
int read_first(const EncodeInput& input, uint8_t* data, size_t* got);

// The first picture (`first`, `got` bytes, from read_first) and the rest of the input into the
// job until the input ends, `frames` are in or something fails, then the job's finish. The
// status of the run; `pictures` the pictures (or pieces) that went in.
int run_encode(const EncodeInput& input, const uint8_t* first, size_t got, EncodeJob& job, int64_t* pictures);

}  // namespace cli
