// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/chargroup.h"

#include "core/record.h"

#include <QString>
#include <QStringList>

namespace passwords {

// What a generated password is made of.
struct GeneratorOptions {
    int length = 20;
    unsigned groups = core::GroupAll; // core::CharGroup bits
    bool excludeSimilar = false;      // leave out 0 O o 1 l I |
    bool everyGroup = false;          // each chosen group at least once
};

// The characters of one group, in code-point order, after excludeSimilar.
QString groupCharacters(core::CharGroup group, bool excludeSimilar);

// Checks the options; throws core::Error (BadInput) saying what is wrong.
void checkGeneratorOptions(const GeneratorOptions& options);

// Each character drawn uniformly from libsodium's randomness. With everyGroup a draw that misses a group is
// thrown away whole and drawn again, so every valid password stays equally likely.
QString generatePassword(const GeneratorOptions& options);

// log2 of the number of passwords the options can yield (each equally likely).
double passwordEntropyBits(const GeneratorOptions& options);

// A list of distinct words for passphrases. A line "<digits><tab or space><word>" (the diceware
// form) gives the word; any other line is the word itself.
class WordList {
public:
    // The EFF large list as Debian's diceware package installs it.
    static QString defaultPath();
    // Throws core::Error naming the file (and the line) for a file that cannot be read, is not
    // UTF-8, holds an empty line, a control character in a word or a word twice, or has fewer
    // than two words.
    static WordList load(const QString& path);
    static WordList fromText(const QByteArray& text, const QString& shownName);

    const QStringList& words() const { return m_words; }
    qsizetype longest() const { return m_longest; }

private:
    QStringList m_words;
    qsizetype m_longest = 0;
};

// `words` words drawn uniformly, joined by the separator. Throws core::Error (BadInput) when
// the longest passphrase the list can give would not fit the editor's password box, so that no
// draw fails at random and none is redrawn, and for a separator holding a control character.
QString generatePassphrase(const WordList& list, int words, const QString& separator);
void checkPassphraseOptions(const WordList& list, int words, const QString& separator);
double passphraseEntropyBits(const WordList& list, int words);

inline constexpr int GeneratedLengthLimit = core::TextFieldLimit;

} // namespace passwords
