// End-to-end tests of in-place runs where the file system lacks what the
// usual way needs: unnamed files, the exchange of two names, hard links
// (a FUSE or network file system, shown here by failing those calls under
// strace). The result takes the place all the same, and a file left behind
// says by its name what it is.
#include <signal.h>

#include <gtest/gtest.h>

#include "in_place.h"

namespace {

namespace fs = std::filesystem;

class WithoutExchange : public InPlaceTest {
 protected:
  void SetUp() override {
    InPlaceTest::SetUp();
    prepare_repeatable_run();
  }

  // The number of the first call of `call` whose traced line holds `marker`
  // in an untouched run.
  int number_of(const std::string& call, const std::string& marker) {
    const fs::path trace = root_ / "trace";
    run(traced_to(trace, {"-e", "trace=" + call}));
    write_input(kInput);
    const int number = number_of_call(calls_in(trace, call), marker);
    EXPECT_GT(number, 0) << call << " with " << marker;
    return number;
  }

  // strace options that fail that call with `error`.
  std::vector<std::string> fail_call(const std::string& call, const std::string& marker,
                                     const std::string& error) {
    return {"-e", "inject=" + call + ":error=" + error +
                      ":when=" + std::to_string(number_of(call, marker))};
  }
};

// Each lack alone and together: the run completes, the folder holds its
// three names alone.
TEST_F(WithoutExchange, ResultTakesThePlace) {
  STRACE_OR_SKIP();
  const std::vector<std::string> no_unnamed = fail_call("openat", "O_TMPFILE", "EOPNOTSUPP");
  const std::vector<std::string> no_exchange =
      fail_call("renameat2", "RENAME_EXCHANGE", "EINVAL");
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> injections;
    const char* traced;
  } cases[] = {
      {"no exchange", {no_exchange}, "trace=renameat2"},
      // The second name fails: the old file is proven in the place, then
      // replaced.
      {"no exchange, no hard links",
       {no_exchange, {"-e", "inject=linkat:error=EPERM:when=2+"}},
       "trace=renameat2,linkat"},
      // The unfinished name then goes by a link and a removal, since the
      // file system refuses to be told not to replace.
      {"no unnamed files, no exchange",
       {no_unnamed, {"-e", "inject=renameat2:error=EINVAL"}},
       "trace=openat,renameat2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_input(kInput);
    std::vector<std::string> options = {"-e", c.traced};
    for (const auto& injection : c.injections) {
      options.insert(options.end(), injection.begin(), injection.end());
    }
    const Outcome outcome = run(under_strace(options));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, summary(4, 3));
    EXPECT_EQ(file("infile.euc"), kResult);
    EXPECT_TRUE(fs::is_symlink(in_dir("outfile.euc")));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// Without the exchange, the old file goes aside and the result into the
// place by renames, and the old file is proven after that: a change found
// then puts it back, and the result goes.
TEST_F(WithoutExchange, ChangeFoundAfterTheSwapPutsTheOldFileBack) {
  STRACE_OR_SKIP();
  // Held at the proof's first read: the change lands on the old file,
  // aside by then, whose bytes the proof then reads.
  // The loader reads with pread64 too: the proof's call is the one that
  // reads the input's first line.
  const std::string proof = std::to_string(number_of("pread64", "b\\r\\na"));
  std::vector<std::string> options = {"-e", "trace=renameat2,pread64", "-e",
                                      "inject=pread64:delay_enter=1000000:when=" + proof};
  const std::vector<std::string> no_exchange =
      fail_call("renameat2", "RENAME_EXCHANGE", "EINVAL");
  options.insert(options.end(), no_exchange.begin(), no_exchange.end());
  Launch launch = under_strace(options);
  launch.while_running = [&] {
    std::string second;
    ASSERT_TRUE(wait_until([&] {
      for (const std::string& name : leftovers()) {
        if (is_left_name(name) && file(name.c_str()) == kInput &&
            file("infile.euc") == kResult) {
          second = name;
        }
      }
      return !second.empty();
    })) << "the old file never went aside";
    // Written through the name, into the same file.
    spit(in_dir(second.c_str()), "z\r\ny\r\nz\r\nx\r\n");
  };
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "dedupe: infile.euc: changed during the run\n");
  EXPECT_EQ(file("infile.euc"), "z\r\ny\r\nz\r\nx\r\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Killed while it writes its result on a file system without unnamed
// files, the run leaves that result under a name no whole file has; a
// catchable signal leaves nothing (see the interrupted runs' tests).
TEST_F(WithoutExchange, KilledRunLeavesAnUnfinishedName) {
  STRACE_OR_SKIP();
  // What is traced comes first: strace reads its options in order.
  std::vector<std::string> options = {"-e", "trace=openat,fsync", "-e",
                                      "inject=fsync:delay_exit=2000000:when=1"};
  const std::vector<std::string> no_unnamed = fail_call("openat", "O_TMPFILE", "EOPNOTSUPP");
  options.insert(options.end(), no_unnamed.begin(), no_unnamed.end());
  Launch launch = under_strace(options);
  launch.while_running = [&] {
    pid_t pid = 0;
    ASSERT_TRUE(wait_until([&] { return (pid = holder_of_file_in(dir_, "outfile.euc.")) != 0; }));
    kill(pid, SIGKILL);
  };
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, -SIGKILL);
  EXPECT_EQ(file("infile.euc"), kInput);
  const std::vector<std::string> left = leftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(is_left_name(left[0], ".unfinished")) << left[0];
}

}  // namespace
