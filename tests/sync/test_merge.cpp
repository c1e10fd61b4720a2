// SPDX-License-Identifier: GPL-3.0-or-later
// Record identities, tombstones and history: the triggers, the upgrade of an older vault, and
// merging two copies of one vault.

#include "files.h"
#include "storetest.h"
#include "testvault.h"

#include "store/database.h"
#include "store/extras.h"
#include "store/history.h"
#include "store/records.h"
#include "store/recordset.h"
#include "store/schema.h"
#include "sync/merge.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <map>

#include <sys/wait.h>
#include <unistd.h>

using namespace storetest;
using core::Error;
using store::Database;
using testing_support::TestVault;

namespace {

QString hexKey(const store::ConnectionSettings& c)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(c.key->data()), 32).toHex());
}

// Runs SQL through the stock sqlcipher shell; returns its standard output.
QByteArray shell(const store::ConnectionSettings& c, const QString& file, const QByteArray& sql)
{
    // The program is looked up in PATH, which is why the tests that use the shell first skip
    // themselves when findExecutable does not find it.
    QProcess p;
    p.start(QStringLiteral("sqlcipher"), {QStringLiteral("-batch"), file});
    if (!p.waitForStarted())
        return "no shell";
    // The key and page size come first because SQLCipher needs both before the first statement
    // that touches the file. A file that does not exist yet is created with this key, which is how
    // the tests for older vaults make theirs.
    p.write("PRAGMA key = \"x'" + hexKey(c).toLatin1() + "'\";\nPRAGMA cipher_page_size = 4096;\n" + sql + "\n");
    // End of input is what makes the shell quit. Without it, waitForFinished would sit out its
    // full 60 seconds.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    // Standard error is appended so that callers can look for "Error" in the result, and so that
    // an exact comparison of the output also fails on any complaint from the shell.
    return p.readAllStandardOutput() + p.readAllStandardError();
}

// Gives the first column of the first row, or -1 when there is no row. A count is never negative,
// so -1 cannot pass for one.
qint64 one(Database& db, const char* sql)
{
    store::Statement s(db, sql);
    return s.step() ? s.integer(0) : -1;
}

// uuid (hex) → DomainName of every live record.
std::map<QByteArray, QString> live(Database& db)
{
    std::map<QByteArray, QString> m;
    // The inner join leaves out deleted records, whose Info and RecordMeta rows are both gone.
    // Keying by Uuid rather than ID lets the maps of two copies be compared even where a record
    // has another ID in each.
    store::Statement s(db, "SELECT m.Uuid, i.DomainName FROM Info i JOIN RecordMeta m ON m.ID = i.ID");
    while (s.step())
        m[s.blob(0).toHex()] = s.text(1).value_or(QStringLiteral("<null>"));
    return m;
}

// Sorted, so that comparisons do not depend on the order in which history() lists versions. A
// version without a DomainName appears as an empty string, and equal names stay in the list as
// often as they occur.
QStringList historyDomains(Database& db)
{
    QStringList l;
    for (const auto& h : store::history(db))
        l << h.values[store::FieldDomainName].value_or(QString());
    l.sort();
    return l;
}

// Edits and deletions at chosen times, so that which side is newer does not hang on the clock.
void edit(Database& db, qint64 id, const QString& domain, qint64 at)
{
    // The order of the two statements matters: updating Info fires the trigger that stamps
    // Modified with the current time, so the chosen time has to be written afterwards or it would
    // be lost.
    store::Statement u(db, "UPDATE Info SET DomainName = ? WHERE ID = ?");
    u.bind(1, domain);
    u.bind(2, id);
    u.step();
    store::Statement m(db, "UPDATE RecordMeta SET Modified = ? WHERE ID = ?");
    m.bind(1, at);
    m.bind(2, id);
    m.step();
}

void remove(Database& db, qint64 id, qint64 at)
{
    // Read before the deletion, because the delete trigger removes the RecordMeta row that links
    // the ID to the identity. Afterwards the tombstone can only be found by Uuid.
    const QByteArray uuid = store::uuidOf(db, id);
    store::Statement d(db, "DELETE FROM Info WHERE ID = ?");
    d.bind(1, id);
    d.step();
    // The trigger has already written the tombstone; this only moves its time to the chosen one.
    store::Statement t(db, "UPDATE Tombstone SET Deleted = ? WHERE Uuid = ?");
    t.bind(1, at);
    t.bindBlob(2, uuid);
    t.step();
}

// Inserts a record with fixed values in the other fields and returns its ID in this copy. The
// insert trigger makes the RecordMeta row that the second statement then dates.
qint64 addAt(Database& db, const QString& domain, qint64 at)
{
    store::Statement i(db, "INSERT INTO Info (DomainName, EMail, AccountName, Password, MoreInformation) "
                           "VALUES (?, 'e', 'a', 'p', 'n')");
    i.bind(1, domain);
    i.step();
    // SQLite puts the last rowid back once a trigger has ended, so this is the ID of the Info row
    // and not that of a row the trigger inserted.
    const qint64 id = db.lastInsertId();
    store::Statement m(db, "UPDATE RecordMeta SET Modified = ? WHERE ID = ?");
    m.bind(1, at);
    m.bind(2, id);
    m.step();
    return id;
}

// Sets (or with a null value removes) record id's one-time-password setting, saved at `at`.
void setOtp(Database& db, qint64 id, const std::optional<QString>& uri, qint64 at)
{
    store::RecordExtras extras(db);
    if (uri)
        extras.set(store::uuidOf(db, id), QString::fromLatin1(store::ExtraOtp), *uri);
    else
        extras.remove(store::uuidOf(db, id), QString::fromLatin1(store::ExtraOtp));
    // Must come last: writing an extra stamps the record as modified too, just as a change to its
    // fields does, and would overwrite the chosen time.
    store::Statement m(db, "UPDATE RecordMeta SET Modified = ? WHERE ID = ?");
    m.bind(1, at);
    m.bind(2, id);
    m.step();
}

// uuid (hex) → the otp setting of every live record that has one.
std::map<QByteArray, QString> otps(Database& db)
{
    // Records without the setting are left out, so a count of 0 for a Uuid means either no setting
    // or no such record.
    std::map<QByteArray, QString> m;
    for (const auto& [uuid, extras] : store::RecordExtras(db).everyRecord())
        if (extras.count(QStringLiteral("otp")))
            m[uuid.toHex()] = extras.at(QStringLiteral("otp"));
    return m;
}

