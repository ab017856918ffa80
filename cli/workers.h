// The workers of a run: jobs - 1 threads that plan the sources ahead of the
// run's own thread, in a window of sources in flight (files/ahead.h). The
// run's thread alone prints, writes and decides; it takes each source in
// order, planned ahead or not.
#pragma once

#include <string>
#include <vector>

#include "convert/convert.h"
#include "files/ahead.h"

namespace kolvi {

// Starts jobs - 1 workers over the sources `names` (their full paths in
// `fulls`, "" where a name does not fit), converted with `selection`; a
// check's sources are locked for reading. Nothing where jobs is 1, on a
// system where a source held open cannot be replaced by another run
// (Windows), or where few descriptors are allowed.
// `first_number` is the number of the first source's first active trace
// point, or -1 where the run does not know it yet (first_number_known
// tells it). With `survey`, the workers survey the sources for a stable run
// (survey_ahead) instead.
void start_workers(int jobs, const std::vector<std::string>& fulls, const Selection& selection, bool check,
                   int first_number, bool survey = false);

// The run has come to source `index` (in order): its plan, where a worker
// planned it (waited for while a worker is at it), for the run to take or
// let go; nullptr where no worker took it: the run plans it itself.
PlannedAhead* planned_ahead(int index);

// Whether the run took the plan of the source it has come to, as it
// stands: where the run took none of the last few, the workers stand back
// for a while (a first run, numbers shifted by an edit) and the run plans
// the sources itself; each time for twice as many sources.
void plan_taken(bool taken);

// The run is done with source `index`; the next source's first active
// trace point gets `next`.
void ahead_done(int index, int next);

// The number the first source's first active trace point gets, once the
// run knows it (workers started without it).
void first_number_known(int first);

// Plans the source `full` ahead on the calling thread, as a worker does,
// numbered from `base` (-1: from what its first active trace point
// carries): `a` is clean, with the source locked, or let go.
void plan_ahead(PlannedAhead& a, const std::string& full, const Selection& selection, bool check, int base = -1);

// Surveys the source `full` for a stable run on the calling thread, as a
// worker does: each active trace point numbered with what it carries, the
// records kept; `a` is clean (read whole, without an error), with the
// source locked, or let go.
void survey_ahead(PlannedAhead& a, const std::string& full, const Selection& selection, bool check);

// Ends the workers once the run has taken every source: nothing is held.
void stop_workers();

}  // namespace kolvi
