// SPDX-License-Identifier: GPL-3.0-or-later
// Tresk's side of the browser protocol, driven by a client of the test's own over the real socket:
// who may learn what, the association window, replays, the lock, fills and saves.
#include "../editor/editorfixture.h"
#include "client.h"
#include "files.h"
#include "testvault.h"

#include "access/approvalwindow.h"
#include "browser/associations.h"
#include "browser/server.h"
#include "browser/serverkey.h"
#include "browser/sitematch.h"
#include "browser/vaultqueries.h"
#include "store/database.h"
#include "store/history.h"
#include "store/schema.h"
#include "sync/merge.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <QProcess>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

using testing_support::BrowserClient;
using testing_support::TestVault;

namespace {

// Stands in for the program behind the server. A test moves it between open and locked by setting
// or clearing open, and most tests then tell the server with unlocked() or locked(), since
// changing the field announces nothing by itself.
class FakeVault : public browser::Vault {
public:
    // Empty means locked. The server asks through connection(), so a change here shows at its next
    // question without rebuilding anything.
    std::optional<store::ConnectionSettings> open;
    // Counts the requests for the password prompt, so a test can show both that an associated
    // browser raises one and that an unassociated program does not.
    int asked = 0;
    // A QPointer turns null when the window is destroyed, so a test whose editor has gone out of
    // scope leaves no dangling pointer for the next one.
    QPointer<frmtresk> window; // the main window a save opens, as the program connects it
    QString keyFile;
    std::optional<store::ConnectionSettings> connection() override { return open; }
    QString publishedKeyPath() override { return keyFile; }
    void askForPassword() override { ++asked; }
    // Answers "busy" in two cases: there is no main window, or there is one and editForSaving()
    // turns the offer down, as it does while an earlier offer is still being edited. Only "opened"
    // means the person now sees the login.
    QString openForSaving(const browser::SaveOffer& offer) override
    {
        if (!window)
            return QStringLiteral("busy");
        return window->editForSaving(offer.recordId, offer.site, offer.username, offer.password)
                   ? QStringLiteral("opened")
                   : QStringLiteral("busy");
    }
};

// Returns null when no visible top-level window has that object name, so callers can poll it until
// a window comes up or assert that none did. Hidden windows are passed over, so one that was
// closed but still exists is not taken for an open one.
QWidget* window(const char* name)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            return w;
    return nullptr;
}

// Keeps the order of the reply. A reply without "logins" gives an empty list as well, so an empty
// result alone does not tell a refusal from a page with no records; check the status where that
// matters.
QStringList accounts(const QJsonObject& reply)
{
    QStringList out;
    for (const QJsonValue& v : reply.value("logins").toArray())
        out << v.toObject().value("account").toString();
    return out;
}

// Asks the vault for a database at each call, so it reads what was stored and not what some window
// holds pending. It returns -1 when the query gives no row, which a count(*) cannot produce, so a
// failed lookup is not mistaken for zero.
qint64 scalar(TestVault& vault, const char* sql)
{
    auto db = vault.openDatabase();
    store::Statement st(*db, sql);
    return st.step() ? st.integer(0) : -1;
}

} // namespace

// Qt Test runs init() before and cleanup() after each test function and each data row, so every
// row gets its own vault, runtime folder and server. Tests that need an allowed browser start with
// associated(), which goes through the real approval window by way of allow(). Server and windows
// live in this process, so waits must keep the event loop turning: a blocking wait would stop the
// very answer it waits for.
class TestBrowser : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void aSaveMeetsWhatAnotherProgramDid_data();
    void aSaveMeetsWhatAnotherProgramDid();

    void siteMatching_data();
    void siteMatching();

    void anUnassociatedProgramLearnsNothing();
    void associationIsAskedInTresksWindow_data();
    void associationIsAskedInTresksWindow();
    void loginsComeForTheMatchingSitesOnly();
    void onePasswordComesForARecordOfThePageOnly_data();
    void onePasswordComesForARecordOfThePageOnly();
    void replayedReorderedAndForeignMessagesAreRefused();
    void aLockedTreskAnswersLockedToAssociatedBrowsersOnly();
    void anAssociationAskedWhileLockedWaitsForTheUnlock();
    void aTreskStartedLockedRecognisesItsBrowsersAfterTheUnlock();
    void theLongTermKeyIsSealedInTheVault();
    void aForgottenBrowserIsNoLongerAnswered();
    void exitTellsBrowsersToForget();
    void savingAlwaysKeepsTheOldPasswordInHistory();
    void savingOpensTheMainWindowForUpdate();
    void theGeneratorAnswers();
    void anotherUsersProgramIsTurnedAway();

private:
    BrowserClient& associated(); // a client connected and allowed
    void allow(const QString& name = {});

    // Holds the folder XDG_RUNTIME_DIR points to, so it has to outlast the server; cleanup() lets
    // it go last.
    std::unique_ptr<QTemporaryDir> m_runtime;
    std::unique_ptr<TestVault> m_vault;
    // The one part of the fixture that is not rebuilt between tests. init() sets open, keyFile and
    // asked afresh; window clears itself when its editor is destroyed.
    FakeVault m_access;
    std::unique_ptr<browser::Server> m_server;
    // Held by pointer so that the references associated() hands out stay valid when the vector
    // grows. They end with clear(), so a test that restarts the server copies the keys it needs
    // first.
    std::vector<std::unique_ptr<BrowserClient>> m_clients;
};

// "Always save" writes without the window, through the one write path: what another program did
// between the read and the write is never written over unseen, and a vault file a synchroniser
// renamed over the one that was read is followed.
void TestBrowser::aSaveMeetsWhatAnotherProgramDid_data()
{
    // What happens between the read and the write: empty for nothing, the word "rename" for a
    // replaced file, otherwise SQL that is run as it stands.
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<bool>("conflict");
    QTest::addColumn<QString>("storedAfter"); // the record's password afterwards; "<gone>" when deleted
    QTest::newRow("nothing") << QString() << false << "new-pw";
    QTest::newRow("its password changed") << "UPDATE Info SET Password = 'theirs'" << true << "theirs";
    // The save brings a new password only, so a change to another field does not contradict it. In
    // the row above the password is no longer the "old-pw" that was read, and that is a conflict.
    QTest::newRow("its notes changed") << "UPDATE Info SET MoreInformation = 'theirs'" << false << "new-pw";
    QTest::newRow("deleted") << "DELETE FROM Info" << true << "<gone>";
    QTest::newRow("a new version renamed over the file") << "rename" << false << "new-pw";
}

