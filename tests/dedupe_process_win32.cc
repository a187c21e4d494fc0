// The end-to-end tests' process launcher on Windows: CreateProcessW with
// standard output and standard error redirected to files.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "dedupe_process.h"

namespace fs = std::filesystem;

namespace {

// One word of a command line, quoted as the C runtime splits it again.
std::wstring quoted(const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) return word;
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    text += c;
  }
  text.append(2 * backslashes, L'\\');
  return text + L"\"";
}

std::wstring wide(const std::string& text) { return fs::path(text).wstring(); }

// The build names the program by its path on the machine that built it. A
// cross build's path is a POSIX one, which Wine shows as drive Z:.
std::string program_path(const std::string& program) {
  if (program.empty() || program[0] != '/') return program;
  std::string path = "Z:" + program;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// A handle the child inherits, on a file opened as a shell would for the
// mode; INVALID_HANDLE_VALUE on failure.
HANDLE open_inheritable(const fs::path& path, OutputMode mode) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  DWORD access = GENERIC_WRITE;
  DWORD disposition = CREATE_ALWAYS;
  if (mode == OutputMode::kAppend) {
    access = FILE_APPEND_DATA | SYNCHRONIZE;
    disposition = OPEN_ALWAYS;
  } else if (mode == OutputMode::kReadWrite) {
    access = GENERIC_READ | GENERIC_WRITE;
    disposition = OPEN_ALWAYS;
  }
  return CreateFileW(path.wstring().c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The launch's environment as CreateProcessW takes it: "NAME=value" in
// UTF-16, each ended by a NUL, and one more NUL at the end.
std::wstring environment_block(const Launch& launch) {
  std::vector<std::string> current;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* variable = strings; *variable != L'\0';
         variable += std::wcslen(variable) + 1) {
      // "=C:=C:\folder" and the like: the shell's drive folders, kept as they are.
      current.push_back(fs::path(variable).string());
    }
    FreeEnvironmentStringsW(strings);
  }
  std::wstring block;
  for (const std::string& variable : launch_environment(current, launch)) {
    block += wide(variable);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

// Windows has no file size, address space or stack limits to set from
// outside, and no user ids or folder descriptors to start a process with:
// the tests that need them are built for POSIX only, and a launch asking
// for them fails here. Closed standard input and output are the null
// handles a process gets when it is started without them.
Outcome run_process(const fs::path& folder, const fs::path& scratch, const Launch& launch) {
  if (launch.address_space_limit || launch.file_size_limit || launch.stack_limit ||
      launch.credentials || launch.folder_handle >= 0) {
    ADD_FAILURE() << "this launch needs POSIX";
    return {};
  }
  const fs::path out_path = launch.stdout_path.value_or(scratch / "stdout");
  const fs::path err_path = scratch / "stderr";
  HANDLE out = INVALID_HANDLE_VALUE;
  if (launch.stdin_and_stdout_closed) {
    out = nullptr;
  } else if (launch.stdout_to_closed_pipe) {
    // The reading end is closed before the child starts, so that its first
    // write already finds no reader.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE reader = nullptr;
    if (CreatePipe(&reader, &out, &inherit, 0)) {
      CloseHandle(reader);
    } else {
      out = INVALID_HANDLE_VALUE;
    }
  } else {
    out = open_inheritable(out_path, launch.stdout_mode);
  }
  const HANDLE err = open_inheritable(err_path, OutputMode::kTruncate);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot open the capture files: " << GetLastError();
    if (out != INVALID_HANDLE_VALUE && out != nullptr) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    return {};
  }
  if (launch.stdout_mode == OutputMode::kAppend) {
    SetFilePointerEx(out, LARGE_INTEGER{}, nullptr, FILE_END);
  }

  std::vector<std::string> words;
  if (launch.wrappable) words = wrapper_command();
  words.push_back(program_path(launch.program));
  words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
  std::wstring command_line;
  for (const std::string& word : words) {
    if (!command_line.empty()) command_line += L' ';
    command_line += quoted(wide(word));
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  std::wstring environment = environment_block(launch);
  const BOOL started = CreateProcessW(
      nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
      environment.data(), folder.wstring().c_str(), &startup, &process);
  const DWORD start_error = GetLastError();
  if (out != nullptr) CloseHandle(out);
  CloseHandle(err);
  if (!started) {
    ADD_FAILURE() << "CreateProcessW failed: " << start_error;
    return {};
  }
  CloseHandle(process.hThread);
  if (launch.while_running) launch.while_running();
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);

  Outcome outcome;
  outcome.status = static_cast<int>(status);
  if (!launch.stdout_path && !launch.stdout_to_closed_pipe && !launch.stdin_and_stdout_closed) {
    outcome.out = slurp(out_path);
  }
  outcome.err = slurp(err_path);
  return outcome;
}
