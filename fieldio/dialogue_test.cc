#include "fieldio/dialogue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "fieldio/io_error.h"
#include "tests/captured_text.h"

namespace fieldio {
namespace {

// Returns what is left unread in input.
std::string rest(std::stringbuf& input) {
  return std::string(std::istreambuf_iterator<char>(&input), {});
}

// Expects failure to be an answer error on standard input whose message holds reason.
void expect_answer_error(const io_error& failure, const char* reason) {
  const std::string message = failure.what();
  EXPECT_NE(message.find("standard input"), std::string::npos) << message;
  EXPECT_NE(message.find(reason), std::string::npos) << message;
}

TEST(ReadInt, AnswersAndWhatTheyLeaveUnread) {
  const struct {
    const char* input;
    std::int32_t value;
    const char* left;
  } cases[] = {
      {"3\n", 3, ""},
      {"  3, 7\nnext\n", 3, "next\n"},   // the rest of the line is discarded
      {"\t \n\n   42\n9\n", 42, "9\n"},  // blanks, tabs and empty lines are skipped
      {"+5\n", 5, ""},
      {"-17 apples\n", -17, ""},
      {"7/8\n", 7, ""},
      {"7\t8\n", 7, ""},
      {"007\n", 7, ""},
      {"2147483647\n", 2147483647, ""},
      {"-2147483648\n", std::numeric_limits<std::int32_t>::min(), ""},
      {"5\r\n6\r\n", 5, "6\r\n"},  // a carriage return ends the answer
      {"\r\n5\r\n", 5, ""},
      {"12", 12, ""},  // the end of input ends the last line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::stringbuf input(c.input);
    EXPECT_EQ(read_int(input), c.value);
    EXPECT_EQ(rest(input), c.left);
  }
}

TEST(ReadInt, Failures) {
  const struct {
    const char* input;
    const char* reason;
  } cases[] = {
      {"", "end of input"},
      {" \t\n\n", "end of input"},
      {"2147483648\n", "out of range"},
      {"-2147483649\n", "out of range"},
      {"99999999999999999999999999\n", "out of range"},
      {"12x\n", "not an integer"},
      {"x\n", "not an integer"},
      {"1.5\n", "not an integer"},
      {"-\n", "not an integer"},
      {"+ 5\n", "not an integer"},
      {"0x10\n", "not an integer"},
      {",\n", "no value"},
      {"/\n", "no value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::stringbuf input(c.input);
    try {
      const std::int32_t v = read_int(input);
      ADD_FAILURE() << "read " << v;
    } catch (const io_error& e) {
      expect_answer_error(e, c.reason);
    }
  }
}

TEST(ReadWord, AnswersAndWhatTheyLeaveUnread) {
  const std::string a256(256, 'a');
  const struct {
    std::string input;
    std::string word;
    std::string left;
  } cases[] = {
      {"'my run/rho.dat'\nnext\n", "my run/rho.dat", "next\n"},
      {"my run/rho.dat\nnext\n", "my", "next\n"},
      {"data/run1.bin\n", "data", ""},
      {"'data/run1.bin'\n", "data/run1.bin", ""},
      {"\"a, b\"\n", "a, b", ""},
      {"'it''s'\n", "it's", ""},
      {"\"say \"\"hi\"\"\"\n", "say \"hi\"", ""},
      {"'a\"b'\n", "a\"b", ""},  // the other mark is plain text
      {"''\n", "", ""},
      {"'padded   '\n", "padded   ", ""},  // trailing blanks are the caller's business
      {"  \t\n\n  name.dat  more\nnext", "name.dat", "next"},
      {"name.dat,x\n", "name.dat", ""},
      {"it's\n", "it's", ""},  // a mark inside an unquoted answer is plain text
      {"name.dat\r\n", "name.dat", ""},
      {"'name.dat'\r\n", "name.dat", ""},
      {"name.dat", "name.dat", ""},
      {a256 + "\n", a256, ""},
      {"'" + a256 + "'\n", a256, ""},
      {"'" + a256.substr(1) + "'''\n", a256.substr(1) + "'", ""},  // a doubled mark is one
      // Blanks past the width are padding and are cut off.
      {"'rho.bin" + std::string(300, ' ') + "'\nnext\n", "rho.bin" + std::string(249, ' '),
       "next\n"},
      {"'" + a256 + "   '\n", a256, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::stringbuf input(c.input);
    EXPECT_EQ(read_word(input, 256), c.word);
    EXPECT_EQ(rest(input), c.left);
  }
}

TEST(ReadWord, Failures) {
  const std::string a257(257, 'a'), a256(256, 'a');
  const struct {
    std::string input;
    const char* reason;
  } cases[] = {
      {"", "end of input"},
      {"\n \n", "end of input"},
      {"'unclosed\nnext'\n", "no closing '"},
      {"\"unclosed", "no closing \""},
      {",\n", "no value"},
      {"/name\n", "no value"},
      {a257 + "\n", "longer than 256"},
      {"'" + a257 + "'\n", "longer than 256"},
      // Past the width only blanks may follow: anything else would change the name.
      {"'rho.bin" + std::string(300, ' ') + "x'\n", "longer than 256"},
      {"'" + a256 + "  '''\n", "longer than 256"},
      {"'" + a256 + "\t'\n", "longer than 256"},
      {"'rho.bin" + std::string(300, ' ') + "\n", "no closing '"},
      {"'" + a256 + std::string("  \0'\n", 5), "NUL"},
      {std::string("a\0b\n", 4), "NUL"},
      {std::string("'a\0b'\n", 6), "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    std::stringbuf input(c.input);
    try {
      const std::string word = read_word(input, 256);
      ADD_FAILURE() << "read \"" << word << "\"";
    } catch (const io_error& e) {
      expect_answer_error(e, c.reason);
    }
  }
}

// Padding of any length past the width reads as the name cut to the width, and the
// next answer comes from the next line.
TEST(ReadWord, PaddingOfAnyLengthIsCutToTheWidth) {
  std::stringbuf input("'rho.bin" + std::string(10'000'000, ' ') + "'\n7\n");
  EXPECT_EQ(read_word(input, 256), "rho.bin" + std::string(249, ' '));
  EXPECT_EQ(read_int(input), 7);
}

TEST(ReadWord, RestOfTheLine) {
  const std::string y100(100, 'y');
  const struct {
    std::string input;
    std::string word;
    std::string rest;
  } cases[] = {
      {"my run/rho.dat\n", "my", " run/rho.dat"},
      {"data/run1.bin\n", "data", "/run1.bin"},
      {"../runs/run1/rho.dat\n", "..", "/runs/run1/rho.dat"},
      {"name.dat,x\n", "name.dat", ",x"},
      {"name.dat \t \r\n", "name.dat", ""},  // trailing blanks are no rest
      {"'my run' more \n", "my run", " more"},
      {"x " + y100 + "\n", "x", " " + y100.substr(0, 63)},  // only its start is kept
      {"x y" + std::string(100, ' ') + "\n", "x", " y"},    // blanks past it are trimmed too
      {"x y" + std::string(70, ' ') + "z\n", "x", " y" + std::string(62, ' ')},  // cut, untrimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::stringbuf input(c.input + "next\n");
    std::string tail = "old";
    EXPECT_EQ(read_word(input, 256, tail), c.word);
    EXPECT_EQ(tail, c.rest);
    EXPECT_EQ(rest(input), "next\n");  // the whole line was consumed
  }
  std::stringbuf last("name.dat");
  std::string tail = "old";
  EXPECT_EQ(read_word(last, 256, tail), "name.dat");
  EXPECT_EQ(tail, "");
}

TEST(ReadWord, NotesForNamesCutShort) {
  const struct {
    std::string word;
    std::string rest;
    std::string note;
  } cases[] = {
      {"my", " run/rho.dat",
       " (the answer went on with \" run/rho.dat\"; a name with blanks, commas or slashes is "
       "typed in apostrophes: 'my run/rho.dat')"},
      {"it's", " a/b",
       " (the answer went on with \" a/b\"; a name with blanks, commas or slashes is typed in "
       "apostrophes: 'it''s a/b')"},
      // Control bytes are shown as '?'; an example too long to show whole is left out.
      {"x", " \x1b[2J" + std::string(50, 'y'),
       " (the answer went on with \" ?[2J" + std::string(35, 'y') +
           "...\"; a name with blanks, commas or slashes is typed in apostrophes)"},
      // The example typed in apostrophes is shown up to 40 characters long.
      {"x", " " + std::string(36, 'y'),
       " (the answer went on with \" " + std::string(36, 'y') +
           "\"; a name with blanks, commas or slashes is typed in apostrophes: 'x " +
           std::string(36, 'y') + "')"},
      {"x", " " + std::string(37, 'y'),
       " (the answer went on with \" " + std::string(37, 'y') +
           "\"; a name with blanks, commas or slashes is typed in apostrophes)"},
      {"name.dat", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + c.rest);
    EXPECT_EQ(unused_rest_note(c.word, c.rest), c.note);
  }
}

TEST(ReadWord, ANameBeginningWithASlashSaysHowToTypeIt) {
  std::stringbuf input("/data/rho.dat  \n");
  try {
    read_word(input, 256);
    ADD_FAILURE() << "no failure";
  } catch (const io_error& e) {
    EXPECT_STREQ(e.what(),
                 "read answer from standard input: no value given: an answer cannot begin with a "
                 "slash (a name with blanks, commas or slashes is typed in apostrophes: "
                 "'/data/rho.dat')");
  }
}

TEST(ReadWord, SmallWidth) {
  std::stringbuf fits("abc\n");
  EXPECT_EQ(read_word(fits, 3), "abc");
  std::stringbuf too_long("abcd\n");
  EXPECT_THROW(read_word(too_long, 3), io_error);
}

TEST(FormatNumber, ShortestFormThatReadsBack) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {-17.0, "-17"},
      {123456789.0, "123456789"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {1.0 / 3, "0.3333333333333333"},
      {0.19634954084936207, "0.19634954084936207"},  // 2*delta
      {6.1850105367549055, "6.1850105367549055"},    // 63*delta
      {1e300, "1e+300"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_number(c.v), c.text);
  }
}

TEST(FormatNumber, RoundTripsEveryFiniteValue) {
  std::mt19937_64 random(42);
  for (int k = 0; k < 100000; ++k) {
    const auto bits = random();
    const double v = std::bit_cast<double>(bits);
    if (!std::isfinite(v)) continue;
    const std::string text = format_number(v);
    double back = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), bits) << text;
  }
}

// put_line on a temporary text file, read back whole.
class ListLines : public ::testing::Test {
 protected:
  std::string contents() { return file_.contents(); }
  captured_text file_;
  text_output* out_ = &file_.out();
};

TEST_F(ListLines, ItemsFollowOneLeadingBlank) {
  put_line(*out_, {"Which file?"});
  put_line(*out_, {"max shear: ", 0.5, 2.0});  // no second blank after "max shear: "
  put_line(*out_, {"time =", 1.5});            // one blank before a number
  put_line(*out_, {"You have selected number ", -3});
  put_line(*out_, {"mean: ", -0.0});
  put_line(*out_, {0.19634954084936207, 0.0, std::numeric_limits<double>::quiet_NaN(),
                   -std::numeric_limits<double>::infinity()});
  put_line(*out_, {std::numeric_limits<int>::min(), 7});
  put_line(*out_, {"a", "b"});       // text items are written unchanged, with nothing between
  put_line(*out_, {"           "});  // the separator line of a plane text file
  EXPECT_EQ(contents(),
            " Which file?\n"
            " max shear: 0.5 2\n"
            " time = 1.5\n"
            " You have selected number -3\n"
            " mean: -0\n"
            " 0.19634954084936207 0 NaN -Infinity\n"
            " -2147483648 7\n"
            " ab\n"
            "            \n");
}

}  // namespace
}  // namespace fieldio
