// The picture encoder's set-up and tear-down: quantisation tables, the macroblock layer's
// configuration, the slices with their row records and writers, the slice pool.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "aq.h"
#include "picture_internal.h"
#include "rate_control.h"
#include "win32/thread.h"

namespace avc {

namespace {

// Chroma samples of a macroblock per component.
int chroma_samples(const avc_engine_settings* s) {
  return s->ChromaFormat == 0 ? 0 : s->ChromaFormat == 1 ? 64 : s->ChromaFormat == 2 ? 128 : 256;
}

// Room a slice writer keeps for one macroblock: up to 80 bits for each coefficient (the longest
// level escapes of the sample depth with coeff_token and run codes) and 1 KB of header, for the
// coefficients of the sample format; never below 4 KB. CABAC may spend up to about 17 bytes on
// a coefficient: 17 bins of at most 6 bits each (an improbable bin in the most skewed state)
// and 30 bypass bits of the largest escape.
size_t mb_margin_of(const avc_engine_settings* s) {
  const int chroma = chroma_samples(s);
  const size_t per_coeff = s->EntropyMode == 1 ? 17 : 10;
  return std::max<size_t>(4096, size_t(256 + 2 * chroma) * per_coeff + 1024);
}

// The macroblock layer's configuration from the settings and the stream's parameter sets.
void mb_config_fill(avc_picture_encoder* pe, const avc_engine_settings* s, const avc_config_view* view,
                    const avc_headers* hd) {
  avc_mb_config& c = pe->mb_cfg;
  c.kernels = pe->kernels;
  c.quant = pe->qset.get();
  c.lambda = view->lambda;
  c.mb_width = view->mbs->width;
  c.mb_height = pe->mbaff_rows;
  c.profile_idc = hd->sps.profile_idc;
  c.transform_8x8 = hd->pps.transform_8x8_mode;
  c.constrained_intra = hd->pps.constrained_intra_pred;
  c.cb_offset = hd->pps.chroma_qp_index_offset;
  c.cr_offset = hd->pps.second_chroma_qp_index_offset;
  c.max_intra_period = s->MaxIntraPeriod;
  c.b_frames = s->BFramesCount;
  c.rdo_mode = s->RDOMode;
  c.hadamard = s->HadamardTransform;
  c.fast_intra = s->FastIntraDecision;
  c.cand_intra = (s->EnableIntra_16x16 ? cand_i16 : 0) | (s->EnableIntra_8x8 ? cand_i8 : 0) |
                 (s->EnableIntra_4x4 ? cand_i4 : 0) | (s->EnableIntra_PCM ? cand_pcm : 0);
  c.cand_inter = (s->EnableInter_16x16 ? cand_i16 : 0) | (s->EnableInter_8x8 ? cand_i8 : 0) |
                 (s->EnableInter_4x4 ? cand_i4 : 0) | (s->EnableInter_PCM ? cand_pcm : 0);
  c.black_level = s->BlackLevel;
  c.denoise_y = s->DenoiseStrengthY;
  c.denoise_c = s->DenoiseStrengthC;
  c.long_escape = c.profile_idc >= 100;
  c.cabac = hd->pps.entropy_coding_mode;
  c.qp_bd_offset = 6 * hd->sps.bit_depth_luma_minus8;
  c.chroma_format = s->ChromaFormat;
  c.bit_depth = s->BitDepthLuma;
}

// The slices with their writers and row records, and the slice pool; -1 without the memory.
int slices_create(avc_picture_encoder* pe, const avc_engine_settings* s, const avc_allocator* heap) {
  const int W = pe->mb_cfg.mb_width, H = pe->mbaff_rows;
  // Slices: a fixed number of runs of whole macroblock rows, the fraction carried; the intra
  // classes give every slice the same number of macroblocks, wherever in a row it starts.
  pe->mb_margin = mb_margin_of(s);
  pe->slice_count = std::max(1, std::min(s->SliceArgument, H));
  const bool equal_slices = intra_class(s);
  const int per_slice = W * H / pe->slice_count;
  const double u = double(H) / pe->slice_count;
  double v = u;
  int first = 0;
  // Row jobs: with several workers each codes a pair of rows (avc_mb_group_job; macroblock-
  // adaptive frames code pairs of rows already). Records for twice the pool's workers' jobs: a
  // record is taken again only once the slice job has written its row, so with one job's records
  // per worker the workers wait for the writer; a second lets them code the rows below meanwhile
  // (a fifth faster at 2 to 8 workers, the same stream). Every slice's jobs fit the pool's task
  // ring together with the slice jobs.
  const int workers = pe->pool_workers ? pe->pool_workers : engine_threads(s);
  const int jobs = std::max(1, 60 / pe->slice_count - 1);
  const int group_rows = workers > 1 && !pe->mbaff && jobs >= 2 ? row_group_max : 1;
  const int records = std::min(workers > 1 ? 2 * workers * group_rows : 1, jobs * group_rows);
  for (int i = 0; i < pe->slice_count; ++i) {
    auto sl = std::make_unique<avc_slice_context>();
    sl->pe = pe;
    sl->index = i;
    sl->first_mb = first;
    const int rows = int(v);
    sl->mb_count = i + 1 == pe->slice_count ? W * H - first : equal_slices ? per_slice : rows * W;
    v += u - rows;
    first += sl->mb_count;
    // Room for the largest macroblocks of the sample format (deeper samples code longer levels).
    sl->allowance =
        std::max(sl->allowance,
                 (128 + 256 * s->BitDepthLuma + 2 * chroma_samples(s) * s->BitDepthChroma + 7) / 8 + 64);
    sl->mb_bits.assign(size_t(sl->mb_count) << pe->mbaff, 0);
    sl->pcm.assign(size_t(sl->mb_count) << pe->mbaff, 0);
    if (pe->mbaff)
      for (auto& v : sl->mb_coeff) v.assign(size_t(sl->mb_count) * mb_coeff_max, 0);
    sl->qp.assign(size_t(sl->mb_count), 26);
    bs_create_from(&sl->bw, size_t(sl->allowance) * size_t(sl->mb_count << pe->mbaff) + 2 * pe->mb_margin,
                   heap);
    if (!sl->bw.start) return -1;
    const int slice_rows = (sl->mb_count + sl->first_mb % W - 1) / W + 1;
    while (sl->records.size() < size_t(std::max(1, std::min(records, slice_rows))))
      sl->records.emplace_back();
    sl->group_rows = group_rows;
    sl->groups.resize((sl->records.size() + size_t(group_rows) - 1) / size_t(group_rows));
    for (auto& r : sl->records) {
      r.slice = sl.get();
      r.done = CreateEventA(nullptr, TRUE, TRUE, nullptr);
      r.ctx = mb_context_create(&pe->mb_cfg);
      if (!r.done || !r.ctx) return -1;
    }
    pe->slices.push_back(std::move(sl));
  }
  // The rows' coefficient streams: a fifth of a megabyte each at 1080p, two jobs' worth a worker.
  std::vector<avc_row_record*> rows;
  for (auto& sl : pe->slices)
    for (auto& r : sl->records) rows.push_back(&r);
  side_by_side(int(rows.size()), workers,
               [&rows, W](int i) { zeroed_mapped(rows[size_t(i)]->coeff, size_t(W) * mb_coeff_max); });
  pe->pool.reset(new CThreadPool(true, pe->pool_workers ? pe->pool_workers : s->NumThreads));
  pe->group.reset(new CJobGroup(pe->pool.get(), std::max(pe->slice_count, 2)));
  pe->band_group.reset(new CJobGroup(pe->pool.get(), 16));
  return 0;
}

}  // namespace

int picture_encoder_create(avc_picture_encoder* pe, const avc_engine_settings* s, const avc_config_view* view,
                           const avc_headers* hd, const kernel_selection* kernels, const avc_allocator* heap,
                           bit_writer* header, bit_writer* out) {
  pe->s = s;
  pe->view = view;
  pe->hd = hd;
  pe->kernels = kernels;
  pe->heap = heap;
  pe->header = header;
  pe->out = out;
  pe->finish_lock = std::make_unique<std::mutex>();
  pe->field = s->InterlaceMode == 1;
  pe->mbaff = s->InterlaceMode == 2;
  // 4:2:0 and 4:2:2 pictures choose frame or field coding pair by pair; the intra classes code
  // field pairs, 4:4:4 and monochrome frames choose picture by picture.
  pe->mbaff_pairs = pe->mbaff && !intra_class(s) && (s->ChromaFormat == 1 || s->ChromaFormat == 2);
  // Field pictures, and the field views of macroblock-adaptive frames, have half the frame's
  // macroblock rows.
  const int fv = pe->field | pe->mbaff;
  const int W = view->mbs->width, H = view->mbs->height >> fv;
  pe->mbaff_rows = H;
  // Quantisation tables from the scaling lists (settings or matrix file) and rounding offsets.
  pe->qtables = quant_tables_create();
  if (!pe->qtables) return -1;
  avc_scaling_state st;
  scaling_state_from_settings(&st, s);
  quant_intra_lists(&st, s);
  quant_build_tables(pe->qtables, &st, hd->pps.transform_8x8_mode, s);
  quant_build_offsets(pe->qtables, s);
  pe->qset.reset(new (std::nothrow) avc_quant_set);
  if (!pe->qset) return -1;
  quant_set_build(pe->qset.get(), pe->qtables);
  avc_mb_config& c = pe->mb_cfg;
  mb_config_fill(pe, s, view, hd);
  // The 16-bit path codes monochrome, 4:2:0, 4:2:2 and 4:4:4 pictures: the intra classes at their
  // depths, other streams at 8 or 10 bits (the inter kernels' range); interlaced monochrome and
  // 4:4:4 video as intra-only field pictures.
  const bool fields_ok = s->InterlaceMode == 0 || s->ChromaFormat == 1 || s->ChromaFormat == 2 ||
                         (s->InterlaceMode == 1 && s->MaxIntraPeriod == 1);
  if (deep_samples(s) && (s->BitDepthLuma != s->BitDepthChroma || s->BitDepthLuma > 14 ||
                          s->ChromaFormat < 0 || s->ChromaFormat > 3 || !fields_ok ||
                          (!intra_class(s) && s->BitDepthLuma != 10 && s->BitDepthLuma != 8)))
    return -1;
  // Motion search: vectors reach into the replicated borders by up to 8 samples less than
  // their width (the chroma filter reads one sample beyond its block).
  if (pe->shared_mv_costs) {
    c.mv_costs = pe->shared_mv_costs;
  } else {
    if (!me_mv_cost_tables_create(&pe->mv_costs, view->luma->width, view->luma->stride << fv, 511)) return -1;
    pe->mv_costs_built = 1;
    c.mv_costs = &pe->mv_costs;
  }
  c.search_range = s->EnableME ? std::clamp(s->SearchRange, 0, 511) : 0;
  c.search_rows = c.search_range;
  c.subpel_mode = s->EnableME ? s->SubPelMode : 0;
  c.subblock_mode = s->EnableME ? s->SubBlockMode : 0;
  c.fast_inter = s->FastInterDecision;
  c.fast_sbme = s->FastSBME;
  c.fast_mrme = s->FastMRME;
  c.constrained_me = s->ConstrainedME;
  c.border_x = s->OutOfPicMVs ? view->luma->border - 8 : 0;
  // A field view has half the frame's border rows.
  c.border_y = s->OutOfPicMVs ? (fv ? 1 : 2) * view->luma->border - 8 : 0;
  c.fgo_strength = s->FGOStrength;
  // Unfiltered reconstruction for intra prediction.
  avc_geometry_set geo{*view->luma, *view->chroma, *view->mbs};
  if (!plane_set_alloc(&pe->rec, geo, heap, deep_samples(s) ? 2 : 1, false)) return -1;
  if (slices_create(pe, s, heap) < 0) return -1;
  // Macroblock bit limit (H.264 7.4.5, E.2.1): 128 + RawMbBits of the sample format.
  {
    const int chroma = chroma_samples(s);
    int limit = 128 + 256 * s->BitDepthLuma + 2 * chroma * s->BitDepthChroma;
    if (hd->sps.vui.max_bits_per_mb_denom > 0) limit /= hd->sps.vui.max_bits_per_mb_denom;
    pe->mb_bit_limit = limit;
  }
  // The intra classes' user-data area, 0xFF until a picture's item is copied in.
  if (intra_class(s)) pe->user_area.assign(s->intra_format_index < 5 ? 9216 : 5120, 0xFF);
  pe->air_step = s->AIRMode * (H < 45 ? 1 : 2);
  pe->air_position = 0;
  pe->aq = new (std::nothrow) avc_aq_context;
  if (!pe->aq || aq_create(pe->aq, view, W * H, kernels) < 0) return -1;
  return aux_coder_create(pe);
}

void picture_encoder_destroy(avc_picture_encoder* pe) {
  aux_coder_destroy(pe);
  if (pe->band_group) avc_halfpel_settle(pe);
  if (pe->group) pe->group->WaitAll();
  pe->group.reset();
  pe->band_group.reset();
  pe->pool.reset();
  for (auto& sl : pe->slices) {
    for (auto& r : sl->records) {
      if (r.done) CloseHandle(r.done);
      mb_context_free(r.ctx);
    }
    bs_free(&sl->bw);
  }
  pe->slices.clear();
  plane_set_free(&pe->rec, pe->heap);
  plane_set_free(&pe->scratch, pe->heap);
  if (pe->aq) aq_destroy(pe->aq);
  delete pe->aq;
  pe->aq = nullptr;
  if (pe->mv_costs_built) me_mv_cost_tables_free(&pe->mv_costs, 511);
  pe->mv_costs_built = 0;
  quant_tables_free(pe->qtables);
  pe->qtables = nullptr;
  pe->qset.reset();
}

}  // namespace avc
