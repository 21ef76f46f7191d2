// libFuzzer target for the text-coded fields: arbitrary layouts and texts must never crash
// the coder, decoded values must survive an encode and a second decode unchanged, integer
// fields must follow the decimal rules exactly, and a failure without a status must be the
// error stop with the same number that the status would have given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "platform/platform.h"
#include "records/fields.h"
#include "support/fault_platform.h"

namespace kitprune {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fields_fuzz property failed: %s\n", what.c_str());
  std::abort();
}

// A FaultPlatform with a memory console: the error stop becomes ProcessEnded.
FaultPlatform& fuzz_platform() {
  static FaultPlatform* p = [] {
    auto* fp = new FaultPlatform(posix_platform());
    fp->use_memory_console("");
    set_platform(fp->pieces());
    return fp;
  }();
  return *p;
}

std::string digits_text(int status) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%02d", status);
  return digits;
}

// What the decoding rules give for one integer field: status and value.
int reference_decode(std::string_view field, std::int64_t* value) {
  bool negative = false, sign = false, digit = false;
  std::int64_t magnitude = 0;
  bool too_large = false;
  for (const char c : field) {
    if (c == ' ') continue;
    if (c >= '0' && c <= '9') {
      digit = true;
      if (!too_large) magnitude = magnitude * 10 + (c - '0');
      if (magnitude > (std::int64_t{1} << 31)) too_large = true;
    } else if ((c == '+' || c == '-') && !sign && !digit) {
      sign = true;
      negative = c == '-';
    } else {
      return 7;
    }
  }
  if (sign && !digit) return 7;
  const std::int64_t v = negative ? -magnitude : magnitude;
  if (too_large || v > INT32_MAX || v < INT32_MIN) return 37;
  *value = v;
  return 0;
}

// What the encoding rules give for v in w columns.
std::string reference_encode(int v, int w) {
  const std::string d = std::to_string(v < 0 ? -static_cast<std::int64_t>(v) : v);
  const std::size_t width = static_cast<std::size_t>(w);
  if (v >= 0 && d.size() > width) return std::string(width, '*');
  if (v < 0 && d.size() >= width) return std::string(width, '*');
  const std::string body = (v < 0 ? "-" : "") + d;
  return std::string(width - body.size(), ' ') + body;
}

// One integer field, both ways.
void check_integer(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return;
  const int w = 1 + data[0] % 12;
  int v;
  std::memcpy(&v, data + 1, sizeof v);
  const std::string layout_text = "(I" + std::to_string(w) + ")";
  const Layout layout(layout_text);
  FixedText encoded(static_cast<std::size_t>(w));
  encode_fields(layout, {v}, encoded);
  if (encoded.str() != reference_encode(v, w)) {
    fail("I" + std::to_string(w) + " encoding of " + std::to_string(v) + " gave [" + encoded.str() +
         "]");
  }
  int back = 0;
  const int status = decode_fields(layout, encoded.view(), {&back}, OnFailure::give_status);
  const bool stars = encoded.str().find('*') != std::string::npos;
  if (stars ? status != 7 : (status != 0 || back != v)) {
    fail("I" + std::to_string(w) + " round trip of " + std::to_string(v) + " gave status " +
         std::to_string(status) + " value " + std::to_string(back));
  }
  // The rest of the input as a field of its own width.
  const std::string_view field(reinterpret_cast<const char*>(data) + 5, size - 5);
  if (field.empty() || field.size() > 40) return;
  const std::string field_format = "(I" + std::to_string(field.size()) + ")";
  const Layout field_layout(field_format);
  std::int64_t expected_value = 0;
  const int expected = reference_decode(field, &expected_value);
  int got_value = 12345;
  const int got = decode_fields(field_layout, field, {&got_value}, OnFailure::give_status);
  if (got != expected || (got == 0 && got_value != expected_value) ||
      (got != 0 && got_value != 12345)) {
    fail("decoding [" + std::string(field) + "] gave status " + std::to_string(got) + " value " +
         std::to_string(got_value) + ", expected status " + std::to_string(expected) + " value " +
         std::to_string(expected_value));
  }
}

