// SPDX-License-Identifier: GPL-3.0-or-later
// The password and passphrase generator: options and their limits, and that the draws are fair.

#include "chisquare.h"

#include "core/error.h"
#include "passwords/generator.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sodium.h>

using passwords::GeneratorOptions;
using testing_support::chiSquare;
using testing_support::chiSquareLimit;

namespace {

// Seven characters spread over all four groups: lower case loses o and l, upper case O and I,
// digits 0 and 1, symbols the bar. That takes the alphabet from 94 characters to 87, the figure
// the entropy test uses.
const QString Similar = QStringLiteral("0Oo1lI|");

// The group order here must stay the same as in everyGroupChances: chiSquare pairs counts and
// chances by index alone, so a different order would compare one character's count with another's
// chance.
QString alphabetOf(const GeneratorOptions& o)
{
    QString all;
    for (core::CharGroup g : {core::GroupLower, core::GroupUpper, core::GroupDigits, core::GroupSymbols})
        if (o.groups & g)
            all += passwords::groupCharacters(g, o.excludeSimilar);
    return all;
}

// How often each character of the alphabet turns up over `passwords` draws.
std::vector<double> frequencies(const GeneratorOptions& o, int passwords)
{
    const QString alphabet = alphabetOf(o);
    std::vector<double> seen(size_t(alphabet.size()), 0);
    // The int parameter does not hide the namespace of the same name, since a name before :: is
    // looked up among namespaces and types only.
    for (int i = 0; i < passwords; ++i)
        for (QChar c : passwords::generatePassword(o)) {
            const qsizetype at = alphabet.indexOf(c);
            // A character outside the alphabet is reported as an empty result, because QVERIFY
            // returns without a value and so cannot be used here. The caller has to check for it
            // before using the counts.
            if (at < 0)
                return {};
            ++seen[size_t(at)];
        }
    return seen;
}

// Each character's chance at one position when every password holding each group is equally
// likely: what draw-again yields, and what patching a missing group in would not.
std::vector<double> everyGroupChances(const GeneratorOptions& o)
{
    // Only the selected groups get an entry, so bit i of the masks below stands for the i-th
    // selected group and not for the CharGroup flag of that value.
    std::vector<double> sizes;
    for (core::CharGroup g : {core::GroupLower, core::GroupUpper, core::GroupDigits, core::GroupSymbols})
        if (o.groups & g)
            sizes.push_back(double(passwords::groupCharacters(g, o.excludeSimilar).size()));
    double total = 0;
    for (double s : sizes)
        total += s;
    // Strings of length n over the groups in `need` (plus `free` other characters) holding each of them.
    const auto covering = [&](unsigned need, int n) {
        // Inclusion-exclusion over the needed groups: take all strings, subtract those lacking one
        // group, add back those lacking two, and so on. For lower case and digits at length 2 this
        // gives 36^2 - 10^2 - 26^2 + 0^2 = 520.
        double count = 0;
        for (unsigned s = 0; s < (1u << sizes.size()); ++s) {
            // Only subsets of the needed groups count; a group that may be absent must not have
            // its strings subtracted.
            if ((s & need) != s)
                continue;
            double left = total;
            int missing = 0;
            for (size_t i = 0; i < sizes.size(); ++i)
                if (s & (1u << i)) {
                    left -= sizes[i];
                    ++missing;
                }
            count += (missing % 2 ? -1 : 1) * std::pow(left, n);
        }
        return count;
    };
    const unsigned all = (1u << sizes.size()) - 1;
    const double valid = covering(all, o.length);
    std::vector<double> chances;
    for (size_t g = 0; g < sizes.size(); ++g)
        for (int c = 0; c < int(sizes[g]); ++c)
            chances.push_back(covering(all & ~(1u << g), o.length - 1) / valid);
    return chances;
}

// Every line gets its line break, the last one too, so an empty or blank entry in the list becomes
// a line of its own. Texts with no final break, or no lines at all, have to be written out by
// hand.
QByteArray listText(const QStringList& lines)
{
    return lines.join(QLatin1Char('\n')).toUtf8() + '\n';
}

} // namespace

