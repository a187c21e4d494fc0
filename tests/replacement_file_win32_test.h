#ifndef DEDUPE_TESTS_REPLACEMENT_FILE_WIN32_TEST_H_
#define DEDUPE_TESTS_REPLACEMENT_FILE_WIN32_TEST_H_

// The fixture of the tests of the replacement on Windows and of the
// metadata it keeps.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "in_place/metadata.h"
#include "in_place/replacement_file.h"
#include "platform/platform.h"
#include "platform_win32_test.h"
#include "security_win32.h"

// The replacement of a file that grants only its owner and the system, from
// its creation to its place, step by step as the run takes them: the old
// file held, then kept or given back.
class ReplacementFileTest : public PlatformTest {
 protected:
  using Outcome = ReplacementFile::Outcome;

  void SetUp() override {
    PlatformTest::SetUp();
    spit(at("target"), "old\r\n");
    ASSERT_TRUE(grant_owner_and_system_only(at("target").wstring()));
    before_ = access_list_of(at("target").wstring());
    ASSERT_TRUE(before_.read);
    ASSERT_FALSE(before_.grants_everyone()) << before_.text;
    read_target();
  }
  void TearDown() override {
    let_go();
    PlatformTest::TearDown();
  }

  // The target as a run reads it: open to the end of the run, its identity
  // in `read_`.
  void read_target() {
    let_go();
    SystemError error = 0;
    input_ = open_for_reading(utf8("target").c_str(), &error);
    ASSERT_NE(input_, kNoFile) << error_text(error);
    ASSERT_TRUE(identity_of_file(input_, &read_, &error)) << error_text(error);
  }
  void let_go() {
    SystemError error = 0;
    if (input_ != kNoFile) close_file(input_, &error);
    input_ = kNoFile;
  }

  // Opens the target as the run opens an output, and starts its
  // replacement with a line written.
  void start(ReplacementFile& replacement) {
    SystemError error = 0;
    original_ = open_for_writing(utf8("target").c_str(), Create::kYes, &error);
    ASSERT_NE(original_, kNoFile) << error_text(error);
    ASSERT_EQ(replacement.create(utf8("target").c_str(), original_, &error), Outcome::kDone)
        << error_text(error);
    ASSERT_EQ(write_file(replacement.handle(), "new\r\n", 5, &error), 5u);
  }

  // Everything the run does before the old file is held, the old file's
  // output handle closed last.
  void finish(ReplacementFile& replacement) {
    SystemError error = 0;
    ASSERT_TRUE(keep_metadata(original_, replacement.handle(), &kept_, &error))
        << error_text(error);
    ASSERT_TRUE(replacement.sync(&error)) << error_text(error);
    ASSERT_TRUE(close_file(original_, &error));
  }

  // Up to the old file held, in a place that did not change.
  void take(ReplacementFile& replacement) {
    ASSERT_NO_FATAL_FAILURE(start(replacement));
    ASSERT_NO_FATAL_FAILURE(finish(replacement));
    SystemError error = 0;
    ASSERT_EQ(replacement.take_place(read_, input_, &error), Outcome::kDone)
        << error_text(error);
  }

  // All of it.
  void replace(ReplacementFile& replacement) {
    ASSERT_NO_FATAL_FAILURE(take(replacement));
    SystemError error = 0;
    bool same = false;
    ASSERT_TRUE(same_metadata(input_, kept_, &same, &error)) << error_text(error);
    EXPECT_TRUE(same) << "the new file is not what the old one is";
    ASSERT_EQ(replacement.keep_place(&error), Outcome::kDone) << error_text(error);
  }

  // Opens the target as another program would; INVALID_HANDLE_VALUE, with
  // the error in GetLastError, when it is refused.
  HANDLE open_target(DWORD access, DWORD share) const {
    return CreateFileW(at("target").c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  AccessList before_;
  MetadataRecord kept_;  // what the new file was given
  FileIdentity read_;
  FileHandle input_ = kNoFile;
  FileHandle original_ = kNoFile;
};

#endif  // DEDUPE_TESTS_REPLACEMENT_FILE_WIN32_TEST_H_
