// SPDX-License-Identifier: GPL-3.0-or-later
// tresk-browser-host as the browser runs it: frames on its standard input and output. It passes
// the browser's messages to Tresk and back, starts Tresk when it is not running, and names what
// keeps it from Tresk in a message of its own.
#include "browser/server.h"
#include "browser/serverkey.h"
#include "store/settings.h"

#include <sodium.h>

#include "files.h"
#include "impostor.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace {

// Starts a copy of the host program as a child process, writes length-prefixed JSON to its input
// and checks the frames and exit code that come back. Before each case, init builds a temporary
// runtime and config folder and points both the child's environment and the test's own at them,
// since the real server runs inside the test process on a ServerThread. Cases that need a server
// wait for it to listen before startHost. The failure cases first spoil the set-up, then expect
// the host to end by itself with code 1 and an error frame.
class LockedVault : public browser::Vault {
public:
    std::optional<store::ConnectionSettings> connection() override { return std::nullopt; }
    // Resolves to the file refusesAProgramThatTookTheSocketOver publishes its key to, so the
    // server here and the host read the same one.
    QString publishedKeyPath() override { return browser::publishedKeyPath(store::Settings::defaultPath()); }
};

// Tresk's server with an event loop of its own, as the running program has it.
class ServerThread : public QThread {
public:
    QSemaphore ready;
    bool listening = false;
    // Vault and server are built here, not in the constructor, so that they belong to this thread
    // and its event loop serves them. After quit() they are destroyed in reverse order, the server
    // before the vault it refers to.
    void run() override
    {
        LockedVault vault;
        browser::Server server(vault);
        listening = server.listen();
        // Released whether or not listen() worked, so a waiting test never hangs. The flag is
        // written first, so it may be read once acquire() returns.
        ready.release();
        exec();
    }
};

// The prefix is the JSON's length in bytes, in the machine's own byte order and not counting
// itself: {"id":4,"type":"hello"} is 23 bytes, so the frame is 27.
QByteArray frame(const QJsonObject& o)
{
    const QByteArray json = QJsonDocument(o).toJson(QJsonDocument::Compact);
    const quint32 size = quint32(json.size());
    return QByteArray(reinterpret_cast<const char*>(&size), 4) + json;
}

// Every frame the host wrote, in order.
QList<QJsonObject> frames(QByteArray bytes)
{
    QList<QJsonObject> out;
    while (bytes.size() >= 4) {
        quint32 size = 0;
        std::memcpy(&size, bytes.constData(), 4);
        // A frame still arriving is left out, not treated as an error, so callers can parse a
        // growing buffer again and again.
        if (bytes.size() < qsizetype(4 + size))
            break;
        out << QJsonDocument::fromJson(bytes.mid(4, size)).object();
        bytes.remove(0, 4 + size);
    }
    return out;
}

bool makeProgram(const QString& path, const QByteArray& script)
{
    // The mode is set by chmod after writing, so the umask has no say in it.
    return testing_support::writeFile(path, script) && ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
}

} // namespace

class TestHost : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void passesMessagesBothWays();
    void namesWhatKeepsItFromTresk_data();
    void namesWhatKeepsItFromTresk();
    void refusesAProgramThatTookTheSocketOver();

private:
    QProcess* startHost(const QByteArray& input);
    QString runtime() const { return m_dir->filePath("runtime"); }

    // Made anew for every case. Declared before m_process, so it also outlives the process if the
    // object is destroyed.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_host;
    std::unique_ptr<QProcess> m_process;
    // The child's environment only; a case may change it before startHost without touching the
    // test process.
    QProcessEnvironment m_env;
    QByteArray m_config;
};

void TestHost::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkdir(runtime()));
    // mkdir alone leaves the mode to the umask; a runtime folder has to be private to its user.
    QVERIFY(::chmod(QFile::encodeName(runtime()).constData(), 0700) == 0);
    // A copy without tresk beside it: what the host starts is up to each case.
    m_host = m_dir->filePath("tresk-browser-host");
    QVERIFY(QFile::copy(TRESK_BROWSER_HOST_BINARY, m_host));
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert("XDG_RUNTIME_DIR", runtime());
    // Tresk's published key, for host and server alike: never the user's own.
    m_env.insert("XDG_CONFIG_HOME", m_dir->filePath("config"));
    m_config = qgetenv("XDG_CONFIG_HOME");
    // The server runs in this process and sees its environment, not m_env, so the variable is set
    // in both places.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath("config")));
    // A folder that doesn't exist, so a tresk installed on the machine is not found and started.
    m_env.insert("PATH", m_dir->path() + "/nothing-here");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime()));
}

