// SPDX-License-Identifier: GPL-3.0-or-later
// The lock over the real main window and real boxes: what triggers it (Ctrl+L in any window, the
// idle time, the session and system bus signals) and what it does (every other window and box
// away, the vault closed, nothing written, typed values kept, back on the same record).
#include "privatebus.h"
#include "testvault.h"

#include "clipboard/secretclipboard.h"
#include "editor/frmtresk.h"
#include "lock/frmsecpass.h"
#include "lock/gate.h"
#include "lock/lockcontroller.h"
#include "otp/otpsetting.h"
#include "otpui/setupdialog.h"
#include "store/database.h"
#include "store/extras.h"
#include "store/recordset.h"
#include "store/schema.h"
#include "ui/datacontrol.h"
#include "ui/dialogs.h"

#include "files.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QQueue>
#include <QScopeGuard>
#include <QtTest>

#include <functional>
#include <memory>

using lock::LockController;
using testing_support::ProgramPassword;
using testing_support::SecretPassword;
using testing_support::TestVault;

namespace {

// Opens the real main window with a lock controller, sets off locks in different ways and checks
// the state both while the password box asks and after the unlock. A timer in Gate answers the
// password boxes from a queue, so a test queues its answers before the lock and puts its checks of
// the locked state in onAsk. Fixture builds window, controller and gate in the order they need.
// The bus tests send signals from other programs over two private buses, which main() starts
// before the application exists.
const char* const Boxes[] = {"txtdname", "txtemail", "txtaname", "txtpassword", "txtminfo"};

// The notes box is a QPlainTextEdit and the others are QLineEdits, so both types are tried. The
// name must be that of a box in the window, as the second lookup is used without a test for null.
QString boxText(QWidget* window, const char* name)
{
    if (auto* plain = window->findChild<QPlainTextEdit*>(QLatin1String(name)))
        return plain->toPlainText();
    return window->findChild<QLineEdit*>(QLatin1String(name))->text();
}

// The texts come in the order of Boxes, so index 1 is the e-mail box and index 2 the account box.
// Tests that change single elements of the list count on this.
QStringList boxTexts(QWidget* window)
{
    QStringList out;
    for (const char* name : Boxes)
        out << boxText(window, name);
    return out;
}

// Qt promises no order for top-level widgets, so the tests compare the result only with lists of
// one title.
QStringList visibleTitles()
{
    QStringList out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            out << w->windowTitle();
    return out;
}

// Answers the password box from a queue; runs a check while a box is up (the lock is then on).
class Gate : public QObject {
public:
    // Each password box takes one answer from the front. With the queue empty the box is left
    // open.
    QQueue<QString> answers;
    // Also holds the prompt of the box at start, which is why tests with a Fixture compare from
    // mid(1) on.
    QStringList prompts;
    QStringList messages; // texts of the message boxes it answered
    // Off unless a test asks for it, so that an unexpected message box stays up and is not
    // answered unseen.
    bool answerMessages = false;
    std::function<void()> onAsk; // once, at the next password box

    Gate()
    {
        // A modal box runs an event loop of its own and its caller does not return until it
        // closes. A timer still fires inside that loop, so the box can be answered from there.
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, &Gate::poll);
        m_timer.start();
    }

private:
    void poll()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible())
                continue;
            if (auto* box = qobject_cast<QInputDialog*>(w)) {
                // A password box without an answer waiting is passed over and looked at again at
                // the next tick, so an answer may also be queued while the box is up.
                if (box->windowTitle() != QLatin1String("Password Check") || answers.isEmpty())
                    continue;
                prompts << box->labelText();
                if (onAsk) {
                    // Taken out and cleared before the call: a check that lets events run would
                    // otherwise be started again by the next tick. A moved-from std::function has
                    // no promised state, hence the explicit nullptr.
                    auto check = std::move(onAsk);
                    onAsk = nullptr;
                    check();
                }
                // Answered only after the check, since accepting the box ends the locked state
                // that the check looks at.
                box->setTextValue(answers.dequeue());
                box->accept();
            } else if (auto* message = qobject_cast<QMessageBox*>(w); message && answerMessages) {
                messages << message->text();
                // done() closes the box with Ok as its result without looking for a button to
                // press.
                message->done(QMessageBox::Ok);
            }
        }
    }
    QTimer m_timer;
};

// A main window opened through its own gate, with the lock watching it.
struct Fixture {
    // Members are destroyed from the last to the first: the spy, then the controller, the window,
    // the gate, the dialogs and the vault. The controller is given the window's pointer and both
    // are given the dialogs, so this order must stay.
    TestVault vault;
    ui::QtDialogs dialogs;
    Gate gate;
    std::unique_ptr<frmtresk> window;
    std::unique_ptr<LockController> locker;

    explicit Fixture(const std::vector<store::AccountRecord>& rows = {},
                     const QList<QPair<QString, QString>>& preferences = {})
    {
        if (!rows.empty())
            vault.add(rows);
        // The preferences are set in a local object, and the window and the controller are both
        // made from it, so the two start with the same settings.
        store::Settings settings = vault.settings();
        for (const auto& [key, value] : preferences)
            settings.preferences.set(key, value);
        // Queued before the load, because the load asks for the password and returns only after
        // the gate's timer has answered.
        gate.answers.enqueue(ProgramPassword);
        window = std::make_unique<frmtresk>(dialogs, settings, vault.settingsPath());
        // A failed QVERIFY would only leave the constructor and the test would go on with a
        // half-built fixture, so the program is ended here.
        if (window->frmtresk_Load() != frmtresk::LoadResult::MainWindow)
            qFatal("the main window did not open");
        locker = std::make_unique<LockController>(dialogs, settings, vault.settingsPath());
        locker->setMainWindow(window.get());
        // The window only asks for a lock; the controller carries it out. Without this connection
        // the request would go nowhere.
        QObject::connect(window.get(), &frmtresk::lockRequested, locker.get(), &LockController::lock);
        // Made before start(), so that it counts each unlock from the beginning of the fixture.
        m_unlocked = std::make_unique<QSignalSpy>(locker.get(), &LockController::unlocked);
        locker->start();
        window->activateWindow();
        // Focus and shortcuts depend on the active window, so keys sent earlier could miss their
        // target.
        if (!QTest::qWaitForWindowActive(window.get()))
            qFatal("the main window did not become active");
    }

