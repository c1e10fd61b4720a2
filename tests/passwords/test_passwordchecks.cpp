// SPDX-License-Identifier: GPL-3.0-or-later
// Strength, reuse and the offline breach file (binary search on disk, or one read in any order).

#include "breachtest.h"

#include "core/error.h"
#include "passwords/analysis.h"
#include "passwords/breachfile.h"
#include "passwords/generator.h"
#include "passwords/strength.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace testing_support;
using passwords::BreachFile;

// Checks password scoring, lookups in a breach file and the audit that joins the two, on input
// built in the code. A table function and its test run as a pair, once for each row. The breach
// cases turn hashes and counts into text, write it to a temporary folder, open a BreachFile on it
// and compare its answers with the list. Faults must arrive as core::Error, with a text naming the
// file or the line. The class has no fields, so the cases pass nothing to each other; initTestCase
// starts libsodium before them. The macro lets a table hold a BreachOrder.
Q_DECLARE_METATYPE(BreachOrder)

namespace {

// The password is a core::Value rather than a string so that a row can have none at all, as
// std::nullopt does in analysis().
core::AccountRecord account(qint64 id, const QString& domain, const QString& name, const core::Value& password)
{
    core::AccountRecord r;
    r.id = id;
    r.values[core::FieldDomainName] = domain;
    r.values[core::FieldAccountName] = name;
    r.values[core::FieldEMail] = name + "@example.org";
    r.values[core::FieldPassword] = password;
    r.values[core::FieldMoreInformation] = QString("-");
    return r;
}

// Flattens a finding into one string so that whole lists can be compared at once. f.record is an
// index into rows, not an id, so rows must be the same vector that was analysed: there, index 2
// holds id 4 and gives "4 reused 2,10". The otherIds are already record ids and are printed as
// they are.
QString describe(const passwords::PasswordFinding& f, const std::vector<core::AccountRecord>& rows)
{
    QString s = QString::number(rows[f.record].id) + ' ';
    switch (f.kind) {
    case passwords::PasswordFinding::Kind::Weak: return s + QString("weak %1").arg(f.score);
    case passwords::PasswordFinding::Kind::Reused: {
        QStringList ids;
        for (qint64 id : f.otherIds)
            ids << QString::number(id);
        return s + "reused " + ids.join(',');
    }
    case passwords::PasswordFinding::Kind::Pwned: return s + QString("pwned %1").arg(f.count);
    }
    return s;
}

} // namespace

class TestPasswordChecks : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before the other cases. sodium_init() returns 0 the first time, 1 if the
    // library was already started and -1 on failure, hence >= 0 rather than == 0.
    void initTestCase() { QVERIFY(sodium_init() >= 0); }
    void strength_data();
    void strength();
    void scoreBands();
    void crackTime_data();
    void crackTime();
    void lookups_data();
    void lookups();
    void malformed_data();
    void malformed();
    void malformedWhereSearched();
    void outOfOrderIsNeverAMiss();
    void badFiles();
    void analysis();
};

// Scores are given as a range, the upper bound first. The guessable passwords mostly get only an
// upper limit, so the estimator may rate them lower; the random one must reach exactly 4.
void TestPasswordChecks::strength_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("userWords");
    QTest::addColumn<int>("maxScore");
    QTest::addColumn<int>("minScore");
    QTest::newRow("password") << QString("password") << QStringList() << 0 << 0;
    QTest::newRow("123456") << QString("123456") << QStringList() << 0 << 0;
    QTest::newRow("keyboard walk") << QString("qwertyuiop") << QStringList() << 1 << 0;
    QTest::newRow("name and year") << QString("Sebastian1987") << QStringList() << 2 << 0;
    // The word is also passed as a user word, which has to hold the score at 1 or below although
    // the string is 17 letters long.
    QTest::newRow("own account name") << QString("zqxvorbitalpuffin") << QStringList{"zqxvorbitalpuffin"} << 1 << 0;
    QTest::newRow("random 16") << QString("k#9Vq!2mZr@7LwX$") << QStringList() << 4 << 4;
}

