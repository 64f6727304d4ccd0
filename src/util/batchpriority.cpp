#include <util/batchpriority.h>

// Left as a no-op on Linux as well: SCHED_BATCH would only change how the
// kernel slices CPU time for the import thread, and nothing here measures a
// need for that.
void ScheduleBatchPriority() {}