// The otp settings History holds, sorted.
QStringList historyOtps(Database& db)
{
    // Versions kept without the setting add nothing here, so an empty list does not mean that
    // History is empty.
    QStringList l;
    for (const auto& h : store::history(db))
        if (h.extras.count(QStringLiteral("otp")))
            l << h.extras.at(QStringLiteral("otp"));
    l.sort();
    return l;
}

// The statements that made a vault of schema version 1, as its Tresk wrote them.
constexpr char Version1Sql[] = R"(
CREATE TABLE Info (ID INTEGER PRIMARY KEY AUTOINCREMENT, DomainName TEXT, EMail TEXT, AccountName TEXT,
  Password TEXT, MoreInformation TEXT);
CREATE TABLE RecordMeta (ID INTEGER PRIMARY KEY, Uuid BLOB NOT NULL UNIQUE, Modified INTEGER NOT NULL);
CREATE TABLE Tombstone (Uuid BLOB PRIMARY KEY, Deleted INTEGER NOT NULL);
CREATE TABLE History (
  HistoryID INTEGER PRIMARY KEY AUTOINCREMENT, Uuid BLOB NOT NULL, Modified INTEGER NOT NULL,
  DomainName TEXT, EMail TEXT, AccountName TEXT, Password TEXT, MoreInformation TEXT,
  Replaced INTEGER NOT NULL
);
CREATE INDEX HistoryByUuid ON History (Uuid);
CREATE TRIGGER InfoInserted AFTER INSERT ON Info BEGIN
  INSERT OR REPLACE INTO RecordMeta (ID, Uuid, Modified) VALUES (NEW.ID, randomblob(16), 1);
END;
CREATE TRIGGER InfoUpdated AFTER UPDATE ON Info BEGIN
  UPDATE RecordMeta SET ID = NEW.ID, Modified = Modified + 1 WHERE ID = OLD.ID;
END;
CREATE TRIGGER InfoDeleted AFTER DELETE ON Info BEGIN
  INSERT OR REPLACE INTO Tombstone (Uuid, Deleted) SELECT Uuid, Modified + 1 FROM RecordMeta WHERE ID = OLD.ID;
  DELETE FROM RecordMeta WHERE ID = OLD.ID;
END;
INSERT INTO Info (DomainName, Password) VALUES ('a', 'pa'), ('b', 'pb');
INSERT INTO History (Uuid, Modified, DomainName, Password, Replaced) SELECT Uuid, 1, 'a-old', 'old', 5 FROM RecordMeta
  WHERE ID = 1;
PRAGMA user_version = 1;
)";

using Op = std::function<void(Database&)>;

// Two copies of one vault with records 1 ("one") and 2 ("two") saved at t = 1000.
struct Copies {
    // Declared before the connections, so it is destroyed after them: members go in reverse order,
    // and both databases are closed before the vault they lie in is torn down.
    TestVault vault;
    QString pathB;
    std::unique_ptr<Database> a, b;

    Copies()
    {
        // These two get IDs 1 and 2, and the tests address the records by those numbers in both
        // copies.
        vault.add("one", "e", "a", "p", "n");
        vault.add("two", "e", "a", "p", "n");
        {
            // The connection lives only in this block, so it is closed and the file complete
            // before the copy is taken. With both records at 1000 on both sides, any change a test
            // dates later than that counts as newer.
            auto db = vault.openDatabase();
            db->exec("UPDATE RecordMeta SET Modified = 1000");
        }
        pathB = vault.dir() + "/B.db";
        QFile::copy(vault.databasePath(), pathB);
        a = vault.openDatabase();
        // The same settings, and so the same key, with only the file exchanged: merging needs both
        // copies to open with one key.
        store::ConnectionSettings c = vault.connection();
        c.databaseFile = pathB;
        b = Database::open(c);
    }
};

// A file copy of `from` (no write is under way, so the file alone is the database).
std::unique_ptr<Database> copyOf(const TestVault& vault, Database& from, const QString& name)
{
    const QString path = vault.dir() + "/" + name;
    // QFile::copy does not overwrite, so a file of that name left from before would make the copy
    // fail.
    QFile::remove(path);
    // The null result is for the caller to check; the tests do so with QVERIFY(a2 && b2) before
    // they merge.
    if (!QFile::copy(from.fileName(), path))
        return nullptr;
    store::ConnectionSettings c = vault.connection();
    c.databaseFile = path;
    return Database::open(c);
}

} // namespace

// QtTest runs the private slots in the order declared, and a slot whose name ends in _data fills
// the table of rows for the slot named without it. The class has no fields: each test builds its
// own vault or Copies, so tests can run alone or in another order.
class TestMerge : public QObject {
    Q_OBJECT
private slots:
    void triggersKeepIdentityForEveryWriter();
    void olderVaultGainsIdentitiesOnFirstOpen();
    void readOnlyOlderVaultStillReads();
    void versionOneGainsExtrasOnFirstOpen();
    void versionTwoStillOpensInTheShell();
    void newerVaultIsRefused();
    void merges_data();
    void merges();
    void mergeCarriesExtras_data();
    void mergeCarriesExtras();
    void mergeKeepsTheHigherHotpCounter_data();
    void mergeKeepsTheHigherHotpCounter();
    void mergeKeepsTheHistoryLimit();
    void restoreBringsBackAVersion();
    void refusesAnotherKeyAndItself();
};

