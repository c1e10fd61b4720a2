// SPDX-License-Identifier: GPL-3.0-or-later
// The record set: snapshot, position, fields, pending values and optimistic writes.

#include "storetest.h"
#include "testvault.h"

#include "store/database.h"
#include "store/recordset.h"

#include <QSignalSpy>
#include <QtTest>

#include <sqlite3.h>

using namespace storetest;
using core::Error;
using store::Recordset;
using testing_support::TestVault;

Q_DECLARE_METATYPE(core::Error::Kind)

namespace {

// A vault with three rows, one with Null and empty fields, and a record set open over it.
struct Fixture {
    // The order of the members matters: they are destroyed from last to first, so the record set
    // goes before the connection it was built on, and the connection before its vault.
    TestVault vault;
    std::vector<qint64> ids;
    std::unique_ptr<store::Database> db;
    std::unique_ptr<Recordset> rs;

    // Row i holds d, e, a, p and n followed by i, so a value seen in a test tells both its column
    // and its row: "p2" is the password of the third row. Passing 0 gives an empty table.
    explicit Fixture(int rows = 3)
    {
        std::vector<store::AccountRecord> recs;
        for (int i = 0; i < rows; ++i)
            recs.push_back(testing_support::record(QStringLiteral("d%1").arg(i), QStringLiteral("e%1").arg(i),
                                                   QStringLiteral("a%1").arg(i), QStringLiteral("p%1").arg(i),
                                                   QStringLiteral("n%1").arg(i)));
        // The second row gets the Null and the empty text; sets of one row or none go without.
        // Tests that need the two move to row 1 first.
        if (rows > 1) {
            recs[1].values[store::FieldEMail] = std::nullopt;
            recs[1].values[store::FieldMoreInformation] = QString(""); // empty, not Null
        }
        // With no rows nothing is added and ids stays empty, so ids may be indexed only up to the
        // number of rows asked for.
        if (rows)
            ids = vault.add(recs);
        db = vault.openDatabase();
        rs = std::make_unique<Recordset>(*db);
        rs->open();
    }
    // A Null field gives "<null>", but without a current record value() throws, so this is for use
    // on a live row.
    QString domain() const { return rs->value(store::FieldDomainName).value_or("<null>"); }
    // Runs sql on a second connection of its own, as another program would.
    void other(const char* sql, std::initializer_list<store::Value> params = {})
    {
        // The connection lasts for this one call. The statement is declared after it and so is
        // finished first.
        auto second = vault.openDatabase();
        store::Statement st(*second, sql);
        // SQLite numbers its parameters from 1, not 0.
        int i = 1;
        for (const auto& p : params)
            st.bind(i++, p);
        // One step runs an INSERT, UPDATE or DELETE to its end. Rows that a SELECT returned would
        // be ignored here.
        st.step();
    }
};

} // namespace

// Each test makes a vault of its own, so no state passes between tests and they can run alone or
// in another order. Most of them change the vault through the set, through a second connection, or
// both, and then compare the set's snapshot with vault.rows().
class TestRecordset : public QObject {
    Q_OBJECT
private slots:
    void opensInTableOrder();
    void snapshotIsStatic();
    void emptySetIsBothBofAndEof();
    void movesAndEnds();
    void moveErrorsAtTheEnds_data();
    void moveErrorsAtTheEnds();
    void fieldsByIndexAndName();
    void unknownFieldsThrow_data();
    void unknownFieldsThrow();
    void nullIsNotEmpty();
    void addNewGetsIdFromDatabase();
    void addNewThenCancelRestoresPosition_data();
    void addNewThenCancelRestoresPosition();
    void untouchedNewRowIsDroppedByAMove();
    void updateWritesOnlyChangedFields();
    void cancelUpdateRestoresStoredValues();
    void moveWritesPendingValues();
    void updateConflict_data();
    void updateConflict();
    void deleteThenMoveNextSkipsToNextLiveRow();
    void deleteLastRowLeavesEof();
    void deleteAllRows();
    void deleteConflict_data();
    void deleteConflict();
    void operationsWithoutCurrentRecord_data();
    void operationsWithoutCurrentRecord();
    void stateAndClose();
    void writesUseBoundParameters();
    void bytesFromAnotherProgram_data();
    void bytesFromAnotherProgram();
    void nullNextToEmptyInEveryColumn();
    void updatedRowsReadBack();
    void copyOfASnapshot_data();
    void copyOfASnapshot();
};

void TestRecordset::opensInTableOrder()
{
    TestVault vault;
    // IDs out of insertion order: table order is the order of the rowid, which no ORDER BY fixes.
    vault.openDatabase()->exec("INSERT INTO Info (ID, DomainName) VALUES (30, 'thirty'), (10, 'ten'), (20, 'twenty')");
    auto db = vault.openDatabase();
    Recordset rs(*db);
    // The spy is attached before open(), as the signal it counts is sent during that call.
    QSignalSpy reset(&rs, &Recordset::reset);
    rs.open();
    QCOMPARE(reset.count(), 1);
    QCOMPARE(rs.state(), int(Recordset::adStateOpen));
    QCOMPARE(rs.rowCount(), 3);
    QCOMPARE(rs.liveCount(), 3);
    QStringList seen;
    for (; !rs.isEOF(); rs.moveNext())
        seen << *rs.value("ID") + "=" + *rs.value("DomainName");
    QCOMPARE(seen, (QStringList{"10=ten", "20=twenty", "30=thirty"}));
    QCOMPARE(rs.rowCount(), int(vault.rows().size()));
}

