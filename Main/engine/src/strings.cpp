// The string table of the main program and the formatting of its entries.
#include <sandrel/cstring.h>

#include <win32/strings.h>

#include <cstdio>
#include <map>

namespace sandrel {

namespace {

const std::map<UINT, const char16_t*>& Table() {
  static const std::map<UINT, const char16_t*> table = {
      {100, u"OLE initialization failed.  Make sure that the OLE libraries are the correct version."},
      {103, u"Untitled Volume"},
      {104, u"Windows sockets initialization failed."},
      {197, u"My Computer"},
      {218, u"%d transfer(s) left\n%s"},
      {221, u"%c: (no disc)"},
      {220, u"Sony PSP"},
      {219, u"An error occured during the transfer. The source item was not transferred to the target."},
      {229, u"Audio CD"},
      {245, u"Apple iPod"},
      {246, u"Cell Phone"},
      {261, u"Apple iPhone"},
      {280, u"Unable to send files to %s."},
      {294, u"Transferring %s"},
      {299, u"Track %d\nDuration:\t%.2d:%.2d"},
      {300, u"The format of %s is not supported."},
      {301, u"Audio CD - Track %d"},
      {309, u"Netbook"},
      {404,
       u"\u00A7APPNAME\u00A7 was not able to locate the DivX video encoder. Please download the latest DivX "
       u"codec pack from the DivX web site."},
      // Output formats: encoders and profiles.
      {10000, u"Computer playback (AVC / H.264 encoder)"},
      {10002, u"Sony PSP"},
      {10003, u"Apple iPod"},
      {10004, u"Apple iPhone"},
      {10005, u"Sony Playstation 3"},
      {10006, u"AAC Encoder (Advanced Audio Coding)"},
      {10007, u"AVC Encoder (Advanced Video Coding / H.264)"},
      {10008, u"MPEG-4 Part 2 Encoder"},
      {10009, u"Optimized for Netbooks"},
      {10010, u"Computer playback"},
      {10030, u"Low resolution web content"},
      {10031, u"High resolution web content"},
      {10040, u"Low resolution video (AVC / H.264 encoder - 128 x 96)"},
      {10041, u"Medium resolution  video (AVC / H.264 encoder - 176 x 144)"},
      {10042, u"High resolution AVC / H.264 video (AVC / H.264 encoder - 320 x 240)"},
      {10043, u"Low resolution video (H.263 encoder - 128 x 96)"},
      {10044, u"Medium resolution video (H.263 encoder - 176 x 144)"},
      {10045, u"High resolution video (H.263 encoder - 352 x 288)"},
      {10020, u"DVD for European television systems (PAL)"},
      {10021, u"DVD for American television systems (NTSC)"},
      {10022, u"Blu-Ray for European television systems (PAL)"},
      {10033, u"Blu-Ray for American television systems (NTSC)"},
      {10034, u"MPEG-1 Layer 2 Audio Encoder"},
      {10035, u"MPEG-2 Video Encoder"},
      {10050, u"DivX"},
      {10060, u"Digital Video (DV) for European television systems (PAL)"},
      {10061, u"Digital Video (DV) for American television systems (NTSC)"},
      {10062, u"Audio CD compatible audio"},
      {10064, u"Linear PCM Audio (uncompressed audio)"},
      {10065, u"DivX Encoder"},
      {10066, u"DV Encoder (Digital Video)"},
      {10070, u"Best quality (720 x 576)"},
      {10071, u"High quality (640 x 480)"},
      {10072, u"Fair quality (320 x 240)"},
      {10073, u"Windows Media Audio Encoder (WMA)"},
      {10074, u"Windows Media Video Encoder (WMV)"},
      {57344, u"Sandrel"},
  };
  return table;
}

}  // namespace

CString LoadString(UINT id) {
  auto it = Table().find(id);
  return it == Table().end() ? CString() : CString(it->second);
}

CString ReplaceAppName(const CString& text) {
  const CString marker = u"\u00A7APPNAME\u00A7";
  const CString name = LoadString(IDS_APP_NAME);
  CString out = text;
  for (size_t at = out.find(marker); at != CString::npos; at = out.find(marker, at + name.size()))
    out.replace(at, marker.size(), name);
  return out;
}

CString Format(const CString& format, const std::vector<FormatArg>& args) {
  CString out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char16_t c = format[i];
    if (c != u'%') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    // Flags, width and precision, then the conversion letter.
    size_t j = i + 1;
    std::string conversion = "%";
    while (j < format.size() &&
           (format[j] == u'-' || format[j] == u'+' || format[j] == u' ' || format[j] == u'0' ||
            format[j] == u'.' || (format[j] >= u'1' && format[j] <= u'9'))) {
      conversion += static_cast<char>(format[j]);
      ++j;
    }
    if (j >= format.size()) break;
    const char16_t conv = format[j];
    i = j;
    if (next >= args.size()) continue;
    const FormatArg& arg = args[next++];
    char buf[128];
    if (conv == u's') {
      if (const CString* s = std::get_if<CString>(&arg)) out += *s;
      continue;
    }
    if (conv == u'c') {
      if (const long long* n = std::get_if<long long>(&arg)) out += static_cast<char16_t>(*n);
      continue;
    }
    if (conv == u'd' || conv == u'i' || conv == u'u') {
      long long v = 0;
      if (const long long* n = std::get_if<long long>(&arg)) v = *n;
      if (const double* d = std::get_if<double>(&arg)) v = static_cast<long long>(*d);
      std::snprintf(buf, sizeof buf, (conversion + (conv == u'u' ? "llu" : "lld")).c_str(), v);
      out += win32::utf8_to_utf16(buf);
      continue;
    }
    if (conv == u'f' || conv == u'g' || conv == u'e') {
      double v = 0;
      if (const double* d = std::get_if<double>(&arg)) v = *d;
      if (const long long* n = std::get_if<long long>(&arg)) v = static_cast<double>(*n);
      std::snprintf(buf, sizeof buf, (conversion + static_cast<char>(conv)).c_str(), v);
      out += win32::utf8_to_utf16(buf);
    }
  }
  return out;
}

}  // namespace sandrel
