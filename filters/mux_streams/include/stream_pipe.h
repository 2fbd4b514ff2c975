// In-memory byte pipe between a multiplexer filter and its engine: two BufferStream records (writer
// side, reader side) over one ring. Control calls on the writer side reach whatever function the
// reader side's control slot holds, so a consumer that takes that slot is driven synchronously.
#pragma once

#include <suite/buffer_stream.h>

#include <cstddef>
#include <cstdint>

// A ring of more than 1 MiB starts with 256 KiB of storage and grows (towards `capacity`) only when
// the bytes in flight need more, so memory follows what is buffered rather than the pipe's size.
struct StreamRing {
  uint8_t* buffer;        // end_pos bytes
  uint32_t capacity;      // ring size plus margin: the most end_pos may grow to
  uint32_t element_size;  // 1
  uint32_t margin;        // M: the first M bytes make wrapped regions contiguous
  uint32_t read_pos;
  uint32_t write_pos;
  uint32_t end_pos;       // E: one past the last ring byte in use, at most capacity
  uint32_t reserved_pos;  // start of the last writer reservation, 0 after a failed one
};

struct StreamPipe {
  BufferStream writer;
  BufferStream reader;
  StreamRing* ring;
};

// A pipe of n ring bytes with the 65,535-byte margin; null below 65,536 bytes or without memory.
StreamPipe* stream_pipe_create(uint32_t n);
// The multiplexer's variant: margin block - 1; null when n < block.
StreamPipe* stream_pipe_create_block(uint32_t n, uint32_t block);
// Frees ring and pipe; calls no slot.
void stream_pipe_destroy(StreamPipe* pipe);
