// Rate control and the coded-picture-buffer model; the statistics file of multipass encoding.
#include "rate_control.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>

#include "engine_internal.h"

namespace avc {

namespace {

constexpr double type_factor[4] = {0.47, 0.65, 0.85, 0.70};

double q_of(int t, double qp) { return type_factor[t] * std::pow(2.0, (qp - 12) / 6); }
double qp_of(double q) { return 12 + 6 * std::log2(std::max(q, 1e-6) / 0.65); }

int qp_round(const avc_rate_control* rc, double q) {
  const double v = std::floor(qp_of(q) + 0.5);
  return int(std::clamp(v, double(rc->qmin), double(rc->qmax)));
}

double power(const avc_rate_control* rc, double c) {
  return std::pow(std::max(c, 10.0), rc->variable_power ? 0.4 : 0.2);
}

// Bits of a first-pass picture coded again at scale q.
double model_bits(const avc_stats_entry& e, double q) {
  const int t = std::clamp(int(e.r.w[0]), 0, 3);
  const double a = t == 0 ? 1.0 : 1.1, b = t == 0 ? 0.25 : 0.5;
  const double f = type_factor[t], q1 = e.first_scale;
  return double(e.r.w[10]) * std::pow(q1 / std::max(q, 0.1), a) +
         double(e.r.w[11]) * std::pow(std::max(f, q1) / std::max(f, q), b) + double(e.r.w[12]);
}

double clampd(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }

int32_t le32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// ---- the coded picture buffer ----

void vbv_init(avc_vbv* v, const avc_engine_settings* s, const avc_headers* hd, const avc_level_row* level) {
  *v = avc_vbv{};
  const avc_vui& u = hd->sps.vui;
  const avc_hrd* h = u.nal_hrd.present ? &u.nal_hrd : u.vcl_hrd.present ? &u.vcl_hrd : nullptr;
  v->hrd = (s->UseNalHRD || s->UseVclHRD) && h && s->RCMode > 0;
  v->cbr = h ? h->cbr_flag : 0;
  if (u.timing_info_present && u.num_units_in_tick > 0)
    v->ticks = double(u.time_scale) / u.num_units_in_tick;
  else
    v->ticks = 2.0 * std::max(1, s->TimeScale) / std::max(1, s->NumUnitsInTick);
  if (h) {
    v->R = double(int64_t(h->bit_rate_value_minus1) + 1) * double(int64_t(1) << (6 + h->bit_rate_scale));
    v->S = double(int64_t(h->cpb_size_value_minus1) + 1) * double(int64_t(1) << (4 + h->cpb_size_scale));
  } else {
    v->R = std::max(1, s->HssRate);
    v->S = std::max(1, s->CpbSize);
  }
  v->r_tick = v->R / v->ticks;
  auto fullness = [&](int32_t value) {
    double f = s->CpbFullnessUnits == 0   ? std::floor(double(value) * v->S / 100)
               : s->CpbFullnessUnits == 1 ? double(value)
                                          : std::floor(double(value) * v->R / 90000);
    return clampd(f, 0, v->S);
  };
  v->initial = fullness(s->CpbFullness);
  v->target = fullness(s->CpbFullnessTarget);
  v->min_cr = s->Profile >= 100 || !level ? 0 : level->min_cr;
  if ((s->VideoType == 8 || s->VideoType == 9) && level && level->level_idc == 41)
    v->min_cr = std::max(v->min_cr, 4);
  v->max_mbps = level ? double(level->max_mbps) : 0;
  if (s->VideoType == 20 || s->VideoType == 21) {
    const double m = 2 / v->ticks * (s->VideoType == 20 ? 4000000.0 : 12000000.0);
    for (double& x : v->max_size) x = m;
  } else if (s->max_frame_size[0] != 0) {
    for (int i = 0; i < 4; ++i) v->max_size[i] = s->max_frame_size[i];
  }
}

void vbv_reset(avc_vbv* v) {
  v->F = v->initial;
  v->started = 0;
  v->final_arrival = v->removal = v->removal_prev = v->base = 0;
  v->delay = 0;
  v->stuffing = v->underflow = 0;
}

// Removal time of the picture (H.264 C.1.2): the first from the initial fullness, the others
// from the last buffering period's removal time and the picture's removal delay.
double vbv_removal_time(const avc_vbv* v, int64_t removal_delay, uint32_t* first_delay) {
  if (!v->started) {
    const uint32_t d = uint32_t(std::max(1.0, std::floor(v->initial * 90000 / v->R)));
    if (first_delay) *first_delay = d;
    return d / 90000.0;
  }
  return v->base + double(removal_delay) / v->ticks;
}

uint32_t vbv_initial_delay(const avc_vbv* v, double removal) {
  if (!v->started) return uint32_t(std::max(1.0, std::floor(v->initial * 90000 / v->R)));
  const double cap = std::floor(v->S * 90000 / v->R);
  const double d = std::floor((removal - v->final_arrival) * 90000 + 0.499999);
  const double r = std::min(cap, d);
  return r > 0 ? uint32_t(r) : 1u;
}

// The picture with b bits enters the buffer and leaves it at its removal time.
void vbv_update(avc_vbv* v, double margin, int64_t removal_delay, int64_t duration, bool period, double b) {
  if (!v->hrd) return;
  const double tr = vbv_removal_time(v, removal_delay, nullptr);
  if (period) {
    v->delay = vbv_initial_delay(v, tr) / 90000.0;
    v->base = tr;
  }
  v->started = 1;
  double tai = v->final_arrival;
  if (!v->cbr) tai = std::max(tai, tr - v->delay);
  v->F = (tr - tai) * v->R;
  v->F = v->F < 0 ? -std::ceil(-v->F) : std::ceil(v->F);
  v->F -= b;
  v->last_bits = b;
  v->final_arrival = tai + b / v->R;
  v->removal_prev = v->removal;
  v->removal = tr;
  v->stuffing = v->underflow = 0;
  if (v->F < margin + 160) {
    v->underflow = margin - v->F + 160;
  } else if (v->cbr) {
    const double next = tr + double(std::max<int64_t>(duration, 1)) / v->ticks;
    const double excess = std::ceil(v->R * (next - v->final_arrival));
    if (excess > v->S - 160) {
      v->stuffing = std::max(80.0, std::floor((excess - v->S + 167) / 8) * 8);
      v->final_arrival += v->stuffing / v->R;
    }
  }
}

// ---- statistics ----

void stats_write(avc_rate_control* rc) {
  uint8_t bytes[stats_header_size + sizeof(avc_stats_record)];
  size_t n = 0;
  if (rc->rec.w[5] == 0) {
    if (!rc->file && rc->s->StatFile[0]) {
      // Written under a name of its own and moved into place when complete: two encoders
      // never mix their records in one file.
      std::string tmp = std::string(rc->s->StatFile) + ".XXXXXX";
      const int fd = mkstemp(tmp.data());
      if (fd >= 0) {
        rc->file = fdopen(fd, "wb");
        if (rc->file)
          rc->file_tmp = tmp;
        else
          close(fd);
      }
    }
    const uint32_t magic = stats_magic;
    const uint16_t version = stats_version, size = sizeof(avc_stats_record);
    std::memcpy(bytes, &magic, 4);
    std::memcpy(bytes + 4, &version, 2);
    std::memcpy(bytes + 6, &size, 2);
    n = stats_header_size;
  }
  std::memcpy(bytes + n, rc->rec.w, sizeof rc->rec);
  n += sizeof rc->rec;
  if (rc->write_block && rc->write_length) {
    std::memcpy(rc->write_block, bytes, n);
    *rc->write_length = int32_t(n);
  }
  if (rc->file) std::fwrite(bytes, 1, n, rc->file);
}

}  // namespace

std::string stats_check(const uint8_t* data, size_t size, int mbs, int start, int limit) {
  if (!data || size == 0) return "the statistics are empty";
  if (size < stats_header_size + sizeof(avc_stats_record))
    return "the statistics hold " + std::to_string(size) + " bytes, less than a header and one record";
  if ((size - stats_header_size) % sizeof(avc_stats_record))
    return "the statistics end inside a record (" + std::to_string(size) + " bytes)";
  if (uint32_t(le32(data)) != stats_magic) return "the statistics do not start with \"AVCS\"";
  const int version = data[4] | data[5] << 8, record = data[6] | data[7] << 8;
  if (version != stats_version) return "the statistics have version " + std::to_string(version) + ", not 7";
  if (record != int(sizeof(avc_stats_record)))
    return "the statistics have " + std::to_string(record) + "-byte records, not 68";
  const int64_t total = int64_t((size - stats_header_size) / sizeof(avc_stats_record));
  const int64_t first = std::max(start, 0);
  if (first >= total) return "the statistics hold no record from number " + std::to_string(first) + " on";
  int64_t n = total - first;
  if (limit > 0) n = std::min<int64_t>(n, limit);
  std::vector<uint8_t> seen(size_t(n), 0);
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* p = data + stats_header_size + size_t(first + i) * sizeof(avc_stats_record);
    int32_t w[17];
    for (int k = 0; k < 17; ++k) w[k] = le32(p + 4 * k);
    const std::string at = "record " + std::to_string(first + i) + ": ";
    if (w[0] < 0 || w[0] > 3) return at + "picture type " + std::to_string(w[0]) + " is not 0 to 3";
    if (w[4] < 0 || w[4] > 51) return at + "average QP " + std::to_string(w[4]) + " is not 0 to 51";
    const int64_t d = int64_t(w[5]) - first;
    if (d < 0 || d >= n)
      return at + "display number " + std::to_string(w[5]) + " lies outside the " + std::to_string(n) +
             " pictures of the statistics";
    if (seen[size_t(d)]) return at + "display number " + std::to_string(w[5]) + " comes twice";
    seen[size_t(d)] = 1;
    if (w[7] < 1) return at + "duration " + std::to_string(w[7]) + " is not positive";
    for (int k = 10; k <= 15; ++k)
      if (w[k] < 0) return at + "a bit or macroblock count is negative";
    if (w[16] < 0 || w[16] > 100)
      return at + "film-grain level " + std::to_string(w[16]) + " is not 0 to 100";
    const int64_t m = int64_t(w[13]) + w[14] + w[15];
    const int expect = (w[3] & pic_frame) ? mbs : mbs / 2;
    if (m != expect)
      return at + "the picture has " + std::to_string(m) + " macroblocks, this clip " +
             std::to_string(expect) + ": the statistics belong to another clip";
  }
  return "";
}

