// SPDX-License-Identifier: GPL-3.0-or-later
// One vault on several devices (three; DEVICES=5 for the long run) through real Syncthing
// instances on 127.0.0.1 only, with discovery, relays, NAT traversal, usage reporting and
// upgrades off, homes and ports made at run time, all stopped whatever happens. Every device runs
// the real tresk-cli at once, adding, editing and deleting; one device is paused and resumed,
// one runs with its clock minutes behind. At the end every value a command reported saved is
// current or in History on every device, and nothing is there that nobody saved. Midway one device
// gives the vault a new key; the others get its settings file only at the end.

#include "freeports.h"
#include "testvault.h"

#include "store/database.h"
#include "store/history.h"
#include "store/recordset.h"
#include "sync/devicefiles.h"
#include "sync/merge.h"
#include "sync/syncfolder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <map>
#include <memory>
#include <set>

#include <csignal>
#include <sys/prctl.h>

using testing_support::TestVault;

namespace {

// Default limit for waitFor(), shared by starting the Syncthings, connecting them and settling. It
// bounds one wait, not the whole test.
constexpr int SyncTimeoutMs = 240000;

// An unset or non-numeric DEVICES reads as 0, so 0 and 1 fall back to three like any other value
// below two. Two is the least the test can work with, because initTestCase() and
// everyDeviceWritesAtOnce() both use m_devices[1] by index.
int deviceCount()
{
    const int n = qEnvironmentVariableIntValue("DEVICES");
    return n >= 2 ? n : 3;
}

// The milestones of the load are fractions of this time. With the default 40 s the last device is
// cut off at 10 s, comes back at 20 s, and the new key is due at 24 s.
int loadSeconds()
{
    const int s = qEnvironmentVariableIntValue("LOAD_SECONDS");
    return s > 0 ? s : 40;
}

// Returns the first of the known paths that exists, or an empty string. initTestCase() skips the
// test on an empty result, so makeCli() can put the path into LD_PRELOAD without checking it.
QString libfaketime()
{
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                          "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1"})
        if (QFile::exists(QLatin1String(p)))
            return QLatin1String(p);
    return {};
}

// One simulated machine: its own Syncthing, its own vault folder and its own settings file, all
// below the test's temporary directory. The ID is read from Syncthing's output in initTestCase(),
// while the ports stay 0 until startAll() picks them and may change with each of its attempts.
struct Device {
    QString name;
    QString home;     // Syncthing's
    QString folder;   // the synchronised folder, holding this device's Tresk.db
    QString settings; // this device's copy of tresk.json, outside the folder
    QString id;       // Syncthing's device ID
    QByteArray apiKey;
    quint16 guiPort = 0;
    quint16 listenPort = 0;
    // Applies to the tresk-cli commands only, through makeCli(). The device's Syncthing keeps the
    // real time.
    bool clockBehind = false;
    std::unique_ptr<QProcess> syncthing;
    // Stays in place after the command has ended, because the finished handler in startStep()
    // reads the output through it. The next step replaces it.
    std::unique_ptr<QProcess> cli; // the command running now, if any

    QString database() const { return folder + QStringLiteral("/Tresk.db"); }
};

// What one record went through: the device that added it and edits it, the passwords commands
// reported saved, oldest first, and whether a deletion was reported.
struct Saved {
    int device = 0;
    qint64 id = 0; // its ID in that device's Tresk.db
    // The last entry is the value that must be current at the end. Earlier ones must be found in
    // History, and after a deletion the last one too.
    QStringList passwords;
    bool deleted = false;
};

// Proxy variables are removed so that traffic between the loopback addresses is not sent through a
// proxy. STMONITORED tells Syncthing that it already runs under its monitor, so it works in the
// very process the test started; otherwise the QProcess state and the signals from stop() would
// concern a parent process instead.
QProcessEnvironment syncthingEnvironment(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        env.remove(QString::fromLatin1(v));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("STNOUPGRADE"), QStringLiteral("1"));
    env.insert(QStringLiteral("STNODEFAULTFOLDER"), QStringLiteral("1"));
    env.insert(QStringLiteral("STNORESTART"), QStringLiteral("1"));
    env.insert(QStringLiteral("STMONITORED"), QStringLiteral("yes"));
    return env;
}

