// SPDX-License-Identifier: GPL-3.0-or-later
// The two-factor windows driven with real key events: the code window following a set clock,
// and the set-up dialog fed by typing, pasting, the clipboard's picture, a file and the screen.
#include "otpui/codewindow.h"
#include "otpui/setupdialog.h"

#include "otp/otpcode.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using otp::OtpSetting;
using otpui::CodeWindow;
using otpui::SetupDialog;

namespace {

// Algorithm and digit count differ from the usual SHA-1 and 6, so a window that dropped a
// parameter of the address would show it. The %20 in the label and the issuer must come out as a
// space: the tests expect "ACME Co".
const QString rfcUri = QStringLiteral("otpauth://totp/ACME%20Co:ana@example.com?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
                                      "&issuer=ACME%20Co&algorithm=SHA256&digits=8&period=30");
// Leaves out algorithm, digits and period, so reading it relies on the defaults. Its issuer and
// account differ from those of rfcUri, which lets the tests tell which of the two settings was
// taken.
const QString exampleUri = QStringLiteral(
    "otpauth://totp/Example:alice@google.com?secret=JBFHX9CSUMMI2IFV&issuer=Example");

// Matches on both the object name and the type T, at any depth below w. The object names are thus
// a contract between the windows and these tests: after a rename the result is null, and the
// callers use it without a check.
template <typename T>
T* child(QWidget& w, const char* name)
{
    return w.findChild<T*>(QLatin1String(name));
}

// Runs the qrencode program and reads its PNG from standard output, so no temporary file is
// needed. A program that cannot start, takes over 20 seconds or exits with an error gives a null
// image.
QImage qrencode(const QString& text)
{
    QProcess p;
    // The "--" ends the options, so a text that starts with a dash would still be taken as the
    // text to encode.
    p.start(QStringLiteral("qrencode"),
            {QStringLiteral("-s"), QStringLiteral("4"), QStringLiteral("-t"), QStringLiteral("PNG"),
             QStringLiteral("-o"), QStringLiteral("-"), QStringLiteral("--"), text});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return {};
    return QImage::fromData(p.readAllStandardOutput(), "PNG");
}

// Focus and key handling depend on the window being active, so the tests call this before sending
// keys. False means the window did not become active in time; callers wrap the call in QVERIFY to
// stop there.
bool showAndActivate(QWidget& w)
{
    w.show();
    w.activateWindow();
    return QTest::qWaitForWindowActive(&w);
}

// Goes through the clipboard and Ctrl+V, so the box handles it as a user's paste and not as a
// setText call. It replaces the clipboard's content and inserts at the cursor: old text stays
// unless the caller selected it first.
void paste(QWidget* box, const QString& text)
{
    QApplication::clipboard()->setText(text);
    box->setFocus();
    QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
}

// Alt+letter through the window, as the keyboard sends it; returns once the button it names has
// been clicked (a mnemonic clicks a moment later, after showing the button pressed).
bool mnemonic(QWidget& window, Qt::Key key, const char* button)
{
    auto* b = window.findChild<QAbstractButton*>(QLatin1String(button));
    if (!b)
        return false;
    // Connected before the key is sent, so a click that comes at once is counted too.
    QSignalSpy clicked(b, &QAbstractButton::clicked);
    QTest::keyClick(window.windowHandle(), key, Qt::AltModifier);
    // wait() sees only clicks that come after it starts. One that came during keyClick makes it
    // run the full 5 seconds, and the count of 1 then still gives true. When wait() returns, slots
    // connected directly to the button have run, so callers can compare the dialog's message
    // straight away.
    return clicked.wait(5000) || clicked.size() == 1;
}

// Ctrl+A selects the old content and the first typed character replaces it, in a line edit as in a
// spin box. With an empty text nothing would be typed and the old content would stay.
void replaceText(QWidget* box, const QString& text)
{
    box->setFocus();
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(box, text);
}

} // namespace

