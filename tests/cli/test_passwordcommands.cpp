// SPDX-License-Identifier: GPL-3.0-or-later
// tresk-cli generate and analyze, and analyze against keepassxc-cli analyze --hibp.

#include "../passwords/breachtest.h"
#include "clirun.h"
#include "files.h"

#include "passwords/generator.h"

#include <QBuffer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// Makes size() the number of printed lines. One final newline is dropped, so "a\nb\n" gives two
// elements and not three, and empty output gives an empty list, where split() alone would return
// one empty string.
QStringList outLines(const CliResult& r)
{
    QString text = QString::fromUtf8(r.out);
    if (text.endsWith('\n'))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split('\n');
}

// Two records share this password and it is not in the breach file, so reuse is the only finding
// it may cause.
const QString Strong = "Hq7$wZ2!mK9pLx4#";
// Listed in the breach file but used by one record only, which gives a finding of pwned without
// weak or reused.
const QString PwnedStrong = "Vb8^nC3@tR6yUe1%";

// Records with one of each finding, and passwords that are no password at all.
void fillVault(TestVault& vault)
{
    // The tests rely on this order: records get the IDs 1 to 7 as they are added, and the expected
    // output names them by ID.
    vault.add("a.example", "alice@example.org", "alice", "password", "-");
    vault.add("b.example", "bob@example.org", "bob", Strong, "-");
    // The tab inside the account name must come out escaped, or it would add a column to the
    // tab-separated output.
    vault.add("c.example", "carol@example.org", "carol\twork", Strong, "-");
    // This record and the next share a single backslash, yet neither may be reported as weak or
    // reused.
    vault.add("d.example", "dave@example.org", "dave", "\\", "-");
    vault.add("e.example", "erin@example.org", "erin", "\\", "-");
    vault.add("f.example", "frank@example.org", "frank", PwnedStrong, "-");
    vault.add("g.example", "grace@example.org", "grace", "Kp3#vX9!qL2@wZ7$", "-");
}

// Buries two known hashes among 300 random ones: "password" with a count of 9545824 and
// PwnedStrong with a count of 1. Those counts reappear in the expected findings, and breachText
// puts the lines in the requested order.
QByteArray breachFileText(BreachOrder order)
{
    std::vector<BreachLine> content = randomBreachLines(300);
    content.push_back({passwords::sha1Of("password"), 9545824});
    content.push_back({passwords::sha1Of(PwnedStrong), 1});
    return breachText(content, order);
}

} // namespace

// Makes the enum usable as a test data column. The macro specializes a Qt template, so it has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(BreachOrder)

class TestPasswordCommands : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs the private slots as tests and uses a slot ending in _data as the table for the
    // slot of the same name without that ending.
    void generate_data();
    void generate();
    void generateVerbose();
    void passphrases_data();
    void passphrases();
    void analyze_data();
    void analyze();
    void analyzeNothingFound();
    void progressOnATerminal_data();
    void progressOnATerminal();
    void analyzeBadBreachFile_data();
    void analyzeBadBreachFile();
    void sameAsKeepassxc();
};

