// Pictures in flight: frames coded at once, each by a picture encoder of its own on a job of the
// frame pool. The encode loop hands them out and takes their access units back in coding order.
//
// The stream stays the one a single picture encoder writes, whatever the number of jobs, because
// no picture depends on when another one finishes:
// - a rate-controlled stream plans each picture from the pictures rc_lag before it as coded
//   (rate_control.h), the same for any number of threads; no state passes from one picture to
//   the next (intra refresh band, pending user data, field coding); a reference the buffer
//   model makes shrink after it published rows is coded again with the pictures after it
//   (frame_jobs_settle_oldest);
// - a picture is marked as a reference when it is handed out, so the lists of the pictures after
//   it are final at once; stores that pictures in flight read are not reused before they finish;
// - a macroblock row of a P or B picture starts once every reference in flight has finished the
//   rows its prediction can reach (its vertical search window and a margin below the row); a
//   reference publishes a row only when it can no longer change: coded, filtered, within the
//   macroblock bit limit, its borders and half-sample rows made (a slice coded again after that
//   writes into scratch planes and leaves the published rows alone);
// - each picture's set-up (lists, the half-sample planes of references that are not in flight)
//   runs on the encode loop's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "engine_internal.h"
#include "rate_control.h"

namespace avc {

struct avc_frame_job {
  avc_picture_encoder pe;
  bit_writer header{}, out{};
  avc_rate_control rc{};       // constant QP: counters only
  avc_rate_control planned{};  // rate-controlled: the plan, for coding it again
  avc_dpb lists;               // the lists the picture was prepared with
  avc_picture_entry entry{};
  avc_frame_store* store = nullptr;
  std::vector<avc_frame_store*> pinned;  // the stores its lists hold
  HANDLE done = nullptr;
  int64_t started = 0;
};

struct avc_frame_jobs {
  std::unique_ptr<CThreadPool> pool;
  std::vector<std::unique_ptr<avc_frame_job>> jobs;
  std::deque<avc_frame_job*> flight;  // coding order
  const avc_allocator* heap = nullptr;
  // Rate-controlled streams: the plans of the pictures in flight (rate_control.h).
  avc_rc_lag* lag = nullptr;
  // What the size check of the next picture keeps room for (the encode loop's queue).
  int queue_flag = 1;
  int64_t queued = 0;
};

// Whether the settings let pictures be coded in flight (given the threads).
bool frame_jobs_fly(const avc_engine_settings* s);
// How many pictures a session codes at once: 1 (one at a time) unless its settings allow more
// and it has several threads; under rate control no more than rc_lag, as many as can be in flight.
int frame_jobs_count(const avc_engine_settings* s);
// The row workers of each of `count` pictures in flight: together no more than the threads (at
// least one each).
int frame_jobs_row_workers(const avc_engine_settings* s, int count);
// Whether a picture may be coded by the jobs now (the settings that vary by picture).
bool frame_jobs_allowed(const avc_frame_jobs* f, const avc_rate_control* rc,
                        const avc_picture_encoder* main_pe);
// `main`: the loop's picture encoder, whose motion search tables the jobs share (it outlives them).
int frame_jobs_create(avc_frame_jobs* f, int count, const avc_engine_settings* s, const avc_config_view* view,
                      const avc_headers* hd, const kernel_selection* kernels, const avc_allocator* heap,
                      size_t out_bytes, size_t header_bytes, const avc_picture_encoder* main);
// Waits for the jobs still coding and frees everything.
void frame_jobs_destroy(avc_frame_jobs* f);
// Whether a free job is there.
bool frame_jobs_free(const avc_frame_jobs* f);
// Prepares the picture on this thread with a free job and starts it; null when no store is free
// (pictures in flight hold them).
avc_frame_job* frame_jobs_launch(avc_frame_jobs* f, const avc_picture_entry* e, avc_dpb* dpb,
                                 const avc_engine_settings* s, int64_t now);
// Under a buffer model a reference publishes its rows while it codes. When the buffer asks the
// oldest picture in flight to shrink after it did, the pictures after it may have read rows that
// change: they are left to finish, then the oldest is coded again without publishing rows early
// and they are coded again from their plans after it. Waits for the oldest picture; the number of
// times it was coded again.
int frame_jobs_settle_oldest(avc_frame_jobs* f);
// Waits for the oldest picture in flight and takes it out of the flight.
avc_frame_job* frame_jobs_take_oldest(avc_frame_jobs* f);
// The stores a job's lists held are free for reuse again.
void frame_jobs_unpin(avc_frame_job* j);

}  // namespace avc
