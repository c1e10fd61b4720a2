// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace store {
class Database;
}

namespace browser {

// A browser profile allowed to fill from Tresk: the name the person gave it and its public key
// (crypto_box, 32 bytes). Times are milliseconds since 1970 (UTC).
struct Association {
    QString name;
    QByteArray publicKey;
    qint64 created = 0;
    qint64 lastUsed = 0;
};

// The vault's BrowserAssociation table, made on the first association. A vault without it has
// no associations. Each call throws core::Error.
std::vector<Association> listAssociations(store::Database& db);
std::optional<Association> findAssociation(store::Database& db, const QByteArray& publicKey);
// Keeps the key under `name`, or under "name (2)" and so on when that name is taken, in one
// transaction with the table's creation. Returns the name it was kept under; a key already kept
// keeps its name.
QString addAssociation(store::Database& db, const QString& name, const QByteArray& publicKey);
// Whether an association of that name was there.
bool forgetAssociation(store::Database& db, const QString& name);
void touchAssociation(store::Database& db, const QByteArray& publicKey);

} // namespace browser
