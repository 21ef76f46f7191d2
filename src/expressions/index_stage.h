// The expressions layer (src/expressions): the expression index, its sort, the ambiguity
// check and the index's rebuilding. It may use the record layer, the console and the base;
// not the transaction or the applications.
//
// The rebuilding of the expression index after commands were removed.
#ifndef KITPRUNE_EXPRESSIONS_INDEX_STAGE_H_
#define KITPRUNE_EXPRESSIONS_INDEX_STAGE_H_

namespace kitprune {

// Fills the new, empty index channel (".b05", record length 24) with an entry for every
// command of the commands channel (".b02") and every menu of the menus channel (".b03"),
// sorts it by name and, when the sort succeeded, reports ambiguous expressions. Returns 0,
// or 1 when the index was too large to sort (it then keeps its entries in append order).
// The caller opens and closes the three channels.
int rebuild_expression_index(int index, int commands, int menus);

}  // namespace kitprune

#endif  // KITPRUNE_EXPRESSIONS_INDEX_STAGE_H_
