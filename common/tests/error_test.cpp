#include "qv/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Error, NilAndWrappedTexts) {
  Error nil;
  EXPECT_TRUE(nil.ok());
  EXPECT_EQ(nil.Text(), "<nil>");

  Error e = Error::New("connection refused", 111).Wrap("dial").Wrap("connect gateway");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.Text(), "connect gateway: dial: connection refused");
  EXPECT_EQ(e.Message(), "connect gateway");
  EXPECT_EQ(e.Cause().Text(), "dial: connection refused");
  EXPECT_EQ(e.Root().Text(), "connection refused");
  EXPECT_EQ(e.Code(), 111);
  EXPECT_TRUE(e.Is("dial"));
  EXPECT_FALSE(e.Is("nope"));
}

TEST(Result, CarriesValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());

  Result<int> bad = Error::New("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
  EXPECT_EQ(bad.value_or(3), 3);
}

}  // namespace
}  // namespace qv
