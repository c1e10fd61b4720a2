// SPDX-License-Identifier: GPL-3.0-or-later
// Two devices sharing one vault through two real Syncthing instances: listening on 127.0.0.1
// only, with discovery, relays, NAT traversal, usage reporting and upgrades off, homes and ports
// made at run time, both stopped whatever happens.

#include "clirun.h"
#include "freeports.h"
#include "scripteddialogs.h"
#include "testvault.h"

#include "editor/frmtresk.h"

#include "store/database.h"
#include "store/history.h"
#include "store/recordset.h"
#include "sync/merge.h"
#include "sync/syncfolder.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>

using testing_support::CliResult;
using testing_support::TestVault;

namespace {

constexpr int SyncTimeoutMs = 90000; // each wait for the other side; the whole test stays well inside CTest's bound

struct Device {
    QString name;
    QString home;
    QString folder; // the synchronised folder, holding Tresk.db
    QString id;
    QByteArray apiKey;
    quint16 guiPort = 0;
    quint16 listenPort = 0;
    std::unique_ptr<QProcess> process;

    QString database() const { return folder + QStringLiteral("/Tresk.db"); }
};

QProcessEnvironment syncthingEnvironment(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // No proxy may carry a connection off the machine; nothing outside the test's folder is used.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        env.remove(QString::fromLatin1(v));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("STNOUPGRADE"), QStringLiteral("1"));
    env.insert(QStringLiteral("STNODEFAULTFOLDER"), QStringLiteral("1"));
    env.insert(QStringLiteral("STNORESTART"), QStringLiteral("1"));
    // Without a monitor process of its own, each instance is one process, the test's child.
    env.insert(QStringLiteral("STMONITORED"), QStringLiteral("yes"));
    return env;
}

QString configFor(const Device& self, const Device& other)
{
    return QStringLiteral(R"(<configuration version="36">
    <folder id="tresk" label="tresk" path="%1" type="sendreceive" rescanIntervalS="3600" fsWatcherEnabled="false" ignorePerms="false" autoNormalize="true">
        <filesystemType>basic</filesystemType>
        <device id="%2"></device>
        <device id="%3"></device>
        <minDiskFree unit="%">0</minDiskFree>
        <maxConflicts>10</maxConflicts>
        <markerName>.stfolder</markerName>
    </folder>
    <device id="%2" name="%4" compression="metadata"><address>dynamic</address></device>
    <device id="%3" name="%5" compression="metadata"><address>tcp://127.0.0.1:%6</address></device>
    <gui enabled="true" tls="false"><address>127.0.0.1:%7</address><apikey>%8</apikey></gui>
    <options>
        <listenAddress>tcp://127.0.0.1:%9</listenAddress>
        <globalAnnounceEnabled>false</globalAnnounceEnabled>
        <localAnnounceEnabled>false</localAnnounceEnabled>
        <relaysEnabled>false</relaysEnabled>
        <natEnabled>false</natEnabled>
        <urAccepted>-1</urAccepted>
        <autoUpgradeIntervalH>0</autoUpgradeIntervalH>
        <startBrowser>false</startBrowser>
        <crashReportingEnabled>false</crashReportingEnabled>
        <stunKeepaliveStartS>0</stunKeepaliveStartS>
        <stunKeepaliveMinS>0</stunKeepaliveMinS>
        <announceLANAddresses>false</announceLANAddresses>
        <reconnectionIntervalS>1</reconnectionIntervalS>
        <minHomeDiskFree unit="%">0</minHomeDiskFree>
    </options>
</configuration>
)")
        .arg(self.folder.toHtmlEscaped(), self.id, other.id, self.name, other.name)
        .arg(other.listenPort)
        .arg(self.guiPort)
        .arg(QString::fromLatin1(self.apiKey))
        .arg(self.listenPort);
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = SyncTimeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QTest::qWait(200);
    }
    return true;
}

