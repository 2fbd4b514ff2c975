/*
 * Checks field offsets against fixed numbers, so inserting or resizing an earlier field fails
 * here.
 */
#include "suite/buffer_stream.h"

#include <gtest/gtest.h>

TEST(BufferStreamRecords, SideRecordLayouts) {
  // Offsets other modules read by number.
  EXPECT_EQ(offsetof(access_unit_info, picture_type), 4u);
  EXPECT_EQ(offsetof(access_unit_info, structure), 6u);
  EXPECT_EQ(offsetof(Mp4StreamInfo, duration), 1u);
  EXPECT_EQ(offsetof(Mp4StreamInfo, width), 9u);
  // With 8-byte pointers this is 31 + 8 - 4 = 35.
  EXPECT_EQ(offsetof(Mp4StreamInfo, channels), 31u + sizeof(void*) - 4);
  EXPECT_EQ(offsetof(BufferStream, context), 9 * sizeof(void*) + 16);
}
