// The main window over a vault in a synchronised folder: the file replaced under the open window
// (a copy written beside it and renamed over it), and conflict copies appearing while it runs.

#include "editorfixture.h"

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
    void initTestCase() { syncing::followReplacedFiles(); } // as the program does at start
    void updateAfterReplaceLandsInTheNewFile();
    void deleteAfterReplaceLandsInTheNewFile();
    void sameRecordChangedThereIsAConflict();
    void activationRereadsTheNewFile();
    void conflictCopyIsMergedWhileRunning();
    void journalPatternAtStart_data();
    void journalPatternAtStart();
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
    QCOMPARE(msgs[0].title, QStringLiteral("Error"));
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
        db->exec("UPDATE Info SET Password = 'pw-there' WHERE ID = 1; UPDATE RecordMeta SET Modified = Modified + 60000");
    }
    const QString copy = dir + "Tresk.sync-conflict-20261222-081500-ABCDEF2.db";
    QVERIFY(QFile::rename(dir + "copy.tmp", copy));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(copy), 20000);
    QTRY_COMPARE(e.text("txtpassword"), QStringLiteral("pw-there"));
    auto db = e.vault.openDatabase();
    const auto kept = syncing::history(*db, 1);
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

// In a Syncthing folder the window makes sure .stignore keeps the journal home, says what it did
// or could not do, and saving goes on either way.
void TestSync::journalPatternAtStart_data()
{
    QTest::addColumn<QString>("link");  // what .stignore links to; empty for no .stignore
    QTest::addColumn<QString>("title"); // of the one box shown at start
    QTest::addColumn<QString>("says");

    QTest::newRow("added") << QString() << "Message" << "Tresk added \"/Tresk.db-journal\"";
    QTest::newRow("cannot be written") << "/proc/version" << "Error"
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
