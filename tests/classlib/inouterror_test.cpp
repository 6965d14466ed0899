/*
 * Checks how I/O error codes become message texts, how system error numbers are mapped to such
 * codes, and how a pending failure is raised. Each table row goes both to the free function and to
 * the exception class, so the two must give the same text. The last test works on a result that
 * stays set between calls, so it empties it before setting its own.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "classlib/exceptions.h"
#include "classlib/textio.h"
#include "platform/file_io.h"

namespace {

struct CodeRow {
  int code;
  std::string message;
};

class InOutErrorMessageTest : public testing::TestWithParam<CodeRow> {};

TEST_P(InOutErrorMessageTest, GivesTheTextForTheCode) {
  const CodeRow& row = GetParam();
  EXPECT_EQ(InOutErrorMessage(row.code), row.message);
  EInOutError failure(row.code);
  EXPECT_STREQ(failure.ClassName(), "EInOutError");
  EXPECT_EQ(failure.Message(), row.message);
  EXPECT_EQ(failure.ErrorCode(), row.code);
}

// A code without a text of its own gives "I/O error " and the decimal number, sign included: -1
// becomes "I/O error -1".
INSTANTIATE_TEST_SUITE_P(
    Codes, InOutErrorMessageTest,
    testing::Values(CodeRow{2, "File not found"}, CodeRow{3, "Invalid filename"}, CodeRow{4, "Too many open files"},
                    CodeRow{5, "File access denied"}, CodeRow{100, "Read beyond end of file"},
                    CodeRow{101, "Disk full"}, CodeRow{106, "Invalid numeric input"}, CodeRow{1, "I/O error 1"},
                    CodeRow{6, "I/O error 6"}, CodeRow{32, "I/O error 32"}, CodeRow{102, "I/O error 102"},
                    CodeRow{-1, "I/O error -1"}));

#ifndef _WIN32
// EIO shows why the mapping is needed: it is 5 on Linux, which taken directly as a code would read
// "File access denied".
TEST(InOutErrorCodeTest, SystemErrorsGiveTheMessageOfTheirMeaning) {
  // A system error number that happens to equal a named code must not take its message.
  struct Row {
    int systemError;
    std::string message;
  } rows[] = {{ENOENT, "File not found"},    {ENAMETOOLONG, "Invalid filename"}, {EMFILE, "Too many open files"},
              {EACCES, "File access denied"}, {EPERM, "File access denied"},      {ENOSPC, "Disk full"},
              {EIO, "I/O error 1117"},        {ENETDOWN, "I/O error 10050"},     {ENETUNREACH, "I/O error 10051"},
              {EISCONN, "I/O error 10056"},  {EBADF, "I/O error 9"},            {EPIPE, "I/O error 32"}};
  for (const Row& row : rows) {
    EXPECT_EQ(InOutErrorMessage(platform::IoErrorCode(row.systemError)), row.message) << row.systemError;
  }
}
#endif

TEST(IOTestTest, RaisesThePendingFailureOnceAndClearsIt) {
  // Drops whatever an earlier test left pending; otherwise the next check could fail for a reason
  // outside this test.
  TakeInOutResult();
  EXPECT_NO_THROW(IOTest());
  SetInOutResult(101);
  SetInOutResult(5);  // the first failure is the one reported
  try {
    IOTest();
    // Reached only when IOTest returns normally, so a missing exception cannot pass unnoticed.
    ADD_FAILURE() << "no failure raised";
  } catch (const EInOutError& failure) {
    EXPECT_EQ(failure.ErrorCode(), 101);
    EXPECT_EQ(failure.Message(), "Disk full");
  }
  EXPECT_NO_THROW(IOTest());
}

}  // namespace
