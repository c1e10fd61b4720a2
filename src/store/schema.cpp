#include "schema.h"

#include "database.h"

#include <QDateTime>

#include <optional>

namespace store {

namespace {

// Triggers run for every writer (Tresk, tresk-cli, the sqlcipher shell), so identities and
// modification times stay true whoever changes Info. An edit is stamped at least one
// millisecond after the version it replaces, so a device whose clock lags behind a merged-in
// version still makes its own edit the newer one.
constexpr char SchemaSql[] = R"(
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

// The vault then stays as it was and still reads; the next open with room to write upgrades it.
bool cannotWrite(const Error& e)
{
    return e.kind() == Error::Kind::ReadOnly || e.kind() == Error::Kind::DiskFull;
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

namespace {

// sqlcipher_export (backups) copies the tables and triggers but not user_version.
bool hasIdentityTables(Database& db)
{
    Statement s(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'RecordMeta'");
    return s.step() && s.integer(0) == 1;
}

} // namespace

void createSchema(Database& db)
{
    db.exec(SchemaSql);
}

int upgradeSchema(Database& db)
{
    int version = schemaVersion(db);
    if (version >= SchemaWithIdentity)
        return version;
    if (db.isReadOnly())
        return hasIdentityTables(db) ? SchemaWithIdentity : version;
    std::optional<Transaction> tx;
    try {
        tx.emplace(db);
    } catch (const Error& e) {
        if (cannotWrite(e))
            return hasIdentityTables(db) ? SchemaWithIdentity : version; // read-only: it still reads
        throw;
    }
    try {
        // Another connection may have upgraded it while this one waited for the lock.
        version = schemaVersion(db);
        if (version < SchemaWithIdentity) {
            if (hasIdentityTables(db))
                db.exec("PRAGMA user_version = 1");
            else
                createSchema(db);
            version = SchemaWithIdentity;
        }
        tx->commit();
    } catch (const Error& e) {
        tx.reset(); // rolled back before the tables are looked at again
        if (cannotWrite(e))
            return hasIdentityTables(db) ? SchemaWithIdentity : schemaVersion(db);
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
