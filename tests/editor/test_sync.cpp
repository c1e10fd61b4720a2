// SPDX-License-Identifier: GPL-3.0-or-later
// The main window over a vault in a synchronised folder: the file replaced under the open window
// (a copy written beside it and renamed over it), and conflict copies appearing while it runs.

#include "editorfixture.h"
#include "replacingvfs.h"

#include "store/history.h"
#include "store/recordset.h"
#include "sync/merge.h"
#include "sync/syncfolder.h"

#include <QApplication>

#include <cstdio>

using namespace editor_tests;

namespace {

// The other device's version: a copy of the vault changed on its own, then renamed over the vault.
void replaceWithChangedCopy(const TestVault& vault, const char* sql)
{
    const QString tmp = vault.dir() + "/data/.syncthing.Tresk.db.tmp";
    QFile::remove(tmp);
    QVERIFY(QFile::copy(vault.databasePath(), tmp)); // no write is under way: the file is the vault
    {
        store::ConnectionSettings c = vault.connection();
        c.databaseFile = tmp;
        auto db = store::Database::open(c);
        db->exec(sql);
    }
    QVERIFY(std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(vault.databasePath()).constData()) == 0);
}

// What Syncthing leaves beside the vault when the other device's version lost: a copy changed on
// its own, its changed records saved later than anything here.
void leaveConflictCopy(const TestVault& vault, const char* sql, const char* device)
{
    const QString dir = vault.dir() + "/data/";
    QFile::remove(dir + "copy.tmp");
    QVERIFY(QFile::copy(vault.databasePath(), dir + "copy.tmp"));
    {
        store::ConnectionSettings c = vault.connection();
        c.databaseFile = dir + "copy.tmp";
        auto db = store::Database::open(c);
        db->exec(sql);
        db->exec("UPDATE RecordMeta SET Modified = Modified + 60000 WHERE Modified > "
                 "(SELECT max(Modified) FROM RecordMeta) - 1000");
    }
    QVERIFY(QFile::rename(dir + "copy.tmp", dir + "Tresk.sync-conflict-20261222-081500-" + device + ".db"));
}

QStringList historyOf(const TestVault& vault, qint64 id, int field)
{
    auto db = vault.openDatabase();
    QStringList out;
    for (const store::HistoryEntry& h : store::history(*db, id))
        out << h.values[size_t(field)].value_or(QString()) + "/" + store::causeText(h.cause);
    return out;
}

QStringList domains(const TestVault& vault)
{
    QStringList out;
    for (const auto& r : vault.rows())
        out << r.values[store::FieldDomainName].value_or(QString());
    return out;
}

} // namespace

class TestSync : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        syncing::followReplacedFiles(); // as the program does at start
        replacingvfs::install();
    }
    void cleanup() { replacingvfs::disarm(); }
    void updateAfterReplaceLandsInTheNewFile();
    void deleteAfterReplaceLandsInTheNewFile();
    void sameRecordChangedThereIsAConflict();
    void activationRereadsTheNewFile();
    void conflictCopyIsMergedWhileRunning();
    void typingSurvivesMerges_data();
    void typingSurvivesMerges();
    void viewModeShowsWhatWasMerged();
    void conflictCanBeFinished_data();
    void conflictCanBeFinished();
    void updateAndDeleteFollowEveryReplacement_data();
    void updateAndDeleteFollowEveryReplacement();
    void journalPatternAtStart_data();
    void journalPatternAtStart();
    void aSaveHiddenByAReplacementSurvives_data();
    void aSaveHiddenByAReplacementSurvives();
};

