#ifndef VORLENT_UTIL_BATCHPRIORITY_H
#define VORLENT_UTIL_BATCHPRIORITY_H

/** Marks the calling thread as background work where the system has such a policy (Linux:
 *  SCHED_BATCH). It keeps its share of the processor but no longer preempts the running thread
 *  when it wakes: its work waits for that thread's slice to end. The block-import thread and the
 *  scheduler's service thread call it when they start. A refusal leaves the thread as it was. */
void ScheduleBatchPriority();

#endif // VORLENT_UTIL_BATCHPRIORITY_H
