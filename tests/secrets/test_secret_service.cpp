// SPDX-License-Identifier: GPL-3.0-or-later
// The provider on a bus of the test's own, answered by the clients people use: libsecret's
// secret-tool, Python's secretstorage (both session kinds) and keyring.
#include "cli/clirun.h"
#include "lock/privatebus.h"
#include "testvault.h"

#include "secrets/items.h"
#include "secrets/provider.h"
#include "secrets/transfer.h"
#include "store/database.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using testing_support::CliResult;
using testing_support::runCli;
using testing_support::TestVault;

namespace {

// The running program as the provider sees it: locked or open, and the person's answers.
class FakeKeeper : public secrets::Keeper {
public:
    // Held by reference, so the vault has to outlive the keeper; cleanup() drops the keeper first
    // for that reason.
    TestVault& vault;
    // Set after construction, because the provider itself is built from a keeper. It must be set
    // before unlockWhenAsked is switched on, since askForPassword() then calls through it.
    secrets::Provider* provider = nullptr;
    // What connection() answers from. Changing it tells the provider nothing: pair false with
    // locked() and true with unlocked(), as lock() and askForPassword() do.
    bool open = true;
    // While false, a request for the password is counted in asked and otherwise left unanswered.
    bool unlockWhenAsked = false;
    int asked = 0;
    int lockRequests = 0;
    enum class Policy { Allow, Deny } policy = Policy::Allow;
    QStringList readersAsked; // the executables the person was asked about

    explicit FakeKeeper(TestVault& v) : vault(v) {}
    // No settings means locked; that empty answer is how the provider learns it cannot open the
    // vault.
    std::optional<store::ConnectionSettings> connection() override
    {
        if (!open)
            return std::nullopt;
        return vault.connection();
    }
    void askForPassword() override
    {
        ++asked;
        // Queued, so the unlocking runs from the event loop after askForPassword() has returned
        // and not inside the provider's own call. The provider is also the context object: if it
        // is destroyed first, Qt drops the call.
        if (unlockWhenAsked) {
            // The person types the password a moment later.
            QMetaObject::invokeMethod(
                provider,
                [this] {
                    // Opened before the provider is told, so that a connection() call made from
                    // within unlocked() already gets the settings.
                    open = true;
                    provider->unlocked();
                },
                Qt::QueuedConnection);
        }
    }
    void lockRequested() override { ++lockRequests; }
    // Records who asked before answering, so refused reads are listed too. The answer is given
    // before this method returns, and the item plays no part in it: one policy holds for whatever
    // is read.
    void mayRead(const secrets::Caller& caller, const secrets::Item&, std::function<void(bool)> answer) override
    {
        readersAsked << caller.executable;
        answer(policy == Policy::Allow);
    }
};

// The result of one client process. An exit code of -1 covers a client that did not start, crashed
// or ran out of time, so a comparison with 0 fails in all three cases.
struct Run {
    int exitCode = -1;
    QByteArray out, err;
};

// Runs a client without blocking this thread, which must answer its calls.
Run client(const QString& program, const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    p.start(program, args);
    Run r;
    if (!p.waitForStarted(10000))
        return r;
    if (!input.isEmpty())
        p.write(input);
    // Ends the client's standard input once the written bytes are through. secret-tool store reads
    // the secret from there up to its end and would otherwise keep waiting.
    p.closeWriteChannel();
    // This thread answers the client's calls meanwhile: wait on events, not on the process.
    QDeadlineTimer deadline(60000);
    // The provider's replies, the keeper's queued unlocking and the news that the process has
    // ended all arrive through this event loop. Blocking in waitForFinished() instead would leave
    // the client waiting for an answer this thread could not give.
    while (p.state() != QProcess::NotRunning && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // Still running after 60 seconds: the client is killed and the untouched Run goes back, with
    // exit code -1 and no output, so a hung client fails its test instead of stopping the whole
    // run.
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    // QProcess gives a meaningful exit code only for a normal exit, so a crash is turned into -1.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// The script travels as a single argument with no shell between, so its quotes and line breaks
// reach Python unchanged.
Run python(const QString& script)
{
    return client(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script});
}

// Tries the import and goes by the exit code: a missing module ends Python with an error. A Python
// that does not start, or takes longer than 20 seconds, counts as a missing module too, and the
// test is skipped. The name is pasted into Python source, so pass a plain module name.
bool hasPythonModule(const char* name)
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"), QStringLiteral("import %1").arg(QLatin1String(name))});
    return p.waitForFinished(20000) && p.exitCode() == 0;
}

} // namespace

