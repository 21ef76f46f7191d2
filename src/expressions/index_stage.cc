#include "expressions/index_stage.h"

#include "base/text.h"
#include "expressions/ambiguity.h"
#include "expressions/index_file.h"
#include "expressions/index_sort.h"
#include "records/fields.h"
#include "records/record_file.h"

namespace kitprune {

int rebuild_expression_index(int index, int commands, int menus) {
  int status = 0;
  // An index without entries: the count 1, blank-padded to the record length on write.
  static constexpr Layout count_layout("(I4)");
  FixedText header(kNameFieldLength);
  encode_fields(count_layout, {1}, header);
  write_record(index, 1, header);

  // Commands first, then menus, each in the order of their records, until the sort.
  append_index_entries(commands, index, kCommandEntry);
  append_index_entries(menus, index, kMenuEntry);
  sort_expression_index(index, kNameFieldLength, status);
  if (status == 0) check_ambiguous_expressions(index, commands);
  return status;
}

}  // namespace kitprune
