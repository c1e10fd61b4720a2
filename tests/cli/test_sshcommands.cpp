// SPDX-License-Identifier: GPL-3.0-or-later
// tresk-cli ssh and ssh-agent: keys into records and out to the agent, in-process.
#include "clirun.h"

#include "sshagent/agent.h"
#include "sshagent/key.h"
#include "sshagent/vaultkeys.h"
#include "store/database.h"
#include "store/extras.h"
#include "store/schema.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace testing_support;

namespace {

const QByteArray Program = line(ProgramPassword);

struct Made {
    QString file;
    QByteArray pub; // the .pub line
};

bool keygen(const QString& file, const QStringList& args, const QString& passphrase)
{
    QProcess p;
    p.start(QStringLiteral("ssh-keygen"),
            args
                + QStringList{QStringLiteral("-q"), QStringLiteral("-N"), passphrase, QStringLiteral("-C"),
                              QStringLiteral("work laptop"), QStringLiteral("-f"), file});
    return p.waitForFinished(30000) && p.exitCode() == 0;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::optional<QString> extra(const TestVault& vault, qint64 id, const char* name)
{
    auto db = vault.openDatabase();
    return store::RecordExtras(*db).get(store::uuidOf(*db, id), QString::fromLatin1(name));
}

QString fingerprintOf(const QString& pubFile)
{
    QProcess p;
    p.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-l"), QStringLiteral("-f"), pubFile});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).section(u' ', 1, 1);
}

class NoHost : public sshagent::Host {
public:
    void askForPassword() override {}
    void confirm(const sshagent::Confirmation&, std::function<void(bool)> a) override { a(false); }
    void lockRequested() override {}
    void unlockRequested(std::string, std::function<void(bool)> a) override { a(false); }
};

} // namespace

class TestSshCommands : public QObject {
    Q_OBJECT

private slots:
    void addListAndRemove_data()
    {
        QTest::addColumn<QStringList>("keygen");
        QTest::addColumn<QString>("passphrase");
        QTest::newRow("ed25519") << QStringList{QStringLiteral("-t"), QStringLiteral("ed25519")} << QString();
        QTest::newRow("ed25519, encrypted")
            << QStringList{QStringLiteral("-t"), QStringLiteral("ed25519")} << QStringLiteral("key phrase");
        QTest::newRow("ecdsa-384, PEM, encrypted")
            << QStringList{QStringLiteral("-t"),  QStringLiteral("ecdsa"), QStringLiteral("-b"),
                           QStringLiteral("384"), QStringLiteral("-m"),    QStringLiteral("PEM")}
            << QStringLiteral("key phrase");
        QTest::newRow("rsa, PKCS#8, encrypted")
            << QStringList{QStringLiteral("-t"),   QStringLiteral("rsa"), QStringLiteral("-b"),
                           QStringLiteral("2048"), QStringLiteral("-m"),  QStringLiteral("PKCS8")}
            << QStringLiteral("key phrase");
    }
    void addListAndRemove()
    {
        QFETCH(QStringList, keygen);
        QFETCH(QString, passphrase);
        TestVault vault;
        const qint64 id = vault.add(QStringLiteral("git.example.org"), {}, QStringLiteral("ana"), QStringLiteral("pw"),
                                    {});
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("id_key"));
        QVERIFY(::keygen(file, keygen, passphrase));

        CliResult r = runCli(
            vault, {QStringLiteral("ssh"), QStringLiteral("add"), QString::number(id), QStringLiteral("--key"), file},
            (passphrase.isEmpty() ? QByteArray() : line(passphrase)) + Program);
        QVERIFY2(r.code == 0, r.err.constData());
        const QString fp = fingerprintOf(file + QStringLiteral(".pub"));
        QVERIFY(r.out.contains(fp.toUtf8()));

        // Kept decrypted inside the vault, the very key of the file.
        const std::optional<QString> kept = extra(vault, id, sshagent::ExtraSshKey);
        QVERIFY(kept);
        const std::vector<sshagent::Key> keys = sshagent::parseOpenSshPrivateKey(kept->toStdString());
        QCOMPARE(keys.size(), size_t(1));
        QCOMPARE(QString::fromStdString(sshagent::fingerprint(keys.front().blob)), fp);
        QCOMPARE(QByteArray::fromStdString(keys.front().comment), QByteArray("work laptop"));

        r = runCli(vault, {QStringLiteral("ssh"), QStringLiteral("list")}, Program);
        QCOMPARE(r.code, 0);
        QCOMPARE(QString::fromUtf8(r.out).section(u'\t', 0, 0), QString::number(id));
        QVERIFY(r.out.contains(fp.toUtf8()));

        r = runCli(vault, {QStringLiteral("ssh"), QStringLiteral("remove"), QString::number(id)}, Program);
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY(!extra(vault, id, sshagent::ExtraSshKey));
        r = runCli(vault, {QStringLiteral("ssh"), QStringLiteral("list")}, Program);
        QVERIFY(r.out.isEmpty());
    }

    // What the command writes is what the agent serves, and with a certificate.
    void theAgentServesWhatWasAdded()
    {
        TestVault vault;
        const qint64 id = vault.add(QStringLiteral("ssh.example.org"), {}, QStringLiteral("ana"), QStringLiteral("pw"),
                                    {});
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("id_ed25519"));
        QVERIFY(::keygen(file, {QStringLiteral("-t"), QStringLiteral("ed25519")}, {}));
        QVERIFY(::keygen(dir.filePath(QStringLiteral("ca")), {QStringLiteral("-t"), QStringLiteral("ed25519")}, {}));
        QProcess sign;
        sign.start(QStringLiteral("ssh-keygen"),
                   {QStringLiteral("-q"), QStringLiteral("-s"), dir.filePath(QStringLiteral("ca")),
                    QStringLiteral("-I"), QStringLiteral("id"), QStringLiteral("-n"), QStringLiteral("ana"),
                    file + QStringLiteral(".pub")});
        QVERIFY(sign.waitForFinished(10000) && sign.exitCode() == 0);