// Calls saveLogin() directly instead of going through the server, because only here can the test
// pass in a function that plays the other program at the critical moment. A conflict arrives as a
// thrown core::Error, success as the status "saved".
void TestBrowser::aSaveMeetsWhatAnotherProgramDid()
{
    QFETCH(QString, meanwhile);
    QFETCH(bool, conflict);
    QFETCH(QString, storedAfter);
    syncing::followReplacedFiles(); // as the running program does at start
    testing_support::TestVault vault;
    // The only record in this vault of the test's own, so the UPDATE and DELETE statements of the
    // data rows need no WHERE to hit the right one.
    vault.add(QStringLiteral("example.com"), QString(), QStringLiteral("ana"), QStringLiteral("old-pw"), QString());
    // Opened before the change is made, so in the "rename" row this connection belongs to the file
    // that is about to be replaced. That is what makes the row a test of following the new file.
    auto db = vault.openDatabase();
    const auto elsewhere = [&] {
        if (meanwhile == QLatin1String("rename")) {
            // Syncthing's way: its version, written beside, renamed over the vault.
            const QString beside = vault.databasePath() + QStringLiteral(".new");
            QVERIFY(QFile::copy(vault.databasePath(), beside));
            // The system's rename() replaces an existing file in one step, while QFile::rename()
            // refuses when the target exists. A connection opened earlier keeps the old file until
            // it is opened again.
            QVERIFY(::rename(QFile::encodeName(beside).constData(), QFile::encodeName(vault.databasePath()).constData())
                    == 0);
        } else if (!meanwhile.isEmpty()) {
            // Goes through a second database connection, as a change by another program would, and
            // not through the one saveLogin() is working with.
            vault.openDatabase()->exec(meanwhile.toUtf8().constData());
        }
    };
    // Page and user name both fit the stored record (example.com, "ana"), so this login is a new
    // password for it and not a new record.
    const browser::SeenLogin login{QStringLiteral("https://example.com/login"), QStringLiteral("ana"),
                                   QStringLiteral("new-pw"), QStringLiteral("Chromium")};
    std::optional<core::Error> failed;
    try {
        const QJsonObject answer = browser::queries::saveLogin(*db, login, elsewhere);
        QCOMPARE(answer.value(QStringLiteral("status")).toString(), QStringLiteral("saved"));
    } catch (const core::Error& e) {
        // Kept instead of let through, so that the checks below run for the refused rows too.
        failed = e;
    }
    // Fails both ways: when a conflict was expected and the save went through, and when a save
    // that should succeed threw. In the second case the error's own text is shown.
    QVERIFY2(failed.has_value() == conflict, failed ? qPrintable(failed->text()) : "saved");
    if (failed)
        QCOMPARE(failed->kind(), core::Error::Kind::Conflict);
    const auto rows = vault.rows();
    // Checked after a refusal as well: the other program's "theirs" must still be there, and a
    // deleted record must not come back. With no row left, "<gone>" stands for the password.
    QCOMPARE(rows.empty() ? QStringLiteral("<gone>") : rows.front().values[store::FieldPassword].value_or(QString()),
             storedAfter);
    if (storedAfter == QLatin1String("new-pw")) {
        // The password it replaced is kept, as with every save.
        auto now = vault.openDatabase();
        store::Statement h(*now, "SELECT count(*) FROM History WHERE Password = 'old-pw'");
        QVERIFY(h.step());
        // Exactly one: 0 would mean the replaced password was lost, 2 that one save recorded it
        // twice.
        QCOMPARE(h.integer(0), qint64(1));
    }
}

// Order matters here. The runtime folder is in the environment before the server is made, so its
// socket does not land in the user's real session, and the vault is open in m_access before
// unlocked() tells the server to use it.
void TestBrowser::init()
{
    if (QByteArray(QTest::currentTestFunction()) == "siteMatching")
        return; // a pure function: no vault, no server
    m_runtime = std::make_unique<QTemporaryDir>();
    qputenv("XDG_RUNTIME_DIR", m_runtime->path().toUtf8());
    m_vault = std::make_unique<TestVault>();
    // The arguments are site, e-mail, account, password and notes. Every password in this vault
    // ends in "-pw", which lets tests search a whole reply for that ending to show that none
    // slipped in. Keep the ending when adding records.
    m_vault->add("example.com", "ana@mail.example", "ana", "ana-pw", "");
    // A site whose name ends in the letters of another record's site without being under it, so a
    // plain comparison of endings would mix up mallory's and ana's logins.
    m_vault->add("evil-example.com", "", "mallory", "evil-pw", "");
    // The one record that names http itself; the others name no scheme and count for https pages
    // only.
    m_vault->add("http://intranet.example.org", "", "office", "office-pw", "");
    m_vault->add("shop.example.co.uk", "", "buyer", "shop-pw", "");
    m_access.open = m_vault->connection();
    // Derived from this vault's settings path, so each test has a published key file of its own
    // and cannot find the key of an earlier one.
    m_access.keyFile = browser::publishedKeyPath(m_vault->settingsPath());
    m_access.asked = 0;
    m_server = std::make_unique<browser::Server>(m_access);
    QVERIFY2(m_server->listen(), qPrintable(m_server->errorText()));
    // Listening alone leaves the server as it is in a Tresk started locked, when it can seal
    // nothing and answers "locked". This call gives it the open vault and with it the secret key.
    m_server->unlocked();
}

// The clients go before the server, whose end sends a message to associated browsers, and the
// server goes before the vault and the folder it works in. After siteMatching(), or a test that
// has dropped the server itself, the pointers are already null and the resets do nothing.
void TestBrowser::cleanup()
{
    m_clients.clear();
    m_server.reset();
    for (QWidget* w : QApplication::topLevelWidgets())
        w->deleteLater();
    QCoreApplication::processEvents();
    m_vault.reset();
    m_runtime.reset();
}

