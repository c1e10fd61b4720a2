// SPDX-License-Identifier: GPL-3.0-or-later
// Files that are not what they seem, for every file tresk-cli reads: the settings, the database it
// names, and each import format. Each must be refused with words that say what it is, promptly
// and within a bounded memory, and must leave the vault as it was.
#include "bounds.h"
#include "clirun.h"

#include "store/vault.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

enum class Target { Settings, Database, ImportCsv, ImportKeepassxcCsv, ImportKeepassXml, ImportBitwardenCsv };
enum class Kind { Fifo, CharDevice, LinkToDevice, HugeFile, HugeField };

const char* formatOf(Target t)
{
    switch (t) {
    case Target::ImportCsv: return "csv";
    case Target::ImportKeepassxcCsv: return "keepassxc-csv";
    case Target::ImportKeepassXml: return "keepass-xml";
    case Target::ImportBitwardenCsv: return "bitwarden-csv";
    default: return nullptr;
    }
}

// A well-formed file of `format` whose one record's notes are `size` bytes long.
QByteArray hugeField(const char* format, qsizetype size)
{
    const QByteArray notes(size, 'n');
    const QByteArray f(format);
    if (f == "csv")
        return "DomainName,EMail,AccountName,Password,MoreInformation\nexample.org,a@example.org,ana,pw,\"" + notes
               + "\"\n";
    if (f == "keepassxc-csv")
        return "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\"\n\"Root\",\"t\",\"ana\",\"pw\","
               "\"https://example.org\",\""
               + notes + "\"\n";
    if (f == "bitwarden-csv")
        return "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
               ",,login,t,\""
               + notes + "\",,0,https://example.org,ana,pw,\n";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KeePassFile><Root><Group><Name>Root</Name><Entry>"
           "<String><Key>Title</Key><Value>t</Value></String><String><Key>Notes</Key><Value>"
           + notes + "</Value></String></Entry></Group></Root></KeePassFile>\n";
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
    QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner)); // as Tresk writes its files
}

} // namespace

class TestHostileInputs : public QObject {
    Q_OBJECT

private slots:
    void refusedPromptlyAndBounded_data();
    void refusedPromptlyAndBounded();
    void endlessStandardInput_data();
    void endlessStandardInput();
    void looseModesWarnedAndTightened();
};

void TestHostileInputs::refusedPromptlyAndBounded_data()
{
    QTest::addColumn<int>("target");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expected"); // part of the error sentence

    const QList<std::pair<Target, const char*>> targets{{Target::Settings, "settings"},
                                                        {Target::Database, "database"},
                                                        {Target::ImportCsv, "import csv"},
                                                        {Target::ImportKeepassxcCsv, "import keepassxc-csv"},
                                                        {Target::ImportKeepassXml, "import keepass-xml"},
                                                        {Target::ImportBitwardenCsv, "import bitwarden-csv"}};
    for (const auto& [target, name] : targets) {
        const bool isDb = target == Target::Database;
        auto row = [&](Kind kind, const char* kindName, const QString& expected) {
            QTest::addRow("%s: %s", name, kindName) << int(target) << int(kind) << expected;
        };
        row(Kind::Fifo, "FIFO", QStringLiteral("is a named pipe (FIFO), not"));
        row(Kind::CharDevice, "character device", QStringLiteral("is a character device"));
        row(Kind::LinkToDevice, "symbolic link to a device", QStringLiteral("is a character device"));
        // A sparse file: large on paper, nothing on the disk.
        row(Kind::HugeFile, "huge file",
            isDb ? QStringLiteral("not a Tresk database") : QStringLiteral("is too large"));
        if (!isDb)
            row(Kind::HugeField, "huge field",
                target == Target::Settings ? QStringLiteral("is too large") : QStringLiteral("line"));
    }
}

