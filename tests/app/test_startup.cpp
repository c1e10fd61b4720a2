// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/instancelock.h"
#include "app/startup.h"

#include "files.h"
#include "scripteddialogs.h"
#include "testvault.h"

#include "ui/dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

using testing_support::ProgramPassword;
using testing_support::readFile;
using testing_support::ScriptedDialogs;
using testing_support::TestVault;
using testing_support::writeFile;

// The start-up failures: each ends with a clear "Error" box naming the file and a failure status,
// and never writes to the files it could not use.
class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void brokenSettings_data();
    void brokenSettings();
    void databaseCannotOpen_data();
    void databaseCannotOpen();
    void failedLogin();
    void aSecondTreskOnTheSameVaultIsRefused();
};

// Each row pairs the raw bytes of a settings file with a piece of text the error box must contain.
void TestStartup::brokenSettings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("cause");
    QTest::newRow("not json") << QByteArray("{ not json") << "not valid JSON";
    // This one parses, so the format check must stop it, and the message has to name the number
    // found.
    QTest::newRow("unknown format") << QByteArray(R"({"format": 7})") << "format 7";
    // Format 1 with a kdf block: the format is accepted, and the absent password entry is what
    // gets reported.
    QTest::newRow("missing slots") << QByteArray(
        R"({"format":1,"DatabaseFile":"x.db","kdf":{"algorithm":"argon2id13","opslimit":1,)"
        R"("memlimit":8192,"salt":"AAAAAAAAAAAAAAAAAAAAAA=="}})")
                                   << "\"ProgramPassword\" entry is missing";
    QTest::newRow("empty file") << QByteArray() << "not valid JSON";
}

void TestStartup::brokenSettings()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, cause);
    TestVault vault;
    QVERIFY(writeFile(vault.settingsPath(), bytes));
    ScriptedDialogs dialogs;

    QCOMPARE(app::runTresk(dialogs, vault.settingsPath(), vault.databasePath()), 1);
    // calls counts password prompts as well as messages, so a single call means the error came
    // before any password was asked for.
    QCOMPARE(dialogs.calls.size(), 1);
    const auto& box = dialogs.calls.first();
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.flags, int(ui::MB_ICONERROR));
    QVERIFY2(box.prompt.contains(vault.settingsPath()), qPrintable(box.prompt));
    QVERIFY2(box.prompt.contains(cause), qPrintable(box.prompt));
    QCOMPARE(readFile(vault.settingsPath()), bytes);
}

// The damage column is a word the test acts on: "remove" deletes the database, any other word
// overwrites it.
void TestStartup::databaseCannotOpen_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("cause");
    QTest::newRow("missing") << "remove"
                             << "does not exist";
    QTest::newRow("garbage") << "garbage"
                             << "password is wrong";
}

// The settings stay as they were, so the start gets through the login and fails only at the
// database.
void TestStartup::databaseCannotOpen()
{
    QFETCH(QString, damage);
    QFETCH(QString, cause);
    TestVault vault;
    QByteArray before;
    if (damage == "remove") {
        QVERIFY(QFile::remove(vault.databasePath()));
    } else {
        before = QByteArray(8192, 'x');
        QVERIFY(writeFile(vault.databasePath(), before));
    }
    ScriptedDialogs dialogs;
    // Without a queued answer the run would end as in failedLogin, before the database is reached.
    dialogs.inputAnswers.enqueue(ProgramPassword);

    QCOMPARE(app::runTresk(dialogs, vault.settingsPath(), vault.databasePath()), 1);
    const QStringList texts = dialogs.messageTexts();
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts.first().contains(vault.databasePath()), qPrintable(texts.first()));
    QVERIFY2(texts.first().contains(cause), qPrintable(texts.first()));
    QCOMPARE(dialogs.messages().first().title, QStringLiteral("Error"));
    QCOMPARE(dialogs.messages().first().flags, int(ui::MB_ICONERROR));
    // Opening never creates or changes the file.
    if (damage == "remove")
        QVERIFY(!QFile::exists(vault.databasePath()));
    else
        QCOMPARE(readFile(vault.databasePath()), before);
    // Retried through the event loop because widgets may go away only later; a leftover widget
    // passes as long as no window is active.
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty() || !QApplication::activeWindow());
}

// No answers are queued, so none of the prompts gets the password.
void TestStartup::failedLogin()
{
    TestVault vault;
    ScriptedDialogs dialogs;
    QCOMPARE(app::runTresk(dialogs, vault.settingsPath(), vault.databasePath()), 1);
    const auto msgs = dialogs.messages();
    QCOMPARE(msgs.size(), 1);
    QCOMPARE(msgs.first().prompt, QStringLiteral("Please Check Your Password!"));
    QCOMPARE(msgs.first().flags, int(ui::MB_ICONINFORMATION));
    QCOMPARE(msgs.first().title, QStringLiteral("Error"));
    QCOMPARE(dialogs.calls.size(), 4); // three prompts, then the message
}

// Starts the real binary on a home directory of its own, waits until it holds the lock, tries a
// second start in this process, then ends the first and takes the lock here.
void TestStartup::aSecondTreskOnTheSameVaultIsRefused()
{
    // The real program, at its password box, holds the vault; this process is the second start.
    TestVault vault;
    QTemporaryDir home;
    // XDG_CONFIG_HOME is set to config under home below, so this is the settings path the first
    // process finds by itself. Both starts must name the same file, since the lock is asked for by
    // that path.
    const QString settings = home.filePath("config/tresk/tresk.json");
    QVERIFY(QDir().mkpath(QFileInfo(settings).absolutePath()));
    QVERIFY(QFile::copy(vault.settingsPath(), settings));
    QVERIFY(QDir().mkpath(home.filePath("run")));
    // The XDG runtime directory has to be open to its owner alone, hence mode 0700.
    QVERIFY(QFile::setPermissions(home.filePath("run"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QProcess first;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    first.setProcessEnvironment(env);
    first.start(TRESK_BINARY, {});
    QVERIFY(first.waitForStarted());
    // A failed check returns from the test at once, so the process is ended here. Declared after
    // home, the guard runs before the directory is removed.
    auto cleanup = qScopeGuard([&] {
        first.kill();
        first.waitForFinished(5000);
    });
    // Being started does not yet mean holding the lock. Each try uses a new probe: if it gets the
    // lock, the first process is not that far, and the condition stays false.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            app::InstanceLock probe;
            return !probe.acquire(settings) && probe.runningElsewhere();
        }(),
        10000);

    const QByteArray before = readFile(vault.databasePath());
    ScriptedDialogs dialogs;
    dialogs.inputAnswers.enqueue(ProgramPassword);
    QCOMPARE(app::runTresk(dialogs, settings, vault.databasePath()), 1);
    // Said plainly, before any password box: nothing of the vault was opened.
    const QStringList texts = dialogs.messageTexts();
    QCOMPARE(dialogs.calls.size(), 1);
    QVERIFY2(texts.value(0).startsWith("Tresk is already running for this vault"), qPrintable(texts.value(0)));
    QVERIFY2(texts.value(0).contains(settings), qPrintable(texts.value(0)));
    QCOMPARE(readFile(vault.databasePath()), before);
    QCOMPARE(first.state(), QProcess::Running);

    // Once the first has ended, Tresk starts again (the kernel let the lock go with the process).
    first.kill();
    // kill() only sends the signal; the lock is sure to be free only after the process has ended.
    QVERIFY(first.waitForFinished(5000));
    app::InstanceLock again;
    QVERIFY2(again.acquire(settings), qPrintable(again.errorText()));
}

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
