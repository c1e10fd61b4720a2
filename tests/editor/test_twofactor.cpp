// SPDX-License-Identifier: GPL-3.0-or-later
// A record's two-factor code in the main window: Ctrl+T and the boxes' menus in view mode, the
// code window, setting one up in edit mode (pending until Update), a counter-based code used once,
// and {TOTP} in auto-type. Codes are compared with the library's own on the same set clock.
#include "editorfixture.h"

#include "autotype/plan.h"
#include "clipboard/secretclipboard.h"
#include "core/autotypesequence.h"
#include "otp/otpcode.h"
#include "otp/otpsetting.h"
#include "otpui/codewindow.h"
#include "otpui/setupdialog.h"
#include "store/extras.h"
#include "store/history.h"
#include "store/schema.h"
#include "sync/merge.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>

using namespace editor_tests;
using clipboard::SecretClipboard;

namespace {

const QString Secret = QStringLiteral("JBFHX9CSUMMI2IFV");
// Put on the clipboard before each test, so a copy that should not happen shows as this text still
// being there.
const QString Before = QStringLiteral("what the person had copied");
// 1700000000 is 20 seconds into its period for both 30 and 60 second codes (1700000000 % 30 and %
// 60 are both 20), so a test that needs a period's start has to subtract the remainder.
constexpr quint64 Now = 1700000000;

// The parameters go in verbatim after the issuer, so a data row can vary algorithm, digits, period
// or encoder while secret, issuer and account stay the same.
QString totp(const char* params = "algorithm=SHA1&digits=6&period=30")
{
    return QStringLiteral("otpauth://totp/Alpha:alice?secret=%1&issuer=Alpha&%2").arg(Secret, QLatin1String(params));
}

// The counter is the one the next code will be made from: hotp(5) hands out the code for 5 first,
// and the vault then holds 6.
QString hotp(quint64 counter)
{
    return QStringLiteral("otpauth://hotp/Alpha:alice?secret=%1&issuer=Alpha&algorithm=SHA1&digits=6&counter=%2")
        .arg(Secret)
        .arg(counter);
}

const QString Otp = QString::fromLatin1(store::ExtraOtp);

// Record `id`'s setting, written by another connection (the window reads it when it needs it).
void setOtp(const TestVault& vault, qint64 id, const QString& uri)
{
    auto db = vault.openDatabase();
    store::RecordExtras(*db).set(store::uuidOf(*db, id), Otp, uri);
}

// Opens its own connection on each call, so it reports what is really saved and not what the
// window holds pending. No setting comes back as an empty optional.
std::optional<QString> storedOtp(const TestVault& vault, qint64 id)
{
    auto db = vault.openDatabase();
    return store::RecordExtras(*db).get(store::uuidOf(*db, id), Otp);
}

size_t historySize(const TestVault& vault)
{
    auto db = vault.openDatabase();
    return store::history(*db).size();
}

QString clipText()
{
    return QApplication::clipboard()->text();
}

// The hint is a separate format beside the text. Without it data() gives an empty array, so
// ordinary copied text compares unequal and the answer is false.
bool markedSecret()
{
    const QMimeData* data = QApplication::clipboard()->mimeData();
    return data && data->data(QLatin1String(clipboard::PasswordManagerHint)) == "secret";
}

// Returns the open menu, or null if none came up. It relies on the menu being shown without a
// nested event loop: sendEvent() has to return while the popup is still active.
QMenu* openMenu(QWidget* box)
{
    // A QPlainTextEdit is a scroll area whose viewport takes the mouse and context menu events, so
    // for the notes the event goes there and its global position is mapped from there too.
    QWidget* target = box;
    if (auto* notes = qobject_cast<QPlainTextEdit*>(box))
        target = notes->viewport();
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), target->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(target, &event);
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

// Chooses a menu entry as a person would: the entry made active, then Return.
bool choose(QWidget* box, const QString& text)
{
    // False means no menu, no entry with exactly this text, or an entry that is disabled. Tests
    // use the false answer to prove that an action is not on offer.
    QMenu* menu = openMenu(box);
    if (!menu)
        return false;
    for (QAction* a : menu->actions())
        if (a->text() == text && a->isEnabled()) {
            menu->setActiveAction(a);
            QTest::keyClick(menu, Qt::Key_Return);
            return true;
        }
    // Without this the popup would stay active after a failed search and take the next test's
    // input.
    menu->close();
    return false;
}

// Finds an open top-level window by object name. Hidden ones are passed over, so a window that was
// closed but not yet deleted counts as gone. A window of another type than T gives null.
template <typename T>
T* visibleWindow(const char* name)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            return qobject_cast<T*>(w);
    return nullptr;
}

