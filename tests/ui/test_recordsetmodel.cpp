// SPDX-License-Identifier: GPL-3.0-or-later
// The grid's model over a record set, checked by QAbstractItemModelTester through every change.

#include "testvault.h"

#include "ui/recordsetmodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest>

using store::Recordset;
using testing_support::TestVault;

class TestRecordsetModel : public QObject {
    Q_OBJECT
private slots:
    void headersAndCells();
    void followsTheRecordSet();
};

void TestRecordsetModel::headersAndCells()
{
    TestVault vault;
    auto rec = testing_support::record("a.example", "a@mail.example", "ana", "pw", "two\nlines");
    rec.values[store::FieldEMail] = std::nullopt;
    const auto ids = vault.add({rec});
    auto db = vault.openDatabase();
    Recordset rs(*db);
    rs.open();
    ui::RecordsetModel model(&rs);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);

    QCOMPARE(model.columnCount(), 6);
    QStringList headers;
    for (int c = 0; c < model.columnCount(); ++c)
        headers << model.headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headers, (QStringList{"ID", "DomainName", "EMail", "AccountName", "Password", "MoreInformation"}));
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.index(0, 0).data().toString(), QString::number(ids[0]));
    QCOMPARE(model.index(0, 1).data().toString(), QStringLiteral("a.example"));
    const QVariant email = model.index(0, 2).data();
    QVERIFY(email.isValid()); // Null shows as the empty text, not as no data
    QCOMPARE(email.toString(), QString());
    QCOMPARE(model.index(0, 5).data().toString(), QStringLiteral("two\nlines"));
    QVERIFY(!(model.flags(model.index(0, 1)) & Qt::ItemIsEditable));
}

void TestRecordsetModel::followsTheRecordSet()
{
    TestVault vault;
    vault.fill(4);
    auto db = vault.openDatabase();
    Recordset rs(*db);
    ui::RecordsetModel model(&rs);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QTableView view; // a real view reads the model while it changes, as the search grid does
    view.setModel(&model);
    view.show();
    QCOMPARE(model.rowCount(), 0); // not open yet

    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    rs.open();
    QCOMPARE(reset.count(), 1);
    QCOMPARE(model.rowCount(), 4);

    // Insert through AddNew/Update: one row appended.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    rs.addNew();
    QCOMPARE(model.rowCount(), 4); // a pending new row is not in the grid
    rs.setValue(store::FieldDomainName, QString("added.example"));
    rs.update();
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(model.rowCount(), 5);
    QCOMPARE(model.index(4, 1).data().toString(), QStringLiteral("added.example"));
    QCOMPARE(model.index(4, 0).data().toString(), *rs.value("ID"));
    QCOMPARE(model.index(4, 2).data().toString(), QString());

    // A changed row is announced.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    rs.moveTo(1);
    rs.setValue(store::FieldAccountName, QString("renamed"));
    rs.update();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(model.index(1, 3).data().toString(), QStringLiteral("renamed"));

    // A deleted row leaves the grid; the rows after it move up.
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    rs.deleteRecord();
    QCOMPARE(removed.count(), 1);
    QCOMPARE(model.rowCount(), 4);
    QCOMPARE(model.index(1, 1).data().toString(), QStringLiteral("site2.example"));
    QCOMPARE(model.snapshotRow(1), 2);
    QCOMPARE(model.modelRow(2), 1);
    QCOMPARE(model.modelRow(1), -1);
    QCOMPARE(model.snapshotRow(4), -1);
    rs.moveFirst();
    rs.deleteRecord();
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.index(0, 1).data().toString(), QStringLiteral("site2.example"));
    QCOMPARE(model.index(2, 1).data().toString(), QStringLiteral("added.example"));
    view.viewport()->repaint();

    // Until a reset is done the model still answers with the rows it had: a proxy or view that
    // reads during modelAboutToBeReset must not see a snapshot that is already gone.
    QStringList seenBeforeReset;
    connect(&model, &QAbstractItemModel::modelAboutToBeReset, &model, [&] {
        for (int r = 0; r < model.rowCount(); ++r)
            seenBeforeReset << model.index(r, 1).data().toString();
    });
    rs.close();
    QCOMPARE(seenBeforeReset, (QStringList{"site2.example", "site3.example", "added.example"}));
    rs.open();
    seenBeforeReset.clear();

    // Reopening reads the table again; closing empties the grid.
    rs.open();
    QCOMPARE(seenBeforeReset.size(), 3);
    QCOMPARE(model.rowCount(), 3);
    view.viewport()->repaint();
    rs.close();
    QCOMPARE(model.rowCount(), 0);
    view.viewport()->repaint();
    rs.open();
    QCOMPARE(model.rowCount(), 3);
}

QTEST_MAIN(TestRecordsetModel)
#include "test_recordsetmodel.moc"
