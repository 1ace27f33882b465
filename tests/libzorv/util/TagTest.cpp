/*
 * Pins how a tag is built from raw bytes or a null pointer, filled, tested for zero and ordered
 * byte by byte.
 */
#include <gtest/gtest.h>

#include <map>

#include "util/Tag.h"

using i2p::data::Tag;

TEST(Tag, CompareFillAndZero) {
  Tag<32> zero;
  EXPECT_TRUE(zero.IsZero());
  uint8_t buf[32] = {};
  buf[31] = 1;
  Tag<32> one(buf);
  EXPECT_FALSE(one.IsZero());
  EXPECT_NE(zero, one);
  EXPECT_LT(zero, one);
  EXPECT_FALSE(one < zero);
  buf[31] = 0;
  EXPECT_EQ(Tag<32>(buf), zero);
  EXPECT_EQ(Tag<32>(nullptr), zero);

  Tag<32> f;
  f.Fill(0xAB);
  for (size_t i = 0; i < f.size(); i++) EXPECT_EQ(f.data()[i], 0xAB);
  EXPECT_EQ(f.GetLL(), 0xABABABABABABABABull);

  // byte-wise order: the first differing byte decides
  uint8_t a[8] = {1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, b[8] = {2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_LT(Tag<8>(a), Tag<8>(b));
  // Inserted in descending order, so finding 1 first shows that the map sorts by the tag's bytes.
  std::map<Tag<8>, int> m{{Tag<8>(b), 2}, {Tag<8>(a), 1}};
  EXPECT_EQ(m.begin()->second, 1);
}
