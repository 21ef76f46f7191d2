#include "check/set_check_names.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "output/text_escape.h"
#include "reading/set_reader.h"

namespace kitprune::kitset {
namespace {

// A filter of 2^23 bits (1 MiB), two bits a name: a name that meets both its bits set may
// have come before, and only such names are held, to be told apart exactly.
constexpr std::uint64_t kFilterBits = std::uint64_t{1} << 23;

constexpr int kLowestNumber = -999;
constexpr int kNumbers = 9999 - kLowestNumber + 1;

// The name as kitprune compares it: left-justified, its trailing blanks no part of it.
std::string_view name_key(std::string_view name) {
  const std::size_t first = name.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return name.substr(first, name.find_last_not_of(' ') - first + 1);
}

// Eight bytes at a time: names are short, and every application record is hashed twice.
std::uint64_t hash_of(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull ^ text.size();
  while (!text.empty()) {
    std::uint64_t chunk = 0;
    const std::size_t n = std::min<std::size_t>(text.size(), sizeof chunk);
    std::memcpy(&chunk, text.data(), n);
    h = (h ^ chunk) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    text.remove_prefix(n);
  }
  return h;
}

class NameFilter {
 public:
  NameFilter() : bits_(kFilterBits / 64, 0) {}
  // Adds the name; whether both its bits were set before (it may be a repeat).
  bool add(std::string_view key) {
    const std::uint64_t h = hash_of(key);
    // Both bits in one block of 512, so that a name costs one miss of the cache, not two.
    const std::uint64_t a = h % kFilterBits, b = (a & ~std::uint64_t{511}) | (h >> 40 & 511);
    const bool seen = test(a) && test(b);
    set(a);
    set(b);
    return seen;
  }

 private:
  bool test(std::uint64_t bit) const { return (bits_[bit / 64] >> (bit % 64) & 1) != 0; }
  void set(std::uint64_t bit) { bits_[bit / 64] |= std::uint64_t{1} << (bit % 64); }
  std::vector<std::uint64_t> bits_;
};

// Lets the names held be looked up by a view, with no copy per record.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return hash_of(key); }
};

struct First {
  std::uint64_t record = 0;
  std::string name;
};

std::string at_record(const MemberFile& m, std::uint64_t record) {
  return m.name + ": record " + std::to_string(record) + ": ";
}

Finding finding(const char* kind, const MemberFile& m, std::uint64_t record, std::string text) {
  return {kind, m.name, record, std::move(text), {}, {}, {}, {}};
}

}  // namespace

struct ApplicationRepeats::Held {
  struct Taken {
    std::uint64_t record = 0;
    int number = 0;
  };
  // The names that may repeat: those that meet the filter's bits already set.
  std::unordered_map<std::string, Taken, KeyHash, std::equal_to<>> candidates;
  std::unique_ptr<NameFilter> filter = std::make_unique<NameFilter>();
};

ApplicationRepeats::ApplicationRepeats() : held_(std::make_unique<Held>()) {}

ApplicationRepeats::~ApplicationRepeats() = default;

void ApplicationRepeats::see(const ApplicationRecord& a) {
  const std::string_view key = name_key(a.name);
  if (held_->filter->add(key)) held_->candidates.emplace(std::string(key), Held::Taken());
}

void ApplicationRepeats::report(SetReader& set, const FindingSink& found) {
  held_->filter.reset();  // its megabyte is no longer needed
  const MemberFile& b01 = set.member(kB01);
  if (!b01.readable()) return;
  auto& candidates = held_->candidates;
  // Applications numbered 0 are never removed, and a number that no command carries takes
  // nothing with it: what they share does nothing.
  // By number: four columns hold -999 to 9999. A record of 0 is a number not met yet.
  std::vector<First> numbers(kNumbers);
  for_each_application(set, [&](const ApplicationRecord& a) {
    if (a.number.value && *a.number.value != 0 &&
        set.commands_of_application(*a.number.value) > 0) {
      First* const at = &numbers[static_cast<std::size_t>(*a.number.value - kLowestNumber)];
      if (at->record == 0) {
        *at = First{a.record, quoted(a.name)};
      } else {
        found(finding("number-shared", b01, a.record,
                      at_record(b01, a.record) + "application " + quoted(a.name) +
                          " has the number " + std::to_string(*a.number.value) +
                          " of application " + at->name + " (record " + std::to_string(at->record) +
                          "): a removal of either removes the commands of both"));
      }
    }
    // A search by name takes the first application of the name whose number decodes.
    if (!a.number.value) return true;
    const auto candidate = candidates.find(name_key(a.name));
    if (candidate == candidates.end()) return true;
    if (candidate->second.record == 0) {
      candidate->second = {a.record, *a.number.value};
    } else if (*a.number.value != 0) {
      const Held::Taken& first = candidate->second;
      found(finding(
          "name-repeated", b01, a.record,
          at_record(b01, a.record) + "application " + quoted(a.name) + " has the name of record " +
              std::to_string(first.record) + ": a removal by that name takes the first" +
              (first.number == 0 ? ", which has the number 0 and never goes, so this one is never "
                                   "removed"
                                 : "; name it again to remove this one")));
    }
    return true;
  });
}

}  // namespace kitprune::kitset
