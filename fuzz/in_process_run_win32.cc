// The run in-process on Windows: standard output and standard error go to
// files of their own in the folder, beside the run's three files.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "in_process_run.h"
#include "platform/platform.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;

// The file's bytes, or nullopt when there is no such file.
std::optional<std::string> read_file(const char* name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    if (!fs::exists(name)) return std::nullopt;
    throw std::system_error(std::make_error_code(std::errc::io_error), name);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An empty file for a standard stream of the run.
class Capture {
 public:
  explicit Capture(const char* name) : name_(name) {
    SystemError error = 0;
    handle_ = open_for_writing(name, Create::kYes, &error);
    if (handle_ == kNoFile || !truncate_file(handle_, 0, &error)) {
      throw std::system_error(error, std::system_category(), name);
    }
  }
  ~Capture() { release(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  FileHandle handle() const { return handle_; }
  std::string bytes() {
    release();
    return read_file(name_).value_or("");
  }

 private:
  void release() {
    SystemError ignored = 0;
    if (handle_ != kNoFile) close_file(handle_, &ignored);
    handle_ = kNoFile;
  }
  const char* name_;
  FileHandle handle_;
};

model::Outcome run_here(std::string_view infile) {
  fs::remove("duplicates.euc");
  fs::remove("outfile.euc");
  {
    std::ofstream input("infile.euc", std::ios::binary | std::ios::trunc);
    input.write(infile.data(), static_cast<std::streamsize>(infile.size()));
    if (!input.flush()) {
      throw std::system_error(std::make_error_code(std::errc::io_error), "infile.euc");
    }
  }
  Capture out("standard output");
  Capture err("standard error");
  model::Outcome outcome;
  // A fixed hash secret: a failing input must fail the same way again.
  outcome.exit_status =
      run_dedupe(out.handle(), err.handle(), HashSecret{0x5eed, 0xf00d});
  outcome.standard_output = out.bytes();
  outcome.standard_error = err.bytes();
  outcome.duplicates = read_file("duplicates.euc");
  outcome.outfile = read_file("outfile.euc");
  return outcome;
}

}  // namespace

model::Outcome run_in_folder(const std::string& folder, std::string_view infile) {
  const fs::path old_folder = fs::current_path();
  fs::current_path(folder);
  // Back to the old folder on every way out, exceptions included. Going on
  // in the wrong folder would only produce confusing failures later.
  struct Return {
    const fs::path& folder;
    ~Return() {
      std::error_code error;
      fs::current_path(folder, error);
      if (error) std::abort();
    }
  } back{old_folder};
  return run_here(infile);
}
