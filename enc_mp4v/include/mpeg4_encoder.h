/* MPEG-4 Part 2 / H.263 video encoder engine: exported function family and the public
 * settings record. The record crosses module boundaries and is stored inside the encoder
 * filter's settings, so its size and field offsets are fixed. */
#ifndef MPEG4_ENCODER_H
#define MPEG4_ENCODER_H

#include <stddef.h>
#include <stdint.h>

#include "mpeg4_settings_fields.h"
#include "suite/buffer_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)
/* Declares the C interface of a video encoder and pins the binary layout of its settings record at
   compile time. A host fills an m4_settings with m4OutVideoDefaults, creates an instance from it,
   starts a session with m4OutVideoInit, hands over pictures one by one and ends with
   m4OutVideoDone and m4OutVideoFree. For C++ includers the field list is expanded twice: once to
   compare each row with the real member, and once into a table of spans that must cover the record
   from end to end. */
typedef struct m4_settings {
  int32_t profile;                 /*   0 */
  int32_t level;                   /*   4 */
  int32_t width;                   /*   8 */
  int32_t height;                  /*  12 */
  int32_t video_type;              /*  16 */
  int32_t deinterlace_vop;         /*  20 */
  int32_t field_order;             /*  24 */
  int32_t alternate_vertical_scan; /*  28 */
  int32_t quant_type;              /*  32 */
  int32_t qp_intra;                /*  36 */
  int32_t quality_index;           /*  40 */
  int32_t max_quant;               /*  44 */
  int32_t min_quant;               /*  48 */
  int32_t adaptive_quant;          /*  52 */
  int32_t qp_inter;                /*  56 */
  int32_t qp_bidir;                /*  60 */
  int32_t reserved0[15];           /*  64 */
  int32_t coding_mode;             /* 124 */
  int32_t pulldown_mode;           /* 128 */
  int32_t reserved1[12];           /* 132 */
  int32_t no_level_bitrate_limit;  /* 180 */
  int32_t target_bitrate;          /* 184 */
  int32_t rc_mode;                 /* 188 */
  int32_t adaptive_b_vops;         /* 192 */
  int32_t b_vop_count;             /* 196 */
  int32_t scene_change_detection;  /* 200 */
  int32_t gop_length;              /* 204 */
  int32_t max_bitrate;             /* 208 */
  int32_t vbv_buffer_size;         /* 212 */
  int32_t write_vbv_params;        /* 216 */
  int32_t reserved2[28];           /* 220 */
  /* The 4-byte packing matters here: 332 is not a multiple of 8, so natural 8-byte alignment would
     move this double to 336 and shift everything after it. */
  double frame_rate;               /* 332 */
  int32_t frame_rate_x100;         /* 340 */
  int32_t reserved3[2];            /* 344 */
  int32_t h263_mode;               /* 352 */
  int32_t host_flag;               /* 356 */
  int32_t resync_marker;           /* 360 */
  int32_t slice_count;             /* 364 */
  int32_t closed_gov;              /* 368 */
  int32_t vol_header_every_ivop;   /* 372 */
  int32_t user_data_after_vop;     /* 376 */
  int32_t par_mode;                /* 380 */
  int32_t par_x;                   /* 384 */
  int32_t par_y;                   /* 388 */
  int32_t gov_headers;             /* 392 */
  int32_t reserved4;               /* 396 */
  int32_t annex_d;                 /* 400 */
  int32_t annex_i;                 /* 404 */
  int32_t annex_j;                 /* 408 */
  int32_t annex_k;                 /* 412 */
  int32_t annex_t;                 /* 416 */
  int32_t reserved5[22];           /* 420 */
  int32_t four_mv;                 /* 508 */
  int32_t subpel_depth;            /* 512 */
  int32_t fixed_f_code;            /* 516 */
  int32_t rounding_control;        /* 520 */
  int32_t fast_bvop_search;        /* 524 */
  int32_t search_effort;           /* 528 */
  int32_t reserved6[28];           /* 532 */
  int32_t ac_prediction;           /* 644 */
  int32_t reserved7[16];           /* 648 */
  int32_t avi_b_vop_times;         /* 712 */
  int32_t reserved8[2];            /* 716 */
  int32_t calculate_psnr;          /* 724 */
  int32_t max_threads;             /* 728 */
  int32_t reserved9[510];          /* 732 */
} m4_settings;

/* The host's per-picture time record (also the STREAM_CTRL_UNIT_TIMES payload). */
typedef struct m4_frame_times {
  int64_t start; /* 100 ns units */
  int64_t stop;
  uint32_t host_word0;
  uint32_t host_word1;
} m4_frame_times;
#pragma pack(pop)

/* Picture descriptor of m4OutVideoPutFrameV (32-bit words on the original platform; the
 * pointers are native width here, the other words keep their order). */
typedef struct m4_picture_desc {
  void* data;                                    /* word 0 */
  int32_t stride;                                /* word 1 */
  int32_t width;                                 /* word 2 */
  int32_t height;                                /* word 3 */
  int32_t unused[12];                            /* words 4..15 */
  uint32_t fourcc;                               /* word 16 */
  int32_t unused2[2];                            /* words 17, 18 */
  /* m4OutVideoPutFrameV calls this after trying the picture, even one it refused, so the host can
     take its buffer back; null means no call. */
  void (*release)(struct m4_picture_desc* desc); /* word 19 */
} m4_picture_desc;

/* Chapter list entry; the list ends with frame number -1. */
typedef struct m4_chapter {
  /* Compared with the number of pictures received so far, so the first picture is 0. The list is
     kept by pointer, not copied, and must stay in place until the last picture has been handed
     over. */
  int32_t frame;
  uint32_t flags;
} m4_chapter;

