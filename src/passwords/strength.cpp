// SPDX-License-Identifier: GPL-3.0-or-later
#include "strength.h"

#include "core/error.h"
#include "core/secure.h"

#include <zxcvbn.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace passwords {

using core::Error;
using namespace core;

// Rates a password by how many guesses it should take to find, and puts that rating into words.
// estimateStrength gets bits of entropy from zxcvbn, raises 2 to that power for the guess count
// and scores the count here. strengthPhrase takes the finished Strength and has its guesses turned
// into a time. Nothing is kept between calls.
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

// Picks the first unit whose upper bound lies above the time, then rounds to whole units. 1e8
// guesses take 10000 seconds: past 60 and 3600 but below 86400, so 10000 / 3600 = 2.78 gives
// "about 3 hours".
QString crackTimePhrase(double guesses)
{
    const double seconds = guesses / SlowHashGuessesPerSecond;
    if (seconds < 1)
        return QStringLiteral("less than a second");
    struct Unit {
        double seconds;
        const char* one;
        const char* many;
    };
    // Each unit until the next one reads better; past a hundred years the number says nothing.
    static constexpr Unit units[] = {
        {1, "second", "seconds"}, {60, "minute", "minutes"},          {3600, "hour", "hours"},
        {86400, "day", "days"},   {86400 * 30.44, "month", "months"}, {86400 * 365.25, "year", "years"}};
    // next[i] is where units[i] stops, so both arrays must keep the same length and order.
    static constexpr double next[] = {60, 3600, 86400, 86400 * 30.44, 86400 * 365.25, 86400 * 365.25 * 100};
    for (size_t i = 0; i < std::size(units); ++i) {
        if (seconds >= next[i])
            continue;
        const auto n = std::max<long long>(1, std::llround(seconds / units[i].seconds));
        return QStringLiteral("about %1 %2").arg(n).arg(QLatin1String(n == 1 ? units[i].one : units[i].many));
    }
    return QStringLiteral("centuries");
}

QString strengthPhrase(const Strength& strength)
{
    const char* label = strength.score >= 4 ? "strong" : strength.score == 3 ? "good" : "weak";
    return QStringLiteral("strength %1 of 4 (%2): could be guessed in %3")
        .arg(strength.score)
        .arg(QLatin1String(label), crackTimePhrase(strength.guesses));
}

Strength estimateStrength(const QString& password, const QStringList& userWords)
{
    QByteArray utf8 = password.toUtf8();
    std::vector<QByteArray> words;
    std::vector<const char*> dict;
    for (const QString& w : userWords)
        if (!w.trimmed().isEmpty())
            words.push_back(w.trimmed().toUtf8());
    // These pointers borrow the buffers in words, which must stay alive and unchanged until
    // ZxcvbnMatch returns.
    for (const QByteArray& w : words)
        dict.push_back(w.constData());
    dict.push_back(nullptr);

    Strength s;
    s.entropyBits = ZxcvbnMatch(utf8.constData(), dict.data(), nullptr);
    wipe(utf8);
    // 30 bits make about 1.07e9 guesses, which is score 3.
    s.guesses = std::exp2(s.entropyBits);
    s.score = strengthScore(s.guesses);
    return s;
}

} // namespace passwords
