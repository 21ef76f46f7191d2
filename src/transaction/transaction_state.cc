#include "transaction/transaction_state.h"

#include "transaction/transaction.h"

namespace kitprune {

TransactionState& transaction_state() {
  // Never destroyed: the replacement under way ends by the process's end steps or its reset,
  // not by a destructor that runs after the record layer's state is gone.
  static TransactionState& state = *new TransactionState;
  return state;
}

}  // namespace kitprune
