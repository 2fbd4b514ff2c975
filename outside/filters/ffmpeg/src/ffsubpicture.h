// DVD subpictures for the MPEG-2 decoder: packets decoded with libavcodec's dvdsub, kept with the
// times they show at, and blended into the decoded 4:2:0 pictures.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

struct AVCodecContext;
struct AVFrame;

namespace ffstandin {

class CSubpictureBlender {
 public:
  CSubpictureBlender();
  ~CSubpictureBlender();
  CSubpictureBlender(const CSubpictureBlender&) = delete;
  CSubpictureBlender& operator=(const CSubpictureBlender&) = delete;

  // One subpicture packet starting at `start` (100-ns units, the pictures' time line).
  void Add(const uint8_t* data, int size, int64_t start);
  // Forgets what was decoded (a seek sends the packets again).
  void Flush();
  // Blends what shows at time t into a planar 4:2:0 frame, which is made writable first.
  void Blend(AVFrame* frame, int64_t t);

 private:
  // One bitmap as luma, chroma and opacity per pixel.
  struct Overlay {
    int64_t start, end;
    int x, y, w, h;
    std::vector<uint8_t> luma, cb, cr, alpha;
  };
  std::mutex mu_;
  AVCodecContext* ctx_ = nullptr;
  std::vector<Overlay> overlays_;
};

}  // namespace ffstandin