// Qt Test finds the tests as private slots and runs them in the order of declaration, initTestCase
// first. A slot with a matching _data slot runs once for each row of that table, so the two names
// must be kept in step.
class TestGenerator : public QObject {
    Q_OBJECT
private slots:
    // sodium_init returns 1 when the library was already set up, which is no failure; only a
    // negative result is. It has to come before the direct randombytes calls in biasIsCaught.
    void initTestCase() { QVERIFY(sodium_init() >= 0); }
    void lengths_data();
    void lengths();
    void groups_data();
    void groups();
    void everyGroup();
    void entropy();
    void fairDraws_data();
    void fairDraws();
    void biasIsCaught();
    void passphrases();
    void passphraseLimit();
    void wordLists_data();
    void wordLists();
    void fairWords();
};

// The rows sit on both sides of each bound: 1 and 39 are the outermost lengths accepted, 0 and 40
// the first refused.
void TestGenerator::lengths_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("1") << 1 << true;
    QTest::newRow("20") << 20 << true;
    QTest::newRow("39") << 39 << true;
    QTest::newRow("0") << 0 << false;
    QTest::newRow("40") << 40 << false;
    QTest::newRow("-5") << -5 << false;
}

void TestGenerator::lengths()
{
    QFETCH(int, length);
    QFETCH(bool, accepted);
    GeneratorOptions o;
    o.length = length;
    try {
        const QString p = passwords::generatePassword(o);
        // Reaching this line means that no error was thrown, so a refused length that yields a
        // password fails here. The handler below does the reverse for accepted lengths, and wants
        // the limit of 39 named even when the length was too small.
        QVERIFY(accepted);
        QCOMPARE(p.size(), length);
    } catch (const core::Error& e) {
        QVERIFY2(!accepted, qPrintable(e.text()));
        QVERIFY2(e.text().contains("39"), qPrintable(e.text()));
        QCOMPARE(e.kind(), core::Error::Kind::BadInput);
    }
}

void TestGenerator::groups_data()
{
    QTest::addColumn<unsigned>("groups");
    QTest::addColumn<bool>("excludeSimilar");
    QTest::addColumn<QString>("expected"); // every character that may turn up
    const QString lower = "abcdefghijklmnopqrstuvwxyz", upper = lower.toUpper(), digits = "0123456789";
    const QString symbols = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    // Takes its argument by value, so the strings above stay whole for the rows that allow
    // look-alikes.
    const auto without = [](QString s) {
        for (QChar c : Similar)
            s.remove(c);
        return s;
    };
    QTest::newRow("lower") << unsigned(core::GroupLower) << false << lower;
    QTest::newRow("upper") << unsigned(core::GroupUpper) << false << upper;
    QTest::newRow("digits") << unsigned(core::GroupDigits) << false << digits;
    QTest::newRow("symbols") << unsigned(core::GroupSymbols) << false << symbols;
    QTest::newRow("digits+symbols") << unsigned(core::GroupDigits | core::GroupSymbols) << false << digits + symbols;
    QTest::newRow("all") << unsigned(core::GroupAll) << false << lower + upper + digits + symbols;
    QTest::newRow("all, no look-alikes") << unsigned(core::GroupAll) << true
                                         << without(lower + upper + digits + symbols);
    // Written out by hand, so this row does not depend on the Similar constant.
    QTest::newRow("digits, no look-alikes") << unsigned(core::GroupDigits) << true << QString("23456789");
}

void TestGenerator::groups()
{
    QFETCH(unsigned, groups);
    QFETCH(bool, excludeSimilar);
    QFETCH(QString, expected);
    GeneratorOptions o;
    o.groups = groups;
    o.excludeSimilar = excludeSimilar;
    o.length = 39;
    // Each draw must lie in the expected set and the sizes must match at the end, which together
    // make the two sets equal. Even with all 94 characters, each is expected about 166 times in 15
    // 600 draws.
    QSet<QChar> seen;
    for (int i = 0; i < 400; ++i)
        for (QChar c : passwords::generatePassword(o)) {
            QVERIFY2(expected.contains(c), qPrintable(QString("unexpected '%1'").arg(c)));
            seen.insert(c);
        }
    // 15 600 draws: a character missing from them all is not drawn at all.
    QCOMPARE(seen.size(), expected.size());
}

