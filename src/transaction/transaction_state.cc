#include "transaction/transaction_state.h"

#include "transaction/transaction.h"

namespace kitprune {

TransactionState& transaction_state() {
  static TransactionState state;
  return state;
}

}  // namespace kitprune
