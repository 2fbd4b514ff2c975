// The parameter table of the MPEG-4 encoder filter: 63 parameters bound to the engine settings
// and the filter's own fields, in the order they are listed and stored, then the multi-pass switch.
#include <ModuleParams.h>

#include <string>

#include <SharedParams.h>

#include "encoder_params.h"
#include "m4enc_filter.h"

using encparams::kYesNo;
using encparams::NameList;

namespace {

// Binds each parameter id to a display name, a default and a field of one configuration record,
// with ranges or named values where they apply. InitMp4EncParams makes these bindings through a
// builder that is also given the shared field table. On a commit, ApplyParams in the filter takes
// that table from Mp4EncFields and uses it to store pending values into a working copy of the
// record, so the table has to be filled first. Once the engine has checked the copy it replaces
// the live record, and the parameters then show any corrected values.
constexpr GUID G(const char* s) { return encparams::GuidFromText(s); }

// One table serves the whole process: each InitMp4EncParams call hands this same object to its
// builder.
encparams::FieldTable g_fields;

// "0 (fastest)" .. "15 (best quality)" and the like: values named by their digits.
NameList Digits(int from, int to) {
  // Both ends are included, so Digits(0, 15) gives 16 entries; if from is above to, the list is
  // empty. An entry's index equals its value only when from is 0, which the callers that rename
  // entries by index depend on.
  NameList v;
  for (int i = from; i <= to; ++i) {
    std::string s = std::to_string(i);
    // Decimal digits are plain ASCII, so widening the string character by character gives correct
    // UTF-16.
    v.emplace_back(i, std::u16string(s.begin(), s.end()));
  }
  return v;
}

}  // namespace