void TestSync::updateAfterReplaceLandsInTheNewFile()
{
    Editor e(sampleRows());
    e.navigate("Next"); // beta
    e.click("cmdedit");
    e.type("txtpassword", "typed here");
    replaceWithChangedCopy(e.vault, "UPDATE Info SET DomainName = 'alpha.there' WHERE ID = 1;"
                                    "INSERT INTO Info (DomainName, EMail, AccountName, Password, MoreInformation) "
                                    "VALUES ('new.there', 'x', 'y', 'z', 'w')");
    e.click("cmdupdate");
    QCOMPARE(e.dialogs.messages().size(), 0);
    QVERIFY(!e.editMode());
    QCOMPARE(domains(e.vault), (QStringList{"alpha.there", "beta.example", "gamma.example", "new.there"}));
    QCOMPARE(e.vault.rows()[1].values[store::FieldPassword], QStringLiteral("typed here"));
    QCOMPARE(e.text("txtdname"), QStringLiteral("beta.example")); // the same record stayed current
    QCOMPARE(e.text("txtpassword"), QStringLiteral("typed here"));
    QCOMPARE(e.data()->recordset()->liveCount(), 4); // and the other device's record is there
}

void TestSync::deleteAfterReplaceLandsInTheNewFile()
{
    Editor e(sampleRows());
    e.navigate("Last"); // gamma
    replaceWithChangedCopy(e.vault, "DELETE FROM Info WHERE ID = 1");
    e.dialogs.messageAnswers.enqueue(ui::IDYES);
    e.click("cmddelete");
    QCOMPARE(e.dialogs.messages().size(), 2);
    QCOMPARE(e.dialogs.messages()[1].prompt, QStringLiteral("Record Deleted!"));
    QCOMPARE(domains(e.vault), QStringList{"beta.example"});
}

void TestSync::sameRecordChangedThereIsAConflict()
{
    Editor e(sampleRows());
    e.click("cmdedit");
    e.type("txtemail", "typed@here");
    replaceWithChangedCopy(e.vault, "UPDATE Info SET EMail = 'changed@there' WHERE ID = 1");
    e.click("cmdupdate");
    const auto msgs = e.dialogs.messages();
    QCOMPARE(msgs.size(), 1);
    QCOMPARE(msgs[0].kind, ScriptedDialogs::Call::Choice); // closed: back to editing
    QVERIFY2(msgs[0].prompt.contains("another program changed or deleted it"), qPrintable(msgs[0].prompt));
    QVERIFY(e.editMode());
    QCOMPARE(e.text("txtemail"), QStringLiteral("typed@here")); // the typed values are kept
    QCOMPARE(e.vault.rows()[0].values[store::FieldEMail], QStringLiteral("changed@there"));
}

void TestSync::activationRereadsTheNewFile()
{
    Editor e(sampleRows());
    e.navigate("Next");
    replaceWithChangedCopy(e.vault, "UPDATE Info SET AccountName = 'bob.there' WHERE ID = 2");
    QVERIFY(e.data()->database()->isReplaced());
    // What activating the window does (an offscreen window is not activated by the platform).
    e.window->followReplacedFile();
    QVERIFY(!e.data()->database()->isReplaced());
    QCOMPARE(e.text("txtaname"), QStringLiteral("bob.there"));
    QCOMPARE(e.dialogs.messages().size(), 0);
}

void TestSync::conflictCopyIsMergedWhileRunning()
{
    Editor e(sampleRows());
    const QString dir = e.vault.dir() + "/data/";
    {
        // The other device's version of alpha, saved later, kept by the synchroniser as a copy.
        QVERIFY(QFile::copy(e.vault.databasePath(), dir + "copy.tmp"));
        store::ConnectionSettings c = e.vault.connection();
        c.databaseFile = dir + "copy.tmp";
        auto db = store::Database::open(c);
        db->exec(
            "UPDATE Info SET Password = 'pw-there' WHERE ID = 1; UPDATE RecordMeta SET Modified = Modified + 60000");
    }
    const QString copy = dir + "Tresk.sync-conflict-20261222-081500-ABCDEF2.db";
    QVERIFY(QFile::rename(dir + "copy.tmp", copy));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(copy), 20000);
    QTRY_COMPARE(e.text("txtpassword"), QStringLiteral("pw-there"));
    auto db = e.vault.openDatabase();
    const auto kept = store::history(*db, 1);
    QCOMPARE(int(kept.size()), 1);
    QCOMPARE(kept[0].values[store::FieldPassword], QStringLiteral("pw-a"));

    // One that does not open with the key stays, and is reported once.
    TestVault stranger;
    const QString foreign = dir + "Tresk.sync-conflict-20261222-091500-ZZZZZZ2.db";
    QVERIFY(QFile::copy(stranger.databasePath(), foreign));
    QTRY_COMPARE_WITH_TIMEOUT(e.dialogs.messages().size(), 1, 20000);
    QVERIFY(e.dialogs.messages()[0].prompt.contains(QDir::toNativeSeparators(foreign)));
    e.window->mergeConflictCopies();
    QCOMPARE(e.dialogs.messages().size(), 1);
    QVERIFY(QFile::exists(foreign));
}