namespace {

void rc_init_scales(avc_rate_control* rc) {
  const double ip = rc->intra_period;
  double s0 = (ip + 3) * rc->mbs * 150 / (ip * std::max(rc->bits_per_unit, 1.0));
  s0 = clampd(s0, q_of(0, 10), q_of(0, 35));
  for (int t = 0; t < 4; ++t) {
    rc->last[t] = rc->last_vbr[t] = s0 * type_factor[t];
    if (rc->mode == 3) {
      rc->smin[t] = q_of(t, 10);
      rc->smax[t] = q_of(t, rc->qmax);
    } else {
      // The whole quantiser range: a range around the first guess (0.3 to 8 times it) cannot
      // reach the rate of noisy or very plain content. The bounds are the scales that round to
      // the QP limits (qp_of takes the P factor): with the type's own factor I pictures stopped
      // at QP 48, short of the rate when noise makes every picture an I picture.
      rc->smin[t] = std::min(0.3 * rc->last[t], q_of(1, rc->qmin));
      rc->smax[t] = std::max(8 * rc->last[t], q_of(1, rc->qmax));
    }
    rc->size_sum[t] = rc->sample_sum[t] = 0;
    rc->size_n[t] = 0;
  }
}

void rc_reset_model(avc_rate_control* rc) {
  rc->origin_set = 0;
  rc->bits_per_unit = double(rc->s->AvgBitrate) / rc->field_rate;
  rc_init_scales(rc);
  if (rc->state != 2) {
    rc->rate_factor = 1;
    rc->expected = rc->actual = rc->norm_sum = rc->norm_pending = rc->norm_step = 0;
    rc->complexity = rc->complexity_w = 0;
    rc->intra_excess = 0;
    rc->dq_num = rc->dq_w = 0;
    rc->p_qp_n = 0;
    rc->decayed = rc->decayed_w = 0;
  }
}

// The bits coefficient: scale times bits per unit of complexity over the type's last pictures,
// as a ratio of sums. A mean of the pictures' own ratios is no measure where the lookahead finds
// one picture all but free to predict and the next not (a pan that moves by uneven steps): the
// first one's ratio, tens of thousands of times the other's, made every expected size absurd.
double coef_of(const avc_rate_control* rc, int t) {
  return t <= 1 && rc->size_n[t] ? rc->size_sum[t] / rc->sample_sum[t] : 0;
}

double blend_of(int t, int grain) {
  const double g = clampd(grain, 0, 100) / 100;
  return g + type_factor[t] / 0.65 * (1 - g);
}

// Correction of a scale by the buffer state, with the HRD on.
double vbv_adjust_scale(const avc_rate_control* rc, int t, double q, double E) {
  const avc_vbv& v = rc->vbv;
  if (!v.hrd) return q;
  if (t == 0) {
    const double M = v.max_size[0];
    return (M > 0 && E > 0.75 * M) ? q * 1.5 * E / M : q;
  }
  double q0 = q;
  if (v.cbr && v.F > 0.75 * v.S) q0 /= clampd(v.F / (0.75 * v.S), 1, 1.5);
  double q1 = q0;
  const double Mt = v.max_size[t];
  if (Mt > 0 && E > 0.75 * Mt) q1 *= 1.5 * E / Mt;
  if (v.F < 0.5 * v.S) q1 /= clampd(2 * v.F / v.S, 0.5, 1);
  const double T = std::max(v.target, 0.25 * v.S);
  q1 *= clampd(E / std::max(v.F - T, 1.0), 1, 1.5);
  if (E < 0.5 * v.r_tick) q1 *= 2 * E / v.r_tick;
  return clampd(q1, q0, 1.75 * q0);
}

double window_of(const avc_rate_control* rc, double remaining) {
  if (rc->vbv.hrd) return std::min(1.5 * rc->s->AvgBitrate, rc->vbv.S);
  return std::max(remaining, 2.0) * rc->s->AvgBitrate / rc->field_rate;
}

// Looks ahead over the planned pictures from position n to the end of their segment on a copy
// of the buffer: a scale that would empty it, or leave it overflowing into stuffing, is corrected
// before the picture is coded. B pictures keep their scale.
double vbv_simulate_window(const avc_rate_control* rc, const avc_vbv& v, size_t n, double s) {
  const auto& E = rc->entries;
  const int t = std::clamp(int(E[n].r.w[0]), 0, 3);
  if (!v.hrd || t == 2 || t == 3) return s;
  // The end fullness is the plan's, as the overshoot check counts it; the look ahead stops at
  // the segment's end.
  const size_t remaining = E.size() - n, count = std::min<size_t>(50, E[n].segment_end - n);
  const double m = remaining < 26 ? v.target / double(remaining) : 0;
  avc_vbv c = v;
  double bits = 0, to_under = 0, to_stuff = 0, under = 0, stuff = 0;
  for (size_t j = 0; j < count; ++j) {
    const avc_stats_entry& en = E[n + j];
    const double b = j == 0 ? model_bits(en, s) : en.predicted_bits;
    vbv_update(&c, m, en.r.w[8], en.r.w[7], (en.r.w[3] & pic_buffering_period) != 0, b);
    bits += b;
    if (c.underflow > 0) {
      to_under = bits;
      under = std::max(under, 1.1 * c.underflow);
    }
    if (c.stuffing > 0) {
      to_stuff = bits;
      stuff = std::max(stuff, 1.1 * c.stuffing);
    }
  }
  double f = 1;
  if (under > 0)
    f = 1 + under / std::max(to_under, 1.0);
  else if (stuff > 0)
    f = std::max(0.5, 1 - stuff / std::max(to_stuff, 1.0));
  if (std::fabs(f - 1) > 0.01) s = clampd(s * f, rc->smin[t], rc->smax[t]);
  return s;
}

// Bits of an I picture against its lookahead intra cost at I scale 1: the bits are about this
// times the cost over the scale (measured 0.6 to 1.3 across QPs 14 to 44 on textured and noisy
// content; the upper middle keeps the first picture on the small side).
constexpr double intra_bits_per_cost = 1.0;
// QP steps per doubling of the use later pictures make of a picture.
constexpr double reference_strength = 1.0;

// The first I picture after a model reset: the starting scales follow the rate alone, so on
// detailed content at a low rate that one picture can take the budget of seconds. Its scale is
// raised (never lowered) so that the expected bits stay within a few pictures' share of the
// rate, and the other types start from the same step. Where a buffer bounds the picture and the
// picture after it keeps most of it (a pan), the pictures of its period cost little and lean on
// it: up to twice the share.
void size_first_intra(avc_rate_control* rc, const avc_picture_entry* e) {
  const double per_picture = std::max(1.0, double(e->duration) * rc->bits_per_unit);
  const double kept = rc->vbv.hrd && rc->reuse_next > 0 ? rc->reuse_next : 0;
  const double share = clampd(0.5 * rc->intra_period, 1, 8 * (1 + kept));
  const double s = std::min(intra_bits_per_cost * rc->sample / (share * per_picture), q_of(0, rc->qmax));
  if (s <= rc->last[0]) return;
  const double f = s / rc->last[0];
  for (int t = 0; t < 4; ++t) {
    rc->last[t] *= f;
    rc->last_vbr[t] *= f;
  }
}

// The factor on a later pass's planned scale from the bits spent so far.
double plan_correction(const avc_rate_control* rc, const avc_stats_entry& en) {
  const double behind = rc->actual - rc->planned_before;
  if (rc->vbv.hrd) {
    const double W = window_of(rc, double(rc->entries.size()) - rc->position);
    return clampd(1 + 1.5 * behind / W, 0.5, 2);
  }
  // Without a buffer the error is the one the clip would end with: the model's bits of the
  // pictures ahead are taken at the ratio of coded to modelled bits that each picture type has
  // shown lately (a type that stays 20 % off the model leaves the rate that far off, which a
  // correction by the past error alone never catches up with). That error is measured against
  // the bits still ahead, never less than one second of the rate nor twice this picture's: a
  // window that shrinks to a few pictures at the end of the clip lets one P picture, coded
  // several QP finer than in the first pass, swing the rate by tens of percent.
  double over = behind, ahead = 0;
  for (int t = 0; t < 4; ++t) {
    const double left = rc->type_planned[t] - rc->type_before[t];
    // Two pictures' worth of the plan hold the ratio near 1 until the type has been seen.
    const double prior = rc->type_count[t] ? 2 * rc->type_planned[t] / rc->type_count[t] : 0;
    const double den = rc->type_modelled[t] + prior;
    const double r = den > 0 ? clampd((rc->type_spent[t] + prior) / den, 0.5, 2) : 1;
    over += (r - 1) * left;
    ahead += r * left;
  }
  const double W = std::max({ahead, 2 * en.predicted_bits, double(rc->s->AvgBitrate)});
  return clampd(1 + 1.5 * over / W, 0.5, 2);
}

// A picture that later pictures predict from passes its quality on to them: its bits buy more
// than its own quality. The share a picture keeps from the one before it (the lookahead's best
// cost against its intra cost) estimates how much the pictures after it take over; an anchor
// picture is referenced by the B pictures on both sides and by the next anchor, which passes on
// again, a reference B picture by its neighbours only. The anchors up to the next I picture
// each lean on the one before, so an anchor's use counts again for every anchor of its period
// the share reaches, weakened by the share kept over the frames between two anchors (noise,
// which keeps the share low, leaves it near a P picture's): an I picture feeds its whole period,
// a P picture the anchors left before the next I picture, which predicts from none of them. An
// I picture takes the share of the last P picture; the first one, before any, that of the
// picture after it where the lookahead has measured it and a buffer bounds the picture's size
// (without one nothing bounds how much of a short clip's budget it takes). The factor on the
// scale is the one that
// spends bits in proportion to that use (a QP up to 9 finer); pictures nothing references keep
// their scale. The model keeps planning in unscaled terms, so the rate stays where it was aimed.
double reference_gain(const avc_rate_control* rc, int t) {
  if (rc->state == 2 || rc->vbr || rc->intra_period <= 1) return 1;
  double use = 0;
  if (t == 0 || t == 1) {
    const double p = t == 1                                                   ? rc->reuse
                     : rc->reuse_next >= 0 && !rc->anchor_seen && rc->vbv.hrd ? rc->reuse_next
                                                                              : rc->reuse_anchor;
    const double direct = std::max(rc->s->BFramesCount, 0) + 1;
    // A geometric sum over the anchors left in the period of the share passed from one to the
    // next.
    const double left = t == 0 ? double(rc->intra_period) : double(rc->intra_period - rc->since_intra);
    const double anchors = std::max(1.0, left / direct);
    const double q = std::pow(p, direct);
    const double chain = direct * (1 - std::pow(q, anchors)) / std::max(1 - q, 1e-6);
    use = p * chain / (1.1 - p);
  } else if (t == 3) {
    use = rc->reuse;
  }
  const double dqp = std::min(reference_strength * std::log2(1 + use), 9.0);
  return std::pow(2.0, -dqp / 6);
}

// The part of the last I picture's excess that the pictures of its period have not yet paid
// back. An I picture takes many pictures' share of the rate by design; counted at once as an
// error against the time, it coarsened the pictures right after it by several QP and left the
// ones before the next I picture finer: a swing in quality that costs more than it saves.
double intra_debt(const avc_rate_control* rc, const avc_picture_entry* e) {
  if (rc->intra_excess <= 0 || rc->intra_period <= 1 || e->duration <= 0) return 0;
  const double period = double(rc->intra_period) * double(e->duration);
  const double done = double(e->pts - rc->intra_pts) / period;
  return done >= 1 ? 0 : rc->intra_excess * (1 - std::max(done, 0.0));
}

double plan_picture(avc_rate_control* rc, const avc_picture_entry* e) {
  const int t = rc->type;
  if (t == 0) rc->intra_display = e->display_index;
  rc->since_intra = std::max<int64_t>(0, e->display_index - rc->intra_display);
  rc->gain = reference_gain(rc, t);
  if (t == 1) {
    rc->reuse_anchor = rc->reuse;
    rc->anchor_seen = 1;
  }
  double s;
  if (rc->state == 2) {
    const avc_stats_entry& en = rc->entries[size_t(rc->position)];
    const double k = plan_correction(rc, en);
    s = clampd(en.planned_scale * k, rc->smin[t], rc->smax[t]);
    // With a buffer B pictures are never coded finer than planned (they are the ones to give
    // way when it runs low); without one they follow the correction both ways like the others,
    // or two thirds of the pictures could not take up bits the plan left unspent.
    if ((t == 2 || t == 3) && rc->vbv.hrd) s = std::max(s, en.planned_scale);
    s = vbv_simulate_window(rc, rc->vbv, size_t(rc->position), s);
    rc->planned_before += en.predicted_bits;
    rc->type_before[t] += en.predicted_bits;
    ++rc->position;
  } else if (t == 2 || t == 3) {
    const double blend = blend_of(t, e->grain);
    const double ratio = rc->sample / std::max(rc->complexity, 1.0);
    const double factor = ratio < blend ? blend : std::min(ratio, 1.5 * blend);
    s = factor * rc->last[1] * rc->gain;
  } else {
    if (t == 0 && rc->size_n[0] == 0 && rc->p_qp_n == 0 && rc->sample > 1) size_first_intra(rc, e);
    // An I picture's intra cost is no measure of what the P pictures cost: mixed in, it made
    // the P pictures after every I picture coarser. It only starts the average.
    if (t == 1 || rc->complexity_w == 0) {
      rc->complexity = (rc->sample + rc->complexity_w * rc->complexity) / (rc->complexity_w + 1);
      rc->complexity_w = std::min(rc->complexity_w + 1, 2.0);
    }
    const double v = e->display_index == 0 ? rc->last[t] : power(rc, rc->complexity) / rc->rate_factor;
    if (t == 0 && e->display_index == 0 && rc->p_qp_n > 0) {
      double avg = 0;
      for (int i = 0; i < rc->p_qp_n; ++i) avg += rc->p_qps[i];
      s = q_of(0, avg / rc->p_qp_n);
    } else {
      double k = 1;
      if (rc->state == 0) {
        // Without a frame count the window is one second of the rate.
        const double remaining =
            rc->frames_total > 0 ? double(rc->frames_total - rc->position) : rc->field_rate;
        const double W = window_of(rc, remaining);
        const double elapsed = double(e->pts - rc->time_origin) * rc->bits_per_unit;
        k = clampd(1 + (rc->actual - intra_debt(rc, e) - elapsed) / W, 0.5, 2);
      }
      const double d = clampd(1.2 / k, 1.2, 1.5), u = clampd(1.5 * k, 1.5, 3);
      if (t == 0 && e->display_index > 1 && rc->intra_period > 1 && rc->dq_w > 0 && rc->prev_type != 0) {
        // An I picture after P pictures takes their recent QP, steered by the error against the
        // rate. After another I picture (noise makes every picture a scene cut) that average
        // would follow the I pictures alone and never reach the rate: the model decides.
        s = q_of(0, rc->dq_num / rc->dq_w) / rc->ip;
        if (k != 1) s = clampd(s * k, s / d, u * s);
      } else if (t == 0 && rc->prev_type == 0 && rc->size_n[0] > 0) {
        // A run of I pictures: their measured bits per unit of intra cost give the scale of a
        // picture's share of the rate, with the same correction by the error. The measure and
        // the last scale count in the I type's own factor, the QP is taken with the P factor.
        const double share = std::max(1.0, double(e->duration) * rc->bits_per_unit);
        const double to_plan = type_factor[1] / type_factor[0], last = rc->last[t] * to_plan;
        s = clampd(coef_of(rc, 0) * rc->sample * k / share * to_plan, last / d, u * last);
      } else {
        s = clampd(v * k, rc->last[t] / d, u * rc->last[t]);
      }
    }
    s *= rc->gain;
    if (t == 0 && rc->size_n[0] == 0 && rc->vbv.hrd && rc->vbv.F > 0) {
      // Nothing measured of I pictures yet: the lookahead's cost sizes the picture, and the
      // buffer must hold it with room to spare (coded again at a coarser QP, it would start
      // the clip far below the rest).
      const double E = intra_bits_per_cost * rc->sample / std::max(s, 0.01), room = 0.75 * rc->vbv.F;
      if (E > room) s *= E / room;
    }
    s = vbv_adjust_scale(rc, t, s, coef_of(rc, t) * rc->sample / std::max(s, 0.01));
    ++rc->position;
  }
  s = clampd(s, rc->smin[t], rc->smax[t]);
  rc->last[t] = s / rc->gain;
  return s;
}

double plan_picture_vbr(avc_rate_control* rc, const avc_picture_entry* e) {
  const int t = rc->type;
  rc->decayed = rc->sample + 0.5 * rc->decayed;
  rc->decayed_w = 0.5 * rc->decayed_w + 1;
  double s;
  if (t == 2 || t == 3) {
    const double blend = blend_of(t, e->grain);
    const double ratio = rc->sample / std::max(rc->decayed, 1.0);
    const double factor = ratio < blend ? blend : std::min(ratio, 1.5 * blend);
    // The B offset is a QP offset.
    s = factor * rc->last_vbr[1] * std::pow(2.0, (6 * std::log2(rc->pb) - 1) / 6);
  } else {
    if (t == 0 && e->display_index == 0) {
      s = q_of(1, rc->s->QuantP) / rc->ip;
    } else if (t == 0) {
      s = rc->dq_w > 0 ? q_of(1, rc->dq_num / rc->dq_w) / rc->ip : rc->last_vbr[0];
    } else {
      s = power(rc, rc->decayed / rc->decayed_w) / rc->vbr_factor;
      const double last = rc->last_vbr[1];
      s = clampd(s, last / rc->vbr_step, last * rc->vbr_step);
    }
    s = vbv_adjust_scale(rc, t, s, coef_of(rc, t) * rc->sample / std::max(s, 0.01));
  }
  ++rc->position;
  s = clampd(s, rc->smin[t], rc->smax[t]);
  rc->last[t] = rc->last_vbr[t] = s;
  return s;
}

// The planned bits and pictures of each type.
void plan_totals(avc_rate_control* rc) {
  for (int t = 0; t < 4; ++t) rc->type_planned[t] = rc->type_count[t] = 0;
  for (const auto& en : rc->entries) {
    const int t = std::clamp(int(en.r.w[0]), 0, 3);
    rc->type_planned[t] += en.predicted_bits;
    ++rc->type_count[t];
  }
}

// A settings update restarts the buffer at its IDR picture, whose removal delay counts from
// itself again: in the first pass's records the removal times go back there. The records from
// each such picture on form a segment of their own.
std::vector<size_t> restart_points(const avc_rate_control* rc) {
  const auto& E = rc->entries;
  std::vector<size_t> at;
  double base = 0, last = 0;
  for (size_t i = 0; i < E.size(); ++i) {
    const auto& r = E[i].r;
    const double tr = base + double(r.w[8]) / rc->vbv.ticks;
    if (r.w[3] & pic_buffering_period) {
      if (i > 0 && tr < last) {
        at.push_back(i);
        last = tr;
      }
      base = tr;
    }
    last = std::max(last, tr);
  }
  return at;
}

// Plans the pictures [a, b) of a later pass so that they take their duration's share of the
// rate: one rate factor for all of them, found by halving the step.
void plan_segment(avc_rate_control* rc, std::vector<avc_stats_entry>& E, const std::vector<double>& mean,
                  const std::vector<double>& scene, int a, int b) {
  double duration = 0, bit_sum = 0;
  for (int i = a; i < b; ++i) {
    duration += E[size_t(i)].r.w[7];
    bit_sum += model_bits(E[size_t(i)], power(rc, mean[size_t(i)]));
  }
  const double target = duration * rc->bits_per_unit;
  if (bit_sum <= 0 || target <= 0) return;
  double step = target * 100 / bit_sum, f = 0;
  const double stop = target * 0.00001 / bit_sum;
  std::vector<double> raw(static_cast<size_t>(b));
  bool simulate = false;
  auto assign = [&](double x) {
    double last_p = 0, qps[3];
    int nq = 0, at = 0;
    for (int i = b - 1; i >= a; --i) {
      const int t = E[size_t(i)].r.w[0];
      const double p = power(rc, mean[size_t(i)]) / x;
      if (t == 1) {
        raw[size_t(i)] = mean[size_t(i)] <= 10 && last_p > 0 ? last_p : p;
        last_p = raw[size_t(i)];
        qps[at] = qp_of(last_p);
        at = (at + 1) % 3;
        nq = std::min(nq + 1, 3);
      } else if (t == 0) {
        double avg = 0;
        for (int k = 0; k < nq; ++k) avg += qps[k];
        raw[size_t(i)] = nq ? q_of(0, avg / nq) / std::min(scene[size_t(i)], 2.0) : p;
      } else {
        raw[size_t(i)] = blend_of(t, E[size_t(i)].r.w[16]) * (last_p > 0 ? last_p : p);
      }
    }
    double sum = 0;
    for (int i = a; i < b; ++i) {
      const int t = E[size_t(i)].r.w[0];
      double num = 0, den = 0;
      for (int j = std::max(a, i - 2); j <= std::min(b - 1, i + 2); ++j) {
        if (E[size_t(j)].r.w[0] != t) continue;
        const double w = 1.0 / ((j - i) * (j - i) + 1);
        num += w * raw[size_t(j)];
        den += w;
      }
      auto& en = E[size_t(i)];
      en.planned_scale = clampd(num / den, rc->smin[t], rc->smax[t]);
      en.predicted_bits = model_bits(en, en.planned_scale);
      sum += en.predicted_bits;
    }
    if (!simulate) return sum;
    // The pictures in order through the buffer, each corrected by its window.
    avc_vbv v = rc->vbv;  // as set up: each segment starts a buffer
    sum = 0;
    for (int i = a; i < b; ++i) {
      auto& en = E[size_t(i)];
      en.planned_scale = vbv_simulate_window(rc, v, size_t(i), en.planned_scale);
      en.predicted_bits = model_bits(en, en.planned_scale);
      vbv_update(&v, 0, en.r.w[8], en.r.w[7], (en.r.w[3] & pic_buffering_period) != 0, en.predicted_bits);
      sum += en.predicted_bits + v.stuffing;
    }
    return sum;
  };
  for (int it = 0; it < 200 && step > stop; ++it) {
    const double x = f + step;
    const double sum = assign(x);
    // The buffer simulation joins once the plan comes within 10 % of the target.
    if (!simulate && rc->vbv.hrd && std::fabs(sum - target) <= 0.1 * target) simulate = true;
    if (sum <= target) f = x;
    step /= 2;
  }
  assign(std::max(f, stop));
}

// Plans every picture of a later pass from the first pass's statistics. A first pass that took
// a settings update restarted its buffer there; each part is planned to its own duration, so the
// pictures before an update do not take bits that the ones after it leave (the update replans
// those at its own rate).
void rc_plan_pass(avc_rate_control* rc) {
  auto& E = rc->entries.edit();
  const int n = int(E.size());
  std::vector<double> cplx(static_cast<size_t>(n)), scene(static_cast<size_t>(n), 1.0);
  for (int i = n - 1; i >= 0; --i) cplx[size_t(i)] = model_bits(E[size_t(i)], 1.0);
  for (int i = 0; i < n; ++i) {
    const auto& r = E[size_t(i)].r;
    const bool frame = (r.w[3] & pic_frame) != 0;
    const int m = frame ? rc->mbs : rc->mbs / 2;
    if (r.w[0] == 0) {
      int c = 0;
      for (int j = i + 1; j < n && c < 299; ++j) {
        const auto& q = E[size_t(j)].r;
        const bool skipped = double(q.w[15]) >= (frame ? 0.25 : 0.125) * m;
        if (!skipped || cplx[size_t(j)] > 0.25 * cplx[size_t(i)]) break;
        ++c;
      }
      scene[size_t(i)] = c >= 8 ? 1 + double(c) / (c + 8) : 1 + double(c) * c * c / 2500;
    }
  }
  // Complexity of anchors as a mean over the pictures that predict from them.
  std::vector<double> mean(cplx);
  for (int i = 0; i < n; ++i) {
    if (E[size_t(i)].r.w[0] == 2 || E[size_t(i)].r.w[0] == 3) continue;
    double sum = cplx[size_t(i)], wsum = 1, w = 1;
    for (int j = i + 1; j < n && j <= i + 299; ++j) {
      const auto& q = E[size_t(j)].r;
      const int k = (q.w[3] & pic_frame) ? 1 : 2;
      const int m = k == 1 ? rc->mbs : rc->mbs / 2;
      const double f = double(k) * q.w[13] / std::max(m, 1);
      w *= 1 - f * f;
      if (w < 0.0001) break;
      sum += w * cplx[size_t(j)];
      wsum += w;
    }
    mean[size_t(i)] = sum / wsum;
  }
  std::vector<size_t> bounds = restart_points(rc);
  bounds.push_back(size_t(n));
  size_t from = 0;
  for (const size_t to : bounds) {
    for (size_t i = from; i < to; ++i) E[i].segment_end = to;
    plan_segment(rc, E, mean, scene, int(from), int(to));
    from = to;
  }
  plan_totals(rc);
  vbv_reset(&rc->vbv);
}

int stats_load(avc_rate_control* rc) {
  std::vector<uint8_t> bytes;
  const uint8_t* data = rc->read_block;
  size_t size = rc->read_size;
  if (!data) {
    FILE* f = rc->s->StatFile[0] ? std::fopen(rc->s->StatFile, "rb") : nullptr;
    if (!f) {
      rc->error = std::string("the statistics file '") + rc->s->StatFile + "' cannot be opened";
      return -1;
    }
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    if (n > 0) {
      bytes.resize(size_t(n));
      if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    }
    std::fclose(f);
    data = bytes.data();
    size = bytes.size();
  }
  const int start = rc->s->stat_start, limit = rc->s->stat_frames;
  rc->error = stats_check(data, size, rc->mbs, start, limit);
  if (!rc->error.empty()) return -1;
  // The records from `start` on, at most `limit` of them, numbered from the first one taken.
  size_t n = (size - stats_header_size) / sizeof(avc_stats_record) - size_t(start);
  if (limit > 0) n = std::min(n, size_t(limit));
  std::vector<avc_stats_entry> entries(n);
  std::vector<avc_stats_record> by_display(n);
  for (size_t i = 0; i < n; ++i) {
    avc_stats_entry& e = entries[i];
    const uint8_t* p = data + stats_header_size + (size_t(start) + i) * sizeof(avc_stats_record);
    for (int k = 0; k < 17; ++k) e.r.w[k] = le32(p + 4 * k);
    e.r.w[5] -= start;
    by_display[size_t(e.r.w[5])] = e.r;
    // The scale that turns back into the picture's QP: with the type's own factor an I picture
    // would count as coded 2.8 QP finer than it was (a B picture 2.3 QP coarser), and the bits
    // the plan expects at every scale would be off by a third for those types.
    e.first_scale = e.planned_scale = q_of(1, e.r.w[4]);
    e.total_bits = double(e.r.w[10]) + e.r.w[11] + e.r.w[12];
    e.predicted_bits = model_bits(e, e.first_scale);
  }
  rc->entries = avc_shared_rows<avc_stats_entry>(std::move(entries));
  rc->by_display = avc_shared_rows<avc_stats_record>(std::move(by_display));
  return 0;
}

void picture_start(avc_rate_control* rc, const avc_picture_entry* e) {
  avc_stats_record& r = rc->rec;
  r = avc_stats_record{};
  r.w[0] = e->type;
  r.w[1] = e->kind;
  r.w[2] = e->pic_struct;
  r.w[3] = e->flags;
  r.w[5] = int32_t(e->display_index);
  r.w[6] = int32_t(e->pts);
  r.w[7] = int32_t(e->duration);
  r.w[8] = int32_t(e->cpb_removal_delay);
  r.w[9] = int32_t(e->next_removal);
  r.w[16] = e->grain;
  if (e->coding_number <= rc->last_coding_number) rc->writing_stopped = 1;
  rc->last_coding_number = e->coding_number;
  if (rc->state != 2 && e->slot) {
    const avc_frame_slot* slot = e->slot;
    int64_t cost = slot->best;
    if (e->type == 0)
      cost = slot->intra_cost;
    else if (e->type == 1 && rc->s->WeightedPred && slot->kind == kind_fade)
      cost = slot->best_weighted;
    rc->sample = 1 + double(std::max<int64_t>(cost, 0));
    rc->reuse = slot->intra_cost > 0 && e->display_index > 0
                    ? clampd(1 - double(slot->best) / double(slot->intra_cost), 0, 1)
                    : 0;
    rc->reuse_next = e->type == 0 && slot->next_intra_cost > 0
                         ? clampd(1 - double(slot->next_best) / double(slot->next_intra_cost), 0, 1)
                         : -1;
  }
  if (rc->state == 2 && rc->position >= int(rc->entries.size())) {
    if (rc->error.empty())
      rc->error = "the statistics end before the input; coded in a single pass from picture " +
                  std::to_string(e->display_index) + " on";
    rc->state = 1;
    rc->frames_total = 0;
    rc_reset_model(rc);
  }
  // A picture whose type differs from the first pass's: the plan no longer fits this input.
  if (rc->state == 2 && rc->entries[size_t(rc->position)].r.w[0] != e->type) {
    rc->error = "the statistics do not match the input from picture " + std::to_string(e->display_index) +
                " on; coded in a single pass from there";
    rc->state = 1;
    rc->frames_total = 0;
    rc_reset_model(rc);
  }
  if (!rc->origin_set && e->type != 2) {
    rc->time_origin = e->pts;
    rc->origin_set = 1;
  }
}

}  // namespace

