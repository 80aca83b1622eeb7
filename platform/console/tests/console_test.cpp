#include "qv/console/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "qv/paths.h"
#include "qv/testkit/temp_dir.h"

namespace qv::console {
namespace {

namespace fs = std::filesystem;

// The owner of <root>/dev/console by uid: root, an account without a name,
// and no console file at all.
TEST(Console, OwnerOfTheConsoleUnderTheSystemRoot) {
  testkit::TempDir root("qv-console");
  SetSystemRoot(root.path());
  fs::create_directories(root / "dev");
  const std::string console = (root / "dev/console").string();

  auto missing = Owner();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "stat " + console + ": no such file or directory");

  std::ofstream(console).close();
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(console.c_str(), 0, 0), 0);
    EXPECT_EQ(*Owner(), "root");
    ASSERT_EQ(::chown(console.c_str(), 54321, 0), 0);  // no account has this uid
    auto nameless = Owner();
    ASSERT_FALSE(nameless.ok());
    EXPECT_EQ(nameless.error().Text(), "console owner 54321 has no account name");
  } else {
    auto me = Owner();
    ASSERT_TRUE(me.ok()) << me.error().Text();
    EXPECT_FALSE(me->empty());
  }
  SetSystemRoot("");
}

}  // namespace
}  // namespace qv::console
