// SPDX-License-Identifier: GPL-3.0-or-later
// tresk-cli import/export --format kdbx, checked by pykeepass and keepassxc-cli.

#include "clirun.h"
#include "peer.h"

#include "cli/formats.h"
#include "kdbx/crypto.h"
#include "kdbx/key.h"
#include "otp/otpsetting.h"
#include "store/extras.h"
#include "store/records.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace testing_support;
using store::AccountRecord;

namespace {

// Characters of two and three bytes in UTF-8 show whether the command line passes the password on
// in the encoding KeePass uses.
const QString KeePassPassword = QStringLiteral("k\u00e9epass \u2603");

} // namespace

// Runs the import and export commands on vaults made for each test and judges the files by what
// the two peers see in them, not by Tresk's own reader alone. Passwords reach the program as lines
// on standard input, the vault's own first and the KeePass file's second, or through a scripted
// terminal. The temporary directory is shared, so file names must differ between tests and data
// rows.
class TestKdbxCli : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        // Skipping here skips the whole class, since the tests make or check their files with
        // these programs.
        if (!pykeepassInstalled())
            QSKIP("python3-pykeepass is not installed");
        if (keepassxcCli().isEmpty())
            QSKIP("keepassxc-cli is not installed (Debian package keepassxc)");
    }

    // A KeePass file through the vault and out again: pykeepass and KeePassXC see every entry as
    // it was, with its groups, custom fields, attachments, History and UUID.
    void keepassFileThroughTheVault()
    {
        TestVault vault;
        const QString file = m_dir.filePath(QStringLiteral("phone.kdbx"));
        const QString keyFile = m_dir.filePath(QStringLiteral("phone.key"));
        QFile key(keyFile);
        QVERIFY(key.open(QIODevice::WriteOnly));
        key.write(kdbx::newKeyFile());
        // Closing flushes QFile's buffer. The peer is another process and could otherwise find an
        // empty key file.
        key.close();
        QString error;
        const QJsonArray original = peer({QStringLiteral("make"), file, QStringLiteral("--cipher"),
                                          QStringLiteral("chacha20"), QStringLiteral("--kdf"),
                                          QStringLiteral("argon2id"), QStringLiteral("--keyfile"), keyFile,
                                          QStringLiteral("--entries"), QStringLiteral("200")},
                                         KeePassPassword, &error);
        QVERIFY2(original.size() == 200, qPrintable(error));

        CliResult r = runCli(vault, {"import", "--format", "kdbx", file, "--key-file", keyFile},
                             lines({ProgramPassword, KeePassPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        QCOMPARE(r.out, QByteArray("200 records added.\n"));
        const std::vector<AccountRecord> rows = vault.rows();
        QCOMPARE(rows.size(), size_t(200));

        const QString out = m_dir.filePath(QStringLiteral("again.kdbx"));
        // Here the key file already exists and is the one the KeePass file was imported with.
        // CheapKdf adds the options for a quick key derivation, so no comparison with the
        // original's settings is made.
        r = runCli(
            vault,
            QStringList{"export", "--format", "kdbx", "--output", out, "--key-file", keyFile, "--cipher", "chacha20"}
                + CheapKdf,
            lines({ProgramPassword, KeePassPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        // The mask leaves only the read bits of group and others, and both must be off: the
        // exported file holds passwords and is for its owner.
        QCOMPARE(QFileInfo(out).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());
        const QJsonArray seen = peer({QStringLiteral("dump"), out, QStringLiteral("--keyfile"), keyFile},
                                     KeePassPassword, &error);
        const QString diff = firstDifference(original, seen);
        QVERIFY2(diff.isEmpty(), qPrintable(diff + error));
        const QJsonArray kxc = keepassxcView(out, KeePassPassword, keyFile, m_dir.filePath(QStringLiteral("again.xml")),
                                             &error);
        const QString kdiff = firstDifference(namesOnly(original), kxc);
        QVERIFY2(kdiff.isEmpty(), qPrintable(kdiff + error));
    }

    // A vault of Tresk's own records as a new KeePass file, in each cipher and key derivation.
    void vaultAsNewKeepassFile_data()
    {
        QTest::addColumn<QString>("cipher");
        QTest::addColumn<QString>("kdf");
        QTest::addColumn<bool>("keyFile");
        // 2 ciphers, 3 key derivations and 2 choices of key file make 12 rows. The command line
        // spells the third derivation "aes-kdf", while peer.py takes "aeskdf".
        for (const char* cipher : {"aes", "chacha20"})
            for (const char* kdf : {"argon2id", "argon2d", "aes-kdf"})
                for (bool keyFile : {false, true})
                    QTest::addRow("%s %s%s", cipher, kdf, keyFile ? " key file" : "") << cipher << kdf << keyFile;
    }

    void vaultAsNewKeepassFile()
    {
        QFETCH(QString, cipher);
        QFETCH(QString, kdf);
        QFETCH(bool, keyFile);
        TestVault vault;
        // Quotes, a backslash, angle brackets, an ampersand, letters outside ASCII and both kinds
        // of line break go into one record, so that a mistake in escaping or encoding shows in
        // some field.
        AccountRecord a = record(QStringLiteral("b\u00e4nk.example"), QStringLiteral("me@b\u00e4nk.example"),
                                 QStringLiteral("J\u00f6hn <&>"), QStringLiteral("p\"w'\\ \u20ac"),
                                 QStringLiteral("line 1\nline 2\r\nline 3"));
        // Stored in toUri() form, so that the plain comparisons at the end of the test work. Eight
        // digits instead of the usual six must be written out explicitly to survive.
        a.extras[QStringLiteral("otp")] =
            otp::OtpSetting::fromUri(QStringLiteral("otpauth://totp/B:me?secret=JBFHX9CSUMMI2IFV&digits=8")).toUri();
        store::Records(*vault.openDatabase())
            .appendAll(
                {a, record(QStringLiteral("plain"), QString(), QStringLiteral("u"), QStringLiteral("p"), QString())});

        const QString name = QStringLiteral("new-%1-%2-%3").arg(cipher, kdf).arg(keyFile);
        const QString out = m_dir.filePath(name + QStringLiteral(".kdbx"));
        const QString keyPath = m_dir.filePath(name + QStringLiteral(".key"));
        QStringList args{"export", "--format", "kdbx", "--output", out, "--cipher", cipher, "--kdf", kdf};
        args += CheapKdf;
        if (keyFile)
            args << "--key-file" << keyPath;
        const CliResult r = runCli(vault, args, lines({ProgramPassword, KeePassPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        // The key file did not exist before the export, so naming one makes the export create it,
        // and without the option none may appear.
        QCOMPARE(QFileInfo::exists(keyPath), keyFile);

        QString error;
        QStringList dumpArgs{QStringLiteral("dump"), out};
        if (keyFile)
            dumpArgs << QStringLiteral("--keyfile") << keyPath;
        const QJsonArray seen = peer(dumpArgs, KeePassPassword, &error);
        QVERIFY2(seen.size() == 2, qPrintable(error));
        const QJsonArray kxc = keepassxcView(out, KeePassPassword, keyFile ? keyPath : QString(),
                                             m_dir.filePath(name + QStringLiteral(".xml")), &error);
        // There is no original KeePass file here, so the two peers are first held against each
        // other; the values are then compared with the record itself.
        QCOMPARE(firstDifference(namesOnly(seen), kxc), QString());
        QJsonObject bank;
        // The entry is found by its user name, as the other record's is "u". That way the order of
        // entries in the file does not matter.
        for (const QJsonValue& v : seen)
            if (v.toObject().value(QStringLiteral("username")).toString() != QLatin1String("u"))
                bank = v.toObject();
        QCOMPARE(bank.value(QStringLiteral("title")).toString(), QStringLiteral("b\u00e4nk.example"));
        QCOMPARE(bank.value(QStringLiteral("url")).toString(), QStringLiteral("b\u00e4nk.example"));
        QCOMPARE(bank.value(QStringLiteral("username")).toString(), QStringLiteral("J\u00f6hn <&>"));
        QCOMPARE(bank.value(QStringLiteral("password")).toString(), QStringLiteral("p\"w'\\ \u20ac"));
        QCOMPARE(bank.value(QStringLiteral("notes")).toString(), QStringLiteral("line 1\nline 2\r\nline 3"));
        QCOMPARE(bank.value(QStringLiteral("strings")).toObject().value(QStringLiteral("EMail")).toString(),
                 QStringLiteral("me@b\u00e4nk.example"));
        QCOMPARE(otp::OtpSetting::fromUri(bank.value(QStringLiteral("otp")).toString()).toUri(),
                 a.extras[QStringLiteral("otp")]);

        // And back: the same records, once more.
        TestVault other;
        // Imports into a second, empty vault, so the two rows counted below can only come from the
        // file. With a key file, the one that the export created has to open it again.
        const CliResult back = runCli(other,
                                      QStringList{"import", "--format", "kdbx", out}
                                          + (keyFile ? QStringList{"--key-file", keyPath} : QStringList()),
                                      lines({ProgramPassword, KeePassPassword}));
        QVERIFY2(back.code == cli::ExitOk, back.err.constData());
        const auto rows = store::Records(*other.openDatabase()).readAll();
        QCOMPARE(rows.size(), size_t(2));
        // Counts on the order surviving both export and import: the record added first must be the
        // first row again.
        QCOMPARE(rows[0].values, a.values);
        QCOMPARE(rows[0].extras.at(QStringLiteral("otp")), a.extras[QStringLiteral("otp")]);
    }

    // A file that does not open, or is damaged, is refused in words, and the vault is as it was.
    void badFileChangesNothing_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("message");
        // The messages are only the part that must appear in the error output; the test also looks
        // for the words that nothing was imported.
        QTest::newRow("wrong password") << "password"
                                        << "does not open with this password";
        QTest::newRow("truncated") << "truncate"
                                   << "damaged";
        QTest::newRow("flipped payload") << "flip"
                                         << "damaged";
        QTest::newRow("not KeePass") << "text"
                                     << "not a KeePass file";
    }

    void badFileChangesNothing()
    {
        QFETCH(QString, damage);
        QFETCH(QString, message);
        TestVault vault;
        // With one record present, a failed import that removed or changed rows would show as well
        // as one that added some.
        vault.add(QStringLiteral("kept"), QString(), QStringLiteral("u"), QStringLiteral("p"), QString());
        const auto before = vault.rows();
        const QString file = m_dir.filePath(QStringLiteral("bad-%1.kdbx").arg(damage));
        QString error;
        QVERIFY2(!peer({QStringLiteral("make"), file, QStringLiteral("--entries"), QStringLiteral("5")},
                       KeePassPassword, &error)
                      .isEmpty(),
                 qPrintable(error));
        QByteArray bytes = readFile(file);
        // Both kinds of damage are near the end of the file, behind the header, so the password is
        // still accepted and the error must speak of damage. For the "password" row the bytes stay
        // as they are, and only the password typed below differs.
        if (damage == QLatin1String("truncate"))
            bytes.chop(100);
        else if (damage == QLatin1String("flip"))
            bytes[bytes.size() - 150] = char(bytes[bytes.size() - 150] ^ 1);
        else if (damage == QLatin1String("text"))
            bytes = "Title,Password\nx,y\n";
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        const CliResult r = runCli(
            vault, {"import", "--format", "kdbx", file},
            lines({ProgramPassword, damage == QLatin1String("password") ? QStringLiteral("no") : KeePassPassword}));
        QCOMPARE(r.code, cli::ExitFailure);
        QVERIFY2(r.err.contains(message.toUtf8()) && r.err.contains("Nothing was imported"), r.err.constData());
        // The error output must not repeat the password.
        QVERIFY(!r.err.contains(KeePassPassword.toUtf8()));
        QCOMPARE(vault.rows(), before);
    }

    // On a terminal a new file's password is asked twice; two that differ write nothing, and a
    // file with neither password nor key file is refused.
    void newFilePasswordAskedTwice()
    {
        TestVault vault;
        vault.add(QStringLiteral("x"), QString(), QStringLiteral("u"), QStringLiteral("p"), QString());
        const QString out = m_dir.filePath(QStringLiteral("typo.kdbx"));
        ScriptedTerminal terminal;
        // The first answer opens the vault; the other two are the new KeePass password and its
        // repetition, which differ.
        terminal.answers << ProgramPassword << QStringLiteral("one") << QStringLiteral("two");
        CliResult r = runCli(
            QStringList{"--settings", vault.settingsPath(), "export", "--format", "kdbx", "--output", out} + CheapKdf,
            {}, &terminal);
        QCOMPARE(r.code, cli::ExitFailure);
        QVERIFY2(r.err.contains("differ"), r.err.constData());
        // Exactly three prompts: after the mismatch the program gives up and does not ask again.
        QCOMPARE(terminal.prompts.size(), 3);
        QVERIFY(terminal.prompts[1].contains(QLatin1String("KeePass")));
        QVERIFY(!QFileInfo::exists(out));

        // With standard input in place of a terminal there is no repetition, so two lines are
        // enough. The empty second line means no password, and as no key file is named either,
        // nothing would lock the file.
        r = runCli(vault, QStringList{"export", "--format", "kdbx", "--output", out} + CheapKdf,
                   lines({ProgramPassword, QString()}));
        QCOMPARE(r.code, cli::ExitFailure);
        QVERIFY2(r.err.contains("needs a password or a key file"), r.err.constData());
        QVERIFY(!QFileInfo::exists(out));

        // An existing file stays without --force.
        QFile keep(out);
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.write("mine");
        keep.close();
        // The password is valid this time, so the file already at that path is the only reason
        // left to fail, and its contents must still be the same afterwards.
        r = runCli(vault, QStringList{"export", "--format", "kdbx", "--output", out} + CheapKdf,
                   lines({ProgramPassword, KeePassPassword}));
        QCOMPARE(r.code, cli::ExitFailure);
        QCOMPARE(readFile(out), QByteArray("mine"));
    }
};

QTEST_GUILESS_MAIN(TestKdbxCli)
#include "test_kdbx_cli.moc"