namespace {

// The sequence and picture parameter-set areas of an intra class's first access unit.
constexpr int64_t first_unit_sets = 512;

// Everything but the statistics of a later pass.
void rc_setup(avc_rate_control* rc, const avc_engine_settings* s, const avc_headers* hd, int mb_width,
              int mb_height, const avc_level_row* level) {
  rc_destroy(rc);
  *rc = avc_rate_control{};
  rc->s = s;
  rc->mode = s->RCMode;
  rc->fixed = intra_class(s);
  rc->core = rc->mode != 0 || rc->fixed;
  rc->mbs = mb_width * mb_height;
  // Durations count fields, whatever clock the timing information uses.
  rc->field_rate = 2.0 * std::max(1, s->TimeScale) / std::max(1, s->NumUnitsInTick);
  vbv_init(&rc->vbv, s, hd, level);
  vbv_reset(&rc->vbv);
  if (!rc->core) return;
  rc->intra_period = s->MaxIntraPeriod > 0 ? s->MaxIntraPeriod : 301;
  rc->qmin = std::clamp(s->QuantMin, 0, 51);
  rc->qmax = std::clamp(std::max(s->QuantMax, rc->qmin), 0, 51);
  const int chroma = s->ChromaFormat == 0 ? 0 : s->ChromaFormat == 1 ? 64 : s->ChromaFormat == 2 ? 128 : 256;
  const int64_t raw_mb = 256 * int64_t(s->BitDepthLuma) + 2 * int64_t(chroma) * s->BitDepthChroma;
  rc->max_picture_bytes = int64_t(rc->mbs) * raw_mb / 8 / 2;
  rc->vbr = rc->mode == 3;
  rc->variable_power = rc->mode == 3 && !rc->vbv.cbr;
  rc->ip = rc->mode == 3 ? clampd(std::pow(2.0, (s->QuantP - s->QuantI) / 6.0), 0.5, 5) : 1.4;
  rc->pb = clampd(std::pow(2.0, (s->QuantB - s->QuantP) / 6.0), 0.5, 5);
  rc->vbr_factor = std::pow(60.0 * rc->mbs, 0.4) / q_of(1, s->QuantP);
  rc->vbr_step = std::pow(2.0, 2.0 / 3);
  rc->state = s->Pass >= 2 ? 2 : s->Pass;
  rc->read = s->Pass >= 2;
  // A pass over part of the clip writes no statistics: they would describe only that part.
  rc->write = s->Pass >= 1 && rc->mode != 0 && s->stat_start <= 0 && s->stat_frames <= 0;
  rc->read_block = static_cast<const uint8_t*>(s->side_data);
  rc->read_size = s->side_data ? size_t(std::max(0, s->side_data_size)) : 0;
  rc->write_block = static_cast<uint8_t*>(s->stat_block);
  rc->write_length = s->stat_length;
  if (rc->fixed) {
    static const int32_t t18[10] = {223232, 271360, 223232, 271360, 223232,
                                    111104, 135168, 111104, 135168, 111104};
    static const int32_t t19[10] = {462848, 559104, 462848, 559104, 462848,
                                    230912, 279040, 230912, 279040, 230912};
    const int fi = s->intra_format_index;
    if (fi >= 0 && fi <= 9)
      rc->target_bytes = (s->VideoType == 18 ? t18[fi] : t19[fi]) + (fi < 5 ? 9216 : 5120);
    rc->i_qp = std::clamp(s->QuantI, rc->qmin, rc->qmax);
  }
  rc_reset_model(rc);
}

}  // namespace

