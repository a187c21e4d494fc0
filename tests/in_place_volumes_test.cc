// In-place runs on file systems a test mounts itself (Linux, as root).
#include <gtest/gtest.h>

#include "in_place.h"

namespace {}  // namespace
