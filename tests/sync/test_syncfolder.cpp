// SPDX-License-Identifier: GPL-3.0-or-later
// Living in a Syncthing folder: conflict copies beside the vault, and the journal kept out of sync.

#include "files.h"
#include "storetest.h"
#include "testvault.h"

#include "store/database.h"
#include "sync/syncfolder.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

using namespace storetest;
using testing_support::TestVault;

namespace {

// A query that yields no row gives -1, which no count(*) can return, so it can't pass for a real
// count in a comparison.
qint64 count(store::Database& db, const char* sql)
{
    store::Statement s(db, sql);
    return s.step() ? s.integer(0) : -1;
}

} // namespace

// Each test builds its own TestVault, whose database is data/Tresk.db under vault.dir(), lays
// beside it the files a synchroniser would leave, then checks both what the syncing call reports
// and what is on disk afterwards. No state is kept between tests, so none depends on another
// having run.
class TestSyncFolder : public QObject {
    Q_OBJECT
private slots:
    void conflictCopiesAreMergedThenDeleted();
    void journalIsIgnored_data();
    void journalIsIgnored();
    void stignoreThatCannotBeWritten();
    void copyStaysWhenItsMergeDoesNotCommit();
    void watcherSeesACopyAppear();
};

void TestSyncFolder::conflictCopiesAreMergedThenDeleted()
{
    TestVault vault;
    vault.add("one", "e", "a", "p", "n");
    const QString dir = vault.dir() + "/data/";
    // Two copies the synchroniser kept, each with a record of its own; look-alikes stay untouched.
    const QString first = dir + "Tresk.sync-conflict-20261222-081500-ABCDEF2.db";
    const QString second = dir + "Tresk.sync-conflict-20261222-091500-QRSTUV7.db";
    // In order: a name without the time part, the temporary name under which a copy is still being
    // fetched, a conflict copy of another database, and a plain backup.
    const QStringList others{dir + "Tresk.sync-conflict-20261222-ABCDEF2.db",
                             dir + ".syncthing.Tresk.sync-conflict-20261222-081500-ABCDEF2.db.tmp",
                             dir + "Other.sync-conflict-20261222-081500-ABCDEF2.db", dir + "Tresk.db.bak"};
    // Each copy starts as the vault itself, so it opens with the same connection settings, and
    // then gains one row the vault lacks. The connection closes at the end of each pass, before
    // the merge opens and deletes the file.
    for (const QString& copy : {first, second}) {
        QVERIFY(QFile::copy(vault.databasePath(), copy));
        store::ConnectionSettings c = vault.connection();
        c.databaseFile = copy;
        auto db = store::Database::open(c);
        db->exec(copy == first ? "INSERT INTO Info (DomainName) VALUES ('from first')"
                               : "INSERT INTO Info (DomainName) VALUES ('from second')");
    }
    for (const QString& o : others)
        QVERIFY(testing_support::writeFile(o, "x"));
    // One that does not open with the key: left alone and named.
    TestVault stranger;
    // Its name has the right form, so it is listed like the others; only opening it shows that it
    // belongs to another vault. Its time, 101500, puts it last in the expected list.
    const QString foreign = dir + "Tresk.sync-conflict-20261222-101500-ZZZZZZ2.db";
    QVERIFY(QFile::copy(stranger.databasePath(), foreign));

    QCOMPARE(syncing::conflictCopies(vault.databasePath()), (QStringList{first, second, foreign}));
    auto db = vault.openDatabase();
    const syncing::ConflictMerge m = syncing::mergeConflictCopies(*db);
    QCOMPARE(m.merged, (QStringList{first, second}));
    // The record "one" is in the vault and in both copies and is not counted: 2 is one new row
    // from each copy.
    QCOMPARE(m.totals.added, 2);
    QCOMPARE(m.refused.size(), 1);
    QVERIFY2(m.refused[0].contains(QDir::toNativeSeparators(foreign))
                 && m.refused[0].contains("does not open with this vault's database password"),
             qPrintable(m.refused[0]));
    QCOMPARE(count(*db, "SELECT count(*) FROM Info WHERE DomainName LIKE 'from %'"), 2);
    // A merged copy is deleted because the vault now holds its rows; the refused one has to stay,
    // since nothing was taken from it.
    QVERIFY(!QFile::exists(first) && !QFile::exists(second));
    QVERIFY(QFile::exists(foreign));
    for (const QString& o : others)
        QVERIFY2(QFile::exists(o), qPrintable(o));
    QCOMPARE(syncing::mergeConflictCopies(*db).merged, QStringList{});
}