// Each test builds its own window, feeds it through keys, the clipboard or a replaced hook, then
// checks the widgets and, for the dialog, the outcome and setting it hands back. Qt Test runs the
// slots in the order declared here. The clipboard belongs to the application and keeps its content
// from one test to the next, so a test that depends on it has to set or clear it first.
class TestOtpUi : public QObject {
    Q_OBJECT

private slots:
    void codeWindowFollowsTheClock();
    void codeWindowForHotp();
    // Qt Test pairs this with groupedCode() by the _data suffix: it runs first and fills the
    // table, then the test runs once per row.
    void groupedCode_data();
    void groupedCode();
    void showNeverGivesTheSecretAway();
    void pastedAddress();
    void typedSecretWithChoices();
    void badSecretKeepsTheDialogOpen();
    void notATwoFactorAddress();
    void clipboardPictureWithSeveralCodes();
    void clipboardText();
    void pictureFile();
    void screen();
    void currentSettingKeptAndRemoved();
    void steam();
    void everyControlIsNamed();

private:
    // Used by pictureFile() for its pictures; the directory and its content go when the test
    // object is destroyed.
    QTemporaryDir m_dir;
};

void TestOtpUi::codeWindowFollowsTheClock()
{
    const OtpSetting s = OtpSetting::fromUri(rfcUri);
    // Rounds down to the start of a 30-second step. 1234567890 is 30 × 41152263, so the remainder
    // is 0 and nothing changes here, but the offsets below stay right if another time is put in.
    const quint64 start = 1234567890 - 1234567890 % 30;
    // Time stands still until set() is called. The window must see those later calls, so it reads
    // this very object; declared before the window, the clock is destroyed after it.
    otp::ManualClock clock(start);
    CodeWindow window(s, QStringLiteral("example.com"), clock);
    QVERIFY(showAndActivate(window));
    auto* code = child<QLabel>(window, "codeLabel");
    auto* next = child<QLabel>(window, "nextCodeLabel");
    auto* bar = child<QProgressBar>(window, "secondsBar");
    // The otpui:: is needed: within this class a plain groupedCode would name the test slot.
    QCOMPARE(code->text(), otpui::groupedCode(otp::codeAt(s, start)));
    QCOMPARE(window.currentCode(), otp::codeAt(s, start));
    QCOMPARE(bar->maximum(), 30);
    // At the first second of a step all 30 seconds are left.
    QCOMPARE(bar->value(), 30);
    QVERIFY(!next->isVisible());
    QCOMPARE(child<QLabel>(window, "recordLabel")->text(), QStringLiteral("example.com"));

    clock.set(start + 24); // six seconds left: not yet
    // 30 - 24 = 6. The window catches up with the clock on its own a little later, hence the
    // retry. Waiting for the bar first gives the next check its meaning: a window that had not
    // refreshed would hide the next code as well.
    QTRY_COMPARE(bar->value(), 6);
    QVERIFY(!next->isVisible());
    clock.set(start + 25); // the last five seconds
    QTRY_VERIFY(next->isVisible());
    // start + 30 is the first second of the following step, so this is the code that will replace
    // the current one.
    QCOMPARE(next->text(), QStringLiteral("Next: ") + otpui::groupedCode(otp::codeAt(s, start + 30)));
    QCOMPARE(bar->value(), 5);
    clock.set(start + 30);
    QTRY_COMPARE(code->text(), otpui::groupedCode(otp::codeAt(s, start + 30)));
    QTRY_VERIFY(!next->isVisible());

    // Copy hands the code over without the spaces it is shown with.
    QSignalSpy copied(&window, &CodeWindow::copyRequested);
    auto* copy = child<QPushButton>(window, "copyButton");
    copy->setFocus();
    QTest::keyClick(copy, Qt::Key_Space);
    QCOMPARE(copied.size(), 1);
    // The clock now stands in the second step, so the signal must carry that step's code, not the
    // one the window opened with.
    QCOMPARE(copied[0][0].toString(), otp::codeAt(s, start + 30));

    QTest::keyClick(&window, Qt::Key_Escape);
    QTRY_VERIFY(!window.isVisible());
}

