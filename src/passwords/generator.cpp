// SPDX-License-Identifier: GPL-3.0-or-later
#include "generator.h"

#include "core/error.h"
#include "core/secure.h"

#include <QFile>
#include <QHash>
#include <QStringDecoder>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#ifndef TRESK_EFF_WORDLIST
// Draws random passwords and passphrases, and works out how many bits of entropy such a draw has.
// Both generators check their options, set up the crypto library and then take each character or
// word through UniformDraw. Passwords come from a table of alphabets built once, and are drawn
// again as a whole until the groups asked for are present; passwordEntropyBits counts exactly the
// strings this can yield. Word lists are read by WordList::load and checked by fromText, which
// refuses duplicates so that each word is equally likely.
#define TRESK_EFF_WORDLIST "/usr/lib/python3/dist-packages/diceware/wordlists/wordlist_en_eff.txt"
#endif

namespace passwords {

using core::Error;
using namespace core;

namespace {

constexpr core::CharGroup AllGroups[] = {core::GroupLower, core::GroupUpper, core::GroupDigits, core::GroupSymbols};

int groupCount(unsigned groups)
{
    int n = 0;
    for (core::CharGroup g : AllGroups)
        n += (groups & g) ? 1 : 0;
    return n;
}

// Uniform numbers below a bound, by randombytes_uniform's method (rejecting the few values that
// would favour small results, never a modulo bias), from libsodium's randomness fetched a
// password at a time: one draw per character would cost a system call each.
class UniformDraw {
public:
    // The pool still holds the numbers that the password was made from, so it is wiped along with
    // the object.
    ~UniformDraw() { sodium_memzero(m_pool.data(), sizeof m_pool); }