// A person types into a box while merges land: another record changed, then (a second copy)
// maybe this one. Nothing of the box moves under their fingers, and what is saved is what they
// typed, keys before the merge and after alike.
void TestSync::typingSurvivesMerges_data()
{
    QTest::addColumn<bool>("thisRecordToo");
    QTest::newRow("another record") << false;
    QTest::newRow("then this record") << true;
}

void TestSync::typingSurvivesMerges()
{
    QFETCH(bool, thisRecordToo);
    Editor e(sampleRows());
    e.click("cmdedit");
    QLineEdit* box = e.line("txtdname");
    QCOMPARE(QApplication::focusWidget(), box);
    box->end(false);
    QTest::keyClicks(QApplication::focusWidget(), "AAAA");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left, Qt::ShiftModifier); // one letter selected
    const auto unmoved = [&](const QString& text) {
        QCOMPARE(QApplication::focusWidget(), box);
        QCOMPARE(box->text(), text);
        QCOMPARE(box->selectedText(), QStringLiteral("A"));
        QCOMPARE(box->cursorPosition(), int(text.size()) - 1);
        QVERIFY(box->isUndoAvailable());
    };

    leaveConflictCopy(e.vault, "UPDATE Info SET Password = 'pw-b-there' WHERE ID = 2", "BBBBBB2");
    e.window->mergeConflictCopies();
    QCOMPARE(e.dialogs.messages().size(), 0);
    unmoved("alpha.exampleAAAA");
    if (thisRecordToo) {
        leaveConflictCopy(e.vault, "UPDATE Info SET DomainName = 'alpha.there' WHERE ID = 1", "CCCCCC3");
        e.window->mergeConflictCopies();
        unmoved("alpha.exampleAAAA");
        QCOMPARE(e.vault.rows()[0].values[store::FieldDomainName], QStringLiteral("alpha.there"));
    }
    e.data()->refresh(); // what a move or a lock does is not this: the boxes stay as typed
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
    QTest::keyClicks(QApplication::focusWidget(), "BBBB");
    QCOMPARE(box->text(), QStringLiteral("alpha.exampleAAAABBBB"));
    e.click("cmdupdate");
    if (thisRecordToo) {
        // Today's conflict, as a choice; going back to editing keeps every typed key.
        QCOMPARE(e.dialogs.messages().size(), 1);
        QCOMPARE(e.dialogs.messages()[0].kind, ScriptedDialogs::Call::Choice);
        QVERIFY(e.editMode());
        QCOMPARE(box->text(), QStringLiteral("alpha.exampleAAAABBBB"));
        QCOMPARE(e.vault.rows()[0].values[store::FieldDomainName], QStringLiteral("alpha.there"));
        e.click("cmdupdate"); // now over the version stored, which goes to History
        QVERIFY(historyOf(e.vault, 1, store::FieldDomainName).contains("alpha.there/local"));
    }
    QVERIFY(!e.editMode());
    QCOMPARE(e.vault.rows()[0].values[store::FieldDomainName], QStringLiteral("alpha.exampleAAAABBBB"));
    QCOMPARE(e.vault.rows()[1].values[store::FieldPassword], QStringLiteral("pw-b-there"));
    QCOMPARE(e.text("txtdname"), QStringLiteral("alpha.exampleAAAABBBB"));
}

