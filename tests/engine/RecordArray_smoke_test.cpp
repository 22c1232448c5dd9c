/*
 * Six appends into an empty uint32_t array leave capacity 10, because growth comes five records at
 * a time.
 */
#include "engine/RecordArray.h"

#include <gtest/gtest.h>

TEST(RecordArraySmoke, AppendGrowsByFive)
{
    CRecordArray a;
    InitRecordArray<uint32_t>(a);
    for (uint32_t i = 0; i < 6; ++i)
        ASSERT_TRUE(AppendRecord(a, i));
    EXPECT_EQ(a.capacity, 10u);
    EXPECT_EQ(a.count, 6u);
    Release(a);
}