void TestPasswordChecks::strength()
{
    QFETCH(QString, password);
    QFETCH(QStringList, userWords);
    QFETCH(int, maxScore);
    QFETCH(int, minScore);
    const passwords::Strength s = passwords::estimateStrength(password, userWords);
    QVERIFY2(s.score >= minScore && s.score <= maxScore, qPrintable(QString("score %1").arg(s.score)));
    // Ties the weak flag to the score for each row: 2 still counts as weak, 3 does not.
    QCOMPARE(s.weak(), s.score <= 2);
    QVERIFY(s.entropyBits >= 0);
}

void TestPasswordChecks::scoreBands()
{
    // The samples sit one guess either side of the limits, which lie about 5 above a power of ten:
    // 1004 guesses score 0 and 1006 score 1. The step to 3 is approached from above only;
    // crackTime() covers its lower side with 1e8.
    const std::pair<double, int> bands[] = {{1, 0},       {1004, 0},     {1006, 1},     {1e6 + 4, 1}, {1e6 + 6, 2},
                                            {1e8 + 6, 3}, {1e10 + 4, 3}, {1e10 + 6, 4}, {1e30, 4}};
    for (auto [guesses, score] : bands)
        QCOMPARE(passwords::strengthScore(guesses), score);
    // A generated password of the default kind is strong.
    QCOMPARE(passwords::estimateStrength(passwords::generatePassword({})).score, 4);
}

// How long guessing takes at a slow hash's 10^4 guesses a second, in words a person reads.
void TestPasswordChecks::crackTime_data()
{
    // Each phrase is guesses / 10^4 seconds, put in the largest unit that fits and rounded. 4.5e5
    // gives 45 seconds, and 3.6e7 gives 3600 seconds, which must read as one hour and not as 60
    // minutes.
    QTest::addColumn<double>("guesses");
    QTest::addColumn<QString>("phrase");
    QTest::newRow("at once") << 10.0 << "less than a second";
    QTest::newRow("one second") << 1e4 << "about 1 second";
    QTest::newRow("seconds") << 4.5e5 << "about 45 seconds";
    QTest::newRow("one minute") << 6e5 << "about 1 minute";
    QTest::newRow("minutes") << 3e6 << "about 5 minutes";
    // 1e8 / 1e4 is 10000 seconds, or 2.8 hours, rounded to 3. It is also just under the limit of
    // 1e8 + 5 that crackTime() tests for the vault.
    QTest::newRow("below score 3") << 1e8 << "about 3 hours";
    QTest::newRow("one hour") << 3.6e7 << "about 1 hour";
    QTest::newRow("days") << 1.728e9 << "about 2 days";
    // 1e7 seconds are about 116 days, or 3.8 months, so the phrase rounds up; the next row's 1e8
    // seconds are 3.2 years and round down.
    QTest::newRow("months") << 1e11 << "about 4 months";
    QTest::newRow("years") << 1e12 << "about 3 years";
    QTest::newRow("centuries") << 1e20 << "centuries";
}

void TestPasswordChecks::crackTime()
{
    QFETCH(double, guesses);
    QFETCH(QString, phrase);
    QCOMPARE(passwords::crackTimePhrase(guesses), phrase);
    // The phrase and the score come from the same estimate.
    passwords::Strength s;
    // Only the guesses and the score are set by hand, so the phrase has to come out right without
    // a real password behind it.
    s.guesses = guesses;
    s.score = passwords::strengthScore(guesses);
    // Only the end is compared, which leaves the wording in front of the time open.
    QVERIFY(passwords::strengthPhrase(s).endsWith(phrase));
    // A vault password needs a score of 3 or more: 1e8 guesses are still refused, 1.728e9 are
    // enough.
    QCOMPARE(passwords::tooWeakForVault(s), guesses < 1e8 + 5);
}

