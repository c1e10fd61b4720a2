// SPDX-License-Identifier: GPL-3.0-or-later
// The real tresk program on a private desktop, its memory read as root can (a swap file or a
// hibernation image holds the same): after a lock no record's password, no value typed before
// it and no key is left in it, in any of the forms the program handles them in. The same scan
// before the lock finds them all, so that a scan that cannot see is never taken for a pass.
#include "memoryscan.h"
#include "xdesktop.h"

#include "store/database.h"
#include "store/settings.h"
#include "store/vault.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using testing_support::MemoryScan;
using testing_support::XDesktop;

namespace {

const QString ProgramPassword = QStringLiteral("daily words");
const QString RecoveryPassword = QStringLiteral("recovery words");
constexpr int RecordCount = 36;

// Where the navigation bar's Next button is in the main window (its design, in pixels).
constexpr int NextX = 414;
constexpr int NextY = 19;
// And its Search button.
constexpr int SearchX = 544;
constexpr int SearchY = 260;

// One run of the program over a vault of its own on a desktop of its own.
class Session {
public:
    Session()
    {
        if (!m_desktop.ok()) {
            m_failure = m_desktop.failure();
            return;
        }
        const QString config = m_home.filePath(QStringLiteral("config"));
        const QString data = m_home.filePath(QStringLiteral("data"));
        const QString settingsPath = config + QStringLiteral("/tresk/tresk.json");
        store::createVault(settingsPath, data + QStringLiteral("/tresk/Tresk.db"), ProgramPassword, RecoveryPassword,
                           store::KdfParams::minimum());
        const store::Unlocked unlocked = store::Settings::load(settingsPath).unlock(ProgramPassword, settingsPath);
        m_key = QByteArray(reinterpret_cast<const char*>(unlocked.connection->key->data()),
                           qsizetype(unlocked.connection->key->size()));
        addRecords(*unlocked.connection);

        QProcessEnvironment env = m_desktop.environment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        env.insert(QStringLiteral("XDG_DATA_HOME"), data);
        // No system bus: nothing of this machine's reaches the program.
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + m_home.filePath("none"));
        env.insert(QStringLiteral("XDG_SESSION_ID"), QStringLiteral("memory-test"));
        m_tresk.setProcessEnvironment(env);
        m_tresk.setProcessChannelMode(QProcess::MergedChannels);
        // TRESK names another build of the program to look at.
        m_tresk.start(qEnvironmentVariable("TRESK", QStringLiteral(TRESK_PROGRAM)), {});
        if (!m_tresk.waitForStarted(20000))
            m_failure = QStringLiteral("tresk did not start");
    }
    ~Session()
    {
        if (m_tresk.state() != QProcess::NotRunning) {
            m_tresk.kill();
            m_tresk.waitForFinished(10000);
        }
    }

    const QString& failure() const { return m_failure; }
    const QList<QByteArray>& otpSecrets() const { return m_otpSecrets; }

    // RFC 4648 base32, no padding, as otpauth addresses write a secret.
    static QString base32(const QByteArray& bytes)
    {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
        QString out;
        quint32 buffer = 0;
        int bits = 0;
        for (const char c : bytes) {
            buffer = (buffer << 8) | quint8(c);
            bits += 8;
            while (bits >= 5) {
                out += QLatin1Char(alphabet[(buffer >> (bits - 5)) & 31]);
                bits -= 5;
            }
        }
        if (bits > 0)
            out += QLatin1Char(alphabet[(buffer << (5 - bits)) & 31]);
        return out;
    }
    qint64 pid() const { return m_tresk.processId(); }
    const QStringList& passwords() const { return m_passwords; }
    const QByteArray& key() const { return m_key; }

