// SPDX-License-Identifier: GPL-3.0-or-later
// One writer per file, on the local disk alone: each device's own file beside the vault, what a
// device makes of the others' files, and the first open of a vault that was one shared file.

#include "clirun.h"
#include "testvault.h"

#include "store/database.h"
#include "store/history.h"
#include "store/recordset.h"
#include "sync/devicefiles.h"
#include "sync/merge.h"
#include "sync/syncfolder.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <map>
#include <sys/stat.h>
#include <utime.h>

using testing_support::TestVault;

namespace {

constexpr char Other[] = "00112233aabbccdd"; // another device's name

QString folderOf(const TestVault& v)
{
    return QFileInfo(v.databasePath()).absolutePath();
}

void makeSynced(const TestVault& v)
{
    QVERIFY(QDir().mkpath(folderOf(v) + "/.stfolder"));
}

QString readAll(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// DomainName → Password of the live records of `file`, opened with the vault's key.
std::map<QString, QString> live(const TestVault& v, const QString& file)
{
    store::ConnectionSettings c = v.connection();
    c.databaseFile = file;
    auto db = store::Database::open(c);
    store::Recordset rs(*db);
    rs.open();
    std::map<QString, QString> m;
    for (int i = 0; i < rs.rowCount(); ++i) {
        const store::AccountRecord r = rs.row(i);
        m[r.values[store::FieldDomainName].value_or(QString())] = r.values[store::FieldPassword].value_or(QString());
    }
    return m;
}

QStringList historyPasswords(store::Database& db)
{
    QStringList out;
    for (const store::HistoryEntry& h : store::history(db))
        out << h.values[store::FieldPassword].value_or(QString());
    return out;
}

// Another device's file: a copy of what this device shared, then changed there with `sql`.
void otherDeviceWrites(const TestVault& v, const QString& sql)
{
    const QString file = syncing::deviceFileOf(v.databasePath(), QLatin1String(Other));
    if (!QFile::exists(file))
        QVERIFY(QFile::copy(syncing::ownDeviceFile(v.databasePath()), file));
    QTest::qWait(5); // a later modification time than anything before
    store::ConnectionSettings c = v.connection();
    c.databaseFile = file;
    store::Database::open(c)->exec(sql.toUtf8().constData());
}

void ageFile(const QString& file, int days)
{
    struct utimbuf t {};
    t.actime = t.modtime = ::time(nullptr) - time_t(days) * 86400;
    QCOMPARE(::utime(QFile::encodeName(file).constData(), &t), 0);
}

} // namespace

class TestDeviceFiles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        syncing::followReplacedFiles();
        syncing::keepDeviceFiles();
    }
    void firstOpenOfASharedVault();
    void aWriteReachesThisDevicesFile();
    void othersFilesAreMerged_data();
    void othersFilesAreMerged();
    void aFileUnderAnotherKeyIsNamedForWhatItHolds();
    void aMissingVaultIsMadeFromTheDevicesFiles();
    void aLineOfThePersonsKeepsOneSharedFile();
    void retiring_data();
    void retiring();
    void deviceNamesDiffer();
    void aNewKeyLosesNothing();
};

// The vault was one Tresk.db that every device wrote: the first open keeps it home and shares
// all it holds as this device's file.
void TestDeviceFiles::firstOpenOfASharedVault()
{
    TestVault v;
    v.add("one.example", "e", "a", "pw-one", "n");
    v.add("two.example", "e", "a", "pw-two", "n");
    makeSynced(v);
    const QString own = syncing::ownDeviceFile(v.databasePath());
    QVERIFY(!syncing::splitByDevice(v.databasePath()));
    const QString notice = syncing::ensureViewIgnored(v.databasePath());
    QVERIFY2(notice.contains(QFileInfo(own).fileName()), qPrintable(notice));
    QVERIFY(syncing::splitByDevice(v.databasePath()));
    const QString ignore = readAll(folderOf(v) + "/.stignore");
    QVERIFY2(ignore.contains("\n/Tresk.db\n") && ignore.contains("\n/.Tresk.db.*\n"), qPrintable(ignore));
    QVERIFY(!QFile::exists(own));
    {
        auto db = v.openDatabase();
        const syncing::DeviceMerge m = syncing::mergeDeviceFiles(*db);
        QVERIFY(m.merged.isEmpty() && m.refused.isEmpty());
    }
    QVERIFY(QFile::exists(own));
    QCOMPARE(live(v, own), live(v, v.databasePath()));
    QCOMPARE(live(v, own).size(), size_t(2));
    // Nothing of Tresk's own is left beside them, and asking again adds nothing.
    QStringList names = QDir(folderOf(v)).entryList(QDir::Files | QDir::Hidden);
    names.removeAll(".stignore");
    names.removeAll(".Tresk.db.lock");
    names.sort();
    QStringList expected{"Tresk.db", QFileInfo(own).fileName()};
    expected.sort();
    QCOMPARE(names, expected);
    QVERIFY(syncing::ensureViewIgnored(v.databasePath()).isEmpty());
    QCOMPARE(readAll(folderOf(v) + "/.stignore"), ignore);
}

