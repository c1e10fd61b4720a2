// SPDX-License-Identifier: GPL-3.0-or-later
// What tresk-cli (another connection) writes while the windows are open shows up in them without
// a lock or a restart: in the main window in view mode, once back in view mode after an edit,
// and in the search window's grid.
#include "clirun.h"
#include "editorfixture.h"

#include "search/frmsearch.h"
#include "store/recordset.h"
#include "ui/outsidewrites.h"

#include <QTableView>
#include <QTemporaryDir>

using namespace editor_tests;

namespace {

// tresk-cli import of one record, run in-process as its own connection.
void importOne(const TestVault& vault, const QString& domain)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("new.csv"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(
        ("ID,DomainName,EMail,AccountName,Password,MoreInformation\n1," + domain + ",n@mail.example,newbie,pw,notes\n")
            .toUtf8());
    f.close();
    const auto r = testing_support::runCli(
        vault, {QStringLiteral("import"), QStringLiteral("--format"), QStringLiteral("csv"), file},
        testing_support::line(ProgramPassword));
    QVERIFY2(r.code == 0, r.err.constData());
}

void activate(QWidget* w)
{
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
}

// Looks often, so that the test waits for a state rather than for the two seconds.
void lookOften(QWidget* w)
{
    auto* outside = w->findChild<ui::OutsideWrites*>(QStringLiteral("outsideWrites"));
    QVERIFY(outside);
    QCOMPARE(outside->interval(), 2000);
    outside->setInterval(std::chrono::milliseconds(20));
}

} // namespace

