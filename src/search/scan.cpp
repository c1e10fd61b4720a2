#include "scan.h"

#include "store/matchkey.h"

#include <QSignalBlocker>

namespace search {

const std::optional<QString>& KeyCache::key(store::Recordset& rs, int row, int field)
{
    if (m_rs != &rs)
        watch(rs);
    Column& column = m_columns[size_t(field)];
    const size_t rows = size_t(rs.rowCount());
    if (column.keys.size() < rows) {
        column.keys.resize(rows);
        column.made.resize(rows, false);
    }
    if (!column.made[size_t(row)]) {
        column.keys[size_t(row)] = store::matchKey(rs.row(row).value(field));
        column.made[size_t(row)] = true;
    }
    return column.keys[size_t(row)];
}

void KeyCache::watch(store::Recordset& rs)
{
    if (m_rs)
        disconnect(m_rs, nullptr, this, nullptr);
    forget();
    m_rs = &rs;
    connect(&rs, &store::Recordset::reset, this, &KeyCache::forget);
    connect(&rs, &store::Recordset::rowChanged, this, &KeyCache::forgetRow);
    // Appended rows need nothing: the columns grow when one of them is first compared.
}

void KeyCache::forget()
{
    for (Column& column : m_columns) {
        column.keys.clear();
        column.made.clear();
    }
}

void KeyCache::forgetRow(int row)
{
    for (Column& column : m_columns)
        if (size_t(row) < column.made.size())
            column.made[size_t(row)] = false;
}

namespace {

store::Recordset& need(store::Recordset* rs)
{
    if (!rs)
        throw store::Error(QStringLiteral("The record source is not open."), store::Error::Kind::NoRecord);
    return *rs;
}

// The walk both scans share. `matches` compares the current record and may throw store::Error.
template <typename Matches>
void walk(store::Recordset* rs, Matches matches)
{
    // The walk would otherwise tell every listener (the grid, bound fields) about every record
    // it passes; they only need to know where it ended. A move that first writes pending values
    // is heard as usual, so that views and keys learn of the write.
    std::optional<QSignalBlocker> quiet;
    auto hush = [&] {
        if (!quiet && rs && !rs->isEditing())
            quiet.emplace(rs);
    };
    hush();
    try {
        need(rs).moveFirst();
    } catch (const store::Error&) {
    }
    for (;;) {
        bool atEnd = false;
        try {
            atEnd = need(rs).isEOF();
        } catch (const store::Error&) {
            atEnd = false;
        }
        if (atEnd)
            break;
        try {
            if (matches(need(rs)))
                break;
        } catch (const store::Error&) {
            break;
        }
        hush();
        const int before = rs->currentRow();
        try {
            rs->moveNext();
        } catch (const store::Error&) {
            // Passed over; but a MoveNext that failed without moving (pending values that cannot
            // be written) would fail the same way on every later pass, and the walk would never end.
            if (rs->currentRow() == before && !rs->isEOF())
                break;
        }
    }
    if (quiet) {
        quiet->unblock();
        emit rs->currentChanged();
    }
}

} // namespace

void findValue(store::Recordset* rs, const QString& fieldName, const QString& text, KeyCache* cache)
{
    const QString wanted = store::matchKey(text);
    // The name means the same field on every record: look it up at the first comparison, where
    // an unknown name makes that comparison fail.
    std::optional<int> field;
    walk(rs, [&](store::Recordset& set) {
        if (!field)
            field = set.fieldIndex(fieldName);
        const int row = set.currentRow();
        if (cache && row >= 0 && !set.hasPendingValues())
            return cache->key(set, row, *field) == wanted;
        return store::matchKey(set.value(*field)) == wanted;
    });
}

void findId(store::Recordset* rs, const QString& id)
{
    const QString wanted = store::matchKey(id);
    walk(rs, [&](store::Recordset& set) { return store::matchKey(set.value(QStringLiteral("ID"))) == wanted; });
}

} // namespace search
