// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a test measures of its own process: the peak of its resident memory since a point, and a
// watchdog that fails the whole test when a step never returns (a hang), rather than a timing.

#include <QByteArray>
#include <QFile>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace testing_support {

// The kernel's peak resident size of this process (VmHWM), in bytes.
inline qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return qint64(ru.ru_maxrss) * 1024;
}

// Starts counting the peak again from what is resident now. False when the kernel cannot
// (then the peak counts from the start of the process, which only makes a bound stricter).
inline bool resetPeakResident()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// Fails the test (the process ends with a message) when it is not stopped within `seconds`:
// a step that hangs is a failure, however the machine's speed varies.
class Watchdog {
public:
    Watchdog(std::string what, int seconds)
        : m_thread([this, what = std::move(what), seconds] {
              std::unique_lock lock(m_mutex);
              if (!m_done.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_stopped; })) {
                  std::fprintf(stderr, "FAIL! watchdog: \"%s\" did not return within %d s (a hang)\n", what.c_str(),
                               seconds);
                  std::fflush(stderr);
                  _exit(3);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_stopped = false;
    std::thread m_thread; // last: it starts once the members it waits on exist
};

} // namespace testing_support
