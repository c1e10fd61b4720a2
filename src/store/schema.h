// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace store {

class Database;

// PRAGMA user_version: 0 is Info alone (a vault made before records had identities); 1 adds
// RecordMeta, Tombstone, History and the triggers on Info that keep the first two true; 2 adds
// RecordExtra (values of a record beyond the five fields, see extras.h) and History's Extras
// and Cause. Info itself is the same in all three. Beside them, in every version, the browser's
// BrowserAssociation(Name, PublicKey, Created, LastUsed) and the Secret Service's items
// (SecretItem, SecretTombstone, SecretHistory): tables an older Tresk does not know and leaves be,
// so a device that has not been updated yet still opens the vault.
inline constexpr int SchemaWithIdentity = 1;
inline constexpr int SchemaWithExtras = 2;
inline constexpr int SchemaCurrent = SchemaWithExtras;

// The tables and triggers of the current schema, for a new database (inside its transaction).
void createSchema(Database& db);

// Brings a vault up to the current schema (and makes a missing BrowserAssociation) in one
// transaction when it can be written; a read-only
// vault, or one on a full disk, is left as it is and still reads. Returns the schema version the
// vault now has. Refuses (core::Error) a vault of a newer schema than this version knows.
int upgradeSchema(Database& db);

// The vault's schema version as recorded in the file.
int schemaVersion(Database& db);

// Milliseconds since 1970 (UTC), the clock the triggers use.
qint64 nowMs();

// The same clock as an SQL expression, for statements that stamp rows.
inline constexpr char SqlNowMs[] = "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)";

// The identity of Info row `id`, or an empty array when it has none.
QByteArray uuidOf(Database& db, qint64 id);
// The Info ID of the record with identity `uuid`, or 0.
qint64 idOf(Database& db, const QByteArray& uuid);

} // namespace store
