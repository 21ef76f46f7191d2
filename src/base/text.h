// The base layer (src/base): the fixed-length texts that every layer passes around. It
// uses nothing of kitprune.
//
// Fixed-length texts and the small questions the program keeps asking of them.
#ifndef KITPRUNE_BASE_TEXT_H_
#define KITPRUNE_BASE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kitprune {

// A byte string of a declared length, blank-padded, with no terminator. Positions are
// numbered from 1 in at(); data() and view() expose the bytes from index 0.
class FixedText {
 public:
  explicit FixedText(std::size_t length = 0) : bytes_(length, ' ') {}
  // The first `length` bytes of `s`, blank-padded when `s` is shorter.
  FixedText(std::string_view s, std::size_t length) : bytes_(length, ' ') { assign(s); }

  std::size_t size() const { return bytes_.size(); }
  const char* data() const { return bytes_.data(); }
  char* data() { return bytes_.data(); }
  std::string_view view() const { return bytes_; }
  const std::string& str() const { return bytes_; }
  unsigned char at(int position) const { return static_cast<unsigned char>(bytes_[position - 1]); }
  void set(int position, char c) { bytes_[position - 1] = c; }

  // Replaces the content by `s`, cut or blank-padded to the declared length.
  void assign(std::string_view s);
  void fill_blanks() { bytes_.assign(bytes_.size(), ' '); }
  bool all_blank() const { return bytes_.find_first_not_of(' ') == std::string::npos; }

  bool operator==(const FixedText&) const = default;

 private:
  std::string bytes_;
};

// True for the printable characters of 7-bit ASCII other than the blank (codes 33-126).
inline bool is_significant(unsigned char c) { return c > 32 && c < 127; }

// Position of the last significant character; 0 when there is none.
int significant_length(std::string_view text);

// Position at which the file-name part of a path begins: one past the last "/", "\" or ":"
// within the significant part; 1 when there is none.
int name_part_start(std::string_view text);

// Position of the first "." at or after name_part_start; 0 when there is none.
int extension_dot_position(std::string_view text);

// The text cut to its significant length.
inline std::string_view cut_to_significant(std::string_view text) {
  return text.substr(0, static_cast<std::size_t>(significant_length(text)));
}

// Equal after the shorter one is padded with blanks; case counts.
bool texts_equal(std::string_view a, std::string_view b);

}  // namespace kitprune

#endif  // KITPRUNE_BASE_TEXT_H_
