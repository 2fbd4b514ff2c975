// Process-wide kernel initialisation of the AVC encoder.
#pragma once

namespace avc {

// Detects the processor under CPU level `level` (0..7, the engine's CpuOpt; other values
// are clamped) and publishes the kernel selection of every family (kernels() and
// transforms()). Safe to call from several threads at once: every selection is built
// once per flag word and published with one atomic store.
void kernels_init(int level);

}  // namespace avc