// Each test function talks to a provider living in this very thread, through client programs that
// run as processes of their own. The clients must therefore be run with client(), which keeps
// events flowing. What they stored is then checked by opening the vault directly, past the
// provider. Tests whose Python module or daemon is not installed are skipped.
class TestSecretService : public QObject {
    Q_OBJECT

private:
    // These are built from the vault outwards: the keeper refers to the vault, and the provider is
    // handed the keeper. cleanup() takes them down in the opposite order.
    std::unique_ptr<TestVault> m_vault;
    std::unique_ptr<FakeKeeper> m_keeper;
    std::unique_ptr<secrets::Provider> m_provider;
    // Holds the provider's index file, apart from the vault, so a test can read that file's raw
    // bytes. It is replaced by the next init(), not emptied in cleanup().
    std::unique_ptr<QTemporaryDir> m_state;

    // Closes the keeper before telling the provider, so that a connection() call made while
    // locked() runs already finds it locked.
    void lock()
    {
        m_keeper->open = false;
        m_provider->locked();
    }

private slots:
    // Qt Test runs this before each test function, and before each row of a data-driven one, so no
    // stored item carries over from one to the next.
    void init()
    {
        m_vault = std::make_unique<TestVault>();
        m_state = std::make_unique<QTemporaryDir>();
        m_keeper = std::make_unique<FakeKeeper>(*m_vault);
        // sessionBus() connects on its first use and is shared from then on, so the private bus
        // made in main() has to be up before this.
        m_provider = std::make_unique<secrets::Provider>(*m_keeper, QDBusConnection::sessionBus(),
                                                         m_state->filePath(QStringLiteral("secret-index")));
        // Closes the circle between the two before start(), after which calls can come in.
        m_keeper->provider = m_provider.get();
        // If this fails, Qt Test leaves out the test function and reports the provider's own
        // reason.
        QVERIFY2(m_provider->start(false), qPrintable(m_provider->errorText()));
    }
    void cleanup()
    {
        // The provider goes first, as it was given the keeper, and the keeper goes before the
        // vault it refers to. Resetting an empty pointer does nothing, so a test may have dropped
        // the provider itself, as the migration test does.
        m_provider.reset();
        m_keeper.reset();
        m_vault.reset();
    }

    void secretToolStoresLooksUpSearchesAndClears()
    {
        const Run stored = client(QStringLiteral("secret-tool"),
                                  {QStringLiteral("store"), QStringLiteral("--label=Mail for ana"),
                                   QStringLiteral("service"), QStringLiteral("imap"), QStringLiteral("user"),
                                   QStringLiteral("ana")},
                                  "pässwörd 1");
        QCOMPARE(stored.exitCode, 0);
        // The secret is in the vault, not in a file beside it.
        {
            // A connection of the test's own, in a block so that it is closed again before the
            // next client makes the provider write.
            auto db = m_vault->openDatabase();
            const auto items = secrets::SecretItems(*db).all();
            QCOMPARE(items.size(), size_t(1));
            QCOMPARE(items[0].label, QStringLiteral("Mail for ana"));
            QCOMPARE(items[0].attributes.value(QStringLiteral("user")), QStringLiteral("ana"));
            QCOMPARE(secrets::SecretItems(*db).secret(items[0].uuid), QByteArray("pässwörd 1"));
        }
        // The item was stored with two attributes and is looked up by one: a match needs the
        // attributes asked for, not the full set.
        Run found = client(QStringLiteral("secret-tool"),
                           {QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("imap")});
        QCOMPARE(found.exitCode, 0);
        QCOMPARE(found.out, QByteArray("pässwörd 1"));
        // A second store with the same attributes replaces, as libsecret asks.
        QCOMPARE(client(QStringLiteral("secret-tool"),
                        {QStringLiteral("store"), QStringLiteral("--label=Mail"), QStringLiteral("service"),
                         QStringLiteral("imap"), QStringLiteral("user"), QStringLiteral("ana")},
                        "second")
                     .exitCode,
                 0);
        // Looked up by the other attribute this time; getting the new value shows that the second
        // store took the place of the first.
        found = client(QStringLiteral("secret-tool"),
                       {QStringLiteral("lookup"), QStringLiteral("user"), QStringLiteral("ana")});
        QCOMPARE(found.out, QByteArray("second"));
        const Run search = client(QStringLiteral("secret-tool"), {QStringLiteral("search"), QStringLiteral("--all"),
                                                                  QStringLiteral("service"), QStringLiteral("imap")});
        QCOMPARE(search.exitCode, 0);
        // secret-tool prints the attributes on its standard error.
        QVERIFY2(search.out.contains("label = Mail") && search.err.contains("attribute.user = ana"),
                 search.out.constData());
        QCOMPARE(client(QStringLiteral("secret-tool"),
                        {QStringLiteral("clear"), QStringLiteral("service"), QStringLiteral("imap")})
                     .exitCode,
                 0);
        found = client(QStringLiteral("secret-tool"),
                       {QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("imap")});
        QVERIFY(found.out.isEmpty());
        // Nothing saved is lost: the replaced and the deleted versions are in the item's history.
        auto db = m_vault->openDatabase();
        // Two versions were superseded: "pässwörd 1" by the second store, and "second" by the
        // clear.
        store::Statement h(*db, "SELECT count(*) FROM SecretHistory");
        QVERIFY(h.step());
        QCOMPARE(h.integer(0), qint64(2));
        // Only the clear leaves a tombstone. Replacing a secret keeps the item alive, so the count
        // is 1 and not 2.
        store::Statement t(*db, "SELECT count(*) FROM SecretTombstone");
        QVERIFY(t.step());
        QCOMPARE(t.integer(0), qint64(1));
    }

