/*
 * Reads the update document and fills an offer from the build entry whose language matches,
 * ignoring the case of ASCII letters.
 */
#include <sandrel/update_description.h>

#include <sandrel/tinyxml_safe.h>
#include <win32/strings.h>

#include <cctype>
#include <cstdlib>

namespace sandrel {

namespace {

bool EqualsNoCase(const char* a, const CString& b) {
  if (!a) return false;
  const CString text = win32::utf8_to_utf16(a);
  if (text.size() != b.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t x = text[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - u'a' + u'A');
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - u'a' + u'A');
    if (x != y) return false;
  }
  return true;
}

// Null and all-blank text both give an empty string. For "  ab " the first kept index is 2 and the
// last 3, so two characters are copied.
std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// False means only that the document has no root element. Without a matching build the result is
// still true and the offer stays as the caller passed it, so it should start out empty. If several
// builds match, the last one wins.
bool ReadUpdateDescription(std::string_view document, const CString& language, UpdateOffer* offer) {
  TiXmlDocument doc;
  tinyxml_safe_parse(doc, document, TIXML_ENCODING_LEGACY);
  TiXmlElement* root = doc.RootElement();
  if (!root) return false;
  for (TiXmlElement* b = root->FirstChildElement("build"); b; b = b->NextSiblingElement("build")) {
    if (!EqualsNoCase(b->Attribute("language"), language)) continue;
    if (TiXmlElement* url = b->FirstChildElement("setupurl"))
      offer->setup_url = win32::utf8_to_utf16(Trimmed(url->GetText()));
    const char* number = b->Attribute("number");
    offer->build = number ? static_cast<int>(std::strtol(number, nullptr, 10)) : 0;
    const char* date = b->Attribute("date");
    offer->date = win32::utf8_to_utf16(date ? date : "");
    std::string digest = Trimmed(b->Attribute("sha256"));
    // Lower case gives one spelling to compare; the cast keeps bytes above 127 from reaching
    // tolower as negative values.
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    offer->sha256 = digest;
  }
  return true;
}

bool IsSha256Text(const std::string& digest) {
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace sandrel
