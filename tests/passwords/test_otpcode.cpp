// SPDX-License-Identifier: GPL-3.0-or-later
// The codes themselves: the RFCs' own vectors, Steam's, and the real oathtool over many random
// settings and times.
#include "otp/otpcode.h"

#include "core/error.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using otp::Algorithm;
using otp::OtpSetting;

// Lets the enum be used as a test table column and fetched with QFETCH. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(otp::Algorithm)

namespace {

// Hands over the key as raw bytes, with no Base32 step. Type and period stay at their defaults, so
// callers that need HOTP or another period must set them afterwards.
OtpSetting settingWithBytes(const QByteArray& secret, Algorithm algorithm, int digits)
{
    OtpSetting s;
    s.setSecret(std::make_shared<const core::SecureBytes>(
        core::SecureBytes::fromBytes(secret.constData(), size_t(secret.size()))));
    s.setAlgorithm(algorithm);
    s.setDigits(digits);
    return s;
}

QString algorithmFlag(Algorithm a)
{
    // With no default case, compilers can warn when an enumerator is missing. SHA-1 leaves by the
    // final return, and so would a new algorithm until it gets a case of its own.
    switch (a) {
    case Algorithm::Sha256: return QStringLiteral("sha256");
    case Algorithm::Sha512: return QStringLiteral("sha512");
    case Algorithm::Sha1: break;
    }
    return QStringLiteral("sha1");
}

} // namespace

// Most tests check codes against published or recorded values. The clock tests then build on
// codeAt, and matchesOathtool covers the settings that no table reaches.
class TestOtpCode : public QObject {
    Q_OBJECT

private slots:
    void rfc6238_data();
    void rfc6238();
    void rfc4226_data();
    void rfc4226();
    void steam_data();
    void steam();
    void codeNowFollowsTheClock_data();
    void codeNowFollowsTheClock();
    void hotpNowIgnoresTheClock();
    void settingWithoutSecretIsRefused();
    void matchesOathtool();
};

void TestOtpCode::rfc6238_data()
{
    QTest::addColumn<Algorithm>("algorithm");
    QTest::addColumn<quint64>("time");
    QTest::addColumn<QString>("code");
    // RFC 6238 appendix B: 8 digits, 30 s, a seed of the hash's own length for each algorithm.
    const struct {
        quint64 time;
        const char *sha1, *sha256, *sha512;
    } rows[] = {
        {59, "94287082", "46119246", "90693936"},         {1111111109, "07081804", "68084774", "25091201"},
        {1111111111, "14050471", "67062674", "99943326"}, {1234567890, "89005924", "91819424", "93441116"},
        {2000000000, "69279037", "90698825", "38618901"}, {20000000000, "65353130", "77737706", "47863826"},
    };
    for (const auto& r : rows) {
        QTest::addRow("SHA1 %llu", r.time) << Algorithm::Sha1 << r.time << QString::fromLatin1(r.sha1);
        QTest::addRow("SHA256 %llu", r.time) << Algorithm::Sha256 << r.time << QString::fromLatin1(r.sha256);
        QTest::addRow("SHA512 %llu", r.time) << Algorithm::Sha512 << r.time << QString::fromLatin1(r.sha512);
    }
}

void TestOtpCode::rfc6238()
{
    QFETCH(Algorithm, algorithm);
    QFETCH(quint64, time);
    QFETCH(QString, code);
    // The seeds repeat the same digits to 20, 32 and 64 bytes. Using the 20-byte one for all three
    // algorithms would give other codes than the table's.
    const QByteArray seed = algorithm == Algorithm::Sha1 ? QByteArray("12345678901234567890")
                            : algorithm == Algorithm::Sha256
                                ? QByteArray("12345678901234567890123456789012")
                                : QByteArray("1234567890123456789012345678901234567890123456789012345678901234");
    // Only algorithm and digits are given; the vectors hold for time-based codes with a 30 s
    // period, so this also depends on those being the defaults.
    const OtpSetting s = settingWithBytes(seed, algorithm, 8);
    QCOMPARE(otp::codeAt(s, time), code);
}

