#ifndef VORLENT_QT_INITEXECUTOR_H
#define VORLENT_QT_INITEXECUTOR_H

#include <interfaces/node.h>

#include <QObject>
#include <QString>
#include <QThread>

#include <exception>

/** Runs the node's main initialisation and its shutdown, one after the other, on a thread of
 *  its own ("qt-init"), so the GUI thread's event loop keeps the windows alive meanwhile. The
 *  object itself stays on the thread that made it; its signals come from the worker. The node
 *  is shut down once, however often it is asked (a flag of the worker's thread alone). */
class InitExecutor : public QObject
{
    Q_OBJECT

public:
    explicit InitExecutor(interfaces::Node& node);
    ~InitExecutor() override;

public Q_SLOTS:
    void initialize();
    void shutdown();

public:
    /** The shutdown, after the jobs queued before it, waited for here: for a process that
     *  ends with the GUI thread's loop no longer running. */
    void shutdownAndWait();

Q_SIGNALS:
    void initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info);
    void shutdownResult();
    void runawayException(const QString& message);

private:
    //! Logs the exception and reports the node's warnings.
    void handleRunawayException(const std::exception* e);
    //! On the worker's thread.
    void runShutdown();

    interfaces::Node& m_node;
    QObject m_context;
    QThread m_thread;
    //! The worker's thread alone reads and writes it.
    bool m_shut_down{false};
};

#endif // VORLENT_QT_INITEXECUTOR_H
