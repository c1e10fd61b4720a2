// SPDX-License-Identifier: GPL-3.0-or-later
#include "scan.h"

#include "store/matchkey.h"

#include <QSignalBlocker>

#include <charconv>

namespace search {

KeyCache::Wanted::Wanted(const QString& wantedKey) : key(wantedKey), hash(qHash(wantedKey))
{
    for (const QChar c : wantedKey)
        if (c.unicode() >= 0x80)
            return;
    ascii = wantedKey.toLatin1();
}

bool KeyCache::matches(store::Recordset& rs, int row, int field, const Wanted& wanted)
{
    if (field == store::FieldID) {
        // The decimal text is its own key.
        char text[24];
        const auto made = std::to_chars(std::begin(text), std::end(text), rs.rowId(row));
        return wanted.ascii && QByteArrayView(text, made.ptr - text) == *wanted.ascii;
    }
    const std::optional<QByteArrayView> bytes = rs.rowBytes(row, field);
    if (!bytes)
        return false; // Null
    if (const std::optional<bool> same = store::asciiKeyIs(*bytes, wanted.ascii ? *wanted.ascii : QByteArrayView()))
        return *same && wanted.ascii;
    if (m_rs != &rs)
        watch(rs);
    std::vector<Key>& column = m_columns[size_t(field)];
    if (column.size() <= size_t(row))
        column.resize(size_t(rs.rowCount()));
    Key& key = column[size_t(row)];
    if (key.state == Key::NotMade) {
        const std::optional<QString> made = store::matchKey(rs.rowValue(row, field));
        key.state = made ? Key::Made : Key::Null;
        key.text = made.value_or(QString());
        key.hash = qHash(key.text);
    }
    return key.state == Key::Made && key.hash == wanted.hash && key.text == wanted.key;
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
    for (std::vector<Key>& column : m_columns)
        column.clear();
}

void KeyCache::forgetRow(int row)
{
    for (std::vector<Key>& column : m_columns)
        if (size_t(row) < column.size())
            column[size_t(row)].state = Key::NotMade;
}

namespace {

store::Recordset& need(store::Recordset* rs)
{
    if (!rs)
        throw core::Error(QStringLiteral("The record source is not open."), core::Error::Kind::NoRecord);
    return *rs;
}

// The walk both scans share. `matches` compares the current record and may throw core::Error.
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
    } catch (const core::Error&) {
    }
    for (;;) {
        bool atEnd = false;
        try {
            atEnd = need(rs).isEOF();
        } catch (const core::Error&) {
            atEnd = false;
        }
        if (atEnd)
            break;
        try {
            if (matches(need(rs)))
                break;
        } catch (const core::Error&) {
            break;
        }
        hush();
        try {
            rs->moveNext();
        } catch (const core::Error&) {
            // Passed over; but a MoveNext that failed on pending values it could not write did
            // not move, and would fail the same way on every later pass: the walk would never end.
            if (rs->isEditing())
                break;
        }
    }
    if (quiet) {
        quiet->unblock();
        emit rs->currentChanged();
    }
}

// The walk's answer when nothing can fail or be written on the way (an open set, no pending
// values, a known field): the first live row from the first on whose key matches. Found in the
// snapshot and reached with one move, which spares a move per row passed.
bool quickFind(store::Recordset* rs, int field, const KeyCache::Wanted& wanted, KeyCache& keys)
{
    if (!rs || rs->state() != store::Recordset::adStateOpen || rs->isEditing())
        return false;
    {
        const QSignalBlocker quiet(rs);
        rs->moveFirst();
        int row = rs->currentRow();
        if (row >= 0) {
            const int rows = rs->rowCount();
            while (row < rows && (rs->isDeleted(row) || !keys.matches(*rs, row, field, wanted)))
                ++row;
            if (row < rows)
                rs->moveTo(row);
            else {
                rs->moveLast();
                rs->moveNext(); // past the last record, as the walk ends
            }
        }
    }
    emit rs->currentChanged();
    return true;
}

} // namespace

void findValue(store::Recordset* rs, const QString& fieldName, const QString& text, KeyCache* cache)
{
    const KeyCache::Wanted wanted(store::matchKey(text));
    std::optional<int> field;
    if (rs) {
        try {
            field = rs->fieldIndex(fieldName);
        } catch (const core::Error&) {
            // Left to the walk, whose first comparison fails on it.
        }
    }
    if (field) {
        KeyCache local;
        if (quickFind(rs, *field, wanted, cache ? *cache : local))
            return;
    }
    // The name means the same field on every record: look it up at the first comparison, where
    // an unknown name makes that comparison fail.
    walk(rs, [&](store::Recordset& set) {
        if (!field)
            field = set.fieldIndex(fieldName);
        const int row = set.currentRow();
        if (cache && row >= 0 && !set.hasPendingValues())
            return cache->matches(set, row, *field, wanted);
        return store::matchKey(set.value(*field)) == wanted.key;
    });
}

void findId(store::Recordset* rs, const QString& id)
{
    const QString wanted = store::matchKey(id);
    KeyCache keys;
    if (quickFind(rs, store::FieldID, KeyCache::Wanted(wanted), keys))
        return;
    walk(rs, [&](store::Recordset& set) { return store::matchKey(set.value(QStringLiteral("ID"))) == wanted; });
}

} // namespace search
