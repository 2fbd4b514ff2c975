// Parsing untrusted bytes with TinyXML. TinyXML 2.6 steps over a UTF-8 sequence by the length its
// lead byte announces, so a document cut inside one has it read past the terminating NUL; a copy
// padded with NULs keeps every such step inside the buffer.
#pragma once

#include <tinyxml.h>

#include <cstddef>
#include <string_view>

namespace sandrel {

// Parses `size` bytes (no terminator needed) into `doc`; false when TinyXML reports an error.
bool tinyxml_safe_parse(TiXmlDocument& doc, const char* data, size_t size,
                        TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);
inline bool tinyxml_safe_parse(TiXmlDocument& doc, std::string_view text,
                               TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) {
  return tinyxml_safe_parse(doc, text.data(), text.size(), encoding);
}

}  // namespace sandrel