// Changes made by another connection must not show in an open set, neither new rows, nor new
// values, nor deletions. Only a second open() brings them in.
void TestRecordset::snapshotIsStatic()
{
    Fixture f;
    f.other("INSERT INTO Info (DomainName) VALUES ('later')");
    f.other("UPDATE Info SET DomainName = 'renamed' WHERE ID = ?", {QString::number(f.ids[0])});
    f.other("DELETE FROM Info WHERE ID = ?", {QString::number(f.ids[2])});
    // The table also holds three rows by now, one added and one deleted, so the count alone proves
    // nothing. The names tell the snapshot from the table: the last row is still d2, which is gone
    // from the file.
    QCOMPARE(f.rs->rowCount(), 3);
    QCOMPARE(f.domain(), QStringLiteral("d0"));
    f.rs->moveLast();
    QCOMPARE(f.domain(), QStringLiteral("d2"));

    f.rs->open(); // reading again sees it all
    QCOMPARE(f.rs->rowCount(), 3);
    QCOMPARE(f.domain(), QStringLiteral("renamed"));
    f.rs->moveLast();
    QCOMPARE(f.domain(), QStringLiteral("later"));
}

void TestRecordset::emptySetIsBothBofAndEof()
{
    Fixture f(0);
    QCOMPARE(f.rs->rowCount(), 0);
    QVERIFY(f.rs->isBOF());
    QVERIFY(f.rs->isEOF());
    QVERIFY(!f.rs->hasCurrent());
    QCOMPARE(f.rs->currentRow(), -1);
    // On an empty set the jumps to the first and last row do nothing and raise no error, while the
    // single steps below are errors because the set is already at both ends.
    f.rs->moveFirst();
    f.rs->moveLast();
    QVERIFY(f.rs->isBOF() && f.rs->isEOF());
    QVERIFY(errorFrom([&] { f.rs->moveNext(); }));
    QVERIFY(errorFrom([&] { f.rs->movePrevious(); }));
    const auto err = errorFrom([&] { f.rs->value(store::FieldDomainName); });
    QVERIFY(err);
    QCOMPARE(err->kind(), Error::Kind::NoRecord);
}

void TestRecordset::movesAndEnds()
{
    Fixture f;
    // The spy starts after the fixture has opened the set, so the signals of open() are not in the
    // count checked further down.
    QSignalSpy moved(f.rs.get(), &Recordset::currentChanged);
    // Opened on the first row.
    QVERIFY(!f.rs->isBOF() && !f.rs->isEOF());
    QCOMPARE(f.rs->currentRow(), 0);
    f.rs->moveNext();
    QCOMPARE(f.domain(), QStringLiteral("d1"));
    f.rs->moveLast();
    QCOMPARE(f.domain(), QStringLiteral("d2"));
    // Stepping past the last row is allowed once and leads to EOF, a position of its own without a
    // record. A further step is the error tested in moveErrorsAtTheEnds().
    f.rs->moveNext();
    QVERIFY(f.rs->isEOF());
    QVERIFY(!f.rs->isBOF());
    QVERIFY(!f.rs->hasCurrent());
    f.rs->movePrevious(); // back from EOF onto the last row
    QCOMPARE(f.domain(), QStringLiteral("d2"));
    f.rs->moveFirst();
    QCOMPARE(f.domain(), QStringLiteral("d0"));
    f.rs->movePrevious();
    QVERIFY(f.rs->isBOF());
    QVERIFY(!f.rs->isEOF());
    f.rs->moveNext(); // on from BOF onto the first row
    QCOMPARE(f.domain(), QStringLiteral("d0"));
    f.rs->moveTo(2);
    QCOMPARE(f.domain(), QStringLiteral("d2"));
    // One signal for each of the eight moves so far: three moveNext, two movePrevious, and one
    // each of moveFirst, moveLast and moveTo.
    QCOMPARE(moved.count(), 8);
    // With three rows the legal targets are 0 to 2. A refused move leaves the position where it
    // was, which the last line checks.
    QVERIFY(errorFrom([&] { f.rs->moveTo(3); }));
    QVERIFY(errorFrom([&] { f.rs->moveTo(-1); }));
    QCOMPARE(f.domain(), QStringLiteral("d2"));
}

void TestRecordset::moveErrorsAtTheEnds_data()
{
    QTest::addColumn<bool>("atEof"); // else at BOF
    QTest::newRow("MoveNext at EOF") << true;
    QTest::newRow("MovePrevious at BOF") << false;
}

void TestRecordset::moveErrorsAtTheEnds()
{
    QFETCH(bool, atEof);
    Fixture f;
    if (atEof) {
        f.rs->moveLast();
        f.rs->moveNext();
    } else {
        // The set opens on its first row, so a single step back reaches BOF.
        f.rs->movePrevious();
    }
    const auto err = errorFrom([&] { atEof ? f.rs->moveNext() : f.rs->movePrevious(); });
    QVERIFY(err);
    QCOMPARE(err->kind(), Error::Kind::NoRecord);
    QVERIFY(!err->text().isEmpty());
    // The row's flag is compared with both ends, so a failed step that slipped to the opposite
    // end, or back onto a record, would show.
    QCOMPARE(f.rs->isEOF(), atEof); // the position did not change
    QCOMPARE(f.rs->isBOF(), !atEof);
}

void TestRecordset::fieldsByIndexAndName()
{
    Fixture f;
    // The ID and five text columns. The numbers are used as field indexes across these tests, so
    // their order is part of what is checked.
    QCOMPARE(f.rs->fieldCount(), 6);
    const QStringList names{"ID", "DomainName", "EMail", "AccountName", "Password", "MoreInformation"};
    for (int i = 0; i < 6; ++i) {
        QCOMPARE(f.rs->fieldName(i), names[i]);
        QCOMPARE(f.rs->fieldIndex(names[i]), i);
        QCOMPARE(f.rs->value(names[i]), f.rs->value(i));
    }
    QCOMPARE(*f.rs->value(0), QString::number(f.ids[0]));
    QCOMPARE(*f.rs->value("Password"), QStringLiteral("p0"));
    QCOMPARE(*f.rs->value("MoreInformation"), QStringLiteral("n0"));
}