// A counter-based code has no time step, so the window must show neither the seconds bar nor a
// next code, whatever the clock says.
void TestOtpUi::codeWindowForHotp()
{
    OtpSetting s = OtpSetting::fromUri(
        QStringLiteral("otpauth://hotp/Bank:bob?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&counter=3"));
    otp::ManualClock clock(1234567890);
    CodeWindow window(s, QString(), clock);
    QVERIFY(showAndActivate(window));
    // 969429 is the RFC 4226 test value for counter 3, so the counter is used as the address gives
    // it, not moved on first.
    QCOMPARE(child<QLabel>(window, "codeLabel")->text(), QStringLiteral("969 429"));
    // No record name was passed, so the label falls back to the setting's issuer and account.
    QCOMPARE(child<QLabel>(window, "recordLabel")->text(), QStringLiteral("Bank (bob)"));
    QVERIFY(!child<QProgressBar>(window, "secondsBar")->isVisible());
    QVERIFY(!child<QLabel>(window, "nextCodeLabel")->isVisible());
}

// Even lengths from 6 split in two halves, 7 puts the longer group first, 9 makes three groups of
// three, and a five-character Steam code stays whole.
void TestOtpUi::groupedCode_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("shown");
    QTest::newRow("6") << QStringLiteral("123456") << QStringLiteral("123 456");
    QTest::newRow("7") << QStringLiteral("1234567") << QStringLiteral("1234 567");
    QTest::newRow("8") << QStringLiteral("12345678") << QStringLiteral("1234 5678");
    QTest::newRow("9") << QStringLiteral("123456789") << QStringLiteral("123 456 789");
    QTest::newRow("10") << QStringLiteral("1234567890") << QStringLiteral("12345 67890");
    QTest::newRow("Steam") << QStringLiteral("FR8RV") << QStringLiteral("FR8RV");
}

void TestOtpUi::groupedCode()
{
    QFETCH(QString, code);
    QFETCH(QString, shown);
    QCOMPARE(otpui::groupedCode(code), shown);
}

// "Show" never shows the whole secret, and the box it is in never copies it to the clipboard
// (where it would be unmarked and stay): after a QR code's address as after typing.
void TestOtpUi::showNeverGivesTheSecretAway()
{
    SetupDialog dialog(std::nullopt, QStringLiteral("example.com"), QStringLiteral("ana"));
    QVERIFY(showAndActivate(dialog));
    auto* secret = child<QLineEdit>(dialog, "secretEdit");
    paste(secret, rfcUri);
    QTest::mouseClick(child<QCheckBox>(dialog, "showSecretCheck"), Qt::LeftButton);
    QVERIFY(child<QCheckBox>(dialog, "showSecretCheck")->isChecked());
    // The box is ticked, yet the line edit keeps its dots: what "Show" reveals goes into the
    // separate preview label.
    QCOMPARE(secret->echoMode(), QLineEdit::Password);
    auto* preview = child<QLabel>(dialog, "secretPreview");
    QVERIFY(preview->isVisible());
    // Cuts out what stands between "secret=" and the next "&", so the check follows rfcUri if that
    // changes.
    const QString secretPart = rfcUri.section(QStringLiteral("secret="), 1).section(QLatin1Char('&'), 0, 0);
    QVERIFY2(!preview->text().contains(secretPart), qPrintable(preview->text()));
    // Must come after the paste, which left the whole address on the clipboard. The marker shows
    // whether a later copy wrote anything.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    // Without a selection a copy would do nothing anyway, and the clipboard check would pass for
    // the wrong reason.
    secret->selectAll();
    QTest::keyClick(secret, Qt::Key_C, Qt::ControlModifier);
    // Ctrl+Insert is a second copy shortcut in Qt's line edits, so blocking Ctrl+C alone would not
    // be enough.
    QTest::keyClick(secret, Qt::Key_Insert, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    for (const QString& shown : {preview->text(), secret->displayText()})
        QVERIFY2(!shown.contains(secretPart), qPrintable(shown));
}

void TestOtpUi::pastedAddress()
{
    SetupDialog dialog(std::nullopt, QStringLiteral("example.com"), QStringLiteral("ana"));
    QVERIFY(showAndActivate(dialog));
    auto* secret = child<QLineEdit>(dialog, "secretEdit");
    QCOMPARE(secret->echoMode(), QLineEdit::Password);
    // With no setting yet, the names given to the constructor fill the fields until an address
    // replaces them.
    QCOMPARE(child<QLineEdit>(dialog, "issuerEdit")->text(), QStringLiteral("example.com"));
    paste(secret, rfcUri);
    // The address fills the fields at once.
    QCOMPARE(child<QLineEdit>(dialog, "issuerEdit")->text(), QStringLiteral("ACME Co"));
    QCOMPARE(child<QLineEdit>(dialog, "accountEdit")->text(), QStringLiteral("ana@example.com"));
    QCOMPARE(child<QSpinBox>(dialog, "digitsSpin")->value(), 8);
    // The combo box writes the name with a dash, the address without one.
    QCOMPARE(child<QComboBox>(dialog, "algorithmCombo")->currentText(), QStringLiteral("SHA-256"));
    QVERIFY(dialog.message().isEmpty());
    QTest::keyClick(secret, Qt::Key_Return);
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.outcome(), SetupDialog::Outcome::Set);
    QVERIFY(dialog.setting() == OtpSetting::fromUri(rfcUri));
    // Compared as settings, not as text, so the order or escaping of parameters in the written
    // address does not matter.
    QVERIFY(OtpSetting::fromUri(dialog.uri()) == OtpSetting::fromUri(rfcUri));
}