void TestOtpCode::rfc4226_data()
{
    QTest::addColumn<quint64>("counter");
    QTest::addColumn<QString>("six");
    QTest::addColumn<QString>("truncated");
    // RFC 4226 appendix D: the six-digit codes and the whole 31-bit truncated values (which are
    // the ten-digit codes, zero-padded).
    const struct {
        const char *six, *truncated;
    } rows[] = {
        {"755224", "1284755224"}, {"287082", "1094287082"}, {"359152", "0137359152"}, {"969429", "1726969429"},
        {"338314", "1640338314"}, {"254676", "0868254676"}, {"287922", "1918287922"}, {"162583", "0082162583"},
        {"399871", "0673399871"}, {"520489", "0645520489"},
    };
    quint64 counter = 0;
    for (const auto& r : rows) {
        QTest::addRow("count %llu", counter)
            << counter << QString::fromLatin1(r.six) << QString::fromLatin1(r.truncated);
        ++counter;
    }
}

void TestOtpCode::rfc4226()
{
    QFETCH(quint64, counter);
    QFETCH(QString, six);
    QFETCH(QString, truncated);
    OtpSetting s = settingWithBytes("12345678901234567890", Algorithm::Sha1, 6);
    // For an HOTP setting codeAt must take the stored counter and ignore the time, which is why
    // the calls below can pass 0 or 123456789 and still expect the same row.
    s.setType(otp::Type::Hotp);
    s.setCounter(counter);
    QCOMPARE(otp::codeAt(s, 0), six);
    QCOMPARE(otp::codeForCounter(s, counter), six);
    // A 31-bit value is at most 2147483647, so ten digits show all of it. Fewer digits keep the
    // right-hand end: for counter 0, 1284755224 becomes 284755224 at nine digits and 755224 at
    // six.
    s.setDigits(10);
    QCOMPARE(otp::codeAt(s, 123456789), truncated);
    s.setDigits(9);
    QCOMPARE(otp::codeAt(s, 0), truncated.right(9));
}

void TestOtpCode::steam_data()
{
    QTest::addColumn<quint64>("time");
    QTest::addColumn<QString>("code");
    // Codes the Steam mobile app showed for a throw-away account (published with KeePassXC's tests).
    QTest::newRow("1511200518") << quint64(1511200518) << QStringLiteral("FR8RV");
    QTest::newRow("1511200714") << quint64(1511200714) << QStringLiteral("9P3VP");
}

void TestOtpCode::steam()
{
    QFETCH(quint64, time);
    QFETCH(QString, code);
    // Read from a URI so that the choice of the Steam form through its encoder parameter is tested
    // along with the code itself.
    const OtpSetting s = OtpSetting::fromUri(
        QStringLiteral("otpauth://totp/test:test@example.com?secret=63BEDWCQZKTQWPESARIERL5DTTQFCJTK&issuer=Valve"
                       "&algorithm=SHA1&digits=5&period=30&encoder=steam"));
    QCOMPARE(otp::codeAt(s, time), code);
    // The same code within its period, and only the Steam alphabet's characters.
    QCOMPARE(otp::codeAt(s, time - time % 30 + 29), code);
    // One time from each of the first hundred periods gives 500 characters to check against the 26
    // allowed.
    for (quint64 t = 0; t < 3000; t += 30) {
        const QString other = otp::codeAt(s, t);
        QCOMPARE(other.size(), 5);
        for (const QChar c : other)
            QVERIFY2(QStringLiteral("23456789BCDFGHJKMNPQRTVWXY").contains(c), qPrintable(other));
    }
}