    // Matches the object name and the type together, and gives null if either is wrong. The
    // helpers below use the result directly, so they need names that exist.
    template <typename T>
    T* child(const char* name) const
    {
        return window->findChild<T*>(QLatin1String(name));
    }
    // Presses the button from code, without a mouse event. A disabled button ignores this, so a
    // click in the wrong mode has no effect.
    void click(const char* name) const { child<QPushButton>(name)->click(); }
    // Sends real key presses. Everything is selected first, so the first letter replaces the old
    // text. An empty text sends no key and leaves the box as it was, which is why tests empty a
    // box with Delete.
    void type(const char* name, const QString& text) const
    {
        if (auto* plain = child<QPlainTextEdit>(name)) {
            plain->setFocus();
            plain->selectAll();
            QTest::keyClicks(plain, text);
        } else {
            QLineEdit* line = child<QLineEdit>(name);
            line->setFocus();
            line->selectAll();
            QTest::keyClicks(line, text);
        }
    }
    // Edit mode is read from the Update button, which is enabled only then.
    bool editMode() const { return child<QPushButton>("cmdupdate")->isEnabled(); }
    QString number() const { return child<QLabel>("lblnum")->text(); }

    // What must hold while the password box asks after a lock.
    void checkLockedDown() const
    {
        // Called from Gate's onAsk, inside the event loop of the password box. A check that fails
        // returns from here only and the unlock still goes on, but the test is marked as failed.
        QVERIFY(!window->isVisible());
        QVERIFY(window->isLockedDown());
        for (const char* name : Boxes)
            QVERIFY2(boxText(window.get(), name).isEmpty(), name);
        QVERIFY(number().isEmpty());
        // Record source and connection must both be gone, not just the texts: either one would
        // keep the vault open behind the password box.
        QVERIFY(!child<ui::DataControl>("Adodc1")->recordset());
        QVERIFY(!window->connection().has_value());
        QCOMPARE(locker->state(), LockController::State::Asking);
        // The box itself, and nothing else, is on screen.
        QCOMPARE(visibleTitles(), QStringList{QStringLiteral("Password Check")});
    }
    // `times` is the total since the fixture was made, not the number of further unlocks: a second
    // full unlock in one test would be waited for with 2.
    void waitUnlocked(int times = 1) const
    {
        QSignalSpy* spy = m_unlocked.get();
        // The macro runs events while it waits, and so the gate's timer can fire and answer the
        // box.
        QTRY_COMPARE_WITH_TIMEOUT(spy->count(), times, 20000);
        QVERIFY(window->isVisible());
        QCOMPARE(locker->state(), LockController::State::Open);
    }
    std::unique_ptr<QSignalSpy> m_unlocked;
};

store::AccountRecord row(const QString& key)
{
    return testing_support::record(key + ".example", key + "@mail.example", key, "pw-" + key, key + " notes");
}

// The order is part of the tests: one Next from the start leads to beta, rows()[1] is beta, and a
// record added later is the fourth.
std::vector<store::AccountRecord> threeRows()
{
    return {row("alpha"), row("beta"), row("gamma")};
}

// Listens for the test's own ping, to know that every signal sent before it was delivered.
class Ping : public QObject {
    Q_OBJECT
public:
    int count = 0;
public slots:
    // Has to be a slot, since QDBusConnection::connect() finds its receiver by the name given with
    // SLOT().
    void ping() { ++count; }
};

// logind as it answers a program that the desktop started outside any session (a systemd user
// service): no session for its PID, the user's display session for "auto".
class FakeLogind : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // Not the c7 path that main() prepares for the other tests, so a controller that reports this
    // one must have got it from here.
    static inline const QString DisplaySession = QStringLiteral("/org/freedesktop/login1/session/_32");
public slots:
    // After sendErrorReply() the caller gets the error, and the empty path that is returned is not
    // sent.
    QDBusObjectPath GetSession(const QString& id)
    {
        if (id == QLatin1String("auto"))
            return QDBusObjectPath(DisplaySession);
        sendErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"), QStringLiteral("No such session"));
        return {};
    }
    // Fails for each process ID, so a session can be found only by asking GetSession for "auto".
    QDBusObjectPath GetSessionByPID(uint)
    {
        sendErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"),
                       QStringLiteral("PID does not belong to any known session"));
        return {};
    }
};

// Runs the command as a process of its own, so the signal arrives over the bus like one from the
// desktop. execute() waits for the end and gives a negative number if the program cannot start or
// crashes, so both count as failure. The list must not be empty.
bool emitSignal(const QStringList& args)
{
    return QProcess::execute(args.first(), args.mid(1)) == 0;
}

} // namespace

class TestLock : public QObject {
    Q_OBJECT
private slots:
    // Runs after each test and each data row. A failed check can leave a test early with boxes
    // still up, and these would spoil the next test's list of visible titles.
    void cleanup()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible())
                w->close();
    }

    void lockAndUnlock_data();
    void lockAndUnlock();
    void minimisedComesBackNormal();
    void editModeKeepsTypedValues_data();
    void editModeKeepsTypedValues();
    void lockForgetsUndo_data();
    void lockForgetsUndo();
    void editModeKeepsAPendingTwoFactorCode_data();
    void editModeKeepsAPendingTwoFactorCode();
    void recordGoneMeanwhile_data();
    void recordGoneMeanwhile();
    void conflictCopyWhileLockedMergedAtUnlock();
    void windowMadeAfterLockFollowsTheFolder();
    void threeWrongAnswersEnd();
    void recoveryPasswordShowsSheet();
    void otherWindowsClose_data();
    void otherWindowsClose();
    void questionBoxesAnswered_data();
    void questionBoxesAnswered();
    void idleTime();
    void busSignals_data();
    void busSignals();
    void sessionFromLogind();
    void screenLockPreferenceOff();
};

void TestLock::lockAndUnlock_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::newRow("Ctrl+L in the main window") << "ctrl+l";
    QTest::newRow("Ctrl+L from a box") << "ctrl+l box";
    QTest::newRow("lock call") << "call";
}

