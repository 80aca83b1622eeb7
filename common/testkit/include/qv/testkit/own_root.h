// Gives a test program a system root of its own for its whole run, so work a
// test starts in the background (a configuration store made on first use, a
// report task) never lands in the root of the run that started it. Include
// this header in exactly one source of the program.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "qv/paths.h"
#include "qv/testkit/temp_dir.h"

namespace qv::testkit {

class OwnSystemRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("qv-root");
    SetSystemRoot(dir_->path());
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

// Registered before main runs the tests.
inline ::testing::Environment* const kOwnSystemRoot = ::testing::AddGlobalTestEnvironment(new OwnSystemRoot);

}  // namespace qv::testkit
