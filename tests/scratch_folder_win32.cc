// Scratch folders on Windows, which has no mkdtemp: random names, tried
// until one is free.
#include <random>

#include "scratch_folder.h"

namespace fs = std::filesystem;

fs::path make_scratch_folder(const std::string& prefix) {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) return {};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = temporary / (prefix + "." + std::to_string(random()) + "." +
                                            std::to_string(random()));
    // True only when this call made the folder: a name that another run
    // (or anything else) holds already is passed over, never shared.
    if (fs::create_directory(candidate, error)) return candidate;
  }
  return {};
}
