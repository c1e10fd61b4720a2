// SPDX-License-Identifier: GPL-3.0-or-later
// Printing the record through a real CUPS queue (a private cupsd with cups-pdf), and what the
// print system keeps of the printed pages.

#include "cupsserver.h"
#include "reporttest.h"

#include "report/datarep.h"
#include "report/preview.h"
#include "report/printsystem.h"

#include "scripteddialogs.h"
#include "testvault.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinterInfo>
#include <QSpinBox>
#include <QTemporaryFile>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

#include <sys/stat.h>

using reporttest::CupsServer;
using reporttest::openPreview;
using reporttest::texts;
using testing_support::record;
using testing_support::ScriptedDialogs;
using testing_support::TestVault;

namespace {

// Qt's preview dialog gives no accessor for its print button, so it is looked up on the tool bar
// by the action's text. The match is exact, so it depends on Qt's texts being untranslated;
// without a tool bar or a match the result is null.
QToolButton* printButton(QPrintPreviewDialog* window)
{
    auto* bar = window->findChild<QToolBar*>();
    if (!bar)
        return nullptr;
    for (QAction* a : bar->actions())
        if (a->text() == QLatin1String("Print"))
            return qobject_cast<QToolButton*>(bar->widgetForAction(a));
    return nullptr;
}

// Returns what the tool wrote to standard output, waiting at most 60 seconds. A tool that cannot
// start or takes too long is not reported here: the text is then empty or partial, and it is left
// to the caller's check on it.
QString run(const QString& tool, const QStringList& args)
{
    QProcess p;
    p.start(tool, args);
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Takes the count from pdfinfo's output: a line such as "Pages:  2" gives 2. The multiline option
// lets ^ match at the start of a line within the output. -1 stands for no such line, so a missing
// or unreadable PDF equals no expected count.
int pdfPageCount(const QString& pdf)
{
    static const QRegularExpression pages(QStringLiteral("^Pages:\\s+(\\d+)"), QRegularExpression::MultilineOption);
    const auto m = pages.match(run(QStringLiteral("pdfinfo"), {pdf}));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// What the print dialog showed, and the person's choices made in it with the keyboard.
struct DialogVisit {
    // Tells a dialog that never appeared from one that showed no line; the tests check it before
    // they look at the other fields.
    bool seen = false;
    bool lineVisible = false;      // when the dialog opened, on the default queue
    bool lineVisibleLater = false; // after the choice
    QString line;
    QString chosenQueue;
    QString problem;
};

// Answers the print dialog from inside its own event loop: the Down key picks the queue after the
// default, the copies box gets `copies`, Return prints. `toFile` instead picks "Print to File (PDF)"
// and types the file's name.
void answerPrintDialog(DialogVisit& visit, int copies, const QString& toFile = QString())
{
    // Set up before the click that opens the dialog, since that click does not return until the
    // dialog closes. The timer therefore lives on the heap and fires every 20 ms inside the
    // dialog's loop until it finds the dialog. visit is held by reference and must outlive that.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, &visit, copies, toFile] {
        auto* dialog = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped before the first key is sent, because the key events below could let the timer
        // fire again and answer the dialog twice. It is deleted later, as its own signal is still
        // being handled.
        timer->stop();
        timer->deleteLater();
        visit.seen = true;
        // isVisibleTo asks whether the label itself is hidden within the dialog. With no such
        // label, lineVisible stays false and line stays empty.
        if (auto* line = dialog->findChild<QLabel*>(QStringLiteral("keptCopies"))) {
            visit.lineVisible = line->isVisibleTo(dialog);
            visit.line = line->text();
        }
        auto* queues = dialog->findChild<QComboBox*>(QStringLiteral("printers"));
        auto* count = dialog->findChild<QSpinBox*>(QStringLiteral("copies"));
        // Without these boxes the dialog is rejected, so the click waiting in the test returns and
        // the test can report the problem.
        if (!queues || !count) {
            visit.problem = QStringLiteral("the print dialog has no queue list or copies box");
            dialog->reject();
            return;
        }
        queues->setFocus();
        // Down moves one entry on from the selected default queue. For a file, End goes to the
        // last entry, and saveAsPdf() checks that this is the file entry.
        if (toFile.isEmpty()) {
            QTest::keyClick(queues, Qt::Key_Down);
        } else {
            QTest::keyClick(queues, Qt::Key_End);
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("filename"));
            if (!name) {
                visit.problem = QStringLiteral("the print dialog has no file name box");
                dialog->reject();
                return;
            }
            name->setFocus();
            QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(name, toFile);
        }
        visit.chosenQueue = queues->currentText();
        if (auto* line = dialog->findChild<QLabel*>(QStringLiteral("keptCopies")))
            visit.lineVisibleLater = line->isVisibleTo(dialog);
        count->setFocus();
        // Selecting first makes the typed number replace the old one: with 1 in the box, typing 2
        // would otherwise make 12 or 21.
        QTest::keyClick(count, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(count, QString::number(copies));
        QTest::keyClick(dialog, Qt::Key_Return);
    });
    timer->start();
}

const char* const DayLine = "This print system keeps a copy of printed pages for a day; the copy holds the password.";
// Also tells printThroughQueue() which rows expect the job to be gone from the history, by
// comparison with the row's message.
const char* const Deleted = "The print system's copy of the printed pages has been deleted.";

} // namespace