// Writes through the sqlcipher shell, which runs none of the store's code, so the identities,
// times and tombstones checked here can only come from triggers kept in the database file itself.
void TestMerge::triggersKeepIdentityForEveryWriter()
{
    if (QStandardPaths::findExecutable(QStringLiteral("sqlcipher")).isEmpty())
        QSKIP("the sqlcipher shell is not installed");
    TestVault vault;
    // Taken before the shell runs, so a time stamped by a trigger during the run cannot be
    // smaller. The 5 that the script sets is far below it, which shows that the later update
    // really stamped the record again.
    const qint64 before = store::nowMs();
    const QByteArray out = shell(vault.connection(), vault.databasePath(),
                                 "INSERT INTO Info (DomainName) VALUES ('a.example');\n"
                                 "INSERT INTO Info (DomainName) VALUES ('b.example');\n"
                                 "UPDATE RecordMeta SET Modified = 5;\n"
                                 "UPDATE Info SET EMail = 'x' WHERE DomainName = 'a.example';\n"
                                 "DELETE FROM Info WHERE DomainName = 'b.example';\n");
    QVERIFY2(!out.contains("Error"), out.constData());
    auto db = vault.openDatabase();
    QCOMPARE(db->schema(), store::SchemaCurrent);
    QCOMPARE(one(*db, "SELECT count(*) FROM Info"), 1);
    QCOMPARE(one(*db, "SELECT count(*) FROM RecordMeta m JOIN Info i ON i.ID = m.ID WHERE length(m.Uuid) = 16"), 1);
    // The update stamped the record afresh; the deletion left a tombstone of the other identity.
    QVERIFY(one(*db, "SELECT Modified FROM RecordMeta") >= before);
    // The script set Modified to 5 before it deleted b.example. Deleted must therefore be at least
    // 6, later than the last save, whatever the clock says.
    QCOMPARE(one(*db, "SELECT count(*) FROM Tombstone WHERE Deleted >= 6 AND length(Uuid) = 16 "
                      "AND Uuid NOT IN (SELECT Uuid FROM RecordMeta)"),
             1);
    QCOMPARE(one(*db, "SELECT count(*) FROM RecordMeta"), 1);
}

// Starts from a file that holds nothing but an Info table, without identities, triggers or a
// version number, and expects the first open to add the rest while leaving the rows alone.
void TestMerge::olderVaultGainsIdentitiesOnFirstOpen()
{
    if (QStandardPaths::findExecutable(QStringLiteral("sqlcipher")).isEmpty())
        QSKIP("the sqlcipher shell is not installed");
    TestVault vault;
    const QString old = vault.dir() + "/old.db";
    const QByteArray out = shell(
        vault.connection(), old,
        "CREATE TABLE Info (ID INTEGER PRIMARY KEY AUTOINCREMENT, DomainName TEXT, EMail TEXT, "
        "AccountName TEXT, Password TEXT, MoreInformation TEXT);\n"
        "INSERT INTO Info (DomainName) VALUES ('a'), ('b'), ('c');\n");
    QVERIFY2(!out.contains("Error"), out.constData());
    store::ConnectionSettings c = vault.connection();
    c.databaseFile = old;
    // Filled in the block below, whose end closes the first connection. The second open must find
    // the same bytes; if it ran the upgrade again and gave out new identities, copies of the vault
    // would no longer recognise each other's records.
    QByteArray uuids;
    {
        auto db = Database::open(c);
        QCOMPARE(db->schema(), store::SchemaCurrent);
        QCOMPARE(store::schemaVersion(*db), store::SchemaCurrent);
        QCOMPARE(one(*db, "SELECT count(DISTINCT m.Uuid) FROM Info i JOIN RecordMeta m ON m.ID = i.ID"), 3);
        QCOMPARE(one(*db, "SELECT count(*) FROM Info WHERE DomainName IN ('a', 'b', 'c')"), 3);
        uuids = store::uuidOf(*db, 1) + store::uuidOf(*db, 3);
    }
    auto again = Database::open(c);
    QCOMPARE(store::uuidOf(*again, 1) + store::uuidOf(*again, 3), uuids); // stable identities
    // A rollback journal left beside the file would mean that a write transaction had not been
    // finished.
    QVERIFY(!QFile::exists(old + "-journal"));
}

// Covers two files that the process may read but not write. One has the old layout, must still
// open and list its records, and refuses a merge into it; the other is current and refuses one as
// well. The attempts run in a child process that gives up root, since root is not held back by
// file modes.
void TestMerge::readOnlyOlderVaultStillReads()
{
    if (QStandardPaths::findExecutable(QStringLiteral("sqlcipher")).isEmpty())
        QSKIP("the sqlcipher shell is not installed");
    TestVault vault;
    QTemporaryDir ro;
    const QString old = ro.filePath("old.db");
    shell(vault.connection(), old,
          "CREATE TABLE Info (ID INTEGER PRIMARY KEY AUTOINCREMENT, DomainName TEXT, EMail TEXT, "
          "AccountName TEXT, Password TEXT, MoreInformation TEXT);\n"
          "INSERT INTO Info (DomainName) VALUES ('a'), ('b');\n");
    // Kept to show at the end that neither the open nor the refused merge changed a byte of the
    // file.
    const QByteArray bytes = testing_support::readFile(old);
    QVERIFY(!bytes.isEmpty());
    // Readable by everyone, writable by no one but root; run as nobody, who cannot write it.
    QVERIFY(::chmod(QFile::encodeName(ro.path()).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(old).constData(), 0644) == 0);
    store::ConnectionSettings c = vault.connection();
    c.databaseFile = old;
    store::ConnectionSettings copy = vault.connection();
    copy.databaseFile = ro.filePath("copy.db");
    QVERIFY(QFile::copy(vault.databasePath(), copy.databaseFile));
    QVERIFY(::chmod(QFile::encodeName(copy.databaseFile).constData(), 0644) == 0);
    // A current vault, read-only too, and a copy of it with a record more to merge into it.
    const QString changed = ro.filePath("changed.db");
    QVERIFY(QFile::copy(vault.databasePath(), changed));
    {
        store::ConnectionSettings c2 = vault.connection();
        c2.databaseFile = changed;
        // The temporary Database closes at the end of this statement, so the added record is in
        // the file before the child reads it. This has to happen before the fork, while the
        // process can still write here.
        Database::open(c2)->exec("INSERT INTO Info (DomainName) VALUES ('new')");
    }
    QVERIFY(::chmod(QFile::encodeName(changed).constData(), 0644) == 0);
    const QByteArray copyBytes = testing_support::readFile(copy.databaseFile);

    // The child cannot report through QtTest, whose results live in the parent, so it sends one
    // line of text back through this pipe.
    int fds[2];
    QVERIFY(::pipe(fds) == 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The group goes first: once setuid has given up root, the process may no longer change
        // its group. If either call fails the child leaves without writing, and the parent's check
        // of the message fails on an empty text.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        QByteArray msg;
        try {
            auto db = Database::open(c);
            // Schema 0 means that the file was opened without being upgraded. With its two rows
            // the message begins "0 2", followed by the outcome of the merge.
            msg += QByteArray::number(db->schema()) + ' ' + QByteArray::number(one(*db, "SELECT count(*) FROM Info"));
            // An inner try, so that a refused merge is reported apart from a failed open. The
            // number of the error's kind comes first, for the parent to compare.
            try {
                syncing::mergeFile(*db, copy.databaseFile);
                msg += " merged";
            } catch (const Error& e) {
                msg += " " + QByteArray::number(int(e.kind())) + " " + e.text().toUtf8();
            }
        } catch (const Error& e) {
            msg += "open failed: " + e.text().toUtf8();
        }
        // Separates the two attempts; the parent splits on it and expects exactly two parts.
        msg += '|';
        try {
            auto db = Database::open(copy);
            syncing::mergeFile(*db, changed);
            msg += "merged";
        } catch (const Error& e) {
            msg += QByteArray::number(int(e.kind())) + " " + e.text().toUtf8();
        }
        // The child leaves with _exit, which runs no destructors and no exit handlers. Otherwise
        // it could remove the temporary directories that the parent still needs.
        const ssize_t n = ::write(fds[1], msg.constData(), size_t(msg.size()));
        ::_exit(n == msg.size() ? 0 : 3);
    }
    ::close(fds[1]);
    QByteArray msg;
    char buf[512];
    ssize_t n;
    // The loop ends when no process holds the write end any more. That is why the parent closes
    // its own copy first and waits for the child only after reading.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        msg.append(buf, int(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // For the old file the text reads "0 2", then the number of the ReadOnly kind, then the
    // message of the error.
    QVERIFY2(msg.startsWith("0 2 " + QByteArray::number(int(Error::Kind::ReadOnly)) + " "), msg.constData());
    const QList<QByteArray> parts = msg.split('|');
    QCOMPARE(parts.size(), 2);
    QVERIFY2(parts[0].contains("older version of Tresk and is read-only"), msg.constData());
    QCOMPARE(testing_support::readFile(old), bytes);
    QVERIFY2(parts[1].startsWith(QByteArray::number(int(Error::Kind::ReadOnly)) + " ")
                 && parts[1].contains("read-only"),
             msg.constData());
    QCOMPARE(testing_support::readFile(copy.databaseFile), copyBytes);
}