void TestRecordset::unknownFieldsThrow_data()
{
    QTest::addColumn<QString>("name");
    // 0 means that the row tests its name. Index 0 is a real field, the ID, so it is free to serve
    // as the mark; the index rows use 6 and -1, the first values outside 0 to 5.
    QTest::addColumn<int>("index");
    QTest::newRow("unknown name") << "Notes" << 0;
    QTest::newRow("empty name") << QString() << 0;
    QTest::newRow("name with space") << "DomainName " << 0;
    QTest::newRow("index 6") << QString() << 6;
    QTest::newRow("index -1") << QString() << -1;
}

void TestRecordset::unknownFieldsThrow()
{
    QFETCH(QString, name);
    QFETCH(int, index);
    Fixture f;
    const auto err = errorFrom([&] { index ? f.rs->value(index) : f.rs->value(name); });
    QVERIFY(err);
    QCOMPARE(err->kind(), Error::Kind::BadInput);
    // Any text contains the empty string, so the check would say nothing for the rows without a
    // name.
    if (!name.isEmpty())
        QVERIFY2(err->text().contains(name), qPrintable(err->text()));
    // For a bad name either call may be the one that throws, fieldIndex() on the name or
    // fieldName() on what it returned; the test accepts both.
    QVERIFY(errorFrom([&] { index ? f.rs->fieldName(index) : f.rs->fieldName(f.rs->fieldIndex(name)); }));
}

void TestRecordset::nullIsNotEmpty()
{
    Fixture f;
    f.rs->moveNext();
    // Qt treats a null QString and an empty one as equal, so the difference rests on the optional:
    // store::Value() is Null, while a Value holding "" is a text without characters.
    QCOMPARE(f.rs->value("EMail"), store::Value());
    QCOMPARE(f.rs->value("MoreInformation"), store::Value(QString("")));
    QVERIFY(f.rs->value("MoreInformation").has_value());

    // Written back as they are: Null stays Null, the empty text stays empty.
    f.rs->setValue(store::FieldAccountName, std::nullopt);
    f.rs->setValue(store::FieldPassword, QString(""));
    f.rs->update();
    // Read from the vault and not from the set, whose own snapshot would not show a Null turned
    // into an empty text on its way to the file.
    const store::AccountRecord r = f.vault.rows()[1];
    QCOMPARE(r.values[store::FieldEMail], store::Value());
    QCOMPARE(r.values[store::FieldMoreInformation], store::Value(QString("")));
    QCOMPARE(r.values[store::FieldAccountName], store::Value());
    QCOMPARE(r.values[store::FieldPassword], store::Value(QString("")));
}

void TestRecordset::addNewGetsIdFromDatabase()
{
    Fixture f;
    // The next ID comes from the database, after the highest ever given, even a deleted one.
    f.other("INSERT INTO Info (ID, DomainName) VALUES (100, 'x')");
    // The row is gone again but its ID stays used up: the highest ID in the table is back to that
    // of the fixture's rows, and still the new row must get 101.
    f.other("DELETE FROM Info WHERE ID = 100");
    QSignalSpy inserted(f.rs.get(), &Recordset::rowInserted);

    f.rs->moveNext();
    f.rs->addNew();
    QVERIFY(f.rs->isAdding());
    QVERIFY(f.rs->hasCurrent());
    QVERIFY(!f.rs->isEOF() && !f.rs->isBOF());
    // The record being added is current, yet it has no row number until update() stores it.
    QCOMPARE(f.rs->currentRow(), -1);
    for (int i = 1; i < 6; ++i)
        QCOMPARE(f.rs->value(i), store::Value());
    // The ID is the database's to give, so setting it is refused even while a record is being
    // added.
    QVERIFY(errorFrom([&] { f.rs->setValue(store::FieldID, QString("5")); }));

    const QString notes = QStringLiteral("first line\nsecond line, ünïcødé ✓");
    f.rs->setValue(store::FieldDomainName, QString("new.example"));
    f.rs->setValue(store::FieldMoreInformation, notes);
    f.rs->update();
    QVERIFY(!f.rs->isAdding());
    QCOMPARE(inserted.count(), 1);
    // The signal carries the row's index in the snapshot: after rows 0 to 2 the new one is 3, and
    // it becomes the current row.
    QCOMPARE(inserted.first().first().toInt(), 3);
    QCOMPARE(f.rs->rowCount(), 4);
    QCOMPARE(f.rs->currentRow(), 3);
    QCOMPARE(*f.rs->value("ID"), QStringLiteral("101"));
    QCOMPARE(f.domain(), QStringLiteral("new.example"));

    const store::AccountRecord stored = f.vault.rows().back();
    QCOMPARE(stored.id, 101);
    // The set's row must equal the stored one including the ID, which was not known before the
    // insert.
    QCOMPARE(stored, f.rs->row(3));
    QCOMPARE(*stored.values[store::FieldMoreInformation], notes);
    QCOMPARE(stored.values[store::FieldEMail], store::Value());

    // The new row is an ordinary row now: it can be changed and deleted.
    f.rs->setValue(store::FieldEMail, QString("n@mail.example"));
    f.rs->update();
    f.rs->deleteRecord(Recordset::adAffectCurrent);
    // Three rows at the start, one added and one deleted. The delete also shows that the set knows
    // the row's values after the insert and the later change.
    QCOMPARE(f.vault.rows().size(), size_t(3));
}

void TestRecordset::addNewThenCancelRestoresPosition_data()
{
    QTest::addColumn<int>("moves"); // MoveNext presses from the first row before AddNew
    QTest::addColumn<int>("rows");
    QTest::newRow("on first row") << 0 << 3;
    QTest::newRow("on last row") << 2 << 3;
    // Three steps from the first row: to d1, to d2, then past the end.
    QTest::newRow("at EOF") << 3 << 3;
    QTest::newRow("empty set") << 0 << 0;
}

