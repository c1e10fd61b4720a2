// SPDX-License-Identifier: GPL-3.0-or-later
// A box's limit: typing or a paste that does not fit is refused whole with a message naming the
// limit, never cut; one that fits is taken whole; characters are counted as a person counts them.
#include "editorfixture.h"

#include "store/record.h"

#include <QApplication>
#include <QClipboard>

using namespace editor_tests;

namespace {

QString repeated(const QString& piece, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

class TestLimits : public QObject {
    Q_OBJECT

    static void paste(QWidget* box, const QString& text)
    {
        QApplication::clipboard()->setText(text);
        box->setFocus();
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
    }

private slots:
    void pasteThatDoesNotFitIsRefusedWhole_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<bool>("fits");
        QTest::addColumn<QString>("named"); // how the message names the box and its limit
        const int text = store::TextFieldLimit;
        const int notes = store::NotesFieldLimit;
        QTest::newRow("a 64-character password") << "txtpassword" << repeated("p", 64) << false
                                                 << "Password holds at most 39 characters; this would make it 64.";
        QTest::newRow("10 000 characters as the domain")
            << "txtdname" << repeated("d", 10000) << false
            << "Domain Name holds at most 39 characters; this would make it 10000.";
        QTest::newRow("e-mail, one too many") << "txtemail" << repeated("e", text + 1) << false
                                              << "E-Mail holds at most 39 characters; this would make it 40.";
        QTest::newRow("account name, just fits") << "txtaname" << repeated("a", text) << true << "";
        QTest::newRow("20 emoji are 20 characters") << "txtpassword" << repeated("😀", 20) << true << "";
        QTest::newRow("40 emoji are too many") << "txtpassword" << repeated("😀", 40) << false
                                               << "Password holds at most 39 characters; this would make it 40.";
        QTest::newRow("10 000 characters of notes")
            << "txtminfo" << repeated("n", 10000) << false
            << "More Information holds at most 488 characters; this would make it 10000.";
        QTest::newRow("notes, just fit") << "txtminfo" << repeated("n", notes) << true << "";
        QTest::newRow("notes of emoji") << "txtminfo" << repeated("😀", notes) << true << "";
    }

    void pasteThatDoesNotFitIsRefusedWhole()
    {
        QFETCH(QString, box);
        QFETCH(QString, pasted);
        QFETCH(bool, fits);
        QFETCH(QString, named);
        Editor e(sampleRows());
        QVERIFY(QTest::qWaitForWindowActive(e.w()));
        e.click("cmdedit");
        const QString before = e.text(qPrintable(box));
        QWidget* w = e.w()->findChild<QWidget*>(box);
        if (auto* line = qobject_cast<QLineEdit*>(w))
            line->selectAll();
        else
            e.notes()->selectAll();
        paste(w, pasted);
        if (fits) {
            QCOMPARE(e.text(qPrintable(box)), pasted);
            QTest::qWait(0);
            QVERIFY(e.dialogs.messages().isEmpty());
            return;
        }
        QTRY_COMPARE(e.dialogs.messages().size(), 1);
        QCOMPARE(e.text(qPrintable(box)), before); // nothing cut, nothing taken
        const QString message = e.dialogs.messages().first().prompt;
        QVERIFY2(message.startsWith(named), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("nothing was cut")), qPrintable(message));
        QVERIFY(e.editMode()); // still editing, with the record as it was
    }

    // One character at a time: the one that does not fit is refused and said, the rest stay.
    void typingPastTheLimit()
    {
        Editor e(sampleRows());
        QVERIFY(QTest::qWaitForWindowActive(e.w()));
        e.click("cmdedit");
        e.type("txtaname", repeated("a", store::TextFieldLimit));
        QVERIFY(e.dialogs.messages().isEmpty());
        QTest::keyClick(e.line("txtaname"), Qt::Key_B);
        QTRY_COMPARE(e.dialogs.messages().size(), 1);
        QVERIFY(e.dialogs.messages().first().prompt.startsWith(
            QStringLiteral("Account Name holds at most 39 characters; this would make it 40.")));
        QCOMPARE(e.text("txtaname"), repeated("a", store::TextFieldLimit));
        e.click("cmdupdate");
        QCOMPARE(e.vault.rows().front().values[store::FieldAccountName], repeated("a", store::TextFieldLimit));
    }

    // A stored value is shown whole, whatever its length (the program does not cut what it reads).
    void storedValuesAreShownWhole()
    {
        store::AccountRecord long_ = sampleRows().front();
        long_.values[store::FieldPassword] = repeated("x", 60);
        Editor e({long_});
        QCOMPARE(e.text("txtpassword"), repeated("x", 60));
    }
};

QTEST_MAIN(TestLimits)
#include "test_limits.moc"
