// Quarantine records as stored text, their listing, and the reminder started
// through a recording stand-in of the macOS sudo tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qv/agent/av/remediation/quar_box.h"
#include "qv/paths.h"
#include "qv/testkit/eventually.h"
#include "qv/testkit/temp_dir.h"

using namespace qv::agent::av;
using namespace qv::agent::av::remediation;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The encoded text is compared byte for byte, so the field order and the lack of blanks are part
// of the stored format. The seven values of the initializer land in the fields in that same order.
TEST(QuarRecordTest, EncodingAndDecoding) {
  QuarRecord r{"e1", "/Users/alice/x", "_a_b", 9, 3, 300, "e1_0123"};
  EXPECT_EQ(EncodeRecord(r),
            R"({"event_id":"e1","file_path":"/Users/alice/x","file_hash":"_a_b","threat_type":9,"threat_level":3,)"
            R"("timestamp":300,"entry_id":"e1_0123"})");
  auto back = DecodeRecord(EncodeRecord(r));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->EntryID, "e1_0123");
  EXPECT_EQ(back->Timestamp, 300u);
  // A record without an entry id names the copy after its event.
  EXPECT_EQ(DecodeRecord(R"({"event_id":"e2","timestamp":1})")->EntryID, "e2");
  // Each text breaks one rule: no JSON value, a value that is not an object, an unclosed object, a
  // wrong type, a negative timestamp, or 99999999999, which does not fit 32 bits. A null entry_id
  // is refused although a missing one, as above, is accepted.
  for (const char* bad : {"", "null", "[]", "{", R"({"event_id":5})", R"({"timestamp":-1})", R"({"timestamp":"1"})",
                          R"({"threat_type":99999999999})", R"({"entry_id":null})"}) {
    EXPECT_FALSE(DecodeRecord(bad).ok()) << bad;
  }
  // A path that is not UTF-8 still makes a record.
  QuarRecord odd{"e3", "/Users/alice/\xff\xfe", "h", 0, 0, 1, "e3_1"};
  // The bytes 0xff and 0xfe never occur in UTF-8. Only a successful decode is required, not that
  // the path comes back unchanged.
  EXPECT_TRUE(DecodeRecord(EncodeRecord(odd)).ok());
}

namespace {

struct QuarBoxTest : ::testing::Test {
  void SetUp() override {
    // Must come before the ToolPath call below, which then yields a path under the temporary
    // directory, so the test writes and runs its own sudo. TearDown resets the root because the
    // setting outlives the fixture.
    qv::SetSystemRoot(dir.path());
    auto s = qv::agent::storage::Store::Open({dir.File("kv"), "0123456789abcdef", 0ns, 0ns});
    ASSERT_TRUE(s.ok());
    store = *s;
    parser = std::make_shared<event::EventParser>(nullptr, event::ParserEnv{store, nullptr});
    // The stand-in sudo records its arguments, one a line.
    fs::path sudo = qv::ToolPath("/usr/bin/sudo");
    fs::create_directories(sudo.parent_path());
    // The arguments go to a temporary name first and are then renamed, so a reader finds either no
    // file or the whole list. The temporary stream closes at the end of this statement, before the
    // script is made executable.
    std::ofstream(sudo) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << dir.File("args")
                        << ".tmp && mv " << dir.File("args") << ".tmp " << dir.File("args") << "\nexit 0\n";
    ::chmod(sudo.c_str(), 0755);
  }
  void TearDown() override { qv::SetSystemRoot(""); }
  // Gives an empty list when the script has not run. An argument with a blank stays one entry,
  // since entries are split at line ends only.
  std::vector<std::string> Args() {
    std::ifstream in(dir.File("args"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The entry id differs from the event id ("b" is stored under "b_x"), so a lookup by event id
  // cannot succeed by using the bare id as the key.
  void Record(const std::string& id, uint64_t ts) {
    QuarRecord r{id, "/p/" + id, "h", 0, 0, ts, id + "_x"};
    ASSERT_TRUE(store->SetItem(std::string(kQuarKeyPrefix) + r.EntryID, EncodeRecord(r), 0ns).ok());
  }
  qv::testkit::TempDir dir{"qv-avquar"};
  std::shared_ptr<qv::agent::storage::Store> store;
  std::shared_ptr<event::EventParser> parser;
};

}  // namespace

TEST_F(QuarBoxTest, ListingNewestFirstSkippingBadRecords) {
  // Neither the order of storing (100, 300, 200) nor the ascending key order (100, 200, 300) is
  // the expected one, so the listing has to sort. The fourth entry, "zz", is no JSON and must not
  // make the whole query fail.
  Record("a", 100);
  Record("c", 300);
  Record("b", 200);
  ASSERT_TRUE(store->SetItem(std::string(kQuarKeyPrefix) + "zz", "{not json", 0ns).ok());
  QuarBox box(parser, {});
  auto all = box.QueryAllFile();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Timestamp, 300u);
  EXPECT_EQ((*all)[1].Timestamp, 200u);
  EXPECT_EQ((*all)[2].Timestamp, 100u);
  EXPECT_TRUE(box.ChecksQuarFileExist("b"));
  EXPECT_FALSE(box.ChecksQuarFileExist("d"));
  EXPECT_FALSE(box.ChecksQuarFileExist(""));
  event::ev2::AVEvent none;
  none.set_event_id("d");
  EXPECT_TRUE(box.RecoverFile(none).Is(ErrorFileNotExist()));  // no call is made
}

// The box's reminders go through the one reminder: the client starts as the
// console user, never as root, and not at all without a console user.
TEST_F(QuarBoxTest, RemindStartsTheClientAsTheConsoleUserNeverRoot) {
  event::ev2::AVEvent ev;
  ev.set_event_id("0123456789abcdef0123456789abcdef");
  struct Case {
    const char* what;
    qv::Result<std::string> user;
    bool started;
  };
  const Case cases[] = {
      {"a user whose name has a blank", std::string("alice smith"), true},
      {"root owns the console", std::string("root"), false},
      {"no console user", qv::Error("no console user"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what an earlier case left; otherwise the first case's file would make the later
    // checks for its absence fail.
    fs::remove(dir.File("args"));
    qv::agent::remind::ReminderOptions ro;
    ro.console_user = [&c] { return c.user; };
    ro.reap_period = 10ms;
    BoxOptions o;
    o.reminder = std::make_shared<qv::agent::remind::Reminder>(ro);
    EXPECT_EQ(QuarBox(parser, o).Remind(ev).ok(), c.started);
    if (c.started) {
      // Open reaching zero means the started process has ended, and the script writes its
      // arguments before it exits, so the file is complete when it is read. The test's own pointer
      // keeps the reminder alive after the temporary box is gone.
      EXPECT_TRUE(qv::testkit::Eventually([&] { return o.reminder->Open() == 0; }));
      EXPECT_EQ(Args(), (std::vector<std::string>{"-u", "alice smith",
                                                  qv::SystemPath(qv::agent::remind::kClient), "server=quorvane-zv",
                                                  "notice_id=0123456789abcdef0123456789abcdef"}));
    } else {
      EXPECT_FALSE(fs::exists(dir.File("args")));
    }
  }
  EXPECT_FALSE(QuarBox(parser, {}).Remind(ev).ok());  // no reminder
}
