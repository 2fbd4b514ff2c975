#include <sandrel/tinyxml_safe.h>

namespace sandrel {

namespace {
// More than the longest step TinyXML takes at once (a four-byte UTF-8 sequence).
constexpr size_t kPadding = 16;
}  // namespace

bool tinyxml_safe_parse(TiXmlDocument& doc, std::string_view text, TiXmlEncoding encoding,
                        std::string* reason) {
  // TinyXML stops at a NUL and may take what came before it for the whole document.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    doc.Clear();
    doc.ClearError();
    doc.SetError(TiXmlBase::TIXML_ERROR, nullptr, nullptr, encoding);
    if (reason) *reason = "a NUL byte at offset " + std::to_string(nul);
    return false;
  }
  std::string padded;
  padded.reserve(text.size() + kPadding);
  padded.append(text);
  padded.append(kPadding, '\0');
  doc.Clear();
  doc.ClearError();
  doc.Parse(padded.c_str(), nullptr, encoding);
  if (!doc.Error()) return true;
  if (reason) {
    // TinyXML calls a document that does not start with "<" empty.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (doc.ErrorId() == TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY && first != std::string_view::npos) {
      *reason = "no element at the start (byte " + std::to_string(first) + ")";
      return false;
    }
    *reason = doc.ErrorDesc();
    if (doc.ErrorRow() > 0)
      *reason +=
          " (line " + std::to_string(doc.ErrorRow()) + ", column " + std::to_string(doc.ErrorCol()) + ")";
  }
  return false;
}

}  // namespace sandrel
