// Components of the encoder object: padded plane sets, the input queue with the picture-type
// decision, the decoded picture buffer and the picture encoder with its slice and row jobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "avc_colour/colour.h"
#include "avc_control/bit_io.h"
#include "avc_control/engine_settings.h"
#include "avc_control/headers.h"
#include "avc_control/quant.h"
#include "avc_engine/encoder.h"
#include "avc_mb/init.h"
#include "avc_mbcode/mb.h"
#include "win32/sync.h"
#include "worker_pool/progress.h"
#include "worker_pool/thread_pool.h"

namespace avc {

// ---- planes ----

// Luma and chroma planes with replicated borders: the picture origin lies 2 x border rows and
// border samples into each allocation. Samples are bytes, or 16-bit words in the sets of the
// pictures deeper than 8 bits; strides count samples.
struct plane_set {
  uint8_t* alloc[3] = {nullptr, nullptr, nullptr};
  uint8_t* origin[3] = {nullptr, nullptr, nullptr};
  int stride[2] = {0, 0};
  int width[2] = {0, 0}, height[2] = {0, 0}, border[2] = {0, 0};
  int sample_bytes = 1;
  uint16_t* origin16(int c) const { return reinterpret_cast<uint16_t*>(origin[c]); }
};
// Runs job(0) .. job(count - 1) on up to `threads` threads (on the caller's alone with one): the
// set-up work that mostly maps new memory, whose first touch of each page costs more than the
// work itself (tens of microseconds in a virtual machine). A job's std::bad_alloc is thrown
// again here, once every job has returned.
void side_by_side(int count, int threads, const std::function<void(int)>& job);
// Maps the whole pages of [p, p + bytes) writable and zero-filled, as their first writes would,
// in one system call: a fault a page costs about twice as much. False where the system cannot
// (the pages then map on their first touch).
bool map_pages(void* p, size_t bytes);
// The allocator of large arrays of plain records that are written whole: engine_alloc_pages_from's
// blocks, which come zeroed, so that a default-constructed element is left as the zero bytes it
// already is (a value-initialised record of these types) instead of being written once more.
template <class T>
struct page_allocator {
  static_assert(std::is_trivial_v<T>);
  using value_type = T;
  page_allocator() = default;
  template <class U>
  page_allocator(const page_allocator<U>&) {}
  T* allocate(size_t n) {
    if (void* p = engine_alloc_pages_from(nullptr, n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t) { engine_free_aligned(p); }
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const page_allocator<U>&) const {
    return true;
  }
};
// n zero records in a new vector, on pages mapped by map_pages first.
template <class T>
void zeroed_mapped(std::vector<T, page_allocator<T>>& v, size_t n) {
  v.reserve(n);
  map_pages(v.data(), v.capacity() * sizeof(T));
  v.resize(n);
}
// The memory of a set's planes in pieces of at most `chunk` bytes (to map side by side).
void plane_set_spans(const plane_set& p, const avc_geometry_set& g, size_t chunk,
                     std::vector<std::pair<uint8_t*, size_t>>* spans);
// Planes that are written whole (`whole`: pictures, references) take engine_alloc_pages_from's
// blocks; planes of which only a few rows or samples are ever written keep small pages, so that
// what they hold resident stays what is written.
bool plane_set_alloc(plane_set* p, const avc_geometry_set& g, const avc_allocator* heap, int sample_bytes = 1,
                     bool whole = true);
void plane_set_free(plane_set* p, const avc_allocator* heap);
// Every chroma sample, borders included, set to the middle value of the depth (the grey working
// planes of monochrome pictures).
void plane_set_grey_chroma(plane_set* p, int bit_depth);
// Replicates the visible area (luma w x h, chroma as the set's chroma planes scale it) into the
// rest of the plane and its borders.
void plane_set_pad(plane_set* p, int visible_w, int visible_h);
// The 8-bit copy of a 16-bit set of the same geometry (samples shifted down to 8 bits), for the
// analyses that work on 8-bit pictures.
void plane_set_narrow(const plane_set& deep, plane_set* narrow, int bit_depth, int visible_w, int visible_h);
// The 8-bit planes' visible samples into the 16-bit planes (8-bit monochrome and 4:4:4 pictures).
void plane_set_widen(const plane_set& narrow, plane_set* deep, int visible_w, int visible_h);
// Whether a stream takes the 16-bit path: samples deeper than 8 bits, monochrome or 4:4:4
// (8-bit 4:2:0 and 4:2:2 take the 8-bit one).
inline bool deep_samples(const avc_engine_settings* s) {
  return s->BitDepthLuma > 8 || s->BitDepthChroma > 8 || (s->ChromaFormat != 1 && s->ChromaFormat != 2);
}
// The AVC-Intra classes (Class 50 and Class 100): fixed-size, intra-only access units.
inline bool intra_class(const avc_engine_settings* s) { return s->VideoType == 18 || s->VideoType == 19; }
// The threads a session codes with: as set, or one per processor.
inline int engine_threads(const avc_engine_settings* s) {
  return s->NumThreads > 0 ? s->NumThreads : CThreadPool::LogicalProcessors();
}

// ---- input queue and picture-type decision ----

// slot_analysed: the lookahead's results are in the slot (the picture-type decision may read it).
enum : int { slot_filled = 0x4, slot_taken = 0x8, slot_analysis_ref = 0x10, slot_analysed = 0x20 };
enum : int {
  kind_ordinary = 0,
  kind_scene_cut = 1,
  kind_fade = 2,
  kind_hard = 3,
  kind_chapter = 4,
  kind_flash = 5
};
enum : int {
  pic_frame = 0x1,
  pic_top = 0x2,
  pic_bottom = 0x4,
  pic_reference = 0x8,
  pic_idr = 0x10,
  pic_first_field = 0x20,
  pic_read_back = 0x40,
  pic_buffering_period = 0x200
};

struct avc_frame_slot {
  int state = 0;
  int64_t display_index = 0;
  plane_set planes;  // 8 bits (the analysis copy of `deep` for deeper pictures)
  plane_set deep;    // the picture as coded when its samples are deeper than 8 bits
  plane_set alpha;   // the alpha plane of streams with auxiliary pictures (luma only is used)
  uint8_t side[1000];
  int side_len = 0;
  // Analysis results.
  int64_t intra_cost = 0, inter_cost = 0, weighted_cost = 0, best = 0, best_weighted = 0;
  int luma_mean = 0, luma_dev = 0;
  // Vertical motion: the running sum, over the analysed frames in display order, of the largest
  // vertical vector extent (luma rows) each frame showed against the one before; two frames are
  // at most the difference of their sums apart. -1 when not analysed; a frame analysed without
  // a previous one starts a new run far from every earlier sum.
  int64_t motion_rows = -1;
  // An I frame: the analysis costs of the frame after it in display order, when that frame was
  // analysed before this one's type was decided (-1 otherwise). The rate control reads how much
  // the pictures after an I picture take over from it there when no anchor shows it yet.
  int64_t next_intra_cost = -1, next_best = -1;
  int kind = 0;
  int pic_struct = 0;
  int64_t pts = -1, duration = 0;
  int chapter_distance = -1;
  int frame_number_offset = 0;
  void* option_a = nullptr;
  // The user-data item of option value C, copied when the picture is stored.
  std::vector<uint8_t> user_data;
  int user_kind = 0;
};

struct avc_picture_entry {
  int type = 0;  // 0 I, 1 P, 2 B, 3 reference B
  int flags = 0;
  int poc = 0, frame_num = 0, idr_pic_id = 0;
  int64_t display_index = 0;
  int64_t display_number = 0, coding_number = 0;
  int64_t duration = 2, pts = 0, dts = 0;
  int64_t next_removal = 0, cpb_removal_delay = 0, dpb_output_delay = 0;
  int64_t reorder_delay = 0;  // fields between decoding and output of the first picture
  int pic_struct = 0;
  int kind = 0;
  int grain = 0;
  avc_frame_slot* slot = nullptr;
};

struct avc_block_search;
struct avc_aq_context;  // aq.h

// What the lookahead analysis reads of the settings, taken when the picture is stored: an
// update applied by the encode loop reaches the pictures stored after it, wherever they are
// analysed.
struct avc_analysis_params {
  int width = 0, height = 0;  // visible picture
  int mb_width = 0, mb_height = 0;
  int luma_width = 0, luma_height = 0;
  int search_range = 0;
};

struct avc_lookahead {
  std::vector<std::unique_ptr<avc_frame_slot>> slots;
  int position = 0;
  int64_t submissions = 0;
  avc_frame_slot* analysis_ref = nullptr;
  int analysis_on = 0;
  int conversion_failed = 0;
  int progressive = 1;
  std::vector<uint8_t, page_allocator<uint8_t>>
      weighted;  // scratch luma plane for the weighted previous frame
  int weighted_stride = 0;
  std::vector<int16_t> vectors;  // per grid block (x, y)
  int64_t motion_rows = 0;       // the last analysed frame's (avc_frame_slot::motion_rows)
  CRITICAL_SECTION lock;
  // Analysis on a worker of its own (streams with B pictures and several threads), so that the
  // caller's PutPicture returns while the pictures it stored are analysed: the stored slots not
  // yet analysed, in display order, with their parameters. The worker is the only one that
  // reads or writes analysis_ref, weighted and vectors while it runs; waiting until it is idle
  // hands them back. It analyses in display order, so the results do not depend on when.
  std::unique_ptr<CThreadPool> pool;
  std::mutex work_lock;
  std::condition_variable work_idle;
  std::deque<std::pair<avc_frame_slot*, avc_analysis_params>> pending;
  int worker_running = 0;  // a job is submitted and has not yet found the list empty
  const kernel_selection* kernels = nullptr;
  // Analysis on the caller's thread with several threads (no B pictures): workers that take
  // grid rows beside the caller while the coding pool waits for the picture.
  std::unique_ptr<CThreadPool> helpers;
};

struct avc_rate_control;

struct avc_gop_state {
  const avc_engine_settings* s = nullptr;
  const avc_config_view* view = nullptr;
  avc_lookahead queue;
  int busy = 0;
  int end_of_input = 0;
  avc_frame_slot* group[4] = {nullptr, nullptr, nullptr, nullptr};
  int group_types[4] = {0, 0, 0, 0};
  int group_idr[4] = {0, 0, 0, 0};
  avc_picture_entry entries[8];
  int frames = 0;  // frames in the group
  int complete = 0;
  int out_position = 0;
  int poc = 0, frame_num = 0, idr_pic_id = 0;
  int intra_periods = 0;
  int64_t last_i = 0, last_anchor = 0;
  int64_t pushed = 0, taken = 0, handed_out = 0;
  int hold_back = 0;
  int64_t running_dts = 0, running_pts = 0, base_time = 0;
  int64_t min_removal_interval = 0;
  int pending_reset = 0;
  const avc_rate_control* rc = nullptr;  // a later pass repeats the first pass's picture types
  CRITICAL_SECTION lock;
};

// `in_flight`: the pictures coded at once, each holding its slot until it is taken back; they
// get slots of their own, so the queue fills when a single picture encoder's queue would.
int gop_queue_create(avc_gop_state* st, const avc_engine_settings* s, const avc_config_view* view,
                     const avc_allocator* heap, int in_flight = 1);
void gop_queue_destroy(avc_gop_state* st, const avc_allocator* heap);
// 1 stored, 0 the queue is full or the conversion failed (see conversion_failed).
int gop_queue_push(avc_gop_state* st, const avc_input_picture* in, const colour_convert_table* colour,
                   const kernel_selection* kernels);
avc_picture_entry* gop_queue_next(avc_gop_state* st);
int gop_queue_release(avc_gop_state* st, avc_picture_entry* e, uint8_t* side, int side_size);
void gop_queue_flush(avc_gop_state* st);
void gop_queue_set_end(avc_gop_state* st);
void gop_request_timebase_reset(avc_gop_state* st);
void gop_queue_reset(avc_gop_state* st);
int64_t gop_pushed(avc_gop_state* st);
int64_t gop_taken(avc_gop_state* st);

// Waits until every stored picture is analysed (the decision then sees what analysis on the
// caller's thread would have left).
void gop_queue_settle(avc_gop_state* st);
// Whether the lookahead analyses on a worker of its own.
bool gop_analysis_threaded(const avc_gop_state* st);

avc_analysis_params lookahead_params(const avc_engine_settings* s, const avc_config_view* view);
// The frame kind of a picture against the previous analysed one (lookahead analysis). The
// marks and kinds of the slots change under `commit_lock` when it is given (else the caller
// holds the queue's lock).
void lookahead_analyse_slot(avc_lookahead* q, avc_frame_slot* slot, const avc_analysis_params& p,
                            const kernel_selection* kernels, CRITICAL_SECTION* commit_lock = nullptr);

// ---- decoded picture buffer ----

struct halfpel_spares;

struct avc_frame_store {
  plane_set planes;
  std::vector<avc_mb_info, page_allocator<avc_mb_info>> mbs;
  int type = 0, flags = 0;
  int poc = -1, frame_num = 0, idr_pic_id = 0;
  int luma_mean = 0, luma_dev = 0;  // in 8-bit units
  int bit_depth = 8;
  int64_t motion_rows = -1;  // of the frame it holds (avc_frame_slot::motion_rows)
  // Half-sample planes H, V and HV of the luma, each laid out as the luma; built by the first
  // picture that refines vectors into it, cleared when the store holds a new reference.
  // Allocated zeroed and then passed between stores, never cleared: the builds write all but a
  // margin of 3 samples round each plane, which stays zero (see halfpel_alloc).
  struct free_bytes {
    void operator()(uint8_t* p) const { engine_free_aligned(p); }
  };
  using halfpel_memory = std::unique_ptr<uint8_t[], free_bytes>;
  halfpel_memory halfpel;
  size_t halfpel_bytes = 0;
  // Where a store that takes a picture no one predicts from leaves its half-sample planes, and
  // where the next reference without planes finds them (the decoded picture buffer's spares).
  halfpel_spares* spares = nullptr;
  int halfpel_ready = 0;  // the half-sample planes built: pic_frame, pic_top, pic_bottom
  // Macroblock-adaptive sequences: the borders repeat the frame's rows (1) or each field's (0).
  int frame_padded = 0;
  // Macroblock-adaptive sequences: a copy of the planes whose borders repeat each field's rows,
  // which field macroblocks read while frame macroblocks read the store's frame borders; made
  // before the first picture that reads it is coded, so no row job ever writes a border. Its
  // memory is taken then too (dpb_field_copy).
  plane_set field_copy;
  int field_copy_ready = 0;
  // Field coding: the parities marked as reference fields (pic_top, pic_bottom).
  int field_marks = 0;
  // Pictures in flight. A store coded by a frame job (`early`) is finished by its coder:
  // borders, half-sample planes and statistics. `ready` counts the luma rows from the top that
  // pictures predicting from it may read (with their borders and half-sample rows), store_ready_all
  // once the whole store is final.
  int early = 0;
  int halfpel_planned = 0;  // its coder builds the half-sample planes
  int readers = 0;          // pictures in flight that read it (encode loop only)
  CProgress ready;
};
constexpr int store_ready_all = 1 << 30;
// The half-sample planes of a store (three planes of the luma's allocation size), allocated on
// first use; false when the memory is not there (the refinement then builds its own planes).
bool halfpel_alloc(avc_frame_store* f);
// Half-sample planes of stores that hold no reference, all of one size: only references need
// them, so the buffer keeps as many as references and their coders hold at once.
struct halfpel_spares {
  std::mutex lock;
  std::vector<avc_frame_store::halfpel_memory> planes;
};
// Waits until `rows` luma rows of the store are final (store_ready_all: all of it).
void store_wait_rows(avc_frame_store* f, int rows);

struct avc_dpb {
  std::vector<std::unique_ptr<avc_frame_store>> stores;
  int ref_frames = 0, ref_pictures = 0, capacity = 0;
  avc_frame_store* current = nullptr;
  avc_frame_store* most_recent = nullptr;
  avc_frame_store* list[2][32];
  int count[2] = {0, 0};
  // Field coding: the parity of each list entry (pic_top or pic_bottom; 0 in frame lists).
  int list_parity[2][32] = {};
  int field_coding = 0;
  // Macroblock-adaptive frames: references are read through their field views, so each field's
  // borders repeat that field's own rows.
  int mbaff = 0;
  // What the stores' planes were made with, for the field copies made later.
  const avc_allocator* heap = nullptr;
  avc_geometry_set geometry{};
  int sample_bytes = 1;
  std::unique_ptr<halfpel_spares> spares = std::make_unique<halfpel_spares>();
};

// `in_flight`: pictures coded at once, each holding a store until it is marked.
int dpb_create(avc_dpb* d, const avc_engine_settings* s, const avc_geometry_set& g, const avc_allocator* heap,
               int in_flight = 1);
void dpb_destroy(avc_dpb* d, const avc_allocator* heap);
avc_frame_store* dpb_get_store(avc_dpb* d, int flags);
void dpb_prepare_picture(avc_dpb* d, avc_frame_store* view, const avc_picture_entry* e,
                         const avc_engine_settings* s);
void dpb_mark_reference(avc_dpb* d, avc_frame_store* view, int visible_w, int visible_h);
// Field coding: the lists of one field of the store (parity pic_top or pic_bottom), the H.264
// default order of P fields: frames by descending frame number, fields alternating from the
// current parity; the first field of the current frame counts once it is marked.
void dpb_prepare_field(avc_dpb* d, avc_frame_store* view, const avc_picture_entry* e, int parity);
// Marks a coded reference field (the sliding window counts fields and never removes the current
// frame) and replicates the borders of that field's rows.
void dpb_mark_field(avc_dpb* d, avc_frame_store* view, int parity);
// Macroblock-adaptive sequences: the borders of a reference made to repeat the frame's rows or
// each field's rows, as the pictures predicting from it read it (between pictures only).
void dpb_pad_store(avc_frame_store* view, int as_frame);
// The store's field-padded copy (macroblock-adaptive sequences), made when first asked for after
// the store was coded; null when its memory cannot be had.
const plane_set* dpb_field_copy(avc_dpb* d, avc_frame_store* view);
// The marking state, kept before a field pair and restored when the pair is coded again.
struct avc_dpb_marks {
  std::vector<int> flags, field_marks;
  int ref_frames = 0, ref_pictures = 0;
};
void dpb_save_marks(const avc_dpb* d, avc_dpb_marks* m);
void dpb_restore_marks(avc_dpb* d, const avc_dpb_marks& m);
void dpb_empty(avc_dpb* d);
// Pictures in flight: the marking of a reference picture when it is handed to its job (the
// lists of the pictures after it count it at once), without borders or statistics, which its
// coder makes; an IDR picture's emptying of the buffer at the same point.
void dpb_mark_launched(avc_dpb* d, avc_frame_store* view);
void dpb_empty_launched(avc_dpb* d);
// The luma mean and deviation of a store (the weights of a fade).
void dpb_luma_statistics(avc_frame_store* view, int visible_w, int visible_h);

// ---- picture encoder ----

struct avc_picture_encoder;
struct avc_slice_context;
struct avc_rate_control;

struct avc_row_record {
  avc_slice_context* slice = nullptr;
  std::vector<int16_t, page_allocator<int16_t>> coeff;  // the row's coefficient stream
  int pending = 0;                                      // a finished row waits for the entropy writer
  int write_first = 0, write_end = 0;                   // macroblock addresses
  HANDLE done = nullptr;
  avc_mb_context* ctx = nullptr;
  avc_mb_context* above_ctx = nullptr;  // the row above's context, whose entropy view this row starts from
  int row = 0, col_first = 0, col_end = 0;
  // Written by this row's worker after every macroblock and read by the slice's writer when it
  // links the row below: through std::atomic_ref while the row runs.
  alignas(64) int progress = 0;
  avc_row_record* below = nullptr;
  // Raised by the row above after each of its macroblocks and waited on by this row's worker,
  // apart from the fields above so that the two workers do not pull each other's line.
  alignas(64) CProgress above;
};

// Consecutive rows of a slice that one job codes side by side (a pair with several workers).
constexpr int row_group_max = 2;
struct avc_row_group {
  avc_row_record* rows[row_group_max] = {};
  int count = 0;
};

struct avc_slice_context {
  avc_picture_encoder* pe = nullptr;
  int index = 0;
  int first_mb = 0, mb_count = 0;
  bit_writer bw{};
  int allowance = 512;
  int overflow = 0;
  int out_of_memory = 0;  // no larger writer could be had: the slice stopped
  std::vector<int32_t> mb_bits;
  std::vector<uint8_t> qp;  // per macroblock of the slice
  // Macroblocks coded as I_PCM, indexed as mb_bits: their coding exceeded the bit limit.
  std::vector<uint8_t> pcm;
  int uniform_qp = 1;
  int post_deblock = 0;
  int base_qp = 26;
  int nal_ref_idc = 0, nal_unit_type = 1;
  avc_slice_header sh{};
  avc_mb_slice mb_slice{};
  std::deque<avc_row_record> records;  // not movable: in place
  int group_rows = 1;                  // rows per job
  std::vector<avc_row_group> groups;
  int64_t nal_bytes = 0;
  // Rows sealed for the pictures that predict from this one: macroblocks before sealed_end are
  // final; deblocked_end: those filtered while the rows were still coded (a slice with a
  // deblocking pass). A slice coded again after sealing writes into the picture encoder's
  // scratch planes (`redirected`, through scratch_pic) and its unsealed rows are copied after.
  int seal = 0, sealed_end = 0, deblocked_end = 0, redirected = 0;
  avc_mb_picture scratch_pic{};
  int qp_min = 51, qp_max = 0;
  int64_t qp_sum = 0;
  avc_entropy_ctx entropy{};
  // Macroblock-adaptive frames: the field view being coded (0 top, 1 bottom) and each view's
  // levels, mb_coeff_max per macroblock, kept until the pairs are written.
  int view = 0;
  std::vector<int16_t> mb_coeff[2];
};

// Rows y0 .. y1 - 1 and columns x0 .. x1 - 1 of the half-sample planes of a luma plane.
struct avc_halfpel_band {
  const kernel_selection* kernels = nullptr;
  const uint8_t* luma = nullptr;
  int stride = 0;
  uint8_t* out[3] = {nullptr, nullptr, nullptr};
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

struct avc_aux_coder;  // aux_picture.cpp

struct avc_picture_encoder {
  const avc_engine_settings* s = nullptr;
  const avc_config_view* view = nullptr;
  const avc_headers* hd = nullptr;
  const kernel_selection* kernels = nullptr;
  const avc_allocator* heap = nullptr;
  bit_writer* header = nullptr;  // scratch for one RBSP
  bit_writer* out = nullptr;     // the access unit
  // Memory the coding of a picture needed could not be had: the picture is not delivered.
  int out_of_memory = 0;
  int slice_count = 1;
  std::vector<std::unique_ptr<avc_slice_context>> slices;
  std::unique_ptr<CThreadPool> pool;
  std::unique_ptr<CJobGroup> group;
  std::unique_ptr<CJobGroup> band_group;  // bands of the references' half-sample planes
  // A reference whose half-sample planes are being built on the pool while the caller stores
  // and analyses the next picture (avc_halfpel_prefetch), and the bands' descriptions.
  avc_frame_store* halfpel_pending = nullptr;
  avc_halfpel_band prefetch_bands[8];
  int records_per_slice = 1;
  avc_mb_config mb_cfg{};
  avc_quant_tables* qtables = nullptr;
  std::unique_ptr<avc_quant_set> qset;
  plane_set rec;  // unfiltered reconstruction
  avc_mb_picture mb_pic{};
  // Current picture.
  avc_picture_entry* entry = nullptr;
  avc_frame_store* store = nullptr;
  const avc_dpb* dpb_view = nullptr;
  int first_picture_written = 0;
  // Intra classes: the parameter sets went out with the first picture and are not repeated; the
  // user-data area of their SEI section.
  int sets_once = 0;
  std::vector<uint8_t> user_area;
  int wrote_sps = 0, wrote_pps = 0;
  // Pending user data of option value B.
  std::vector<uint8_t> pending_user_data;
  int pending_user_kind = 0;
  int64_t pending_release = -1;
  int pending_state = 0;
  // Adaptive intra refresh: band height and first row (macroblock rows) of the next reference
  // picture.
  int air_step = 0, air_position = 0;
  // Last-resort coding (a P or B picture still too large at QP 51); a non-reference B picture
  // right after such a picture keeps it.
  int fallback = 0;
  // Per-picture results.
  int qp_min = 0, qp_max = 0;
  double qp_avg = 0;
  int64_t qp_sum = 0, qp_mbs = 0;
  int64_t largest_slice_bytes = 0;
  int inline_deblock = 0;
  int deblock_after = 0;  // the reconstruction is filtered (inline or by a pass)
  // Workers of the slice pool when not 0 (else NumThreads decides).
  int pool_workers = 0;
  // Adaptive quantisation (aq.h): its state, the picture it last analysed, the average QP.
  avc_aq_context* aq = nullptr;
  const avc_picture_entry* aq_entry = nullptr;
  int64_t aq_coding_number = -1;
  int aq_average_qp = 0;
  // Motion search tables and the weighted reference copies of a fade.
  avc_mv_cost_tables mv_costs{};
  int mv_costs_built = 0;
  // Set before picture_encoder_create: the tables of the session's loop encoder, which outlives
  // this one and codes the same pictures (the pictures in flight read them instead of building
  // their own).
  const avc_mv_cost_tables* shared_mv_costs = nullptr;
  int weights_in_use = 0;
  std::vector<uint8_t> weighted_luma[16];
  std::vector<uint16_t> weighted_luma16[16];  // the same for 16-bit references
  // Rate control (owned by the encoder object) and what the encode loop tells its size check.
  avc_rate_control* rc = nullptr;
  int queue_flag = 1;
  int64_t queued = 0;
  int mb_bit_limit = 0;
  int64_t fixed_padding = 0;  // intra classes: the bytes that completed the picture to its size
  size_t mb_margin = 4096;    // room a slice writer keeps for one macroblock
  // Field coding (InterlaceMode 1): each frame is coded as two field pictures; the parity of the
  // field being coded (pic_top or pic_bottom, 0 for frames), whether it is the second of its
  // frame, and its entry (the frame's, with the field's type, flags and order count).
  int field = 0;
  // Macroblock-adaptive frames (InterlaceMode 2): every macroblock pair is coded as a field pair;
  // the macroblock layer sees the frame as its two field views, coded one after the other, and
  // the slices interleave them pair by pair.
  int mbaff = 0;
  avc_mb_picture mbaff_pic[2]{};
  // The picture being coded is a macroblock-adaptive frame of frame pairs (I pictures whose
  // frame coding came out smaller), seen through mb_pic.
  int mbaff_frame = 0;
  // 4:2:0 and 4:2:2 macroblock-adaptive frames choose frame or field coding pair by pair
  // (mbaff_frame is set while such a picture is coded: its records are the frame's).
  int mbaff_pairs = 0;
  // The choice of the first P picture after an I picture (mbaff_trial: still to come), which the
  // P and B pictures after it follow.
  int mbaff_gop_frame = 0;
  int mbaff_trial = 1;
  int mbaff_rows = 0;  // macroblock rows of the pictures the layer sees (of a field view when interlaced)
  int parity = 0;
  int second_field = 0;
  avc_picture_entry field_entry{};
  // Pictures in flight (frame jobs): the stores in flight whose rows this picture's rows wait
  // for, and how far below a macroblock row its prediction reaches (luma rows); whether it
  // finishes its own store for later pictures (`finish_store`) and seals rows while they are
  // coded (`seal_rows`); the rows finished so far and of the half-sample planes. A picture that
  // seals rows under a buffer model (`seal_guess`) that the buffer asks to shrink is not coded
  // again by its job: it sets `redo` and the encode loop codes it and the pictures after it again.
  std::vector<avc_frame_store*> wait_refs;
  int wait_reach = 0;
  int finish_store = 0, seal_rows = 0, seal_guess = 0, redo = 0;
  int finished_rows = 0, halfpel_rows = 0;
  std::unique_ptr<std::mutex> finish_lock;
  plane_set scratch;
  // Streams with auxiliary pictures: the coder of each picture's alpha plane, and the flag of
  // that coder's own picture encoder while it codes one.
  avc_aux_coder* aux = nullptr;
  int aux_pass = 0;
};

int picture_encoder_create(avc_picture_encoder* pe, const avc_engine_settings* s, const avc_config_view* view,
                           const avc_headers* hd, const kernel_selection* kernels, const avc_allocator* heap,
                           bit_writer* header, bit_writer* out);
void picture_encoder_destroy(avc_picture_encoder* pe);
// Codes one picture with its reference lists into the output writer.
void avc_encode_picture(avc_picture_encoder* pe, avc_picture_entry* e, avc_frame_store* store, avc_dpb* dpb);
// The same in two steps for a frame (not a field pair): the set-up, which reads the picture
// buffer (its lists, the references' half-sample planes, built here when missing), then the
// coding, which reads only the lists of `dpb` and may run on another thread.
void avc_picture_prepare(avc_picture_encoder* pe, avc_picture_entry* e, avc_frame_store* store, avc_dpb* dpb);
void avc_picture_code(avc_picture_encoder* pe, avc_picture_entry* e, avc_frame_store* store, avc_dpb* dpb);
// The slices of the picture set up in `pe` into its output writer, with QP `qp`: after the
// access-unit headers, or with `aux_pass` set after what the writer holds, as auxiliary slices.
void avc_encode_slices(avc_picture_encoder* pe, int qp);

// Auxiliary (alpha) pictures (aux_picture.cpp): each primary picture's alpha plane coded as a
// monochrome intra picture of the same slices, following the primary's slices in its access unit.
bool aux_pictures_coded(const avc_engine_settings* s);
int aux_coder_create(avc_picture_encoder* pe);
void aux_coder_destroy(avc_picture_encoder* pe);
void aux_code_picture(avc_picture_encoder* pe, const avc_picture_entry* e, int qp);
// The vertical search window (luma rows) of a frame with its lists in `dpb`: the motion the
// lookahead measured between the frame and its farthest reference, a quarter more and 16 rows for
// the refinement and the search's own steps, at most `range`. A short reach lets the pictures
// that predict from the frame's references start coding sooner; the sums come from the analysis
// in display order, so the window is the same for any number of threads. The whole range for I
// pictures, field coding, frames without measured motion, and with the fast multi-reference
// search off (the slowest levels).
int picture_search_rows(const avc_engine_settings* s, int range, const avc_picture_entry* e,
                        const avc_dpb* dpb);
// After a frame reference is marked: starts building its half-sample planes on the pool, which
// the next P or B picture would otherwise build first. Only for the caller's own picture
// encoder (pictures not in flight), with workers, frames of 8-bit samples.
void avc_halfpel_prefetch(avc_picture_encoder* pe, avc_frame_store* f);
// Waits for the planes avc_halfpel_prefetch started: before the next picture is set up or
// coded (any picture encoder may read or rewrite the store then).
void avc_halfpel_settle(avc_picture_encoder* pe);
// After avc_picture_code of a picture with `finish_store`: the rows not yet sealed, borders,
// half-sample planes and statistics of its store, which then becomes final for every reader.
void avc_picture_finish_store(avc_picture_encoder* pe);
// Writes the end-of-sequence unit.
// False when the writer could not grow for it.
bool write_end_of_sequence(bit_writer* out, const avc_engine_settings* s);

}  // namespace avc
