#include "plan/plan_results.h"

#include <algorithm>
#include <cstdint>

#include "console/console.h"
#include "reading/set_description.h"
#include "reading/set_reader.h"
#include "records/fields.h"

namespace kitprune::kitset {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kMarker = "#1";
constexpr std::size_t kBlock = 1 << 18;

// The records of a file of the space, read in blocks, in either direction.
class Records {
 public:
  Records(PlanSpace& space, const PlanSpace::File* file, int length)
      : space_(space), file_(file), length_(static_cast<std::size_t>(length)) {}
  std::uint64_t whole() const { return PlanSpace::size_of(file_) / length_; }
  // Record k (from 1) as a view valid until the next call.
  std::string_view at(std::uint64_t k) {
    const std::uint64_t per_block = kBlock / length_;
    const std::uint64_t first = (k - 1) / per_block * per_block + 1;
    if (first != first_ || block_.empty()) {
      const std::uint64_t n = std::min(per_block, whole() - (first - 1));
      block_.resize(static_cast<std::size_t>(n * length_));
      error_ = space_.read_file(file_, (first - 1) * length_, block_.data(), block_.size());
      first_ = first;
    }
    if (error_ != 0) return std::string_view();
    return std::string_view(block_).substr(static_cast<std::size_t>(k - first_) * length_, length_);
  }
  int error() const { return error_; }

 private:
  PlanSpace& space_;
  const PlanSpace::File* file_;
  std::size_t length_;
  std::string block_;
  std::uint64_t first_ = 0;
  int error_ = 0;
};

// The records of `before` that are not in `after`, which kitprune leaves as `before` less
// some records in order; records from `first` on (from 1). Matched from the end, so that
// of equal records the first is the one taken, as kitprune takes the first that matches.
std::vector<std::uint64_t> removed_records(Records& before, Records& after, std::uint64_t first) {
  std::vector<std::uint64_t> removed;
  std::uint64_t j = after.whole();
  for (std::uint64_t i = before.whole(); i >= first && i > 0; --i) {
    if (j >= first && j > 0 && after.at(j) == before.at(i)) {
      --j;
    } else {
      removed.push_back(i);
    }
  }
  std::reverse(removed.begin(), removed.end());
  return removed;
}

bool same_bytes(PlanSpace& space, const PlanSpace::File* a, const PlanSpace::File* b) {
  if (PlanSpace::size_of(a) != PlanSpace::size_of(b)) return false;
  std::string x(kBlock, ' '), y(kBlock, ' ');
  const std::uint64_t size = PlanSpace::size_of(a);
  for (std::uint64_t at = 0; at < size; at += kBlock) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - at));
    if (space.read_file(a, at, x.data(), n) != 0 || space.read_file(b, at, y.data(), n) != 0 ||
        x.compare(0, n, y, 0, n) != 0) {
      return false;
    }
  }
  return true;
}

// Whether the set at the names is as it was: the files that kitprune reads record by record
// with the same bytes, the two it only copies the same files.
bool set_unchanged(PlanSpace& space, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (space.untouched(names[i])) continue;
    const PlanSpace::File* before = space.placed_at(names[i]);
    const PlanSpace::File* after = space.file_at(names[i]);
    if ((before == nullptr) != (after == nullptr)) return false;
    if (i == kB04 || i == kB06) {
      if (before != after || PlanSpace::size_of(before) != PlanSpace::size_of(after)) return false;
    } else if (!same_bytes(space, before, after)) {
      return false;
    }
  }
  return true;
}

// The last data record of a counted file: the record count, as far as the file holds
// records (all whole records when it does not decode).
std::uint64_t last_data_record(Records& file) {
  const std::uint64_t whole = file.whole();
  if (whole == 0) return 0;
  const NumberField count = number_field(file.at(1), 1);
  if (!count.value) return whole;
  return static_cast<std::uint64_t>(
      std::clamp<long long>(*count.value, 1, static_cast<long long>(whole)));
}

}  // namespace

