// Update descriptions: builds of several languages, digests, one cut inside a UTF-8 sequence.
#include <iterator>

#include "fuzz_seeds.h"

namespace {
const char* const kSeeds[] = {
    "<?xml version=\"1.0\"?>\n<builds>\n<build language=\"US\" number=\"12\" date=\"2026-12-01\" "
    "sha256=\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\">"
    "<setupurl>https://h/setup.exe</setupurl></build>\n"
    "<build language=\"de\" number=\"-3x\" date=\"\"><setupurl/></build>\n</builds>\n",
    "<builds><build language='us' number='7'><setupurl>https://h/\xC3\xA9.exe</setupurl></build></builds>",
    "<b><build language=\"US\" number=\"1\" date=\"\xE2\x82",
    "<?xml version='1.0' encoding='ISO-8859-1'?><r><build language='US'>&#x41;&amp;&lt;</build></r>",
};
}  // namespace

FuzzSeeds TargetSeeds() { return {"update_description_fuzz", kSeeds, std::size(kSeeds)}; }