typedef struct m4_instance m4_instance;
typedef int (*m4_api_info_fn)(int type, void* out);

/* Option flags of m4OutVideoPutFrame (with a non-null option array). */
enum {
  /* Tested before M4_OPT_FORCE_IVOP, which therefore wins when both are set. */
  M4_OPT_SKIP_PICTURE = 0x100,
  M4_OPT_FORCE_IVOP = 0x1000,
  /* options[0] then points to an m4_frame_times; if it is null, the times are derived from the
     frame rate instead. */
  M4_OPT_FRAME_TIMES = 0x10000000,
  /* Same bit as M4_OPT_FORCE_IVOP: the meaning depends on which function gets it, here with
     options[0] as the chapter list. */
  M4_OPT_CHAPTERS = 0x1000 /* m4OutVideoInit */
};

void m4OutVideoFree(m4_instance* instance);
int m4OutVideoDefaults(m4_settings* settings, int video_type, int pal);
int m4OutVideoPerformance(m4_settings* settings, int reserved, int level, int reserved2);
m4_instance* m4OutVideoNew(callback_lookup_fn lookup, const m4_settings* settings, ...);
int m4OutVideoInit(m4_instance* instance, BufferStream* stream, uint32_t flags, void** options);
int m4OutVideoDone(m4_instance* instance, int abort);
int m4OutVideoPutFrame(m4_instance* instance, const uint8_t* data, int32_t stride, int32_t width,
                       int32_t height, uint32_t fourcc, uint32_t flags, void** options);
int m4OutVideoPutFrameV(m4_instance* instance, m4_picture_desc* desc, uint32_t flags, void** options);
int m4OutVideoFlush(m4_instance* instance, int abort);
int m4OutVideoUpdateSettings(m4_instance* instance, const m4_settings* settings);
int m4OutVideoChkSettings(callback_lookup_fn lookup, m4_settings* settings, ...);
/* length is only written, so it cannot tell the encoder how big the buffer is: provide at least
   1,000 bytes. */
int m4OutVideoGetParSets(m4_instance* instance, m4_settings* settings, uint8_t* buffer, int* length);
m4_api_info_fn m4OutVideoGetAPIExt(int id);
/* For harnesses: the reconstruction of the picture just coded, as I420. */
int m4OutVideoGetRecon(m4_instance* instance, uint8_t* out);

#ifdef __cplusplus
}

static_assert(sizeof(m4_settings) == 2772, "m4_settings is 2,772 bytes");

/* Every row sits where the record has it, and the rows tile the record: a member added to the
 * record without its row in mpeg4_settings_fields.h fails to compile here. */
#define M4_SETTINGS_ELEM_i32 4
/* The name is pasted together from a row's type word, so i32 stands for 4 bytes and f64 for 8; a
   new type word in the list needs its own line here. */
#define M4_SETTINGS_ELEM_f64 8
#define M4_SETTINGS_ROW_BYTES(member) sizeof(((m4_settings*)0)->member)
/* Catches a row whose offset or size is wrong, but not a member without a row; that is left to the
   tiling check below. */
#define M4_SETTINGS_CHECK_FIELD(f, off, type, copy, tool, help)                                           \
  static_assert(offsetof(m4_settings, f) == (off) && M4_SETTINGS_ROW_BYTES(f) == M4_SETTINGS_ELEM_##type, \
                "m4_settings." #f ": the field list row does not match the record");
#define M4_SETTINGS_CHECK_GAP(m, off, bytes)                                              \
  static_assert(offsetof(m4_settings, m) == (off) && M4_SETTINGS_ROW_BYTES(m) == (bytes), \
                "m4_settings." #m ": the field list row does not match the record");
M4_SETTINGS_FIELDS(M4_SETTINGS_CHECK_FIELD, M4_SETTINGS_CHECK_GAP)
#undef M4_SETTINGS_CHECK_FIELD
#undef M4_SETTINGS_CHECK_GAP

struct m4_settings_span {
  size_t offset, bytes;
};
/* The spans take their numbers from the rows, not from offsetof; the checks above have already
   tied those numbers to the record. */
#define M4_SETTINGS_SPAN_FIELD(f, off, type, copy, tool, help) \
  m4_settings_span{(off), M4_SETTINGS_ELEM_##type},
#define M4_SETTINGS_SPAN_GAP(m, off, bytes) m4_settings_span{(off), (bytes)},
inline constexpr m4_settings_span m4_settings_spans[] = {
    M4_SETTINGS_FIELDS(M4_SETTINGS_SPAN_FIELD, M4_SETTINGS_SPAN_GAP)};
#undef M4_SETTINGS_SPAN_FIELD
#undef M4_SETTINGS_SPAN_GAP

/* Walks the rows with a running end position: rows at 0 and 4 with 4 bytes each move it to 4 and
   then 8, and reserved0 at 64 with 60 bytes leads to 124, where coding_mode must start. A hole, an
   overlap or a row out of order makes an offset differ from that position; an empty row is refused
   too. */
constexpr bool m4_settings_spans_tile(const m4_settings_span* rows, size_t n, size_t record_bytes) {
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    if (rows[i].offset != at || rows[i].bytes == 0) return false;
    at += rows[i].bytes;
  }
  /* Without this last comparison a list that stops early would pass. */
  return at == record_bytes;
}
static_assert(m4_settings_spans_tile(m4_settings_spans,
                                     sizeof m4_settings_spans / sizeof m4_settings_spans[0],
                                     sizeof(m4_settings)),
              "m4_settings: a member has no row in the field list (mpeg4_settings_fields.h)");
static_assert(sizeof(m4_frame_times) == 24);
#endif

#endif
