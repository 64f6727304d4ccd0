#ifndef VORLENT_QT_TRANSACTIONOVERVIEWWIDGET_H
#define VORLENT_QT_TRANSACTIONOVERVIEWWIDGET_H

#include <QListView>
#include <QSize>

QT_BEGIN_NAMESPACE
class QShowEvent;
class QWidget;
QT_END_NAMESPACE

/** The overview page's list of recent transactions: as wide as the table's address column. */
class TransactionOverviewWidget : public QListView
{
    Q_OBJECT

public:
    explicit TransactionOverviewWidget(QWidget* parent = nullptr) : QListView(parent) {}

    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
};

#endif // VORLENT_QT_TRANSACTIONOVERVIEWWIDGET_H