void TestGenerator::everyGroup()
{
    GeneratorOptions o;
    o.everyGroup = true;
    // The shortest length that can hold four groups, so each password has exactly one character of
    // each. Without the option only 24 * 26 * 26 * 10 * 32 of 94^4 passwords, about one in 15,
    // would do so by chance, and 2000 draws would soon show it.
    o.length = 4;
    for (int i = 0; i < 2000; ++i) {
        const QString p = passwords::generatePassword(o);
        for (core::CharGroup g : {core::GroupLower, core::GroupUpper, core::GroupDigits, core::GroupSymbols}) {
            const QString chars = passwords::groupCharacters(g, false);
            QVERIFY2(std::any_of(p.begin(), p.end(), [&](QChar c) { return chars.contains(c); }), qPrintable(p));
        }
    }
    o.length = 3; // four groups cannot fit
    QVERIFY_THROWS_EXCEPTION(core::Error, passwords::generatePassword(o));
    o.groups = core::GroupLower | core::GroupDigits;
    // The minimum follows the number of selected groups: two groups fit in two characters, though
    // four did not fit in three.
    o.length = 2;
    QCOMPARE(passwords::generatePassword(o).size(), 2);
    // With no group selected there is nothing to draw from, which has to be an error and not an
    // empty password.
    o.groups = 0;
    QVERIFY_THROWS_EXCEPTION(core::Error, passwords::generatePassword(o));
}

void TestGenerator::entropy()
{
    GeneratorOptions o;
    // Relies on the defaults: 20 characters, all four groups, look-alikes allowed and everyGroup
    // off. Changing a default means changing these figures.
    QCOMPARE(passwords::passwordEntropyBits(o), 20 * std::log2(94.0));
    o.excludeSimilar = true;
    QCOMPARE(passwords::passwordEntropyBits(o), 20 * std::log2(87.0));
    // Two characters, a letter and a digit in either order: 2 * 26 * 10 passwords.
    o = GeneratorOptions{};
    // Without everyGroup there would be 36^2 = 1296 passwords; the 676 of letters only and the 100
    // of digits only drop out, leaving 520. The entropy must fall from about 10.3 bits to about
    // 9.0.
    o.length = 2;
    o.groups = core::GroupLower | core::GroupDigits;
    o.everyGroup = true;
    QVERIFY(qFuzzyCompare(passwords::passwordEntropyBits(o), std::log2(520.0)));
}

void TestGenerator::fairDraws_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<unsigned>("groups");
    QTest::addColumn<bool>("excludeSimilar");
    QTest::addColumn<bool>("everyGroup");
    QTest::addColumn<int>("passwords");
    // 20 000 passwords of 20 characters give 400 000 draws, about 4255 for each of the 94
    // characters.
    QTest::newRow("all groups") << 20 << unsigned(core::GroupAll) << false << false << 20000;
    QTest::newRow("no look-alikes") << 20 << unsigned(core::GroupAll) << true << false << 20000;
    QTest::newRow("digits") << 10 << unsigned(core::GroupDigits) << false << false << 5000;
    // Short passwords with every group are where a patched-in character would show most.
    QTest::newRow("every group, 4") << 4 << unsigned(core::GroupAll) << false << true << 60000;
    // Here the groups may repeat within a password and differ in size, 10 against 32, so the
    // expected chances really need the inclusion-exclusion sum.
    QTest::newRow("every group, 6, two groups")
        << 6 << unsigned(core::GroupDigits | core::GroupSymbols) << false << true << 30000;
}

void TestGenerator::fairDraws()
{
    QFETCH(int, length);
    QFETCH(unsigned, groups);
    QFETCH(bool, excludeSimilar);
    QFETCH(bool, everyGroup);
    QFETCH(int, passwords);
    // Filled by position, so the order must match the fields of GeneratorOptions; swapping the two
    // bools would still compile.
    GeneratorOptions o{length, groups, excludeSimilar, everyGroup};
    const std::vector<double> seen = frequencies(o, passwords);
    QVERIFY(!seen.empty());
    // With everyGroup the characters are not equally likely. At length 4 with all groups, each
    // group takes a quarter of the positions, so a letter has 1/104, a digit 1/40 and a symbol
    // 1/128.
    const std::vector<double> chances = everyGroup ? everyGroupChances(o)
                                                   : std::vector<double>(seen.size(), 1.0 / double(seen.size()));
    QCOMPARE(chances.size(), seen.size());
    const double x = chiSquare(seen, chances);
    // One degree of freedom fewer than there are characters, because the expected counts are
    // scaled to the observed total. For 94 characters that is 93, and the limit is about 173.
    const double limit = chiSquareLimit(int(seen.size()) - 1);
    QVERIFY2(x < limit, qPrintable(QString("chi-square %1, limit %2").arg(x).arg(limit)));
}

