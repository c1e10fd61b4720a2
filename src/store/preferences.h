// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace store {

inline constexpr int DefaultHistoryMaxVersions = 20;

// The settings file's optional "Preferences" object. Preferences are not secret. Only the keys
// the file holds (or that were set) are written back, so a file without the object keeps
// working on the defaults and is never rewritten just to add it.
class Preferences {
public:
    // Every key, in the order `tresk-cli config` lists them.
    static const QStringList& keys();

    // Throws core::Error naming the file and the key for a wrong type, a value out of range or
    // an unknown key.
    static Preferences fromJson(const QJsonObject& object, const QString& settingsPath);
    QJsonObject toJson() const;
    // Whether the settings file holds (or should hold) the object at all.
    bool inFile() const { return m_inFile || !m_values.isEmpty(); }

    // The value as `tresk-cli config` prints it; throws core::Error for an unknown key.
    QString text(const QString& key) const;
    // Checks and sets one value given as text ("20", "true", "lower,digits"); throws
    // core::Error (BadInput) saying what the key accepts.
    void set(const QString& key, const QString& text);

    int clipboardClearSeconds() const; // 0 = never
    int lockAfterIdleSeconds() const;  // 0 = never
    bool lockOnScreenLock() const;
    int generatorLength() const;
    unsigned generatorGroups() const; // core::CharGroup bits, never 0
    QString autoTypeSequence() const;
    bool autoTypeShowAfter() const;
    int historyMaxVersions() const; // per record; 0 keeps every version
    bool secretService() const;     // the running Tresk offers org.freedesktop.secrets

private:
    QJsonValue value(const QString& key) const;

    QJsonObject m_values; // the keys set, already checked
    bool m_inFile = false;
};

// "lower,upper" → bits; throws core::Error (BadInput) for an unknown or empty list.
unsigned parseCharGroups(const QString& list);
QString charGroupsText(unsigned groups);

} // namespace store
