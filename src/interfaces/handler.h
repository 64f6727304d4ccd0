#ifndef VORLENT_INTERFACES_HANDLER_H
#define VORLENT_INTERFACES_HANDLER_H

#include <functional>
#include <memory>

namespace boost::signals2 {
class connection;
} // namespace boost::signals2

namespace interfaces {
/** A registered callback: disconnect() (or destruction) undoes the registration. */
class Handler
{
public:
    virtual ~Handler() = default;
    virtual void disconnect() = 0;
};

/** A handler that runs cleanup once: at the first disconnect, or else when destroyed. */
std::unique_ptr<Handler> MakeCleanupHandler(std::function<void()> cleanup);

/** A handler that owns a signal connection and ends it at disconnect or destruction. */
std::unique_ptr<Handler> MakeSignalHandler(boost::signals2::connection connection);
} // namespace interfaces

#endif // VORLENT_INTERFACES_HANDLER_H