void TestHostileInputs::refusedPromptlyAndBounded()
{
    QFETCH(int, target);
    QFETCH(int, kind);
    QFETCH(QString, expected);
    const auto t = Target(target);
    const auto k = Kind(kind);

    TestVault vault;
    vault.add(QStringLiteral("kept.example"), QStringLiteral("k@example.org"), QStringLiteral("kept"),
              QStringLiteral("Kept-Secret-1"), QString());
    const QString hostile = vault.dir() + QStringLiteral("/hostile");

    // What the hostile file is made as.
    qint64 hugeBytes = 0;
    switch (k) {
    case Kind::Fifo: QVERIFY(::mkfifo(QFile::encodeName(hostile).constData(), 0600) == 0); break;
    case Kind::CharDevice: break;
    case Kind::LinkToDevice: QVERIFY(QFile::link(QStringLiteral("/dev/zero"), hostile)); break;
    case Kind::HugeFile: {
        hugeBytes = qint64(3) << 30;
        const int fd = ::open(QFile::encodeName(hostile).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        QVERIFY(fd >= 0);
        // Starts like the file it claims to be, then zeros.
        const QByteArray head = t == Target::ImportKeepassXml ? QByteArray("<?xml version=\"1.0\"?>\n<KeePassFile>")
                                                              : QByteArray("DomainName,\"");
        QVERIFY(::write(fd, head.constData(), size_t(head.size())) == head.size());
        QVERIFY(::ftruncate(fd, off_t(hugeBytes)) == 0);
        ::close(fd);
        break;
    }
    case Kind::HugeField:
        if (t == Target::Settings) {
            QJsonObject root = QJsonDocument::fromJson(store::Settings::readFile(vault.settingsPath())).object();
            root.insert(QStringLiteral("Padding"), QString(2 << 20, QLatin1Char('x')));
            writeFile(hostile, QJsonDocument(root).toJson());
        } else {
            hugeBytes = 40 << 20;
            writeFile(hostile, hugeField(formatOf(t), qsizetype(hugeBytes)));
        }
        break;
    }
    const QString path = k == Kind::CharDevice ? QStringLiteral("/dev/zero") : hostile;

    QStringList args;
    QByteArray input = line(ProgramPassword);
    switch (t) {
    case Target::Settings: args = {QStringLiteral("--settings"), path, QStringLiteral("list")}; break;
    case Target::Database: {
        QJsonObject root = QJsonDocument::fromJson(store::Settings::readFile(vault.settingsPath())).object();
        root.insert(QStringLiteral("DatabaseFile"), path);
        writeFile(vault.dir() + QStringLiteral("/pointing.json"), QJsonDocument(root).toJson());
        args = {QStringLiteral("--settings"), vault.dir() + QStringLiteral("/pointing.json"), QStringLiteral("list")};
        break;
    }
    default:
        args = {QStringLiteral("--settings"), vault.settingsPath(),       QStringLiteral("import"),
                QStringLiteral("--format"),   QLatin1String(formatOf(t)), path};
    }

    const bool measured = resetPeakResident();
    const qint64 before = peakResidentBytes();
    CliResult r;
    {
        Watchdog dog(QTest::currentDataTag(), 60);
        r = runCli(args, input);
    }
    const qint64 grew = peakResidentBytes() - before;

    QVERIFY2(r.code != cli::ExitOk, r.out.constData());
    QVERIFY2(QString::fromUtf8(r.err).contains(expected), r.err.constData());
    QVERIFY2(!r.err.contains('\n') || r.err.indexOf('\n') == r.err.size() - 1, r.err.constData()); // one sentence
    // The file's own size is never what the memory follows: a 3 GiB file or an endless device is
    // not read at all; of a file with a field of 40 MiB, a CSV reader holds the file's bytes and
    // refuses the field before copying it, the XML reader (whose text comes whole) a few copies.
    const bool csv = t != Target::ImportKeepassXml && t != Target::Settings;
    const qint64 bound = (qint64(64) << 20) + (k == Kind::HugeField ? (csv ? 1 : 8) * hugeBytes : 0);
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's shadow memory and its quarantine of freed blocks say nothing of the
    // program's own: the bound is checked in the ordinary build.
    const bool bounded = false;
    (void)measured;
#else
    const bool bounded = measured;
#endif
    if (bounded)
        QVERIFY2(grew < bound, qPrintable(QStringLiteral("the peak memory grew by %1 MiB").arg(grew >> 20)));

    // Nothing in the vault changed.
    const auto rows = vault.rows();
    QCOMPARE(rows.size(), size_t(1));
    QCOMPARE(rows.front().values[store::FieldPassword], std::optional<QString>(QStringLiteral("Kept-Secret-1")));
}

void TestHostileInputs::endlessStandardInput_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("expected");
    // /dev/zero on standard input: the password line never ends, nor does the data after it.
    QTest::newRow("password") << QStringList{QStringLiteral("list")} << QByteArray("password");
    QTest::newRow("import after the password")
        << QStringList{QStringLiteral("import"), QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("-")}
        << QByteArray("password");
}