// The live records of one device's vault as DomainName → Password, or nothing while the file is
// being replaced or is not there yet.
std::optional<std::map<QString, QString>> liveRecords(const TestVault& vault, const QString& file)
{
    try {
        store::ConnectionSettings c = vault.connection();
        c.databaseFile = file;
        c.busyTimeoutMs = 2000;
        auto db = store::Database::open(c);
        store::Recordset rs(*db);
        rs.open();
        std::map<QString, QString> m;
        for (int i = 0; i < rs.rowCount(); ++i) {
            const store::AccountRecord r = rs.row(i);
            m[r.values[store::FieldDomainName].value_or(QString())] = r.values[store::FieldPassword].value_or(
                QString());
        }
        return m;
    } catch (const core::Error&) {
        return std::nullopt;
    }
}

quint64 inode(const QString& file)
{
    struct stat st {};
    return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

} // namespace

class TestTwoDevices : public QObject {
    Q_OBJECT
public:
    ~TestTwoDevices() override { stop(); }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void oneVaultOnTwoDevices();
    void typingThroughARealReplacement();
    void twelveRoundsOfConflictsWithTheCliOnly();
    void writesUnderAReplacementLoop();

private:
    // tresk-cli on one device, in-process: the settings copied once, the database that device's.
    CliResult cli(const Device& d, const QStringList& args, const QByteArray& input = {});
    // Merges what each device finds beside its vault (as every unlocking tresk-cli does, or with
    // `merge`) and scans, until both hold the same records, no copy is left and Syncthing has
    // nothing left to exchange; returns the records.
    std::optional<std::map<QString, QString>> settle(const std::function<void(const Device&)>& merge = {});
    // Whether d's Syncthing is idle, needs nothing, and knows of nothing `other` still needs.
    bool idle(const Device& d, const Device& other);
    // Each device's records and History, and what their Syncthings warned of: for a failure.
    QString describe();
    std::unique_ptr<TestVault> m_vault;
    bool m_shared = false; // the vault on both devices, the two in step
    QByteArray rest(const Device& d, const QByteArray& method, const QString& path, int* status = nullptr);
    bool start(Device& d);
    // Both Syncthings up on fresh ports and connected to each other, again on other ports when
    // something else took one of them first.
    bool startBoth();
    static QString log(const Device& d);
    bool connected(const Device& d, const Device& other);
    void stop();
    void scan(const Device& d) { rest(d, "POST", QStringLiteral("/rest/db/scan?folder=tresk")); }

    QTemporaryDir m_tmp;
    Device m_a, m_b;
    QNetworkAccessManager m_net;
};

QByteArray TestTwoDevices::rest(const Device& d, const QByteArray& method, const QString& path, int* status)
{
    QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(d.guiPort).arg(path)));
    req.setRawHeader("X-API-Key", d.apiKey);
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply* reply = method == "POST" ? m_net.post(req, QByteArray()) : m_net.get(req);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    if (!reply->isFinished())
        reply->abort();
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}

bool TestTwoDevices::start(Device& d)
{
    d.process = std::make_unique<QProcess>();
    // Gone with the test even when it never reaches stop(): QtTest's watchdog aborts it, or
    // CTest kills it at its time-out.
    d.process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    d.process->setProcessEnvironment(syncthingEnvironment(m_tmp.path()));
    d.process->setProcessChannelMode(QProcess::MergedChannels);
    d.process->setStandardOutputFile(d.home + QStringLiteral("/output.log"));
    d.process->start(QStringLiteral("syncthing"),
                     {QStringLiteral("serve"), QStringLiteral("--home=") + d.home, QStringLiteral("--no-browser"),
                      QStringLiteral("--no-restart"), QStringLiteral("--no-upgrade"),
                      QStringLiteral("--logfile=") + d.home + QStringLiteral("/syncthing.log")});
    if (!d.process->waitForStarted(10000))
        return false;
    // Syncthing ends at once when its GUI address is taken: no use waiting for it then.
    return waitFor([&] {
               int status = 0;
               if (d.process->state() != QProcess::Running)
                   return true;
               rest(d, "GET", QStringLiteral("/rest/system/ping"), &status);
               return status == 200;
           })
           && d.process->state() == QProcess::Running;
}

QString TestTwoDevices::log(const Device& d)
{
    QString all;
    for (const char* name : {"/output.log", "/syncthing.log"}) {
        QFile f(d.home + QLatin1String(name));
        if (f.open(QIODevice::ReadOnly))
            all += QString::fromUtf8(f.readAll());
    }
    return all;
}

