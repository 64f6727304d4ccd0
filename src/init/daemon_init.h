#ifndef VORLENT_INIT_DAEMON_INIT_H
#define VORLENT_INIT_DAEMON_INIT_H

#include <memory>

namespace interfaces {
class Init;
/** The headless daemon's init object: it owns the process's node context, engaged with the
 *  global arguments and shutdown signal. Once per process. */
std::unique_ptr<Init> MakeDaemonInit(int argc, char* argv[]);
/** The desktop application's init object, alike; the arguments are not read. */
std::unique_ptr<Init> MakeGuiInit(int argc, char* argv[]);
} // namespace interfaces

#endif // VORLENT_INIT_DAEMON_INIT_H