// Rows that expect exit code 2 also expect no line on standard output and name a piece of the
// error text. Rows that succeed leave the complaint empty, which any error text contains.
void TestPasswordCommands::generate_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("count");       // lines on standard output
    QTest::addColumn<int>("length");      // of each line
    QTest::addColumn<QString>("allowed"); // every character drawn from these (empty: any)
    QTest::addColumn<QString>("complaint");
    // The four groups hold 26, 26, 10 and 32 characters, 94 together. The entropy check in
    // generateVerbose() counts on the same total.
    const QString lower = "abcdefghijklmnopqrstuvwxyz", upper = lower.toUpper(), digits = "0123456789";
    const QString symbols = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    QTest::newRow("defaults") << QStringList{} << 0 << 1 << 20 << lower + upper + digits + symbols << QString();
    // This row and the next three sit on both sides of the limits: 39 and 1 are accepted, 40 and 0
    // refused.
    QTest::newRow("39") << QStringList{"--length", "39"} << 0 << 1 << 39 << QString() << QString();
    QTest::newRow("1") << QStringList{"-L", "1", "--count", "50"} << 0 << 50 << 1 << QString() << QString();
    QTest::newRow("40") << QStringList{"--length", "40"} << 2 << 0 << 0 << QString() << QString("39 characters");
    QTest::newRow("0") << QStringList{"--length", "0"} << 2 << 0 << 0 << QString() << QString("1 to 39");
    QTest::newRow("not a number") << QStringList{"--length", "ten"} << 2 << 0 << 0 << QString()
                                  << QString("whole number");
    QTest::newRow("lower") << QStringList{"--lower", "-c", "100"} << 0 << 100 << 20 << lower << QString();
    QTest::newRow("upper") << QStringList{"--upper", "-c", "100"} << 0 << 100 << 20 << upper << QString();
    QTest::newRow("digits") << QStringList{"--digits", "-c", "100"} << 0 << 100 << 20 << digits << QString();
    QTest::newRow("symbols") << QStringList{"--symbols", "-c", "100"} << 0 << 100 << 20 << symbols << QString();
    QTest::newRow("lower+digits") << QStringList{"--lower", "--digits", "-c", "100"} << 0 << 100 << 20 << lower + digits
                                  << QString();
    // 300 passwords of 39 characters make 11700 draws, so a look-alike left in the pool of 87
    // would almost surely turn up.
    QTest::newRow("exclude similar")
        << QStringList{"--exclude-similar", "-c", "300", "-L", "39"} << 0 << 300 << 39
        << QString(lower + upper + digits + symbols).remove(QRegularExpression("[0Oo1lI|]")) << QString();
    // Three places cannot hold a character from each of four groups. Length 4, the smallest that
    // can, is used in generateVerbose().
    QTest::newRow("every group, too short")
        << QStringList{"--every-group", "-L", "3"} << 2 << 0 << 0 << QString() << QString("cannot hold each");
    QTest::newRow("count 0") << QStringList{"--count", "0"} << 2 << 0 << 0 << QString() << QString("--count");
    QTest::newRow("separator without words")
        << QStringList{"--separator", "-"} << 2 << 0 << 0 << QString() << QString("--words");
    QTest::newRow("length with words") << QStringList{"--words", "3", "--length", "9"} << 2 << 0 << 0 << QString()
                                       << QString("--length");
}

void TestPasswordCommands::generate()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(int, count);
    QFETCH(int, length);
    QFETCH(QString, allowed);
    QFETCH(QString, complaint);
    const CliResult r = runCli(QStringList{"generate"} + args);
    QVERIFY2(r.code == code, r.err.constData());
    QVERIFY2(r.err.contains(complaint.toUtf8()), r.err.constData());
    const QStringList lines = outLines(r);
    QCOMPARE(lines.size(), count);
    for (const QString& p : lines) {
        QCOMPARE(p.size(), length);
        for (QChar c : p)
            QVERIFY2(allowed.isEmpty() || allowed.contains(c), qPrintable(p));
    }
    // Uniqueness is checked only where a chance repeat is out of the question: even 20 digits
    // allow 10^20 values. The row with 50 passwords of one character may well repeat itself.
    if (count > 1 && length >= 20)
        QCOMPARE(QSet<QString>(lines.begin(), lines.end()).size(), count);
}

void TestPasswordCommands::generateVerbose()
{
    // With length 4 and four groups each password must hold exactly one character of each, so a
    // generator that misses a group now and then is likely to be caught within 300 tries.
    CliResult r = runCli({"generate", "--every-group", "-L", "4", "--count", "300", "--verbose"});
    QCOMPARE(r.code, 0);
    const QStringList lines = outLines(r);
    QCOMPARE(lines.size(), 300);
    for (const QString& p : lines)
        for (const QRegularExpression& re : {QRegularExpression("[a-z]"), QRegularExpression("[A-Z]"),
                                             QRegularExpression("[0-9]"), QRegularExpression("[^a-zA-Z0-9]")})
            QVERIFY2(p.contains(re), qPrintable(p));
    // One report a password, on standard error, never the password itself.
    const QStringList reports = QString::fromUtf8(r.err).trimmed().split('\n');
    QCOMPARE(reports.size(), 300);
    // The generator's bits and, labelled apart, zxcvbn's estimate; no guess count beside the bits.
    QVERIFY2(
        reports[0].contains(QRegularExpression("^\\d+\\.\\d bits of entropy \\(the generator's\\); zxcvbn's "
                                               "estimate: strength [0-4] of 4 \\([a-z]+\\): could be guessed in ")),
        qPrintable(reports[0]));
    QVERIFY2(!reports[0].contains("10^") && !reports[0].contains("guesses"), qPrintable(reports[0]));
    // The newline is part of the search because four characters alone could occur in the report by
    // chance.
    QVERIFY(!r.err.contains(lines[0].toUtf8() + '\n'));

    r = runCli({"generate", "-v"});
    // The first word of the report is the entropy. Twenty characters drawn from 94 give 20 *
    // log2(94), which rounds to 131.1.
    QCOMPARE(QString::fromUtf8(r.err).section(' ', 0, 0), QString::number(20 * std::log2(94.0), 'f', 1));
    QVERIFY(r.err.contains("strength 4 of 4 (strong)"));
    // A passphrase's entropy is that of its words.
    r = runCli({"generate", "--words", "4", "--verbose"});
    QCOMPARE(r.code, 0);
    QCOMPARE(outLines(r).size(), 1);
    // Four words drawn from a list of 7776 give 4 * log2(7776), which rounds to 51.7 bits, however
    // many letters the words have.
    QCOMPARE(QString::fromUtf8(r.err).section(' ', 0, 0), QString::number(4 * std::log2(7776.0), 'f', 1));
    QVERIFY2(QString::fromUtf8(r.err).contains(QRegularExpression("strength [0-4] of 4")), r.err.constData());
    QVERIFY(!r.err.contains(r.out));
}