// The variables of a decode: one per Iw, Aw or A descriptor (a few at most).
struct Targets {
  std::vector<int> numbers;
  std::vector<FixedText> texts;
  std::vector<FieldTarget> list;
  std::vector<FieldValue> values;
};

void make_targets(const Layout& layout, Targets* t) {
  constexpr std::size_t kMost = 8;
  std::size_t count = 0;
  for (const FieldDescriptor& f : layout.fields()) {
    if (f.kind == FieldDescriptor::Kind::integer) {
      ++count;
    } else if (f.kind == FieldDescriptor::Kind::text ||
               f.kind == FieldDescriptor::Kind::whole_text) {
      ++count;
      // A variable as wide as an Aw field takes it whole; an A field gets 5 columns.
      t->texts.emplace_back(f.kind == FieldDescriptor::Kind::text
                                ? static_cast<std::size_t>(std::min(f.width, 300))
                                : std::size_t{5});
    }
    if (count == kMost) break;
  }
  t->numbers.assign(count, 0);
  std::size_t number = 0, text = 0;
  for (const FieldDescriptor& f : layout.fields()) {
    if (t->list.size() == count) break;
    if (f.kind == FieldDescriptor::Kind::integer) {
      t->list.push_back(&t->numbers[number++]);
    } else if (f.kind == FieldDescriptor::Kind::text ||
               f.kind == FieldDescriptor::Kind::whole_text) {
      t->list.push_back(&t->texts[text++]);
    }
  }
}

// decode_fields takes an initializer list; the fuzzer's lists have up to 8 variables.
int decode_list(const Layout& layout, std::string_view source, const std::vector<FieldTarget>& v,
                OnFailure on_failure) {
  const auto at = [&v](std::size_t i) { return v[i]; };
  switch (v.size()) {
    case 0:
      return decode_fields(layout, source, {}, on_failure);
    case 1:
      return decode_fields(layout, source, {at(0)}, on_failure);
    case 2:
      return decode_fields(layout, source, {at(0), at(1)}, on_failure);
    case 3:
      return decode_fields(layout, source, {at(0), at(1), at(2)}, on_failure);
    case 4:
      return decode_fields(layout, source, {at(0), at(1), at(2), at(3)}, on_failure);
    case 5:
      return decode_fields(layout, source, {at(0), at(1), at(2), at(3), at(4)}, on_failure);
    case 6:
      return decode_fields(layout, source, {at(0), at(1), at(2), at(3), at(4), at(5)}, on_failure);
    case 7:
      return decode_fields(layout, source, {at(0), at(1), at(2), at(3), at(4), at(5), at(6)},
                           on_failure);
    default:
      return decode_fields(layout, source, {at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7)},
                           on_failure);
  }
}

void encode_list(const Layout& layout, const std::vector<FieldValue>& v, FixedText& target) {
  const auto at = [&v](std::size_t i) { return v[i]; };
  switch (v.size()) {
    case 0:
      return encode_fields(layout, {}, target);
    case 1:
      return encode_fields(layout, {at(0)}, target);
    case 2:
      return encode_fields(layout, {at(0), at(1)}, target);
    case 3:
      return encode_fields(layout, {at(0), at(1), at(2)}, target);
    case 4:
      return encode_fields(layout, {at(0), at(1), at(2), at(3)}, target);
    case 5:
      return encode_fields(layout, {at(0), at(1), at(2), at(3), at(4)}, target);
    case 6:
      return encode_fields(layout, {at(0), at(1), at(2), at(3), at(4), at(5)}, target);
    case 7:
      return encode_fields(layout, {at(0), at(1), at(2), at(3), at(4), at(5), at(6)}, target);
    default:
      return encode_fields(layout, {at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7)},
                           target);
  }
}

