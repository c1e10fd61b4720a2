// SPDX-License-Identifier: GPL-3.0-or-later
// Every command of the main window that writes, on a disk that fails: the window shows the
// store's error in an "Error" box, stays where it was with every typed value still in its box, the
// file keeps what it held, and the same command saves once the disk works again.

#include "faultvfs.h"
#include "helperprocess.h"
#include "scripteddialogs.h"
#include "testvault.h"

#include "editor/frmtresk.h"
#include "store/recordset.h"
#include "ui/datacontrol.h"
#include "ui/dialogs.h"

#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <sqlite3.h>

using namespace reliability;
using testing_support::ScriptedDialogs;
using testing_support::TestVault;

// Drives a frmtresk window through five writing commands, each under two injected storage faults.
// The data function builds the rows, and the test function runs a row's command twice through one
// lambda, first with the fault armed and then with it disarmed, so the second run starts from
// whatever state the failure left. ScriptedDialogs supplies the answers and records the messages,
// while TestVault lets the file be read independently of the window. The fault is set through free
// functions and not an object the test owns, so it has to be disarmed explicitly.
Q_DECLARE_METATYPE(faultvfs::Target)
Q_DECLARE_METATYPE(faultvfs::Call)

namespace {

// The order matters: typed[i] goes into Boxes[i], and typed is later compared with valuesOf(), so
// this list must follow the record fields from FieldDomainName on.
const char* const Boxes[] = {"txtdname", "txtemail", "txtaname", "txtpassword", "txtminfo"};

// Looks the widget up by object name and type at any depth. A miss aborts the whole run through
// qFatal, so callers use the result without a null check.
template <typename T>
T* child(QWidget* w, const char* name)
{
    T* c = w->findChild<T*>(QLatin1String(name));
    if (!c)
        qFatal("no child named %s", name);
    return c;
}

QStringList texts(QWidget* w)
{
    QStringList out;
    for (const char* name : Boxes)
        out << (QByteArray(name) == "txtminfo" ? child<QPlainTextEdit>(w, name)->toPlainText()
                                               : child<QLineEdit>(w, name)->text());
    return out;
}

// Sends key events instead of calling setText(), so the window sees the edit as it would a user's.
// The separate Delete matters for an empty value: keyClicks() then sends nothing, and the old text
// would stay.
void typeInto(QWidget* w, const char* name, const QString& value)
{
    if (QByteArray(name) == "txtminfo") {
        auto* box = child<QPlainTextEdit>(w, name);
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Delete);
        QTest::keyClicks(box, value);
    } else {
        auto* box = child<QLineEdit>(w, name);
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Delete);
        QTest::keyClicks(box, value);
    }
}

// Both buttons must be enabled; a window with just one of them enabled counts as not editing.
bool editMode(QWidget* w)
{
    return child<QPushButton>(w, "cmdupdate")->isEnabled() && child<QPushButton>(w, "cmdcupdate")->isEnabled();
}

// Null becomes an empty string, so comparisons through this helper cannot tell Null from empty
// text. The record's ID is not part of the result.
QStringList valuesOf(const store::AccountRecord& r)
{
    QStringList out;
    for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
        out << r.values[size_t(f)].value_or(QString());
    return out;
}

} // namespace

class TestWindowFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { faultvfs::install(true); }
    // Qt Test calls this after every data row, even one whose check returned between arm() and
    // disarm(), so a fault cannot carry over into the next row.
    void cleanup() { faultvfs::disarm(); }

    void writingCommandShowsErrorAndKeepsValues_data();
    void writingCommandShowsErrorAndKeepsValues();
};

void TestWindowFaults::writingCommandShowsErrorAndKeepsValues_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<faultvfs::Target>("target");
    QTest::addColumn<faultvfs::Call>("call");
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("cause");

    struct Fault {
        const char* name;
        faultvfs::Target target;
        faultvfs::Call call;
        int rc;
        const char* cause;
    };
    // The two faults hit different stages of a rollback-journal commit. The journal is written
    // before the database file changes, so the first stops the write early; the main file is
    // synced after its pages were written, so the second needs those pages rolled back.
    const Fault faults[] = {
        {"disk full", faultvfs::Target::Journal, faultvfs::Call::Write, SQLITE_FULL, "the disk is full"},
        {"failing drive", faultvfs::Target::MainFile, faultvfs::Call::Sync, SQLITE_IOERR_FSYNC,
         "the disk reported a read or write error"},
    };
    // Every way the main window writes: Update after Add New or Edit, Delete, a move while editing
    // (answered Save), and closing with "save" answered Yes.
    for (const char* command : {"add-update", "edit-update", "delete", "edit-next", "edit-close"})
        for (const Fault& f : faults)
            QTest::addRow("%s, %s", command, f.name)
                << QString::fromLatin1(command) << f.target << f.call << f.rc << QString::fromLatin1(f.cause);
}

