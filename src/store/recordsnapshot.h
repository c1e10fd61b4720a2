// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/secure.h"
#include "record.h"

#include <QByteArrayView>

#include <array>
#include <limits>
#include <optional>
#include <vector>

namespace store {

class Database;

// The rows of Info a record set read, in table order, each value kept as the bytes SQLite gave:
// one block for the whole snapshot, and no decoding until a value is asked for. Deleted rows stay,
// flagged. Wiped whenever a block of it is let go.
class RecordSnapshot {
public:
    // Text field f of a row is bytes[start(f), end[f - 1]), its Null a bit of `nulls`.
    struct Row {
        qint64 id = 0;
        quint32 begin = 0;
        std::array<quint32, FieldCount - 1> end{};
        quint8 nulls = 0; // bit f: field f is Null
        bool deleted = false;

        bool isNull(int field) const { return nulls & (1u << field); }
        quint32 start(int field) const { return field == FieldDomainName ? begin : end[size_t(field) - 2]; }
    };

    int size() const { return int(m_rows.size()); }
    bool empty() const { return m_rows.empty(); }
    Row& operator[](int i) { return m_rows[size_t(i)]; }
    const Row& operator[](int i) const { return m_rows[size_t(i)]; }
    const std::vector<Row>& rows() const { return m_rows; }
    void append(const Row& row) { m_rows.push_back(row); }
    void insert(int pos, const Row& row) { m_rows.insert(m_rows.begin() + pos, row); }

    // The stored UTF-8 of text field `field` (not ID) of `row`, nullopt for Null; valid until the
    // snapshot next stores values.
    std::optional<QByteArrayView> bytes(const Row& row, int field) const
    {
        if (row.isNull(field))
            return std::nullopt;
        const quint32 start = row.start(field);
        return QByteArrayView(m_bytes.data() + start, qsizetype(row.end[size_t(field) - 1] - start));
    }
    // Appends the five values `text(field)` gives (each an optional QByteArrayView) and points
    // `row` at them. Throws core::Error when the snapshot would hold more text than it can address.
    template <typename Text>
    void store(Row& row, Text text, const Database& db);

    // Every row of Info in table order, in place of what the snapshot held.
    void read(Database& db);
    // The rows not deleted, with the same bytes (the deleted rows' stay, unread).
    RecordSnapshot liveCopy() const;
    // Lets go of everything, wiped.
    void clear();

private:
    [[noreturn]] static void tooLarge(const Database& db);
    std::vector<Row> m_rows;
    std::vector<char, core::WipingAllocator<char>> m_bytes;
};

template <typename Text>
void RecordSnapshot::store(Row& row, Text text, const Database& db)
{
    row.begin = quint32(m_bytes.size());
    row.nulls = 0;
    for (int f = FieldDomainName; f < FieldCount; ++f) {
        const std::optional<QByteArrayView> bytes = text(f);
        if (!bytes)
            row.nulls |= quint8(1u << f);
        else if (!bytes->empty()) {
            if (size_t(bytes->size()) > std::numeric_limits<quint32>::max() - m_bytes.size())
                tooLarge(db);
            m_bytes.insert(m_bytes.end(), bytes->data(), bytes->data() + bytes->size());
        }
        row.end[size_t(f) - 1] = quint32(m_bytes.size());
    }
}

} // namespace store
