// Engine configuration text file: tokenizer, key walk and writer.
#include "avc_control/config_file.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One word of the input. line is a line number for files and an argument's 1-based position for
// config_args_parse.
struct token {
  std::string text;
  int line;
};

bool is_comment(char c) { return c == '#' || c == ';' || c == '|' || c == '>'; }
bool is_separator(char c) { return c == ' ' || c == '\t' || c == ','; }

// Splits the text into tokens with their line numbers; false past the token limit (the line of
// the first token too many in *stop_line).
bool tokenize(const std::string& text, std::vector<token>& out, int* stop_line) {
  int line = 1;
  size_t i = 0;
  const size_t n = text.size();
  auto push = [&](std::string t) {
    if (out.size() >= config_max_tokens) {
      *stop_line = line;
      return false;
    }
    out.push_back({std::move(t), line});
    return true;
  };
  while (i < n) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      // A carriage return directly before a line feed is not counted, so the pair is one line end,
      // as is either character alone.
      if (c == '\n' || i + 1 >= n || text[i + 1] != '\n') ++line;
      ++i;
    } else if (is_separator(c)) {
      ++i;
    } else if (is_comment(c)) {
      while (i < n && text[i] != '\n' && text[i] != '\r') ++i;
    } else if (c == '"') {
      // A quoted token ends at the next quote; a comment character or a line end cuts it short.
      std::string t;
      ++i;
      while (i < n && text[i] != '"' && text[i] != '\n' && text[i] != '\r' && !is_comment(text[i]))
        t += text[i++];
      // A quoted text may be empty and is still pushed; this is how an empty value reaches walk.
      if (i < n && text[i] == '"') ++i;
      if (!push(std::move(t))) return false;
    } else {
      // An equals sign does not end a word, so Width=352 arrives as one token and walk explains
      // the missing blanks.
      std::string t;
      while (i < n && !is_separator(text[i]) && !is_comment(text[i]) && text[i] != '\n' && text[i] != '\r' &&
             text[i] != '"')
        t += text[i++];
      if (!push(std::move(t))) return false;
    }
  }
  return true;
}