bool TestTwoDevices::startBoth()
{
    for (int attempt = 1;; ++attempt) {
        const std::vector<quint16> ports = testing_support::freeLoopbackPorts(4);
        if (ports.size() != 4) {
            qWarning("no free ports on 127.0.0.1");
            return false;
        }
        m_a.guiPort = ports[0];
        m_a.listenPort = ports[1];
        m_b.guiPort = ports[2];
        m_b.listenPort = ports[3];
        for (const auto& [self, other] : {std::pair{&m_a, &m_b}, std::pair{&m_b, &m_a}}) {
            QFile::remove(self->home + QStringLiteral("/output.log"));
            QFile::remove(self->home + QStringLiteral("/syncthing.log"));
            QFile f(self->home + QStringLiteral("/config.xml"));
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return false;
            f.write(configFor(*self, *other).toUtf8());
        }
        const auto portTaken = [&] {
            return log(m_a).contains(QLatin1String("address already in use"))
                   || log(m_b).contains(QLatin1String("address already in use"));
        };
        bool up = start(m_a) && start(m_b);
        // A taken listening port does not stop Syncthing; it only never connects.
        up = up && waitFor([&] { return portTaken() || (connected(m_a, m_b) && connected(m_b, m_a)); }) && !portTaken();
        if (up)
            return true;
        const bool retry = portTaken() && attempt < 5;
        // Another program took one of the ports between the choice and Syncthing's bind.
        if (!retry) {
            qWarning("laptop's Syncthing:\n%s\ndesktop's Syncthing:\n%s", qPrintable(log(m_a).right(3000)),
                     qPrintable(log(m_b).right(3000)));
            return false;
        }
        stop();
    }
}

bool TestTwoDevices::connected(const Device& d, const Device& other)
{
    const QJsonObject all = QJsonDocument::fromJson(rest(d, "GET", QStringLiteral("/rest/system/connections")))
                                .object()
                                .value(QStringLiteral("connections"))
                                .toObject();
    return all.value(other.id).toObject().value(QStringLiteral("connected")).toBool();
}

void TestTwoDevices::initTestCase()
{
    syncing::followReplacedFiles(); // as each program does at start
    if (QStandardPaths::findExecutable(QStringLiteral("syncthing")).isEmpty())
        QSKIP("syncthing is not installed");
    m_net.setProxy(QNetworkProxy::NoProxy);
    int i = 0;
    for (Device* d : {&m_a, &m_b}) {
        d->name = i == 0 ? QStringLiteral("laptop") : QStringLiteral("desktop");
        d->home = m_tmp.filePath(d->name + QStringLiteral("-syncthing"));
        QByteArray key(24, '\0');
        for (char& c : key)
            c = "abcdefghijklmnopqrstuvwxyz0123456789"[QRandomGenerator::global()->bounded(36)];
        d->apiKey = key;
        QProcess gen;
        gen.setProcessEnvironment(syncthingEnvironment(m_tmp.path()));
        gen.setProcessChannelMode(QProcess::MergedChannels);
        gen.start(QStringLiteral("syncthing"),
                  {QStringLiteral("generate"), QStringLiteral("--home=") + d->home,
                   QStringLiteral("--no-default-folder"), QStringLiteral("--skip-port-probing")});
        QVERIFY(gen.waitForFinished(60000));
        const QString out = QString::fromUtf8(gen.readAll());
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Device ID: ([A-Z0-9-]+)")).match(out);
        QVERIFY2(m.hasMatch(), qPrintable(out));
        d->id = m.captured(1);
        ++i;
    }
}

void TestTwoDevices::cleanupTestCase()
{
    stop();
}

void TestTwoDevices::stop()
{
    for (Device* d : {&m_a, &m_b}) {
        if (!d->process || d->process->state() == QProcess::NotRunning)
            continue;
        d->process->terminate();
        if (!d->process->waitForFinished(15000)) {
            d->process->kill();
            d->process->waitForFinished(5000);
        }
    }
}

