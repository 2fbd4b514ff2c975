// A later pass plans every picture in flight on a copy of the rate control: the copies share the
// first pass's rows, or each picture of a long clip would copy all of them (twice).
#include <gtest/gtest.h>

#include <vector>

#include "rate_control.h"

using namespace avc;

TEST(avc_rate_rows, copies_of_the_control_share_the_rows_until_one_writes) {
  avc_rate_control rc;
  std::vector<avc_stats_entry> rows(5000);
  for (size_t i = 0; i < rows.size(); ++i) rows[i].planned_scale = double(i);
  rc.entries = avc_shared_rows<avc_stats_entry>(std::move(rows));

  avc_rate_control plan = rc;
  ASSERT_EQ(plan.entries.size(), 5000u);
  EXPECT_EQ(&plan.entries[0], &rc.entries[0]);

  // A write through one copy leaves the other's rows as they were.
  plan.entries.edit()[7].planned_scale = -1;
  EXPECT_NE(&plan.entries[0], &rc.entries[0]);
  EXPECT_EQ(plan.entries[7].planned_scale, -1);
  EXPECT_EQ(rc.entries[7].planned_scale, 7);

  // Rows no copy shares are written where they are.
  const avc_stats_entry* before = &rc.entries[0];
  rc.entries.edit()[8].planned_scale = 80;
  EXPECT_EQ(&rc.entries[0], before);
  EXPECT_EQ(plan.entries[8].planned_scale, 8);

  // No rows: empty, and a first write makes them.
  avc_shared_rows<avc_stats_record> none;
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.begin(), none.end());
  none.edit().resize(3);
  EXPECT_EQ(none.size(), 3u);
}
