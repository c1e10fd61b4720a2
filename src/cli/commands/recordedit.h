// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What add, edit, rm and otp share: the field options, the generator's options, and finding a
// record in a record set, which saves with the window's conflict check and keeps History.

#include "cli/commands/common.h"

#include "otp/otpcode.h"
#include "store/record.h"

#include <QCommandLineParser>

#include <map>

namespace store {
class Recordset;
}

namespace cli {

// --domain, --email, --account, --notes, --password - and --generate with the generator's options.
void addFieldOptions(QCommandLineParser& p);

// The fields the command line gives, checked as the window's boxes take them (not empty, within
// the editor's limits, line breaks only in MoreInformation). The password is not read yet (see
// fillPassword). Throws UsageError.
struct FieldValues {
    std::map<int, QString> values;  // Field → value
    bool passwordFromInput = false; // --password -
    bool generate = false;          // --generate
    bool any() const { return !values.empty() || passwordFromInput || generate; }
};
FieldValues fieldValues(Context& ctx);

// Reads (--password -, after the program password; twice on a terminal) or generates the
// password into `fields`. Throws core::Error, or UsageError for generator options that do not fit.
void fillPassword(Context& ctx, const store::Preferences& preferences, FieldValues& fields);

// Makes record `id` current in `rs`; throws core::Error (NotFound) when there is none.
void moveToRecord(store::Recordset& rs, qint64 id);

// A record's ID from the command line; throws UsageError.
qint64 recordId(const QString& text);

// "Example (alice)": how a record is named in questions and messages.
QString recordName(const store::Recordset& rs);

// Record `id`'s one-time code now (onetime.h's takeCode), on a connection opened for writing
// when the setting is counter-based.
otp::CodeNow recordCode(Context& ctx, const store::ConnectionSettings& connection, qint64 id);

} // namespace cli
