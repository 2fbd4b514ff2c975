// Intra macroblock coding of the AVC encoder (CAVLC): mode decision, block pipelines,
// reconstruction, macroblock writer, deblocking, and the picture/slice driver that turns
// 8-bit 4:2:0 pictures into IDR access units.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace avc {

struct kernel_selection;  // avc_mb/init.h

// Intra sizes a picture may use (bits of intra_coder_params::intra_sizes).
enum : int { intra_size_16x16 = 1, intra_size_4x4 = 2, intra_size_8x8 = 4 };

struct intra_coder_params {
  int width = 0, height = 0;  // luma samples, even
  int qp = 26;                // 0..51
  int chroma_qp_offset = 0;   // Cb, -12..12
  int cr_qp_offset = 0;       // Cr (second_chroma_qp_index_offset), -12..12
  int intra_sizes = intra_size_16x16 | intra_size_4x4;
  int transform_8x8 = 0;  // High profile 8x8 transform (needed for intra_size_8x8)
  int constrained_intra = 0;
  int deblock_mode = 0;  // disable_deblocking_filter_idc: 0 on, 1 off, 2 within slices
  int alpha_offset = 0;  // slice_alpha_c0_offset_div2, -6..6
  int beta_offset = 0;   // slice_beta_offset_div2, -6..6
  int slices = 1;
  int threads = 1;
  int level_idc = 0;      // 0: derived from the picture size
  int profile_idc = 100;  // 66, 77 or 100 (the 8x8 transform needs 100)
  // The kernels to code with (kernels_init of the instance's CPU level); null: the
  // process-wide current selection at init.
  const kernel_selection* kernels = nullptr;
};

// Statistics of one coded picture.
struct intra_picture_stats {
  int64_t bytes = 0;
  int mb_i16 = 0, mb_i4 = 0, mb_i8 = 0;
  uint64_t ssd[3] = {0, 0, 0};  // against the source, visible area
};

class intra_coder {
 public:
  intra_coder();
  ~intra_coder();
  intra_coder(const intra_coder&) = delete;
  intra_coder& operator=(const intra_coder&) = delete;

  // Returns null on success, else the reason the parameters are refused.
  const char* init(const intra_coder_params& p);
  // Sequence and picture parameter sets (Annex B).
  std::vector<uint8_t> parameter_sets() const;
  // Codes one picture as an IDR access unit (with parameter sets when with_headers);
  // the planes are the visible picture (width x height, chroma half size).
  std::vector<uint8_t> encode(const uint8_t* y, int y_stride, const uint8_t* u, const uint8_t* v,
                              int c_stride, bool with_headers, intra_picture_stats* stats = nullptr);
  // Reconstruction of the last picture (deblocked), visible area, planes packed I420.
  void reconstruction(std::vector<uint8_t>& i420) const;

  const intra_coder_params& params() const;

 private:
  struct impl;
  std::unique_ptr<impl> d;
};

}  // namespace avc
