#include <sandrel/tinyxml_safe.h>

#include <cstring>
#include <vector>

namespace sandrel {

namespace {
// More than the longest step TinyXML takes at once (a four-byte UTF-8 sequence).
constexpr size_t kPadding = 16;
}  // namespace

bool tinyxml_safe_parse(TiXmlDocument& doc, const char* data, size_t size, TiXmlEncoding encoding) {
  std::vector<char> padded(size + kPadding, '\0');
  if (size) std::memcpy(padded.data(), data, size);
  doc.Parse(padded.data(), nullptr, encoding);
  return !doc.Error();
}

}  // namespace sandrel