namespace m4enc {
// The id, not the display name, is what the settings code compares and looks up. A name can be
// reworded freely, but a changed id is a different parameter to anyone holding the old one.
const GUID kPreset = PARAM_Preset;
const GUID kProfile = PARAM_Profile;
const GUID kLevel = PARAM_Level;
const GUID kPerformance = G("082A8417-AC18-46CD-BABB-BE6CB244DA63");
const GUID kCodingMode = G("DC88F616-9D35-4247-8088-860BF69CE2C2");
const GUID kFieldOrder = G("CE9A7412-84F9-4183-B15C-F287EF4D7F4E");
const GUID kPulldownMode = G("23172A9D-EA10-4082-9498-A3BAF1E562CB");
const GUID kGopLength = PARAM_GopLength;
const GUID kBVopCount = PARAM_BFrames;
const GUID kAdaptiveBVop = G("725D6176-D5B3-4945-941B-0422BA20AD87");
const GUID kSceneChange = G("A794A2C0-D826-462F-A5FE-444637017271");
const GUID kInputRate = G("54DA179A-8416-43E2-A6E8-FB91046A7007");
const GUID kOutputRate = G("88943C6C-6616-4B5B-B57D-A57C2231FC2C");
const GUID kFixedOutputRate = G("729B449D-C871-4B2A-ADF9-10854242FDFB");
const GUID kRateControlMode = PARAM_RateControlMode;
const GUID kTargetBitrate = PARAM_BitRate;
const GUID kMaxBitrate = PARAM_MaxBitRate;
const GUID kVbvBufferSize = G("CDDF7E32-4079-48C4-A4B3-8BD078E091F3");
const GUID kWriteVbv = G("54014978-4B9A-447F-AA40-7B8F99A4FB56");
const GUID kNoLevelLimit = G("9FA038EA-2595-44C5-990C-CC90A974A31A");
const GUID kQuantType = G("9A9A59A5-3F5B-4B74-B27F-CAF9F06E6E84");
const GUID kQuantI = G("6030610C-26DB-4594-B681-1B6D6BA0A7A8");
const GUID kQuantP = G("581C9A7E-E989-46C1-8EC1-2FEAF8B08852");
const GUID kQuantB = G("614ECEDD-EF41-49B9-A2BB-AFE807391CCE");
const GUID kMinQuant = G("785674EA-7CEA-4322-875C-2CC840777078");
const GUID kMaxQuant = G("E6AF6F1B-BC9A-45F8-A728-2C11CC2FFCAF");
const GUID kQualityIndex = G("EBD4C0CC-8B78-4F24-BD72-10B1B811DF6A");
const GUID kFourMV = G("0FE386FF-247E-4F52-8DE9-87ED2989DF4E");
const GUID kSubpelDepth = G("0B14FB90-D4D0-4696-9C33-322622FB0D70");
const GUID kAcPrediction = G("1699D6A0-55F2-4D80-BC02-B4426A6A6204");
const GUID kSliceCount = G("4A462B7A-F79F-4630-B592-4220101D3920");
const GUID kDeinterlace = G("ADDE6E00-F3DF-412A-A4DD-17E69EC014E6");
const GUID kAlternateScan = G("8F95EA13-E8EA-4297-9067-DAE3A06F1BDC");
const GUID kH263Mode = G("B15CF531-C30A-4BCA-839D-FC3CA99552AD");
const GUID kResyncMarker = G("5EF9DB2F-6A93-487B-B2A6-C82BA9F09E55");
const GUID kClosedGov = G("5A393E13-4AE9-4BBC-BB29-E787D1A33200");
const GUID kVolEveryIVop = G("FB5C642D-8EB5-498C-81B8-A4957792970E");
const GUID kBVopAviTimes = G("065DD61A-FB5A-40BD-B6B9-B8D13B039891");
const GUID kPadSkipped = G("AE5405A1-94BF-4671-AABC-B3CD28F21292");
const GUID kParMode = G("57B6D4ED-52D6-4099-9528-C10995465C00");
const GUID kParX = G("0326C2ED-E9EF-4179-8882-FA5C2C413844");
const GUID kParY = G("B5C4ABC0-6582-44B8-B6FE-30F24239EA83");
const GUID kAnnexD = G("39CEAB46-B95D-4F2B-9754-4F79CE74DBF6");
const GUID kAnnexI = G("134A00C5-F2B6-4F62-81EF-005243513E46");
const GUID kAnnexJ = G("F7D69E4C-5273-4559-9D7A-94F2A6BF2DA7");
const GUID kAnnexK = G("3BC5ACB3-1D4E-4662-A922-543AA2A60972");
const GUID kAnnexT = G("E0BB15BB-744F-4E27-9C40-3F39E3D29A07");
const GUID kMaxThreads = G("BCC3C2DD-FCEC-49C8-8D5E-AF0389B0A2B6");
const GUID kCalcPsnr = PARAM_CalcPsnr;
const GUID kSetDefaults = PARAM_Mpeg4SetDefaults;
const GUID kIsRunning = G("97EEE7C2-369D-46AF-AFD5-2D19C25A5D2B");
const GUID kActualQuant = G("F3DCB25F-482F-4DEF-9055-EDED1BF51182");
const GUID kCurrentBits = G("B47273D2-8E5A-434D-9FFF-D8D697A614AE");
const GUID kOriginalColourSpace = G("25A8700A-C326-4052-BDF7-223AA11193E5");
const GUID kOriginalFrameType = G("FEA7C0FB-F152-4CE3-A994-2E80FE5EFD3D");
const GUID kEncodedFrames = PARAM_EncodedFrames;
const GUID kAverageSpeed = PARAM_AverageFps;
const GUID kOverallPsnr = PARAM_OverallPsnr;
const GUID kRealBitrate = PARAM_RealBitRate;
const GUID kSourceFrameRate = G("BB074DF6-0358-4F88-9509-78B1B2C6A291");
const GUID kHorizontalSize = G("06A7B14C-20BB-4944-B6D0-C4AC83FE507F");
const GUID kVerticalSize = G("BCF9C2B3-A1AA-4009-8655-4B5E314117A4");
const GUID kOutputSampleSize = G("32DAF502-17D2-4CFD-ABD9-CF5C0F447D0B");
// The AVC encoder filter's pass-mode id, so that a host drives both filters' passes alike.
const GUID kPassMode = PARAM_PassMode;
}  // namespace m4enc

using namespace m4enc;