void TestLock::lockAndUnlock()
{
    QFETCH(QString, trigger);
    Fixture f(threeRows());
    // Away from the first record, so that coming back to the right one differs from simply
    // starting over.
    f.child<ui::DataControl>("Adodc1")->navigate(ui::DataControl::Next);
    QCOMPARE(boxText(f.window.get(), "txtdname"), QStringLiteral("beta.example"));
    const QString id = f.number();

    // A copied password goes with the lock.
    QTest::keyClick(f.child<QPushButton>("cmdedit"), Qt::Key_C, Qt::ControlModifier);
    // The key went to a button, since a text box would take Ctrl+C as its own copy command.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("pw-beta"));

    f.gate.answers.enqueue(ProgramPassword);
    // The lambda runs later, inside the password box, but before waitUnlocked() returns, so
    // capturing the locals by reference is fine here.
    f.gate.onAsk = [&] {
        f.checkLockedDown();
        // Read while the box is up: the copied password must be gone by then, not only after the
        // unlock.
        QCOMPARE(QApplication::clipboard()->text(), QString());
    };
    // A text box sees a key before the window's shortcuts do, so the lock is tried from the window
    // and from a box as well as by a direct call.
    if (trigger == "ctrl+l")
        QTest::keyClick(f.window.get(), Qt::Key_L, Qt::ControlModifier);
    else if (trigger == "ctrl+l box")
        QTest::keyClick(f.child<QLineEdit>("txtemail"), Qt::Key_L, Qt::ControlModifier);
    else
        f.locker->lock();
    f.waitUnlocked();

    // Asked exactly as at start: the counter from 0.
    QCOMPARE(f.gate.prompts.mid(1), QStringList{lock::gatePrompt(0)});
    // The record number and the text are both compared: the same record has to be current, not one
    // that only looks like it.
    QCOMPARE(f.number(), id);
    QCOMPARE(boxText(f.window.get(), "txtdname"), QStringLiteral("beta.example"));
    QVERIFY(!f.editMode());
    QVERIFY(f.window->connection().has_value());
    QVERIFY(f.child<ui::DataControl>("Adodc1")->recordset());
    // The window works as before: Next moves on.
    f.child<ui::DataControl>("Adodc1")->navigate(ui::DataControl::Next);
    // Going from beta to gamma shows that the record source itself stands on the old record and
    // not just the texts in the boxes.
    QCOMPARE(boxText(f.window.get(), "txtdname"), QStringLiteral("gamma.example"));
}

// An auto-type minimises the main window; after a lock and the right password it comes back as a
// normal window on the same record, not minimised where the person cannot see it.
void TestLock::minimisedComesBackNormal()
{
    Fixture f(threeRows());
    f.child<ui::DataControl>("Adodc1")->navigate(ui::DataControl::Next);
    const QString id = f.number();
    f.window->showMinimized();
    // The window system may report the new state with a delay, so it is waited for before the
    // lock.
    QTRY_VERIFY(f.window->isMinimized());
    f.gate.answers.enqueue(ProgramPassword);
    f.gate.onAsk = [&] { f.checkLockedDown(); };
    f.locker->lock();
    f.waitUnlocked();
    QVERIFY(!f.window->isMinimized());
    QVERIFY(!(f.window->windowState() & Qt::WindowMinimized));
    QTRY_VERIFY(f.window->isActiveWindow()); // the person just typed the password
    QCOMPARE(f.number(), id);
}

void TestLock::editModeKeepsTypedValues_data()
{
    QTest::addColumn<bool>("adding");
    QTest::newRow("editing a record") << false;
    QTest::newRow("adding a record") << true;
}

void TestLock::editModeKeepsTypedValues()
{
    QFETCH(bool, adding);
    Fixture f(threeRows());
    f.child<ui::DataControl>("Adodc1")->navigate(ui::DataControl::Next);
    f.click(adding ? "cmdadd" : "cmdedit");
    QVERIFY(f.editMode());
    // In the order of Boxes, and each different from what threeRows() stores, so an old value
    // cannot pass for a typed one.
    const QStringList typed{"typed.example", "typed@mail.example", "typed-user", "typed pass", "typed notes"};
    for (int i = 0; i < 5; ++i)
        f.type(Boxes[i], typed[i]);
    QCOMPARE(boxTexts(f.window.get()), typed);

    // Both files are kept as bytes, so any write shows, even one that leaves the records the same.
    const QByteArray database = testing_support::readFile(f.vault.databasePath());
    const QByteArray settings = testing_support::readFile(f.vault.settingsPath());
    f.gate.answers.enqueue(ProgramPassword);
    f.gate.onAsk = [&] {
        f.checkLockedDown();
        QCOMPARE(testing_support::readFile(f.vault.databasePath()), database);
        QCOMPARE(testing_support::readFile(f.vault.settingsPath()), settings);
    };
    // keyClick hands the key to txtaname without moving the focus. The focus stays in txtminfo,
    // the last box typed into, and is expected there again after the unlock.
    QTest::keyClick(f.child<QLineEdit>("txtaname"), Qt::Key_L, Qt::ControlModifier);
    f.waitUnlocked();

    QCOMPARE(testing_support::readFile(f.vault.databasePath()), database);
    QCOMPARE(testing_support::readFile(f.vault.settingsPath()), settings);
    QVERIFY(f.editMode());
    // The typed values were never saved, so reading the record again could not bring them back;
    // they have to be kept over the lock.
    QCOMPARE(boxTexts(f.window.get()), typed);
    QTRY_COMPARE(QApplication::focusWidget(), f.child<QWidget>("txtminfo"));

    // As if the lock never happened: Update writes the typed values where they belonged.
    f.click("cmdupdate");
    QVERIFY(!f.editMode());
    const std::vector<store::AccountRecord> rows = f.vault.rows();
    QCOMPARE(rows.size(), size_t(adding ? 4 : 3));
    // An added record comes last, at index 3. An edited one is beta at index 1, which was current
    // when the lock came.
    const store::AccountRecord& saved = adding ? rows[3] : rows[1];
    // Works because the five fields follow each other in the store in the order of Boxes, starting
    // with FieldDomainName.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(saved.values[size_t(store::FieldDomainName + i)].value_or(QString()), typed[i]);
    // alpha is the record a newly opened source starts on, so this would catch an Update that went
    // to the wrong record after the unlock.
    if (!adding)
        QCOMPARE(rows[0].values[store::FieldDomainName].value_or(QString()), QStringLiteral("alpha.example"));
}