    uint32_t below(uint32_t bound)
    {
        // The bound must not be 0. For 94 characters this gives 42: the values 0 to 41 are drawn
        // again, and the 4294967254 that remain are a multiple of 94, so every remainder comes up
        // equally often.
        const uint32_t min = (1U + ~bound) % bound; // 2^32 mod bound
        uint32_t r;
        do {
            if (m_next == m_pool.size()) {
                randombytes_buf(m_pool.data(), sizeof m_pool);
                m_next = 0;
            }
            r = m_pool[m_next++];
        } while (r < min);
        return r % bound;
    }

private:
    // One fetch brings 48 numbers, and a longer password or rejected values simply cause another.
    std::array<uint32_t, 48> m_pool{};
    // Starts at the end, so that the first draw fills the pool and its zeros are never handed out.
    size_t m_next = m_pool.size();
};

QString lengthReason()
{
    return QStringLiteral(
               "the editor's password box holds %1 characters, and a password that does not fit cannot be stored")
        .arg(GeneratedLengthLimit);
}

} // namespace

QString groupCharacters(core::CharGroup group, bool excludeSimilar)
{
    QString out;
    const auto add = [&](char from, char to) {
        for (char c = from; c <= to; ++c)
            out += QLatin1Char(c);
    };
    // Expects a single group; a combination of several falls to the default and gives an empty
    // string.
    switch (group) {
    case core::GroupLower: add('a', 'z'); break;
    case core::GroupUpper: add('A', 'Z'); break;
    case core::GroupDigits: add('0', '9'); break;
    case core::GroupSymbols:
        // Printable ASCII that is neither a letter, a digit nor the space.
        for (char c = '!'; c <= '~'; ++c)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                out += QLatin1Char(c);
        break;
    default: break;
    }
    // Taken from whichever group holds them: lower and upper case shrink from 26 to 24, the digits
    // from 10 to 8 and the symbols from 32 to 31.
    if (excludeSimilar)
        for (QChar c : QStringLiteral("0Oo1lI|"))
            out.remove(c);
    return out;
}

void checkGeneratorOptions(const GeneratorOptions& o)
{
    if (o.length < 1 || o.length > GeneratedLengthLimit)
        throw Error(QStringLiteral("A password must be 1 to %1 characters long: %2.")
                        .arg(GeneratedLengthLimit)
                        .arg(lengthReason()),
                    Error::Kind::BadInput);
    // Unknown bits are refused as well as an empty choice, even when valid groups are set beside
    // them.
    if ((o.groups & core::GroupAll) == 0 || (o.groups & ~unsigned(core::GroupAll)) != 0)
        throw Error(QStringLiteral("Choose at least one character group (lower, upper, digits, symbols)."),
                    Error::Kind::BadInput);
    // Without this check generatePassword would never return: three characters cannot hold four
    // groups, so every draw would be rejected.
    if (o.everyGroup && o.length < groupCount(o.groups))
        throw Error(QStringLiteral("A password of %1 characters cannot hold each of the %2 character groups chosen.")
                        .arg(o.length)
                        .arg(groupCount(o.groups)),
                    Error::Kind::BadInput);
}

namespace {

// The two members run in parallel, so one drawn index gives both the character and its group.
struct Alphabet {
    QString chars;
    std::vector<unsigned> groupOf; // the group of each character
};

// Every choice of groups and look-alikes, made once.
const Alphabet& alphabet(unsigned groups, bool excludeSimilar)
{
    // Built on the first call and only read afterwards. The index is twice the group set plus one
    // if look-alikes are left out, so set 3 without look-alikes is entry 7.
    static const std::array<Alphabet, 2 * (core::GroupAll + 1)> all = [] {
        std::array<Alphabet, 2 * (core::GroupAll + 1)> t;
        for (unsigned set = 0; set <= core::GroupAll; ++set)
            for (int similar = 0; similar < 2; ++similar) {
                Alphabet& a = t[2 * set + unsigned(similar)];
                for (core::CharGroup g : AllGroups)
                    if (set & g) {
                        const QString chars = groupCharacters(g, similar != 0);
                        a.chars += chars;
                        a.groupOf.insert(a.groupOf.end(), size_t(chars.size()), unsigned(g));
                    }
            }
        return t;
    }();
    return all[2 * (groups & core::GroupAll) + (excludeSimilar ? 1 : 0)];
}

} // namespace

QString generatePassword(const GeneratorOptions& o)
{
    checkGeneratorOptions(o);
    core::initCrypto();
    const Alphabet& a = alphabet(o.groups, o.excludeSimilar);
    const QString& alphabet = a.chars;
    const std::vector<unsigned>& groupOf = a.groupOf;
    const auto n = uint32_t(alphabet.size());
    // Given its full length up front; a rejected attempt is overwritten in place by the next one.
    QString out(o.length, QChar());
    UniformDraw draw;
    for (;;) {
        unsigned seen = 0;
        for (int i = 0; i < o.length; ++i) {
            const uint32_t k = draw.below(n);
            out[i] = alphabet[qsizetype(k)];
            seen |= groupOf[k];
        }
        // A string that lacks a group is thrown away whole. Patching in a missing character would
        // make some passwords likelier than others, and the entropy reckoned below would no longer
        // hold.
        if (!o.everyGroup || seen == (o.groups & core::GroupAll))
            return out;
    }
}

double passwordEntropyBits(const GeneratorOptions& o)
{
    checkGeneratorOptions(o);
    std::vector<double> sizes;
    for (core::CharGroup g : AllGroups)
        if (o.groups & g)
            sizes.push_back(double(groupCharacters(g, o.excludeSimilar).size()));
    double total = 0;
    for (double s : sizes)
        total += s;
    // Each position is then a free choice from the whole alphabet, so the bits simply add up.
    if (!o.everyGroup)
        return o.length * std::log2(total);
    // Inclusion-exclusion over the groups that are missing: the count of strings holding each one.
    long double count = 0;
    const unsigned subsets = 1u << sizes.size();
    // Each bit of s marks a group left out, with odd numbers of them subtracted and even ones
    // added. For two characters from lower case and digits: 36² - 10² - 26² + 0² = 520, which is
    // indeed 2 · 26 · 10.
    for (unsigned s = 0; s < subsets; ++s) {
        double left = total;
        int missing = 0;
        for (size_t i = 0; i < sizes.size(); ++i)
            if (s & (1u << i)) {
                left -= sizes[i];
                ++missing;
            }
        const long double term = std::pow(static_cast<long double>(left), o.length);
        count += (missing % 2) ? -term : term;
    }
    return double(std::log2(count));
}

// --- passphrases ---------------------------------------------------------------------------

QString WordList::defaultPath()
{
    return QStringLiteral(TRESK_EFF_WORDLIST);
}

WordList WordList::load(const QString& path)
{
    const QString shownName = QStringLiteral("The word list \"%1\"").arg(path);
    QFile f(path);
    if (!f.exists())
        throw Error(shownName
                        + (path == defaultPath() ? QStringLiteral(
                               " is not there; install the Debian package diceware, or name a list with --wordlist.")
                                                 : QStringLiteral(" does not exist.")),
                    Error::Kind::NotFound);
    if (!f.open(QIODevice::ReadOnly))
        throw Error(shownName + QStringLiteral(" cannot be read: %1.").arg(f.errorString()));
    return fromText(f.readAll(), shownName);
}

WordList WordList::fromText(const QByteArray& bytes, const QString& shownName)
{
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decode(bytes);
    // The decoding takes place when its result is assigned to the string, so the error state means
    // something only after that line.
    if (decode.hasError())
        throw Error(shownName + QStringLiteral(" is not UTF-8 text."), Error::Kind::BadInput);
    // A byte order mark left in place would become part of the first word.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    // Only the one break that ends the last line is dropped; otherwise the split would give an
    // empty last line, which is refused below. A further blank line at the end is still an error.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);

    WordList list;
    QHash<QString, int> lineOf;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString word = lines[i];
        if (word.endsWith(QLatin1Char('\r')))
            word.chop(1);
        // The diceware form: the dice roll, white space, the word.
        qsizetype digits = 0;
        while (digits < word.size() && word[digits].isDigit() && word[digits].unicode() < 128)
            ++digits;
        // "11111 abacus" gives "abacus", while "2nd" and "911" stay whole, because no blank
        // follows their digits.
        if (digits > 0 && digits < word.size()
            && (word[digits] == QLatin1Char('\t') || word[digits] == QLatin1Char(' ')))
            word = word.mid(digits).trimmed();
        else
            word = word.trimmed();
        const int lineNo = int(i) + 1;
        if (word.isEmpty())
            throw Error(shownName + QStringLiteral(", line %1: the line holds no word.").arg(lineNo),
                        Error::Kind::BadInput);
        if (std::any_of(word.cbegin(), word.cend(), [](QChar c) { return c.category() == QChar::Other_Control; }))
            throw Error(shownName
                            + QStringLiteral(", line %1: the word holds a tab or another control character, which no "
                                             "passphrase can hold.")
                                  .arg(lineNo),
                        Error::Kind::BadInput);
        // Compared after the dice roll and the blanks are gone, so "11111 cat" and a plain "cat"
        // count as the same word.
        if (const auto it = lineOf.constFind(word); it != lineOf.constEnd())
            throw Error(
                shownName
                    + QStringLiteral(", line %1: the word \"%2\" is already on line %3; a word that is there twice "
                                     "would be drawn twice as often.")
                          .arg(lineNo)
                          .arg(word)
                          .arg(it.value()),
                Error::Kind::BadInput);
        lineOf.insert(word, lineNo);
        list.m_longest = std::max(list.m_longest, word.size());
        list.m_words << word;
    }
    // A single word would leave nothing to choose, and its passphrases would have an entropy of 0
    // bits.
    if (list.m_words.size() < 2)
        throw Error(shownName + QStringLiteral(" must hold at least two words."), Error::Kind::BadInput);
    return list;
}

