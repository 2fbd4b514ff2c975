// The AVC encoder object: input queue and picture-type decision, decoded picture buffer,
// picture encoder with slice and macroblock-row jobs on the worker pool, the encode loop on
// the caller's thread or on one asynchronous worker, statistics and quality measures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "avc_control/bit_io.h"
#include "avc_control/config_file.h"
#include "avc_control/engine_settings.h"

// One input picture as the exported interface hands it in.
struct avc_input_picture {
  const uint8_t* data;
  int32_t width, height;
  int32_t stride;            // bytes per line (negative for bottom-up RGB)
  const void* frame_info;    // the host's frame record (may be null), returned with the access unit
  int32_t frame_info_size;   // 24
  int32_t colour_code;       // input format number
  int32_t chroma_target;     // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int32_t chapter_mark;      // 4 when the picture is a chapter point
  int32_t pic_struct;        // 0..8
  int32_t chapter_distance;  // pictures to the next chapter point, -1 none
  int32_t frame_number_offset;
  void* option_a;  // preview request (the host's preview frame)
  void* option_b;  // user-data item for an SEI message of the picture
  void* option_c;  // user-data item attached to the picture's input slot
  void* option_d;
  void* passthrough;  // never set by the exported interface
};

// A piece of an H.264 byte stream handed to PutPicture through `passthrough` instead of a
// picture. Length 0 ends the stream: the last access unit goes out and the decoder drains.
struct avc_compressed_input {
  uint32_t kind;   // low 16 bits: 1
  uint32_t flags;  // bit 0: pass the access units through with their time codes rewritten,
                   // else decode them and encode the pictures
  int32_t length;
  const uint8_t* data;
};
constexpr uint32_t avc_compressed_input_kind = 1;
constexpr uint32_t avc_compressed_passthrough = 1;
// The same record of kind 9: a host access unit of an intra class (length and data), which the
// next picture handed in takes as its access unit.
constexpr uint32_t avc_host_unit_kind = 9;

// User-data item (the exported record: kind 1 registered, 2 unregistered; pointer-sized words).
struct avc_user_data_item {
  intptr_t kind;
  intptr_t length;
  const uint8_t* data;
  intptr_t state;
  intptr_t reserved;
};

// What the encode loop reports for each access unit.
struct avc_au_desc {
  const uint8_t* data;
  int32_t bytes;
  const uint8_t* side_data;
  int32_t side_length;
  int32_t picture_type;    // 0 I, 1 P, 2 B, 3 reference B, -1 no picture
  int64_t display_number;  // fields
  int64_t coding_number;
  int32_t duration;  // fields
  int64_t presentation_count;
  int64_t decode_count;
  int32_t event_code;  // 1 scene cut, 4 chapter
  int32_t pic_struct;
  uint8_t idr;
  uint8_t sequence_start;
  uint8_t pps;
  int32_t passed_type = -1;  // a unit passed through (picture type -1): its first slice's type
};

// The reconstruction of a coded picture for the host's preview request. Pictures deeper than 8
// bits have 16-bit samples (the planes point at them; strides count samples).
struct avc_preview_info {
  void* request;  // option value A of the picture
  const uint8_t* planes[3];
  int32_t strides[3];
  int32_t width, height;
  int32_t bit_depth;      // depth of the samples
  int32_t sample_bytes;   // 1, or 2 for 16-bit samples (deeper, monochrome and 4:4:4 pictures)
  int32_t chroma_format;  // 1 4:2:0, 2 4:2:2 (chroma as high as luma)
};

class IVideoCallback {
 public:
  virtual ~IVideoCallback() = default;
  // 1 stops the encode loop.
  virtual int OnAccessUnit(const avc_au_desc* unit) = 0;
  virtual int OnPreview(const avc_preview_info* preview) = 0;
};

struct avc_status {
  double frame_rate;
  int32_t pictures_received;
  int32_t frames_encoded;
  int32_t duration_fields;
  int32_t reserved0;
  int64_t elapsed;        // milliseconds (GetStatus)
  int64_t encoding_time;  // milliseconds (GetStatus)
  double bits_written;
  double average_bit_rate;
  int32_t fullness_before, fullness_after, fullness_third;
  int32_t reserved1;
  double psnr_last[5];  // Y, U, V, all planes, auxiliary
  double sse_sum[5];
  double psnr_session[5];
  double ssim_last[5];
  double ssim_sum[5];
  double ssim_mean[5];
  int32_t qp_min_last, qp_max_last;
  double qp_avg_last;
  double qp_avg_sum;
};