void TestOtpUi::typedSecretWithChoices()
{
    SetupDialog dialog(std::nullopt, QStringLiteral("example.com"), QStringLiteral("ana"));
    QVERIFY(showAndActivate(dialog));
    auto* secret = child<QLineEdit>(dialog, "secretEdit");
    secret->setFocus();
    // Lower case and the spaces between groups are accepted; the encoded secret below is upper
    // case without spaces.
    QTest::keyClicks(secret, QStringLiteral("jbsw y3dp ehpk 3pxp"));
    replaceText(child<QLineEdit>(dialog, "issuerEdit"), QStringLiteral("Example"));
    auto* algorithm = child<QComboBox>(dialog, "algorithmCombo");
    algorithm->setFocus();
    // Two steps down from the entry a new dialog starts on must reach SHA-512, so reordering the
    // list breaks this test.
    QTest::keyClick(algorithm, Qt::Key_Down);
    QTest::keyClick(algorithm, Qt::Key_Down);
    QCOMPARE(algorithm->currentText(), QStringLiteral("SHA-512"));
    replaceText(child<QSpinBox>(dialog, "digitsSpin"), QStringLiteral("7"));
    replaceText(child<QSpinBox>(dialog, "periodSpin"), QStringLiteral("45"));
    // The counter belongs to counter-based settings, and a new dialog starts with a time-based
    // one.
    QVERIFY(!child<QLineEdit>(dialog, "counterEdit")->isEnabled());
    // Return pressed inside the spin box must both take over the typed 45 and accept the dialog.
    QTest::keyClick(child<QSpinBox>(dialog, "periodSpin"), Qt::Key_Return);
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.outcome(), SetupDialog::Outcome::Set);
    const OtpSetting& s = dialog.setting();
    QCOMPARE(otp::encodeBase32(s.secret()), QStringLiteral("JBFHX9CSUMMI2IFV"));
    QCOMPARE(s.issuer(), QStringLiteral("Example"));
    QCOMPARE(s.account(), QStringLiteral("ana"));
    QCOMPARE(s.algorithm(), otp::Algorithm::Sha512);
    QCOMPARE(s.digits(), 7);
    QCOMPARE(s.period(), quint64(45));
    QCOMPARE(dialog.uri(), QStringLiteral("otpauth://totp/Example:ana?secret=JBFHX9CSUMMI2IFV&issuer=Example"
                                          "&algorithm=SHA512&digits=7&period=45"));
}