// Compares without regard to case. tolower is undefined for negative char values, hence the casts.
bool same_key(const char* a, const std::string& b) {
  if (std::strlen(a) != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The table ends at the entry with a null name; of equal names the first wins. Returns null when
// none matches.
const config_key* find_key(const config_key* table, const std::string& name) {
  for (const config_key* k = table; k->name; ++k)
    if (same_key(k->name, name)) return k;
  return nullptr;
}

// A decimal integer with an optional sign, within 32 bits; anything after the digits is a fault.
bool parse_int(const std::string& v, int32_t* out) {
  if (v.empty()) return false;
  // strtoll sets errno on overflow but does not reset it on success, so an old value has to go
  // first.
  errno = 0;
  char* end = nullptr;
  const long long x = std::strtoll(v.c_str(), &end, 10);
  // Refuses text without digits, trailing characters such as the x in 12x, and values beyond 32
  // bits, which long long can still hold for the comparison.
  if (end == v.c_str() || *end != 0 || errno == ERANGE || x < INT32_MIN || x > INT32_MAX) return false;
  // strtoll skips leading blanks, which a quoted value or an argument can contain; the first
  // character must be a digit or a sign.
  if (!std::isdigit(static_cast<unsigned char>(v[0])) && v[0] != '-' && v[0] != '+') return false;
  *out = int32_t(x);
  return true;
}

// Walks key, "=", value triples. `where` names a token's place for the messages.
template <typename Where>
int walk(const std::vector<token>& tokens, const config_key* table, std::string* why, Where where) {
  // Stops at the first fault with -1 and a message. Triples before it are already stored, so after
  // a failure the fields hold a mix of old and new values. A key given twice keeps its last value.
  size_t i = 0;
  while (i < tokens.size()) {
    const std::string& name = tokens[i].text;
    const config_key* key = find_key(table, name);
    if (!key) {
      // A misspelt key would otherwise leave its setting at the default without a word.
      if (name.find('=') != std::string::npos)
        *why = where(i) + ": '" + name + "': a key, '=' and its value must be separated by blanks";
      else
        *why = where(i) + ": unknown key '" + name + "'";
      return -1;
    }
    if (i + 1 >= tokens.size() || tokens[i + 1].text != "=") {
      *why = where(i) + ": '" + std::string(key->name) + "' must be followed by '=' and a value";
      return -1;
    }
    if (i + 2 >= tokens.size()) {
      *why = where(i) + ": '" + std::string(key->name) + "' has no value";
      return -1;
    }
    // The third token is taken as the value whatever it says: Width = Height = 288 fails because
    // Height is not a number.
    const std::string& value = tokens[i + 2].text;
    if (key->type == config_int) {
      int32_t v = 0;
      if (!parse_int(value, &v)) {
        *why = where(i + 2) + ": '" + std::string(key->name) + "' takes a whole number, not '" + value + "'";
        return -1;
      }
      *static_cast<int32_t*>(key->field) = v;
    } else {
      // engine_text_size counts the terminating zero, so the longest text is one shorter, and a
      // text field must have room for engine_text_size bytes.
      if (value.size() >= size_t(engine_text_size)) {
        *why = where(i + 2) + ": the value of '" + std::string(key->name) + "' is longer than " +
               std::to_string(engine_text_size - 1) + " characters";
        return -1;
      }
      std::memcpy(key->field, value.c_str(), value.size() + 1);
    }
    i += 3;
  }
  return 0;
}

}  // namespace

std::vector<config_key> engine_config_keys(avc_engine_settings* s, avc_frame_geometry* g,
                                           avc_input_description* f) {
  // The entries hold pointers into the caller's three records, so the records must outlive the
  // table and stay where they are. The order here is also the order in which config_file_write
  // lists the keys.
  std::vector<config_key> t;
  auto i = [&](const char* name, int32_t* field) { t.push_back({name, field, config_int}); };
  auto x = [&](const char* name, char* field) { t.push_back({name, field, config_text}); };
  x("SourceFileName", f->SourceFileName);
  x("TargetFileName", f->TargetFileName);
  x("ReconstFileName", f->ReconstFileName);
  x("ConfigFileName", f->ConfigFileName);
  x("StatFileName", f->StatFileName);
  i("StartFrame", &f->StartFrame);
  i("FramesCount", &f->FramesCount);
  i("Width", &g->Width);
  i("Height", &g->Height);
  i("ColorSpace", &g->ColorSpace);
// Takes the key from the member's name, so renaming a member changes the file format; keys that
// differ from their member are entered by hand.
#define K(name) i(#name, &s->name)
  K(VideoType), K(Profile), K(Level), K(ChromaFormat), K(EntropyMode), K(TransformType),
      K(LosslessCompression);
  K(BitDepthLuma), K(BitDepthChroma), K(InterlaceMode), K(TopFieldFirst), K(SliceMode), K(SliceArgument);
  K(MaxIntraPeriod), K(MinIntraPeriod), K(BFramesCount), K(BFramesReference), K(PyramidCoding), K(EnableSCD);
  K(AdaptiveB), K(IDRPeriod);
  K(RCMode), K(QuantI), K(QuantP), K(QuantB), K(QuantMin), K(QuantMax), K(CbOffset), K(CrOffset),
      K(AvgBitrate);
  K(UseNalHRD), K(UseVclHRD), K(HssRate), K(CpbSize), K(CpbFullness), K(CpbFullnessTarget),
      K(CpbFullnessUnits);
  K(CpbRemovalDelay);
  i("MaskingStrengthLuma", &s->aq_strength[0]);
  i("MaskingStrengthContr", &s->aq_strength[1]);
  i("MaskingStrengthCplx", &s->aq_strength[2]);
  x("StatFile", s->StatFile);
  K(Pass);
  K(EnableME), K(SubPelMode), K(SubBlockMode), K(WeightedPred), K(WeightedBiPred), K(NumRefFrames);
  K(SearchRange), K(OutOfPicMVs), K(ConstrainedME), K(EnableIntra_16x16), K(EnableIntra_8x8);
  K(EnableIntra_4x4), K(EnableIntra_PCM), K(EnableInter_16x16), K(EnableInter_8x8), K(EnableInter_4x4);
  K(EnableInter_PCM);
  K(DeblockMode), K(AlphaC0Offset), K(BetaOffset), K(AdaptiveStrength), K(UseScalingMatrix);
  x("ScalingMatrixFile", s->ScalingMatrixFile);
  K(UseOffsetsMatrix);
  x("OffsetsMatrixFile", s->OffsetsMatrixFile);
  K(RDOMode), K(HadamardTransform), K(FastIntraDecision), K(FastInterDecision), K(FastMRME), K(FastSBME);
  K(QuantOptimization), K(GrainOptimization), K(FGOStrength), K(Lambda), K(DenoiseStrengthY);
  K(DenoiseStrengthC), K(BlackLevel);
  K(VUIFlags), K(SAR_IDC), K(SAR_Width), K(SAR_Height), K(PAR_Width), K(PAR_Height), K(TimeScale);
  K(NumUnitsInTick), K(AuxFormatIdc), K(BitDepthAux), K(AlphaIncrFlag), K(AlphaOpaqueValue);
  K(AlphaTransparentValue);
  K(StreamType), K(AnnexB), K(WriteAUD), K(WriteEOS), K(WriteTS), K(WriteSingleSEI), K(WriteSPS), K(WritePPS);
  K(Log2MaxPOC), K(Log2MaxFrameNum), K(FrameMBsMode), K(PicNumOffset), K(AIRMode), K(CpuOpt), K(NumThreads);
  K(LiveMode), K(Buffering), K(CalcQuality), K(PrintProgress), K(PreciseTimeMeasurement);
#undef K
  // The null name ends the table for find_key and config_file_write.
  t.push_back({nullptr, nullptr, config_int});
  return t;
}

int config_file_read(const char* path, const config_key* table, std::string* why) {
  std::string dummy;
  // Lets the code below write messages without testing for a caller that passes null.
  if (!why) why = &dummy;
  const std::string name = path ? path : "";
  // An empty or null path is not opened, so errno means nothing then and the message is a fixed
  // one.
  FILE* f = path && *path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    *why = "'" + name + "': " + (path && *path ? std::strerror(errno) : "no file name");
    return -1;
  }
  std::string text;
  char buf[4096];
  size_t n;
  bool too_long = false;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // Tested after each block, so an oversized file costs little more than config_max_bytes of
    // memory.
    if (long(text.size()) > config_max_bytes) {
      too_long = true;
      break;
    }
  }
  // Asked before fclose, after which the stream may not be used; fread returns 0 for an error as
  // well as for the end.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    *why = "'" + name + "': the file cannot be read";
    return -1;
  }
  if (too_long) {
    *why = "'" + name + "': the file is larger than " + std::to_string(config_max_bytes) + " bytes";
    return -1;
  }
  std::vector<token> tokens;
  int stop = 0;
  if (!tokenize(text, tokens, &stop)) {
    *why = "'" + name + "' line " + std::to_string(stop) + ": the file holds more than " +
           std::to_string(config_max_tokens) + " words";
    return -1;
  }
  // Nothing is stored before the whole file has been read and split; from here on walk fills the
  // fields.
  return walk(tokens, table, why,
              [&](size_t i) { return "'" + name + "' line " + std::to_string(tokens[i].line); });
}

