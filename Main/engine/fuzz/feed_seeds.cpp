// A small feed (entries with links and authors between them, one cut inside a UTF-8 sequence) and
// player pages.
#include <iterator>

#include "fuzz_seeds.h"

namespace {
const char* const kSeeds[] = {
    "<?xml version='1.0'?><feed><openSearch:totalResults>37</openSearch:totalResults>"
    "<entry><title>A &amp; B</title><content>x</content><media:group><media:thumbnail url='http://h/t.jpg'/>"
    "<media:player url='http://h/p'/></media:group></entry><link rel='next'/><author>a</author>"
    "<entry><title/></entry></feed>",
    "<script>var swfArgs = {\"t\":\"abc\", \"video_id\": \"xyz\"}</script>",
    "swfArgs \"t\":\"",
    "<feed><entry><media:group><media:player/></media:group></entry>",
    "<feed><entry><title>Caf\xC3\xA9 \xF0\x9F\x8E",
};
}  // namespace

FuzzSeeds TargetSeeds() { return {"video_feed_fuzz", kSeeds, std::size(kSeeds)}; }
