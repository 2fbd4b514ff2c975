// Built-in defaults of every video type, used when the outside encoder engine is missing.
#include "mp2v_settings.h"

#include <algorithm>
#include <cstring>

namespace {

const uint8_t kIntraMatrix[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                                  19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                                  22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                                  26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

const uint8_t kInterMatrix[64] = {16, 16, 17, 19, 20, 21, 22, 23, 16, 16, 18, 20, 21, 22, 23, 24,
                                  17, 18, 19, 21, 22, 23, 24, 25, 19, 20, 21, 22, 23, 24, 25, 27,
                                  20, 21, 22, 23, 24, 25, 27, 29, 21, 22, 23, 24, 25, 27, 29, 31,
                                  22, 23, 24, 25, 27, 29, 31, 33, 23, 24, 25, 27, 29, 31, 33, 35};

// Search range of a picture dimension.
int searchRange(int x) { return (17 * x + 1055) / 512; }

int mapPreset(int code) {
  switch (code) {
    case 0x1000:
      return 1;
    case 0x1001:
      return 3;
    case 0x1010:
      return 4;
    case 0x1011:
      return 13;
    case 0x1012:
      return 14;
    case 0x1013:
      return 15;
    case 0x1014:
      return 16;
    case 0x1015:
      return 17;
    case 0x1025:
      return 24;
    case 0x1030:
      return 18;
    case 0x1031:
      return 19;
    case 0x2000:
      return 25;
    case 0x3000:
      return 26;
    case 0x3001:
      return 27;
    case 0x10100:
    case 0x10113:
      return 32;
    case 0x10110:
      return 41;
    case 0x10111:
      return 42;
    case 0x10112:
      return 43;
    case 0x10114:
    case 0x10117:
      return 38;
    case 0x10115:
      return 39;
    case 0x10116:
      return 40;
    case 0x10118:
      return 46;
    default:
      break;
  }
  if (code >= 0x1020 && code <= 0x1024) return 8 + (code - 0x1020);
  if (code >= 0x1040 && code <= 0x1043) return 20 + (code - 0x1040);
  if (code >= 0x10000 && code <= 0x10003) return 28 + (code - 0x10000);
  if (code >= 0x10101 && code <= 0x10105) return 33 + (code - 0x10101);
  return code;
}

const char* nameOf(int t, bool pal) {
  struct Name {
    int type;
    const char* ntsc;
    const char* pal;
  };
  static const Name kNames[] = {
      {0, "MPEG-1 NTSC video", "MPEG-1 PAL video"},
      {1, "MPEG-1 VideoCD NTSC video", "MPEG-1 VideoCD PAL video"},
      {2, "MPEG-2 NTSC video", "MPEG-2 PAL video"},
      {3, "MPEG-2 SuperVCD NTSC video", "MPEG-2 SuperVCD PAL video"},
      {4, "MPEG-2 DVD-Video NTSC video", "MPEG-2 DVD-Video PAL video"},
      {8, "MPEG-2 DVB NTSC video", "MPEG-2 DVB PAL video"},
      {9, "MPEG-2 MicroMV NTSC video", "MPEG-2 MicroMV PAL video"},
      {10, "MPEG-2 DVHS NTSC video", "MPEG-2 DVHS PAL video"},
      {11, "MPEG-2 ATSC NTSC video", "MPEG-2 ATSC PAL video"},
      {12, "MPEG-2 ATSC HDR NTSC video", "MPEG-2 ATSC HDR PAL video"},
      {13, "MPEG-1 DVD NTSC video", "MPEG-1 DVD PAL video"},
      {14, "MPEG-2 DVD-VR NTSC video", "MPEG-2 DVD-VR PAL video"},
      {15, "MPEG-1 DVD-VR NTSC video", "MPEG-1 DVD-VR PAL video"},
      {18, "MPEG-2 HDV HD1 NTSC video", "MPEG-2 HDV HD1 PAL video"},
      {19, "MPEG-2 HDV HD2 NTSC video", "MPEG-2 HDV HD2 PAL video"},
      {24, "MPEG-2 CableLabs NTSC video", "MPEG-2 CableLabs PAL video"},
      {25, "MPEG-2 DVD-HD NTSC video", "MPEG-2 DVD-HD PAL video"},
      {26, "MPEG-2 Blu Ray NTSC video", "MPEG-2 Blu Ray PAL video"},
      {27, "MPEG-2 Blu Ray HD video", "MPEG-2 Blu Ray HD PAL video"},
  };
  if ((t >= 20 && t <= 23) || (t >= 28 && t <= 31))
    return pal ? "MPEG-2 D10 PAL video" : "MPEG-2 D10 NTSC video";
  if ((t >= 32 && t <= 43) || t == 46) return "MPEG-2 XDCAM video";
  for (const Name& n : kNames)
    if (n.type == t) return pal ? n.pal : n.ntsc;
  return nullptr;
}

void setTab(int32_t* tab, int v) { tab[0] = tab[1] = tab[2] = v; }

void setSize(mpeg_v_settings* s, int w, int h) {
  s->def_horizontal_size = s->display_horizontal_size = w;
  s->def_vertical_size = s->display_vertical_size = h;
}

void setRates(mpeg_v_settings* s, double bit, double avg, double max, int cbr) {
  s->bit_rate = bit;
  s->avg_bit_rate = avg;
  s->max_bit_rate = max;
  s->constant_bitrate = cbr;
}

void setColours(mpeg_v_settings* s, int v) {
  s->color_primaries = s->transfer_characteristics = s->matrix_coefficients = v;
}

void setProgressive(mpeg_v_settings* s) {
  s->prog_seq = 1;
  s->prog_frame = 1;
  setTab(s->frame_pred_dct_tab, 1);
  setTab(s->altscan_tab, 0);
}

void setFrameRateCode(mpeg_v_settings* s, int code) {
  s->frame_rate_code = code;
  s->frame_rate = mp2vTableRate(code);
}

int fCode(const mpeg_v_settings* s, int range) {
  if (range < 8) return 1;
  if (range < 16) return 2;
  if (range < 32) return 3;
  if (range < 64 || s->constrparms) return 4;
  return 5;
}

}  // namespace

void mp2vFillMotionData(mpeg_v_settings* s, int h, int v) {
  const int cap = (mp2vIsMpeg1(s->video_type) || s->level == 10) ? 63 : 127;
  const int m = std::clamp(s->M, 1, 8);
  for (int i = 1; i < m; ++i) {
    auto& row = s->motion_data[i];
    row.sxf = std::min(i * h, cap);
    row.syf = std::min(i * v, cap);
    row.sxb = std::min((m - i) * h, cap);
    row.syb = std::min((m - i) * v, cap);
    row.forw_hor_f_code = fCode(s, row.sxf);
    row.forw_vert_f_code = fCode(s, row.syf);
    row.back_hor_f_code = fCode(s, row.sxb);
    row.back_vert_f_code = fCode(s, row.syb);
  }
  auto& row0 = s->motion_data[0];
  row0.sxf = std::min(m * h, cap);
  row0.syf = std::min(m * v, cap);
  row0.forw_hor_f_code = fCode(s, row0.sxf);
  row0.forw_vert_f_code = fCode(s, row0.syf);
}

const char* mp2vLocalDefaults(mpeg_v_settings* s, int type, int pal) {
  if (!s) return nullptr;
  const bool isPal = pal != 0;
  const int t = mapPreset(type);
  memset(s, 0, sizeof *s);
  s->video_type = t;

  s->features_flags |= 0x800;
  s->N = 15;
  s->M = 3;
  s->write_sh = 1;
  s->write_sec = 1;
  s->write_sde = 0;
  s->profile = 4;
  s->level = 8;
  s->chroma_format = 1;
  s->matrix_coefficients = 5;
  s->min_frame_percent = 25;

  memcpy(s->intra_q, kIntraMatrix, 64);
  memcpy(s->chroma_intra_q, kIntraMatrix, 64);
  memcpy(s->inter_q, kInterMatrix, 64);
  memcpy(s->chroma_inter_q, kInterMatrix, 64);

  if (isPal) {
    s->color_primaries = s->transfer_characteristics = 5;
    s->video_format = 1;
    setFrameRateCode(s, 3);
  } else {
    s->color_primaries = s->transfer_characteristics = 4;
    s->video_format = 2;
    setFrameRateCode(s, 4);
  }

  if (mp2vIsMpeg1(t)) {
    s->dc_prec = 0;
    s->prog_seq = s->prog_frame = 1;
    setTab(s->frame_pred_dct_tab, 1);
    setTab(s->qscale_tab, 0);
    setTab(s->intravlc_tab, 0);
    setTab(s->altscan_tab, 0);
  } else {
    s->dc_prec = 1;
    s->prog_seq = s->prog_frame = 0;
    setTab(s->frame_pred_dct_tab, 0);
    setTab(s->qscale_tab, 1);
    setTab(s->intravlc_tab, 1);
    setTab(s->altscan_tab, 1);
  }
  setTab(s->conceal_tab, 0);

  const int sdHeight = isPal ? 576 : 480;
  const int gop = isPal ? 12 : 15;
  int h = 25, v = 0;  // motion search ranges; v defaults to r(height) below
  bool vFromHeight = true;
  s->mquant_value = 10;

  switch (t) {
    case 0:
      setRates(s, 1700000, 1700000, 1856000, 1);
      s->vbv_buffer_size = 0;
      s->mquant_value = 6;
      setSize(s, 352, isPal ? 288 : 240);
      s->aspectratio = isPal ? 8 : 12;
      s->N = 15;
      h = 13;
      break;
    case 1:
      setRates(s, 1150000, 1140000, 1151929, 1);
      s->vbv_buffer_size = 20;
      s->mquant_value = 8;
      setSize(s, 352, isPal ? 288 : 240);
      s->aspectratio = isPal ? 8 : 12;
      s->N = isPal ? 15 : 18;
      h = 13;
      s->constrparms = 1;
      s->user_iquant = s->user_niquant = 1;
      break;
    case 2:
      setRates(s, 6000000, 4200000, 8000000, 0);
      s->vbv_buffer_size = 0;
      setSize(s, 720, sdHeight);
      s->aspectratio = 2;
      s->N = gop;
      break;
    case 3:
      setRates(s, 2375000, 2376000, 2420000, 0);
      s->vbv_buffer_size = 112;
      s->mquant_value = 12;
      setSize(s, 480, sdHeight);
      s->display_horizontal_size = 720;
      s->aspectratio = 2;
      s->N = 15;
      h = 17;
      s->embed_SVCD_user_blocks = 1;
      s->dc_prec = 0;
      s->user_iquant = s->user_niquant = 1;
      break;
    case 4:
    case 14:
      setRates(s, 6000000, 6000000, 9500000, 0);
      s->vbv_buffer_size = 112;
      setSize(s, 720, sdHeight);
      s->aspectratio = 2;
      s->N = gop;
      break;
    case 8:
      setRates(s, 6000000, 6000000, 8000000, 0);
      s->vbv_buffer_size = 112;
      setSize(s, 720, sdHeight);
      s->aspectratio = 2;
      s->N = gop;
      setColours(s, isPal ? 5 : 6);
      break;
    case 9:
      setRates(s, 12000000, 8000000, 12000000, 1);
      s->vbv_buffer_size = isPal ? 82 : 112;
      setSize(s, 720, sdHeight);
      s->aspectratio = 2;
      s->N = gop;
      setColours(s, isPal ? 5 : 6);
      break;
    case 13:
    case 15:
      setRates(s, 1856000, 1700000, 1856000, 0);
      s->vbv_buffer_size = 20;
      s->mquant_value = 6;
      setSize(s, 352, isPal ? 288 : 240);
      s->aspectratio = isPal ? 8 : 12;
      s->N = 15;
      h = 13;
      break;
    case 24:
      setRates(s, 3180000, 0, 0, 1);
      s->vbv_buffer_size = 112;
      setSize(s, 528, sdHeight);
      s->aspectratio = 2;
      s->N = gop;
      h = 19;
      break;
    case 26:
      setRates(s, 8000000, 8000000, 10000000, 1);
      s->vbv_buffer_size = 112;
      setSize(s, 720, sdHeight);
      s->aspectratio = 2;
      s->N = gop;
      s->M = 2;
      setColours(s, isPal ? 5 : 6);
      break;
    case 10:
      setRates(s, 10400000, 10400000, 12000000, 0);
      s->vbv_buffer_size = 224;
      s->level = 4;
      setSize(s, 1280, 720);
      s->aspectratio = 3;
      s->N = gop;
      setColours(s, 1);
      setFrameRateCode(s, isPal ? 6 : 7);
      setProgressive(s);
      h = searchRange(1280);
      v = searchRange(720);
      vFromHeight = false;
      break;
    case 11:
    case 12:
    case 25:
    case 27:
      if (t == 25) {
        setRates(s, 20000000, 20000000, 24000000, 0);
        s->vbv_buffer_size = 112;
      } else if (t == 27) {
        setRates(s, 30000000, 30000000, 34000000, 0);
        s->vbv_buffer_size = 597;
        s->M = 2;
      } else {
        setRates(s, 18000000, 18000000, 19400000, 0);
        s->vbv_buffer_size = 488;
      }
      s->level = 4;
      setSize(s, 1920, 1080);
      s->aspectratio = 3;
      s->N = gop;
      setColours(s, 1);
      h = 65;
      v = 37;
      vFromHeight = false;
      break;
    case 18:
      setRates(s, 18300000, 15300000, 18300000, 1);
      s->vbv_buffer_size = isPal ? 361 : 301;
      s->level = 6;
      setSize(s, 1280, 720);
      s->aspectratio = 3;
      s->N = 6;
      setColours(s, 1);
      setProgressive(s);
      s->ClosedGOP_Interval = 1;
      h = searchRange(1280);
      v = searchRange(720);
      vFromHeight = false;
      break;
    case 19:
      setRates(s, 25000000, 22000000, 25000000, 1);
      s->vbv_buffer_size = 448;
      s->level = 6;
      setSize(s, 1440, 1080);
      s->aspectratio = 3;
      s->N = gop;
      setColours(s, 1);
      s->video_format = 0;
      s->write_sec = 0;
      s->write_sde = 1;
      s->topfirst = 1;
      s->features_flags |= 0x80;
      h = 49;
      v = 37;
      vFromHeight = false;
      break;
    case 20:
    case 21:
    case 22:
    case 23:
    case 28:
    case 29:
    case 30:
    case 31: {
      static const double kD10Rates[4] = {25000000, 30000000, 40000000, 50000000};
      double rate = kD10Rates[(t >= 28 ? t - 28 : t - 20)];
      setRates(s, rate, rate, rate, 1);
      s->vbv_buffer_size = 0;
      s->profile = 7;
      s->level = 8;
      s->chroma_format = 2;
      s->aspectratio = 2;
      setSize(s, 720, isPal ? 608 : 512);
      s->N = 1;
      s->M = 1;
      s->dc_prec = 2;
      setTab(s->frame_pred_dct_tab, 0);
      setTab(s->qscale_tab, 1);
      setTab(s->intravlc_tab, 1);
      setTab(s->altscan_tab, 0);
      s->topfirst = 1;
      s->prog_seq = s->prog_frame = 0;
      s->fieldpic = 0;
      s->write_sde = 1;
      s->features_flags |= 0x1000000 | 0x2000000;
      h = searchRange(720);
      break;
    }
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
    case 40:
    case 41:
    case 42:
    case 43:
    case 46: {
      struct Row {
        int type;
        double rate;
        int cbr;
        int vbv;
        int level;
        int chroma;
        int w;
        int hgt;
        bool prog;
        bool fast;
      };
      static const Row kRows[] = {
          {32, 25000000, 1, 448, 6, 1, 1440, 1080, false, false},
          {33, 17500000, 0, 597, 4, 1, 1440, 1080, false, false},
          {34, 35000000, 0, 597, 4, 1, 1440, 1080, false, false},
          {35, 12500000, 1, 448, 6, 1, 1440, 540, true, false},
          {36, 8750000, 0, 597, 4, 1, 1440, 540, true, false},
          {37, 17500000, 0, 597, 4, 1, 1440, 540, true, false},
          {38, 35000000, 0, 597, 4, 1, 1280, 720, true, true},
          {39, 50000000, 1, 1088, 4, 2, 1920, 1080, false, false},
          {40, 50000000, 1, 1088, 4, 2, 1280, 720, true, true},
          {41, 35000000, 0, 597, 4, 1, 1920, 1080, false, false},
          {42, 25000000, 1, 448, 6, 1, 1440, 1080, false, false},
          {43, 35000000, 0, 597, 4, 1, 1280, 720, true, true},
          {46, 25000000, 1, 1088, 4, 2, 1920, 540, true, false},
      };
      Row r = kRows[0];
      for (const Row& x : kRows)
        if (x.type == t) r = x;
      if (type == 0x10117) {  // the CBR 25 Mbit/s form of type 38
        r.rate = 25000000;
        r.cbr = 1;
      }
      s->profile = r.chroma == 2 ? 7 : 4;
      s->level = r.level;
      s->chroma_format = r.chroma;
      s->vbv_buffer_size = r.vbv;
      s->aspectratio = 3;
      s->M = 3;
      s->fieldpic = 0;
      s->repeatfirst = 0;
      s->write_sde = 1;
      setColours(s, 1);
      s->video_format = 0;
      s->features_flags |= 0x80 | 0x2000000;
      if (r.cbr) {
        setRates(s, r.rate, r.rate, r.rate, 1);
      } else if (t <= 37) {
        setRates(s, 0.75 * r.rate, 0.75 * r.rate, r.rate, 0);
      } else {
        setRates(s, 26250000, 26250000, r.rate, 0);
      }
      if (r.prog) {
        s->prog_seq = s->prog_frame = 1;
        s->topfirst = 0;
        setTab(s->frame_pred_dct_tab, 1);
      } else {
        s->prog_seq = s->prog_frame = 0;
        s->topfirst = 1;
      }
      if (r.fast) setFrameRateCode(s, isPal ? 6 : 7);
      setSize(s, r.w, r.hgt);
      if (t >= 41 && t <= 43)
        s->N = s->frame_rate_code == 4 ? 15 : 12;
      else
        s->N = r.hgt == 720 ? 12 : 15;
      if (t <= 37) {
        h = 49;
      } else {
        h = searchRange(r.w);
      }
      break;
    }
    default:  // no target: generic MPEG-2 values
      setRates(s, 6000000, 4200000, 6000000, 0);
      s->vbv_buffer_size = 112;
      setSize(s, 720, sdHeight);
      s->aspectratio = 2;
      s->N = gop;
      break;
  }
  s->features_flags &= ~0x30;
  if (vFromHeight) v = searchRange(s->def_vertical_size);

  s->motion_search_type = 17;
  s->rate_control_mode = 1;
  s->qt_noise_sensitivity = 5;
  mp2vFillMotionData(s, h, v);

  s->fixed_vbv_delay = s->constant_bitrate == 1 ? 0 : 1;
  if (s->constant_bitrate != 1)
    s->min_bit_rate = s->max_bit_rate > 0 ? 0.85 * s->avg_bit_rate * s->avg_bit_rate / s->max_bit_rate : 0;
  s->calc_quality = 0;
  s->target_size_restriction = 0;
  s->prefiltering = 0;
  s->min_N = s->ClosedGOP_Interval ? s->M + 1 : s->M;
  return nameOf(t, isPal);
}