void TestOtpUi::badSecretKeepsTheDialogOpen()
{
    SetupDialog dialog(std::nullopt, {}, {});
    QVERIFY(showAndActivate(dialog));
    auto* secret = child<QLineEdit>(dialog, "secretEdit");
    // Nothing given yet.
    QTest::keyClick(secret, Qt::Key_Return);
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.message(), QStringLiteral("Paste an otpauth:// address or a Base32 secret, or read a QR code."));

    secret->setFocus();
    // Base32 uses A to Z and 2 to 7, so the 0 is not allowed. Counted from 1 it is character 8, as
    // the message says.
    QTest::keyClicks(secret, QStringLiteral("GEZDGNB0"));
    QTest::keyClick(secret, Qt::Key_Return);
    QVERIFY(dialog.isVisible());
    QVERIFY2(dialog.message().contains(QStringLiteral("“0” at character 8")), qPrintable(dialog.message()));
    QVERIFY(child<QLabel>(dialog, "messageLabel")->isVisible());
    QCOMPARE(secret->text(), QStringLiteral("GEZDGNB0")); // nothing typed is lost
    QVERIFY(secret->hasFocus());
    // Works because the failed attempt kept the text, the focus and the cursor at the end:
    // Backspace removes the 0 and Q completes the secret.
    QTest::keyClick(secret, Qt::Key_Backspace);
    QTest::keyClick(secret, Qt::Key_Q);
    QTest::keyClick(secret, Qt::Key_Return);
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.outcome(), SetupDialog::Outcome::Set);
    // Eight characters of 5 bits make exactly 5 bytes, so encoding them again gives the same text
    // with nothing left over.
    QCOMPARE(otp::encodeBase32(dialog.setting().secret()), QStringLiteral("GEZDGNBQ"));
}

void TestOtpUi::notATwoFactorAddress()
{
    SetupDialog dialog(std::nullopt, {}, {});
    QVERIFY(showAndActivate(dialog));
    auto* secret = child<QLineEdit>(dialog, "secretEdit");
    paste(secret, QStringLiteral("https://example.com/login"));
    const QString expected = QStringLiteral("This is a web address (example.com), not a two-factor setting: one starts "
                                            "with otpauth://totp/ or otpauth://hotp/.");
    // The message is there right after the paste, before Return is pressed; Return must then
    // refuse without changing it.
    QCOMPARE(dialog.message(), expected);
    QTest::keyClick(secret, Qt::Key_Return);
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.message(), expected);
    // Replacing it with a good address clears the message.
    QTest::keyClick(secret, Qt::Key_A, Qt::ControlModifier);
    // paste() does not clear the box. Without the Ctrl+A before it, the good address would be
    // added to the end of the bad one.
    paste(secret, exampleUri);
    QVERIFY(dialog.message().isEmpty());
    QCOMPARE(child<QLineEdit>(dialog, "issuerEdit")->text(), QStringLiteral("Example"));
}

void TestOtpUi::clipboardPictureWithSeveralCodes()
{
    // The pictures are made by an outside program, so without it the test is skipped, not failed.
    if (QStandardPaths::findExecutable(QStringLiteral("qrencode")).isEmpty())
        QSKIP("qrencode is not installed (Debian package qrencode)");
    QImage picture(800, 400, QImage::Format_RGB32);
    picture.fill(Qt::white);
    {
        // The block ends the painter before the picture is handed to the clipboard.
        QPainter p(&picture);
        p.drawImage(QPoint(20, 20), qrencode(exampleUri));
        // Placed to the right of the first code. The list is expected in that order, left before
        // right, which the row checks below rely on.
        p.drawImage(QPoint(420, 20), qrencode(rfcUri));
    }
    QApplication::clipboard()->setImage(picture);
    SetupDialog dialog(std::nullopt, {}, {});
    QVERIFY(showAndActivate(dialog));
    QVERIFY(mnemonic(dialog, Qt::Key_B, "clipboardButton"));
    auto* list = child<QListWidget>(dialog, "choiceList");
    QTRY_VERIFY(list->isVisible());
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->item(0)->text(), QStringLiteral("Example (alice@google.com)"));
    QCOMPARE(list->item(1)->text(), QStringLiteral("ACME Co (ana@example.com)"));
    QCOMPARE(dialog.message(), QStringLiteral("2 two-factor settings were found: choose the one for this record."));
    // The list has the focus and its first entry, whose names the fields show.
    QVERIFY(list->hasFocus());
    QCOMPARE(list->currentRow(), 0);
    QCOMPARE(child<QLineEdit>(dialog, "issuerEdit")->text(), QStringLiteral("Example"));
    QTest::keyClick(list, Qt::Key_Down);
    // Moving through the list already fills the fields, but the dialog stays open until Return
    // accepts the current row.
    QCOMPARE(list->currentRow(), 1);
    QCOMPARE(dialog.message(), QStringLiteral("2 two-factor settings were found: choose the one for this record."));
    QCOMPARE(child<QLineEdit>(dialog, "issuerEdit")->text(), QStringLiteral("ACME Co"));
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_VERIFY(!dialog.isVisible());
    QVERIFY(dialog.setting() == OtpSetting::fromUri(rfcUri));
}

