// SPDX-License-Identifier: GPL-3.0-or-later
#include "extras.h"

#include "database.h"
#include "schema.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

namespace store {

using core::Error;

// Turns a record's extra values into JSON text for History and back, and keeps the live ones as
// rows of RecordExtra. The two conversion functions touch no database. The RecordExtras methods
// check the vault's schema before they query: reads and remove then find nothing in an older
// vault, while set goes through requireWritable and throws. replace is built from all, remove and
// set, so it follows their rules.
QString extrasToJson(const Extras& extras)
{
    QJsonObject o;
    for (const auto& [name, value] : extras)
        o.insert(name, value);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

Extras extrasFromJson(const QString& json)
{
    Extras out;
    // An empty text means no extras; the JSON parser would report it as an error, and it would end
    // as Corrupt.
    if (json.isEmpty())
        return out;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
    // The second test is needed because "[]" parses without error and yet is no object.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw Error(QStringLiteral("A version kept in History has damaged extra values."), Error::Kind::Corrupt);
    const QJsonObject o = doc.object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        // {"a":1} is refused here, since toString() on a number gives an empty text and the value
        // would be lost silently.
        if (!it.value().isString())
            throw Error(QStringLiteral("A version kept in History has damaged extra values."), Error::Kind::Corrupt);
        out[it.key()] = it.value().toString();
    }
    return out;
}

Extras RecordExtras::all(const QByteArray& uuid) const
{
    Extras out;
    if (m_db.schema() < SchemaWithExtras || uuid.isEmpty())
        return out;
    Statement s(m_db, "SELECT Name, Value FROM RecordExtra WHERE Uuid = ?");
    s.bindBlob(1, uuid);
    while (s.step())
        out[s.text(0).value_or(QString())] = s.text(1).value_or(QString());
    return out;
}

std::optional<QString> RecordExtras::get(const QByteArray& uuid, const QString& name) const
{
    if (m_db.schema() < SchemaWithExtras || uuid.isEmpty())
        return std::nullopt;
    Statement s(m_db, "SELECT Value FROM RecordExtra WHERE Uuid = ? AND Name = ?");
    s.bindBlob(1, uuid);
    s.bind(2, name);
    if (!s.step())
        return std::nullopt;
    // A row with a NULL value reads as an empty text; nullopt is left for a name that has no row.
    return s.text(0).value_or(QString());
}

void RecordExtras::requireWritable(const QByteArray& uuid) const
{
    // Tested first, so that an older vault is reported as ReadOnly and not as a missing record.
    if (m_db.schema() < SchemaWithExtras)
        throw Error(QStringLiteral("Could not save the record's extra values in the database \"%1\": it was made by an "
                                   "older version of Tresk and could not be brought up to date (it is read-only, or "
                                   "the disk was full when it was opened).")
                        .arg(QDir::toNativeSeparators(m_db.fileName())),
                    Error::Kind::ReadOnly);
    Statement s(m_db, "SELECT 1 FROM RecordMeta WHERE Uuid = ?");
    s.bindBlob(1, uuid);
    if (uuid.isEmpty() || !s.step())
        throw Error(QStringLiteral("Could not save the record's extra values: the record is not in the database "
                                   "(another program may have deleted it)."),
                    Error::Kind::Conflict);
}

void RecordExtras::set(const QByteArray& uuid, const QString& name, const QString& value)
{
    if (name.isEmpty())
        throw Error(QStringLiteral("An extra value needs a name."), Error::Kind::BadInput);
    requireWritable(uuid);
    // An absent name gives nullopt, which differs from every text, so setting a new name to an
    // empty value still writes its row.
    if (get(uuid, name) == value)
        return; // unchanged: the record keeps its time
    // SQLite 3.15 has no upsert; REPLACE fires the insert trigger, which stamps the record.
    Statement s(m_db, "INSERT OR REPLACE INTO RecordExtra (Uuid, Name, Value) VALUES (?, ?, ?)");
    s.bindBlob(1, uuid);
    s.bind(2, name);
    s.bind(3, value);
    s.step();
}

void RecordExtras::remove(const QByteArray& uuid, const QString& name)
{
    if (m_db.schema() < SchemaWithExtras)
        return; // there is none to remove
    Statement s(m_db, "DELETE FROM RecordExtra WHERE Uuid = ? AND Name = ?");
    s.bindBlob(1, uuid);
    s.bind(2, name);
    s.step();
}

void RecordExtras::replace(const QByteArray& uuid, const Extras& extras)
{
    // With {a:1, b:2} stored and {b:2, c:3} wanted, a is removed, set returns early for b, and c
    // is inserted. Equal sets return before requireWritable runs, so replacing nothing with
    // nothing succeeds even in an older vault.
    const Extras now = all(uuid);
    if (now == extras)
        return;
    for (const auto& entry : now)
        if (!extras.count(entry.first))
            remove(uuid, entry.first);
    for (const auto& [name, value] : extras)
        set(uuid, name, value);
}

std::map<QByteArray, Extras> RecordExtras::everyRecord() const
{
    std::map<QByteArray, Extras> out;
    if (m_db.schema() < SchemaWithExtras)
        return out;
    // The inner join leaves out extras whose Uuid has no row in RecordMeta.
    Statement s(m_db, "SELECT e.Uuid, e.Name, e.Value FROM RecordExtra e JOIN RecordMeta m ON m.Uuid = e.Uuid");
    while (s.step())
        out[s.blob(0)][s.text(1).value_or(QString())] = s.text(2).value_or(QString());
    return out;
}

} // namespace store