// Apart from the settings parser test, each test starts a private print server and skips itself
// where none can run. The printing tests then open a preview, arm answerPrintDialog(), click Print
// and watch for the KeptCopyPurge child of the main window: while it exists the job is being
// followed, and once it is gone the message and the spool show the final state.
class TestPrintQueue : public QObject {
    Q_OBJECT
private slots:
    void cleanup();

    void keptCopiesFromSettings_data();
    void keptCopiesFromSettings();
    void keptCopiesFromServer_data();
    void keptCopiesFromServer();
    void printThroughQueue_data();
    void printThroughQueue();
    void printSystemAwayWhileTheJobWaits();
    void quitWhileTheJobIsHeld();
    void jobCanceledBeforeItPrinted();
    void saveAsPdf();
};

// Runs after each row, also after a skip or a failed check. A report still open is closed here,
// and the wait lets the event loop remove it before the next row starts.
void TestPrintQueue::cleanup()
{
    if (QPrintPreviewDialog* w = openPreview())
        w->close();
    QTRY_VERIFY(!report::DataRep::current());
}

void TestPrintQueue::keptCopiesFromSettings_data()
{
    // conf is the text of a settings file and line the sentence shown for it; an empty line means
    // that nothing is kept and nothing is shown.
    QTest::addColumn<QString>("conf");
    QTest::addColumn<QString>("line");
    QTest::newRow("not set: CUPS's day") << "LogLevel warn\n" << DayLine;
    QTest::newRow("seconds") << "PreserveJobFiles 86400\n" << DayLine;
    QTest::newRow("Yes") << "PreserveJobFiles Yes\n"
                         << "This print system keeps a copy of printed pages with no time limit; the copy holds the "
                            "password.";
    // Neither the name of the setting nor its value depends on case.
    QTest::newRow("on, any case") << "preservejobfiles ON\n"
                                  << "This print system keeps a copy of printed pages with no time limit; the copy "
                                     "holds the password.";
    QTest::newRow("No") << "PreserveJobFiles No\n"
                        << "";
    QTest::newRow("0") << "PreserveJobFiles 0\n"
                       << "";
    QTest::newRow("hours with a unit") << "PreserveJobFiles 2h\n"
                                       << "This print system keeps a copy of printed pages for 2 hours; the copy "
                                          "holds the password.";
    QTest::newRow("an hour") << "PreserveJobFiles 3600\n"
                             << "This print system keeps a copy of printed pages for an hour; the copy holds the "
                                "password.";
    // One week is 604800 seconds, which the sentence gives as 7 days.
    QTest::newRow("a week in days") << "PreserveJobFiles 1w\n"
                                    << "This print system keeps a copy of printed pages for 7 days; the copy holds "
                                       "the password.";
    // 90 is not a whole number of minutes, hours or days, so it stays in seconds; 3600 above is
    // exactly one hour.
    QTest::newRow("odd seconds") << "PreserveJobFiles 90\n"
                                 << "This print system keeps a copy of printed pages for 90 seconds; the copy holds "
                                    "the password.";
    // The setting is given twice and the later Yes counts; a parser that stopped at the first
    // match would answer that nothing is kept.
    QTest::newRow("last line wins") << "PreserveJobFiles No\nPreserveJobFiles Yes\n"
                                    << "This print system keeps a copy of printed pages with no time limit; the copy "
                                       "holds the password.";
    QTest::newRow("commented out") << "#PreserveJobFiles No\n" << DayLine;
    // The line between the Location tags belongs to that block, so the setting counts as not given
    // and the day applies.
    QTest::newRow("inside a block is not the setting") << "<Location />\nPreserveJobFiles No\n</Location>\n" << DayLine;
}

