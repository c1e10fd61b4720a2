// SPDX-License-Identifier: GPL-3.0-or-later
#include "items.h"

#include "core/secure.h"
#include "store/database.h"
#include "store/schema.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <sodium.h>

namespace secrets {

namespace {

// Keeps other programs' secrets in the SecretItem table, one transaction to each write. Reads go
// through all(), find() and search(), which return items without their secret bytes; secret()
// fetches those for one Uuid. A write first checks that the table exists. One that alters an item
// then copies its current row to SecretHistory, stamps the change later than the version it
// replaces, and commits at the end. The attributes are stored as one JSON text, which doubles as
// the key by which create() and adopt() recognise an item.
constexpr char SelectItem[] = "SELECT Uuid, Label, Attributes, ContentType, Created, Modified, Creator FROM SecretItem";

// The column numbers follow the order of SelectItem, so a column added there must be read here at
// the same position. A Null text becomes an empty string.
Item itemOf(const store::Statement& s)
{
    Item item;
    item.uuid = s.blob(0);
    item.label = s.text(1).value_or(QString());
    item.attributes = SecretItems::attributesFromJson(s.text(2).value_or(QString()));
    item.contentType = s.text(3).value_or(QString());
    item.created = s.integer(4);
    item.modified = s.integer(5);
    item.creator = s.text(6).value_or(QString());
    return item;
}

// Extra attributes on the item do not matter: an item with a=1 and b=2 holds the wanted a=1, but
// neither a=2 nor c=3. With nothing wanted the loop has no pass and the answer is true.
bool holds(const Attributes& have, const Attributes& wanted)
{
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        auto found = have.constFind(it.key());
        if (found == have.cend() || *found != it.value())
            return false;
    }
    return true;
}

// Each change is stamped after the version it replaces, as records are, so that a device whose
// clock lags still makes its own edit the newer one.
qint64 stampAfter(qint64 previous)
{
    // With a previous stamp of 5000, a clock at 4000 or at 5000 gives 5001, while a clock at 9000
    // gives 9000.
    return std::max(store::nowMs(), previous + 1);
}

} // namespace

// QJsonObject keeps its keys sorted and the compact form adds no spacing, so equal attributes give
// equal text whatever order they were inserted in: b=2 then a=1 becomes {"a":"1","b":"2"}.
// create() and adopt() compare this text and depend on that.
QString SecretItems::attributesToJson(const Attributes& attributes)
{
    QJsonObject o;
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it)
        o.insert(it.key(), it.value());
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Text that does not parse, or is not a JSON object, yields no attributes rather than an error; a
// value that is not a string becomes an empty one.
Attributes SecretItems::attributesFromJson(const QString& json)
{
    Attributes out;
    const QJsonObject o = QJsonDocument::fromJson(json.toUtf8()).object();
    for (auto it = o.begin(); it != o.end(); ++it)
        out.insert(it.key(), it.value().toString());
    return out;
}

