// SPDX-License-Identifier: GPL-3.0-or-later
// generate: random passwords or passphrases, one a line.
#include "cli/commands/generatoroptions.h"
#include "core/secure.h"
#include "passwords/strength.h"

#include <cmath>

namespace cli {

using core::Error;

namespace {

// The highest --count accepted: 1000000 passes, 1000001 is a UsageError.
constexpr int MaxCount = 1000000;

// The generator's own count (what the options can yield) and, labelled apart, zxcvbn's view of
// the one password drawn. zxcvbn's guess count is left out: it estimates a person's guessing, not
// the draw, and put beside the bits it would seem to contradict them.
QString strengthText(const QString& password, double entropyBits)
{
    // The entropy is rounded to one decimal, so 131.09 is shown as 131.1. It comes from the caller
    // because it depends on the options, while the estimate is worked out from this one password.
    return QStringLiteral("%1 bits of entropy (the generator's); zxcvbn's estimate: %2\n")
        .arg(entropyBits, 0, 'f', 1)
        .arg(passwords::strengthPhrase(passwords::estimateStrength(password)));
}

// Checks all options before the first draw, so a wrong command line prints no passwords. Passwords
// then collect in `batch`, which goes out when it is large enough, after each password with
// --verbose, and once more at the end.
int runGenerate(Context& ctx)
{
    // wholeNumber checks only that the text is a number, so zero, negative and too large counts
    // are refused here.
    const int count = wholeNumber(ctx, QStringLiteral("count"), 1);
    if (count < 1 || count > MaxCount)
        throw UsageError{QStringLiteral("--count takes a whole number from 1 to %1").arg(MaxCount)};
    const bool verbose = ctx.isSet(QStringLiteral("verbose"));

    // Ctrl+G's defaults do not apply: generate reads no vault.
    const GeneratorChoice choice = generatorChoice(ctx, 20, core::GroupAll);
    // Depends on the options alone, so one calculation serves every password of the run.
    const double entropy = choice.entropyBits();

    QByteArray batch;
    // Whether the write was complete is noted first, then the batch is wiped and cleared, and only
    // then is a failure thrown, so no passwords stay in the buffer either way. An empty batch is
    // harmless: 0 bytes written equals size 0.
    const auto flush = [&] {
        const bool ok = ctx.io.out.write(batch) == batch.size();
        core::wipe(batch);
        batch.clear();
        if (!ok)
            throw Error(QStringLiteral("Could not write to standard output."), Error::Kind::ReadOnly);
    };
    for (int i = 0; i < count; ++i) {
        QString password = choice.next();
        batch += password.toUtf8() + '\n';
        if (verbose) {
            flush(); // each report after its own password
            say(ctx.io.err, strengthText(password, entropy));
        } else if (batch.size() >= 1 << 16) {
            flush();
        }
        // The batch holds its own UTF-8 copy, so the string can be wiped as soon as the report no
        // longer needs it.
        core::wipe(password);
    }
    // Writes what stayed below the 65536-byte mark. For a small --count without --verbose this is
    // the only write.
    flush();
    return ExitOk;
}

} // namespace

// The third argument after the help text is false, so the command takes no --database. The help's
// %1 is filled with the default word list's path when the command is built.
Command generateCommand()
{
    return Command{
        QStringLiteral("generate"),
        QStringLiteral("[--length N] [--lower] [--upper] [--digits] [--symbols] [--exclude-similar] [--every-group] "
                       "[--count K] [--verbose] | --words N [--separator S] [--wordlist FILE] [--count K] [--verbose]"),
        QStringLiteral("make random passwords or passphrases"),
        QStringLiteral("Prints random passwords, one a line, each character drawn uniformly (libsodium).\n"
                       "Without a group option all four groups are used. A password has 1 to 39 characters,\n"
                       "what the editor's password box holds.\n"
                       "With --words, prints passphrases of N words drawn uniformly from a word list (by\n"
                       "default the EFF large list of Debian's diceware package: %1),\n"
                       "separated by a space or S; a list that could give a passphrase longer than 39\n"
                       "characters with these options is refused. With --verbose, each one's entropy (the\n"
                       "generator's own count) and, apart, zxcvbn's estimate go to standard error. Needs no vault.")
            .arg(passwords::WordList::defaultPath()),
        0,
        0,
        false,
        [](QCommandLineParser& p) {
            // Short names differ by case: -L is the length and -l lower-case letters, just as -W
            // is the number of words and -w the word list.
            p.addOption({{QStringLiteral("L"), QStringLiteral("length")},
                         QStringLiteral("Characters per password (1 to 39; default 20)."),
                         QStringLiteral("N")});
            p.addOption({{QStringLiteral("l"), QStringLiteral("lower")}, QStringLiteral("Lower-case letters a-z.")});
            p.addOption({{QStringLiteral("U"), QStringLiteral("upper")}, QStringLiteral("Upper-case letters A-Z.")});
            p.addOption({{QStringLiteral("n"), QStringLiteral("digits")}, QStringLiteral("Digits 0-9.")});
            p.addOption({{QStringLiteral("s"), QStringLiteral("symbols")},
                         QStringLiteral("Printable ASCII punctuation: !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")});
            p.addOption({QStringLiteral("exclude-similar"), QStringLiteral("Leave out look-alikes: 0 O o 1 l I |")});
            p.addOption({QStringLiteral("every-group"),
                         QStringLiteral("Each chosen group at least once (drawn again, never patched).")});
            p.addOption({{QStringLiteral("c"), QStringLiteral("count")},
                         QStringLiteral("How many to print (default 1)."),
                         QStringLiteral("K")});
            p.addOption({{QStringLiteral("W"), QStringLiteral("words")},
                         QStringLiteral("Make passphrases of N words."),
                         QStringLiteral("N")});
            p.addOption({QStringLiteral("separator"),
                         QStringLiteral("Between the words (default: a space; no control characters)."),
                         QStringLiteral("S")});
            p.addOption({{QStringLiteral("w"), QStringLiteral("wordlist")},
                         QStringLiteral("The word list: one word a line, or the diceware form."),
                         QStringLiteral("FILE")});
            p.addOption({{QStringLiteral("v"), QStringLiteral("verbose")},
                         QStringLiteral("Entropy and strength of each on standard error.")});
        },
        runGenerate};
}

} // namespace cli