void TestMerge::versionOneGainsExtrasOnFirstOpen()
{
    if (QStandardPaths::findExecutable(QStringLiteral("sqlcipher")).isEmpty())
        QSKIP("the sqlcipher shell is not installed");
    TestVault vault;
    const QString old = vault.dir() + "/v1.db";
    const QByteArray out = shell(vault.connection(), old, Version1Sql);
    QVERIFY2(!out.contains("Error"), out.constData());
    // Read from the file before its first open instead of being written out here, because the
    // version 1 trigger gives random identities that differ on each run. Modified is left out of
    // the query, since setOtp changes it below.
    const QByteArray infoBefore = shell(vault.connection(), old,
                                        "SELECT * FROM Info; SELECT sql FROM sqlite_master "
                                        "WHERE name = 'Info'; SELECT hex(Uuid) FROM RecordMeta;");
    store::ConnectionSettings c = vault.connection();
    c.databaseFile = old;
    {
        auto db = Database::open(c);
        QCOMPARE(db->schema(), store::SchemaCurrent);
        QCOMPARE(store::schemaVersion(*db), store::SchemaCurrent);
        // What merges kept before stays, as kept by a merge and without extras.
        const auto kept = store::history(*db);
        QCOMPARE(int(kept.size()), 1);
        QCOMPARE(kept[0].cause, store::Cause::Merge);
        QVERIFY(kept[0].extras.empty());
        QCOMPARE(kept[0].values[store::FieldPassword], QStringLiteral("old"));
        setOtp(*db, 1, QStringLiteral("otpauth://totp/a?secret=A"), 10);
    }
    QVERIFY(!QFile::exists(old + "-journal"));
    // Info, its rows and the identities are as they were.
    QCOMPARE(shell(vault.connection(), old,
                   "SELECT * FROM Info; SELECT sql FROM sqlite_master WHERE name = 'Info'; "
                   "SELECT hex(Uuid) FROM RecordMeta;"),
             infoBefore);
    // In order: the new version number, the setting stored through the upgraded vault, and the old
    // History row, which the upgrade gave the cause "merge" and an empty set of extras.
    QCOMPARE(shell(vault.connection(), old,
                   "PRAGMA user_version; SELECT Name, Value FROM RecordExtra; "
                   "SELECT Cause, Extras FROM History;"),
             QByteArray("2\notp|otpauth://totp/a?secret=A\nmerge|{}\n"));
}

void TestMerge::versionTwoStillOpensInTheShell()
{
    if (QStandardPaths::findExecutable(QStringLiteral("sqlcipher")).isEmpty())
        QSKIP("the sqlcipher shell is not installed");
    TestVault vault;
    vault.add("a.example", "e", "a", "p", "n");
    const QByteArray out = shell(
        vault.connection(), vault.databasePath(),
        "PRAGMA user_version;\n"
        "SELECT sql FROM sqlite_master WHERE name = 'Info';\n"
        "SELECT * FROM Info;\n"
        // The shell's writes go through the triggers of version 2 too.
        "UPDATE RecordMeta SET Modified = 5;\n"
        "INSERT INTO RecordExtra (Uuid, Name, Value) SELECT Uuid, 'otp', 'x' FROM RecordMeta;\n"
        "SELECT Modified > 5 FROM RecordMeta;\n"
        "INSERT INTO Info (DomainName) VALUES ('b.example');\n"
        "DELETE FROM Info WHERE DomainName = 'a.example';\n"
        "SELECT count(*) FROM RecordExtra;\n");
    // The whole output is compared, so the text of the Info table counts down to its spacing. The
    // 1 after the row says that adding an extra stamped the record later than 5. The final 0 says
    // that deleting a.example took its extra along, while b.example never had one.
    QCOMPARE(out, QByteArray("2\n"
                             "CREATE TABLE Info (\n"
                             "  ID              INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                             "  DomainName      TEXT,\n"
                             "  EMail           TEXT,\n"
                             "  AccountName     TEXT,\n"
                             "  Password        TEXT,\n"
                             "  MoreInformation TEXT\n"
                             ")\n"
                             "1|a.example|e|a|p|n\n"
                             "1\n"
                             "0\n"));
    auto db = vault.openDatabase();
    QCOMPARE(one(*db, "SELECT count(*) FROM Tombstone"), 1);
}

