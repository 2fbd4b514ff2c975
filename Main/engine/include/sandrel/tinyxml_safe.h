// Parsing XML with TinyXML 2.6 safely: it reads up to three bytes past the end of a document that
// ends inside a UTF-8 sequence, so every parse goes through a copy padded with NULs.
#pragma once

#include <tinyxml.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace sandrel {

// Parses text (any bytes, from a file or the network) into doc, replacing what it held; false
// when TinyXML reports an error, with the reason ("Error reading end tag. (line 3, column 7)")
// when asked.
bool tinyxml_safe_parse(TiXmlDocument& doc, std::string_view text,
                        TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING, std::string* reason = nullptr);
inline bool tinyxml_safe_parse(TiXmlDocument& doc, const char* data, size_t size,
                               TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) {
  return tinyxml_safe_parse(doc, std::string_view(data, size), encoding);
}

}  // namespace sandrel
