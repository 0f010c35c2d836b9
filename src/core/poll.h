// Interrupt polling for the core's long loops: the host answers a
// StopRequest, and the core asks only every so often.
#ifndef NORVALE_CORE_POLL_H
#define NORVALE_CORE_POLL_H

namespace norvale {

// Asked between pieces of work; returning true stops the solver cleanly
// (the caller then raises the host's interrupt, out of the core's frames).
using StopRequest = bool (*)();

// Work units (roughly flops) between two polls: a few milliseconds on one
// core.
const double kPollWork = 4.0e6;

// Counts work and asks, every kPollWork units, whether to stop.
struct Poller {
  StopRequest stop_requested;
  double work;
  bool stopped;
  bool add(double units) {
    work += units;
    if (work >= kPollWork) {
      work = 0.0;
      if (stop_requested && stop_requested()) stopped = true;
    }
    return stopped;
  }
};

inline Poller make_poller(StopRequest stop_requested) {
  return Poller{stop_requested, 0.0, false};
}

}  // namespace norvale

#endif
