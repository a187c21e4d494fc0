// End-to-end tests of an in-place run while another program can write the
// file: one that holds it open for writing, or mapped writable, would go on
// writing into the old file after the run replaced it, and lose all of it.
// The run refuses before it changes anything, and the other program's later
// write lands in the file it still has in the place.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "in_place.h"

namespace {

// Another program's hold on the file, and the write it makes later.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes "n" over the first byte, the "b" of the first line.
  virtual void write_later() = 0;
};

class OpenForWriting : public Writer {
 public:
  explicit OpenForWriting(const std::filesystem::path& file)
      : fd_(open(file.c_str(), O_WRONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
  }
  ~OpenForWriting() override { close(fd_); }
  void write_later() override { EXPECT_EQ(pwrite(fd_, "n", 1, 0), 1); }

 private:
  int fd_;
};

// Mapped, then closed: only the mapping still writes the file.
class MappedWritable : public Writer {
 public:
  explicit MappedWritable(const std::filesystem::path& file) {
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    map_ = mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    EXPECT_NE(map_, MAP_FAILED) << std::strerror(errno);
  }
  ~MappedWritable() override { munmap(map_, 1); }
  void write_later() override {
    static_cast<char*>(map_)[0] = 'n';
    EXPECT_EQ(msync(map_, 1, MS_SYNC), 0);
  }

 private:
  void* map_ = MAP_FAILED;
};

struct WriterCase {
  const char* name;
  std::unique_ptr<Writer> (*hold)(const std::filesystem::path& file);
};

const WriterCase kWriters[] = {
    {"open_for_writing",
     [](const std::filesystem::path& file) -> std::unique_ptr<Writer> {
       return std::make_unique<OpenForWriting>(file);
     }},
    {"mapped_writable",
     [](const std::filesystem::path& file) -> std::unique_ptr<Writer> {
       return std::make_unique<MappedWritable>(file);
     }},
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class HeldByAWriter : public InPlaceTest, public testing::WithParamInterface<WriterCase> {};

TEST_P(HeldByAWriter, InPlaceRunRefusesAndTheLaterWriteIsKept) {
  write_input(kInput);
  spit(in_dir("duplicates.euc"), "old\r\n");
  link_outfile_to_input(LinkKind::kSymbolic);
  std::unique_ptr<Writer> writer = GetParam().hold(in_dir("infile.euc"));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "dedupe: infile.euc: open for writing by another program\n");
  EXPECT_EQ(file("infile.euc"), kInput);
  EXPECT_EQ(file("duplicates.euc"), "old\r\n") << "changed before the refusal";
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  writer->write_later();
  EXPECT_EQ(file("infile.euc"), "n\r\na\r\nb\r\nc\r\n");
}

// A run that writes its result elsewhere leaves the input as it is: any
// program may go on writing it.
TEST_P(HeldByAWriter, PlainRunReadsAsEver) {
  write_input(kInput);
  std::unique_ptr<Writer> writer = GetParam().hold(in_dir("infile.euc"));
  const Outcome outcome = run();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(file("outfile.euc"), kResult);
  writer->write_later();
  EXPECT_EQ(file("infile.euc"), "n\r\na\r\nb\r\nc\r\n");
}

INSTANTIATE_TEST_SUITE_P(Table, HeldByAWriter, testing::ValuesIn(kWriters),
                         [](const auto& info) { return info.param.name; });

}  // namespace