// Connects, greets, asks for an association and presses Allow. The request is sent with sendRaw()
// and its answer fetched separately, because no answer comes until allow() has clicked the button;
// waiting for it first would never end well.
BrowserClient& TestBrowser::associated()
{
    m_clients.push_back(std::make_unique<BrowserClient>());
    BrowserClient& c = *m_clients.back();
    // qFatal() and not QVERIFY: the macro leaves the function with a plain return, which a
    // function returning a reference does not allow.
    if (!c.connect(m_server->path()) || !c.hello())
        qFatal("the test client could not greet Tresk");
    c.sendRaw(c.seal({{"action", "associate"}, {"name", "Test browser"}}));
    allow();
    const QJsonObject answer = c.open(c.receive());
    if (answer.value("status") != QLatin1String("associated"))
        qFatal("the association was not made");
    return c;
}

// Presses Allow in the association window as a person would. With an empty name the one the
// browser proposed stays; otherwise the given name is typed over it.
void TestBrowser::allow(const QString& name)
{
    QWidget* w = nullptr;
    // Polled, because the request first has to travel through the socket and the event loop before
    // the window appears. A failure leaves only allow(); callers notice it by the answer that is
    // missing.
    QTRY_VERIFY((w = window("frmbrowserassociate")));
    auto* box = w->findChild<QLineEdit*>("txtbrowsername");
    if (!name.isEmpty()) {
        // Selecting first makes the typed text replace the proposal: "Chromium" becomes "Work
        // laptop" and not a mixture of the two.
        box->selectAll();
        QTest::keyClicks(box, name);
    }
    // Its answers wake up once it has been in front for a moment.
    QTRY_VERIFY_WITH_TIMEOUT(static_cast<approval::ApprovalWindow*>(w)->isArmed(), 5000);
    QTest::mouseClick(w->findChild<QPushButton*>("cmdallow"), Qt::LeftButton);
}

// Each row pairs a record's site as a person may have written it with a page address. A record
// without scheme, port or path is generous about subdomains and ports but means https; whatever it
// does name must agree with the page.
void TestBrowser::siteMatching_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("match");
    QTest::newRow("same host") << "example.com"
                               << "https://example.com/login" << true;
    QTest::newRow("host under the registrable domain") << "example.com"
                                                       << "https://login.example.com/" << true;
    // Neither host lies under the other. They match because both belong to the registrable domain
    // example.com.
    QTest::newRow("record names a subdomain") << "www.example.com"
                                              << "https://accounts.example.com/" << true;
    QTest::newRow("look-alike") << "example.com"
                                << "https://evil-example.com/" << false;
    // The page's host does end in "example.com" as text, but the match has to begin at a dot
    // between labels, and here the letter before it is a "t".
    QTest::newRow("suffix of a longer name") << "example.com"
                                             << "https://notexample.com/" << false;
    // co.uk is a suffix under which unrelated owners register names, so a record for it must not
    // open every site below it.
    QTest::newRow("public suffix is no site") << "co.uk"
                                              << "https://example.co.uk/" << false;
    // The registrable domains are example.co.uk and other.co.uk. Counting only the last two labels
    // would make both co.uk and match them wrongly.
    QTest::newRow("two sites under co.uk") << "shop.example.co.uk"
                                           << "https://other.co.uk/" << false;
    QTest::newRow("same site under co.uk") << "shop.example.co.uk"
                                           << "https://www.example.co.uk/" << true;
    // A record that names no scheme is not offered to an unencrypted page, where the password
    // would cross the network readable.
    QTest::newRow("http page, plain record") << "example.com"
                                             << "http://example.com/" << false;
    QTest::newRow("http page, http record") << "http://intranet.example.org"
                                            << "http://intranet.example.org/" << true;
    // A named scheme is taken literally in both directions: a record for http does not serve
    // https, even on the same host.
    QTest::newRow("https page, http record") << "http://intranet.example.org"
                                             << "https://intranet.example.org/" << false;
    QTest::newRow("port named, same") << "example.com:8443"
                                      << "https://example.com:8443/" << true;
    // The page names no port, which for https means 443, and the record asks for 8443.
    QTest::newRow("port named, other") << "example.com:8443"
                                       << "https://example.com/" << false;
    QTest::newRow("path named, under") << "example.com/app"
                                       << "https://example.com/app/login" << true;
    // "/apple" begins with "/app" as text, yet a path matches only at the end of a segment:
    // "/app/login" goes on with a slash, "/apple" with a letter.
    QTest::newRow("path named, beside") << "example.com/app"
                                        << "https://example.com/apple" << false;
    // Host names ignore case, and a dot at the end only marks the name as complete, so both are
    // levelled out before comparing.
    QTest::newRow("upper case and dot") << "Example.COM."
                                        << "https://EXAMPLE.com/" << true;
    // The record names no port, so the page's 9000 does not matter.
    QTest::newRow("IP address, same") << "127.0.0.1"
                                      << "https://127.0.0.1:9000/" << true;
    // An address has no registrable domain. Treating it as a name and comparing its last labels
    // would be meaningless, so the whole address has to be equal.
    QTest::newRow("IP address, other") << "127.0.0.1"
                                       << "https://127.0.0.2/" << false;
    QTest::newRow("not a web page") << "example.com"
                                    << "ftp://example.com/" << false;
    QTest::newRow("empty record") << ""
                                  << "https://example.com/" << false;
    // The page carries the ASCII form that browsers send for the same name, so the two must be
    // brought to one form before they are compared.
    QTest::newRow("international name") << "bücher.example"
                                        << "https://xn--bcher-kva.example/" << true;
}

void TestBrowser::siteMatching()
{
    QFETCH(QString, domain);
    QFETCH(QString, page);
    QFETCH(bool, match);
    QCOMPARE(browser::siteMatches(domain, page), match);
}

void TestBrowser::anUnassociatedProgramLearnsNothing()
{
    // The same answers, word for word, whether Tresk is open or locked, with records or without.
    QList<QJsonObject> seen[2];
    for (int locked = 0; locked < 2; ++locked) {
        // Only what connection() returns changes; locked() is not called, so nothing but the
        // answers themselves could give the difference away.
        m_access.open = locked ? std::nullopt : std::optional(m_vault->connection());
        BrowserClient c;
        QVERIFY(c.connect(m_server->path()));
        QVERIFY(c.hello());
        QJsonObject hello = c.lastHello;
        // QJsonObject::keys() comes sorted, so the list is in alphabetical order. The comparison
        // is exact on purpose: a further key in the greeting could tell a stranger something about
        // the vault.
        QCOMPARE(QStringList(hello.keys()), QStringList({"id", "protocol", "serverKey", "session", "type"}));
        for (const char* action : {"logins", "status", "generate", "save", "check-saved"}) {
            QJsonObject answer = c.request({{"action", action}, {"url", "https://example.com/"}});
            // The id belongs to the single request, so it is taken out before the answers of the
            // two rounds are compared.
            answer.remove("id");
            seen[locked] << answer;
        }
    }
    QCOMPARE(seen[0], seen[1]);
    for (const QJsonObject& answer : seen[0])
        QCOMPARE(answer, QJsonObject({{"type", "error"}, {"error", "not-associated"}}));
    // The second round ran with the vault locked, so this also shows that a stranger cannot bring
    // up the password prompt.
    QCOMPARE(m_access.asked, 0);
    QVERIFY(!window("frmbrowserassociate"));
}

