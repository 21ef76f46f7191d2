// What a plan reads off the run it made: the records the run removed from the files it left
// in the space, the answers it took, and the lines it showed last.
#ifndef KITPRUNE_TOOLS_PLAN_PLAN_RESULTS_H_
#define KITPRUNE_TOOLS_PLAN_PLAN_RESULTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "plan/set_plan.h"
#include "stand_ins/plan_space.h"

namespace kitprune::kitset {

// The moment the run asked for an answer: how many records its scratch copy of ".b01"
// held (one fewer after each removal).
struct Question {
  long long application_records = -1;
};

// Reads what the run did off the files it left; 0, or the errno value of a read that failed.
int read_results(PlanSpace& space, const std::vector<std::string>& names, Plan* plan);
// The text cut at each end_of_line (a last piece without one is a line too).
std::vector<std::string> split_lines(std::string_view text, std::string_view end_of_line);
// What the run showed after it read its last answer (or, when it asked nothing, after the
// announcement that it is working): the lines of its failure or of its report. The console
// keeps only what came after the last question.
std::vector<std::string> last_lines(const std::string& output,
                                    const std::vector<Question>& questions);
// Which names the run found, and which it never asked for, from its questions.
void read_answers(const std::vector<Question>& q, const std::vector<std::string>& names,
                  Plan* plan);
// Where the run reads the set as a prompted run would and lists an application before
// the first name: a ".b01" of whole records, one of them with the marker. Only then does
// the command-line run take each name where the prompted one would ask for it.
bool lists_before_the_first_name(PlanSpace& space, const std::string& b01);

}  // namespace kitprune::kitset

#endif  // KITPRUNE_TOOLS_PLAN_PLAN_RESULTS_H_
