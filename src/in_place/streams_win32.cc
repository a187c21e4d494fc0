// The named streams of a file on Windows, listed through its handle and
// opened relative to it.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "in_place/handle_win32.h"
#include "in_place/place_win32.h"
#include "in_place/streams_win32.h"
#include "platform/platform_win32.h"

namespace {

// Reads in 64 KiB pieces until a read returns 0 bytes. Clearing first replaces the size text that
// streams_of left in `bytes`.
bool read_all(HANDLE stream, std::string* bytes, SystemError* error) {
  bytes->clear();
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(stream, buffer, sizeof buffer, &got, nullptr)) return fail_bool(error);
    if (got == 0) return true;
    bytes->append(buffer, got);
  }
}

}  // namespace

// The names of the named data streams of `file` (":NAME:$DATA"), and with
// `contents` their bytes, or else their sizes.
bool streams_of(HANDLE file, bool contents, NamedStreams* streams, SystemError* error) {
  streams->clear();
  // Grows fourfold on ERROR_MORE_DATA: 4096, 16384 and on up to 16 MiB; a list that still does not
  // fit there fails.
  std::vector<char> info(4096);
  while (!GetFileInformationByHandleEx(file, FileStreamInfo, info.data(),
                                       static_cast<DWORD>(info.size()))) {
    const DWORD failure = GetLastError();
    // No streams at all (a file system without them), or a list that needs
    // more room.
    if (failure == ERROR_HANDLE_EOF || failure == ERROR_INVALID_PARAMETER ||
        failure == ERROR_NOT_SUPPORTED || failure == ERROR_INVALID_FUNCTION) {
      // The file has no named streams: an empty list and success.
      return true;
    }
    if (failure != ERROR_MORE_DATA || info.size() >= (std::size_t{1} << 24)) {
      return fail_bool(error);
    }
    info.resize(info.size() * 4);
  }
  // Walks the entries through NextEntryOffset; the last entry's offset is 0.
  for (std::size_t at = 0;;) {
    const auto* stream = reinterpret_cast<const FILE_STREAM_INFO*>(info.data() + at);
    // StreamNameLength counts bytes, not characters.
    const std::wstring name(stream->StreamName, stream->StreamNameLength / sizeof(wchar_t));
    // "::$DATA" is the unnamed stream, the file's contents, which is not one of the named streams.
    if (!name.empty() && name != L"::$DATA") {
      streams->emplace_back(name, std::to_string(stream->StreamSize.QuadPart));
    }
    if (stream->NextEntryOffset == 0) break;
    at += stream->NextEntryOffset;
  }
  // Pairs sort by name first, which gives the name order.
  std::sort(streams->begin(), streams->end());
  if (!contents) return true;
  // Each stream is opened by name relative to `file`; the first failure ends the call.
  for (auto& [name, bytes] : *streams) {
    HANDLE stream = nullptr;
    const NTSTATUS status = open_object(file, name, FILE_READ_DATA, kShareAll, FILE_OPEN,
                                        FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, nullptr,
                                        &stream);
    if (!NT_SUCCESS(status)) return fail_status(status, error);
    const bool read = read_all(stream, &bytes, error);
    // Closed before the result is checked, so a failed read leaks no handle.
    CloseHandle(stream);
    if (!read) return false;
  }
  return true;
}

bool read_streams(FileHandle from, NamedStreams* streams, SystemError* error) {
  // Reads through a second handle opened from `from`, which asks for read data and attributes.
  const Handle reader(reopen(from, FILE_READ_DATA | FILE_READ_ATTRIBUTES, error));
  return reader.ok() && streams_of(reader.get(), true, streams, error);
}

// Each stream is created on the new file, or emptied and rewritten if it exists; a short write
// counts as a failure and stops the rest.
bool write_streams(const NamedStreams& streams, FileHandle new_file, SystemError* error) {
  for (const auto& [name, bytes] : streams) {
    HANDLE stream = nullptr;
    const NTSTATUS status =
        open_object(native(new_file), name, FILE_WRITE_DATA, kSharing, FILE_OVERWRITE_IF,
                    FILE_NON_DIRECTORY_FILE, nullptr, &stream);
    if (!NT_SUCCESS(status)) return fail_status(status, error);
    const bool written = write_file(wrap(stream), bytes.data(), bytes.size(), error) ==
                         bytes.size();
    CloseHandle(stream);
    if (!written) return false;
  }
  return true;
}
