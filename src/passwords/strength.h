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

} // namespace passwords