void TestPasswordCommands::passphrases_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("list"); // written to a file given with --wordlist; empty: the EFF list
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("words");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QString>("complaint");
    // The limit is 39 characters with the longest words. Four words of up to 9 letters and three
    // spaces make 39 and just fit; five words and four spaces make the 49 named in the next row's
    // complaint.
    QTest::newRow("EFF, 4") << QStringList{"--words", "4"} << QByteArray() << 0 << 4 << " " << QString();
    QTest::newRow("EFF, 5") << QStringList{"--words", "5"} << QByteArray() << 2 << 0 << ""
                            << QString("up to 49 characters");
    QTest::newRow("EFF, dots") << QStringList{"--words", "3", "--separator", "."} << QByteArray() << 0 << 3 << "."
                               << QString();
    // Eight words from a list of four must repeat some, which is allowed. The longest result has 8
    // * 3 letters and 7 separators, 31 characters.
    QTest::newRow("own list") << QStringList{"-W", "8", "--separator", "_"} << QByteArray("ox\nyak\nemu\nant\n") << 0
                              << 8 << "_" << QString();
    // A faulty word list ends with exit code 1, while a bad option value ends with 2.
    QTest::newRow("duplicates") << QStringList{"--words", "3"} << QByteArray("ox\nyak\nox\n") << 1 << 0 << ""
                                << QString("line 3: the word \"ox\" is already on line 1");
    QTest::newRow("empty line") << QStringList{"--words", "3"} << QByteArray("ox\n\nyak\n") << 1 << 0 << ""
                                << QString("line 2: the line holds no word");
    QTest::newRow("no words") << QStringList{"--words", "0"} << QByteArray() << 2 << 0 << ""
                              << QString("at least one word");
    // Each passphrase is one line, and one the password box can hold.
    QTest::newRow("line break between") << QStringList{"--words", "3", "--separator", "\n"} << QByteArray() << 2 << 0
                                        << "" << QString("control character");
    QTest::newRow("tab between") << QStringList{"--words", "3", "--separator", "-\t"} << QByteArray() << 2 << 0 << ""
                                 << QString("control character");
}

void TestPasswordCommands::passphrases()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, list);
    QFETCH(int, code);
    QFETCH(int, words);
    QFETCH(QString, separator);
    QFETCH(QString, complaint);
    QTemporaryDir dir;
    QStringList known;
    // Collects the words a passphrase may use, from the row's own list or from the default list
    // that the program falls back on without --wordlist.
    if (!list.isEmpty()) {
        QVERIFY(writeFile(dir.filePath("words.txt"), list));
        args << "--wordlist" << dir.filePath("words.txt");
        known = QString::fromUtf8(list).split('\n', Qt::SkipEmptyParts);
    } else {
        known = passwords::WordList::load(passwords::WordList::defaultPath()).words();
    }
    const CliResult r = runCli(QStringList{"generate", "--count", "20"} + args);
    QVERIFY2(r.code == code, r.err.constData());
    QVERIFY2(r.err.contains(complaint.toUtf8()), r.err.constData());
    const QStringList lines = outLines(r);
    QCOMPARE(lines.size(), code == 0 ? 20 : 0);
    for (const QString& p : lines) {
        QVERIFY(p.size() <= 39);
        // Splitting returns the original words only if no word in the list contains the separator.
        // The rows that succeed use a space, a dot and an underscore.
        const QStringList parts = p.split(separator);
        QCOMPARE(parts.size(), words);
        for (const QString& w : parts)
            QVERIFY2(known.contains(w), qPrintable(w));
    }
}