void TestBrowser::associationIsAskedInTresksWindow_data()
{
    QTest::addColumn<bool>("allowed");
    QTest::newRow("allowed") << true;
    QTest::newRow("refused") << false;
}

void TestBrowser::associationIsAskedInTresksWindow()
{
    QFETCH(bool, allowed);
    BrowserClient c;
    QVERIFY(c.connect(m_server->path()));
    QVERIFY(c.hello());
    c.sendRaw(c.seal({{"action", "associate"}, {"name", "Chromium"}}));
    QWidget* w = nullptr;
    QTRY_VERIFY((w = window("frmbrowserassociate")));
    QCOMPARE(w->windowTitle(), QString("Tresk - Connect a Browser"));
    QCOMPARE(w->findChild<QLineEdit*>("txtbrowsername")->text(), QString("Chromium"));
    // It names what is on the socket (this test's own program, no browser) and says so.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    QVERIFY(w->findChild<QLabel*>("lblprogram")->text().contains(self));
    QVERIFY(w->findChild<QLabel*>("lblnotabrowser"));
    // A program that presses Allow (or Alt+A, or Enter) the moment the window is up gets nothing.
    QVERIFY(QTest::qWaitForWindowActive(w));
    // Three ways to trigger Allow, all before the window is armed. If one of them worked, the
    // short receive() below would bring an answer and the window would be gone.
    QTest::mouseClick(w->findChild<QPushButton*>("cmdallow"), Qt::LeftButton);
    QTest::keyClick(w, Qt::Key_A, Qt::AltModifier);
    QTest::keyClick(w, Qt::Key_Return);
    QCOMPARE(c.receive(200), QJsonObject());
    QVERIFY(w->isVisible());
    if (allowed) {
        allow("Work laptop");
    } else {
        // Refuse has to wait for the same arming as Allow.
        QTRY_VERIFY_WITH_TIMEOUT(static_cast<approval::ApprovalWindow*>(w)->isArmed(), 5000);
        QTest::mouseClick(w->findChild<QPushButton*>("cmdrefuse"), Qt::LeftButton);
    }
    const QJsonObject answer = c.open(c.receive());
    // A refusal is sealed like a consent, so the program can tell that it comes from the Tresk it
    // greeted.
    QVERIFY(answer.value("sealed").toBool());
    QCOMPARE(answer.value("status").toString(), QString(allowed ? "associated" : "refused"));
    auto db = m_vault->openDatabase();
    const std::vector<browser::Association> kept = browser::listAssociations(*db);
    // Refusing leaves no trace in the vault, not even an entry marked as refused.
    QCOMPARE(kept.size(), size_t(allowed ? 1 : 0));
    if (allowed) {
        // The name kept is the one the person typed, not the "Chromium" the program gave for
        // itself. What recognises the browser later is its public key.
        QCOMPARE(kept[0].name, QString("Work laptop"));
        QCOMPARE(kept[0].publicKey, c.publicKey());
        QVERIFY(kept[0].created > 0);
    }
    // The schema's version is the vault's own business, not the browser's.
    QCOMPARE(scalar(*m_vault, "PRAGMA user_version"), qint64(store::SchemaCurrent));
    // Asked on the same connection without a new greeting: the decision holds from the next
    // message on.
    const QJsonObject next = c.request({{"action", "status"}});
    if (allowed)
        QCOMPARE(next.value("status").toString(), QString("ok"));
    else
        QCOMPARE(next.value("error").toString(), QString("not-associated"));
}

void TestBrowser::loginsComeForTheMatchingSitesOnly()
{
    // Added after the server was unlocked, so it also shows that records are looked up at the time
    // of the request.
    m_vault->add("example.com", "", "bob", "bob-pw", "");
    BrowserClient& c = associated();
    const QJsonObject answer = c.request({{"action", "logins"}, {"url", "https://login.example.com/form"}});
    QCOMPARE(answer.value("status").toString(), QString("ok"));
    // Both records say example.com and the page is login.example.com. mallory's evil-example.com
    // must not be among them.
    QCOMPARE(accounts(answer), QStringList({"ana", "bob"}));
    // Names first: no password travels with the list, however many records match.
    for (const QJsonValue& v : answer.value("logins").toArray())
        QCOMPARE(QStringList(v.toObject().keys()), QStringList({"account", "email", "id", "site"}));
    // Searches the whole reply as text, so a password under an unexpected key or inside another
    // value would be found too.
    QVERIFY(!QJsonDocument(answer).toJson().contains("-pw"));
    QCOMPARE(accounts(c.request({{"action", "logins"}, {"url", "https://evil-example.com/"}})),
             QStringList({"mallory"}));
    QCOMPARE(accounts(c.request({{"action", "logins"}, {"url", "http://example.com/"}})), QStringList());
    QCOMPARE(accounts(c.request({{"action", "logins"}, {"url", "http://intranet.example.org/"}})),
             QStringList({"office"}));
}