void TestDeviceFiles::aWriteReachesThisDevicesFile()
{
    TestVault v;
    v.add("one.example", "e", "a", "pw-one", "n");
    makeSynced(v);
    syncing::ensureViewIgnored(v.databasePath());
    auto db = v.openDatabase();
    store::Recordset rs(*db);
    rs.open();
    rs.moveFirst();
    rs.setValue(store::FieldPassword, QStringLiteral("pw-saved"));
    rs.update();
    QCOMPARE(live(v, syncing::ownDeviceFile(v.databasePath())).at("one.example"), QStringLiteral("pw-saved"));
    rs.addNew();
    rs.setValue(store::FieldDomainName, QStringLiteral("added.example"));
    rs.update();
    QVERIFY(live(v, syncing::ownDeviceFile(v.databasePath())).count("added.example"));
    QVERIFY(syncing::takeDeviceFileProblem().isEmpty());
}

void TestDeviceFiles::othersFilesAreMerged_data()
{
    QTest::addColumn<QString>("here");     // what this device did after sharing (SQL, may be empty)
    QTest::addColumn<QString>("there");    // what the other device did after that
    QTest::addColumn<QString>("password"); // one.example's password afterwards; empty: deleted
    QTest::addColumn<bool>("added");       // whether there.example is live afterwards
    QTest::addColumn<QString>("kept");     // a password History holds afterwards

    QTest::newRow("added there") << ""
                                 << "INSERT INTO Info (DomainName, Password) VALUES ('there.example', 'x')"
                                 << "pw-one" << true << "";
    QTest::newRow("edited there") << ""
                                  << "UPDATE Info SET Password = 'pw-there' WHERE DomainName = 'one.example'"
                                  << "pw-there" << false << "pw-one";
    QTest::newRow("deleted there") << ""
                                   << "DELETE FROM Info WHERE DomainName = 'one.example'"
                                   << "" << false << "pw-one";
    QTest::newRow("edited here, later there")
        << "UPDATE Info SET Password = 'pw-here' WHERE DomainName = 'one.example'"
        << "UPDATE Info SET Password = 'pw-there' WHERE DomainName = 'one.example'"
        << "pw-there" << false << "pw-here";
}

void TestDeviceFiles::othersFilesAreMerged()
{
    QFETCH(QString, here);
    QFETCH(QString, there);
    QFETCH(QString, password);
    QFETCH(bool, added);
    QFETCH(QString, kept);
    TestVault v;
    v.add("one.example", "e", "a", "pw-one", "n");
    makeSynced(v);
    syncing::ensureViewIgnored(v.databasePath());
    auto db = v.openDatabase();
    syncing::mergeDeviceFiles(*db); // shares this device's file
    if (!here.isEmpty()) {
        // The other device copied this device's file before this change.
        otherDeviceWrites(v, "SELECT 1");
        QTest::qWait(5);
        store::Transaction tx(*db);
        db->exec(here.toUtf8().constData());
        tx.commit();
    }
    otherDeviceWrites(v, there);
    const QString theirs = syncing::deviceFileOf(v.databasePath(), QLatin1String(Other));
    const QByteArray before = readAll(theirs).toLatin1();

    const syncing::DeviceMerge m = syncing::mergeDeviceFiles(*db);
    QCOMPARE(m.merged, QStringList{theirs});
    QVERIFY(m.refused.isEmpty());
    const auto now = live(v, v.databasePath());
    QCOMPARE(now.count("one.example") ? now.at("one.example") : QString(), password);
    QCOMPARE(bool(now.count("there.example")), added);
    if (!kept.isEmpty())
        QVERIFY2(historyPasswords(*db).contains(kept), qPrintable(historyPasswords(*db).join(',')));
    // The other device's file is only ever read; this device's own file has the merge.
    QCOMPARE(readAll(theirs).toLatin1(), before);
    QCOMPARE(live(v, syncing::ownDeviceFile(v.databasePath())), now);
    // Merging again changes nothing.
    QVERIFY(!syncing::mergeDeviceFiles(*db).totals.changed);
}