void TestRecordset::addNewThenCancelRestoresPosition()
{
    QFETCH(int, moves);
    QFETCH(int, rows);
    Fixture f(rows);
    for (int i = 0; i < moves; ++i)
        f.rs->moveNext();
    // The position is kept as three values because the row number alone is not enough: it cannot
    // tell one end from the other.
    const int row = f.rs->currentRow();
    const bool eof = f.rs->isEOF(), bof = f.rs->isBOF();
    f.rs->addNew();
    // A value is typed so that the cancel has something to discard. An untouched new record is the
    // case of untouchedNewRowIsDroppedByAMove().
    f.rs->setValue(store::FieldDomainName, QString("abandoned"));
    f.rs->cancelUpdate();
    QVERIFY(!f.rs->isAdding());
    QVERIFY(!f.rs->isEditing());
    QCOMPARE(f.rs->currentRow(), row);
    QCOMPARE(f.rs->isEOF(), eof);
    QCOMPARE(f.rs->isBOF(), bof);
    QCOMPARE(f.rs->rowCount(), rows);
    // The abandoned record must not have reached the file at any point, not even for a moment that
    // left a row behind.
    QCOMPARE(f.vault.rows().size(), size_t(rows));
}

void TestRecordset::untouchedNewRowIsDroppedByAMove()
{
    Fixture f;
    f.rs->addNew();
    // A move normally saves what is pending. Here no field was set, so the new record is dropped
    // and no empty row is inserted; moveWritesPendingValues() covers the case where one was set.
    f.rs->moveFirst();
    QVERIFY(!f.rs->isAdding());
    QCOMPARE(f.rs->rowCount(), 3);
    QCOMPARE(f.vault.rows().size(), size_t(3));
    QCOMPARE(f.domain(), QStringLiteral("d0"));
}

void TestRecordset::updateWritesOnlyChangedFields()
{
    Fixture f;
    f.rs->moveNext();
    QSignalSpy changed(f.rs.get(), &Recordset::rowChanged);
    // Another program changes a column this set does not touch: no conflict, and its value stays.
    f.other("UPDATE Info SET Password = 'theirs' WHERE ID = ?", {QString::number(f.ids[1])});
    f.rs->setValue(store::FieldDomainName, QString("mine"));
    QVERIFY(f.rs->hasPendingValues());
    QCOMPARE(f.domain(), QStringLiteral("mine")); // pending values show as the field's value
    // Until update() the file keeps the old value, although the set already shows the new one.
    QCOMPARE(f.vault.rows()[1].values[store::FieldDomainName], store::Value(QString("d1")));
    f.rs->update();
    QVERIFY(!f.rs->hasPendingValues());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toInt(), 1);

    const auto rows = f.vault.rows();
    QCOMPARE(*rows[1].values[store::FieldDomainName], QStringLiteral("mine"));
    // Had the update written the whole record from the snapshot, the old password p1 would have
    // replaced this one.
    QCOMPARE(*rows[1].values[store::FieldPassword], QStringLiteral("theirs"));
    QCOMPARE(*rows[0].values[store::FieldDomainName], QStringLiteral("d0"));
    QCOMPARE(*rows[2].values[store::FieldDomainName], QStringLiteral("d2"));
    QCOMPARE(*f.rs->row(1).values[store::FieldDomainName], QStringLiteral("mine"));

    // A second update from the new values works (the set now expects what it wrote).
    f.rs->setValue(store::FieldDomainName, QString("mine again"));
    // The check compares the stored value with the one the set expects. If the set still expected
    // d1 from the time it was opened, its own first update would now look like another program's
    // change.
    f.rs->update();
    QCOMPARE(*f.vault.rows()[1].values[store::FieldDomainName], QStringLiteral("mine again"));
    // Update without pending values is a no-op.
    f.rs->update();
    // Two updates wrote something and sent a signal each; the third, with nothing pending, sent
    // none.
    QCOMPARE(changed.count(), 2);
}

void TestRecordset::cancelUpdateRestoresStoredValues()
{
    Fixture f;
    QSignalSpy current(f.rs.get(), &Recordset::currentChanged);
    f.rs->setValue(store::FieldDomainName, QString("typed"));
    f.rs->setValue(store::FieldMoreInformation, std::nullopt);
    f.rs->cancelUpdate();
    // The count of one also shows that the two setValue() calls sent no such signal themselves.
    QCOMPARE(current.count(), 1); // bound widgets show the stored values again
    QVERIFY(!f.rs->isEditing());
    QCOMPARE(f.domain(), QStringLiteral("d0"));
    QCOMPARE(*f.rs->value("MoreInformation"), QStringLiteral("n0"));
    QCOMPARE(*f.vault.rows()[0].values[store::FieldDomainName], QStringLiteral("d0"));
}

void TestRecordset::moveWritesPendingValues()
{
    Fixture f;
    f.rs->setValue(store::FieldAccountName, QString("moved away"));
    f.rs->moveNext();
    QCOMPARE(*f.vault.rows()[0].values[store::FieldAccountName], QStringLiteral("moved away"));
    // The set stands on the second row with nothing pending, so this starts a new record without
    // writing first.
    f.rs->addNew();
    f.rs->setValue(store::FieldDomainName, QString("added then moved"));
    // The new record has a value, so leaving it inserts it as the fourth row, and the move still
    // ends on the first.
    f.rs->moveFirst();
    QCOMPARE(f.vault.rows().size(), size_t(4));
    QCOMPARE(*f.vault.rows()[3].values[store::FieldDomainName], QStringLiteral("added then moved"));
    QCOMPARE(f.domain(), QStringLiteral("d0"));
}

