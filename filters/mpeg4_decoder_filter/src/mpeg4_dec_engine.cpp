#include "mpeg4_dec_engine.h"

#include <cstring>

CMpeg4DecEngine::CMpeg4DecEngine(Mpeg4EngineOpenFn open) : open_(open) {}

CMpeg4DecEngine::~CMpeg4DecEngine() { Close(); }

int CMpeg4DecEngine::BitsPerPixel(uint32_t code) {
  switch (code) {
    case MPEG4DEC_I420:
    case MPEG4DEC_YV12:
      return 12;
    case MPEG4DEC_YUY2:
    case MPEG4DEC_YUYV:
    case MPEG4DEC_UYVY:
    case MPEG4DEC_R555:
    case MPEG4DEC_R565:
      return 16;
    case MPEG4DEC_BGR3:
      return 24;
    default:
      return 32;
  }
}

bool CMpeg4DecEngine::IsKnownFormat(uint32_t code) {
  switch (code) {
    case MPEG4DEC_I420:
    case MPEG4DEC_YV12:
    case MPEG4DEC_YUY2:
    case MPEG4DEC_YUYV:
    case MPEG4DEC_UYVY:
    case MPEG4DEC_BGR3:
    case MPEG4DEC_BGR4:
    case MPEG4DEC_R555:
    case MPEG4DEC_R565:
      return true;
    default:
      return false;
  }
}

// 64-bit arithmetic so that large stream dimensions cannot wrap the picture size.
uint32_t CMpeg4DecEngine::FrameBytesFor(uint32_t code, int32_t width, int32_t height) {
  const uint64_t h = height < 0 ? uint64_t(-int64_t(height)) : uint64_t(height);
  const uint64_t w = width < 0 ? 0 : uint64_t(width);
  const uint64_t bytes = uint64_t(BitsPerPixel(code)) * h * w / 8;
  return bytes > 0x7FFFFFFF ? 0x7FFFFFFF : uint32_t(bytes);
}

HRESULT CMpeg4DecEngine::Create() {
  Close();
  frame_desc_ = {};
  stream_ = open_ ? open_() : nullptr;
  if (!stream_) return E_FAIL;
  if (stream_->control(stream_, 0, STREAM_CTRL_DEC_INIT, nullptr, 0) != 0) return E_FAIL;
  return S_OK;
}

HRESULT CMpeg4DecEngine::Close() {
  if (stream_) {
    if (stream_->finish) stream_->finish(stream_, 1);
    if (stream_->release) stream_->release(stream_);
    stream_ = nullptr;
  }
  return S_OK;
}

HRESULT CMpeg4DecEngine::Init() {
  if (!stream_) return S_OK;
  if (stream_->control(stream_, 0, STREAM_CTRL_DEC_INIT, nullptr, 0) != 0) return E_FAIL;
  stream_->control(stream_, 0, STREAM_CTRL_DEC_SETTINGS, settings_, sizeof(settings_));
  settings_changed_ = false;
  return S_OK;
}

HRESULT CMpeg4DecEngine::Reset() {
  if (stream_) stream_->control(stream_, 0, STREAM_CTRL_DEC_RESET, nullptr, 0);
  return S_OK;
}

HRESULT CMpeg4DecEngine::SetFormat(uint32_t code, int32_t width, int32_t height) {
  if (width <= 0) return E_FAIL;
  if (frame_desc_.format == code && frame_desc_.width == width && frame_desc_.height == height)
    return S_FALSE;
  frame_desc_.format = code;
  frame_desc_.width = width;
  frame_desc_.height = height;
  frame_bytes_ = int32_t(FrameBytesFor(code, width, height));
  return S_OK;
}

HRESULT CMpeg4DecEngine::SetOutputBuffer(uint8_t* buffer) {
  if (!stream_) return E_FAIL;
  const int64_t w = frame_desc_.width;
  const int64_t h = frame_desc_.height < 0 ? -int64_t(frame_desc_.height) : frame_desc_.height;
  frame_desc_.plane[0] = buffer;
  if (w > 0 && h > 0 && buffer) {
    frame_desc_.plane[1] = buffer + w * h;
    frame_desc_.plane[2] = frame_desc_.plane[1] + (h / 2) * (w / 2);
  } else {
    frame_desc_.plane[1] = frame_desc_.plane[2] = nullptr;
  }
  return S_OK;
}