void TestBrowser::onePasswordComesForARecordOfThePageOnly_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("account");  // the record asked for
    QTest::addColumn<QString>("password"); // empty: no-match
    QTest::newRow("same host") << "https://example.com/login"
                               << "ana"
                               << "ana-pw";
    QTest::newRow("subdomain") << "https://login.example.com/"
                               << "ana"
                               << "ana-pw";
    QTest::newRow("same site under co.uk") << "https://www.example.co.uk/"
                                           << "buyer"
                                           << "shop-pw";
    QTest::newRow("sibling under co.uk") << "https://other.co.uk/"
                                         << "buyer"
                                         << "";
    // The page is a genuine match for mallory's record but sends the id of ana's. The server must
    // check the record against the page and not rely on the id having come from its own list.
    QTest::newRow("look-alike asks for another record's id") << "https://evil-example.com/"
                                                             << "ana"
                                                             << "";
    QTest::newRow("http page, https record") << "http://example.com/"
                                             << "ana"
                                             << "";
    QTest::newRow("https page, http record") << "https://intranet.example.org/"
                                             << "office"
                                             << "";
    QTest::newRow("http page, http record") << "http://intranet.example.org/"
                                            << "office"
                                            << "office-pw";
    QTest::newRow("the look-alike's own record") << "https://evil-example.com/"
                                                 << "mallory"
                                                 << "evil-pw";
    QTest::newRow("no such record") << "https://example.com/"
                                    << "nobody"
                                    << "";
    QTest::newRow("no page") << ""
                             << "ana"
                             << "";
}

// Asks for one record by its id, as a browser does after the list of names. The same "no-match"
// answers a record of another site and an id that does not exist, so a page cannot find out which
// ids are in use.
void TestBrowser::onePasswordComesForARecordOfThePageOnly()
{
    QFETCH(QString, url);
    QFETCH(QString, account);
    QFETCH(QString, password);
    // Read straight from the vault, because for most refused rows the browser's list would never
    // have given this id. For "nobody" 9999 is used, far above the ids of the four records.
    const qint64 id =
        account == QLatin1String("nobody")
            ? 9999
            : scalar(*m_vault,
                     QStringLiteral("SELECT ID FROM Info WHERE AccountName = '%1'").arg(account).toUtf8().constData());
    BrowserClient& c = associated();
    const QJsonObject answer = c.request({{"action", "password"}, {"url", url}, {"id", id}});
    QVERIFY(answer.value("sealed").toBool());
    if (password.isEmpty()) {
        QCOMPARE(answer.value("status").toString(), QString("error"));
        QCOMPARE(answer.value("error").toString(), QString("no-match"));
        QVERIFY(!QJsonDocument(answer).toJson().contains("-pw"));
    } else {
        QCOMPARE(answer.value("status").toString(), QString("ok"));
        QCOMPARE(answer.value("id").toInteger(), id);
        QCOMPARE(answer.value("account").toString(), account);
        QCOMPARE(answer.value("password").toString(), password);
    }
    // An id that is not a number is no request at all.
    QCOMPARE(c.request({{"action", "password"}, {"url", url}, {"id", "1"}}).value("error").toString(),
             QString("bad-request"));
}

void TestBrowser::replayedReorderedAndForeignMessagesAreRefused()
{
    BrowserClient& c = associated();
    // Sealed apart from sending so that the very same bytes can go out twice. Each seal() uses up
    // a number, which is what the server checks.
    const QByteArray once = c.seal({{"action", "status"}});
    c.sendRaw(once);
    QCOMPARE(c.open(c.receive()).value("status").toString(), QString("ok"));
    c.sendRaw(once); // the same message again
    // Read without open(): this refusal comes in the clear, while answers to accepted requests are
    // sealed.
    QCOMPARE(c.receive().value("error").toString(), QString("replayed"));

    const QByteArray second = c.seal({{"action", "status"}});
    const QByteArray third = c.seal({{"action", "status"}});
    c.sendRaw(third); // ahead of its turn
    QCOMPARE(c.receive().value("error").toString(), QString("replayed"));
    // Still accepted after third was turned away, so a refused message does not move the number
    // the server expects next.
    c.sendRaw(second);
    QCOMPARE(c.open(c.receive()).value("status").toString(), QString("ok"));

    // A message of this session taken to another connection.
    const QByteArray taken = c.seal({{"action", "logins"}, {"url", "https://example.com/"}});
    BrowserClient thief;
    // With the first client's keys the message could be opened, so the refusal comes from its
    // belonging to another session and not from a wrong key.
    thief.useKeysOf(c);
    QVERIFY(thief.connect(m_server->path()));
    QVERIFY(thief.hello());
    thief.sendRaw(taken);
    QCOMPARE(thief.receive().value("error").toString(), QString("replayed"));

    // Sealed for a key that is not this Tresk's.
    unsigned char otherPublic[32], otherSecret[32];
    crypto_box_keypair(otherPublic, otherSecret);
    // The last argument is the key to seal for, here a freshly made one in place of the server's.
    // The server reports this with an error of its own, so a browser can tell it from a replay.
    c.sendRaw(c.seal({{"action", "status"}}, -1, QByteArray(reinterpret_cast<char*>(otherPublic), 32)));
    QCOMPARE(c.receive().value("error").toString(), QString("keys-mismatch"));

    // Not JSON, not an object, not sealed at all.
    c.sendRaw("not json");
    QCOMPARE(c.receive().value("error").toString(), QString("bad-message"));
    c.send({{"type", "request"}, {"clientKey", "AAAA"}});
    QCOMPARE(c.receive().value("error").toString(), QString("bad-message"));
}

// An associated browser learns of the lock and may bring up the password prompt. A program that
// only greeted gets the same "not-associated" as when Tresk is open.
void TestBrowser::aLockedTreskAnswersLockedToAssociatedBrowsersOnly()
{
    BrowserClient& c = associated();
    BrowserClient stranger;
    QVERIFY(stranger.connect(m_server->path()));
    QVERIFY(stranger.hello());
    m_access.open.reset();
    // Called after the connection is cleared, so whatever the server asks while handling the lock
    // already finds the vault closed.
    m_server->locked();
    // The associated browser is told to forget; the stranger hears nothing of it.
    const QJsonObject push = c.receive();
    QCOMPARE(push.value("type").toString(), QString("push"));
    QCOMPARE(c.open(push).value("event").toString(), QString("forget"));
    QCOMPARE(c.open(push).value("reason").toString(), QString("locked"));

    const QJsonObject answer = c.request({{"action", "logins"}, {"url", "https://example.com/"}});
    // Compared as a whole, so nothing beyond the status can slip in; seq is copied from the answer
    // because its value is not the point here.
    QCOMPARE(answer, QJsonObject({{"status", "locked"}, {"seq", answer.value("seq")}, {"sealed", true}}));
    QCOMPARE(m_access.asked, 1);
    // The stranger's first message after the lock is the answer to its own request.
    QCOMPARE(stranger.request({{"action", "logins"}, {"url", "https://example.com/"}}).value("error").toString(),
             QString("not-associated"));
}

