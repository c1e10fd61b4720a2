// SPDX-License-Identifier: GPL-3.0-or-later
// tresk-cli browser: setup writes manifests the doctor accepts; the doctor names each cause it can
// see, one broken on purpose per case; list and forget manage the associations.
#include "clirun.h"
#include "files.h"
#include "impostor.h"

#include "browser/associations.h"
#include "browser/server.h"
#include "browser/serverkey.h"
#include "store/settings.h"

#include <sodium.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using testing_support::line;
using testing_support::runCli;
using testing_support::TestVault;

namespace {

// Runs the browser commands of tresk-cli in a throw-away home, configuration and runtime folder
// and checks exit codes and printed sentences. init() builds that sandbox and points the
// environment at it, setup() writes the manifests into it, and the doctor is then run on it as it
// is or after one thing was broken. Where a listening Tresk is wanted, ServerThread runs a
// browser::Server over OpenVault, which offers no database connection. The environment belongs to
// the whole process, so cleanup() must put it back before the next init() saves it.
class OpenVault : public browser::Vault {
public:
    std::optional<store::ConnectionSettings> connection() override { return std::nullopt; }
    // The path is worked out on each call, so it follows the XDG_CONFIG_HOME that init() set; the
    // impostor test publishes its key to the same path.
    QString publishedKeyPath() override { return browser::publishedKeyPath(store::Settings::defaultPath()); }
};

// Tresk's server in a thread of its own: the doctor waits for its answer without an event loop.
class ServerThread : public QThread {
public:
    // Written by run() before ready is released and read by the test after acquire(): the
    // semaphore is what orders the two threads. It stays empty when listen() failed, which the
    // tests check before they run the doctor.
    QString path;
    QSemaphore ready;
    // Vault and server are made here, not in the constructor, so that they belong to this thread
    // and its event loop serves them. quit() ends that loop; the server, declared last, is then
    // destroyed before the vault it was given.
    void run() override
    {
        OpenVault vault;
        browser::Server server(vault);
        if (server.listen())
            path = server.path();
        // Released whether or not listen() worked: on success alone, a failure would leave the
        // test blocked in acquire() instead of failing on the empty path. A client that connects
        // before exec() waits in the socket's queue.
        ready.release();
        exec();
    }
};

// Writes a stub that ends at once with success. It needs the execute bits, since a search of PATH
// passes over files without them; false means that writing or chmod failed.
bool makeProgram(const QString& path)
{
    return testing_support::writeFile(path, "#!/bin/sh\nexit 0\n")
           && ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
}

} // namespace

class TestBrowserCommands : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void setupWritesWhatTheDoctorAccepts();
    void doctorNamesTheCause_data();
    void doctorNamesTheCause();
    void doctorTellsAnImpostorFromTresk();
    void listAndForget();
    void wrongActionsAreUsageErrors();

private:
    QString host() const { return m_dir->filePath("host/tresk-browser-host"); }
    QString runtime() const { return m_dir->filePath("runtime"); }
    // Needs init() to have run. With --host the manifests name the copy in the sandbox, which a
    // case can remove or chmod without touching the built binary.
    testing_support::CliResult setup() { return runCli({"browser", "setup", "--host", host()}); }

    // Made anew for each test and each data row, as init() and cleanup() run around them;
    // resetting it deletes the folder with what the test left there.
    std::unique_ptr<QTemporaryDir> m_dir;
    // qgetenv() gives a null array for a variable that is not set and an empty one for a variable
    // set to nothing; cleanup() relies on that difference.
    QByteArray m_path, m_home, m_config, m_runtime;
};

