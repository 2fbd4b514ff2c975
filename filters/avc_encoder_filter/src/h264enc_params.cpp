// The parameter table of the AVC encoder filter: 99 writable parameters and 11 read-only
// "[State]" measurements, each bound to one field of H264EncFilterParams.
#include <ModuleParams.h>

#include <cstddef>

#include <SharedParams.h>

#include "encoder_params.h"
#include "h264enc_filter.h"

using encparams::kYesNo;
using encparams::Named;
using ModuleConfig::CParamStr;

namespace {

// Being constexpr, it lets the ids below be initialised as constants, ahead of any dynamic
// initialiser that might use them.
constexpr GUID G(const char* s) { return encparams::GuidFromText(s); }
// Value list shared by the five speed switches in the [ME] and [RDO] groups. Note that 0 means
// Slow, not off, and that those switches default to 1, Fast.
const Named kFastSlow = {{1, u"Fast"}, {0, u"Slow"}, {2, u"Slow on reference"}};

// One table for the whole program, not one per filter: each InitH264EncParams call hands it to its
// builder. Whatever the builder records is there only after the first such call.
encparams::FieldTable g_fields;

}  // namespace

namespace h264enc {
// Named ids for the parameters that need a name in code; the remaining ones have their GUID
// written inline in InitH264EncParams. The PARAM_ macros are defined in a header, the others are
// spelled out here. A namespace-scope const has internal linkage unless an earlier declaration
// says extern, so an id used from another source file needs such a declaration included above.
const GUID kPreset = PARAM_Preset;
const GUID kProfile = PARAM_Profile;
const GUID kLevel = PARAM_Level;
const GUID kPerformancePreset = G("11093431-74C1-4D37-BEB8-3A4DC9BB0119");
const GUID kCodingMode = G("7CD6EF75-4420-4B77-BC22-4158B3F98956");
const GUID kSliceCount = G("F519F267-3B17-481F-9F35-43CCA48FD098");
const GUID kMaxGop = PARAM_GopLength;
const GUID kMaxBFrames = PARAM_BFrames;
const GUID kIdrFrequency = G("EECB285C-BDE6-4DA5-9A9E-4C366BCACD94");
const GUID kMinIdrInterval = G("9EAFCA29-42F3-4CA5-B40C-6B87B2AD4483");
const GUID kChromaSampling = G("BAD62D94-3737-48E8-85CC-226FBE9BB894");
// The chroma bit depth parameter has the same GUID except for its last digit, 5 instead of 4, so
// take care when copying either.
const GUID kLumaBitDepth = G("87136EBC-2ABA-47F3-B82C-003F0D5ED074");
const GUID kFieldOrder = G("749C8599-F66A-4161-B640-9B8B75D62EBD");
const GUID kPulldownMode = G("6DFB21B7-9F43-4CCB-81BF-5723B10E0533");
const GUID kFixedInputRate = G("ACAC1419-D3D0-47FF-AC9F-889B1D143981");
const GUID kInputRate = G("3F3F4E8F-07BA-4A0D-86B7-FA79907B373E");
const GUID kFixedOutputRate = G("0CD0C8F4-2AE6-4C2C-A8A7-99967F2E12F2");
const GUID kOutputRate = G("8F8A8859-A4C2-46C5-8043-18DA54F7034E");
// Resembles kOutputRate in its middle groups but is a separate id; compare whole GUIDs, not
// fragments.
const GUID kRateConversionType = G("838A8859-A4C2-46C5-8043-38DA54F00355");
const GUID kBitRateMode = PARAM_RateControlMode;
const GUID kQuantI = G("F630A138-8661-4E3A-BF03-955F973AB110");
const GUID kAverageBitRate = PARAM_BitRate;
const GUID kMaxBitRate = PARAM_MaxBitRate;
const GUID kPassMode = PARAM_PassMode;
const GUID kStatistics = G("05E339D3-C15D-4928-A5B7-E5D165ACD7F1");
const GUID kMaintainHrd = G("1C39C6CB-6FEC-48FB-AFF6-F8439CE6E60B");
const GUID kEntropyCoding = G("39178668-4FF1-4991-A76B-1B6D54F709B2");
const GUID kUseSar = G("E3ABEECF-D068-41BC-8FC2-A99A5EAA08C1");
const GUID kParAuto = G("B80A21B6-5DE1-4676-9D3C-2F9B5D074444");
const GUID kParX = G("93055399-DC58-4917-B206-88976B7BADEA");
const GUID kParY = G("4B844BD8-5B63-44DF-9FF7-EE544AC19D85");
const GUID kSarAuto = G("598C7279-6AE2-4B3E-947C-6DA0C69F3A01");
const GUID kSarX = G("80B714D9-EDCD-4CD5-AED7-20FC376B1DA5");
const GUID kSarY = G("603B2F96-C82F-4610-ADE3-4F2BA9C7BD33");
const GUID kTimestampMode = G("0670ACD2-5113-0002-9FF7-EE544AC19D85");
const GUID kOutputMediatype = G("28C447DD-6581-4324-8A95-A62DF867379D");
const GUID kStreamType = G("A541970F-4E41-4C81-9CC7-0B2BE385691C");
const GUID kVideoFormat = G("F8A1E96D-A489-4EC1-9418-8B7D048364EF");
const GUID kWriteHrd = G("DDE74F7E-4260-47E1-B83C-BC9A52EB4E9D");
const GUID kWritePicStruct = G("2ED5EEA4-8E70-449C-9407-F1D232D32320");
const GUID kCalcPsnr = PARAM_CalcPsnr;
const GUID kSetDefaults = PARAM_AvcSetDefaults;
const GUID kIsRunning = G("D0D2A38C-8DF6-47B5-A662-47E6D39BCFA7");
const GUID kOriginalFrameRate = G("D02685C0-0946-4740-A6E7-504D750FE4F1");
const GUID kOriginalFrameType = G("654207C6-ECAD-4E8F-86F1-7819148D518A");
const GUID kOriginalColourSpace = G("413AA8BB-F85C-4768-B8F6-91AA7BCE3DE6");
// Differs from kOriginalColourSpace in the last digit only.
const GUID kBitsPerSample = G("413AA8BB-F85C-4768-B8F6-91AA7BCE3DE7");
const GUID kEncodedFrames = PARAM_EncodedFrames;
const GUID kAverageFps = PARAM_AverageFps;
const GUID kOverallPsnr = PARAM_OverallPsnr;
const GUID kRealBitRate = PARAM_RealBitRate;
const GUID kHorizontalSize = G("DE6D6008-1A49-428A-B2ED-E760FF32909E");
const GUID kVerticalSize = G("D44C9617-C618-4D57-A992-DB8101911B4A");
}  // namespace h264enc