int rc_create(avc_rate_control* rc, const avc_engine_settings* s, const avc_headers* hd, int mb_width,
              int mb_height, const avc_level_row* level) {
  rc_setup(rc, s, hd, mb_width, mb_height, level);
  if (rc->core && rc->state == 2) {
    if (stats_load(rc) < 0) return -1;
    rc_plan_pass(rc);
  }
  return 0;
}

void rc_rebuild(avc_rate_control* rc, const avc_engine_settings* s, const avc_headers* hd, int mb_width,
                int mb_height, const avc_level_row* level) {
  // The statistics outlive the rebuild: the file being written goes on with the next record, and
  // a later pass plans the pictures still ahead at the new rate.
  FILE* file = rc->file;
  std::string file_tmp = std::move(rc->file_tmp), error = std::move(rc->error);
  const int abandoned = rc->abandoned, stopped = rc->writing_stopped;
  const int64_t last_coding_number = rc->last_coding_number;
  std::vector<avc_stats_entry> ahead;
  if (rc->state == 2 && rc->position < int(rc->entries.size()))
    ahead.assign(rc->entries.begin() + rc->position, rc->entries.end());
  avc_shared_rows<avc_stats_record> by_display = std::move(rc->by_display);
  rc->file = nullptr;
  rc_setup(rc, s, hd, mb_width, mb_height, level);
  rc->file = file;
  rc->file_tmp = std::move(file_tmp);
  rc->error = std::move(error);
  rc->abandoned = abandoned;
  rc->writing_stopped = stopped;
  rc->last_coding_number = last_coding_number;
  // Statistics that stop here (no bit-rate mode any more) would describe part of the clip only.
  if (rc->file && !(rc->core && rc->write)) rc->abandoned = 1;
  if (!rc->core || rc->state != 2) return;
  if (ahead.empty()) {
    rc->state = 1;
    rc_reset_model(rc);
    return;
  }
  rc->entries = avc_shared_rows<avc_stats_entry>(std::move(ahead));
  rc->by_display = std::move(by_display);
  rc_plan_pass(rc);
}