void TestPasswordChecks::lookups_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<BreachOrder>("order");
    QTest::addColumn<QByteArray>("eol");
    // Whether BreachFile should recognise the file as sorted by hash, and so answer by binary
    // search instead of reading it through.
    QTest::addColumn<bool>("ordered");
    QTest::newRow("small, by hash") << 500 << BreachOrder::ByHash << QByteArray("\n") << true;
    QTest::newRow("small, by prevalence") << 500 << BreachOrder::ByPrevalence << QByteArray("\n") << false;
    // Past the size that is checked line by line: the head and probes decide.
    QTest::newRow("large, by hash") << 150000 << BreachOrder::ByHash << QByteArray("\n") << true;
    QTest::newRow("large, by hash, CRLF") << 150000 << BreachOrder::ByHash << QByteArray("\r\n") << true;
    QTest::newRow("large, by prevalence, CRLF") << 150000 << BreachOrder::ByPrevalence << QByteArray("\r\n") << false;
}

void TestPasswordChecks::lookups()
{
    QFETCH(int, lines);
    QFETCH(BreachOrder, order);
    QFETCH(QByteArray, eol);
    QFETCH(bool, ordered);
    std::vector<BreachLine> content = randomBreachLines(lines);
    content.push_back({passwords::sha1Of("password"), 9545824});
    content.push_back({passwords::sha1Of("größe"), 3});
    // The smallest and the largest hash possible: the two ends of the file.
    passwords::Sha1 lowest{}, highest;
    // Unlike lowest, highest is declared without an initialiser, so it holds no defined value
    // until this fill.
    highest.fill(0xFF);
    content.push_back({lowest, 11});
    content.push_back({highest, 12});

    QTemporaryDir dir;
    const QString path = dir.filePath("pwned.txt");
    QVERIFY(writeBreachFile(path, breachText(content, order, eol.constData())));
    BreachFile file(path);
    QCOMPARE(file.orderedByHash(), ordered);

    std::vector<passwords::Sha1> wanted;
    std::vector<quint64> expected;
    // Looks up about 1500 lines however long the list is. With 504 entries the division gives 0,
    // which max raises to 1, as a step of 0 would never end; with 150004 it gives 100, so every
    // hundredth line is taken.
    for (size_t i = 0; i < content.size(); i += std::max<size_t>(1, content.size() / 1500)) {
        wanted.push_back(content[i].hash);
        expected.push_back(content[i].count);
    }
    // The four entries added by hand must be looked up whatever the step. In the small files they
    // are then asked for twice, so a repeated hash has to get its count both times.
    for (size_t i = content.size() - 4; i < content.size(); ++i) {
        wanted.push_back(content[i].hash);
        expected.push_back(content[i].count);
    }
    // These hashes are not in the file and must count as 0. That relies on a second call of
    // randomBreachLines() giving other hashes than the first.
    for (const BreachLine& absent : randomBreachLines(500)) {
        wanted.push_back(absent.hash);
        expected.push_back(0);
    }
    quint64 lastDone = 0;
    bool finished = false;
    // Progress may not go backwards or pass the total, and the last report decides finished. A
    // QVERIFY that fails in here leaves only the lambda: the failure is recorded, but the lookup
    // goes on.
    const std::vector<quint64> counts = file.counts(wanted, [&](quint64 done, quint64 total) {
        QVERIFY(done >= lastDone && done <= total);
        lastDone = done;
        finished = done == total;
    });
    // The answers come back in the order of wanted, one for each entry, so the two vectors can be
    // compared directly.
    QCOMPARE(counts, expected);
    QCOMPARE(finished, !ordered); // progress comes with the linear read only
    // The linear read finds the same, whatever the order.
    QCOMPARE(file.scan(wanted), expected);
}

