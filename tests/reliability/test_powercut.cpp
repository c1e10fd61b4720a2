// SPDX-License-Identifier: GPL-3.0-or-later
// Power cuts: every writing command runs in a child process over a simulated drive (simdisk.h)
// that cuts the power at a chosen write, keeping, dropping or tearing what was not yet synced.
// Then a "reboot": the files as the drive holds them, opened by the ordinary program code. The
// vault must open with its passwords, pass SQLite's integrity check, and hold exactly what the
// commands that returned had saved, with the one under way there whole or not at all.

#include "clirun.h"
#include "crashvfs.h"
#include "files.h"
#include "helperprocess.h"
#include "simdisk.h"
#include "simfs.h"
#include "testvault.h"

#include "cli/formats.h"
#include "store/history.h"
#include "store/records.h"
#include "store/recordset.h"
#include "store/schema.h"
#include "sync/merge.h"
#include "sync/syncfolder.h"

#include <QDir>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <functional>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace reliability;
using testing_support::TestVault;

namespace {

const QString NewProgramPassword = QStringLiteral("a new program password");
const QString NewRecoveryPassword = QStringLiteral("a new recovery password");

struct Passwords {
    QString program = testing_support::ProgramPassword;
    QString recovery = testing_support::SecretPassword;
    bool operator==(const Passwords&) const = default;
};

// How a run reports the commands it starts and the ones that returned.
class Progress {
public:
    virtual ~Progress() = default;
    virtual void begin() = 0;
    virtual void done() = 0;
};

// What the scenario leaves after each command: the rows, the versions kept in History, the
// deleted identities, the preferences and the passwords that open them, or no vault at all; and
// the conflict copies that must still be there, since their merge is not.
struct Snapshot {
    bool vault = true;
    std::map<qint64, Values> rows;
    QStringList extras; // "ID name value" of every record's extras
    QStringList history;
    QStringList tombstones;
    QString preferences;
    Passwords passwords;
    std::map<QString, QByteArray> copies;
    QByteArray ignore;   // the Syncthing folder's .stignore, as it reads
    QStringList backups; // one line a backup folder: "complete", or what is wrong with it
    QStringList exports; // one line an export file: none, the older one, complete, or something else
    bool operator==(const Snapshot&) const = default;
};

// A weaker durability setting the test must catch.
enum class Weakening {
    None,
    SynchronousOff,
    SynchronousNormal,
    SynchronousFull,
    JournalSyncSkipped,
    SettingsSyncSkipped
};

struct Scenario {
    const char* name;
    // Runs the commands, reporting each. Throws core::Error when a command fails.
    std::function<void(const TestVault&, Weakening, Progress&)> body;
    // The passwords after each command (the same when empty).
    std::vector<Passwords> passwords;
    // The scenario makes the vault: before it there is none.
    bool creates = false;
    // Makes what the scenario needs besides the vault, before the files are taken as they were.
    void (*setup)(const TestVault&) = nullptr;
};

QString longText(const char* what, int n)
{
    return QStringLiteral("%1 %2 ").arg(QLatin1String(what)).arg(n).repeated(200);
}

// Whether the weakening is a lower `synchronous`, which tresk-cli's own connection would undo.
bool lowersSynchronous(Weakening w)
{
    return w == Weakening::SynchronousOff || w == Weakening::SynchronousNormal || w == Weakening::SynchronousFull;
}

std::unique_ptr<store::Database> openWeakened(const TestVault& vault, Weakening w)
{
    auto db = store::Database::open(vault.connection());
    switch (w) {
    case Weakening::SynchronousOff: db->exec("PRAGMA synchronous = OFF"); break;
    case Weakening::SynchronousNormal: db->exec("PRAGMA synchronous = NORMAL"); break;
    case Weakening::SynchronousFull: db->exec("PRAGMA synchronous = FULL"); break;
    case Weakening::None:
    case Weakening::JournalSyncSkipped:
    case Weakening::SettingsSyncSkipped: break;
    }
    return db;
}

// The main window's three writing commands, through the record set as the window drives it.
void updates(const TestVault& vault, Weakening w, Progress& p)
{
    auto db = openWeakened(vault, w);
    store::Recordset rs(*db);
    rs.open();
    for (int i = 0; i < 3; ++i) {
        p.begin();
        rs.moveTo(3 + 9 * i);
        rs.setValue(store::FieldPassword, longText("password", i));
        rs.setValue(store::FieldMoreInformation, longText("notes", i));
        rs.update();
        p.done();
    }
}

void addNews(const TestVault& vault, Weakening w, Progress& p)
{
    auto db = openWeakened(vault, w);
    store::Recordset rs(*db);
    rs.open();
    for (int i = 0; i < 3; ++i) {
        p.begin();
        rs.addNew();
        rs.setValue(store::FieldDomainName, QStringLiteral("new%1.example").arg(i));
        rs.setValue(store::FieldEMail, QStringLiteral("new%1@mail.example").arg(i));
        rs.setValue(store::FieldAccountName, QStringLiteral("new%1").arg(i));
        rs.setValue(store::FieldPassword, longText("secret", i));
        rs.setValue(store::FieldMoreInformation, QString());
        rs.update();
        p.done();
    }
}

void deletes(const TestVault& vault, Weakening w, Progress& p)
{
    auto db = openWeakened(vault, w);
    store::Recordset rs(*db);
    rs.open();
    for (int row : {5, 17, 0}) {
        p.begin();
        rs.moveTo(row);
        rs.deleteRecord();
        p.done();
    }
}

// A mix of the three, as a day's work in the window.
void mixed(const TestVault& vault, Weakening w, Progress& p)
{
    auto db = openWeakened(vault, w);
    store::Recordset rs(*db);
    rs.open();
    for (int i = 0; i < 6; ++i) {
        p.begin();
        switch (i % 3) {
        case 0:
            rs.addNew();
            rs.setValue(store::FieldDomainName, QStringLiteral("mix%1.example").arg(i));
            rs.setValue(store::FieldPassword, longText("mixed", i));
            rs.update();
            break;
        case 1:
            rs.moveTo(2 * i);
            rs.setValue(store::FieldMoreInformation, longText("changed", i));
            rs.update();
            break;
        case 2:
            rs.moveTo(i);
            rs.deleteRecord();
            break;
        }
        p.done();
    }
}

constexpr int SmallHistory = 2;

// Records with one-time-password settings, and a History that keeps two versions a record.
void setUpSmallHistory(const TestVault& vault)
{
    store::Settings s = store::Settings::load(vault.settingsPath());
    s.preferences.set(QStringLiteral("HistoryMaxVersions"), QString::number(SmallHistory));
    s.save(vault.settingsPath(), /*overwrite=*/true);
    auto db = vault.openDatabase();
    db->exec("INSERT INTO RecordExtra (Uuid, Name, Value) SELECT Uuid, 'otp', "
             "'otpauth://totp/site?secret=' || ID || 'JBSWY3DPEHPK3PXP' FROM RecordMeta WHERE ID IN (5, 8)");
}

void cli(const TestVault& vault, const QStringList& args, const QByteArray& input);

// The window's updates and a deletion past the History limit, each pruning in its own
// transaction, then tresk-cli restore bringing the deleted record back with its setting.
void historyPruned(const TestVault& vault, Weakening w, Progress& p)
{
    auto c = vault.connection(); // cached before the limit was set, as the window reads it at start
    c.historyMaxVersions = SmallHistory;
    auto db = store::Database::open(c);
    if (lowersSynchronous(w))
        db->exec("PRAGMA synchronous = OFF");
    store::Recordset rs(*db);
    rs.open();
    for (int i = 0; i < 4; ++i) {
        p.begin();
        rs.moveTo(4); // ID 5, which has a setting
        rs.setValue(store::FieldPassword, longText("pruned", i));
        if (i == 1)
            rs.setExtra(QString::fromLatin1(store::ExtraOtp),
                        QStringLiteral("otpauth://totp/site?secret=NEWSECRET%1").arg(i));
        if (i == 3)
            rs.setExtra(QString::fromLatin1(store::ExtraOtp), std::nullopt);
        rs.update();
        p.done();
    }
    p.begin();
    rs.moveTo(7); // ID 8, with a setting
    rs.deleteRecord();
    p.done();
    qint64 last = 0;
    {
        store::Statement s(*db, "SELECT max(HistoryID) FROM History");
        s.step();
        last = s.integer(0);
    }
    db.reset();
    p.begin();
    cli(vault, {QStringLiteral("restore"), QString::number(last)}, testing_support::ProgramPassword.toUtf8() + '\n');
    p.done();
}

void cli(const TestVault& vault, const QStringList& args, const QByteArray& input)
{
    const testing_support::CliResult r = testing_support::runCli(vault, args, input);
    if (r.code != cli::ExitOk)
        throw core::Error(QString::fromUtf8(r.err.trimmed()));
}

QString importFile(const TestVault& vault)
{
    return vault.dir() + QStringLiteral("/import.csv");
}

void import(const TestVault& vault, Weakening, Progress& p)
{
    p.begin();
    cli(vault, {QStringLiteral("import"), QStringLiteral("--format"), QStringLiteral("csv"), importFile(vault)},
        testing_support::ProgramPassword.toUtf8() + '\n');
    p.done();
}

void passwd(const TestVault& vault, Weakening, Progress& p)
{
    p.begin();
    cli(vault, {QStringLiteral("passwd"), QStringLiteral("--program"), QStringLiteral("--new-database-key")},
        testing_support::SecretPassword.toUtf8() + '\n' + NewProgramPassword.toUtf8() + '\n');
    p.done();
}

// The settings alone: both slots sealed afresh, the file replaced.
void passwdSettings(const TestVault& vault, Weakening, Progress& p)
{
    p.begin();
    cli(vault, {QStringLiteral("passwd"), QStringLiteral("--program")},
        testing_support::SecretPassword.toUtf8() + '\n' + NewProgramPassword.toUtf8() + '\n');
    p.done();
    p.begin();
    cli(vault, {QStringLiteral("passwd"), QStringLiteral("--recovery")},
        testing_support::SecretPassword.toUtf8() + '\n' + NewRecoveryPassword.toUtf8() + '\n');
    p.done();
}

// A new vault, as the first-run set-up makes it (both go through the same store function).
void init(const TestVault& vault, Weakening, Progress& p)
{
    p.begin();
    cli(vault,
        {QStringLiteral("init"), QStringLiteral("--database"), vault.databasePath(), QStringLiteral("--kdf-ops"),
         QString::number(crypto_pwhash_OPSLIMIT_MIN), QStringLiteral("--kdf-mem"),
         QString::number(crypto_pwhash_MEMLIMIT_MIN)},
        testing_support::ProgramPassword.toUtf8() + '\n' + testing_support::SecretPassword.toUtf8() + '\n');
    p.done();
}

QString otherCopyFile(const TestVault& vault)
{
    return vault.dir() + QStringLiteral("/other.db");
}

QString conflictCopyFile(const TestVault& vault)
{
    return vault.dir() + QStringLiteral("/data/Tresk.sync-conflict-20261224-101500-ABCDEF2.db");
}

// Another device's copy of the vault at `path`: records added there, changed there later and
// deleted there, one changed on both devices (later here) and a version that device kept in its
// History; merging it writes Info, RecordMeta, Tombstone and History. Fixed times make "later"
// certain whatever the clock's resolution.
void makeOtherCopy(const TestVault& vault, const QString& path)
{
    auto db = vault.openDatabase();
    db->exec("UPDATE RecordMeta SET Modified = 1000");
    db.reset();
    if (!QFile::copy(vault.databasePath(), path))
        throw core::Error(QStringLiteral("could not copy the vault"));
    store::ConnectionSettings c = vault.connection();
    c.databaseFile = path;
    auto other = store::Database::open(c);
    other->exec("BEGIN");
    // A one-time-password setting added there to a record changed there: it comes with the record.
    other->exec("INSERT INTO RecordExtra (Uuid, Name, Value) SELECT Uuid, 'otp', "
                "'otpauth://totp/there?secret=JBSWY3DPEHPK3PXP' FROM RecordMeta WHERE ID = 4");
    store::Statement change(*other, "UPDATE Info SET Password = ?, MoreInformation = ? WHERE ID = ?");
    for (int id = 4; id < 10; ++id) {
        change.reset();
        change.bind(1, longText("there", id));
        change.bind(2, longText("changed there", id));
        change.bind(3, qint64(id));
        change.step();
    }
    other->exec("UPDATE RecordMeta SET Modified = 5000 WHERE ID BETWEEN 4 AND 9");
    other->exec("DELETE FROM Info WHERE ID BETWEEN 20 AND 23");
    other->exec("UPDATE Tombstone SET Deleted = 6000");
    store::Statement add(*other, "INSERT INTO Info (DomainName, EMail, AccountName, Password, MoreInformation) "
                                 "VALUES (?, 'there@mail.example', 'there', ?, NULL)");
    for (int i = 0; i < 5; ++i) {
        add.reset();
        add.bind(1, QStringLiteral("there%1.example").arg(i));
        add.bind(2, longText("added there", i));
        add.step();
    }
    other->exec("INSERT INTO RecordExtra (Uuid, Name, Value) SELECT Uuid, 'otp', "
                "'otpauth://totp/added-there?secret=GEZDGNBVGY3TQOJQ' FROM RecordMeta WHERE ID = 62");
    other->exec("UPDATE RecordMeta SET Modified = 7000 WHERE ID > 60");
    other->exec("UPDATE Info SET MoreInformation = 'changed on both, earlier there' WHERE ID = 30");
    other->exec("UPDATE RecordMeta SET Modified = 2000 WHERE ID = 30");
    other->exec("INSERT INTO History (Uuid, Modified, DomainName, EMail, AccountName, Password, MoreInformation, "
                "Replaced) SELECT Uuid, 500, 'site49.example', 'old@mail.example', 'user49', 'an older password', "
                "NULL, 4000 FROM RecordMeta WHERE ID = 50");
    other->exec("COMMIT");
    other.reset();
    db = vault.openDatabase();
    db->exec("UPDATE Info SET MoreInformation = 'changed on both, later here' WHERE ID = 30");
    db->exec("UPDATE RecordMeta SET Modified = 3000 WHERE ID = 30");
    // Here, a setting on a record changed there later: the record comes without it, and the
    // version with it goes into History.
    db->exec("INSERT INTO RecordExtra (Uuid, Name, Value) SELECT Uuid, 'otp', "
             "'otpauth://totp/here?secret=MFRGGZDFMZTWQ2LK' FROM RecordMeta WHERE ID = 5");
    db->exec("UPDATE RecordMeta SET Modified = 1000 WHERE ID = 5");
}

void setUpOtherCopy(const TestVault& vault)
{
    makeOtherCopy(vault, otherCopyFile(vault));
}

void setUpConflictCopy(const TestVault& vault)
{
    makeOtherCopy(vault, conflictCopyFile(vault));
}

// A lowered `synchronous` needs a connection of the test's own; the merge itself is the
// command's code either way.
void merge(const TestVault& vault, Weakening w, Progress& p)
{
    p.begin();
    if (lowersSynchronous(w))
        syncing::mergeFile(*openWeakened(vault, w), otherCopyFile(vault));
    else
        cli(vault, {QStringLiteral("merge"), otherCopyFile(vault)}, testing_support::ProgramPassword.toUtf8() + '\n');
    p.done();
}

void mergeConflicts(const TestVault& vault, Weakening, Progress& p)
{
    p.begin();
    cli(vault, {QStringLiteral("merge"), QStringLiteral("--conflicts")},
        testing_support::ProgramPassword.toUtf8() + '\n');
    p.done();
}

// Two preferences, one command each: the settings file replaced twice, the key slots as they are.
void config(const TestVault& vault, Weakening, Progress& p)
{
    for (const auto& [key, value] : {std::pair{"ClipboardClearSeconds", "45"}, std::pair{"GeneratorLength", "32"}}) {
        p.begin();
        cli(vault, {QStringLiteral("config"), QLatin1String(key), QLatin1String(value)}, {});
        p.done();
    }
}

QString ignoreFile(const TestVault& vault)
{
    return QFileInfo(vault.databasePath()).absolutePath() + QStringLiteral("/.stignore");
}

// The database in a Syncthing folder whose .stignore has a line of its own, so that a cut while
// the journal's pattern is added must leave the old list or the new one, never a part.
void setUpSyncthingFolder(const TestVault& vault)
{
    const QString folder = QFileInfo(vault.databasePath()).absolutePath();
    QDir().mkpath(folder + QStringLiteral("/.stfolder"));
    testing_support::writeFile(ignoreFile(vault), "// the user's own\n*.tmp\n");
}

QString backupsFolder(const TestVault& vault)
{
    return vault.dir() + QStringLiteral("/backups");
}

void backup(const TestVault& vault, Weakening, Progress& p)
{
    p.begin();
    cli(vault, {QStringLiteral("backup"), backupsFolder(vault)}, testing_support::ProgramPassword.toUtf8() + '\n');
    p.done();
}

QString newExport(const TestVault& vault)
{
    return QFileInfo(vault.databasePath()).absolutePath() + QStringLiteral("/export-new.csv");
}

QString replacedExport(const TestVault& vault)
{
    return QFileInfo(vault.databasePath()).absolutePath() + QStringLiteral("/export-replaced.csv");
}

const QByteArray OlderExport = "an older export, to be replaced whole or not at all\n";

void setUpOlderExport(const TestVault& vault)
{
    testing_support::writeFile(replacedExport(vault), OlderExport);
}

// An export to a new file (a second name for the file written beside it), then one replacing a
// file with --force (a rename over it).
void exports(const TestVault& vault, Weakening, Progress& p)
{
    const QByteArray password = testing_support::ProgramPassword.toUtf8() + '\n';
    p.begin();
    cli(vault,
        {QStringLiteral("export"), QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--output"),
         newExport(vault)},
        password);
    p.done();
    p.begin();
    cli(vault,
        {QStringLiteral("export"), QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--output"),
         replacedExport(vault), QStringLiteral("--force")},
        password);
    p.done();
}

// Each export file is missing, the older file, or the whole export of `db`; never a part of one.
QStringList exportsOf(const TestVault& vault, store::Database& db)
{
    const QByteArray whole = cli::exportRecords(cli::Format::Csv, store::Records(db).readAll());
    QStringList out;
    for (const QString& file : {newExport(vault), replacedExport(vault)}) {
        const QString name = QFileInfo(file).fileName() + QStringLiteral(": ");
        if (!QFileInfo::exists(file)) {
            out << name + QStringLiteral("none");
            continue;
        }
        const QByteArray bytes = testing_support::readFile(file);
        out << name
                   + (bytes == whole         ? QStringLiteral("complete")
                      : bytes == OlderExport ? QStringLiteral("the older one")
                                             : QStringLiteral("%1 bytes of something else").arg(bytes.size()));
    }
    return out;
}

const Scenario Scenarios[] = {
    {"Update", updates, {}},
    {"Add New + Update", addNews, {}},
    {"Delete", deletes, {}},
    {"Add, Update and Delete mixed", mixed, {}},
    {"tresk-cli import", import, {}},
    {"tresk-cli passwd --program --new-database-key", passwd, {{NewProgramPassword, testing_support::SecretPassword}}},
    {"tresk-cli passwd --program, then --recovery",
     passwdSettings,
     {{NewProgramPassword, testing_support::SecretPassword}, {NewProgramPassword, NewRecoveryPassword}}},
    {"tresk-cli init", init, {}, true},
    {"tresk-cli merge FILE", merge, {}, false, setUpOtherCopy},
    {"tresk-cli merge --conflicts", mergeConflicts, {}, false, setUpConflictCopy},
    {"tresk-cli config KEY VALUE", config, {}},
    // Opening the vault to write adds the journal's pattern to .stignore first.
    {"tresk-cli import in a Syncthing folder (.stignore)", import, {}, false, setUpSyncthingFolder},
    {"tresk-cli backup DIR", backup, {}},
    {"Update and Delete past HistoryMaxVersions, then tresk-cli restore", historyPruned, {}, false, setUpSmallHistory},
    {"tresk-cli export --output FILE, then --force over a file", exports, {}, false, setUpOlderExport},
};

int scenarioNamed(const char* name)
{
    for (size_t i = 0; i < std::size(Scenarios); ++i)
        if (qstrcmp(Scenarios[i].name, name) == 0)
            return int(i);
    qFatal("no scenario \"%s\"", name);
}

// The vault's files as they were before the scenario, put back before every run.
class Pristine {
public:
    explicit Pristine(const TestVault& vault) : m_vault(vault)
    {
        for (const QString& dir : folders())
            for (const QString& name : folder(dir).entryList(QDir::Files | QDir::Hidden))
                m_files[folder(dir).filePath(name)] = testing_support::readFile(folder(dir).filePath(name));
    }
    void restore() const
    {
        QDir(backupsFolder(m_vault)).removeRecursively();
        for (const QString& dir : folders())
            for (const QString& name : folder(dir).entryList(QDir::Files | QDir::Hidden))
                folder(dir).remove(name);
        for (const auto& [path, bytes] : m_files)
            testing_support::writeFile(path, bytes);
    }

private:
    static QStringList folders() { return {QStringLiteral("config"), QStringLiteral("data")}; }
    QDir folder(const QString& name) const { return QDir(m_vault.dir() + QLatin1Char('/') + name); }
    const TestVault& m_vault;
    std::map<QString, QByteArray> m_files;
};

QString versionStamp(const QByteArray& uuid, qint64 modified)
{
    return QString::fromLatin1(uuid.toHex()) + QLatin1Char(' ') + QString::number(modified);
}

// The versions (identity and time) the vault and the copies merged into it held before the
// runs. Any other was saved by a run, at a time that differs from run to run. Told by what was
// there rather than by the clock: the triggers' times come from SQLite's clock, rounded down
// through julianday(), and a run's first write can be stamped a millisecond before a moment
// this test read from its own clock just before it.
QSet<QString> g_savedBefore;

void noteVersionsBefore(const TestVault& vault)
{
    g_savedBefore.clear();
    for (const QString& file : {vault.databasePath(), otherCopyFile(vault), conflictCopyFile(vault)}) {
        if (!QFileInfo::exists(file))
            continue;
        store::ConnectionSettings c = vault.connection();
        c.databaseFile = file;
        auto db = store::Database::open(c);
        store::Statement s(*db, "SELECT Uuid, Modified FROM RecordMeta UNION SELECT Uuid, Modified FROM History");
        while (s.step())
            g_savedBefore.insert(versionStamp(s.blob(0), s.integer(1)));
    }
}

// One line a kept version, without the time of the write that kept it, nor the time a run saved
// it, which differ from run to run.
QStringList historyOf(store::Database& db)
{
    QStringList out;
    for (const store::HistoryEntry& h : store::history(db)) {
        const QString stamp = versionStamp(h.uuid, h.modified);
        QString line = (g_savedBefore.contains(stamp)
                            ? stamp
                            : QString::fromLatin1(h.uuid.toHex()) + QStringLiteral(" saved by the run"))
                       + QLatin1Char(' ') + store::causeText(h.cause);
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
            line += h.values[size_t(f)] ? QStringLiteral(" [%1]").arg(*h.values[size_t(f)]) : QStringLiteral(" null");
        line += QLatin1Char(' ') + store::extrasToJson(h.extras);
        out << line;
    }
    out.sort();
    return out;
}

// The kept versions one side has and the other has not, each cut short: the values are long.
QString historyDifference(const QStringList& expected, const QStringList& found)
{
    const auto shortened = [](const QString& line) { return line.left(90) + QStringLiteral("…"); };
    QStringList out;
    for (const QString& line : expected)
        if (!found.contains(line))
            out << QStringLiteral("missing: ") + shortened(line);
    for (const QString& line : found)
        if (!expected.contains(line))
            out << QStringLiteral("not expected: ") + shortened(line);
    return out.join(QStringLiteral("; "));
}

QStringList tombstonesOf(store::Database& db)
{
    QStringList out;
    store::Statement s(db, "SELECT hex(Uuid) FROM Tombstone ORDER BY 1");
    while (s.step())
        out << *s.text(0);
    return out;
}

QString preferencesOf(const store::Settings& settings)
{
    QString out;
    for (const QString& key : store::Preferences::keys())
        out += key + QLatin1Char('=') + settings.preferences.text(key) + QLatin1Char('\n');
    return out;
}

// Every backup folder that looks like one (the hidden folder a backup is made in does not) must be
// whole: the settings file as it is, and a database that opens with them and holds `rows`.
QStringList backupsOf(const TestVault& vault, const store::ConnectionSettings& connection,
                      const std::map<qint64, Values>& rows)
{
    QStringList out;
    const QDir dir(backupsFolder(vault));
    for (const QString& name : dir.entryList({QStringLiteral("tresk-backup-*")}, QDir::Dirs)) {
        const QString folder = dir.filePath(name);
        const QString settingsCopy = folder + QLatin1Char('/') + QFileInfo(vault.settingsPath()).fileName();
        if (testing_support::readFile(settingsCopy) != testing_support::readFile(vault.settingsPath())) {
            out << name + QStringLiteral(": the settings file is missing or differs");
            continue;
        }
        store::ConnectionSettings copy = connection;
        copy.databaseFile = folder + QLatin1Char('/') + QFileInfo(vault.databasePath()).fileName();
        try {
            out << (readAll(*store::Database::open(copy)) == rows ? QStringLiteral("complete")
                                                                  : name + QStringLiteral(": other rows"));
        } catch (const core::Error& e) {
            out << name + QStringLiteral(": ") + e.text();
        }
    }
    return out;
}

QStringList extrasOf(store::Database& db)
{
    QStringList out;
    store::Statement s(db, "SELECT m.ID, e.Name, e.Value FROM RecordExtra e JOIN RecordMeta m ON m.Uuid = e.Uuid "
                           "ORDER BY m.ID, e.Name");
    while (s.step())
        out << QStringLiteral("%1 %2 %3").arg(s.integer(0)).arg(*s.text(1), *s.text(2));
    return out;
}

void readTables(store::Database& db, Snapshot& into)
{
    into.rows = readAll(db);
    into.extras = extrasOf(db);
    into.history = historyOf(db);
    into.tombstones = tombstonesOf(db);
}

Snapshot capture(const TestVault& vault, const Passwords& passwords)
{
    Snapshot snap;
    snap.passwords = passwords;
    const store::Settings s = store::Settings::load(vault.settingsPath());
    const store::Unlocked u = s.unlock(passwords.program, vault.settingsPath());
    if (u.access != store::Unlocked::Access::Program)
        throw core::Error(QStringLiteral("the program password does not open the settings"));
    {
        auto db = store::Database::open(*u.connection);
        readTables(*db, snap);
        snap.exports = exportsOf(vault, *db);
    }
    snap.preferences = preferencesOf(s);
    snap.ignore = testing_support::readFile(ignoreFile(vault));
    snap.backups = backupsOf(vault, *u.connection, snap.rows);
    for (const QString& copy : syncing::conflictCopies(vault.databasePath()))
        snap.copies[copy] = testing_support::readFile(copy);
    return snap;
}

// The reference run, in this process and without a cut: the snapshot after each command and the
// number of steps the drive saw.
class Recorder : public Progress {
public:
    Recorder(const TestVault& vault, const Scenario& s) : m_vault(vault), m_scenario(s) {}
    void begin() override {}
    void done() override
    {
        Passwords passwords;
        if (m_snapshots.size() <= m_scenario.passwords.size())
            passwords = m_scenario.passwords[m_snapshots.size() - 1];
        else if (!m_scenario.passwords.empty())
            passwords = m_scenario.passwords.back();
        m_snapshots.push_back(capture(m_vault, passwords));
    }
    std::vector<Snapshot> m_snapshots;

private:
    const TestVault& m_vault;
    const Scenario& m_scenario;
};

// Child side: one line a command into the pipe, which outlives the cut.
class PipeProgress : public Progress {
public:
    explicit PipeProgress(int fd) : m_fd(fd) {}
    void begin() override { say("P\n"); }
    void done() override { say("OK\n"); }

private:
    void say(const char* line)
    {
        if (::write(m_fd, line, strlen(line)) < 0)
            ::_exit(4);
    }
    int m_fd;
};

struct Outcome {
    bool cut = false;
    size_t done = 0;       // commands that returned before the cut
    bool inFlight = false; // one had begun and not returned
    QString error;         // the child failed otherwise
};

Outcome runCut(const TestVault& vault, const Scenario& scenario, Weakening w, int cutAt, quint32 seed)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {false, 0, false, QStringLiteral("no pipe")};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Never return into the test: the parent's objects are not ours to destroy.
        try {
            crashvfs::setSkipJournalSync(w == Weakening::JournalSyncSkipped);
            crashvfs::install();
            static SimFileSystem fs;
            fs.skipSyncs = w == Weakening::SettingsSyncSkipped;
            store::FileSystem::replace(&fs);
            simdisk::start(seed, cutAt);
            PipeProgress progress(fds[1]);
            scenario.body(vault, w, progress);
            simdisk::step(); // the power may also go once everything has returned
        } catch (const core::Error& e) {
            const QByteArray text = "ERROR " + e.text().toUtf8() + '\n';
            (void)!::write(fds[1], text.constData(), size_t(text.size()));
            ::_exit(1);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    QByteArray out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    Outcome o;
    for (const QByteArray& line : out.split('\n')) {
        if (line == "P") {
            o.inFlight = true;
        } else if (line == "OK") {
            o.inFlight = false;
            ++o.done;
        } else if (line.startsWith("ERROR")) {
            o.error = QString::fromUtf8(line);
        }
    }
    if (!WIFEXITED(status))
        o.error = QStringLiteral("the child ended with signal %1").arg(WTERMSIG(status));
    else if (WEXITSTATUS(status) == simdisk::CutExit)
        o.cut = true;
    else if (WEXITSTATUS(status) != 0 && o.error.isEmpty())
        o.error = QStringLiteral("the child ended with %1").arg(WEXITSTATUS(status));
    return o;
}

// How the reboots found a password change cut short, and settled it.
struct Settled {
    int finished = 0;
    int undone = 0;
} g_settled;

// The reboot: empty when the vault, as the drive holds it, is one of the snapshots the outcome
// allows, opened by the program's own code with both of its passwords.
QString reboot(const TestVault& vault, const std::vector<Snapshot>& snapshots, const Outcome& o)
{
    // As the drive holds it, before the first start below adds anything to it.
    const QByteArray ignore = testing_support::readFile(ignoreFile(vault));
    std::vector<const Snapshot*> allowed{&snapshots[o.done]};
    if (o.inFlight && o.done + 1 < snapshots.size())
        allowed.push_back(&snapshots[o.done + 1]);
    // .stignore is written before the command's own transaction: whole, either list goes with
    // either state of the tables.
    if (std::none_of(allowed.begin(), allowed.end(), [&](const Snapshot* w) { return w->ignore == ignore; }))
        return QStringLiteral(".stignore holds neither the old list nor the new one: ") + QString::fromUtf8(ignore);
    QStringList problems;
    for (const Snapshot* want : allowed) {
        if (!want->vault) {
            // Before the vault is made: no settings file, or the set-up would refuse to start.
            if (!QFileInfo::exists(vault.settingsPath()))
                return {};
            problems << QStringLiteral("a settings file is there before the vault was made");
            continue;
        }
        // The way a person starts again: any command, with the program password.
        const testing_support::CliResult list = testing_support::runCli(vault, {QStringLiteral("list")},
                                                                        want->passwords.program.toUtf8() + '\n');
        g_settled.finished += list.err.contains("was finished");
        g_settled.undone += list.err.contains("was undone");
        if (list.code != cli::ExitOk) {
            problems << QStringLiteral("\"tresk-cli list\" with \"%1\": %2")
                            .arg(want->passwords.program, QString::fromUtf8(list.err.trimmed()));
            continue;
        }
        try {
            const store::Settings settings = store::Settings::load(vault.settingsPath());
            const store::Unlocked program = settings.unlock(want->passwords.program, vault.settingsPath());
            const store::Unlocked recovery = settings.unlock(want->passwords.recovery, vault.settingsPath());
            if (program.access != store::Unlocked::Access::Program
                || recovery.access != store::Unlocked::Access::SecretSheet) {
                problems << QStringLiteral("the passwords do not both open the settings");
                continue;
            }
            auto db = store::Database::open(*program.connection);
            const QString integrity = integrityCheck(*db);
            if (integrity != QLatin1String("ok")) {
                problems << QStringLiteral("integrity check: ") + integrity;
                continue;
            }
            Snapshot found;
            readTables(*db, found);
            found.exports = exportsOf(vault, *db);
            db.reset();
            if (found.rows != want->rows) {
                problems << describeDifference(want->rows, found.rows);
                continue;
            }
            if (found.extras != want->extras) {
                problems << QStringLiteral("the records' extra values are %1, not %2")
                                .arg(found.extras.join(QStringLiteral(", ")), want->extras.join(QStringLiteral(", ")));
                continue;
            }
            if (found.history != want->history) {
                problems << QStringLiteral("History holds %1 versions, not the %2 expected (%3)")
                                .arg(found.history.size())
                                .arg(want->history.size())
                                .arg(historyDifference(want->history, found.history));
                continue;
            }
            if (found.tombstones != want->tombstones) {
                problems << QStringLiteral("%1 deleted identities, not %2")
                                .arg(found.tombstones.size())
                                .arg(want->tombstones.size());
                continue;
            }
            if (preferencesOf(settings) != want->preferences) {
                problems << QStringLiteral("other preferences");
                continue;
            }
            QStringList gone;
            for (const auto& [copy, bytes] : want->copies)
                if (testing_support::readFile(copy) != bytes)
                    gone << QFileInfo(copy).fileName();
            if (!gone.isEmpty()) {
                problems << QStringLiteral("the conflict copy %1 is gone or changed, and its merge is not there")
                                .arg(gone.join(QStringLiteral(", ")));
                continue;
            }
            if (const QStringList backups = backupsOf(vault, *program.connection, found.rows);
                backups != want->backups) {
                problems << QStringLiteral("backups: ") + backups.join(QStringLiteral("; "));
                continue;
            }
            if (found.exports != want->exports) {
                problems << QStringLiteral("exports: ") + found.exports.join(QStringLiteral("; "));
                continue;
            }
            auto viaRecovery = store::Database::open(*recovery.connection);
            if (readAll(*viaRecovery) != found.rows) {
                problems << QStringLiteral("the recovery password opens other rows");
                continue;
            }
        } catch (const core::Error& e) {
            problems << e.text();
            continue;
        }
        if (QFileInfo::exists(vault.settingsPath() + QStringLiteral(".new")))
            return QStringLiteral("tresk.json.new is still there after the program opened the vault");
        return {};
    }
    return QStringLiteral("%1 of %2 commands returned%3: %4")
        .arg(o.done)
        .arg(snapshots.size() - 1)
        .arg(o.inFlight ? QStringLiteral(", one under way") : QString())
        .arg(problems.join(QStringLiteral(" / ")));
}

struct Prepared {
    std::unique_ptr<TestVault> vault;
    std::unique_ptr<Pristine> pristine;
    std::vector<Snapshot> snapshots;
    int steps = 0;
};

Prepared prepare(const Scenario& scenario, Weakening w)
{
    Prepared p;
    p.vault = std::make_unique<TestVault>();
    p.vault->fill(60);
    QStringList csv{QStringLiteral("ID,DomainName,EMail,AccountName,Password,MoreInformation")};
    for (int i = 0; i < 80; ++i)
        csv << QStringLiteral(",imported%1.example,i%1@mail.example,user%1,pw%1,notes for %1").arg(i);
    testing_support::writeFile(importFile(*p.vault), csv.join(QLatin1Char('\n')).toUtf8() + '\n');
    p.vault->connection(); // cached before any child starts
    if (scenario.setup)
        scenario.setup(*p.vault);
    noteVersionsBefore(*p.vault);
    Snapshot first = capture(*p.vault, Passwords{});
    if (scenario.creates) {
        first = Snapshot{};
        first.vault = false;
        QFile::remove(p.vault->settingsPath());
        QFile::remove(p.vault->databasePath());
    }
    p.pristine = std::make_unique<Pristine>(*p.vault);

    Recorder recorder(*p.vault, scenario);
    recorder.m_snapshots.push_back(first);
    crashvfs::setSkipJournalSync(w == Weakening::JournalSyncSkipped);
    crashvfs::install();
    SimFileSystem fs;
    fs.skipSyncs = w == Weakening::SettingsSyncSkipped;
    store::FileSystem::replace(&fs);
    simdisk::start(0, 0);
    // The reference run stamps its versions a second earlier than the runs that are cut: what
    // the reboot compares must not hang on when a run saved something.
    crashvfs::setClockBehind(1000);
    auto restore = [] {
        crashvfs::setClockBehind(0);
        crashvfs::uninstall();
        store::FileSystem::replace(nullptr);
    };
    try {
        scenario.body(*p.vault, w, recorder);
    } catch (...) {
        restore();
        throw;
    }
    restore();
    crashvfs::setSkipJournalSync(false);
    p.steps = simdisk::steps() + 1; // and the quiet moment after the last command
    p.snapshots = recorder.m_snapshots;
    p.pristine->restore();
    return p;
}

quint32 masterSeed()
{
    static const quint32 seed = qEnvironmentVariableIsSet("TRESK_POWERCUT_SEED")
                                    ? quint32(qEnvironmentVariableIntValue("TRESK_POWERCUT_SEED"))
                                    : QRandomGenerator::global()->generate();
    return seed;
}

} // namespace

