#include "applications/command_records.h"

#include "base/text.h"
#include "records/fields.h"
#include "records/record_file.h"

namespace kitprune {

void remove_application_commands(int scratch, int temporary, int application_number, int* status) {
  *status = 1;
  if (!create_scratch_file(temporary, kB02Length)) return;
  remove_commands_into(scratch, temporary, application_number, status);
}

void remove_commands_into(int scratch, int temporary, int application_number, int* status) {
  static constexpr Layout kRecordCount("(I4)");
  static constexpr Layout kKindAndApplication("(96X, I4, 4X, I4)");
  *status = 1;
  bool found = false;

  FixedText buffer(kB02Length);
  read_record(scratch, 1, buffer, OnFailure::error_stop);
  int count = 0;
  decode_fields(kRecordCount, buffer.view(), {&count}, OnFailure::error_stop, {scratch, 1});
  note_claimed_records(scratch, count);
  if (count == 1) {
    close_record_file(temporary, Disposition::remove);
    *status = 0;
    return;
  }

  // The header count is trusted: records 2 to count are the commands, and the kept ones
  // go to the temporary copy behind a header that is written last.
  int kept = 1;
  for (int i = 2; i <= count; ++i) {
    read_record(scratch, i, buffer, OnFailure::error_stop);
    int kind = 0;
    int number = 0;
    decode_fields(kKindAndApplication, buffer.view(), {&kind, &number}, OnFailure::error_stop,
                  {scratch, i});
    if ((kind == kApplicationCommandKind || kind == kApplicationCommandKindAlternate) &&
        number == application_number) {
      found = true;
    } else {
      write_record(temporary, ++kept, buffer);
    }
  }
  if (!found) {
    close_record_file(temporary, Disposition::remove);
    *status = 0;
    return;
  }

  encode_fields(kRecordCount, {kept}, buffer);
  write_record(temporary, 1, buffer);

  if (replace_scratch_copy(scratch, temporary, kB02Length)) *status = 0;
}

}  // namespace kitprune