    QByteArray xdotool(const QStringList& args) const { return m_desktop.run(QStringLiteral("xdotool"), args); }
    void keys(const QStringList& keys) const
    {
        xdotool(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("40")} + keys);
    }
    void type(const QString& text) const
    {
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"), text});
    }
    // The visible window whose title is `title` exactly; empty when there is none.
    QByteArray window(const QString& title) const
    {
        return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                        QLatin1Char('^') + title + QLatin1Char('$')})
            .split('\n')
            .value(0)
            .trimmed();
    }
    // The titles of the visible windows, for failure messages.
    QString windows() const
    {
        QStringList titles;
        for (const QByteArray& id : xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--name"), QStringLiteral(".")})
                                        .split('\n'))
            if (!id.trimmed().isEmpty())
                titles << QString::fromUtf8(
                    xdotool({QStringLiteral("getwindowname"), QString::fromLatin1(id.trimmed())}).trimmed());
        return QStringLiteral("visible windows: ") + titles.join(QStringLiteral(", "));
    }
    bool focus(const QByteArray& id) const
    {
        xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::fromLatin1(id)});
        return xdotool({QStringLiteral("getwindowfocus")}).trimmed() == id;
    }

    // Everything found that should not be: the passwords (and `typed`), the key.
    QList<MemoryScan::Needle> secrets(const QStringList& typed) const
    {
        QList<MemoryScan::Needle> needles = MemoryScan::keyNeedles(m_key);
        for (int i = 0; i < m_passwords.size(); ++i)
            needles += MemoryScan::textNeedles(QStringLiteral("record %1's password").arg(i + 1), m_passwords[i]);
        for (const QString& t : typed)
            needles += MemoryScan::textNeedles(QStringLiteral("the typed value \"%1\"").arg(t), t);
        for (int i = 0; i < m_otpSecrets.size(); ++i) {
            const QString name = QStringLiteral("two-factor secret %1").arg(i + 1);
            needles += MemoryScan::textNeedles(name, base32(m_otpSecrets[i]));
            needles.append({name + QStringLiteral(", raw"), m_otpSecrets[i]});
        }
        return needles;
    }
    QByteArray output() { return m_tresk.readAll(); }
    bool running() const { return m_tresk.state() == QProcess::Running; }

private:
    void addRecords(const store::ConnectionSettings& connection)
    {
        auto db = store::Database::open(connection);
        db->exec("BEGIN");
        store::Statement insert(*db, "INSERT INTO Info (DomainName, EMail, AccountName, Password, MoreInformation) "
                                     "VALUES (?, ?, ?, ?, ?)");
        for (int i = 0; i < RecordCount; ++i) {
            // Recognisable, found nowhere else by chance; some beyond ASCII, where UTF-8 and
            // UTF-16 differ more than by the zero bytes.
            QString password = QStringLiteral("Pw%1-%2-zq")
                                   .arg(i, 2, 10, QLatin1Char('0'))
                                   .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
            if (i % 5 == 0)
                password += QStringLiteral("-éßж");
            m_passwords << password;
            insert.reset();
            insert.bind(1, QStringLiteral("site%1.example").arg(i));
            insert.bind(2, QStringLiteral("user%1@mail.example").arg(i));
            insert.bind(3, QStringLiteral("user%1").arg(i));
            insert.bind(4, password);
            insert.bind(5, QStringLiteral("notes of record %1").arg(i));
            insert.step();
            // A two-factor setting on every third record, the first among them.
            if (i % 3 == 0) {
                QByteArray raw(20, Qt::Uninitialized);
                for (char& c : raw)
                    c = char(QRandomGenerator::global()->bounded(256));
                m_otpSecrets << raw;
                store::Statement extra(*db, "INSERT INTO RecordExtra (Uuid, Name, Value) SELECT Uuid, 'otp', ? "
                                            "FROM RecordMeta WHERE ID = last_insert_rowid()");
                extra.bind(
                    1, QStringLiteral("otpauth://totp/Site%1:user%1?secret=%2&issuer=Site%1").arg(i).arg(base32(raw)));
                extra.step();
            }
        }
        db->exec("COMMIT");
    }

    XDesktop m_desktop;
    QTemporaryDir m_home;
    QProcess m_tresk;
    QStringList m_passwords;
    QList<QByteArray> m_otpSecrets;
    QByteArray m_key;
    QString m_failure;
};

