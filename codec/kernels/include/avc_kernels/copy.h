// Block memory copy of the engine (picture rows, colour conversion), chosen by processor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace avc {

// Same contract as memcpy: copies n bytes between non-overlapping buffers of any alignment.
using fast_copy_fn = void* (*)(void* dst, const void* src, size_t n);

enum class copy_level : uint8_t { runtime, mmx, sse };
struct fast_copy_kernel {
  copy_level level;
  fast_copy_fn copy;
};

// The runtime library's copy, then the 64-byte-block copy with MMX (0x20) allowed, then the
// unaligned 128-byte-block copy with SSE (0x2000) allowed.
const fast_copy_kernel& copy_select_kernel(uint32_t flags);
// Every member by level (index = copy_level), for the checker.
const fast_copy_kernel* const* fast_copy_tables();

// The members themselves.
void* fast_copy_runtime(void* dst, const void* src, size_t n);
void* fast_copy_mmx(void* dst, const void* src, size_t n);  // 64-byte blocks of eight 8-byte moves
void* fast_copy_sse(void* dst, const void* src, size_t n);  // 128-byte blocks of unaligned 16-byte moves

}  // namespace avc