void TestPrintQueue::keptCopiesFromSettings()
{
    QFETCH(QString, conf);
    QFETCH(QString, line);
    // Both steps are plain functions of text, so this needs no print server: the first reads the
    // setting, the second words it.
    QCOMPARE(report::keptCopiesLine(report::keptCopiesFromConf(conf)), line);
}

void TestPrintQueue::keptCopiesFromServer_data()
{
    QTest::addColumn<QString>("preserve");
    QTest::addColumn<bool>("settingsReadable");
    QTest::addColumn<QString>("lineBefore"); // with no job in the history yet
    QTest::addColumn<QString>("lineAfter");  // once a job has just completed

    QTest::newRow("settings read") << "3h" << true
                                   << "This print system keeps a copy of printed pages for 3 hours; the copy holds "
                                      "the password."
                                   << "This print system keeps a copy of printed pages for 3 hours; the copy holds "
                                      "the password.";
    // With the settings unreadable, the default day is assumed. A completed job whose file is gone
    // is better evidence, so the line then disappears.
    QTest::newRow("settings unreadable, the job kept nothing") << "No" << false << DayLine << "";
    // The job proves that files are kept but not for how long, so the line stays at the assumed
    // day although the server has no limit.
    QTest::newRow("settings unreadable, the job was kept") << "Yes" << false << DayLine << DayLine;
}

