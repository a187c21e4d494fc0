// End-to-end tests of two runs at once on the same files: the one that
// comes second finds them taken and stops before it writes a byte to them;
// the first completes, its outputs whole and its own. Files that hold no
// data (/dev/null) are shared freely, and a killed run leaves no claim.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "in_place.h"

namespace {

namespace fs = std::filesystem;

const std::string kFirstText = crlf_lines({"b", "a", "b", "c", "a"});

// The second run starts at once, never under a slow wrapper: it must meet
// the first while that one is held.
Launch at_once() {
  Launch launch;
  launch.wrappable = false;
  return launch;
}
const std::string kSecondText = crlf_lines({"z", "z", "y"});

class TwoRuns : public InPlaceTest {
 protected:
  // Runs dedupe with its reads of infile.euc held, and `meanwhile` once it
  // has emptied duplicates.euc.
  Outcome run_held_while_reading(const std::function<void()>& meanwhile) {
    Launch launch = under_strace({"-P", in_dir("infile.euc").string(), "-e", "trace=read",
                                  "-e", "inject=read:delay_enter=1500000:when=1"});
    launch.while_running = [&] {
      EXPECT_TRUE(wait_until([&] {
        std::error_code none;
        return fs::file_size(in_dir("duplicates.euc"), none) == 0;
      }));
      meanwhile();
    };
    return run(launch);
  }
};

// The user saves another text as infile.euc and starts dedupe again while
// the first run still reads: the second refuses, and the first run's
// outputs hold its own lines only, none cut.
TEST_F(TwoRuns, SecondRunRefusesAndChangesNothing) {
  STRACE_OR_SKIP();
  write_input(kFirstText);
  spit(in_dir("duplicates.euc"), "old\r\n");
  spit(in_dir("outfile.euc"), "old\r\n");
  fs::create_directory(root_ / "second");
  Outcome second;
  const Outcome first = run_held_while_reading([&] {
    spit(root_ / "saved", kSecondText);
    fs::rename(root_ / "saved", in_dir("infile.euc"));
    second = run_process(dir_, root_ / "second", at_once());
    EXPECT_EQ(file("outfile.euc"), "old\r\n") << "the second run emptied outfile.euc";
  });
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "dedupe: duplicates.euc: in use by another run\n");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, summary(5, 3));
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b", "a"}));
  EXPECT_EQ(file("outfile.euc"), crlf_lines({"a", "b", "c"}));
  EXPECT_EQ(file("infile.euc"), kSecondText);
}

// Runs in two folders whose outfile.euc is one file: the second finds it
// taken while the first writes it.
TEST_F(TwoRuns, SharedOutfileIsTakenToo) {
  STRACE_OR_SKIP();
  const fs::path other = root_ / "other";
  fs::create_directory(other);
  spit(root_ / "shared", "old\r\n");
  write_input(kFirstText);
  spit(other / "infile.euc", kSecondText);
  fs::create_symlink(root_ / "shared", in_dir("outfile.euc"));
  fs::create_symlink(root_ / "shared", other / "outfile.euc");
  fs::create_directory(root_ / "second");
  Launch launch = under_strace({"-P", (root_ / "shared").string(), "-e", "trace=write", "-e",
                                "inject=write:delay_enter=1500000:when=1"});
  Outcome second;
  launch.while_running = [&] {
    EXPECT_TRUE(wait_until([&] { return holder_of_file_in(root_, "shared") != 0; }));
    second = run_process(other, root_ / "second", at_once());
  };
  const Outcome first = run(launch);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "dedupe: outfile.euc: in use by another run\n");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(slurp(root_ / "shared"), crlf_lines({"a", "b", "c"}));
}

// Two in-place runs started together on one file, again and again: one
// result each time, and nothing left in the folder.
TEST_F(TwoRuns, InPlaceRunsStartedTogether) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    write_input(kFirstText);
    fs::remove(in_dir("outfile.euc"));
    link_outfile_to_input(LinkKind::kSymbolic);
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    Outcome a;
    Outcome b;
    std::thread other([&] { b = run_process(dir_, root_ / "b", Launch{}); });
    a = run_process(dir_, root_ / "a", Launch{});
    other.join();
    for (const Outcome* outcome : {&a, &b}) {
      EXPECT_TRUE(outcome->status == 0 ||
                  (outcome->status == 1 &&
                   (outcome->err == "dedupe: duplicates.euc: in use by another run\n" ||
                    outcome->err == "dedupe: infile.euc: in use by another run\n" ||
                    outcome->err == "dedupe: infile.euc: changed during the run\n")))
          << outcome->status << " " << outcome->err;
    }
    EXPECT_TRUE(a.status == 0 || b.status == 0);
    EXPECT_EQ(file("infile.euc"), crlf_lines({"a", "b", "c"}));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// A terminal, a pipe or /dev/null holds no data: two runs may write there
// at once.
TEST_F(TwoRuns, ShareFilesThatHoldNoData) {
  STRACE_OR_SKIP();
  write_input(kFirstText);
  fs::create_symlink("/dev/null", in_dir("duplicates.euc"));
  fs::create_symlink("/dev/null", in_dir("outfile.euc"));
  fs::create_directory(root_ / "second");
  Outcome second;
  Launch launch = under_strace({"-P", in_dir("infile.euc").string(), "-e", "trace=read", "-e",
                                "inject=read:delay_enter=1000000:when=1"});
  launch.while_running = [&] {
    EXPECT_TRUE(wait_until([&] { return holder_of_file_in(dir_, "infile.euc") != 0; }));
    second = run_process(dir_, root_ / "second", at_once());
  };
  const Outcome first = run(launch);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.out, summary(5, 3));
}

// A run killed while it holds its files leaves no claim on them.
TEST_F(TwoRuns, KilledRunLeavesNoClaim) {
  STRACE_OR_SKIP();
  write_input(kFirstText);
  spit(in_dir("duplicates.euc"), "old\r\n");
  run_held_while_reading([&] {
    const pid_t pid = holder_of_file_in(dir_, "duplicates.euc");
    ASSERT_NE(pid, 0);
    kill(pid, SIGKILL);
  });
  const Outcome again = run();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(file("duplicates.euc"), crlf_lines({"b", "a"}));
}

}  // namespace