void rc_input_ended(avc_rate_control* rc) {
  if (rc->core && rc->state == 2 && rc->position < int(rc->entries.size()) && rc->error.empty())
    rc->error = "the input ended " + std::to_string(int(rc->entries.size()) - rc->position) +
                " pictures before the end of the statistics";
  // Content that stays above the rate at the coarsest quantiser: the rate written is the closest
  // the coder can reach, which the host is told.
  if (rc->core && !rc->fixed && rc->state != 2 && rc->error.empty() && rc->at_limit > 0 && rc->expected > 0 &&
      rc->actual > 1.1 * rc->expected) {
    const double seconds = rc->expected / std::max(1.0, double(rc->s->AvgBitrate));
    char text[200];
    std::snprintf(text, sizeof text,
                  "the target rate of %d bit/s is out of reach: %.0f bit/s written with %d pictures at QP %d",
                  rc->s->AvgBitrate, rc->actual / seconds, rc->at_limit, rc->qmax);
    rc->error = text;
  }
}

bool rc_first_pass_record(const avc_rate_control* rc, int64_t number, avc_stats_record* out) {
  if (!rc->core || rc->state != 2 || number < 0 || number >= int64_t(rc->by_display.size())) return false;
  *out = rc->by_display[size_t(number)];
  return true;
}

