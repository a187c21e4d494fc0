// An in-place run held at every system call after it has read its input,
// one call at a time, while another program reaches the file by its name
// (tests/other_program.h): whatever the moment, the other program's work
// must survive, nothing unnamed may be left, and the run's status and
// message must say what happened. On the local file system, and on one
// without unnamed files or the exchange of two names (bindfs), where the
// run takes its other path.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "bind_mount.h"
#include "in_place.h"
#include "other_program.h"
#include "syscall_stepper.h"

namespace {

namespace fs = std::filesystem;

enum class Volume { kLocal, kFuse };

// A few hundred bytes, with repeats, whose first line is not the first in
// order: every edit of the old file differs from the same edit of the
// result.
std::string stepper_input() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string((i * 7 + 3) % 25) + "\r\n";
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find("\r\n", start) + 2;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string sorted_once(const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  const std::set<std::string> distinct(lines.begin(), lines.end());
  std::string result;
  for (const std::string& line : distinct) result += line;
  return result;
}

// What a run does after it has read its input, untouched.
struct Course {
  std::vector<std::string> calls;  // the call of each stop, from stop 1
  // The last stop at which the place still holds the old file: the call
  // made there puts the result in. What another program does to the place
  // up to it lands on the old file; after it, on the result.
  int last_on_old_file = 0;
  // The stops at which the place holds no file: where the file system
  // cannot exchange two names, the old file goes aside a moment before the
  // result comes in. Another program that reaches the file by its name
  // then finds none (and loses nothing); one that saves a file there keeps
  // the place.
  std::set<int> empty_place;
};

// What a line of a message names: "dedupe: NAME: REASON".
std::string named_in(const std::string& line) {
  const std::string prefix = "dedupe: ";
  if (line.rfind(prefix, 0) != 0) return "";
  const std::size_t colon = line.find(": ", prefix.size());
  return colon == std::string::npos ? "" : line.substr(prefix.size(), colon - prefix.size());
}

// A short account of what a name holds, for a failure's message.
std::string shown(const fs::path& file) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(file, error);
  if (!fs::exists(status)) return "nothing";
  if (fs::is_symlink(status)) return "a link to " + fs::read_symlink(file, error).string();
  std::string bytes = slurp(file);
  if (bytes.size() > 24) bytes = bytes.substr(0, 12) + "..." + bytes.substr(bytes.size() - 12);
  std::string text = std::to_string(fs::file_size(file, error)) + " bytes \"";
  for (const char c : bytes) text += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
  return text + "\"";
}

struct StepperCase {
  Volume volume;
  LinkKind link;
  const OtherAction* action;
};

std::string case_name(const StepperCase& c) {
  return std::string(c.volume == Volume::kLocal ? "local_" : "fuse_") +
         (c.link == LinkKind::kSymbolic ? "symlink_" : "hardlink_") + c.action->name;
}

void PrintTo(const StepperCase& c, std::ostream* os) { *os << case_name(c); }

std::vector<StepperCase> all_cases() {
  std::vector<StepperCase> cases;
  for (const Volume volume : {Volume::kLocal, Volume::kFuse}) {
    for (const LinkKind link : {LinkKind::kSymbolic, LinkKind::kHard}) {
      for (const OtherAction& action : other_actions()) cases.push_back({volume, link, &action});
    }
  }
  return cases;
}

class InPlaceStepper : public InPlaceTest, public testing::WithParamInterface<StepperCase> {
 protected:
  void SetUp() override {
    InPlaceTest::SetUp();
    STEPPER_OR_SKIP();
    area_ = dir_;
    real_area_ = dir_;
    if (GetParam().volume == Volume::kFuse) {
      real_area_ = root_ / "disk";
      area_ = root_ / "mount";
      fs::create_directory(real_area_);
      fs::create_directory(area_);
      mount_ = std::make_unique<BindMount>(real_area_, area_);
      if (!mount_->mounted()) {
        if (fuse_required()) FAIL() << mount_->why_not() << ", and DEDUPE_REQUIRE_FUSE is set";
        GTEST_SKIP() << "SKIPPED LOUDLY: " << mount_->why_not();
      }
    }
  }
  // The file system in user space goes before the folder that holds it.
  void TearDown() override {
    mount_.reset();
    InPlaceTest::TearDown();
  }

