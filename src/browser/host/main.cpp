// SPDX-License-Identifier: GPL-3.0-or-later
// tresk-browser-host: started by the browser for the extension. Passes the browser's messages (a
// 32-bit length in the machine's order, then JSON) to the running tresk over its socket and
// back, unchanged; starts tresk when it is not running. Its own messages have "type": "host".
#include "browser/socketpath.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Relays length-prefixed JSON frames between standard input and output, held by the browser, and a
// Unix socket on which Tresk listens. It first connects to the socket, starting Tresk and retrying
// if nobody answers, and then loops in poll(), copying one whole frame at a time in whichever
// direction has data. Standard output carries frames only, so plain text for people goes to
// standard error. Failures before the relay starts are reported as a frame and end the process.
extern char** environ;

namespace {

// A pipe or socket may take only part of the data, so this loops until all is written; a call
// interrupted by a signal is repeated.
bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool readAll(int fd, char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the end of the stream. Ending in the middle of a block counts as failure too, so
        // callers never see half a frame as a whole one.
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool sendFrame(int fd, const std::string& json)
{
    const uint32_t size = uint32_t(json.size());
    return writeAll(fd, reinterpret_cast<const char*>(&size), 4) && writeAll(fd, json.data(), json.size());
}

// One frame; false at the end of the stream or for a frame too large to be one.
bool readFrame(int fd, std::string& json)
{
    uint32_t size = 0;
    // The length is checked before the buffer is resized, so a nonsense length cannot demand up to
    // 4 GiB of memory.
    if (!readAll(fd, reinterpret_cast<char*>(&size), 4) || size > browser::MaxMessage)
        return false;
    json.resize(size);
    return readAll(fd, json.data(), size);
}

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void tell(const std::string& status)
{
    sendFrame(STDOUT_FILENO, "{\"type\":\"host\",\"status\":" + quoted(status) + "}");
}

[[noreturn]] void failWith(const std::string& error, const std::string& sentence)
{
    sendFrame(STDOUT_FILENO,
              "{\"type\":\"host\",\"error\":" + quoted(error) + ",\"message\":" + quoted(sentence) + "}");
    std::fprintf(stderr, "tresk-browser-host: %s\n", sentence.c_str());
    std::exit(1);
}

// Absent means the folder or the socket file is missing; Refused means the file is there but
// connecting failed, as when its program has ended. main() starts Tresk for both.
enum class Reach { Connected, Absent, Refused };

// Connects when the folder and the socket are the user's own, and so is the program listening.
Reach connectTo(const std::string& path, int& fd)
{
    const std::string folder = browser::socketFolder();
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the folder fails the directory
    // test below.
    if (lstat(folder.c_str(), &st) != 0)
        return Reach::Absent;
    // 077 covers all rights of group and others: mode 0700 leaves 0 and passes, 0750 leaves 050
    // and is rejected.
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077))
        failWith("socket-owner", "The folder " + folder
                                     + " belongs to another user or others may enter it: "
                                       "remove it (Tresk makes it again) or log out and in again.");
    if (lstat(path.c_str(), &st) != 0)
        return Reach::Absent;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid())
        failWith("socket-owner", "The socket " + path + " belongs to another user: remove it and start Tresk again.");
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing zero byte, which the copy below includes, so a length
    // equal to the array is already too long.
    if (fd < 0 || path.size() >= sizeof addr.sun_path)
        failWith("not-running", "Tresk's socket path " + path + " is too long to be reached.");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
        return Reach::Refused;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The file's owner says who made the socket; this asks the kernel which user the listening
    // process belongs to.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid())
        failWith("socket-owner", "The program listening at " + path
                                     + " runs as another user: "
                                       "stop it and start Tresk again.");
    return Reach::Connected;
}

// tresk beside this program (the build folder, /usr/bin), else the one on PATH.
std::string treskProgram()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        // readlink adds no closing zero byte, so the length comes from its result.
        std::string dir(self, size_t(n));
        dir.erase(dir.rfind('/'));
        const std::string beside = dir + "/tresk";
        if (access(beside.c_str(), X_OK) == 0)
            return beside;
    }
    // A name without a slash makes posix_spawnp search PATH.
    return "tresk";
}