void TestPasswordCommands::analyze_data()
{
    QTest::addColumn<BreachOrder>("order");
    QTest::newRow("ordered by hash") << BreachOrder::ByHash;
    QTest::newRow("ordered by prevalence") << BreachOrder::ByPrevalence;
}

void TestPasswordCommands::analyze()
{
    QFETCH(BreachOrder, order);
    TestVault vault;
    fillVault(vault);
    const QString file = vault.dir() + "/pwned.txt";
    QVERIFY(writeFile(file, breachFileText(order)));
    // A second factor still guards frank's breached password; alice has none.
    QCOMPARE(runCli(vault, {"otp", "6", "--allow-secret-on-command-line", "--set", "JBFHX9CSUMMI2IFV"},
                    line(ProgramPassword))
                 .code,
             cli::ExitOk);

    // Exit code 4 reports that there were findings, as distinct from 1 for an error and 2 for
    // wrong usage.
    CliResult r = runCli(vault, {"analyze", "--hibp", file}, line(ProgramPassword));
    QVERIFY2(r.code == 4, r.err.constData());
    // Findings come in ID order, and within a record weak precedes pwned, which precedes the
    // missing second factor. A reused line lists the other records' IDs, not its own. Records 4, 5
    // and 7 must not appear.
    QCOMPARE(outLines(r),
             (QStringList{"1\ta.example\talice\tweak (score 0)", "1\ta.example\talice\tpwned (9545824 times)",
                          "1\ta.example\talice\tno two-factor code (the password is pwned)",
                          "2\tb.example\tbob\treused (IDs 3)", "3\tc.example\tcarol\\twork\treused (IDs 2)",
                          "6\tf.example\tfrank\tpwned (1 times)"}));
    // The leading tab matters: the finding "the password is pwned" contains the word after a
    // space, while a password column would put it right after a tab.
    QVERIFY2(!r.out.contains(Strong.toUtf8()) && !r.out.contains("\tpassword"), r.out.constData());
    QVERIFY2(r.err.contains("7 records checked: 1 weak, 2 reused, 2 pwned"), r.err.constData());
    QVERIFY(!r.err.contains("Reading the breach file")); // no bar off a terminal

    // With --show-password the password is appended as a last column to each finding, so the
    // earlier columns keep their places.
    r = runCli(vault, {"analyze", "--show-password", "--hibp", file}, line(ProgramPassword));
    QCOMPARE(r.code, 4);
    QCOMPARE(outLines(r).first(), QString("1\ta.example\talice\tweak (score 0)\tpassword"));
    QCOMPARE(outLines(r).at(2), QString("1\ta.example\talice\tno two-factor code (the password is pwned)\tpassword"));
    QCOMPARE(outLines(r).at(3), "2\tb.example\tbob\treused (IDs 3)\t" + Strong);

    // Without a breach file: strength and reuse only.
    r = runCli(vault, {"analyze"}, line(ProgramPassword));
    QCOMPARE(r.code, 4);
    // What remains is the weak line for record 1 and the reused lines for 2 and 3. The
    // second-factor finding disappears too, since it depends on the password being pwned.
    QCOMPARE(outLines(r).size(), 3);
}

void TestPasswordCommands::analyzeNothingFound()
{
    TestVault vault;
    vault.add("g.example", "grace@example.org", "grace", "Kp3#vX9!qL2@wZ7$", "-");
    // A lone slash is treated like the lone backslash in fillVault(): it raises no weak finding,
    // so the exit code stays 0.
    vault.add("h.example", "heidi@example.org", "heidi", "/", "-");
    QVERIFY(writeFile(vault.dir() + "/pwned.txt", breachFileText(BreachOrder::ByHash)));
    const CliResult r = runCli(vault, {"analyze", "--hibp", vault.dir() + "/pwned.txt"}, line(ProgramPassword));
    QVERIFY2(r.code == 0, r.err.constData());
    QCOMPARE(r.out, QByteArray());

    // A missing option value and a stray argument are usage errors, 2; a wrong vault password is a
    // failure at run time, 1.
    QCOMPARE(runCli(vault, {"analyze", "--hibp"}, line(ProgramPassword)).code, 2);
    QCOMPARE(runCli(vault, {"analyze", "extra"}, line(ProgramPassword)).code, 2);
    QCOMPARE(runCli(vault, {"analyze"}, line("wrong password")).code, 1);
}

