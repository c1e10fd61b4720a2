// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/autotypesequence.h"
#include "core/record.h"

#include <functional>
#include <vector>

namespace autotype {

// One thing to do at the target: characters, a key, or a pause.
struct Action {
    enum class Kind { Text, Tab, Enter, Delay };
    Kind kind = Kind::Text;
    QString text;
    int delayMs = 0;

    bool operator==(const Action&) const = default;
};

// A record field by its column name (AccountName, EMail, ...); std::nullopt for Null.
using FieldLookup = std::function<core::Value(const QString& field)>;

// The sequence filled in from one record. A field that holds nothing (core::holdsNothing: Null,
// empty, a lone "\" or "/") types nothing; {USERNAME} is the account name, or the e-mail when the
// account name holds nothing. Adjacent texts are merged.
std::vector<Action> plan(const std::vector<core::AutoTypeStep>& steps, const FieldLookup& field);

} // namespace autotype