// The same statistic on a draw with the classic modulo bias (a random byte modulo 94) and on
// patching a missing group in: both must fail it, or the fairness test above proves nothing.
void TestGenerator::biasIsCaught()
{
    // 256 = 2 * 94 + 68, so the remainders 0 to 67 come from three byte values each and 68 to 93
    // from two. Over 400 000 draws that lifts the statistic above 10 000, far past the limit of
    // about 173.
    std::vector<double> seen(94, 0);
    for (int i = 0; i < 400000; ++i) {
        unsigned char b;
        randombytes_buf(&b, 1);
        ++seen[b % 94];
    }
    QVERIFY(chiSquare(seen, std::vector<double>(94, 1.0 / 94)) > chiSquareLimit(93));

    // everyGroup is off for the draws, so that groups do go missing and the loop below can write
    // one of their characters over a random position.
    GeneratorOptions o{4, core::GroupAll, false, false};
    const QString alphabet = alphabetOf(o);
    const QString digits = passwords::groupCharacters(core::GroupDigits, false);
    std::vector<double> patched(94, 0);
    for (int i = 0; i < 60000; ++i) {
        QString p = passwords::generatePassword(o);
        for (core::CharGroup g : {core::GroupLower, core::GroupUpper, core::GroupDigits, core::GroupSymbols}) {
            const QString chars = passwords::groupCharacters(g, false);
            if (std::none_of(p.begin(), p.end(), [&](QChar c) { return chars.contains(c); }))
                p[qsizetype(randombytes_uniform(4))] = chars[qsizetype(randombytes_uniform(uint32_t(chars.size())))];
        }
        // Patched-in characters come from the same groups as the alphabet, so every lookup finds
        // its place among the 94 counters.
        for (QChar c : p)
            ++patched[size_t(alphabet.indexOf(c))];
    }
    o.everyGroup = true;
    QVERIFY(chiSquare(patched, everyGroupChances(o)) > chiSquareLimit(93));
}

void TestGenerator::passphrases()
{
    const passwords::WordList eff = passwords::WordList::load(passwords::WordList::defaultPath());
    // 7776 is 6^5, one word for each roll of five dice. The first and last words also pin the
    // order in which the list is kept.
    QCOMPARE(eff.words().size(), 7776);
    QCOMPARE(eff.words().front(), QString("abacus"));
    QCOMPARE(eff.words().back(), QString("zoom"));
    const QSet<QString> words(eff.words().begin(), eff.words().end());
    for (int i = 0; i < 200; ++i) {
        // Spaces, since a few of the words hold a dash ("t-shirt").
        const QStringList parts = passwords::generatePassphrase(eff, 4, " ").split(' ');
        QCOMPARE(parts.size(), 4);
        for (const QString& w : parts)
            QVERIFY2(words.contains(w), qPrintable(w));
    }
    QCOMPARE(passwords::passphraseEntropyBits(eff, 4), 4 * std::log2(7776.0));
    // Three words need two separators; asking for at least two leaves room for a dot inside a
    // word.
    QVERIFY(passwords::generatePassphrase(eff, 3, ".").count('.') >= 2);
}

void TestGenerator::passphraseLimit()
{
    const passwords::WordList eff = passwords::WordList::load(passwords::WordList::defaultPath());
    // The longest words are nine letters: four of them and three dashes just fit.
    QVERIFY(passwords::generatePassphrase(eff, 4, "-").size() <= 39);
    // At nine letters a word, five words and four dashes make 49 characters, and four words with
    // double dashes 42. Both must be refused whichever words come up, since short ones might have
    // fitted. Zero words is refused for another reason, so its message need not name the limit.
    for (auto [words, separator] : {std::pair{5, "-"}, std::pair{4, "--"}, std::pair{0, "-"}}) {
        try {
            passwords::generatePassphrase(eff, words, separator);
            QFAIL(qPrintable(QString("%1 words with \"%2\" were accepted").arg(words).arg(separator)));
        } catch (const core::Error& e) {
            QCOMPARE(e.kind(), core::Error::Kind::BadInput);
            if (words > 0)
                QVERIFY2(e.text().contains("39"), qPrintable(e.text()));
        }
    }
    // Thirteen two-letter words and twelve separators make 38 characters, so the number of words
    // allowed depends on the list and is not fixed at four.
    const passwords::WordList shortWords = passwords::WordList::fromText(listText({"ab", "cd", "ef"}), "list");
    QCOMPARE(passwords::generatePassphrase(shortWords, 13, "+").size(), 38);
}