// Standard error on a terminal: the one linear read shows a bar, a search shows none, and a read
// that fails half-way leaves the error a line of its own.
void TestPasswordCommands::progressOnATerminal_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("bar");
    QTest::addColumn<QString>("shownAfter"); // what the terminal shows after the bar
    QTest::newRow("ordered by prevalence")
        << breachFileText(BreachOrder::ByPrevalence) << 4 << true << QString("\ntresk-cli: 7 records checked");
    QTest::newRow("ordered by hash") << breachFileText(BreachOrder::ByHash) << 4 << false << QString();
    // Past the size that is checked whole when opened, so the bad line is met by the read.
    QByteArray large = breachText(randomBreachLines(100000), BreachOrder::ByPrevalence);
    // The search starts two thirds into the data and the insertion point is just after the next
    // newline, so the bad text forms a line of its own and does not split a valid one.
    large.insert(large.indexOf('\n', large.size() * 2 / 3) + 1, "not a hash\n");
    QTest::newRow("malformed half-way") << large << 1 << true << QString("\ntresk-cli: The breach file");
}

void TestPasswordCommands::progressOnATerminal()
{
    QFETCH(QByteArray, text);
    QFETCH(int, code);
    QFETCH(bool, bar);
    QFETCH(QString, shownAfter);
    TestVault vault;
    // No second factor is set here, unlike in analyze(), so record 6 gets that finding as well and
    // the output has seven lines instead of six.
    fillVault(vault);
    const QString file = vault.dir() + "/pwned.txt";
    QVERIFY(writeFile(file, text));
    // A pseudo-terminal stands in for the user's screen: the program writes to the slave side as
    // its standard error and the test reads the master side. O_NOCTTY keeps it from becoming the
    // controlling terminal of the test.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
    const int slave = ::open(::ptsname(master), O_WRONLY | O_NOCTTY);
    QVERIFY(slave >= 0);
    QByteArray input = line(ProgramPassword);
    QBuffer in(&input), out;
    in.open(QIODevice::ReadOnly);
    out.open(QIODevice::WriteOnly);
    QFile terminal;
    // AutoCloseHandle gives the descriptor to the QFile, so terminal.close() really closes the
    // slave side. Unbuffered output reaches the terminal in the order it is written.
    QVERIFY(terminal.open(slave, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle));
    cli::StreamPasswords passwords(in);
    cli::Io io{in, out, terminal, passwords};
    // Calls cli::run directly with a hand-made Io, because standard error has to be a real
    // terminal device here and not a captured buffer.
    QCOMPARE(cli::run({"--settings", vault.settingsPath(), "analyze", "--hibp", file}, io), code);
    // Must come before the read loop: while the slave side is open, a read from the master with
    // nothing left would block instead of ending.
    terminal.close();
    // What is written fits the terminal's buffer; once the last writer is gone a read ends in EIO.
    QByteArray shown;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
        shown.append(buf, n);
    ::close(master);
    // The terminal turns each newline into a carriage return and newline; this undoes it so that
    // the expected texts match.
    shown.replace("\r\n", "\n");
    const qsizetype barAt = shown.indexOf("Reading the breach file (not ordered by hash): [");
    QVERIFY2((barAt >= 0) == bar, shown.constData());
    if (bar)
        QVERIFY2(shown.indexOf(shownAfter.toUtf8(), barAt) > barAt, shown.constData());
    QVERIFY2(shown.endsWith('\n'), shown.constData());
    // Five findings, and two pwned records without a second factor.
    QCOMPARE(outLines(CliResult{0, out.data(), {}}).size(), code == 4 ? 7 : 0);
}

void TestPasswordCommands::analyzeBadBreachFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("complaint");
    QByteArray bad = breachFileText(BreachOrder::ByHash);
    bad.insert(bad.indexOf('\n', bad.indexOf('\n') + 1) + 1, "5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8 9545824\n");
    QTest::newRow("malformed line 3") << bad
                                      << QString("line 3: a line must be 40 hexadecimal digits, a colon and a count");
    QTest::newRow("empty") << QByteArray() << QString("is empty");
}

