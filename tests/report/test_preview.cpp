// SPDX-License-Identifier: GPL-3.0-or-later
#include "reporttest.h"

#include "report/dataenv.h"
#include "report/datarep.h"
#include "report/preview.h"

#include "scripteddialogs.h"
#include "testvault.h"

#include "core/error.h"
#include "ui/dialogs.h"
#include "ui/twips.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QtTest>

#include <sodium.h>

using reporttest::openPreview;
using reporttest::texts;
using testing_support::record;
using testing_support::ScriptedDialogs;
using testing_support::TestVault;

namespace {

// Reads the ID column off the current report, in row order. The list is empty both when no report
// is open and when the report has no rows, so selections() checks DataRep::current() before it
// compares an empty result.
QStringList shownIds()
{
    QStringList out;
    const report::DataRep* rep = report::DataRep::current();
    if (!rep)
        return out;
    for (int r = 0; r < rep->rows().count(); ++r)
        out.append(rep->rows().text(r, QStringLiteral("ID")));
    return out;
}

} // namespace

// The tests share process-wide state: the current report, the open preview window and the data
// environment. Each one runs the preview command through cmdpreview_Click with its own vault and
// scripted dialogs, then reads that shared state. The report ends with its window, while the data
// environment stays and is used again by later previews.
class TestPreview : public QObject {
    Q_OBJECT
private slots:
    void cleanup();

    void previewWindow_data();
    void previewWindow();
    void nextPreviewIsANewReport();
    void selections_data();
    void selections();
    void failures_data();
    void failures();
    void commandFailureThenRetry();
    void mainWindowGoneFirst();
};

// Qt Test runs this after each test row, even one that stopped at a failed check. By then the
// test's own main window is gone, so a preview left open, as selections() leaves it, closes
// without one.
void TestPreview::cleanup()
{
    // No preview may outlive its test.
    if (QPrintPreviewDialog* w = openPreview())
        w->close();
    QTRY_VERIFY(!report::DataRep::current());
}

void TestPreview::previewWindow_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("close box") << 0;
    QTest::newRow("Escape") << 1;
    QTest::newRow("closed by program") << 2;
}

void TestPreview::previewWindow()
{
    QFETCH(int, how);
    TestVault vault;
    const auto r = record("site.example", "ana@mail.example", "ana", "pw", "notes");
    // The unrelated record goes in first, so a report that simply took the first row would show
    // the wrong ID.
    vault.add({record("other.example", "o@mail.example", "o", "x", "y")});
    const qint64 id = vault.add({r}).front();

    QWidget main;
    main.setObjectName(QStringLiteral("frmtresk"));
    main.show();
    ScriptedDialogs dialogs;
    report::cmdpreview_Click(&main, dialogs, vault.connection(), texts(r));
    QVERIFY2(dialogs.calls.isEmpty(), qPrintable(dialogs.messageTexts().join('\n')));

    // The guarded pointer turns null when the dialog is destroyed, which is how the end of the
    // test sees the window go.
    QPointer<QPrintPreviewDialog> window = openPreview();
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("DataReport1"));
    QCOMPARE(window->parentWidget(), nullptr);
    QVERIFY(!window->isModal());
    QCOMPARE(window->windowModality(), Qt::NonModal);
    QCOMPARE(window->size(), QSize(ui::twips(9420), ui::twips(7710)));
    // The preview is parentless and not modal, so the main window is blocked by being disabled;
    // each way of closing has to enable it again.
    QVERIFY(!main.isEnabled());
    QCOMPARE(shownIds(), QStringList{QString::number(id)});
    const auto* pages = window->findChild<QPrintPreviewWidget*>();
    QVERIFY(pages);
    QCOMPARE(pages->pageCount(), 1);
    // The report took its rows; the record set is closed again for the next preview.
    QVERIFY(report::currentDataEnv());
    QCOMPARE(report::currentDataEnv()->rsCommand1.State(), report::adStateClosed);

    // Qt turns Escape into reject(), while the close box goes through the close event first; the
    // main window must come back from both routes.
    switch (how) {
    case 0: window->close(); break;
    case 1: QTest::keyClick(window, Qt::Key_Escape); break;
    case 2: window->reject(); break;
    }
    QTRY_VERIFY(!window);
    QVERIFY(main.isEnabled());
    QVERIFY(!report::DataRep::current());
}

