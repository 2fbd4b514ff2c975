// The description of the offered builds that the update server publishes ("/sandrel1.xml"): under
// any root, "build" elements with "language", "number", "date", an optional "sha256" and a
// "setupurl" child. Read here, without windows, so the check and the fuzzing share one reader.
#pragma once

#include <sandrel/cstring.h>

#include <string>
#include <string_view>

namespace sandrel {

struct UpdateOffer {
  CString setup_url;
  CString date;
  int build = -1;      // -1 while no build of the language was found
  std::string sha256;  // the installer's digest as lower-case text, empty when not given
};

// The last build whose language equals `language` ignoring case; false when the document has no
// root element (the offer is then left as it was).
bool ReadUpdateDescription(std::string_view document, const CString& language, UpdateOffer* offer);

// True when `digest` is 64 hexadecimal digits.
bool IsSha256Text(const std::string& digest);

}  // namespace sandrel