void TestLock::lockForgetsUndo_data()
{
    QTest::addColumn<QString>("box");
    QTest::newRow("a line box") << "txtpassword";
    QTest::newRow("the notes box") << "txtminfo";
}

// A box whose field is empty, typed into and emptied again in edit mode, is empty before and after
// the lock, so the record source has nothing to set in it; its undo steps must go all the same,
// or Ctrl+Z after the unlock brings back what was typed.
void TestLock::lockForgetsUndo()
{
    QFETCH(QString, box);
    const QByteArray name = box.toLatin1();
    // Password and notes are both empty, so either box starts without text.
    Fixture f({testing_support::record("empty.example", "e@mail.example", "e", "", "")});
    f.click("cmdedit");
    QVERIFY(f.editMode());
    auto* widget = f.child<QWidget>(name.constData());
    f.type(name.constData(), QStringLiteral("typed secret"));
    // Emptied with keys, as a person would do it, so that the typed text stays among the undo
    // steps.
    QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(widget, Qt::Key_Delete);
    QCOMPARE(boxText(f.window.get(), name.constData()), QString());
    // One of the two casts gives null, depending on the data row, and the checks below choose by
    // that.
    auto* line = qobject_cast<QLineEdit*>(widget);
    auto* notes = qobject_cast<QPlainTextEdit*>(widget);
    // Without undo steps before the lock, the check after it would pass and prove nothing.
    QVERIFY(line ? line->isUndoAvailable() : notes->document()->isUndoAvailable());

    f.gate.answers.enqueue(ProgramPassword);
    QTest::keyClick(widget, Qt::Key_L, Qt::ControlModifier);
    f.waitUnlocked();
    QVERIFY(f.editMode());
    QCOMPARE(boxText(f.window.get(), name.constData()), QString());
    QVERIFY(line ? !line->isUndoAvailable() && !line->isRedoAvailable() : !notes->document()->isUndoAvailable());
    widget->setFocus();
    // Goes past the flags to the real thing: with the focus in the box, undo must bring nothing
    // back.
    QTest::keyClick(widget, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(boxText(f.window.get(), name.constData()), QString());
}

void TestLock::editModeKeepsAPendingTwoFactorCode_data()
{
    QTest::addColumn<bool>("adding");
    QTest::newRow("editing a record") << false;
    QTest::newRow("adding a record") << true;
}

// A two-factor code set up but not saved yet waits across a lock with the typed values.
void TestLock::editModeKeepsAPendingTwoFactorCode()
{
    QFETCH(bool, adding);
    Fixture f(threeRows());
    f.click(adding ? "cmdadd" : "cmdedit");
    // A new record starts with empty boxes, and Update reports an error for an empty field, so all
    // are filled for the save at the end.
    if (adding)
        for (const char* name : Boxes)
            f.type(name, QStringLiteral("new"));
    f.window->twoFactor()->setUp->trigger();
    otpui::SetupDialog* dialog = f.window->twoFactor()->setupDialog();
    QVERIFY(dialog);
    QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("secretEdit")), QStringLiteral("JBFHX9CSUMMI2IFV"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("okButton")), Qt::LeftButton);
    // The setting is read only when the dialog is gone, because that is the point at which it has
    // been handed over.
    QTRY_VERIFY(!f.window->twoFactor()->setupDialog());
    // Set up in the window but not yet in the database. The file's bytes are taken after this, so
    // a lock that saved the code would show.
    const std::optional<otp::OtpSetting> pending = f.window->twoFactor()->currentSetting();
    QVERIFY(pending);

    const QByteArray database = testing_support::readFile(f.vault.databasePath());
    f.gate.answers.enqueue(ProgramPassword);
    f.gate.onAsk = [&] { f.checkLockedDown(); };
    QTest::keyClick(f.child<QLineEdit>("txtaname"), Qt::Key_L, Qt::ControlModifier);
    f.waitUnlocked();

    QCOMPARE(testing_support::readFile(f.vault.databasePath()), database);
    QVERIFY(f.editMode());
    // Compared before Update, so a code lost in the lock is told apart from one lost in the save.
    QVERIFY(f.window->twoFactor()->currentSetting() == pending);
    f.click("cmdupdate");
    QVERIFY(!f.editMode());
    // Read over a connection of its own, so the result is what was stored and not what the window
    // remembers.
    auto db = f.vault.openDatabase();
    // The first three records have the IDs 1 to 3, so the added one is 4. When editing, the window
    // still stands on the first.
    const std::optional<QString> saved = store::RecordExtras(*db).get(store::uuidOf(*db, adding ? 4 : 1),
                                                                      QString::fromLatin1(store::ExtraOtp));
    QVERIFY(saved);
    // Both are compared as settings and not as text, so the way the URI is written does not
    // matter.
    QVERIFY(otp::OtpSetting::fromUri(*saved) == *pending);
}

void TestLock::recordGoneMeanwhile_data()
{
    QTest::addColumn<int>("position"); // 0-based row current at the lock, deleted while locked
    QTest::addColumn<QString>("after");
    QTest::newRow("a middle record: the next one") << 1 << "gamma.example";
    QTest::newRow("the last record: none") << 2 << "";
}

void TestLock::recordGoneMeanwhile()
{
    QFETCH(int, position);
    QFETCH(QString, after);
    Fixture f(threeRows());
    for (int i = 0; i < position; ++i)
        f.child<ui::DataControl>("Adodc1")->navigate(ui::DataControl::Next);
    // Read before the lock, because the label is empty while the box asks.
    const qint64 id = f.number().toLongLong();
    f.gate.answers.enqueue(ProgramPassword);
    // The record is deleted past the window while it is locked, as another program could do, so
    // the window learns of it only at the unlock.
    f.gate.onAsk = [&] {
        auto db = f.vault.openDatabase();
        store::Statement st(*db, "DELETE FROM Info WHERE ID = ?");
        st.bind(1, id);
        st.step();
    };
    f.locker->lock();
    f.waitUnlocked();
    // With beta gone, gamma is the next record after the old place. With gamma itself gone none
    // follows, and the box stays empty.
    QCOMPARE(boxText(f.window.get(), "txtdname"), after);
}