typedef void (*summary_printf_fn)(const char* format, ...);

// PutPicture and Drain: memory for coding a picture could not be had.
constexpr int avc_out_of_memory = -6;

class IAVCEncoder {
 public:
  virtual ~IAVCEncoder() = default;
  virtual int GetState() = 0;
  // The engine configuration file (or its keys as an argument vector) over the three records;
  // 0, or -1 with the reason in *why. Nothing is validated here.
  virtual int LoadConfig(const char* path, avc_engine_settings* settings, avc_frame_geometry* geometry,
                         avc_input_description* files, std::string* why) = 0;
  virtual int ParseConfigArgs(const char* const* args, avc_engine_settings* settings,
                              avc_frame_geometry* geometry, avc_input_description* files,
                              std::string* why) = 0;
  virtual int WriteConfig(const char* path, avc_engine_settings* settings, avc_frame_geometry* geometry,
                          avc_input_description* files, std::string* why) = 0;
  virtual int GetDefaults(avc_engine_settings* settings, avc_frame_geometry* geometry) = 0;
  virtual int SetSettings(const avc_engine_settings* settings, const avc_frame_geometry* geometry) = 0;
  virtual int GetSettings(avc_engine_settings* settings, avc_frame_geometry* geometry) = 0;
  virtual int ValidateSettings(avc_engine_settings* settings, avc_frame_geometry* geometry) = 0;
  virtual int UpdateSettings(const avc_engine_settings* settings, const avc_frame_geometry* geometry) = 0;
  // heap: the host's allocate and release for the engine's buffers (the runtime's heap unless both
  // are given), kept until Close.
  virtual int Init(const avc_allocator& heap, IVideoCallback* callback, int side_data_size) = 0;
  int Init(IVideoCallback* callback, int side_data_size) {
    return Init(avc_allocator{nullptr, nullptr}, callback, side_data_size);
  }
  virtual int Close() = 0;
  virtual int WriteEndOfSequence() = 0;
  // 0, or avc_out_of_memory when memory for coding a picture could not be had.
  virtual int Drain() = 0;
  virtual int Abort() = 0;
  // 0 accepted, -5 the picture could not be converted, avc_out_of_memory (also for pictures coded
  // before and for every later call: coding stopped at that picture), -1 refused.
  virtual int PutPicture(const avc_input_picture* picture) = 0;
  // Sequence and picture parameter sets; *length holds the capacity and returns the bytes. 0, 1
  // when the capacity is too small, avc_out_of_memory when the writers' memory could not be had
  // (the buffer and *length are then untouched).
  virtual int GetParameterSets(uint8_t* buffer, uint32_t* length) = 0;
  virtual int GetStatus(avc_status* status) = 0;
  // The end-of-encoding summary, or with PrintProgress 2 or more one progress line (the first
  // one of an encoder preceded by the header).
  virtual int PrintSummary(summary_printf_fn out) = 0;
  // Why the statistics of a later pass were refused, or stopped fitting the input; "" when fine.
  virtual const char* RateControlMessage() = 0;
  // Why the last compressed input was refused; "" when fine.
  virtual const char* InputMessage() = 0;
};

IAVCEncoder* h264_create_engine();
// Why a multipass statistics image (header and records) cannot be used for a clip of `mbs`
// macroblocks per picture, from record `start` on and at most `limit` records (0: all); "" when
// it can.
std::string avc_stats_problem(const uint8_t* data, size_t size, int mbs, int start = 0, int limit = 0);
void h264_destroy_engine(IAVCEncoder* engine);

// Quality measures: squared error of a plane region and PSNR from an error sum.
int64_t plane_sse_8bit(const uint8_t* a, int stride_a, const uint8_t* b, int stride_b, int width, int height);
int64_t plane_sse_16bit(const uint16_t* a, int stride_a, const uint16_t* b, int stride_b, int width,
                        int height);
double psnr_from_sse(double samples, double error, int bit_depth);