    // The lookup starts while the vault is locked and has to stay pending until the keeper's
    // queued unlocking has run. Both happen inside the event loop of client().
    void lockedLookupAsksForThePasswordAndThenAnswers()
    {
        QCOMPARE(client(QStringLiteral("secret-tool"),
                        {QStringLiteral("store"), QStringLiteral("--label=git"), QStringLiteral("protocol"),
                         QStringLiteral("https"), QStringLiteral("host"), QStringLiteral("example.org")},
                        "token-123")
                     .exitCode,
                 0);
        lock();
        m_keeper->unlockWhenAsked = true;
        const Run found = client(QStringLiteral("secret-tool"),
                                 {QStringLiteral("lookup"), QStringLiteral("host"), QStringLiteral("example.org")});
        QCOMPARE(found.exitCode, 0);
        QCOMPARE(found.out, QByteArray("token-123"));
        // One lookup asks the person once, however many calls the client makes for it.
        QCOMPARE(m_keeper->asked, 1);
    }

    // Two items are stored and the provider is then locked, so what the search finds can only come
    // from what the provider keeps outside the vault.
    void lockedSearchFindsItemsWithoutTheVault()
    {
        if (!hasPythonModule("secretstorage"))
            QSKIP("python3-secretstorage is not installed");
        QCOMPARE(
            client(QStringLiteral("secret-tool"),
                   {QStringLiteral("store"), QStringLiteral("--label=one"), QStringLiteral("app"), QStringLiteral("a")},
                   "1")
                .exitCode,
            0);
        QCOMPARE(
            client(QStringLiteral("secret-tool"),
                   {QStringLiteral("store"), QStringLiteral("--label=two"), QStringLiteral("app"), QStringLiteral("b")},
                   "2")
                .exitCode,
            0);
        lock();
        // A locked Tresk reports what matches, as locked, and nothing else; the index holds no value.
        const Run r = python(QStringLiteral("import secretstorage\n"
                                            "bus = secretstorage.dbus_init()\n"
                                            "c = secretstorage.get_default_collection(bus)\n"
                                            "print(c.is_locked())\n"
                                            "items = list(secretstorage.search_items(bus, {'app': 'b'}))\n"
                                            "print(len(items), [i.is_locked() for i in items])\n"));
        QCOMPARE(r.exitCode, 0);
        // The collection reports itself locked. Of the two items only the one with app=b matches,
        // and it is reported as locked too.
        QCOMPARE(r.out, QByteArray("True\n1 [True]\n"));
        QFile index(m_state->filePath(QStringLiteral("secret-index")));
        QVERIFY(index.open(QIODevice::ReadOnly));
        const QByteArray bytes = index.readAll();
        // Neither the attribute name, nor a value, nor a label may stand readable in the index.
        // The value is searched for with its quotes, as a lone letter b could turn up in any run
        // of bytes.
        QVERIFY(!bytes.contains("app") && !bytes.contains("\"b\"") && !bytes.contains("one"));
        // Searching alone must not bring up the password question.
        QCOMPARE(m_keeper->asked, 0);
    }

