// The words of a line of a set's description (reading/set_description.h) and the fields of
// a record that they give: bare and quoted pieces, texts that run to the end of the line,
// number and name fields, and the settings of a cmd line.
#ifndef KITPRUNE_TOOLS_READING_DESCRIPTION_WORDS_H_
#define KITPRUNE_TOOLS_READING_DESCRIPTION_WORDS_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kitprune::kitset::description {

constexpr std::size_t kNameLength = 15;
constexpr std::size_t kNameFieldLength = 16;
constexpr std::size_t kNoMarks = std::string::npos;

// A word is made of bare and quoted pieces written without blanks between them, so that
// "ED IT"/x and binding="AB  CD" are single words. Its text is the pieces joined, quotes
// decoded: a view of the line for a word without quotes, else of the line's decoded words.
struct Word {
  std::string_view text;
  std::size_t start = 0;         // offset of the word in its line
  bool starts_quoted = false;    // its first piece is quoted
  std::size_t marks = kNoMarks;  // a word with quotes: where its bytes are in the decoded words
};

// The words of one line. The buffers are kept from line to line: a description of many
// lines is split without allocating for each.
class LineWords {
 public:
  // Splits the line; a bad quoted piece anywhere in it gives false and the reason.
  bool split(std::string_view line, std::string* why);

  const std::vector<Word>& words() const { return words_; }
  // Whether a word holds a quoted piece; where none does, the line holds no quote.
  bool has_quotes() const { return has_quotes_; }
  // The end of the last word in the line; 0 without words.
  std::size_t end() const { return end_; }

  // The offset in word.text of the first `c` that stands in a bare piece; npos when none.
  std::size_t find_bare(const Word& word, char c) const;

 private:
  // The word that starts at line[*pos] (not blank); leaves *pos behind it.
  bool split_word(std::string_view line, std::size_t* pos, Word* word, std::string* why);

  void append(std::string_view bare, char mark) {
    decoded_.append(bare);
    quoted_.append(bare.size(), mark);
  }

  std::vector<Word> words_;
  std::string decoded_;  // the texts of the words with quotes, one behind the other
  std::string quoted_;   // for each byte of decoded_: 1 where it stood in quotes
  std::size_t end_ = 0;
  bool has_quotes_ = false;
};

// The text from `start` to the end of the line: literal, with quoted pieces decoded and
// the trailing blanks outside quotes dropped.
bool text_to_end(std::string_view line, std::size_t start, std::string* out, std::string* why);

// A number field of 4 columns.
using NumberField = std::array<char, 4>;
inline std::string_view view(const NumberField& field) { return {field.data(), field.size()}; }

// Value v right-aligned in 4 columns; asterisks when it does not fit, as the system's own
// number fields show an overflow.
NumberField encode_integer(long long v);
// A decimal integer of at most 9 digits, with an optional minus sign.
bool parse_integer(std::string_view text, long long* value);
// A number field: an integer that fits, or a quoted text placed as it stands.
bool number_field(const Word& word, std::string_view what, NumberField* field, std::string* why);
// The 16-character name field of NAME or NAME/V, into field[0..15].
bool name_field(const LineWords& line, const Word& word, char* field, std::string* why);
// Places text at 1-based column `column` of record, within `width` columns.
bool place(std::string* record, std::size_t column, std::size_t width, std::string_view text,
           std::string_view what, std::string* why);
// A byte string as it can be shown in an error line: as it stands, in quotes.
std::string shown(std::string_view text);

// The member named by a word, with a reason when it names none.
int member_of(const Word& word, std::string* why);
// The settings of a cmd line (text=, binding=, rest=); the other words are its numbers.
struct CommandWords {
  std::vector<const Word*> numbers;
  std::array<std::optional<std::string_view>, 3> settings;  // text, binding, rest
};
bool command_words(const LineWords& line, CommandWords* out, std::string* why);

}  // namespace kitprune::kitset::description

#endif  // KITPRUNE_TOOLS_READING_DESCRIPTION_WORDS_H_