void rc_destroy(avc_rate_control* rc) {
  if (rc->file) {
    const bool ok = std::fclose(rc->file) == 0 && !rc->abandoned;
    if (ok && rc->s)
      std::rename(rc->file_tmp.c_str(), rc->s->StatFile);
    else
      std::remove(rc->file_tmp.c_str());
  }
  rc->file = nullptr;
  rc->file_tmp.clear();
}

int rc_picture_qp(avc_rate_control* rc, const avc_picture_entry* e, int auxiliary) {
  const avc_engine_settings* s = rc->s;
  rc->type = std::clamp(e->type, 0, 3);
  // A picture in flight was planned when it was handed out.
  if (rc->forced_qp >= 0 && !auxiliary) return rc->qp = rc->forced_qp;
  if (!rc->core || (rc->mode == 0 && !rc->fixed)) {
    if (auxiliary) return s->QuantB2;
    return e->type == 0 ? s->QuantI : e->type == 1 ? s->QuantP : e->type == 2 ? s->QuantB : s->QuantP;
  }
  picture_start(rc, e);
  if (rc->fixed) {
    int q = rc->i_qp;
    if (s->RDOMode > 3 || double(rc->padding) > 0.3 * double(rc->target_bytes)) --q;
    rc->i_qp = std::clamp(q, rc->qmin, rc->qmax);
    rc->qp = rc->i_qp;
    return rc->qp;
  }
  rc->scale = rc->vbr ? plan_picture_vbr(rc, e) : plan_picture(rc, e);
  rc->qp = qp_round(rc, rc->scale);
  return rc->qp;
}

void rc_counters_reset(avc_rate_control* rc) {
  rc->residual_bits = rc->header_bits = 0;
  rc->intra_mbs = rc->inter_mbs = rc->skipped_mbs = 0;
  rc->qp_min = 51;
  rc->qp_max = 0;
  rc->qp_sum = 0;
}

void rc_add_macroblocks(avc_rate_control* rc, int64_t residual, int64_t header, int intra, int inter,
                        int skipped, int qp_min, int qp_max, int64_t qp_sum) {
  rc->residual_bits += residual;
  rc->header_bits += header;
  rc->intra_mbs += intra;
  rc->inter_mbs += inter;
  rc->skipped_mbs += skipped;
  rc->qp_min = std::min(rc->qp_min, qp_min);
  rc->qp_max = std::max(rc->qp_max, qp_max);
  rc->qp_sum += qp_sum;
}

namespace {

// A picture in flight waits for the pictures before it to be taken back and takes the buffer as
// they left it (a dropped picture keeps its own).
void lag_take_buffer(avc_rate_control* rc) {
  avc_rc_lag* lag = rc->lag;
  std::unique_lock<std::mutex> l(lag->lock);
  lag->cv.wait(l, [&] { return lag->applied >= rc->lag_index || lag->dropping; });
  if (!lag->dropping) rc->vbv = lag->real->vbv;
}

}  // namespace

