// Settings text files: an ordered list of sections, "key = value" lines and verbatim lines,
// with typed transfer of single values and arrays between the list and memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Longest line the reader accepts and the writer produces (without its line end).
// Longer lines are refused rather than cut, so that a save never loses part of a line.
constexpr size_t kCfgMaxLine = 4095;

// Text value of a single "str" key on load: copied into a buffer of this size unless the
// count reference names another size.
constexpr int kCfgTextSize = 512;

enum CfgKind : int32_t { kCfgText = -1, kCfgSection = 0, kCfgKey = 1 };

struct CfgNode {
  int32_t kind = kCfgText;
  std::string name;     // text line: the whole line; section: its name; key: its name
  std::string value;    // key line: the value text
  std::string comment;  // section or key line: the comment without its "#"
  // The line as read, written back unchanged until the node's value is set to another text.
  std::string raw;
  bool has_raw = false;
  long line = 0;  // line number in the file read (from 1), 0 for a node made in memory
  CfgNode* next = nullptr;
};

// Problems found while reading a file or moving values; the first one is kept as text.
struct CfgIssues {
  int count = 0;
  std::string first;
  void add(const std::string& what) {
    if (count++ == 0) first = what;
  }
};

CfgNode* cfgNewText(const char* text);
CfgNode* cfgNewSection(const char* name, const char* comment);
CfgNode* cfgNewKey(const char* name, const char* value, const char* comment);

// Reads a file into a new list (never none). A missing or empty file gives the one text line
// "# config file". Lines longer than kCfgMaxLine are reported through issues and kept cut.
CfgNode* cfgReadFile(const char* path, CfgIssues* issues = nullptr);
CfgNode* cfgReadStream(FILE* f, CfgIssues* issues = nullptr);

// Writes the list through a temporary file renamed over the path and frees the list.
// Returns 0, or 1 when the file could not be written (the old file is then left as it was).
int cfgWriteFile(CfgNode* list, const char* path, int aligned, CfgIssues* issues = nullptr);
// Writes the list to an open stream without freeing it; 0 or 1.
int cfgWriteStream(const CfgNode* list, FILE* f, int aligned, CfgIssues* issues = nullptr);

void cfgFreeList(CfgNode* list);

// True when the list is the default one-line list of a missing or empty file.
bool cfgIsEmptyList(const CfgNode* list);
// True when a section line of that name (case ignored) exists.
bool cfgHasSection(const CfgNode* list, const char* section);

const char* cfgFindValue(const CfgNode* list, const char* section, const char* key);
void cfgSetValue(CfgNode* list, const char* section, const char* key, const char* value);

// Moves one value ("load": file to memory, "save": memory to list). With a count reference the
// value is an array of that many elements. Result 0, or 1 for an unknown mode or, on load, a
// missing key. Values that are not wholly a number of their type's range (an empty value, "nan",
// "12abc", "6000000,5", ...) and arrays longer than their room are reported through issues with
// their line; such a value is not stored, so the field keeps what it held.
int cfgTransferValue(CfgNode* list, const char* mode, const char* section, const char* key, const char* type,
                     void* address, int* count, CfgIssues* issues = nullptr);

// Value readers, exposed for tests. ok is cleared when the text, blanks around it aside, is not
// wholly one number (base 10, or base 16 after "0x" for integers) inside the range.
int32_t cfgReadInt(const char* text, int64_t lo, int64_t hi, bool* ok);
int64_t cfgReadInt64(const char* text, bool* ok);
double cfgReadDouble(const char* text, bool* ok);
