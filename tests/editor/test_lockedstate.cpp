// SPDX-License-Identifier: GPL-3.0-or-later
// What the main window keeps across a lock, without the window: the typed texts in guarded
// memory, putting them back on the record, and the record the source returns to.

#include "testvault.h"

#include "editor/lockedstate.h"
#include "store/database.h"
#include "store/recordset.h"

#include <QtTest>

#include <sodium.h>

#include <cstring>

using testing_support::TestVault;

namespace {

// Three records d0..d2 (the second with a Null e-mail and empty notes) and a record set over them.
struct Records {
    TestVault vault;
    std::vector<qint64> ids;
    std::unique_ptr<store::Database> db;
    std::unique_ptr<store::Recordset> rs;

    Records()
    {
        std::vector<store::AccountRecord> recs;
        for (int i = 0; i < 3; ++i)
            recs.push_back(testing_support::record(QStringLiteral("d%1").arg(i), QStringLiteral("e%1").arg(i),
                                                   QStringLiteral("a%1").arg(i), QStringLiteral("p%1").arg(i),
                                                   QStringLiteral("n%1").arg(i)));
        recs[1].values[store::FieldEMail] = std::nullopt;
        recs[1].values[store::FieldMoreInformation] = QString(""); // empty, not Null
        ids = vault.add(recs);
        db = vault.openDatabase();
        rs = std::make_unique<store::Recordset>(*db);
        rs->open();
    }
    QString current() const
    {
        return rs->hasCurrent() ? rs->value(store::FieldDomainName).value_or(QStringLiteral("<null>"))
                                : QStringLiteral("<none>");
    }
};

std::unique_ptr<core::SecureBytes> copyOf(const core::SecureBytes& bytes, size_t size)
{
    auto copy = std::make_unique<core::SecureBytes>(size);
    std::memcpy(copy->data(), bytes.data(), std::min(size, bytes.size()));
    return copy;
}

} // namespace

class TestLockedState : public QObject {
    Q_OBJECT
private slots:
    void textsComeBackAsTyped_data();
    void textsComeBackAsTyped();
    void sealedTextsOpenOnlyUnderTheirKey();
    void unpackingStopsAtTheEnd_data();
    void unpackingStopsAtTheEnd();
    void typedTextsBecomePendingWhereTheyDiffer_data();
    void typedTextsBecomePendingWhereTheyDiffer();
    void positionAfterLock_data();
    void positionAfterLock();
};

void TestLockedState::textsComeBackAsTyped_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("five empty boxes") << QStringList(5, QString());
    QTest::newRow("plain") << QStringList{"example.org", "me@example.org", "me", "hunter2", "two\nlines"};
    QTest::newRow("beyond the basic plane, and a NUL")
        << QStringList{QString::fromUtf8("\xF0\x9F\x94\x91 key"), QString(QChar(0)) + "after", "ä", "", "x"};
    QTest::newRow("notes at their limit") << QStringList{"d", "e", "a", "p", QString(488, QLatin1Char('n'))};
}

void TestLockedState::textsComeBackAsTyped()
{
    QFETCH(QStringList, texts);
    const auto packed = editor::packTexts(texts);
    QCOMPARE(editor::unpackTexts(*packed), texts);
}

// Sealed, the texts are nowhere in the clear; they open under the same vault key only, and a
// changed byte (or a cut) opens nothing.
void TestLockedState::sealedTextsOpenOnlyUnderTheirKey()
{
    const QStringList texts{"example.org", "me@example.org", "me", "hunter2-sealed", QString::fromUtf8("n\xC3\xB6tes")};
    core::SecureBytes key(32);
    randombytes_buf(key.data(), key.size());
    const QByteArray sealed = editor::sealTexts(texts, key);
    for (const QString& t : texts) {
        QVERIFY2(!sealed.contains(t.toUtf8()), qPrintable(t));
        QVERIFY2(!sealed.contains(QByteArray(reinterpret_cast<const char*>(t.utf16()), t.size() * 2)), qPrintable(t));
    }
    QCOMPARE(editor::openSealedTexts(sealed, key), std::optional<QStringList>(texts));
    // A fresh nonce each time: the same texts never seal alike.
    QVERIFY(editor::sealTexts(texts, key) != sealed);

    core::SecureBytes other(32);
    randombytes_buf(other.data(), other.size());
    QCOMPARE(editor::openSealedTexts(sealed, other), std::nullopt);
    QByteArray changed = sealed;
    changed[changed.size() - 1] = char(changed[changed.size() - 1] ^ 1);
    QCOMPARE(editor::openSealedTexts(changed, key), std::nullopt);
    QCOMPARE(editor::openSealedTexts(sealed.left(10), key), std::nullopt);
    QCOMPARE(editor::openSealedTexts(QByteArray(), key), std::nullopt);
}