// Every text the main window shows.
QStringList shownTexts(QWidget* window)
{
    // findChildren() goes through all levels and takes hidden widgets too, and text() gives a line
    // edit's real content even when it is displayed as dots. The check is therefore stricter than
    // what a person could see.
    QStringList out;
    for (auto* l : window->findChildren<QLineEdit*>())
        out << l->text();
    for (auto* l : window->findChildren<QLabel*>())
        out << l->text();
    for (auto* p : window->findChildren<QPlainTextEdit*>())
        out << p->toPlainText();
    return out;
}

bool showsSecret(QWidget* window)
{
    // Looks for the bare secret and for any otpauth URI, in either case, so a setting shown whole
    // is caught as well.
    for (const QString& t : shownTexts(window))
        if (t.contains(Secret, Qt::CaseInsensitive) || t.contains(QStringLiteral("otpauth"), Qt::CaseInsensitive))
            return true;
    return false;
}

} // namespace

// Each test builds its own Editor with its own vault, so records and counters never carry over.
// The clipboard and the top-level windows are shared by the whole process, which is why init() and
// cleanup() reset them around every test and every data row.
class TestTwoFactor : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Long enough that the clipboard is not cleared in the middle of a test, while a clear is
        // still pending for the tests to see.
        SecretClipboard::instance().setClearAfter(std::chrono::seconds(60));
        QApplication::clipboard()->setText(Before);
    }
    void cleanup()
    {
        // Runs after a failed test too. A code or setup window left open would otherwise be found
        // by name in the next test.
        SecretClipboard::instance().clearIfOurs();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName().startsWith(QLatin1String("frmOtp")))
                w->close();
    }

    void ctrlTCopiesTheCurrentCode_data()
    {
        // Each row pairs another kind of code with another focused widget, so the shortcut is
        // shown to work wherever the focus is, including boxes that handle keys themselves.
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("focus");
        QTest::newRow("SHA-1, 6 digits, from a box") << totp() << "txtdname";
        QTest::newRow("SHA-256, 8 digits, 60 s, from the notes")
            << totp("algorithm=SHA256&digits=8&period=60") << "txtminfo";
        QTest::newRow("SHA-512, 10 digits, from the password box")
            << totp("algorithm=SHA512&digits=10&period=30") << "txtpassword";
        QTest::newRow("Steam, from a button") << totp("encoder=steam") << "cmdedit";
    }

    void ctrlTCopiesTheCurrentCode()
    {
        QFETCH(QString, uri);
        QFETCH(QString, focus);
        Editor e(sampleRows());
        setOtp(e.vault, 1, uri);
        otp::ManualClock clock(Now);
        // The window and the expected value read the same clock, which moves only when the test
        // advances it. A period can't end between the key press and the comparison.
        e.window->twoFactor()->setClock(&clock);
        const otp::OtpSetting setting = otp::OtpSetting::fromUri(uri);
        QWidget* target = e.w()->findChild<QWidget*>(focus);
        target->setFocus();

        QCOMPARE(e.window->twoFactor()->copyCode->shortcut(), QKeySequence(QStringLiteral("Ctrl+T")));
        QTest::keyClick(target, Qt::Key_T, Qt::ControlModifier);
        QCOMPARE(clipText(), otp::codeNow(setting, clock).code);
        // Marked secret and cleared as a password is.
        QVERIFY(markedSecret());
        QVERIFY(SecretClipboard::instance().holdsOurCopy());
        QVERIFY(SecretClipboard::instance().clearPending());

        // The next period's code next time; the record stays as it was, in view mode.
        clock.advance(setting.period());
        QTest::keyClick(target, Qt::Key_T, Qt::ControlModifier);
        QCOMPARE(clipText(), otp::codeNow(setting, clock).code);
        // Guards the comparison above: were both periods to give the same code, a stale copy would
        // pass unnoticed.
        QVERIFY(clipText() != otp::codeNow(setting, otp::ManualClock(Now)).code);
        QCOMPARE(storedOtp(e.vault, 1), std::optional<QString>(uri));
        QVERIFY(!e.editMode());
        QVERIFY(e.dialogs.calls.isEmpty());
        QVERIFY(!showsSecret(e.w()));
    }

    void recordWithoutCodeSaysSo()
    {
        Editor e(sampleRows());
        QTest::keyClick(e.line("txtdname"), Qt::Key_T, Qt::ControlModifier);
        QCOMPARE(clipText(), Before);
        // The entry stays enabled for a record without a setting, and choosing it brings the
        // message instead of a window.
        QVERIFY(choose(e.line("txtemail"), QStringLiteral("Show Two-Factor Code…")));
        QTRY_VERIFY(!QApplication::activePopupWidget());
        QVERIFY(!visibleWindow<QWidget>("frmOtpCode"));
        // One message from Ctrl+T and one from the menu entry, both with the same text.
        QCOMPARE(e.dialogs.messageTexts(), QStringList(2, editor::TwoFactor::noSettingText()));

        // Without any record there is nothing to say, as for the other copies.
        Editor empty;
        QTest::keyClick(empty.line("txtdname"), Qt::Key_T, Qt::ControlModifier);
        QCOMPARE(clipText(), Before);
        QVERIFY(empty.dialogs.calls.isEmpty());
    }

    void editModeKeepsCtrlTOff()
    {
        Editor e(sampleRows());
        setOtp(e.vault, 1, totp());
        e.click("cmdedit");
        QVERIFY(!e.window->twoFactor()->copyCode->isEnabled());
        QVERIFY(!e.window->twoFactor()->showCode->isEnabled());
        // Besides the disabled flags, the key itself is tried: the clipboard must keep the text
        // init() put there.
        QTest::keyClick(e.line("txtdname"), Qt::Key_T, Qt::ControlModifier);
        QCOMPARE(clipText(), Before);
        e.click("cmdcupdate");
        QVERIFY(e.window->twoFactor()->copyCode->isEnabled());
    }

    void showWindowFromTheMenu()
    {
        Editor e(sampleRows());
        setOtp(e.vault, 1, totp());
        // 1700000000 - 20 = 1699999980, which leaves the full 30 seconds, so the next code must
        // not show yet.
        otp::ManualClock clock(Now - Now % 30); // a period's first second
        e.window->twoFactor()->setClock(&clock);
        const otp::OtpSetting setting = otp::OtpSetting::fromUri(totp());

        QMenu* menu = openMenu(e.line("txtaname"));
        QVERIFY(menu);
        QAction* copy = e.w()->findChild<QAction*>(QStringLiteral("actCopyTwoFactorCode"));
        // The menu has to hold the window's own action, not a second one with the same text. Its
        // enabled state then follows edit mode in both places.
        QVERIFY(menu->actions().contains(copy));
        QVERIFY(copy->isShortcutVisibleInContextMenu());
        menu->close();
        QVERIFY(choose(e.line("txtaname"), QStringLiteral("Show Two-Factor Code…")));
        otpui::CodeWindow* window = nullptr;
        // The window may come up only after events are processed, so this polls. The extra
        // parentheses keep the assignment inside the macro's condition.
        QTRY_VERIFY((window = visibleWindow<otpui::CodeWindow>("frmOtpCode")) != nullptr);
        QCOMPARE(window->currentCode(), otp::codeNow(setting, clock).code);
        QCOMPARE(child<QLabel>(window, "codeLabel")->text(), otpui::groupedCode(window->currentCode()));
        QCOMPARE(child<QLabel>(window, "recordLabel")->text(), QStringLiteral("alpha.example (alice)"));
        QVERIFY(!child<QLabel>(window, "nextCodeLabel")->isVisible());

        // In the last five seconds the next code shows too.
        clock.advance(26);
        // The clock is set by hand, so the test asks for the redraw itself instead of waiting for
        // real time to pass.
        window->refresh();
        // 30 - 26 = 4 seconds left. The clock is at 1700000006 and the next period starts at
        // 1700000010, so the moment 30 seconds later, used below, lies in that next period.
        QCOMPARE(child<QProgressBar>(window, "secondsBar")->value(), 4);
        QVERIFY(child<QLabel>(window, "nextCodeLabel")->isVisible());
        QVERIFY(child<QLabel>(window, "nextCodeLabel")
                    ->text()
                    .contains(otpui::groupedCode(
                        otp::codeNow(setting, otp::ManualClock(clock.secondsSinceEpoch() + 30)).code)));

        // Its Copy goes to the clipboard as a secret.
        QTest::mouseClick(child<QPushButton>(window, "copyButton"), Qt::LeftButton);
        // The current code is copied even while the next one is on display.
        QCOMPARE(clipText(), otp::codeNow(setting, clock).code);
        QVERIFY(markedSecret());
        QVERIFY(SecretClipboard::instance().clearPending());
        QVERIFY(!showsSecret(window));

        // Edit mode takes it away: the record may change under it.
        const QPointer<QWidget> shown(window);
        e.click("cmdedit");
        QTRY_VERIFY(!shown || !shown->isVisible());
    }

    // A counter-based code is used up by each copy, show and type: the next use gives the next
    // code, and the vault keeps the counter, outside History.
    void counterBasedCodeIsUsedOnce()
    {
        Editor e(sampleRows());
        setOtp(e.vault, 2, hotp(5));
        e.navigate("Next");
        QCOMPARE(e.text("txtdname"), QStringLiteral("beta.example"));
        const otp::OtpSetting setting = otp::OtpSetting::fromUri(hotp(5));
        // Reads the vault afresh at each call, since the window writes the counter there. value()
        // throws if the setting has gone, which fails the test.
        const auto counterNow = [&] { return otp::OtpSetting::fromUri(storedOtp(e.vault, 2).value()).counter(); };

        // The counter runs 5 to 6 to 7 over two copies, then to 8 when the window shows a code.
        // The stored number is always one past the last code handed out.
        QTest::keyClick(e.line("txtdname"), Qt::Key_T, Qt::ControlModifier);
        QCOMPARE(clipText(), otp::codeForCounter(setting, 5));
        QCOMPARE(counterNow(), quint64(6));
        QTest::keyClick(e.line("txtdname"), Qt::Key_T, Qt::ControlModifier);
        QCOMPARE(clipText(), otp::codeForCounter(setting, 6));
        QCOMPARE(counterNow(), quint64(7));

        e.window->twoFactor()->showCode->trigger();
        auto* window = e.window->twoFactor()->codeWindow();
        QVERIFY(window && window->isVisible());
        QCOMPARE(window->currentCode(), otp::codeForCounter(setting, 7));
        QCOMPARE(counterNow(), quint64(8));
        // Copying what the window shows is the same use.
        QTest::mouseClick(child<QPushButton>(window, "copyButton"), Qt::LeftButton);
        QCOMPARE(clipText(), otp::codeForCounter(setting, 7));
        // Still 8: showing the code already used up counter 7, and copying that same code must not
        // use up another.
        QCOMPARE(counterNow(), quint64(8));
        window->close();

        // Three uses have written the setting three times, yet no History entry was made and the
        // record's own fields are as they were.
        QCOMPARE(historySize(e.vault), size_t(0));
        QCOMPARE(e.vault.rows()[1].values[store::FieldDomainName], store::Value(QStringLiteral("beta.example")));

        // An edit after the uses saves without a conflict, its setting with the counter as used.
        e.click("cmdedit");
        e.type("txtminfo", QStringLiteral("edited"));
        e.click("cmdupdate");
        QVERIFY(!e.editMode());
        // No dialog means that the counter writes did not make the record look changed elsewhere.
        QVERIFY(e.dialogs.calls.isEmpty());
        QCOMPARE(e.vault.rows()[1].values[store::FieldMoreInformation], store::Value(QStringLiteral("edited")));
        QCOMPARE(counterNow(), quint64(8));
        // The one entry comes from the edit of the notes, not from the uses before it.
        QCOMPARE(historySize(e.vault), size_t(1));
    }

    // Set up in the window, then another program hands out codes (tresk-cli otp: counter 6 to
    // 10), then Update and Keep Mine: the counter stays at 10, no code is handed out twice.
    void keepMineNeverTakesTheCounterBack()
    {
        Editor e(sampleRows());
        setOtp(e.vault, 1, hotp(6));
        e.click("cmdedit");
        QVERIFY(choose(e.line("txtemail"), QStringLiteral("Set Up Two-Factor Code…")));
        otpui::SetupDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = visibleWindow<otpui::SetupDialog>("frmOtpSetup")) != nullptr);
        auto* ok = child<QPushButton>(dialog, "okButton");
        QVERIFY(ok->isEnabled()); // the setting it had, as it was
        // Accepted without a change, so the window now carries a setting with counter 6 into the
        // edit. That is the older value the later save must not write back.
        QTest::mouseClick(ok, Qt::LeftButton);
        QTRY_VERIFY(!visibleWindow<QWidget>("frmOtpSetup"));
        QCOMPARE(e.window->twoFactor()->currentSetting()->counter(), quint64(6));

        setOtp(e.vault, 1, hotp(10));       // what tresk-cli otp writes after four codes
        // Queued before the click, because the question is asked and answered while the click is
        // being handled.
        e.dialogs.choiceAnswers.enqueue(0); // Keep Mine
        e.click("cmdupdate");
        QCOMPARE(e.dialogs.messages().size(), 1);
        QCOMPARE(e.dialogs.messages().first().title, QStringLiteral("Changed Elsewhere"));
        QVERIFY(!e.editMode());
        // Mine says 6 and the vault says 10. Writing 6 would hand out the codes for 6 to 9 a
        // second time, so the higher counter has to win even when the person keeps their own
        // version.
        QCOMPARE(otp::OtpSetting::fromUri(storedOtp(e.vault, 1).value()).counter(), quint64(10));
    }

    void setUpIsPendingLikeTheFields_data()
    {
        // hadOne starts the record with hotp(3), remove takes the setting away instead of entering
        // one, button ends the edit, and saved tells whether the vault should have changed.
        QTest::addColumn<bool>("hadOne");
        QTest::addColumn<bool>("remove");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("saved");
        QTest::newRow("set up, Update saves") << false << false << "cmdupdate" << true;
        QTest::newRow("set up, Cancel Update drops") << false << false << "cmdcupdate" << false;
        QTest::newRow("replaced, Update saves") << true << false << "cmdupdate" << true;
        QTest::newRow("removed, Update saves") << true << true << "cmdupdate" << true;
        QTest::newRow("removed, Cancel Update drops") << true << true << "cmdcupdate" << false;
    }

    void setUpIsPendingLikeTheFields()
    {
        QFETCH(bool, hadOne);
        QFETCH(bool, remove);
        QFETCH(QString, button);
        QFETCH(bool, saved);
        Editor e(sampleRows());
        const QString old = hotp(3);
        if (hadOne)
            setOtp(e.vault, 1, old);
        // Empty when the record had no setting, so the same comparison covers "still none" and
        // "still the old one".
        const std::optional<QString> before = storedOtp(e.vault, 1);
        otp::ManualClock clock(Now);
        e.window->twoFactor()->setClock(&clock);

        e.click("cmdedit");
        QVERIFY(!choose(e.line("txtemail"), QStringLiteral("Show Two-Factor Code…"))); // view mode's
        QTRY_VERIFY(!QApplication::activePopupWidget());
        QVERIFY(choose(e.line("txtemail"), QStringLiteral("Set Up Two-Factor Code…")));
        otpui::SetupDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = visibleWindow<otpui::SetupDialog>("frmOtpSetup")) != nullptr);
        QVERIFY(dialog->isModal());
        if (remove) {
            // Removing closes the dialog by itself; OK is not pressed.
            QTest::mouseClick(child<QPushButton>(dialog, "removeButton"), Qt::LeftButton);
        } else {
            if (hadOne) // a replacement is a time-based code now
                child<QComboBox>(dialog, "kindCombo")->setCurrentIndex(0);
            // As people paste it: lower case, in groups.
            QTest::keyClicks(child<QLineEdit>(dialog, "secretEdit"), QStringLiteral("jbsw y3dp ehpk 3pxp"));
            QTest::mouseClick(child<QPushButton>(dialog, "okButton"), Qt::LeftButton);
        }
        QTRY_VERIFY(!visibleWindow<QWidget>("frmOtpSetup"));
        QVERIFY(e.dialogs.calls.isEmpty());

        // Pending: the vault still holds what it held; the window knows the new one.
        QCOMPARE(storedOtp(e.vault, 1), before);
        QVERIFY(e.editMode());
        const std::optional<otp::OtpSetting> pending = e.window->twoFactor()->currentSetting();
        // After a removal the window must already answer that there is no setting, although the
        // vault still has one.
        QCOMPARE(pending.has_value(), !remove);

        e.click(button.toLatin1().constData());
        QVERIFY(!e.editMode());
        const std::optional<QString> after = storedOtp(e.vault, 1);
        if (!saved) {
            QCOMPARE(after, before);
            QCOMPARE(historySize(e.vault), size_t(0));
            return;
        }
        QCOMPARE(historySize(e.vault), size_t(1)); // the version replaced, its setting with it
        if (remove) {
            QVERIFY(!after);
            return;
        }
        QVERIFY(after);
        const otp::OtpSetting s = otp::OtpSetting::fromUri(*after);
        QCOMPARE(s.type(), otp::Type::Totp);
        // A replacement keeps the issuer of the setting it replaces. A first setup has none to
        // keep and takes the record's domain name. The account is alice either way.
        QCOMPARE(s.issuer(), hadOne ? QStringLiteral("Alpha") : QStringLiteral("alpha.example"));
        QCOMPARE(s.account(), QStringLiteral("alice"));
        // Compares the codes, not the URIs. Equal codes show that the lower case letters and
        // spaces typed above came out as the same secret, with the same defaults as fromSecret().
        QCOMPARE(otp::codeNow(s, clock).code, otp::codeNow(otp::OtpSetting::fromSecret(Secret), clock).code);
        // The saved code is the one Ctrl+T copies; the secret shows nowhere.
        QTest::keyClick(e.line("txtdname"), Qt::Key_T, Qt::ControlModifier);
        QCOMPARE(clipText(), otp::codeNow(s, clock).code);
        QVERIFY(!showsSecret(e.w()));
    }

    void setUpAnswersNothingOnCancel()
    {
        Editor e(sampleRows());
        setOtp(e.vault, 1, totp());
        e.click("cmdedit");
        e.window->twoFactor()->setUp->trigger();
        otpui::SetupDialog* dialog = e.window->twoFactor()->setupDialog();
        QVERIFY(dialog && dialog->isVisible());
        // The current secret is never shown, not even in edit mode.
        QVERIFY(child<QLineEdit>(dialog, "secretEdit")->text().isEmpty());
        QTest::keyClick(dialog, Qt::Key_Escape);
        // The dialog may go away only once events are processed, hence the wait.
        QTRY_VERIFY(!e.window->twoFactor()->setupDialog());
        QVERIFY(e.window->twoFactor()->currentSetting() == otp::OtpSetting::fromUri(totp()));
        // Cancel must leave nothing queued in the recordset, or a later Update would write a
        // setting nobody confirmed.
        QVERIFY(e.window->Adodc1->recordset()->pendingExtras().empty());
    }

    void autoTypeTypesTheCode()
    {
        Editor e(sampleRows());
        // Record 1 is time-based, record 2 has no setting and record 3 is counter-based. The test
        // walks through them with Next.
        setOtp(e.vault, 1, totp());
        setOtp(e.vault, 3, hotp(41));
        otp::ManualClock clock(Now);
        editor::TwoFactor* two = e.window->twoFactor();
        two->setClock(&clock);
        store::Recordset* rs = e.window->Adodc1->recordset();
        // Reads the recordset's current record at each call, so the same lookup follows the
        // navigation below.
        const autotype::FieldLookup fields = [rs](const QString& f) { return rs->value(f); };
        using A = autotype::Action;

        // {totp} is in lower case on purpose of the check: placeholder names are matched whatever
        // their case.
        const auto steps = core::parseAutoTypeSequence(QStringLiteral("{USERNAME}{TAB}{PASSWORD}{TAB}{totp}{ENTER}"));
        // plan() only works out the list of actions, so the result can be compared without any key
        // being typed.
        QCOMPARE(autotype::plan(steps, two->withCode(fields)),
                 (std::vector<A>{{A::Kind::Text, "alice", 0},
                                 {A::Kind::Tab, {}, 0},
                                 {A::Kind::Text, "pw-a", 0},
                                 {A::Kind::Tab, {}, 0},
                                 {A::Kind::Text, otp::codeNow(otp::OtpSetting::fromUri(totp()), clock).code, 0},
                                 {A::Kind::Enter, {}, 0}}));

        // A record without one refuses the sequence, as an unknown placeholder is.
        e.navigate("Next");
        try {
            // The refusal comes while planning, before there is a list of actions, so no half of
            // the sequence, such as the user name, could be typed first.
            autotype::plan(steps, two->withCode(fields));
            QFAIL("typed a record without a two-factor code");
        } catch (const core::Error& err) {
            QCOMPARE(err.text(),
                     QStringLiteral("The auto-type sequence types {TOTP}, but this record has no two-factor code."));
        }

        // Counter-based: one use for one run, however often the sequence asks.
        e.navigate("Next");
        const auto twice = core::parseAutoTypeSequence(QStringLiteral("{TOTP}{TAB}{TOTP}"));
        const QString code = otp::codeForCounter(otp::OtpSetting::fromUri(hotp(41)), 41);
        // Each call of withCode() stands for one run. Both placeholders get the code for 41, and
        // the counter goes to 42, not 43.
        QCOMPARE(autotype::plan(twice, two->withCode(fields)),
                 (std::vector<A>{{A::Kind::Text, code, 0}, {A::Kind::Tab, {}, 0}, {A::Kind::Text, code, 0}}));
        QCOMPARE(otp::OtpSetting::fromUri(storedOtp(e.vault, 3).value()).counter(), quint64(42));
    }
};

// Makes the QApplication that the widgets and the clipboard need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestTwoFactor)
#include "test_twofactor.moc"
