// SPDX-License-Identifier: GPL-3.0-or-later
// Process hardening: no core dumps, not dumpable (so no /proc/<pid>/mem or ptrace from other
// processes of the same user), owner-only umask, SQLite wiping what it frees. Checked on store::hardenProcess() itself and on
// the built program while it waits at its first window.

#include "files.h"
#include "store/hardening.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <cstring>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testing_support::Nobody;

QByteArray procEntry(qint64 pid, const char* name)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Whether a process of `uid` may read the environment of `pid` (the kernel refuses it for a
// non-dumpable process, as it refuses /proc/<pid>/mem and ptrace).
bool readableBy(uid_t uid, qint64 pid)
{
    QProcess cat;
    if (::geteuid() == 0)
        cat.setChildProcessModifier([uid] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
                ::_exit(99);
        });
    cat.start(QStringLiteral("cat"), {QStringLiteral("/proc/%1/environ").arg(pid)});
    cat.waitForFinished(30000);
    return cat.exitStatus() == QProcess::NormalExit && cat.exitCode() == 0;
}

void dropTo(uid_t uid)
{
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
        ::_exit(99);
}

} // namespace

class TestHardening : public QObject {
    Q_OBJECT
private slots:
    void hardenProcessSetsLimits();
    void programIsHardenedAtStart();
};

// In a child process, so that this suite's own process keeps its ordinary settings for the
// program test below.
void TestHardening::hardenProcessSetsLimits()
{
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::umask(022);
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1)
            ::_exit(10);
        store::hardenProcess();
        rlimit core{1, 1};
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0)
            ::_exit(11);
        if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0)
            ::_exit(12);
        if (core.rlim_max != 0) // it cannot be raised again
            ::_exit(13);
        if (::umask(077) != 077)
            ::_exit(14);
#ifndef __SANITIZE_ADDRESS__
        // SQLite wipes what it frees, and what it moves when a block grows. The freed block is
        // looked at where it was (glibc keeps it mapped; its first 16 bytes are glibc's own);
        // AddressSanitizer rightly refuses that read, and keeps freed blocks its own way.
        auto* freed = static_cast<volatile unsigned char*>(sqlite3_malloc(256));
        std::memset(const_cast<unsigned char*>(freed), 'S', 256);
        sqlite3_free(const_cast<unsigned char*>(freed));
        for (int i = 16; i < 256; ++i)
            if (freed[i] == 'S')
                ::_exit(15);
        auto* moved = static_cast<volatile unsigned char*>(sqlite3_malloc(256));
        std::memset(const_cast<unsigned char*>(moved), 'M', 256);
        void* grown = sqlite3_realloc(const_cast<unsigned char*>(moved), 64 * 1024);
        if (!grown || grown == const_cast<unsigned char*>(moved))
            ::_exit(16);
        for (int i = 16; i < 256; ++i)
            if (moved[i] == 'M')
                ::_exit(17);
        sqlite3_free(grown);
#endif
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    // 11 still dumpable, 12 core dumps allowed, 13 the limit can be raised, 14 umask not 077,
    // 15 SQLite freed a block unwiped, 16 a grown block did not move, 17 it left the old one unwiped
    QCOMPARE(WEXITSTATUS(status), 0);
}

void TestHardening::programIsHardenedAtStart()
{
    const QString built = qEnvironmentVariable("TRESK_PROGRAM");
    if (built.isEmpty() || !QFile::exists(built))
        QSKIP("the tresk program is not built");
    // As root the program runs as nobody, who may not be able to enter the build folder.
    QTemporaryDir bin;
    const QString program = ::geteuid() == 0 ? testing_support::runnableByAll(built, bin.path()) : built;
    QVERIFY(!program.isEmpty());

    // A fresh home: the program stops at first-run set-up and waits there.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    ::umask(022);
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    if (core.rlim_max == 0)
        QSKIP("core dumps are off for this suite already, so the program's own setting cannot be seen");
    core.rlim_cur = core.rlim_max;
    ::setrlimit(RLIMIT_CORE, &core);
    const uid_t uid = ::geteuid() == 0 ? Nobody : ::geteuid();
    if (::geteuid() == 0) {
        QVERIFY(::chown(QFile::encodeName(home.path()).constData(), Nobody, Nobody) == 0);
        QVERIFY(::chmod(QFile::encodeName(home.path()).constData(), 0700) == 0);
    }
    QProcess tresk;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    tresk.setProcessEnvironment(env);
    tresk.setChildProcessModifier([uid] { dropTo(uid); });
    tresk.start(program, {});
    QVERIFY2(tresk.waitForStarted(30000), qPrintable(tresk.errorString()));
    const qint64 pid = tresk.processId();

    // The program starts with this suite's umask 022; once it shows 077, hardenProcess() has run.
    QTRY_VERIFY_WITH_TIMEOUT(procEntry(pid, "status").contains("Umask:\t0077"), 30000);
    const QByteArray limits = procEntry(pid, "limits");
    QVERIFY2(limits.contains("Max core file size"), limits.constData());
    const QByteArray coreLine = limits.mid(limits.indexOf("Max core file size"), 60).simplified();
    QVERIFY2(coreLine.startsWith("Max core file size 0 0"), coreLine.constData());
    QVERIFY2(!readableBy(uid, pid), "another process of the same user can read the program's memory");

    // Control: an ordinary process of that user is readable, so the refusal above is the program's.
    QProcess sleeper;
    sleeper.setChildProcessModifier([uid] { dropTo(uid); });
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(sleeper.waitForStarted(30000));
    QVERIFY(readableBy(uid, sleeper.processId()));
    sleeper.kill();
    sleeper.waitForFinished();

    QCOMPARE(tresk.state(), QProcess::Running);
    tresk.kill();
    tresk.waitForFinished();
}

QTEST_GUILESS_MAIN(TestHardening)
#include "test_hardening.moc"
