#ifndef DEDUPE_TESTS_DEDUPE_PROCESS_H_
#define DEDUPE_TESTS_DEDUPE_PROCESS_H_

// Runs the built dedupe as a process of its own in a folder, with standard
// output and standard error captured, for the end-to-end tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scratch_folder.h"

struct Outcome {
  int status = -1;  // exit status, or -signal when killed
  std::string out;
  std::string err;
};

// Where standard output goes when it is given a file of its own.
enum class OutputMode {
  kTruncate,   // > FILE
  kAppend,     // >> FILE
  kReadWrite,  // 1<> FILE: neither truncated nor appended to
};

// Another user for the process (the launcher must be root). That user runs
// a copy of dedupe in the scratch folder, whose mode run_process sets to
// 0711 so that they can pass through it: neither the build folder's place
// nor the scratch folder's privacy must stop them. The folder they work in
// must be one they can reach: inside the scratch folder, or the caller's
// concern.
struct Credentials {
  unsigned user = 0;
  unsigned group = 0;
  std::vector<unsigned> other_groups;
};

// How the process is started.
struct Launch {
  std::optional<std::filesystem::path> stdout_path;  // instead of a capture file
  OutputMode stdout_mode = OutputMode::kTruncate;
  unsigned long long address_space_limit = 0;  // bytes; 0: no limit
  unsigned long long file_size_limit = 0;      // bytes; 0: no limit
  unsigned long long stack_limit = 0;          // bytes; 0: no limit
  bool stdout_to_closed_pipe = false;
  bool stdin_and_stdout_closed = false;  // started without descriptors 0 and 1
  std::vector<std::string> arguments;
  std::string program = DEDUPE_BINARY;
  // Whether DEDUPE_TEST_WRAPPER may run the program (a tracer must not be).
  bool wrappable = true;
  std::optional<Credentials> credentials;  // run as another user
  // A folder too deep to be named by a path: its open handle, used instead
  // of the folder (POSIX).
  int folder_handle = -1;
  // Called while the process runs, before waiting for it to end.
  std::function<void()> while_running;
  // The process gets the launcher's environment without the variables that
  // choose a language (LANG, LANGUAGE, LC_*), so that it speaks English
  // whatever the tester's settings; these "NAME=value" are added to it.
  std::vector<std::string> environment;
};

// The environment a launched process gets: `current`, the launcher's, less
// its language variables, plus the launch's own.
std::vector<std::string> launch_environment(const std::vector<std::string>& current,
                                            const Launch& launch);

// A launch of dedupe under strace with `options` (to inject failures or
// delays), its trace discarded unless `options` say where it goes.
inline Launch under_strace(std::vector<std::string> options) {
  Launch launch;
  launch.program = "/usr/bin/strace";
  launch.wrappable = false;  // a tracer cannot run under another
  launch.arguments = {"-qq", "-o", "/dev/null"};
  launch.arguments.insert(launch.arguments.end(), options.begin(), options.end());
  launch.arguments.push_back(DEDUPE_BINARY);
  return launch;
}

// Runs the process in `folder`; `scratch` (outside it) holds the captures.
Outcome run_process(const std::filesystem::path& folder,
                    const std::filesystem::path& scratch, const Launch& launch);

// The command, split at spaces, that each dedupe process runs under: that
// of DEDUPE_TEST_WRAPPER (e.g. a memory checker), then the emulator's.
// Empty for a native build with no wrapper set.
std::vector<std::string> wrapper_command();

// The emulator that runs dedupe when it was built for another processor
// (qemu-user), split at spaces; empty for a native build.
std::vector<std::string> emulator_command();
inline bool runs_under_emulator() { return !emulator_command().empty(); }

// For a test that a program under qemu-user cannot show: a tracer follows
// the emulator, not dedupe, and qemu-user ignores the address-space and
// stack limits it is given. Such a test must neither pass nor fail there.
#define SKIP_UNDER_EMULATOR(why)                                            \
  if (runs_under_emulator()) {                                              \
    GTEST_SKIP() << "SKIPPED LOUDLY: dedupe runs under an emulator ("       \
                 << emulator_command().front() << "), which " << (why);     \
  }

// For a test that runs dedupe under strace (POSIX): skipped loudly where
// there is none, and under an emulator.
#define STRACE_OR_SKIP()                                                    \
  if (access("/usr/bin/strace", X_OK) != 0) {                               \
    GTEST_SKIP() << "SKIPPED LOUDLY: no strace";                            \
  }                                                                         \
  SKIP_UNDER_EMULATOR("strace would trace instead of dedupe")

std::string slurp(const std::filesystem::path& path);
void spit(const std::filesystem::path& path, const std::string& bytes);

// The names in a folder, sorted, so that a test sees what was created.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The lines, each followed by CR LF.
std::string crlf_lines(std::initializer_list<std::string> lines);
// The four summary lines of a complete run.
std::string summary(long long in, long long out);

// A fresh folder per test for the run to work in, inside a scratch folder
// that also holds the captured standard output and error.
class DedupeTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = make_scratch_folder("dedupe_test");
    ASSERT_FALSE(root_.empty());
    dir_ = root_ / "work";
    std::filesystem::create_directory(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path in_dir(const char* name) const { return dir_ / name; }
  void write_input(const std::string& bytes) const { spit(in_dir("infile.euc"), bytes); }
  std::string file(const char* name) const { return slurp(in_dir(name)); }
  bool exists(const char* name) const {
    return std::filesystem::exists(std::filesystem::symlink_status(in_dir(name)));
  }

  Outcome run(const Launch& launch = {}) const { return run_process(dir_, root_, launch); }

  std::filesystem::path root_;
  std::filesystem::path dir_;
};

#endif  // DEDUPE_TESTS_DEDUPE_PROCESS_H_