// The other device's later version of beta, left by the synchroniser beside the vault; returns
// the copy's path.
QString dropConflictCopy(const TestVault& vault)
{
    const QString dir = QFileInfo(vault.databasePath()).absolutePath() + "/";
    const QString copy = dir + "Tresk.sync-conflict-20261224-081500-ABCDEF2.db";
    // Prepared under another name and renamed when complete, so that a window watching the folder
    // does not meet a half-made conflict copy.
    QFile::copy(vault.databasePath(), dir + "copy.tmp");
    store::ConnectionSettings c = vault.connection();
    c.databaseFile = dir + "copy.tmp";
    // The changed e-mail alone would not decide the merge. Modified is raised too, so the copy's
    // beta is later than the vault's and its value wins.
    store::Database::open(c)->exec("UPDATE Info SET EMail = 'there@mail.example' WHERE DomainName = 'beta.example';"
                                   "UPDATE RecordMeta SET Modified = Modified + 60000");
    QFile::rename(dir + "copy.tmp", copy);
    return copy;
}

void TestLock::conflictCopyWhileLockedMergedAtUnlock()
{
    Fixture f(threeRows());
    f.child<ui::DataControl>("Adodc1")->navigate(ui::DataControl::Next);
    QString copy;
    f.gate.answers.enqueue(ProgramPassword);
    // The copy is made from the vault as it is at this moment, so the changed e-mail is the only
    // value in which the records differ.
    f.gate.onAsk = [&] { copy = dropConflictCopy(f.vault); }; // while Tresk is locked
    f.locker->lock();
    f.waitUnlocked();
    // The copy is removed once it is merged, so its absence is the sign that the merge took place.
    QVERIFY(!QFile::exists(copy));
    QCOMPARE(boxText(f.window.get(), "txtdname"), QStringLiteral("beta.example"));
    QCOMPARE(boxText(f.window.get(), "txtemail"), QStringLiteral("there@mail.example"));
}

void TestLock::windowMadeAfterLockFollowsTheFolder()
{
    // The recovery sheet was opened at start, so the program password makes the main window.
    TestVault vault;
    vault.add(threeRows());
    ui::QtDialogs dialogs;
    Gate gate;
    LockController locker(dialogs, vault.settings(), vault.settingsPath());
    std::unique_ptr<frmtresk> made;
    // The controller gets a plain pointer and `made` keeps the ownership, so `made` has to stay
    // alive as long as the controller may use the window.
    locker.setMainWindowFactory([&]() -> lock::Lockable* {
        made = std::make_unique<frmtresk>(dialogs, vault.settings(), vault.settingsPath());
        return made.get();
    });
    QSignalSpy unlocked(&locker, &LockController::unlocked);
    locker.start();
    gate.answers.enqueue(ProgramPassword);
    // There is no main window at this point. The right answer has to call the factory and show
    // what it returns.
    locker.lock();
    QTRY_COMPARE_WITH_TIMEOUT(unlocked.count(), 1, 20000);
    QVERIFY(made && made->isVisible());
    // It merges a conflict copy that arrives while it is open, as the one opened at start does.
    const QString copy = dropConflictCopy(vault);
    // Nothing tells the window about the file; it has to notice the change in the folder by
    // itself, hence the long wait.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(copy), 20000);
    QCOMPARE(vault.rows()[1].values[store::FieldEMail].value_or(QString()), QStringLiteral("there@mail.example"));
}

void TestLock::threeWrongAnswersEnd()
{
    Fixture f(threeRows());
    f.click("cmdedit");
    // A typed value that must not reach the vault when the password is never given.
    f.type("txtdname", "never saved");
    const QByteArray database = testing_support::readFile(f.vault.databasePath());
    QSignalSpy failed(f.locker.get(), &LockController::failed);
    // After the last wrong answer a message box comes up, and `failed` would not be sent while
    // nobody closes it.
    f.gate.answerMessages = true;
    f.gate.answers << "x"
                   << "y"
                   << "z";
    f.locker->lock();
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 20000);
    // The signal's first argument must be 1.
    QCOMPARE(failed.first().first().toInt(), 1);
    // The prompt depends on the number of wrong answers so far, so 0, 1 and 2 show that each
    // answer was counted once.
    QCOMPARE(f.gate.prompts.mid(1), (QStringList{lock::gatePrompt(0), lock::gatePrompt(1), lock::gatePrompt(2)}));
    // One message for three wrong answers: the first two only lead to the next prompt.
    QCOMPARE(f.gate.messages, QStringList{QStringLiteral("Please Check Your Password!")});
    QVERIFY(!f.window->isVisible());
    QCOMPARE(testing_support::readFile(f.vault.databasePath()), database);
    QCOMPARE(f.vault.rows()[0].values[store::FieldDomainName].value_or(QString()), QStringLiteral("alpha.example"));
}

void TestLock::recoveryPasswordShowsSheet()
{
    Fixture f(threeRows());
    f.child<ui::DataControl>("Adodc1")->navigate(ui::DataControl::Next);
    f.click("cmdedit");
    f.type("txtemail", "typed@mail.example");
    QSignalSpy sheet(f.locker.get(), &LockController::sheetShown);
    // The recovery password goes into the same box as the program password, and which of the two
    // it is decides between the sheet and the main window.
    f.gate.answers.enqueue(SecretPassword);
    f.locker->lock();
    QTRY_COMPARE_WITH_TIMEOUT(sheet.count(), 1, 20000);
    QCOMPARE(visibleTitles(), QStringList{QStringLiteral("Secret Passwords:")});
    QVERIFY(!f.window->isVisible());

    // Ctrl+L in the sheet locks again; the program password brings the main window back.
    QWidget* sheetWindow = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == QLatin1String("frmsecpass"))
            sheetWindow = w;
    QVERIFY(sheetWindow);
    // Made active first, so that the key press belongs to the sheet and not to the hidden main
    // window.
    sheetWindow->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(sheetWindow));
    f.gate.answers.enqueue(ProgramPassword);
    QTest::keyClick(sheetWindow->findChild<QPlainTextEdit*>(), Qt::Key_L, Qt::ControlModifier);
    // Still waits for a count of one, although there were two locks: showing the sheet must not be
    // reported as an unlock.
    f.waitUnlocked();
    // The second lock did not lose what the first one kept.
    QCOMPARE(boxText(f.window.get(), "txtdname"), QStringLiteral("beta.example"));
    // Edit mode and the typed e-mail come from before the first lock and have now passed through
    // two.
    QVERIFY(f.editMode());
    QCOMPARE(boxText(f.window.get(), "txtemail"), QStringLiteral("typed@mail.example"));
}