QString describe(const QStringList& found)
{
    return found.isEmpty() ? QStringLiteral("nothing") : found.join(QStringLiteral("; "));
}

} // namespace

class TestLockMemory : public QObject {
    Q_OBJECT
private slots:
    void lockLeavesNoRecordValue();
    void lockInEditModeLeavesNoTypedValue();
    void lockWithWindowsOpenLeavesNoShownValue();

private:
    bool start(Session& s);
    void answerPassword(Session& s);
    void lock(Session& s);
    QByteArray mainWindow(Session& s);
};

bool TestLockMemory::start(Session& s)
{
    if (!s.failure().isEmpty()) {
        qWarning("%s", qPrintable(s.failure()));
        return false;
    }
    answerPassword(s);
    return !QTest::currentTestFailed();
}

void TestLockMemory::answerPassword(Session& s)
{
    QByteArray box;
    QTRY_VERIFY_WITH_TIMEOUT(!(box = s.window(QStringLiteral("Password Check"))).isEmpty(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(s.focus(box), 10000);
    s.keys({QStringLiteral("ctrl+a")});
    s.type(ProgramPassword);
    s.keys({QStringLiteral("Return")});
    QTRY_VERIFY_WITH_TIMEOUT(s.window(QStringLiteral("Password Check")) != box, 20000);
}

QByteArray TestLockMemory::mainWindow(Session& s)
{
    QByteArray main;
    [&] { QTRY_VERIFY_WITH_TIMEOUT(!(main = s.window(QStringLiteral("Tresk"))).isEmpty(), 30000); }();
    [&] { QTRY_VERIFY_WITH_TIMEOUT(s.focus(main), 10000); }();
    return main;
}

void TestLockMemory::lock(Session& s)
{
    s.keys({QStringLiteral("ctrl+l")});
    QTRY_VERIFY_WITH_TIMEOUT(!s.window(QStringLiteral("Password Check")).isEmpty(), 20000);
    QVERIFY(s.window(QStringLiteral("Tresk")).isEmpty());
}

// Through the records, Search and the print preview opened and closed, a password copied: before
// the lock the scan finds every password (each record's snapshot) and the key; after it, none.
void TestLockMemory::lockLeavesNoRecordValue()
{
    Session s;
    if (!s.failure().isEmpty() && s.failure().contains(QLatin1String("did not start")))
        QSKIP(qPrintable(s.failure()));
    QVERIFY2(start(s), qPrintable(s.failure()));
    if (const QString why = MemoryScan::unreadable(s.pid()); !why.isEmpty())
        QSKIP(qPrintable(why));

    const QByteArray main = mainWindow(s);
    QVERIFY(!main.isEmpty());
    for (int i = 0; i < 5; ++i)
        s.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::fromLatin1(main),
                   QString::number(NextX), QString::number(NextY), QStringLiteral("click"), QStringLiteral("1")});
    QVERIFY(s.focus(main));
    s.keys({QStringLiteral("ctrl+c")}); // the current record's password
    // Selected in its box, the password becomes this program's X11 primary selection too.
    s.keys({"Tab", "Tab", "Tab", "End", "shift+Home"});
    s.keys({"shift+Tab", "shift+Tab", "shift+Tab"});

    // The print preview: Tab eight times from the domain name box, in view mode.
    s.keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space"});
    QByteArray preview;
    QTRY_VERIFY2_WITH_TIMEOUT(!(preview = s.window(QStringLiteral("DataReport1"))).isEmpty(), qPrintable(s.windows()),
                              20000);
    QTRY_VERIFY_WITH_TIMEOUT(s.focus(preview), 10000);
    s.keys({QStringLiteral("alt+F4")});
    QTRY_VERIFY_WITH_TIMEOUT(s.window(QStringLiteral("DataReport1")).isEmpty(), 20000);

    // Search, clicked (where the preview left the focus is the window manager's choice).
    const QByteArray main2 = mainWindow(s);
    QVERIFY(!main2.isEmpty());
    s.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::fromLatin1(main2),
               QString::number(SearchX), QString::number(SearchY), QStringLiteral("click"), QStringLiteral("1")});
    QByteArray search;
    QTRY_VERIFY2_WITH_TIMEOUT(!(search = s.window(QStringLiteral("Search"))).isEmpty(), qPrintable(s.windows()), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(s.focus(search), 10000);
    s.keys({"Down", "Down", "Down"}); // through the grid
    s.keys({QStringLiteral("alt+F4")});
    QTRY_VERIFY_WITH_TIMEOUT(s.window(QStringLiteral("Search")).isEmpty(), 20000);
    QVERIFY(!mainWindow(s).isEmpty());

    const QList<MemoryScan::Needle> secrets = s.secrets({});
    const QStringList before = MemoryScan::find(s.pid(), secrets);
    QVERIFY2(before.size() >= RecordCount + 1,
             qPrintable(QStringLiteral("before the lock the scan found only: ") + describe(before)));

    lock(s);
    const QStringList after = MemoryScan::find(s.pid(), secrets);
    QVERIFY2(after.isEmpty(), qPrintable(QStringLiteral("after the lock: ") + describe(after)));

    // And back: the program password opens the vault again.
    answerPassword(s);
    QVERIFY(!mainWindow(s).isEmpty());
    QVERIFY(s.running());
}

