// Inputs and outputs of the tools: every read, write, flush and close checked, outputs written
// under a temporary name and renamed only when complete, partial outputs removed on failure and
// on SIGINT or SIGTERM, and no output allowed to overwrite an input.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cli {

// Refuses, with an error per clash, an output that is the same file as an input or as another
// output (same device and inode, links followed). Call it before anything is opened. Outputs that
// do not exist yet clash with nothing; empty names are skipped.
bool check_outputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);

// A file read from start to end.
class InputFile {
 public:
  enum Read { kFull, kEnd, kShort, kError };

  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens a file for reading; a folder is refused. Prints the error and returns false.
  bool open(const std::string& path);
  // Reads exactly size bytes: kFull; kEnd at the end of the file (nothing read); kShort when the
  // file ends inside the block (*got bytes read); kError with the error printed.
  Read read(void* data, size_t size, size_t* got = nullptr);
  // Reads up to size bytes; 0 at the end, -1 with the error printed.
  ssize_t read_some(void* data, size_t size);
  // Size in bytes for a regular file, -1 for a pipe or device.
  int64_t size() const { return size_; }
  const std::string& path() const { return path_; }
  void close();

 private:
  int fd_ = -1;
  int64_t size_ = -1;
  std::string path_;
};

// The input read on a thread of its own, a few blocks ahead, so that an engine does not wait for
// the file: each read's result in order, as InputFile::read gives it. Reading stops at the end, at
// an error, at a short block (unless `short_goes_on`: a short piece of a stream is its last but
// one read) and after `limit` reads (no limit when negative). Without `threaded` each block is
// read by next() itself, on the caller's thread.
class ReadAhead {
 public:
  ReadAhead(InputFile* in, size_t bytes, int64_t limit, bool short_goes_on, bool threaded = true);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next read (its bytes valid until the following call); kEnd once the reads stopped.
  InputFile::Read next(const uint8_t** data, size_t* got);

 private:
  static constexpr int64_t kAhead = 3;
  struct Slot {
    std::vector<uint8_t> data;
    size_t got = 0;
    InputFile::Read result = InputFile::kEnd;
  };
  bool last(const Slot& s) const;
  void run();

  InputFile* in_;
  size_t bytes_;
  int64_t limit_;
  bool short_goes_on_, threaded_;
  Slot slots_[kAhead];
  std::mutex m_;
  std::condition_variable cv_;
  int64_t head_ = 0, tail_ = 0;  // reads handed over (or in hand) and reads finished
  bool taken_ = false, stop_ = false, done_ = false;
  std::thread thread_;
};

// A file under a temporary name beside its final one, for a writer that is not this library (a
// media graph) or for OutputFile: ".NAME.XXXXXX" in the final file's folder, or with
// `keep_extension` ".STEM.XXXXXX.EXT", so that a writer choosing its format or its side files by
// the extension still sees it. The temporary file is made empty and exclusive by make(); the
// final name is never touched before commit(), which flushes the file to the disk and renames it.
// Until then it is removed by discard(), the destructor and SIGINT or SIGTERM. Names a writer
// derives from the temporary one (the same folder, stem and token, another extension) are
// tracked with also().
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile() { discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Makes the temporary file for `final_path` (links followed to the file they end at) with
  // `mode`; false with errno set when the folder cannot hold it. Without `on_signal` SIGINT and
  // SIGTERM are left to the host (a module loaded into another program does not take them).
  bool make(const std::string& final_path, bool keep_extension, mode_t mode, bool on_signal = true);
  // The same with the mode a new file gets (0666 less the umask).
  bool make(const std::string& final_path, bool keep_extension);
  // A further file a writer makes under `temp`, renamed to `final_path` by commit().
  void also(const std::string& temp, const std::string& final_path);
  // Syncs and renames every tracked file that exists to its final name (the temporary file of
  // make() only when `keep_made`, else it is removed); false with errno set, the temporary files
  // removed, when a sync or a rename fails.
  bool commit(bool keep_made = true);
  // Removes the temporary files (those made by a writer too).
  void discard();
  // The temporary name of make(), empty before it or after commit() or discard().
  const std::string& temp() const { return temp_; }
  const std::string& final_path() const { return final_; }
  // The temporary name for a file `final_path` beside the final one of make(): same token.
  std::string temp_for(const std::string& final_path) const;

 private:
  struct Derived {
    std::string temp, final_path;
    int slot;
  };
  std::string temp_, final_, token_;
  bool keep_extension_ = false;
  bool on_signal_ = true;
  int slot_ = -1;
  std::vector<Derived> derived_;
};

// An output file. A regular file (existing or new) is written under a temporary name in its own
// folder and takes its name at commit(); a device or pipe (/dev/null, /dev/stdout) is written in
// place. Until commit() succeeds the temporary file is removed by discard(), by the destructor
// and by SIGINT or SIGTERM, so a failed or interrupted job leaves nothing behind.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Prints the error ("cannot create 'PATH': REASON") and returns false when the file cannot be
  // made: missing or unwritable folder, a folder of that name.
  bool open(const std::string& path);
  // Appends bytes; false (error printed once) when this or an earlier write failed.
  bool write(const void* data, size_t size);
  bool ok() const { return error_ == 0; }
  // Flushes and closes, then gives the file its name; false with the error printed and the
  // temporary file removed when any of it fails.
  bool commit();
  // Removes the temporary file (a device or pipe is just closed).
  void discard();
  const std::string& path() const { return path_; }

 private:
  bool fail(const char* operation, int err);

  std::string path_;     // as given, for messages
  PendingFile pending_;  // the temporary file, none for direct writes
  FILE* file_ = nullptr;
  bool direct_ = false;
  bool committed_ = false;
  int error_ = 0;
};

// A temporary folder removed with everything in it at destruction and on SIGINT or SIGTERM.
class TempDir {
 public:
  // Made under TMPDIR (or /tmp) as NAME.XXXXXX; empty path() when it cannot be made (error printed).
  explicit TempDir(const char* name);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
  int slot_ = -1;
};

// Installs the SIGINT and SIGTERM handlers that remove temporary outputs and folders, print
// "interrupted" and end the process through the signal. OutputFile and TempDir call it.
void remove_on_interrupt();

}  // namespace cli