void TestLock::otherWindowsClose_data()
{
    QTest::addColumn<QString>("window");
    QTest::newRow("About") << "about";
    QTest::newRow("Search") << "search";
    QTest::newRow("Print Preview") << "preview";
    QTest::newRow("recovery sheet") << "sheet";
    QTest::newRow("Two-Factor Code") << "code";
    QTest::newRow("Set Up Two-Factor Code") << "setup";
}

void TestLock::otherWindowsClose()
{
    QFETCH(QString, window);
    Fixture f(threeRows());
    // Holds all top-level widgets that exist already, hidden ones too, so that the new window can
    // be told from them.
    const QWidgetList before = QApplication::topLevelWidgets();
    if (window == "about")
        f.window->Label8_Click();
    else if (window == "search")
        f.click("cmdsearch");
    else if (window == "preview")
        f.click("cmdpreview");
    else if (window == "code") {
        // alpha gets a code first, as it is the record shown and without a code there would be
        // nothing to open.
        auto db = f.vault.openDatabase();
        store::RecordExtras(*db).set(store::uuidOf(*db, 1), QString::fromLatin1(store::ExtraOtp),
                                     QStringLiteral("otpauth://totp/alpha?secret=JBFHX9CSUMMI2IFV"));
        f.window->twoFactor()->showCode->trigger();
    } else if (window == "setup") {
        f.click("cmdedit");
        f.window->twoFactor()->setUp->trigger();
    } else {
        store::SheetPasswords p{QStringLiteral("d"), QStringLiteral("p"), QStringLiteral("s")};
        auto* sheet = new lock::frmsecpass(p);
        // Makes closing the sheet destroy it, which the check with the QPointer below relies on.
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->show();
    }
    QWidget* other = nullptr;
    // The macro evaluates the expression again until it is true, so the lambda searches anew each
    // time, and it leaves the window it found in `other`.
    QTRY_VERIFY([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w != f.window.get() && !before.contains(w))
                other = w;
        return other != nullptr;
    }());
    other->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(other));

    f.gate.answers.enqueue(ProgramPassword);
    // Gone, not only hidden, while the password box asks: with it its record source, or the
    // sheet's passwords.
    const QPointer<QWidget> closed(other);
    f.gate.onAsk = [&] {
        f.checkLockedDown();
        QVERIFY(!closed);
    };
    // Ctrl+L in that window.
    QWidget* target = other->focusWidget() ? other->focusWidget() : other;
    QTest::keyClick(target, Qt::Key_L, Qt::ControlModifier);
    f.waitUnlocked();
    QCOMPARE(visibleTitles(), QStringList{QStringLiteral("Tresk")});
    // The window that disabled the main window gave it back.
    QVERIFY(f.window->isEnabled());
    QCOMPARE(boxText(f.window.get(), "txtdname"), QStringLiteral("alpha.example"));
}

void TestLock::questionBoxesAnswered_data()
{
    QTest::addColumn<QString>("box");
    QTest::newRow("delete question") << "delete";
    QTest::newRow("exit question in edit mode") << "exit";
    QTest::newRow("empty field error in edit mode") << "error";
    QTest::newRow("a message of Search") << "search";
}

void TestLock::questionBoxesAnswered()
{
    QFETCH(QString, box);
    Fixture f(threeRows());
    // Starts as the texts on screen and is changed along with the boxes, so at the end it holds
    // what must be there after the unlock.
    QStringList typed = boxTexts(f.window.get());
    const bool editing = box == "exit" || box == "error";
    QPointer<QWidget> search;
    if (box == "search") {
        f.click("cmdsearch");
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("frmsearch") && w->isVisible())
                search = w;
        QVERIFY(search);
    }
    if (editing) {
        f.click("cmdedit");
        f.type("txtaname", "typed-user");
        typed[2] = "typed-user";
        // Emptying the e-mail box is what makes Update show its error. The empty text must come
        // back as well, so it is noted in `typed`.
        if (box == "error") {
            f.child<QLineEdit>("txtemail")->selectAll();
            QTest::keyClick(f.child<QLineEdit>("txtemail"), Qt::Key_Delete);
            typed[1].clear();
        }
    }
    const QByteArray database = testing_support::readFile(f.vault.databasePath());
    QStringList shown;
    // Lock once the box is up (from inside its own loop, as a timer would).
    QTimer locker;
    locker.setInterval(10);
    // The click that opens the box does not return while the box is up, so the lock has to come
    // from a timer that fires inside the box's loop.
    QObject::connect(&locker, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* m = qobject_cast<QMessageBox*>(w); m && m->isVisible()) {
                shown << m->text();
                // Stopped before the lock, because events go on running during it and a second
                // tick must not lock again.
                locker.stop();
                f.locker->lock();
                // The lock closes boxes and windows, so the pointers left in this list may no
                // longer be valid.
                return;
            }
    });
    locker.start();
    f.gate.answers.enqueue(ProgramPassword);
    f.gate.onAsk = [&] {
        f.checkLockedDown();
        QVERIFY(!search); // closed as with Exit, and gone before the password box asks
    };
    // Started from the event loop and not called directly, so that waitUnlocked() is already
    // waiting when the handler blocks in its box.
    QTimer::singleShot(0, f.window.get(), [&] {
        if (box == "delete")
            f.click("cmddelete");
        else if (box == "exit")
            f.window->close();
        else if (box == "search")
            search->findChild<QPushButton*>("Command2")->click(); // nothing to look for: its error
        else
            f.click("cmdupdate");
    });
    f.waitUnlocked();
    // The timer stops at the first box, so one text shows that the box did come up and the lock
    // met it.
    QCOMPARE(shown.size(), 1);

    // The interrupted handler must do nothing on its return: no record deleted, none updated.
    QCOMPARE(testing_support::readFile(f.vault.databasePath()), database);
    QCOMPARE(f.vault.rows().size(), size_t(3));
    // A lock keeps edit mode where it was on and must not turn it on elsewhere.
    QCOMPARE(f.editMode(), editing);
    QCOMPARE(boxTexts(f.window.get()), typed);
    // No box is left over from the interrupted handler, nor the window it came from.
    QCOMPARE(visibleTitles(), QStringList{QStringLiteral("Tresk")});
    QVERIFY(f.window->isEnabled());
}