void TestOtpUi::clipboardText()
{
    SetupDialog dialog(std::nullopt, {}, {});
    QVERIFY(showAndActivate(dialog));
    // Removes whatever an earlier test left behind, which would otherwise be read as input here.
    QApplication::clipboard()->clear();
    QVERIFY(mnemonic(dialog, Qt::Key_B, "clipboardButton"));
    QCOMPARE(dialog.message(), QStringLiteral("The clipboard holds neither a picture nor text."));
    QApplication::clipboard()->setText(exampleUri);
    QVERIFY(mnemonic(dialog, Qt::Key_B, "clipboardButton"));
    QVERIFY(dialog.message().isEmpty());
    QCOMPARE(child<QLineEdit>(dialog, "accountEdit")->text(), QStringLiteral("alice@google.com"));
}

void TestOtpUi::pictureFile()
{
    if (QStandardPaths::findExecutable(QStringLiteral("qrencode")).isEmpty())
        QSKIP("qrencode is not installed (Debian package qrencode)");
    const QString blank = m_dir.filePath(QStringLiteral("blank.png"));
    QImage white(200, 200, QImage::Format_RGB32);
    white.fill(Qt::white);
    QVERIFY(white.save(blank));
    // The trailing underscore is there because export is a C++ keyword. JPEG is lossy, so the
    // reader also has to cope with slightly blurred edges.
    const QString export_ = m_dir.filePath(QStringLiteral("export.jpg"));
    // If qrencode fails, its null image stays null through the conversion and save() returns
    // false, so the test stops here.
    QVERIFY(qrencode(
                QStringLiteral(
                    "otpauth-migration://"
                    "offline?data="
                    "CjEKCkhlbGxvId6tvu8SGEV4YW1wbGU6YWxpY2VAZ29vZ2xlLmNvbRoHRXhhbXBsZSABKAEwAhABGAEgACjr4JP6Bw%3D%3D"))
                .convertToFormat(QImage::Format_RGB32)
                .save(export_, "JPEG", 90));

    SetupDialog dialog(std::nullopt, {}, {});
    QString chosen;
    // Stands in for the file dialog. It captures chosen by reference, so setting that variable
    // before a click decides what the next click "picks"; an empty string means cancelled.
    dialog.chooseFile = [&] { return chosen; };
    QVERIFY(showAndActivate(dialog));
    chosen = blank;
    QVERIFY(mnemonic(dialog, Qt::Key_F, "fileButton"));
    QCOMPARE(dialog.message(), QStringLiteral("No QR code was found in “blank.png”."));
    // This file is never created, which gives the unreadable case. Its message names the full
    // path, while the one for a picture without a code names just the file.
    chosen = m_dir.filePath(QStringLiteral("missing.png"));
    QVERIFY(mnemonic(dialog, Qt::Key_F, "fileButton"));
    QVERIFY2(dialog.message().startsWith(QStringLiteral("The picture “%1” cannot be read").arg(chosen)),
             qPrintable(dialog.message()));
    chosen.clear(); // the file dialog cancelled: nothing changes
    QVERIFY(mnemonic(dialog, Qt::Key_F, "fileButton"));
    // Still the message about the missing file: a cancelled choice neither clears nor replaces it.
    QVERIFY(dialog.message().startsWith(QStringLiteral("The picture")));
    chosen = export_;
    QVERIFY(mnemonic(dialog, Qt::Key_F, "fileButton"));
    QVERIFY(dialog.message().isEmpty());
    QCOMPARE(child<QLineEdit>(dialog, "issuerEdit")->text(), QStringLiteral("Example"));
    QTest::keyClick(&dialog, Qt::Key_Return);
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(otp::encodeBase32(dialog.setting().secret()), QStringLiteral("JBFHX9CSUMMI2IFV"));
}

