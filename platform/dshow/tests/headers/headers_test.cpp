// Each public header of the media framework compiles on its own (one source file per header).
#include <gtest/gtest.h>

#include <dshow/uuids.h>

TEST(DShowHeaders, CompileAlone) { EXPECT_TRUE(IsFourCCGuid(MEDIASUBTYPE_YV12)); }
