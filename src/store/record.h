// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/record.h"
#include "extras.h"

namespace store {

// The record and its field names live in core, where the small libraries reach them without the
// store; the store and its callers keep spelling them store::.
using core::AccountRecord;
using core::Field;
using enum core::Field;
using core::fieldNames;
using core::holdsNothing;
using core::NotesFieldLimit;
using core::TextFieldLimit;
using core::Value;

} // namespace store