// Polls done() until it returns true. QTest::qWait() runs the event loop between polls, so process
// and network signals keep arriving. The time is checked only after done() has returned false, so
// a slow condition, such as one making several REST requests, can overrun the limit.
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

} // namespace

class TestDevices : public QObject {
    Q_OBJECT
public:
    // Calling stop() again after cleanupTestCase() does no harm, since it skips processes that are
    // not running. It has to happen here in the body, while the members that the finished handlers
    // write to still exist.
    ~TestDevices() override { stop(); }

private slots:
    void initTestCase();
    void cleanupTestCase() { stop(); }
    void everyDeviceWritesAtOnce();

private:
    QString configFor(const Device& self) const;
    QByteArray rest(const Device& d, const QByteArray& method, const QString& path, int* status = nullptr);
    bool start(Device& d);
    bool startAll();
    bool connectedToAll(const Device& d);
    bool idle(const Device& d);
    void stop();
    void scanAll();
    static QString log(const Device& d);
    void pause(Device& d, bool paused);
    // Runs tresk-cli on device d and waits for it: exit code, standard output, standard error.
    std::tuple<int, QString, QString> runNow(Device& d, const QStringList& args, const QByteArray& input = {});
    // Starts one step of the load on device d: an add, or an edit or deletion of one of its records.
    void startStep(int index);
    QProcess* makeCli(Device& d, const QStringList& args, const QByteArray& input);
    QString describe();

    // Declared before m_devices and therefore destroyed after it, so the directory is removed only
    // once the process objects that write into it are gone.
    QTemporaryDir m_tmp;
    std::unique_ptr<TestVault> m_vault;
    // The index in this vector is what Saved::device and startStep() refer to. The unique_ptr
    // keeps each Device at a fixed address, and configFor(), connectedToAll() and idle() compare
    // addresses to tell a device from its peers.
    std::vector<std::unique_ptr<Device>> m_devices;
    QNetworkAccessManager m_net;
    QString m_cliPath;
    // Apart from the two records seeded in initTestCase(), this changes only in the finished
    // handler of a command that exited with 0. A failed command therefore creates no expectation
    // for the final checks.
    std::map<QString, Saved> m_saved; // by DomainName
    // Collected in the finished handlers and checked once after the load, because a QVERIFY inside
    // a handler would return from that handler and let the test function go on.
    QStringList m_failures;
    // Counts over all devices together, which makes every domain and password of the load unique.
    // Step 7 on device0, if it is an add, gives device0-7.example with the password pw-device0-7.
    int m_steps = 0;
};

// Builds the configuration of one device from the IDs and ports of all of them, so every Device
// must have its ID and listenPort before the first call. With discovery off, the fixed loopback
// address written for each peer is the only way to find it; a device's own entry needs no address.
QString TestDevices::configFor(const Device& self) const
{
    QString folderDevices, devices;
    for (const auto& d : m_devices) {
        folderDevices += QStringLiteral("<device id=\"%1\"></device>").arg(d->id);
        devices += d.get() == &self
                       ? QStringLiteral("<device id=\"%1\" name=\"%2\"><address>dynamic</address></device>\n")
                             .arg(d->id, d->name)
                       : QStringLiteral("<device id=\"%1\" name=\"%2\" compression=\"metadata\"><address>"
                                        "tcp://127.0.0.1:%3</address></device>\n")
                             .arg(d->id, d->name)
                             .arg(d->listenPort);
    }
    // The watcher is off and the regular rescan is an hour away, so changes are noticed when
    // scanAll() asks for it. maxConflicts of -1 keeps every conflict copy, which lets the check at
    // the end of the test see them. The arg() calls below fill the lowest free number each time,
    // so their order must follow the placeholders.
    return QStringLiteral(R"(<configuration version="36">
    <folder id="tresk" label="tresk" path="%1" type="sendreceive" rescanIntervalS="3600" fsWatcherEnabled="false" ignorePerms="false" autoNormalize="true">
        <filesystemType>basic</filesystemType>
        %2
        <minDiskFree unit="%">0</minDiskFree>
        <maxConflicts>-1</maxConflicts>
        <versioning type="simple"><param key="keep" val="5"></param></versioning>
        <markerName>.stfolder</markerName>
    </folder>
    %3
    <gui enabled="true" tls="false"><address>127.0.0.1:%4</address><apikey>%5</apikey></gui>
    <options>
        <listenAddress>tcp://127.0.0.1:%6</listenAddress>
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
        .arg(self.folder.toHtmlEscaped(), folderDevices, devices)
        .arg(self.guiPort)
        .arg(QString::fromLatin1(self.apiKey))
        .arg(self.listenPort);
}

// Sends one request and waits for it in a nested event loop, so finished handlers of running
// commands may run during the call. After 30 s the request is aborted. Without an HTTP answer the
// status is 0, and callers that parse the body must cope with one that is not JSON.
QByteArray TestDevices::rest(const Device& d, const QByteArray& method, const QString& path, int* status)
{
    QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(d.guiPort).arg(path)));
    req.setRawHeader("X-API-Key", d.apiKey);
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply* reply = method == "POST" ? m_net.post(req, QByteArray()) : m_net.get(req);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    // A reply that has already finished would not end the loop any more, and the call would then
    // sit there until the timer fires.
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