        CliResult r = runCli(
            vault, {QStringLiteral("ssh"), QStringLiteral("add"), QString::number(id), QStringLiteral("-k"), file},
            Program);
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY(r.out.contains("with its certificate"));
        QVERIFY(extra(vault, id, sshagent::ExtraSshCert));

        QTemporaryDir run;
        NoHost host;
        sshagent::Agent agent(host);
        const QString sock = run.filePath(QStringLiteral("tresk/ssh-agent.sock"));
        QVERIFY(agent.listen(sock.toStdString()));
        {
            auto db = vault.openDatabase();
            agent.unlocked(sshagent::vaultKeys(*db));
        }
        QProcess list;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SSH_AUTH_SOCK"), sock);
        list.setProcessEnvironment(env);
        list.start(QStringLiteral("ssh-add"), {QStringLiteral("-L")});
        QVERIFY(list.waitForFinished(10000));
        const QByteArray out = list.readAllStandardOutput();
        QVERIFY2(out.contains(readAll(file + QStringLiteral(".pub")).split(' ').at(1)), out.constData());
        QVERIFY(out.contains(readAll(file + QStringLiteral("-cert.pub")).split(' ').at(1)));
    }

    // Bad input gets a sentence and leaves the record as it was, before the vault is even opened.
    void badInputIsRefused_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("message");
        QTest::newRow("wrong passphrase") << QStringLiteral("wrong") << QStringLiteral("passphrase does not open");
        QTest::newRow("not a key") << QStringLiteral("garbage") << QStringLiteral("not a private key");
        QTest::newRow("a folder") << QStringLiteral("folder") << QStringLiteral("is not a key file");
        QTest::newRow("missing") << QStringLiteral("missing") << QStringLiteral("does not exist");
        QTest::newRow("certificate of another key") << QStringLiteral("othercert") << QStringLiteral("another key");
    }
    void badInputIsRefused()
    {
        QFETCH(QString, what);
        QFETCH(QString, message);
        TestVault vault;
        const qint64 id = vault.add(QStringLiteral("a"), {}, QStringLiteral("b"), QStringLiteral("c"), {});
        QTemporaryDir dir;
        QString file = dir.filePath(QStringLiteral("id"));
        QByteArray input = Program;
        if (what == QLatin1String("wrong")) {
            QVERIFY(::keygen(file, {QStringLiteral("-t"), QStringLiteral("ed25519")}, QStringLiteral("right")));
            input = line(QStringLiteral("wrong")) + Program;
        } else if (what == QLatin1String("garbage")) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
        } else if (what == QLatin1String("folder")) {
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("id")));
        } else if (what == QLatin1String("missing")) {
            file = dir.filePath(QStringLiteral("none"));
        } else {
            QVERIFY(::keygen(file, {QStringLiteral("-t"), QStringLiteral("ed25519")}, {}));
            QVERIFY(
                ::keygen(dir.filePath(QStringLiteral("other")), {QStringLiteral("-t"), QStringLiteral("ed25519")}, {}));
            QVERIFY(
                ::keygen(dir.filePath(QStringLiteral("ca")), {QStringLiteral("-t"), QStringLiteral("ed25519")}, {}));
            QProcess sign;
            sign.start(QStringLiteral("ssh-keygen"),
                       {QStringLiteral("-q"), QStringLiteral("-s"), dir.filePath(QStringLiteral("ca")),
                        QStringLiteral("-I"), QStringLiteral("id"), dir.filePath(QStringLiteral("other.pub"))});
            QVERIFY(sign.waitForFinished(10000) && sign.exitCode() == 0);
            QVERIFY(QFile::rename(dir.filePath(QStringLiteral("other-cert.pub")), file + QStringLiteral("-cert.pub")));
        }
        const CliResult r = runCli(
            vault, {QStringLiteral("ssh"), QStringLiteral("add"), QString::number(id), QStringLiteral("--key"), file},
            input);
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains(message.toUtf8()), r.err.constData());
        QVERIFY(!extra(vault, id, sshagent::ExtraSshKey));
    }

    void envLineWorksInAShell_data()
    {
        QTest::addColumn<QString>("runtime");
        QTest::newRow("plain") << QStringLiteral("run");
        QTest::newRow("with a space and a quote") << QStringLiteral("my 'run' dir");
    }
    void envLineWorksInAShell()
    {
        QFETCH(QString, runtime);
        QTemporaryDir dir;
        const QString folder = dir.filePath(runtime);
        const QByteArray old = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", folder.toLocal8Bit());
        const CliResult r = runCli({QStringLiteral("ssh-agent"), QStringLiteral("env")});
        qputenv("XDG_RUNTIME_DIR", old);
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.startsWith("SSH_AUTH_SOCK="));
        QVERIFY(r.out.endsWith("; export SSH_AUTH_SOCK;\n"));
        QProcess sh;
        sh.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("eval \"$1\"; printf %s \"$SSH_AUTH_SOCK\""),
                  QStringLiteral("sh"), QString::fromUtf8(r.out)});
        QVERIFY(sh.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(sh.readAllStandardOutput()), folder + QStringLiteral("/tresk/ssh-agent.sock"));
    }
};

QTEST_GUILESS_MAIN(TestSshCommands)
#include "test_sshcommands.moc"
