// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

namespace passwords {

// zxcvbn's estimate of a password.
struct Strength {
    double entropyBits = 0; // log2 of the estimated guesses
    double guesses = 1;
    int score = 0; // 0-4, zxcvbn's scale: below 10^3, 10^6, 10^8, 10^10 guesses, or more
    bool weak() const { return score <= 2; }
};

// userWords: words that make a password easy to guess here (the record's own site and names).
Strength estimateStrength(const QString& password, const QStringList& userWords = {});
int strengthScore(double guesses);

// How fast someone holding a copy of the vault can try passwords: Argon2id makes every guess slow,
// so zxcvbn's rate for a slow hash, 10^4 guesses a second.
inline constexpr double SlowHashGuessesPerSecond = 1e4;
// How long `guesses` take at that rate, in words: "less than a second", "about 1 minute",
// "about 3 hours", "about 2 days", "about 4 months", "about 12 years", "centuries".
QString crackTimePhrase(double guesses);
// "strength 2 of 4 (weak): could be guessed in about 3 hours", for a password as it is typed.
QString strengthPhrase(const Strength& strength);
// Below zxcvbn's score 3: asked about once before it is taken as a vault password.
inline bool tooWeakForVault(const Strength& strength)
{
    return strength.score < 3;
}

} // namespace passwords
