// What every host entry point shares: argument readers, transient memory,
// interrupt polling and result lists. An entry point checks its arguments
// before any work, raises an R error that names the argument when one is
// wrong, and otherwise hands the work to the core (core/) or the compiled
// interface (interface/). The entry points are declared in entries.h.
#ifndef NORVALE_HOST_H
#define NORVALE_HOST_H

#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include <cstddef>
#include <initializer_list>

#include "core/data_matrix.h"
#include "core/operator.h"
#include "core/row_sums.h"

// Argument readers shared by every entry point. Each raises an R error that
// names the argument when it is wrong, so call them before any work.
namespace norvale_host {
// Element 0 of an integer (or, where allowed, logical) vector, never NA.
int read_int(SEXP x, const char *name, bool logical_ok);
// Element 0 of a double vector; NaN is a legal value.
double read_double(SEXP x, const char *name);
// An integer element as an error message shows it: "NA" or its digits (in
// a buffer that the next call overwrites).
const char *int_text(int x);
void require_double_vector(SEXP x, const char *name, R_xlen_t min_length);
// A compressed-column pattern of `order` columns over `values`.
void require_pattern(SEXP start, SEXP rows, SEXP values, int order,
                     const char *start_name, const char *rows_name,
                     const char *values_name);
// One operator, dense or compressed-column as its flag says.
norvale::Operator read_operator(SEXP values, SEXP start, SEXP rows,
                                bool compressed, int order, const char *name,
                                const char *start_name, const char *rows_name);
// NaN or Inf would run through every product and come back as a
// "converged" result, or pass as an operator's facts; the R code checks
// too, but .Call can be reached directly.
void require_finite(const double *values, std::size_t count, const char *name);
// Every stored value of an operator (all order^2 of a dense one).
void require_finite_operator(const norvale::Operator &M, const char *name);
// Q (order n) and R (order p) of the package's own entries, finite: dense when
// their flag is 0, compressed-column with 0-based rows otherwise.
norvale::Operator read_q(SEXP Q, SEXP jcQ, SEXP irQ, SEXP sparse_q, int n);
norvale::Operator read_r(SEXP R, SEXP jcR, SEXP irR, SEXP sparse_r, int p);
// A double vector of exactly `length` elements.
void require_factor(SEXP x, const char *name, int length);
// The data matrix X: a double matrix with at least one row and column;
// its dimensions go to n and p.
const double *read_data_matrix(SEXP X, int *n, int *p);
// The data X of an entry: a double matrix as read_data_matrix reads it, or
// sparse data, list(values, col_start, row_index, dim, shift): compressed
// columns with 0-based rows increasing within each column, dim c(n, p)
// and shift NULL or the p column means that X = S - 1 shift' takes off;
// three more elements (left, right, weights) add the low-rank terms.
// With col_start and row_index NULL, values is a dense double matrix that
// takes the same shift, terms and gaps. The arrays stay R's; nothing is
// copied.
// Three more (gap_row, gap_col: 0-based, gap_fill) give gaps: entries
// that hold their fill in place of the value the rest gives them.
norvale::DataMatrix read_data(SEXP X);
// Element 0 of a double vector, finite and non-negative.
double read_penalty(SEXP x, const char *name);
// Transient memory that R reclaims when the call returns.
double *transient_doubles(std::size_t count);
// True when the user asked for an interrupt; never jumps. The interrupt is
// then taken: raise it again with raise_interrupt.
bool interrupt_pending();

// ---- sums over processes (row-distributed data) ------------------------
// NULL, or list(function(values, op), scale, any_gaps): the R function
// returns the values summed (op "sum") or maximised (op "max") over every
// process, scale is the whole data's, and any_gaps (TRUE or FALSE) whether
// some process has gaps. Returns the solver's sums (nullptr for NULL) and
// sets *scale and *any_gaps.
const norvale::RowSums *read_row_sums(SEXP rows, double *scale, bool *any_gaps);
// The stop request of a fit over processes: an interrupt, or a failed sum.
bool interrupt_or_row_failure();
// Raises the R error of a failed sum, once the solver has returned.
void require_row_sums();
// The stop request of a smoother's solves: true once an interrupt is
// pending, which interrupt_pending then reports once more (so the loop
// around the product stops too). clear_solve_interrupt forgets it.
bool solve_interrupted();
void clear_solve_interrupt();
// An implicit smoother from norvale_smoother_R (an external pointer) as an
// operator of `order`, polling through solve_interrupted
// (smoother_entries.cpp).
norvale::Operator read_smoother_operator(SEXP handle, int order, const char *name);
// Signals R's interrupt condition, as R_CheckUserInterrupt does for a
// pending interrupt; leaves by longjmp, so call it only from a frame that
// holds no C++ object with a destructor.
void raise_interrupt();

// ---- result lists -------------------------------------------------------------

// One member of a result list: an R object that the caller keeps protected
// until the list holds it, or a value that result_list allocates.
struct Member {
  enum Kind { kObject, kReal, kInteger, kLogical, kString };
  const char *name;  // nullptr in the compiled interface's unnamed lists
  Kind kind;
  SEXP object;
  double real;
  int integer;        // also the logical's value
  const char *text;   // nullptr stands for NA
};
Member object_member(const char *name, SEXP object);
Member real_member(const char *name, double value);
Member integer_member(const char *name, int value);
Member logical_member(const char *name, bool value);
Member string_member(const char *name, const char *text);

// The list of the members in order, with their names when every member has
// one and without names when none has. Returned unprotected.
SEXP result_list(std::initializer_list<Member> members);
}  // namespace norvale_host

#endif
