// What only a POSIX system can do to the reader and the writer: a read that
// fails (/proc), a full device, file size limits, permission bits and the
// umask, symbolic links, two names for one device.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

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

// Files over 2 GiB open, and their sizes and offsets fit, only with a 64-bit
// off_t, which 32-bit builds ask for (_FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8, "no large-file support");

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
    return identity_at(path(name)).is_same_file(identity_of(reader.handle()));
  };
  EXPECT_TRUE(same("soft"));
  EXPECT_FALSE(same("dangling"));
}

// Two names for one character device lose nothing when both are written:
// such a device is never the same file.
TEST_F(TextFilesTest, DevicesAreNeverTheSameFile) {
  fs::create_symlink("/dev/null", path("null"));
  const FileIdentity null = identity_at("/dev/null");
  ASSERT_EQ(null.kind, FileIdentity::Kind::kOther);
  EXPECT_FALSE(identity_at(path("null")).is_same_file(null));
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

}  // namespace
