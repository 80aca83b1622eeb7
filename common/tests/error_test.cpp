#include "qv/error.h"

#include <gtest/gtest.h>

#include <cerrno>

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
}

// Sentinels are recognised by identity through wraps and copies; an error
// with the same text made elsewhere is a different error.
TEST(Error, SentinelsMatchByIdentity) {
  static const Error kEOF("EOF");
  static const Error kOther("other");
  const Error copy = kEOF;
  const Error wrapped = kEOF.Wrap("read header").Wrap("next record");
  EXPECT_TRUE(copy.Is(kEOF));
  EXPECT_TRUE(wrapped.Is(kEOF));
  EXPECT_FALSE(wrapped.Is(kOther));
  EXPECT_FALSE(Error("EOF").Is(kEOF));
  EXPECT_FALSE(Error().Is(kEOF));
  EXPECT_FALSE(wrapped.Is(Error()));
  EXPECT_FALSE(Error::New("dial").Wrap("x").Is(Error::New("dial")));
}

// Errno errors read like Go's: lower case, the operation and path first,
// errno kept as the code through wraps.
TEST(Error, ErrnoAndPathErrors) {
  Error path = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(path.Text(), "open /x/y: no such file or directory");
  EXPECT_EQ(path.Wrap("load").Code(), ENOENT);
  Error plain = ErrnoError("bind", EADDRINUSE);
  EXPECT_EQ(plain.Text(), "bind: address already in use");
  EXPECT_EQ(plain.Code(), EADDRINUSE);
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
