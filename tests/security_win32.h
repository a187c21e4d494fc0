#ifndef DEDUPE_TESTS_SECURITY_WIN32_H_
#define DEDUPE_TESTS_SECURITY_WIN32_H_

// A file's access list in the Windows tests: read as the system stores it,
// and set to grant its owner and the system alone.

#include <windows.h>
#include <sddl.h>

#include <string>

// A file's access list: its bytes, whether it is protected from what the
// folder hands down, and its text for messages. Equal lists grant the same.
struct AccessList {
  bool read = false;
  std::string bytes;
  bool is_protected = false;
  std::string text;

  bool operator==(const AccessList& other) const {
    return read && other.read && bytes == other.bytes && is_protected == other.is_protected;
  }
  // Whether it grants anything to everyone, to all users or to every
  // signed-in user: what a file that grants only its owner must never do.
  bool grants_everyone() const {
    for (const char* who : {";;;WD)", ";;;BU)", ";;;AU)"}) {
      if (text.find(who) != std::string::npos) return true;
    }
    return false;
  }
};

inline AccessList access_list_from(PSECURITY_DESCRIPTOR security) {
  AccessList list;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted) ||
      !GetSecurityDescriptorControl(security, &control, &revision)) {
    return list;
  }
  list.read = true;
  if (present && dacl != nullptr) {
    list.bytes.assign(reinterpret_cast<const char*>(dacl), dacl->AclSize);
  }
  list.is_protected = (control & SE_DACL_PROTECTED) != 0;
  char* text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
          security, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    list.text = text;
    LocalFree(text);
  }
  return list;
}

// Read by name, as any program would (GetFileSecurityW).
inline AccessList access_list_of(const std::wstring& path) {
  std::string security(4096, '\0');
  DWORD needed = 0;
  if (!GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, security.data(),
                        static_cast<DWORD>(security.size()), &needed)) {
    return {};
  }
  return access_list_from(security.data());
}

// Read through an open handle, which needs READ_CONTROL.
inline AccessList access_list_of(HANDLE file) {
  std::string security(4096, '\0');
  DWORD needed = 0;
  if (!GetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, security.data(),
                               static_cast<DWORD>(security.size()), &needed)) {
    return {};
  }
  return access_list_from(security.data());
}

// Grants the file's owner (this process's user) and the system everything,
// and no one else anything, whatever the folder hands down.
inline bool grant_owner_and_system_only(const std::wstring& path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  char buffer[256];
  DWORD size = 0;
  const BOOL got = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  wchar_t* user = nullptr;
  if (!got || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &user)) {
    return false;
  }
  const std::wstring text = L"D:P(A;;FA;;;SY)(A;;FA;;;" + std::wstring(user) + L")";
  LocalFree(user);
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                           &security, nullptr)) {
    return false;
  }
  const BOOL set = SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, security);
  LocalFree(security);
  return set != FALSE;
}

#endif  // DEDUPE_TESTS_SECURITY_WIN32_H_
