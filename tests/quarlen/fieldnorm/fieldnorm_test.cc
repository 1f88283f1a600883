/*
 * Checks the table from one-byte fieldnorm ids to token counts and the search that inverts it.
 * Counts up to 40 survive the round trip; larger ones drop to the nearest entry below, so a length
 * read back is never above the one stored.
 */
#include "quarlen/fieldnorm/fieldnorm.h"

#include <gtest/gtest.h>

namespace zelkor::quarlen::fieldnorm {
namespace {

TEST(FieldNormTableTest, TellingRows) {
  const std::pair<int, uint32_t> rows[] = {
      {40, 40},         {41, 42},         {48, 56},         {49, 60},         {56, 88},
      {57, 96},         {64, 152},        {65, 168},        {96, 2072},       {127, 30744},
      {128, 32792},     {160, 524312},    {192, 8388632},   {224, 134217752}, {254, 1879048216},
      {255, 2013265944},
  };
  for (auto [id, count] : rows) EXPECT_EQ(id_to_fieldnorm(static_cast<uint8_t>(id)), count) << id;
  // The inverse relies on strictly rising entries: a repeated count would have two ids.
  for (int id = 1; id < 256; ++id) EXPECT_LT(kFieldNormTable[id - 1], kFieldNormTable[id]);
}

TEST(FieldNormTableTest, CountsRoundDownToAnId) {
  struct Row {
    uint32_t count;
    uint8_t id;
    uint32_t back;
  };
  // Counts from the top entry upwards all share id 255.
  const Row rows[] = {
      {0, 0, 0},       {40, 40, 40},      {41, 40, 40},          {42, 41, 42},
      {43, 41, 42},    {100, 57, 96},     {1000, 87, 984},       {2013265943, 254, 1879048216},
      {2013265944, 255, 2013265944},      {4294967295u, 255, 2013265944},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(fieldnorm_to_id(r.count), r.id) << r.count;
    EXPECT_EQ(id_to_fieldnorm(fieldnorm_to_id(r.count)), r.back) << r.count;
  }
}

TEST(FieldNormTableTest, EveryIdIsTheLargestNotAboveItsCount) {
  for (int id = 0; id < 256; ++id) {
    const uint32_t c = kFieldNormTable[id];
    EXPECT_EQ(fieldnorm_to_id(c), id);
    // The last count before the next entry must still round down; id 255 has no next entry.
    if (id < 255) {
      EXPECT_EQ(fieldnorm_to_id(kFieldNormTable[id + 1] - 1), id);
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::fieldnorm
