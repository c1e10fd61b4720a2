// SPDX-License-Identifier: GPL-3.0-or-later
#include "preferences.h"

#include "core/autotypesequence.h"
#include "core/error.h"

#include "core/chargroup.h"

#include <QDir>
#include <QJsonValue>

#include <cmath>
#include <optional>

namespace store {

using core::Error;

namespace {

// Holds the preferences of the settings file as JSON values, checked against one table that gives
// each key its type, limits and default. fromJson and set both put a value through check before
// storing it in m_values, so the typed getters convert without checking again. Reads meet in
// value(), which falls back to the table's default for a key not set and throws for a key the
// table lacks. Defaults are not stored, so toJson gives back just what was loaded or set. A bad
// value from the file is reported as Corrupt, one given as text as BadInput.
enum class Type { Integer, Boolean, Groups, Sequence };

// `min` and `max` are inclusive and bound the value of an Integer. For a Sequence `max` only feeds
// the text of accepts(); its limits are left to core::parseAutoTypeSequence. `fallback` never
// passes through check, so a new row's default must fit the row itself.
struct Key {
    const char* name;
    Type type;
    int min;
    int max;
    QJsonValue fallback;
};

// Built on the first call and kept from then on, so the pointers find() hands out stay valid. The
// order of the rows is the order keys() reports.
const std::vector<Key>& table()
{
    static const std::vector<Key> keys{
        {"ClipboardClearSeconds", Type::Integer, 0, 3600, 20},
        {"LockAfterIdleSeconds", Type::Integer, 0, 86400, 300},
        {"LockOnScreenLock", Type::Boolean, 0, 0, true},
        {"GeneratorLength", Type::Integer, 1, 39, 20},
        {"GeneratorGroups", Type::Groups, 0, 0, QStringLiteral("lower,upper,digits,symbols")},
        {"AutoTypeSequence", Type::Sequence, 1, core::MaxAutoTypeSequence,
         QStringLiteral("{USERNAME}{TAB}{PASSWORD}{ENTER}")},
        {"AutoTypeShowAfter", Type::Boolean, 0, 0, false},
        {"HistoryMaxVersions", Type::Integer, 0, 1000, DefaultHistoryMaxVersions},
        {"SecretService", Type::Boolean, 0, 0, false},
    };
    return keys;
}

// An exact, case-sensitive match; null for an unknown name.
const Key* find(const QString& name)
{
    for (const Key& k : table())
        if (name == QLatin1String(k.name))
            return &k;
    return nullptr;
}

// A fragment to follow "must be", hence no capital and no full stop.
QString accepts(const Key& k)
{
    switch (k.type) {
    case Type::Integer: return QStringLiteral("a whole number from %1 to %2").arg(k.min).arg(k.max);
    case Type::Boolean: return QStringLiteral("true or false");
    case Type::Groups: return QStringLiteral("a comma-separated list of lower, upper, digits and symbols");
    case Type::Sequence: return QStringLiteral("an auto-type sequence of 1 to %1 characters").arg(k.max);
    }
    return {};
}

// Why the value does not fit, or nothing when it does.
std::optional<QString> check(const Key& k, const QJsonValue& v)
{
    switch (k.type) {
    case Type::Integer: {
        const double d = v.toDouble();
        if (!v.isDouble() || d != std::floor(d) || d < k.min || d > k.max)
            return QStringLiteral("it must be %1").arg(accepts(k));
        return std::nullopt;
    }
    case Type::Boolean:
        if (!v.isBool())
            return QStringLiteral("it must be %1").arg(accepts(k));
        return std::nullopt;
    case Type::Groups:
        if (!v.isString())
            return QStringLiteral("it must be %1").arg(accepts(k));
        // Parsed just for the exception; the text itself is what gets stored. The error becomes a
        // plain reason, to which the caller adds the key and, for a file, its path.
        try {
            parseCharGroups(v.toString());
        } catch (const Error& e) {
            return e.text();
        }
        return std::nullopt;
    case Type::Sequence:
        if (!v.isString())
            return QStringLiteral("it must be %1").arg(accepts(k));
        try {
            core::parseAutoTypeSequence(v.toString());
        } catch (const Error& e) {
            return e.text();
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The callers end the sentence themselves, so a reason that brings its own full stop would show
// two.
QString trimmedStop(QString why)
{
    while (why.endsWith(u'.'))
        why.chop(1);
    return why;
}

} // namespace

const QStringList& Preferences::keys()
{
    // Taken from the table, so a row added there is listed here and in the error messages too.
    static const QStringList names = [] {
        QStringList out;
        for (const Key& k : table())
            out << QLatin1String(k.name);
        return out;
    }();
    return names;
}

Preferences Preferences::fromJson(const QJsonObject& object, const QString& settingsPath)
{
    const QString shown = QDir::toNativeSeparators(settingsPath);
    Preferences p;
    // Set even for an empty object, so inFile() stays true for a file that holds one.
    p.m_inFile = true;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // An unknown key is refused rather than skipped, so a misspelt preference cannot silently
        // leave its default in force.
        const Key* k = find(it.key());
        if (!k)
            throw Error(
                QStringLiteral("The settings file \"%1\" has an unknown preference \"%2\". Known preferences: %3.")
                    .arg(shown, it.key(), keys().join(QStringLiteral(", "))),
                Error::Kind::Corrupt);
        if (const auto why = check(*k, it.value()))
            throw Error(QStringLiteral("The settings file \"%1\" has a wrong value for the preference \"%2\": %3.")
                            .arg(shown, it.key(), trimmedStop(*why)),
                        Error::Kind::Corrupt);
        p.m_values.insert(it.key(), it.value());
    }
    return p;
}

QJsonObject Preferences::toJson() const
{
    return m_values;
}

QJsonValue Preferences::value(const QString& key) const
{
    const Key* k = find(key);
    if (!k)
        throw Error(QStringLiteral("\"%1\" is not a preference. Known preferences: %2.")
                        .arg(key, keys().join(QStringLiteral(", "))),
                    Error::Kind::BadInput);
    return m_values.contains(key) ? m_values.value(key) : k->fallback;
}

QString Preferences::text(const QString& key) const
{
    const QJsonValue v = value(key);
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // check has let only whole numbers through, so the cast loses nothing: 300 prints as "300".
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return v.toString();
}

void Preferences::set(const QString& key, const QString& text)
{
    // After this call find() cannot give null, which the next line relies on.
    value(key); // refuses an unknown key
    const Key& k = *find(key);
    QJsonValue v;
    switch (k.type) {
    case Type::Integer: {
        bool ok = false;
        const qlonglong n = text.toLongLong(&ok);
        // toLongLong ignores white space around the number, so " 20" would convert; comparing with
        // the trimmed text refuses it.
        if (!ok || text.trimmed() != text)
            throw Error(QStringLiteral("%1 must be %2; \"%3\" is not.").arg(key, accepts(k), text),
                        Error::Kind::BadInput);
        // The range is left to check below: "5000" for ClipboardClearSeconds gets this far and is
        // refused there, the limit being 3600.
        v = double(n);
        break;
    }
    case Type::Boolean:
        // No other spelling counts: "True" and "1" are refused.
        if (text == u"true")
            v = true;
        else if (text == u"false")
            v = false;
        else
            throw Error(QStringLiteral("%1 must be %2; \"%3\" is not.").arg(key, accepts(k), text),
                        Error::Kind::BadInput);
        break;
    case Type::Groups:
    case Type::Sequence: v = text; break;
    }
    // The test a loaded file goes through as well. A throw leaves the earlier value in place.
    if (const auto why = check(k, v))
        throw Error(QStringLiteral("%1: %2.").arg(key, trimmedStop(*why)), Error::Kind::BadInput);
    m_values.insert(key, v);
}

// The value is whole and within the table's limits, so the cast to int cannot overflow; the other
// integer getters rest on the same rule.
int Preferences::clipboardClearSeconds() const
{
    return int(value(QStringLiteral("ClipboardClearSeconds")).toDouble());
}
int Preferences::lockAfterIdleSeconds() const
{
    return int(value(QStringLiteral("LockAfterIdleSeconds")).toDouble());
}
bool Preferences::lockOnScreenLock() const
{
    return value(QStringLiteral("LockOnScreenLock")).toBool();
}
int Preferences::generatorLength() const
{
    return int(value(QStringLiteral("GeneratorLength")).toDouble());
}
// Parsed again on each call. A stored text has already been through this parser in check, so it
// does not throw here.
unsigned Preferences::generatorGroups() const
{
    return parseCharGroups(value(QStringLiteral("GeneratorGroups")).toString());
}
QString Preferences::autoTypeSequence() const
{
    return value(QStringLiteral("AutoTypeSequence")).toString();
}
bool Preferences::secretService() const
{
    return value(QStringLiteral("SecretService")).toBool();
}

bool Preferences::autoTypeShowAfter() const
{
    return value(QStringLiteral("AutoTypeShowAfter")).toBool();
}
int Preferences::historyMaxVersions() const
{
    return int(value(QStringLiteral("HistoryMaxVersions")).toDouble());
}

unsigned parseCharGroups(const QString& list)
{
    unsigned groups = 0;
    // split keeps empty parts, so "" and "lower," each yield an empty name and throw; a list that
    // names no group therefore never returns. Spaces around a name are dropped, and a repeated
    // name sets the same bit again.
    for (const QString& part : list.split(u',')) {
        const QString name = part.trimmed();
        if (name == u"lower")
            groups |= core::GroupLower;
        else if (name == u"upper")
            groups |= core::GroupUpper;
        else if (name == u"digits")
            groups |= core::GroupDigits;
        else if (name == u"symbols")
            groups |= core::GroupSymbols;
        else
            throw Error(QStringLiteral("\"%1\" is not a character group (use lower, upper, digits and symbols, "
                                       "separated by commas)")
                            .arg(name),
                        Error::Kind::BadInput);
    }
    return groups;
}

// The order is fixed whatever the list was: "symbols,lower" parsed and written again becomes
// "lower,symbols". No bits give an empty text, which parseCharGroups refuses.
QString charGroupsText(unsigned groups)
{
    QStringList out;
    if (groups & core::GroupLower)
        out << QStringLiteral("lower");
    if (groups & core::GroupUpper)
        out << QStringLiteral("upper");
    if (groups & core::GroupDigits)
        out << QStringLiteral("digits");
    if (groups & core::GroupSymbols)
        out << QStringLiteral("symbols");
    return out.join(u',');
}

} // namespace store