void TestRecordset::updateConflict_data()
{
    // Each statement runs on the fixture's second row, which holds the Null EMail and the empty
    // MoreInformation that the middle two cases start from.
    QTest::addColumn<QByteArray>("sql"); // what another connection does to the second row
    QTest::newRow("changed the same field") << QByteArray("UPDATE Info SET DomainName = 'theirs' WHERE ID = ?");
    // In SQL a comparison with = is not true when either side is Null, so the check for a change
    // has to treat Null as a value of its own.
    QTest::newRow("changed Null to a value") << QByteArray("UPDATE Info SET EMail = 'theirs' WHERE ID = ?");
    QTest::newRow("changed empty to Null") << QByteArray("UPDATE Info SET MoreInformation = NULL WHERE ID = ?");
    QTest::newRow("deleted it") << QByteArray("DELETE FROM Info WHERE ID = ?");
}

void TestRecordset::updateConflict()
{
    QFETCH(QByteArray, sql);
    Fixture f;
    f.rs->moveNext();
    f.other(sql.constData(), {QString::number(f.ids[1])});
    // Taken after the other program's write and before the failing update, so it holds what must
    // survive.
    const auto before = f.vault.rows();

    // The three fields cover the columns that the cases change. A change in a column that is not
    // written would be no conflict, as updateWritesOnlyChangedFields() shows.
    f.rs->setValue(store::FieldDomainName, QString("mine"));
    f.rs->setValue(store::FieldEMail, QString("mine@mail.example"));
    f.rs->setValue(store::FieldMoreInformation, QString("my notes"));
    const auto err = errorFrom([&] { f.rs->update(); });
    QVERIFY2(err, "overwrote another program's change");
    QCOMPARE(err->kind(), Error::Kind::Conflict);
    // The message names the vault's file, so that the user can tell which one was changed.
    QVERIFY2(err->text().contains(f.vault.databasePath()), qPrintable(err->text()));
    // Nothing was overwritten, and the user's values are still pending.
    QCOMPARE(f.vault.rows(), before);
    QVERIFY(f.rs->hasPendingValues());
    QCOMPARE(f.domain(), QStringLiteral("mine"));
    QCOMPARE(*f.rs->value("MoreInformation"), QStringLiteral("my notes"));
    // The record's snapshot is what is stored now: cancelling shows it, and saving again works on it.
    const bool deleted = sql.startsWith("DELETE");
    // A deleted record and a changed one are both conflicts, but the set must tell them apart, as
    // the next save differs: it inserts the first and updates the second.
    QCOMPARE(f.rs->currentIsGone(), deleted);
    if (deleted) {
        // A move does not bring it back behind anyone's back; only a save does.
        QVERIFY(errorFrom([&] { f.rs->moveNext(); }));
        QCOMPARE(f.rs->currentRow(), 1);
        // Saving a second time after the conflict inserts the record anew as the last row.
        f.rs->update();
        QCOMPARE(f.vault.rows().size(), before.size() + 1);
        QCOMPARE(f.vault.rows().back().values[store::FieldDomainName], QStringLiteral("mine"));
        // AccountName was not among the pending values, so it can only come from the snapshot. The
        // whole record is put back, not just the fields that were typed.
        QCOMPARE(f.vault.rows().back().values[store::FieldAccountName], QStringLiteral("a1"));
        return;
    }
    // The failed update has read the row again, so the snapshot now agrees with the file while the
    // typed values stay on top of it.
    QCOMPARE(f.rs->row(1).values, before[1].values);
    f.rs->cancelUpdate();
    QCOMPARE(f.rs->currentRow(), 1);
    QCOMPARE(f.rs->value(store::FieldDomainName), before[1].values[store::FieldDomainName]);
    f.rs->setValue(store::FieldDomainName, QString("mine"));
    // This passes because the set now expects the other program's values. The cancel dropped the
    // other two fields, so EMail keeps what was stored.
    f.rs->update();
    QCOMPARE(*f.vault.rows()[1].values[store::FieldDomainName], QStringLiteral("mine"));
    QCOMPARE(f.vault.rows()[1].values[store::FieldEMail], before[1].values[store::FieldEMail]);
}

void TestRecordset::deleteThenMoveNextSkipsToNextLiveRow()
{
    Fixture f(5);
    QSignalSpy changed(f.rs.get(), &Recordset::rowChanged);
    f.rs->moveTo(2);
    f.rs->deleteRecord();
    QCOMPARE(changed.count(), 1);
    QVERIFY(f.rs->isDeleted(2));
    QCOMPARE(f.rs->liveCount(), 4);
    // A deleted row keeps its place in the snapshot and is only marked, so the indexes of the rows
    // after it do not shift. Code that counts records needs liveCount(), code that walks indexes
    // needs rowCount() and isDeleted().
    QCOMPARE(f.rs->rowCount(), 5);
    // Still positioned on the deleted row, which has no fields now.
    QVERIFY(!f.rs->isEOF() && !f.rs->isBOF());
    QVERIFY(!f.rs->hasCurrent());
    QVERIFY(errorFrom([&] { f.rs->value(store::FieldDomainName); }));
    // Deleting twice is an error, since the position no longer has a record.
    QVERIFY(errorFrom([&] { f.rs->deleteRecord(); }));

    f.rs->moveTo(3);
    f.rs->deleteRecord();
    // Rows 2 and 3 are deleted and the position is on 3, so the next live row is 4. Going back
    // from there has to pass over both.
    f.rs->moveNext();
    QCOMPARE(f.domain(), QStringLiteral("d4"));
    f.rs->movePrevious(); // back over both deleted rows
    QCOMPARE(f.domain(), QStringLiteral("d1"));
    // moveTo() does not look for a neighbour: a deleted row is refused like an index outside the
    // set.
    QVERIFY(errorFrom([&] { f.rs->moveTo(2); }));

    QStringList left;
    for (f.rs->moveFirst(); !f.rs->isEOF(); f.rs->moveNext())
        left << f.domain();
    QCOMPARE(left, (QStringList{"d0", "d1", "d4"}));
    QCOMPARE(f.vault.rows().size(), size_t(3));
}

