// Inside the plan's space (stand_ins/plan_space.h): a file of the space, made of pieces of
// the store and of the set's files, and an open description of one. Only the space's own
// code includes this.
#ifndef KITPRUNE_TOOLS_STAND_INS_PLAN_SPACE_FILE_H_
#define KITPRUNE_TOOLS_STAND_INS_PLAN_SPACE_FILE_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "stand_ins/plan_space.h"

namespace kitprune::kitset {

// The device number that the files of the space show.
inline constexpr std::uint64_t kDevice = 0x6b6974736574ULL;

// A piece of a file: `length` bytes from `offset` of a descriptor of the base platform (the
// store, or a file of the set), or zeros where fd is -1.
struct Extent {
  std::uint64_t length = 0;
  int fd = -1;
  std::uint64_t offset = 0;
};

struct PlanSpace::File {
  std::uint64_t device = kDevice;
  std::uint64_t inode = 0;
  std::uint64_t links_elsewhere = 0;  // names of a placed file outside the space
  unsigned mode = 0600, owner = 0, group = 0;
  std::uint64_t size = 0;
  std::map<std::uint64_t, Extent> extents;  // by the offset where each begins
  int links = 0;
  int opens = 0;
  bool touched = false;  // written, cut or given other bytes since it was placed
  int exclusive = 0;     // the description that holds the exclusive lock
  std::set<int> shared;  // those that hold a shared one

  // Takes [from, to) out of the extents (the size stays).
  void cut(std::uint64_t from, std::uint64_t to) {
    auto it = extents.upper_bound(from);
    if (it != extents.begin()) --it;
    while (it != extents.end() && it->first < to) {
      const std::uint64_t start = it->first;
      const Extent e = it->second;
      const std::uint64_t end = start + e.length;
      if (end <= from) {
        ++it;
        continue;
      }
      it = extents.erase(it);
      if (start < from) extents[start] = {from - start, e.fd, e.offset};
      if (end > to) {
        extents[to] = {end - to, e.fd, e.fd < 0 ? 0 : e.offset + (to - start)};
        break;
      }
    }
  }

  // Puts the piece at `at` over whatever was there; a gap before it reads as zeros.
  void put(std::uint64_t at, Extent e) {
    if (e.length == 0) return;
    touched = true;
    if (at > size) put(size, {at - size, -1, 0});
    cut(at, at + e.length);
    auto next = extents.lower_bound(at);
    if (next != extents.begin()) {
      auto previous = std::prev(next);
      Extent& p = previous->second;
      if (previous->first + p.length == at && p.fd == e.fd &&
          (e.fd < 0 || p.offset + p.length == e.offset)) {
        p.length += e.length;
        size = std::max(size, at + e.length);
        return;
      }
    }
    extents[at] = e;
    size = std::max(size, at + e.length);
  }

  // The pieces that make up [offset, offset + n).
  std::vector<std::pair<std::uint64_t, Extent>> pieces(std::uint64_t offset,
                                                       std::uint64_t n) const {
    std::vector<std::pair<std::uint64_t, Extent>> out;
    const std::uint64_t to = offset + n;
    auto it = extents.upper_bound(offset);
    if (it != extents.begin()) --it;
    for (; it != extents.end() && it->first < to; ++it) {
      const std::uint64_t start = std::max(it->first, offset);
      const std::uint64_t end = std::min(it->first + it->second.length, to);
      if (end <= start) continue;
      const Extent& e = it->second;
      out.push_back({start, {end - start, e.fd, e.fd < 0 ? 0 : e.offset + (start - it->first)}});
    }
    return out;
  }
};

struct PlanSpace::Description {
  std::shared_ptr<File> file;  // null for the directory
  bool writable = false;
};

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_STAND_INS_PLAN_SPACE_FILE_H_
