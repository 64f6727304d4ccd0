#ifndef VORLENT_UTIL_BATCHPRIORITY_H
#define VORLENT_UTIL_BATCHPRIORITY_H

/** Called by the block-import thread when it starts. Does nothing: the
 *  import's priority is left to the system's scheduler. */
void ScheduleBatchPriority();

#endif // VORLENT_UTIL_BATCHPRIORITY_H
