// Kernel selection: the sub-tables of every family by level and the choice for a flag word.
#include <cstring>

#include "avc_kernels/copy.h"
#include "avc_kernels/cpu.h"
#include "avc_kernels/deblock.h"
#include "codec_kernels/dispatch.h"
#include "internal/kernels_internal.h"

namespace avc {

// Returns a string literal, so the caller has nothing to free. A value outside the enumerators
// falls through the switch and gives "?".
const char* kernel_level_name(kernel_level l) {
  switch (l) {
    case kernel_level::portable:
      return "portable";
    case kernel_level::mmxext:
      return "mmxext";
    case kernel_level::sse2:
      return "sse2";
    case kernel_level::ssse3:
      return "ssse3";
    case kernel_level::sse42:
      return "sse42";
    case kernel_level::avx2:
      return "avx2";
  }
  return "?";
}

namespace {

using namespace detail;

// Takes the table by value and changes only the copy's level, so one set of members can be listed
// under several levels while the source table keeps its own tag.
template <class T>
T retag(T t, kernel_level l) {
  t.level = l;
  return t;
}

// A sub-table of `top`'s level: its non-null entries, `below`'s elsewhere. Every family's
// sub-table is its level byte followed by entry points only.
template <class T>
T with_members(const T& below, const T& top) {
  using fn = void (*)();
  // The walk below treats everything after the first alignof(T) bytes, which hold the level and
  // its padding, as an array of pointers. With 8-byte pointers a search SAD table is 40 bytes,
  // giving (40 - 8) / 8 = 4 entries. A field that is not an entry point would be copied as if it
  // were one, and this check notices only a size that does not divide evenly.
  static_assert((sizeof(T) - alignof(T)) % sizeof(fn) == 0);
  T t = below;
  constexpr size_t first = alignof(T), n = (sizeof(T) - first) / sizeof(fn);
  for (size_t i = 0; i < n; ++i) {
    fn f;
    // The bytes are moved through a generic function pointer because entry types differ between
    // families; the pointer is only tested for null here and is not called through this type.
    std::memcpy(&f, reinterpret_cast<const char*>(&top) + first + i * sizeof(fn), sizeof f);
    if (f) std::memcpy(reinterpret_cast<char*>(&t) + first + i * sizeof(fn), &f, sizeof f);
  }
  // t began as a copy of below, so without this line the merged table would report the lower
  // level. For the AVX2 search table, slots 0 and 1 are null in top and keep the SSSE3 members,
  // while 16x8 and 16x16 come from AVX2.
  t.level = top.level;
  return t;
}

// SIMD sub-tables that mix SIMD members with portable ones are assembled here, at first
// use, so that no table depends on another translation unit's initialisation order.
struct built_tables {
  // In the three-element arrays, index 0 is the MMX-extensions level, 1 is SSE2 and 2 is SSSE3,
  // following lv in the constructor.
  intra16x16_kernels_t i16[3];
  intra_nxn_kernels_t i8[3], i4[3];
  intra8x8_filter_t filter[3];
  intra16x16_kernels_hbd_t i16_hbd;
  intra_nxn_kernels_hbd_t i8_hbd, i4_hbd;
  chroma_pred_kernels_t c420[3], c422;
  chroma_pred_kernels_hbd_t c420_hbd;
  block_activity_kernels_t activity_mmx;
  row_abs_dev_t row_dev_mmx;
  row_weight_t row_weight_mmx;
  // The index is a bit set: bit k, for k from 0 to 2, selects the SSSE3 member for sad[k], and bit
  // 3 selects it for sad16x16.
  search_sad_kernels_t mixed[16];
  luma_interp_kernels_t interp_avx2;
  weighted_pred_kernels_t weighted_avx2;
  search_sad_kernels_t search_avx2;
  sad_x4_kernels_t sad_x4_avx2;
  dist_kernels sad_avx2, ssd_avx2;
  block_activity_kernels_t activity_avx2;
  deblock_edge_kernels deblock_mmx;
  // Many entries point at the sub-tables stored in this same object. A copy of the object would
  // still point into the source, so the tables must be used where they were built. Levels that the
  // constructor does not assign stay null.
  kernel_catalogue cat{};

