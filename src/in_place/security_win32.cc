// The security descriptor of a file on Windows: read from the old file,
// given to the new one, and summarised for the proof.
#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "in_place/handle_win32.h"
#include "in_place/security_win32.h"
#include "platform/platform_win32.h"

namespace {

constexpr SECURITY_INFORMATION kOwner = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
constexpr SECURITY_INFORMATION kSecurity =
    kOwner | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;

}  // namespace

bool keeps_security(HANDLE file) {
  DWORD flags = 0;
  return !GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr,
                                        0) ||
         (flags & FILE_PERSISTENT_ACLS) != 0;
}

bool security_of(FileHandle file, SECURITY_INFORMATION parts, std::vector<char>* security,
                 SystemError* error) {
  const Handle reader(reopen(file, READ_CONTROL, error));
  return reader.ok() && security_through(reader.get(), parts, security, error);
}

bool security_through(HANDLE file, SECURITY_INFORMATION parts, std::vector<char>* security,
                      SystemError* error) {
  security->resize(512);
  for (;;) {
    DWORD needed = 0;
    if (GetKernelObjectSecurity(file, parts, security->data(),
                                static_cast<DWORD>(security->size()), &needed)) {
      return true;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return fail_bool(error);
    security->resize(needed);
  }
}

namespace {

// The old file's owner and group, where this process may give them: its
// own user always, any other with the restore privilege, which
// administrators hold but have to switch on. A result owned by anyone else
// would hand its owner the right to rewrite its access list: without the
// owner, nothing is replaced.
bool keep_owner(HANDLE file, PSECURITY_DESCRIPTOR model, SystemError* error) {
  if (SetKernelObjectSecurity(file, kOwner, model)) return true;
  const SystemError refused = static_cast<SystemError>(GetLastError());
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    *error = refused;
    return false;
  }
  TOKEN_PRIVILEGES wanted = {};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  TOKEN_PRIVILEGES before = {};
  DWORD size = 0;
  bool kept = false;
  if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &wanted.Privileges[0].Luid) &&
      AdjustTokenPrivileges(token, FALSE, &wanted, sizeof before, &before, &size) &&
      GetLastError() == ERROR_SUCCESS) {
    kept = SetKernelObjectSecurity(file, kOwner, model);
    AdjustTokenPrivileges(token, FALSE, &before, 0, nullptr, nullptr);
  }
  CloseHandle(token);
  if (!kept) *error = refused;
  return kept;
}

// The parts of a descriptor that grant or deny, as comparable bytes.
std::string security_summary(PSECURITY_DESCRIPTOR security) {
  std::string summary;
  const auto add = [&summary](const void* bytes, std::size_t size) {
    summary.append(std::to_string(size)).append(":");
    if (bytes != nullptr) summary.append(static_cast<const char*>(bytes), size);
  };
  PSID owner = nullptr;
  PSID group = nullptr;
  BOOL defaulted = FALSE;
  GetSecurityDescriptorOwner(security, &owner, &defaulted);
  GetSecurityDescriptorGroup(security, &group, &defaulted);
  add(owner, owner != nullptr ? GetLengthSid(owner) : 0);
  add(group, group != nullptr ? GetLengthSid(group) : 0);
  for (const bool label : {false, true}) {
    BOOL present = FALSE;
    PACL acl = nullptr;
    if (label) {
      GetSecurityDescriptorSacl(security, &present, &acl, &defaulted);
    } else {
      GetSecurityDescriptorDacl(security, &present, &acl, &defaulted);
    }
    summary += present ? "+" : "-";
    add(acl, present && acl != nullptr ? acl->AclSize : 0);
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(security, &control, &revision);
  summary += (control & SE_DACL_PROTECTED) ? "P" : "-";
  return summary;
}

}  // namespace

bool keep_security(FileHandle from, HANDLE to, SystemError* error) {
  std::vector<char> model;
  if (!security_of(from, kSecurity, &model, error) || !keep_owner(to, model.data(), error)) return false;
  // The access list as the old file has it, protected from what the folder
  // hands down or not: the descriptor's own control bits say which.
  if (!SetKernelObjectSecurity(to, DACL_SECURITY_INFORMATION, model.data())) {
    return fail_bool(error);
  }
  // An integrity label keeps lower-integrity processes from writing.
  BOOL has_label = FALSE;
  BOOL defaulted = FALSE;
  PACL label = nullptr;
  if (!GetSecurityDescriptorSacl(model.data(), &has_label, &label, &defaulted)) {
    return fail_bool(error);
  }
  if (has_label && label != nullptr &&
      !SetKernelObjectSecurity(to, LABEL_SECURITY_INFORMATION, model.data())) {
    return fail_bool(error);
  }
  return true;
}

bool security_summary_of(HANDLE file, std::string* summary, SystemError* error) {
  std::vector<char> security;
  if (!security_through(file, kSecurity, &security, error)) return false;
  *summary = security_summary(security.data());
  return true;
}