void checkPassphraseOptions(const WordList& list, int words, const QString& separator)
{
    if (words < 1)
        throw Error(QStringLiteral("A passphrase needs at least one word."), Error::Kind::BadInput);
    // A line break would split one passphrase over lines of output; no control character can be
    // typed into the password box.
    for (QChar c : separator)
        if (c.category() == QChar::Other_Control)
            throw Error(QStringLiteral("The separator cannot hold a line break, a tab or another control character: a "
                                       "passphrase is one line of text that the password box can hold."),
                        Error::Kind::BadInput);
    // Reckons with the longest word in every place, so whether a passphrase fits never depends on
    // the draw. Six words of up to 9 characters with a one-character separator make 54 + 5 = 59.
    // The 64-bit product cannot overflow for a large word count.
    const qint64 longest = qint64(words) * list.longest() + qint64(words - 1) * separator.size();
    if (longest > GeneratedLengthLimit)
        throw Error(
            QStringLiteral("A passphrase of %1 words from this list can be up to %2 characters long: %3. Use fewer "
                           "words, a shorter separator or a list of shorter words.")
                .arg(words)
                .arg(longest)
                .arg(lengthReason()),
            Error::Kind::BadInput);
}

QString generatePassphrase(const WordList& list, int words, const QString& separator)
{
    checkPassphraseOptions(list, words, separator);
    core::initCrypto();
    QStringList picked;
    UniformDraw draw;
    // Each word is drawn from the full list, so repeats are possible; that is what lets
    // passphraseEntropyBits multiply by the number of words.
    for (int i = 0; i < words; ++i)
        picked << list.words()[qsizetype(draw.below(uint32_t(list.words().size())))];
    return picked.join(separator);
}

double passphraseEntropyBits(const WordList& list, int words)
{
    // A list of 7776 words gives about 12.9 bits a word, so six words make about 77.5. The
    // separator adds nothing, being fixed and not drawn.
    return words * std::log2(double(list.words().size()));
}

} // namespace passwords