void TestPreview::nextPreviewIsANewReport()
{
    TestVault vault;
    const auto r = record("site.example", "ana@mail.example", "ana", "old password", "notes");
    const qint64 id = vault.add({r}).front();
    QWidget main;
    ScriptedDialogs dialogs;

    report::cmdpreview_Click(&main, dialogs, vault.connection(), texts(r));
    QPointer<report::DataRep> first = report::DataRep::current();
    report::DataEnv* env = report::currentDataEnv();
    QVERIFY(first);
    QCOMPARE(first->rows().text(0, QStringLiteral("Password")), QStringLiteral("old password"));
    first->previewWindow()->close();
    QTRY_VERIFY(!first);
    QVERIFY(main.isEnabled());

    // The record is changed and saved through another connection, as the main window would.
    {
        // The block ends the statement and the connection before the next preview reads the table.
        // Bind positions count from 1 in the order of the question marks: the password, then the
        // ID.
        auto db = vault.openDatabase();
        store::Statement st(*db, "UPDATE Info SET Password = ? WHERE ID = ?");
        st.bind(1, store::Value(QStringLiteral("new password")));
        st.bind(2, id);
        st.step();
    }
    // The preview finds its rows by the five texts it is given, so the second call has to pass the
    // new password; the old one would match nothing.
    auto saved = r;
    saved.values[store::FieldPassword] = QStringLiteral("new password");
    report::cmdpreview_Click(&main, dialogs, vault.connection(), texts(saved));
    QVERIFY(dialogs.calls.isEmpty());
    report::DataRep* second = report::DataRep::current();
    QVERIFY(second);
    QVERIFY(!main.isEnabled());
    QCOMPARE(report::currentDataEnv(), env); // the data environment is kept
    QCOMPARE(shownIds(), QStringList{QString::number(id)});
    QCOMPARE(second->rows().text(0, QStringLiteral("Password")), QStringLiteral("new password"));
    second->previewWindow()->close();
    QTRY_VERIFY(main.isEnabled());
}

void TestPreview::selections_data()
{
    QTest::addColumn<QList<store::AccountRecord>>("rows");
    QTest::addColumn<QStringList>("five");
    // Holds indexes into rows, because the IDs exist only once selections() has added the records.
    QTest::addColumn<QList<int>>("expected");
    QTest::addColumn<int>("pages");

    const auto plain = record("site.example", "ana@mail.example", "ana", "pw", "notes");
    QTest::newRow("two equal records: two details") << QList{plain, plain} << texts(plain) << QList{0, 1} << 1;
    // Two details fit on one page, as the row above shows, so five take 2 + 2 + 1, which is three
    // pages.
    QTest::newRow("five equal records: three pages")
        << QList<store::AccountRecord>(5, plain) << texts(plain) << QList{0, 1, 2, 3, 4} << 3;
    // A Null equals no text, so the record is not found even by the texts made from it; the report
    // still opens, with one page and no rows.
    auto withNull = plain;
    withNull.values[store::FieldMoreInformation] = std::nullopt;
    QTest::newRow("a Null column: no detail") << QList{withNull} << texts(withNull) << QList<int>{} << 1;
    QTest::newRow("empty table: no detail")
        << QList<store::AccountRecord>{} << QStringList(5, QString()) << QList<int>{} << 1;
    // The texts must match character for character, with quotes, a comment mark and line breaks in
    // them. Both records are in the table and index 1 alone may be found.
    const auto odd = record("it's.example", "\"q\"@mail.example", "a'b\"c", "'; --", "one\r\ntwo\nthree");
    QTest::newRow("quotes and line breaks") << QList{plain, odd} << texts(odd) << QList{1} << 1;
}

void TestPreview::selections()
{
    QFETCH(QList<store::AccountRecord>, rows);
    QFETCH(QStringList, five);
    QFETCH(QList<int>, expected);
    QFETCH(int, pages);

    TestVault vault;
    const auto ids = vault.add(std::vector<store::AccountRecord>(rows.begin(), rows.end()));
    QWidget main;
    ScriptedDialogs dialogs;
    report::cmdpreview_Click(&main, dialogs, vault.connection(), five);
    QVERIFY(dialogs.calls.isEmpty());
    QVERIFY(report::DataRep::current());

    QStringList want;
    for (int i : expected)
        want.append(QString::number(ids[size_t(i)]));
    QCOMPARE(shownIds(), want);
    QCOMPARE(report::DataRep::current()->previewWindow()->findChild<QPrintPreviewWidget*>()->pageCount(), pages);
}

void TestPreview::failures_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("cause");
    QTest::newRow("database file missing") << 0 << "does not exist";
    QTest::newRow("wrong database key") << 1 << "password is wrong";
    QTest::newRow("not five texts") << 2 << "five texts";
}