void TestMerge::newerVaultIsRefused()
{
    TestVault vault;
    vault.add("a", "e", "a", "p", "n");
    store::ConnectionSettings newer = vault.connection();
    newer.databaseFile = vault.dir() + "/newer.db";
    QVERIFY(QFile::copy(vault.databasePath(), newer.databaseFile));
    // One more than the version 2 that a current vault carries; when the current version rises,
    // this number has to rise with it. The connection closes with the statement, so the bytes read
    // next are final.
    Database::open(newer)->exec("PRAGMA user_version = 3");
    const QByteArray before = testing_support::readFile(newer.databaseFile);
    const auto err = errorFrom([&] { Database::open(newer); });
    QVERIFY(err);
    QVERIFY2(err->text().contains("a newer version of Tresk made it") && err->text().contains(newer.databaseFile),
             qPrintable(err->text()));
    QCOMPARE(testing_support::readFile(newer.databaseFile), before);
    // Nor is it merged from.
    auto db = vault.openDatabase();
    // Merging opens the other file too, so it must meet the same refusal there and leave that file
    // as it was.
    const auto merged = errorFrom([&] { syncing::mergeFile(*db, newer.databaseFile); });
    QVERIFY(merged && merged->text().contains("a newer version of Tresk made it"));
    QCOMPARE(testing_support::readFile(newer.databaseFile), before);
}

// Each case acts on copy A and copy B of one vault, then merges B into A (and, from the same
// states, A into B, and B into A once more).
void TestMerge::merges_data()
{
    QTest::addColumn<Op>("onA");
    QTest::addColumn<Op>("onB");
    QTest::addColumn<QString>("one"); // DomainName of record "one" afterwards; empty when deleted
    QTest::addColumn<int>("liveCount");
    QTest::addColumn<QStringList>("history"); // DomainNames kept in History of A
    QTest::addColumn<QList<int>>("counts");   // added, updated, deleted, kept (B into A)

    const Op none = [](Database&) {};
    // Both records stand at 1000 with equal fields on both sides, so there is nothing to count and
    // nothing to keep.
    QTest::newRow("nothing differs") << none << none << "one" << 2 << QStringList{} << QList<int>{0, 0, 0, 0};
    QTest::newRow("added on B") << none << Op([](Database& d) { addAt(d, "three", 2000); }) << "one" << 3
                                << QStringList{} << QList<int>{1, 0, 0, 0};
    QTest::newRow("added on A") << Op([](Database& d) { addAt(d, "three", 2000); }) << none << "one" << 3
                                << QStringList{} << QList<int>{0, 0, 0, 0};
    // For record 1, 3000 beats 2000: B's version is taken, which counts as one update, and A's
    // "one-A" moves to History, which counts as one kept.
    QTest::newRow("changed on both, B newer")
        << Op([](Database& d) { edit(d, 1, "one-A", 2000); }) << Op([](Database& d) { edit(d, 1, "one-B", 3000); })
        << "one-B" << 2 << QStringList{"one-A"} << QList<int>{0, 1, 0, 1};
    // A's version stays, so nothing is updated, yet the losing version from B is still put into
    // A's History and counted as kept.
    QTest::newRow("changed on both, A newer")
        << Op([](Database& d) { edit(d, 1, "one-A", 3000); }) << Op([](Database& d) { edit(d, 1, "one-B", 2000); })
        << "one-A" << 2 << QStringList{"one-B"} << QList<int>{0, 0, 0, 1};
    // Equal times must be settled by something that is the same from both sides. merges() also
    // merges A into B and expects "one-B" there too, so a rule such as "the incoming copy wins"
    // would leave the copies different.
    QTest::newRow("changed on both at the same moment")
        << Op([](Database& d) { edit(d, 1, "one-A", 2000); }) << Op([](Database& d) { edit(d, 1, "one-B", 2000); })
        << "one-B" << 2 << QStringList{"one-A"} << QList<int>{0, 1, 0, 1};
    // The deletion at 2000 is older than the edit at 3000, so the record returns. It counts as
    // added, because A had no live record to update, and for the same reason there is no version
    // to keep.
    QTest::newRow("deleted on A, changed later on B")
        << Op([](Database& d) { remove(d, 1, 2000); }) << Op([](Database& d) { edit(d, 1, "one-B", 3000); }) << "one-B"
        << 2 << QStringList{} << QList<int>{1, 0, 0, 0};
    QTest::newRow("changed on A, deleted later on B")
        << Op([](Database& d) { edit(d, 1, "one-A", 2000); }) << Op([](Database& d) { remove(d, 1, 3000); }) << "" << 1
        << QStringList{"one-A"} << QList<int>{0, 0, 1, 1};
    // The deletion at 3000 stands and nothing in A's live records changes, but B's edit is kept in
    // A's History so that it is not lost.
    QTest::newRow("changed on B, deleted later on A")
        << Op([](Database& d) { remove(d, 1, 3000); }) << Op([](Database& d) { edit(d, 1, "one-B", 2000); }) << "" << 1
        << QStringList{"one-B"} << QList<int>{0, 0, 0, 1};
    // B's tombstone of 2000 is newer than the untouched record of 1000, so the record goes from A
    // and its last version is kept.
    QTest::newRow("deleted on B only") << none << Op([](Database& d) { remove(d, 1, 2000); }) << "" << 1
                                       << QStringList{"one"} << QList<int>{0, 0, 1, 1};
    // A has no live record to delete and B has none to offer, so all four counts stay 0 although
    // the two deletion times differ.
    QTest::newRow("deleted on both") << Op([](Database& d) { remove(d, 1, 2000); })
                                     << Op([](Database& d) { remove(d, 1, 2500); }) << "" << 1 << QStringList{}
                                     << QList<int>{0, 0, 0, 0};
    // Record 1 goes to B at 3000 and "one-A" is kept. "B-new" is added. Record 2 stays deleted, as
    // 2000 beats B's edit at 1500, and "two-B" is kept. That leaves "one-B", "A-new" and "B-new"
    // live, with one added, one updated, none deleted and two kept.
    QTest::newRow("many at once") << Op([](Database& d) {
        edit(d, 1, "one-A", 2000);
        addAt(d, "A-new", 2000);
        remove(d, 2, 2000);
    }) << Op([](Database& d) {
        edit(d, 1, "one-B", 3000);
        // This record and "A-new" both get ID 3 in their own copy, so the merge has to tell them
        // apart by Uuid.
        addAt(d, "B-new", 2000);
        edit(d, 2, "two-B", 1500);
    }) << "one-B" << 3 << QStringList{"one-A", "two-B"}
                                  << QList<int>{1, 1, 0, 2};
}