// Creates the parameters on owner and binds each to a field of p by address. The structure
// therefore has to stay at the same place for as long as those parameters are used. A default
// given here is the parameter's starting value, and the limits of each entry are independent:
// nothing in this table compares a minimum with its maximum or an average with its peak.
void InitH264EncParams(ModuleConfig::CModuleConfig* owner, H264EncFilterParams* p) {
  using namespace h264enc;
  encparams::Builder b(owner, p, &g_fields);
  // Encoder settings are bound through s and the filter's own settings through p, so the prefix
  // shows which structure a parameter changes.
  h264_settings& s = p->h264;
  // The numbers are codes, not list positions: 1, 7 and 13 are absent, and 15 is listed before 14.
  // Code that fills a selection box must carry the value along with the text.
  b.Int(kPreset, u"Preset", 0, &s.video_type, false,
        {{0, u"Baseline"},
         {2, u"Main"},
         {3, u"SVCD"},
         {4, u"D1"},
         {5, u"High"},
         {6, u"DVD"},
         {8, u"Blu-ray SD"},
         {9, u"Blu-ray HD"},
         {10, u"Sony PSP"},
         {11, u"HD 1280x720p"},
         {12, u"HD 1440x1080i"},
         {15, u"Apple iPod"},
         {14, u"AVCHD"},
         {16, u"1seg"}});
  // These codes are not the profile_idc of the H.264 standard, which uses 66, 77 and 100 for
  // Baseline, Main and High.
  b.Int(kProfile, u"Profile", 0, &s.profile_id, false, {{0, u"Baseline"}, {1, u"Main"}, {3, u"High"}});
  // The value is ten times the level number, so 31 is level 3.1 and 40 is level 4. Two entries
  // break the pattern: 16 stands for 1b and 100 for Auto, so a numeric comparison of levels must
  // treat both separately.
  b.Int(kLevel, u"Level", 31, &s.level_id, false,
        {{10, u"1"},
         {16, u"1b"},
         {11, u"1.1"},
         {12, u"1.2"},
         {13, u"1.3"},
         {20, u"2"},
         {21, u"2.1"},
         {22, u"2.2"},
         {30, u"3"},
         {31, u"3.1"},
         {32, u"3.2"},
         {40, u"4"},
         {41, u"4.1"},
         {42, u"4.2"},
         {50, u"5"},
         {51, u"5.1"},
         {100, u"Auto"}});
  b.Int(kPerformancePreset, u"Performance preset", 9, &p->performance_preset, false,
        {{0, u"0 (fastest)"},
         {1, u"1"},
         {2, u"2"},
         {3, u"3"},
         {4, u"4"},
         {5, u"5"},
         {6, u"6"},
         {7, u"7"},
         {8, u"8"},
         {9, u"9 (balanced)"},
         {10, u"10"},
         {11, u"11"},
         {12, u"12"},
         {13, u"13"},
         {14, u"14"},
         {15, u"15 (best quality)"}});
  // The default suits the default profile, since H.264 Baseline has no interlaced coding tools.
  b.Int(kCodingMode, u"[Picture] Coding mode", 0, &s.interlace_mode, false,
        {{0, u"Progressive frame"}, {1, u"Interlaced fields"}, {2, u"Interlaced frame"}});
  b.Range(kSliceCount, u"[Picture] Slice count", 1, &s.slice_arg, false, 0, 1024);
  // The upper limit matches that of the minimum length below, but here 0 is accepted as well.
  b.Range(kMaxGop, u"[GOP] Max length", 33, &s.idr_interval, false, 0, 300);
  // Default 0 agrees with Baseline, which does not allow B slices. The value is kept in the
  // filter's own structure, not in h264_settings like its neighbours.
  b.Range(kMaxBFrames, u"[GOP] Max B frames", 0, &p->max_b_frames, false, 0, 3);
  b.Range(kIdrFrequency, u"[GOP] IDR frequency", 1, &s.idr_frequency, true, 0, 30);
  b.Range(kMinIdrInterval, u"[GOP] Minimum length", 1, &s.min_idr_interval, true, 1, 300);
  // This option, pyramid coding and adaptive B frames have something to act on only when Max B
  // frames is above 0.
  b.Int(G("90E40368-D85C-4139-8540-82A58C12B4C8"), u"[GOP] Use B frames as reference", 0,
        &s.b_slice_reference, true, kYesNo);
  b.Int(G("A3A30C66-9B00-44B0-827E-ABBC3BB0E4F4"), u"[GOP] Enable pyramid coding", 0, &s.b_slice_pyramid,
        true, kYesNo);
  b.Int(G("956A704B-00FC-436C-921E-BC6158955A82"), u"[GOP] Enable adaptive B frames", 1, &s.adaptive_b_frames,
        false, kYesNo);
  b.Int(G("CBFC3E4B-4E06-4CE1-9088-866CC96433FE"), u"[GOP] Scene change detector", 1, &s.vcsd_mode, false,
        {{0, u"Off"}, {1, u"On"}});
  // Not the standard's chroma_format_idc: there 0 is 4:0:0 and 1 is 4:2:0, while here they are 1
  // and 2. A value copied straight across would select the wrong format.
  b.Int(kChromaSampling, u"[Picture] Chroma sampling", 2, &s.chroma_format, true,
        {{1, u"4:0:0"}, {2, u"4:2:0"}});
  // A single choice, so the parameter documents the depth more than it selects it; chroma is
  // limited to 8 bit in the same way.
  b.Int(kLumaBitDepth, u"[Picture] Luma bit depth", 8, &s.bit_depth_luma, true, {{8, u"8 bit"}});
  b.Int(G("87136EBC-2ABA-47F3-B82C-003F0D5ED075"), u"[Picture] Chroma bit depth", 8, &s.bit_depth_chroma,
        true, {{8, u"8 bit"}});
  b.Int(kFieldOrder, u"[Picture] Field order", 1, &s.field_order, true,
        {{0, u"Top field first"}, {1, u"Bottom field first"}});
  // The codes skip 3, and the default 6 is Auto.
  b.Int(kPulldownMode, u"[Picture] Pulldown mode", 6, &s.video_pulldown_flag, true,
        {{0, u"No pulldown"},
         {1, u"2:3i"},
         {2, u"3:2i"},
         {4, u"2:3p"},
         {5, u"3:2p"},
         {6, u"Auto"},
         {7, u"2:2p"},
         {8, u"3:3p"}});
  b.Int(G("A27F3C3A-853E-4C03-A9A3-A55F47E82956"), u"[Resilience] Intra refresh mode", 0, &s.air_mode, true,
        {{0, u"Off"}, {1, u"Slow"}, {2, u"Medium"}, {3, u"Fast"}});
  b.Int(G("40513CF3-853E-4C03-A9A3-A55F47E82956"), u"[Resilience] Constrained intra prediction", 0,
        &s.constrained_intra, true, kYesNo);
  b.Int(kFixedInputRate, u"[Rate] Fixed input frame rate", 0, &p->fixed_input_frame_rate, true, kYesNo);
  // The first flag after the field has the same position as in Int; the second marks a read-only
  // parameter, as the [State] entries show. The lower limit of 0.01 keeps the rate above zero, so
  // a frame duration can be computed from it.
  b.Real(kInputRate, u"[Rate] Input frame rate", 25.0, &p->input_frame_rate, true, false, 0.01, 172.0);
  b.Int(kFixedOutputRate, u"[Rate] Fixed output frame rate", 0, &p->fixed_output_frame_rate, true, kYesNo);
  b.Real(kOutputRate, u"[Rate] Output frame rate", 25.0, &p->output_frame_rate, true, false, 0.01, 172.0);
  b.Int(kRateConversionType, u"[Misc] Frame rate conversion type", 0, &p->frame_rate_conversion_type, false,
        {{0, u"Based on frame rate information from connection media type"},
         {1, u"Based on sample time stamps"}});
  b.Int(kBitRateMode, u"[RC] Bit rate mode", 2, &s.bit_rate_mode, false,
        {{0, u"Constant bit rate"},
         {1, u"Constant quantizer"},
         {2, u"Variable bit rate"},
         {3, u"Target quality mode"}});
  b.Range(kQuantI, u"[RC] Quantizer for I slices", 23, &s.quant_pI, false, 0, 51);
  b.Range(G("10E2FDCC-1FB5-4CBC-BB5E-75567AB39F69"), u"[RC] Quantizer for P slices", 25, &s.quant_pP, false,
          0, 51);
  b.Range(G("901DA7FD-F639-493F-8AD0-9492AEA72E1F"), u"[RC] Quantizer for B slices", 28, &s.quant_pB, false,
          0, 51);
  // The default limits 0 and 51 cover the whole scale and so restrict nothing until one of them is
  // changed.
  b.Range(G("522E3FE7-BED0-4BFA-B085-5ECE0B692CD0"), u"[RC] Minimum quantizer", 0, &s.min_quant, true, 0, 51);
  b.Range(G("8D9B7175-1EB3-4F8D-A290-9415AC5BCBED"), u"[RC] Maximum quantizer", 51, &s.max_quant, true, 0,
          51);
  b.Range(kAverageBitRate, u"[RC] Average bit rate", 600000, &s.bit_rate, false, 1024, 288000000);
  // The default is twice the average rate, leaving variable bit rate coding room for peaks.
  b.Range(kMaxBitRate, u"[RC] Maximum bit rate", 1200000, &s.max_bit_rate, false, 1024, 288000000);
  // Counted in bytes, while the rates above are in bits. The default 300000 bytes is 2400000 bits,
  // or two seconds at the default maximum of 1200000 bits per second. Likewise the limit of
  // 36000000 bytes is 288000000 bits, one second at the highest rate allowed.
  b.Range(G("76B17FDA-A1DA-45A3-B50E-4A2A2B35D108"), u"[RC] CPB size (bytes)", 300000,
          &s.bit_rate_buffer_size, false, 1024, 36000000);
  // A percentage of the CPB size: with the defaults, 10 percent of 300000 bytes is 30000 bytes.
  b.Range(G("770776A5-76AF-4AA7-A7DA-CCB700945ABE"), u"[RC] Initial HRD buffer fullness (percent)", 10,
          &s.vbv_buffer_fullness, true, 0, 99);
  b.Range(G("B419761A-839F-4DF7-85F8-E0FB2CC5D81F"), u"[RC] Target HRD buffer fullness (percent)", 100,
          &s.vbv_buffer_fullness_trg, true, 0, 100);
  b.Int(kPassMode, u"[RC] Pass mode", 0, &p->pass_mode, false,
        {{0, u"Single pass"}, {1, u"Multi pass analyse"}, {2, u"Multi pass encode"}});
  // The string parameter receives the address of this pointer, so it must hold a defined value
  // before the constructor runs.
  p->statistics_file = nullptr;
  // Added to the owner directly instead of through the builder, so this call puts nothing in
  // g_fields.
  owner->AddParam(
      new CParamStr(owner, &kStatistics, false, &p->statistics_file, u"", u"[RC] Statistics", FALSE));
  b.Int(kMaintainHrd, u"[RC] Maintain HRD conformance", 0, &s.hrd_maintain, false, kYesNo);
  // The three strengths share one array, and the last digit of each GUID equals its index: 0
  // luminance, 1 contrast, 2 complexity. Negative values are accepted, and 0 is the default.
  b.Range(G("D92A3497-97A0-41AC-9F3C-42D5B238D500"), u"[RC] Luminance-based adaptive quantization strength",
          0, &s.adaptive_quant_strength[0], true, -100, 100);
  b.Range(G("D92A3497-97A0-41AC-9F3C-42D5B238D501"), u"[RC] Contrast-based adaptive quantization strength", 0,
          &s.adaptive_quant_strength[1], true, -100, 100);
  b.Range(G("D92A3497-97A0-41AC-9F3C-42D5B238D502"), u"[RC] Complexity-based adaptive quantization strength",
          0, &s.adaptive_quant_strength[2], true, -100, 100);
  b.Range(G("24A9A884-C4A0-4B5C-ACB3-212B3DBD7E04"), u"[ME] Search range", 64, &s.search_range, true, 0, 511);
  b.Int(G("3FCFB0A8-92B0-4273-AB86-55F8918AA64B"), u"[ME] Allow out of picture MVs", 1,
        &s.allow_out_of_pic_mvs, true, kYesNo);
  // H.264 allows at most 16 reference frames, and the level and picture size can lower that limit
  // further.
  b.Range(G("79686095-968E-4CE8-9247-6633F6F8DA3C"), u"[ME] Number of reference frames", 4,
          &s.num_reference_frames, true, 0, 16);
  b.Int(G("8BC69F4F-6BE5-4FD7-90AE-D58DB21851A3"), u"[ME] Use subblock search", 1, &s.inter_search_shape,
        true, kYesNo);
  // Quarter pixel, the default, is the finest luma motion vector precision H.264 has.
  b.Int(G("8A5932D3-8860-454A-8A5B-4AE914AFE6E5"), u"[ME] Subpixel search depth", 2, &s.me_subpel_mode, true,
        {{0, u"Full pixel"}, {1, u"Half pixel"}, {2, u"Quarter pixel"}});
  // H.264 Baseline has no weighted prediction, so the option has meaning only with Main or High.
  b.Int(G("FED84B7F-2006-4C6D-A49B-F1C0FE6A4F6F"), u"[ME] Enable weighted prediction", 1,
        &s.me_weighted_p_mode, true, kYesNo);
  b.Int(G("62AEEF4F-C52A-47C2-8F73-1CE7AF1B84E0"), u"[ME] Sub-block ME", 1, &s.fast_sub_block_me, true,
        kFastSlow);
  b.Int(G("52FD80EF-B814-4696-AB6A-F0BF188EAC1E"), u"[ME] Multi-reference ME", 1, &s.fast_multi_ref_me, true,
        kFastSlow);
  // CAVLC is the default because it is valid in each listed profile; Baseline does not allow
  // CABAC.
  b.Int(kEntropyCoding, u"[RDO] Entropy coding mode", 0, &s.entropy_coding_mode, true,
        {{0, u"CAVLC"}, {1, u"CABAC"}});
  b.Int(G("9E63E1BB-08E3-42BE-87CE-05D2F770361E"), u"[RDO] Enable RD optimization", 1, &s.rd_optimization,
        false, kYesNo);
  // The order and codes follow the pattern of kFastSlow, with 2 again limiting the work to
  // reference pictures, but the default here is 0.
  b.Int(G("29D87C71-49A4-4F67-B90D-BA821B58FE22"), u"[RDO] Hadamard SATD", 0, &s.use_hadamard_transform, true,
        {{1, u"Enable"}, {0, u"Disable"}, {2, u"Enable on reference"}});
  b.Int(G("48698A0E-D675-46B6-86EF-3D4E2C3ECAC3"), u"[RDO] RD optimization mode", 1, &s.fast_rd_optimization,
        true, kFastSlow);
  b.Int(G("2FE6D1AB-E54C-4AFE-9566-44EEFBDFE321"), u"[RDO] Inter decisions", 1,
        &s.enable_fast_inter_decisions, true, kFastSlow);
  b.Int(G("51BB55A6-D4AA-4D3A-AED4-D3DC2C61851C"), u"[RDO] Intra decisions", 1,
        &s.enable_fast_intra_decisions, true, kFastSlow);
  b.Int(G("BBE49AA7-8ABA-4FD6-804D-00D129DCC458"), u"[RDO] Quantization mode", 2, &s.quant_mode, true,
        {{0, u"Off (ref quant)"}, {1, u"Mode1"}, {2, u"Mode2"}});
  b.Int(G("5FB3CC3C-67D6-42F6-AA9C-6AC05093661E"), u"[LF] Use deblocking filter", 1, &s.use_deblocking_filter,
        true, kYesNo);
  // The range -6 to 6 is that of slice_alpha_c0_offset_div2 in the H.264 slice header, which holds
  // half of the offset the filter applies. The beta offset below has the same limits.
  b.Range(G("37882133-CAF5-4373-8F52-BA30068A704A"), u"[LF] Deblocking alpha c0 offset", 0,
          &s.deblocking_alphaC0_offset, true, -6, 6);
  b.Range(G("F3049DC2-D2AD-484A-B2B9-4208051AFCB2"), u"[LF] Deblocking beta offset", 0,
          &s.deblocking_beta_offset, true, -6, 6);
  b.Int(G("DE932BFB-3D4B-4B27-B81C-371560C23541"), u"[IP] Enable I_16x16 mode in intra slices", 1,
        &s.enable_intra_big, true, kYesNo);
  // Intra 8x8 prediction depends on the 8x8 transform of the High profile; the 16x16, 4x4 and PCM
  // modes exist in Baseline and Main too. The same holds for the four inter slice switches below.
  b.Int(G("446D663D-161F-4C3A-8A0B-72BA3096FB2A"), u"[IP] Enable I_8x8 mode in intra slices", 1,
        &s.enable_intra_8x8, true, kYesNo);
  b.Int(G("0A4AAC0E-F7E0-4060-8C57-C290E7383E5E"), u"[IP] Enable I_4x4 mode in intra slices", 1,
        &s.enable_intra_4x4, true, kYesNo);
  b.Int(G("055AF531-B06A-4927-B029-1472067DDDFF"), u"[IP] Enable I_PCM mode in intra slices", 1,
        &s.enable_intra_pcm, true, kYesNo);
  b.Int(G("FDCF749C-64F8-4E43-9299-6A3ED103F9FF"), u"[IP] Enable I_16x16 mode in inter slices", 1,
        &s.enable_inter_big, true, kYesNo);
  b.Int(G("412E3E96-0C95-4EC4-83A8-1FA4D82CE155"), u"[IP] Enable I_8x8 mode in inter slices", 1,
        &s.enable_inter_8x8, true, kYesNo);
  b.Int(G("28F1BC58-A32E-4BFD-855E-CA460634E44E"), u"[IP] Enable I_4x4 mode in inter slices", 1,
        &s.enable_inter_4x4, true, kYesNo);
  b.Int(G("AED18519-8B8B-4676-88C3-1E6A136F767D"), u"[IP] Enable I_PCM mode in inter slices", 1,
        &s.enable_inter_pcm, true, kYesNo);
  b.Int(kUseSar, u"[AR] Use SAR", 0, &p->use_sar, false, kYesNo);
  b.Int(kParAuto, u"[AR] PAR Auto Mode", 1, &p->par_auto_mode, false, kYesNo);
  // The lower limit of 1 on both halves of each ratio keeps a zero numerator or denominator out of
  // aspect ratio arithmetic.
  b.Range(kParX, u"[AR] PAR X", 4, &p->par_x, false, 1, 1048576);
  b.Range(kParY, u"[AR] PAR Y", 3, &p->par_y, false, 1, 1048576);
  b.Int(kSarAuto, u"[AR] SAR Auto Mode", 1, &p->sar_auto_mode, false, kYesNo);
  b.Range(kSarX, u"[AR] SAR X", 1, &p->sar_x, false, 1, 1048576);
  b.Range(kSarY, u"[AR] SAR Y", 1, &p->sar_y, false, 1, 1048576);
  b.Int(kTimestampMode, u"[Misc] Timestamp pass through mode", 0, &p->timestamp_passthrough_mode, true,
        {{0, u"Keep input"}, {1, u"AVI compatible"}});
  b.Int(kOutputMediatype, u"[Misc] Output mediatype", 0, &p->output_mediatype, true,
        {{0, u"Original"}, {1, u"VSS"}});
  b.Int(kStreamType, u"[Misc] Output stream type", 2, &s.stream_type, true,
        {{0, u"Type I"}, {1, u"Type I + SEI"}, {2, u"Type II"}, {3, u"Type II without SEI"}});
  b.Int(G("4E9B99A5-A388-452A-9B2D-C26B1230B210"), u"[Misc] Full range colours", 0, &s.video_full_range, true,
        kYesNo);
  // H.264 in an MPEG-2 transport stream must have access unit delimiters, so switching this off
  // narrows where the output can be used.
  b.Int(G("4586F612-A991-4010-8414-14763B3527F4"), u"[Misc] Write access unit delimiters", 1,
        &s.write_au_delimiters, true, kYesNo);
  b.Int(G("10AD7FE6-D3ED-4238-803B-630DBF7E8B0A"), u"[Misc] Write end of sequence code", 1,
        &s.write_seq_end_code, true, kYesNo);
  b.Int(G("C8CA406B-8220-4070-B5BE-1E27E4079147"), u"[Misc] Write frame timecode", 1, &s.write_timestamps,
        true, kYesNo);
  // Each setting above 0 is a ceiling on the instruction sets used, not a demand for that one.
  b.Int(G("5E431140-B9E4-424F-A90F-F067EBFEC28F"), u"[Misc] CPU optimization", 0, &s.cpu_opt, true,
        {{0, u"Auto"},
         {1, u"Plain C"},
         {2, u"Upto MMX"},
         {3, u"Upto MMX+"},
         {4, u"Upto SSE"},
         {5, u"Upto SSE2"},
         {6, u"Upto SSE3"}});
  b.Int(G("39108716-B2F5-491C-9E9B-C2ABF38475B4"), u"[Misc] Max number of threads", 0, &s.num_threads, true,
        {{0, u"Auto"},
         {1, u"1"},
         {2, u"2"},
         {3, u"3"},
         {4, u"4"},
         {5, u"5"},
         {6, u"6"},
         {7, u"7"},
         {8, u"8"},
         {9, u"9"},
         {10, u"10"},
         {11, u"11"},
         {12, u"12"},
         {13, u"13"},
         {14, u"14"},
         {15, u"15"},
         {16, u"16"}});
  b.Range(G("11716019-B4C8-4947-A1CF-49D373CDBEAE"), u"[Misc] Film grain optimization strength", 0,
          &s.grain_opt_strength, true, 0, 100);
  // The range is that of chroma_qp_index_offset in the standard. Cb and Cr have equal defaults,
  // which matters because a separate Cr offset can be written only in the High profile's extended
  // picture parameter set.
  b.Range(G("7EAD13ED-47B2-4030-8C14-1BAB66A02BA3"), u"[Misc] Cb QP offset", 1, &s.cb_offset, true, -12, 12);
  b.Range(G("B4B009D0-E793-43E9-95A5-6D5D5C86E093"), u"[Misc] Cr QP offset", 1, &s.cr_offset, true, -12, 12);
  // Values 1 to 5 equal the standard's video_format codes, but 0, which means component video
  // there, is Auto here. It must be resolved before it is written to a stream.
  b.Int(kVideoFormat, u"[Misc] Video format", 0, &p->video_format_mode, true,
        {{0, u"Auto"}, {1, u"PAL"}, {2, u"NTSC"}, {3, u"SECAM"}, {4, u"MAC"}, {5, u"Unspecified"}});
  // The limits fit log2_max_frame_num itself: the standard codes 0 to 12 for the minus4 form, and
  // adding 4 gives 4 to 16. Read that way, the default 8 makes frame_num wrap at 256.
  b.Range(G("00078EA9-167B-46E6-8DCC-6ED492B9271D"), u"[Misc] log2_max_frame_num_minus4 in SPS", 8,
          &s.log2_max_frame_num, true, 4, 16);
  // Type 2 makes output order equal to decoding order, so it cannot be combined with B frames that
  // need reordering.
  b.Range(G("00178EA9-167B-46E6-8DCC-6ED492B9271D"), u"[Misc] pic_order_cnt_type in SPS", 0,
          &s.pic_order_cnt_type, true, 0, 2);
  b.Int(G("35BEBA77-A591-43C4-A1AA-A7B63041157A"), u"[Misc] fixed_frame_rate_flag in SPS", 1,
        &s.fixed_frame_rate, true, kYesNo);
  b.Int(G("3BDEAC38-3761-4A0A-92BD-F65828139E2E"), u"[Misc] pic_order_present_flag in PPS", 0,
        &s.pic_order_present_flag, true, kYesNo);
  b.Int(G("22A03E42-6DCC-4597-B788-E059B4D79338"), u"[Misc] Frame rate based num_units_in_tick / time_scale",
        0, &s.frame_based_timing, true, kYesNo);
  // The codes work as two bits, 1 for NAL and 2 for VCL, so 3 is both.
  b.Int(kWriteHrd, u"[Misc] Write HRD parameters", 1, &p->write_hrd_parameters, true,
        {{0, u"None"}, {1, u"NAL"}, {2, u"VCL"}, {3, u"both NAL and VCL"}});
  b.Int(kWritePicStruct, u"[Misc] Write picture structure info", 1, &p->write_pic_struct_info, true, kYesNo);
  b.Int(G("79078EA9-167B-46E6-8DCC-6ED492B9271D"), u"[Misc] Write picture timing SEI messages", 1,
        &p->write_pic_timing_sei, false, kYesNo);
  b.Int(kCalcPsnr, u"[Misc] Calculate PSNR", 0, &s.calc_quality, false, kYesNo);
  b.Int(kSetDefaults, u"[Misc] Set default values", 0, &p->set_default_values, false, kYesNo);

  // Read-only measurements.
  b.Int(kIsRunning, u"[State] Is running", 0, &p->is_running, false, kYesNo, true);
  b.Real(kOriginalFrameRate, u"[State] Original frame rate", 0.0, &p->original_frame_rate, false, true);
  // The start value -1 lies outside the real codes, so a type not yet known cannot be taken for 0,
  // Progressive frame. The colour space below uses -1 in the same way.
  b.Int(kOriginalFrameType, u"[State] Original frame type", -1, &p->original_frame_type, false,
        {{-1, u""}, {0, u"Progressive frame"}, {1, u"Interlaced frame"}}, true);
  b.Int(kOriginalColourSpace, u"[State] Original colour space", -1, &p->original_colour_space, false,
        {{-1, u""},
         {0, u"YUV 4:2:0"},
         {1, u"YUV 4:2:2"},
         {2, u"YUV 4:4:4"},
         {3, u"RGB 24 bits"},
         {4, u"RGB 32 bits"}},
        true);
  // The empty list stands in for named values, so that the read-only flag after it can be given.
  b.Range(kBitsPerSample, u"[State] Bits per sample", 8, &p->bits_per_sample, false, 0, 16, {}, true);
  b.Plain(kEncodedFrames, u"[State] Encoded frames", 0, &p->picture_stats.frames_encoded);
  b.Real(kAverageFps, u"[State] Average FPS", 0.0, &p->picture_stats.frames_per_second, false, true);
  b.Real(kOverallPsnr, u"[State] Overall PSNR", 0.0, &p->picture_stats.psnr_overall[3], false, true);
  // Comes from a field counted in kbit/s, whereas the configured rates are in bits, so scale one
  // of them by 1000 before comparing.
  b.Real(kRealBitRate, u"[State] Real bit rate", 0.0, &p->picture_stats.average_kbps, false, true);
  // The picture size is bound to the encoder settings, not to the statistics, and starts at 320 by
  // 240.
  b.Plain(kHorizontalSize, u"[State] Horizontal size", 320, &s.def_horizontal_size);
  b.Plain(kVerticalSize, u"[State] Vertical size", 240, &s.def_vertical_size);
}

// The reference stays valid for the life of the program, but call InitH264EncParams first, since
// that is what passes the table to a builder.
const encparams::FieldTable& H264EncFields() { return g_fields; }
