// SPDX-License-Identifier: GPL-3.0-or-later
#include "recordsetmodel.h"

#include <algorithm>

namespace ui {

// Presents the undeleted rows of a recordset as a flat, read-only table. m_rows holds the snapshot
// row behind each model row in ascending order, so deletions leave gaps in the snapshot numbers
// but none in the model. rebuild() fills it on construction and on reset, and the insert and
// change handlers then patch it. Each change to it after construction sits between the begin and
// end calls that Qt needs to keep views and persistent indexes right. Cell text is read from the
// recordset on demand.
RecordsetModel::RecordsetModel(store::Recordset* recordset, QObject* parent)
    : QAbstractTableModel(parent), m_rs(recordset)
{
    if (m_rs) {
        connect(m_rs, &store::Recordset::aboutToReset, this, [this] { beginResetModel(); });
        connect(m_rs, &store::Recordset::reset, this, [this] {
            rebuild();
            endResetModel();
        });
        connect(m_rs, &store::Recordset::rowInserted, this, &RecordsetModel::onRowInserted);
        connect(m_rs, &store::Recordset::rowChanged, this, &RecordsetModel::onRowChanged);
        // QObject emits destroyed after the Recordset part has been destructed, so the list is
        // emptied here without calling into it, as rebuild() might.
        connect(m_rs, &QObject::destroyed, this, [this] {
            beginResetModel();
            m_rows.clear();
            endResetModel();
        });
    }
    rebuild();
}

void RecordsetModel::rebuild()
{
    m_rows.clear();
    if (!m_rs || m_rs->state() != store::Recordset::adStateOpen)
        return;
    m_rows.reserve(size_t(m_rs->liveCount()));
    for (int i = 0; i < m_rs->rowCount(); ++i)
        if (!m_rs->isDeleted(i))
            m_rows.push_back(i);
}

int RecordsetModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int RecordsetModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : store::FieldCount;
}

QVariant RecordsetModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid) || !m_rs)
        return {};
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    // Made from the snapshot's bytes for the cells a view asks for, not kept.
    return m_rs->rowValue(m_rows[size_t(index.row())], index.column()).value_or(QString());
}

QVariant RecordsetModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return section >= 0 && section < store::FieldCount ? QVariant(store::fieldNames()[section]) : QVariant();
    return section + 1;
}

Qt::ItemFlags RecordsetModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

int RecordsetModel::snapshotRow(int modelRow) const
{
    return modelRow >= 0 && modelRow < int(m_rows.size()) ? m_rows[size_t(modelRow)] : -1;
}

int RecordsetModel::modelRow(int snapshotRow) const
{
    // The binary search needs m_rows ascending. With {0, 2, 3}, snapshot row 2 gives model row 1,
    // while the unlisted row 1 also stops at the 2, does not match and gives -1.
    const auto it = std::lower_bound(m_rows.begin(), m_rows.end(), snapshotRow);
    return it != m_rows.end() && *it == snapshotRow ? int(it - m_rows.begin()) : -1;
}

void RecordsetModel::onRowInserted(int row)
{
    // New rows are always appended to the snapshot.
    const int at = int(m_rows.size());
    beginInsertRows({}, at, at);
    m_rows.push_back(row);
    endInsertRows();
}

void RecordsetModel::onRowChanged(int row)
{
    const int at = modelRow(row);
    if (at < 0)
        return;
    // A deletion arrives as a change. Removing snapshot row 2 from {0, 2, 3} leaves {0, 3}: row 3
    // keeps its snapshot number but moves from model row 2 to 1.
    if (m_rs->isDeleted(row)) {
        beginRemoveRows({}, at, at);
        m_rows.erase(m_rows.begin() + at);
        endRemoveRows();
    } else {
        emit dataChanged(index(at, 0), index(at, store::FieldCount - 1));
    }
}

} // namespace ui