void TestSyncFolder::journalIsIgnored_data()
{
    // The path is resolved from vault.dir(): "data" makes the database's own folder the
    // synchronised root, "." the folder above it. The expected pattern follows from that,
    // /Tresk.db-journal for the first and /data/Tresk.db-journal for the second.
    QTest::addColumn<QString>("marker");      // where .stfolder is, relative to the vault's folder
    QTest::addColumn<QByteArray>("before");   // .stignore before; "-" for none
    QTest::addColumn<QByteArray>("added");    // the line Tresk adds (^: at the top); empty when none
    QTest::addColumn<QByteArray>("included"); // what .stglobalignore beside it holds; empty for none

    const QByteArray none;
    QTest::newRow("not synchronised") << "" << QByteArray("-") << none << none;
    QTest::newRow("folder root, no .stignore") << "data" << QByteArray("-") << QByteArray("/Tresk.db-journal") << none;
    QTest::newRow("root above") << "." << QByteArray("-") << QByteArray("/data/Tresk.db-journal") << none;
    // The last pattern only resembles the journal's name and does not cover it. The text also ends
    // without a newline, so the added line must not be glued to it.
    QTest::newRow("other patterns") << "." << QByteArray("*.tmp\n// notes\n*.db-journal.bak")
                                    << QByteArray("/data/Tresk.db-journal") << none;
    // Syncthing goes by the first line that matches: the pattern has to come before the negation.
    QTest::newRow("kept in by a negation")
        << "." << QByteArray("*.tmp\n!Tresk.db-journal\n*-journal\n") << QByteArray("^/data/Tresk.db-journal") << none;
    QTest::newRow("already, by name") << "." << QByteArray("Tresk.db-journal\n") << none << none;
    QTest::newRow("already, by glob") << "." << QByteArray("(?d)*-journal\n") << none << none;
    QTest::newRow("already, anchored") << "." << QByteArray("/data/Tresk.db-journal\n") << none << none;
    // A leading slash ties the pattern to the root, where it names a journal beside .stfolder and
    // not the one in data/.
    QTest::newRow("anchored elsewhere") << "." << QByteArray("/Tresk.db-journal\n")
                                        << QByteArray("/data/Tresk.db-journal") << none;
    QTest::newRow("already, in an included file")
        << "." << QByteArray("#include .stglobalignore\n") << none << QByteArray("(?d)*.db-journal\n");
    // The two files include each other, so the search for a pattern has to end although it comes
    // back to where it began.
    QTest::newRow("included file without it, including back")
        << "." << QByteArray("#include .stglobalignore") << QByteArray("/data/Tresk.db-journal")
        << QByteArray("*.tmp\n#include .stignore\n");
}

void TestSyncFolder::journalIsIgnored()
{
    QFETCH(QString, marker);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, added);
    QFETCH(QByteArray, included);
    TestVault vault;
    const QString root = marker.isEmpty() ? QString() : QDir(vault.dir()).filePath(marker);
    if (!root.isEmpty())
        QVERIFY(QDir().mkpath(root + "/.stfolder"));
    // With an empty root this would be a path at the top of the file system; the check below and
    // the early return keep it from being used.
    const QString ignore = root + "/.stignore";
    if (!root.isEmpty() && before != "-")
        QVERIFY(testing_support::writeFile(ignore, before));
    if (!included.isEmpty())
        QVERIFY(testing_support::writeFile(root + "/.stglobalignore", included));

    const QString notice = syncing::ensureJournalIgnored(vault.databasePath());
    // A notice is given exactly when a line was added.
    QCOMPARE(notice.isEmpty(), added.isEmpty());
    if (root.isEmpty()) {
        QVERIFY(!QFile::exists(vault.dir() + "/.stignore") && !QFile::exists(vault.dir() + "/data/.stignore"));
        return;
    }
    const QByteArray after = testing_support::readFile(ignore);
    // The file must be unchanged to the byte. The rows that get here all begin with a .stignore,
    // so "-" is never compared.
    if (added.isEmpty()) {
        QCOMPARE(after, before);
        return;
    }
    // The ^ is this table's own mark and is cut off before the line is looked for in the file.
    const bool first = added.startsWith('^'); // added at the top
    if (first)
        added = added.mid(1);
    QVERIFY2(notice.contains(QString::fromUtf8(added)), qPrintable(notice));
    if (first) {
        // The old content follows whole, so in the negation row the new line is met before
        // !Tresk.db-journal.
        QVERIFY(after.endsWith("\n" + added + "\n" + before));
    } else {
        QVERIFY(after.startsWith(before == "-" ? QByteArray() : before));
        QVERIFY(after.endsWith("\n" + added + "\n"));
    }
    QVERIFY(after.contains("// Tresk:"));
    // Said once: the pattern is there now.
    QCOMPARE(syncing::ensureJournalIgnored(vault.databasePath()), QString());
    // A second call has to recognise the line the first one wrote, or the file would grow with
    // every call.
    QCOMPARE(testing_support::readFile(ignore), after);
}