// In view mode a merge shows the current record's new values at once, each box from its start,
// with the record number it has.
void TestSync::viewModeShowsWhatWasMerged()
{
    Editor e(sampleRows());
    e.navigate("Next");
    e.line("txtaname")->setCursorPosition(2);
    leaveConflictCopy(e.vault,
                      "UPDATE Info SET AccountName = 'bob.there' WHERE ID = 2;"
                      "INSERT INTO Info (DomainName, EMail, AccountName, Password, MoreInformation) "
                      "VALUES ('new.there', 'x', 'y', 'z', 'w')",
                      "DDDDDD4");
    e.window->mergeConflictCopies();
    QCOMPARE(e.text("txtaname"), QStringLiteral("bob.there"));
    QCOMPARE(e.line("txtaname")->cursorPosition(), 0);
    QCOMPARE(e.text("txtdname"), QStringLiteral("beta.example"));
    QCOMPARE(e.number()->text(), QStringLiteral("2"));
    QCOMPARE(e.data()->recordset()->liveCount(), 4);
    QCOMPARE(e.dialogs.messages().size(), 0);
}

// After the conflict the person can finish: their values over the stored ones, the stored ones
// (what they typed kept in History), or back to editing, where Cancel Update shows what is stored
// now and the next Update saves over it. Neither version is ever lost.
void TestSync::conflictCanBeFinished_data()
{
    QTest::addColumn<int>("choice"); // 0 Keep Mine, 1 Take Theirs, 2 Back To Editing, then Cancel Update
    QTest::addColumn<bool>("deletedThere");
    QTest::addColumn<QStringList>("stored"); // live DomainNames afterwards
    QTest::addColumn<QStringList>("kept");   // alpha's DomainNames in History

    QTest::newRow("keep mine") << 0 << false << QStringList{"typed.here", "beta.example", "gamma.example"}
                               << QStringList{"alpha.example/merge", "alpha.there/local"};
    QTest::newRow("take theirs") << 1 << false << QStringList{"alpha.there", "beta.example", "gamma.example"}
                                 << QStringList{"alpha.example/merge", "typed.here/local"};
    QTest::newRow("back to editing, cancel")
        << 2 << false << QStringList{"alpha.there", "beta.example", "gamma.example"}
        << QStringList{"alpha.example/merge"};
    QTest::newRow("deleted there, keep mine") << 0 << true << QStringList{"beta.example", "gamma.example", "typed.here"}
                                              << QStringList{"alpha.example/merge"};
    QTest::newRow("deleted there, take theirs") << 1 << true << QStringList{"beta.example", "gamma.example"}
                                                << QStringList{"alpha.example/merge", "typed.here/local"};
}

void TestSync::conflictCanBeFinished()
{
    QFETCH(int, choice);
    QFETCH(bool, deletedThere);
    QFETCH(QStringList, stored);
    QFETCH(QStringList, kept);
    Editor e(sampleRows());
    e.click("cmdedit");
    e.type("txtdname", "typed.here");
    leaveConflictCopy(e.vault,
                      deletedThere ? "DELETE FROM Info WHERE ID = 1"
                                   : "UPDATE Info SET DomainName = 'alpha.there' WHERE ID = 1",
                      "EEEEEE5");
    e.window->mergeConflictCopies();
    QCOMPARE(e.text("txtdname"), QStringLiteral("typed.here"));
    e.dialogs.choiceAnswers.enqueue(choice);
    e.click("cmdupdate");
    QCOMPARE(e.dialogs.messages().size(), 1);
    const ScriptedDialogs::Call asked = e.dialogs.messages()[0];
    QCOMPARE(asked.buttons, (QStringList{"Keep Mine", "Take Theirs", "Back To Editing"}));
    QVERIFY2(asked.prompt.contains("another program changed or deleted it"), qPrintable(asked.prompt));
    if (choice == 2) {
        QVERIFY(e.editMode());
        QCOMPARE(e.text("txtdname"), QStringLiteral("typed.here"));
        e.click("cmdcupdate");
    }
    QVERIFY(!e.editMode());
    QCOMPARE(domains(e.vault), stored);
    QCOMPARE(e.text("txtdname"), choice == 0 ? QStringLiteral("typed.here") : stored[0]);
    QCOMPARE(e.text("txtdname").isEmpty(), false);
    if (!deletedThere || choice == 1)
        QCOMPARE(historyOf(e.vault, 0, store::FieldDomainName).filter("alpha").size()
                     + historyOf(e.vault, 0, store::FieldDomainName).filter("typed").size(),
                 int(kept.size()));
    for (const QString& k : kept) {
        QStringList all;
        for (const store::HistoryEntry& h : store::history(*e.vault.openDatabase()))
            all << h.values[store::FieldDomainName].value_or(QString()) + "/" + store::causeText(h.cause);
        QVERIFY2(all.contains(k), qPrintable(all.join(", ")));
    }
    if (choice == 2) {
        // Edit and Update now work on the version stored.
        e.click("cmdedit");
        e.type("txtemail", "after@cancel");
        e.click("cmdupdate");
        QCOMPARE(e.dialogs.messages().size(), 1);
        QVERIFY(!e.editMode());
        QCOMPARE(e.vault.rows()[0].values[store::FieldEMail], QStringLiteral("after@cancel"));
    }
}

