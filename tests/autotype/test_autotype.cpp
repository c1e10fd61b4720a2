// SPDX-License-Identifier: GPL-3.0-or-later
// The auto-type engine on a private desktop: what reaches a real login form, what is refused,
// and that the keyboard is handed back as it was.
#include "autotypetest.h"

#include "autotype/autotyper.h"
#include "autotype/plan.h"
#include "core/autotypesequence.h"
#include "core/error.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

using autotype_tests::Desk;
using autotype_tests::Received;

namespace {

struct Fields {
    core::Value domain, email, account, password;
};

autotype::FieldLookup lookup(const Fields& f)
{
    return [f](const QString& name) -> core::Value {
        if (name == u"DomainName")
            return f.domain;
        if (name == u"EMail")
            return f.email;
        if (name == u"AccountName")
            return f.account;
        if (name == u"Password")
            return f.password;
        return std::nullopt;
    };
}

} // namespace

Q_DECLARE_METATYPE(Fields)

class TestAutoType : public QObject {
    Q_OBJECT

    std::unique_ptr<Desk> desk;
    // Declared after desk and so destroyed before it: the connection goes before the server it
    // talks to.
    std::unique_ptr<autotype::X11Display> display;

    // Runs one auto-type to its end; returns its failure text (empty on success).
    QString type(const QString& sequence, const Fields& fields, autotype::WindowId target)
    {
        autotype::AutoTyper typer(*display);
        QSignalSpy finished(&typer, &autotype::AutoTyper::finished);
        typer.start(autotype::plan(core::parseAutoTypeSequence(sequence), lookup(fields)), target);
        [&] { QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000); }();
        return finished.value(0).value(0).toString();
    }
    // Asks again now and then: a window manager busy managing a new window may drop a request.
    void activate(autotype::WindowId window)
    {
        const QDeadlineTimer deadline(20000);
        while (display->activeWindow() != window && !deadline.hasExpired()) {
            display->requestActivation(window);
            if (QTest::qWaitFor([&] { return display->activeWindow() == window; }, 500))
                break;
        }
        QCOMPARE(display->activeWindow(), window);
    }
    // Nothing reached the form since `before` entries: a marker typed now is the next thing it gets.
    void expectNothingTypedSince(qsizetype before)
    {
        activate(desk->targetId);
        QCOMPARE(type(QStringLiteral("marker{TAB}{ENTER}"), {}, desk->targetId), QString());
        QTRY_COMPARE_WITH_TIMEOUT(desk->received.size(), before + 1, 10000);
        QCOMPARE(desk->received.last().user, QStringLiteral("marker"));
        QCOMPARE(desk->received.last().password, QString());
    }