void TestOtpUi::screen()
{
    SetupDialog dialog(std::nullopt, {}, {});
    QList<otp::QrCode> onScreen;
    // Replaces the real screen reading with a list the test changes between clicks, so the result
    // does not depend on what is on display.
    dialog.readScreen = [&] { return onScreen; };
    QVERIFY(showAndActivate(dialog));
    QVERIFY(mnemonic(dialog, Qt::Key_S, "screenButton"));
    QCOMPARE(dialog.message(),
             QStringLiteral("No QR code is visible on the screen. Show it where no other window covers "
                            "it, then try again."));
    onScreen = {otp::QrCode{QStringLiteral("https://example.com/"), {}}};
    QVERIFY(mnemonic(dialog, Qt::Key_S, "screenButton"));
    QVERIFY2(dialog.message().startsWith(
                 QStringLiteral("The QR code does not hold a two-factor setting. This is a web address")),
             qPrintable(dialog.message()));
    // One of the two codes is no two-factor setting. With a single usable one left, it is taken at
    // once: no message and no list to choose from.
    onScreen = {otp::QrCode{QStringLiteral("https://example.com/"), {}}, otp::QrCode{exampleUri, {}}};
    QVERIFY(mnemonic(dialog, Qt::Key_S, "screenButton"));
    QVERIFY(dialog.message().isEmpty());
    QVERIFY(!child<QListWidget>(dialog, "choiceList")->isVisible());
    QCOMPARE(child<QLineEdit>(dialog, "accountEdit")->text(), QStringLiteral("alice@google.com"));
    QTest::keyClick(&dialog, Qt::Key_Return);
    QTRY_VERIFY(!dialog.isVisible());
    QVERIFY(dialog.setting() == OtpSetting::fromUri(exampleUri));
}

void TestOtpUi::currentSettingKeptAndRemoved()
{
    const OtpSetting current = OtpSetting::fromUri(rfcUri);
    {
        SetupDialog dialog(current, QStringLiteral("other.org"), QStringLiteral("someone"));
        QVERIFY(showAndActivate(dialog));
        // The secret is not shown; the rest is.
        QVERIFY(child<QLineEdit>(dialog, "secretEdit")->text().isEmpty());
        // The names passed to the constructor are ignored here, because the current setting has
        // its own.
        QCOMPARE(child<QLineEdit>(dialog, "issuerEdit")->text(), QStringLiteral("ACME Co"));
        replaceText(child<QSpinBox>(dialog, "digitsSpin"), QStringLiteral("6"));
        QTest::keyClick(child<QSpinBox>(dialog, "digitsSpin"), Qt::Key_Return);
        QTRY_VERIFY(!dialog.isVisible());
        QCOMPARE(dialog.outcome(), SetupDialog::Outcome::Set);
        // The secret box was left empty, which means "keep the current secret": just the digits
        // change, from 8 to 6.
        QVERIFY(dialog.setting().secret().equals(current.secret()));
        QCOMPARE(dialog.setting().digits(), 6);
        QCOMPARE(dialog.setting().algorithm(), otp::Algorithm::Sha256);
    }
    {
        SetupDialog dialog(current, {}, {});
        QVERIFY(showAndActivate(dialog));
        QVERIFY(child<QPushButton>(dialog, "removeButton")->isEnabled());
        QVERIFY(mnemonic(dialog, Qt::Key_R, "removeButton"));
        QTRY_VERIFY(!dialog.isVisible());
        // Removing also closes the dialog as accepted, so a caller has to look at outcome() to
        // tell it from a new setting.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.outcome(), SetupDialog::Outcome::Removed);
    }
    {
        SetupDialog dialog(std::nullopt, {}, {});
        QVERIFY(showAndActivate(dialog));
        QVERIFY(!child<QPushButton>(dialog, "removeButton")->isEnabled());
        // Text that was typed but not accepted must leave no outcome behind after Escape.
        QTest::keyClicks(child<QLineEdit>(dialog, "secretEdit"), QStringLiteral("JBFHX9CSUMMI2IFV"));
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QTRY_VERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.outcome(), SetupDialog::Outcome::None);
    }
}

