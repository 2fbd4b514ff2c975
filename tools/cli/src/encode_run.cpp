/*
 * Drives an encoding job from its first picture to its last. The first piece is taken by
 * read_first, which refuses an empty input, and handed to run_encode, whose ReadAhead goes on from
 * where that read stopped. Each piece passes through job.put and job.check before the next is
 * asked for. However the loop ends, job.finish gets the status so far and has the last word on it.
 */
#include "cli/encode_run.h"

#include "cli/progress.h"
#include "cli/report.h"

namespace cli {

int read_first(const EncodeInput& input, uint8_t* data, size_t* got) {
  *got = 0;
  switch (input.in->read(data, input.piece, got)) {
    case InputFile::kFull:
      break;
    case InputFile::kShort:
      if (input.stream) break;
      return file_error(
          kExitInput, "read", input.name,
          cat("holds ", std::to_string(*got), " bytes, less than one ", std::to_string(input.width), "x",
              std::to_string(input.height), " picture (", std::to_string(input.piece), " bytes)"));
    case InputFile::kEnd:
      return file_error(kExitInput, "read", input.name, "the file is empty");
    // InputFile::read has printed the reason already.
    case InputFile::kError:
      return kExitInput;
  }
  return kExitOk;
}

int run_encode(const EncodeInput& input, const uint8_t* first, size_t got, EncodeJob& job,
               int64_t* pictures) {
  const int64_t size = input.in->size();
  // Whole pictures only: 400000 bytes in pieces of 152064 give 2. A pipe has no size, so its total
  // stays -1 unless a frame limit is given.
  int64_t total = size >= 0 ? (input.stream ? size : size / int64_t(input.piece)) : -1;
  if (input.frames > 0 && (total < 0 || total > input.frames)) total = input.frames;
  Progress progress(!input.quiet, total, input.stream ? "bytes" : "frames");
  int64_t stream_bytes = 0;
  int status = kExitOk;
  int64_t n = 0;
  // The first picture is in `first`; the others are read ahead.
  ReadAhead reader(input.in, input.piece, input.frames > 0 ? input.frames - 1 : -1, input.stream,
                   input.threaded);
  const uint8_t* picture = first;
  for (;;) {
    status = job.put(n, picture, got);
    if (status != kExitOk) break;
    ++n;
    stream_bytes += int64_t(got);
    progress.update(input.stream ? stream_bytes : n);
    status = job.check();
    if (status != kExitOk) break;
    if (input.frames > 0 && n >= input.frames) break;
    // This call takes back the block picture points to, so the job may read it only until here.
    const auto r = reader.next(&picture, &got);
    if (r == InputFile::kEnd) break;
    if (r == InputFile::kShort && input.stream) continue;
    if (r == InputFile::kShort) {
      file_error(kExitInput, "read", input.name,
                 cat("picture ", std::to_string(n + 1), " is cut short: ", std::to_string(got), " of ",
                     std::to_string(input.piece), " bytes"));
      status = kExitInput;
      break;
    }
    if (r == InputFile::kError) {
      status = kExitInput;
      break;
    }
  }
  *pictures = n;
  status = job.finish(status);
  progress.finish();
  return status;
}

}  // namespace cli
