// The staged new files on record channels: the transaction makes each staging file and lends
// it to the channel, which fills it and gives it back at its close.
#include <memory>
#include <string>

#include "console/console.h"
#include "records/record_file.h"
#include "records/set_names.h"
#include "transaction/transaction.h"

namespace kitprune {
namespace {

// The open of a new file that the record layer would make, with the file staged instead.
bool open_staged(SetTransaction& transaction, std::string_view shown_name, const std::string& path,
                 int channel, int record_length) {
  bool exists = false;
  if (!may_open_new_file(shown_name, path, channel, record_length, &exists)) return false;
  std::shared_ptr<LentFile> file;
  if (const int error = transaction.stage_new_file(path, &file); error != 0) {
    return refuse_new_file(shown_name, path, exists, error);
  }
  open_lent_file(channel, file, record_length);
  return true;
}

}  // namespace

bool open_staged_set_file(SetTransaction& transaction, std::string_view base_name,
                          std::string_view extension, int channel, int record_length) {
  return open_staged(transaction, set_file_name(base_name, extension),
                     set_file_path(base_name, extension), channel, record_length);
}

bool open_staged_record_file(SetTransaction& transaction, std::string_view name, int channel,
                             int record_length) {
  // Cut to its significant length, leading blanks skipped, as the record layer names it.
  return open_staged(transaction, name, file_system_name(cut_to_significant(name)), channel,
                     record_length);
}

bool open_set_file_staged_or_not(const SetTransaction& transaction, std::string_view base_name,
                                 std::string_view extension, int channel, int record_length) {
  const std::shared_ptr<LentFile> staged =
      transaction.staged_file_of(set_file_path(base_name, extension));
  if (staged == nullptr) {
    return open_set_file(base_name, extension, channel, record_length, Opening::existing);
  }
  return reopen_lent_file(set_file_name(base_name, extension), staged, channel, record_length);
}

bool open_staged_copy(SetTransaction& transaction, int channel, const std::string& target,
                      int record_length) {
  act_on_interrupt();
  close_record_file(channel);
  std::shared_ptr<LentFile> file;
  if (transaction.stage_new_file(target, &file) != 0) return false;
  open_lent_file(channel, file, record_length);
  return true;
}

StageResult stage_scratch_copy(const SetTransaction& transaction, int scratch,
                               std::string_view base_name, std::string_view extension) {
  const std::string path = set_file_path(base_name, extension);
  const std::shared_ptr<LentFile> staged =
      path.empty() ? nullptr : transaction.staged_file_of(path);
  return give_back_scratch_copy(scratch, staged.get(), set_file_name(base_name, extension));
}

}  // namespace kitprune
