// Documents cut inside a UTF-8 sequence, parsed from buffers of exactly their size: "safe" through
// tinyxml_safe_parse, "plain" the way the readers did before (TinyXML on a NUL-terminated copy).
// Built without sanitizers and run under valgrind, which sees TinyXML's own reads.
#include <sandrel/tinyxml_safe.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const bool safe = argc > 1 && std::strcmp(argv[1], "safe") == 0;
  const char* docs[] = {
      "<feed><entry><title>Caf\xC3\xA9 \xF0",
      "<builds><build language=\"US\" number=\"1\"><setupurl>https://h/\xE2",
      "<a>\xF4",
      "<a b='\xF0",
      "\xEF\xBB\xBF<r><!-- \xF0",
  };
  for (const char* d : docs) {
    const size_t n = std::strlen(d);
    for (TiXmlEncoding encoding : {TIXML_ENCODING_UTF8, TIXML_ENCODING_UNKNOWN, TIXML_ENCODING_LEGACY}) {
      TiXmlDocument doc;
      if (safe) {
        char* exact = static_cast<char*>(std::malloc(n));
        std::memcpy(exact, d, n);
        sandrel::tinyxml_safe_parse(doc, exact, n, encoding);
        std::free(exact);
      } else {
        std::string copy(d, n);
        copy.shrink_to_fit();
        doc.Parse(copy.c_str(), nullptr, encoding);
      }
    }
  }
  return 0;
}