void TestPasswordChecks::malformed_data()
{
    // Each row is one bad line and a part of the message it must cause. Wrong hash lengths, a
    // missing colon and a missing count share one complaint about the form, while a bad count has
    // its own.
    QTest::addColumn<QByteArray>("badLine");
    QTest::addColumn<QString>("complaint");
    QTest::newRow("short hash") << QByteArray("ABCDEF:12") << QString("40 hexadecimal digits");
    QTest::newRow("not hex") << QByteArray("G000000000000000000000000000000000000000:1")
                             << QString("40 hexadecimal digits");
    QTest::newRow("no count") << QByteArray("0000000000000000000000000000000000000001")
                              << QString("40 hexadecimal digits");
    QTest::newRow("empty count") << QByteArray("0000000000000000000000000000000000000001:")
                                 << QString("40 hexadecimal digits");
    QTest::newRow("count not a number") << QByteArray("0000000000000000000000000000000000000001:12x")
                                        << QString("not a whole number");
    // 23 digits, while the largest value a quint64 holds has 20, so the text is a number but
    // cannot be stored.
    QTest::newRow("count too large") << QByteArray("0000000000000000000000000000000000000001:99999999999999999999999")
                                     << QString("too large");
    // 32 hexadecimal digits instead of 40: this length gets a message of its own rather than the
    // general one.
    QTest::newRow("NTLM form") << QByteArray("00000000000000000000000000000001:5") << QString("NTLM");
    QTest::newRow("blank line") << QByteArray("") << QString("40 hexadecimal digits");
}

void TestPasswordChecks::malformed()
{
    QFETCH(QByteArray, badLine);
    QFETCH(QString, complaint);
    QTemporaryDir dir;
    // Both orders are tried because they are looked up in different ways, and each must report the
    // same line and reason. With 41 lines the file is short enough to be checked line by line.
    for (BreachOrder order : {BreachOrder::ByHash, BreachOrder::ByPrevalence}) {
        QByteArray text = breachText(randomBreachLines(40), order);
        // The bad line becomes line 7.
        qsizetype at = 0;
        // Each pass moves to just behind the next line break, so after six passes at is the start
        // of the seventh line.
        for (int i = 0; i < 6; ++i)
            at = text.indexOf('\n', at) + 1;
        text.insert(at, badLine + '\n');
        const QString path = dir.filePath("bad.txt");
        QVERIFY(writeBreachFile(path, text));
        // The constructor stands inside the try as well, since a bad line may be reported on
        // opening or only by the lookup.
        try {
            BreachFile file(path);
            file.counts({passwords::sha1Of("x")});
            QFAIL("a malformed file was accepted");
        } catch (const core::Error& e) {
            QVERIFY2(e.text().contains("line 7: ") && e.text().contains(complaint) && e.text().contains(path),
                     qPrintable(e.text()));
        }
    }
}

// In a large file only the lines a search reads are looked at; a bad one among them is named
// with its line number all the same.
void TestPasswordChecks::malformedWhereSearched()
{
    QByteArray text = breachText(randomBreachLines(150000), BreachOrder::ByHash);
    // The line the search reads first: the one starting at or after the middle byte (a line break
    // just before the middle makes the middle itself a line's start).
    const qsizetype at = text.indexOf('\n', text.size() / 2 - 1) + 1;
    const int lineNo = int(text.left(at).count('\n')) + 1;
    // Five bytes replace five, so the file keeps its size and the middle stays where it was
    // computed. X is no hexadecimal digit.
    text.replace(at, 5, "XXXXX");
    QTemporaryDir dir;
    const QString path = dir.filePath("bad.txt");
    QVERIFY(writeBreachFile(path, text));
    try {
        BreachFile file(path);
        // Any hash would do, as the first line read does not depend on what is looked for.
        file.counts({passwords::sha1Of("x")});
        QFAIL("a malformed line on the search path was accepted");
    } catch (const core::Error& e) {
        QVERIFY2(e.text().contains(QString("line %1: ").arg(lineNo)), qPrintable(e.text()));
    }
}

