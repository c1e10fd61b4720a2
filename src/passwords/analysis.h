// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "breachfile.h"
#include "core/record.h"

#include <vector>

namespace passwords {

// One thing wrong with one record's password.
struct PasswordFinding {
    enum class Kind { Weak, Reused, Pwned };
    size_t record = 0; // index into the records analysed
    Kind kind = Kind::Weak;
    int score = 0;                // Weak: zxcvbn's score
    std::vector<qint64> otherIds; // Reused: the other records with the same password, in table order
    quint64 count = 0;            // Pwned: how often the breach list has seen it
};

// Null, the empty text and the lone "\" or "/" the editor takes for "nothing to hold" are no
// password to judge.
bool isJudgedPassword(const core::Value& password);

// Strength (the record's own site, e-mail and account name count as easy guesses), reuse
// (compared exactly, as stored) and, with a breach file, breaches. In record order; per record
// weak, reused, pwned.
std::vector<PasswordFinding> analyzePasswords(const std::vector<core::AccountRecord>& records,
                                              BreachFile* breaches = nullptr,
                                              const BreachFile::Progress& progress = {});

} // namespace passwords
