// Anderson acceleration and drift extrapolation of the computed-step
// solver's outer loop around gaps (anderson.h).
#include "anderson.h"

#include <cmath>

#include "subspace_proposal.h"
#include "vector_ops.h"

namespace norvale {

namespace {

// Extrapolation along the last step's move: the first factor, and its
// growth after each step from an extrapolated point that raised the
// objective.
const double kFirstExtrapolation = 1.0;
const double kExtrapolationGrowth = 2.0;

AndersonMemory make_memory(int p, double **cursor) {
  AndersonMemory a;
  a.len = p;
  a.count = 0;
  a.next = 0;
  a.has_last = false;
  double **fields[] = {&a.dg, &a.df, &a.g_last, &a.f_last, &a.f};
  const int widths[] = {kAndersonDepth, kAndersonDepth, 1, 1, 1};
  for (int e = 0; e < 5; ++e) {
    *fields[e] = *cursor;
    *cursor += std::size_t(widths[e]) * p;
  }
  return a;
}

void forget(AndersonMemory &a) {
  a.count = 0;
  a.next = 0;
  a.has_last = false;
}

// Records G's output g for the input v_in and writes the accelerated point
// g - sum gamma_i dg_i into out, gamma minimising |f - sum gamma_i df_i|.
// False (out untouched) while there is no history or the system is
// singular.
bool accelerated_point(AndersonMemory &a, const double *g, const double *v_in,
                       double *out) {
  const int p = a.len;
  for (int j = 0; j < p; ++j) a.f[j] = g[j] - v_in[j];
  if (a.has_last) {
    double *dg = a.dg + std::size_t(p) * a.next, *df = a.df + std::size_t(p) * a.next;
    for (int j = 0; j < p; ++j) {
      dg[j] = g[j] - a.g_last[j];
      df[j] = a.f[j] - a.f_last[j];
    }
    a.next = (a.next + 1) % kAndersonDepth;
    if (a.count < kAndersonDepth) ++a.count;
  }
  copy(g, a.g_last, p);
  copy(a.f, a.f_last, p);
  a.has_last = true;
  const int k = a.count;
  if (k == 0) return false;
  double gram[kAndersonDepth * kAndersonDepth], gamma[kAndersonDepth];
  double largest = 0.0;
  for (int i = 0; i < k; ++i) {
    const double *di = a.df + std::size_t(p) * i;
    gamma[i] = dot(di, a.f, p);
    for (int j = 0; j <= i; ++j)
      gram[i + k * j] = gram[j + k * i] = dot(di, a.df + std::size_t(p) * j, p);
  }
  if (a.rows) {
    sum_rows(a.rows, gamma, k);
    sum_rows(a.rows, gram, k * k);
  }
  for (int i = 0; i < k; ++i) largest = std::fmax(largest, gram[i + k * i]);
  // A small ridge keeps nearly dependent differences from blowing up.
  for (int i = 0; i < k; ++i) gram[i + k * i] += 1e-10 * largest;
  if (!(largest > 0.0) || !solve_small_system(gram, gamma, k)) return false;
  copy(g, out, p);
  for (int i = 0; i < k; ++i) {
    const double *dg = a.dg + std::size_t(p) * i;
    for (int j = 0; j < p; ++j) out[j] -= gamma[i] * dg[j];
  }
  return true;
}

// The side's factor refitted against a proposed target, which must leave
// it nonzero and with a length.
AcceleratedOutcome refit_to_proposal(Side &s, const double *y_next, double eta,
                                     int max_passes, double *f, long long *passes,
                                     Poller &poll) {
  copy(y_next, s.y, s.len);
  if (refit_side(s, eta, max_passes, f, passes, poll) != kRefitted) return kUnusable;
  for (int j = 0; j < s.len; ++j)
    if (f[j] != 0.0) return kAccelerated;
  return kUnusable;
}

// The refit against Anderson's point for the last plain step's target
// y_out, reached from y_in, which the memory records.
AcceleratedOutcome accelerate(AndersonMemory &a, Side &s, const double *y_out,
                              const double *y_in, double eta, int max_passes,
                              double *y_next, double *f, long long *passes,
                              Poller &poll) {
  if (!accelerated_point(a, y_out, y_in, y_next)) return kNoPoint;
  poll.add(4.0 * kAndersonDepth * s.len);
  return refit_to_proposal(s, y_next, eta, max_passes, f, passes, poll);
}

// The refit against the target extrapolated along the last step's move,
// y_out + factor (y_out - y_in), as accelerate() does.
AcceleratedOutcome extrapolate(Side &s, const double *y_out, const double *y_in,
                               double factor, double eta, int max_passes,
                               double *y_next, double *f, long long *passes,
                               Poller &poll) {
  for (int j = 0; j < s.len; ++j)
    y_next[j] = y_out[j] + factor * (y_out[j] - y_in[j]);
  poll.add(3.0 * s.len);
  return refit_to_proposal(s, y_next, eta, max_passes, f, passes, poll);
}

}  // namespace

std::size_t anderson_doubles(int len) {
  return (2 * std::size_t(kAndersonDepth) + 6) * std::size_t(len);
}

AndersonRun make_anderson_run(int len, double **cursor) {
  AndersonRun run;
  run.memory = make_memory(len, cursor);
  run.have_target = false;
  run.extrapolating = false;
  run.factor = kFirstExtrapolation;
  run.y_next = *cursor;
  run.y_in = *cursor + len;
  run.y_kept = *cursor + 2 * std::size_t(len);
  *cursor += 3 * std::size_t(len);
  return run;
}

void anderson_rejected(AndersonRun &run) {
  run.extrapolating = !run.extrapolating;
  run.factor = kFirstExtrapolation;
  forget(run.memory);
  copy(run.y_kept, run.y_in, run.memory.len);
}

AcceleratedOutcome anderson_proposal(AndersonRun &run, bool from_proposal,
                                     Side &sa, double eta, int max_passes,
                                     double *fa, long long *passes, Poller &poll) {
  const int len = sa.len;
  copy(sa.y, run.y_kept, len);
  if (from_proposal && run.extrapolating) run.factor *= kExtrapolationGrowth;
  AcceleratedOutcome outcome = kNoPoint;
  if (run.have_target)
    outcome = run.extrapolating
                  ? extrapolate(sa, run.y_kept, run.y_in, run.factor, eta,
                                max_passes, run.y_next, fa, passes, poll)
                  : accelerate(run.memory, sa, run.y_kept, run.y_in, eta,
                               max_passes, run.y_next, fa, passes, poll);
  copy(outcome == kAccelerated ? run.y_next : run.y_kept, run.y_in, len);
  if (outcome == kUnusable) forget(run.memory);
  run.have_target = true;
  return outcome;
}

}  // namespace norvale
