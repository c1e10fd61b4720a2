// SPDX-License-Identifier: GPL-3.0-or-later
#include "schema.h"

#include "database.h"

#include <QDateTime>
#include <QDir>

#include <algorithm>

#include <optional>

namespace store {

using core::Error;

namespace {

// Triggers run for every writer (Tresk, tresk-cli, the sqlcipher shell), so identities and
// modification times stay true whoever changes Info. An edit is stamped at least one
// millisecond after the version it replaces, so a device whose clock lags behind a merged-in
// version still makes its own edit the newer one.
constexpr char SchemaV1Sql[] = R"(
CREATE TABLE RecordMeta (
  ID       INTEGER PRIMARY KEY,
  Uuid     BLOB NOT NULL UNIQUE,
  Modified INTEGER NOT NULL
);
CREATE TABLE Tombstone (Uuid BLOB PRIMARY KEY, Deleted INTEGER NOT NULL);
CREATE TABLE History (
  HistoryID INTEGER PRIMARY KEY AUTOINCREMENT, Uuid BLOB NOT NULL, Modified INTEGER NOT NULL,
  DomainName TEXT, EMail TEXT, AccountName TEXT, Password TEXT, MoreInformation TEXT,
  Replaced INTEGER NOT NULL
);
CREATE INDEX HistoryByUuid ON History (Uuid);
CREATE TRIGGER InfoInserted AFTER INSERT ON Info BEGIN
  INSERT OR REPLACE INTO RecordMeta (ID, Uuid, Modified)
    VALUES (NEW.ID, randomblob(16), CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER));
END;
CREATE TRIGGER InfoUpdated AFTER UPDATE ON Info BEGIN
  UPDATE RecordMeta SET ID = NEW.ID,
    Modified = max(CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER), Modified + 1)
    WHERE ID = OLD.ID;
  INSERT INTO RecordMeta (ID, Uuid, Modified)
    SELECT NEW.ID, randomblob(16), CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)
    WHERE NOT EXISTS (SELECT 1 FROM RecordMeta WHERE ID = NEW.ID);
END;
CREATE TRIGGER InfoDeleted AFTER DELETE ON Info BEGIN
  INSERT OR REPLACE INTO Tombstone (Uuid, Deleted)
    SELECT Uuid, max(CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER), Modified + 1)
    FROM RecordMeta WHERE ID = OLD.ID;
  DELETE FROM RecordMeta WHERE ID = OLD.ID;
END;
INSERT INTO RecordMeta (ID, Uuid, Modified)
  SELECT ID, randomblob(16), CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER) FROM Info;
PRAGMA user_version = 1;
)";

// A record's extras are part of it: changing one stamps the record as changed, whoever writes,
// and they go with the record when it is deleted. History keeps them with the version (as JSON,
// so that it needs no table of its own) and says what replaced the version; the rows a merge
// kept before this version were all replaced by merges. SQLite 3.15 (the stock shell's) has no
// upsert: writers use INSERT OR REPLACE, which fires the insert trigger.
constexpr char SchemaV2Sql[] = R"(
CREATE TABLE RecordExtra (
  Uuid  BLOB NOT NULL,
  Name  TEXT NOT NULL,
  Value TEXT NOT NULL,
  PRIMARY KEY (Uuid, Name)
);
ALTER TABLE History ADD COLUMN Extras TEXT NOT NULL DEFAULT '{}';
ALTER TABLE History ADD COLUMN Cause TEXT NOT NULL DEFAULT 'merge';
CREATE TRIGGER ExtraInserted AFTER INSERT ON RecordExtra BEGIN
  UPDATE RecordMeta SET Modified = max(CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER), Modified + 1)
    WHERE Uuid = NEW.Uuid;
END;
CREATE TRIGGER ExtraUpdated AFTER UPDATE ON RecordExtra BEGIN
  UPDATE RecordMeta SET Modified = max(CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER), Modified + 1)
    WHERE Uuid = NEW.Uuid OR Uuid = OLD.Uuid;
END;
CREATE TRIGGER ExtraDeleted AFTER DELETE ON RecordExtra BEGIN
  UPDATE RecordMeta SET Modified = max(CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER), Modified + 1)
    WHERE Uuid = OLD.Uuid;
END;
DROP TRIGGER InfoDeleted;
CREATE TRIGGER InfoDeleted AFTER DELETE ON Info BEGIN
  INSERT OR REPLACE INTO Tombstone (Uuid, Deleted)
    SELECT Uuid, max(CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER), Modified + 1)
    FROM RecordMeta WHERE ID = OLD.ID;
  DELETE FROM RecordExtra WHERE Uuid IN (SELECT Uuid FROM RecordMeta WHERE ID = OLD.ID);
  DELETE FROM RecordMeta WHERE ID = OLD.ID;
END;
PRAGMA user_version = 2;
)";

// The vault then stays as it was and still reads; the next open with room to write upgrades it.
bool cannotWrite(const Error& e)
{
    return e.kind() == Error::Kind::ReadOnly || e.kind() == Error::Kind::DiskFull;
}

