/*
 * Wraps two kinds of registration, a plain function and a Boost signal connection, so that an
 * owner ends either through the same `Handler` calls.
 */
#include <interfaces/handler.h>

#include <boost/signals2/connection.hpp>

#include <functional>
#include <utility>

namespace interfaces {
namespace {
class CleanupHandler : public Handler
{
public:
    explicit CleanupHandler(std::function<void()> cleanup) : m_cleanup(std::move(cleanup)) {}
    ~CleanupHandler() override { CleanupHandler::disconnect(); }
    void disconnect() override
    {
        // Covers a second disconnect and an empty function given at construction, which would
        // throw if called.
        if (!m_cleanup) return;
        m_cleanup();
        // Without this reset, the destructor would run the cleanup again after an explicit
        // disconnect.
        m_cleanup = nullptr;
    }

private:
    std::function<void()> m_cleanup;
};

class SignalHandler : public Handler
{
public:
    explicit SignalHandler(boost::signals2::connection connection) : m_connection(std::move(connection)) {}
    void disconnect() override { m_connection.disconnect(); }

private:
    // The scoped type disconnects in its own destructor; a plain connection would leave the slot
    // attached.
    boost::signals2::scoped_connection m_connection;
};
} // namespace

std::unique_ptr<Handler> MakeCleanupHandler(std::function<void()> cleanup)
{
    return std::make_unique<CleanupHandler>(std::move(cleanup));
}

std::unique_ptr<Handler> MakeSignalHandler(boost::signals2::connection connection)
{
    return std::make_unique<SignalHandler>(std::move(connection));
}
} // namespace interfaces