// The server was unlocked once in init(), so it has its key and can read the sealed request. It
// holds the request back without a window, since a new association has to be written to the vault,
// and takes it up at unlocked().
void TestBrowser::anAssociationAskedWhileLockedWaitsForTheUnlock()
{
    m_access.open.reset();
    m_server->locked();
    BrowserClient c;
    QVERIFY(c.connect(m_server->path()));
    QVERIFY(c.hello());
    c.sendRaw(c.seal({{"action", "associate"}, {"name", "Late"}}));
    QCoreApplication::processEvents();
    QVERIFY(!window("frmbrowserassociate"));
    m_access.open = m_vault->connection();
    m_server->unlocked();
    allow();
    // Nothing came before the answer: the first message is the association itself.
    QCOMPARE(c.open(c.receive()).value("status").toString(), QString("associated"));
}

void TestBrowser::aTreskStartedLockedRecognisesItsBrowsersAfterTheUnlock()
{
    BrowserClient again;
    // Takes over the keys of a browser that has already been allowed, so the later connection is
    // the same browser to Tresk. The keys must be copied before clear() destroys their owner.
    again.useKeysOf(associated());
    const QJsonValue pinned = m_clients.back()->lastHello.value("serverKey");
    m_clients.clear();
    m_server.reset(); // a new run of Tresk that starts locked
    m_access.open.reset();
    // No unlocked() follows this time, unlike in init(): the server has only the published public
    // key to greet with.
    m_server = std::make_unique<browser::Server>(m_access);
    QVERIFY(m_server->listen());
    QVERIFY(again.connect(m_server->path()));
    QVERIFY(again.hello());
    // The key the browser pinned, though the vault that holds its secret half is not open yet.
    QCOMPARE(again.lastHello.value("serverKey"), pinned);
    QCOMPARE(again.lastHello.value("protocol").toInt(), 2);
    // Nothing can be sealed yet: every sealed request, an association too, hears "locked" in the
    // clear, and nothing waits for the unlock.
    for (const char* action : {"logins", "associate", "status"}) {
        // The url and the name ride along for all three actions, though not each needs both, so
        // that one loop can serve them.
        QJsonObject answer = again.request({{"action", action}, {"url", "https://example.com/"}, {"name", "x"}});
        answer.remove("id");
        QCOMPARE(answer, QJsonObject({{"type", "error"}, {"error", "locked"}}));
    }
    m_access.open = m_vault->connection();
    m_server->unlocked();
    QVERIFY(!window("frmbrowserassociate"));
    QVERIFY(again.hello()); // a request answered "locked" was not counted: a new session
    // A plain request() is enough, because nobody has to press anything: the key is found in the
    // vault and the answer comes with the name kept there.
    const QJsonObject answer = again.request({{"action", "associate"}, {"name", "Test browser"}});
    QCOMPARE(answer.value("sealed").toBool(), true);
    QCOMPARE(answer.value("status").toString(), QString("associated"));
    QCOMPARE(answer.value("name").toString(), QString("Test browser"));
    QVERIFY(!window("frmbrowserassociate"));
}

// The vault holds both halves of the server's key, the file beside it only the public one. The
// test checks that the halves belong together, that the secret cannot be found in the files, and
// that the vault decides when the two copies differ.
void TestBrowser::theLongTermKeyIsSealedInTheVault()
{
    BrowserClient& c = associated();
    const QByteArray greeted = QByteArray::fromBase64(c.lastHello.value("serverKey").toString().toLatin1());
    // Published for a Tresk started locked: the public half only, the user's alone.
    QCOMPARE(browser::readPublishedKey(m_access.keyFile), greeted);
    QCOMPARE(testing_support::fileMode(m_access.keyFile), 0600);
    QByteArray secret;
    {
        auto db = m_vault->openDatabase();
        store::Statement st(*db, "SELECT PublicKey, SecretKey FROM BrowserServerKey");
        QVERIFY(st.step());
        QCOMPARE(st.blob(0), greeted);
        secret = st.blob(1);
        // A second row would leave it open which key is the server's.
        QVERIFY(!st.step());
    }
    unsigned char derived[crypto_box_PUBLICKEYBYTES];
    QCOMPARE(secret.size(), qsizetype(crypto_box_SECRETKEYBYTES));
    // Computes the public half from the secret one with libsodium. Equality with the greeted key
    // shows that the stored secret really belongs to it and is not just 32 bytes of the right
    // length.
    crypto_scalarmult_base(derived, reinterpret_cast<const unsigned char*>(secret.constData()));
    QCOMPARE(QByteArray(reinterpret_cast<char*>(derived), 32), greeted);
    // A program that reads the user's files finds the secret half nowhere in the clear.
    for (const QString& file : QDir(m_vault->dir()).entryList(QDir::Files))
        QVERIFY2(!testing_support::readFile(m_vault->dir() + "/" + file).contains(secret), qPrintable(file));

    // A published key written over by another program does not become Tresk's: the vault's wins
    // at the unlock, and the file is put right.
    unsigned char otherPublic[32], otherSecret[32];
    crypto_box_keypair(otherPublic, otherSecret);
    QVERIFY(testing_support::writeFile(m_access.keyFile,
                                       QByteArray(reinterpret_cast<char*>(otherPublic), 32).toBase64() + "\n"));
    BrowserClient again;
    // Done while c still exists: it refers into m_clients, which is cleared next.
    again.useKeysOf(c);
    m_clients.clear();
    m_server.reset();
    m_server = std::make_unique<browser::Server>(m_access);
    QVERIFY(m_server->listen());
    m_server->unlocked();
    QVERIFY(again.connect(m_server->path()));
    QVERIFY(again.hello());
    QCOMPARE(QByteArray::fromBase64(again.lastHello.value("serverKey").toString().toLatin1()), greeted);
    QCOMPARE(browser::readPublishedKey(m_access.keyFile), greeted);
    const QJsonObject status = again.request({{"action", "status"}});
    // The association outlives the restart: it rests on the browser's key and the server's, and
    // both are unchanged.
    QVERIFY2(status.value("status") == QLatin1String("ok"), QJsonDocument(status).toJson().constData());
}

