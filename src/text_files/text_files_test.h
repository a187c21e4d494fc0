#ifndef DEDUPE_TEXT_FILES_TEXT_FILES_TEST_H_
#define DEDUPE_TEXT_FILES_TEXT_FILES_TEST_H_

// The folder the reader and writer tests work in, shared by the tests that
// run everywhere and those that need a POSIX system.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "scratch_folder.h"

// A fresh folder per test, removed afterwards.
class TextFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_folder("text_files");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::string make_file(const std::string& bytes) const {
    const std::string name = path("input");
    std::ofstream(name, std::ios::binary) << bytes;
    return name;
  }

  static std::string slurp(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Which file a name or an open file is; a failure to tell fails the test.
  static FileIdentity identity_at(const std::string& name) {
    FileIdentity identity;
    SystemError error = 0;
    EXPECT_TRUE(identity_of_target(name.c_str(), &identity, &error)) << error_text(error);
    return identity;
  }
  static FileIdentity identity_of(FileHandle file) {
    FileIdentity identity;
    SystemError error = 0;
    EXPECT_TRUE(identity_of_file(file, &identity, &error)) << error_text(error);
    return identity;
  }

  std::filesystem::path dir_;
};

#endif  // DEDUPE_TEXT_FILES_TEXT_FILES_TEST_H_
