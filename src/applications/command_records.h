// The command records of the ".b02" file: a header record holding the record count, then
// one record per command; commands of kinds 25 and 26 belong to an application.
#ifndef KITPRUNE_APPLICATIONS_COMMAND_RECORDS_H_
#define KITPRUNE_APPLICATIONS_COMMAND_RECORDS_H_

namespace kitprune {

// The command kinds that carry an application number in columns 105-108.
inline constexpr int kApplicationCommandKind = 25;
inline constexpr int kApplicationCommandKindAlternate = 26;

// Removes every command of kind 25 or 26 whose application number is application_number
// from the scratch copy, rewriting it through a temporary copy created on channel
// `temporary` when anything was removed. status: 0 done (whether or not anything was
// removed); 1 a scratch file could not be created. A bad header, a record count beyond the
// file or a kind or number field that does not decode ends the run with the error stop.
void remove_application_commands(int scratch, int temporary, int application_number, int* status);
// The same with the temporary copy made by the caller, open and empty on `temporary` (a
// run's last removal writes it into the new output set).
void remove_commands_into(int scratch, int temporary, int application_number, int* status);

}  // namespace kitprune

#endif  // KITPRUNE_APPLICATIONS_COMMAND_RECORDS_H_
