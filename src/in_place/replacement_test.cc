#include "in_place/replacement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "in_place/held_input_test.h"
#include "text_files/text_files_test.h"
#include "text_files/text_reader.h"

namespace {

namespace fs = std::filesystem;

class ReplacementTest : public TextFilesTest {
 protected:
  void SetUp() override {
    TextFilesTest::SetUp();
    target_ = path("target");
    std::ofstream(target_, std::ios::binary) << "old\r\n";
  }

  // A replacement of the target, opened as the run opens it.
  void open(Replacement& replacement) const {
    TextWriter original;
    ASSERT_TRUE(original.open(target_.c_str()));
    ASSERT_TRUE(replacement.open(target_.c_str(), std::move(original)))
        << message_of(replacement);
  }

  long files() const { return std::distance(fs::directory_iterator(dir_), {}); }

  std::string target_;
};

// The old file stays as it was until the commit, and a replacement dropped
// unfinished leaves nothing behind. The old file's handle is closed before
// the rename: Windows renames no file over one that is open.
TEST_F(ReplacementTest, TakesThePlaceOnlyWhenCommitted) {
  {
    Replacement dropped;
    open(dropped);
    ASSERT_TRUE(dropped.lines().write_line("never"));
  }
  EXPECT_EQ(slurp(target_), "old\r\n");
  EXPECT_EQ(files(), 1) << "left a file behind";

  HeldInput input(target_);
  Replacement replacement;
  open(replacement);
  ASSERT_TRUE(replacement.lines().write_line("new"));
  ASSERT_TRUE(replacement.lines().write_line("lines"));
  EXPECT_EQ(slurp(target_), "old\r\n");
  ASSERT_TRUE(replacement.commit(input.read())) << message_of(replacement);
  EXPECT_EQ(slurp(target_), "new\r\nlines\r\n");
  // The old file lives on for the run's input, which reads it to the end;
  // where the system has only the older rename (Windows on FAT, Wine) it
  // keeps a name beside the result until then.
  input.close();
  EXPECT_EQ(files(), 1);
}

// The result in its place stays claimed for the run, as the old file was,
// until the replacement ends: a second run that opens it finds it taken.
TEST_F(ReplacementTest, ResultStaysClaimedUntilTheReplacementEnds) {
  TextWriter second_run;
  {
    HeldInput input(target_);
    Replacement replacement;
    open(replacement);
    ASSERT_TRUE(replacement.lines().write_line("new"));
    ASSERT_TRUE(replacement.commit(input.read())) << message_of(replacement);
    ASSERT_TRUE(second_run.open(target_.c_str()));
    SystemError error = 0;
    EXPECT_EQ(lock_for_run(second_run.handle(), &error), RunLock::kInUse) << error_text(error);
  }
  SystemError error = 0;
  EXPECT_EQ(lock_for_run(second_run.handle(), &error), RunLock::kHeld) << error_text(error);
  EXPECT_EQ(slurp(target_), "new\r\n");
}

// Whatever took the place of the file read, or changed it, since the run
// opened it is kept, and the result is dropped.
TEST_F(ReplacementTest, RefusesAPlaceThatChanged) {
  const struct {
    const char* what;
    // False when the system refuses the change: Windows lets no one remove
    // or rename over a file that the run holds open, as it does until the
    // commit.
    bool (*change)(const std::string& target);
  } cases[] = {
      {"removed",
       [](const std::string& target) {
         std::error_code refused;
         return fs::remove(target, refused);
       }},
      {"saved anew by rename",
       [](const std::string& target) {
         std::ofstream(target + ".new", std::ios::binary) << "saved\r\n";
         std::error_code refused;
         fs::rename(target + ".new", target, refused);
         if (refused) fs::remove(target + ".new");
         return !refused;
       }},
      {"written in place",
       [](const std::string& target) {
         std::ofstream(target, std::ios::binary | std::ios::app) << "saved\r\n";
         return true;
       }},
      // Times can stand still across a save: a coarse clock, or a program
      // that sets them back. Only the bytes tell.
      {"rewritten to the same size, its time put back",
       [](const std::string& target) {
         const auto time = fs::last_write_time(target);
         std::ofstream(target, std::ios::binary | std::ios::in) << "OLD";
         fs::last_write_time(target, time);
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(target_, std::ios::binary) << "old\r\n";
    HeldInput input(target_);
    Replacement replacement;
    open(replacement);
    ASSERT_TRUE(replacement.lines().write_line("result"));
    if (!c.change(target_)) {
#ifndef _WIN32
      ADD_FAILURE() << "refused";
#endif
      continue;
    }
    const std::string before = fs::exists(target_) ? slurp(target_) : "(none)";
    EXPECT_FALSE(replacement.commit(input.read()));
    EXPECT_EQ(message_of(replacement), "input: changed during the run");
    EXPECT_EQ(fs::exists(target_) ? slurp(target_) : "(none)", before);
  }
  EXPECT_EQ(files(), 1) << "left a file behind";
}

}  // namespace
