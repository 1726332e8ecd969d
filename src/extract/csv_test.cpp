/*
 * Checks the record reader and the dialect guesser on short literal texts. parse drains a
 * CsvReader into a list of records, while the guesser's tests call csv_guess directly and look at
 * the delimiter, quote and flags it returns.
 */
#include "extract/csv.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

using Records = std::vector<std::vector<std::string>>;

Records parse(std::string_view text, CsvDialect d = {}, size_t max_fields = SIZE_MAX) {
  Records out;
  CsvReader r(text, d);
  std::vector<std::string> f;
  while (r.next(f, max_fields)) out.push_back(f);
  return out;
}

TEST(Csv, ReaderRecords) {
  struct Case {
    const char* text;
    Records want;
  };
  // A quote has meaning only at the start of a field: a"b" keeps both of its quotes, while "ab"cd
  // loses them.
  const Case CASES[] = {
      {"", {}},
      {"a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b", {{"a", "b"}}},
      {"a,\n,b", {{"a", ""}, {"", "b"}}},
      {"a\r\nb\rc\n", {{"a"}, {"b"}, {"c"}}},
      {"a\n\n\nb", {{"a"}, {}, {}, {"b"}}},
      {"\"x,y\",\"he said \"\"hi\"\"\"\n", {{"x,y", "he said \"hi\""}}},
      {"\"two\nlines\",z", {{"two\nlines", "z"}}},
      {"\"ab\"cd,e", {{"abcd", "e"}}},
      {"a\"b\",c", {{"a\"b\"", "c"}}},
      {"\"open, to the end\nstill", {{"open, to the end\nstill"}}},
      {"\"\"", {{""}}},
  };
  for (const auto& c : CASES) EXPECT_EQ(parse(c.text), c.want) << c.text;

  EXPECT_EQ(parse("a; 'b;c'", {';', '\'', true, true}), (Records{{"a", "b;c"}}));
  EXPECT_EQ(parse("a,b,c,d", {}, 2), (Records{{"a", "b"}}));
}

TEST(Csv, GuessedDialects) {
  struct Case {
    const char* sample;
    char delimiter, quote;
    bool skipinitialspace;
  };
  // In 'x,y';z both the comma and the semicolon can split every row in two. The semicolon with the
  // single quote wins because that pair alone reads cleanly quoted fields, two of them.
  const Case CASES[] = {
      {"name,age\nann,3\nbob,4\n", ',', '"', false},
      {"name;note\n\"a;b\";\"say \"\"x\"\"\"\nc;d\n", ';', '"', false},
      {"a\tb\tc\n1\t2\t3\n", '\t', '"', false},
      {"a|b\n1|2\n", '|', '"', false},
      {"a, b, c\n1, 2, 3\n", ',', '"', true},
      {"'x,y';z\n'p,q';r\n", ';', '\'', false},
      // A comma inside quotes splits nothing.
      {"\"a,b\";1\n\"c\";2\n", ';', '"', false},
  };
  for (const auto& c : CASES) {
    auto d = csv_guess(c.sample, true);
    ASSERT_TRUE(d) << c.sample;
    EXPECT_EQ(d->delimiter, c.delimiter) << c.sample;
    EXPECT_EQ(d->quote, c.quote) << c.sample;
    EXPECT_TRUE(d->doublequote) << c.sample;
    EXPECT_EQ(d->skipinitialspace, c.skipinitialspace) << c.sample;
  }
}

TEST(Csv, NoDelimiterToGuess) {
  for (const char* s : {"", "\n\n", "one\ntwo\nthree\n", "single line"})
    EXPECT_FALSE(csv_guess(s, true)) << s;
  // Both delimiters split the rows evenly and the comma is preferred, unless the last record
  // counts: a sample cut inside its last record does not weigh it.
  const char* sample = "a,b;c\nd,e;f\ng,h;i\nj;k";
  // Without the last record both delimiters give two fields in 3 of 3 records, and the comma is
  // tried first. With it the comma drops to 3 of 4, as j;k holds none, while the semicolon has 4
  // of 4.
  EXPECT_EQ(csv_guess(sample, false)->delimiter, ',');
  EXPECT_EQ(csv_guess(sample, true)->delimiter, ';');
}

}  // namespace
}  // namespace qlm
