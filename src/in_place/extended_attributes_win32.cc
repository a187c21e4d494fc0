// The extended attributes of a file on Windows, through the native API:
// Win32 has no call for them.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "in_place/extended_attributes_win32.h"
#include "in_place/handle_win32.h"
#include "in_place/place_win32.h"
#include "platform/platform_win32.h"

extern "C" {
NTSTATUS NTAPI NtQueryEaFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID buffer, ULONG length,
                             BOOLEAN single, PVOID names, ULONG names_length, PULONG index,
                             BOOLEAN restart);
NTSTATUS NTAPI NtSetEaFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID buffer, ULONG length);
}

namespace {

constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS kNoEasOnFile = static_cast<NTSTATUS>(0xC0000052);
constexpr NTSTATUS kEasNotSupported = static_cast<NTSTATUS>(0xC000004F);
constexpr NTSTATUS kNoMoreEas = static_cast<NTSTATUS>(0x80000012);

}  // namespace

bool extended_attributes_of(HANDLE file, std::vector<char>* list, SystemError* error) {
  list->assign(4096, '\0');
  for (;;) {
    IO_STATUS_BLOCK status = {};
    const NTSTATUS got = NtQueryEaFile(file, &status, list->data(),
                                       static_cast<ULONG>(list->size()), FALSE, nullptr, 0,
                                       nullptr, TRUE);
    if (got == kNoEasOnFile || got == kEasNotSupported || got == kNoMoreEas ||
        got == kNotImplemented || got == kInvalidDeviceRequest || got == kNotSupported) {
      list->clear();
      return true;
    }
    if (got == kBufferOverflow || got == kBufferTooSmall) {
      // One call lists them all or fails; a file holds at most 64 KiB of them.
      if (list->size() >= (std::size_t{1} << 17)) return fail_status(got, error);
      list->resize(list->size() * 2);
      continue;
    }
    if (!NT_SUCCESS(got)) return fail_status(got, error);
    break;
  }
  // The chain as it came, without the attributes of the old bytes: those
  // whose names start "$KERNEL." only the system sets, and it drops them
  // itself when the file is written (what it found when it checked the
  // bytes); put on new bytes they would lie. Kept in name order.
  std::vector<std::pair<std::string, std::string>> kept;
  for (std::size_t at = 0; at < list->size();) {
    const auto* ea = reinterpret_cast<const FILE_FULL_EA_INFORMATION*>(list->data() + at);
    const std::string name(ea->EaName, ea->EaNameLength);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (upper.rfind("$KERNEL.", 0) != 0) {
      const std::size_t size = offsetof(FILE_FULL_EA_INFORMATION, EaName) +
                               ea->EaNameLength + 1 + ea->EaValueLength;
      kept.emplace_back(upper, std::string(list->data() + at, size));
    }
    if (ea->NextEntryOffset == 0) break;
    at += ea->NextEntryOffset;
  }
  std::sort(kept.begin(), kept.end());
  list->clear();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Each entry starts on a 4-byte boundary, and says where the next one is.
    const std::size_t start = list->size();
    list->insert(list->end(), kept[i].second.begin(), kept[i].second.end());
    while (list->size() % 4 != 0) list->push_back('\0');
    auto* ea = reinterpret_cast<FILE_FULL_EA_INFORMATION*>(list->data() + start);
    ea->NextEntryOffset = i + 1 < kept.size() ? static_cast<ULONG>(list->size() - start) : 0;
  }
  return true;
}

bool keep_extended_attributes(FileHandle from, HANDLE to, SystemError* error) {
  const Handle reader(reopen(from, FILE_READ_EA, error));
  std::vector<char> list;
  if (!reader.ok() || !extended_attributes_of(reader.get(), &list, error)) return false;
  if (list.empty()) return true;
  IO_STATUS_BLOCK status = {};
  const NTSTATUS set =
      NtSetEaFile(to, &status, list.data(), static_cast<ULONG>(list.size()));
  return NT_SUCCESS(set) || fail_status(set, error);
}
