// SPDX-License-Identifier: GPL-3.0-or-later
// Who is asking at a door, told from the kernel and /proc of real processes; the one approval
// window, whose answers wait for the person; and "always", kept by program, not by process.
#include "files.h"
#include "testvault.h"

#include "access/approvalwindow.h"
#include "access/grants.h"
#include "access/peer.h"

#include <QApplication>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using approval::ApprovalWindow;
using approval::Peer;

namespace {

// A child that connects to the socket at argv[1] and stays until it is ended.
const char* const Connect = "import socket, sys, time\n"
                            "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                            "time.sleep(60)\n";

QString python()
{
    return QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
}

} // namespace

class TestAccess : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void aSocketPeerIsNamedByItsExecutableAndParent();
    void aProgramStartedByABrowserCountsAsTheBrowsers();
    void theWindowNamesTheProgramAndSaysWhenItIsNoBrowser();
    void anEarlyPressDoesNothing_data();
    void anEarlyPressDoesNothing();
    void losingActivationStartsTheWaitAgain();
    void alwaysIsKeptByProgramNotByProcess();

private:
    // The peer of a child started as `program args…` that connects to our socket.
    Peer peerOf(const QString& program, const QStringList& args);
    void show(QWidget* w);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QLocalServer> m_server;
    std::vector<std::unique_ptr<QProcess>> m_children;
};

void TestAccess::init()
{
    if (python().isEmpty())
        QSKIP("python3 is not installed");
    m_dir = std::make_unique<QTemporaryDir>();
    m_server = std::make_unique<QLocalServer>();
    QVERIFY(m_server->listen(m_dir->filePath("door.sock")));
}

void TestAccess::cleanup()
{
    for (auto& child : m_children) {
        child->kill();
        child->waitForFinished(5000);
    }
    m_children.clear();
    m_server.reset();
    for (QWidget* w : QApplication::topLevelWidgets())
        delete w;
    m_dir.reset();
}

Peer TestAccess::peerOf(const QString& program, const QStringList& args)
{
    m_children.push_back(std::make_unique<QProcess>());
    QProcess& child = *m_children.back();
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(program, args);
    if (!m_server->waitForNewConnection(10000))
        return {};
    QLocalSocket* socket = m_server->nextPendingConnection();
    return approval::peerOfSocket(int(socket->socketDescriptor()));
}

void TestAccess::show(QWidget* w)
{
    w->show();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
}