void TestLock::idleTime()
{
    {
        Fixture off(threeRows(), {{"LockAfterIdleSeconds", "0"}});
        // 0 seconds turns the idle lock off, which is reported as -1. The block ends this fixture
        // before the next one opens its window.
        QCOMPARE(off.locker->idleRemainingMs(), -1);
    }
    Fixture f(threeRows(), {{"LockAfterIdleSeconds", "2"}});
    // The preference counts in seconds and the timer in milliseconds, so 2 becomes 2000.
    QCOMPARE(f.locker->idleIntervalMs(), 2000);
    // Half the time gone, so that a new start shows.
    const auto halfGone = [&] { QTRY_VERIFY(f.locker->idleRemainingMs() >= 0 && f.locker->idleRemainingMs() < 1000); };
    // A key press or a mouse button in a Tresk window starts the time again.
    halfGone();
    QTest::keyClick(f.child<QLineEdit>("txtdname"), Qt::Key_Right);
    QVERIFY(f.locker->idleRemainingMs() > 1500);
    halfGone();
    QTest::mouseClick(f.child<QLineEdit>("txtemail"), Qt::LeftButton);
    QVERIFY(f.locker->idleRemainingMs() > 1500);
    // So does a shortcut: its Ctrl is a key press, though the shortcut takes the letter.
    halfGone();
    QTest::keyClick(f.child<QLineEdit>("txtemail"), Qt::Key_B, Qt::ControlModifier);
    // Shows that the shortcut did its work, here copying alpha's account name, so the letter was
    // taken and not typed into the box.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("alpha"));
    QVERIFY(f.locker->idleRemainingMs() > 1500);

    f.gate.answers.enqueue(ProgramPassword);
    f.gate.onAsk = [&] { f.checkLockedDown(); };
    // No lock is asked for: the two seconds have to run out by themselves, well within the 20
    // seconds allowed for the wait.
    f.waitUnlocked();
    // Running again after the unlock.
    QVERIFY(f.locker->idleRemainingMs() >= 0);
}

// Each row is a full command line that sends one signal, and tells whether that signal must lock.
void TestLock::busSignals_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<bool>("locks");
    const QString fdo = QStringLiteral("/org/freedesktop/ScreenSaver");
    QTest::newRow("screen saver starts") << QStringList{
        "gdbus", "emit", "--session", "--object-path", fdo, "--signal", "org.freedesktop.ScreenSaver.ActiveChanged",
        "true"} << true;
    // Same signal as the row above with the other argument, so the value has to be looked at and
    // not just the name.
    QTest::newRow("screen saver stops") << QStringList{
        "gdbus", "emit", "--session", "--object-path", fdo, "--signal", "org.freedesktop.ScreenSaver.ActiveChanged",
        "false"} << false;
    QTest::newRow("GNOME screen saver starts") << QStringList{
        "dbus-send",   "--session", "--type=signal", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver.ActiveChanged",
        "boolean:true"} << true;
    // c7 is the session that main() puts in the environment, so this object path is the program's
    // own.
    QTest::newRow("this session locks") << QStringList{"gdbus",
                                                       "emit",
                                                       "--system",
                                                       "--object-path",
                                                       "/org/freedesktop/login1/session/c7",
                                                       "--signal",
                                                       "org.freedesktop.login1.Session.Lock"}
                                        << true;
    // Differs from the row above only in the session, so a listener that took Lock from any path
    // would fail here.
    QTest::newRow("another session locks") << QStringList{"gdbus",
                                                          "emit",
                                                          "--system",
                                                          "--object-path",
                                                          "/org/freedesktop/login1/session/c8",
                                                          "--signal",
                                                          "org.freedesktop.login1.Session.Lock"}
                                           << false;
    QTest::newRow("suspend starts") << QStringList{"dbus-send",
                                                   "--system",
                                                   "--type=signal",
                                                   "/org/freedesktop/login1",
                                                   "org.freedesktop.login1.Manager.PrepareForSleep",
                                                   "boolean:true"}
                                    << true;
    // logind sends PrepareForSleep twice, with true before the suspend and false after it. Only
    // the first must lock.
    QTest::newRow("resume") << QStringList{"gdbus",
                                           "emit",
                                           "--system",
                                           "--object-path",
                                           "/org/freedesktop/login1",
                                           "--signal",
                                           "org.freedesktop.login1.Manager.PrepareForSleep",
                                           "false"}
                            << false;
}

void TestLock::busSignals()
{
    QFETCH(QStringList, command);
    QFETCH(bool, locks);
    Fixture f(threeRows());
    // The path comes from the XDG_SESSION_ID set in main(). Without it the Lock rows could not
    // tell this session from another.
    QCOMPARE(f.locker->sessionPath(), QStringLiteral("/org/freedesktop/login1/session/c7"));
    QSignalSpy lockedDown(f.locker.get(), &LockController::lockedDown);
    // Queued for the rows that must not lock too, so that a wrong lock would be answered and not
    // leave a box waiting.
    f.gate.answers.enqueue(ProgramPassword);

    // The ping has to go over the same bus as the signal, because only there does its arrival say
    // anything about the signal before it.
    const bool system = command.contains("--system");
    QDBusConnection bus = system ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
    Ping ping;
    // The empty service name accepts any sender, which is needed because each command connects
    // under a new name.
    QVERIFY(bus.connect(QString(), "/org/tresk/Test", "org.tresk.Test", "Ping", &ping, SLOT(ping())));
    QVERIFY(emitSignal(command));
    QVERIFY(emitSignal({"gdbus", "emit", system ? "--system" : "--session", "--object-path", "/org/tresk/Test",
                        "--signal", "org.tresk.Test.Ping"}));
    // Everything sent before the ping has been delivered once the ping is.
    QTRY_COMPARE_WITH_TIMEOUT(ping.count, 1, 20000);
    if (locks) {
        // The lock may start a little after the signal was delivered, so it is waited for.
        QTRY_COMPARE(lockedDown.count(), 1);
        f.waitUnlocked();
    } else {
        // A count of 0 means something only because the ping has arrived: the signal had its
        // chance by then.
        QCOMPARE(lockedDown.count(), 0);
        QCOMPARE(f.locker->state(), LockController::State::Open);
        QVERIFY(f.window->isVisible());
    }
}