// Runs after failed cases too, so a host still running is killed and waited for before its folder
// is removed.
void TestHost::cleanup()
{
    if (m_process) {
        m_process->kill();
        m_process->waitForFinished();
        m_process.reset();
    }
    // Null means the variable was not set at all, which differs from set but empty, so it is
    // removed again.
    if (m_config.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", m_config);
    m_dir.reset();
}

// The argument is an extension's origin, as Chrome gives it to a native messaging host. m_process
// keeps ownership: the returned pointer holds until the next startHost or cleanup. The input stays
// open, so the host sees no end of input until a test closes it.
QProcess* TestHost::startHost(const QByteArray& input)
{
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(m_env);
    m_process->start(m_host, {"chrome-extension://kkfaejilcpicpjjoeolnedjlfbpfmfda/"});
    m_process->waitForStarted();
    m_process->write(input);
    return m_process.get();
}

void TestHost::passesMessagesBothWays()
{
    ServerThread server;
    server.start();
    server.ready.acquire();
    QVERIFY(server.listening);
    QProcess* host = startHost(frame({{"type", "hello"}, {"id", 4}}));
    QByteArray out;
    // The condition is evaluated again at every try, so each one adds the newly arrived output
    // before counting frames. The inner parentheses keep the comma from splitting the macro's
    // arguments.
    QTRY_VERIFY((out += host->readAllStandardOutput(), frames(out).size() >= 2));
    const QList<QJsonObject> got = frames(out);
    QCOMPARE(got[0], QJsonObject({{"type", "host"}, {"status", "connected"}}));
    QCOMPARE(got[1].value("type").toString(), QString("hello"));
    QCOMPARE(got[1].value("id").toInt(), 4);
    // The browser closing the pipe ends the host.
    host->closeWriteChannel();
    QTRY_COMPARE(host->state(), QProcess::NotRunning);
    QCOMPARE(host->exitCode(), 0);
    // The thread has to be finished before server goes out of scope, as destroying a running
    // QThread aborts the program.
    server.quit();
    server.wait();
}

// Qt calls this before init, when m_dir doesn't exist yet. So rows carry a function to run later
// and %RUNTIME% in place of the path.
void TestHost::namesWhatKeepsItFromTresk_data()
{
    QTest::addColumn<std::function<bool(TestHost*)>>("breakIt");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("sentence");
    using Self = TestHost;
    QTest::newRow("no runtime folder")
        << std::function<bool(Self*)>([](Self* t) {
               t->m_env.remove("XDG_RUNTIME_DIR");
               return true;
           })
        << "not-running"
        << "The session has no runtime folder (XDG_RUNTIME_DIR is not set), so the browser "
           "cannot reach Tresk: log in to a desktop session.";
    // Nothing to break: init already leaves no tresk beside the host or on the PATH.
    QTest::newRow("no tresk to start")
        << std::function<bool(Self*)>([](Self*) { return true; }) << "not-running"
        << "Tresk is not running and could not be started (tresk: No such file or directory): "
           "install or start Tresk, then try again.";
    QTest::newRow("tresk ends at once") << std::function<bool(Self*)>([](Self* t) {
        // Placed beside the host's copy, where the host finds it although the PATH leads nowhere.
        return makeProgram(t->m_dir->filePath("tresk"), "#!/bin/sh\nexit 1\n");
    }) << "not-running"
                                        << "Tresk is not running and could not be started (it ended at once; is there "
                                           "a display?): start Tresk yourself, "
                                           "then try again.";
    QTest::newRow("folder open to others")
        << std::function<bool(Self*)>([](Self* t) {
               // 0755 lets group and others read and enter the folder, though the owner is right.
               return QDir().mkdir(t->runtime() + "/tresk")
                      && ::chmod(QFile::encodeName(t->runtime() + "/tresk").constData(), 0755) == 0;
           })
        << "socket-owner"
        << "The folder %RUNTIME%/tresk belongs to another user or others may enter it: remove it "
           "(Tresk makes it again) or log out and in again.";
    QTest::newRow("socket of another user")
        << std::function<bool(Self*)>([](Self* t) {
               if (geteuid() != 0)
                   return false;
               const QByteArray folder = QFile::encodeName(t->runtime() + "/tresk");
               // The folder is made correct, 0700, so that only the socket's owner is at fault.
               // lchown changes the link itself; chown would follow it and change the owner of
               // /dev/null.
               return QDir().mkdir(t->runtime() + "/tresk") && ::chmod(folder.constData(), 0700) == 0
                      && ::symlink("/dev/null", (folder + "/browser.sock").constData()) == 0
                      && ::lchown((folder + "/browser.sock").constData(), 65534, 65534) == 0;
           })
        << "socket-owner"
        << "The socket %RUNTIME%/tresk/browser.sock belongs to another user: remove it and start Tresk again.";
}

void TestHost::namesWhatKeepsItFromTresk()
{
    QFETCH(std::function<bool(TestHost*)>, breakIt);
    QFETCH(QString, error);
    QFETCH(QString, sentence);
    // False without root is the expected refusal of the foreign owner's row and skips it; as root
    // it means the set-up itself failed.
    if (!breakIt(this)) {
        if (geteuid() != 0)
            QSKIP("a file of another user needs root");
        QFAIL("could not break the set-up");
    }
    QProcess* host = startHost({});
    QTRY_COMPARE(host->state(), QProcess::NotRunning);
    QCOMPARE(host->exitCode(), 1);
    const QList<QJsonObject> got = frames(host->readAllStandardOutput());
    QVERIFY(!got.isEmpty());
    // The last frame counts, so frames sent before the error don't matter.
    QCOMPARE(got.last().value("error").toString(), error);
    QCOMPARE(got.last().value("message").toString(), sentence.replace("%RUNTIME%", runtime()));
}

void TestHost::refusesAProgramThatTookTheSocketOver()
{
    unsigned char publicKey[32], secretKey[32];
    crypto_box_keypair(publicKey, secretKey);
    QVERIFY(QDir().mkpath(m_dir->filePath("config/tresk")));
    // Published before the server starts, so the key it greets with is known here. The secret half
    // is not used again.
    browser::publishKey(browser::publishedKeyPath(store::Settings::defaultPath()),
                        QByteArray(reinterpret_cast<char*>(publicKey), 32));
    const QByteArray hello = frame({{"type", "hello"}, {"id", 4}});
    {
        // Tresk, started locked, greets with the key it published: the host passes it through.
        ServerThread server;
        server.start();
        server.ready.acquire();
        QVERIFY(server.listening);
        QProcess* host = startHost(hello);
        QByteArray out;
        QTRY_VERIFY((out += host->readAllStandardOutput(), frames(out).size() >= 2));
        QCOMPARE(frames(out)[0], QJsonObject({{"type", "host"}, {"status", "connected"}}));
        // The key travels as base64 text, so its 32 bytes are compared as 44 characters.
        QCOMPARE(frames(out)[1].value("serverKey").toString(),
                 QString::fromLatin1(QByteArray(reinterpret_cast<char*>(publicKey), 32).toBase64()));
        host->closeWriteChannel();
        QTRY_COMPARE(host->state(), QProcess::NotRunning);
        // The real server must be gone before the impostor takes the same socket path.
        server.quit();
        server.wait();
    }
    const QString python = QStandardPaths::findExecutable("python3", {"/usr/bin"});
    if (python.isEmpty())
        QSKIP("python3 is not installed");
    QProcess impostor;
    impostor.start(python, {"-c", testing_support::ImpostorScript, runtime() + "/tresk/browser.sock"});
    // The checks below return from the function when they fail, so the guard is what ends the
    // impostor on every way out. It is declared after the process and so runs before its
    // destructor.
    auto stop = qScopeGuard([&] {
        impostor.kill();
        impostor.waitForFinished(5000);
    });
    // The script's first output is the sign to go on; the host is not started before it.
    QVERIFY(impostor.waitForReadyRead(10000));
    QProcess* host = startHost(hello);
    QTRY_COMPARE(host->state(), QProcess::NotRunning);
    QCOMPARE(host->exitCode(), 1);
    const QList<QJsonObject> got = frames(host->readAllStandardOutput());
    // Not connected, and not one word of the impostor reached the browser.
    QCOMPARE(got.size(), 1);
    QCOMPARE(got[0].value("error").toString(), QString("impostor"));
    QVERIFY2(got[0].value("message").toString().startsWith("This is not the Tresk you connected"),
             qPrintable(got[0].value("message").toString()));
}

QTEST_MAIN(TestHost)
#include "test_host.moc"
