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

#include "store/recordset.h"

#include <QDir>
#include <QRandomGenerator>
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
};

// How a run reports the commands it starts and the ones that returned.
class Progress {
public:
    virtual ~Progress() = default;
    virtual void begin() = 0;
    virtual void done() = 0;
};

// What the scenario leaves after each command: the rows and the passwords that open them, or
// no vault at all.
struct Snapshot {
    bool vault = true;
    std::map<qint64, Values> rows;
    Passwords passwords;
};

// A weaker durability setting the test must catch.
enum class Weakening { None, SynchronousOff, SynchronousNormal, SynchronousFull, JournalSyncSkipped, SettingsSyncSkipped };

struct Scenario {
    const char* name;
    // Runs the commands, reporting each. Throws store::Error when a command fails.
    std::function<void(const TestVault&, Weakening, Progress&)> body;
    // The passwords after each command (the same when empty).
    std::vector<Passwords> passwords;
    // The scenario makes the vault: before it there is none.
    bool creates = false;
};

QString longText(const char* what, int n)
{
    return QStringLiteral("%1 %2 ").arg(QLatin1String(what)).arg(n).repeated(200);
}

std::unique_ptr<store::Database> openWeakened(const TestVault& vault, Weakening w)
{
    auto db = store::Database::open(vault.connection());
    switch (w) {
    case Weakening::SynchronousOff:
        db->exec("PRAGMA synchronous = OFF");
        break;
    case Weakening::SynchronousNormal:
        db->exec("PRAGMA synchronous = NORMAL");
        break;
    case Weakening::SynchronousFull:
        db->exec("PRAGMA synchronous = FULL");
        break;
    case Weakening::None:
    case Weakening::JournalSyncSkipped:
    case Weakening::SettingsSyncSkipped:
        break;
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

void cli(const TestVault& vault, const QStringList& args, const QByteArray& input)
{
    const testing_support::CliResult r = testing_support::runCli(vault, args, input);
    if (r.code != cli::ExitOk)
        throw store::Error(QString::fromUtf8(r.err.trimmed()));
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

// A preference set: the settings file replaced, its key slots as they were.
void config(const TestVault& vault, Weakening, Progress& p)
{
    p.begin();
    cli(vault, {QStringLiteral("config"), QStringLiteral("LockAfterIdleSeconds"), QStringLiteral("60")}, {});
    p.done();
}

const Scenario Scenarios[] = {
    {"Update", updates, {}},
    {"Add New + Update", addNews, {}},
    {"Delete", deletes, {}},
    {"Add, Update and Delete mixed", mixed, {}},
    {"tresk-cli import", import, {}},
    {"tresk-cli passwd --program --new-database-key", passwd, {{NewProgramPassword, testing_support::SecretPassword}}},
    {"tresk-cli passwd --program, then --recovery", passwdSettings,
     {{NewProgramPassword, testing_support::SecretPassword}, {NewProgramPassword, NewRecoveryPassword}}},
    {"tresk-cli init", init, {}, true},
    {"tresk-cli config", config, {}},
};

// The vault's files as they were before the scenario, put back before every run.
class Pristine {
public:
    explicit Pristine(const TestVault& vault) : m_vault(vault)
    {
        for (const QString& path : files())
            m_bytes << (QFileInfo::exists(path) ? std::optional(testing_support::readFile(path)) : std::nullopt);
    }
    void restore() const
    {
        for (const QString& dir : {QStringLiteral("config"), QStringLiteral("data")}) {
            QDir d(m_vault.dir() + QLatin1Char('/') + dir);
            for (const QString& name : d.entryList(QDir::Files | QDir::Hidden))
                d.remove(name);
        }
        const QStringList paths = files();
        for (int i = 0; i < paths.size(); ++i)
            if (m_bytes[i])
                testing_support::writeFile(paths[i], *m_bytes[i]);
    }

private:
    QStringList files() const { return {m_vault.settingsPath(), m_vault.databasePath()}; }
    const TestVault& m_vault;
    QList<std::optional<QByteArray>> m_bytes;
};

std::map<qint64, Values> rowsWith(const TestVault& vault, const QString& programPassword)
{
    const store::Settings s = store::Settings::load(vault.settingsPath());
    const store::Unlocked u = s.unlock(programPassword, vault.settingsPath());
    if (u.access != store::Unlocked::Access::Program)
        throw store::Error(QStringLiteral("the program password does not open the settings"));
    auto db = store::Database::open(*u.connection);
    return readAll(*db);
}

// The reference run, in this process and without a cut: the snapshot after each command and the
// number of steps the drive saw.
class Recorder : public Progress {
public:
    Recorder(const TestVault& vault, const Scenario& s) : m_vault(vault), m_scenario(s) {}
    void begin() override {}
    void done() override
    {
        Snapshot snap;
        if (m_snapshots.size() <= m_scenario.passwords.size())
            snap.passwords = m_scenario.passwords[m_snapshots.size() - 1];
        else if (!m_scenario.passwords.empty())
            snap.passwords = m_scenario.passwords.back();
        snap.rows = rowsWith(m_vault, snap.passwords.program);
        m_snapshots.push_back(snap);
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
        } catch (const store::Error& e) {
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

QString describe(const std::map<qint64, Values>& expected, const std::map<qint64, Values>& actual)
{
    QStringList out;
    for (const auto& [id, v] : expected) {
        const auto it = actual.find(id);
        if (it == actual.end())
            out << QStringLiteral("record %1 is missing").arg(id);
        else if (it->second != v)
            out << QStringLiteral("record %1 has other values").arg(id);
    }
    for (const auto& [id, v] : actual)
        if (!expected.count(id))
            out << QStringLiteral("record %1 should not be there").arg(id);
    return out.join(QStringLiteral("; "));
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
    std::vector<const Snapshot*> allowed{&snapshots[o.done]};
    if (o.inFlight && o.done + 1 < snapshots.size())
        allowed.push_back(&snapshots[o.done + 1]);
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
        const testing_support::CliResult list =
            testing_support::runCli(vault, {QStringLiteral("list")}, want->passwords.program.toUtf8() + '\n');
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
            const auto rows = readAll(*db);
            db.reset();
            if (rows != want->rows) {
                problems << describe(want->rows, rows);
                continue;
            }
            auto viaRecovery = store::Database::open(*recovery.connection);
            if (readAll(*viaRecovery) != rows) {
                problems << QStringLiteral("the recovery password opens other rows");
                continue;
            }
        } catch (const store::Error& e) {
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
    Snapshot first;
    first.rows = readAll(*p.vault->openDatabase());
    if (scenario.creates) {
        first = Snapshot{false, {}, {}};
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
    auto restore = [] {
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
    void initTestCase()
    {
        qInfo("seed %u (set TRESK_POWERCUT_SEED to repeat)", masterSeed());
    }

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
        QVERIFY2(o.error.isEmpty(), qPrintable(QStringLiteral("cut at step %1 (seed %2): %3").arg(cutAt).arg(seed).arg(o.error)));
        QVERIFY2(o.cut, qPrintable(QStringLiteral("the power did not go at step %1 of %2").arg(cutAt).arg(p.steps)));
        ++cutsMade;
        inFlight += o.inFlight;
        const QString problem = reboot(*p.vault, p.snapshots, o);
        QVERIFY2(problem.isEmpty(),
                 qPrintable(QStringLiteral("cut at step %1 of %2 (seed %3): %4").arg(cutAt).arg(p.steps).arg(seed).arg(problem)));
    }
    qInfo("%d cuts over %d steps; %d came while a command was under way; a password change cut short was "
          "finished %d times, undone %d times",
          cutsMade, p.steps, inFlight, g_settled.finished, g_settled.undone);
}

void TestPowerCut::weakenedDurabilityIsCaught_data()
{
    QTest::addColumn<Weakening>("weakening");
    QTest::newRow("synchronous OFF") << Weakening::SynchronousOff;
    QTest::newRow("synchronous NORMAL") << Weakening::SynchronousNormal;
    QTest::newRow("synchronous FULL") << Weakening::SynchronousFull;
    QTest::newRow("the journal's syncs skipped") << Weakening::JournalSyncSkipped;
    QTest::newRow("the settings file's syncs skipped") << Weakening::SettingsSyncSkipped;
}

// The test is only worth its cuts if it fails when durability is weakened.
void TestPowerCut::weakenedDurabilityIsCaught()
{
    QFETCH(Weakening, weakening);
    // The mixed day's work for the database; the password changes for the settings file.
    const Scenario& s = Scenarios[weakening == Weakening::SettingsSyncSkipped ? 6 : 3];
    QRandomGenerator rng(masterSeed() + 100 + quint32(weakening));
    Prepared p = prepare(s, weakening);
    const int maxCuts = 600;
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
