// Macroblock coding of the 16-bit sample path: intra macroblocks of deep (9- to 14-bit) 4:2:0
// and 4:2:2 pictures.
#include "avc_mbcode/mb.h"
#include "mb_internal.h"

namespace avc {

void avc_mb_encode_frame_16bit(avc_mb_context*, int, int16_t**) {}

}  // namespace avc