// Only packTexts writes the block, but a short one must never be read past its end.
void TestLockedState::unpackingStopsAtTheEnd_data()
{
    QTest::addColumn<int>("cut"); // bytes taken off the end of a packed {"abc", "defgh"}
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("whole") << 0 << QStringList{"abc", "defgh"};
    QTest::newRow("inside the second text") << 2 << QStringList{"abc"};
    QTest::newRow("inside the second length") << 12 << QStringList{"abc"};
    QTest::newRow("only part of the first length") << 20 << QStringList{};
}

void TestLockedState::unpackingStopsAtTheEnd()
{
    QFETCH(int, cut);
    QFETCH(QStringList, texts);
    const auto packed = editor::packTexts({"abc", "defgh"});
    QCOMPARE(packed->size(), size_t(4 + 6 + 4 + 10));
    QCOMPARE(editor::unpackTexts(*copyOf(*packed, packed->size() - size_t(cut))), texts);

    // A length far beyond the block.
    const quint32 huge = 0x7fffffff;
    auto lying = copyOf(*packed, packed->size());
    std::memcpy(lying->data(), &huge, sizeof huge);
    QCOMPARE(editor::unpackTexts(*lying), QStringList{});
}

void TestLockedState::typedTextsBecomePendingWhereTheyDiffer_data()
{
    QTest::addColumn<QStringList>("typed");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<QString>("password");
    // The record has a Null e-mail: an empty box over it is no change, and it stays Null.
    QTest::newRow("as stored") << QStringList{"d1", "", "a1", "p1", ""} << false << "p1";
    QTest::newRow("a new password") << QStringList{"d1", "", "a1", "new", ""} << true << "new";
    QTest::newRow("nothing typed") << QStringList{} << false << "p1";
}

void TestLockedState::typedTextsBecomePendingWhereTheyDiffer()
{
    QFETCH(QStringList, typed);
    QFETCH(bool, pending);
    QFETCH(QString, password);
    Records r;
    r.rs->moveNext();
    editor::restoreTyped(*r.rs, typed);
    QCOMPARE(r.rs->hasPendingValues(), pending);
    QCOMPARE(r.rs->value(store::FieldPassword), store::Value(password));
    QCOMPARE(r.rs->value(store::FieldEMail), store::Value());
    QCOMPARE(r.rs->value(store::FieldMoreInformation), store::Value(QString()));
}

void TestLockedState::positionAfterLock_data()
{
    QTest::addColumn<int>("deleted");   // row deleted through the record set first, -1 for none
    QTest::addColumn<int>("kept");      // the row whose ID was kept, -1 for no record
    QTest::addColumn<qint64>("beyond"); // added to that ID: a record the source no longer has
    QTest::addColumn<QString>("current");
    QTest::newRow("the same record") << -1 << 1 << qint64(0) << "d1";
    QTest::newRow("no record kept: where it opened") << -1 << -1 << qint64(0) << "d0";
    QTest::newRow("deleted: the next one") << 1 << 1 << qint64(0) << "d2";
    QTest::newRow("deleted last: none current") << 2 << 2 << qint64(0) << "<none>";
    QTest::newRow("gone, above every ID: none current") << -1 << 2 << qint64(1000) << "<none>";
}

void TestLockedState::positionAfterLock()
{
    QFETCH(int, deleted);
    QFETCH(int, kept);
    QFETCH(qint64, beyond);
    QFETCH(QString, current);
    Records r;
    if (deleted >= 0) {
        r.rs->moveTo(deleted);
        r.rs->deleteRecord();
        r.rs->moveFirst();
    }
    editor::positionAfterLock(*r.rs, kept < 0 ? -1 : r.ids[size_t(kept)] + beyond);
    QCOMPARE(r.current(), current);
}

QTEST_GUILESS_MAIN(TestLockedState)
#include "test_lockedstate.moc"
