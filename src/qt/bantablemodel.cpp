/*
 * Keeps a copy of the node's ban list as table rows and serves the cells, indexes and sorting from
 * that copy. Loading, reloading and sorting all go through refresh(), which fetches the list
 * again, so a sort also picks up bans added since. The chosen column and order stay in the cache
 * and are applied again on each reload. unban() acts on the node alone and leaves the rows as they
 * are until a refresh.
 */
#include <qt/bantablemodel.h>

#include <interfaces/node.h>
#include <qt/tablecolumns.h>

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <utility>
#include <vector>

// Descending order swaps the operands instead of negating the result. Two bans that both end at
// 500 give 500 < 500, false either way round, which is the strict ordering std::stable_sort needs;
// a negated result would claim each comes before the other.
bool BannedNodeLessThan::operator()(const CCombinedBan& left, const CCombinedBan& right) const
{
    const CCombinedBan* l = &left;
    const CCombinedBan* r = &right;
    if (order == Qt::DescendingOrder) std::swap(l, r);
    switch (column) {
    case BanTableModel::Subnet: return l->subnet.ToString().compare(r->subnet.ToString()) < 0;
    case BanTableModel::BannedUntil: return l->entry.banned_until < r->entry.banned_until;
    }
    // The view sorts by no other column; no pair is ordered, so the map order stays.
    return false;
}

class BanTableCache
{
public:
    QList<CCombinedBan> m_bans;
    // A value of -1 means no sorting: the rows keep the order in which the node's map hands them
    // over.
    int m_sort_column{-1};
    Qt::SortOrder m_sort_order{Qt::AscendingOrder};
};

BanTableModel::BanTableModel(interfaces::Node& node, QObject* parent)
    : QAbstractTableModel(parent), m_node{node}, m_cache{std::make_unique<BanTableCache>()}
{
    // The first load, so that the row count is right before a view attaches.
    refresh();
}

BanTableModel::~BanTableModel() = default;

int BanTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_cache->m_bans.size();
}

int BanTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_columns.size();
}

QVariant BanTableModel::data(const QModelIndex& index, int role) const
{
    // The row is checked against the present list as well, since an index may have been made when
    // the list was longer.
    if (!index.isValid() || role != Qt::DisplayRole || index.row() >= m_cache->m_bans.size()) return {};
    const CCombinedBan* rec = &m_cache->m_bans[index.row()];
    switch (index.column()) {
    case Subnet: return QString::fromStdString(rec->subnet.ToString());
    case BannedUntil: {
        // banned_until counts seconds from the epoch; adding them to a date at zero gives the end
        // of the ban in local time.
        QDateTime date = QDateTime::fromMSecsSinceEpoch(0);
        date = date.addSecs(rec->entry.banned_until);
        return QLocale::system().toString(date, QLocale::LongFormat);
    }
    }
    return {};
}

QVariant BanTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return GUIUtil::ColumnTitle(m_columns, section, orientation, role);
}

Qt::ItemFlags BanTableModel::flags(const QModelIndex& index) const
{
    return GUIUtil::ReadOnlyCellFlags(index);
}

QModelIndex BanTableModel::index(int row, int column, const QModelIndex& parent) const
{
    // A row has no children; any column of a row points at the row's ban.
    if (!parent.isValid() && 0 <= row && row < m_cache->m_bans.size() && 0 <= column && column < m_columns.size()) {
        // The pointer leads into m_bans and goes stale with the next refresh(), so users of an
        // index go by its row and at most test the pointer for null.
        return createIndex(row, column, const_cast<CCombinedBan*>(&m_cache->m_bans[row]));
    }
    return {};
}

void BanTableModel::refresh()
{
    Q_EMIT layoutAboutToBeChanged();
    // Persistent indexes (a view's selection) follow their subnet to its new row, or become
    // invalid when its ban is gone: an index never points into a former list.
    const QModelIndexList persistent = persistentIndexList();
    std::vector<CSubNet> persistent_subnets;
    // The subnets are copied before the list is cleared, because afterwards a row number no longer
    // tells which ban it meant.
    for (const QModelIndex& p : persistent) persistent_subnets.push_back(m_cache->m_bans[p.row()].subnet);

    banmap_t bans;
    m_node.getBanned(bans);
    m_cache->m_bans.clear();
    m_cache->m_bans.reserve(int(bans.size()));
    for (const auto& [subnet, entry] : bans) m_cache->m_bans.append(CCombinedBan{subnet, entry});
    if (m_cache->m_sort_column >= 0) {
        // Being stable, the sort leaves bans that end at the same second in map order, so they
        // don't change places between reloads.
        std::stable_sort(m_cache->m_bans.begin(), m_cache->m_bans.end(),
                         BannedNodeLessThan(m_cache->m_sort_column, m_cache->m_sort_order));
    }
    for (int i = 0; i < persistent.size(); ++i) {
        // Stays invalid when no row matches. If a subnet moved from row 2 to row 0, the index (2,
        // 1) becomes (0, 1): the column is kept.
        QModelIndex moved;
        for (int row = 0; row < m_cache->m_bans.size(); ++row) {
            if (m_cache->m_bans[row].subnet == persistent_subnets[i]) {
                moved = index(row, persistent[i].column());
                break;
            }
        }
        changePersistentIndex(persistent[i], moved);
    }
    Q_EMIT layoutChanged();
}

void BanTableModel::sort(int column, Qt::SortOrder order)
{
    // Both are stored before refresh(), which reads them. Column -1 brings the map order back.
    m_cache->m_sort_column = column;
    m_cache->m_sort_order = order;
    refresh();
}

bool BanTableModel::shouldShow()
{
    return !m_cache->m_bans.empty();
}

bool BanTableModel::unban(const QModelIndex& index)
{
    // A default-made index has a null pointer and is refused here without asking the node.
    if (!index.internalPointer() || index.row() >= m_cache->m_bans.size()) return false;
    return m_node.unban(m_cache->m_bans[index.row()].subnet);
}