// Succeeds once the REST interface answers a ping with 200. The condition also ends the wait when
// the process has died, so that a failed start does not use up the whole timeout; the state check
// after the wait turns that case into false.
bool TestDevices::start(Device& d)
{
    d.syncthing = std::make_unique<QProcess>();
    // Gone with the test even when it never reaches stop().
    d.syncthing->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    d.syncthing->setProcessEnvironment(syncthingEnvironment(m_tmp.path()));
    d.syncthing->setProcessChannelMode(QProcess::MergedChannels);
    d.syncthing->setStandardOutputFile(d.home + QStringLiteral("/output.log"));
    d.syncthing->start(QStringLiteral("syncthing"),
                       {QStringLiteral("serve"), QStringLiteral("--home=") + d.home, QStringLiteral("--no-browser"),
                        QStringLiteral("--no-restart"), QStringLiteral("--no-upgrade"),
                        QStringLiteral("--logfile=") + d.home + QStringLiteral("/syncthing.log")});
    if (!d.syncthing->waitForStarted(10000))
        return false;
    return waitFor([&] {
               int status = 0;
               if (d.syncthing->state() != QProcess::Running)
                   return true;
               rest(d, "GET", QStringLiteral("/rest/system/ping"), &status);
               return status == 200;
           })
           && d.syncthing->state() == QProcess::Running;
}

// Joins what the process printed and its own log file, read afresh on each call. A file that is
// not there yet adds nothing.
QString TestDevices::log(const Device& d)
{
    QString all;
    for (const char* name : {"/output.log", "/syncthing.log"}) {
        QFile f(d.home + QLatin1String(name));
        if (f.open(QIODevice::ReadOnly))
            all += QString::fromUtf8(f.readAll());
    }
    return all;
}

// Asks one device for its own view of the links. If the request fails, the parsed object is empty,
// every peer reads as not connected and the result is false. startAll() asks each device in turn,
// so both ends of a link have to agree.
bool TestDevices::connectedToAll(const Device& d)
{
    const QJsonObject all = QJsonDocument::fromJson(rest(d, "GET", QStringLiteral("/rest/system/connections")))
                                .object()
                                .value(QStringLiteral("connections"))
                                .toObject();
    for (const auto& other : m_devices)
        if (other.get() != &d && !all.value(other->id).toObject().value(QStringLiteral("connected")).toBool())
            return false;
    return true;
}