class TestOutsideWrites : public QObject {
    Q_OBJECT
private slots:
    void cleanup()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<search::frmsearch*>(w))
                w->close();
    }

    void importShowsUpInViewMode()
    {
        Editor e(sampleRows());
        lookOften(e.w());
        activate(e.w());
        e.navigate("Next"); // beta
        const QString beta = e.number()->text();
        importOne(e.vault, QStringLiteral("imported.example"));
        QTRY_COMPARE(e.data()->recordset()->rowCount(), 4);
        QCOMPARE(e.number()->text(), beta); // still on the same record
        QCOMPARE(e.text("txtdname"), QStringLiteral("beta.example"));
        e.navigate("Last");
        QCOMPARE(e.text("txtdname"), QStringLiteral("imported.example"));
        QVERIFY(e.dialogs.calls.isEmpty());
    }

    // The record on show deleted elsewhere: the window goes where a delete would have gone.
    void deletedElsewhereMovesOn()
    {
        Editor e(sampleRows());
        lookOften(e.w());
        activate(e.w());
        e.navigate("Next"); // beta
        {
            auto db = e.vault.openDatabase();
            db->exec("DELETE FROM Info WHERE DomainName = 'beta.example'");
        }
        QTRY_COMPARE(e.text("txtdname"), QStringLiteral("gamma.example"));
        QCOMPARE(e.data()->recordset()->liveCount(), 2);
    }

    // tresk-cli rm of the record on show: the window says so and shows a neighbour (the one
    // after it, or before it when it was the last), never an empty record to edit or delete.
    void rmOfTheRecordOnShowIsSaid_data()
    {
        QTest::addColumn<int>("shownRow");
        QTest::addColumn<QString>("neighbour");
        QTest::newRow("the middle one") << 1 << "gamma.example";
        QTest::newRow("the last one") << 2 << "beta.example";
        QTest::newRow("the first one") << 0 << "beta.example";
    }

    void rmOfTheRecordOnShowIsSaid()
    {
        QFETCH(int, shownRow);
        QFETCH(QString, neighbour);
        Editor e(sampleRows());
        lookOften(e.w());
        activate(e.w());
        for (int i = 0; i < shownRow; ++i)
            e.navigate("Next");
        const QString id = e.number()->text();
        const auto r = testing_support::runCli(e.vault, {QStringLiteral("rm"), QStringLiteral("--yes"), id},
                                               testing_support::line(ProgramPassword));
        QVERIFY2(r.code == 0, r.err.constData());
        QTRY_COMPARE(e.dialogs.messages().size(), 1);
        const auto said = e.dialogs.messages().first();
        QCOMPARE(said.title, QStringLiteral("Deleted Elsewhere"));
        QVERIFY2(said.prompt.contains(QStringLiteral("Record %1").arg(id)), qPrintable(said.prompt));
        QCOMPARE(e.text("txtdname"), neighbour);
        QVERIFY(e.number()->text() != id);
        QVERIFY(!e.number()->text().isEmpty());
    }

    // Delete or Edit pressed before the window looked: it looks first, says so, and neither
    // asks nor edits.
    void buttonsOnARecordDeletedElsewhere_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("Delete") << "cmddelete";
        QTest::newRow("Edit") << "cmdedit";
    }

    void buttonsOnARecordDeletedElsewhere()
    {
        QFETCH(QString, button);
        Editor e(sampleRows());
        activate(e.w());
        auto* outside = e.w()->findChild<ui::OutsideWrites*>(QStringLiteral("outsideWrites"));
        outside->setInterval(std::chrono::hours(1)); // no look of its own before the press
        e.navigate("Last");
        const QString id = e.number()->text();
        const auto r = testing_support::runCli(e.vault, {QStringLiteral("rm"), QStringLiteral("--yes"), id},
                                               testing_support::line(ProgramPassword));
        QVERIFY2(r.code == 0, r.err.constData());
        e.click(qPrintable(button));
        QCOMPARE(e.dialogs.messages().size(), 1);
        QCOMPARE(e.dialogs.messages().first().title, QStringLiteral("Deleted Elsewhere"));
        QVERIFY(!e.editMode());
        QCOMPARE(e.text("txtdname"), QStringLiteral("beta.example"));
        QCOMPARE(e.vault.rows().size(), size_t(2));
    }

    // Becoming active is a look too, whatever the timer says.
    void activationLooks()
    {
        Editor e(sampleRows());
        auto* outside = e.w()->findChild<ui::OutsideWrites*>(QStringLiteral("outsideWrites"));
        outside->setInterval(std::chrono::hours(1));
        QWidget other;
        other.show();
        activate(&other);
        importOne(e.vault, QStringLiteral("imported.example"));
        QCOMPARE(e.data()->recordset()->rowCount(), 3); // not active: not looked
        activate(e.w());
        QTRY_COMPARE(e.data()->recordset()->rowCount(), 4);
    }

    // While editing nothing moves under the typing; back in view mode the new record is there.
    // Saving over a record changed elsewhere still meets the conflict.
    void editModeWaits_data()
    {
        QTest::addColumn<bool>("save");
        QTest::newRow("Cancel Update") << false;
        QTest::newRow("Update") << true;
    }
    void editModeWaits()
    {
        QFETCH(bool, save);
        Editor e(sampleRows());
        lookOften(e.w());
        activate(e.w());
        e.click("cmdedit");
        e.type("txtpassword", "typed");
        importOne(e.vault, QStringLiteral("imported.example"));
        // A look now (as the timer's next would) leaves the record under the typing alone.
        QVERIFY(!e.w()->findChild<ui::OutsideWrites*>(QStringLiteral("outsideWrites"))->check());
        QCOMPARE(e.data()->recordset()->rowCount(), 3);
        QCOMPARE(e.text("txtpassword"), QStringLiteral("typed"));
        e.click(save ? "cmdupdate" : "cmdcupdate");
        QVERIFY(!e.editMode());
        QCOMPARE(e.data()->recordset()->rowCount(), 4);
        QCOMPARE(e.text("txtdname"), QStringLiteral("alpha.example"));
        QCOMPARE(e.text("txtpassword"), save ? QStringLiteral("typed") : QStringLiteral("pw-a"));
        QVERIFY(e.dialogs.calls.isEmpty());
    }

    void conflictStillSaid()
    {
        Editor e(sampleRows());
        lookOften(e.w());
        activate(e.w());
        e.click("cmdedit");
        e.type("txtpassword", "typed");
        {
            auto db = e.vault.openDatabase();
            db->exec("UPDATE Info SET Password = 'changed elsewhere' WHERE DomainName = 'alpha.example'");
        }
        e.click("cmdupdate");
        QCOMPARE(e.dialogs.messages().size(), 1);
        QVERIFY(e.dialogs.messages()[0].prompt.contains(QStringLiteral("another program")));
        QVERIFY(e.editMode());
        QCOMPARE(e.text("txtpassword"), QStringLiteral("typed"));
    }

    void searchGridShowsIt()
    {
        Editor e(sampleRows());
        search::frmsearch* w = search::openSearch(e.dialogs, e.vault.connection(), e.w(), e.data());
        lookOften(w);
        activate(w);
        auto* grid = child<QTableView>(w, "DataGrid1");
        QCOMPARE(grid->model()->rowCount(), 3);
        importOne(e.vault, QStringLiteral("imported.example"));
        QTRY_COMPARE(grid->model()->rowCount(), 4);
        QCOMPARE(grid->model()->index(3, 1).data().toString(), QStringLiteral("imported.example"));
        w->close();
    }
};

QTEST_MAIN(TestOutsideWrites)
#include "test_outsidewrites.moc"