void TestMerge::merges()
{
    QFETCH(Op, onA);
    QFETCH(Op, onB);
    // QFETCH names the variable after the column, so in this method "one" is the expected name and
    // hides the helper one().
    QFETCH(QString, one);
    QFETCH(int, liveCount);
    QFETCH(QStringList, history);
    QFETCH(QList<int>, counts);

    Copies c;
    const QByteArray uuidOne = store::uuidOf(*c.a, 1).toHex();
    QCOMPARE(store::uuidOf(*c.b, 1).toHex(), uuidOne); // copies of one vault share identities
    onA(*c.a);
    onB(*c.b);
    // Copied after the changes but before any merge, so that the opposite direction below starts
    // from the same two states.
    auto a2 = copyOf(c.vault, *c.a, "A2.db");
    auto b2 = copyOf(c.vault, *c.b, "B2.db");
    QVERIFY(a2 && b2);

    const syncing::MergeResult r = syncing::merge(*c.a, *c.b);
    // The parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    QCOMPARE((QList<int>{r.added, r.updated, r.deleted, r.kept}), counts);
    const auto after = live(*c.a);
    QCOMPARE(int(after.size()), liveCount);
    const auto it = after.find(uuidOne);
    // A deleted record is missing from the map and gives a null string, which Qt treats as equal
    // to the empty string in the table.
    QCOMPARE(it == after.end() ? QString() : it->second, one);
    QCOMPARE(historyDomains(*c.a), history);

    // The other direction gives the same live records.
    syncing::merge(*b2, *a2);
    QCOMPARE(live(*b2), after);

    // Idempotent: nothing is written the second time, in either direction.
    const syncing::MergeResult again = syncing::merge(*c.a, *c.b);
    QVERIFY(!again.changed);
    QCOMPARE(live(*c.a), after);
    QCOMPARE(historyDomains(*c.a), history);
    // Merging back brings B level with A, and from then on neither direction may find anything to
    // write. History is compared as well, so a version kept on one side must have reached the
    // other.
    syncing::merge(*c.b, *c.a);
    QCOMPARE(live(*c.b), after);
    QVERIFY(!syncing::merge(*c.a, *c.b).changed);
    QVERIFY(!syncing::merge(*c.b, *c.a).changed);
    QCOMPARE(historyDomains(*c.b), historyDomains(*c.a));
}

// Like merges, for the records' extras: the newer version's go with it, the older's into History.
void TestMerge::mergeCarriesExtras_data()
{
    QTest::addColumn<Op>("onA");
    QTest::addColumn<Op>("onB");
    QTest::addColumn<QString>("otpOfOne");     // record one's setting afterwards; empty for none
    QTest::addColumn<QStringList>("keptOtps"); // the settings History of A holds

    // The lambdas capture these strings by copy because they are stored in the table and run only
    // after this function has returned.
    const QString a = QStringLiteral("otpauth://totp/one?secret=AAAA");
    const QString b = QStringLiteral("otpauth://totp/one?secret=BBBB");
    const Op none = [](Database&) {};
    QTest::newRow("set on B") << none << Op([b](Database& d) { setOtp(d, 1, b, 2000); }) << b << QStringList{};
    // Having no setting is a state that can win like any other: B's removal at 3000 beats A's
    // value of 2000, which then survives only in History.
    QTest::newRow("set on A, removed later on B")
        << Op([a](Database& d) { setOtp(d, 1, a, 2000); }) << Op([a](Database& d) {
               setOtp(d, 1, a, 2000);
               setOtp(d, 1, std::nullopt, 3000);
           })
        << "" << QStringList{a};
    // A record wins or loses as a whole. B's edit at 3000 was made on a version without the
    // setting, so taking it drops A's setting and keeps it in History.
    QTest::newRow("set on A, the fields changed later on B")
        << Op([a](Database& d) { setOtp(d, 1, a, 2000); }) << Op([](Database& d) { edit(d, 1, "one-B", 3000); }) << ""
        << QStringList{a};
    QTest::newRow("set differently on both, later on A")
        << Op([a](Database& d) { setOtp(d, 1, a, 3000); }) << Op([b](Database& d) { setOtp(d, 1, b, 2000); }) << a
        << QStringList{b};
    // As in merges_data, the same value must win in both directions when the times are equal.
    QTest::newRow("set differently on both at the same moment")
        << Op([a](Database& d) { setOtp(d, 1, a, 2000); }) << Op([b](Database& d) { setOtp(d, 1, b, 2000); }) << b
        << QStringList{a};
    QTest::newRow("set on A, deleted later on B")
        << Op([a](Database& d) { setOtp(d, 1, a, 2000); }) << Op([](Database& d) { remove(d, 1, 3000); }) << ""
        << QStringList{a};
    QTest::newRow("deleted on A, set later on B")
        << Op([](Database& d) { remove(d, 1, 2000); }) << Op([b](Database& d) { setOtp(d, 1, b, 3000); }) << b
        << QStringList{};
}