void TestRecordset::deleteLastRowLeavesEof()
{
    Fixture f;
    f.rs->moveLast();
    f.rs->deleteRecord();
    f.rs->moveNext();
    QVERIFY(f.rs->isEOF());
    // The last live row is now index 1. The deleted row at index 2 still exists in the snapshot
    // and must not be landed on.
    f.rs->moveLast();
    QCOMPARE(f.domain(), QStringLiteral("d1"));
}

void TestRecordset::deleteAllRows()
{
    Fixture f(2);
    f.rs->deleteRecord();
    // Deleting does not move the position, so a step is needed to reach the second row before it
    // can be deleted too.
    f.rs->moveNext();
    f.rs->deleteRecord();
    f.rs->moveNext();
    QVERIFY(f.rs->isEOF());
    QVERIFY(f.rs->isBOF()); // nothing left: both ends at once
    QCOMPARE(f.rs->liveCount(), 0);
    f.rs->moveFirst();
    QVERIFY(f.rs->isEOF() && f.rs->isBOF());
    QVERIFY(f.vault.rows().empty());
}

void TestRecordset::deleteConflict_data()
{
    QTest::addColumn<QByteArray>("sql");
    QTest::newRow("already deleted") << QByteArray("DELETE FROM Info WHERE ID = ?");
    // A delete compares the whole record, unlike an update, which looks at the fields it writes. A
    // new password is therefore a conflict, though the delete itself sets no field.
    QTest::newRow("changed meanwhile") << QByteArray("UPDATE Info SET Password = 'new' WHERE ID = ?");
}

void TestRecordset::deleteConflict()
{
    QFETCH(QByteArray, sql);
    Fixture f;
    f.other(sql.constData(), {QString::number(f.ids[0])});
    const auto before = f.vault.rows();
    const auto err = errorFrom([&] { f.rs->deleteRecord(Recordset::adAffectCurrent); });
    // A DELETE that matches no row is no error to SQLite, so the set has to notice by itself that
    // nothing was removed.
    QVERIFY2(err, "a delete that removed nothing was taken as done");
    QCOMPARE(err->kind(), Error::Kind::Conflict);
    QVERIFY2(err->text().contains(f.vault.databasePath()), qPrintable(err->text()));
    QCOMPARE(f.vault.rows(), before);
    // After the conflict the row stays live and current, even where the file no longer has it.
    QVERIFY(!f.rs->isDeleted(0));
    QCOMPARE(f.rs->liveCount(), 3);
    QCOMPARE(f.domain(), QStringLiteral("d0"));
}

void TestRecordset::operationsWithoutCurrentRecord_data()
{
    QTest::addColumn<int>("where"); // 0 BOF, 1 EOF, 2 empty set, 3 closed
    QTest::addColumn<int>("op");    // 0 Delete, 1 field value, 2 set a field
    static const char* const places[] = {"BOF", "EOF", "empty", "closed"};
    static const char* const ops[] = {"Delete", "read field", "write field"};
    // Four places with three operations each give twelve rows, with tags such as "EOF, read
    // field".
    for (int where = 0; where < 4; ++where)
        for (int op = 0; op < 3; ++op)
            QTest::addRow("%s, %s", places[where], ops[op]) << where << op;
}

void TestRecordset::operationsWithoutCurrentRecord()
{
    QFETCH(int, where);
    QFETCH(int, op);
    // Only the empty case starts without rows. The closed set has two rows in its vault, so the
    // error there comes from the set being closed.
    Fixture f(where == 2 ? 0 : 2);
    if (where == 0)
        f.rs->movePrevious();
    else if (where == 1) {
        f.rs->moveLast();
        f.rs->moveNext();
    } else if (where == 3)
        f.rs->close();
    const auto err = errorFrom([&] {
        if (op == 0)
            f.rs->deleteRecord();
        else if (op == 1)
            f.rs->value(store::FieldDomainName);
        else
            f.rs->setValue(store::FieldDomainName, QString("x"));
    });
    QVERIFY(err);
    QCOMPARE(err->kind(), Error::Kind::NoRecord);
    QVERIFY(!err->text().isEmpty());
    // The refused write must not leave an edit begun, as a later move would try to save it.
    QVERIFY(!f.rs->isEditing());
    QCOMPARE(f.vault.rows().size(), size_t(where == 2 ? 0 : 2));
}

void TestRecordset::stateAndClose()
{
    TestVault vault;
    vault.fill(2);
    auto db = vault.openDatabase();
    Recordset rs(*db);
    QCOMPARE(rs.state(), int(Recordset::adStateClosed));
    QVERIFY(errorFrom([&] { rs.moveFirst(); }));
    rs.open();
    // Compared as a plain number here and with the enumerator above, so the value of adStateOpen
    // is held to 1, and that of adStateClosed to 0 below.
    QCOMPARE(rs.state(), 1);
    rs.setValue(store::FieldDomainName, QString("dropped on close"));
    QSignalSpy reset(&rs, &Recordset::reset);
    // Closing drops the typed value without saving, unlike a move. The check of site0.example
    // further down proves that the file was not touched.
    rs.close();
    QCOMPARE(rs.state(), 0);
    QCOMPARE(reset.count(), 1);
    QCOMPARE(rs.rowCount(), 0);
    QVERIFY(!rs.isEditing());
    // A closed set refuses each of these calls, even update() and cancelUpdate(), which are not
    // allowed to pass quietly as having nothing to do.
    QVERIFY(errorFrom([&] { rs.moveNext(); }));
    QVERIFY(errorFrom([&] { rs.addNew(); }));
    QVERIFY(errorFrom([&] { rs.update(); }));
    QVERIFY(errorFrom([&] { rs.cancelUpdate(); }));
    rs.close(); // closing twice is harmless
    // The second close sends no further reset.
    QCOMPARE(reset.count(), 1);
    QCOMPARE(*vault.rows()[0].values[store::FieldDomainName], QStringLiteral("site0.example"));
    rs.open(); // and it opens again
    QCOMPARE(rs.rowCount(), 2);
}