void TestBrowserCommands::init()
{
    m_path = qgetenv("PATH");
    m_home = qgetenv("HOME");
    m_config = qgetenv("XDG_CONFIG_HOME");
    m_runtime = qgetenv("XDG_RUNTIME_DIR");
    m_dir = std::make_unique<QTemporaryDir>();
    for (const char* d : {"home", "config", "bin", "host"})
        QVERIFY(QDir().mkpath(m_dir->filePath(d)));
    QVERIFY(QDir().mkdir(runtime()));
    QVERIFY(::chmod(QFile::encodeName(runtime()).constData(), 0700) == 0);
    // Both browsers are installed, as Debian's packages; tresk is beside the host, not on PATH.
    QVERIFY(makeProgram(m_dir->filePath("bin/chromium")));
    QVERIFY(makeProgram(m_dir->filePath("bin/firefox-esr")));
    QVERIFY(QFile::copy(TRESK_BROWSER_HOST_BINARY, host()));
    // With PATH reduced to the bin folder, this stub is the one tresk that can be found. Removing
    // it gives the case where Tresk cannot be started.
    QVERIFY(makeProgram(m_dir->filePath("host/tresk")));
    // PATH is replaced, not extended, so a browser installed on the machine through it cannot
    // change what the doctor finds. This is also why the impostor test looks for python3 in
    // /usr/bin by name.
    qputenv("PATH", QFile::encodeName(m_dir->filePath("bin")));
    qputenv("HOME", QFile::encodeName(m_dir->filePath("home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath("config")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime()));
}

void TestBrowserCommands::cleanup()
{
    qputenv("PATH", m_path);
    qputenv("HOME", m_home);
    for (const auto& [name, value] :
         {std::pair{"XDG_CONFIG_HOME", m_config}, std::pair{"XDG_RUNTIME_DIR", m_runtime}}) {
        // Putting a null value back with qputenv() would leave an empty variable where there was
        // none.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    m_dir.reset();
}

// Reads both manifests first, then lets the doctor judge the same files with a server running.
// Chromium's lies under XDG_CONFIG_HOME and Firefox's under HOME, so both variables have to point
// into the sandbox.
void TestBrowserCommands::setupWritesWhatTheDoctorAccepts()
{
    const auto r = setup();
    QCOMPARE(r.code, 0);
    const QString chromium = m_dir->filePath("config/chromium/NativeMessagingHosts/example.tresk.browser_host.json");
    const QString firefox = m_dir->filePath("home/.mozilla/native-messaging-hosts/example.tresk.browser_host.json");
    QVERIFY(r.out.contains(chromium.toUtf8()));
    const QJsonObject c = QJsonDocument::fromJson(testing_support::readFile(chromium)).object();
    QCOMPARE(c.value("path").toString(), host());
    QCOMPARE(c.value("allowed_origins").toArray().first().toString(),
             QString("chrome-extension://kkfaejilcpicpjjoeolnedjlfbpfmfda/"));
    // Firefox's manifest names the extension by its ID under allowed_extensions, where Chromium's
    // gives an origin under allowed_origins; one format cannot stand in for the other.
    const QJsonObject f = QJsonDocument::fromJson(testing_support::readFile(firefox)).object();
    QCOMPARE(f.value("allowed_extensions").toArray().first().toString(), QString("tresk@example.tresk"));

    ServerThread server;
    server.start();
    server.ready.acquire();
    QVERIFY(!server.path.isEmpty());
    const auto d = runCli({"browser", "doctor"});
    // The thread is ended before the comparisons below: a failing QCOMPARE returns at once, and a
    // QThread must not be destroyed while it runs.
    server.quit();
    server.wait();
    QCOMPARE(QString::fromUtf8(d.out).split('\n').first(), QString("Chromium finds Tresk's browser host."));
    QVERIFY(d.out.contains("Tresk is running and answers at " + QFile::encodeName(server.path)));
    QCOMPARE(d.code, 0);
}

// This runs before init() has made the folder for a row, so the lambdas take the test object and
// read its paths when called, and the sentences carry %HOST% and %RUNTIME% to be filled in later.
// A lambda returns whether its breaking step worked.
void TestBrowserCommands::doctorNamesTheCause_data()
{
    QTest::addColumn<bool>("withSetup");
    QTest::addColumn<std::function<bool(TestBrowserCommands*)>>("breakIt");
    QTest::addColumn<QString>("sentence");
    using Self = TestBrowserCommands;
    QTest::newRow("manifest missing") << false << std::function<bool(Self*)>([](Self*) { return true; })
                                      << "Chromium cannot find Tresk's browser host: its manifest is missing; run "
                                         "\"tresk-cli browser setup\" (or install the tresk package).";
    QTest::newRow("manifest does not allow the extension") << true << std::function<bool(Self*)>([](Self* t) {
        const QString path = t->m_dir->filePath("config/chromium/NativeMessagingHosts/example.tresk.browser_host.json");
        QByteArray bytes = testing_support::readFile(path);
        // Eight letters of the extension's ID are replaced by eight others, so the file stays
        // valid JSON and just the ID is wrong. If the ID is not found, indexOf() gives -1 and the
        // row counts as not broken.
        const qsizetype at = bytes.indexOf("kkfaejil");
        return at > 0 && testing_support::writeFile(path, bytes.replace(at, 8, "aaaaaaaa"));
    }) << "does not let Tresk's extension use the host: run \"tresk-cli browser setup\" again.";
    QTest::newRow("host not there") << true
                                    << std::function<bool(Self*)>([](Self* t) { return QFile::remove(t->host()); })
                                    << "points to %HOST%, which is not there: run \"tresk-cli browser setup\" again.";
    // Mode 0644 leaves the host in place but without an execute bit, so the doctor must tell this
    // case from the one before.
    QTest::newRow("host not executable") << true << std::function<bool(Self*)>([](Self* t) {
        return ::chmod(QFile::encodeName(t->host()).constData(), 0644) == 0;
    }) << "The browser host %HOST% (named in";
    // An empty folder in the home is the whole sign of a Snap here; the stub bin/chromium is still
    // on PATH, and the doctor must report the Snap all the same.
    QTest::newRow("Snap")
        << true
        << std::function<bool(Self*)>([](Self* t) { return QDir().mkpath(t->m_dir->filePath("home/snap/chromium")); })
        << "Chromium is installed as a Snap, which cannot start programs such as Tresk's browser host: "
           "install Debian's chromium package instead.";
    QTest::newRow("Flatpak")
        << true << std::function<bool(Self*)>([](Self* t) {
               return QDir().mkpath(t->m_dir->filePath("home/.var/app/org.mozilla.firefox"));
           })
        << "Firefox is installed as a Flatpak, which cannot start programs such as Tresk's browser host: install "
           "Debian's firefox-esr package instead.";
    QTest::newRow("no runtime folder") << true
                                       << std::function<bool(Self*)>([](Self*) { return qunsetenv("XDG_RUNTIME_DIR"); })
                                       << "The session has no runtime folder (XDG_RUNTIME_DIR is not set), so browsers "
                                          "cannot reach Tresk: log in to a desktop session.";
    // Nothing is broken: no ServerThread is started for these rows, so a good set-up alone is
    // already the case.
    QTest::newRow("not running") << true << std::function<bool(Self*)>([](Self*) {
        return true;
    }) << "Tresk is not running: start it (or ask for a fill, and the browser's host starts it).";
    QTest::newRow("not running and cannot be started")
        << true << std::function<bool(Self*)>([](Self* t) { return QFile::remove(t->m_dir->filePath("host/tresk")); })
        << "Tresk is not running and could not be started: the program tresk is neither beside the browser host nor on "
           "PATH; install Tresk.";
    QTest::newRow("folder open to others") << true << std::function<bool(Self*)>([](Self* t) {
        return QDir().mkdir(t->runtime() + "/tresk")
               && ::chmod(QFile::encodeName(t->runtime() + "/tresk").constData(), 0755) == 0;
    }) << "The folder %RUNTIME%/tresk belongs to another user or others may enter it: remove it and start Tresk again";
    QTest::newRow("socket of another user") << true << std::function<bool(Self*)>([](Self* t) {
        if (geteuid() != 0)
            return false;
        // The test object owns the server, so it goes on listening after the lambda returns; a
        // local one would close and take its socket away before the doctor looks.
        auto* server = new QLocalServer(t);
        // The folder gets mode 0700 so that it passes the check of the row above and the doctor
        // gets as far as the socket. The chown comes last, since listen() is what makes the socket
        // file.
        return QDir().mkdir(t->runtime() + "/tresk")
               && ::chmod(QFile::encodeName(t->runtime() + "/tresk").constData(), 0700) == 0
               && server->listen(t->runtime() + "/tresk/browser.sock")
               && ::chown(QFile::encodeName(t->runtime() + "/tresk/browser.sock").constData(), 65534, 65534) == 0;
    }) << "The socket %RUNTIME%/tresk/browser.sock belongs to another user: remove it and start Tresk again.";
}

void TestBrowserCommands::doctorNamesTheCause()
{
    QFETCH(bool, withSetup);
    QFETCH(std::function<bool(TestBrowserCommands*)>, breakIt);
    QFETCH(QString, sentence);
    if (withSetup)
        QCOMPARE(setup().code, 0);
    // A step that failed would have the doctor judge a sound set-up, so it fails the test. The one
    // exception is the socket row, which is skipped without root.
    if (!breakIt(this)) {
        if (QByteArray(QTest::currentDataTag()) == "socket of another user" && geteuid() != 0)
            QSKIP("making a socket of another user needs root");
        QFAIL("could not break the set-up");
    }
    const auto r = runCli({"browser", "doctor"});
    const QString out = QString::fromUtf8(r.out);
    sentence.replace("%HOST%", host()).replace("%RUNTIME%", runtime());
    QVERIFY2(out.contains(sentence), qPrintable(out));
    QCOMPARE(r.code, 1);
}

// The published key stays the same in both halves; what changes is who listens at the socket. The
// doctor must accept the first listener and name the second by its path and program.
void TestBrowserCommands::doctorTellsAnImpostorFromTresk()
{
    QCOMPARE(setup().code, 0);
    // The key Tresk published from its vault, and Tresk greeting with it: all is well.
    unsigned char publicKey[32], secretKey[32];
    crypto_box_keypair(publicKey, secretKey);
    QVERIFY(QDir().mkpath(m_dir->filePath("config/tresk")));
    // The length is passed because a key may contain zero bytes, at which a plain C string would
    // end.
    browser::publishKey(browser::publishedKeyPath(store::Settings::defaultPath()),
                        QByteArray(reinterpret_cast<char*>(publicKey), 32));
    {
        ServerThread server;
        server.start();
        server.ready.acquire();
        QVERIFY(!server.path.isEmpty());
        const auto d = runCli({"browser", "doctor"});
        // wait() returns after run() has destroyed its server, so the socket is given up before
        // another program takes the same path.
        server.quit();
        server.wait();
        QVERIFY2(d.out.contains("Tresk is running and answers at"), d.out.constData());
        QVERIFY2(!d.out.contains("not the Tresk"), d.out.constData());
        QCOMPARE(d.code, 0);
    }
    // Another program took the socket over.
    const QString python = QStandardPaths::findExecutable("python3", {"/usr/bin"});
    if (python.isEmpty())
        QSKIP("python3 is not installed");
    QProcess impostor;
    impostor.start(python, {"-c", testing_support::ImpostorScript, runtime() + "/tresk/browser.sock"});
    // Runs on each way out from here on, a failing check included, so no listening program
    // outlives the test.
    auto stop = qScopeGuard([&] {
        impostor.kill();
        impostor.waitForFinished(5000);
    });
    // The script's first output shows that it has got going; the doctor run earlier might find
    // nobody listening.
    QVERIFY(impostor.waitForReadyRead(10000));
    const auto r = runCli({"browser", "doctor"});
    QVERIFY2(r.out.contains("This is not the Tresk you connected: the program listening at "
                            + QFile::encodeName(runtime()) + "/tresk/browser.sock (python3"),
             r.out.constData());
    QVERIFY(!r.out.contains("Tresk is running and answers"));
    QCOMPARE(r.code, 1);
}

void TestBrowserCommands::listAndForget()
{
    TestVault vault;
    {
        // The inner block ends this handle's life before the commands open the same vault.
        auto db = vault.openDatabase();
        QCOMPARE(browser::addAssociation(*db, "Chromium", QByteArray(32, 'a')), QString("Chromium"));
        // The same name with another key is a second browser, not a replacement: it is stored as
        // "Chromium (2)", and the name really used is returned.
        QCOMPARE(browser::addAssociation(*db, "Chromium", QByteArray(32, 'b')), QString("Chromium (2)"));
    }
    const QByteArray password = line(testing_support::ProgramPassword);
    auto listed = runCli(vault, {"browser", "list"}, password);
    QCOMPARE(listed.code, 0);
    const QStringList rows = QString::fromUtf8(listed.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[1].section('\t', 0, 0), QString("Chromium (2)"));
    QCOMPARE(runCli(vault, {"browser", "forget", "Chromium"}, password).code, 0);
    // forget matches the whole name: "Chromium" is gone, "Chromium (2)" stays, so one row with one
    // line break is left.
    QCOMPARE(QString::fromUtf8(runCli(vault, {"browser", "list"}, password).out).count('\n'), 1);
    const auto again = runCli(vault, {"browser", "forget", "Chromium"}, password);
    // Exit code 1, not 2: the command was well formed, but there is no longer such a browser.
    QCOMPARE(again.code, 1);
    QCOMPARE(
        QString::fromUtf8(again.err),
        QString("tresk-cli: No browser is connected as \"Chromium\"; \"tresk-cli browser list\" shows their names.\n"));
}

// No vault and no password are given: an unknown action, a missing name, a stray argument and a
// missing action are to be refused on the arguments alone.
void TestBrowserCommands::wrongActionsAreUsageErrors()
{
    QCOMPARE(runCli({"browser", "nosuch"}).code, 2);
    QCOMPARE(runCli({"browser", "forget"}).code, 2);
    QCOMPARE(runCli({"browser", "list", "extra"}).code, 2);
    QCOMPARE(runCli({"browser"}).code, 2);
}

// The test class is declared in a .cpp file, so moc's output has to be included below it.
QTEST_MAIN(TestBrowserCommands)
#include "test_browsercommands.moc"