void TestTwoDevices::oneVaultOnTwoDevices()
{
    // Device A's vault; device B has the same settings (copied once) and an empty folder.
    m_vault = std::make_unique<TestVault>();
    TestVault& vault = *m_vault;
    vault.add("first.example", "a@mail.example", "ana", "pw-first", "made on the laptop");
    m_a.folder = QFileInfo(vault.databasePath()).absolutePath();
    m_b.folder = m_tmp.filePath(QStringLiteral("desktop-vault"));
    QVERIFY(QDir().mkpath(m_b.folder + QStringLiteral("/.stfolder")));
    QVERIFY(QDir().mkpath(m_a.folder + QStringLiteral("/.stfolder")));
    // A vault kept one shared file, as an older Tresk (or a line of the person's) keeps it: the
    // devices' conflict copies and renamed files are what this suite follows.
    for (const Device* d : {&m_a, &m_b}) {
        QFile ignore(d->folder + QStringLiteral("/.stignore"));
        QVERIFY(ignore.open(QIODevice::WriteOnly));
        ignore.write("!/Tresk.db\n");
    }
    // What Tresk does after unlocking, on each device.
    QVERIFY(!syncing::ensureJournalIgnored(m_a.database()).isEmpty());
    QVERIFY(!syncing::ensureJournalIgnored(m_b.database()).isEmpty());

    QVERIFY2(startBoth(), "the two Syncthings did not start and connect");

    // The vault arrives on B and opens there; so does a record added on A afterwards.
    scan(m_a);
    QVERIFY2(waitFor([&] {
                 const auto b = liveRecords(vault, m_b.database());
                 return b && b->count(QStringLiteral("first.example"));
             }),
             "the vault did not arrive on the second device");
    vault.add("second.example", "b@mail.example", "ana", "pw-second", "added later on the laptop");
    scan(m_a);
    QVERIFY2(waitFor([&] {
                 const auto b = liveRecords(vault, m_b.database());
                 return b && b->count(QStringLiteral("second.example"));
             }),
             "a record added on the first device did not arrive on the second");

    // A write under way on A leaves a journal beside the database: Syncthing must not take it.
    {
        auto db = vault.openDatabase();
        db->exec("BEGIN IMMEDIATE");
        db->exec("UPDATE Info SET EMail = EMail");
        QVERIFY(QFile::exists(m_a.database() + QStringLiteral("-journal")));
        scan(m_a);
        int status = 0;
        rest(m_a, "GET", QStringLiteral("/rest/db/file?folder=tresk&file=Tresk.db-journal"), &status);
        QVERIFY2(status != 200, "Syncthing indexed the journal");
        db->exec("ROLLBACK");
    }

    // Both edit the same record while the link is paused; B's edit is the later one.
    rest(m_a, "POST", QStringLiteral("/rest/system/pause?device=") + m_b.id);
    rest(m_b, "POST", QStringLiteral("/rest/system/pause?device=") + m_a.id);
    QVERIFY(waitFor([&] { return !connected(m_a, m_b) && !connected(m_b, m_a); }));
    const auto editFirst = [&](const Device& d, const QString& password, const QString& added) {
        store::ConnectionSettings c = vault.connection();
        c.databaseFile = d.database();
        auto db = store::Database::open(c);
        store::Recordset rs(*db);
        rs.open();
        rs.moveFirst();
        rs.setValue(store::FieldPassword, password);
        rs.update();
        rs.addNew();
        rs.setValue(store::FieldDomainName, added);
        rs.update();
    };
    editFirst(m_a, QStringLiteral("pw-laptop"), QStringLiteral("only-laptop.example"));
    QTest::qWait(20); // a later modification time, whatever the clock's resolution
    editFirst(m_b, QStringLiteral("pw-desktop"), QStringLiteral("only-desktop.example"));
    scan(m_a);
    scan(m_b);
    rest(m_a, "POST", QStringLiteral("/rest/system/resume?device=") + m_b.id);
    rest(m_b, "POST", QStringLiteral("/rest/system/resume?device=") + m_a.id);

    // Syncthing keeps the losing file as a conflict copy; each device merges what it finds, as
    // Tresk does when one appears, until both hold the same records and no copy is left.
    bool sawConflict = false;
    const std::map<QString, QString> expected{{QStringLiteral("first.example"), QStringLiteral("pw-desktop")},
                                              {QStringLiteral("second.example"), QStringLiteral("pw-second")},
                                              {QStringLiteral("only-laptop.example"), QString()},
                                              {QStringLiteral("only-desktop.example"), QString()}};
    const auto settled = settle([&](const Device& d) {
        sawConflict = true;
        store::ConnectionSettings c = vault.connection();
        c.databaseFile = d.database();
        try {
            auto db = store::Database::open(c);
            syncing::mergeConflictCopies(*db);
        } catch (const core::Error&) {
            // The file is being replaced just now: the next round merges it.
        }
    });
    QVERIFY2(sawConflict, "Syncthing made no conflict copy");
    QVERIFY2(settled, "the two devices did not settle");
    QVERIFY2(*settled == expected, qPrintable(describe()));

    // The losing version is in History on both devices; the journal never reached either index.
    for (const Device* d : {&m_a, &m_b}) {
        store::ConnectionSettings c = vault.connection();
        c.databaseFile = d->database();
        auto db = store::Database::open(c);
        QStringList passwords;
        for (const store::HistoryEntry& h : store::history(*db))
            passwords << h.values[store::FieldPassword].value_or(QString());
        QVERIFY2(passwords.contains(QStringLiteral("pw-laptop")), qPrintable(d->name + ": " + passwords.join(',')));
        int status = 0;
        rest(*d, "GET", QStringLiteral("/rest/db/file?folder=tresk&file=Tresk.db-journal"), &status);
        QVERIFY2(status != 200, qPrintable(d->name));
    }
    QVERIFY(!QFile::exists(m_b.database() + QStringLiteral("-journal")));
    m_shared = true;
}