void TestRecordset::writesUseBoundParameters()
{
    // Values that would break SQL built from text go in and come back as they are.
    Fixture f(1);
    // The quote and bracket would end a literal, the dashes would comment out the rest, and % and
    // _ are wildcards in LIKE. The backslash and the double quote are there for code that escapes.
    const QString nasty = QStringLiteral("x'); DROP TABLE Info; --\"%_\\");
    f.rs->setValue(store::FieldPassword, nasty);
    f.rs->update();
    f.rs->addNew();
    f.rs->setValue(store::FieldDomainName, nasty);
    f.rs->update();
    // Opened again so that the values compared come from the file and not from what the set
    // remembers.
    f.rs->open();
    QCOMPARE(f.rs->rowCount(), 2);
    QCOMPARE(*f.rs->value("Password"), nasty);
    f.rs->moveNext();
    QCOMPARE(f.domain(), nasty);
    // A delete looks for the record by its values as well, so the text has to match in a condition
    // too and not only be stored.
    f.rs->deleteRecord();
    QCOMPARE(f.vault.rows().size(), size_t(1));
}

namespace {

// Writes `bytes` into `column` of row `id` as a text, byte for byte, as another program may.
void writeRawText(TestVault& vault, const char* column, qint64 id, const QByteArray& bytes)
{
    auto db = vault.openDatabase();
    // A column name cannot be a bound parameter, so it is joined into the SQL. It comes from the
    // tests as a literal; the bytes and the ID are bound.
    store::Statement st(*db, (QByteArray("UPDATE Info SET ") + column + " = ? WHERE ID = ?").constData());
    // The bytes are bound directly. Going through a QString would replace invalid sequences before
    // they reached the file.
    st.bindText(1, bytes);
    st.bind(2, id);
    st.step();
}

QByteArray storedBytes(TestVault& vault, const char* column, qint64 id)
{
    auto db = vault.openDatabase();
    store::Statement st(*db, (QByteArray("SELECT ") + column + " FROM Info WHERE ID = ?").constData());
    st.bind(1, id);
    // The marker keeps a missing row apart from a row whose column is empty.
    if (!st.step())
        return "<no row>";
    // Read as raw bytes, with no decoding that could hide a change.
    return st.blobBytes(0).toByteArray();
}

} // namespace

void TestRecordset::bytesFromAnotherProgram_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The length must be given, as the constructor would otherwise stop at the first NUL. Nine
    // counts the literal's own terminator, so the bytes end in two NULs.
    QTest::newRow("NUL inside") << QByteArray("be\0fore\0", 9);
    QTest::newRow("NUL only") << QByteArray(1, '\0');
    QTest::newRow("invalid UTF-8") << QByteArray("caf\xe9 \xff\xfe end");
    // The first two bytes of a three-byte sequence; the last row has the whole of it, e2 82 ac.
    QTest::newRow("cut sequence at the end") << QByteArray("\xe2\x82");
    // Two bytes that would spell a slash, which UTF-8 allows only as the single byte 2f. The x
    // after them shows whether decoding picks up again.
    QTest::newRow("overlong encoding") << QByteArray("\xc0\xafx");
    QTest::newRow("valid multi-byte") << QByteArray("\xc3\xa4rger \xe2\x82\xac \xf0\x9d\x84\x9e");
}

void TestRecordset::bytesFromAnotherProgram()
{
    QFETCH(QByteArray, bytes);
    Fixture f;
    writeRawText(f.vault, "EMail", f.ids[0], bytes);
    f.rs->open();
    // Read as a decoded text would always have read them, in every way a view reads them.
    const QString shown = QString::fromUtf8(bytes);
    QCOMPARE(f.rs->value(store::FieldEMail), store::Value(shown));
    QCOMPARE(f.rs->rowValue(0, store::FieldEMail), store::Value(shown));
    QCOMPARE(f.rs->row(0).values[store::FieldEMail], store::Value(shown));
    QCOMPARE(f.rs->value(store::FieldAccountName), store::Value(QString("a0"))); // its neighbour

    // Changing another field leaves the bytes as they were, and is no conflict with itself.
    f.rs->setValue(store::FieldPassword, QString("changed"));
    f.rs->update();
    // The stored bytes are compared and not the shown text, since several different byte strings
    // decode to the same replacement characters.
    QCOMPARE(storedBytes(f.vault, "EMail", f.ids[0]), bytes);
    QCOMPARE(*f.vault.rows()[0].values[store::FieldPassword], QStringLiteral("changed"));
    QCOMPARE(f.rs->value(store::FieldEMail), store::Value(shown));
    // And the row can be deleted.
    f.rs->deleteRecord();
    // The delete compares the whole record, so the set has to keep the bytes as read. The byte e9
    // in the third case is shown as U+FFFD, which encodes back to ef bf bd and would not match the
    // file.
    QCOMPARE(f.vault.rows().size(), size_t(2));
}