    void bothSessionKindsCarryTheSecret_data()
    {
        // Only "plain" is acted on, by patching secretstorage. The other row's text never reaches
        // Python; there the library is left to open its usual session.
        QTest::addColumn<QString>("algorithm");
        QTest::newRow("plain") << QStringLiteral("plain");
        QTest::newRow("dh-ietf1024") << QStringLiteral("dh-ietf1024-sha256-aes128-cbc-pkcs7");
    }
    void bothSessionKindsCarryTheSecret()
    {
        if (!hasPythonModule("secretstorage"))
            QSKIP("python3-secretstorage is not installed");
        // The patch replaces open_session in three modules, because item and collection hold their
        // own imported reference to it, which a change in util alone would not reach.
        QFETCH(QString, algorithm);
        // secretstorage opens a DH session unless told otherwise; plain is forced by failing DH.
        const QString force = algorithm == QLatin1String("plain") ? QStringLiteral(
                                  "import secretstorage.util as u\n"
                                  "orig = u.open_session\n"
                                  "def plain(conn):\n"
                                  "    s = u.Session()\n"
                                  "    service = u.DBusAddressWrapper(u.SS_PATH, u.SERVICE_IFACE, conn)\n"
                                  "    out, path = service.call('OpenSession', 'sv', u.ALGORITHM_PLAIN, ('s', ''))\n"
                                  "    s.encrypted = False\n"
                                  "    s.object_path = path\n"
                                  "    return s\n"
                                  "u.open_session = plain\n"
                                  "import secretstorage.item, secretstorage.collection\n"
                                  "secretstorage.item.open_session = plain\n"
                                  "secretstorage.collection.open_session = plain\n")
                                                                  : QString();
        // The patch stands ahead of the first call that opens a session. The secret has a
        // non-ASCII letter and a NUL inside, to show that it travels as counted bytes. i and j are
        // two handles on one item: the value is set through j and its length read back through i.
        const Run r = python(QStringLiteral("import secretstorage\n") + force
                             + QStringLiteral("bus = secretstorage.dbus_init()\n"
                                              "c = secretstorage.get_default_collection(bus)\n"
                                              "i = c.create_item('Über', {'k': 'v'}, 'ẞecret \\x00 bytes'.encode())\n"
                                              "print(i.get_secret().decode())\n"
                                              "j = next(c.search_items({'k': 'v'}))\n"
                                              "print(j.get_label(), j.get_attributes()['k'])\n"
                                              "j.set_secret(b'x' * 1000)\n"
                                              "print(len(i.get_secret()))\n"));
        QVERIFY2(r.exitCode == 0, r.err.constData());
        // The length 1000 is not a multiple of the 16-byte AES block: in the encrypted session 8
        // bytes of padding bring it to 1008, and they must be gone again when the client counts.
        QCOMPARE(QString::fromUtf8(r.out), QStringLiteral("ẞecret \u0000 bytes\nÜber v\n1000\n"));
    }

    void pythonKeyringKeepsItsPasswordsHere()
    {
        if (!hasPythonModule("keyring"))
            QSKIP("python3-keyring is not installed");
        // The backend is chosen by hand, so that keyring cannot settle on another one found on the
        // machine. The second get prints None, which shows that the deletion reached the provider.
        const Run r = python(QStringLiteral("import keyring\n"
                                            "from keyring.backends import SecretService\n"
                                            "keyring.set_keyring(SecretService.Keyring())\n"
                                            "keyring.set_password('tresk-test', 'ana', 's3cret')\n"
                                            "print(keyring.get_password('tresk-test', 'ana'))\n"
                                            "keyring.delete_password('tresk-test', 'ana')\n"
                                            "print(keyring.get_password('tresk-test', 'ana'))\n"));
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QCOMPARE(r.out, QByteArray("s3cret\nNone\n"));
    }