void TestLock::sessionFromLogind()
{
    // Started without XDG_SESSION_ID, Tresk asks logind for its session.
    FakeLogind logind;
    const QString name = QStringLiteral("fake-logind");
    // A connection of its own for the fake service, apart from the application's system bus, so
    // calls and answers pass over the bus as with the real one.
    QDBusConnection service = QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
    const QByteArray sessionId = qgetenv("XDG_SESSION_ID");
    qunsetenv("XDG_SESSION_ID");
    // Runs on each way out, also after a failed check, as later tests need the c7 session back.
    // Being declared after `logind`, it cuts the connection while the object still exists.
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_SESSION_ID", sessionId);
        QDBusConnection::disconnectFromBus(name);
    });
    // The object is registered before the name, so whoever finds the service also finds its
    // manager object.
    QVERIFY(service.registerObject("/org/freedesktop/login1", &logind, QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerService("org.freedesktop.login1"));

    // Made only now, since the controller starts in here and must find the variable unset and the
    // service running.
    Fixture f(threeRows());
    // The answer comes over the bus, so the path may not be known yet when the fixture is ready.
    QTRY_COMPARE_WITH_TIMEOUT(f.locker->sessionPath(), FakeLogind::DisplaySession, 20000);
    // Once a ping added after it arrives, the session's Lock is listened for too.
    Ping ping;
    QVERIFY(QDBusConnection::systemBus().connect(QString(), "/org/tresk/Test", "org.tresk.Test", "Ping", &ping,
                                                 SLOT(ping())));
    QVERIFY(emitSignal(
        {"gdbus", "emit", "--system", "--object-path", "/org/tresk/Test", "--signal", "org.tresk.Test.Ping"}));
    QTRY_COMPARE_WITH_TIMEOUT(ping.count, 1, 20000);

    // Made after the path is known and just before the signal, so the one lock it counts belongs
    // to this Lock signal.
    QSignalSpy lockedDown(f.locker.get(), &LockController::lockedDown);
    f.gate.answers.enqueue(ProgramPassword);
    QVERIFY(emitSignal({"gdbus", "emit", "--system", "--object-path", FakeLogind::DisplaySession, "--signal",
                        "org.freedesktop.login1.Session.Lock"}));
    QTRY_COMPARE_WITH_TIMEOUT(lockedDown.count(), 1, 20000);
    f.waitUnlocked();
}

void TestLock::screenLockPreferenceOff()
{
    Fixture f(threeRows(), {{"LockOnScreenLock", "false"}});
    QSignalSpy lockedDown(f.locker.get(), &LockController::lockedDown);
    // Each bus's own ping, since the two buses keep no order between them.
    Ping sessionPing, systemPing;
    QVERIFY(QDBusConnection::sessionBus().connect(QString(), "/org/tresk/Test", "org.tresk.Test", "Ping", &sessionPing,
                                                  SLOT(ping())));
    QVERIFY(QDBusConnection::systemBus().connect(QString(), "/org/tresk/Test", "org.tresk.Test", "Ping", &systemPing,
                                                 SLOT(ping())));
    // The three signals that follow each lock in busSignals(), so the preference alone makes the
    // difference here.
    QVERIFY(emitSignal({"gdbus", "emit", "--session", "--object-path", "/org/freedesktop/ScreenSaver", "--signal",
                        "org.freedesktop.ScreenSaver.ActiveChanged", "true"}));
    QVERIFY(emitSignal({"gdbus", "emit", "--system", "--object-path", "/org/freedesktop/login1/session/c7", "--signal",
                        "org.freedesktop.login1.Session.Lock"}));
    QVERIFY(emitSignal({"gdbus", "emit", "--system", "--object-path", "/org/freedesktop/login1", "--signal",
                        "org.freedesktop.login1.Manager.PrepareForSleep", "true"}));
    // The pings go out last on both buses, so their arrival means that the three signals were
    // delivered before them.
    for (const char* bus : {"--session", "--system"})
        QVERIFY(
            emitSignal({"gdbus", "emit", bus, "--object-path", "/org/tresk/Test", "--signal", "org.tresk.Test.Ping"}));
    QTRY_COMPARE_WITH_TIMEOUT(sessionPing.count, 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(systemPing.count, 1, 20000);
    QCOMPARE(lockedDown.count(), 0);
    // Ctrl+L still locks.
    f.gate.answers.enqueue(ProgramPassword);
    // The preference covers only the signals from the desktop, not a lock that the user asks for.
    QTest::keyClick(f.window.get(), Qt::Key_L, Qt::ControlModifier);
    f.waitUnlocked();
}

int main(int argc, char** argv)
{
    // Two buses of the test's own: one as the session bus, one standing in for the system bus.
    testing_support::PrivateBus session("DBUS_SESSION_BUS_ADDRESS");
    testing_support::PrivateBus system("DBUS_SYSTEM_BUS_ADDRESS");
    // Without the buses the test ends as failed rather than using the desktop's own, where its
    // signals would reach other programs.
    if (!session.ok() || !system.ok()) {
        std::fprintf(stderr, "could not start a private dbus-daemon\n");
        return 1;
    }
    ::setenv("XDG_SESSION_ID", "c7", 1);
    // Made by hand and not by QTEST_MAIN, because the bus addresses and the session ID must be in
    // the environment before Qt first connects. As it is declared after the buses, it is also
    // destroyed before their daemons are stopped.
    QApplication app(argc, argv);
    TestLock test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_lock.moc"