void TestPrintQueue::keptCopiesFromServer()
{
    QFETCH(QString, preserve);
    QFETCH(bool, settingsReadable);
    QFETCH(QString, lineBefore);
    QFETCH(QString, lineAfter);

    // Where the private server cannot run, the test is skipped and the reason given, rather than
    // failed.
    if (const QString why = CupsServer::cannotStart(); !why.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no private print system: ") + why));
    CupsServer cups;
    const QString error = cups.start({preserve, true, settingsReadable}, {QStringLiteral("TreskPDF")});
    // Errors that begin with "cupsd" mean the server itself did not start, and skip the test;
    // other errors fail it at the check below.
    if (error.startsWith(QLatin1String("cupsd")))
        QSKIP(qPrintable(QStringLiteral("the private cupsd cannot start: ") + error));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // A new PrintSystem is asked before and after the job, so the second answer does not lean on
    // the first object.
    QCOMPARE(report::keptCopiesLine(report::PrintSystem().keptCopies()), lineBefore);

    // A job from another program, done.
    QTemporaryFile text;
    QVERIFY(text.open());
    text.write("a page\n");
    // Closing writes the text out before lp reads it. The file itself stays until the
    // QTemporaryFile is destroyed.
    text.close();
    QProcess lp;
    lp.start(CupsServer::tool(QStringLiteral("lp")),
             {QStringLiteral("-d"), QStringLiteral("TreskPDF"), text.fileName()});
    // lp returns once the job is queued, so its exit says nothing about printing; the wait below
    // asks the server for the state of job 1, the first job on a newly started server.
    QVERIFY(lp.waitForFinished(60000));
    QCOMPARE(lp.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        cups.ipp(QStringLiteral("/jobs/1"), QStringLiteral("Get-Job-Attributes"), {QStringLiteral("uri job-uri $uri")})
            .contains(QLatin1String("job-state (enum) = completed")),
        120000);

    QCOMPARE(report::keptCopiesLine(report::PrintSystem().keptCopies()), lineAfter);
}

void TestPrintQueue::printThroughQueue_data()
{
    QTest::addColumn<QString>("preserve");
    QTest::addColumn<bool>("ownerMayCancel");
    QTest::addColumn<bool>("settingsReadable");
    QTest::addColumn<QString>("line");    // the print dialog's line; empty: none shown
    QTest::addColumn<QString>("message"); // what Tresk says after the job; empty: nothing
    QTest::addColumn<bool>("copyLeft");   // the spool still holds the job's document
    QTest::addColumn<int>("copies");

    const QString noLimit = QStringLiteral(
        "This print system keeps a copy of printed pages with no time limit; the copy holds the password.");
    QTest::newRow("kept with no limit, deleted") << "Yes" << true << true << noLimit << Deleted << false << 1;
    QTest::newRow("kept a day (CUPS's default), deleted") << "" << true << true << DayLine << Deleted << false << 1;
    QTest::newRow("kept two hours, deleted")
        << "2h" << true << true
        << "This print system keeps a copy of printed pages for 2 hours; the copy holds the password." << Deleted
        << false << 2;
    // The owner may not cancel the job, so the copy stays. The message has to name the job number
    // and the queue, because someone else must find and delete it.
    QTest::newRow("kept, deleting refused: the person is told")
        << "Yes" << false << true << noLimit
        << "The print system keeps a copy of the printed pages, and Tresk could not delete it: the print system "
           "does not let you delete it. The copy holds the password: ask whoever runs the print system to delete "
           "print job 1 on \"TreskPDF2\"."
        << true << 2;
    QTest::newRow("not kept") << "No" << true << true << ""
                              << "" << false << 2;
    // Settings it may not read: CUPS's default is assumed; the job itself shows nothing was kept.
    QTest::newRow("settings unreadable, not kept") << "No" << true << false << DayLine << "" << false << 1;
}

void TestPrintQueue::printThroughQueue()
{
    QFETCH(QString, preserve);
    QFETCH(bool, ownerMayCancel);
    QFETCH(bool, settingsReadable);
    QFETCH(QString, line);
    QFETCH(QString, message);
    QFETCH(bool, copyLeft);
    QFETCH(int, copies);

    if (const QString why = CupsServer::cannotStart(); !why.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no private print system: ") + why));
    CupsServer cups;
    const QString error = cups.start({preserve, ownerMayCancel, settingsReadable},
                                     {QStringLiteral("TreskPDF"), QStringLiteral("TreskPDF2")});
    if (error.startsWith(QLatin1String("cupsd")))
        QSKIP(qPrintable(QStringLiteral("the private cupsd cannot start: ") + error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QStringList queues = QPrinterInfo::availablePrinterNames();
    QVERIFY2(queues.contains(QStringLiteral("TreskPDF")) && queues.contains(QStringLiteral("TreskPDF2")),
             qPrintable(queues.join(QStringLiteral(", "))));
    // answerPrintDialog() goes one entry down from the default, so TreskPDF must be the default
    // for TreskPDF2 to be chosen.
    QCOMPARE(QPrinterInfo::defaultPrinterName(), QStringLiteral("TreskPDF"));

    TestVault vault;
    // Quotes, a percent sign and punctuation have to reach the printed page unchanged. No value
    // holds a line break, so each can be searched for in the page's text as one string.
    const auto r = record("l'example.org", "ana \"a\"@mail.example", "Ana Lima", "pw-Kx7%q!", "first line");
    const qint64 id = vault.add({r}).front();
    QWidget main;
    main.setObjectName(QStringLiteral("frmtresk"));
    main.show();
    ScriptedDialogs dialogs;
    report::cmdpreview_Click(&main, dialogs, vault.connection(), texts(r));
    QPrintPreviewDialog* window = openPreview();
    QVERIFY(window);
    QToolButton* print = printButton(window);
    QVERIFY(print);

    DialogVisit visit;
    answerPrintDialog(visit, copies);
    QTest::mouseClick(print, Qt::LeftButton); // returns once the dialog is answered and the job sent
    QVERIFY2(visit.seen && visit.problem.isEmpty(), qPrintable(visit.problem));
    QCOMPARE(visit.chosenQueue, QStringLiteral("TreskPDF2"));
    QCOMPARE(visit.lineVisible, !line.isEmpty());
    QCOMPARE(visit.lineVisibleLater, !line.isEmpty()); // the other queue is on the same server
    if (!line.isEmpty())
        QCOMPARE(visit.line, line);

    // Tresk follows the job until it is done, then says what became of the copy.
    QTRY_VERIFY_WITH_TIMEOUT(!main.findChild<report::KeptCopyPurge*>(), 120000);
    // With the follower gone, no more messages are due, so the whole list is compared: one message
    // or none.
    QCOMPARE(dialogs.messageTexts(), message.isEmpty() ? QStringList() : QStringList{message});
    // One job gives one PDF even with two copies, which are pages in it. The comparison waits for
    // the file to appear.
    QTRY_COMPARE(cups.pdfs().size(), 1);

    // What cups-pdf wrote: the record on one page for each copy, in the record's fonts.
    const QString pdf = cups.pdfs().first();
    QCOMPARE(pdfPageCount(pdf), copies);
    const QStringList pages = reporttest::pdfPages(pdf);
    QCOMPARE(pages.size(), copies);
    for (const QString& page : pages) {
        for (const QString& value : texts(r))
            QVERIFY2(page.contains(value), qPrintable(value + QStringLiteral(" not in:\n") + page));
        QVERIFY(page.contains(QString::number(id)));
    }
    const QString fonts = run(QStringLiteral("pdffonts"), {pdf});
    for (const char* face : {"LiberationSerif-Bold", "LiberationSerif", "LiberationSans"})
        QVERIFY2(fonts.contains(QLatin1String(face)), qPrintable(fonts));

    // What the print system keeps of it.
    QCOMPARE(!cups.spooledDocuments().isEmpty(), copyLeft);
    // Asked of the server as well as seen in the spool: document 1 of job 1 can be fetched just
    // when a copy is left.
    const QString document = cups.ipp(QStringLiteral("/jobs/1"), QStringLiteral("CUPS-Get-Document"),
                                      {QStringLiteral("uri printer-uri $uri"), QStringLiteral("integer job-id 1"),
                                       QStringLiteral("integer document-number 1")});
    QCOMPARE(document.contains(QLatin1String("status-code = successful-ok")), copyLeft);

    // The dialog's choices reached the job, where the job is still in the history.
    const bool deleted = message == QLatin1String(Deleted);
    const QString job = cups.ipp(
        QStringLiteral("/jobs/1"), QStringLiteral("Get-Job-Attributes"),
        {QStringLiteral("uri job-uri $uri"), QStringLiteral("keyword requested-attributes all")});
    // Deleting the copy removes the job from the history too, so such a row can only check that
    // the server no longer knows the job.
    if (deleted) {
        QVERIFY2(job.contains(QLatin1String("client-error-not-found")), qPrintable(job));
    } else {
        // A job whose copy remains, or that kept none, is still listed as completed. For one copy
        // the pattern below accepts a missing attribute or a 1 followed by the line end; 2 fails,
        // and so does 10, because the lookahead wants the line break right after the 1.
        QVERIFY2(job.contains(QLatin1String("job-state (enum) = completed")), qPrintable(job + cups.log()));
        // One copy is what a job without the attribute gets.
        if (copies > 1)
            QVERIFY2(job.contains(QStringLiteral("copies (integer) = %1").arg(copies)), qPrintable(job));
        else
            QVERIFY2(!job.contains(QRegularExpression(QStringLiteral("copies \\(integer\\) = (?!1\\n)"))),
                     qPrintable(job));
        QVERIFY2(job.contains(QLatin1String("/printers/TreskPDF2\n")), qPrintable(job));
        QVERIFY2(job.contains(QLatin1String("job-name (nameWithoutLanguage) = DataReport1")), qPrintable(job));
    }
}

// The print system stops answering while the job waits in its queue (restarted, or too busy to
// answer): not knowing is not "nothing kept". Tresk asks again until it answers, then deletes
// the copy the job left.
void TestPrintQueue::printSystemAwayWhileTheJobWaits()
{
    if (const QString why = CupsServer::cannotStart(); !why.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no private print system: ") + why));
    CupsServer cups;
    const QString error = cups.start({QStringLiteral("Yes"), true, true},
                                     {QStringLiteral("TreskPDF"), QStringLiteral("TreskPDF2")});
    if (error.startsWith(QLatin1String("cupsd")))
        QSKIP(qPrintable(QStringLiteral("the private cupsd cannot start: ") + error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The job waits in its queue until the queue is enabled again.
    QVERIFY2(cups.admin(QStringLiteral("cupsdisable"), {QStringLiteral("TreskPDF2")}).isEmpty(), "cupsdisable");

    TestVault vault;
    const auto r = record("away.example", "ana@mail.example", "Ana Lima", "pw-away-1", "notes");
    vault.add({r});
    QWidget main;
    main.setObjectName(QStringLiteral("frmtresk"));
    main.show();
    ScriptedDialogs dialogs;
    report::cmdpreview_Click(&main, dialogs, vault.connection(), texts(r));
    QPrintPreviewDialog* window = openPreview();
    QVERIFY(window);
    DialogVisit visit;
    answerPrintDialog(visit, 1);
    QTest::mouseClick(printButton(window), Qt::LeftButton);
    QVERIFY2(visit.seen && visit.problem.isEmpty(), qPrintable(visit.problem));
    // The disabled queue holds the job, so the follower must still be there when the click
    // returns.
    QVERIFY(main.findChild<report::KeptCopyPurge*>());

    // Away: on its socket, a server too busy to answer (HTTP 503 to every request).
    cups.stopServer();
    // The old server's socket file may still lie at this path, and listen() fails on a path that
    // is taken.
    QLocalServer::removeServer(cups.socket());
    QLocalServer away;
    QVERIFY(away.listen(cups.socket()));
    int asked = 0;
    connect(&away, &QLocalServer::newConnection, &away, [&] {
        while (QLocalSocket* s = away.nextPendingConnection()) {
            connect(s, &QLocalSocket::readyRead, s, [s, &asked] {
                // Waits for the blank line that ends the request headers. The property keeps it to
                // one reply for each connection, as a request body can raise readyRead again.
                if (!s->readAll().contains("\r\n\r\n") || s->property("answered").toBool())
                    return;
                s->setProperty("answered", true);
                ++asked;
                s->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                s->disconnectFromServer();
            });
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    // The second request proves that a 503 did not end the following; the child is still there and
    // nothing has been said to the person.
    QTRY_VERIFY_WITH_TIMEOUT(asked >= 2, 90000);
    QVERIFY2(main.findChild<report::KeptCopyPurge*>(), "Tresk stopped following the job it could not ask about");
    QCOMPARE(dialogs.messageTexts(), QStringList());

    // Back, with the job still waiting: it prints, and its copy is deleted.
    away.close();
    // The busy server has given up the socket by now, so the real one can take the same path
    // again. An empty string means it started.
    QVERIFY2(cups.startServer().isEmpty(), qPrintable(cups.log()));
    QVERIFY2(cups.admin(QStringLiteral("cupsenable"), {QStringLiteral("TreskPDF2")}).isEmpty(), "cupsenable");
    QTRY_VERIFY_WITH_TIMEOUT(!main.findChild<report::KeptCopyPurge*>(), 120000);
    QCOMPARE(dialogs.messageTexts(), QStringList{QString::fromLatin1(Deleted)});
    QTRY_COMPARE(cups.pdfs().size(), 1);
    QVERIFY(cups.spooledDocuments().isEmpty());
}

// Quitting while the job waits on a held queue: the person is asked first, the job is remembered
// (by its number, queue and server alone), and the next start says it is still there, then
// deletes its file once it has printed.
void TestPrintQueue::quitWhileTheJobIsHeld()
{
    if (const QString why = CupsServer::cannotStart(); !why.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no private print system: ") + why));
    CupsServer cups;
    const QString error = cups.start({QStringLiteral("Yes"), true, true},
                                     {QStringLiteral("TreskPDF"), QStringLiteral("TreskPDF2")});
    if (error.startsWith(QLatin1String("cupsd")))
        QSKIP(qPrintable(QStringLiteral("the private cupsd cannot start: ") + error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(cups.admin(QStringLiteral("cupsdisable"), {QStringLiteral("TreskPDF2")}).isEmpty(), "cupsdisable");
    // The list of remembered jobs goes to a temporary directory, so the test neither reads nor
    // changes the person's own.
    QTemporaryDir config;
    const QString jobsFile = config.filePath(QStringLiteral("print-jobs.json"));
    report::RememberedJobs::setFile(jobsFile);
    // Puts the setting back on every way out, a failed check included, and does so before config
    // removes its directory, since it was declared after it.
    const auto forget = qScopeGuard([] { report::RememberedJobs::setFile(QString()); });

    TestVault vault;
    const auto r = record("held.example", "ana@mail.example", "Ana Lima", "pw-held-Q7", "held notes");
    vault.add({r});
    auto* main = new QWidget;
    main->setObjectName(QStringLiteral("frmtresk"));
    main->show();
    ScriptedDialogs dialogs;
    report::cmdpreview_Click(main, dialogs, vault.connection(), texts(r));
    QPrintPreviewDialog* window = openPreview();
    QVERIFY(window);
    DialogVisit visit;
    answerPrintDialog(visit, 1);
    QTest::mouseClick(printButton(window), Qt::LeftButton);
    QVERIFY2(visit.seen && visit.problem.isEmpty(), qPrintable(visit.problem));
    // The preview goes away by itself after printing; from here on the job is followed by the
    // purge object alone.
    QTRY_VERIFY(!report::DataRep::current());
    auto* purge = main->findChild<report::KeptCopyPurge*>();
    QVERIFY(purge);
    const int job = purge->jobId();
    QVERIFY(job > 0);

    // Remembered while followed: the job's number, queue, server and time, nothing it printed.
    QList<report::RememberedJobs::Job> jobs = report::RememberedJobs::load();
    QCOMPARE(jobs.size(), 1);
    QCOMPARE(jobs.front().id, job);
    QCOMPARE(jobs.front().queue, QStringLiteral("TreskPDF2"));
    QCOMPARE(jobs.front().server, report::PrintSystem::serverName());
    QFile saved(jobsFile);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray savedBytes = saved.readAll();
    for (const QString& value : texts(r))
        QVERIFY2(!savedBytes.contains(value.toUtf8()), savedBytes.constData());
    QCOMPARE(saved.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    // Quitting asks; No keeps the window and the job followed.
    dialogs.messageAnswers.enqueue(ui::IDNO);
    // The answer was queued first because close() asks before it returns; false means the window
    // refused to close.
    QVERIFY(!main->close());
    QVERIFY(main->isVisible());
    QCOMPARE(dialogs.messages().size(), 1);
    QCOMPARE(dialogs.messages().front().flags, int(ui::MB_YESNO_QUESTION));
    QVERIFY2(dialogs.messages().front().prompt.contains(
                 QStringLiteral("Print job %1 on \"TreskPDF2\" has not printed yet").arg(job)),
             qPrintable(dialogs.messages().front().prompt));
    // Yes quits: the window and what followed the job go, the job stays remembered.
    dialogs.messageAnswers.enqueue(ui::IDYES);
    QVERIFY(main->close());
    delete main;
    // Read again from the file, which is all that the next start has to go by.
    jobs = report::RememberedJobs::load();
    QCOMPARE(jobs.size(), 1);
    QCOMPARE(jobs.front().id, job);

    // The next start: still held, so it says the file is still there, and follows the job.
    QWidget next;
    next.setObjectName(QStringLiteral("frmtresk"));
    next.show();
    ScriptedDialogs later;
    // Returns with the notice already shown, so the message is checked without waiting. A new
    // window and new dialogs take the place of the next run.
    report::followUpRememberedJobs(&next, later);
    QCOMPARE(later.messageTexts().size(), 1);
    QVERIFY2(later.messageTexts().front().contains(QStringLiteral("Print job %1 on \"TreskPDF2\"").arg(job))
                 && later.messageTexts().front().contains(QLatin1String("has still not printed")),
             qPrintable(later.messageTexts().front()));
    QVERIFY(next.findChild<report::KeptCopyPurge*>());

    // Released, it prints; its file is deleted and the job forgotten.
    QVERIFY2(cups.admin(QStringLiteral("cupsenable"), {QStringLiteral("TreskPDF2")}).isEmpty(), "cupsenable");
    QTRY_VERIFY_WITH_TIMEOUT(!next.findChild<report::KeptCopyPurge*>(), 120000);
    QCOMPARE(later.messageTexts().size(), 2);
    QCOMPARE(later.messageTexts().back(), QString::fromLatin1(Deleted));
    QTRY_COMPARE(cups.pdfs().size(), 1);
    QVERIFY(cups.spooledDocuments().isEmpty());
    QVERIFY(report::RememberedJobs::load().isEmpty());
    // With the last job forgotten, the file itself is removed and not left with an empty list.
    QVERIFY(!QFileInfo::exists(jobsFile));
}

// A job canceled on its held queue never printed: what the print system held is its file, not a
// copy of printed pages, and the message says so.
void TestPrintQueue::jobCanceledBeforeItPrinted()
{
    if (const QString why = CupsServer::cannotStart(); !why.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no private print system: ") + why));
    CupsServer cups;
    const QString error = cups.start({QStringLiteral("Yes"), true, true},
                                     {QStringLiteral("TreskPDF"), QStringLiteral("TreskPDF2")});
    if (error.startsWith(QLatin1String("cupsd")))
        QSKIP(qPrintable(QStringLiteral("the private cupsd cannot start: ") + error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(cups.admin(QStringLiteral("cupsdisable"), {QStringLiteral("TreskPDF2")}).isEmpty(), "cupsdisable");

    TestVault vault;
    const auto r = record("canceled.example", "ana@mail.example", "Ana Lima", "pw-cancel-3", "notes");
    vault.add({r});
    QWidget main;
    main.setObjectName(QStringLiteral("frmtresk"));
    main.show();
    ScriptedDialogs dialogs;
    report::cmdpreview_Click(&main, dialogs, vault.connection(), texts(r));
    QPrintPreviewDialog* window = openPreview();
    QVERIFY(window);
    DialogVisit visit;
    answerPrintDialog(visit, 1);
    QTest::mouseClick(printButton(window), Qt::LeftButton);
    QVERIFY2(visit.seen && visit.problem.isEmpty(), qPrintable(visit.problem));
    auto* purge = main.findChild<report::KeptCopyPurge*>();
    QVERIFY(purge);
    const int job = purge->jobId();
    QVERIFY(job > 0);
    // Long enough for several polls, so the follower knows the job as waiting before it is
    // canceled.
    QTest::qWait(3 * report::KeptCopyPurge::PollMs); // seen waiting on its queue

    // The server keeps job files without limit, so the canceled job still leaves one to delete.
    const QString canceled = cups.admin(QStringLiteral("cancel"), {QString::number(job)});
    QVERIFY2(canceled.isEmpty(), qPrintable(canceled));
    QTRY_VERIFY_WITH_TIMEOUT(!main.findChild<report::KeptCopyPurge*>(), 60000);
    QCOMPARE(dialogs.messageTexts(),
             QStringList{QStringLiteral("The print system held the file of a print job that was canceled before it "
                                        "printed (print job %1 on \"TreskPDF2\"); it has been deleted.")
                             .arg(job)});
    QVERIFY(cups.spooledDocuments().isEmpty());
    QVERIFY(cups.pdfs().isEmpty());
}

void TestPrintQueue::saveAsPdf()
{
    // The print system is there and keeps copies; a file goes nowhere near it.
    if (const QString why = CupsServer::cannotStart(); !why.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no private print system: ") + why));
    CupsServer cups;
    const QString error = cups.start({QStringLiteral("Yes"), true, true}, {QStringLiteral("TreskPDF")});
    if (error.startsWith(QLatin1String("cupsd")))
        QSKIP(qPrintable(QStringLiteral("the private cupsd cannot start: ") + error));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QTemporaryDir out;
    const QString file = out.filePath(QStringLiteral("record.pdf"));
    // With this mask a file created with 0666 would end as 0644, readable by others; the 0600
    // checked below has to come from the program. The mask applies to the whole process, so the
    // old one is put back after the click.
    const mode_t before = ::umask(022); // a plain session's umask: the file must still be the owner's alone
    TestVault vault;
    const auto r = record("site.example", "ana@mail.example", "ana", "pw-on-paper", "notes");
    vault.add({r});
    QWidget main;
    main.show();
    ScriptedDialogs dialogs;
    report::cmdpreview_Click(&main, dialogs, vault.connection(), texts(r));
    QPrintPreviewDialog* window = openPreview();
    QVERIFY(window);
    DialogVisit visit;
    answerPrintDialog(visit, 1, file);
    QTest::mouseClick(printButton(window), Qt::LeftButton);
    ::umask(before);
    QVERIFY2(visit.seen && visit.problem.isEmpty(), qPrintable(visit.problem));
    QVERIFY2(visit.chosenQueue.contains(QLatin1String("File")), qPrintable(visit.chosenQueue));
    // Shown for the queue, gone once the file is chosen.
    QVERIFY(visit.lineVisible);
    QVERIFY(!visit.lineVisibleLater);
    QCOMPARE(visit.line,
             QStringLiteral(
                 "This print system keeps a copy of printed pages with no time limit; the copy holds the password."));

    // Nothing was sent to a queue, so there is no job to follow and nothing to tell.
    QTRY_VERIFY(!main.findChild<report::KeptCopyPurge*>());
    QVERIFY2(dialogs.calls.isEmpty(), qPrintable(dialogs.messageTexts().join('\n')));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0600u);
    QCOMPARE(pdfPageCount(file), 1);
    // value(0) gives an empty text when there are no pages, so the check fails instead of reading
    // past the list.
    QVERIFY(reporttest::pdfPages(file).value(0).contains(QLatin1String("pw-on-paper")));
    QVERIFY(cups.spooledDocuments().isEmpty());
    QVERIFY(cups.pdfs().isEmpty());
}

QTEST_MAIN(TestPrintQueue)
#include "test_printqueue.moc"
