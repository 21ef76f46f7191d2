#include "transaction/transaction_state.h"

namespace kitprune {

TransactionState& transaction_state() {
  static TransactionState state;
  return state;
}

}  // namespace kitprune