CliResult TestTwoDevices::cli(const Device& d, const QStringList& args, const QByteArray& input)
{
    QStringList all{QStringLiteral("--settings"), m_vault->settingsPath()};
    all << args.front();
    all << QStringLiteral("--database") << d.database();
    all << args.mid(1);
    return testing_support::runCli(all, testing_support::line(testing_support::ProgramPassword) + input);
}

QString TestTwoDevices::describe()
{
    QString out;
    for (const Device* d : {&m_a, &m_b}) {
        out += QStringLiteral("\n%1 holds:").arg(d->name);
        if (const auto records = liveRecords(*m_vault, d->database()))
            for (const auto& [domain, password] : *records)
                out += QStringLiteral(" %1=%2").arg(domain, password);
        try {
            store::ConnectionSettings c = m_vault->connection();
            c.databaseFile = d->database();
            auto db = store::Database::open(c);
            out += QStringLiteral("\n%1 keeps in History:").arg(d->name);
            for (const store::HistoryEntry& h : store::history(*db))
                out += QStringLiteral(" %1=%2(%3)")
                           .arg(h.values[store::FieldDomainName].value_or(QString()),
                                h.values[store::FieldPassword].value_or(QString()), store::causeText(h.cause));
        } catch (const core::Error& e) {
            out += e.text();
        }
        out += QStringLiteral("\n%1's Syncthing said:\n").arg(d->name);
        for (const QString& line : log(*d).split(u'\n'))
            if (line.contains(QLatin1String("WARNING")) || line.contains(QLatin1String("onflict"))
                || line.contains(QLatin1String("Tresk.db")))
                out += line + u'\n';
    }
    return out;
}

bool TestTwoDevices::idle(const Device& d, const Device& other)
{
    const QJsonObject status =
        QJsonDocument::fromJson(rest(d, "GET", QStringLiteral("/rest/db/status?folder=tresk"))).object();
    const QJsonObject theirs =
        QJsonDocument::fromJson(rest(d, "GET", QStringLiteral("/rest/db/completion?folder=tresk&device=") + other.id))
            .object();
    return status.value(QStringLiteral("state")).toString() == QLatin1String("idle")
           && status.value(QStringLiteral("needTotalItems")).toInt(-1) == 0
           && theirs.value(QStringLiteral("needItems")).toInt(-1) == 0
           && theirs.value(QStringLiteral("needDeletes")).toInt(-1) == 0;
}

