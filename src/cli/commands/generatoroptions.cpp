// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commands/generatoroptions.h"

namespace cli {

using core::Error;

// Checks the form, not the range: "-5" comes back as -5, while "12x" and 3000000000, which does
// not fit an int, throw. Each caller has to check its own limits.
int wholeNumber(Context& ctx, const QString& option, int fallback)
{
    if (!ctx.isSet(option))
        return fallback;
    bool ok = false;
    const int n = ctx.value(option).toInt(&ok);
    if (!ok)
        throw UsageError{QStringLiteral("--%1 takes a whole number, not \"%2\"").arg(option, ctx.value(option))};
    return n;
}

// Draws afresh on each call and keeps nothing, so one choice can serve a whole run.
QString GeneratorChoice::next() const
{
    return list ? passwords::generatePassphrase(*list, words, separator) : passwords::generatePassword(password);
}

// Takes the same branch as next(), so the figure belongs to what is drawn. The separator is not
// passed on: it is fixed and adds no entropy.
double GeneratorChoice::entropyBits() const
{
    return list ? passwords::passphraseEntropyBits(*list, words) : passwords::passwordEntropyBits(password);
}

GeneratorChoice generatorChoice(Context& ctx, int defaultLength, unsigned defaultGroups)
{
    GeneratorChoice c;
    if (ctx.isSet(QStringLiteral("words"))) {
        // Options of the other kind are refused rather than ignored, so nobody believes that, say,
        // --symbols shaped a passphrase.
        for (const char* option : {"length", "lower", "upper", "digits", "symbols", "exclude-similar", "every-group"})
            if (ctx.isSet(QLatin1String(option)))
                throw UsageError{QStringLiteral("--%1 makes no sense with --words").arg(QLatin1String(option))};
        c.words = wholeNumber(ctx, QStringLiteral("words"), 0);
        c.separator = ctx.isSet(QStringLiteral("separator")) ? ctx.value(QStringLiteral("separator"))
                                                             : QStringLiteral(" ");
        // The list first: a bad one is a failure, not a wrong command line.
        c.list = passwords::WordList::load(ctx.isSet(QStringLiteral("wordlist")) ? ctx.value(QStringLiteral("wordlist"))
                                                                                 : passwords::WordList::defaultPath());
        // Rewraps the checker's Error as a UsageError, which gives exit status 2. The load above
        // stays outside the try so that its errors keep their own kind.
        try {
            passwords::checkPassphraseOptions(*c.list, c.words, c.separator);
        } catch (const Error& e) {
            throw UsageError{e.text()};
        }
        return c;
    }
    for (const char* option : {"separator", "wordlist"})
        if (ctx.isSet(QLatin1String(option)))
            throw UsageError{QStringLiteral("--%1 goes with --words").arg(QLatin1String(option))};
    // A reference into `c`, so everything set through `o` is part of the choice returned.
    passwords::GeneratorOptions& o = c.password;
    o.length = wholeNumber(ctx, QStringLiteral("length"), defaultLength);
    // Starts empty so that group options replace the defaults instead of adding to them: --lower
    // --digits gives just those two, and no group option at all gives `defaultGroups`.
    o.groups = 0;
    if (ctx.isSet(QStringLiteral("lower")))
        o.groups |= core::GroupLower;
    if (ctx.isSet(QStringLiteral("upper")))
        o.groups |= core::GroupUpper;
    if (ctx.isSet(QStringLiteral("digits")))
        o.groups |= core::GroupDigits;
    if (ctx.isSet(QStringLiteral("symbols")))
        o.groups |= core::GroupSymbols;
    if (o.groups == 0)
        o.groups = defaultGroups;
    o.excludeSimilar = ctx.isSet(QStringLiteral("exclude-similar"));
    o.everyGroup = ctx.isSet(QStringLiteral("every-group"));
    try {
        passwords::checkGeneratorOptions(o);
    } catch (const Error& e) {
        throw UsageError{e.text()};
    }
    return c;
}

} // namespace cli
