/*
 * Queues the node's start-up and shutdown as jobs on a worker thread and reports their outcome by
 * signals. Each job is posted to m_context, whose thread's event loop runs jobs one at a time in
 * the order queued. Exceptions are caught inside the job and become the runawayException signal.
 */
#include <qt/initexecutor.h>

#include <logging.h>
#include <util/exception.h>
#include <util/threadnames.h>

#include <QMetaObject>

#include <exception>

InitExecutor::InitExecutor(interfaces::Node& node) : QObject(), m_node(node)
{
    // invokeMethod runs a functor in its context object's thread, so this move is what sends the
    // jobs to the worker.
    m_context.moveToThread(&m_thread);
    m_thread.start();
}

InitExecutor::~InitExecutor()
{
    LogCategoryMessage(VLLog::QT, VLLog::Level::Debug, "%s: Stopping thread\n", __func__);
    m_thread.quit();
    m_thread.wait();
    LogCategoryMessage(VLLog::QT, VLLog::Level::Debug, "%s: Stopped thread\n", __func__);
}

void InitExecutor::handleRunawayException(const std::exception* e)
{
    // A null e stands for something thrown that is not a std::exception.
    PrintExceptionContinue(e, "Runaway exception");
    Q_EMIT runawayException(QString::fromStdString(m_node.getWarnings().translated));
}

void InitExecutor::initialize()
{
    QMetaObject::invokeMethod(&m_context, [this] {
        try {
            util::ThreadRename("qt-init");
            LogCategoryMessage(VLLog::QT, VLLog::Level::Debug, "Running initialization in thread\n");
            interfaces::BlockAndHeaderTipInfo tip_info;
            const bool rv = m_node.appInitMain(&tip_info);
            Q_EMIT initializeResult(rv, tip_info);
        } catch (const std::exception& e) {
            handleRunawayException(&e);
        } catch (...) {
            handleRunawayException(nullptr);
        }
    });
}

void InitExecutor::shutdown()
{
    QMetaObject::invokeMethod(&m_context, [this] { runShutdown(); });
}

void InitExecutor::shutdownAndWait()
{
    // The caller blocks until the job returns, so a call from the worker itself would deadlock.
    QMetaObject::invokeMethod(&m_context, [this] { runShutdown(); }, Qt::BlockingQueuedConnection);
}

void InitExecutor::runShutdown()
{
    if (m_shut_down) return;
    // Set before the attempt, so a shutdown that throws is not tried again.
    m_shut_down = true;
    try {
        LogCategoryMessage(VLLog::QT, VLLog::Level::Debug, "Running Shutdown in thread\n");
        m_node.appShutdown();
        LogCategoryMessage(VLLog::QT, VLLog::Level::Debug, "Shutdown finished\n");
        Q_EMIT shutdownResult();
    } catch (const std::exception& e) {
        handleRunawayException(&e);
    } catch (...) {
        handleRunawayException(nullptr);
    }
}
