// The output BufferStream handed to a multiplexer engine: passes data to an inner stream, queues
// the engine's patches (STREAM_CTRL_PATCH) and keeps its insert-at-front record
// (STREAM_CTRL_INSERT_FRONT). At finish the remaining patches and the insertion are applied to the
// file named in the context, when the owner stored a name.
#pragma once

#include <suite/buffer_stream.h>

#include <cstdint>

struct FixupPatch {
  uint64_t offset;
  uint8_t* data;
  uint32_t size;
  FixupPatch* next;
};

struct FileFixupContext {
  BufferStream* inner;
  FixupPatch* first;
  FixupPatch* last;
  stream_insert_info insert;  // the last STREAM_CTRL_INSERT_FRONT record, when has_insert
  bool has_insert;
  char16_t file_name[32768];
};

BufferStream* file_fixup_create(BufferStream* inner);
// The first queued patch, or null; and its removal.
const FixupPatch* file_fixup_first_patch(BufferStream* bs);
void file_fixup_drop_first_patch(BufferStream* bs);
// Stores the output file's full path (UTF-16); false when it does not fit.
bool file_fixup_set_file_name(BufferStream* bs, const char16_t* name);
