// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <map>
#include <optional>

namespace core {

// A field's value; std::nullopt is the database's NULL, which is not the empty text.
using Value = std::optional<QString>;

// Whether a value holds nothing to use: Null, the empty text, or the lone "\" or "/" people type
// because the editor wants every field filled. Shown as it is, but never typed, copied or judged.
inline bool holdsNothing(const Value& value)
{
    return !value || value->isEmpty() || *value == QLatin1String("\\") || *value == QLatin1String("/");
}

// Columns of Info, in table order.
enum Field : int {
    FieldID = 0,          // assigned by the database, never written by the program
    FieldDomainName,      // site or domain of the account
    FieldEMail,           // e-mail address used for the account
    FieldAccountName,     // the account (user) name
    FieldPassword,        // the account's password, plain text by design
    FieldMoreInformation, // free notes, may hold line breaks
    FieldCount
};

inline constexpr int TextFieldLimit = 39;   // editor limit for the four one-line fields
inline constexpr int NotesFieldLimit = 488; // editor limit for MoreInformation

// Field names as the table spells them, indexed by Field.
const QStringList& fieldNames();

// A record's values beyond the five fields of Info, by name (they live in RecordExtra).
using Extras = std::map<QString, QString>;

// The name of a record's one-time-password setting, an otpauth:// URI (KeePassXC's attribute name).
inline constexpr char ExtraOtp[] = "otp";

// One row of Info. ID is kept as a number; the text fields may be Null.
struct AccountRecord {
    qint64 id = 0;
    std::array<Value, FieldCount> values{}; // values[FieldID] is unused; use id
    // Its values beyond the five fields, where a reader of whole records (export, import) carries
    // them; a record set's rows leave them out (Recordset::extra reads them).
    Extras extras;

    // The field's value as the windows see it: ID as its decimal text.
    Value value(int field) const
    {
        if (field == FieldID)
            return QString::number(id);
        return values[static_cast<size_t>(field)];
    }
    bool operator==(const AccountRecord&) const = default;
};

} // namespace core
