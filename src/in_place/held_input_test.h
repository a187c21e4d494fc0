#ifndef DEDUPE_IN_PLACE_HELD_INPUT_TEST_H_
#define DEDUPE_IN_PLACE_HELD_INPUT_TEST_H_

// The input of an in-place run as the run holds it when it commits: open,
// read to its end into a digest.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "in_place/content_digest.h"
#include "in_place/replacement.h"
#include "text_files/text_reader.h"

class HeldInput {
 public:
  explicit HeldInput(const std::string& name) : digest_(HashSecret{7, 11}) {
    EXPECT_TRUE(reader_.open(name.c_str())) << name;
    reader_.keep_digest(&digest_);
    TextReader::Line lines[64];
    TextReader::Lines status = TextReader::Lines::kSome;
    while (status == TextReader::Lines::kSome) reader_.next_lines(lines, 64, 1023, &status);
    EXPECT_EQ(status, TextReader::Lines::kEnd);
    EXPECT_NE(reader_.read_tail(), TextReader::Tail::kError);
    SystemError error = 0;
    EXPECT_TRUE(identity_of_file(reader_.handle(), &version_, &error)) << error_text(error);
  }

  // No lease: these tests change the file from this very process, and the
  // proof by the bytes is what they check.
  ReadInput read() const {
    return {"input", reader_.handle(), version_, version_.links, &digest_, &lease_};
  }
  void close() { reader_.close(); }

 private:
  TextReader reader_;
  ContentDigest digest_;
  FileIdentity version_;
  InputLease lease_;
};

// The message of a failed replacement, its lines joined by " / ".
inline std::string message_of(const Replacement& replacement) {
  std::string message;
  for (const Replacement::Problem& problem : replacement.problems()) {
    if (!message.empty()) message += " / ";
    message += problem.name + ": " + problem.reason;
  }
  return message;
}

#endif  // DEDUPE_IN_PLACE_HELD_INPUT_TEST_H_