void TestSyncFolder::stignoreThatCannotBeWritten()
{
    TestVault vault;
    const QString data = vault.dir() + "/data";
    QVERIFY(QDir().mkpath(data + "/.stfolder"));
    // A link into a folder that is not there: no one can write it, root included.
    const QString target = vault.dir() + "/missing/stignore";
    // And one that reads but cannot be written: no one, root included, makes files in /proc.
    const QString readOnly = QStringLiteral("/proc/version");
    for (const QString& link : {target, readOnly}) {
        // This removes the link of the pass before, not what it points to; in the first pass there
        // is nothing to remove.
        QFile::remove(data + "/.stignore");
        QVERIFY(QFile::link(link, data + "/.stignore"));
        const auto err = errorFrom([&] { syncing::ensureJournalIgnored(vault.databasePath()); });
        QVERIFY2(err, qPrintable(link));
        // The marker is in data itself here, so the line to add by hand has no /data in front.
        QVERIFY2(err->text().contains("Add the line \"/Tresk.db-journal\" to it yourself"), qPrintable(err->text()));
        // The link must still be there: replacing it with a fresh file would get round the failed
        // write and drop the user's own arrangement.
        QCOMPARE(QFileInfo(data + "/.stignore").symLinkTarget(), link);
    }
    QVERIFY(!QFile::exists(target));
}

void TestSyncFolder::copyStaysWhenItsMergeDoesNotCommit()
{
    TestVault vault;
    vault.add("one", "e", "a", "p", "n");
    const QString copy = vault.dir() + "/data/Tresk.sync-conflict-20261222-081500-ABCDEF2.db";
    QVERIFY(QFile::copy(vault.databasePath(), copy));
    {
        store::ConnectionSettings c = vault.connection();
        c.databaseFile = copy;
        // The connection is a temporary and closes with this statement, leaving the copy free for
        // the merge.
        store::Database::open(c)->exec("INSERT INTO Info (DomainName) VALUES ('there')");
    }
    store::ConnectionSettings c = vault.connection();
    // The merge below is meant to run into a lock; a short wait lets it give up quickly.
    c.busyTimeoutMs = 50;
    auto db = store::Database::open(c);
    {
        // Another writer holds the vault: the merge cannot commit.
        auto other = vault.openDatabase();
        // This takes SQLite's write lock at once, without changing anything.
        other->exec("BEGIN IMMEDIATE");
        const syncing::ConflictMerge m = syncing::mergeConflictCopies(*db);
        QCOMPARE(m.merged, QStringList{});
        // The failed commit is reported as a refusal and not thrown. The copy is still the only
        // file with the record 'there', so deleting it now would lose that record.
        QCOMPARE(m.refused.size(), 1);
        QVERIFY(QFile::exists(copy));
        // The lock has to go before the same connection tries again below.
        other->exec("ROLLBACK");
    }
    // Only "one" is there: the failed merge left no part of itself behind.
    QCOMPARE(count(*db, "SELECT count(*) FROM Info"), 1);
    QCOMPARE(syncing::mergeConflictCopies(*db).merged, QStringList{copy});
    QVERIFY(!QFile::exists(copy));
    QCOMPARE(count(*db, "SELECT count(*) FROM Info WHERE DomainName = 'there'"), 1);
}

void TestSyncFolder::watcherSeesACopyAppear()
{
    TestVault vault;
    // The watcher has to exist before the files are made, as it is their appearance that it
    // reports.
    syncing::ConflictWatcher watcher(vault.databasePath());
    QSignalSpy spy(&watcher, &syncing::ConflictWatcher::conflictCopyAppeared);
    QVERIFY(testing_support::writeFile(vault.dir() + "/data/unrelated.txt", "x"));
    const QString tmp = vault.dir() + "/data/.syncthing.Tresk.sync-conflict-20261222-081500-ABCDEF2.db.tmp";
    QVERIFY(QFile::copy(vault.databasePath(), tmp));
    // The copy gets its final name by a rename, already complete, as Syncthing does it.
    QVERIFY(QFile::rename(tmp, vault.dir() + "/data/Tresk.sync-conflict-20261222-081500-ABCDEF2.db"));
    // The wait runs the event loop, through which the watcher hears of changes, and ends at the
    // first signal; 20 seconds is only the upper limit. More than one signal for the copy is
    // accepted.
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 1, 20000);
}

// No window is needed, but the watcher needs the event loop of the core application this sets up.
QTEST_GUILESS_MAIN(TestSyncFolder)
#include "test_syncfolder.moc"