// Brings all Syncthings up and waits until each is connected to every other. A port found free can
// be taken before Syncthing binds it, so that one failure is tried again with new ports, up to
// five attempts in all. On another failure the processes are left to cleanupTestCase().
bool TestDevices::startAll()
{
    const int n = int(m_devices.size());
    for (int attempt = 1;; ++attempt) {
        // Each device takes two neighbouring ports, the first for the GUI and REST interface, the
        // second for sync. Device 2 gets ports[4] and ports[5].
        const std::vector<quint16> ports = testing_support::freeLoopbackPorts(2 * n);
        if (int(ports.size()) != 2 * n)
            return false;
        for (int i = 0; i < n; ++i) {
            m_devices[size_t(i)]->guiPort = ports[size_t(2 * i)];
            m_devices[size_t(i)]->listenPort = ports[size_t(2 * i + 1)];
        }
        // This must be a second loop after the ports are assigned, because every configuration
        // names the listenPort of all the devices.
        for (const auto& d : m_devices) {
            // Logs of an earlier attempt would still hold the message that portTaken() looks for
            // and make this attempt look failed as well.
            QFile::remove(d->home + QStringLiteral("/output.log"));
            QFile::remove(d->home + QStringLiteral("/syncthing.log"));
            QFile f(d->home + QStringLiteral("/config.xml"));
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return false;
            f.write(configFor(*d).toUtf8());
        }
        const auto portTaken = [&] {
            for (const auto& d : m_devices)
                if (log(*d).contains(QLatin1String("address already in use")))
                    return true;
            return false;
        };
        bool up = true;
        for (const auto& d : m_devices)
            up = up && start(*d);
        // A taken port ends this wait early, since the devices might then never connect. The
        // condition returns true in that case, and the second portTaken() after the wait turns it
        // into a failure.
        up = up && waitFor([&] {
                 if (portTaken())
                     return true;
                 for (const auto& d : m_devices)
                     if (!connectedToAll(*d))
                         return false;
                 return true;
             })
             && !portTaken();
        if (up)
            return true;
        if (!portTaken() || attempt >= 5) {
            for (const auto& d : m_devices)
                qWarning("%s's Syncthing:\n%s", qPrintable(d->name), qPrintable(log(*d).right(3000)));
            return false;
        }
        // The old processes must be gone before the next round rewrites their configurations and
        // start() replaces their QProcess objects.
        stop();
    }
}

// True when this device needs nothing itself and, as far as it knows, no other device needs
// anything from the folder. The default of -1 keeps a missing field from passing as zero, so a
// failed request counts as not idle.
bool TestDevices::idle(const Device& d)
{
    const QJsonObject status =
        QJsonDocument::fromJson(rest(d, "GET", QStringLiteral("/rest/db/status?folder=tresk"))).object();
    if (status.value(QStringLiteral("state")).toString() != QLatin1String("idle")
        || status.value(QStringLiteral("needTotalItems")).toInt(-1) != 0)
        return false;
    for (const auto& other : m_devices) {
        if (other.get() == &d)
            continue;
        const QJsonObject theirs = QJsonDocument::fromJson(
                                       rest(d, "GET",
                                            QStringLiteral("/rest/db/completion?folder=tresk&device=") + other->id))
                                       .object();
        if (theirs.value(QStringLiteral("needItems")).toInt(-1) != 0
            || theirs.value(QStringLiteral("needDeletes")).toInt(-1) != 0)
            return false;
    }
    return true;
}

