// SPDX-License-Identifier: GPL-3.0-or-later
// Tresk's agent served in-process, used by OpenSSH's own clients against a real sshd.
#include "sshagent/agent.h"
#include "sshagent/key.h"
#include "sshagent/keyfile.h"

#include "freeports.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <mutex>

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace sshagent;

namespace {

// Cuts a public key line down to its type and base64 fields, so "ssh-ed25519 AAAA... ed25519"
// loses the trailing comment. That form fits a known_hosts entry and can be searched for in
// ssh-add -L output whatever comment the agent reports. A line of fewer than two words gives an
// empty array.
QByteArray keyPart(const QByteArray& line)
{
    const QList<QByteArray> words = line.split(' ');
    return words.size() >= 2 ? words[0] + ' ' + words[1] : QByteArray();
}

// The program around the agent, as a test drives it.
class TestHost : public Host {
public:
    // The counters are atomic because the host's methods are called while the test thread sits in
    // a blocking wait for a client, so they run on another thread. They are not reset between
    // tests: a test notes the value first and compares against that.
    std::atomic<int> passwordAsked{0};
    std::atomic<int> locks{0};
    std::mutex mutex;
    std::vector<Confirmation> questions;
    // Says yes at once, from inside confirm(). Tests swap in their own function to refuse or to
    // answer late, and init() puts this behaviour back before the next test.
    std::function<void(std::function<void(bool)>)> onConfirm = [](std::function<void(bool)> a) { a(true); };
    std::string unlockPassphrase;