void TestWindowFaults::writingCommandShowsErrorAndKeepsValues()
{
    QFETCH(QString, command);
    QFETCH(faultvfs::Target, target);
    QFETCH(faultvfs::Call, call);
    QFETCH(int, rc);
    QFETCH(QString, cause);

    TestVault vault;
    // The commands act on the first record; the second gives edit-next somewhere to move and is
    // the one left after delete.
    vault.add({testing_support::record("alpha.example", "a@mail.example", "alice", "pw-a", "first notes"),
               testing_support::record("beta.example", "b@mail.example", "bob", "pw-b", "second notes")});
    const auto before = vault.rows();

    ScriptedDialogs dialogs;
    dialogs.inputAnswers.enqueue(testing_support::ProgramPassword);
    auto window = std::make_unique<frmtresk>(dialogs, vault.settings(), vault.settingsPath());
    QCOMPARE(window->frmtresk_Load(), frmtresk::LoadResult::MainWindow);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QWidget* w = window.get();
    // Messages recorded while loading are dropped, so the count of error boxes below covers the
    // command alone.
    dialogs.clear();

    const QStringList typed{QStringLiteral("typed.example"), QStringLiteral("typed@mail.example"),
                            QStringLiteral("typed-user"), QStringLiteral("typed-password"),
                            QStringLiteral("typed notes")};
    // A failed QVERIFY2 returns from the lambda only: the row is marked failed, but the code after
    // the call still runs.
    auto click = [&](const char* name) {
        QPushButton* b = child<QPushButton>(w, name);
        QVERIFY2(b->isEnabled(), name);
        QTest::mouseClick(b, Qt::LeftButton);
    };
    if (command == QLatin1String("add-update"))
        click("cmdadd");
    else if (command != QLatin1String("delete"))
        click("cmdedit");
    if (command != QLatin1String("delete"))
        for (int i = 0; i < 5; ++i)
            typeInto(w, Boxes[i], typed[i]);
    // For delete this is the untouched first record, for the other commands the typed values.
    const QStringList shown = texts(w);

    // The command, on a failing disk.
    auto run = [&] {
        if (command.endsWith(QLatin1String("-update"))) {
            click("cmdupdate");
        } else if (command == QLatin1String("delete")) {
            // The answer is queued before the click because the question comes up while the click
            // is being handled. Each call of run() queues its own, so the second run is answered
            // too.
            dialogs.messageAnswers.enqueue(ui::IDYES);
            click("cmddelete");
        } else if (command == QLatin1String("edit-next")) {
            dialogs.messageAnswers.enqueue(ui::IDSAVE); // "Save the changes to this record?"
            QTest::mouseClick(child<QToolButton>(child<ui::DataControl>(w, "Adodc1"), "Next"), Qt::LeftButton);
        } else {
            dialogs.messageAnswers.enqueue(ui::IDYES);
            w->close();
        }
    };
    // Armed only now, so that creating the vault, loading and typing work normally. The failure
    // count then proves that the fault was really hit, and disarming comes before the checks
    // below, which use the database themselves.
    faultvfs::arm(target, call, rc);
    run();
    QVERIFY2(faultvfs::failures() > 0, "the command did not write");
    faultvfs::disarm();

    // One "Error" box with the store's text, and no word of success.
    QStringList errors;
    for (const auto& m : dialogs.messages()) {
        if (m.flags == ui::MB_ICONERROR && m.title == QLatin1String("Error"))
            errors << m.prompt;
        QVERIFY2(!m.prompt.contains(QStringLiteral("Saved!")) && !m.prompt.contains(QStringLiteral("Deleted!")),
                 qPrintable(m.prompt));
    }
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].contains(QDir::toNativeSeparators(vault.databasePath())), qPrintable(errors[0]));
    QVERIFY2(errors[0].contains(cause), qPrintable(errors[0]));

    // The window is where it was, with every typed value; the file holds what it held.
    QVERIFY(w->isVisible());
    QCOMPARE(texts(w), shown);
    // A failed save must leave the window in edit mode; a failed delete never entered it.
    QCOMPARE(editMode(w), command != QLatin1String("delete"));
    QCOMPARE(vault.rows(), before);
    {
        auto db = vault.openDatabase();
        QCOMPARE(integrityCheck(*db), QStringLiteral("ok"));
    }

    // With the disk back, the same command does what it was asked.
    dialogs.clear();
    // Nothing is retyped or clicked into edit mode again, so success here shows that the failed
    // attempt left the window ready to retry.
    run();
    const auto after = vault.rows();
    if (command == QLatin1String("delete")) {
        QCOMPARE(after.size(), size_t(1));
        QCOMPARE(valuesOf(after[0]), valuesOf(before[1]));
    } else if (command == QLatin1String("add-update")) {
        QCOMPARE(after.size(), size_t(3));
        QCOMPARE(valuesOf(after[2]), typed);
    } else {
        QCOMPARE(after.size(), size_t(2));
        QCOMPARE(valuesOf(after[0]), typed);
    }
}

// Widgets need a QApplication, which the guiless main would not create.
QTEST_MAIN(TestWindowFaults)
#include "test_window_faults.moc"