void TestPasswordCommands::analyzeBadBreachFile()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, complaint);
    TestVault vault;
    fillVault(vault);
    const QString file = vault.dir() + "/pwned.txt";
    QVERIFY(writeFile(file, text));
    // The right password is ready as an answer, so a program that did ask would carry on, and the
    // recorded prompt would give it away.
    ScriptedTerminal terminal;
    terminal.answers << ProgramPassword;
    const CliResult r = runCli({"--settings", vault.settingsPath(), "analyze", "--hibp", file}, {}, &terminal);
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains(complaint.toUtf8()), r.err.constData());
    QCOMPARE(r.out, QByteArray());
    QVERIFY(terminal.prompts.isEmpty()); // refused before the password was asked for
    QVERIFY(runCli(vault, {"analyze", "--hibp", vault.dir() + "/missing.txt"}, line(ProgramPassword))
                .err.contains("missing.txt"));
}

// The same entries in a KeePassXC database and in a vault, the same breach file: the same
// records are found pwned.
void TestPasswordCommands::sameAsKeepassxc()
{
    // The check sits here and not in initTestCase, so the other tests still run without
    // keepassxc-cli.
    if (keepassxc().isEmpty())
        QSKIP("keepassxc-cli is not installed (Debian package keepassxc)");
    struct Entry {
        QString title, user, password;
    };
    // Four of the six passwords are put into the breach file; those of Bank and Games are not. The
    // one with non-ASCII letters is found by both programs only if they hash the same bytes for
    // it.
    const QList<Entry> entries{{"Mail", "alice", "password"}, {"Bank", "bob", Strong},
                               {"Forum", "carol", "letmein"}, {"Shop", "dave", "Gr\u00f6\u00dfe-\u2603-42"},
                               {"Wiki", "erin", PwnedStrong}, {"Games", "frank", "Kp3#vX9!qL2@wZ7$"}};
    std::vector<BreachLine> content = randomBreachLines(300);
    // The length of each password serves as its count, which gives four different nonzero values:
    // 8, 7, 10 and 16.
    for (const QString& p :
         {QString("password"), QString("letmein"), QString("Gr\u00f6\u00dfe-\u2603-42"), PwnedStrong})
        content.push_back({passwords::sha1Of(p), quint64(p.size())});

    TestVault vault;
    QTemporaryDir dir;
    const QString db = dir.filePath("peer.kdbx");
    const QByteArray master = "kp-master\n";
    CliResult k = runKeepassxc({"db-create", "-q", "-p", "-t", "100", db}, master + master);
    QVERIFY2(k.code == 0, k.err.constData());
    // One loop fills both sides, so the database and the vault cannot drift apart. The title
    // becomes the domain name, the key by which the results are compared.
    for (const Entry& e : entries) {
        k = runKeepassxc({"add", "-q", "-u", e.user, "-p", db, e.title}, master + e.password.toUtf8() + '\n');
        QVERIFY2(k.code == 0, k.err.constData());
        vault.add(e.title, e.user + "@example.org", e.user, e.password, "-");
    }
    for (BreachOrder order : {BreachOrder::ByHash, BreachOrder::ByPrevalence}) {
        const QString file = dir.filePath("pwned.txt");
        // The lines end in a carriage return and newline here, which both programs have to accept.
        // The second pass overwrites the file with the other order.
        QVERIFY(writeFile(file, breachText(content, order, "\r\n")));

        k = runKeepassxc({"analyze", "-q", "--hibp", file, db}, master);
        QVERIFY2(k.code == 0, k.err.constData());
        QStringList theirs;
        const QRegularExpression leaked("^Password for '(.*)' has been leaked");
        for (const QString& l : QString::fromUtf8(k.out).split('\n'))
            if (const auto m = leaked.match(l); m.hasMatch())
                theirs << m.captured(1);

        const CliResult r = runCli(vault, {"analyze", "--hibp", file}, line(ProgramPassword));
        QVERIFY2(r.code == 4, r.err.constData());
        QStringList ours;
        // Looks at the text from the fourth column on. It has to start with "pwned", since the
        // second-factor finding mentions the word too and would count a record twice.
        for (const QString& l : outLines(r))
            if (l.section('\t', 3).startsWith("pwned"))
                ours << l.section('\t', 1, 1);
        // The two programs may list their findings in different orders, so only the sets of titles
        // are compared.
        theirs.sort();
        ours.sort();
        QCOMPARE(ours, theirs);
        // Guards against agreement by accident, such as two empty lists when neither output could
        // be parsed.
        QCOMPARE(ours.size(), 4);
    }
}

QTEST_GUILESS_MAIN(TestPasswordCommands)
#include "test_passwordcommands.moc"