void TestBrowser::aForgottenBrowserIsNoLongerAnswered()
{
    BrowserClient& c = associated();
    {
        auto db = m_vault->openDatabase();
        // Removed through a database connection of the test's own, so the server is not told and
        // has to notice by itself at the next request.
        QVERIFY(browser::forgetAssociation(*db, "Test browser"));
    }
    QCOMPARE(c.request({{"action", "logins"}, {"url", "https://example.com/"}}).value("error").toString(),
             QString("not-associated"));
    // Nor after a lock, from what Tresk remembered of it.
    m_access.open.reset();
    // With the vault closed the server can no longer look the browser up. A stale memory of it
    // would show as "locked", the answer that associated browsers get.
    QCOMPARE(c.request({{"action", "status"}}).value("error").toString(), QString("not-associated"));
}

void TestBrowser::exitTellsBrowsersToForget()
{
    BrowserClient& c = associated();
    // The farewell is sent while the server is being destroyed, and the client reads it afterwards
    // from what already arrived.
    m_server.reset();
    const QJsonObject inner = c.open(c.receive());
    QCOMPARE(inner.value("event").toString(), QString("forget"));
    QCOMPARE(inner.value("reason").toString(), QString("exit"));
}

void TestBrowser::savingAlwaysKeepsTheOldPasswordInHistory()
{
    BrowserClient& c = associated();
    const QString url = "https://login.example.com/";
    // The three answers depend on how much fits: user and password ("known"), only the user
    // ("changed"), or neither ("new"). Nothing is stored by asking.
    QCOMPARE(c.request({{"action", "check-saved"}, {"url", url}, {"username", "ana"}, {"password", "ana-pw"}})
                 .value("saved")
                 .toString(),
             QString("known"));
    QCOMPARE(c.request({{"action", "check-saved"}, {"url", url}, {"username", "ana"}, {"password", "new-pw"}})
                 .value("saved")
                 .toString(),
             QString("changed"));
    QCOMPARE(c.request({{"action", "check-saved"}, {"url", url}, {"username", "zoe"}, {"password", "z"}})
                 .value("saved")
                 .toString(),
             QString("new"));

    struct Case {
        QString user, password;
        bool always;
        QString status;
    };
    // The order counts, since each case finds what the earlier ones left. The first must store
    // nothing, or the second would come back "unchanged" instead of "saved"; the third repeats the
    // second to show that a login already stored is not written again.
    const QList<Case> cases{
        {"ana", "new-pw", false, "busy"}, // no main window to put it in: nothing stored
        {"ana", "new-pw", true, "saved"}, // always save from this browser: no window at all
        {"ana", "new-pw", true, "unchanged"},
        {"zoe", "zoe-pw", true, "saved"},
        // A form with a password box only: a record of its own with no account, not ana's.
        {"", "lone-pw", true, "saved"},
        {"", "lone-pw", true, "unchanged"},
    };
    for (const Case& k : cases) {
        const QJsonObject answer = c.request(
            {{"action", "save"}, {"url", url}, {"username", k.user}, {"password", k.password}, {"always", k.always}});
        QCOMPARE(answer.value("status").toString(), k.status);
    }
    // One entry after two saves of "new-pw": the second was "unchanged" and must not add to the
    // history.
    QCOMPARE(scalar(*m_vault, "SELECT count(*) FROM History WHERE AccountName = 'ana' AND Password = 'ana-pw'"),
             qint64(1));
    // Replaced on this device: a local change, as every other program's update is.
    QCOMPARE(scalar(*m_vault, "SELECT count(*) FROM History WHERE AccountName = 'ana' AND Cause = 'local'"), qint64(1));
    QCOMPARE(scalar(*m_vault, "SELECT count(*) FROM Info WHERE AccountName = 'ana' AND Password = 'new-pw'"),
             qint64(1));
    // A new record gets the full host of the page, while ana's login was saved into her existing
    // example.com record.
    QCOMPARE(
        scalar(*m_vault, "SELECT count(*) FROM Info WHERE AccountName = 'zoe' AND DomainName = 'login.example.com'"),
        qint64(1));
    // IFNULL makes a missing value and an empty text count alike, so the check does not depend on
    // how "no account" is stored.
    QCOMPARE(scalar(*m_vault, "SELECT count(*) FROM Info WHERE Password = 'lone-pw' AND IFNULL(AccountName, '') = '' "
                              "AND IFNULL(EMail, '') = '' AND DomainName = 'login.example.com'"),
             qint64(1));
    // Without a user name the password alone is looked for among the site's records, and ana's now
    // has this one.
    QCOMPARE(c.request({{"action", "check-saved"}, {"url", url}, {"username", ""}, {"password", "new-pw"}})
                 .value("saved")
                 .toString(),
             QString("known"));
}