    void askForPassword() override { ++passwordAsked; }
    void confirm(const Confirmation& q, std::function<void(bool)> answer) override
    {
        {
            // The lock covers only the push. onConfirm runs after it is released, so a replacement
            // may read questions itself without deadlocking on this non-recursive mutex.
            std::lock_guard l(mutex);
            questions.push_back(q);
        }
        onConfirm(std::move(answer));
    }
    void lockRequested() override { ++locks; }
    // Refuses by default. init() restores onConfirm but not this one, so a replacement stays
    // installed for the tests that follow.
    std::function<bool(const std::string&)> onUnlock = [](const std::string&) { return false; };
    // Answers before returning. The passphrase is wiped once onUnlock has seen it, so a test that
    // wants to look at it later must copy it inside onUnlock.
    void unlockRequested(std::string passphrase, std::function<void(bool)> answer) override
    {
        const bool ok = onUnlock(passphrase);
        wipeBytes(passphrase);
        answer(ok);
    }
};

// The account the test runs as, which is also the one it logs in to and the principal named in the
// user certificate. An unknown uid gives an empty string.
QString userName()
{
    const passwd* pw = getpwuid(getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// What a finished program left behind. The code stays -1 with both outputs empty when the program
// did not start or overran its time; a crash also gives -1, but keeps the output.
struct Run {
    int code = -1;
    QByteArray out, err;
};

// A file that cannot be opened reads as empty. vaultKeys() counts on this to tell keys without a
// certificate from those with one.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// True only when the file opened, took the whole of bytes and got its permissions. The default is
// owner read and write, 0600; a script that is to be run needs ExeOwner passed as well.
bool writeFile(const QString& path, const QByteArray& bytes,
               QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size()
           && f.setPermissions(perms);
}

// A raw connection to the agent, for what no well-behaved client sends.
class RawClient {
public:
    // Connects at once and leaves m_fd at -1 on failure, so callers check ok() before they send. A
    // failed socket() ends the same way, since connect() on -1 fails too.
    explicit RawClient(const std::string& path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr starts zeroed and the copy stops one byte short of the array, so the path always
        // ends in a NUL. With Linux's 108-byte sun_path that leaves 107 characters, and a longer
        // path would be cut.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        // Bounds each recv() to 10 seconds, so a missing reply ends the read instead of hanging
        // the test. receive() then returns nullopt, just as it does for a closed connection.
        timeval tv{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    // Sends the bytes exactly as given, with no length in front, so a test can also send a broken
    // frame. MSG_NOSIGNAL makes a connection the agent has already closed show up as false rather
    // than as a SIGPIPE that ends the whole test program.
    bool send(const std::string& bytes)
    {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // An agent message on the wire has the shape of an SSH string: a four-byte big-endian length,
    // then the body. Writer::string() therefore does the framing, and a one-byte body goes out as
    // 00 00 00 01 and that byte.
    bool sendMessage(const std::string& body)
    {
        Writer w;
        w.string(body);
        return send(w.str());
    }
    // The next answer's body; nullopt when the agent closed the connection.
    std::optional<std::string> receive()
    {
        std::string len = readExactly(4);
        if (len.size() != 4)
            return std::nullopt;
        Reader r(len);
        const uint32_t n = r.u32();
        std::string body = readExactly(n);
        if (body.size() != n)
            return std::nullopt;
        return body;
    }

private:
    // A stream socket may hand over a message in pieces, so this loops until n bytes are in. It
    // never asks for more than is still missing, which leaves the start of the next answer in the
    // socket. End of stream, an error or the timeout gives a short string, and the caller compares
    // sizes to notice.
    std::string readExactly(size_t n)
    {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            const ssize_t got = ::recv(m_fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0)
                break;
            out.append(buf, size_t(got));
        }
        return out;
    }
    int m_fd = -1;
};

// Builds a message body: the type byte, then the rest unchanged. The length is not included;
// sendMessage() adds it. With no rest it is the whole one-byte body, as in message(Failure).
std::string message(uint8_t type, const std::string& rest = {})
{
    return std::string(1, char(type)) + rest;
}

} // namespace

// Runs the agent inside the test process and lets real programs talk to it through its socket.
// initTestCase() makes the keys, starts sshd and then the agent; init() puts the agent and host
// back to a known state before each test and each data row. The tests then go through run() and
// login() for OpenSSH, git and Python clients, or through RawClient for hand-built bytes. Files
// written under m_dir survive from one test to the next, so names there must not clash.
class TestSshAgent : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // Where the agent listens. run() exports it as SSH_AUTH_SOCK and sshOptions() names it as
    // IdentityAgent.
    QString m_sock;
    // Picked before sshd starts, because the server's config, the known_hosts entry and the ssh
    // command line must all carry the same number.
    quint16 m_port = 0;
    QProcess m_sshd;
    TestHost m_host;
    // Declared after m_host on purpose: members are destroyed in reverse order, so the agent goes
    // before the host it calls back into. It takes the host by reference, since a TestHost with
    // its mutex and atomics cannot be copied.
    std::unique_ptr<Agent> m_agent;
    // Key name → its files (FILE, FILE.pub) under keys/.
    QStringList m_keyNames;

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Runs a program to its end and collects its output, with the agent's socket and the test's
    // home folder in its environment. It blocks the test thread throughout, so a test that must
    // act while the client is waiting has to start its own QProcess, as
    // lockWipesAndTheUnlockCompletesAWaitingLogin() does.
    Run run(const QString& program, const QStringList& args, const QByteArray& input = {}, int timeoutMs = 30000,
            const QStringList& extraEnv = {})
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SSH_AUTH_SOCK"), m_sock);
        env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
        // Without a display the OpenSSH tools do not try to open a passphrase window.
        env.remove(QStringLiteral("DISPLAY"));
        // Applied last, so a test can put back what was just removed, as sshAddLocksTresk() does
        // with DISPLAY. Only the first '=' splits: "GIT_SSH_COMMAND=ssh -o BatchMode=yes" keeps
        // "ssh -o BatchMode=yes" whole as the value.
        for (const QString& kv : extraEnv)
            env.insert(kv.section(u'=', 0, 0), kv.section(u'=', 1));
        p.setProcessEnvironment(env);
        p.start(program, args);
        Run r;
        if (!p.waitForStarted(10000))
            return r;
        p.write(input);
        // Ends the program's standard input, so one that reads to the end of it, such as
        // ssh-keygen -Y verify, can finish.
        p.closeWriteChannel();
        if (!p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    }

    // Keeps the machine's own ssh setup out of the test: -F /dev/null skips both the user's and
    // the system's config. The known_hosts path is spelled out because ssh takes the home folder
    // from the account, not from HOME. BatchMode turns any prompt into a plain failure.
    // gitOverSsh() joins this list with spaces into a shell command, so no entry may contain a
    // space.
    QStringList sshOptions() const
    {
        return {QStringLiteral("-F"),
                QStringLiteral("/dev/null"),
                QStringLiteral("-o"),
                QStringLiteral("UserKnownHostsFile=%1").arg(path(QStringLiteral("home/.ssh/known_hosts"))),
                QStringLiteral("-o"),
                QStringLiteral("StrictHostKeyChecking=yes"),
                QStringLiteral("-o"),
                QStringLiteral("BatchMode=yes"),
                QStringLiteral("-o"),
                QStringLiteral("PasswordAuthentication=no"),
                QStringLiteral("-o"),
                QStringLiteral("IdentityAgent=%1").arg(m_sock),
                QStringLiteral("-p"),
                QString::number(m_port)};
    }

    // Logs in with the one identity of `pubFile` (its private half is only in the agent).
    Run login(const QString& pubFile, const QStringList& more = {})
    {
        QStringList args = sshOptions();
        // The agent holds several authorised keys. IdentitiesOnly limits ssh to the one named by
        // -i, so a login that works proves that very key rather than another the server would also
        // have taken.
        args << QStringLiteral("-o") << QStringLiteral("IdentitiesOnly=yes") << QStringLiteral("-i") << pubFile;
        args << more << QStringLiteral("%1@127.0.0.1").arg(userName()) << QStringLiteral("echo logged-in");
        return run(QStringLiteral("ssh"), args);
    }

    // Loads the named private keys from vault/ as the program would hand them to the agent. A key
    // with a certificate file beside it gives two entries, the certified one first, so the five
    // plain names and "certified" make seven.
    std::vector<Key> vaultKeys(const QStringList& names)
    {
        std::vector<Key> keys;
        for (const QString& name : names) {
            const QByteArray text = readAll(path(QStringLiteral("vault/") + name));
            for (Key& k : parseOpenSshPrivateKey(text.toStdString())) {
                k.comment = name.toStdString();
                const QByteArray cert = readAll(path(QStringLiteral("vault/%1-cert.pub").arg(name)));
                if (!cert.isEmpty())
                    keys.push_back(withCertificate(k, cert.toStdString()));
                // Moved only now, because withCertificate() above still needs the key intact.
                keys.push_back(std::move(k));
            }
        }
        return keys;
    }

    // ssh-add -l prints one line per identity and exits with 0 when there are some and 1 when
    // there are none.
    Run listed() { return run(QStringLiteral("ssh-add"), {QStringLiteral("-l")}); }

private slots:
    // The order matters: the keys come first, then the certificate and server files made from
    // them, then sshd, and the agent last. If a check fails here, Qt Test runs none of the tests.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QDir d(m_dir.path());
        for (const char* sub : {"home/.ssh", "run", "vault", "keys", "etc"})
            QVERIFY(d.mkpath(QLatin1String(sub)));
        // Only run/ is made here. The tresk folder below it is left for listen() to create, and
        // socketIsOurs() checks the mode it was given.
        QFile::setPermissions(path(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("HOME", path(QStringLiteral("home")).toLocal8Bit()); // the agent reads known_hosts here
        m_sock = path(QStringLiteral("run/tresk/ssh-agent.sock"));

        // Keys of every type; the vault copies are the agent's, the files under keys/ keep only .pub.
        const QList<QStringList> types{{QStringLiteral("ed25519"), QStringLiteral("-t"), QStringLiteral("ed25519")},
                                       {QStringLiteral("ecdsa256"), QStringLiteral("-t"), QStringLiteral("ecdsa"),
                                        QStringLiteral("-b"), QStringLiteral("256")},
                                       {QStringLiteral("ecdsa384"), QStringLiteral("-t"), QStringLiteral("ecdsa"),
                                        QStringLiteral("-b"), QStringLiteral("384")},
                                       {QStringLiteral("ecdsa521"), QStringLiteral("-t"), QStringLiteral("ecdsa"),
                                        QStringLiteral("-b"), QStringLiteral("521")},
                                       {QStringLiteral("rsa"), QStringLiteral("-t"), QStringLiteral("rsa"),
                                        QStringLiteral("-b"), QStringLiteral("2048")},
                                       {QStringLiteral("certified"), QStringLiteral("-t"), QStringLiteral("ed25519")},
                                       {QStringLiteral("ca"), QStringLiteral("-t"), QStringLiteral("ed25519")},
                                       {QStringLiteral("hostkey"), QStringLiteral("-t"), QStringLiteral("ed25519")}};
        // The first entry is both the file name and the key's comment; the rest go to ssh-keygen
        // as they are. {"rsa", "-t", "rsa", "-b", "2048"} thus becomes vault/rsa, made with -t rsa
        // -b 2048.
        for (const QStringList& t : types) {
            const QString file = path(QStringLiteral("vault/") + t.front());
            const Run r = run(QStringLiteral("ssh-keygen"),
                              t.mid(1)
                                  + QStringList{QStringLiteral("-q"), QStringLiteral("-N"), QString(),
                                                QStringLiteral("-C"), t.front(), QStringLiteral("-f"), file});
            QVERIFY2(r.code == 0, r.err.constData());
            QVERIFY(QFile::copy(file + QStringLiteral(".pub"), path(QStringLiteral("keys/%1.pub").arg(t.front()))));
            // These three have special parts to play and must stay out of m_keyNames, which
            // decides what goes into authorized_keys. Five names remain.
            if (t.front() != QLatin1String("certified") && t.front() != QLatin1String("ca")
                && t.front() != QLatin1String("hostkey"))
                m_keyNames << t.front();
        }
        // A user certificate for "certified", signed by the CA the server trusts; the key itself is not authorised.
        Run r = run(QStringLiteral("ssh-keygen"),
                    {QStringLiteral("-q"), QStringLiteral("-s"), path(QStringLiteral("vault/ca")), QStringLiteral("-I"),
                     QStringLiteral("tresk-test"), QStringLiteral("-n"), userName(), QStringLiteral("-V"),
                     QStringLiteral("-5m:+1h"), path(QStringLiteral("vault/certified.pub"))});
        QVERIFY2(r.code == 0, r.err.constData());
        // ssh-keygen names the certificate after the public key, so certified.pub gives
        // certified-cert.pub. vaultKeys() looks for that name in vault/, while login() is given
        // the copy in keys/.
        QVERIFY(QFile::copy(path(QStringLiteral("vault/certified-cert.pub")),
                            path(QStringLiteral("keys/certified-cert.pub"))));

        QByteArray authorized;
        for (const QString& name : m_keyNames)
            authorized += readAll(path(QStringLiteral("keys/%1.pub").arg(name)));
        QVERIFY(writeFile(path(QStringLiteral("etc/authorized_keys")), authorized));
        QVERIFY(writeFile(path(QStringLiteral("etc/ca.pub")), readAll(path(QStringLiteral("keys/ca.pub")))));

        const std::vector<quint16> ports = testing_support::freeLoopbackPorts(1);
        QVERIFY(!ports.empty());
        m_port = ports.front();
        const QByteArray hostPub = readAll(path(QStringLiteral("vault/hostkey.pub")));
        // A server on a port other than 22 is listed as [host]:port. With
        // StrictHostKeyChecking=yes, an entry missing or in another form would make every login
        // fail before any user key is tried.
        QVERIFY(writeFile(path(QStringLiteral("home/.ssh/known_hosts")),
                          QStringLiteral("[127.0.0.1]:%1 ").arg(m_port).toUtf8() + keyPart(hostPub) + '\n'));
        // Public keys are the only way in, so no login can succeed by another method. StrictModes
        // is off because sshd would otherwise judge the owners and modes of the temporary folder,
        // and prohibit-password still lets root in by key when the test runs as root. The last
        // arg() call fills %2 to %5 in one pass, so a percent sign in one path is not taken for
        // the next marker.
        const QByteArray config = QStringLiteral("Port %1\nListenAddress 127.0.0.1\nHostKey %2\nAuthorizedKeysFile %3\n"
                                                 "TrustedUserCAKeys %4\nUsePAM no\nStrictModes no\nPidFile %5\n"
                                                 "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                                 "PermitRootLogin prohibit-password\nPubkeyAuthentication yes\n"
                                                 "LogLevel ERROR\n")
                                      .arg(m_port)
                                      .arg(path(QStringLiteral("vault/hostkey")),
                                           path(QStringLiteral("etc/authorized_keys")),
                                           path(QStringLiteral("etc/ca.pub")), path(QStringLiteral("etc/sshd.pid")))
                                      .toUtf8();
        QVERIFY(writeFile(path(QStringLiteral("etc/sshd_config")), config));
        if (getuid() == 0)
            QDir().mkpath(QStringLiteral("/run/sshd")); // the privilege separation folder root's sshd insists on
        // sshd logs to standard error because of -e, and forwarding puts its messages straight
        // into the test's own output.
        m_sshd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Gone with the test, however it ends.
        m_sshd.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // -D keeps sshd in the foreground. Without it the started process would fork and exit, and
        // m_sshd would no longer stand for the server. sshd also wants to be started by its
        // absolute path.
        m_sshd.start(QStringLiteral("/usr/sbin/sshd"), {QStringLiteral("-D"), QStringLiteral("-e"),
                                                        QStringLiteral("-f"), path(QStringLiteral("etc/sshd_config"))});
        QVERIFY(m_sshd.waitForStarted());
        // The pid file is the sign that the server is up. Watching the process state too ends the
        // wait early when sshd gives up, for example over its config, and the next line then
        // reports it.
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile::exists(path(QStringLiteral("etc/sshd.pid"))) || m_sshd.state() != QProcess::Running, 10000);
        QCOMPARE(m_sshd.state(), QProcess::Running);

        m_agent = std::make_unique<Agent>(m_host);
        QVERIFY2(m_agent->listen(m_sock.toStdString()), m_agent->errorText().c_str());
    }

    // Qt calls this even when initTestCase() failed, so m_agent may be null and sshd may never
    // have run; both are handled. sshd gets five seconds to end by itself before it is killed.
    void cleanupTestCase()
    {
        m_agent.reset();
        if (m_sshd.state() != QProcess::NotRunning) {
            m_sshd.terminate();
            if (!m_sshd.waitForFinished(5000)) {
                m_sshd.kill();
                m_sshd.waitForFinished();
            }
        }
    }

    // Runs before every test and every data row, and undoes what the last one did to the agent:
    // keys removed, the agent locked, a short wait limit, a host that refuses.
    void init()
    {
        m_agent->setWaitLimit(std::chrono::seconds(60));
        // Seven identities: five plain keys, "certified" and its certificate. Calling this again
        // and again does not pile them up, as the count in sshAddListsRemovesAndAdds() shows.
        m_agent->unlocked(vaultKeys(m_keyNames + QStringList{QStringLiteral("certified")}));
        m_host.onConfirm = [](std::function<void(bool)> a) { a(true); };
        m_host.questions.clear();
    }

    // Checks the modes of the socket and its folder, which keep other accounts out. lstat() does
    // not follow links, so a symlink at that path would not pass as a socket.
    void socketIsOurs()
    {
        struct stat st {};
        QCOMPARE(lstat(m_sock.toLocal8Bit().constData(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        QCOMPARE(lstat(path(QStringLiteral("run/tresk")).toLocal8Bit().constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
        // A second agent does not take over the socket of one that answers.
        TestHost other;
        Agent second(other);
        QVERIFY(!second.listen(m_sock.toStdString()));
        QVERIFY(QString::fromStdString(second.errorText()).contains(QLatin1String("already")));
    }

    void loginsWithEveryKeyType_data()
    {
        QTest::addColumn<QString>("pub");
        for (const char* name : {"ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa"})
            QTest::newRow(name) << QStringLiteral("%1.pub").arg(QLatin1String(name));
        // This row can only pass through the CA, because the plain "certified" key is in no
        // authorized_keys line.
        QTest::newRow("certificate") << QStringLiteral("certified-cert.pub");
    }
    // Only the public file is under keys/, so ssh has to get the signature from the agent, and
    // sshd checks it.
    void loginsWithEveryKeyType()
    {
        QFETCH(QString, pub);
        const Run r = login(path(QStringLiteral("keys/") + pub));
        QVERIFY2(r.code == 0, r.err.constData());
        QCOMPARE(r.out.trimmed(), QByteArray("logged-in"));
    }

    // The flags pick the hash, and the name inside the signature must follow. The key blob stays
    // the same in all three rows; with no flag the old "ssh-rsa" name comes back.
    void rsaSignsWithSha2UnlessSha1IsAsked_data()
    {
        QTest::addColumn<uint>("flags");
        QTest::addColumn<QByteArray>("algorithm");
        QTest::newRow("sha1 only when asked") << 0u << QByteArray("ssh-rsa");
        QTest::newRow("rsa-sha2-256") << uint(FlagRsaSha256) << QByteArray("rsa-sha2-256");
        QTest::newRow("rsa-sha2-512") << uint(FlagRsaSha512) << QByteArray("rsa-sha2-512");
    }
    void rsaSignsWithSha2UnlessSha1IsAsked()
    {
        QFETCH(uint, flags);
        QFETCH(QByteArray, algorithm);
        const std::vector<Key> keys = vaultKeys({QStringLiteral("rsa")});
        RawClient c(m_sock.toStdString());
        QVERIFY(c.ok());
        // A sign request is the type byte, the key blob, the data and the flags. It is built by
        // hand because that gives control over the flags, which ssh would choose for itself.
        Writer w;
        w.byte(SignRequest);
        w.string(keys.front().blob);
        w.string("data to sign");
        w.u32(flags);
        QVERIFY(c.sendMessage(w.str()));
        const auto answer = c.receive();
        QVERIFY(answer);
        Reader r(*answer);
        QCOMPARE(r.byte(), uint8_t(SignResponse));
        const std::string sig(r.string());
        // The answer holds one string, the signature, which is itself a string with the algorithm
        // name followed by the signature bytes. Hence the second Reader over sig.
        QCOMPARE(QByteArray::fromStdString(std::string(Reader(sig).string())), algorithm);
        QVERIFY(verify(keys.front().blob, "data to sign", sig));
        // The same signature over other data must fail, which shows that verify() really looks at
        // the data.
        QVERIFY(!verify(keys.front().blob, "other data", sig));
    }

    void sshAddListsRemovesAndAdds()
    {
        Run r = listed();
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out.count('\n'), 7); // five keys, the certified one and its certificate
        r = run(QStringLiteral("ssh-add"), {QStringLiteral("-L")});
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.contains(keyPart(readAll(path(QStringLiteral("keys/ed25519.pub"))))));
        QVERIFY(r.out.contains("ssh-ed25519-cert-v01@openssh.com"));

        // ssh-add -d needs only the public file to say which key to drop. After that the private
        // half is nowhere ssh could find it, so the login below has to fail.
        r = run(QStringLiteral("ssh-add"), {QStringLiteral("-d"), path(QStringLiteral("keys/rsa.pub"))});
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY(!listed().out.contains("(RSA)"));
        QVERIFY(login(path(QStringLiteral("keys/rsa.pub"))).code != 0);

        r = run(QStringLiteral("ssh-add"), {QStringLiteral("-D")});
        QVERIFY2(r.code == 0, r.err.constData());
        r = listed();
        QCOMPARE(r.code, 1);
        QVERIFY(r.out.contains("The agent has no identities."));

        // ssh-add of a key file: kept in memory, used for logins.
        const QString file = path(QStringLiteral("keys/added"));
        QVERIFY(QFile::copy(path(QStringLiteral("vault/ecdsa256")), file));
        // ssh-add refuses a private key file that others can read.
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
        r = run(QStringLiteral("ssh-add"), {file});
        QVERIFY2(r.code == 0, r.err.constData());
        // Deleted before the login, so only the agent's copy in memory can sign.
        QFile::remove(file);
        QVERIFY(listed().out.contains("(ECDSA)"));
        QCOMPARE(login(path(QStringLiteral("keys/ecdsa256.pub"))).code, 0);

        // ssh-add sends a certificate beside its key as a key of the certificate's type.
        const QString certified = path(QStringLiteral("keys/addedcert"));
        QVERIFY(QFile::copy(path(QStringLiteral("vault/certified")), certified));
        // ssh-add looks for the certificate under the key's own name plus "-cert.pub", here
        // addedcert-cert.pub.
        QVERIFY(QFile::copy(path(QStringLiteral("vault/certified-cert.pub")), certified + QStringLiteral("-cert.pub")));
        QFile::setPermissions(certified, QFile::ReadOwner | QFile::WriteOwner);
        r = run(QStringLiteral("ssh-add"), {certified});
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY2(r.err.contains("Certificate added"), r.err.constData());
        QFile::remove(certified);
        QVERIFY(listed().out.contains("ED25519-CERT"));
        r = login(path(QStringLiteral("keys/certified-cert.pub")));
        QVERIFY2(r.code == 0, r.err.constData());
    }

    // -t 5: gone at 5 ± 1 s, by the agent's own clock.
    void lifetimeEndsTheKey()
    {
        // Empties the agent, so that keyCount() below counts nothing but the timed key.
        run(QStringLiteral("ssh-add"), {QStringLiteral("-D")});
        const QString file = path(QStringLiteral("keys/timed"));
        // QFile::copy() does not overwrite, so a file left from before would make the copy fail.
        QFile::remove(file);
        QVERIFY(QFile::copy(path(QStringLiteral("vault/ed25519")), file));
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
        QElapsedTimer t;
        t.start();
        const Run r = run(QStringLiteral("ssh-add"), {QStringLiteral("-t"), QStringLiteral("5"), file});
        QVERIFY2(r.code == 0, r.err.constData());
        QCOMPARE(m_agent->keyCount(), size_t(1));
        // Waits up to 8 seconds although the limit is 6. A key that ends late, say after 7
        // seconds, then fails the next check with its measured time instead of a bare timeout. The
        // clock started before ssh-add did, so its run time is included.
        QTRY_COMPARE_WITH_TIMEOUT(m_agent->keyCount(), size_t(0), 8000);
        QVERIFY2(t.elapsed() >= 4000 && t.elapsed() <= 6000, QByteArray::number(t.elapsed()).constData());
        QVERIFY(listed().out.contains("The agent has no identities."));
    }

    // -c: every use asks, naming the caller and the host the caller's ssh is logging in to.
    void confirmationAsksAndRefusals()
    {
        // init() has loaded this same ed25519 key without any conditions. It must go first, so
        // that the only copy left is the one added with -c.
        run(QStringLiteral("ssh-add"), {QStringLiteral("-D")});
        const QString file = path(QStringLiteral("keys/confirmed"));
        QFile::remove(file);
        QVERIFY(QFile::copy(path(QStringLiteral("vault/ed25519")), file));
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
        Run r = run(QStringLiteral("ssh-add"), {QStringLiteral("-c"), file});
        QVERIFY2(r.code == 0, r.err.constData());

        // A refusal means no signature, and as this is the only identity ssh may offer, the login
        // fails.
        m_host.onConfirm = [](std::function<void(bool)> a) { a(false); };
        QVERIFY(login(path(QStringLiteral("keys/ed25519.pub"))).code != 0);
        // The thread takes its own copy of the answer function, because the parameter is gone once
        // onConfirm returns.
        m_host.onConfirm = [](std::function<void(bool)> a) {
            // Answered later, from another thread, as the window does.
            std::thread([a] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                a(true);
            }).detach();
        };
        r = login(path(QStringLiteral("keys/ed25519.pub")));
        QVERIFY2(r.code == 0, r.err.constData());
        std::lock_guard l(m_host.mutex);
        // At least one question from the refused login and one from the accepted one. The last
        // entry belongs to the accepted login.
        QVERIFY(m_host.questions.size() >= 2);
        const Confirmation& q = m_host.questions.back();
        QCOMPARE(QString::fromStdString(q.caller.executable).section(u'/', -1), QStringLiteral("ssh"));
        // The request itself carries no host name. The expected text is the name under which
        // initTestCase() wrote the server's host key into known_hosts.
        QCOMPARE(QString::fromStdString(q.destination), QStringLiteral("[127.0.0.1]:%1").arg(m_port));
        QVERIFY(q.keyFingerprint.rfind("SHA256:", 0) == 0);
    }

    void lockWipesAndTheUnlockCompletesAWaitingLogin()
    {
        m_agent->lockedDown();
        QCOMPARE(m_agent->keyCount(), size_t(0));
        QElapsedTimer t;
        t.start();
        // A listing does not wait for the password: it answers within a second with an empty list,
        // although the wait limit is 60 seconds. Only the use of a key waits, as shown further
        // down.
        Run r = listed();
        QVERIFY(r.out.contains("The agent has no identities."));
        QVERIFY(t.elapsed() < 1000);
        // Locked, nothing more can be added.
        const QString file = path(QStringLiteral("keys/whilelocked"));
        QFile::remove(file);
        QVERIFY(QFile::copy(path(QStringLiteral("vault/ed25519")), file));
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(run(QStringLiteral("ssh-add"), {file}).code != 0);

        // An ssh started while locked waits for the password, then logs in.
        const int asked = m_host.passwordAsked;
        // Not run(), which would block until ssh ends. Here ssh has to hang on its signature while
        // this thread unlocks the agent.
        QProcess ssh;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SSH_AUTH_SOCK"), m_sock);
        ssh.setProcessEnvironment(env);
        ssh.start(QStringLiteral("ssh"),
                  sshOptions()
                      + QStringList{QStringLiteral("-o"), QStringLiteral("IdentitiesOnly=yes"), QStringLiteral("-i"),
                                    path(QStringLiteral("keys/ed25519.pub")),
                                    QStringLiteral("%1@127.0.0.1").arg(userName()), QStringLiteral("echo logged-in")});
        // passwordAsked going up shows that the sign request has reached the locked agent.
        // Unlocking before that would not test the waiting at all.
        QTRY_VERIFY_WITH_TIMEOUT(m_host.passwordAsked > asked, 15000);
        QCOMPARE(ssh.state(), QProcess::Running);
        m_agent->unlocked(vaultKeys(m_keyNames));
        QVERIFY(ssh.waitForFinished(30000));
        QCOMPARE(ssh.exitCode(), 0);
        QCOMPARE(ssh.readAllStandardOutput().trimmed(), QByteArray("logged-in"));

        // Nobody unlocks: refused when the wait is over.
        m_agent->lockedDown();
        // Half a second instead of init()'s 60, well inside RawClient's 10-second receive limit,
        // so the refusal arrives as a real answer.
        m_agent->setWaitLimit(std::chrono::milliseconds(500));
        const std::vector<Key> keys = vaultKeys({QStringLiteral("ed25519")});
        RawClient c(m_sock.toStdString());
        Writer w;
        w.byte(SignRequest);
        w.string(keys.front().blob);
        w.string("x");
        w.u32(0);
        QVERIFY(c.sendMessage(w.str()));
        QCOMPARE(c.receive(), std::optional<std::string>(message(Failure)));
    }

    // ssh-add -x locks Tresk; -X asks the program for it.
    void sshAddLocksTresk()
    {
        const QString askpass = path(QStringLiteral("askpass"));
        QVERIFY(writeFile(askpass, "#!/bin/sh\necho 'program password'\n",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // ssh-add would normally read the password from a terminal. With the requirement set to
        // force it runs the script instead and takes the line it prints as the password.
        const QStringList env{QStringLiteral("SSH_ASKPASS=") + askpass, QStringLiteral("SSH_ASKPASS_REQUIRE=force"),
                              QStringLiteral("DISPLAY=:none")};
        const int locks = m_host.locks;
        Run r = run(QStringLiteral("ssh-add"), {QStringLiteral("-x")}, {}, 30000, env);
        QVERIFY2(r.code == 0, r.err.constData());
        QCOMPARE(m_host.locks, locks + 1);
        // TestHost only counts the lock request, so the keys were dropped by the agent itself and
        // not by the host.
        QCOMPARE(m_agent->keyCount(), size_t(0));

        std::string given;
        // Refuses, but keeps a copy, which shows that the password typed into ssh-add reaches the
        // host unchanged.
        m_host.onUnlock = [&](const std::string& p) {
            given = p;
            return false;
        };
        r = run(QStringLiteral("ssh-add"), {QStringLiteral("-X")}, {}, 30000, env);
        QVERIFY(r.code != 0);
        QCOMPARE(given, std::string("program password"));
        // Calls unlocked() from within unlockRequested(), before the answer is given. The agent
        // has to allow this, so it must not hold a lock over the callback that unlocked() needs
        // too.
        m_host.onUnlock = [&](const std::string&) {
            m_agent->unlocked(vaultKeys(m_keyNames));
            return true;
        };
        r = run(QStringLiteral("ssh-add"), {QStringLiteral("-X")}, {}, 30000, env);
        QVERIFY2(r.code == 0, r.err.constData());
        // Five and not seven: this unlock hands over m_keyNames without "certified".
        QCOMPARE(m_agent->keyCount(), size_t(m_keyNames.size()));
    }

    void gitOverSsh()
    {
        const QString bare = path(QStringLiteral("repo.git"));
        QCOMPARE(
            run(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("--bare"), bare})
                .code,
            0);
        // git passes this string to a shell, which splits it at the spaces.
        const QString sshCommand = QStringLiteral("ssh ") + sshOptions().join(u' ')
                                   + QStringLiteral(" -o IdentitiesOnly=yes -i ")
                                   + path(QStringLiteral("keys/ecdsa384.pub"));
        const QString work = path(QStringLiteral("clone"));
        const QStringList env{QStringLiteral("GIT_SSH_COMMAND=") + sshCommand, QStringLiteral("GIT_TERMINAL_PROMPT=0")};
        Run r = run(QStringLiteral("git"),
                    {QStringLiteral("clone"), QStringLiteral("-q"),
                     QStringLiteral("ssh://%1@127.0.0.1%2").arg(userName(), bare), work},
                    {}, 60000, env);
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY(writeFile(work + QStringLiteral("/file"), "hello\n"));
        // The test's home folder has no git config, so the commit needs its author given here.
        const QStringList id{QStringLiteral("-C"), work,
                             QStringLiteral("-c"), QStringLiteral("user.name=T"),
                             QStringLiteral("-c"), QStringLiteral("user.email=t@example.org")};
        QCOMPARE(run(QStringLiteral("git"), id + QStringList{QStringLiteral("add"), QStringLiteral("file")}).code, 0);
        QCOMPARE(run(QStringLiteral("git"),
                     id + QStringList{QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("one")})
                     .code,
                 0);
        r = run(QStringLiteral("git"),
                id
                    + QStringList{QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("origin"),
                                  QStringLiteral("HEAD")},
                {}, 60000, env);
        QVERIFY2(r.code == 0, r.err.constData());
        // Asks the bare repository itself, where one log line means the pushed commit has arrived.
        QCOMPARE(run(QStringLiteral("git"),
                     {QStringLiteral("--git-dir"), bare, QStringLiteral("log"), QStringLiteral("--oneline")})
                     .out.count('\n'),
                 1);
    }

    // Signs a file with a key whose private half only the agent has: -f names the public file, and
    // ssh-keygen asks the agent for the signature. The result lands beside the data as
    // signed.txt.sig.
    void sshKeygenSignsAndVerifies()
    {
        const QString data = path(QStringLiteral("signed.txt"));
        QVERIFY(writeFile(data, "a file to sign\n"));
        Run r = run(QStringLiteral("ssh-keygen"),
                    {QStringLiteral("-q"), QStringLiteral("-Y"), QStringLiteral("sign"), QStringLiteral("-n"),
                     QStringLiteral("file"), QStringLiteral("-f"), path(QStringLiteral("keys/ed25519.pub")), data});
        QVERIFY2(r.code == 0, r.err.constData());
        // An allowed signers line is a name followed by the public key. The name must match -I
        // below, and the "file" namespace must be the same for signing and verifying.
        QVERIFY(
            writeFile(path(QStringLiteral("allowed")), "signer " + readAll(path(QStringLiteral("keys/ed25519.pub")))));
        // Verify reads the signed data from standard input, which is why the file's content is
        // passed as input.
        r = run(QStringLiteral("ssh-keygen"),
                {QStringLiteral("-Y"), QStringLiteral("verify"), QStringLiteral("-f"), path(QStringLiteral("allowed")),
                 QStringLiteral("-I"), QStringLiteral("signer"), QStringLiteral("-n"), QStringLiteral("file"),
                 QStringLiteral("-s"), data + QStringLiteral(".sig")},
                readAll(data));
        QVERIFY2(r.code == 0, r.err.constData());
    }

    // A second client implementation, independent of OpenSSH. It finds the agent through the
    // SSH_AUTH_SOCK that run() sets, and with look_for_keys off it has no other source of keys.
    // The 7 it prints is the full set loaded by init().
    void paramikoIsAClientToo()
    {
        const QByteArray script = QStringLiteral("import sys, paramiko\n"
                                                 "agent = paramiko.Agent()\n"
                                                 "keys = agent.get_keys()\n"
                                                 "print(len(keys))\n"
                                                 "c = paramiko.SSHClient()\n"
                                                 "c.load_host_keys(sys.argv[1])\n"
                                                 "c.connect('127.0.0.1', port=int(sys.argv[2]), username=sys.argv[3], "
                                                 "allow_agent=True, look_for_keys=False)\n"
                                                 "_, out, _ = c.exec_command('echo logged-in')\n"
                                                 "print(out.read().decode().strip())\n")
                                      .toUtf8();
        const Run r = run(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral("-c"), QString::fromUtf8(script),
                           path(QStringLiteral("home/.ssh/known_hosts")), QString::number(m_port), userName()},
                          {}, 60000);
        QVERIFY2(r.code == 0, r.err.constData());
        QCOMPARE(r.out, QByteArray("7\nlogged-in\n"));
    }

    // What no client sends: the agent answers, or closes only that connection, and goes on serving.
    void hostileMessages_data()
    {
        // The exact bytes for the socket, length included, so that a row can also get the length
        // wrong.
        QTest::addColumn<QByteArray>("bytes");
        // False for a well-framed message with bad content, which gets a Failure; true for a bad
        // frame, after which the agent hangs up.
        QTest::addColumn<bool>("closes");
        auto framed = [](const std::string& body) {
            Writer w;
            w.string(body);
            return QByteArray::fromStdString(w.str());
        };
        Writer ext;
        ext.byte(Extension);
        ext.string("no-such-extension@example.org");
        ext.string("payload");
        QTest::newRow("unknown extension") << framed(ext.str()) << false;
        Writer query;
        query.byte(Extension);
        query.string("query");
        QTest::newRow("query extension") << framed(query.str()) << false;
        // Has the full set of session-bind fields, but neither the key nor the signature is real,
        // so the agent must not accept it.
        Writer bind;
        bind.byte(Extension);
        bind.string("session-bind@openssh.com");
        bind.string("not a key");
        bind.string("session");
        bind.string("signature");
        bind.byte(0);
        QTest::newRow("session-bind that proves nothing") << framed(bind.str()) << false;
        QTest::newRow("unknown message") << framed(message(200, "junk")) << false;
        // The first length says 256 bytes (00 00 01 00) and only "abc" follows. The size 7 is
        // given because the literal contains NUL bytes that would otherwise end it.
        QTest::newRow("sign request cut short") << framed(message(SignRequest, std::string("\0\0\1\0abc", 7))) << false;
        // An 11-byte type name and a 5-byte public half, where ed25519 has 32, and then nothing: 4
        // + 11 + 4 + 5 = 24 bytes.
        QTest::newRow("add identity of garbage")
            << framed(message(AddIdentity, std::string("\0\0\0\x0bssh-ed25519\0\0\0\x05short", 24))) << false;
        QTest::newRow("add identity of an unknown type")
            << framed(message(AddIdentity, std::string("\0\0\0\x03dsa", 7))) << false;
        {
            // A private half that is not the public half's: refused, never listed.
            const std::vector<Key> k = vaultKeys({QStringLiteral("ed25519")});
            const std::string sk(reinterpret_cast<const char*>(k.front().secret->data()), k.front().secret->size());
            Writer forged;
            forged.byte(AddIdentity);
            forged.string("ssh-ed25519");
            // Thirty-two bytes, so the length is right and only a comparison with the secret can
            // expose it.
            forged.string(std::string(32, 'A'));
            forged.string(sk);
            forged.string("forged");
            QTest::newRow("ed25519 key not matching its public half") << framed(forged.str()) << false;
        }
        {
            // An rsa key whose factors are not its modulus's.
            const std::vector<Key> k = vaultKeys({QStringLiteral("rsa")});
            // For rsa the stored secret is a plain run of numbers in the order the agent protocol
            // sends them, so it can be read back one at a time.
            Reader parts(k.front().secret->data(), k.front().secret->size());
            Writer forged;
            forged.byte(AddIdentity);
            forged.string("ssh-rsa");
            for (int i = 0; i < 6; ++i) {
                std::string part(parts.mpint());
                // The sixth and last number is the factor q. Flipping the second-lowest bit keeps
                // it odd and of the same length, for example 0x0b becomes 0x09, so only a check
                // against the modulus can notice.
                if (i == 5)
                    part.back() ^= 2;
                forged.mpint(part);
            }
            forged.string("forged");
            QTest::newRow("rsa key not matching its modulus") << framed(forged.str()) << false;
        }
        Writer huge;
        // The length alone is over the limit. Only 1024 bytes follow, so the agent has to hang up
        // on the header rather than wait for the rest.
        huge.u32(MaxMessage + 1);
        QTest::newRow("oversize") << QByteArray::fromStdString(huge.str() + std::string(1024, 'x')) << true;
        // A length of zero, so there is not even a type byte to answer.
        QTest::newRow("empty frame") << QByteArray(4, '\0') << true;
    }
    void hostileMessages()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, closes);
        // Connected before the bad bytes go out and used after them, which shows that a connection
        // already open is not disturbed.
        RawClient other(m_sock.toStdString());
        RawClient c(m_sock.toStdString());
        QVERIFY(c.ok() && other.ok());
        QVERIFY(c.send(bytes.toStdString()));
        const auto answer = c.receive();
        if (closes) {
            QVERIFY(!answer);
        } else {
            QCOMPARE(answer, std::optional<std::string>(message(Failure)));
            // The same connection is still served.
            QVERIFY(c.sendMessage(message(RequestIdentities)));
            const auto list = c.receive();
            QVERIFY(list && !list->empty() && uint8_t((*list)[0]) == IdentitiesAnswer);
        }
        QVERIFY(other.sendMessage(message(RequestIdentities)));
        const auto list = other.receive();
        QVERIFY(list && !list->empty() && uint8_t((*list)[0]) == IdentitiesAnswer);
        // A fresh client as the third check. Exit code 0 also means that init()'s keys are still
        // there after the bad message.
        QCOMPARE(listed().code, 0);
    }

    // Every message a client sends, cut short or with bytes changed: each is answered with a
    // whole reply (or ends its own connection) and the agent serves the next client as before.
    void mangledMessagesNeverHurtTheAgent()
    {
        const std::vector<Key> keys = vaultKeys({QStringLiteral("ecdsa256")});
        // Three well-formed messages to damage: adding an rsa key with conditions, a sign request
        // and a session-bind. Starting from valid ones lets a small change get past the first
        // checks.
        std::vector<std::string> valid;
        {
            QFile file(path(QStringLiteral("vault/rsa")));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const std::vector<Key> rsa = parseOpenSshPrivateKey(file.readAll().toStdString());
            Writer add;
            add.byte(AddIdConstrained);
            add.string("ssh-rsa");
            // Written without a length in front, because the rsa secret already consists of the
            // separate fields the message needs here.
            add.raw(std::string_view(reinterpret_cast<const char*>(rsa.front().secret->data()),
                                     rsa.front().secret->size()));
            add.string("mangled");
            add.byte(1);
            add.u32(600);
            add.byte(2);
            valid.push_back(add.str());
        }
        {
            Writer sign;
            sign.byte(SignRequest);
            sign.string(keys.front().blob);
            sign.string("data");
            sign.u32(0);
            valid.push_back(sign.str());
        }
        {
            const std::string session = "session identifier";
            Writer bind;
            bind.byte(Extension);
            bind.string("session-bind@openssh.com");
            bind.string(keys.front().blob);
            bind.string(session);
            // A real signature over the session identifier, so the undamaged message holds
            // together and the damage is what the agent has to notice.
            bind.string(sshagent::sign(keys.front(), session, 0));
            bind.byte(0);
            valid.push_back(bind.str());
        }
        QRandomGenerator random(34); // the same cases every run
        // A question raised by any of these messages is refused at once, so no round waits for an
        // answer.
        m_host.onConfirm = [](std::function<void(bool)> a) { a(false); };
        for (int round = 0; round < 600; ++round) {
            // Takes the three messages in turn, 200 rounds each.
            std::string body = valid[size_t(round) % valid.size()];
            const int kind = random.bounded(3);
            if (kind == 0) {
                // bounded(size) gives 0 to size - 1, so the new length runs from 1 to the full
                // size: never empty, and now and then not shortened at all.
                body.resize(size_t(random.bounded(int(body.size()))) + 1);
            } else {
                // One to seven single-bit flips, as the upper bound is not included. Two may hit
                // the same bit and cancel out.
                for (int flips = random.bounded(1, 8); flips > 0; --flips)
                    body[size_t(random.bounded(int(body.size())))] ^= char(1 << random.bounded(8));
                // The third kind also gets a tail of up to 63 equal bytes.
                if (kind == 2)
                    body += std::string(size_t(random.bounded(64)), char(random.bounded(256)));
            }
            // A new connection each round, since the agent may have closed the last one.
            // sendMessage() writes the true length, so the damage is in the body and never in the
            // frame.
            RawClient c(m_sock.toStdString());
            QVERIFY(c.ok());
            QVERIFY(c.sendMessage(body));
            const auto answer = c.receive();
            if (answer) {
                // Must come before the first byte is read below. The round number in the message
                // leads back to the failing case, as the random sequence is fixed.
                QVERIFY2(!answer->empty(), QByteArray::number(round).constData());
                const uint8_t code = uint8_t((*answer)[0]);
                QVERIFY2(code == Failure || code == Success || code == SignResponse,
                         QByteArray::number(round).constData());
            }
        }
        // A damaged message may still have been a valid one and changed what the agent holds.
        // Clearing it and loading the vault keys again gives the final login a known start.
        run(QStringLiteral("ssh-add"), {QStringLiteral("-D")});
        m_agent->unlocked(vaultKeys(m_keyNames));
        const Run r = login(path(QStringLiteral("keys/ed25519.pub")));
        QVERIFY2(r.code == 0, r.err.constData());
    }

    // Key files as the vault takes them in: encrypted OpenSSH and PEM keys open with their passphrase.
    void keyFilesBecomeOpenSshKeys_data()
    {
        QTest::addColumn<QStringList>("keygen");
        QTest::newRow("openssh encrypted") << QStringList{QStringLiteral("-t"), QStringLiteral("ed25519")};
        QTest::newRow("pem encrypted") << QStringList{QStringLiteral("-t"), QStringLiteral("ecdsa"),
                                                      QStringLiteral("-m"), QStringLiteral("PEM")};
        QTest::newRow("pkcs8 encrypted") << QStringList{QStringLiteral("-t"), QStringLiteral("rsa"),
                                                        QStringLiteral("-b"), QStringLiteral("2048"),
                                                        QStringLiteral("-m"), QStringLiteral("PKCS8")};
    }
    // ssh-keygen writes an encrypted key in the row's format, toOpenSshKey() turns it into a plain
    // OpenSSH one, and the result is checked against the .pub file that ssh-keygen wrote itself.
    void keyFilesBecomeOpenSshKeys()
    {
        QFETCH(QStringList, keygen);
        // The row's name becomes part of the file name with dashes for spaces, "pem encrypted"
        // giving keys/enc-pem-encrypted, so the rows do not overwrite each other.
        const QString file = path(QStringLiteral("keys/enc-%1").arg(QTest::currentDataTag()).replace(u' ', u'-'));
        const Run r = run(QStringLiteral("ssh-keygen"),
                          keygen
                              + QStringList{QStringLiteral("-q"), QStringLiteral("-N"), QStringLiteral("secret phrase"),
                                            QStringLiteral("-f"), file});
        QVERIFY2(r.code == 0, r.err.constData());
        const std::string text = readAll(file).toStdString();
        QVERIFY(isEncryptedKey(text));
        QVERIFY_THROWS_EXCEPTION(KeyError, toOpenSshKey(text, "wrong phrase"));
        std::string plain;
        // Caught here so that a failure shows the error's own text.
        try {
            plain = toOpenSshKey(text, "secret phrase");
        } catch (const KeyError& e) {
            QFAIL(e.text.c_str());
        }
        QVERIFY(!isEncryptedKey(plain));
        const std::vector<Key> keys = parseOpenSshPrivateKey(plain);
        QCOMPARE(keys.size(), size_t(1));
        const PublicLine pub = parsePublicLine(readAll(file + QStringLiteral(".pub")).toStdString());
        QCOMPARE(QByteArray::fromStdString(keys.front().blob), QByteArray::fromStdString(pub.blob));
        // The flag is passed for every row although it selects an rsa hash, so sign() must also
        // cope with it for ed25519 and ecdsa keys.
        const std::string sig = sign(keys.front(), "data", FlagRsaSha256);
        QVERIFY(verify(pub.blob, "data", sig));
    }

    // Both keys are ed25519, so a matching type is not enough: withCertificate() has to compare
    // the keys themselves and throw.
    void certificateMustBeForItsKey()
    {
        const std::vector<Key> other = vaultKeys({QStringLiteral("ed25519")});
        QVERIFY_THROWS_EXCEPTION(
            KeyError,
            withCertificate(other.front(), readAll(path(QStringLiteral("keys/certified-cert.pub"))).toStdString()));
    }
};

// Uses QCoreApplication, so the test runs without a display. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSshAgent)
#include "test_sshagent.moc"