// Each row fills either the words or the complaint. An empty complaint means that the list must be
// accepted.
void TestGenerator::wordLists_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("words"); // when accepted
    QTest::addColumn<QString>("complaint"); // part of the error, when refused
    QTest::newRow("plain") << listText({"alpha", "beta", "gamma"}) << QStringList{"alpha", "beta", "gamma"}
                           << QString();
    // Dice numbers may be followed by a tab or a space, and Windows line ends are dropped.
    QTest::newRow("diceware form") << QByteArray("11111\talpha\r\n11112 beta\r\n") << QStringList{"alpha", "beta"}
                                   << QString();
    QTest::newRow("no last line break") << QByteArray("alpha\nbeta") << QStringList{"alpha", "beta"} << QString();
    QTest::newRow("UTF-8") << listText({"größe", "über"}) << QStringList{"größe", "über"} << QString();
    QTest::newRow("duplicate") << listText({"alpha", "beta", "alpha"}) << QStringList()
                               << QString("line 3: the word \"alpha\" is already on line 1");
    // The dice numbers differ but the words do not, so duplicates must be looked for after the
    // numbers are taken off.
    QTest::newRow("duplicate after the dice")
        << QByteArray("11\tbeta\n12\tbeta\n") << QStringList() << QString("line 2");
    QTest::newRow("empty line") << listText({"alpha", "", "beta"}) << QStringList()
                                << QString("line 2: the line holds no word");
    QTest::newRow("blank line") << listText({"alpha", "beta", "   "}) << QStringList() << QString("line 3");
    QTest::newRow("one word") << listText({"alpha"}) << QStringList() << QString("at least two words");
    QTest::newRow("empty file") << QByteArray() << QStringList() << QString("line 1");
    QTest::newRow("not UTF-8") << QByteArray("alpha\n\xff\xfe\n") << QStringList() << QString("not UTF-8");
    // The text before the tab is no dice number, so the tab belongs to the word and makes it
    // invalid.
    QTest::newRow("tab inside a word") << QByteArray("alpha\nbe\tta\n") << QStringList() << QString("line 2: ");
    // A carriage return is accepted only as part of a line end, as in the diceware row.
    QTest::newRow("carriage return inside") << QByteArray("al\rpha\nbeta\n") << QStringList() << QString("line 1: ");
}

void TestGenerator::wordLists()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, words);
    QFETCH(QString, complaint);
    QTemporaryDir dir;
    const QString path = dir.filePath("words.txt");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
    // Closing writes out the buffered text; load opens the file by its path and could otherwise
    // find it empty.
    f.close();
    try {
        const passwords::WordList list = passwords::WordList::load(path);
        QVERIFY2(complaint.isEmpty(), "a bad list was accepted");
        QCOMPARE(list.words(), words);
    } catch (const core::Error& e) {
        QVERIFY2(!complaint.isEmpty(), qPrintable(e.text()));
        QVERIFY2(e.text().contains(complaint), qPrintable(e.text()));
        // The user must learn which file is at fault, and this is why the test goes through load
        // with a real file and not through fromText.
        QVERIFY2(e.text().contains(path), qPrintable(e.text()));
    }
}

void TestGenerator::fairWords()
{
    QStringList ten;
    for (int i = 0; i < 10; ++i)
        ten << QString("w%1").arg(i);
    // Ten words in place of 7776 give each one about 2000 of the 20 000 draws, enough for the
    // statistic to mean something. With nine degrees of freedom the limit is about 46.
    const passwords::WordList list = passwords::WordList::fromText(listText(ten), "list");
    std::vector<double> seen(10, 0);
    for (int i = 0; i < 5000; ++i)
        for (const QString& w : passwords::generatePassphrase(list, 4, " ").split(' '))
            ++seen[size_t(ten.indexOf(w))];
    QVERIFY(chiSquare(seen, std::vector<double>(10, 0.1)) < chiSquareLimit(9));
}

QTEST_GUILESS_MAIN(TestGenerator)
#include "test_generator.moc"
