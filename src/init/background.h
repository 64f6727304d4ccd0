#ifndef VORLENT_INIT_BACKGROUND_H
#define VORLENT_INIT_BACKGROUND_H

#include <optional>
#include <string>

namespace init {

/**
 * Puts the process in the background: forks, and the child leaves the terminal's session.
 * Call it on the only thread, once the options are read and before anything starts a thread
 * or opens a file that must stay with the node (the lock, the log).
 *
 * In the parent, returns the exit status the starting process ends with: at once 0 when
 * wait_for_start is false, otherwise the status the child reports with ReportStartup (1, a
 * failure, when the child ends without reporting). In the child, returns std::nullopt; its
 * standard streams then read and write /dev/null (with wait_for_start, output goes there only
 * once start-up is reported, so that its errors still reach the terminal). When the process
 * cannot fork, returns 1 with error set, and nothing runs in the background.
 */
std::optional<int> Daemonize(bool wait_for_start, std::string& error);

/** In a child of Daemonize(wait_for_start true): tells the waiting parent how start-up went,
 *  once; later calls and calls in any other process do nothing. */
void ReportStartup(bool success);

} // namespace init

#endif // VORLENT_INIT_BACKGROUND_H