void TestDeviceFiles::aFileUnderAnotherKeyIsNamedForWhatItHolds()
{
    TestVault v, stranger;
    stranger.add("secret.example", "e", "a", "p", "n");
    v.add("one.example", "e", "a", "pw-one", "n");
    makeSynced(v);
    syncing::ensureViewIgnored(v.databasePath());
    const QString theirs = syncing::deviceFileOf(v.databasePath(), QLatin1String(Other));
    QVERIFY(QFile::copy(stranger.databasePath(), theirs));
    auto db = v.openDatabase();
    syncing::DeviceFileStamps stamps;
    const syncing::DeviceMerge m = syncing::mergeDeviceFiles(*db, &stamps);
    QCOMPARE(m.refused.size(), 1);
    QVERIFY2(m.refused[0].contains(QStringLiteral("holds the entries saved on device %1 up to").arg(Other))
                 && m.refused[0].contains("settings file from before the new key")
                 && m.refused[0].contains("--old-settings"),
             qPrintable(m.refused[0]));
    QVERIFY(QFile::exists(theirs)); // left where it is
    QCOMPARE(live(v, v.databasePath()).size(), size_t(1));
    // The window hears of it once per version of the file.
    QVERIFY(syncing::mergeDeviceFiles(*db, &stamps).refused.isEmpty());
    // Every command hears of it.
    QCOMPARE(syncing::mergeDeviceFiles(*db).refused.size(), 1);
}

// A device that joins finds only the others' files in the folder: its Tresk.db is made from them.
void TestDeviceFiles::aMissingVaultIsMadeFromTheDevicesFiles()
{
    TestVault v;
    v.add("one.example", "e", "a", "pw-one", "n");
    makeSynced(v);
    syncing::ensureViewIgnored(v.databasePath());
    {
        auto db = v.openDatabase();
        syncing::mergeDeviceFiles(*db);
    }
    otherDeviceWrites(v, "INSERT INTO Info (DomainName, Password) VALUES ('there.example', 'x')");
    QVERIFY(QFile::remove(syncing::ownDeviceFile(v.databasePath())));
    QVERIFY(QFile::remove(v.databasePath()));
    const auto made = live(v, v.databasePath());
    QVERIFY(made.count("one.example") && made.count("there.example"));
    QVERIFY(syncing::splitByDevice(v.databasePath()));
    // Nothing half-made is left beside it.
    for (const QString& n : QDir(folderOf(v)).entryList(QDir::Files | QDir::Hidden))
        QVERIFY2(!n.contains("new-"), qPrintable(n));

    // Without any device file, a missing vault stays missing.
    TestVault empty;
    makeSynced(empty);
    QVERIFY(QFile::remove(empty.databasePath()));
    QVERIFY_THROWS_EXCEPTION(core::Error, empty.openDatabase());
}

void TestDeviceFiles::aLineOfThePersonsKeepsOneSharedFile()
{
    TestVault v;
    v.add("one.example", "e", "a", "pw-one", "n");
    makeSynced(v);
    {
        QFile f(folderOf(v) + "/.stignore");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("!/Tresk.db\n");
    }
    QVERIFY(syncing::ensureViewIgnored(v.databasePath()).isEmpty());
    QCOMPARE(readAll(folderOf(v) + "/.stignore"), QStringLiteral("!/Tresk.db\n"));
    QVERIFY(!syncing::splitByDevice(v.databasePath()));
    auto db = v.openDatabase();
    syncing::mergeDeviceFiles(*db);
    v.add("two.example", "e", "a", "pw", "n");
    QVERIFY(!QFile::exists(syncing::ownDeviceFile(v.databasePath())));
}

void TestDeviceFiles::retiring_data()
{
    QTest::addColumn<int>("days");  // since the other device last wrote its file
    QTest::addColumn<bool>("news"); // whether its file holds something this device lacks
    QTest::addColumn<bool>("retired");

    QTest::newRow("seen lately") << 3 << false << false;
    QTest::newRow("long gone, nothing new") << syncing::RetireAfterDays + 1 << false << true;
    QTest::newRow("long gone, with news") << syncing::RetireAfterDays + 1 << true << false;
}