// The bound addresses lie inside the caller's record. Reverting a pending value after a commit
// shows what the record then holds, so p must stay in place for as long as the parameters are
// used.
void InitMp4EncParams(ModuleConfig::CModuleConfig* owner, ModuleConfigParam* p) {
  encparams::Builder b(owner, p, &g_fields);
  m4_settings& s = p->m4;
  picture_stats_info& stats = p->picture_stats;

  // The list order is for display and the number is what counts: 20 and 21 stand between 3 and 4.
  // Choosing a preset only stores its number; the preset's defaults are loaded when kSetDefaults
  // is committed as non-zero in the same call.
  b.Int(kPreset, u"Preset", 0, &s.video_type, false,
        {{0, u"SP @ L0"},
         {1, u"SP @ L1"},
         {2, u"SP @ L2"},
         {3, u"SP @ L3"},
         {20, u"SP @ L4a"},
         {21, u"SP @ L5"},
         {4, u"ASP @ L0"},
         {5, u"ASP @ L1"},
         {6, u"ASP @ L2"},
         {7, u"ASP @ L3"},
         {8, u"ASP @ L4"},
         {9, u"ASP @ L5"},
         {10, u"QCIF"},
         {11, u"CIF"},
         {12, u"halfD1"},
         {13, u"D1"},
         {14, u"720p"},
         {15, u"Apple iPod"},
         {17, u"Apple iPod 640x480"},
         {16, u"Sony PSP"},
         {30, u"Short Header"},
         {33, u"H.263 Profile 3"},
         {100, u"Custom"}});
  b.Int(kProfile, u"Profile", 0, &s.profile, false, {{0, u"Simple profile"}, {1, u"Advanced Simple"}});
  // Value 10 exists only on the parameter side. ApplyParams and EngineSettings turn it into 4 for
  // the engine, and ConvertSettings turns 4 back into 10 when the profile is 0. So if the check
  // leaves both alone, Simple with 4 comes back as 10, while Advanced Simple with 10 comes back as
  // 4.
  b.Int(kLevel, u"Level", 0, &s.level, false,
        {{0, u"Level 0"},
         {1, u"Level 1"},
         {2, u"Level 2"},
         {3, u"Level 3"},
         {4, u"Level 4"},
         {10, u"Level 4a"},
         {5, u"Level 5"}});
  {
    // Kept outside the engine settings: ApplySettings calls m4OutVideoPerformance only when this
    // differs from the live record. The default 9 matches what SetDefaults writes.
    auto* perf = b.Int(kPerformance, u"Performance", 9, &p->performance, false);
    auto names = Digits(0, 15);
    names[0].second = u"0 (fastest)";
    names[9].second = u"9 (balanced)";
    names[15].second = u"15 (best quality)";
    encparams::Builder::AddNames(perf, names);
  }
  b.Range(kCodingMode, u"[Picture] Coding mode", 0, &s.coding_mode, false, 0, 1,
          {{0, u"Frame"}, {1, u"Field"}});
  b.Range(kFieldOrder, u"[Picture] Field order", 1, &s.field_order, true, 0, 1,
          {{0, u"Top Field First"}, {1, u"Bottom Field First"}});
  // Only 10 lets PictureStructure derive a field structure; with other values it returns 0. At 25
  // fps a picture nominally lasts 400000 units, so one lasting 600000 spans three fields and
  // yields 5 or 6 if its repeat flag is set.
  b.Range(kPulldownMode, u"[Picture] Pulldown mode", 10, &s.pulldown_mode, true, 0, 10,
          {{0, u"No pulldown"}, {10, u"Auto mode"}});
  b.Range(kGopLength, u"[GOP] Gop length", 30, &s.gop_length, false, 0, 300);
  b.Range(kBVopCount, u"[GOP] B-Vop count", 0, &s.b_vop_count, false, 0, 3);
  b.Switch(kAdaptiveBVop, u"[GOP] Adaptive B-Vop count", 0, &s.adaptive_b_vops, false);
  b.Switch(kSceneChange, u"[GOP] Scene change detecting", 1, &s.scene_change_detection, false);
  b.Real(kInputRate, u"[Rate] Input frame rate", 25.0, &p->input_frame_rate, false, true, 1.0, 60.0);
  // A successful commit recalculates this value. With an input rate of 25 and the fixed rate on, a
  // request for 30 becomes 25 and 12.5 stays; with it off, the result is 25 whatever was asked.
  b.Real(kOutputRate, u"[Rate] Output frame rate", 25.0, &p->output_frame_rate, true, false, 1.0, 60.0);
  // When on, Receive thins the pictures by comparing durations. For 25 in and 12.5 out, 400000
  // against 800000, it codes pictures 1, 3, 5 and so on. Loading the preset defaults switches it
  // off.
  b.Switch(kFixedOutputRate, u"[Rate] Fixed output frame rate", 0, &p->fixed_output_frame_rate, true);
  // Modes 2 and 3 force the pass mode back to single pass in ApplyParams, so a multi-pass run
  // needs mode 0 or 1.
  b.Int(kRateControlMode, u"[RC] Rate control mode", 2, &s.rc_mode, false,
        {{0, u"Constant bitrate"},
         {1, u"Variable bitrate"},
         {2, u"Constant quality"},
         {3, u"Constant quantizer"}});
  b.Range(kTargetBitrate, u"[RC] Target bitrate", 64000, &s.target_bitrate, false, 0, 38400000);
  b.Range(kMaxBitrate, u"[RC] Maximum bitrate", 128000, &s.max_bitrate, false, 1024, 288000000);
  b.Range(kVbvBufferSize, u"[RC] VBV Buffer size", 655360, &s.vbv_buffer_size, false, 1024, 288000000);
  b.Switch(kWriteVbv, u"Write VBV params", 0, &s.write_vbv_params, false);
  b.Switch(kNoLevelLimit, u"[RC] Do not restrict bitrate by level", 0, &s.no_level_bitrate_limit, true);
  b.Int(kQuantType, u"[RC] Quant type", 0, &s.quant_type, true, {{0, u"H263"}, {1, u"MPEG"}});
  b.Range(kQuantI, u"[RC] Quantizer for I-Frame", 4, &s.qp_intra, false, 2, 31);
  b.Range(kQuantP, u"[RC] Quantizer for P-Frame", 4, &s.qp_inter, false, 2, 31);
  b.Range(kQuantB, u"[RC] Quantizer for B-Frame", 6, &s.qp_bidir, false, 2, 31);
  // The two quantizer limits have separate ranges, so a pair such as 20 and 10 fits both. The
  // values are first looked at together in the engine's settings check.
  b.Range(kMinQuant, u"[RC] Minimum Quantizer", 2, &s.min_quant, true, 2, 30);
  b.Range(kMaxQuant, u"[RC] Maximum Quantizer", 31, &s.max_quant, true, 3, 31);
  encparams::Builder::AddNames(b.Int(kQualityIndex, u"[RC] Quality index", 13, &s.quality_index, true),
                               Digits(0, 15));
  b.Switch(kFourMV, u"[ME] 4 motion vectors per MB", 1, &s.four_mv, true);
  b.Int(kSubpelDepth, u"[ME] Subpixel depth", 1, &s.subpel_depth, true,
        {{0, u"Full pixel"}, {1, u"Half pixel"}, {2, u"Quarter pixel"}});
  b.Switch(kAcPrediction, u"[Intra] AC Prediction", 1, &s.ac_prediction, true);
  b.Range(kSliceCount, u"[Picture] Slice count", 1, &s.slice_count, false, 0, 8100);
  b.Switch(kDeinterlace, u"[Interlacing] Deinterlace vop", 0, &s.deinterlace_vop, true);
  b.Switch(kAlternateScan, u"[Interlacing] Alternative vertical scan", 0, &s.alternate_vertical_scan, true);
  b.Int(kH263Mode, u"[Bitstream] H.263 mode", 0, &s.h263_mode, true,
        {{0, u"Off"}, {1, u"MPEG-4 Short Header"}, {2, u"ITU-T H.263"}});
  b.Switch(kResyncMarker, u"[Bitstream] Resync marker", 0, &s.resync_marker, true);
  b.Switch(kClosedGov, u"[Bitstream] Closed GOV", 0, &s.closed_gov, true);
  b.Switch(kVolEveryIVop, u"[Bitstream] VOL header for every I-VOP", 1, &s.vol_header_every_ivop, true);
  b.Switch(kBVopAviTimes, u"[Bitstream] B-VOPs times for AVI-muxer", 0, &s.avi_b_vop_times, true);
  b.Switch(kPadSkipped, u"[Bitstream] Pad Skipped Frames", 0, &p->pad_skipped_frames, true);
  // Mode 20 replaces PAR X and PAR Y with the input's aspect values before the check, so numbers
  // typed there last only in the other modes.
  b.Int(kParMode, u"[AR] Pixel Aspect Ratio Mode", 1, &s.par_mode, false,
        {{20, u"Auto (from input pin)"},
         {1, u"1:1 Square (default)"},
         {2, u"4:3 PAL"},
         {3, u"4:3 NTSC"},
         {4, u"16:9 PAL"},
         {5, u"16:9 NTSC"},
         {15, u"Custom"}});
  b.Range(kParX, u"[AR] PAR X", 1, &s.par_x, false, 1, 1048576);
  b.Range(kParY, u"[AR] PAR Y", 1, &s.par_y, false, 1, 1048576);
  b.Switch(kAnnexD, u"[H.263] Unrestricted MV (Annex D)", 0, &s.annex_d, true);
  b.Switch(kAnnexI, u"[H.263] Advanced Intra Coding (Annex I)", 0, &s.annex_i, true);
  b.Switch(kAnnexJ, u"[H.263] Deblocking Filter (Annex J)", 0, &s.annex_j, true);
  b.Switch(kAnnexK, u"[H.263] Slice Structured (Annex K)", 0, &s.annex_k, true);
  b.Switch(kAnnexT, u"[H.263] Modified Quantization (Annex T)", 0, &s.annex_t, true);
  {
    // Seventeen entries, matching the range 0 to 16, with index 0 renamed.
    auto names = Digits(0, 16);
    names[0].second = u"Auto";
    encparams::Builder::AddNames(
        b.Range(kMaxThreads, u"[Misc] Max number of threads", 0, &s.max_threads, true, 0, 16), names);
  }
  b.Range(kCalcPsnr, u"[Misc] Calculate PSNR", 0, &s.calculate_psnr, false, 0, 1, kYesNo);
  // Acts as a trigger, not a setting. ApplyParams reads it without storing it, loads the defaults
  // after the loop so that the order of ids does not matter, and returns it to 0 on success.
  b.Switch(kSetDefaults, u"[Misc] Set default values", 0, &p->set_default_values, false);

  // Measurements and the state of the connection.
  b.Switch(kIsRunning, u"[State] Is running", 0, &p->is_running, false, true);
  // OpenEncoder zeroes the statistics, so this reads 0, not 4, from the start of a session until
  // Deliver brings the first figures.
  b.Real(kActualQuant, u"[State] Actual quantizer", 4.0, &stats.qp_average, false, true);
  b.Real(kCurrentBits, u"[State] Current number of bits", 0.0, &stats.kbits_written, false, true);
  // ApplyParams skips this id explicitly, so a pending change never reaches the record.
  b.Int(kOriginalColourSpace, u"[State] Original color space", -1, &p->original_colour_space, false,
        {{-1, u"Info is NA"},
         {0, u"YUV 4:2:0"},
         {1, u"YUV 4:2:2"},
         {2, u"YUV 4:4:4"},
         {3, u"RGB 24 bits"},
         {4, u"RGB 32 bits"}});
  // Also steers coding: with automatic pulldown, value 1 makes PictureStructure return 3 or 4 for
  // a picture with valid times that does not last three fields.
  b.Int(kOriginalFrameType, u"[State] Original frame type", -1, &p->original_frame_type, false,
        {{-1, u"Info is NA"}, {0, u"Frame pictures"}, {1, u"Field pictures"}}, true);
  b.Int(kEncodedFrames, u"[State] Number of encoded frames", 0, &stats.frames_encoded, false, {}, true);
  b.Real(kAverageSpeed, u"[State] Average speed, fps", 0.0, &stats.frames_per_second, false, true);
  b.Real(kOverallPsnr, u"[State] Overall PSNR", 0.0, &stats.psnr_overall[3], false, true);
  b.Real(kRealBitrate, u"[State] Real bitrate", 0.0, &stats.average_kbps, false, true);
  b.Real(kSourceFrameRate, u"[State] Source original frame rate", 0.0, &p->source_frame_rate, false, true);
  // SetDefaults overwrites both sizes with the connected picture's, or with 0 when there is no
  // input.
  b.Int(kHorizontalSize, u"[State] Horizontal size", 320, &p->horizontal_size, false, {}, true);
  b.Int(kVerticalSize, u"[State] Vertical size", 240, &p->vertical_size, false, {}, true);
  // Zero does not survive a commit: ApplySettings puts 1000000 back.
  b.Unsigned(kOutputSampleSize, u"[State] Output sample size", 1000000, &p->output_sample_size, false);

  // Multi-pass through the filter's private side files.
  b.Int(kPassMode, u"[RC] Pass mode", 0, &p->pass_mode, false,
        {{0, u"Single pass"}, {1, u"Multi pass analyse"}, {2, u"Multi pass encode"}});
}

// The table is read-only to callers because Store writes into the record passed to it. Its result
// tells ApplyParams whether the value changed, which decides if a reconnect may be needed.
const encparams::FieldTable& Mp4EncFields() { return g_fields; }
