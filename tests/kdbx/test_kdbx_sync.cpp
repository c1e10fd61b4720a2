// SPDX-License-Identifier: GPL-3.0-or-later
// tresk-cli kdbx link/sync/unlink against a KeePass file edited meanwhile with keepassxc-cli.

#include "clirun.h"
#include "peer.h"

#include "cli/formats.h"
#include "kdbx/link.h"
#include "store/records.h"

#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using namespace testing_support;
using store::AccountRecord;

namespace {

// Takes a vault and a KeePass file through link, edits on one or both sides and a sync, then
// compares the vault's rows with what other programs read from the file. Each test makes a vault
// of its own and links a file under its own name in the common temporary directory. The link has
// to come before any sync, since it gives the two sides their common starting state. Where both
// sides change the same record, the edits are kept more than a second apart, because the later one
// is expected to win.
const QString KeePassPassword = QStringLiteral("ph\u00f6ne");

// The file's password is the first line of input, as keepassxc-cli asks for it first. What is in
// `more` answers the next question, such as "phone-pw-alpha\n" for the new entry password that
// `-p` asks for.
PeerResult keepassxc(const QStringList& args, const QByteArray& more = {})
{
    // The password has a letter outside ASCII, so it has to go out as UTF-8: five letters become
    // six bytes, and the line end closes the answer.
    return runProgram(keepassxcCli(), args, KeePassPassword.toUtf8() + '\n' + more);
}

// Gives the first entry with this title, or an empty object if there is none. A field read from
// the empty object is an empty string, so a missing entry fails a comparison with real text, and
// isEmpty() tests for absence.
QJsonObject byTitle(const QJsonArray& dump, const QString& title)
{
    for (const QJsonValue& v : dump)
        if (v.toObject().value(QStringLiteral("title")).toString() == title)
            return v.toObject();
    return {};
}

// The pointer leads into `rows`, so it holds only until that vector is assigned again or goes
// away. It is null if no row has the domain; a row without a domain value matches no name.
const AccountRecord* byDomain(const std::vector<AccountRecord>& rows, const QString& domain)
{
    for (const AccountRecord& r : rows)
        if (r.values[store::FieldDomainName] == domain)
            return &r;
    return nullptr;
}

} // namespace