Q_DECLARE_METATYPE(Weakening)

class TestPowerCut : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { qInfo("seed %u (set TRESK_POWERCUT_SEED to repeat)", masterSeed()); }

    void cutAtAnyWriteLosesNothing_data();
    void cutAtAnyWriteLosesNothing();

    void weakenedDurabilityIsCaught_data();
    void weakenedDurabilityIsCaught();
};

void TestPowerCut::cutAtAnyWriteLosesNothing_data()
{
    QTest::addColumn<int>("scenario");
    for (size_t i = 0; i < std::size(Scenarios); ++i)
        QTest::newRow(Scenarios[i].name) << int(i);
}

void TestPowerCut::cutAtAnyWriteLosesNothing()
{
    QFETCH(int, scenario);
    const Scenario& s = Scenarios[scenario];
    const int cuts = qEnvironmentVariableIntValue("TRESK_POWERCUT_CUTS") > 0
                         ? qEnvironmentVariableIntValue("TRESK_POWERCUT_CUTS")
                         : 20;
    QRandomGenerator rng(masterSeed() + quint32(scenario));

    Prepared p = prepare(s, Weakening::None);
    QVERIFY2(p.steps > 0, "the scenario wrote nothing");
    for (size_t i = 1; i < p.snapshots.size(); ++i)
        QVERIFY2(!(p.snapshots[i] == p.snapshots[i - 1]),
                 qPrintable(QStringLiteral("command %1 changed nothing the reboot would check").arg(i)));

    // At least one cut at every step, so that `make test` already reaches each of them.
    const int total = std::max(cuts, p.steps);
    int cutsMade = 0, inFlight = 0;
    g_settled = {};
    for (int i = 0; i < total; ++i) {
        // Every step in turn, then (for the long run) again with other fates for what was unsynced.
        const int cutAt = 1 + i % p.steps;
        const quint32 seed = rng.generate();
        p.pristine->restore();
        const Outcome o = runCut(*p.vault, s, Weakening::None, cutAt, seed);
        QVERIFY2(o.error.isEmpty(),
                 qPrintable(QStringLiteral("cut at step %1 (seed %2): %3").arg(cutAt).arg(seed).arg(o.error)));
        QVERIFY2(o.cut, qPrintable(QStringLiteral("the power did not go at step %1 of %2").arg(cutAt).arg(p.steps)));
        ++cutsMade;
        inFlight += o.inFlight;
        const QString problem = reboot(*p.vault, p.snapshots, o);
        QVERIFY2(
            problem.isEmpty(),
            qPrintable(
                QStringLiteral("cut at step %1 of %2 (seed %3): %4").arg(cutAt).arg(p.steps).arg(seed).arg(problem)));
    }
    qInfo("%d cuts over %d steps; %d came while a command was under way; a password change cut short was "
          "finished %d times, undone %d times",
          cutsMade, p.steps, inFlight, g_settled.finished, g_settled.undone);
}

