// What a replacement keeps of the file it replaces, on POSIX systems.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "in_place/replacement.h"
#include "in_place/held_input_test.h"
#include "text_files/text_files_test.h"
#include "text_files/text_reader.h"

namespace {

namespace fs = std::filesystem;

// Through a symbolic link, the replacement goes beside the real file and
// takes its permission bits; the link stays a link. The original stays open
// throughout, as POSIX allows.
TEST_F(TextFilesTest, ReplacementThroughSymbolicLink) {
  std::ofstream(path("target")) << "old\r\n";
  ASSERT_EQ(chmod(path("target").c_str(), 0640), 0);
  fs::create_symlink("target", path("link"));
  const std::string link = path("link");
  const auto open = [&](Replacement& replacement) {
    TextWriter original;
    ASSERT_TRUE(original.open(link.c_str()));
    ASSERT_TRUE(replacement.open(link.c_str(), std::move(original))) << message_of(replacement);
  };
  {
    Replacement dropped;
    open(dropped);
    ASSERT_TRUE(dropped.lines().write_line("never"));
  }
  EXPECT_EQ(slurp(path("target")), "old\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 2) << "left a file behind";

  HeldInput input(path("target"));
  Replacement replacement;
  open(replacement);
  ASSERT_TRUE(replacement.lines().write_line("new"));
  EXPECT_EQ(slurp(path("target")), "old\r\n");
  ASSERT_TRUE(replacement.commit(input.read())) << message_of(replacement);
  EXPECT_EQ(slurp(path("target")), "new\r\n") << "the real file behind the link";
  EXPECT_TRUE(fs::is_symlink(path("link")));
  struct stat st;
  ASSERT_EQ(stat(path("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 2);
}

// The new file grants no one anything while it is written, and has no name
// anyone could open it by: the lines it holds are the old file's, which may
// be secret, and a run interrupted now must leave nothing behind.
TEST_F(TextFilesTest, ReplacementGrantsNothingWhileWritten) {
  std::ofstream(path("target")) << "old\r\n";
  ASSERT_EQ(chmod(path("target").c_str(), 0600), 0);
  const mode_t old_mask = umask(0);
  TextWriter original;
  ASSERT_TRUE(original.open(path("target").c_str()));
  Replacement replacement;
  ASSERT_TRUE(replacement.open(path("target").c_str(), std::move(original)));
  umask(old_mask);
  ASSERT_TRUE(replacement.lines().write_line("secret"));
  struct stat st;
  ASSERT_EQ(fstat(static_cast<int>(replacement.lines().handle()), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1) << "the new file has a name";
}

}  // namespace
