// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "store/recordset.h"

#include <QAbstractTableModel>
#include <QPointer>

#include <vector>

namespace ui {

// A read-only table over a Recordset's snapshot: one row per live record, the six fields as
// columns with their names as headers, Null shown as the empty text.
class RecordsetModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit RecordsetModel(store::Recordset* recordset, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Between model rows and the record set's snapshot rows; -1 when there is none.
    int snapshotRow(int modelRow) const;
    int modelRow(int snapshotRow) const;

private:
    void rebuild();
    void onRowInserted(int row);
    void onRowChanged(int row);

    QPointer<store::Recordset> m_rs;
    std::vector<int> m_rows; // model row → snapshot row, live rows only
};

} // namespace ui