int64_t rc_overshoot(avc_rate_control* rc, const avc_picture_entry* e, int64_t bits, int queue_flag,
                     int64_t queued) {
  if (!rc->core) return 0;
  if (rc->fixed) return std::max<int64_t>(0, bits - 8 * rc_fixed_bytes(rc, e));
  int64_t g = 0;
  // A picture in flight is checked against the buffer as the pictures before it left it.
  if (rc->lag && rc->vbv.hrd) lag_take_buffer(rc);
  const avc_vbv& v = rc->vbv;
  if (v.hrd) {
    double m;
    if (rc->state == 2) {
      const int64_t k = int64_t(rc->entries.size()) - rc->position + 1;
      m = k <= 25 ? v.target / double(std::max<int64_t>(k, 1)) : 0;
    } else if (queue_flag) {
      const int64_t k = std::max<int64_t>(queued, 1);
      m = k <= 25 ? v.target / double(k) : 0;
    } else {
      m = v.target;
    }
    avc_vbv copy = v;
    vbv_update(&copy, m, e->cpb_removal_delay, e->duration, (e->flags & pic_buffering_period) != 0,
               double(bits));
    if (copy.underflow > 0) {
      g = int64_t(std::ceil(copy.underflow));
    } else if (m + 1 - copy.F > 0) {
      g = int64_t(std::ceil(m + 1 - copy.F));
    } else if (copy.stuffing == 0 && v.max_size[rc->type] > 0 && bits > v.max_size[rc->type]) {
      g = bits - int64_t(v.max_size[rc->type]);
    } else if (v.min_cr > 0) {
      const double n = double(rc->mbs);
      const double dt = e->display_index == 0 ? 0 : copy.removal - v.removal;
      const double lim = 384.0 * 8 * std::max(n, v.max_mbps * dt) / v.min_cr;
      if (double(bits) > lim) g = int64_t(std::ceil(double(bits) - lim));
    }
  }
  if (g <= 0 && bits > 8 * rc->max_picture_bytes) g = bits - 8 * rc->max_picture_bytes;
  return std::max<int64_t>(g, 0);
}

void rc_picture_end(avc_rate_control* rc, const avc_picture_entry* e, int64_t bits) {
  if (!rc->core) return;
  if (rc->lag) {
    // The real control codes it when it is taken back; the stuffing follows the real buffer
    // (rc_overshoot took its state).
    rc->lag_bits = bits;
    vbv_update(&rc->vbv, 0, e->cpb_removal_delay, e->duration, (e->flags & pic_buffering_period) != 0,
               double(bits));
    return;
  }
  avc_stats_record& r = rc->rec;
  const int m = (e->flags & pic_frame) ? rc->mbs : rc->mbs / 2;
  const int avg_qp = int((rc->qp_sum + m / 2) / std::max(m, 1));
  if (rc->fixed) {
    rc->i_qp = std::clamp(rc->qp_min, rc->qmin, rc->qmax);
    return;
  }
  const int t = rc->type;
  // An I picture that follows another takes a picture's share of the rate, not a group's.
  const bool intra_run = t == 0 && rc->prev_type == 0;
  rc->prev_type = t;
  if (rc->qp >= rc->qmax) ++rc->at_limit;
  r.w[4] = avg_qp;
  r.w[10] = int32_t(std::min<int64_t>(rc->residual_bits, INT32_MAX));
  r.w[11] = int32_t(std::min<int64_t>(rc->header_bits, INT32_MAX));
  r.w[12] = int32_t(std::clamp<int64_t>(bits - rc->residual_bits - rc->header_bits, 0, INT32_MAX));
  r.w[13] = rc->intra_mbs;
  r.w[14] = rc->inter_mbs;
  r.w[15] = rc->skipped_mbs;
  // The model plans without the factor for later use.
  const double coded_scale = q_of(t, avg_qp);
  rc->scale = coded_scale / rc->gain;
  const double base_qp = avg_qp - 6 * std::log2(rc->gain);
  rc->last[t] = rc->scale;
  if (rc->write && !rc->writing_stopped) stats_write(rc);
  vbv_update(&rc->vbv, 0, e->cpb_removal_delay, e->duration, (e->flags & pic_buffering_period) != 0,
             double(bits));
  rc->actual += double(bits);
  if (t == 0) {
    rc->intra_excess = intra_run ? 0 : double(bits) - double(e->duration) * rc->bits_per_unit;
    rc->intra_pts = e->pts;
  }
  if (rc->state == 2 && rc->position > 0 && rc->position <= int(rc->entries.size())) {
    // Recent pictures weigh most: how far the model is off depends on how far the QP moved
    // from the first pass's, and a first pass that started far from the rate moves that a lot.
    rc->type_spent[t] = 0.8 * rc->type_spent[t] + double(bits);
    rc->type_modelled[t] =
        0.8 * rc->type_modelled[t] + model_bits(rc->entries[size_t(rc->position - 1)], q_of(1, avg_qp));
  }
  if (rc->state != 2) {
    rc->expected += double(e->duration) * rc->bits_per_unit;
    // With a buffer, an I picture in a period of P pictures is coded at their recent QP less
    // the I offset, not at a scale the model planned, so its bits are what that P level costs
    // once a period: the model counts them at the P level, spread over the period as the
    // pictures after it pay them back. Measured against its own intra cost they counted a few
    // percent of their weight: the model planned every picture too fine, the buffer factor held
    // the spending seconds of rate ahead of the clock, and with the buffer half empty its
    // correction coarsened the pictures after an I picture by up to 10 QP. Without a buffer the
    // count stays as it was: a first pass keeps the QPs that the planning of the second is
    // tuned to.
    const bool at_p_level = t == 0 && !intra_run && rc->intra_period > 1 && rc->vbv.hrd;
    const double c = t == 0 && !at_p_level ? rc->sample : rc->complexity;
    const double k = at_p_level || intra_run ? 1
                     : t == 0                ? clampd(0.5 * rc->intra_period, 1, 4)
                                             : type_factor[t] / 0.65;
    const double norm = double(bits) * (at_p_level ? rc->last[1] : rc->scale) / (power(rc, c) * k);
    if (at_p_level) {
      rc->norm_sum += rc->norm_pending;
      rc->norm_pending = norm;
      rc->norm_step = norm / rc->intra_period;
    } else {
      rc->norm_sum += norm;
    }
    const double paid = std::min(rc->norm_pending, rc->norm_step);
    rc->norm_sum += paid;
    rc->norm_pending -= paid;
    rc->rate_factor = (rc->expected + 1) / (rc->norm_sum + 1);
    rc->dq_num = 0.95 * rc->dq_num + base_qp + (t == 0 ? 6 * std::log2(rc->ip) : 0);
    rc->dq_w = 0.95 * rc->dq_w + 1;
    {
      const double v = coded_scale * double(bits), c = rc->sample + 1;
      if (rc->size_n[t] == 3) {
        rc->size_sum[t] -= rc->size_val[0][t];
        rc->sample_sum[t] -= rc->sample_val[0][t];
        for (int i = 0; i < 2; ++i) {
          rc->size_val[i][t] = rc->size_val[i + 1][t];
          rc->sample_val[i][t] = rc->sample_val[i + 1][t];
        }
        rc->size_val[2][t] = v;
        rc->sample_val[2][t] = c;
      } else {
        rc->size_val[rc->size_n[t]][t] = v;
        rc->sample_val[rc->size_n[t]++][t] = c;
      }
      rc->size_sum[t] += v;
      rc->sample_sum[t] += c;
    }
    if (t == 1) {
      if (rc->p_qp_n == 3) {
        rc->p_qps[0] = rc->p_qps[1];
        rc->p_qps[1] = rc->p_qps[2];
        rc->p_qps[2] = base_qp;
      } else {
        rc->p_qps[rc->p_qp_n++] = base_qp;
      }
    }
  }
  rc->actual += rc->vbv.stuffing;
}

int64_t rc_stuffing_bytes(const avc_rate_control* rc) {
  if (!rc->core || rc->fixed) return 0;
  return int64_t(rc->vbv.stuffing) / 8;
}

void rc_cpb_fullness(const avc_rate_control* rc, int32_t* before, int32_t* after) {
  const avc_vbv& v = rc->vbv;
  if (!rc->core || !v.hrd) {
    *before = *after = rc->s->CpbFullness;
    return;
  }
  // Before its removal the buffer also held the picture itself.
  const double b = std::max(0.0, v.F + v.last_bits), a = std::max(0.0, v.F);
  switch (rc->s->CpbFullnessUnits) {
    case 0:
      *before = int32_t(std::min(100.0, std::ceil(100 * b / v.S)));
      *after = int32_t(std::floor(100 * a / v.S));
      break;
    case 1:
      *before = int32_t(std::min(v.S, b));
      *after = int32_t(a);
      break;
    default:
      *before = int32_t(std::min(std::floor(v.S * 90000 / v.R), std::floor(b * 90000 / v.R)));
      *after = int32_t(std::floor(a * 90000 / v.R));
      break;
  }
}

