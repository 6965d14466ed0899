// The number syntax of switch values, through GetIntValue.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "commandline/cmdstr.h"

namespace {

// One valid row reads 4242 as well; there only the ReadInt32 check tells a value that was read
// from the default.
constexpr int32_t kDefault = 4242;

struct NumberRow {
  std::string value;
  std::optional<int32_t> expected;  // nullopt: invalid, the default comes back
};

// GoogleTest finds this by argument-dependent lookup when it prints a row. The quotes make blanks
// at either end visible.
void PrintTo(const NumberRow& row, std::ostream* out) { *out << '"' << row.value << '"'; }

class IntValueTest : public testing::TestWithParam<NumberRow> {};

// Each text is tried in two ways: as the value of a stored switch, where an invalid one shows as
// the default, and directly through ReadInt32, whose result says whether it was valid.
TEST_P(IntValueTest, ReadsTheValueOrGivesTheDefault) {
  const NumberRow& row = GetParam();
  TParamStrings store({"-t=" + row.value});
  EXPECT_EQ(store.GetIntValue("-t", kDefault), row.expected.value_or(kDefault));
  int32_t read = 0;
  EXPECT_EQ(ReadInt32(row.value, read), row.expected.has_value());
}

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Leading blanks, one sign and leading zeros are accepted, and zeros do not count towards the
// size. The lowest value has no positive counterpart in 32 bits, so a reader that builds the
// positive number first needs a wider or unsigned type.
INSTANTIATE_TEST_SUITE_P(Decimal, IntValueTest,
                         testing::Values(NumberRow{"10", 10}, NumberRow{"+10", 10}, NumberRow{"007", 7},
                                         NumberRow{" 10", 10}, NumberRow{"   +10", 10}, NumberRow{"-10", -10},
                                         NumberRow{"0", 0}, NumberRow{"-0", 0}, NumberRow{"4242", 4242},
                                         NumberRow{"2147483647", kMax}, NumberRow{"-2147483648", kMin},
                                         NumberRow{"000000000002147483647", kMax},
                                         NumberRow{"-000000000002147483648", kMin}));

// The prefix is $, x or 0x in either letter case, after the sign. The digits fill 32 bits, which
// are then taken as a signed number: $FFFFFFFF is -1. A minus negates that result, so -$FFFFFFFF
// is 1, and -$80000000 wraps round to the lowest value again.
INSTANTIATE_TEST_SUITE_P(
    Hexadecimal, IntValueTest,
    testing::Values(NumberRow{"$1F", 31}, NumberRow{"x1f", 31}, NumberRow{"X1F", 31}, NumberRow{"0x1F", 31},
                    NumberRow{"0X1f", 31}, NumberRow{"$aBc", 0xABC}, NumberRow{"-$10", -16},
                    NumberRow{"+$10", 16}, NumberRow{"-x10", -16}, NumberRow{"-0x10", -16},
                    NumberRow{" $20", 32}, NumberRow{"$FFFFFFFF", -1}, NumberRow{"$7FFFFFFF", kMax},
                    NumberRow{"$80000000", kMin}, NumberRow{"-$80000000", kMin}, NumberRow{"-$FFFFFFFF", 1},
                    NumberRow{"-$7FFFFFFF", -kMax}, NumberRow{"$000000001", 1},
                    NumberRow{"$0000000000FFFFFFFF", -1}, NumberRow{"$0", 0}));

// Decimal numbers must fit the signed range, so 2147483648 fails although $80000000 is valid.
// Hexadecimal fails from 33 bits on, as $100000000 does. Blanks may stand only before the sign,
// and a tab not even there. A prefix needs at least one digit, takes no sign behind it and allows
// just one zero before the x.
INSTANTIATE_TEST_SUITE_P(
    Invalid, IntValueTest,
    testing::Values(NumberRow{"", std::nullopt}, NumberRow{" ", std::nullopt}, NumberRow{"2147483648", std::nullopt},
                    NumberRow{"-2147483649", std::nullopt}, NumberRow{"+2147483648", std::nullopt},
                    NumberRow{"99999999999999999999999999", std::nullopt}, NumberRow{"10 ", std::nullopt},
                    NumberRow{"1 0", std::nullopt}, NumberRow{"1e3", std::nullopt}, NumberRow{"12a", std::nullopt},
                    NumberRow{"a12", std::nullopt}, NumberRow{"0x", std::nullopt}, NumberRow{"$", std::nullopt},
                    NumberRow{"x", std::nullopt}, NumberRow{"-$", std::nullopt}, NumberRow{"--5", std::nullopt},
                    NumberRow{"+-5", std::nullopt}, NumberRow{"- 5", std::nullopt}, NumberRow{"+", std::nullopt},
                    NumberRow{"-", std::nullopt}, NumberRow{"\t10", std::nullopt}, NumberRow{"10\n", std::nullopt},
                    NumberRow{"$100000000", std::nullopt}, NumberRow{"$1FFFFFFFF", std::nullopt},
                    NumberRow{"0x1G", std::nullopt}, NumberRow{"$-1", std::nullopt}, NumberRow{"0x+1", std::nullopt},
                    NumberRow{"00x1", std::nullopt}, NumberRow{"0$1", std::nullopt}, NumberRow{"$$1", std::nullopt},
                    NumberRow{"0xx1", std::nullopt}, NumberRow{"1,000", std::nullopt},
                    NumberRow{"\xef\xbc\x91", std::nullopt}));

}  // namespace
