// Kernel initialisation of the AVC encoder: the selection an encoder instance codes with.
#pragma once

#include <cstdint>

#include "avc_kernels/kernels.h"
#include "avc_mb/transform.h"

namespace avc {

// Every family an encoder instance calls, chosen for one (masked) flag word. A selection is
// built once per flag word, never changes and lives as long as the process, so an instance
// keeps a pointer to it for as long as it codes.
struct kernel_selection {
  uint32_t flags;  // the masked flag word it was made for
  kernel_set pixel;
  transform_set transform;
};

// Detects the processor under CPU level `level` (0..7, the engine's CpuOpt; other values are
// clamped), stores the process-wide flag word and logical count (cpu.h) and returns the
// selection for that level, which also becomes the process-wide current one. Safe to call
// from several threads at once; an instance initialised at another level never changes the
// selection another instance holds.
const kernel_selection& kernels_init(int level);
// The selection of a masked flag word (no detection).
const kernel_selection& kernel_selection_for(uint32_t flags);

// The process-wide current selection (the last kernels_init; portable before any), for
// callers without an instance.
const kernel_selection& current_kernel_selection();
const kernel_set& kernels();
const transform_set& transforms();

}  // namespace avc
