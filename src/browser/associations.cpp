// SPDX-License-Identifier: GPL-3.0-or-later
#include "associations.h"

#include "core/error.h"
#include "store/database.h"

#include <QDateTime>

namespace browser {

namespace {

// Stores which browser public keys are associated with a vault, one table row per association,
// with a name and two timestamps. Listing, finding, forgetting and touching first ask hasTable,
// since SQLite cannot prepare a statement on a missing table, and they treat such a vault as
// having no associations. Adding goes straight to the table inside a transaction.
bool hasTable(store::Database& db)
{
    store::Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'BrowserAssociation'");
    return st.step();
}

// Reads columns by position, so a SELECT passed here must name Name, PublicKey, Created, LastUsed
// in that order. Columns count from 0, while bound parameters count from 1.
Association read(store::Statement& st)
{
    return Association{st.text(0).value_or(QString()), st.blob(1), st.integer(2), st.integer(3)};
}

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

std::vector<Association> listAssociations(store::Database& db)
{
    std::vector<Association> out;
    if (!hasTable(db))
        return out;
    store::Statement st(db, "SELECT Name, PublicKey, Created, LastUsed FROM BrowserAssociation ORDER BY Created, Name");
    while (st.step())
        out.push_back(read(st));
    return out;
}

std::optional<Association> findAssociation(store::Database& db, const QByteArray& publicKey)
{
    if (!hasTable(db))
        return std::nullopt;
    store::Statement st(db, "SELECT Name, PublicKey, Created, LastUsed FROM BrowserAssociation WHERE PublicKey = ?");
    st.bindBlob(1, publicKey);
    if (!st.step())
        return std::nullopt;
    return read(st);
}

QString addAssociation(store::Database& db, const QString& name, const QByteArray& publicKey)
{
    const QString wanted = name.trimmed().isEmpty() ? QStringLiteral("Browser") : name.trimmed();
    store::Transaction tx(db); // the table is the schema's (store/schema.cpp)
    // Stays empty while the key is not found, and that is what leads to the insert below.
    QString kept;
    {
        store::Statement known(db, "SELECT Name FROM BrowserAssociation WHERE PublicKey = ?");
        known.bindBlob(1, publicKey);
        if (known.step())
            kept = known.text(0).value_or(QString());
    }
    if (kept.isEmpty()) {
        store::Statement taken(db, "SELECT 1 FROM BrowserAssociation WHERE Name = ?");
        kept = wanted;
        // The suffix is added to wanted, not to the last attempt. With "Work" and "Work (2)"
        // taken, the loop tries both, then finds "Work (3)" free and stops.
        for (int n = 2;; ++n) {
            // SQLite refuses a new binding on a statement that has been stepped and not reset.
            taken.reset();
            taken.bind(1, store::Value(kept));
            if (!taken.step())
                break;
            kept = QStringLiteral("%1 (%2)").arg(wanted).arg(n);
        }
        store::Statement add(db,
                             "INSERT INTO BrowserAssociation (Name, PublicKey, Created, LastUsed) VALUES (?, ?, ?, ?)");
        add.bind(1, store::Value(kept));
        add.bindBlob(2, publicKey);
        add.bind(3, now());
        add.bind(4, now());
        add.step();
    }
    tx.commit();
    return kept;
}

bool forgetAssociation(store::Database& db, const QString& name)
{
    if (!hasTable(db))
        return false;
    store::Statement st(db, "DELETE FROM BrowserAssociation WHERE Name = ?");
    st.bind(1, store::Value(name));
    st.step();
    // Counts the rows the DELETE removed, so a name that matches no row gives false.
    return db.changes() > 0;
}

void touchAssociation(store::Database& db, const QByteArray& publicKey)
{
    if (!hasTable(db))
        return;
    // A key with no row matches nothing, so the update adds no association.
    store::Statement st(db, "UPDATE BrowserAssociation SET LastUsed = ? WHERE PublicKey = ?");
    st.bind(1, now());
    st.bindBlob(2, publicKey);
    st.step();
}

} // namespace browser
