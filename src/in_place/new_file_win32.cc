// The new file of an in-place run on Windows, made beside the old one
// through the handle of their folder (place_win32.h).
#include <windows.h>
#include <winternl.h>

#include <string>
#include <vector>

#include "in_place/metadata_win32.h"
#include "in_place/new_file_win32.h"
#include "in_place/place_win32.h"
#include "in_place/security_win32.h"
#include "in_place/streams_win32.h"
#include "platform/platform_win32.h"

namespace {

// Everything the new file's handle is used for: writing, being given the old
// file's security, attributes, streams and extended attributes (read back
// for the proof), taking the place by a rename, and removing itself
// otherwise.
constexpr ACCESS_MASK kNewFileAccess = GENERIC_WRITE | FILE_READ_DATA | FILE_READ_ATTRIBUTES |
                                       FILE_READ_EA | READ_CONTROL | WRITE_DAC | WRITE_OWNER |
                                       DELETE;

// From its creation on the new file grants exactly what the old file's
// access list grants, protected, so that nothing the folder hands down is
// added to it. `security` points into `model`.
bool security_at_creation(FileHandle original, std::vector<char>* model,
                          SECURITY_DESCRIPTOR* security, SystemError* error) {
  if (!security_of(original, DACL_SECURITY_INFORMATION, model, error)) return false;
  BOOL has_dacl = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(model->data(), &has_dacl, &dacl, &defaulted) ||
      !InitializeSecurityDescriptor(security, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(security, has_dacl, dacl, FALSE) ||
      !SetSecurityDescriptorControl(security, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return fail_bool(error);
  }
  return true;
}

// What follows the creation at once; on failure the file is gone.
bool prepare_new_file(HANDLE file, const NamedStreams& streams, SystemError* error) {
  // The named streams now, before the mark: a file marked for deletion
  // lets no one open a stream of it, not even the run.
  if (!write_streams(streams, wrap(file), error)) {
    remove_and_close(file);
    return false;
  }
  if (!mark_for_deletion(file, true)) {
    fail_with(error);
    remove_and_close(file);
    return false;
  }
  // The run's lock from the start, as on every output it writes.
  if (lock_for_run(wrap(file), error) == RunLock::kFailed) {
    CloseHandle(file);  // marked: it goes with its handle
    return false;
  }
  return true;
}

}  // namespace

bool create_new_file(HANDLE folder, const std::wstring& given, FileHandle original,
                     HANDLE* file, SystemError* error) {
  *file = INVALID_HANDLE_VALUE;
  // What no result could keep is refused before the run writes one.
  ULONG attributes = FILE_ATTRIBUTE_NORMAL;
  if (!can_keep_metadata(original, error) ||
      !attributes_at_creation(original, &attributes, error)) {
    return false;
  }
  const bool with_security = keeps_security(folder);
  std::vector<char> model;
  SECURITY_DESCRIPTOR security;
  if (with_security && !security_at_creation(original, &model, &security, error)) return false;
  NamedStreams streams;
  if (!read_streams(original, &streams, error)) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring candidate;
    if (!random_name(given, &candidate, error)) return false;
    // Until it is complete its name says so: a whole file never has it.
    candidate += L".unfinished";
    // No delete sharing: no one else renames or removes it meanwhile.
    HANDLE made = INVALID_HANDLE_VALUE;
    const NTSTATUS status =
        open_object(folder, candidate, kNewFileAccess, kSharing, FILE_CREATE,
                    FILE_NON_DIRECTORY_FILE, with_security ? &security : nullptr, &made,
                    attributes);
    if (NT_SUCCESS(status)) {
      if (!prepare_new_file(made, streams, error)) return false;
      *file = made;
      return true;
    }
    if (status != kNameCollision) return fail_status(status, error);
  }
  *error = ERROR_FILE_EXISTS;
  return false;
}

bool mark_for_deletion(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO disposition = {static_cast<BOOLEAN>(remove)};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                    sizeof disposition);
}

// A read-only attribute, given by keep_metadata, refuses the mark: the file
// loses it first.
void remove_and_close(HANDLE file) {
  if (!mark_for_deletion(file, true)) {
    FILE_BASIC_INFO plain = {};
    plain.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(file, FileBasicInfo, &plain, sizeof plain);
    mark_for_deletion(file, true);
  }
  CloseHandle(file);
}
