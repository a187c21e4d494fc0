// What only a POSIX system can do to the reader and the writer: a read that
// fails (/proc), a full device, file size limits, permission bits and the
// umask, symbolic links, two names for one device.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "text_files/text_files_test.h"
#include "text_files/text_reader.h"
#include "text_files/text_writer.h"

namespace {

namespace fs = std::filesystem;

rlimit file_size_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  return limit;
}

void set_file_size_limit(rlim_t bytes) {
  rlimit limit = file_size_limit();
  limit.rlim_cur = bytes;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

TEST_F(TextFilesTest, ReadErrorEndsTheDataAndIsReported) {
  // Reading /proc/self/mem at offset 0 fails with EIO.
  TextReader reader;
  ASSERT_TRUE(reader.open("/proc/self/mem"));
  char line[1024];
  read_line(reader, line, sizeof line, '\n');
  EXPECT_TRUE(reader.at_end());
  EXPECT_EQ(reader.read_error(), EIO);
}

TEST_F(TextFilesTest, FailedWriteStaysFailed) {
  TextWriter writer;
  ASSERT_TRUE(writer.open("/dev/full"));
  writer.write("a");
  EXPECT_FALSE(writer.flush());
  EXPECT_EQ(writer.error(), ENOSPC);
  writer.write("b");
  EXPECT_FALSE(writer.flush());
  EXPECT_FALSE(writer.close());
  EXPECT_EQ(writer.error(), ENOSPC);
}

// New files get 0666 less the umask.
TEST_F(TextFilesTest, NewFileFollowsTheUmask) {
  const mode_t old_mask = umask(022);
  TextWriter writer;
  ASSERT_TRUE(writer.open(path("new").c_str()));
  ASSERT_TRUE(writer.close());
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(TextFilesTest, IdentityFollowsSymbolicLinks) {
  std::ofstream(path("a")) << "x";
  fs::create_symlink(path("a"), path("soft"));
  fs::create_symlink(path("missing"), path("dangling"));
  TextReader reader;
  ASSERT_TRUE(reader.open(path("a").c_str()));
  const auto same = [&](const char* name) {
    return identity_of_name(path(name).c_str()).is_same_regular_file(reader.identity());
  };
  EXPECT_TRUE(same("soft"));
  EXPECT_FALSE(same("dangling"));
}

// Two names for one device lose nothing when both are written: only regular
// files are ever the same file.
TEST_F(TextFilesTest, DevicesAreNeverTheSameFile) {
  fs::create_symlink("/dev/null", path("null"));
  const FileIdentity null = identity_of_name("/dev/null");
  ASSERT_TRUE(null.known);
  EXPECT_FALSE(null.regular);
  EXPECT_FALSE(identity_of_name(path("null").c_str()).is_same_regular_file(null));
}

// A file the writer creates itself is its own, whatever the umask makes of
// its permission bits: only a file that was there already can be read-only.
TEST_F(TextFilesTest, CreatedFileIsWritableWhateverTheUmask) {
  const mode_t old_mask = umask(0222);
  TextWriter writer;
  EXPECT_TRUE(writer.open(path("created").c_str()));
  umask(old_mask);
  EXPECT_TRUE(writer.write_line("x"));
  EXPECT_TRUE(writer.close());
}

// After a failed write the file ends where the last complete flush ended:
// never in the middle of a line.
TEST_F(TextFilesTest, FailedFlushCutsTheFileBackToWholeLines) {
  TextWriter writer;
  ASSERT_TRUE(writer.open(path("out").c_str()));
  ASSERT_TRUE(writer.make_empty());
  ASSERT_TRUE(writer.write_line("first"));
  // Let the next write fail part way: 3 more bytes may go in, no more.
  signal(SIGXFSZ, SIG_IGN);
  const rlimit old_limit = file_size_limit();
  set_file_size_limit(10);
  EXPECT_FALSE(writer.write_line("second line"));
  set_file_size_limit(old_limit.rlim_cur);
  EXPECT_EQ(writer.error(), EFBIG);
  EXPECT_EQ(slurp(path("out")), "first\r\n");
}

// Through a symbolic link, the replacement goes beside the real file and
// takes its permission bits; the link stays a link. The original stays open
// throughout, as POSIX allows.
TEST_F(TextFilesTest, ReplacementThroughSymbolicLink) {
  std::ofstream(path("target")) << "old\r\n";
  ASSERT_EQ(chmod(path("target").c_str(), 0640), 0);
  fs::create_symlink("target", path("link"));
  const std::string link = path("link");
  {
    TextWriter original;
    ASSERT_TRUE(original.open(path("target").c_str()));
    TextWriter dropped;
    ASSERT_TRUE(dropped.open_replacement(link.c_str(), original.handle()));
    ASSERT_TRUE(dropped.write_line("never"));
  }
  EXPECT_EQ(slurp(path("target")), "old\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 2) << "left a file behind";

  TextWriter original;
  ASSERT_TRUE(original.open(path("target").c_str()));
  TextWriter writer;
  ASSERT_TRUE(writer.open_replacement(link.c_str(), original.handle()));
  ASSERT_TRUE(writer.write_line("new"));
  EXPECT_EQ(slurp(path("target")), "old\r\n");
  ASSERT_TRUE(writer.close());
  EXPECT_EQ(slurp(path("target")), "new\r\n") << "the real file behind the link";
  EXPECT_TRUE(fs::is_symlink(path("link")));
  struct stat st;
  ASSERT_EQ(stat(path("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 2);
}

}  // namespace