void TestDeviceFiles::retiring()
{
    QFETCH(int, days);
    QFETCH(bool, news);
    QFETCH(bool, retired);
    TestVault v;
    v.add("one.example", "e", "a", "pw-one", "n");
    makeSynced(v);
    syncing::ensureViewIgnored(v.databasePath());
    auto db = v.openDatabase();
    syncing::mergeDeviceFiles(*db);
    otherDeviceWrites(v, news ? "INSERT INTO Info (DomainName) VALUES ('news.example')" : "SELECT 1");
    const QString theirs = syncing::deviceFileOf(v.databasePath(), QLatin1String(Other));
    ageFile(theirs, days);
    syncing::mergeDeviceFiles(*db);
    QCOMPARE(!QFile::exists(theirs), retired);
    if (news) {
        QVERIFY(live(v, v.databasePath()).count("news.example"));
        // Now that its news is here, the next look retires it.
        ageFile(theirs, days);
        syncing::mergeDeviceFiles(*db);
        QVERIFY(!QFile::exists(theirs));
        QVERIFY(live(v, syncing::ownDeviceFile(v.databasePath())).count("news.example"));
    }
}

void TestDeviceFiles::deviceNamesDiffer()
{
    // Two folders on one machine are two devices; one folder always gets the same name.
    TestVault a, b;
    const QString ia = syncing::deviceId(a.databasePath());
    QCOMPARE(ia.size(), 16);
    QCOMPARE(syncing::deviceId(a.databasePath()), ia);
    QVERIFY(syncing::deviceId(b.databasePath()) != ia);
    QCOMPARE(syncing::deviceOfFile(syncing::ownDeviceFile(a.databasePath())), ia);
}

namespace {

// A second device of a vault: its own folder and its own copy of the settings file.
struct SecondDevice {
    QTemporaryDir dir;
    QString settings() const { return dir.filePath("config/tresk.json"); }
    QString database() const { return dir.filePath("vault/Tresk.db"); }
};

// What Syncthing does between two folders, done by hand: each device's file to the other.
void exchange(const QString& a, const QString& b)
{
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}})
        for (const QString& file : syncing::deviceFiles(from)) {
            const QString there = QFileInfo(to).absoluteDir().filePath(QFileInfo(file).fileName());
            if (syncing::deviceOfFile(file) == syncing::deviceId(to))
                continue; // never over the other device's own
            QFile::remove(there);
            QVERIFY(QFile::copy(file, there));
        }
}

testing_support::CliResult cliOn(const QString& settings, const QString& database, const QStringList& args,
                                 const QByteArray& input = {})
{
    return testing_support::runCli(
        QStringList{"--settings", settings, args.front(), "--database", database} + args.mid(1), input);
}

QByteArray addArgsInput(const QString& password)
{
    return testing_support::line(testing_support::ProgramPassword) + password.toUtf8() + '\n';
}

QStringList addArgs(const QString& domain)
{
    return {"add", "--domain", domain, "--email", "e", "--account", "a", "--notes", "n", "--password", "-"};
}

} // namespace

