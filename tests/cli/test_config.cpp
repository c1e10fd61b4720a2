// SPDX-License-Identifier: GPL-3.0-or-later
// tresk-cli config (print, read, set, refuse) and what clip says before it needs a display.
#include "clirun.h"
#include "files.h"

#include "store/vault.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using testing_support::readFile;
using testing_support::runCli;
using testing_support::TestVault;

namespace {

// Reads and parses the file afresh on each call, so two results compare what was on disk at two
// moments. Text that does not parse as JSON gives an empty object, not an error.
QJsonObject settingsJson(const TestVault& vault)
{
    return QJsonDocument::fromJson(readFile(vault.settingsPath())).object();
}

} // namespace

// Each test makes a TestVault of its own, runs the program against it, and judges the exit code,
// the output and the settings file left behind. A slot ending in _data fills the table for its
// namesake, which then runs once per row. In these tables a refused preference or a missing
// display exits with 1, while a wrong command line or option value exits with 2.
class TestConfig : public QObject {
    Q_OBJECT
private slots:
    void printsEveryPreference();
    void readingWritesNothing();
    void setsGoodValues_data();
    void setsGoodValues();
    void refusesBadValues_data();
    void refusesBadValues();
    void negativeNumbersAreValues_data();
    void negativeNumbersAreValues();
    void refusesBesidePasswordChangeCutShort();
    void clipRefusals_data();
    void clipRefusals();
};

void TestConfig::printsEveryPreference()
{
    TestVault vault;
    const auto r = runCli(vault, {"config"});
    QCOMPARE(r.code, 0);
    QCOMPARE(QString::fromUtf8(r.out), QStringLiteral("ClipboardClearSeconds=20\n"
                                                      "LockAfterIdleSeconds=300\n"
                                                      "LockOnScreenLock=true\n"
                                                      "GeneratorLength=20\n"
                                                      "GeneratorGroups=lower,upper,digits,symbols\n"
                                                      "AutoTypeSequence={USERNAME}{TAB}{PASSWORD}{ENTER}\n"
                                                      "AutoTypeShowAfter=false\n"
                                                      "HistoryMaxVersions=20\n"
                                                      "SecretService=false\n"));
    QCOMPARE(runCli(vault, {"config", "LockOnScreenLock"}).out, QByteArray("true\n"));
}

void TestConfig::readingWritesNothing()
{
    TestVault vault;
    // Bytes are compared, not parsed JSON, so even a rewrite with the same content but other
    // spacing would fail.
    const QByteArray before = readFile(vault.settingsPath());
    QCOMPARE(runCli(vault, {"config"}).code, 0);
    QCOMPARE(runCli(vault, {"config", "ClipboardClearSeconds"}).code, 0);
    QCOMPARE(readFile(vault.settingsPath()), before);
    // Printing defaults must not store them. setsGoodValues relies on this state when it removes
    // "Preferences" and expects the old object back.
    QVERIFY(!settingsJson(vault).contains("Preferences"));
}

// The numbers sit on the edges of what is accepted: 0 and 3600 are both ends for
// ClipboardClearSeconds, and 86400 is the top for LockAfterIdleSeconds. refusesBadValues_data has
// the other side, such as 3601.
void TestConfig::setsGoodValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("printed");
    QTest::newRow("never clear") << "ClipboardClearSeconds"
                                 << "0"
                                 << "0";
    QTest::newRow("an hour") << "ClipboardClearSeconds"
                             << "3600"
                             << "3600";
    QTest::newRow("idle a day") << "LockAfterIdleSeconds"
                                << "86400"
                                << "86400";
    QTest::newRow("screen lock off") << "LockOnScreenLock"
                                     << "false"
                                     << "false";
}

void TestConfig::setsGoodValues()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, printed);
    TestVault vault;
    const QJsonObject before = settingsJson(vault);
    const auto r = runCli(vault, {"config", key, value});
    QCOMPARE(r.code, 0);
    QVERIFY(r.err.isEmpty());
    // A second run reads the value back, so it has to come from the settings file and not from the
    // memory of the run that set it.
    QCOMPARE(QString::fromUtf8(runCli(vault, {"config", key}).out), printed + "\n");
    // The key slots (and everything else) stay as they were; only the object was added.
    QJsonObject after = settingsJson(vault);
    // Exactly one key is stored. Writing the other preferences along with it would pin them to
    // today's defaults.
    QCOMPARE(after.value("Preferences").toObject().keys(), QStringList{key});
    after.remove("Preferences");
    QCOMPARE(after, before);
    // The program still opens with it.
    QCOMPARE(vault.settings().preferences.text(key), printed);
}