uint32_t rc_removal_delay(avc_rate_control* rc, const avc_picture_entry* e) {
  if (!rc->core || !rc->vbv.hrd) return 45000;
  // The delay the stream carries is the real buffer's, not the plan's: a picture in flight
  // that starts a buffering period waits for it.
  if (rc->lag) lag_take_buffer(rc);
  const avc_vbv& v = rc->vbv;
  const double tr = vbv_removal_time(&v, e->cpb_removal_delay, nullptr);
  return vbv_initial_delay(&v, tr);
}

int64_t rc_fixed_bytes(const avc_rate_control* rc, const avc_picture_entry* e) {
  if (!rc->core || !rc->fixed) return 0;
  return rc->target_bytes + (e->display_number == 0 ? first_unit_sets : 0);
}

void rc_fixed_padding(avc_rate_control* rc, int64_t bytes) { rc->padding = bytes; }

namespace {

// A copy of the control that writes nothing.
avc_rate_control quiet_copy(const avc_rate_control& rc) {
  avc_rate_control c = rc;
  c.file = nullptr;
  c.file_tmp.clear();
  c.write = 0;
  c.write_block = nullptr;
  c.write_length = nullptr;
  c.lag = nullptr;
  c.forced_qp = -1;
  return c;
}

// The bits the model gives the picture just planned at QP qp; `known`: from measured pictures.
double predicted_bits(const avc_rate_control* c, int qp, bool* known) {
  const int t = c->type;
  const double q = std::max(q_of(t, qp), 0.01);
  *known = true;
  if (c->state == 2 && c->position > 0 && c->position <= int(c->entries.size()))
    return model_bits(c->entries[size_t(c->position - 1)], q);
  // Bits times scale of the type's last pictures: a picture's lookahead cost is no measure of
  // its bits on content that the lookahead finds all but free to predict (a slow pan costs one
  // picture next to nothing and the next one fifty times as much), and B pictures measured by
  // the P pictures' ratio came out tens of times their size.
  if (c->size_n[t] > 0) return c->size_sum[t] / c->size_n[t] / q;
  if (c->size_n[std::min(t, 1)] > 0) return coef_of(c, std::min(t, 1)) * c->sample / q;
  // Nothing measured yet: the lookahead's cost, as the first I picture is sized.
  *known = false;
  return intra_bits_per_cost * c->sample / q;
}

// A planned picture coded in the model: the bits the model gives it at its QP.
void predict_picture(avc_rate_control* c, const avc_rc_planned& p) {
  c->sample = p.sample;
  c->reuse = p.reuse;
  c->reuse_next = p.reuse_next;
  rc_picture_qp(c, &p.e, 0);
  c->qp = p.qp;
  bool known;
  const double bits = predicted_bits(c, p.qp, &known);
  const int m = (p.e.flags & pic_frame) ? c->mbs : c->mbs / 2;
  rc_counters_reset(c);
  c->qp_min = c->qp_max = p.qp;
  c->qp_sum = int64_t(p.qp) * m;
  rc_picture_end(c, &p.e, int64_t(std::max(bits, 0.0)));
}

void push_history(avc_rc_lag* lag) {
  lag->history.push_back(quiet_copy(*lag->real));
  while (lag->history.size() > size_t(rc_lag) + 1) lag->history.pop_front();
}

}  // namespace

void rc_lag_reset(avc_rc_lag* lag, avc_rate_control* real) {
  std::lock_guard<std::mutex> l(lag->lock);
  lag->real = real;
  lag->launched = lag->applied = 0;
  lag->dropping = false;
  lag->history.clear();
  lag->plans.clear();
  lag->plans_first = 0;
  lag->history.push_back(quiet_copy(*real));
}

namespace {

// Whether a control has measured what it plans from (I and P pictures, or a first pass's plan);
// until it has, each picture is planned from the one before it as coded.
bool settled(const avc_rate_control& c) {
  return c.state == 2 || (c.size_n[0] > 0 && (c.size_n[1] > 0 || c.intra_period <= 1));
}

// The picture after which the control plans the next one (-1: before any), or
// `lag->applied` and more when that picture is not taken back yet. Picture n is planned after
// picture n - rc_lag, or, while the control there has not measured the picture types, after the
// first later picture whose control has: the pictures coded right after the first I and P
// pictures need not wait for each other. Only which controls have measured the types decides,
// so the plans are the same for any number of threads.
int64_t plan_base(const avc_rc_lag* lag) {
  const int64_t n = lag->launched;
  const int64_t front = lag->applied - int64_t(lag->history.size());
  for (int64_t base = std::max<int64_t>(n - rc_lag, front); base < n - 1; ++base) {
    if (base >= lag->applied || settled(lag->history[size_t(base - front)])) return base;
  }
  return n - 1;
}

}  // namespace

bool rc_lag_must_wait(avc_rc_lag* lag) {
  std::lock_guard<std::mutex> l(lag->lock);
  return plan_base(lag) >= lag->applied;
}

bool rc_lag_alone(avc_rc_lag* lag) {
  std::lock_guard<std::mutex> l(lag->lock);
  if (lag->launched != lag->applied || lag->dropping) return false;
  // As if the next picture were handed out: the one after it would wait for it.
  ++lag->launched;
  const bool alone = plan_base(lag) >= lag->applied;
  --lag->launched;
  return alone;
}

void rc_lag_plan(avc_rc_lag* lag, avc_rate_control* job, const avc_picture_entry* e) {
  std::lock_guard<std::mutex> l(lag->lock);
  const int64_t n = lag->launched;
  const int64_t front = lag->applied - int64_t(lag->history.size());
  const int64_t base = plan_base(lag);
  *job = lag->history[size_t(base - front)];
  for (int64_t k = base + 1; k < n; ++k) predict_picture(job, lag->plans[size_t(k - lag->plans_first)]);
  const int qp = rc_picture_qp(job, e, 0);
  bool known;
  const double bits = predicted_bits(job, qp, &known);
  // Far below the size guard by a model that has measured its type: the picture will not be
  // coded again, so its rows may be published while they are coded.
  job->lag_settled = known && bits < 2.0 * double(job->max_picture_bytes);
  job->forced_qp = qp;
  job->lag = lag;
  job->lag_index = n;
  lag->plans.push_back(avc_rc_planned{*e, qp, job->sample, job->reuse, job->reuse_next});
  lag->plans.back().e.slot = nullptr;
  ++lag->launched;
}

void rc_lag_apply(avc_rc_lag* lag, const avc_rate_control* job, const avc_picture_entry* e) {
  avc_rate_control* rc = lag->real;
  {
    std::lock_guard<std::mutex> l(lag->lock);
    const avc_rc_planned& p = lag->plans[size_t(lag->applied - lag->plans_first)];
    rc_picture_qp(rc, e, 0);
    rc->qp = p.qp;
    rc->residual_bits = job->residual_bits;
    rc->header_bits = job->header_bits;
    rc->intra_mbs = job->intra_mbs;
    rc->inter_mbs = job->inter_mbs;
    rc->skipped_mbs = job->skipped_mbs;
    rc->qp_min = job->qp_min;
    rc->qp_max = job->qp_max;
    rc->qp_sum = job->qp_sum;
    rc_picture_end(rc, e, job->lag_bits);
    ++lag->applied;
    push_history(lag);
    while (lag->plans_first < lag->applied - rc_lag) {
      lag->plans.pop_front();
      ++lag->plans_first;
    }
  }
  lag->cv.notify_all();
}

void rc_lag_note(avc_rc_lag* lag, const avc_picture_entry* e) {
  {
    std::lock_guard<std::mutex> l(lag->lock);
    // Its plan is the one it was coded with.
    lag->plans.push_back(
        avc_rc_planned{*e, lag->real->qp, lag->real->sample, lag->real->reuse, lag->real->reuse_next});
    lag->plans.back().e.slot = nullptr;
    ++lag->launched;
    ++lag->applied;
    push_history(lag);
    while (lag->plans_first < lag->applied - rc_lag) {
      lag->plans.pop_front();
      ++lag->plans_first;
    }
  }
  lag->cv.notify_all();
}

void rc_lag_drop(avc_rc_lag* lag) {
  {
    std::lock_guard<std::mutex> l(lag->lock);
    lag->dropping = true;
  }
  lag->cv.notify_all();
}

}  // namespace avc

std::string avc_stats_problem(const uint8_t* data, size_t size, int mbs, int start, int limit) {
  return avc::stats_check(data, size, mbs, start, limit);
}
