// The store built from the process's own arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commandline/cmdstr.h"
#include "platform/arguments.h"

namespace {

// The argument list under test belongs to the whole process, so each test sets its own and the
// fixture replaces it afterwards.
class ProcessArgumentsTest : public testing::Test {
 protected:
  void Use(std::vector<std::string> argv) {
    // Stored before the pointers are taken, because they point into these strings, which have to
    // outlive this call.
    FArgv = std::move(argv);
    std::vector<char*> pointers;
    for (std::string& argument : FArgv) pointers.push_back(argument.data());
    // As in main, a null pointer closes the array and is not part of the count.
    pointers.push_back(nullptr);
    platform::SetProcessArguments(static_cast<int>(FArgv.size()), pointers.data());
  }
  // A program name alone leaves no arguments behind for later tests.
  void TearDown() override { Use({"program"}); }

 private:
  std::vector<std::string> FArgv;
};

TEST_F(ProcessArgumentsTest, ArgumentZeroIsNotAnArgument) {
  Use({"/usr/bin/xtrov", "readme", "-t=10"});
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(platform::ProcessArguments(), (std::vector<std::string>{"readme", "-t=10"}));
  TParamStrings store;
  EXPECT_EQ(store.Term(), "readme");
  EXPECT_EQ(store.GetIntValue("-t", 0), 10);
}

TEST_F(ProcessArgumentsTest, EmptyArgumentsAreLeftOut) {
  Use({"xtrov", ""});
  EXPECT_TRUE(platform::ProcessArguments().empty());
  Use({"xtrov", "", "readme", ""});
  EXPECT_EQ(platform::ProcessArguments(), std::vector<std::string>{"readme"});
}

TEST_F(ProcessArgumentsTest, ArgumentsAreTakenAsTheyCome) {
  // Already split by the caller: quotes and blanks are part of the text.
  Use({"xtrov", "\"quoted\"", "two words", " "});
  EXPECT_EQ(platform::ProcessArguments(), (std::vector<std::string>{"\"quoted\"", "two words", " "}));
  TParamStrings store;
  // A single blank is not empty, so it is kept, and as the last plain argument it becomes the
  // term.
  EXPECT_EQ(store.Term(), " ");
}

TEST_F(ProcessArgumentsTest, SettingAgainReplacesTheList) {
  Use({"xtrov", "a", "b"});
  // The shorter second list must leave nothing of "a" and "b" behind.
  Use({"xtrov"});
  EXPECT_TRUE(platform::ProcessArguments().empty());
  TParamStrings store;
  EXPECT_EQ(store.Count(), 0);
  EXPECT_EQ(store.Term(), "");
}

}  // namespace
