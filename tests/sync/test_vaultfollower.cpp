// SPDX-License-Identifier: GPL-3.0-or-later
// Following a vault in a synchronised folder, without a window: what it tells the user, and that
// it tells each problem once.

#include "testvault.h"

#include "store/database.h"
#include "store/recordset.h"
#include "sync/vaultfollower.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

using syncing::VaultFollower;
using testing_support::TestVault;

namespace {

// A vault with one record, a record set over it and a follower of both (while `open`).
struct Followed {
    TestVault vault;
    std::unique_ptr<store::Database> db;
    std::unique_ptr<store::Recordset> rs;
    bool open = true;
    VaultFollower follower{[this] {
        return open ? VaultFollower::Source{db.get(), rs.get()} : VaultFollower::Source{};
    }};
    QSignalSpy notices{&follower, &VaultFollower::notice};
    QSignalSpy problems{&follower, &VaultFollower::problem};

    Followed()
    {
        vault.add("one", "e", "a", "p", "n");
        db = vault.openDatabase();
        rs = std::make_unique<store::Recordset>(*db);
        rs->open();
    }
    QString folder() const { return QFileInfo(vault.databasePath()).absolutePath(); }
    // A conflict copy of the vault with one record more, as Syncthing names it.
    bool addCopy(const QString& device, const char* insert) const
    {
        const QString copy = folder() + "/Tresk.sync-conflict-20261222-081500-" + device + ".db";
        if (!QFile::copy(vault.databasePath(), copy))
            return false;
        store::ConnectionSettings c = vault.connection();
        c.databaseFile = copy;
        store::Database::open(c)->exec(insert);
        return true;
    }
    // A copy made with another vault's key: it cannot be merged.
    bool addForeignCopy(const TestVault& stranger, const QString& device) const
    {
        return QFile::copy(stranger.databasePath(),
                           folder() + "/Tresk.sync-conflict-20261222-101500-" + device + ".db");
    }
};

} // namespace

class TestVaultFollower : public QObject {
    Q_OBJECT
private slots:
    void nothingWithoutAnOpenVault();
    void startTellsOfTheIgnoreLineAndMergesWhatIsThere();
    void eachProblemIsToldOnce();
    void mergesACopyThatAppearsLater();
};

void TestVaultFollower::nothingWithoutAnOpenVault()
{
    Followed f;
    QVERIFY(f.addCopy("ABCDEF2", "INSERT INTO Info (DomainName) VALUES ('two')"));
    f.open = false;
    f.follower.start();
    f.follower.mergeConflictCopies();
    f.follower.followReplacedFile();
    QVERIFY(!f.follower.started());
    QCOMPARE(f.notices.count() + f.problems.count(), 0);
    QCOMPARE(f.rs->liveCount(), 1);
}

void TestVaultFollower::startTellsOfTheIgnoreLineAndMergesWhatIsThere()
{
    Followed f;
    QVERIFY(QDir().mkpath(f.folder() + "/.stfolder"));
    QVERIFY(f.addCopy("ABCDEF2", "INSERT INTO Info (DomainName) VALUES ('two')"));
    f.follower.start();
    QVERIFY(f.follower.started());
    QCOMPARE(f.notices.count(), 1);
    QVERIFY(!f.notices[0][0].toString().isEmpty());
    QCOMPARE(f.problems.count(), 0);
    QCOMPARE(f.rs->liveCount(), 2); // the record set shows the merge

    // The line is there now: a second window following the same vault has nothing to tell.
    VaultFollower second([&f] { return VaultFollower::Source{f.db.get(), f.rs.get()}; });
    QSignalSpy notices(&second, &VaultFollower::notice);
    second.start();
    QCOMPARE(notices.count(), 0);
}

void TestVaultFollower::eachProblemIsToldOnce()
{
    Followed f;
    TestVault stranger;
    QVERIFY(f.addForeignCopy(stranger, "ZZZZZZ2"));
    f.follower.start();
    QCOMPARE(f.problems.count(), 1);
    f.follower.mergeConflictCopies();
    f.follower.mergeConflictCopies();
    QCOMPARE(f.problems.count(), 1);

    TestVault another;
    QVERIFY(f.addForeignCopy(another, "YYYYYY3"));
    f.follower.mergeConflictCopies();
    QCOMPARE(f.problems.count(), 2); // a new copy is a new problem
    QVERIFY(f.problems[1][0].toString().contains("YYYYYY3"));
}

void TestVaultFollower::mergesACopyThatAppearsLater()
{
    Followed f;
    f.follower.start();
    QCOMPARE(f.rs->liveCount(), 1);
    QVERIFY(f.addCopy("QRSTUV7", "INSERT INTO Info (DomainName) VALUES ('later')"));
    QTRY_COMPARE(f.rs->liveCount(), 2);
    QCOMPARE(f.problems.count(), 0);
}

QTEST_GUILESS_MAIN(TestVaultFollower)
#include "test_vaultfollower.moc"