void TestRecordset::nullNextToEmptyInEveryColumn()
{
    // Both take no bytes in the snapshot; only the Null is Null, wherever the two stand.
    for (int nullField = store::FieldDomainName; nullField < store::FieldCount; ++nullField) {
        TestVault vault;
        store::AccountRecord r;
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
            r.values[size_t(f)] = f == nullField ? store::Value() : QString("");
        // The field after the Null one gets the x, wrapping at the end: with six fields, 1 gives 1
        // % 5 + 1 = 2 and 5 gives 5 % 5 + 1 = 1. It is therefore never the Null field itself and
        // never the ID.
        r.values[size_t(nullField % (store::FieldCount - 1) + 1)] = QString("x"); // one with bytes
        // The same record twice, so the fields are also read from a row that does not start at the
        // beginning of the snapshot's data.
        vault.add({r, r});
        auto db = vault.openDatabase();
        Recordset rs(*db);
        rs.open();
        for (int row = 0; row < 2; ++row) {
            for (int f = store::FieldDomainName; f < store::FieldCount; ++f) {
                QCOMPARE(rs.rowValue(row, f), r.values[size_t(f)]);
                // The raw bytes must tell Null from empty too, and not just the decoded value.
                QCOMPARE(rs.rowBytes(row, f).has_value(), r.values[size_t(f)].has_value());
            }
        }
        QCOMPARE(rs.row(1).values, r.values);
    }
}

void TestRecordset::updatedRowsReadBack()
{
    Fixture f;
    // A row changed twice, one Null becoming a text and one text becoming Null.
    f.rs->moveNext();
    f.rs->setValue(store::FieldEMail, QString("now set"));
    f.rs->setValue(store::FieldAccountName, std::nullopt);
    f.rs->update();
    f.rs->setValue(store::FieldMoreInformation, QStringLiteral("line one\nline two ✓"));
    f.rs->update();
    // Enough new rows that the snapshot's storage grows several times after the change.
    for (int i = 0; i < 40; ++i) {
        f.rs->addNew();
        // "added 0 " has 8 characters, so 200 copies make 1600, and from i = 10 on it is 1800. The
        // forty rows come to 70000 characters.
        f.rs->setValue(store::FieldDomainName, QStringLiteral("added %1 ").arg(i).repeated(200));
        // Odd rows get an empty text and even rows keep Null, so the two alternate in the rows
        // being added.
        if (i % 2)
            f.rs->setValue(store::FieldMoreInformation, QString(""));
        f.rs->update();
    }
    // Every row reads back as the database holds it, and as a fresh set reads it.
    const std::vector<store::AccountRecord> stored = f.vault.rows();
    QCOMPARE(f.rs->rowCount(), int(stored.size()));
    // Compares 43 rows, among them the one changed before the growth, whose values must not have
    // been lost or moved.
    for (int i = 0; i < f.rs->rowCount(); ++i)
        QCOMPARE(f.rs->row(i), stored[size_t(i)]);
    QCOMPARE(*stored[1].values[store::FieldEMail], QStringLiteral("now set"));
    QCOMPARE(stored[1].values[store::FieldAccountName], store::Value());
    QCOMPARE(*stored[1].values[store::FieldDomainName], QStringLiteral("d1"));
    // The changed row is still the one the optimistic check expects.
    f.rs->moveTo(1);
    f.rs->setValue(store::FieldPassword, QString("third change"));
    f.rs->update();
    QCOMPARE(*f.vault.rows()[1].values[store::FieldPassword], QStringLiteral("third change"));
}

// A second set over the same file takes the first one's rows only while nothing else wrote since
// they were read; either way it holds what a read would give.
void TestRecordset::copyOfASnapshot_data()
{
    QTest::addColumn<QString>("before");
    // What openCopyOf() must return: true when it took over the source's rows, false when it read
    // the table itself.
    QTest::addColumn<bool>("copied");
    QTest::newRow("as read") << "" << true;
    QTest::newRow("after its own Update, Add New and Delete") << "own" << true;
    QTest::newRow("another connection wrote") << "other" << false;
    // The write uses the source's own connection but goes past the set, which still holds d2.
    // Watching for other connections alone would miss it.
    QTest::newRow("its connection wrote outside the set") << "beside" << false;
    QTest::newRow("the source closed") << "closed" << false;
}

void TestRecordset::copyOfASnapshot()
{
    QFETCH(QString, before);
    QFETCH(bool, copied);
    Fixture f;
    if (before == "own") {
        f.rs->moveNext();
        f.rs->setValue(store::FieldEMail, QString("now set ✓"));
        f.rs->update();
        f.rs->addNew();
        f.rs->setValue(store::FieldDomainName, QString("added"));
        f.rs->update();
        f.rs->moveFirst();
        // The source now has four rows with the first marked deleted. The copy must hold just the
        // three live ones, which is why rowCount() and liveCount() are both compared with the
        // stored rows below.
        f.rs->deleteRecord();
        f.rs->moveNext();
        f.rs->setValue(store::FieldPassword, QString("typed, not saved")); // pending: not in the copy
    } else if (before == "other") {
        f.other("UPDATE Info SET Password = 'changed there' WHERE ID = ?", {QString::number(f.ids[2])});
    } else if (before == "beside") {
        f.db->exec("DELETE FROM Info WHERE DomainName = 'd2'");
    } else if (before == "closed") {
        f.rs->close();
    }
    auto db = f.vault.openDatabase();
    Recordset copy(*db);
    // No open() follows in either case: when the rows cannot be taken over, the call has already
    // read them, so the checks below are the same for both.
    QCOMPARE(copy.openCopyOf(*f.rs), copied);
    const std::vector<store::AccountRecord> stored = f.vault.rows();
    QCOMPARE(copy.rowCount(), int(stored.size()));
    QCOMPARE(copy.liveCount(), int(stored.size()));
    for (int i = 0; i < copy.rowCount(); ++i)
        QCOMPARE(copy.row(i), stored[size_t(i)]);
    // The copy starts on its own first row, wherever the source stood; in the "own" case that was
    // its second.
    QCOMPARE(copy.currentRow(), stored.empty() ? -1 : 0);
}

// This main makes a QCoreApplication but no GUI application, so the tests run without a display.
QTEST_GUILESS_MAIN(TestRecordset)
#include "test_recordset.moc"