// Reads what the run did off the files it left; 0, or the errno value of a read that failed.
int read_results(PlanSpace& space, const std::vector<std::string>& names, Plan* plan) {
  plan->unchanged = set_unchanged(space, names);
  plan->writes = plan->run_status == 0 && !plan->unchanged;
  Records index(space, space.file_at(names[kB05]), kB05Length);
  const std::uint64_t entries = last_data_record(index);
  plan->index_entries = entries >= 2 ? static_cast<long long>(entries - 1) : 0;

  Records apps_before(space, space.placed_at(names[kB01]), kB01Length);
  Records apps_after(space, space.file_at(names[kB01]), kB01Length);
  // Every application record that went is an application the run removed: one behind the
  // application run joins it once the applications before it are gone, and the run then
  // lists and removes it like any other.
  for (const std::uint64_t k : removed_records(apps_before, apps_after, 1)) {
    const std::string_view r = apps_before.at(k);
    if (!r.starts_with(kMarker)) {
      plan->dropped.push_back({"b01", k, "not-application"});
      continue;
    }
    plan->applications.push_back({k, number_field(r, 3), std::string(columns(r, 7, 20))});
  }
  Records commands_before(space, space.placed_at(names[kB02]), kB02Length);
  Records commands_after(space, space.file_at(names[kB02]), kB02Length);
  const std::uint64_t last = last_data_record(commands_before);
  for (const std::uint64_t k : removed_records(commands_before, commands_after, 2)) {
    if (k > last) {
      plan->dropped.push_back({"b02", k, "behind-count"});
      continue;
    }
    const std::string_view r = commands_before.at(k);
    plan->commands.push_back(
        {k, std::string(columns(r, 1, 15)), number_field(r, 97), number_field(r, 105)});
  }
  for (const Records* r : {&index, &apps_before, &apps_after, &commands_before, &commands_after}) {
    if (r->error() != 0) return r->error();
  }
  return 0;
}

std::vector<std::string> split_lines(std::string_view text, std::string_view end_of_line) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find(end_of_line);
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + end_of_line.size());
  }
  return lines;
}

// What the run showed after it read its last answer (or, when it asked nothing, after the
// announcement that it is working): the lines of its failure or of its report. The console
// keeps only what came after the last question.
std::vector<std::string> last_lines(const std::string& output,
                                    const std::vector<Question>& questions) {
  std::size_t from = 0;
  if (questions.empty()) {
    const std::string working =
        std::string(cut_to_significant(fixed_message_text(kWorking).view())) + "\r\n";
    const std::size_t at = output.find(working);
    if (at != std::string::npos) from = at + working.size();
  }
  return split_lines(std::string_view(output).substr(from), kLineEnd);
}

void read_answers(const std::vector<Question>& q, const std::vector<std::string>& names,
                  Plan* plan) {
  std::size_t found = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i >= q.size()) {
      plan->not_asked.push_back(names[i]);
    } else if (i + 1 < q.size()) {
      // Asked again: the scratch copy tells whether this answer removed a record.
      if (q[i + 1].application_records < q[i].application_records) {
        ++found;
      } else {
        plan->not_found.push_back(names[i]);
      }
    } else if (!plan->fails() && plan->applications.size() <= found) {
      // The run asked nothing more after this answer and removed no further application.
      plan->not_found.push_back(names[i]);
    }
  }
}

bool lists_before_the_first_name(PlanSpace& space, const std::string& b01) {
  const PlanSpace::File* file = space.placed_at(b01);
  if (file == nullptr || PlanSpace::size_of(file) % kB01Length != 0) return false;
  Records records(space, file, kB01Length);
  for (std::uint64_t k = 1; k <= records.whole(); ++k) {
    if (records.at(k).starts_with(kMarker)) return records.error() == 0;
    if (records.error() != 0) return false;
  }
  return false;
}

}  // namespace kitprune::kitset