    // A program reads what it made; another program's read is the person's decision.
    void anotherProgramsItemIsThePersonsToAllow()
    {
        if (!hasPythonModule("secretstorage"))
            QSKIP("python3-secretstorage is not installed");
        QCOMPARE(client(QStringLiteral("secret-tool"),
                        {QStringLiteral("store"), QStringLiteral("--label=made by secret-tool"), QStringLiteral("who"),
                         QStringLiteral("st")},
                        "mine")
                     .exitCode,
                 0);
        QCOMPARE(client(QStringLiteral("secret-tool"),
                        {QStringLiteral("lookup"), QStringLiteral("who"), QStringLiteral("st")})
                     .out,
                 QByteArray("mine"));
        // secret-tool stored the item and has just read it back; the same program reading its own
        // item raises no question.
        QVERIFY(m_keeper->readersAsked.isEmpty());
        // The script catches the refusal and prints it, so the test can tell a refused read from a
        // script that broke elsewhere. It runs twice, with a different policy each time.
        const QString read = QStringLiteral("import secretstorage\n"
                                            "bus = secretstorage.dbus_init()\n"
                                            "i = next(secretstorage.search_items(bus, {'who': 'st'}))\n"
                                            "try:\n"
                                            "    print(i.get_secret().decode())\n"
                                            "except Exception as e:\n"
                                            "    print('refused', type(e).__name__)\n");
        m_keeper->policy = FakeKeeper::Policy::Deny;
        Run r = python(read);
        QVERIFY2(r.out.startsWith("refused"), r.out.constData());
        QCOMPARE(m_keeper->readersAsked.size(), 1);
        // Compared by part of the path only, since /usr/bin/python3 is commonly a link to a binary
        // with the version in its name.
        QVERIFY2(m_keeper->readersAsked[0].contains(QLatin1String("python3")), qPrintable(m_keeper->readersAsked[0]));
        // The same program is let in on its next try, so an earlier refusal does not stick to it.
        m_keeper->policy = FakeKeeper::Policy::Allow;
        r = python(read);
        QCOMPARE(r.out, QByteArray("mine\n"));
    }

