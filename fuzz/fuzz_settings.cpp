// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: the settings reader and the slot opener over arbitrary file contents.
// Every input must end in a Settings object or a core::Error with a text; never a crash, a
// sanitizer report, a hang or an unbounded allocation.

#include "core/error.h"
#include "store/settings.h"

#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

// The seed corpus holds vaults made with these answers, so unchanged slots decrypt and the code
// after decryption is reached too.
const QString Answers[] = {QStringLiteral("open sesame"), QStringLiteral("Recovery-Sheet 42")};

QString inputPath()
{
    static const QString path = [] {
        const QByteArray dir = qEnvironmentVariableIsSet("FUZZ_TMP") ? qgetenv("FUZZ_TMP") : QByteArray("/tmp");
        return QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("tresk-fuzz-%1.json").arg(::getpid()));
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = inputPath();
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    try {
        store::Settings s = store::Settings::load(path);
        // The stored cost is bounded by the reader, but even the bound is slow for a fuzzer:
        // derive at the lowest cost (the salt stays, so the seeds' answers still fit).
        s.kdf = {store::KdfParams::minimum().opslimit, store::KdfParams::minimum().memlimit, s.kdf.salt};
        for (const QString& answer : Answers) {
            const store::Unlocked u = s.unlock(answer, path);
            if (u.access != store::Unlocked::Access::None && !u.connection)
                std::abort();
        }
        const core::SecureBytes zero(32);
        (void)store::openSlot(store::ProgramSlotName, s.programSlot, zero);
        (void)store::openSlot(store::SecretSlotName, s.secretSlot, zero);
        (void)s.resolvedDatabaseFile(path);
    } catch (const core::Error& e) {
        if (e.text().isEmpty())
            std::abort();
    }
    return 0;
}