void TestHostileInputs::endlessStandardInput()
{
#ifndef TRESK_CLI_BINARY
    QSKIP("tresk-cli is not built");
#else
    QFETCH(QStringList, args);
    QFETCH(QByteArray, expected);
    TestVault vault;
    QProcess cli;
    cli.setStandardInputFile(QStringLiteral("/dev/zero"));
    cli.start(QStringLiteral(TRESK_CLI_BINARY), QStringList{QStringLiteral("--settings"), vault.settingsPath()} + args);
    QVERIFY(cli.waitForStarted());
    // A hang is the fault looked for: the watchdog fails the test, and the child goes with it.
    {
        Watchdog dog(QTest::currentDataTag(), 60);
        while (!cli.waitForFinished(1000)) {
            QFile status(QStringLiteral("/proc/%1/status").arg(cli.processId()));
            if (status.open(QIODevice::ReadOnly))
                for (const QByteArray& l : status.readAll().split('\n'))
                    if (l.startsWith("VmHWM:") && l.mid(6).trimmed().split(' ').first().toLongLong() > (512 << 10)) {
                        cli.kill();
                        QFAIL("tresk-cli took more than 512 MiB reading standard input");
                    }
        }
    }
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QVERIFY(cli.exitCode() != 0);
    const QByteArray err = cli.readAllStandardError();
    QVERIFY2(err.contains(expected), err.constData());
#endif
}

// A vault left readable by others (a copy, a restore, a umask of 022): the unlock says so and
// takes the rights away from what Tresk made, but not from a folder of the person's own.
void TestHostileInputs::looseModesWarnedAndTightened()
{
    QTemporaryDir home;
    const QString own = home.filePath(QStringLiteral("Sync"));
    const QString config = home.filePath(QStringLiteral("config/tresk"));
    const QString settingsPath = config + QStringLiteral("/tresk.json");
    const QString databasePath = own + QStringLiteral("/tresk/Tresk.db");
    QVERIFY(QDir().mkpath(own));
    store::createVault(settingsPath, databasePath, ProgramPassword, SecretPassword, store::KdfParams::minimum());
    const auto mode = [](const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    for (const auto& [path, m] : std::initializer_list<std::pair<QString, int>>{
             {settingsPath, 0644}, {databasePath, 0644}, {config, 0755}, {own + "/tresk", 0755}, {own, 0755}})
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(m)) == 0);

    const QStringList args{QStringLiteral("--settings"), settingsPath, QStringLiteral("list")};
    CliResult r = runCli(args, line(ProgramPassword));
    QVERIFY2(r.code == cli::ExitOk, r.err.constData());
    for (const QString& path : {settingsPath, databasePath, config, own + "/tresk"})
        QVERIFY2(QString::fromUtf8(r.err).contains(QStringLiteral("\"%1\" could be read by other users").arg(path)),
                 r.err.constData());
    QCOMPARE(mode(settingsPath), 0600);
    QCOMPARE(mode(databasePath), 0600);
    QCOMPARE(mode(config), 0700);
    QCOMPARE(mode(own + "/tresk"), 0700);
    QCOMPARE(mode(own), 0755); // the person's own folder

    r = runCli(args, line(ProgramPassword));
    QVERIFY2(r.code == cli::ExitOk && r.err.isEmpty(), r.err.constData());
}

QTEST_GUILESS_MAIN(TestHostileInputs)
#include "test_hostileinputs.moc"