void TestConfig::refusesBadValues_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");
    // One past the top of the range, 3600.
    QTest::newRow("too long") << QStringList{"ClipboardClearSeconds", "3601"} << 1 << "ClipboardClearSeconds";
    // The "--" ends the options, so -1 reaches the command as a plain word. The rows further down
    // expect the same refusal without it.
    QTest::newRow("negative") << QStringList{"LockAfterIdleSeconds", "--", "-1"} << 1 << "LockAfterIdleSeconds";
    QTest::newRow("not a number") << QStringList{"ClipboardClearSeconds", "soon"} << 1 << "ClipboardClearSeconds";
    QTest::newRow("not a boolean") << QStringList{"LockOnScreenLock", "yes please"} << 1 << "LockOnScreenLock";
    QTest::newRow("unknown key") << QStringList{"LockSoon", "1"} << 1 << "LockSoon";
    QTest::newRow("unknown key read") << QStringList{"LockSoon"} << 1 << "LockSoon";
    // A word too many is a wrong command line, hence 2. A bad key or value in a well-formed
    // command gives 1.
    QTest::newRow("too many words") << QStringList{"LockOnScreenLock", "true", "false"} << 2 << "";
    // A value starting with "-" is a value, not an option: the answer names the key and its range.
    QTest::newRow("negative, no --") << QStringList{"LockAfterIdleSeconds", "-1"} << 1
                                     << "LockAfterIdleSeconds: it must be a whole number from 0 to 86400";
    QTest::newRow("negative clear time") << QStringList{"ClipboardClearSeconds", "-5"} << 1
                                         << "ClipboardClearSeconds: it must be a whole number from 0 to 3600";
    // The "@" stands for the settings path, which is unknown while the table is filled because the
    // vault is made later, in the test.
    QTest::newRow("negative, settings after")
        << QStringList{"--settings", "@", "LockAfterIdleSeconds", "-1"} << 1 << "from 0 to 86400";
    QTest::newRow("a lone dash") << QStringList{"ClipboardClearSeconds", "-"} << 1 << "ClipboardClearSeconds";
}

void TestConfig::refusesBadValues()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, says);
    TestVault vault;
    const QByteArray before = readFile(vault.settingsPath());
    // This replaces "@" inside every argument, so no row may use that character for anything else.
    args.replaceInStrings(QStringLiteral("@"), vault.settingsPath());
    const auto r = runCli(vault, QStringList{"config"} + args);
    QCOMPARE(r.code, code);
    QVERIFY2(QString::fromUtf8(r.err).contains(says), r.err.constData());
    // An option parser that took "-1" for an option would complain in these words, perhaps with
    // the right exit code.
    QVERIFY2(!r.err.contains("Unknown option"), r.err.constData());
    QCOMPARE(readFile(vault.settingsPath()), before);
}

// Every option that takes a number takes a negative one as its value and says its range.
void TestConfig::negativeNumbersAreValues_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");
    // The long and the short spelling must give the same message, which names --count in both
    // cases.
    QTest::newRow("generate --count") << QStringList{"generate", "--count", "-5"}
                                      << "--count takes a whole number from 1";
    QTest::newRow("generate -c") << QStringList{"generate", "-c", "-5"} << "--count takes a whole number from 1";
    QTest::newRow("generate --length") << QStringList{"generate", "--length", "-1"} << "1 to 39 characters";
    QTest::newRow("generate --words") << QStringList{"generate", "--words", "-2"} << "at least one word";
    QTest::newRow("init --kdf-ops") << QStringList{"init", "--kdf-ops", "-1"} << "--kdf-ops takes a whole number from";
    QTest::newRow("init --kdf-mem") << QStringList{"init", "--kdf-mem", "-8"} << "--kdf-mem takes a whole number from";
    // The --id 1 makes the rest of the command complete, so the time-out is the thing left to
    // refuse.
    QTest::newRow("clip --timeout") << QStringList{"clip", "--id", "1", "--timeout", "-3"} << "timeout";
}

void TestConfig::negativeNumbersAreValues()
{
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    TestVault vault;
    const auto r = runCli(vault, args);
    QCOMPARE(r.code, 2);
    QVERIFY2(QString::fromUtf8(r.err).contains(says), r.err.constData());
    QVERIFY2(!r.err.contains("Unknown option"), r.err.constData());
}

// The settling of the change may keep the staged file, and with it lose a value set meanwhile.
void TestConfig::refusesBesidePasswordChangeCutShort()
{
    TestVault vault;
    const QString staged = store::pendingSettingsPath(vault.settingsPath());
    // A copy at the staged path is enough to look like a password change that stopped halfway.
    QVERIFY(QFile::copy(vault.settingsPath(), staged));
    const QByteArray before = readFile(vault.settingsPath());
    // setsGoodValues has this same value accepted, so the refusal can come only from the staged
    // file.
    const auto r = runCli(vault, {"config", "LockOnScreenLock", "false"});
    QCOMPARE(r.code, 1);
    QVERIFY(QString::fromUtf8(r.err).contains("tresk-cli list"));
    QCOMPARE(readFile(vault.settingsPath()), before);
    // The staged file began as a copy, so both files are held against the same bytes: neither may
    // be changed or removed.
    QCOMPARE(readFile(staged), before);
}

void TestConfig::clipRefusals_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");
    QTest::newRow("no display") << QStringList{"--field", "DomainName", "x"} << 1 << "no display";
    QTest::newRow("neither --field nor --id") << QStringList{"x"} << 2 << "--field";
    QTest::newRow("both") << QStringList{"--id", "1", "--field", "DomainName", "x"} << 2 << "--id";
    QTest::newRow("unknown field") << QStringList{"--field", "Colour", "x"} << 2 << "Colour";
    QTest::newRow("unknown copy field") << QStringList{"--id", "1", "--copy", "Colour"} << 2 << "Colour";
    // What --copy takes besides the fields is named too.
    QTest::newRow("unknown copy field names TOTP") << QStringList{"--id", "1", "--copy", "Colour"} << 2 << "TOTP";
    QTest::newRow("time-out out of range") << QStringList{"--id", "1", "--timeout", "-3"} << 2 << "timeout";
}

void TestConfig::clipRefusals()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, says);
    TestVault vault;
    const auto r = runCli(vault, QStringList{"clip"} + args, "open sesame\n");
    QCOMPARE(r.code, code);
    QVERIFY2(QString::fromUtf8(r.err).contains(says), r.err.constData());
}

// The class with Q_OBJECT is declared in this .cpp file, so its moc output has to be included
// below it.
QTEST_MAIN(TestConfig)
#include "test_config.moc"
