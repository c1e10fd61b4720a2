// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace core {

// Character groups a generated password draws from (a bit set). Header-only, so that the store's
// preferences can check a stored list of groups without linking the generator.
enum CharGroup : unsigned {
    GroupLower = 1,   // a-z
    GroupUpper = 2,   // A-Z
    GroupDigits = 4,  // 0-9
    GroupSymbols = 8, // printable ASCII punctuation
    GroupAll = 15,
};

} // namespace core
