#include "strength.h"

#include "core/error.h"
#include "store/secure.h"

#include <zxcvbn.h>

#include <cmath>
#include <vector>

namespace passwords {

using core::Error;
using namespace store;

int strengthScore(double guesses)
{
    // zxcvbn's own bands (the small margin is zxcvbn's, for rounding of its estimates).
    constexpr double delta = 5;
    if (guesses < 1e3 + delta)
        return 0;
    if (guesses < 1e6 + delta)
        return 1;
    if (guesses < 1e8 + delta)
        return 2;
    if (guesses < 1e10 + delta)
        return 3;
    return 4;
}

Strength estimateStrength(const QString& password, const QStringList& userWords)
{
    QByteArray utf8 = password.toUtf8();
    std::vector<QByteArray> words;
    std::vector<const char*> dict;
    for (const QString& w : userWords)
        if (!w.trimmed().isEmpty())
            words.push_back(w.trimmed().toUtf8());
    for (const QByteArray& w : words)
        dict.push_back(w.constData());
    dict.push_back(nullptr);

    Strength s;
    s.entropyBits = ZxcvbnMatch(utf8.constData(), dict.data(), nullptr);
    wipe(utf8);
    s.guesses = std::exp2(s.entropyBits);
    s.score = strengthScore(s.guesses);
    return s;
}

} // namespace passwords