    // Clients that get it wrong get an error, never another client's secret or a crash.
    void malformedCallsAreRefused()
    {
        // The calls go out on the connection the provider itself serves, from the same thread. Qt
        // hands such calls to the object directly, so blocking here does not lock up the test.
        QDBusConnection bus = QDBusConnection::sessionBus();
        QDBusMessage open = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("OpenSession"));
        // A DH number of 1 would force the shared key.
        open.setArguments({QStringLiteral("dh-ietf1024-sha256-aes128-cbc-pkcs7"),
                           QVariant::fromValue(QDBusVariant(QByteArray(1, '\x01')))});
        QDBusMessage r = bus.call(open, QDBus::Block, 10000);
        QCOMPARE(r.type(), QDBusMessage::ErrorMessage);
        // An unknown algorithm must give this exact error name, not just some error: libsecret
        // takes it as the sign to try a plain session instead.
        open.setArguments({QStringLiteral("rot13"), QVariant::fromValue(QDBusVariant(QString()))});
        r = bus.call(open, QDBus::Block, 10000);
        QCOMPARE(r.errorName(), QStringLiteral("org.freedesktop.DBus.Error.NotSupported"));
        // Nothing has been stored in this test, so the item path leads nowhere, and no session has
        // been opened successfully either.
        QDBusMessage get = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets/collection/tresk/zz"),
            QStringLiteral("org.freedesktop.Secret.Item"), QStringLiteral("GetSecret"));
        get.setArguments({QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/session/1")))});
        r = bus.call(get, QDBus::Block, 10000);
        QCOMPARE(r.type(), QDBusMessage::ErrorMessage);
        // A session opened by one client is not another's.
        open.setArguments({QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
        r = bus.call(open, QDBus::Block, 10000);
        QCOMPARE(r.type(), QDBusMessage::ReplyMessage);
        // OpenSession returns two values, the algorithm's output and then the session's path,
        // hence index 1.
        const QString session = r.arguments().value(1).value<QDBusObjectPath>().path();
        // gdbus connects to the bus by itself and so has a sender name of its own. The session
        // exists, but it belongs to this test's connection, and closing it from there has to fail.
        const Run other = client(QStringLiteral("gdbus"),
                                 {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                                  QStringLiteral("org.freedesktop.secrets"), QStringLiteral("--object-path"), session,
                                  QStringLiteral("--method"), QStringLiteral("org.freedesktop.Secret.Session.Close")});
        QVERIFY(other.exitCode != 0);
    }

    // Moving in from a real gnome-keyring: every item with its label, attributes and secret, the
    // browsers' Safe Storage key among them, and a second run adds nothing twice.
    void migrateCopiesEverythingFromGnomeKeyring()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty())
            QSKIP("gnome-keyring is not installed");
        if (!hasPythonModule("secretstorage"))
            QSKIP("python3-secretstorage is not installed");
        m_provider.reset(); // the name is gnome-keyring's in this test
        QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        // The bus may report the name as taken for a moment longer, and gnome-keyring cannot have
        // it until it is free.
        QTRY_VERIFY(!bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value());
        QTemporaryDir home;
        QProcess keyring;
        // The daemon gets a home, data and runtime directory of its own, which keeps the keyrings
        // of whoever runs the test out of it. The rest is inherited, the bus address included, so
        // it joins the same bus as the clients.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        keyring.setProcessEnvironment(env);
        keyring.start(
            QStringLiteral("gnome-keyring-daemon"),
            {QStringLiteral("--unlock"), QStringLiteral("--components=secrets"), QStringLiteral("--foreground")});
        QVERIFY(keyring.waitForStarted());
        // With --unlock the daemon reads the keyring's password from standard input up to its end,
        // so the channel has to be closed after it.
        keyring.write("login keyring password");
        keyring.closeWriteChannel();
        // A failed check returns from the function at once. The guard stops the daemon on that
        // path too; left running, it would keep the name from the next test's provider.
        auto stop = qScopeGuard([&] {
            keyring.kill();
            keyring.waitForFinished();
        });
        // The process having started does not mean it answers yet. The clients below need the name
        // on the bus, and that may take longer than the usual wait.
        QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(), 30000);

        // One browser key and 199 numbered items make the 200 counted below. The service value
        // repeats after seven items while the user value is unique: item 42 has service s0, which
        // it shares with others, and user u42, which is its own.
        const Run made = python(
            QStringLiteral("import secretstorage\n"
                           "bus = secretstorage.dbus_init()\n"
                           "c = secretstorage.get_default_collection(bus)\n"
                           "c.create_item('Chromium Safe Storage', {'application': 'chromium', 'xdg:schema': "
                           "'chrome_libsecret_os_crypt_password_v2'}, b'k3yOfTheBrowser==')\n"
                           "for n in range(199):\n"
                           "    c.create_item('item %d' % n, {'service': 's%d' % (n % 7), 'user': 'u%d' % n}, ('secret "
                           "%d ü' % n).encode())\n"));
        QVERIFY2(made.exitCode == 0, made.err.constData());

        CliResult status = runCli(*m_vault, {QStringLiteral("secret-service"), QStringLiteral("status")});
        QVERIFY2(status.out.contains("gnome-keyring keeps the desktop's secrets now"), status.out.constData());
        // The line given as input is the vault's password, which this command needs to write;
        // status above was run without one.
        CliResult r = runCli(*m_vault, {QStringLiteral("secret-service"), QStringLiteral("migrate")}, "open sesame\n");
        QVERIFY2(r.code == 0, r.err.constData());
        QCOMPARE(r.out, QByteArray("Moved 200 secrets in from gnome-keyring.\n"));
        // The second run meets the same 200 items, so the count moves entirely from moved to
        // already here.
        r = runCli(*m_vault, {QStringLiteral("secret-service"), QStringLiteral("migrate")}, "open sesame\n");
        QCOMPARE(r.out, QByteArray("Moved 0 secrets in from gnome-keyring (200 were already here).\n"));

        auto db = m_vault->openDatabase();
        secrets::SecretItems items(*db);
        QCOMPARE(items.all().size(), size_t(200));
        const auto chromium = items.search({{QStringLiteral("application"), QStringLiteral("chromium")}});
        QCOMPARE(chromium.size(), size_t(1));
        QCOMPARE(items.secret(chromium[0].uuid), QByteArray("k3yOfTheBrowser=="));
        // libsecret keeps a schema's name as this ordinary attribute and searches by it, so an
        // item moved without it would no longer be found by the program that made it.
        QCOMPARE(chromium[0].attributes.value(QStringLiteral("xdg:schema")),
                 QStringLiteral("chrome_libsecret_os_crypt_password_v2"));
        // Exactly one match, as the user value is different in each item.
        const auto one = items.search({{QStringLiteral("user"), QStringLiteral("u42")}});
        QCOMPARE(one.size(), size_t(1));
        QCOMPARE(one[0].label, QStringLiteral("item 42"));
        QCOMPARE(QString::fromUtf8(items.secret(one[0].uuid)), QStringLiteral("secret 42 ü"));
        QVERIFY(one[0].created > 0);

        // Listing shows labels and attributes, never a secret.
        const CliResult list = runCli(*m_vault, {QStringLiteral("secret-service"), QStringLiteral("list")},
                                      "open sesame\n");
        QCOMPARE(list.code, 0);
        // Label and attributes are separated by a tab in the listing.
        QVERIFY(list.out.contains("Chromium Safe Storage\tapplication=chromium"));
        QVERIFY(!list.out.contains("k3yOfTheBrowser") && !list.out.contains("secret 42"));
    }

    void enableWritesTheActivationFileAndDisableTakesItBack()
    {
        QTemporaryDir data;
        // Sends the activation file into a temporary directory, so the person's own data directory
        // is not written to.
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        auto restore = qScopeGuard([] { qunsetenv("XDG_DATA_HOME"); });
        const QString file = data.filePath(QStringLiteral("dbus-1/services/org.freedesktop.secrets.service"));
        CliResult r = runCli(*m_vault, {QStringLiteral("secret-service"), QStringLiteral("enable")});
        QVERIFY2(r.code == 0, r.err.constData());
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        // The program's path after Exec= depends on where it was built, so only the text before it
        // and the option after it are checked.
        QVERIFY2(text.startsWith("[D-BUS Service]\nName=org.freedesktop.secrets\nExec=")
                     && text.contains(" --secret-service\n"),
                 text.constData());
        // enable also switches the setting on, besides writing the file; disable has to undo both.
        QCOMPARE(runCli(*m_vault, {QStringLiteral("config"), QStringLiteral("SecretService")}).out,
                 QByteArray("true\n"));
        r = runCli(*m_vault, {QStringLiteral("secret-service"), QStringLiteral("disable")});
        QCOMPARE(r.code, 0);
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(runCli(*m_vault, {QStringLiteral("config"), QStringLiteral("SecretService")}).out,
                 QByteArray("false\n"));
        // A file of another program's is not Tresk's to remove.
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        QFile other(file);
        QVERIFY(other.open(QIODevice::WriteOnly));
        // Same place and same bus name, but Exec starts another program, which is what disable has
        // to tell apart.
        other.write("[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/usr/bin/gnome-keyring-daemon --start\n");
        other.close();
        // Finding a foreign file is not an error: the command still ends with 0 and leaves the
        // file where it is.
        QCOMPARE(runCli(*m_vault, {QStringLiteral("secret-service"), QStringLiteral("disable")}).code, 0);
        QVERIFY(QFileInfo::exists(file));
    }

    void aSecondProviderDoesNotTakeTheName()
    {
        // The bus gives a name to a connection, not to a process. A second connection is needed to
        // stand for another program, since the shared one already holds the name through the
        // provider from init().
        QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("second"));
        FakeKeeper keeper(*m_vault);
        secrets::Provider second(keeper, other, QString());
        QVERIFY(!second.start(false));
        QVERIFY(second.errorText().contains(QLatin1String("another program keeps the name")));
        // Only removes the name from Qt's list. The connection lives on while other still refers
        // to it, so it is still there when the second provider is destroyed at the end of the
        // function.
        QDBusConnection::disconnectFromBus(QStringLiteral("second"));
    }
};

// Written out instead of using QTEST_MAIN, because the private bus must exist before anything
// connects to the session bus. Declared first, it is also destroyed last, after the application
// object.
int main(int argc, char** argv)
{
    testing_support::PrivateBus session("DBUS_SESSION_BUS_ADDRESS");
    if (!session.ok()) {
        std::fprintf(stderr, "could not start a private dbus-daemon\n");
        // Without a private bus no test is run at all, so the desktop's real session bus is not
        // used in its place.
        return 1;
    }
    QCoreApplication app(argc, argv);
    TestSecretService test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_secret_service.moc"