// A new database key on one device while another goes on saving under the old one: each
// reads the other's file throughout, and once the settings file is copied nothing is missing.
void TestDeviceFiles::aNewKeyLosesNothing()
{
    using testing_support::line;
    TestVault a;
    a.add("first.example", "e", "a", "pw-first", "n");
    makeSynced(a);
    SecondDevice b;
    QVERIFY(QDir().mkpath(QFileInfo(b.database()).absolutePath() + "/.stfolder"));
    QVERIFY(QDir().mkpath(QFileInfo(b.settings()).absolutePath()));
    QVERIFY(QFile::copy(a.settingsPath(), b.settings()));
    const QString oldSettings = QFileInfo(b.settings()).absolutePath() + "/tresk-before.json";
    QVERIFY(QFile::copy(a.settingsPath(), oldSettings));

    const auto onA = [&](const QStringList& args, const QByteArray& input = line(testing_support::ProgramPassword)) {
        return cliOn(a.settingsPath(), a.databasePath(), args, input);
    };
    const auto onB = [&](const QStringList& args, const QByteArray& input = line(testing_support::ProgramPassword)) {
        return cliOn(b.settings(), b.database(), args, input);
    };
    QCOMPARE(onA({"list"}).code, 0);
    exchange(a.databasePath(), b.database());
    QCOMPARE(onB(addArgs("b-before.example"), addArgsInput("pw-b-before")).code, 0);
    exchange(a.databasePath(), b.database());

    const auto rotated = testing_support::runCli({"--settings", a.settingsPath(), "passwd", "--new-database-key"},
                                                 line(testing_support::SecretPassword));
    QVERIFY2(rotated.code == 0, rotated.err.constData());
    QVERIFY2(rotated.out.contains("Copy the settings file"), rotated.out.constData());
    QCOMPARE(onA(addArgs("a-after.example"), addArgsInput("pw-a-after")).code, 0);
    // B has not had the new settings file yet: it goes on saving, and says what it cannot read.
    const auto unread = onB(addArgs("b-after.example"), addArgsInput("pw-b-after"));
    QVERIFY2(unread.code == 0, unread.err.constData());
    exchange(a.databasePath(), b.database());
    const auto told = onB({"list"});
    QCOMPARE(told.code, 0);
    QVERIFY2(
        told.err.contains(
            QStringLiteral("holds the entries saved on device %1").arg(syncing::deviceId(a.databasePath())).toUtf8()),
        told.err.constData());

    // A reads B's file under the old key all along.
    const auto onAList = onA({"list"});
    QCOMPARE(onAList.code, 0);
    for (const char* domain : {"first.example", "b-before.example", "a-after.example", "b-after.example"})
        QVERIFY2(onAList.out.contains(domain), qPrintable(QString(domain) + " missing on A: " + onAList.out));
    // The old key is kept while B's file is under it: a password change on A keeps it.
    QVERIFY(!syncing::deviceFilesUnderOtherKeys(*store::Settings::load(a.settingsPath())
                                                     .unlock(testing_support::ProgramPassword, a.settingsPath())
                                                     .connection)
                 .isEmpty());

    // The documented copy of the settings file: B's vault takes the new key and has everything.
    QVERIFY(QFile::remove(b.settings()));
    QVERIFY(QFile::copy(a.settingsPath(), b.settings()));
    const auto onBList = onB({"list"});
    QVERIFY2(onBList.code == 0, onBList.err.constData());
    for (const char* domain : {"first.example", "b-before.example", "a-after.example", "b-after.example"})
        QVERIFY2(onBList.out.contains(domain), qPrintable(QString(domain) + " missing on B: " + onBList.out));
    exchange(a.databasePath(), b.database());
    const store::ConnectionSettings now =
        *store::Settings::load(a.settingsPath()).unlock(testing_support::ProgramPassword, a.settingsPath()).connection;
    QVERIFY(now.previousKeys.size() == 1);
    QVERIFY(syncing::deviceFilesUnderOtherKeys(now).isEmpty());
    // Now a password change forgets the old key.
    QCOMPARE(testing_support::runCli({"--settings", a.settingsPath(), "passwd", "--program"},
                                     line(testing_support::SecretPassword) + line("a new program password"))
                 .code,
             0);
    QVERIFY(store::Settings::load(a.settingsPath())
                .unlock("a new program password", a.settingsPath())
                .connection->previousKeys.empty());

    // A file nobody's settings open any more: merged with the settings file from before.
    const QString oldFile = a.dir() + "/from-before.db";
    {
        // The vault as it was before the new key, with a record saved only there.
        store::ConnectionSettings then =
            *store::Settings::load(oldSettings).unlock(testing_support::ProgramPassword, oldSettings).connection;
        then.databaseFile = oldFile;
        store::Database::create(then);
        auto db = store::Database::open(then);
        db->exec("INSERT INTO Info (DomainName, Password) VALUES ('only-old.example', 'pw-old')");
    }
    const auto refused = cliOn(a.settingsPath(), a.databasePath(), {"merge", oldFile}, line("a new program password"));
    QVERIFY(refused.code != 0);
    const auto merged = cliOn(a.settingsPath(), a.databasePath(), {"merge", "--old-settings", oldSettings, oldFile},
                              line("a new program password") + line(testing_support::ProgramPassword));
    QVERIFY2(merged.code == 0, merged.err.constData());
    const auto listed = cliOn(a.settingsPath(), a.databasePath(), {"list"}, line("a new program password"));
    QVERIFY2(listed.out.contains("only-old.example"), listed.out.constData());
}

QTEST_GUILESS_MAIN(TestDeviceFiles)
#include "test_devicefiles.moc"
