#include "diff/diff_alike.h"

#include <algorithm>

namespace kitprune::kitset {

void AlikeBlock::clear() {
  members_.clear();
  kept_bytes_.clear();
  drops_.clear();
}

void AlikeBlock::kept(const Item& item, const std::string& content, const std::string& b_bytes,
                      const Item& last, bool had_last) {
  if (!drops_.empty() || members_.empty() || content != content_ ||
      item.record != members_.back().record + 1 || members_.size() >= kLimit) {
    clear();
    content_ = content;
    // The record kept right before (byte for byte with its partner) begins the row.
    if (had_last && last.record + 1 == item.record && content_of_(last) == content) {
      members_.push_back(last);
      kept_bytes_.push_back(last.bytes);
    }
  }
  members_.push_back(item);
  kept_bytes_.push_back(b_bytes);
}

bool AlikeBlock::takes(const Item& item, const std::string& content) const {
  if (members_.empty() || content != content_ || item.record != members_.back().record + 1 ||
      members_.size() >= kLimit) {
    return false;
  }
  const auto differs = [&](const std::string& bytes) { return bytes != item.bytes; };
  return std::any_of(members_.begin(), members_.end(),
                     [&](const Item& m) { return differs(m.bytes); }) ||
         std::any_of(kept_bytes_.begin(), kept_bytes_.end(), differs);
}

std::vector<std::pair<std::size_t, Item>> AlikeBlock::dropped(const Item& item,
                                                              std::size_t left_index) {
  members_.push_back(item);
  drops_.push_back(left_index);
  std::vector<std::pair<std::size_t, Item>> shown;
  const std::vector<std::size_t> go = going();
  for (std::size_t t = 0; t < drops_.size() && t < go.size(); ++t) {
    shown.emplace_back(drops_[t], members_[go[t]]);
  }
  return shown;
}

// As many of b's items matched byte for byte, in order, as can be; where two choices match
// as many, the earlier member goes.
std::vector<std::size_t> AlikeBlock::going() const {
  const std::size_t m = members_.size(), n = kept_bytes_.size();
  // best[i][j]: the most pairs byte for byte of members i.. with b's items j.., all of
  // those items paired (-1: they cannot all be).
  std::vector<std::vector<int>> best(m + 1, std::vector<int>(n + 1, -1));
  best[m][n] = 0;
  for (std::size_t i = m; i-- > 0;) {
    for (std::size_t j = n + 1; j-- > 0;) {
      int b = best[i + 1][j];  // member i goes
      if (j < n && best[i + 1][j + 1] >= 0) {
        b = std::max(b, best[i + 1][j + 1] + (members_[i].bytes == kept_bytes_[j] ? 1 : 0));
      }
      best[i][j] = b;
    }
  }
  std::vector<std::size_t> go;
  for (std::size_t i = 0, j = 0; i < m; ++i) {
    if (best[i + 1][j] >= 0 && best[i + 1][j] == best[i][j]) {
      go.push_back(i);
    } else {
      ++j;
    }
  }
  return go;
}

}  // namespace kitprune::kitset