HRESULT CMpeg4DecEngine::StageSettings(const uint8_t* block) {
  if (!block) return E_FAIL;
  std::memcpy(settings_, block, sizeof(settings_));
  settings_changed_ = true;
  return S_OK;
}

uint32_t CMpeg4DecEngine::DecodeStep(const uint8_t* data, uint32_t length, int64_t time, uint32_t* status) {
  if (!stream_) return 1;
  stream_->control(stream_, DEC_SUB_SAMPLE_TIME, STREAM_CTRL_DEC_TIME, &time, sizeof(time));
  stream_->control(stream_, 0, STREAM_CTRL_DEC_OUTPUT_FRAME, &frame_desc_, sizeof(frame_desc_));
  if (settings_changed_) {
    stream_->control(stream_, 0, STREAM_CTRL_DEC_SETTINGS, settings_, sizeof(settings_));
    settings_changed_ = false;
  }
  const uint32_t result = stream_->transfer(stream_, const_cast<uint8_t*>(data), length);
  const uint32_t st = uint32_t(stream_->control(stream_, 0, STREAM_CTRL_DEC_STATUS, nullptr, 0));
  if (status) *status = st;
  if (st & DEC_STATUS_SEQUENCE) {
    Mpeg4SequenceInfo* info = nullptr;
    if (stream_->control(stream_, 0, STREAM_CTRL_DEC_INFO, &info, sizeof(Mpeg4SequenceInfo)) == 0 && info)
      std::memcpy(&sequence_, info, sizeof(sequence_));
    if (frame_bytes_ <= 0) {
      frame_desc_.width = sequence_.width;
      frame_desc_.height = sequence_.height;
      if (!IsKnownFormat(frame_desc_.format)) frame_desc_.format = MPEG4DEC_YV12;
      frame_bytes_ = int32_t(FrameBytesFor(frame_desc_.format, frame_desc_.width, frame_desc_.height));
    }
  }
  return result;
}

void CMpeg4DecEngine::GetSequenceInfo(Mpeg4SequenceInfo* out) const {
  if (out) *out = sequence_;
}

int32_t CMpeg4DecEngine::SetSegment(int64_t start, double rate) {
  if (!stream_) return 1;
  uint8_t block[16];
  std::memcpy(block, &start, 8);
  std::memcpy(block + 8, &rate, 8);
  stream_->control(stream_, DEC_SUB_SEGMENT, STREAM_CTRL_DEC_TIME, block, sizeof(block));
  return 0;
}

HRESULT CMpeg4DecEngine::GetPictureTimes(Mpeg4PictureTimes** out) {
  if (!out) return 1;
  if (!stream_) return E_FAIL;
  stream_->control(stream_, DEC_SUB_PICTURE_TIMES, STREAM_CTRL_DEC_PICTURE, out, sizeof(Mpeg4PictureTimes));
  return 0;
}

int32_t CMpeg4DecEngine::GetFrameCounts(Mpeg4FrameCounts* out) {
  if (stream_ && out)
    stream_->control(stream_, DEC_SUB_FRAME_COUNTS, STREAM_CTRL_DEC_INFO, out, sizeof(*out));
  return 0;
}

HRESULT CMpeg4DecEngine::GetAnalysis(Mpeg4PictureAnalysis** out) {
  if (!stream_) return E_FAIL;
  stream_->control(stream_, DEC_SUB_ANALYSIS, STREAM_CTRL_DEC_INFO, out, sizeof(Mpeg4PictureAnalysis));
  return 0;
}

HRESULT CMpeg4DecEngine::CapturePicture(uint8_t* destination, uint32_t code) {
  if (!destination) return 1;
  if (!stream_) return E_FAIL;
  Mpeg4CaptureRequest req{destination, code};
  return stream_->control(stream_, DEC_SUB_CAPTURE, STREAM_CTRL_DEC_PICTURE, &req, sizeof(req)) != 0 ? E_FAIL
                                                                                                     : S_OK;
}
