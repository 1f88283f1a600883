#pragma once
// What tests may turn in a search and in the indexes it reads: thresholds
// that decide between paths, and hooks that run at fixed points so that a
// test can commit in between. One instance is owned by whoever opens the
// store and handed to the kernel, the query runner and the indexes; the
// defaults are what production runs.

namespace zelkor::index {

struct SearchTuning {};

}  // namespace zelkor::index