std::optional<std::map<QString, QString>> TestTwoDevices::settle(const std::function<void(const Device&)>& merge)
{
    const auto copiesLeft = [&] {
        return !syncing::conflictCopies(m_a.database()).isEmpty() || !syncing::conflictCopies(m_b.database()).isEmpty();
    };
    std::optional<std::map<QString, QString>> result;
    const bool ok = waitFor(
        [&] {
            bool copies = false;
            for (const Device* d : {&m_a, &m_b}) {
                if (syncing::conflictCopies(d->database()).isEmpty())
                    continue;
                copies = true;
                if (merge)
                    merge(*d);
                else
                    cli(*d, {QStringLiteral("merge"), QStringLiteral("--conflicts")});
            }
            scan(m_a);
            scan(m_b);
            if (copies || !idle(m_a, m_b) || !idle(m_b, m_a))
                return false;
            const auto a = liveRecords(*m_vault, m_a.database());
            const auto b = liveRecords(*m_vault, m_b.database());
            if (!a || !b || *a != *b)
                return false;
            // Equal records are not enough: both may have written since the last exchange, and
            // Syncthing then keeps one as a conflict copy a moment later. In step means nothing
            // left to send or fetch on either side, before and after the records were read.
            if (copiesLeft() || !idle(m_a, m_b) || !idle(m_b, m_a))
                return false;
            result = a;
            return true;
        },
        SyncTimeoutMs);
    return ok ? result : std::nullopt;
}

// The window in edit mode on the laptop while the desktop's change arrives and Syncthing renames
// its version over the laptop's file: every key typed before and after is what is saved.
void TestTwoDevices::typingThroughARealReplacement()
{
    // Each test goes on from the state the one before left.
    QVERIFY2(m_shared, "the vault is not on both devices: an earlier test failed");
    testing_support::ScriptedDialogs dialogs;
    dialogs.inputAnswers.enqueue(testing_support::ProgramPassword);
    frmtresk window(dialogs, m_vault->settings(), m_vault->settingsPath());
    QCOMPARE(window.frmtresk_Load(), frmtresk::LoadResult::MainWindow);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    dialogs.clear();
    QTest::mouseClick(window.cmdedit, Qt::LeftButton);
    QLineEdit* box = window.txtdname;
    QCOMPARE(QApplication::focusWidget(), box);
    box->end(false);
    QTest::keyClicks(QApplication::focusWidget(), "AAAA");
    const QString before = box->text();

    const quint64 old = inode(m_a.database());
    {
        store::ConnectionSettings c = m_vault->connection();
        c.databaseFile = m_b.database();
        auto db = store::Database::open(c);
        db->exec("UPDATE Info SET Password = 'pw-typing-there' WHERE DomainName = 'second.example'");
    }
    scan(m_b);
    QVERIFY2(waitFor([&] { return inode(m_a.database()) != old && inode(m_a.database()) != 0; }),
             "Syncthing did not bring the desktop's version to the laptop");
    window.followReplacedFile(); // what activating the window does
    QCOMPARE(QApplication::focusWidget(), box);
    QCOMPARE(box->text(), before);
    QCOMPARE(box->cursorPosition(), int(before.size()));
    QTest::keyClicks(QApplication::focusWidget(), "BBBB");
    QTest::mouseClick(window.cmdupdate, Qt::LeftButton);
    QVERIFY2(dialogs.messages().isEmpty(), qPrintable(dialogs.messageTexts().join(" | ")));
    QVERIFY(window.cmdedit->isEnabled()); // back in view mode
    const auto a = liveRecords(*m_vault, m_a.database());
    QVERIFY(a);
    QVERIFY2(a->count(before + "BBBB"), qPrintable(before + "BBBB"));
    QCOMPARE(a->at(QStringLiteral("second.example")), QStringLiteral("pw-typing-there"));
    window.close();
    const auto both = settle();
    QVERIFY2(both, "the two devices did not settle");
    QVERIFY2(both->count(before + "BBBB"), qPrintable(before + "BBBB was lost: " + describe()));
}

