// The engine configuration text file: lines of "Key = value" over the engine settings, the frame
// geometry and the input description, read from a file or an argument vector and written back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avc_control/engine_settings.h"

// File names and frame range of an encoding job (kept with the settings, not used by the engine).
struct avc_input_description {
  char SourceFileName[engine_text_size];
  char TargetFileName[engine_text_size];
  char ReconstFileName[engine_text_size];
  char ConfigFileName[engine_text_size];
  char StatFileName[engine_text_size];
  int32_t StartFrame, FramesCount;
};

enum config_key_type { config_int = 0, config_text = 1 };

struct config_key {
  const char* name;  // null ends the table
  void* field;
  int type;
};

// Largest file the reader takes, and most tokens in it.
constexpr long config_max_bytes = 60000;
constexpr size_t config_max_tokens = 1000;

// The 124 keys in table (and written) order over the three records, ended by a null entry.
std::vector<config_key> engine_config_keys(avc_engine_settings* s, avc_frame_geometry* g,
                                           avc_input_description* files);

// Each returns 0, or -1 with the reason in *why (the file and line it stopped at). Fields
// assigned before a failure keep their new values.
int config_file_read(const char* path, const config_key* table, std::string* why);
int config_args_parse(const char* const* args, const config_key* table, std::string* why);
int config_file_write(const char* path, const config_key* table, std::string* why);