void TestAccess::aSocketPeerIsNamedByItsExecutableAndParent()
{
    const Peer p = peerOf(python(), {"-c", Connect, m_server->fullServerName()});
    QVERIFY(p.known);
    QCOMPARE(p.pid, m_children.back()->processId());
    QCOMPARE(p.uid, getuid());
    QCOMPARE(p.executable, QFileInfo(python()).canonicalFilePath());
    QCOMPARE(p.parentPid, qint64(QCoreApplication::applicationPid()));
    QCOMPARE(p.parentExecutable, QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    QVERIFY(!p.isBrowser());
    QVERIFY2(p.describe().contains(p.executable), qPrintable(p.describe()));
    // The same from the PID alone, as a bus daemon gives it.
    const Peer again = approval::peerOfPid(p.pid);
    QCOMPARE(again.executable, p.executable);
    QCOMPARE(again.parentExecutable, p.parentExecutable);
}

void TestAccess::aProgramStartedByABrowserCountsAsTheBrowsers()
{
    // A shell under a browser's name starts the connecting child, as Chromium starts the host.
    const QString browser = m_dir->filePath("chromium");
    QVERIFY(QFile::copy("/bin/sh", browser));
    const QString script = QStringLiteral("'%1' -c '%2' '%3'; true")
                               .arg(python(), QString::fromLatin1(Connect), m_server->fullServerName());
    const Peer p = peerOf(browser, {"-c", script});
    QVERIFY(p.known);
    QCOMPARE(p.executable, QFileInfo(python()).canonicalFilePath());
    QCOMPARE(p.parentExecutable, QFileInfo(browser).canonicalFilePath());
    QCOMPARE(p.browser, QString("Chromium"));
    QVERIFY2(p.describe().contains("started by Chromium"), qPrintable(p.describe()));
}

void TestAccess::theWindowNamesTheProgramAndSaysWhenItIsNoBrowser()
{
    const Peer p = peerOf(python(), {"-c", Connect, m_server->fullServerName()});
    ApprovalWindow::Question q{"Tresk - Connect a Browser", "It asks to fill logins from Tresk.",
                               ApprovalWindow::Choices::AllowDeny, true};
    auto* w = new ApprovalWindow(p, q);
    show(w);
    QCOMPARE(w->windowTitle(), QString("Tresk - Connect a Browser"));
    QVERIFY(w->findChild<QLabel*>("lblprogram")->text().contains(p.executable));
    QVERIFY(w->findChild<QLabel*>("lblnotabrowser"));
    QVERIFY(w->findChild<QLabel*>("lblnotabrowser")->isVisible());
    QVERIFY(!w->findChild<QPushButton*>("cmdalways"));

    // A browser is not warned about; the three answers where the door wants them.
    Peer browser = p;
    browser.browser = "Firefox";
    q.choices = ApprovalWindow::Choices::OnceAlwaysDeny;
    ApprovalWindow other(browser, q);
    QVERIFY(!other.findChild<QLabel*>("lblnotabrowser"));
    QVERIFY(other.findChild<QPushButton*>("cmdalways"));
}

void TestAccess::anEarlyPressDoesNothing_data()
{
    QTest::addColumn<QString>("press"); // a button's name, or a key
    QTest::addColumn<int>("answer");
    QTest::newRow("click Allow") << "cmdallow" << int(ApprovalWindow::Answer::AllowOnce);
    QTest::newRow("click Always") << "cmdalways" << int(ApprovalWindow::Answer::Always);
    QTest::newRow("Alt+A") << "Alt+A" << int(ApprovalWindow::Answer::AllowOnce);
    QTest::newRow("Alt+P") << "Alt+P" << int(ApprovalWindow::Answer::Always);
    QTest::newRow("Enter is Deny") << "Enter" << int(ApprovalWindow::Answer::Deny);
}

void TestAccess::anEarlyPressDoesNothing()
{
    QFETCH(QString, press);
    QFETCH(int, answer);
    Peer p;
    auto* w = new ApprovalWindow(p, {"Tresk - Test", "A test asks.", ApprovalWindow::Choices::OnceAlwaysDeny, false});
    QList<int> answers;
    connect(w, &ApprovalWindow::answered, this, [&](ApprovalWindow::Answer a) { answers << int(a); });
    auto doPress = [&] {
        if (press.startsWith("cmd"))
            QTest::mouseClick(w->findChild<QPushButton*>(press), Qt::LeftButton);
        else if (press == "Enter")
            QTest::keyClick(w, Qt::Key_Return);
        else
            QTest::keyClick(w, press == "Alt+A" ? Qt::Key_A : Qt::Key_P, Qt::AltModifier);
    };
    QElapsedTimer shown;
    show(w);
    shown.start();
    doPress();
    QCoreApplication::processEvents();
    QVERIFY(answers.isEmpty());
    QVERIFY(w->isVisible());
    // The same press once the window has been in front for a moment is the answer.
    QTRY_VERIFY_WITH_TIMEOUT(w->isArmed(), 5000);
    QVERIFY(shown.elapsed() >= ApprovalWindow::ArmDelayMs - 50);
    doPress();
    QTRY_COMPARE(answers, QList<int>{answer});
    QVERIFY(!w->isVisible());
    QCOMPARE(int(w->answer()), answer);
}

void TestAccess::losingActivationStartsTheWaitAgain()
{
    Peer p;
    auto* w = new ApprovalWindow(p, {"Tresk - Test", "A test asks.", ApprovalWindow::Choices::AllowDeny, false});
    auto* elsewhere = new QWidget;
    elsewhere->setObjectName("elsewhere");
    show(w);
    QTest::qWait(ApprovalWindow::ArmDelayMs * 6 / 10);
    show(elsewhere); // another window takes the focus before the wait is over
    QVERIFY(!w->isActiveWindow());
    QTest::qWait(ApprovalWindow::ArmDelayMs * 6 / 10);
    QVERIFY(!w->isArmed());
    QElapsedTimer back;
    show(w);
    back.start();
    QTest::qWait(ApprovalWindow::ArmDelayMs * 6 / 10);
    QVERIFY(!w->isArmed()); // more than the delay since it was first shown, not since it came back
    QVERIFY(!w->findChild<QPushButton*>("cmdallow")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(w->isArmed(), 5000);
    QVERIFY(back.elapsed() >= ApprovalWindow::ArmDelayMs - 50);
    // Armed, then sent behind: disarmed at once.
    show(elsewhere);
    QVERIFY(!w->isArmed());
}

void TestAccess::alwaysIsKeptByProgramNotByProcess()
{
    testing_support::TestVault vault;
    auto db = vault.openDatabase();
    const QString program = m_dir->filePath("helper");
    QVERIFY(QFile::copy(python(), program));
    const QStringList args{"-c", Connect, m_server->fullServerName()};

    const Peer first = peerOf(program, args);
    QCOMPARE(first.executable, QFileInfo(program).canonicalFilePath());
    QVERIFY(!approval::isAlwaysAllowed(*db, "ssh-agent", first));
    QVERIFY(approval::allowAlways(*db, "ssh-agent", first));
    QVERIFY(approval::isAlwaysAllowed(*db, "ssh-agent", first));
    QVERIFY(!approval::isAlwaysAllowed(*db, "secret-service", first)); // one door's grant only

    // The same program again, another process: still allowed.
    const Peer second = peerOf(program, args);
    QVERIFY(second.pid != first.pid);
    QVERIFY(approval::isAlwaysAllowed(*db, "ssh-agent", second));
    // The same file under another path is another program.
    QVERIFY(!approval::isAlwaysAllowed(*db, "ssh-agent", peerOf(python(), args)));

    // The file changed in place (a new build, or someone else's): asked again.
    for (auto& child : m_children) {
        child->kill();
        child->waitForFinished(5000);
    }
    {
        QFile f(program);
        QVERIFY(f.open(QIODevice::Append));
        f.write("changed");
    }
    const Peer changed = peerOf(program, args);
    QCOMPARE(changed.executable, first.executable);
    QVERIFY(!approval::isAlwaysAllowed(*db, "ssh-agent", changed));

    QCOMPARE(approval::listGrants(*db).size(), size_t(1));
    QVERIFY(approval::forgetGrant(*db, "ssh-agent", first.executable));
    QVERIFY(approval::listGrants(*db).empty());
    QVERIFY(!approval::isAlwaysAllowed(*db, "ssh-agent", second));
}

QTEST_MAIN(TestAccess)
#include "test_access.moc"
