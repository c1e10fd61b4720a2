// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>
#include <vector>

namespace store {
class Database;
}

namespace secrets {

using Attributes = QMap<QString, QString>;

// One item as the Secret Service shows it; the secret is read only when asked for.
struct Item {
    QByteArray uuid;
    QString label;
    Attributes attributes;
    QString contentType;
    qint64 created = 0;  // milliseconds since 1970
    qint64 modified = 0; // milliseconds since 1970
    QString creator;     // the executable that made it
};

// The vault's SecretItem table. Writes keep the replaced version in SecretHistory and a deleted
// item's identity in SecretTombstone, as records are kept. Throws core::Error.
class SecretItems {
public:
    explicit SecretItems(store::Database& db) : m_db(db) {}

    std::vector<Item> all() const;
    std::optional<Item> find(const QByteArray& uuid) const;
    // Items whose attributes hold every pair of `wanted` (an empty set matches every item).
    std::vector<Item> search(const Attributes& wanted) const;
    QByteArray secret(const QByteArray& uuid) const;

    // A new item, or with `replace` the item of exactly these attributes updated in place.
    Item create(const QString& label, const Attributes& attributes, const QByteArray& secret,
                const QString& contentType, bool replace, const QString& creator);
    // An item taken over from another keeper, with its own times; nothing when one with the same
    // label, attributes and secret is there already (a second run adds nothing twice).
    std::optional<Item> adopt(const Item& item, const QByteArray& secret);
    void setSecret(const QByteArray& uuid, const QByteArray& secret, const QString& contentType);
    void setLabel(const QByteArray& uuid, const QString& label);
    void setAttributes(const QByteArray& uuid, const Attributes& attributes);
    void remove(const QByteArray& uuid);

    static QString attributesToJson(const Attributes& attributes);
    static Attributes attributesFromJson(const QString& json);

private:
    void keepVersion(const QByteArray& uuid, const QString& cause);
    void requireSchema() const;
    bool hasTable() const;
    store::Database& m_db;
};

} // namespace secrets
