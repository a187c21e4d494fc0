// End-to-end tests of what keeps a run from losing data: aliased files,
// full disks, size limits, read-only files, failed closes, races and small
// stacks.
#include <gtest/gtest.h>

#include "dedupe_process.h"

namespace {

namespace fs = std::filesystem;

class DataSafetyTest : public DedupeTest {};

}  // namespace