private slots:
    void initTestCase()
    {
        desk = std::make_unique<Desk>();
        QVERIFY2(desk->desktop.ok(), qPrintable(desk->desktop.failure()));
        QVERIFY2(desk->start(), "the login form did not start or never got the focus");
        // Made only after start() has pointed DISPLAY at the private desktop, since the
        // constructor is given no display name.
        display = std::make_unique<autotype::X11Display>();
        QCOMPARE(display->unavailable(), QString());
        // The form has reported its focus by now, but the display learns of it over its own
        // connection and may be a little later.
        QTRY_COMPARE_WITH_TIMEOUT(display->activeWindow(), desk->targetId, 10000);
    }

    void typesTheRecordIntoTheForm_data()
    {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<Fields>("fields");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");

        const Fields alice{QStringLiteral("example.org"), QStringLiteral("alice@example.org"), QStringLiteral("alice"),
                           QStringLiteral("S3cr3t pass!")};
        // {USERNAME} stands for the account name, or for the e-mail when there is no account name;
        // the rows near the end depend on that.
        const QString standard = QStringLiteral("{USERNAME}{TAB}{PASSWORD}{ENTER}");
        QTest::newRow("account name, Tab, password, Enter") << standard << alice << "alice"
                                                            << "S3cr3t pass!";
        // Every printable ASCII character, shifted or not, under the us layout.
        const QString ascii = QStringLiteral("`~!@#$%^&*()-_=+[]\\{}|;:'\",.<>/? azAZ09");
        // The symbols contain "{}" and a backslash and are still expected unchanged: a field's
        // value is typed as it is and not read as part of the sequence.
        QTest::newRow("every ASCII symbol")
            << standard << Fields{{}, {}, QStringLiteral("qwertyuiopasdfghjklzxcvbnm"), ascii}
            << "qwertyuiopasdfghjklzxcvbnm" << ascii;
        // "{{}" types an opening brace and "{}}" a closing one, so the user box gets alice, {, x,
        // }. Placeholders are written here in mixed case, and the "!" after {PASSWORD} joins the
        // password: "S3cr3t pass!" becomes "S3cr3t pass!!".
        QTest::newRow("delays and braces")
            << QStringLiteral("{username}{DELAY 150}{{}x{}}{Tab}{delay 40}{PASSWORD}!{Enter}") << alice << "alice{x}"
            << "S3cr3t pass!!";
        // The account name stands after the Tab, so here it is what the password box must hold.
        QTest::newRow("domain and e-mail") << QStringLiteral("{DOMAINNAME}/{EMAIL}{TAB}{ACCOUNTNAME}{ENTER}") << alice
                                           << "example.org/alice@example.org"
                                           << "alice";
        // Not one of these has a key in the us layout.
        QTest::newRow("non-ASCII") << standard
                                   << Fields{{}, {}, QStringLiteral("Zoë Ørsted"), QStringLiteral("ünïcødé ✓ 密码 €")}
                                   << "Zoë Ørsted"
                                   << "ünïcødé ✓ 密码 €";
        // More different characters than the keyboard has spare keys: each key is lent again.
        const QString cyrillic = QStringLiteral("абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕ");
        // The password alone needs 39 different characters, 33 small letters and 6 capitals, and
        // the user name adds Greek ones.
        QTest::newRow("more missing characters than spare keys")
            << standard << Fields{{}, {}, QStringLiteral("Ωμέγα λ"), cyrillic} << "Ωμέγα λ" << cyrillic;
        QTest::newRow("Null account name: the e-mail")
            << standard << Fields{{}, QStringLiteral("bob@example.org"), {}, QStringLiteral("pw")} << "bob@example.org"
            << "pw";
        // QString() is a value that is present and empty, while {} in the row above is Null; both
        // must lead to the e-mail.
        QTest::newRow("empty account name: the e-mail")
            << standard << Fields{{}, QStringLiteral("bob@example.org"), QString(), QStringLiteral("pw")}
            << "bob@example.org"
            << "pw";
        // The brackets show that typing went on around the two missing fields. The password is
        // Null as well, so its box stays empty.
        QTest::newRow("Null fields are skipped") << QStringLiteral("[{ACCOUNTNAME}{EMAIL}]{TAB}{PASSWORD}{ENTER}")
                                                 << Fields{QStringLiteral("d"), {}, {}, {}} << "[]"
                                                 << "";
    }

    void typesTheRecordIntoTheForm()
    {
        QFETCH(QString, sequence);
        QFETCH(Fields, fields);
        QFETCH(QString, user);
        QFETCH(QString, password);

        // Taken afresh for each row, so a key left changed is blamed on the row that changed it.
        const QByteArray keyMap = desk->keyMap();
        const qsizetype before = desk->received.size();
        QCOMPARE(type(sequence, fields, desk->targetId), QString());
        // finished only says that the typer is done. The form's report comes from another process
        // through a pipe, so it has to be waited for.
        QTRY_COMPARE_WITH_TIMEOUT(desk->received.size(), before + 1, 10000);
        QCOMPARE(desk->received.last().user, user);
        QCOMPARE(desk->received.last().password, password);
        // The spare keys lent to missing characters are given back.
        QCOMPARE(display->lentKeyCount(), 0);
        // Read over the test's own connection, so the server's map is compared and not what the
        // display believes of it.
        QVERIFY(desk->keyMap() == keyMap);
    }

    // Moves the focus from the form to a window of this process, to another program's and back,
    // and checks at each stop which window counts as the previous one. Each step starts from the
    // state the last one left, so their order cannot be changed freely.
    void remembersTheWindowTheUserCameFrom()
    {
        // Needs the form to be the last foreign window that had the focus, as initTestCase() and
        // the tests before leave it.
        QCOMPARE(display->previousWindow(), desk->targetId);
        const autotype::WindowId own = desk->makeWindow(true);
        activate(own);
        // The program's own window is never where the user came from.
        QCOMPARE(display->previousWindow(), desk->targetId);
        const autotype::WindowId other = desk->makeWindow(false);
        activate(other);
        // Followed while the user is there, not only when asked: back in one of ours, the other
        // program is the one the user came from.
        QTRY_COMPARE_WITH_TIMEOUT(display->followedWindow(), other, 10000);
        activate(own);
        QTRY_COMPARE_WITH_TIMEOUT(display->followedWindow(), own, 10000);
        QCOMPARE(display->previousWindow(), other);
        desk->destroyWindow(other);
        // A remembered window that no longer exists must give 0, not its old id, which would be
        // useless as a target.
        QTRY_COMPARE(display->previousWindow(), autotype::WindowId(0));
        desk->destroyWindow(own);
        activate(desk->targetId);
        QTRY_COMPARE(display->previousWindow(), desk->targetId);

        // Then, for a while, no window X can name is active (the desktop, or a Wayland program's):
        // the user no longer comes from the form.
        desk->announceActive(0);
        QTRY_COMPARE_WITH_TIMEOUT(display->followedWindow(), autotype::WindowId(0), 10000);
        // Waited for separately, since this answer need not change at the same moment as
        // followedWindow().
        QTRY_COMPARE_WITH_TIMEOUT(display->previousWindow(), autotype::WindowId(0), 10000);
        desk->announceActive(desk->targetId); // as openbox still has it
        QTRY_COMPARE_WITH_TIMEOUT(display->previousWindow(), desk->targetId, 10000);
    }

    void refusesWithNothingTyped()
    {
        const Fields fields{{}, {}, QStringLiteral("alice"), QStringLiteral("pw")};
        const QString standard = QStringLiteral("{USERNAME}{TAB}{PASSWORD}{ENTER}");
        const qsizetype before = desk->received.size();

        // An unknown placeholder: the sequence is refused before there is anything to type.
        QVERIFY_THROWS_EXCEPTION(core::Error, core::parseAutoTypeSequence(QStringLiteral("{USERNAME}{PASWORD}")));

        QCOMPARE(type(standard, fields, 0), autotype::AutoTyper::noTargetMessage());

        const autotype::WindowId gone = desk->makeWindow(false);
        desk->destroyWindow(gone);
        QCOMPARE(type(standard, fields, gone), autotype::AutoTyper::noTargetMessage());

        const autotype::WindowId own = desk->makeWindow(true);
        activate(own);
        QVERIFY(type(standard, fields, own).contains(QStringLiteral("Tresk's own windows")));

        // The target never gets the focus back: after the wait, nothing.
        const QString failure = type(standard, fields, desk->targetId);
        QVERIFY2(failure.contains(QStringLiteral("did not get the focus")), qPrintable(failure));
        desk->destroyWindow(own);

        expectNothingTypedSince(before);
    }

    // A program closed just before Ctrl+V: its window is still there until the X server has
    // noticed, but it is never where the user came from, nor typed into.
    void neverTypesIntoAClosedProgramsWindow()
    {
        const qsizetype before = desk->received.size();
        const autotype::WindowId left = desk->leftWindow();
        QVERIFY2(left, "the program that leaves a window behind did not start");
        const auto end = qScopeGuard([&] { desk->endLeftWindow(); });
        QVERIFY(display->exists(desk->targetId));
        QVERIFY(!display->exists(left));

        activate(left);
        // Followed there, as a person would have been in it for a moment.
        QTRY_COMPARE_WITH_TIMEOUT(display->followedWindow(), left, 10000);
        const autotype::WindowId own = desk->makeWindow(true);
        activate(own); // Tresk's window, where Ctrl+V is pressed
        QTRY_COMPARE_WITH_TIMEOUT(display->followedWindow(), own, 10000);
        QCOMPARE(display->previousWindow(), autotype::WindowId(0));
        autotype::AutoTyper typer(*display);
        QSignalSpy finished(&typer, &autotype::AutoTyper::finished);
        int steppedAside = 0;
        const Fields fields{{}, {}, QStringLiteral("alice"), QStringLiteral("pw")};
        const auto refusal = typer.typeRecord(QStringLiteral("{USERNAME}{TAB}{PASSWORD}{ENTER}"), lookup(fields),
                                              [&] { ++steppedAside; });
        QVERIFY(refusal);
        QCOMPARE(refusal->text, autotype::AutoTyper::noTargetMessage());
        QCOMPARE(steppedAside, 0);

        // Asked for it by name (the window went in the moment between the two), it still refuses.
        QCOMPARE(type(QStringLiteral("{USERNAME}{ENTER}"), fields, left), autotype::AutoTyper::noTargetMessage());
        desk->destroyWindow(own);
        expectNothingTypedSince(before);
    }

    // One record as the main window asks for it: the sequence and the record's values, refused
    // in the order the checks run, or typed into the window the user came from.
    void typesOneRecord_data()
    {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<bool>("record");
        QTest::addColumn<int>("kind"); // AutoTyper::Refusal::Kind, -1 when it types
        QTest::addColumn<QString>("why");
        const QString standard = QStringLiteral("{USERNAME}{TAB}{PASSWORD}{ENTER}");
        const int info = int(autotype::AutoTyper::Refusal::Kind::Information);
        const int error = int(autotype::AutoTyper::Refusal::Kind::Error);
        QTest::newRow("typed") << standard << true << -1 << "";
        QTest::newRow("no record") << standard << false << info << "There is no record to type. Nothing was typed.";
        // Only the end of the text is compared, so whatever is said about the sequence before
        // these words is left open.
        QTest::newRow("a bad sequence") << "{PASWORD}" << true << error << "Nothing was typed.";
        // Two reasons to refuse at once. Getting Error and not Information shows that the sequence
        // is checked before the record.
        QTest::newRow("a bad sequence comes first") << "{PASWORD}" << false << error << "Nothing was typed.";
    }

    void typesOneRecord()
    {
        QFETCH(QString, sequence);
        QFETCH(bool, record);
        QFETCH(int, kind);
        QFETCH(QString, why);
        // The form first and the own window second: typeRecord() is given no target, so the form
        // has to be the window the user came from.
        activate(desk->targetId);
        const autotype::WindowId own = desk->makeWindow(true);
        activate(own); // Tresk's window, where Ctrl+V is pressed
        const qsizetype before = desk->received.size();
        autotype::AutoTyper typer(*display);
        QSignalSpy finished(&typer, &autotype::AutoTyper::finished);
        int steppedAside = 0;
        const Fields fields{{}, {}, QStringLiteral("alice"), QStringLiteral("pw")};
        // An empty FieldLookup means that there is no record at all, which differs from a record
        // whose fields are Null. The callback only counts here: it must run once when typing goes
        // ahead and not at all on a refusal.
        const auto refusal = typer.typeRecord(sequence, record ? lookup(fields) : autotype::FieldLookup(),
                                              [&] { ++steppedAside; });
        // Gone before the wait below, so the focus is free to return to the form; the callback
        // above does not hide the window.
        desk->destroyWindow(own);
        if (kind < 0) {
            QVERIFY(!refusal);
            QCOMPARE(steppedAside, 1);
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
            QCOMPARE(finished.value(0).value(0).toString(), QString());
            QTRY_COMPARE_WITH_TIMEOUT(desk->received.size(), before + 1, 10000);
            QCOMPARE(desk->received.last().user, QStringLiteral("alice"));
            QCOMPARE(desk->received.last().password, QStringLiteral("pw"));
            return;
        }
        QVERIFY(refusal);
        QCOMPARE(int(refusal->kind), kind);
        QVERIFY2(refusal->text.endsWith(why), qPrintable(refusal->text));
        QCOMPARE(steppedAside, 0);
        // A refusal is complete when typeRecord() returns: nothing is left running and no finished
        // signal is sent, the reason being in the return value.
        QVERIFY(!typer.busy());
        QCOMPARE(finished.count(), 0);
        expectNothingTypedSince(before);
    }

    void stopsWhenTheFocusLeaves()
    {
        const qsizetype before = desk->received.size();
        const autotype::WindowId other = desk->makeWindow(false);
        activate(other); // settled: the window manager is done giving the new window the focus
        activate(desk->targetId);
        autotype::AutoTyper typer(*display);
        QSignalSpy typed(&typer, &autotype::AutoTyper::typed);
        QSignalSpy finished(&typer, &autotype::AutoTyper::finished);
        const Fields fields{{}, {}, QStringLiteral("alice"), QStringLiteral("pw")};
        typer.start(autotype::plan(core::parseAutoTypeSequence(QStringLiteral("{DELAY 3000}{USERNAME}{TAB}"
                                                                              "{PASSWORD}{ENTER}")),
                                   lookup(fields)),
                    desk->targetId);
        activate(other); // during the delay
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        QVERIFY(finished.value(0).value(0).toString().contains(QStringLiteral("lost the focus")));
        QCOMPARE(typed.count(), 0);
        desk->destroyWindow(other);
        expectNothingTypedSince(before);
    }

    void sayWhyItIsNotAvailable_data()
    {
        QTest::addColumn<QByteArray>("x11");
        QTest::addColumn<QByteArray>("wayland");
        QTest::addColumn<QString>("why");
        QTest::newRow("Wayland without XWayland") << QByteArray() << QByteArray("wayland-0") << "no XWayland";
        QTest::newRow("no display at all") << QByteArray() << QByteArray() << "no X11 display";
        QTest::newRow("a display that is not there") << QByteArray(":999999") << QByteArray() << "cannot be opened";
        // "no XTest" is a mark for the test below and not a display name; it is replaced by the
        // display of a server started without that extension.
        QTest::newRow("an X server without XTest") << QByteArray("no XTest") << QByteArray() << "no XTest";
    }

    // Points the environment at each row's display, builds an X11Display from it, and checks that
    // the display, start() and typeRecord() all give the same reason.
    void sayWhyItIsNotAvailable()
    {
        QFETCH(QByteArray, x11);
        QFETCH(QByteArray, wayland);
        QFETCH(QString, why);
        QProcess bare;
        if (x11 == "no XTest") {
            bare.setStandardErrorFile(QProcess::nullDevice());
            // With -displayfd 1 Xvfb picks a free display itself and writes its number to standard
            // output once it is ready.
            bare.start(QStringLiteral("Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-extension"),
                        QStringLiteral("XTEST"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                        QStringLiteral("-noreset")});
            QTRY_VERIFY_WITH_TIMEOUT(bare.canReadLine() || bare.state() == QProcess::NotRunning, 20000);
            // A line "12\n" becomes ":12". If the server ended without writing a number, only ":"
            // remains, which the next check catches.
            x11 = ':' + bare.readLine().trimmed();
            QVERIFY2(x11.size() > 1, "Xvfb did not start");
        }
        const QByteArray saved = qgetenv("DISPLAY");
        qputenv("DISPLAY", x11);
        qputenv("WAYLAND_DISPLAY", wayland);
        {
            // The inner block makes the display and the typer go before the server is stopped
            // below.
            autotype::X11Display none;
            // Put back straight after the constructor, ahead of the checks: a failing check leaves
            // the function at once and would otherwise pass the changed environment on to later
            // tests.
            qputenv("DISPLAY", saved);
            qunsetenv("WAYLAND_DISPLAY");
            QVERIFY2(none.unavailable().contains(why), qPrintable(none.unavailable()));
            QCOMPARE(none.activeWindow(), autotype::WindowId(0));

            autotype::AutoTyper typer(none);
            QSignalSpy finished(&typer, &autotype::AutoTyper::finished);
            typer.start({{autotype::Action::Kind::Text, QStringLiteral("x"), 0}}, desk->targetId);
            // No event loop has run since start(), so finished must have been sent from within the
            // call.
            QCOMPARE(finished.count(), 1);
            QCOMPARE(finished.value(0).value(0).toString(), none.unavailable());

            // lookup({}) is a record with only Null fields, not a missing one, so the refusal has
            // to be about the display.
            const auto refusal = typer.typeRecord(QStringLiteral("{PASSWORD}"), lookup({}));
            QVERIFY(refusal);
            QCOMPARE(refusal->kind, autotype::AutoTyper::Refusal::Kind::Information);
            QCOMPARE(refusal->text, none.unavailable());
        }
        // In rows that use no server of their own bare was not started, and these calls have
        // nothing to stop.
        bare.terminate();
        bare.waitForFinished(5000);
    }

    void cleanupTestCase()
    {
        // The display goes first, while the desktop it is connected to is still running.
        display.reset();
        desk.reset();
    }
};

QTEST_GUILESS_MAIN(TestAutoType)
#include "test_autotype.moc"
