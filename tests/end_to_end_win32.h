#ifndef DEDUPE_TESTS_END_TO_END_WIN32_H_
#define DEDUPE_TESTS_END_TO_END_WIN32_H_

// What the Windows end-to-end tests share: a large input whose sorted form
// is known, the dedupe process a test started, and native calls.

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>

// `count` different lines, "line0000000" on, in a shuffled order (a step
// through them that no count here shares a factor with), each written
// `times` times in a row. Sorted, they are in the order of their numbers.
inline std::string numbered_lines(int count, int times, std::string* sorted) {
  const auto line = [](int number) {
    char text[16];
    std::snprintf(text, sizeof text, "line%07d\r\n", number);
    return std::string(text);
  };
  std::string lines;
  for (long long i = 0; i < count; ++i) {
    const std::string one = line(static_cast<int>(i * 7919 % count));
    for (int time = 0; time < times; ++time) lines += one;
  }
  sorted->clear();
  for (int number = 0; number < count; ++number) *sorted += line(number);
  return lines;
}

// The dedupe process that this test started (the launcher gives the test no
// handle of it): the child of this process by that name, but for the one
// numbered `except`, opened with `access`. Null when there is none.
inline HANDLE started_dedupe(DWORD access = PROCESS_TERMINATE | SYNCHRONIZE, DWORD except = 0) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  HANDLE found = nullptr;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && found == nullptr;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId() && entry.th32ProcessID != except &&
        _wcsicmp(entry.szExeFile, L"dedupe.exe") == 0) {
      found = OpenProcess(access, FALSE, entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  return found;
}

// A call of ntdll.dll that the import libraries do not offer, found at run
// time; null where the system has none.
template <typename Call>
Call native_call(const char* name) {
  return reinterpret_cast<Call>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

#endif  // DEDUPE_TESTS_END_TO_END_WIN32_H_
