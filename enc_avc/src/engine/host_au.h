// Host access units of the intra classes: a pre-coded access unit that the host hands in with a
// picture goes into the stream in that picture's place, its headers rewritten to fit the stream
// (delimiter and parameter-set areas, idr_pic_id, the UMID time code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "avc_control/engine_settings.h"
#include "avc_control/headers.h"

namespace avc {

struct avc_picture_encoder;
struct avc_picture_entry;

struct avc_host_units {
  // The unit waiting for its picture (checked when it was handed in), and that picture's display
  // index.
  std::vector<uint8_t> unit;
  bool pending = false;
  int64_t picture = -1;
  // Where its units start (start code), their NAL types and ends (trailing zero bytes left out);
  // for slices the RBSP bit of idr_pic_id, for the UMID message the RBSP byte of its time-code tag.
  struct nal {
    size_t start, header, end;
    int type;
    int64_t id_bit = -1, umid_at = -1;
  };
  std::vector<nal> nals;
  bool has_delimiter = false, has_sets = false;
  int idr_pic_id = 0;
  // The access unit before: passed through, and its idr_pic_id (-1: not an IDR picture, or none).
  bool passed = false;
  int last_id = -1;
};

// Checks a host access unit for this session and keeps it for the next picture (display index
// `picture`): "" when taken, else why it is refused. `capacity`: the bytes an access unit may take.
std::string host_unit_take(avc_host_units* h, const uint8_t* data, size_t n, const avc_headers* hd,
                           size_t capacity, int64_t picture);
// The picture carries the host's access unit.
bool host_unit_due(const avc_host_units* h, const avc_picture_entry* e);
// Writes the host's access unit, rewritten for the picture, as the picture's access unit.
void host_unit_write(avc_host_units* h, avc_picture_encoder* pe, avc_picture_entry* e);
// A picture the engine codes itself: after a host's access unit its idr_pic_id is moved off the
// one before it.
void host_unit_before_coded(avc_host_units* h, avc_picture_entry* e);

// The idr_pic_id that replaces `id` in place (a code of the same length), -1 when there is none.
int host_unit_other_id(int id);

}  // namespace avc