void TestMerge::mergeCarriesExtras()
{
    QFETCH(Op, onA);
    QFETCH(Op, onB);
    QFETCH(QString, otpOfOne);
    QFETCH(QStringList, keptOtps);

    Copies c;
    const QByteArray uuidOne = store::uuidOf(*c.a, 1).toHex();
    onA(*c.a);
    onB(*c.b);
    // A record added on B with a setting comes with it.
    const qint64 added = addAt(*c.b, "added", 1500);
    setOtp(*c.b, added, QStringLiteral("otpauth://totp/added?secret=CCCC"), 1500);
    // The ID holds only in copy B; the Uuid is what finds the added record in A after the merge.
    const QByteArray uuidAdded = store::uuidOf(*c.b, added).toHex();
    auto a2 = copyOf(c.vault, *c.a, "A2.db");
    auto b2 = copyOf(c.vault, *c.b, "B2.db");
    QVERIFY(a2 && b2);

    syncing::merge(*c.a, *c.b);
    const auto after = otps(*c.a);
    QCOMPARE(after.count(uuidOne) ? after.at(uuidOne) : QString(), otpOfOne);
    QCOMPARE(after.count(uuidAdded) ? after.at(uuidAdded) : QString(),
             QStringLiteral("otpauth://totp/added?secret=CCCC"));
    QCOMPARE(historyOtps(*c.a), keptOtps);

    // The other direction agrees, and merging again changes nothing.
    syncing::merge(*b2, *a2);
    QCOMPARE(otps(*b2), after);
    QCOMPARE(live(*b2), live(*c.a));
    QVERIFY(!syncing::merge(*c.a, *c.b).changed);
    syncing::merge(*c.b, *c.a);
    QVERIFY(!syncing::merge(*c.a, *c.b).changed);
    QVERIFY(!syncing::merge(*c.b, *c.a).changed);
    QCOMPARE(otps(*c.b), after);
    QCOMPARE(historyOtps(*c.b), historyOtps(*c.a));
}

// A counter-based code once used must not come back on another device: the higher counter is
// kept whichever version is newer; a difference in the counter alone is no version for History.
void TestMerge::mergeKeepsTheHigherHotpCounter_data()
{
    QTest::addColumn<Op>("onA");
    QTest::addColumn<Op>("onB");
    QTest::addColumn<QString>("domainOfOne");
    QTest::addColumn<QString>("otpOfOne");
    QTest::addColumn<QStringList>("keptOtps"); // the settings History of A holds

    // Only the secret and the counter vary, so two results with the same secret differ in nothing
    // but the counter. The finished text is compared as a whole, so a merged setting must keep the
    // parameters in this order.
    const auto hotp = [](int counter, const char* secret = "JBFHX9CSUMMI2IFV") {
        return QStringLiteral("otpauth://hotp/Site:one?secret=%1&issuer=Site&algorithm=SHA1&digits=6&counter=%2")
            .arg(QLatin1String(secret))
            .arg(counter);
    };
    const auto setOn = [](const QString& uri, qint64 at) {
        return Op([uri, at](Database& d) { setOtp(d, 1, uri, at); });
    };
    // B's version is newer, 3000 against 2000, yet A's counter 9 stays over B's 3. Apart from the
    // counter the versions are equal, so nothing goes to History.
    QTest::newRow("higher counter on the older copy")
        << setOn(hotp(9), 2000) << setOn(hotp(3), 3000) << "one" << hotp(9) << QStringList{};
    QTest::newRow("higher counter on the newer copy")
        << setOn(hotp(3), 2000) << setOn(hotp(10), 3000) << "one" << hotp(10) << QStringList{};
    // These two numbers tell a numeric comparison from one of text: as text "9" sorts after "10",
    // and the lower counter would win.
    QTest::newRow("same time, counters 9 and 10")
        << setOn(hotp(10), 2000) << setOn(hotp(9), 2000) << "one" << hotp(10) << QStringList{};
    // B's fields win at 3000 but come with A's counter 7 instead of their own 2. The versions also
    // differ in DomainName, so A's replaced version goes to History, and its setting with counter
    // 7 too.
    QTest::newRow("fields changed later where the counter is lower") << setOn(hotp(7), 2000) << Op([hotp](Database& d) {
        setOtp(d, 1, hotp(2), 2000);
        edit(d, 1, "one-B", 3000);
    }) << "one-B" << hotp(7) << QStringList{hotp(7)};
    // Counters can only be compared under one secret. With another secret the 9 says nothing about
    // the 3, so the later time decides and A's setting is kept as a replaced one.
    QTest::newRow("another secret: the newer wins as for any value")
        << setOn(hotp(9), 2000) << setOn(hotp(3, "GEZDGNBVGY3TQOJQ"), 3000) << "one" << hotp(3, "GEZDGNBVGY3TQOJQ")
        << QStringList{hotp(9)};
}

void TestMerge::mergeKeepsTheHigherHotpCounter()
{
    QFETCH(Op, onA);
    QFETCH(Op, onB);
    QFETCH(QString, domainOfOne);
    QFETCH(QString, otpOfOne);
    QFETCH(QStringList, keptOtps);

    Copies c;
    const QByteArray uuidOne = store::uuidOf(*c.a, 1).toHex();
    onA(*c.a);
    onB(*c.b);
    auto a2 = copyOf(c.vault, *c.a, "A2.db");
    auto b2 = copyOf(c.vault, *c.b, "B2.db");
    QVERIFY(a2 && b2);

    syncing::merge(*c.a, *c.b);
    QCOMPARE(otps(*c.a).at(uuidOne), otpOfOne);
    QCOMPARE(live(*c.a).at(uuidOne), domainOfOne);
    QCOMPARE(historyOtps(*c.a), keptOtps);

    // The other direction agrees, and merging again changes nothing.
    syncing::merge(*b2, *a2);
    QCOMPARE(otps(*b2), otps(*c.a));
    QCOMPARE(live(*b2), live(*c.a));
    QVERIFY(!syncing::merge(*c.a, *c.b).changed);
    syncing::merge(*c.b, *c.a);
    QVERIFY(!syncing::merge(*c.a, *c.b).changed);
    QVERIFY(!syncing::merge(*c.b, *c.a).changed);
    QCOMPARE(otps(*c.b), otps(*c.a));
}

