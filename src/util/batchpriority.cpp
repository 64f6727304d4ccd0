#include <util/batchpriority.h>

#include <pthread.h>
#include <sched.h>

void ScheduleBatchPriority()
{
#ifdef SCHED_BATCH
    // The policy keeps the thread's nice value; its static priority must be 0.
    const sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
}