// Ends each process politely first and kills it after 15 s. On every device the command goes
// before its Syncthing. The QProcess objects themselves remain, so their state can still be asked.
void TestDevices::stop()
{
    for (const auto& d : m_devices) {
        for (QProcess* p : {d->cli.get(), d->syncthing.get()}) {
            if (!p || p->state() == QProcess::NotRunning)
                continue;
            p->terminate();
            if (!p->waitForFinished(15000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }
}

// Stands in for the folder watcher, which configFor() turns off. Without this call a new or
// changed device file would wait for the hourly rescan.
void TestDevices::scanAll()
{
    for (const auto& d : m_devices)
        rest(*d, "POST", QStringLiteral("/rest/db/scan?folder=tresk"));
}

// Only the synchronisation stops. Commands go on writing to the paused device's vault, and what
// they save has to reach the others after the resume.
void TestDevices::pause(Device& d, bool paused)
{
    // Its own side of every link, as a laptop shut for a while.
    for (const auto& other : m_devices)
        if (other.get() != &d)
            rest(d, "POST", QStringLiteral("/rest/system/%1?device=%2").arg(paused ? "pause" : "resume", other->id));
}

// Starts the command and returns without waiting; the caller owns the process. args must not be
// empty, as its first entry decides what goes to standard input. An add, for example, gets two
// lines: the program password and then the new record's password.
QProcess* TestDevices::makeCli(Device& d, const QStringList& args, const QByteArray& input)
{
    auto* p = new QProcess;
    p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (d.clockBehind) {
        env.insert(QStringLiteral("LD_PRELOAD"), libfaketime());
        env.insert(QStringLiteral("FAKETIME"), QStringLiteral("-4m"));
        // Only the wall clock is shifted by four minutes. The monotonic clock stays real, so that
        // waits and timeouts inside the command are not disturbed.
        env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
        // In a sanitizer build the preloaded clock comes before AddressSanitizer's runtime, which
        // it otherwise refuses.
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        // Options already set are kept in front, so a value of a=1 becomes
        // a=1:verify_asan_link_order=0.
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("verify_asan_link_order=0"));
    }
    p->setProcessEnvironment(env);
    QStringList all{QStringLiteral("--settings"), d.settings};
    all << args;
    p->start(m_cliPath, all);
    // passwd asks for the recovery password instead, which `input` holds.
    p->write((args.front() == QLatin1String("passwd") ? QByteArray() : testing_support::ProgramPassword.toUtf8() + '\n')
             + input);
    // Gives the command an end of input, so that one asking for more than it was given does not
    // wait forever.
    p->closeWriteChannel();
    return p;
}

// Blocks without running the event loop, so handlers for commands on other devices have to wait
// while those commands themselves go on. A command still running after 60 s is killed, and a
// killed or crashed one reports -1 as its exit code.
std::tuple<int, QString, QString> TestDevices::runNow(Device& d, const QStringList& args, const QByteArray& input)
{
    std::unique_ptr<QProcess> p(makeCli(d, args, input));
    if (!p->waitForFinished(60000))
        p->kill();
    p->waitForFinished(5000);
    return {p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1, QString::fromUtf8(p->readAllStandardOutput()),
            QString::fromUtf8(p->readAllStandardError())};
}

// Picks a random action, starts it and returns. What the action saved is recorded in the finished
// handler, once the command has reported success. The caller must make sure that the device's
// previous command has ended.
void TestDevices::startStep(int index)
{
    Device& d = *m_devices[size_t(index)];
    const int step = ++m_steps;
    // This device's records that are still live, to edit or delete one.
    QStringList own;
    // A device touches only the records it added itself. With a single writer for each record, the
    // order of its passwords is known and the final check can name the one value that must be
    // current.
    for (const auto& [domain, s] : m_saved)
        if (s.device == index && !s.deleted)
            own << domain;
    // The roll is 0 to 9: 0 and 1 edit, 2 deletes, and 3 to 9 add. With three or fewer live
    // records of its own the device adds whatever the roll, so there is soon something to edit and
    // delete.
    const quint32 roll = QRandomGenerator::global()->bounded(10);
    QStringList args;
    QByteArray input;
    QString domain;
    QString password = QStringLiteral("pw-%1-%2").arg(d.name).arg(step);
    enum { Add, Edit, Delete } kind = Add;
    if (own.size() > 3 && roll < 2) {
        kind = Edit;
        domain = own[qsizetype(QRandomGenerator::global()->bounded(quint32(own.size())))];
        args = {QStringLiteral("edit"), QStringLiteral("--password"), QStringLiteral("-"),
                QString::number(m_saved[domain].id)};
        input = password.toUtf8() + '\n';
    } else if (own.size() > 3 && roll < 3) {
        kind = Delete;
        domain = own[qsizetype(QRandomGenerator::global()->bounded(quint32(own.size())))];
        args = {QStringLiteral("rm"), QStringLiteral("--yes"), QString::number(m_saved[domain].id)};
    } else {
        domain = QStringLiteral("%1-%2.example").arg(d.name).arg(step);
        args = {QStringLiteral("add"),        QStringLiteral("--domain"), domain,
                QStringLiteral("--email"),    QStringLiteral("e"),        QStringLiteral("--account"),
                QStringLiteral("a"),          QStringLiteral("--notes"),  QStringLiteral("n"),
                QStringLiteral("--password"), QStringLiteral("-")};
        input = password.toUtf8() + '\n';
    }
    // Destroys the previous QProcess, whose output its handler has already read.
    d.cli.reset(makeCli(d, args, input));
    // Connecting after the start misses nothing, because the end of the process is noticed only in
    // the event loop or in a wait, and neither runs in between.
    connect(d.cli.get(), &QProcess::finished, this, [this, index, kind, domain, password, args] {
        Device& dev = *m_devices[size_t(index)];
        QProcess* p = dev.cli.get();
        const QString out = QString::fromUtf8(p->readAllStandardOutput());
        const QString err = QString::fromUtf8(p->readAllStandardError());
        if (p->exitStatus() != QProcess::NormalExit || p->exitCode() != 0) {
            m_failures << QStringLiteral("%1: %2: %3").arg(dev.name, args.join(u' '), err.trimmed());
            return;
        }
        switch (kind) {
        case Add: {
            // The ID is needed for later edits and deletions, which name the record by it. It
            // holds only in this device's Tresk.db, so it is stored together with the device
            // index.
            const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Record (\\d+) added")).match(out);
            if (!m.hasMatch()) {
                m_failures << QStringLiteral("%1: add said %2").arg(dev.name, out);
                return;
            }
            Saved& s = m_saved[domain];
            s.device = index;
            s.id = m.captured(1).toLongLong();
            s.passwords << password;
            break;
        }
        case Edit: m_saved[domain].passwords << password; break;
        // The passwords stay in the entry, because the final check still looks for them in
        // History. The domain is no longer offered for edits or deletions.
        case Delete: m_saved[domain].deleted = true; break;
        }
    });
}

// Skips the test when a needed program is missing. Otherwise it creates the vault, then each
// device's directories, settings and Syncthing identity. All identities have to exist before
// startAll(), since every configuration lists all of them.
void TestDevices::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("syncthing")).isEmpty())
        QSKIP("syncthing is not installed");
    if (libfaketime().isEmpty())
        QSKIP("faketime is not installed");
    m_cliPath = qEnvironmentVariable("TRESK_CLI");
    if (m_cliPath.isEmpty() || !QFileInfo(m_cliPath).isExecutable())
        QSKIP("tresk-cli is not built");
    m_net.setProxy(QNetworkProxy::NoProxy);
    m_vault = std::make_unique<TestVault>();
    m_vault->add("first.example", "e", "a", "pw-first", "made before the devices split");
    for (int i = 0; i < deviceCount(); ++i) {
        auto d = std::make_unique<Device>();
        d->name = QStringLiteral("device%1").arg(i);
        d->home = m_tmp.filePath(d->name + QStringLiteral("/syncthing"));
        d->folder = m_tmp.filePath(d->name + QStringLiteral("/vault"));
        d->settings = m_tmp.filePath(d->name + QStringLiteral("/config/tresk.json"));
        d->clockBehind = i == 1;
        // This is the marker named in configFor(). Syncthing stops a folder whose marker is
        // missing, and nothing else here creates it.
        QVERIFY(QDir().mkpath(d->folder + QStringLiteral("/.stfolder")));
        QVERIFY(QDir().mkpath(QFileInfo(d->settings).absolutePath()));
        // The settings file copied once, by hand, as the docs say, naming where the vault lies there.
        store::Settings copied = m_vault->settings();
        copied.databaseFile = d->database();
        copied.save(d->settings);
        // Letters and digits only, so the key can go into the XML and the request header without
        // escaping.
        QByteArray key(24, '\0');
        for (char& c : key)
            c = "abcdefghijklmnopqrstuvwxyz0123456789"[QRandomGenerator::global()->bounded(36)];
        d->apiKey = key;
        QProcess gen;
        gen.setProcessEnvironment(syncthingEnvironment(m_tmp.path()));
        gen.setProcessChannelMode(QProcess::MergedChannels);
        // Creates the certificate from which the device ID follows. The config.xml it also writes
        // is replaced in startAll().
        gen.start(QStringLiteral("syncthing"),
                  {QStringLiteral("generate"), QStringLiteral("--home=") + d->home,
                   QStringLiteral("--no-default-folder"), QStringLiteral("--skip-port-probing")});
        QVERIFY(gen.waitForFinished(60000));
        const QString out = QString::fromUtf8(gen.readAll());
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Device ID: ([A-Z0-9-]+)")).match(out);
        QVERIFY2(m.hasMatch(), qPrintable(out));
        d->id = m.captured(1);
        m_devices.push_back(std::move(d));
    }
    // The vault as an older Tresk shared it: one Tresk.db, the same on the first two devices,
    // where the second saved a record the first never got.
    QVERIFY(QFile::copy(m_vault->databasePath(), m_devices[0]->database()));
    QVERIFY(QFile::copy(m_vault->databasePath(), m_devices[1]->database()));
    {
        store::ConnectionSettings c = m_vault->connection();
        c.databaseFile = m_devices[1]->database();
        store::Database::open(c)->exec(
            "INSERT INTO Info (DomainName, Password) VALUES ('unsent.example', 'pw-unsent')");
    }
    // The seeded records follow the same rules as those of the load: device 0 may edit or delete
    // the first, device 1 the second. Their IDs are 1 and 2 in the order they were inserted.
    m_saved["first.example"] = Saved{0, 1, {QStringLiteral("pw-first")}, false};
    m_saved["unsent.example"] = Saved{1, 2, {QStringLiteral("pw-unsent")}, false};
}

