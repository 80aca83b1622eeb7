/*
 * Covers the exact matching of log level names, the loading of a settings file with its permission
 * check, and the bounds on numbers. File cases use a temporary folder; pure parsing cases pass
 * text directly.
 */
#include "qs_config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qs_config/loggers.h"
#include "shield_testing/support.h"

namespace {

using shield_testing::TempDir;

TEST(ShieldLogLevel, OnlyExactCapitalOrSmallNames) {
  using spdlog::level::level_enum;
  // Mixed case such as "Info" or "Debug" matches neither spelling and falls back to info, as do
  // unknown and empty names.
  struct Case {
    const char* name;
    level_enum level;
  } cases[] = {
      {"TRACE", spdlog::level::trace},  {"debug", spdlog::level::debug},  {"WARNING", spdlog::level::warn},
      {"warn", spdlog::level::warn},    {"ERROR", spdlog::level::err},    {"panic", spdlog::level::critical},
      {"FATAL", spdlog::level::critical}, {"OFF", spdlog::level::off},    {"Info", spdlog::level::info},
      {"verbose", spdlog::level::info}, {"", spdlog::level::info},        {"Debug", spdlog::level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(qs_config::ParseLogLevel(c.name), c.level) << c.name;
}

TEST(ShieldSettings, ParsedAndKeptPrivate) {
  TempDir dir;
  auto path = dir / "shield.conf";
  EXPECT_TRUE(qs_config::LoadSettings(path.string()).ok());  // missing: defaults
  shield_testing::WriteFile(path, "# comment\nquarantine_key = k3y\nvdb_update_period_sec = 5\n");
  ::chmod(path.c_str(), 0600);
  auto s = qs_config::LoadSettings(path.string());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->quarantine_key, "k3y");
  EXPECT_EQ(s->vdb_update_period_sec, 5);
  // The file does not set this key, so the default shows through.
  EXPECT_EQ(s->vdb_connect_timeout_sec, 30);
  ::chmod(path.c_str(), 0644);  // others could read the key
  // 0644 leaves 044 under the 077 mask, so the same file that loaded at 0600 is now refused.
  EXPECT_FALSE(qs_config::LoadSettings(path.string()).ok());
  EXPECT_FALSE(qs_config::ParseSettings("no_such_key = 1\n").ok());
  EXPECT_FALSE(qs_config::ParseSettings("vdb_update_period_sec = -4\n").ok());
  EXPECT_FALSE(qs_config::ParseSettings("quarantine_key =\n").ok());
}

TEST(ShieldSettings, TextLimitIsBounded) {
  EXPECT_EQ(qs_config::ParseSettings("").value().text_limit_mb, 32);
  EXPECT_EQ(qs_config::ParseSettings("text_limit_mb = 8\n").value().text_limit_mb, 8);
  // Each value fails a different check: 0 is not positive, 1025 is over the cap of 1024, and x is
  // no number.
  for (const char* bad : {"text_limit_mb = 0\n", "text_limit_mb = 1025\n", "text_limit_mb = x\n"}) {
    EXPECT_FALSE(qs_config::ParseSettings(bad).ok()) << bad;
  }
}

}  // namespace
