// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The generator's options (--length ... --wordlist) as generate and add/edit --generate read them.

#include "cli/commands/common.h"

#include "passwords/generator.h"

#include <optional>

namespace cli {

// A whole number option, or the fallback when it is not given; throws UsageError.
int wholeNumber(Context& ctx, const QString& option, int fallback);

// What the options ask for: a passphrase when `list` is set, a password otherwise.
struct GeneratorChoice {
    std::optional<passwords::WordList> list;
    int words = 0;
    QString separator;
    passwords::GeneratorOptions password;

    QString next() const;
    double entropyBits() const;
};

// Reads and checks the options; `defaultLength` and `defaultGroups` stand in for --length and the
// groups when none is given. Throws UsageError, or core::Error for a word list that cannot be read.
GeneratorChoice generatorChoice(Context& ctx, int defaultLength, unsigned defaultGroups);

} // namespace cli