void TestOtpCode::codeNowFollowsTheClock_data()
{
    QTest::addColumn<quint64>("period");
    QTest::addColumn<quint64>("time");
    QTest::addColumn<quint64>("secondsLeft");
    // The seconds left are period - time % period, so they run from the whole period down to 1 and
    // are never 0. For the odd period, 100 % 7 = 2 leaves 5.
    QTest::newRow("start of a period") << quint64(30) << quint64(1234567890 - 1234567890 % 30) << quint64(30);
    QTest::newRow("last second") << quint64(30) << quint64(1234567919) << quint64(1);
    QTest::newRow("one-second period") << quint64(1) << quint64(8589934592) << quint64(1);
    QTest::newRow("odd period") << quint64(7) << quint64(100) << quint64(5);
}

void TestOtpCode::codeNowFollowsTheClock()
{
    QFETCH(quint64, period);
    QFETCH(quint64, time);
    QFETCH(quint64, secondsLeft);
    OtpSetting s = settingWithBytes("12345678901234567890", Algorithm::Sha1, 6);
    s.setPeriod(period);
    // A clock set by hand keeps the time still between the calls, so the test cannot slip into the
    // next period halfway.
    otp::ManualClock clock(time);
    const otp::CodeNow now = otp::codeNow(s, clock);
    QCOMPARE(now.secondsLeft, secondsLeft);
    QCOMPARE(now.period, period);
    QCOMPARE(now.code, otp::codeAt(s, time));
    // time + secondsLeft is the first second of the next period: 100 + 5 = 105 = 15 * 7. Moving
    // the clock there must turn the announced next code into the current one.
    QCOMPARE(now.next, otp::codeAt(s, time + secondsLeft));
    clock.advance(secondsLeft);
    QCOMPARE(otp::codeNow(s, clock).code, now.next);
}

void TestOtpCode::hotpNowIgnoresTheClock()
{
    OtpSetting s = settingWithBytes("12345678901234567890", Algorithm::Sha1, 6);
    s.setType(otp::Type::Hotp);
    // The expected codes are those of RFC 4226 for the counters 3 and 4. No time limit applies to
    // them, hence the 0 seconds left.
    s.setCounter(3);
    const otp::CodeNow now = otp::codeNow(s, otp::ManualClock(1234567890));
    QCOMPARE(now.code, QStringLiteral("969429"));
    QCOMPARE(now.next, QStringLiteral("338314"));
    QCOMPARE(now.secondsLeft, quint64(0));
}

void TestOtpCode::settingWithoutSecretIsRefused()
{
    QVERIFY_THROWS_EXCEPTION(core::Error, otp::codeAt(OtpSetting(), 0));
}