bool hasTable(Database& db, const char* name)
{
    Statement s(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    s.bind(1, QString::fromLatin1(name));
    return s.step() && s.integer(0) == 1;
}

// The schema the tables show: sqlcipher_export (backups made before it set user_version) copies
// the tables and triggers but not user_version.
int schemaOfTables(Database& db)
{
    if (!hasTable(db, "RecordMeta"))
        return 0;
    return hasTable(db, "RecordExtra") ? SchemaWithExtras : SchemaWithIdentity;
}

void refuseNewer(Database& db, int version)
{
    if (version > SchemaCurrent)
        throw Error(QStringLiteral("Could not open the database \"%1\": a newer version of Tresk made it (its format "
                                   "is %2, this version knows formats up to %3). Open it with that newer version, "
                                   "or update Tresk on this computer.")
                        .arg(QDir::toNativeSeparators(db.fileName()))
                        .arg(version)
                        .arg(SchemaCurrent),
                    Error::Kind::General);
}

// What a vault that cannot be written now reads as.
int asFound(Database& db, int version)
{
    return std::max(version, schemaOfTables(db));
}

} // namespace

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

int schemaVersion(Database& db)
{
    Statement version(db, "PRAGMA user_version");
    return version.step() ? int(version.integer(0)) : 0;
}

// Tables beside the records that older versions read and write the same way and that need no
// schema version of their own: the browser's associations (Tresk once made it at the first one),
// and the items other programs keep through the Secret Service, with their tombstones and history.
constexpr char SideTablesSql[] = R"sql(
CREATE TABLE IF NOT EXISTS BrowserAssociation (
  Name      TEXT NOT NULL UNIQUE,
  PublicKey BLOB NOT NULL UNIQUE,
  Created   INTEGER NOT NULL,
  LastUsed  INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS SecretItem (
  Uuid        BLOB PRIMARY KEY,
  Label       TEXT NOT NULL,
  Attributes  TEXT NOT NULL,
  Secret      BLOB NOT NULL,
  ContentType TEXT NOT NULL,
  Created     INTEGER NOT NULL,
  Modified    INTEGER NOT NULL,
  Creator     TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS SecretTombstone (Uuid BLOB PRIMARY KEY, Deleted INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS SecretHistory (
  HistoryID INTEGER PRIMARY KEY AUTOINCREMENT, Uuid BLOB NOT NULL, Modified INTEGER NOT NULL,
  Label TEXT NOT NULL, Attributes TEXT NOT NULL, Secret BLOB NOT NULL, ContentType TEXT NOT NULL,
  Replaced INTEGER NOT NULL, Cause TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS SecretHistoryByUuid ON SecretHistory (Uuid);
)sql";

void createSchema(Database& db)
{
    // A new vault goes through the same steps as an old one, so that both end with one schema.
    db.exec(SchemaV1Sql);
    db.exec(SchemaV2Sql);
    db.exec(SideTablesSql);
}

int upgradeSchema(Database& db)
{
    int version = schemaVersion(db);
    refuseNewer(db, version);
    if (version == SchemaCurrent && hasTable(db, "BrowserAssociation") && hasTable(db, "SecretItem"))
        return version;
    if (db.isReadOnly())
        return asFound(db, version);
    std::optional<Transaction> tx;
    try {
        tx.emplace(db);
    } catch (const Error& e) {
        if (cannotWrite(e))
            return asFound(db, version); // read-only: it still reads
        throw;
    }
    try {
        // Another connection may have upgraded it while this one waited for the lock.
        version = schemaVersion(db);
        refuseNewer(db, version);
        const int from = asFound(db, version);
        if (from < SchemaWithIdentity)
            db.exec(SchemaV1Sql);
        if (from < SchemaWithExtras)
            db.exec(SchemaV2Sql);
        if (from >= SchemaCurrent && version < SchemaCurrent)
            db.exec(QByteArray("PRAGMA user_version = " + QByteArray::number(SchemaCurrent)).constData());
        db.exec(SideTablesSql);
        version = SchemaCurrent;
        tx->commit();
    } catch (const Error& e) {
        tx.reset(); // rolled back before the tables are looked at again
        if (cannotWrite(e))
            return asFound(db, schemaVersion(db));
        throw;
    }
    return version;
}

QByteArray uuidOf(Database& db, qint64 id)
{
    if (db.schema() < SchemaWithIdentity)
        return {};
    Statement s(db, "SELECT Uuid FROM RecordMeta WHERE ID = ?");
    s.bind(1, id);
    return s.step() ? s.blob(0) : QByteArray();
}

qint64 idOf(Database& db, const QByteArray& uuid)
{
    if (db.schema() < SchemaWithIdentity || uuid.isEmpty())
        return 0;
    Statement s(db, "SELECT ID FROM RecordMeta WHERE Uuid = ?");
    s.bindBlob(1, uuid);
    return s.step() ? s.integer(0) : 0;
}

} // namespace store
