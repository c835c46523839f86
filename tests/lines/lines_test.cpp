/*
 * Checks how Read splits an input into lines, cuts long ones at a limit and carries on after a
 * read error. TextInput feeds it a string in reads of a chosen size, and collect gathers the
 * delivered lines and, on request, the final error. The last test swaps the string for a real pipe
 * from a shell.
 */
#include "lines/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/process.h"

namespace ovl::lines {
namespace {

// Serves a text in reads of at most chunk bytes; after failAfter reads it fails once, then goes on.
class TextInput final : public Input {
 public:
  // The default of -1 means no failure, because reads_ counts up from 0.
  TextInput(std::string text, size_t chunk, int failAfter = -1)
      : text_(std::move(text)), chunk_(chunk), failAfter_(failAfter) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The count goes up on the failing call too, so the next call passes this test. pos_ has not
    // moved, so the failure loses no bytes.
    if (reads_++ == failAfter_) return Fail(Error::New("read |1: input/output error"));
    // Once the text is used up the last term is 0 and the call returns 0, which marks the end of
    // the input.
    size_t k = std::min({n, chunk_, text_.size() - pos_});
    text_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string text_;
  size_t chunk_, pos_ = 0;
  int reads_ = 0, failAfter_;
};

std::vector<std::string> collect(Input& in, size_t max, Error* err = nullptr) {
  std::vector<std::string> got;
  Error e = Read(in, max, [&](std::string s) { got.push_back(std::move(s)); });
  if (err) *err = e;
  return got;
}

using Lines = std::vector<std::string>;

TEST(Read, Cases) {
  const std::string T(kTruncated);
  struct Case {
    const char* name;
    std::string input;
    size_t max;
    Lines want;
  } cases[] = {
      {"empty input", "", 100, {}},
      {"one line", "hello\n", 100, {"hello"}},
      {"last line without line feed", "a\nb", 100, {"a", "b"}},
      {"empty lines kept", "\n\nx\n", 100, {"", "", "x"}},
      {"carriage return before line feed removed", "a\r\nb\r\n", 100, {"a", "b"}},
      {"lone carriage returns stay", "a\rb\n\r\r\n", 100, {"a\rb", "\r"}},
      {"carriage return at the very end stays", "a\r", 100, {"a\r"}},
      {"cut at the limit", "abcdefgh\nxy\n", 5, {"abcde" + T, "xy"}},
      {"exactly the limit is not cut", "abcde\n", 5, {"abcde"}},
      {"cut last line without line feed", "abcdefgh", 5, {"abcde" + T}},
      {"carriage return beyond the limit", "abcde\r\n", 5, {"abcde"}},
      {"limit zero", "ab\n\n", 0, {T, ""}},
  };
  for (const auto& c : cases) {
    // The same answer whatever the sizes of the reads: a carriage return may end one read and the
    // line feed begin the next.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, kBufferSize}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      TextInput in(c.input, chunk);
      Error err;
      EXPECT_EQ(collect(in, c.max, &err), c.want);
      EXPECT_FALSE(err);
    }
  }
}

TEST(Read, FiveMiBLineCutAtFourMiBAndTheNextLinesArriveWhole) {
  const size_t MiB = 1 << 20;
  std::string big(5 * MiB, 'x');
  // Scattered letters make a lost, repeated or swapped stretch visible, which a run of equal bytes
  // would hide.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  TextInput in(big + "\nnext line\r\nlast", 1 << 20);
  auto got = collect(in, 4 * MiB);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 4 * MiB + kTruncated.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of four megabytes.
  EXPECT_TRUE(got[0] == big.substr(0, 4 * MiB) + std::string(kTruncated));
  EXPECT_EQ(got[1], "next line");
  EXPECT_EQ(got[2], "last");
}

TEST(Read, ErrorDeliversThePendingLineAndDrainsTheRest) {
  // The two good reads of 7 bytes give "first\np" and "artzzzz", so "partzzzz" is pending when the
  // third read fails. The later "more" is read but not delivered.
  TextInput in("first\npart" + std::string(200000, 'z') + "\nmore\n", 7, /*failAfter=*/2);
  Error err;
  auto got = collect(in, 100, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read |1: input/output error");
  EXPECT_EQ(got, (Lines{"first", "partzzzz"}));
  EXPECT_TRUE(in.AtEnd());
}

TEST(Read, FromAPipe) {
  auto p = platform::Process::Start({.Program = "/bin/sh",
                                     .Args = {"-c",
                                              "printf 'one\\r\\ntwo\\n'; head -c 200000 /dev/zero | tr '\\0' y; "
                                              "printf '\\nend'"},
                                     .Stdout = platform::Stdio::Pipe()});
  ASSERT_TRUE(p);
  platform::File out = p->TakeStdout();
  FileInput in(out);
  auto got = collect(in, 150000);
  // Wait comes after the reading: the child writes over 200,000 bytes, and once a pipe is full its
  // writer blocks until somebody reads.
  ASSERT_TRUE(p->Wait());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1], "two");
  EXPECT_EQ(got[2], std::string(150000, 'y') + std::string(kTruncated));
  EXPECT_EQ(got[3], "end");
}

}  // namespace
}  // namespace ovl::lines
