// The string table of the main program and the formatting of its entries.
#include <sandrel/cstring.h>

#include <win32/strings.h>

#include <cstdio>
#include <map>

namespace sandrel {

namespace {

// The map is built on the first call, so a static object elsewhere can look up a string during
// start-up without depending on initialization order. Entries are found by id and need not be
// sorted here. The conversions in a text fix the number, order and kind of arguments its callers
// pass to Format: entry 239 takes three numbers and then two texts. A changed or translated text
// must keep that order, since there are no numbered arguments.
const std::map<UINT, const char16_t*>& Table() {
  static const std::map<UINT, const char16_t*> table = {
      {100, u"OLE initialization failed.  Make sure that the OLE libraries are the correct version."},
      {103, u"Untitled Volume"},
      {104, u"Windows sockets initialization failed."},
      {197, u"My Computer"},
      {198, u"Video DVD"},
      {218, u"%d transfer(s) left\n%s"},
      {220, u"Sony PSP"},
      {219, u"An error occured during the transfer. The source item was not transferred to the target."},
      {221, u"%c: (no disc)"},
      {229, u"Audio CD"},
      {245, u"Apple iPod"},
      {246, u"Cell Phone"},
      {253, u"Blu-Ray Video"},
      {261, u"Apple iPhone"},
      {233, u"Unknown audio format"},
      {234, u"5.1 Surround"},
      {235, u"%d channels"},
      {236, u"Stereo"},
      {237, u"No audio"},
      {238, u"Stop"},
      {239, u"Title %d\nDuration:\t%d:%.2d\nAudio:\t%s\nSubtitles:\t%s"},
      {240, u"No subtitles"},
      {241, u"Play"},
      {242, u"%s - Title %d"},
      {243, u"YouTube"},
      {289, u"Slide Show"},
      {280, u"Unable to send files to %s."},
      {293,
       u"None of the source videos are marked for transfer. Do you wish to tranfer the selected videos?"},
      {283, u"ISO Image Files (*.iso)|*.iso||"},
      {285, u"Abort"},
      {286, u"Please insert a blank disc in the target drive and click OK."},
      {302, u"An error occured while reading the data from the disc."},
      {305, u"The source disc is not a valid video DVD."},
      {294, u"Transferring %s"},
      {295,
       u"There is not enough free space on the target medium. Do you want to reduce the video bit rate?"},
      {296, u"There is not enough free space on the target medium."},
      {297, u"The ISO image was successfully burned to the disc."},
      {308, u"The inserted disc is not empty. Do you want to erase the contenct of the disc?"},
      {299, u"Track %d\nDuration:\t%.2d:%.2d"},
      {300, u"The format of %s is not supported."},
      {301, u"Audio CD - Track %d"},
      {309, u"Netbook"},
      {196, u"More"},
      {254,
       u"All supported files (*.bmp;*.jpg;*.png)|*.bmp;*.jpg;*.png|Bitmap files (*.bmp)|*.bmp|JPEG files "
       u"(*.jpg)|*.jpg|PNG files (*.png)|*.png|All files (*.*)|*.*||"},
      {255, u"Blue Spark"},
      {256, u"Violet Spark"},
      {257, u"Orange Spark"},
      {258, u"Blue Waves"},
      {259, u"Green Spark"},
      {260, u"Red Waves"},
      {262, u"A factory preset with the same name already exists. Please choose another name."},
      {263, u"A menu design template with the same name already exists. Do you want to overwrite it?"},
      {264, u"The selected menu template is a factory preset that cannot be deleted."},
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
      {10023, u"AVCHD for European television systems (PAL)"},
      {10024, u"AVCHD for American television systems (NTSC)"},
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
      // Language names of the DVD reader, in the order of its code table.
      {2000, u"Afar"},
      {2001, u"Abkhazian"},
      {2002, u"Afrikaans"},
      {2003, u"Amharic"},
      {2004, u"Arabic"},
      {2005, u"Assamese"},
      {2006, u"Aymara"},
      {2007, u"Azerbaijani"},
      {2008, u"Bashkir"},
      {2009, u"Byelorussian"},
      {2010, u"Bulgarian"},
      {2011, u"Bihari"},
      {2012, u"Bislama"},
      {2013, u"Bengali; Bangla"},
      {2014, u"Tibetan"},
      {2015, u"Breton"},
      {2016, u"Catal\u00E0"},
      {2017, u"Corsican"},
      {2018, u"Czech(Ceske)"},
      {2019, u"Welsh"},
      {2020, u"Dansk"},
      {2021, u"Deutsch"},
      {2022, u"Bhutani"},
      {2023, u"Greek"},
      {2024, u"English"},
      {2025, u"Esperanto"},
      {2026, u"Espa\u00F1ol"},
      {2027, u"Estonian"},
      {2028, u"Basque"},
      {2029, u"Persian"},
      {2030, u"Suomi"},
      {2031, u"Fiji"},
      {2032, u"Faroese"},
      {2033, u"Fran\u00E7ais"},
      {2034, u"Frisian"},
      {2035, u"Irish"},
      {2036, u"Scots Gaelic"},
      {2037, u"Galician"},
      {2038, u"Guarani"},
      {2039, u"Gujarati"},
      {2040, u"Hausa"},
      {2041, u"Hebrew"},
      {2042, u"Hindi"},
      {2044, u"Hrvatski"},
      {2045, u"Magyar"},
      {2046, u"Armenian"},
      {2047, u"Interlingua"},
      {2048, u"Indonesian"},
      {2049, u"Interlingue"},
      {2050, u"Inupiak"},
      {2051, u"Indonesian"},
      {2052, u"Islenska"},
      {2053, u"Italiano"},
      {2054, u"Inuktitut"},
      {2055, u"Hebrew"},
      {2056, u"Japanese"},
      {2057, u"Yiddish"},
      {2058, u"Javanese"},
      {2059, u"Georgian"},
      {2060, u"Kazakh"},
      {2061, u"Greenlandic"},
      {2062, u"Cambodian"},
      {2063, u"Kannada"},
      {2064, u"Korean"},
      {2065, u"Kashmiri"},
      {2066, u"Kurdish"},
      {2067, u"Kirghiz"},
      {2068, u"Latin"},
      {2069, u"Lingala"},
      {2070, u"Laothian"},
      {2071, u"Lithuanian"},
      {2072, u"Latvian, Lettish"},
      {2073, u"Malagasy"},
      {2074, u"Maori"},
      {2075, u"Macedonian"},
      {2076, u"Malayalam"},
      {2077, u"Mongolian"},
      {2078, u"Moldavian"},
      {2079, u"Marathi"},
      {2080, u"Malay"},
      {2081, u"Maltese"},
      {2082, u"Burmese"},
      {2083, u"Nauru"},
      {2084, u"Nepali"},
      {2085, u"Nederlands"},
      {2087, u"Norsk"},
      {2088, u"Occitan"},
      {2089, u"(Afan) Oromo"},
      {2090, u"Oriya"},
      {2091, u"Punjabi"},
      {2092, u"Polish"},
      {2093, u"Pashto, Pushto"},
      {2094, u"Portugues"},
      {2095, u"Quechua"},
      {2096, u"Rhaeto-Romance"},
      {2097, u"Kirundi"},
      {2098, u"Romanian"},
      {2099, u"Russian"},
      {2100, u"Kinyarwanda"},
      {2101, u"Sanskrit"},
      {2102, u"Sindhi"},
      {2103, u"Sangho"},
      {2104, u"Serbo-Croatian"},
      {2105, u"Sinhalese"},
      {2106, u"Slovak"},
      {2107, u"Slovenian"},
      {2108, u"Samoan"},
      {2109, u"Shona"},
      {2110, u"Somali"},
      {2111, u"Albanian"},
      {2112, u"Serbian"},
      {2113, u"Siswati"},
      {2114, u"Sesotho"},
      {2115, u"Sundanese"},
      {2116, u"Svenska"},
      {2117, u"Swahili"},
      {2118, u"Tamil"},
      {2119, u"Telugu"},
      {2120, u"Tajik"},
      {2121, u"Thai"},
      {2122, u"Tigrinya"},
      {2123, u"Turkmen"},
      {2124, u"Tagalog"},
      {2125, u"Setswana"},
      {2126, u"Tonga"},
      {2127, u"Turkish"},
      {2128, u"Tsonga"},
      {2129, u"Tatar"},
      {2130, u"Twi"},
      {2131, u"Uighur"},
      {2132, u"Ukrainian"},
      {2133, u"Urdu"},
      {2134, u"Uzbek"},
      {2135, u"Vietnamese"},
      {2136, u"Volapuk"},
      {2137, u"Wolof"},
      {2138, u"Xhosa"},
      {2139, u"Yiddish"},
      {2140, u"Yoruba"},
      {2141, u"Zhuang"},
      {2142, u"Chinese"},
      {2143, u"Zulu"},
      {2144, u"Unspecified language"},
      {57344, u"Sandrel"},
      // The program's own: a disc engine that is not installed.
      {57400, u"The disc burning engine is not installed. Nothing was burned."},
      {57410, u"%s is not a menu design template of 684 bytes. The menu design was left as it was."},
      {57411,
       u"\"%s\" cannot be the name of a menu design template: it may not be empty, \".\" or \"..\" nor hold "
       u"any of the characters \\ / : * ? \" < > |."},
      {57412, u"The menu design template %s could not be written."},
  };
  // The reference stays valid until the program ends, and so do the literals the entries point to.
  return table;
}

}  // namespace

// Returns a copy of the raw entry, with its % conversions and any application name marker still in
// it; callers pass it through Format or ReplaceAppName as needed.
CString LoadString(UINT id) {
  auto it = Table().find(id);
  // An unknown id gives an empty string and no error. Id 101, for example, has no entry, so a
  // mistyped id shows up only as blank text.
  return it == Table().end() ? CString() : CString(it->second);
}

// Replaces every occurrence of the marker, which must match exactly, including case and both
// section signs. Text without the marker comes back unchanged.
CString ReplaceAppName(const CString& text) {
  const CString marker = u"\u00A7APPNAME\u00A7";
  const CString name = LoadString(IDS_APP_NAME);
  CString out = text;
  // The search goes on behind the inserted name, so the name itself is not searched and the loop
  // ends even if it contained the marker. With the marker at position 0 and a name of 7
  // characters, the next search starts at 7.
  for (size_t at = out.find(marker); at != CString::npos; at = out.find(marker, at + name.size()))
    out.replace(at, marker.size(), name);
  return out;
}

// A printf for UTF-16 text with typed arguments, used up from left to right. For example,
// "%d:%.2d" with 4 and 7 gives "4:07". Too few, too many or ill-fitting arguments never read
// outside the list. Inserted text is not scanned again, so a file name with a percent sign in it
// is copied as it is.
CString Format(const CString& format, const std::vector<FormatArg>& args) {
  CString out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char16_t c = format[i];
    if (c != u'%') {
      out += c;
      continue;
    }
    // A doubled percent sign stands for one literal sign and uses up no argument. The extra step
    // of i skips the second sign, which would otherwise start a conversion.
    if (i + 1 < format.size() && format[i + 1] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    // Flags, width and precision, then the conversion letter.
    size_t j = i + 1;
    // Collects a narrow format for snprintf, such as "%.2" from "%.2d". Only the ASCII characters
    // tested below get in, so the cast to char loses nothing. A star for the width and length
    // letters are not understood: in "%ld" the l is taken as the conversion letter, uses up an
    // argument and prints nothing, and the d is then copied as text. Table entries should use
    // plain %d even for large numbers.
    std::string conversion = "%";
    while (j < format.size() &&
           (format[j] == u'-' || format[j] == u'+' || format[j] == u' ' || format[j] == u'0' ||
            format[j] == u'.' || (format[j] >= u'1' && format[j] <= u'9'))) {
      conversion += static_cast<char>(format[j]);
      ++j;
    }
    // The text ended before a conversion letter, as in "50%" or "%5". The unfinished part is
    // dropped and what was built so far is returned.
    if (j >= format.size()) break;
    const char16_t conv = format[j];
    // Set before any of the continue statements below, so that the loop always goes on behind the
    // conversion letter, whatever happens to the argument.
    i = j;
    // With no arguments left the conversion prints nothing, but the rest of the text is still
    // copied.
    if (next >= args.size()) continue;
    // The argument is used up even when its type does not suit the letter, which keeps the later
    // arguments in step with their conversions.
    const FormatArg& arg = args[next++];
    char buf[128];
    // Text is appended directly and not through buf, so its length is not limited. Width and
    // precision have no effect here, and a number passed for %s prints nothing.
    if (conv == u's') {
      if (const CString* s = std::get_if<CString>(&arg)) out += *s;
      continue;
    }
    // The number is taken as one UTF-16 unit: 68 in entry 221 gives "D: (no disc)". Characters
    // above 0xFFFF do not fit in a single unit.
    if (conv == u'c') {
      if (const long long* n = std::get_if<long long>(&arg)) out += static_cast<char16_t>(*n);
      continue;
    }
    // A text argument prints as 0. A floating-point argument is cut towards zero, so 2.9 gives 2
    // and -2.9 gives -2.
    if (conv == u'd' || conv == u'i' || conv == u'u') {
      long long v = 0;
      if (const long long* n = std::get_if<long long>(&arg)) v = *n;
      if (const double* d = std::get_if<double>(&arg)) v = static_cast<long long>(*d);
      // The value is a long long, so the ll length must be added for snprintf to read it
      // correctly: "%.2d" becomes "%.2lld" and prints 5 as "05". With %u a negative number shows
      // as its unsigned 64-bit value, so -1 gives 18446744073709551615. snprintf stops at 127
      // characters, so a very large width is cut short and cannot overrun buf.
      std::snprintf(buf, sizeof buf, (conversion + (conv == u'u' ? "llu" : "lld")).c_str(), v);
      out += win32::utf8_to_utf16(buf);
      continue;
    }
    // Whole numbers are accepted here as well and converted first, so "%.1f" with 3 gives "3.0". A
    // text argument prints as zero. The 127-character limit of buf applies to these conversions
    // too.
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