// Runs a step that may end the process; the exit status, or -1 when it returned.
template <typename F>
int ended_status(F&& step) {
  try {
    step();
  } catch (const ProcessEnded& ended) {
    return ended.status;
  }
  return -1;
}

void values_of(const Targets& t, std::vector<FieldValue>* values) {
  values->clear();
  std::size_t number = 0, text = 0;
  for (const FieldTarget& target : t.list) {
    if (std::holds_alternative<int*>(target)) {
      values->push_back(t.numbers[number++]);
    } else {
      values->push_back(t.texts[text++].view());
    }
  }
}

// A layout from the input, then a text to decode with it and encode again.
void check_layout(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos || newline > 200) return;
  const std::string layout_text(input.substr(0, newline));
  const std::string_view source = input.substr(newline + 1);
  if (source.size() > 2000) return;
  std::vector<FieldDescriptor> fields;
  try {
    Layout probe(layout_text);
    fields.assign(probe.fields().begin(), probe.fields().end());
  } catch (const std::invalid_argument&) {
    return;
  }
  if (fields.size() > 4096) return;
  for (const FieldDescriptor& f : fields) {
    // Wider fields than any text here are not interesting and cost time.
    if (f.width > 4000) return;
  }
  const Layout layout(layout_text);
  FaultPlatform& p = fuzz_platform();

  Targets first;
  make_targets(layout, &first);
  const int status = decode_list(layout, source, first.list, OnFailure::give_status);
  if (status != 0 && status != 7 && status != 27 && status != 37) {
    fail("decode status " + std::to_string(status));
  }
  // Without a status the same failure is the error stop with its number.
  Targets second;
  make_targets(layout, &second);
  p.output.clear();
  const int ended =
      ended_status([&] { decode_list(layout, source, second.list, OnFailure::error_stop); });
  flush_console();
  if (status == 0 ? ended != -1 : ended != 255) {
    fail("decode without status ended with " + std::to_string(ended) + " for status " +
         std::to_string(status));
  }
  if (status != 0 && p.output.rfind("*ERR* IO-" + digits_text(status) + " ", 0) != 0) {
    fail("error line [" + p.output + "] for status " + std::to_string(status));
  }
  p.output.clear();
  if (status != 0) return;

  // Encoding the values again and decoding that gives the same values.
  std::vector<FieldValue> values;
  values_of(first, &values);
  FixedText encoded(source.size());
  const int encode_end = ended_status([&] { encode_list(layout, values, encoded); });
  flush_console();
  p.output.clear();
  if (encode_end != -1) {
    // Literals take columns on encoding only, so an overrun is possible; nothing else is.
    bool literal = false;
    for (const FieldDescriptor& f : layout.fields()) {
      literal = literal || f.kind == FieldDescriptor::Kind::literal;
    }
    if (!literal) fail("encoding decoded values overran the text");
    return;
  }
  Targets again;
  make_targets(layout, &again);
  const int status_again = decode_list(layout, encoded.view(), again.list, OnFailure::give_status);
  if (status_again != 0) fail("decoding the encoding gave status " + std::to_string(status_again));
  if (again.numbers != first.numbers) fail("integers changed in a round trip");
  for (std::size_t i = 0; i < first.texts.size(); ++i) {
    // An A field decodes into a 5-column variable and encodes 5 columns: exact too.
    if (!(again.texts[i] == first.texts[i])) {
      fail("text [" + first.texts[i].str() + "] came back as [" + again.texts[i].str() + "]");
    }
  }
}

}  // namespace
}  // namespace kitprune

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kitprune::fuzz_platform();
  if (size < 1) return 0;
  // The first byte chooses the property; the rest is its input.
  if (data[0] % 2 == 0) {
    kitprune::check_integer(data + 1, size - 1);
  } else {
    kitprune::check_layout(data + 1, size - 1);
  }
  return 0;
}