void TestPreview::failures()
{
    QFETCH(int, failure);
    QFETCH(QString, cause);

    TestVault vault;
    const auto r = record("site.example", "ana@mail.example", "ana", "pw", "notes");
    const qint64 id = vault.add({r}).front();
    // A copy, so the wrong-key case can swap the key pointer without touching the bytes the
    // vault's own settings use later.
    store::ConnectionSettings connection = vault.connection();
    QStringList five = texts(r);
    const QString away = vault.databasePath() + QStringLiteral(".away");
    switch (failure) {
    case 0: QVERIFY(QFile::rename(vault.databasePath(), away)); break;
    case 1: {
        auto key = std::make_shared<core::SecureBytes>(32);
        randombytes_buf(key->data(), key->size());
        connection.key = key;
        break;
    }
    case 2: five.removeLast(); break;
    }

    QWidget main;
    main.show();
    ScriptedDialogs dialogs;
    report::cmdpreview_Click(&main, dialogs, connection, five);

    // Each failure gives exactly one error box and leaves nothing half open: no report, no
    // preview, and a main window that can be used.
    QCOMPARE(dialogs.messages().size(), 1);
    const auto box = dialogs.messages().first();
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.flags, int(ui::MB_ICONERROR));
    QVERIFY2(box.prompt.contains(cause), qPrintable(box.prompt));
    QVERIFY(main.isEnabled());
    QVERIFY(!report::DataRep::current());
    QVERIFY(!openPreview());
    QVERIFY(QApplication::instance()); // still running

    // Put right, the next preview works with the same data environment.
    if (failure == 0)
        QVERIFY(QFile::rename(away, vault.databasePath()));
    dialogs.clear();
    report::cmdpreview_Click(&main, dialogs, failure == 1 ? connection : vault.connection(), texts(r));
    // The retry with the wrong key brings its one error again. The following call with the right
    // settings adds none, so the count is still 1.
    if (failure == 1) { // the key is still wrong
        QCOMPARE(dialogs.messages().size(), 1);
        report::cmdpreview_Click(&main, dialogs, vault.connection(), texts(r));
        QCOMPARE(dialogs.messages().size(), 1);
    } else {
        QVERIFY(dialogs.calls.isEmpty());
    }
    QCOMPARE(shownIds(), QStringList{QString::number(id)});
    QVERIFY(!main.isEnabled());
}

void TestPreview::commandFailureThenRetry()
{
    TestVault vault;
    const auto r = record("site.example", "ana@mail.example", "ana", "pw", "notes");
    const qint64 id = vault.add({r}).front();
    QWidget main;
    ScriptedDialogs dialogs;
    report::cmdpreview_Click(&main, dialogs, vault.connection(), texts(r));
    report::DataRep::current()->previewWindow()->close();
    QTRY_VERIFY(main.isEnabled());
    report::DataEnv* env = report::currentDataEnv();
    // The first preview leaves Connection1 open after its window closes, so the next failure comes
    // from running the command and not from opening the database.
    QVERIFY(env->Connection1.isOpen());

    // The command cannot run on the open connection.
    auto other = vault.openDatabase();
    other->exec("ALTER TABLE Info RENAME TO Info_gone");
    report::cmdpreview_Click(&main, dialogs, vault.connection(), texts(r));
    QCOMPARE(dialogs.messages().size(), 1);
    QCOMPARE(dialogs.messages().first().title, QStringLiteral("Error"));
    QCOMPARE(dialogs.messages().first().flags, int(ui::MB_ICONERROR));
    QVERIFY(main.isEnabled());
    QVERIFY(!report::DataRep::current());
    QCOMPARE(env->rsCommand1.State(), report::adStateClosed);

    other->exec("ALTER TABLE Info_gone RENAME TO Info");
    dialogs.clear();
    report::cmdpreview_Click(&main, dialogs, vault.connection(), texts(r));
    QVERIFY(dialogs.calls.isEmpty());
    QCOMPARE(report::currentDataEnv(), env);
    QCOMPARE(shownIds(), QStringList{QString::number(id)});
}

void TestPreview::mainWindowGoneFirst()
{
    TestVault vault;
    ScriptedDialogs dialogs;
    // On the heap, so it can be deleted while the preview is still open. The preview has no parent
    // and outlives it; closing must then cope with having no main window to enable.
    auto* main = new QWidget;
    report::cmdpreview_Click(main, dialogs, vault.connection(), QStringList(5, QString()));
    QPointer<QPrintPreviewDialog> window = openPreview();
    QVERIFY(window);
    delete main;
    window->close();
    QTRY_VERIFY(!window);
}

QTEST_MAIN(TestPreview)
#include "test_preview.moc"