  built_tables() {
    namespace s = sse2;
    const kernel_level lv[3] = {kernel_level::mmxext, kernel_level::sse2, kernel_level::ssse3};
    for (int k = 0; k < 3; ++k) {
      // The three levels share the same SSE2 functions here and differ only in the level tag.
      i16[k] = {lv[k], {s::i16_v, s::i16_h, s::i16_dc, s::i16_p}};
      i8[k] = {lv[k],
               {s::i8_v, s::i8_h, s::i8_dc, s::i8_ddl, s::i8_ddr, s::i8_vr, s::i8_hd, s::i8_vl, s::i8_hu}};
      // The 4x4 directional modes and the 8x8 reference filter measured faster as the
      // plain code, so the vector sub-tables keep those members portable.
      i4[k] = retag(intra4x4_portable, lv[k]);
      // Only these three modes are replaced at each level. Modes 3 to 8 keep the portable
      // functions unless the SSSE3 branch below overwrites them, so the retagged copy has to be
      // made first.
      i4[k].mode[0] = s::i4_v;
      i4[k].mode[1] = s::i4_h;
      i4[k].mode[2] = s::i4_dc;
      filter[k] = retag(intra8x8_filter_portable, lv[k]);
      if (lv[k] == kernel_level::ssse3) {  // byte shuffles make them worth it from SSSE3 on
        namespace s3 = ssse3;
        i4[k].mode[3] = s3::i4_ddl, i4[k].mode[4] = s3::i4_ddr, i4[k].mode[5] = s3::i4_vr;
        i4[k].mode[6] = s3::i4_hd, i4[k].mode[7] = s3::i4_vl, i4[k].mode[8] = s3::i4_hu;
      }
      // Element 0 of the mode array is null in the vector chroma tables; their dc member sits in
      // the separate field before the array.
      c420[k] = {lv[k], s::c420_dc, {nullptr, s::c420_h, s::c420_v, s::c420_p}};
    }
    c422 = {kernel_level::sse2, s::c422_dc, {nullptr, s::c422_h, s::c422_v, s::c422_p}};
    i16_hbd = {kernel_level::sse2, {s::i16_v_hbd, s::i16_h_hbd, s::i16_dc_hbd, s::i16_p_hbd}};
    // Starting from the portable table leaves a valid function in mode 7, the one entry that is
    // not replaced below.
    i8_hbd = retag(intra8x8_hbd_portable, kernel_level::sse2);
    i8_hbd.mode[0] = s::i8_v_hbd;
    i8_hbd.mode[1] = s::i8_h_hbd;
    i8_hbd.mode[2] = s::i8_dc_hbd;
    i8_hbd.mode[3] = s::i8_ddl_hbd, i8_hbd.mode[4] = s::i8_ddr_hbd, i8_hbd.mode[5] = s::i8_vr_hbd;
    i8_hbd.mode[6] = s::i8_hd_hbd, i8_hbd.mode[8] = s::i8_hu_hbd;  // Vertical_Left measured faster portable
    i4_hbd = retag(intra4x4_hbd_portable, kernel_level::sse2);
    i4_hbd.mode[0] = s::i4_v_hbd;
    i4_hbd.mode[1] = s::i4_h_hbd;
    i4_hbd.mode[2] = s::i4_dc_hbd;
    // The 4x4 directional 16-bit modes measured faster as the plain code.
    c420_hbd = {kernel_level::sse2, s::c420_dc_hbd, {nullptr, s::c420_h_hbd, s::c420_v_hbd, s::c420_p_hbd}};

    // These positions must match the numeric values of kernel_level, because the AVX2 entries are
    // indexed by int(kernel_level::avx2) and kernels_select picks from the same arrays. A
    // sub-table stored in the wrong position would be chosen for the wrong processor flags.
    constexpr int P = 0, M = 1, S2 = 2, S3 = 3;
    cat.sad[P] = &sad_portable, cat.sad[M] = &s::sad_mmxext, cat.sad[S2] = &s::sad_sse2,
    cat.sad[S3] = &ssse3::sad_ssse3;
    // This family has no SSSE3 table, so its AVX2 table further down is merged over the SSE2 one.
    cat.ssd[P] = &ssd_portable, cat.ssd[M] = &s::ssd_mmxext, cat.ssd[S2] = &s::ssd_sse2;
    cat.satd[P] = &satd_portable, cat.satd[M] = &s::satd_mmxext, cat.satd[S2] = &s::satd_sse2;
    cat.satd[S3] = &ssse3::satd_ssse3;
    cat.sad_hbd[P] = &sad_hbd_portable, cat.sad_hbd[S2] = &s::sad_hbd_sse2,
    cat.sad_hbd[S3] = &ssse3::sad_hbd_ssse3;
    cat.ssd_hbd[P] = &ssd_hbd_portable, cat.ssd_hbd[S2] = &s::ssd_hbd_sse2,
    cat.ssd_hbd[S3] = &ssse3::ssd_hbd_ssse3;
    cat.satd_hbd[P] = &satd_hbd_portable, cat.satd_hbd[S2] = &s::satd_hbd_sse2;
    cat.satd_hbd[S3] = &ssse3::satd_hbd_ssse3;
    cat.intra16x16[P] = &intra16x16_portable;
    cat.intra8x8[P] = &intra8x8_portable;
    cat.intra4x4[P] = &intra4x4_portable;
    cat.intra8x8_filter[P] = &intra8x8_filter_portable;
    cat.chroma420[P] = &chroma420_portable;
    for (int k = 0; k < 3; ++k) {
      // M + k turns the 0 to 2 index of the sub-tables into a level position: k = 2 lands on 3,
      // the SSSE3 place.
      cat.intra16x16[M + k] = &i16[k];
      cat.intra8x8[M + k] = &i8[k];
      cat.intra4x4[M + k] = &i4[k];
      cat.intra8x8_filter[M + k] = &filter[k];
      cat.chroma420[M + k] = &c420[k];
    }
    cat.intra16x16_hbd[P] = &intra16x16_hbd_portable, cat.intra16x16_hbd[S2] = &i16_hbd;
    cat.intra8x8_hbd[P] = &intra8x8_hbd_portable, cat.intra8x8_hbd[S2] = &i8_hbd;
    cat.intra4x4_hbd[P] = &intra4x4_hbd_portable, cat.intra4x4_hbd[S2] = &i4_hbd;
    cat.intra8x8_filter_hbd[P] = &intra8x8_filter_hbd_portable;
    cat.chroma422[P] = &chroma422_portable, cat.chroma422[S2] = &c422;
    cat.chroma444[P] = &chroma444_portable;
    cat.chroma420_hbd[P] = &chroma420_hbd_portable, cat.chroma420_hbd[S2] = &c420_hbd;
    cat.chroma422_hbd[P] = &chroma422_hbd_portable;
    cat.chroma444_hbd[P] = &chroma444_hbd_portable;
    // The 8-bit edge filters have an MMX-extensions level of their own; on x86-64 it runs the
    // SSE2 code, as the other families' members of that level do.
    deblock_mmx = deblock_kernels_sse2();
    // deblock_mmx is a copy, so changing its level and name leaves the SSE2 table, which is listed
    // separately below, as it was.
    deblock_mmx.level = kernel_level::mmxext;
    deblock_mmx.name = "mmxext";
    cat.deblock[P] = &deblock_kernels_portable(), cat.deblock[M] = &deblock_mmx;
    cat.deblock[S2] = &deblock_kernels_sse2();

    // Inter prediction. On x86-64 the MMX-extensions level runs the SSE2 code of its members.
    cat.block_copy[P] = &block_copy_portable, cat.block_copy[M] = &s::block_copy_mmxext;
    cat.block_copy[S2] = &s::block_copy_sse2;
    cat.block_copy_hbd[P] = &block_copy_hbd_portable, cat.block_copy_hbd[S2] = &s::block_copy_hbd_sse2;
    // There is no SSE2 entry for the 8-bit weighted prediction, which is why its AVX2 table is
    // merged over the MMX-extensions one.
    cat.weighted_pred[P] = &weighted_pred_portable, cat.weighted_pred[M] = &s::weighted_pred_mmxext;
    cat.weighted_pred_hbd[P] = &weighted_pred_hbd_portable;
    cat.weighted_pred_hbd[S2] = &s::weighted_pred_hbd_sse2;
    cat.luma_interp[P] = &luma_interp_portable, cat.luma_interp[M] = &s::luma_interp_mmxext;
    cat.luma_interp[S2] = &s::luma_interp_sse2;
    cat.luma_interp_hbd[P] = &luma_interp_hbd_portable, cat.luma_interp_hbd[S2] = &s::luma_interp_hbd_sse2;
    cat.chroma_interp[P] = &chroma_interp_portable, cat.chroma_interp[M] = &s::chroma_interp_mmxext;
    cat.chroma_interp[S2] = &s::chroma_interp_sse2;
    cat.chroma_interp_hbd[P] = &chroma_interp_hbd_portable;
    cat.chroma_interp_hbd[S2] = &s::chroma_interp_hbd_sse2;

    cat.halfpel_plane[P] = &halfpel_plane_portable, cat.halfpel_plane[M] = &s::halfpel_plane_mmxext;
    cat.halfpel_plane[S2] = &s::halfpel_plane_sse2;
    cat.halfpel_plane_hbd[P] = &halfpel_plane_hbd_portable,
    cat.halfpel_plane_hbd[S2] = &s::halfpel_plane_hbd_sse2;
    cat.halfpel_rows[P] = &halfpel_rows_portable, cat.halfpel_rows[M] = &s::halfpel_rows_mmxext;
    cat.halfpel_rows[S2] = &s::halfpel_rows_sse2;
    // This table and the AVX2 chroma interpolation table are listed directly, without
    // with_members, so a null entry in either would not be filled from a lower level.
    cat.halfpel_rows[int(kernel_level::avx2)] = &avx2::halfpel_rows_avx2;
    cat.chroma_interp[int(kernel_level::avx2)] = &avx2::chroma_interp_avx2;

    // Search, activity and rows.
    cat.search_sad[P] = &search_sad_portable, cat.search_sad[M] = &s::search_sad_mmxext;
    cat.search_sad[S3] = &ssse3::search_sad_ssse3;
    // Builds all 16 combinations up front, so the timed choice only has to look one up. With m =
    // 9, sad[0] and sad16x16 are the SSSE3 members and the other two stay MMX-extensions. The
    // level tag remains mmxext in each combination, even for m = 15.
    for (unsigned m = 0; m < 16; ++m) {
      mixed[m] = s::search_sad_mmxext;
      for (int k = 0; k < 3; ++k)
        if (m & (1u << k)) mixed[m].sad[k] = ssse3::search_sad_ssse3.sad[k];
      if (m & 8u) mixed[m].sad16x16 = ssse3::search_sad_ssse3.sad16x16;
    }
    cat.search_sad_hbd[P] = &search_sad_hbd_portable, cat.search_sad_hbd[S2] = &s::search_sad_hbd_vec;
    cat.search_sad_hbd[S3] = &ssse3::search_sad_hbd_vec;
    cat.sad_x4[P] = &sad_x4_portable, cat.sad_x4[S2] = &s::sad_x4_sse2;
    cat.partition_cost_min[P] = &partition_cost_min_portable;
    cat.partition_cost_min[S2] = &s::partition_cost_min_sse2;
    // Position 4 is the SSE4.2 level, which has no named constant here because only this family
    // uses it.
    cat.partition_cost_min[4] = &sse42::partition_cost_min_sse42;
    activity_mmx = retag(s::block_activity_vec, kernel_level::mmxext);
    cat.block_activity[P] = &block_activity_portable, cat.block_activity[M] = &activity_mmx;
    cat.block_activity[S2] = &s::block_activity_vec, cat.block_activity[S3] = &ssse3::block_activity_vec;
    cat.block_activity_hbd[P] = &block_activity_hbd_portable;
    cat.block_activity_hbd[S2] = &s::block_activity_hbd_vec;
    cat.block_activity_hbd[S3] = &ssse3::block_activity_hbd_vec;
    cat.aq_activity[P] = &aq_activity_portable, cat.aq_activity[S2] = &s::aq_activity_sse2;
    row_dev_mmx = retag(s::row_abs_dev_vec, kernel_level::mmxext);
    cat.row_abs_dev[P] = &row_abs_dev_portable, cat.row_abs_dev[M] = &row_dev_mmx;
    cat.row_abs_dev[S2] = &s::row_abs_dev_vec, cat.row_abs_dev[S3] = &ssse3::row_abs_dev_vec;
    cat.row_abs_dev_hbd[P] = &row_abs_dev_hbd_portable, cat.row_abs_dev_hbd[S2] = &s::row_abs_dev_hbd_vec;
    cat.row_abs_dev_hbd[S3] = &ssse3::row_abs_dev_hbd_vec;
    // AVX2: its members where they exist, the level below elsewhere.
    interp_avx2 = with_members(s::luma_interp_sse2, avx2::luma_interp_avx2);
    // The first argument must be a table without gaps of its own, since its entries are what the
    // null AVX2 slots receive. It is the highest lower level that the family has, which is why the
    // choice varies from line to line.
    weighted_avx2 = with_members(s::weighted_pred_mmxext, avx2::weighted_pred_avx2);
    search_avx2 = with_members(ssse3::search_sad_ssse3, avx2::search_sad_avx2);
    sad_x4_avx2 = with_members(s::sad_x4_sse2, avx2::sad_x4_avx2);
    sad_avx2 = with_members(ssse3::sad_ssse3, avx2::sad_avx2);
    ssd_avx2 = with_members(s::ssd_sse2, avx2::ssd_avx2);
    activity_avx2 = with_members(ssse3::block_activity_vec, avx2::block_activity_avx2);
    constexpr int A = int(kernel_level::avx2);
    cat.luma_interp[A] = &interp_avx2, cat.weighted_pred[A] = &weighted_avx2;
    cat.search_sad[A] = &search_avx2, cat.block_activity[A] = &activity_avx2;
    cat.sad_x4[A] = &sad_x4_avx2, cat.sad[A] = &sad_avx2, cat.ssd[A] = &ssd_avx2;
    row_weight_mmx = retag(s::row_weight_vec, kernel_level::mmxext);
    cat.row_weight[P] = &row_weight_portable, cat.row_weight[M] = &row_weight_mmx;
    cat.row_weight[S2] = &s::row_weight_vec, cat.row_weight[S3] = &ssse3::row_weight_vec;
    cat.row_weight_hbd[P] = &row_weight_hbd_portable, cat.row_weight_hbd[S2] = &s::row_weight_hbd_vec;
    cat.row_weight_hbd[S3] = &ssse3::row_weight_hbd_vec;
  }
};

// The function-local static is built on the first call, once even when several threads arrive
// together, and then stays at one address. The catalogue's pointers into the object depend on
// that.
const built_tables& tables() {
  static const built_tables t;
  return t;
}

}  // namespace

// The reference stays valid until static destruction, and so do the sub-tables it leads to.
const kernel_catalogue& kernel_tables() { return tables().cat; }

// Only the low four bits count; the mask keeps the index inside the 16 tables, so 16 gives the
// same table as 0.
const search_sad_kernels_t& search_sad_mixed(unsigned ssse3_slots) {
  return tables().mixed[ssse3_slots & 15u];
}

// Each call measures again, so two calls may return different tables when the speeds are close.
// The measurement executes the SSSE3 members, so the processor must support them.
const search_sad_kernels_t& search_sad_timed() {
  const kernel_catalogue& c = kernel_tables();
  unsigned won = 0;
  for (int slot = 0; slot < 4; ++slot)
    if (kernel_pick_faster(*c.search_sad[1], *c.search_sad[3], slot)) won |= 1u << slot;
  return search_sad_mixed(won);
}

// Returns the set by value. The table pointers taken from the catalogue refer to static storage,
// so they outlive the returned object and must not be freed.
kernel_set kernels_select(uint32_t flags) {
  const kernel_catalogue& c = kernel_tables();
  // One flag word and one list of level requirements serve the families chosen through this
  // helper. Its parameter hides the tables() function inside the body.
  auto pick = [flags](const auto& tables) { return codec::pick(tables, kernel_level_needs, flags); };
  kernel_set s{};
  s.sad_kernels = pick(c.sad);
  s.ssd_kernels = pick(c.ssd);
  s.satd_kernels = pick(c.satd);
  s.sad_kernels_hbd = pick(c.sad_hbd);
  s.ssd_kernels_hbd = pick(c.ssd_hbd);
  s.satd_kernels_hbd = pick(c.satd_hbd);
  s.intra16x16_kernels = pick(c.intra16x16);
  s.intra8x8_kernels = pick(c.intra8x8);
  s.intra4x4_kernels = pick(c.intra4x4);
  s.intra8x8_filter_neighbours = pick(c.intra8x8_filter);
  s.intra16x16_kernels_hbd = pick(c.intra16x16_hbd);
  s.intra8x8_kernels_hbd = pick(c.intra8x8_hbd);
  s.intra4x4_kernels_hbd = pick(c.intra4x4_hbd);
  s.intra8x8_filter_neighbours_hbd = pick(c.intra8x8_filter_hbd);
  s.chroma420_pred_kernels = pick(c.chroma420);
  s.chroma422_pred_kernels = pick(c.chroma422);
  s.chroma444_pred_kernels = pick(c.chroma444);
  s.chroma420_pred_kernels_hbd = pick(c.chroma420_hbd);
  s.chroma422_pred_kernels_hbd = pick(c.chroma422_hbd);
  s.chroma444_pred_kernels_hbd = pick(c.chroma444_hbd);
  s.deblock_kernels = pick(c.deblock);
  s.fast_copy = &copy_select_kernel(flags);
  s.block_copy_kernels = pick(c.block_copy);
  s.block_copy_kernels_hbd = pick(c.block_copy_hbd);
  s.weighted_pred_kernels = pick(c.weighted_pred);
  s.weighted_pred_kernels_hbd = pick(c.weighted_pred_hbd);
  s.luma_interp_w8 = pick(c.luma_interp);
  s.luma_interp_w8_hbd = pick(c.luma_interp_hbd);
  s.chroma_interp_kernels = pick(c.chroma_interp);
  s.chroma_interp_kernels_hbd = pick(c.chroma_interp_hbd);
  s.halfpel_plane_kernels = pick(c.halfpel_plane);
  s.halfpel_plane_kernels_hbd = pick(c.halfpel_plane_hbd);
  s.halfpel_rows_kernels = pick(c.halfpel_rows);
  // The SSSE3 search member is never installed by itself: with SSSE3 allowed each slot takes
  // the faster of it and the MMX-extensions member (same results, so only speed differs).
  const search_sad_kernels_t* const search_levels[5] = {c.search_sad[0], c.search_sad[1], nullptr, nullptr,
                                                        nullptr};
  // With the upper three places null, this can give only the portable or the MMX-extensions table.
  // It is the result that remains when neither override below applies.
  s.search_sad_kernels = pick(search_levels);
  // (Selections for a fake processor keep the MMX-extensions table where this one cannot run
  // the SSSE3 member.)
  static const bool ssse3_here = cpu_decode_identity(cpu_read_identity()).flags & CPU_SSSE3;
  // Both flags are required because a mixed table may hold members of either level. The AVX2
  // assignment that follows must stay after this one, as it replaces the timed result whenever
  // that flag is set.
  if ((flags & CPU_SSSE3) && (flags & CPU_MMXEXT) && ssse3_here) s.search_sad_kernels = &search_sad_timed();
  // With AVX2: its level's table (its own 16-wide members, the SSSE3 ones elsewhere).
  if (flags & CPU_AVX2) s.search_sad_kernels = c.search_sad[int(kernel_level::avx2)];
  s.search_sad_kernels_hbd = pick(c.search_sad_hbd);
  s.sad_x4_kernels = pick(c.sad_x4);
  s.partition_cost_min = pick(c.partition_cost_min);
  s.block_activity_kernels = pick(c.block_activity);
  s.block_activity_kernels_hbd = pick(c.block_activity_hbd);
  s.aq_activity_kernel = pick(c.aq_activity);
  s.row_abs_dev = pick(c.row_abs_dev);
  s.row_abs_dev_hbd = pick(c.row_abs_dev_hbd);
  s.row_weight = pick(c.row_weight);
  s.row_weight_hbd = pick(c.row_weight_hbd);
  return s;
}

}  // namespace avc
