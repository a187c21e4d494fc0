#ifndef DEDUPE_TESTS_IN_PLACE_H_
#define DEDUPE_TESTS_IN_PLACE_H_

// What the end-to-end tests of sorting a file onto itself share (POSIX):
// the folder as a run leaves it, the processes at work in it, and runs
// under strace aimed at one system call.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dedupe_process.h"

constexpr char kInput[] = "b\r\na\r\nb\r\nc\r\n";
constexpr char kResult[] = "a\r\nb\r\nc\r\n";
// The user and group "nobody": an owner other than the one running the tests.
constexpr unsigned kNobody = 65534;

inline struct stat stat_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The process that holds open a file of `folder` whose name there starts
// with `prefix`, or 0. An unnamed file (an in-place run's result being
// written) shows as "FOLDER/#INODE (deleted)".
inline pid_t holder_of_file_in(const std::filesystem::path& folder, const std::string& prefix) {
  std::error_code error;
  const std::string wanted = std::filesystem::canonical(folder, error).string() + "/" + prefix;
  for (std::filesystem::directory_iterator process("/proc", error), end; !error && process != end;
       process.increment(error)) {
    const std::string pid = process->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;  // a process may end while it is looked at
    for (std::filesystem::directory_iterator fd(process->path() / "fd", gone); !gone && fd != end;
         fd.increment(gone)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(fd->path(), unreadable).string().rfind(wanted, 0) == 0) {
        return static_cast<pid_t>(std::stol(pid));
      }
    }
  }
  return 0;
}

// Waits until `reached` holds, for at most ten seconds; false if it never
// did.
inline bool wait_until(const std::function<bool()>& reached) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!reached()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The lines strace wrote to `trace` for calls of `call`, in order.
inline std::vector<std::string> calls_in(const std::filesystem::path& trace,
                                         const std::string& call) {
  std::vector<std::string> lines;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(call + "(", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The number, counted from 1 as strace's `when=` counts, of the first call
// of `call` whose line holds `marker`, and that comes after `after` calls of
// it; 0 when there is none. Aims an injected failure at one call, since the
// loader's and the run's own calls come first.
inline int number_of_call(const std::vector<std::string>& calls, const std::string& marker,
                          int after = 0) {
  for (int i = after; i < static_cast<int>(calls.size()); ++i) {
    if (calls[static_cast<std::size_t>(i)].find(marker) != std::string::npos) return i + 1;
  }
  return 0;
}

// A launch under strace whose trace goes to `trace`.
inline Launch traced_to(const std::filesystem::path& trace, std::vector<std::string> options) {
  Launch launch = under_strace(std::move(options));
  launch.arguments[2] = trace.string();
  return launch;
}

// Whether `name` is "outfile.euc.", six letters or digits and `suffix`: a
// name the run gives a file it may leave behind.
inline bool is_left_name(const std::string& name, const std::string& suffix = "") {
  const std::string prefix = "outfile.euc.";
  if (name.size() != prefix.size() + 6 + suffix.size() || name.rfind(prefix, 0) != 0) {
    return false;
  }
  for (std::size_t i = prefix.size(); i < prefix.size() + 6; ++i) {
    if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return false;
  }
  return name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

enum class LinkKind { kHard, kSymbolic };

class InPlaceTest : public DedupeTest {
 protected:
  void link_outfile_to_input(LinkKind kind) const {
    if (kind == LinkKind::kHard) {
      std::filesystem::create_hard_link(in_dir("infile.euc"), in_dir("outfile.euc"));
    } else {
      std::filesystem::create_symlink("infile.euc", in_dir("outfile.euc"));
    }
  }
  // The name that holds the result: behind a symbolic link the real file; a
  // hard link is a name of its own.
  std::filesystem::path result_path(LinkKind kind) const {
    return in_dir(kind == LinkKind::kHard ? "outfile.euc" : "infile.euc");
  }
  // An in-place run whose every run makes the same system calls: the input,
  // outfile.euc a symbolic link to it, and duplicates.euc there from the
  // start (it is then opened, never created), so that a call counted in one
  // traced run is the same call in the next.
  void prepare_repeatable_run() const {
    write_input(kInput);
    spit(in_dir("duplicates.euc"), "old\r\n");
    link_outfile_to_input(LinkKind::kSymbolic);
  }
  // The files a run left in the folder beside its own three.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const std::string& name : names_in(dir_)) {
      if (name != "infile.euc" && name != "outfile.euc" && name != "duplicates.euc") {
        names.push_back(name);
      }
    }
    return names;
  }
};

#endif  // DEDUPE_TESTS_IN_PLACE_H_