// Update and Delete when the synchroniser renames its version over the file while they write:
// each follows the new file and writes again, keeping the typed values, and only a file replaced
// at every one of its tries is today's error.
using Point = replacingvfs::Point;
Q_DECLARE_METATYPE(replacingvfs::Point)

void TestSync::updateAndDeleteFollowEveryReplacement_data()
{
    QTest::addColumn<bool>("deleting");
    QTest::addColumn<Point>("point");
    QTest::addColumn<int>("times");
    QTest::addColumn<bool>("fails");

    for (const bool deleting : {false, true}) {
        const QByteArray what = deleting ? "delete, " : "update, ";
        QTest::newRow(what + "before the first change, once") << deleting << Point::FirstChange << 1 << false;
        QTest::newRow(what + "before the first change, four times") << deleting << Point::FirstChange << 4 << false;
        QTest::newRow(what + "before the first change, every try") << deleting << Point::FirstChange << 5 << true;
        QTest::newRow(what + "as the commit starts") << deleting << Point::Commit << 1 << false;
    }
}

void TestSync::updateAndDeleteFollowEveryReplacement()
{
    QFETCH(bool, deleting);
    QFETCH(Point, point);
    QFETCH(int, times);
    QFETCH(bool, fails);
    Editor e(sampleRows());
    const QString file = e.vault.databasePath();
    int round = 0;
    replacingvfs::arm(file, point, times, [&] {
        // Each new version of the other device changes the last record once more.
        replacingvfs::replaceWithCopy(file, [&](const QString& copy) {
            store::ConnectionSettings c = e.vault.connection();
            c.databaseFile = copy;
            auto db = store::Database::open(c);
            db->exec(
                QStringLiteral("UPDATE Info SET Password = 'there %1' WHERE ID = 3").arg(++round).toUtf8().constData());
        });
    });
    if (deleting) {
        e.dialogs.messageAnswers.enqueue(ui::IDYES);
        e.click("cmddelete");
    } else {
        e.click("cmdedit");
        e.type("txtpassword", "typed here");
        e.click("cmdupdate");
    }
    QCOMPARE(replacingvfs::fired(), times);
    replacingvfs::disarm();
    const QStringList shown = e.dialogs.messageTexts();
    const QString lastThere = QStringLiteral("there %1").arg(round);
    if (fails) {
        QCOMPARE(shown.size(), deleting ? 2 : 1);
        QVERIFY2(shown.back().contains("replaced or removed the file after Tresk opened it"), qPrintable(shown.back()));
        QCOMPARE(e.vault.rows().size(), size_t(3));
        if (!deleting) {
            QVERIFY(e.editMode());
            QCOMPARE(e.text("txtpassword"), QStringLiteral("typed here"));
            e.click("cmdupdate"); // the file stays still now: the same typed values are saved
            QCOMPARE(e.vault.rows()[0].values[store::FieldPassword], QStringLiteral("typed here"));
        }
        return;
    }
    const QStringList expectedBoxes = deleting ? QStringList{"Are You Sure You Want To Delete This Record?",
                                                             "Record Deleted!"}
                                               : QStringList{};
    QCOMPARE(shown, expectedBoxes);
    const auto rows = e.vault.rows();
    const QStringList expectedDomains = deleting ? QStringList{"beta.example", "gamma.example"}
                                                 : QStringList{"alpha.example", "beta.example", "gamma.example"};
    QCOMPARE(domains(e.vault), expectedDomains);
    QCOMPARE(rows.back().values[store::FieldPassword], lastThere); // the other device's change is there
    if (!deleting) {
        QVERIFY(!e.editMode());
        QCOMPARE(rows[0].values[store::FieldPassword], QStringLiteral("typed here"));
    }
}

