#include "qv/server/token_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "qv/testkit/temp_dir.h"

namespace qv::server {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct stat Stat(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

TEST(TokenFile, NewFileHoldsTheKeyWithMode0644WhateverTheUmask) {
  testkit::TempDir dir;
  std::string path = dir.path() + "/rpc.conf";
  mode_t old = ::umask(077);
  ASSERT_TRUE(SaveRpcConfig(path, kKey).ok());
  ::umask(old);
  EXPECT_EQ(Slurp(path), kKey);
  EXPECT_EQ(Stat(path).st_mode & 07777, 0644u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(TokenFile, SymlinkIsReplacedAndItsTargetLeftAlone) {
  testkit::TempDir dir;
  std::string victim = dir.path() + "/victim", path = dir.path() + "/rpc.conf";
  std::ofstream(victim) << "keep";
  ::chmod(victim.c_str(), 0600);
  fs::create_symlink(victim, path);
  ASSERT_TRUE(SaveRpcConfig(path, kKey).ok());
  EXPECT_EQ(Slurp(victim), "keep");
  EXPECT_EQ(Stat(victim).st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(Stat(path).st_mode));
  EXPECT_EQ(Slurp(path), kKey);
}

TEST(TokenFile, ExistingFileGetsModeAndOwnerRepaired) {
  testkit::TempDir dir;
  std::string path = dir.path() + "/rpc.conf";
  std::ofstream(path) << "an older and much longer key than the new one";
  ::chmod(path.c_str(), 0666);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(SaveRpcConfig(path, kKey).ok());
  EXPECT_EQ(Slurp(path), kKey);
  EXPECT_EQ(Stat(path).st_mode & 07777, 0644u);
  EXPECT_EQ(Stat(path).st_uid, ::geteuid());
}

TEST(TokenFile, FailuresAreReportedAndLeaveNothingBehind) {
  testkit::TempDir dir;
  Error missing = SaveRpcConfig(dir.path() + "/no/such/rpc.conf", kKey);
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.Text().find("no such file or directory"), std::string::npos) << missing.Text();
  // A folder at the path is not removed.
  fs::create_directory(dir.path() + "/rpc.conf");
  EXPECT_FALSE(SaveRpcConfig(dir.path() + "/rpc.conf", kKey).ok());
  EXPECT_TRUE(fs::is_directory(dir.path() + "/rpc.conf"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qv::server
