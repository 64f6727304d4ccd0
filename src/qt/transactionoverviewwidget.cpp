#include <qt/transactionoverviewwidget.h>

#include <qt/transactiontablemodel.h>

#include <QShowEvent>
#include <QSizePolicy>

QSize TransactionOverviewWidget::sizeHint() const
{
    return {sizeHintForColumn(TransactionTableModel::AddressColumn), QListView::sizeHint().height()};
}

void TransactionOverviewWidget::showEvent(QShowEvent* event)
{
    Q_UNUSED(event);
    // Never narrower than the address column needs; wider when the page has room.
    QSizePolicy policy = sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Minimum);
    setSizePolicy(policy);
}