// Values typed in edit mode are kept across a lock, and come back with the program password;
// neither while locked nor after a second lock are they in memory in the clear.
void TestLockMemory::lockInEditModeLeavesNoTypedValue()
{
    Session s;
    if (!s.failure().isEmpty() && s.failure().contains(QLatin1String("did not start")))
        QSKIP(qPrintable(s.failure()));
    QVERIFY2(start(s), qPrintable(s.failure()));
    if (const QString why = MemoryScan::unreadable(s.pid()); !why.isEmpty())
        QSKIP(qPrintable(why));

    QVERIFY(!mainWindow(s).isEmpty());
    s.keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space"}); // Edit
    const QStringList typed{QStringLiteral("typed-site-%1").arg(QRandomGenerator::global()->generate(), 8, 16),
                            QStringLiteral("TypedPw-%1").arg(QRandomGenerator::global()->generate64(), 16, 16)};
    // Over the domain name, and over the password three boxes on.
    // (Backwards through the navigation bar's four buttons too.)
    s.keys({QStringLiteral("shift+Tab"), "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab",
            "shift+Tab", "shift+Tab", "shift+Tab"});
    s.keys({QStringLiteral("ctrl+a")});
    s.type(typed[0]);
    s.keys({"Tab", "Tab", "Tab", "ctrl+a"});
    s.type(typed[1]);

    const QList<MemoryScan::Needle> secrets = s.secrets(typed);
    QStringList found;
    QTRY_VERIFY_WITH_TIMEOUT((found = MemoryScan::find(s.pid(), secrets)).size() >= RecordCount + 3, 10000);

    lock(s);
    found = MemoryScan::find(s.pid(), secrets);
    QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("after a lock in edit mode: ") + describe(found)));

    // The unlock brings the typed values back into the boxes...
    answerPassword(s);
    QVERIFY(!mainWindow(s).isEmpty());
    const QList<MemoryScan::Needle> typedOnly = MemoryScan::textNeedles(QStringLiteral("typed site"), typed[0])
                                                + MemoryScan::textNeedles(QStringLiteral("typed password"), typed[1]);
    QTRY_VERIFY_WITH_TIMEOUT(MemoryScan::find(s.pid(), typedOnly).size() >= 2, 10000);

    // ...and a second lock takes them away again.
    lock(s);
    found = MemoryScan::find(s.pid(), secrets);
    QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("after the second lock: ") + describe(found)));
    QVERIFY(s.running());
}

