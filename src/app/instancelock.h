// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace app {

// One Tresk per vault: an exclusive lock (flock) on a file beside the settings, held for the whole
// run and let go by the kernel however the program ends. A second Tresk on the same settings
// finds it taken and stops before it touches anything.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // False with errorText() when another Tresk holds it (runningElsewhere()) or the file cannot be used.
    bool acquire(const QString& settingsPath);
    bool runningElsewhere() const { return m_elsewhere; }
    QString errorText() const { return m_error; }

    // "<settings folder>/<settings name>.lock" ("tresk.lock" beside tresk.json).
    static QString lockPath(const QString& settingsPath);

private:
    int m_fd = -1;
    bool m_elsewhere = false;
    QString m_error;
};

} // namespace app
