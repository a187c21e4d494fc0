/*
 * Gives each Windows platform test a fresh scratch folder of its own, made in SetUp and removed
 * whole in TearDown. Helpers build paths in that folder, write and read files byte for byte, and
 * list or count what the folder holds. They also read a file's identity through the platform
 * layer, either from an open handle or by name.
 */
#ifndef DEDUPE_TESTS_PLATFORM_WIN32_TEST_H_
#define DEDUPE_TESTS_PLATFORM_WIN32_TEST_H_

// The fixture of the tests of the Windows platform itself: a scratch folder
// of its own, and what the tests ask of the files in it.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "scratch_folder.h"

class PlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_folder("platform");
    // Stops the test before its body runs, because an empty dir_ would make every path relative to
    // the working directory.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path at(const char* name) const { return dir_ / name; }
  std::string utf8(const char* name) const { return at(name).string(); }
  static void spit(const std::filesystem::path& path, const std::string& bytes) {
    // Binary mode writes "\r\n" exactly as given, with no newline translation.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The new files a replacement left in the folder.
  int temporaries() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      // rfind at position 0 only tests the prefix, so "target" itself, which has no dot, is not
      // counted.
      count += entry.path().filename().string().rfind("target.", 0) == 0;
    }
    return count;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  }

  static FileIdentity of_file(HANDLE file) {
    FileIdentity identity;
    SystemError error = 0;
    // EXPECT rather than ASSERT lets the function still return a value; on failure the identity is
    // returned as it was left.
    EXPECT_TRUE(identity_of_file(reinterpret_cast<FileHandle>(file), &identity, &error))
        << error_text(error);
    return identity;
  }
  FileIdentity of_name(const std::string& name) const {
    FileIdentity identity;
    SystemError error = 0;
    EXPECT_TRUE(identity_of_target(name.c_str(), &identity, &error)) << error_text(error);
    return identity;
  }

  std::filesystem::path dir_;
};

#endif  // DEDUPE_TESTS_PLATFORM_WIN32_TEST_H_
