// Scratch folders on POSIX: mkdtemp picks the name and makes the folder in
// one step.
#include <stdlib.h>

#include "scratch_folder.h"

namespace fs = std::filesystem;

fs::path make_scratch_folder(const std::string& prefix) {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) return {};
  std::string pattern = (temporary / (prefix + ".XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}