// Versions another copy kept are merged in only as far as the record's limit reaches, so that
// merging again has nothing to add and drop.
void TestMerge::mergeKeepsTheHistoryLimit()
{
    Copies c;
    // Puts five versions of record 1 straight into B's History, "v1" saved at 100 up to "v5" saved
    // at 500, as if B had kept them itself.
    for (int i = 1; i <= 5; ++i)
        c.b->exec(QByteArray("INSERT INTO History (Uuid, Modified, Password, Replaced, Cause) SELECT Uuid, "
                             + QByteArray::number(i * 100) + ", 'v" + QByteArray::number(i)
                             + "', 900, 'local' FROM RecordMeta WHERE ID = 1")
                      .constData());
    // A second connection to copy A's file, limited to two versions for each record. The limit
    // belongs to the connection settings, so c.a and copy B are not bound by it.
    store::ConnectionSettings limited = c.vault.connection();
    limited.historyMaxVersions = 2;
    auto a = Database::open(limited);
    syncing::merge(*a, *c.b);
    QStringList kept;
    for (const auto& h : store::history(*a, 1)) {
        kept << h.values[store::FieldPassword].value_or(QString());
        QCOMPARE(h.cause, store::Cause::Local); // as the other copy kept it
    }
    kept.sort();
    // Of the five offered, the two saved last, at 400 and 500, are within the limit.
    QCOMPARE(kept, (QStringList{"v4", "v5"}));
    // B still holds "v1" to "v3", so this merge meets them again and must pass them over without
    // reporting a change.
    QVERIFY(!syncing::merge(*a, *c.b).changed);

    // A newer version replaced by the merge pushes out the oldest.
    edit(*c.b, 1, "one-B", 3000);
    const syncing::MergeResult r = syncing::merge(*a, *c.b);
    QCOMPARE(r.updated, 1);
    QCOMPARE(int(store::history(*a, 1).size()), 2);
    // The rows inserted above set no DomainName, so "one" can only be the version that this merge
    // replaced. It was saved at 1000, later than "v4" and "v5", so one of those had to go.
    QCOMPARE(store::history(*a, 1).back().values[store::FieldDomainName], QStringLiteral("one"));
    QVERIFY(!syncing::merge(*a, *c.b).changed);
}

void TestMerge::restoreBringsBackAVersion()
{
    Copies c;
    edit(*c.a, 1, "one-A", 2000);
    edit(*c.b, 1, "one-B", 3000);
    remove(*c.b, 2, 3000);
    syncing::merge(*c.a, *c.b);
    // Limited to record 1, so the deleted "two", which the merge kept as well, is not in this
    // list.
    const auto entries = store::history(*c.a, 1);
    QCOMPARE(int(entries.size()), 1);
    QCOMPARE(entries[0].values[store::FieldDomainName], QStringLiteral("one-A"));
    QCOMPARE(entries[0].currentId, 1);
    // A kept version carries the time at which it was saved, not the time of the merge that
    // replaced it.
    QCOMPARE(entries[0].modified, 2000);

    // The kept version becomes current; the version it replaces goes to History.
    QCOMPARE(store::Records(*c.a).restore(entries[0].historyId), 1);
    QCOMPARE(live(*c.a)[store::uuidOf(*c.a, 1).toHex()], QStringLiteral("one-A"));
    // "one-A" is still listed although it is current again: restoring copies a version out of
    // History and does not remove it.
    QCOMPARE(historyDomains(*c.a), (QStringList{"one-A", "one-B", "two"}));
    // The restored version gets a new time. With its old 2000 it would lose to B's "one-B" of 3000
    // at the next merge and be undone.
    QVERIFY(one(*c.a, "SELECT Modified FROM RecordMeta WHERE ID = 1") > 3000);

    // A deleted record comes back under its own identity, and wins over the older deletion.
    qint64 deletedTwo = 0;
    // The record is deleted and has no ID to ask for, so its entry is searched for by name in the
    // whole History.
    for (const auto& h : store::history(*c.a))
        if (h.values[store::FieldDomainName] == QStringLiteral("two"))
            deletedTwo = h.historyId;
    QVERIFY(deletedTwo > 0);
    const qint64 id = store::Records(*c.a).restore(deletedTwo);
    // AUTOINCREMENT does not hand out an ID again, so the record returns under a number above 2.
    // Its identity lies in the Uuid, which the merge below relies on.
    QVERIFY(id > 2);
    // The tombstone has to go along with the restore, or the same identity would be both live and
    // deleted.
    QCOMPARE(one(*c.a, "SELECT count(*) FROM Tombstone"), 0);
    // B still has "one-B" and the deletion of "two", both at 3000. The two restores are dated
    // later, so both carry over to B.
    syncing::merge(*c.b, *c.a);
    QCOMPARE(live(*c.b), live(*c.a));

    const auto unknown = errorFrom([&] { store::Records(*c.a).restore(999); });
    QVERIFY(unknown && unknown->kind() == Error::Kind::BadInput);
    const auto noRecord = errorFrom([&] { store::history(*c.a, 999); });
    QVERIFY(noRecord && noRecord->text().contains("no record with ID 999"));
}

void TestMerge::refusesAnotherKeyAndItself()
{
    Copies c;
    // A vault made separately, with its own key, so its file cannot be opened with the settings of
    // c.a.
    TestVault other;
    other.add("x", "e", "a", "p", "n");
    const auto wrong = errorFrom([&] { syncing::mergeFile(*c.a, other.databasePath()); });
    QVERIFY(wrong);
    QCOMPARE(wrong->kind(), Error::Kind::WrongKey);
    QVERIFY2(wrong->text().contains("does not open with this vault's database password"), qPrintable(wrong->text()));
    // This path is the very file that c.a has open.
    const auto self = errorFrom([&] { syncing::mergeFile(*c.a, c.vault.databasePath()); });
    QVERIFY(self && self->text().contains("the vault itself"));
    // SQLite can create a file that is missing when it opens it, so a wrong path has to be
    // reported as NotFound and not pass as a vault with nothing to merge.
    const auto missing = errorFrom([&] { syncing::mergeFile(*c.a, c.vault.dir() + "/nothing.db"); });
    QVERIFY(missing && missing->kind() == Error::Kind::NotFound);
    // After the three refusals the vault still has the two records it began with.
    QCOMPARE(int(live(*c.a).size()), 2);
}

// The guiless form sets up a QCoreApplication, so the tests run without a display. The .moc file
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestMerge)
#include "test_merge.moc"