// A vault opened read-only before any Tresk that knows the table wrote it has none yet.
bool SecretItems::hasTable() const
{
    store::Statement s(m_db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'SecretItem'");
    // The count gives a row even when nothing matches, so it is the number that decides and not
    // the success of step().
    return s.step() && s.integer(0) == 1;
}

// The listing reads treat a missing table as an empty one; the writes and secret() call this
// instead, so that the person learns why nothing can be kept.
void SecretItems::requireSchema() const
{
    if (!hasTable())
        throw core::Error(QStringLiteral("The database \"%1\" cannot keep other programs' secrets yet: open it once "
                                         "with write access so that Tresk can bring it up to date.")
                              .arg(m_db.fileName()),
                          core::Error::Kind::ReadOnly);
}

std::vector<Item> SecretItems::all() const
{
    std::vector<Item> items;
    if (!hasTable())
        return items;
    store::Statement s(m_db, SelectItem);
    while (s.step())
        items.push_back(itemOf(s));
    return items;
}

std::optional<Item> SecretItems::find(const QByteArray& uuid) const
{
    if (!hasTable())
        return std::nullopt;
    // The joined text is a temporary that is gone after this declaration.
    store::Statement s(m_db, (QByteArray(SelectItem) + " WHERE Uuid = ?").constData());
    s.bindBlob(1, uuid);
    if (!s.step())
        return std::nullopt;
    return itemOf(s);
}

std::vector<Item> SecretItems::search(const Attributes& wanted) const
{
    std::vector<Item> found;
    // The attributes are a single JSON text in the table, so the matching is done here over every
    // item. The list belongs to this loop alone, which is why matches can be moved out of it.
    for (Item& item : all())
        if (holds(item.attributes, wanted))
            found.push_back(std::move(item));
    return found;
}

// A missing item throws here, where find() returns nothing: callers ask for the secret of an item
// they already know.
QByteArray SecretItems::secret(const QByteArray& uuid) const
{
    requireSchema();
    store::Statement s(m_db, "SELECT Secret FROM SecretItem WHERE Uuid = ?");
    s.bindBlob(1, uuid);
    if (!s.step())
        throw core::Error(QStringLiteral("That secret is no longer in the vault."), core::Error::Kind::NoRecord);
    return s.blob(0);
}

// Copies the row as it stands, so it must run before the UPDATE or DELETE and in the same
// transaction; afterwards the old values would be gone. The first two parameters fill Replaced and
// Cause, the third picks the row. An unknown Uuid copies nothing and raises no error here, so
// callers establish first that the item exists.
void SecretItems::keepVersion(const QByteArray& uuid, const QString& cause)
{
    store::Statement s(
        m_db, "INSERT INTO SecretHistory (Uuid, Modified, Label, Attributes, Secret, ContentType, Replaced, Cause) "
              "SELECT Uuid, Modified, Label, Attributes, Secret, ContentType, ?, ? FROM SecretItem WHERE Uuid = ?");
    s.bind(1, store::nowMs());
    s.bind(2, std::optional<QString>(cause));
    s.bindBlob(3, uuid);
    s.run(QStringLiteral("keep the earlier version of a secret in"));
}

// With replace, the first item whose attributes are exactly equal is changed and keeps its Uuid,
// creation time and creator; the creator passed in is used only for a new item. Without a match,
// or without replace, a new row is added even if others have the same attributes.
Item SecretItems::create(const QString& label, const Attributes& attributes, const QByteArray& secret,
                         const QString& contentType, bool replace, const QString& creator)
{
    requireSchema();
    store::Transaction tx(m_db);
    if (replace) {
        const QString json = attributesToJson(attributes);
        for (const Item& item : all()) {
            // Equality is wanted here, not the subset test of search(): an item with a=1 and b=2
            // must not be overwritten by a secret stored under a=1 alone.
            if (attributesToJson(item.attributes) != json)
                continue;
            keepVersion(item.uuid, QStringLiteral("local"));
            store::Statement u(
                m_db, "UPDATE SecretItem SET Label = ?, Secret = ?, ContentType = ?, Modified = ? WHERE Uuid = ?");
            u.bind(1, std::optional<QString>(label));
            u.bindBlob(2, secret);
            u.bind(3, std::optional<QString>(contentType));
            // Kept in a variable because the row and the returned item must have the same time.
            const qint64 now = stampAfter(item.modified);
            u.bind(4, now);
            u.bindBlob(5, item.uuid);
            u.run(QStringLiteral("replace a secret in"));
            tx.commit();
            Item updated = item;
            updated.label = label;
            updated.contentType = contentType;
            updated.modified = now;
            return updated;
        }
    }
    Item item;
    item.uuid.resize(16);
    // The identity is 16 random bytes from libsodium, independent of label and attributes, so two
    // items alike in everything else still have their own. The array must have its size before it
    // is filled.
    randombytes_buf(item.uuid.data(), 16);
    item.label = label;
    item.attributes = attributes;
    item.contentType = contentType;
    item.created = item.modified = store::nowMs();
    item.creator = creator;
    store::Statement s(
        m_db, "INSERT INTO SecretItem (Uuid, Label, Attributes, Secret, ContentType, Created, Modified, Creator) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    s.bindBlob(1, item.uuid);
    s.bind(2, std::optional<QString>(label));
    s.bind(3, std::optional<QString>(attributesToJson(attributes)));
    s.bindBlob(4, secret);
    s.bind(5, std::optional<QString>(contentType));
    s.bind(6, item.created);
    s.bind(7, item.modified);
    s.bind(8, std::optional<QString>(creator));
    s.run(QStringLiteral("add a secret to"));
    tx.commit();
    return item;
}

// Creation time, modification time and creator are taken from the given item unchanged, without
// stampAfter(), but the Uuid is new. An item with the same label and attributes but another secret
// does not count as present, so both are kept.
std::optional<Item> SecretItems::adopt(const Item& from, const QByteArray& secret)
{
    requireSchema();
    store::Transaction tx(m_db);
    const QString json = attributesToJson(from.attributes);
    for (const Item& item : all()) {
        // Label and attributes are compared first, so a secret is read only for an item that could
        // be the same one.
        if (item.label != from.label || attributesToJson(item.attributes) != json)
            continue;
        QByteArray have = this->secret(item.uuid);
        // The result is saved before the wipe, since the bytes cannot be compared after it.
        const bool same = have == secret;
        core::wipe(have);
        // Nothing has been written at this point, so leaving without a commit loses nothing.
        if (same)
            return std::nullopt;
    }
    Item item = from;
    item.uuid.resize(16);
    randombytes_buf(item.uuid.data(), 16);
    store::Statement s(
        m_db, "INSERT INTO SecretItem (Uuid, Label, Attributes, Secret, ContentType, Created, Modified, Creator) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    s.bindBlob(1, item.uuid);
    s.bind(2, std::optional<QString>(item.label));
    s.bind(3, std::optional<QString>(json));
    s.bindBlob(4, secret);
    s.bind(5, std::optional<QString>(item.contentType));
    s.bind(6, item.created);
    s.bind(7, item.modified);
    s.bind(8, std::optional<QString>(item.creator));
    s.run(QStringLiteral("add a secret to"));
    tx.commit();
    return item;
}

void SecretItems::setSecret(const QByteArray& uuid, const QByteArray& secret, const QString& contentType)
{
    requireSchema();
    store::Transaction tx(m_db);
    // The lookup supplies the old Modified for the new stamp and catches a missing item, for which
    // the UPDATE would change no row.
    const std::optional<Item> item = find(uuid);
    if (!item)
        throw core::Error(QStringLiteral("That secret is no longer in the vault."), core::Error::Kind::NoRecord);
    keepVersion(uuid, QStringLiteral("local"));
    store::Statement u(m_db, "UPDATE SecretItem SET Secret = ?, ContentType = ?, Modified = ? WHERE Uuid = ?");
    u.bindBlob(1, secret);
    u.bind(2, std::optional<QString>(contentType));
    u.bind(3, stampAfter(item->modified));
    u.bindBlob(4, uuid);
    u.run(QStringLiteral("change a secret in"));
    tx.commit();
}

// A rename counts as a new version too: the whole old row, secret included, goes to the history.
void SecretItems::setLabel(const QByteArray& uuid, const QString& label)
{
    requireSchema();
    store::Transaction tx(m_db);
    const std::optional<Item> item = find(uuid);
    if (!item)
        throw core::Error(QStringLiteral("That secret is no longer in the vault."), core::Error::Kind::NoRecord);
    keepVersion(uuid, QStringLiteral("local"));
    store::Statement u(m_db, "UPDATE SecretItem SET Label = ?, Modified = ? WHERE Uuid = ?");
    u.bind(1, std::optional<QString>(label));
    u.bind(2, stampAfter(item->modified));
    u.bindBlob(3, uuid);
    u.run(QStringLiteral("rename a secret in"));
    tx.commit();
}

// The new set replaces the old one entirely; a pair left out of it is gone from the item, though
// the history still has it.
void SecretItems::setAttributes(const QByteArray& uuid, const Attributes& attributes)
{
    requireSchema();
    store::Transaction tx(m_db);
    const std::optional<Item> item = find(uuid);
    if (!item)
        throw core::Error(QStringLiteral("That secret is no longer in the vault."), core::Error::Kind::NoRecord);
    keepVersion(uuid, QStringLiteral("local"));
    store::Statement u(m_db, "UPDATE SecretItem SET Attributes = ?, Modified = ? WHERE Uuid = ?");
    u.bind(1, std::optional<QString>(attributesToJson(attributes)));
    u.bind(2, stampAfter(item->modified));
    u.bindBlob(3, uuid);
    u.run(QStringLiteral("change a secret's attributes in"));
    tx.commit();
}

// The last version goes to the history with the cause "delete", then the tombstone is written and
// the row removed, all in one transaction, so the item cannot vanish without its tombstone.
void SecretItems::remove(const QByteArray& uuid)
{
    requireSchema();
    store::Transaction tx(m_db);
    const std::optional<Item> item = find(uuid);
    if (!item)
        throw core::Error(QStringLiteral("That secret is no longer in the vault."), core::Error::Kind::NoRecord);
    keepVersion(uuid, QStringLiteral("delete"));
    store::Statement t(m_db, "INSERT OR REPLACE INTO SecretTombstone (Uuid, Deleted) VALUES (?, ?)");
    t.bindBlob(1, uuid);
    // The deletion is stamped later than the last edit even if the clock lags: an item modified at
    // 5000 gets at least 5001.
    t.bind(2, stampAfter(item->modified));
    t.run(QStringLiteral("delete a secret from"));
    store::Statement d(m_db, "DELETE FROM SecretItem WHERE Uuid = ?");
    d.bindBlob(1, uuid);
    d.run(QStringLiteral("delete a secret from"));
    tx.commit();
}

} // namespace secrets
