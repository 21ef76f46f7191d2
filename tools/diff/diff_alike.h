// Records of a that stand in a row and are alike in value but not all in their bytes, as
// diff's alignment meets them: the first ones kept, each with an item of b, then the rest
// dropped. Any of them may be the ones kept, an edit as short; those kept are the ones that
// b holds byte for byte (as many as can be, in order), and of the others the first ones go,
// as kitprune removes the first application of a name. Held up to kLimit records.
#ifndef KITPRUNE_TOOLS_DIFF_DIFF_ALIKE_H_
#define KITPRUNE_TOOLS_DIFF_DIFF_ALIKE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "diff/diff_items.h"

namespace kitprune::kitset {

class AlikeBlock {
 public:
  static constexpr std::size_t kLimit = 64;

  // `content_of`: what an item is aligned by (equal for items alike in value).
  explicit AlikeBlock(std::function<std::string(const Item&)> content_of)
      : content_of_(std::move(content_of)) {}

  void clear();
  // An item of a kept with b's item `b_bytes`; `last`: the item of a kept before, if
  // `had_last` (a row begins with it where it is alike and stands right before).
  void kept(const Item& item, const std::string& content, const std::string& b_bytes,
            const Item& last, bool had_last);
  // Whether the dropped item continues the row, and the row's bytes differ somewhere.
  bool takes(const Item& item, const std::string& content) const;
  // The dropped item, which stands at `left_index` among the leftovers: which leftover of
  // the row shows which member now.
  std::vector<std::pair<std::size_t, Item>> dropped(const Item& item, std::size_t left_index);

 private:
  // The members that go, in order.
  std::vector<std::size_t> going() const;

  std::function<std::string(const Item&)> content_of_;
  std::string content_;
  std::vector<Item> members_;            // in record order
  std::vector<std::string> kept_bytes_;  // b's items kept with the first members
  std::vector<std::size_t> drops_;       // where the dropped ones stand among the leftovers
};

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_DIFF_DIFF_ALIKE_H_