void TestOtpUi::steam()
{
    SetupDialog dialog(std::nullopt, QStringLiteral("Steam"), QStringLiteral("gamer"));
    QVERIFY(showAndActivate(dialog));
    QTest::keyClicks(child<QLineEdit>(dialog, "secretEdit"), QStringLiteral("63BEDWCQZKTQWPESARIERL5DTTQFCJTK"));
    auto* kind = child<QComboBox>(dialog, "kindCombo");
    kind->setFocus();
    // End jumps to the last entry, so this test needs Steam to stay last in the list.
    QTest::keyClick(kind, Qt::Key_End);
    QCOMPARE(kind->currentText(), QStringLiteral("Steam"));
    // A Steam code has a fixed length of 5, so the digits cannot be chosen; the written address
    // still states digits=5.
    QVERIFY(!child<QSpinBox>(dialog, "digitsSpin")->isEnabled());
    QTest::keyClick(kind, Qt::Key_Return);
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.setting().encoding(), otp::Encoding::Steam);
    QVERIFY2(dialog.uri().endsWith(QStringLiteral("&digits=5&period=30&encoder=steam")), qPrintable(dialog.uri()));
    // 1511200518 lies 18 seconds into the step that starts at 1511200500 (30 × 50373350), so a
    // time up to 1511200529 would give the same code.
    QCOMPARE(otp::codeAt(dialog.setting(), 1511200518), QStringLiteral("FR8RV"));
}

// Walks the widget trees of both windows without showing them. A new control without an object
// name and an accessible name fails here.
void TestOtpUi::everyControlIsNamed()
{
    otp::ManualClock clock(0);
    CodeWindow window(OtpSetting::fromUri(rfcUri), {}, clock);
    SetupDialog dialog(OtpSetting::fromUri(rfcUri), {}, {});
    for (QWidget* top : {static_cast<QWidget*>(&window), static_cast<QWidget*>(&dialog)}) {
        QVERIFY(!top->accessibleName().isEmpty());
        int checked = 0;
        for (QWidget* w : top->findChildren<QWidget*>()) {
            // The parts of a spin box or combo box are theirs.
            if (qobject_cast<QAbstractSpinBox*>(w->parentWidget()) || qobject_cast<QComboBox*>(w->parentWidget()))
                continue;
            // A label counts once it has an object name; labels without one are passed over as
            // plain text.
            const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w)
                                 || qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w)
                                 || qobject_cast<QListWidget*>(w) || qobject_cast<QProgressBar*>(w)
                                 || (qobject_cast<QLabel*>(w) && !w->objectName().isEmpty());
            if (!control)
                continue;
            // With no object name to report, the failure message gives the widget's class.
            QVERIFY2(!w->objectName().isEmpty(), w->metaObject()->className());
            QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->objectName()));
            ++checked;
        }
        // Guards against a walk that finds nothing and so passes without having checked a control.
        QVERIFY(checked >= 5);
    }
}

// Widgets and the clipboard need a QApplication, which this macro creates when Qt Widgets is in
// use.
QTEST_MAIN(TestOtpUi)
#include "test_otpui.moc"