void TestPowerCut::weakenedDurabilityIsCaught_data()
{
    QTest::addColumn<Weakening>("weakening");
    QTest::addColumn<int>("scenario");
    // The mixed day's work and the merge for the database; the password changes and config for
    // the settings file.
    const struct {
        const char* name;
        Weakening weakening;
    } database[] = {{"synchronous OFF", Weakening::SynchronousOff},
                    {"synchronous NORMAL", Weakening::SynchronousNormal},
                    {"synchronous FULL", Weakening::SynchronousFull},
                    {"the journal's syncs skipped", Weakening::JournalSyncSkipped}};
    for (const char* scenario : {"Add, Update and Delete mixed", "tresk-cli merge FILE"})
        for (const auto& [name, weakening] : database)
            QTest::addRow("%s, %s", scenario, name) << weakening << scenarioNamed(scenario);
    for (const char* scenario : {"tresk-cli passwd --program, then --recovery", "tresk-cli config KEY VALUE"})
        QTest::addRow("%s, the settings file's syncs skipped", scenario)
            << Weakening::SettingsSyncSkipped << scenarioNamed(scenario);
}

// The test is only worth its cuts if it fails when durability is weakened.
void TestPowerCut::weakenedDurabilityIsCaught()
{
    QFETCH(Weakening, weakening);
    QFETCH(int, scenario);
    const Scenario& s = Scenarios[scenario];
    QRandomGenerator rng(masterSeed() + 100 + 16 * quint32(scenario) + quint32(weakening));
    Prepared p = prepare(s, weakening);
    // A merge is one commit: a lost journal deletion after it has one chance a pass, at even odds,
    // so give it enough passes that missing it never happens by chance.
    const int maxCuts = 2000;
    for (int i = 0; i < maxCuts; ++i) {
        const int cutAt = 1 + i % p.steps;
        const quint32 seed = rng.generate();
        p.pristine->restore();
        const Outcome o = runCut(*p.vault, s, weakening, cutAt, seed);
        QVERIFY2(o.error.isEmpty(), qPrintable(o.error));
        const QString problem = reboot(*p.vault, p.snapshots, o);
        if (!problem.isEmpty()) {
            qInfo("found after %d cuts, at step %d of %d (seed %u): %s", i + 1, cutAt, p.steps, seed,
                  qPrintable(problem));
            return;
        }
    }
    QFAIL(qPrintable(QStringLiteral("%1 cuts found nothing wrong").arg(maxCuts)));
}

QTEST_GUILESS_MAIN(TestPowerCut)
#include "test_powercut.moc"