// Qt Test runs each private slot as a test on one object, so m_dir and the files in it last across
// all of them and are removed with the object at the end.
class TestKdbxSync : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // Qt Test runs this before the tests, and a skip here skips them all, so the tests themselves
    // can take both tools as present.
    void initTestCase()
    {
        if (!pykeepassInstalled())
            QSKIP("python3-pykeepass is not installed");
        if (keepassxcCli().isEmpty())
            QSKIP("keepassxc-cli is not installed (Debian package keepassxc)");
    }

    // Both sides edited between two syncs: every value either wrote is there afterwards, current
    // or in History, and a second sync finds nothing to do and leaves the file alone.
    void concurrentEditsLoseNothing()
    {
        TestVault vault;
        // Each value has the record's name in it, such as user-alpha and pw-alpha, so a value that
        // lands in the wrong record shows up in a comparison.
        for (const char* name : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"})
            vault.add(QLatin1String(name), QStringLiteral("%1@mail.example").arg(QLatin1String(name)),
                      QStringLiteral("user-%1").arg(QLatin1String(name)),
                      QStringLiteral("pw-%1").arg(QLatin1String(name)),
                      QStringLiteral("notes of %1").arg(QLatin1String(name)));
        const QString file = m_dir.filePath(QStringLiteral("phone.kdbx"));
        // Two lines of input: the vault's password, then the one for the KeePass file. The syncs
        // further down give only the first, so whatever opens the file must be kept by this step.
        CliResult r = runCli(vault, QStringList{"kdbx", "link", file} + CheapKdf,
                             lines({ProgramPassword, KeePassPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        QVERIFY2(r.out.contains("6 entries to the file"), r.out.constData());
        QString error;
        QJsonArray dump = peer({QStringLiteral("dump"), file}, KeePassPassword, &error);
        // The number is checked with the peer's error as the message, so a file that could not be
        // read tells its reason and not just a wrong count.
        QVERIFY2(dump.size() == 6, qPrintable(error));

        // The phone: a new password for alpha, a new user name for charlie, delta deleted, a new entry.
        QCOMPARE(keepassxc({"edit", "-q", "-p", file, "alpha"}, "phone-pw-alpha\n").code, 0);
        // charlie's user name is changed here and again on the desktop, which makes it the one
        // record with a true conflict.
        QCOMPARE(keepassxc({"edit", "-q", "-u", "phone-user-charlie", file, "charlie"}).code, 0);
        // rm puts the entry in the recycle bin and does not wipe it from the file, so the sync has
        // to take a move to the bin as a deletion.
        QCOMPARE(keepassxc({"rm", "-q", file, "delta"}).code, 0);
        QCOMPARE(
            keepassxc({"add", "-q", "-u", "new-user", "--url", "https://golf.example", "-p", file, "golf"}, "golf-pw\n")
                .code,
            0);
        // The desktop, a moment later: bravo's notes, charlie's user name too, echo deleted, a new record.
        QTest::qWait(1100); // a later modification time than the phone's, to the second KeePass keeps
        auto rows = store::Records(*vault.openDatabase()).readAll();
        // The domain must be in `rows` at the time of the call, because the pointer from byDomain
        // is used at once. `rows` is captured by reference, so the lambda sees whatever was read
        // last.
        const auto id = [&](const char* domain) { return QString::number(byDomain(rows, QLatin1String(domain))->id); };
        r = runCli(vault, {"edit", "--notes", "desktop notes of bravo", id("bravo")}, lines({ProgramPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        // The same field as the phone changed, but later, so this value is expected to win and the
        // phone's to move to History.
        r = runCli(vault, {"edit", "--account", "desktop-user-charlie", id("charlie")}, lines({ProgramPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        r = runCli(vault, {"rm", "--yes", id("echo")}, lines({ProgramPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        // The dash after --password has the password read from the input, where it follows the
        // program password as the second line.
        r = runCli(vault,
                   {"add", "--domain", "hotel", "--email", "h@mail.example", "--account", "h", "--notes", "/",
                    "--password", "-"},
                   lines({ProgramPassword, QStringLiteral("hotel-pw")}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());

        r = runCli(vault, {"kdbx", "sync"}, lines({ProgramPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        // Only charlie counts. alpha and bravo were changed on one side each, so their new values
        // are carried over without a conflict.
        QVERIFY2(r.out.contains("1 record changed on both sides"), r.out.constData());

        rows = store::Records(*vault.openDatabase()).readAll();
        QCOMPARE(byDomain(rows, "alpha")->values[store::FieldPassword], QStringLiteral("phone-pw-alpha"));
        QCOMPARE(byDomain(rows, "bravo")->values[store::FieldMoreInformation],
                 QStringLiteral("desktop notes of bravo"));
        QCOMPARE(byDomain(rows, "charlie")->values[store::FieldAccountName], QStringLiteral("desktop-user-charlie"));
        QVERIFY(!byDomain(rows, "delta"));
        QVERIFY(!byDomain(rows, "echo"));
        QVERIFY(byDomain(rows, "golf"));
        QCOMPARE(byDomain(rows, "golf")->values[store::FieldPassword], QStringLiteral("golf-pw"));
        QVERIFY(byDomain(rows, "hotel"));
        // Six at the start, less delta and echo, plus golf and hotel, makes six again. The number
        // alone would hide a mistake, hence the checks by name above.
        QCOMPARE(rows.size(), size_t(6));

        dump = peer({QStringLiteral("dump"), file}, KeePassPassword, &error);
        QVERIFY2(!dump.isEmpty(), qPrintable(error));
        QCOMPARE(byTitle(dump, "alpha").value("password").toString(), QStringLiteral("phone-pw-alpha"));
        QCOMPARE(byTitle(dump, "bravo").value("notes").toString(), QStringLiteral("desktop notes of bravo"));
        const QJsonObject charlie = byTitle(dump, "charlie");
        QCOMPARE(charlie.value("username").toString(), QStringLiteral("desktop-user-charlie"));
        // The phone's value of charlie is not lost: it is the entry's History.
        bool phoneKept = false;
        // The History may hold several older states, and their order is not part of the test, so
        // one match anywhere is enough.
        for (const QJsonValue& h : charlie.value("history").toArray())
            phoneKept = phoneKept || h.toObject().value("username").toString() == QLatin1String("phone-user-charlie");
        QVERIFY(phoneKept);
        QVERIFY(byTitle(dump, "delta").isEmpty()); // in the recycle bin, as KeePassXC put it
        QVERIFY(byTitle(dump, "echo").isEmpty());
        QCOMPARE(byTitle(dump, "hotel").value("password").toString(), QStringLiteral("hotel-pw"));
        QCOMPARE(byTitle(dump, "golf").value("username").toString(), QStringLiteral("new-user"));
        // KeePassXC reads the result and agrees.
        QCOMPARE(keepassxc({"show", "-q", "-a", "Password", file, "hotel"}).out, QByteArray("hotel-pw\n"));

        // Nothing changed since: nothing written.
        const QByteArray before = readFile(file);
        r = runCli(vault, {"kdbx", "sync"}, lines({ProgramPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        QCOMPARE(r.out, QByteArray("In step: nothing to sync.\n"));
        // Comparing the bytes is stricter than comparing entries: a KDBX file gets new random
        // seeds when it is saved, so even a save with the same content would show.
        QCOMPARE(readFile(file), before);
    }

    // The phone's change is the newer: it wins, and the desktop's value stays in the vault's History.
    // The same password changed on both sides: the newer one is current on both, and the other
    // is kept in the vault's History, whichever side was newer.
    void newerValueWinsAndTheOtherIsKept_data()
    {
        // Both data rows make the same two edits and differ only in their order, so the result has
        // to follow the time and not favour one side.
        QTest::addColumn<bool>("fileNewer");
        QTest::newRow("the file newer") << true;
        QTest::newRow("the vault newer") << false;
    }
    void newerValueWinsAndTheOtherIsKept()
    {
        QFETCH(bool, fileNewer);
        TestVault vault;
        vault.add(QStringLiteral("juliet"), QString(), QStringLiteral("user"), QStringLiteral("pw"), QString());
        // The data rows run in the same directory, and the second must not find the file that the
        // first one linked.
        const QString file = m_dir.filePath(fileNewer ? QStringLiteral("newer.kdbx") : QStringLiteral("older.kdbx"));
        CliResult r = runCli(vault, QStringList{"kdbx", "link", file} + CheapKdf,
                             lines({ProgramPassword, KeePassPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        // The vault has this one record, so front() is juliet here and in the checks below, and
        // the ID stays the same through the edits.
        const QString id = QString::number(store::Records(*vault.openDatabase()).readAll().front().id);
        // A check that fails inside a lambda marks the test as failed but returns only from the
        // lambda, so the steps after the call still run.
        const auto onDesk = [&] {
            r = runCli(vault, {"edit", "--password", "-", id}, lines({ProgramPassword, QStringLiteral("desktop-pw")}));
            QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        };
        const auto onPhone = [&] { QCOMPARE(keepassxc({"edit", "-q", "-p", file, "juliet"}, "phone-pw\n").code, 0); };
        // The side that is to lose makes its edit first; the other follows after the wait.
        if (fileNewer)
            onDesk();
        else
            onPhone();
        QTest::qWait(1100); // KeePass keeps times to the second
        if (fileNewer)
            onPhone();
        else
            onDesk();
        r = runCli(vault, {"kdbx", "sync"}, lines({ProgramPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        const QString newer = fileNewer ? QStringLiteral("phone-pw") : QStringLiteral("desktop-pw");
        const QString older = fileNewer ? QStringLiteral("desktop-pw") : QStringLiteral("phone-pw");
        QCOMPARE(store::Records(*vault.openDatabase()).readAll().front().values[store::FieldPassword], newer);
        r = runCli(vault, {"history", "--show-password", id}, lines({ProgramPassword}));
        // The losing password must be in the history, and the word "merge" shows that a sync put
        // it there and not an ordinary edit. Both are looked for anywhere in the output, not on
        // one line.
        QVERIFY2(r.out.contains(older.toUtf8()) && r.out.contains("merge"), r.out.constData());
        QCOMPARE(keepassxc({"show", "-q", "-a", "Password", file, "juliet"}).out, newer.toUtf8() + '\n');
    }

    // Rounds of random edits on both sides, each followed by a sync: every value either side ever
    // wrote is still there at the end, current or in a History, on one side or the other.
    void trialOfConcurrentEdits()
    {
        TestVault vault;
        QStringList titles;
        QSet<QString> written;
        for (int i = 0; i < 8; ++i) {
            titles << QStringLiteral("site-%1").arg(i);
            vault.add(titles.last(), QString(), QStringLiteral("u-start-%1").arg(i),
                      QStringLiteral("p-start-%1").arg(i), QStringLiteral("n-start-%1").arg(i));
            // The search at the end looks for substrings, so no value may be part of another. The
            // numbers here have one digit each; with eleven sites, u-start-1 would be found inside
            // u-start-10 even if it were lost.
            written << QStringLiteral("u-start-%1").arg(i) << QStringLiteral("p-start-%1").arg(i)
                    << QStringLiteral("n-start-%1").arg(i);
        }
        const QString file = m_dir.filePath(QStringLiteral("trial.kdbx"));
        CliResult r = runCli(vault, QStringList{"kdbx", "link", file} + CheapKdf,
                             lines({ProgramPassword, KeePassPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        // A fixed seed gives the same series of numbers in each run, so a failure can be repeated.
        // One draw more or less changes the choices after it.
        QRandomGenerator rng(35);
        QSet<QString> goneInFile, goneInVault;
        for (int round = 0; round < 5; ++round) {
            for (int k = 0; k < 3; ++k) {
                const QString title = titles[rng.bounded(titles.size())];
                // A title that was removed once is not touched again on the phone's side, even if
                // a later dump lists it. The turn is then used up without an edit.
                if (goneInFile.contains(title))
                    continue;
                const QString value = QStringLiteral("phone-%1-%2").arg(round).arg(k);
                // Four kinds of change: 0 the user name, 1 the password, 2 the notes, 3 a new
                // entry that has the same text as title, user name and password.
                const int what = rng.bounded(4);
                PeerResult p;
                if (what == 0)
                    p = keepassxc({"edit", "-q", "-u", value, file, title});
                else if (what == 1)
                    p = keepassxc({"edit", "-q", "-p", file, title}, value.toUtf8() + '\n');
                else if (what == 2)
                    p = keepassxc({"edit", "-q", "--notes", value, file, title});
                else
                    p = keepassxc({"add", "-q", "-u", value, "-p", file, value}, value.toUtf8() + '\n');
                QVERIFY2(p.code == 0, p.err.constData());
                // Noted only after the exit code was checked, so `written` holds values that
                // really reached the file.
                written << value;
                if (what == 3)
                    titles << value;
            }
            // About one round in three also removes an entry. If rm fails, the title simply stays
            // in use; that is no error of the sync.
            if (rng.bounded(3) == 0) {
                const QString title = titles[rng.bounded(titles.size())];
                if (!goneInFile.contains(title) && keepassxc({"rm", "-q", file, title}).code == 0)
                    goneInFile << title;
            }
            // The desktop goes second in each round, so where both sides changed the same record,
            // the vault's value is the newer.
            QTest::qWait(1100); // KeePass keeps times to the second
            // Read once a round. Records added in the loop can be picked from the next round on,
            // and as nothing in the loop deletes, the IDs stay valid.
            const auto rows = store::Records(*vault.openDatabase()).readAll();
            for (int k = 0; k < 3 && !rows.empty(); ++k) {
                const AccountRecord& rec = rows[size_t(rng.bounded(int(rows.size())))];
                const QString value = QStringLiteral("desk-%1-%2").arg(round).arg(k);
                const QString id = QString::number(rec.id);
                const int what = rng.bounded(4);
                if (what == 0)
                    r = runCli(vault, {"edit", "--account", value, id}, lines({ProgramPassword}));
                else if (what == 1)
                    r = runCli(vault, {"edit", "--password", "-", id}, lines({ProgramPassword, value}));
                else if (what == 2)
                    r = runCli(vault, {"edit", "--notes", value, id}, lines({ProgramPassword}));
                else
                    r = runCli(vault,
                               {"add", "--domain", value, "--email", "/", "--account", value, "--notes", "/",
                                "--password", "-"},
                               lines({ProgramPassword, value}));
                QVERIFY2(r.code == cli::ExitOk, r.err.constData());
                written << value;
                if (what == 3)
                    titles << value;
            }
            r = runCli(vault, {"kdbx", "sync"}, lines({ProgramPassword}));
            QVERIFY2(r.code == cli::ExitOk, r.err.constData());
            // The titles the file still has are the ones left to address.
            QString error;
            QStringList live;
            for (const QJsonValue& v : peer({QStringLiteral("dump"), file}, KeePassPassword, &error))
                live << v.toObject().value(QStringLiteral("title")).toString();
            titles = live;
            // An empty list means that the dump failed or the sync lost everything, and it would
            // leave the next round no title to draw.
            QVERIFY2(!titles.isEmpty(), qPrintable(error));
        }
        // Everything both sides hold, current or in History.
        QString everything;
        QString error;
        const QJsonArray dump = peer({QStringLiteral("dump"), file}, KeePassPassword, &error);
        // The values are made of ASCII letters, digits and dashes, which JSON writes unchanged, so
        // they can be searched for in its text.
        everything += QString::fromUtf8(QJsonDocument(dump).toJson());
        QString xml;
        // A second reader's view of the same file. The texts are pooled, so a value counts as kept
        // if any one of the sources shows it.
        const QJsonArray kxc = keepassxcView(file, KeePassPassword, {}, m_dir.filePath(QStringLiteral("trial.xml")),
                                             &error);
        everything += QString::fromUtf8(QJsonDocument(kxc).toJson());
        everything += QString::fromUtf8(runCli(vault, {"list"}, lines({ProgramPassword})).out);
        everything += QString::fromUtf8(runCli(vault, {"history", "--show-password"}, lines({ProgramPassword})).out);
        // Current passwords are taken from the rows directly, so the result does not depend on
        // `list` printing them. The line end keeps two neighbours from joining into a false match.
        for (const AccountRecord& rec : store::Records(*vault.openDatabase()).readAll())
            everything += rec.values[store::FieldPassword].value_or(QString()) + QLatin1Char('\n');
        QStringList lost;
        // All missing values are gathered before the check, so a failure names each of them at
        // once.
        for (const QString& v : written)
            if (!everything.contains(v))
                lost << v;
        QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("lost: ") + lost.join(QLatin1Char(' '))));
        // And the two sides agree on what is current.
        r = runCli(vault, {"kdbx", "sync"}, lines({ProgramPassword}));
        QCOMPARE(r.out, QByteArray("In step: nothing to sync.\n"));
        // The dump is older than the sync just above, but that sync had nothing to write, so its
        // number of entries still holds.
        QCOMPARE(qsizetype(store::Records(*vault.openDatabase()).readAll().size()), dump.size());
    }

    // A KeePass lock file beside the file: no sync, nothing changed on either side.
    void lockFileStopsTheSync()
    {
        TestVault vault;
        vault.add(QStringLiteral("india"), QString(), QStringLiteral("u"), QStringLiteral("p"), QString());
        const QString file = m_dir.filePath(QStringLiteral("locked.kdbx"));
        CliResult r = runCli(vault, QStringList{"kdbx", "link", file} + CheapKdf,
                             lines({ProgramPassword, KeePassPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        // Leaves a change waiting in the file. Without it, a sync that ignored the lock would have
        // nothing to do and both sides would look untouched anyway.
        QCOMPARE(keepassxc({"edit", "-q", "-u", "changed", file, "india"}).code, 0);
        const QByteArray fileBefore = readFile(file);
        const auto rowsBefore = store::Records(*vault.openDatabase()).readAll();
        // The two common names of a lock file: locked.kdbx.lock as KeePass makes it, and
        // .locked.kdbx.lock with a leading dot as KeePassXC does.
        for (const QString& lock :
             {file + QStringLiteral(".lock"), m_dir.filePath(QStringLiteral(".locked.kdbx.lock"))}) {
            QFile l(lock);
            // The lock file is left empty: that it exists must be enough to stop the sync.
            QVERIFY(l.open(QIODevice::WriteOnly));
            l.close();
            r = runCli(vault, {"kdbx", "sync"}, lines({ProgramPassword}));
            QCOMPARE(r.code, cli::ExitFailure);
            QVERIFY2(r.err.contains("being written by another program"), r.err.constData());
            QCOMPARE(readFile(file), fileBefore);
            QCOMPARE(store::Records(*vault.openDatabase()).readAll(), rowsBefore);
            // Removed within the same turn, so that each name is shown to stop the sync by itself
            // and the last sync below finds the way free.
            QVERIFY(QFile::remove(lock));
        }
        // The change that had to wait now comes through, so the refused syncs did not mark it as
        // done.
        r = runCli(vault, {"kdbx", "sync"}, lines({ProgramPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        QCOMPARE(store::Records(*vault.openDatabase()).readAll().front().values[store::FieldAccountName],
                 QStringLiteral("changed"));
    }

    // A new file with a new key file and no password: KeePassXC opens it with the key file alone.
    void newFileWithNewKeyFile()
    {
        TestVault vault;
        vault.add(QStringLiteral("lima"), QString(), QStringLiteral("u"), QStringLiteral("lima-pw"), QString());
        const QString file = m_dir.filePath(QStringLiteral("keyed.kdbx"));
        const QString key = m_dir.filePath(QStringLiteral("keyed.keyx"));
        // The key file does not exist yet; link has to make it. The empty second answer stands for
        // "no password".
        CliResult r = runCli(vault, QStringList{"kdbx", "link", file, "--key-file", key} + CheapKdf,
                             lines({ProgramPassword, QString()}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        QVERIFY(QFileInfo::exists(key));
        // Called without the keepassxc() helper, which would send a password line; with
        // --no-password the program asks for none.
        const PeerResult shown = runProgram(
            keepassxcCli(), {"show", "-q", "--no-password", "-k", key, "-a", "Password", file, "lima"}, {});
        QCOMPARE(shown.out, QByteArray("lima-pw\n"));
        r = runCli(vault, {"kdbx", "sync"}, lines({ProgramPassword}));
        QCOMPARE(r.out, QByteArray("In step: nothing to sync.\n"));
    }

    // Linking a file that has entries brings them in, once; unlink leaves file and records alone.
    void linkExistingFileThenUnlink()
    {
        TestVault vault;
        const QString file = m_dir.filePath(QStringLiteral("existing.kdbx"));
        QString error;
        // `make` also returns the entries it wrote, which are kept to compare the file with after
        // the link and the sync.
        const QJsonArray made = peer({QStringLiteral("make"), file, QStringLiteral("--entries"), QStringLiteral("40")},
                                     KeePassPassword, &error);
        QVERIFY2(made.size() == 40, qPrintable(error));
        // The KDF options are left out because the file is there already and nothing new is
        // created.
        CliResult r = runCli(vault, {"kdbx", "link", file}, lines({ProgramPassword, KeePassPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        QVERIFY2(r.out.contains("40 records from the file"), r.out.constData());
        // All forty records come from the file and none has to go back, so the output must not
        // speak of writing.
        QVERIFY2(!r.out.contains("written"), r.out.constData());
        r = runCli(vault, {"kdbx", "sync"}, lines({ProgramPassword}));
        QCOMPARE(r.out, QByteArray("In step: nothing to sync.\n"));
        // An empty string means no difference: neither the link nor the sync changed an entry.
        QCOMPARE(firstDifference(made, peer({QStringLiteral("dump"), file}, KeePassPassword, &error)), QString());

        // The program password is right and only the file's is wrong, so the failure must come
        // from opening the KeePass file.
        r = runCli(vault, {"kdbx", "link", file}, lines({ProgramPassword, QStringLiteral("wrong")}));
        QCOMPARE(r.code, cli::ExitFailure);
        QVERIFY2(r.err.contains("does not open"), r.err.constData());

        r = runCli(vault, {"kdbx", "unlink"}, lines({ProgramPassword}));
        QVERIFY2(r.code == cli::ExitOk, r.err.constData());
        r = runCli(vault, {"kdbx", "sync"}, lines({ProgramPassword}));
        QCOMPARE(r.code, cli::ExitFailure);
        QVERIFY2(r.err.contains("No KeePass file is linked"), r.err.constData());
        QCOMPARE(store::Records(*vault.openDatabase()).readAll().size(), size_t(40));
    }
};

QTEST_GUILESS_MAIN(TestKdbxSync)
#include "test_kdbx_sync.moc"
