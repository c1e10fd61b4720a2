// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/record.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>

namespace store {

class Database;

// A record's values beyond the five fields of Info, by name. They live in RecordExtra, keyed by
// the record's identity, so that Info stays what older readers know.
using core::ExtraOtp;
using core::Extras;

// Extras as History keeps them: one JSON object, names in order; no extras is "{}".
QString extrasToJson(const Extras& extras);
// Throws core::Error (Corrupt) for a text that is not an object of texts.
Extras extrasFromJson(const QString& json);

// Reads and writes RecordExtra by record identity (RecordMeta.Uuid). Changing an extra stamps its
// record as changed (a trigger). Writes join the caller's transaction when one is open. A vault
// from before extras existed (schema.h) has none to read and refuses writes. Throws core::Error.
class RecordExtras {
public:
    explicit RecordExtras(Database& db) : m_db(db) {}

    Extras all(const QByteArray& uuid) const;
    std::optional<QString> get(const QByteArray& uuid, const QString& name) const;
    // The record must exist; an empty name is refused.
    void set(const QByteArray& uuid, const QString& name, const QString& value);
    void remove(const QByteArray& uuid, const QString& name);
    // Makes the record's extras exactly `extras`, writing only the names that differ.
    void replace(const QByteArray& uuid, const Extras& extras);
    // Every live record's extras, by identity; records without any are left out.
    std::map<QByteArray, Extras> everyRecord() const;

private:
    void requireWritable(const QByteArray& uuid) const;
    Database& m_db;
};

} // namespace store