// Random secrets (1 to 160 bytes, past every hash's block size), algorithms, lengths, periods
// and times up to 2^33 s, each against an oathtool run of its own. oathtool makes 6 to 8 digits:
// a longer code must end in its 8-digit one.
void TestOtpCode::matchesOathtool()
{
    const QString oathtool = QStandardPaths::findExecutable(QStringLiteral("oathtool"));
    if (oathtool.isEmpty())
        QSKIP("oathtool is not installed (Debian package oathtool)");

    struct Case {
        OtpSetting setting;
        quint64 time = 0;
        QString description;
    };
    const quint64 seed = QRandomGenerator::global()->generate64();
    // Every random choice below comes from this seed, so a failing run can be repeated by putting
    // the logged number in its place. Adding or reordering draws changes the cases a seed gives.
    qInfo("random seed %llu", seed);
    QRandomGenerator random(seed);
    const int count = 10000;
    QList<Case> cases;
    QList<QByteArray> commands;
    for (int i = 0; i < count; ++i) {
        // The upper bound is excluded, so lengths run to 160. HMAC hashes a key longer than the
        // block first, and the largest block here, SHA-512's, is 128 bytes.
        QByteArray secret(int(random.bounded(1, 161)), Qt::Uninitialized);
        for (char& b : secret)
            b = char(random.bounded(256));
        const bool hotp = random.bounded(5) == 0; // oathtool's HOTP is SHA-1 only
        // The cast needs the three algorithms to be numbered 0 to 2.
        const Algorithm algorithm = hotp ? Algorithm::Sha1 : Algorithm(random.bounded(3));
        const int digits = int(random.bounded(6, 11));
        Case c;
        // Through Base32, as a pasted secret arrives.
        c.setting.setSecret(otp::encodeBase32(core::SecureBytes::fromBytes(secret.constData(), size_t(secret.size()))));
        c.setting.setAlgorithm(algorithm);
        c.setting.setDigits(digits);
        const int oathDigits = qMin(digits, 8);
        QByteArray command = "oathtool -d " + QByteArray::number(oathDigits);
        if (hotp) {
            c.setting.setType(otp::Type::Hotp);
            // Shifting by 0 to 63 bits gives counters of every magnitude; a plain 64-bit draw
            // would hardly ever be small.
            c.setting.setCounter(random.generate64() >> random.bounded(64));
            command += " --hotp -c " + QByteArray::number(c.setting.counter());
        } else {
            // A quarter of the periods range up to a day, 86400 s, and the rest up to two minutes,
            // nearer to what is in use.
            const quint64 period = random.bounded(4) == 0 ? random.bounded(1, 86401) : random.bounded(1, 121);
            c.setting.setPeriod(period);
            c.time = random.generate64() % ((quint64(1) << 33) + 1);
            command += " --totp=" + algorithmFlag(algorithm).toLatin1() + " -s " + QByteArray::number(period) + " -N @"
                       + QByteArray::number(c.time);
        }
        // oathtool reads the key as hex unless told otherwise. The line break ends this command in
        // the shell script.
        command += ' ' + secret.toHex() + '\n';
        // Failure messages carry the whole command, ready to be run by hand.
        c.description = QString::fromLatin1(command.trimmed());
        commands.append(command);
        cases.append(std::move(c));
    }

    // A few shells side by side, each running its share from a script file, so it takes
    // seconds, not minutes.
    const int shells = 8;
    // Declared before the processes and so destroyed after them: the scripts stay in place as long
    // as a shell may read them.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int k = 0; k < shells; ++k) {
        QByteArray script;
        // Shell k gets the cases k, k + 8, k + 16 and so on, 1250 each. The comparison below must
        // step through them in the same way.
        for (int i = k; i < count; i += shells)
            script += commands.at(i);
        const QString path = dir.filePath(QStringLiteral("run%1.sh").arg(k));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(script) == script.size());
        file.close();
        auto p = std::make_unique<QProcess>();
        // With -e the shell stops at the first failing command and returns its error; otherwise
        // the exit code would tell only of the last command.
        p->start(QStringLiteral("sh"), {QStringLiteral("-e"), path});
        QVERIFY(p->waitForStarted());
        runs.push_back(std::move(p));
    }
    int compared = 0;
    // All shells are running by now, so waiting for them in turn costs no more than the slowest.
    // Each prints at most 1250 lines of 9 bytes, about 11 kB.
    for (int k = 0; k < shells; ++k) {
        QProcess& p = *runs[size_t(k)];
        QVERIFY(p.waitForFinished(300000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
        int line = 0;
        for (int i = k; i < count; i += shells, ++line) {
            const Case& c = cases.at(i);
            const QString ours = otp::codeAt(c.setting, c.time);
            // value() gives an empty text when a line is missing. Every string ends with an empty
            // one, so the length check below is what catches missing output.
            const QString theirs = QString::fromLatin1(lines.value(line));
            QVERIFY2(ours.size() == c.setting.digits(), qPrintable(c.description));
            QVERIFY2(ours.endsWith(theirs) && theirs.size() == qMin(c.setting.digits(), 8),
                     qPrintable(QStringLiteral("%1: Tresk %2, oathtool %3").arg(c.description, ours, theirs)));
            ++compared;
        }
    }
    // Shows that the eight shares together covered every case, with none left out by the stepping.
    QCOMPARE(compared, count);
}

QTEST_GUILESS_MAIN(TestOtpCode)
#include "test_otpcode.moc"