int config_args_parse(const char* const* args, const config_key* table, std::string* why) {
  std::string dummy;
  if (!why) why = &dummy;
  std::vector<token> tokens;
  // args ends with a null pointer. An argument is one token as it stands, with no quotes or
  // comments: Width, = and 352 are three arguments.
  for (int i = 0; args && args[i]; ++i) tokens.push_back({args[i], i + 1});
  return walk(tokens, table, why, [&](size_t i) { return "argument " + std::to_string(tokens[i].line); });
}

int config_file_write(const char* path, const config_key* table, std::string* why) {
  std::string dummy;
  if (!why) why = &dummy;
  if (!path || !*path) {
    *why = "no file name";
    return -1;
  }
  std::string out;
  // The heading lines begin with #, so the reader skips them.
  const std::string rule(79, '#');
  out += rule + "\n# Encoder settings and input data\n" + rule + "\n";
  for (const config_key* k = table; k->name; ++k) {
    std::string line = k->name;
    // The padding also supplies the blank that the reader needs before the equals sign.
    if (line.size() < 28) line.append(28 - line.size(), ' ');
    line += "= ";
    if (k->type == config_int) {
      line += std::to_string(*static_cast<const int32_t*>(k->field));
    } else {
      const std::string v = static_cast<const char*>(k->field);
      // Quotes keep an empty text and one with blanks or commas as one value; a text the reader
      // could not give back is refused rather than written wrong.
      for (char c : v)
        if (c == '"' || c == '\n' || c == '\r' || is_comment(c)) {
          *why = "'" + std::string(path) + "': the value of '" + k->name + "' holds '" + std::string(1, c) +
                 "', which the file cannot carry";
          return -1;
        }
      // Unquoted, an empty text would leave no token after the equals sign.
      bool quote = v.empty();
      for (char c : v) quote |= is_separator(c);
      line += quote ? "\"" + v + "\"" : v;
    }
    out += line + "\n";
  }
  // Written aside and renamed when whole: a failed write leaves an earlier file as it was.
  const std::string part = std::string(path) + ".part";
  FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) {
    *why = "'" + std::string(path) + "': " + std::strerror(errno);
    return -1;
  }
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // fclose comes first so that the file is closed in either case and buffered data that cannot be
  // written is noticed; rename runs only when both checks pass.
  if (std::fclose(f) != 0 || !ok || std::rename(part.c_str(), path) != 0) {
    std::remove(part.c_str());
    *why = "'" + std::string(path) + "': the file could not be written";
    return -1;
  }
  return 0;
}