// In a Syncthing folder the window makes sure .stignore keeps the journal home, says what it did
// or could not do, and saving goes on either way.
void TestSync::journalPatternAtStart_data()
{
    QTest::addColumn<QString>("link");  // what .stignore links to; empty for no .stignore
    QTest::addColumn<QString>("title"); // of the one box shown at start
    QTest::addColumn<QString>("says");

    QTest::newRow("added") << QString() << "Message"
                           << "Tresk added \"/Tresk.db-journal\"";
    QTest::newRow("cannot be written") << "/proc/version"
                                       << "Error"
                                       << "Add the line \"/Tresk.db-journal\" to it yourself";
}

void TestSync::journalPatternAtStart()
{
    QFETCH(QString, link);
    QFETCH(QString, title);
    QFETCH(QString, says);
    const auto inSyncthingFolder = [&](const TestVault& v) {
        QVERIFY(QDir().mkpath(v.dir() + "/data/.stfolder"));
        if (!link.isEmpty())
            QVERIFY(QFile::link(link, v.dir() + "/data/.stignore"));
    };
    Editor e(sampleRows(), inSyncthingFolder);
    QCOMPARE(e.atLoad.size(), 1);
    QCOMPARE(e.atLoad[0].title, title);
    QVERIFY2(e.atLoad[0].prompt.contains(says), qPrintable(e.atLoad[0].prompt));
    e.click("cmdedit");
    e.type("txtpassword", "saved anyway");
    e.click("cmdupdate");
    QCOMPARE(e.dialogs.messages().size(), 0);
    QCOMPARE(e.vault.rows()[0].values[store::FieldPassword], QStringLiteral("saved anyway"));
    if (link.isEmpty()) // said once: the next start finds the line
        QVERIFY(syncing::ensureJournalIgnored(e.vault.databasePath()).isEmpty());
}

QTEST_MAIN(TestSync)
#include "test_sync.moc"

void TestSync::aSaveHiddenByAReplacementSurvives_data()
{
    QTest::addColumn<bool>("quit");
    QTest::newRow("locked") << false;
    QTest::newRow("closed") << true;
}

// The synchroniser read the file just before the person's Update and renamed its version over it
// just after: the saved password is only in the file the window still holds. Neither a lock nor
// the end of the program may let that file go without carrying the save over.
void TestSync::aSaveHiddenByAReplacementSurvives()
{
    QFETCH(bool, quit);
    Editor e(sampleRows());
    const QString tmp = e.vault.dir() + "/data/.syncthing.Tresk.db.tmp";
    QVERIFY(QFile::copy(e.vault.databasePath(), tmp)); // what the synchroniser read, before the save
    e.navigate("Next");                                // beta
    e.click("cmdedit");
    e.type("txtpassword", "saved just then");
    e.click("cmdupdate");
    QCOMPARE(e.dialogs.messages().size(), 0);
    QVERIFY(std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(e.vault.databasePath()).constData())
            == 0);
    QVERIFY(e.data()->database()->isReplaced());
    if (quit) {
        e.window.reset();
    } else {
        e.window->lockDown();
        QVERIFY(!e.data()->isOpen());
    }
    QCOMPARE(e.vault.rows()[1].values[store::FieldPassword], QStringLiteral("saved just then"));
}
