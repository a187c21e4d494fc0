// End-to-end tests of the steps that put an in-place result in the input's
// place, each made to fail under strace: every failure names the system's
// own reason, the folder's names are on the disk before the summary, and a
// file the run cannot remove or put back is named so the user can find it.
#include <fstream>
#include <map>
#include <string>

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "in_place.h"
#include "syscall_stepper.h"

namespace {

namespace fs = std::filesystem;

class InPlaceSteps : public InPlaceTest {
 protected:
  void SetUp() override {
    InPlaceTest::SetUp();
    prepare_repeatable_run();
  }
  // The stat call that checks the place, in a traced run that is then
  // undone: the first one after the exchange, or the last one before it.
  // Its name differs between systems (newfstatat, fstatat64, statx), and
  // strace counts each name on its own, so the call comes with its number
  // among the calls of that name.
  struct Call {
    std::string name;
    int number = 0;
  };
  Call stat_at_the_exchange(bool after) {
    const fs::path trace = root_ / "trace";
    run(traced_to(trace, {"-e", "trace=%%stat,renameat2"}));
    std::ifstream in(trace);
    std::map<std::string, int> calls;
    Call before;
    Call found;
    bool exchanged = false;
    for (std::string line; std::getline(in, line);) {
      const std::string name = line.substr(0, line.find('('));
      if (line.find("RENAME_EXCHANGE") != std::string::npos) {
        exchanged = true;
        if (after) continue;
        found = before;
        break;
      }
      if (name == "renameat2") continue;
      ++calls[name];
      // Calls on a handle alone (fstat) are counted, but do not check the place.
      if (line.find("AT_EMPTY_PATH") != std::string::npos) continue;
      const Call call{name, calls[name]};
      if (!exchanged) {
        before = call;
      } else {
        found = call;
        break;
      }
    }
    write_input(kInput);
    return found;
  }
};

// After the exchange and the removal of the old file, the folder itself is
// synced, before the first byte of the summary.
TEST_F(InPlaceSteps, FolderIsSyncedBeforeTheSummary) {
  STRACE_OR_SKIP();
  const fs::path trace = root_ / "trace";
  const Outcome outcome =
      run(traced_to(trace, {"-y", "-e", "trace=renameat2,unlinkat,fsync,write"}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string folder = "<" + fs::canonical(dir_).string() + ">";
  std::ifstream in(trace);
  std::vector<std::string> steps;
  for (std::string line; std::getline(in, line);) {
    if (line.find("RENAME_EXCHANGE") != std::string::npos) steps.push_back("exchange");
    if (line.rfind("unlinkat(", 0) == 0) steps.push_back("remove");
    if (line.rfind("fsync(", 0) == 0 && line.find(folder) != std::string::npos) {
      steps.push_back("sync folder");
    }
    if (line.rfind("write(1<", 0) == 0 && line.find("Lines In") != std::string::npos) {
      steps.push_back("summary");
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"exchange", "remove", "sync folder", "summary"}));
  EXPECT_EQ(file("infile.euc"), kResult);
}

// Each step that fails stops the run with the system's reason for it.
struct StepCase {
  const char* name;
  std::vector<std::string> strace;
  const char* message;
  const char* place_holds;  // what infile.euc holds afterwards
};

const StepCase kStepCases[] = {
    {"naming_the_result",
     {"-e", "trace=linkat", "-e", "inject=linkat:error=EIO"},
     "dedupe: outfile.euc: Input/output error\n",
     kInput},
    {"exchange",
     {"-e", "trace=renameat2", "-e", "inject=renameat2:error=EXDEV"},
     "dedupe: outfile.euc: Invalid cross-device link\n",
     kInput},
    // A file system without the exchange falls back to a rename.
    {"rename_without_exchange",
     {"-e", "trace=renameat2,renameat", "-e", "inject=renameat2:error=EINVAL", "-e",
      "inject=renameat:error=EXDEV"},
     "dedupe: outfile.euc: Invalid cross-device link\n",
     kInput},
    // The result is in place but may not be on the disk yet.
    {"sync_of_the_folder",
     {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=3"},
     "dedupe: outfile.euc: Input/output error\n",
     kResult},
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class FailedStep : public InPlaceSteps, public testing::WithParamInterface<StepCase> {};

TEST_P(FailedStep, GivesTheSystemsReason) {
  STRACE_OR_SKIP();
  const StepCase& c = GetParam();
  const Outcome outcome = run(under_strace(c.strace));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, c.message);
  EXPECT_EQ(file("infile.euc"), c.place_holds);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedStep, testing::ValuesIn(kStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The check of what the exchange took out of the place fails: the old file
// is put back, and the reason is the check's.
TEST_F(InPlaceSteps, FailedCheckAfterTheExchangePutsTheFileBack) {
  STRACE_OR_SKIP();
  const Call check = stat_at_the_exchange(true);
  ASSERT_GT(check.number, 0);
  const Outcome outcome =
      run(under_strace({"-e", "trace=" + check.name, "-e",
                        "inject=" + check.name + ":error=EIO:when=" + std::to_string(check.number)}));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "dedupe: outfile.euc: Input/output error\n");
  EXPECT_EQ(file("infile.euc"), kInput);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The old file, exchanged out of the place, cannot be removed: the result
// stays in place and the run names the old file.
TEST_F(InPlaceSteps, FailedRemovalNamesTheOldFile) {
  STRACE_OR_SKIP();
  for (const auto& [error, text] : {std::pair{"EIO", "Input/output error"},
                                    std::pair{"EROFS", "Read-only file system"}}) {
    SCOPED_TRACE(error);
    for (const std::string& name : leftovers()) fs::remove(in_dir(name.c_str()));
    write_input(kInput);
    const Outcome outcome = run(under_strace(
        {"-e", "trace=unlinkat", "-e", std::string("inject=unlinkat:error=") + error}));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(file("infile.euc"), kResult);
    const std::vector<std::string> left = leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(is_left_name(left[0])) << left[0];
    EXPECT_EQ(outcome.err, "dedupe: " + left[0] + ": " + text + "\n");
    EXPECT_EQ(file(left[0].c_str()), kInput);
  }
}

// Another program saves infile.euc between the last check and the exchange
// (held there): the exchange takes the saved file out of the place, the
// check after it sees so, and it is put back. When putting it back keeps
// failing, the run says where the saved file lies.
TEST_F(InPlaceSteps, SaveAtTheExchangeIsPutBackOrNamed) {
  STRACE_OR_SKIP();
  const Call check = stat_at_the_exchange(false);
  ASSERT_GT(check.number, 0);
  const std::string saved = "saved\r\n";
  for (const bool put_back_fails : {false, true}) {
    SCOPED_TRACE(put_back_fails ? "putting back fails" : "put back");
    for (const std::string& name : leftovers()) fs::remove(in_dir(name.c_str()));
    write_input(kInput);
    std::vector<std::string> options = {
        "-e", "trace=" + check.name + ",renameat2", "-e",
        "inject=" + check.name + ":delay_exit=1500000:when=" + std::to_string(check.number)};
    if (put_back_fails) {
      options.insert(options.end(), {"-e", "inject=renameat2:error=EBUSY:when=2+"});
    }
    Launch launch = under_strace(options);
    launch.while_running = [&] {
      // Named just before the check, which is then held.
      EXPECT_TRUE(wait_until([&] { return !leftovers().empty(); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      spit(root_ / "saved", saved);
      fs::rename(root_ / "saved", in_dir("infile.euc"));
    };
    const Outcome outcome = run(launch);
    EXPECT_EQ(outcome.status, 1);
    if (!put_back_fails) {
      EXPECT_EQ(outcome.err, "dedupe: infile.euc: changed during the run\n");
      EXPECT_EQ(file("infile.euc"), saved);
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      continue;
    }
    const std::vector<std::string> left = leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(is_left_name(left[0])) << left[0];
    EXPECT_EQ(outcome.err, "dedupe: infile.euc: changed during the run\ndedupe: " + left[0] +
                               ": Device or resource busy\n");
    EXPECT_EQ(file(left[0].c_str()), saved) << "the saved text, where the message says";
  }
}

// Two saves by rename land around the exchange: the first is exchanged
// out of the place and found not to be the file read; the second lands
// before the old file could go back. The newest save keeps the place, the
// first is left beside it and named, and nothing is removed.
TEST_F(InPlaceSteps, SecondSaveDuringThePutBackIsKept) {
  STEPPER_OR_SKIP();
  const auto save = [&](const std::string& text) {
    spit(root_ / "saved", text);
    fs::rename(root_ / "saved", in_dir("infile.euc"));
  };
  SyscallStepper run(dir_, root_);
  ASSERT_TRUE(run.started()) << run.why_not();
  // Named, checked, then held as the exchange begins.
  ASSERT_TRUE(run.step_until([](const SystemCall& call) {
    return call.entry && call.name() == "renameat2";
  }));
  save("first\r\n");
  // Exchanged, then held at the check of what came out.
  ASSERT_TRUE(run.next_entry());
  EXPECT_NE(run.call().name().find("stat"), std::string::npos) << run.call().name();
  save("second\r\n");
  const Outcome outcome = run.finish();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(file("infile.euc"), "second\r\n");
  const std::vector<std::string> left = leftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(is_left_name(left[0])) << left[0];
  EXPECT_EQ(file(left[0].c_str()), "first\r\n");
  EXPECT_EQ(outcome.err, "dedupe: infile.euc: changed during the run\ndedupe: " + left[0] +
                             ": left here: another program changed the file meanwhile\n");
}

// The old file cannot be removed and the folder's sync fails too: the
// message names both, the file left first.
TEST_F(InPlaceSteps, FailedRemovalIsNamedWhateverFailsAfterIt) {
  STRACE_OR_SKIP();
  const Outcome outcome = run(under_strace({"-e", "trace=unlinkat,fsync", "-e",
                                            "inject=unlinkat:error=EIO", "-e",
                                            "inject=fsync:error=EIO:when=3"}));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(file("infile.euc"), kResult);
  const std::vector<std::string> left = leftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(file(left[0].c_str()), kInput);
  EXPECT_EQ(outcome.err, "dedupe: outfile.euc: Input/output error\ndedupe: " + left[0] +
                             ": Input/output error\n");
}

// The old file gets its first extended attribute while the run lists them
// (held between the call that sizes the list and the one that reads it):
// no crash, the attribute stays and the run says the file changed.
TEST_F(InPlaceSteps, AttributeAddedWhileListedIsNoCrash) {
  STEPPER_OR_SKIP();
  SyscallStepper run(dir_, root_);
  ASSERT_TRUE(run.started()) << run.why_not();
  // The first listing of the old file's attributes has just sized the list.
  ASSERT_TRUE(run.step_until([](const SystemCall& call) {
    return !call.entry && call.name() == "flistxattr";
  }));
  EXPECT_EQ(setxattr(in_dir("infile.euc").c_str(), "user.origin", "x", 1, 0), 0);
  const Outcome outcome = run.finish();
  EXPECT_EQ(outcome.status, 1) << "ended by a signal: " << -outcome.status;
  EXPECT_EQ(outcome.err, "dedupe: infile.euc: changed during the run\n");
  EXPECT_EQ(file("infile.euc"), kInput);
  char value[8] = {};
  EXPECT_EQ(getxattr(in_dir("infile.euc").c_str(), "user.origin", value, sizeof value), 1);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Where the file system makes no unnamed files, the result is named from the
// start and the run works as well.
TEST_F(InPlaceSteps, WorksWithoutUnnamedFiles) {
  STRACE_OR_SKIP();
  const fs::path trace = root_ / "trace";
  run(traced_to(trace, {"-e", "trace=openat"}));
  const int unnamed = number_of_call(calls_in(trace, "openat"), "O_TMPFILE");
  ASSERT_GT(unnamed, 0);
  write_input(kInput);
  for (const char* error : {"EOPNOTSUPP", "EISDIR", "EINVAL"}) {
    SCOPED_TRACE(error);
    write_input(kInput);
    const Outcome outcome = run(under_strace(
        {"-e", "trace=openat", "-e",
         "inject=openat:error=" + std::string(error) + ":when=" + std::to_string(unnamed)}));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(file("infile.euc"), kResult);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