void TestBrowser::savingOpensTheMainWindowForUpdate()
{
    using testing_support::record;
    editor_tests::Editor ed({record("example.com", "ana@mail.example", "ana", "ana-pw", "notes"),
                             record("other.example", "x@mail.example", "xena", "x-pw", "more")});
    // The server is pointed at the editor's vault and window together, so that what it looks up
    // and what the window edits are the same records.
    m_access.open = ed.window->connection();
    m_access.window = ed.window.get();
    BrowserClient& c = associated();
    auto save = [&](const QString& user, const QString& password) {
        return c
            .request({{"action", "save"},
                      {"url", "https://login.example.com/"},
                      {"username", user},
                      {"password", password},
                      {"always", false}})
            .value("status")
            .toString();
    };
    auto stored = [&](const QString& sql) { return scalar(ed.vault, sql.toUtf8().constData()); };

    // A new password for an account Tresk has: its record, in edit mode, the password pending.
    QCOMPARE(save("ana", "new-pw"), QString("opened"));
    QVERIFY(ed.editMode());
    // The boxes are site, e-mail, account, password and notes. Only the password differs from the
    // record; the site stays example.com although the page was login.example.com.
    QCOMPARE(ed.texts(), (QStringList{"example.com", "ana@mail.example", "ana", "new-pw", "notes"}));
    // Opening the window stores nothing. The new password exists only in the box until Update is
    // pressed.
    QCOMPARE(stored("SELECT count(*) FROM Info WHERE Password = 'new-pw'"), qint64(0));
    // Editing: a second offer is turned away and what the person sees stays as it is.
    QCOMPARE(save("bob", "bob-pw"), QString("busy"));
    QCOMPARE(ed.text("txtpassword"), QString("new-pw"));
    ed.click("cmdupdate");
    QVERIFY(!ed.editMode());
    QCOMPARE(stored("SELECT count(*) FROM Info WHERE AccountName = 'ana' AND Password = 'new-pw'"), qint64(1));
    QCOMPARE(stored("SELECT count(*) FROM History WHERE AccountName = 'ana' AND Password = 'ana-pw'"), qint64(1));
    // Settled by comparing with the vault, so the window is not opened for a login that is already
    // there.
    QCOMPARE(save("ana", "new-pw"), QString("unchanged"));

    // A new account, from another record shown: Add New with what the browser saw; the notes are
    // the person's to write or to leave empty: Update keeps them empty, no "/" needed.
    ed.navigate("Last");
    // Makes sure that another record fills the boxes, so that values left over from it would show
    // in the new one.
    QCOMPARE(ed.text("txtaname"), QString("xena"));
    QCOMPARE(save("zoe@mail.example", "zoe-pw"), QString("opened"));
    // A user name that is an e-mail address goes into both boxes. Compare "yuri" further down,
    // which fills only the account.
    QCOMPARE(ed.texts(), (QStringList{"login.example.com", "zoe@mail.example", "zoe@mail.example", "zoe-pw", ""}));
    // The cursor waits in the notes, the only box the browser could not fill.
    QCOMPARE(ed.window->focusWidget(), static_cast<QWidget*>(ed.notes()));
    ed.click("cmdupdate");
    QCOMPARE(ed.dialogs.messageTexts(), QStringList());
    QVERIFY(!ed.editMode());
    QCOMPARE(stored("SELECT count(*) FROM Info WHERE DomainName = 'login.example.com' AND AccountName = "
                    "'zoe@mail.example' AND EMail = 'zoe@mail.example' AND Password = 'zoe-pw' AND "
                    "IFNULL(MoreInformation, '') = ''"),
             qint64(1));
    // A login with no user name at all: its account and e-mail stay empty too.
    QCOMPARE(save("", "lone-pw"), QString("opened"));
    QCOMPARE(ed.texts(), (QStringList{"login.example.com", "", "", "lone-pw", ""}));
    ed.click("cmdupdate");
    QCOMPARE(ed.dialogs.messageTexts(), QStringList());
    QVERIFY(!ed.editMode());
    QCOMPARE(stored("SELECT count(*) FROM Info WHERE Password = 'lone-pw' AND IFNULL(AccountName, '') = '' AND "
                    "IFNULL(EMail, '') = ''"),
             qint64(1));
    // The person's own records keep the rule: an empty box there still needs its "/".
    ed.click("cmdadd");
    ed.type("txtdname", "manual.example");
    ed.click("cmdupdate");
    // Comes right after two saves that were allowed empty boxes, so it also shows that this leave
    // ends with them and does not carry over to a record the person adds.
    QCOMPARE(ed.dialogs.messageTexts(), QStringList{editor_tests::EmptyFieldMessage});
    // Leaves edit mode; otherwise the next save would be answered "busy".
    ed.click("cmdcupdate");

    // Cancel Update keeps nothing.
    QCOMPARE(save("yuri", "yuri-pw"), QString("opened"));
    QCOMPARE(ed.text("txtemail"), QString()); // a login that is no e-mail address leaves the e-mail box
    // Here the e-mail is empty as well and comes before the notes, so the cursor goes there.
    QCOMPARE(ed.window->focusWidget(), static_cast<QWidget*>(ed.line("txtemail")));
    ed.click("cmdcupdate");
    QCOMPARE(stored("SELECT count(*) FROM Info WHERE AccountName = 'yuri'"), qint64(0));
}

void TestBrowser::theGeneratorAnswers()
{
    BrowserClient& c = associated();
    const QJsonObject a = c.request({{"action", "generate"}});
    const QJsonObject b = c.request({{"action", "generate"}});
    QCOMPARE(a.value("password").toString().size(), 20);
    // Two requests in one session must not be given the same password.
    QVERIFY(a.value("password") != b.value("password"));
}

void TestBrowser::anotherUsersProgramIsTurnedAway()
{
    if (geteuid() != 0)
        QSKIP("running a program as another user needs root");
    // Folders others may pass through, as a careless set-up leaves them: the peer check still holds.
    const QByteArray socketPath = QFile::encodeName(m_server->path());
    const QByteArray folder = QFile::encodeName(QFileInfo(m_server->path()).absolutePath());
    // Others may now pass through both folders, and the socket below is writable to all, so file
    // permissions no longer keep a foreign program out. What remains is the server's own check of
    // who is at the other end.
    QVERIFY(::chmod(QFile::encodeName(m_runtime->path()).constData(), 0711) == 0);
    QVERIFY(::chmod(folder.constData(), 0711) == 0);
    QVERIFY(::chmod(socketPath.constData(), 0777) == 0);
    // A small program of its own, run as nobody: it greets Tresk and says what it met.
    const QString python = QStandardPaths::findExecutable("python3", {"/usr/bin"});
    if (python.isEmpty())
        QSKIP("python3 is not installed");
    QProcess other;
    other.setProgram(python);
    // The group is changed before the user, because after giving up root the process could no
    // longer change it. The greeting is a four-byte length in the machine's byte order followed by
    // the JSON. connect() stands outside the try, so failing to reach the socket prints nothing
    // and fails the test instead of passing as "turned away".
    other.setArguments({"-c",
                        "import os, socket, struct, sys\n"
                        "os.setgid(65534); os.setuid(65534)\n"
                        "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                        "m = b'{\"type\":\"hello\",\"id\":1}'\n"
                        "try:\n"
                        "    s.sendall(struct.pack('=I', len(m)) + m)\n"
                        "    print('answered' if s.recv(64) else 'turned away')\n"
                        "except OSError:\n"
                        "    print('turned away')\n",
                        QString::fromLocal8Bit(socketPath)});
    other.start();
    // Polls instead of calling waitForFinished(), which would block the event loop the server
    // needs to deal with the connection.
    QTRY_COMPARE(other.state(), QProcess::NotRunning);
    QCOMPARE(other.readAllStandardOutput().trimmed(), QByteArray("turned away"));
}

// Creates a QApplication and not just a core one, because the tests show and click real widgets.
QTEST_MAIN(TestBrowser)
#include "test_browser.moc"
