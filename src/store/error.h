// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/error.h"

namespace store {

// The store's name for the one error type, which the store's callers have always used.
using Error = core::Error;

} // namespace store
