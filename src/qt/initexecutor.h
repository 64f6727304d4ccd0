#ifndef VORLENT_QT_INITEXECUTOR_H
#define VORLENT_QT_INITEXECUTOR_H

#include <interfaces/node.h>

#include <QObject>
#include <QString>
#include <QThread>

#include <exception>

/** Runs the node's main initialisation and its shutdown, one after the other, on a thread of
 *  its own ("qt-init"), so the GUI thread's event loop keeps the windows alive meanwhile. The
 *  object itself stays on the thread that made it; its signals come from the worker. */
class InitExecutor : public QObject
{
    Q_OBJECT

public:
    explicit InitExecutor(interfaces::Node& node);
    ~InitExecutor() override;

public Q_SLOTS:
    void initialize();
    void shutdown();

Q_SIGNALS:
    void initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info);
    void shutdownResult();
    void runawayException(const QString& message);

private:
    //! Logs the exception and reports the node's warnings.
    void handleRunawayException(const std::exception* e);

    interfaces::Node& m_node;
    QObject m_context;
    QThread m_thread;
};

#endif // VORLENT_QT_INITEXECUTOR_H
