// SPDX-License-Identifier: GPL-3.0-or-later
// 1 000 ed25519 signatures asked over the socket, one after the other as ssh asks them, from
// Tresk's agent and from OpenSSH's own ssh-agent in the same run. Goal: Tresk at most 1.5 times
// OpenSSH's time (the counter tresk_over_openssh).
#include "benchmain.h"

#include "sshagent/agent.h"
#include "sshagent/key.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Answers each question with a refusal at once, so no request is left waiting for a person and the
// benchmark can run unattended.
class NoHost : public sshagent::Host {
public:
    void askForPassword() override {}
    void confirm(const sshagent::Confirmation&, std::function<void(bool)> a) override { a(false); }
    void lockRequested() override {}
    void unlockRequested(std::string, std::function<void(bool)> a) override { a(false); }
};

// Returns a connected, blocking descriptor that the caller must close, or -1.
int connectTo(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed struct and the bound one short of the array keep the path terminated, however
    // long it is.
    std::strncpy(addr.sun_path, path.toLocal8Bit().constData(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A stream socket may hand over an answer in pieces, so this reads on until n bytes are in; end of
// stream or an error gives false.
bool readExactly(int fd, char* out, size_t n)
{
    while (n) {
        const ssize_t got = ::read(fd, out, n);
        if (got <= 0)
            return false;
        out += got;
        n -= size_t(got);
    }
    return true;
}

// Seconds for `count` sign requests of `blob` on one connection to the agent at `path`.
double signatures(const QString& path, const std::string& blob, int count)
{
    const int fd = connectTo(path);
    if (fd < 0)
        return -1;
    sshagent::Writer body;
    body.byte(sshagent::SignRequest);
    body.string(blob);
    body.string(std::string(64, 's')); // a session's hash and the rest of what ssh signs
    body.u32(0);
    sshagent::Writer frame;
    // Wrapping the body as a string puts its length in front, which is the agent protocol's
    // framing. With a 51-byte ed25519 blob the body is 1 + 55 + 68 + 4 = 128 bytes and the request
    // 132.
    frame.string(body.str());
    const std::string request = frame.str();
    char answer[4096];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (::write(fd, request.data(), request.size()) != ssize_t(request.size()) || !readExactly(fd, answer, 4)) {
            ::close(fd);
            return -1;
        }
        // The length is big-endian: bytes 0, 0, 0, 88 give 88. Going through uint8_t first keeps a
        // byte above 127 from being sign-extended into the higher bits.
        const uint32_t len = uint32_t(uint8_t(answer[0])) << 24 | uint32_t(uint8_t(answer[1])) << 16
                             | uint32_t(uint8_t(answer[2])) << 8 | uint8_t(answer[3]);
        // The length is checked before the read because the body overwrites the same buffer. A
        // length of 0 reads nothing and leaves a zero in answer[0], so it fails as well.
        if (len > sizeof answer || !readExactly(fd, answer, len) || answer[0] != char(sshagent::SignResponse)) {
            ::close(fd);
            return -1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    return seconds;
}

void BM_Ed25519Signatures(benchmark::State& state)
{
    // Declared first and so destroyed last, after both agents that have their sockets in it.
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("id_ed25519"));
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                                QStringLiteral("-N"), QString(), QStringLiteral("-f"), key});
    if (!keygen.waitForFinished() || keygen.exitCode() != 0) {
        state.SkipWithError("ssh-keygen failed");
        return;
    }
    QFile file(key);
    file.open(QIODevice::ReadOnly);
    std::vector<sshagent::Key> keys = sshagent::parseOpenSshPrivateKey(file.readAll().toStdString());
    // Copied here because the keys are moved into the agent below.
    const std::string blob = keys.front().blob;

    NoHost host;
    sshagent::Agent tresk(host);
    const QString treskPath = dir.filePath(QStringLiteral("tresk/ssh-agent.sock"));
    tresk.listen(treskPath.toStdString());
    // signatures() blocks this thread without running an event loop, so the agent has to answer
    // from another thread.
    tresk.unlocked(std::move(keys));

    const QString opensshPath = dir.filePath(QStringLiteral("openssh.sock"));
    QProcess openssh;
    // -D keeps ssh-agent in the foreground, so it stays this QProcess's child and terminate()
    // reaches it.
    openssh.start(QStringLiteral("ssh-agent"), {QStringLiteral("-D"), QStringLiteral("-a"), opensshPath});
    // Waits at most 100 × 50 ms = 5 s for the socket; if it never appears, ssh-add fails below and
    // the run is skipped.
    for (int i = 0; i < 100 && !QFile::exists(opensshPath); ++i)
        QThread::msleep(50);
    QProcess add;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SSH_AUTH_SOCK"), opensshPath);
    add.setProcessEnvironment(env);
    add.start(QStringLiteral("ssh-add"), {QStringLiteral("-q"), key});
    if (!add.waitForFinished() || add.exitCode() != 0) {
        state.SkipWithError("OpenSSH's ssh-agent did not take the key");
        return;
    }

    double treskTotal = 0, opensshTotal = 0;
    for (auto _ : state) {
        // Both agents are timed within each iteration, so a change in machine load tends to touch
        // both sides of the ratio.
        const double t = signatures(treskPath, blob, 1000);
        const double o = signatures(opensshPath, blob, 1000);
        if (t < 0 || o < 0) {
            state.SkipWithError("a signature failed");
            break;
        }
        treskTotal += t;
        opensshTotal += o;
    }
    openssh.terminate();
    openssh.waitForFinished();
    // kAvgIterations divides the total by the iterations, giving seconds per 1000 signatures; the
    // ratio needs no such division.
    state.counters["tresk_s"] = benchmark::Counter(treskTotal, benchmark::Counter::kAvgIterations);
    state.counters["openssh_s"] = benchmark::Counter(opensshTotal, benchmark::Counter::kAvgIterations);
    state.counters["tresk_over_openssh"] = opensshTotal > 0 ? treskTotal / opensshTotal : 0;
}
// The time column covers both agents together, so compare them by the counters.
BENCHMARK(BM_Ed25519Signatures)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    return runQtBenchmarks<QCoreApplication>(argc, argv);
}