// Twelve rounds of both devices writing between two syncs, more conflict copies than Syncthing
// keeps (maxConflicts 10), with no window open: every tresk-cli command that unlocks merges the
// copies first, and every value ever saved is there at the end.
void TestTwoDevices::twelveRoundsOfConflictsWithTheCliOnly()
{
    // Each test goes on from the state the one before left.
    QVERIFY2(m_shared, "the vault is not on both devices: an earlier test failed");
    const QString header = QStringLiteral("DomainName,EMail,AccountName,Password,MoreInformation\n");
    QStringList saved;
    bool sawConflict = false;
    for (int round = 1; round <= 12; ++round) {
        for (const Device* d : {&m_a, &m_b}) {
            const QString domain = QStringLiteral("%1-round-%2.example").arg(d->name).arg(round);
            saved << domain;
            const CliResult r = cli(
                *d, {QStringLiteral("import"), QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("-")},
                (header + domain + QStringLiteral(",e,a,pw-%1,n\n").arg(round)).toUtf8());
            QVERIFY2(r.code == 0, r.err.constData());
        }
        scan(m_a);
        scan(m_b);
        // Until Syncthing has settled this round: a conflict copy left, or each has the other's.
        QVERIFY2(waitFor([&] {
                     if (!syncing::conflictCopies(m_a.database()).isEmpty()
                         || !syncing::conflictCopies(m_b.database()).isEmpty())
                         return sawConflict = true;
                     const auto a = liveRecords(*m_vault, m_a.database());
                     const auto b = liveRecords(*m_vault, m_b.database());
                     return a && b && a->count(saved.back()) && b->count(saved[saved.size() - 2]);
                 }),
                 qPrintable(QStringLiteral("round %1 did not settle").arg(round)));
    }
    QVERIFY2(sawConflict, "Syncthing made no conflict copy");
    // What a person would run next on each device: a read that merges what waits.
    for (const Device* d : {&m_a, &m_b})
        QCOMPARE(cli(*d, {QStringLiteral("list")}).code, 0);
    const auto both = settle();
    QVERIFY2(both, "the two devices did not settle");
    for (const QString& domain : std::as_const(saved))
        QVERIFY2(both->count(domain), qPrintable(domain + " was lost"));
}

// Imports on the laptop while Syncthing keeps renaming the desktop's new versions over its file:
// every import succeeds (following the new file and writing again when it must), nothing is lost.
void TestTwoDevices::writesUnderAReplacementLoop()
{
    // Each test goes on from the state the one before left.
    QVERIFY2(m_shared, "the vault is not on both devices: an earlier test failed");
    std::atomic<bool> importing{true};
    QStringList imported;
    std::vector<CliResult> results;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 15; ++j)
            imported << QStringLiteral("import-%1-%2.example").arg(i).arg(j);
    std::thread laptop([&] {
        for (int i = 0; i < 6; ++i) {
            QByteArray csv = "DomainName,EMail,AccountName,Password,MoreInformation\n";
            for (int j = 0; j < 15; ++j)
                csv += imported[i * 15 + j].toUtf8() + ",e,a,p,n\n";
            results.push_back(cli(
                m_a, {QStringLiteral("import"), QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("-")},
                csv));
        }
        importing = false;
    });
    int n = 0;
    QStringList loop, failures;
    // The desktop runs Tresk: one connection all along, which carries into each new file what
    // only the file it replaced held.
    store::ConnectionSettings c = m_vault->connection();
    c.databaseFile = m_b.database();
    auto desktop = store::Database::open(c);
    while (importing) {
        // The desktop adds a record and both sides scan: the laptop's file is replaced again and
        // again, or its version loses and is kept as a conflict copy.
        const QString domain = QStringLiteral("loop-%1.example").arg(++n);
        loop << domain;
        try {
            store::writeFollowing(*desktop, [&] { syncing::mergeConflictCopies(*desktop); });
            store::writeFollowing(*desktop, [&] {
                store::Transaction tx(*desktop);
                store::Statement insert(*desktop, store::InsertInfo);
                store::insertInfo(*desktop, insert,
                                  {std::nullopt, domain, QStringLiteral("e"), QStringLiteral("a"), QStringLiteral("p"),
                                   QStringLiteral("n")});
                tx.commit();
            });
        } catch (const core::Error& e) {
            failures << e.text(); // checked once the laptop's thread is joined
        }
        scan(m_b);
        scan(m_a);
        QTest::qWait(100);
    }
    QTest::qWait(500);
    desktop->reopenIfReplaced();
    desktop.reset();
    laptop.join();
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(" | ")));
    for (const CliResult& r : results)
        QVERIFY2(r.code == 0, r.err.constData());
    const auto both = settle();
    QVERIFY2(both, "the two devices did not settle");
    for (const QString& domain : imported + loop)
        QVERIFY2(both->count(domain), qPrintable(domain + " was lost"));
}

QTEST_MAIN(TestTwoDevices)
#include "test_two_devices.moc"