// The lock comes while the Search grid, then the print preview, are open and have painted
// passwords: neither the windows nor what painted their cells keep any of them, after the first
// lock or after an unlock and a second one.
void TestLockMemory::lockWithWindowsOpenLeavesNoShownValue()
{
    Session s;
    if (!s.failure().isEmpty() && s.failure().contains(QLatin1String("did not start")))
        QSKIP(qPrintable(s.failure()));
    QVERIFY2(start(s), qPrintable(s.failure()));
    if (const QString why = MemoryScan::unreadable(s.pid()); !why.isEmpty())
        QSKIP(qPrintable(why));
    const QList<MemoryScan::Needle> secrets = s.secrets({});

    const QByteArray main = mainWindow(s);
    QVERIFY(!main.isEmpty());
    s.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::fromLatin1(main),
               QString::number(SearchX), QString::number(SearchY), QStringLiteral("click"), QStringLiteral("1")});
    QByteArray search;
    QTRY_VERIFY2_WITH_TIMEOUT(!(search = s.window(QStringLiteral("Search"))).isEmpty(), qPrintable(s.windows()), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(s.focus(search), 10000);
    s.keys({"Down", "Down", "Down", "Right", "Right", "Right", "Right"}); // onto a password cell
    // Over the cells the grid scrolled to, long enough for a cell's tool tip.
    for (int x : {120, 200, 280}) {
        s.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::fromLatin1(search),
                   QString::number(x), QStringLiteral("70")});
        QTest::qWait(1200);
    }
    s.keys({QStringLiteral("ctrl+l")});
    QTRY_VERIFY_WITH_TIMEOUT(!s.window(QStringLiteral("Password Check")).isEmpty(), 20000);
    QVERIFY(s.window(QStringLiteral("Search")).isEmpty());
    QStringList found = MemoryScan::find(s.pid(), secrets);
    QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("after a lock with Search open: ") + describe(found)));

    // Unlocked again, the print preview of the first record, and a lock while it is open.
    answerPassword(s);
    const QByteArray main2 = mainWindow(s);
    QVERIFY(!main2.isEmpty());
    s.keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space"});
    QByteArray preview;
    QTRY_VERIFY2_WITH_TIMEOUT(!(preview = s.window(QStringLiteral("DataReport1"))).isEmpty(), qPrintable(s.windows()),
                              20000);
    QTRY_VERIFY_WITH_TIMEOUT(s.focus(preview), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        !MemoryScan::find(s.pid(),
                          MemoryScan::textNeedles(QStringLiteral("the previewed password"), s.passwords().first()))
             .isEmpty(),
        10000);
    lock(s);
    found = MemoryScan::find(s.pid(), secrets);
    QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("after a lock with the preview open: ") + describe(found)));

    // And the two-factor code of the first record (which has a setting), from the domain name
    // box's menu: its last entries are "Show Two-Factor Code…", "Auto-Type", "Lock".
    answerPassword(s);
    QVERIFY(!mainWindow(s).isEmpty());
    s.keys({"Menu"});
    QTest::qWait(500);
    s.keys({"Up", "Up", "Up", "Return"});
    QByteArray code;
    QTRY_VERIFY2_WITH_TIMEOUT(!(code = s.window(QStringLiteral("Two-Factor Code"))).isEmpty(), qPrintable(s.windows()),
                              20000);
    QTRY_VERIFY_WITH_TIMEOUT(
        !MemoryScan::find(s.pid(), {{QStringLiteral("the shown secret"), s.otpSecrets().first()}}).isEmpty(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(s.focus(code), 10000);
    lock(s);
    found = MemoryScan::find(s.pid(), secrets);
    QVERIFY2(found.isEmpty(),
             qPrintable(QStringLiteral("after a lock with the two-factor code open: ") + describe(found)));
    answerPassword(s);
    QVERIFY(!mainWindow(s).isEmpty());
    QVERIFY(s.running());
}

QTEST_GUILESS_MAIN(TestLockMemory)
#include "test_lock_memory.moc"