void sleepMs(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    // nanosleep puts the time left into t, so an interrupted sleep continues instead of starting
    // over.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

int startTresk(const std::string& path)
{
    const std::string program = treskProgram();
    tell("starting");
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its output must not reach the browser's end of the pipe.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own keeps signals meant for this program's process group from reaching
    // Tresk.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        failWith("not-running", "Tresk is not running and could not be started (" + program + ": " + std::strerror(rc)
                                    + "): install or start Tresk, then try again.");
    // The person types the start-up password first; Tresk listens once it has started.
    for (int waited = 0; waited < 300 * 1000; waited += 100) {
        // Tried every 100 ms for up to 300 seconds of sleep, which is 3000 rounds.
        int fd = -1;
        if (connectTo(path, fd) == Reach::Connected)
            return fd;
        int status = 0;
        // WNOHANG returns at once: 0 while Tresk still runs, its pid once it has ended, so the
        // wait stops early.
        if (waitpid(pid, &status, WNOHANG) == pid)
            failWith("not-running", "Tresk is not running and could not be started (it ended at once; is there a "
                                    "display?): start Tresk yourself, then try again.");
        sleepMs(100);
    }
    failWith("not-running", "Tresk was started but did not answer: look for its window, then try again.");
}

// The key Tresk published from its vault for a locked start; empty when there is none to check.
std::string publishedKey()
{
    std::string folder;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        folder = config;
    else if (const char* home = std::getenv("HOME"); home && *home)
        folder = std::string(home) + "/.config";
    else
        return {};
    const int fd = open((folder + "/tresk/tresk-browser.pub").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    char buf[128];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    std::string key(buf, n > 0 ? size_t(n) : 0);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' '))
        key.pop_back();
    return key.size() == 44 ? key : std::string();
}

// Greets the listener itself before the browser does: a program that took the socket over has no
// way to answer with the key Tresk keeps in its vault. The browser's own greeting then starts a
// session of its own, so nothing of this one reaches it.
void checkListener(int fd, const std::string& path)
{
    const std::string expected = publishedKey();
    if (expected.empty())
        return; // not unlocked since it was installed: the extension's pin is the check
    if (!sendFrame(fd, "{\"type\":\"hello\",\"id\":\"host\"}"))
        failWith("not-running", "Tresk closed the connection at once: start Tresk again.");
    pollfd p{fd, POLLIN, 0};
    std::string answer;
    if (poll(&p, 1, 5000) <= 0 || !readFrame(fd, answer))
        failWith("impostor", "This is not the Tresk you connected: the program listening at " + path
                                 + " does not greet as Tresk. Stop it, remove the socket and start Tresk again.");
    const std::string field = "\"serverKey\":\"" + expected + "\"";
    const size_t at = answer.find("\"serverKey\":");
    // Exactly one key, and it is Tresk's.
    if (at == std::string::npos || answer.compare(at, field.size(), field) != 0
        || answer.find("\"serverKey\"", at + 1) != std::string::npos)
        failWith("impostor", "This is not the Tresk you connected: the program listening at " + path
                                 + " answers with another key than Tresk's. Stop it, remove the socket and start "
                                   "Tresk again; do not type passwords into your browser until then.");
}

} // namespace

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    signal(SIGPIPE, SIG_IGN);
    const std::string path = browser::socketPath();
    if (path.empty())
        failWith("not-running", "The session has no runtime folder (XDG_RUNTIME_DIR is not set), so the browser "
                                "cannot reach Tresk: log in to a desktop session.");
    int fd = -1;
    if (connectTo(path, fd) != Reach::Connected)
        fd = startTresk(path);
    checkListener(fd, path);
    tell("connected");

    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
    std::string json;
    while (true) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // The browser closed the pipe: the extension went away.
            if (!readFrame(STDIN_FILENO, json))
                return 0;
            if (!sendFrame(fd, json))
                break;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!readFrame(fd, json))
                break;
            if (!sendFrame(STDOUT_FILENO, json))
                return 0;
        }
    }
    sendFrame(STDOUT_FILENO, "{\"type\":\"host\",\"status\":\"gone\"}");
    return 0;
}