  // Each stop's run has a folder of its own, and its own captures, so that
  // stops can be run side by side; stop 0 is the untouched run.
  fs::path folder(int stop) const { return area_ / ("stop" + std::to_string(stop)); }
  fs::path captures(int stop) const { return root_ / ("captures" + std::to_string(stop)); }
  // The name the result takes: behind a symbolic link the input's own.
  const char* place_name() const {
    return GetParam().link == LinkKind::kHard ? "outfile.euc" : "infile.euc";
  }
  fs::path place(int stop) const { return folder(stop) / place_name(); }
  // The same folder and name beneath any file system in user space: what
  // is on the disk, whatever a client's copy of it still shows.
  fs::path real_folder(int stop) const { return real_area_ / folder(stop).filename(); }
  fs::path real_place(int stop) const { return real_folder(stop) / place_name(); }

  void make_folder(int stop) const {
    const std::lock_guard<std::mutex> writing(fork_lock());
    const fs::path folder = this->folder(stop);
    fs::create_directory(folder);
    fs::create_directory(captures(stop));
    spit(folder / "infile.euc", input_);
    EXPECT_EQ(chmod((folder / "infile.euc").c_str(), 0644), 0);
    spit(folder / "duplicates.euc", "old\r\n");
    if (GetParam().link == LinkKind::kHard) {
      fs::create_hard_link(folder / "infile.euc", folder / "outfile.euc");
    } else {
      fs::create_symlink("infile.euc", folder / "outfile.euc");
    }
    if (GetParam().action->prepare != nullptr) GetParam().action->prepare(folder);
  }
  // A file system in user space may still be letting go of a file the run
  // removed while it held it open (hidden as ".fuse_hidden..." until then).
  void remove_folder(int stop) const {
    std::error_code error;
    fs::remove_all(folder(stop), error);
    for (int attempt = 0; attempt < 200 && error; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      fs::remove_all(folder(stop), error);
    }
    EXPECT_FALSE(error) << folder(stop) << ": " << error.message();
    fs::remove_all(captures(stop));
  }
  void wait_until_let_go(int stop) const {
    const auto hidden = [&] {
      const std::vector<std::string> names = names_in(folder(stop));
      return std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return name.rfind(".fuse_hidden", 0) == 0;
      });
    };
    for (int attempt = 0; attempt < 2000 && hidden(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Course untouched_course() const;
  std::string act_at(int stop, const Course& course) const;
  std::string verdict(int stop, const Course& course, const Outcome& outcome) const;
  std::string untouched_verdict(int stop, const Outcome& outcome) const;

  const std::string input_ = stepper_input();
  const std::string result_ = sorted_once(input_);
  fs::path area_;       // where the runs' folder is made
  fs::path real_area_;  // the same, beneath any file system in user space
  std::unique_ptr<BindMount> mount_;
};

Course InPlaceStepper::untouched_course() const {
  make_folder(0);
  const ino_t old_file = stat_of(real_place(0)).st_ino;
  SyscallStepper run(folder(0), captures(0));
  EXPECT_TRUE(run.started()) << run.why_not();
  EXPECT_TRUE(step_past_end_of_input(run)) << "the run never read its input to the end";
  Course course;
  do {
    course.calls.push_back(run.call().name());
    struct stat st {};
    const int stop = static_cast<int>(course.calls.size());
    if (lstat(real_place(0).c_str(), &st) == 0) {
      if (st.st_ino == old_file) course.last_on_old_file = stop;
    } else if (errno == ENOENT) {
      course.empty_place.insert(stop);
    }
  } while (run.next_entry());
  const Outcome outcome = run.finish();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(slurp(place(0)), result_);
  remove_folder(0);
  return course;
}

// The run held at `stop`, the other program's work done there; what went
// wrong, or nothing.
std::string InPlaceStepper::act_at(int stop, const Course& course) const {
  make_folder(stop);
  SyscallStepper run(folder(stop), captures(stop));
  if (!run.started()) return run.why_not();
  if (!step_past_end_of_input(run)) return "the run never read its input to the end";
  for (int reached = 1; reached < stop; ++reached) {
    if (!run.next_entry()) return "the run ended before this stop";
  }
  if (run.call().name() != course.calls[static_cast<std::size_t>(stop - 1)]) {
    return "held at " + run.call().name() + ", not at the call of the untouched run";
  }
  OtherProgram other(*GetParam().action, place(stop));
  if (!other.acted_or_waits_on(run)) return "the other program neither acted nor waited on the run";
  const Outcome outcome = run.finish();
  std::string other_failed = other.finish();
  wait_until_let_go(stop);
  // Where the place stood empty, the other program found no file to act on:
  // the run then goes on as if untouched. A file system in user space may
  // also fail an action now and then: bindfs under load has answered an
  // open or a truncation of the place with ENOENT at a stop where the run
  // touches no name (about one stop in ten thousand). The other program is
  // told and loses nothing; the run must then go on as if untouched too.
  const bool found_none = other_failed == "the other program could not act" &&
                          (course.empty_place.count(stop) != 0 ||
                           GetParam().volume != Volume::kLocal);
  if (found_none) other_failed = untouched_verdict(stop, outcome);
  const std::string wrong = other_failed.empty() && !found_none ? verdict(stop, course, outcome)
                                                                : other_failed;
  remove_folder(stop);
  return wrong;
}

std::string InPlaceStepper::verdict(int stop, const Course& course,
                                    const Outcome& outcome) const {
  const OtherAction& action = *GetParam().action;
  const fs::path folder = real_folder(stop);
  const fs::path place = real_place(stop);
  const bool on_the_result = stop > course.last_on_old_file;
  // A file saved in the empty place stays, and the run says it changed.
  const bool in_the_empty_place = course.empty_place.count(stop) != 0;
  std::ostringstream wrong;
  // Whatever the message names beside the run's own files, the user has.
  std::set<std::string> named;
  std::istringstream lines(outcome.err);
  std::string first_line;
  for (std::string line; std::getline(lines, line);) {
    if (first_line.empty()) first_line = line;
    const std::string name = named_in(line);
    if (name.empty()) wrong << "a line of the message names no file: " << line << "; ";
    if (name != "infile.euc" && name != "outfile.euc") named.insert(name);
  }
  if (outcome.status == 0) {
    if (!outcome.err.empty()) wrong << "exit 0 with a message: " << outcome.err << "; ";
    if (!action.stands_on(place, result_)) {
      wrong << "exit 0, but the work is not on the file at the place, which holds "
            << shown(place) << "; ";
    } else if (!on_the_result && !action.carried_onto_the_result) {
      wrong << "exit 0, though the work was done to the old file; ";
    }
  } else if (outcome.status == 1) {
    if (on_the_result && !in_the_empty_place) {
      wrong << "exit 1, though the work was done to the result; ";
    }
    // A writer through the other name of a hard link is another file to a
    // file system in user space: the run finds it when it opens that name.
    if (first_line != "dedupe: infile.euc: changed during the run" &&
        first_line != "dedupe: outfile.euc: changed during the run" &&
        first_line != "dedupe: outfile.euc: open for writing by another program") {
      wrong << "exit 1 with " << (first_line.empty() ? "no message" : first_line) << "; ";
    }
    const bool kept = action.stands_on(place, input_) ||
                      std::any_of(named.begin(), named.end(), [&](const std::string& name) {
                        return action.stands_on(folder / name, input_);
                      });
    if (!kept) {
      wrong << "exit 1, but the work is neither on the file at the place, which holds "
            << shown(place) << ", nor in a file the message names; ";
    }
  } else {
    wrong << "ended with status " << outcome.status << ": " << outcome.err << "; ";
  }
  // Nothing the user was not told of.
  std::set<std::string> expected = {"infile.euc", "outfile.euc", "duplicates.euc"};
  expected.insert(action.own_files.begin(), action.own_files.end());
  expected.insert(named.begin(), named.end());
  for (const std::string& name : names_in(folder)) {
    if (expected.count(name) == 0) wrong << "left unnamed: " << name << "; ";
  }
  return wrong.str();
}

// A run the other program did nothing to: it completes, the result in the
// place and nothing beside it. An open that failed in the file system may
// still have broken the run's lease first: the run then gives the file back
// as it was, which loses nothing either.
std::string InPlaceStepper::untouched_verdict(int stop, const Outcome& outcome) const {
  std::ostringstream wrong;
  const bool given_back =
      outcome.status == 1 && outcome.err == "dedupe: infile.euc: changed during the run\n";
  if (outcome.status != 0 && !given_back) {
    wrong << "exit " << outcome.status << ": " << outcome.err << "; ";
  }
  if (slurp(real_place(stop)) != (given_back ? input_ : result_)) {
    wrong << "the place holds " << shown(real_place(stop)) << "; ";
  }
  for (const std::string& name : names_in(real_folder(stop))) {
    if (name != "infile.euc" && name != "outfile.euc" && name != "duplicates.euc") {
      wrong << "left unnamed: " << name << "; ";
    }
  }
  return wrong.str();
}

// The stops side by side, on two workers a core (at most four: much of a
// run is waiting, on the tracer or the file system): each run is its own
// process, traced by its own thread.
std::vector<std::string> at_every_stop(int stops, const std::function<std::string(int)>& act) {
  std::vector<std::string> wrong(static_cast<std::size_t>(stops));
  std::atomic<int> next{1};
  // A file system error is the stop's failure: thrown in a worker it
  // would end the test before the file system is unmounted.
  const auto work = [&] {
    for (int stop = next++; stop <= stops; stop = next++) {
      std::string& what = wrong[static_cast<std::size_t>(stop - 1)];
      try {
        what = act(stop);
      } catch (const std::exception& error) {
        what = error.what();
      }
    }
  };
  std::vector<std::thread> workers;
  const unsigned count = std::clamp(2 * std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < count; ++i) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
  return wrong;
}

TEST_P(InPlaceStepper, OtherProgramsWorkSurvivesAtEveryCall) {
  if (GetParam().action->name == std::string("set_attribute") &&
      !keeps_user_attributes(area_)) {
    GTEST_SKIP() << "SKIPPED LOUDLY: the file system refuses user.* attributes";
  }
  const Course course = untouched_course();
  ASSERT_FALSE(course.calls.empty());
  ASSERT_GT(course.last_on_old_file, 0) << "the result never took the place";
  std::ostringstream calls;
  for (std::size_t i = 0; i < course.calls.size(); ++i) calls << ' ' << i + 1 << ':' << course.calls[i];
  std::cout << "[ stepper  ] " << case_name(GetParam()) << ": " << course.calls.size()
            << " stops; the result takes the place at stop " << course.last_on_old_file
            << ";" << calls.str() << "\n";
  const int stops = static_cast<int>(course.calls.size());
  const std::vector<std::string> wrong =
      at_every_stop(stops, [&](int stop) { return act_at(stop, course); });
  // Neighbouring stops that went wrong alike are one line.
  std::ostringstream failures;
  for (int first = 1, last = 1; first <= stops; first = last + 1) {
    const std::string& what = wrong[static_cast<std::size_t>(first - 1)];
    for (last = first; last < stops && wrong[static_cast<std::size_t>(last)] == what;) ++last;
    if (what.empty()) continue;
    failures << "\n  stop " << first << " (" << course.calls[static_cast<std::size_t>(first - 1)]
             << ")";
    if (last > first) {
      failures << " to " << last << " (" << course.calls[static_cast<std::size_t>(last - 1)] << ")";
    }
    failures << ": " << what;
  }
  EXPECT_EQ(failures.str(), "") << "the other program's work at each stop";
}

INSTANTIATE_TEST_SUITE_P(Table, InPlaceStepper, testing::ValuesIn(all_cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