// Text for failure messages: the files in each vault folder and the log lines about warnings or
// conflicts. The missing first letter in the search matches both Conflict and conflict.
QString TestDevices::describe()
{
    QString out;
    for (const auto& d : m_devices) {
        out += QStringLiteral("\n%1 (%2):").arg(d->name, syncing::deviceId(d->database()));
        for (const QString& n : QDir(d->folder).entryList(QDir::Files | QDir::Hidden))
            out += u' ' + n;
        out += QStringLiteral("\n%1's Syncthing warned:\n").arg(d->name);
        for (const QString& line : log(*d).split(u'\n'))
            if (line.contains(QLatin1String("WARNING")) || line.contains(QLatin1String("onflict")))
                out += line + u'\n';
    }
    return out;
}

void TestDevices::everyDeviceWritesAtOnce()
{
    QVERIFY2(startAll(), "the Syncthings did not start and connect");
    // The first command on each device: the first two split the shared file, the others find
    // only device files and make their Tresk.db from them.
    for (const auto& d : m_devices) {
        // One device at a time and in order, since each later one depends on files written by
        // those before it. The scan and the wait for idle below make sure they have arrived before
        // the next command runs.
        const auto [code, out, err] = runNow(*d, {QStringLiteral("list")});
        QVERIFY2(code == 0, qPrintable(d->name + ": " + err));
        QVERIFY2(QFile::exists(syncing::ownDeviceFile(d->database())), qPrintable(d->name + ": " + err));
        scanAll();
        if (d.get() == m_devices[1].get())
            QVERIFY2(err.contains(QStringLiteral("Tresk added")), qPrintable(err));
        // The next devices need a device file to start from.
        QVERIFY2(waitFor([&] { return idle(*m_devices[0]); }), qPrintable(describe()));
    }

    // Every device writes at once for a while; one is cut off for a part of it.
    QElapsedTimer clock;
    clock.start();
    // Widened before multiplying, because a long run of over about 2.1 million seconds would
    // overflow an int in milliseconds.
    const qint64 loadMs = qint64(loadSeconds()) * 1000;
    Device& cut = *m_devices.back();
    bool paused = false, resumed = false, rotated = false;
    qint64 lastScan = 0;
    while (clock.elapsed() < loadMs) {
        // Once the key change is due, device 0 gets no new step, so its running command can end
        // and passwd can have the device to itself. After the change this is false again and
        // device 0 rejoins the load.
        const bool rotationDue = !rotated && clock.elapsed() > loadMs * 3 / 5;
        for (int i = rotationDue ? 1 : 0; i < int(m_devices.size()); ++i) {
            Device& d = *m_devices[size_t(i)];
            if (!d.cli || d.cli->state() == QProcess::NotRunning)
                startStep(i);
        }
        if (!paused && clock.elapsed() > loadMs / 4) {
            pause(cut, true);
            paused = true;
        }
        if (paused && !resumed && clock.elapsed() > loadMs / 2) {
            pause(cut, false);
            resumed = true;
        }
        Device& first = *m_devices.front();
        // The others keep writing under the old key while this runs and afterwards, as their
        // settings files are replaced only after the load.
        if (rotationDue && (!first.cli || first.cli->state() == QProcess::NotRunning)) {
            const auto [code, out, err] = runNow(first,
                                                 {QStringLiteral("passwd"), QStringLiteral("--new-database-key")},
                                                 testing_support::SecretPassword.toUtf8() + '\n');
            QVERIFY2(code == 0, qPrintable(err));
            QVERIFY2(out.contains(QStringLiteral("Copy the settings file")), qPrintable(out));
            rotated = true;
        }
        if (clock.elapsed() - lastScan > 1000) {
            scanAll();
            lastScan = clock.elapsed();
        }
        // Lets the finished handlers run, which record the results and free the devices for their
        // next step.
        QTest::qWait(50);
    }
    for (const auto& d : m_devices)
        if (d->cli && d->cli->state() != QProcess::NotRunning)
            QVERIFY(d->cli->waitForFinished(60000));
    // Delivers what is still pending, so that m_failures and m_saved are complete before they are
    // judged.
    QCoreApplication::processEvents();
    QVERIFY2(m_failures.isEmpty(), qPrintable(m_failures.join(u'\n')));
    // Catches a load that ended before device 0 became free for the key change, which would leave
    // that part untested.
    QVERIFY(rotated);
    // The documented step after a new key: its settings file copied to every other device.
    for (const auto& d : m_devices) {
        if (d == m_devices.front())
            continue;
        store::Settings copied = store::Settings::load(m_devices.front()->settings);
        // The copied file names the first device's database, so the path has to be set anew for
        // each device.
        copied.databaseFile = d->database();
        copied.save(d->settings, true);
    }
    store::ConnectionSettings connection = *store::Settings::load(m_devices.front()->settings)
                                                .unlock(testing_support::ProgramPassword, m_devices.front()->settings)
                                                .connection;
    qInfo("%d commands on %d devices, %d records", m_steps, int(m_devices.size()), int(m_saved.size()));

    // Settling: each device merges what reached it (every command that unlocks does) until all
    // hold the same and Syncthing has nothing left to exchange.
    const auto records = [&](const Device& d) {
        store::ConnectionSettings c = connection;
        c.databaseFile = d.database();
        std::map<QString, QString> m;
        auto db = store::Database::open(c);
        store::Recordset rs(*db);
        rs.open();
        for (int i = 0; i < rs.rowCount(); ++i) {
            const store::AccountRecord r = rs.row(i);
            m[r.values[store::FieldDomainName].value_or(QString())] = r.values[store::FieldPassword].value_or(
                QString());
        }
        return m;
    };
    // The order within a round matters: the list command merges and may write files, the scan
    // announces them, and idle() then tells whether they have been exchanged. Only a quiet round
    // goes on to compare contents, and a difference there leads to another round with a new merge.
    const bool settled = waitFor([&] {
        for (const auto& d : m_devices)
            runNow(*d, {QStringLiteral("list")});
        scanAll();
        for (const auto& d : m_devices)
            if (!idle(*d))
                return false;
        const auto first = records(*m_devices[0]);
        for (const auto& d : m_devices)
            if (records(*d) != first)
                return false;
        return true;
    });
    QVERIFY2(settled, qPrintable(describe()));

    for (const auto& d : m_devices) {
        const auto now = records(*d);
        store::ConnectionSettings c = connection;
        c.databaseFile = d->database();
        auto db = store::Database::open(c);
        std::set<std::pair<QString, QString>> kept;
        for (const store::HistoryEntry& h : store::history(*db))
            kept.insert({h.values[store::FieldDomainName].value_or(QString()),
                         h.values[store::FieldPassword].value_or(QString())});
        for (const auto& [domain, s] : m_saved) {
            // Each record is written by one device only: its last saved value is the current one.
            if (s.deleted)
                QVERIFY2(!now.count(domain), qPrintable(d->name + ": " + domain + " was deleted, yet is there"));
            else
                QVERIFY2(now.count(domain) && now.at(domain) == s.passwords.back(),
                         qPrintable(d->name + ": " + domain + " lost " + s.passwords.back()));
            // For a record saved with pw-device0-4 and then pw-device0-9, the second must be
            // current and the first in History. For a deleted record now has no entry, so each of
            // its passwords must be in History.
            for (const QString& pw : s.passwords)
                QVERIFY2((now.count(domain) && now.at(domain) == pw) || kept.count({domain, pw}),
                         qPrintable(d->name + ": " + domain + "=" + pw + " is neither current nor in History"));
        }
        // Nothing that nobody saved.
        for (const auto& [domain, pw] : now)
            QVERIFY2(m_saved.count(domain) && m_saved.at(domain).passwords.contains(pw),
                     qPrintable(d->name + ": " + domain + "=" + pw + " was never saved"));
        // No conflict copy anywhere: no file ever had two writers.
        QVERIFY2(syncing::conflictCopies(d->database()).isEmpty(), qPrintable(describe()));
        for (const QString& n : QDir(d->folder).entryList(QDir::Files | QDir::Hidden))
            QVERIFY2(!n.contains(QLatin1String("sync-conflict")), qPrintable(d->name + ": " + n));
    }
}

QTEST_GUILESS_MAIN(TestDevices)
#include "test_devices.moc"
