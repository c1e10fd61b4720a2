// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "store/recordset.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <array>
#include <optional>
#include <vector>

namespace search {

// Compares snapshot rows with a key. ASCII values (nearly all) are compared in their stored
// bytes, which costs the same on every search; the keys of other values are made the first time
// a row is compared and kept until the row changes.
class KeyCache : public QObject {
    Q_OBJECT
public:
    explicit KeyCache(QObject* parent = nullptr) : QObject(parent) {}

    // A key looked for, with its hash, so that most rows are told apart without comparing text.
    struct Wanted {
        explicit Wanted(const QString& wantedKey);
        QString key;
        size_t hash;
        std::optional<QByteArray> ascii; // the key's bytes when it is ASCII
    };

    // Whether the key of `field` in snapshot row `row` of `rs` (as store::matchKey makes it) is
    // `wanted`; a Null has no key and is never it.
    bool matches(store::Recordset& rs, int row, int field, const Wanted& wanted);

private:
    struct Key {
        QString text;
        size_t hash = 0;
        enum : quint8 { NotMade, Null, Made } state = NotMade;
    };
    void watch(store::Recordset& rs);
    void forget();
    void forgetRow(int row);

    QPointer<store::Recordset> m_rs;
    std::array<std::vector<Key>, store::FieldCount> m_columns;
};

// The "Search" scan: from the first record, one record at a time, until the field named
// `fieldName` holds a value whose match key is that of `text`. The record set is left on the
// first match, or past the last record when there is none.
//
// Each step that fails is skipped and the scan goes on: a failing MoveFirst is passed over, a
// failing end test counts as not at the end, a failing comparison (an unknown field name, no
// record set) ends the scan where it stands, a failing MoveNext is passed over. `rs` may be null
// (the record source did not open): then every step fails and nothing moves.
//
// Listeners of the record set hear one currentChanged at the end, not one per record.
void findValue(store::Recordset* rs, const QString& fieldName, const QString& text, KeyCache* cache = nullptr);

// The "Done" scan: the same walk with the same rules, comparing the ID of each record with `id`.
void findId(store::Recordset* rs, const QString& id);

} // namespace search