// One misplaced line must not turn a listed hash into a count of 0, even in a file too long to be
// checked line by line.
void TestPasswordChecks::outOfOrderIsNeverAMiss()
{
    std::vector<BreachLine> content = randomBreachLines(150000);
    // Sorting here makes an index in content match a place in the file, so the quarter and
    // three-quarter entries lie on either side of the altered middle line.
    std::sort(content.begin(), content.end(), [](const BreachLine& a, const BreachLine& b) { return a.hash < b.hash; });
    const QByteArray sorted = breachText(content, BreachOrder::ByHash);
    const std::vector<passwords::Sha1> wanted{content.front().hash, content[content.size() / 4].hash,
                                              content[content.size() * 3 / 4].hash, content.back().hash};
    const std::vector<quint64> expected{content.front().count, content[content.size() / 4].count,
                                        content[content.size() * 3 / 4].count, content.back().count};
    QTemporaryDir dir;
    // A line of all F sorts above the wanted hashes and would send a plain binary search down,
    // losing the two in the upper half; a line of all 0 would send it up and lose the two in the
    // lower half.
    for (char stray : {'F', '0'}) {
        // One line in the middle, where any search looks first, is out of order.
        QByteArray text = sorted;
        // Only the 40 digits of the hash change. The colon and count stay, so the line is well
        // formed and just its position is wrong.
        text.replace(text.indexOf('\n', text.size() / 2) + 1, 40, QByteArray(40, stray));
        const QString path = dir.filePath("mixed.txt");
        QVERIFY(writeBreachFile(path, text));
        BreachFile file(path);
        QCOMPARE(file.counts(wanted), expected);
    }
}

void TestPasswordChecks::badFiles()
{
    QTemporaryDir dir;
    const QString empty = dir.filePath("empty.txt");
    QVERIFY(writeBreachFile(empty, {}));
    const QString missing = dir.filePath("missing.txt");
    // An empty file, a missing one and a folder must each be refused by the constructor, before
    // anything is looked up.
    for (const QString& path : {empty, missing, dir.path()}) {
        try {
            BreachFile file(path);
            QFAIL(qPrintable(path + " was accepted"));
        } catch (const core::Error& e) {
            QVERIFY2(e.text().contains(path), qPrintable(e.text()));
        }
    }
}

void TestPasswordChecks::analysis()
{
    const QString strong = "Hq7$wZ2!mK9pLx4#";
    const QString pwnedStrong = "Vb8^nC3@tR6yUe1%";
    const std::vector<core::AccountRecord> rows{
        account(1, "a.example", "alice", QString("password")),
        account(2, "b.example", "bob", strong),
        account(4, "c.example", "carol", strong),
        account(5, "d.example", "dave", QString("\\")),
        account(6, "e.example", "erin", QString("\\")),
        account(7, "f.example", "frank", QString("/")),
        account(8, "g.example", "grace", std::nullopt),
        account(9, "h.example", "heidi", pwnedStrong),
        account(10, "i.example", "ivan", strong),
        account(11, "j.example", "Password", QString("Password")),
    };
    std::vector<BreachLine> content = randomBreachLines(200);
    content.push_back({passwords::sha1Of("password"), 9545824});
    content.push_back({passwords::sha1Of(pwnedStrong), 2});
    QTemporaryDir dir;
    for (BreachOrder order : {BreachOrder::ByHash, BreachOrder::ByPrevalence}) {
        const QString path = dir.filePath("pwned.txt");
        QVERIFY(writeBreachFile(path, breachText(content, order)));
        BreachFile file(path);
        QStringList found;
        for (const passwords::PasswordFinding& f : passwords::analyzePasswords(rows, &file))
            found << describe(f, rows);
        // Findings follow the order of the rows, with weak before pwned for the same record. Id 9
        // shows that a strong password is still reported when it is in the file, and each reused
        // entry lists the others but not itself.
        QCOMPARE(found, (QStringList{"1 weak 0", "1 pwned 9545824", "2 reused 4,10", "4 reused 2,10", "9 pwned 2",
                                     "10 reused 2,4", "11 weak 0"}));
    }
    // Without a breach file, no pwned findings; compared exactly, "password" and "Password" differ.
    QStringList found;
    for (const passwords::PasswordFinding& f : passwords::analyzePasswords(rows))
        found << describe(f, rows);
    QCOMPARE(found, (QStringList{"1 weak 0", "2 reused 4,10", "4 reused 2,10", "10 reused 2,4", "11 weak 0"}));
}

// Runs the cases under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestPasswordChecks)
#include "test_passwordchecks.moc"
