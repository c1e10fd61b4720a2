// SPDX-License-Identifier: GPL-3.0-or-later
#include "agent.h"

#include "core/error.h"
#include "store/filesystem.h"

#include <QString>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sshagent {

namespace {

using Clock = std::chrono::steady_clock;

// Serves SSH keys over a Unix socket from a single thread. listen or adopt supplies the socket and
// starts run, which polls, cuts the input into messages in drain, answers them in handle and
// queues the replies for each client. Calls from other threads change only the shared State, under
// its mutex, and wake the poll when it has to look again. A request that needs the vault open or a
// person's answer is parked with its client and handled again from the start once the unlock, the
// answer or the deadline arrives.
constexpr uint8_t ConstrainLifetime = 1;
constexpr uint8_t ConstrainConfirm = 2;
constexpr size_t MaxClients = 128;
constexpr size_t MaxBoundSessions = 16; // as OpenSSH's agent

// A key the agent can offer and sign with. setVaultKeys and the add request fill it by position,
// so the order of the fields matters.
struct HeldKey {
    Key key;
    bool confirm = false;
    // Empty for a key without a lifetime; otherwise run drops the key at this time and shortens
    // its poll to be awake for it.
    std::optional<Clock::time_point> expires;
    // Marks the keys that setVaultKeys replaces as a group. Keys added by clients stay through
    // such a refresh, but a lock drops both kinds.
    bool fromVault = false;
};

// A host key whose session signature was verified on this connection. Entries are kept in order of
// arrival, and the last one names the destination when a person is asked to confirm.
struct Bound {
    std::string hostKey;
    bool forwarding = false;
};

// A request on hold, with its whole message kept so that handle can start over. A client has at
// most one, and nothing more is read from it meanwhile.
struct Parked {
    enum class Wait { Unlock, Answer } wait = Wait::Unlock;
    Bytes message;
    Clock::time_point deadline;
    // Ties the host's answer to this one wait. Numbers are not reused, so an answer that comes
    // after the deadline finds no request and is dropped.
    uint64_t ticket = 0;
    std::optional<bool> answer;
};

// One connection, touched by the agent's thread alone and therefore outside the mutex.
struct Client {
    int fd = -1;
    Caller caller;
    // Bytes read but not yet cut into messages, and framed replies not yet sent.
    Bytes in, out;
    std::vector<Bound> bound;
    std::optional<Parked> parked;
    bool closing = false; // write what is left, then close
};

// Empty when the link cannot be read, for instance because the process has ended.
std::string executableOf(pid_t pid)
{
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    // readlink writes no terminating zero, so the string is built from the returned length.
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// "/usr/bin/ssh-add" gives "ssh-add"; a path without a slash comes back whole.
std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The host names known_hosts gives a host key (hashed entries name nobody).
std::string knownHostNames(const std::string& hostKey)
{
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return {};
    std::ifstream file(std::string(home) + "/.ssh/known_hosts");
    // The wanted key is encoded once and compared as text, which spares decoding the blob of every
    // line.
    const std::string wanted = base64(hostKey);
    std::string line, names;
    // The cap on lines bounds the time the agent's thread can spend here, since no client is
    // served meanwhile.
    for (int lines = 0; lines < 100000 && std::getline(file, line); ++lines) {
        std::istringstream words(line);
        std::string hosts, type, blob;
        // Skips short lines, comments, hashed entries and lines that begin with a marker such as
        // @revoked, whose fields are shifted by one.
        if (!(words >> hosts >> type >> blob) || hosts.empty() || hosts[0] == '#' || hosts[0] == '|' || hosts[0] == '@')
            continue;
        // Several lines may carry the same key, so their host fields are joined with commas.
        if (blob == wanted)
            names += (names.empty() ? "" : ",") + hosts;
    }
    return names;
}

// Whether a socket listens at `path`, known from /proc/net/unix without connecting: a connection
// to a socket systemd holds would start a second Tresk.
std::optional<bool> listeningAt(const std::string& path)
{
    std::ifstream table("/proc/net/unix");
    // No table means no knowledge, which differs from "nobody listens": listen then falls back to
    // a trial connection.
    if (!table)
        return std::nullopt;
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, name;
        // A socket without a name has no eighth field, so the read fails and the line is passed
        // over.
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name))
            continue;
        constexpr unsigned long AcceptsConnections = 0x10000; // __SO_ACCEPTCON
        // The flags are hexadecimal: 00010000 has the bit set and is a listener, while 00000000 at
        // the same path is not.
        if (name == path && (std::stoul(flags, nullptr, 16) & AcceptsConnections))
            return true;
    }
    return false;
}

// Writing the body as an SSH string puts its 4-byte length in front, which is the frame the
// protocol wants: a 5-byte body becomes 9 bytes.
Bytes framed(const Writer& body)
{
    Writer w;
    const std::string s = body.str();
    w.string(s);
    return w.bytes();
}

// A frame of length 1 that holds only the code, for answers without a body.
Bytes reply(uint8_t code)
{
    return Bytes{0, 0, 0, 1, code};
}

} // namespace

// Empty when the session has no runtime folder, which listen turns into an error.
std::string socketPath()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return {};
    return std::string(runtime) + "/tresk/ssh-agent.sock";
}

// What the agent's thread shares with its callers. It is held by shared_ptr because a host
// callback may arrive after the Agent is gone; callbacks keep only a weak_ptr and do nothing once
// the state has been freed.
struct Agent::State {
    std::mutex mutex;
    // Under the mutex: everything other threads change.
    bool unlocked = false;
    // Until the first unlock nobody knows what the vault holds, so requests made while locked wait
    // instead of failing.
    bool everUnlocked = false;
    bool vaultHadKeys = false;           // the last unlock gave keys: a locked request waits for the next
    // Kept through a lock while the keys themselves go, so that a sign request can still be
    // recognised as one the vault would answer.
    std::vector<std::string> vaultBlobs; // their blobs (public), to know a sign request that may wait
    std::vector<HeldKey> keys;
    // Answers by ticket, left here by host callbacks until run collects them.
    std::map<uint64_t, bool> answers;
    // Set by each unlock and cleared by run, so that one unlock resumes the waiting requests once.
    bool unlockNews = false;
    std::chrono::milliseconds waitLimit{60000};
    std::atomic<bool> stop{false};
    int wakeFd = -1;

    // Makes the poll in run return. Wakes that pile up before it reads merge into one, so what
    // happened must be recorded in the state beforehand.
    void wake() const
    {
        const uint64_t one = 1;
        if (wakeFd >= 0)
            (void)!::write(wakeFd, &one, sizeof one);
    }
    // Reads the vault's keys again; empty while locked.
    Refresh refresh;
    void wipeKeys() { keys.clear(); } // each secret is wiped when its last holder goes
    void setVaultKeys(std::vector<Key> vaultKeys);
    // Takes the vault's keys again when another program changed them; `lock` is let go meanwhile.
    void refreshVault(std::unique_lock<std::mutex>& lock);
};

Agent::Agent(Host& host) : m_host(host), m_state(std::make_shared<State>())
{
    // Non-blocking, so neither a wake nor the read in run can hang on the counter.
    m_state->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Agent::~Agent()
{
    // Set before the wake, or the thread could wake, see no stop and go back to sleep, and the
    // join would hang.
    m_state->stop = true;
    m_state->wake();
    if (m_thread.joinable())
        m_thread.join();
    {
        // Only after the join, since the thread works with these keys until it ends.
        std::lock_guard lock(m_state->mutex);
        m_state->wipeKeys();
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        // m_path is set only by listen, so the file of an adopted socket stays in place for
        // whoever made it.
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    // The state outlives us while an answer is on its way; its wake-up goes nowhere then.
    std::lock_guard lock(m_state->mutex);
    ::close(m_state->wakeFd);
    // Closed and reset under one lock, so a late callback cannot write to a descriptor number that
    // has since gone to something else.
    m_state->wakeFd = -1;
}

// Makes the socket at `path` and starts serving on it. On failure it returns false with the reason
// in m_error, and no thread is started.
bool Agent::listen(const std::string& path)
{
    if (path.empty()) {
        m_error = "the session has no runtime folder (XDG_RUNTIME_DIR)";
        return false;
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    try {
        store::makePrivateDir(QString::fromStdString(folder));
    } catch (const core::Error& e) {
        m_error = e.text().toStdString();
        return false;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the folder's place is refused. Any right
    // for group or others fails too: 0700 & 077 is 0, while 0750 & 077 leaves 050.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077)) {
        m_error = folder + " belongs to another user or others may enter it, so Tresk does not listen there";
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs its terminating zero inside sun_path, so a path that fills the field exactly
    // is already too long.
    if (path.size() >= sizeof addr.sun_path) {
        m_error = "the socket's path " + path + " is too long";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_error = std::string("no socket: ") + std::strerror(errno);
        return false;
    }
    if (lstat(path.c_str(), &st) == 0) {
        // A socket left by a Tresk that ended is taken over; one that listens is another's (a
        // running Tresk, or systemd's socket unit, whose Tresk then serves it).
        bool live = false;
        // The kernel's table is asked first; the trial connection below is used only where the
        // table cannot be opened.
        if (const std::optional<bool> known = listeningAt(path)) {
            live = *known;
        } else {
            const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            if (probe >= 0)
                ::close(probe);
        }
        // Past this point the path is a socket nobody listens on, the one case in which the file
        // may be removed.
        if (live || !S_ISSOCK(st.st_mode)) {
            m_error = live ? "another Tresk (or the tresk-ssh-agent.socket unit) already serves SSH keys at " + path
                           : path + " is there and is not a socket";
            ::close(fd);
            return false;
        }
        ::unlink(path.c_str());
    }
    // bind creates the file with the mask applied, 0777 without 0177 being 0600, so others cannot
    // connect even before the chmod. The mask belongs to the whole process and is put back at
    // once.
    const mode_t old = umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
        m_error = "could not listen at " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Recorded only when the socket listens, because the destructor deletes the file at this path.
    m_path = path;
    return adopt(fd);
}

// Takes ownership of a socket that already listens, from listen or from the service manager, and
// starts the thread; the destructor closes it.
bool Agent::adopt(int listeningFd)
{
    fcntl(listeningFd, F_SETFD, FD_CLOEXEC);
    // The accept loop in run goes on until accept4 fails, so a blocking socket would stall all
    // clients there.
    fcntl(listeningFd, F_SETFL, fcntl(listeningFd, F_GETFL) | O_NONBLOCK);
    m_listenFd = listeningFd;
    // Started last, since run reads m_listenFd without a lock.
    m_thread = std::thread([this] { run(); });
    return true;
}

// Returns the descriptor passed by systemd's socket activation, or -1 when there is none for this
// process. Only the first descriptor is used, even if more were passed.
int Agent::inheritedSocket()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    // The variables may be inherited from a parent they were meant for, so the process id has to
    // match.
    if (!pid || !fds || std::strtol(pid, nullptr, 10) != getpid() || std::strtol(fds, nullptr, 10) < 1)
        return -1;
    constexpr int First = 3; // SD_LISTEN_FDS_START
    struct stat st {};
    int type = 0;
    socklen_t len = sizeof type;
    if (fstat(First, &st) != 0 || !S_ISSOCK(st.st_mode) || getsockopt(First, SOL_SOCKET, SO_TYPE, &type, &len) != 0
        || type != SOCK_STREAM)
        return -1;
    // Removed so that programs started from here do not take the socket for theirs; a second call
    // therefore returns -1.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return First;
}

// Call this after the vault opens. Requests parked for the unlock are handled again on the agent's
// thread, not in this call.
void Agent::unlocked(std::vector<Key> vaultKeys, Refresh refresh)
{
    std::lock_guard lock(m_state->mutex);
    m_state->refresh = std::move(refresh);
    m_state->setVaultKeys(std::move(vaultKeys));
    m_state->unlocked = m_state->everUnlocked = true;
    m_state->unlockNews = true;
    m_state->wake();
}

void Agent::State::setVaultKeys(std::vector<Key> vaultKeys)
{
    // Vault keys are replaced as a whole, so one deleted from the vault disappears here as well;
    // keys added by clients are left alone.
    keys.erase(std::remove_if(keys.begin(), keys.end(), [](const HeldKey& k) { return k.fromVault; }), keys.end());
    vaultBlobs.clear();
    for (Key& k : vaultKeys) {
        // The blob is copied before the key is moved away on the next line.
        vaultBlobs.push_back(k.blob);
        keys.push_back(HeldKey{std::move(k), false, std::nullopt, true});
    }
    vaultHadKeys = !vaultBlobs.empty();
}

// Does nothing while locked. Iterators into `keys` do not survive this call, so callers must
// search again afterwards.
void Agent::State::refreshVault(std::unique_lock<std::mutex>& lock)
{
    if (!unlocked || !refresh)
        return;
    // Copied because the lock is let go and a lock of the vault may clear `refresh` while the copy
    // runs.
    Refresh look = refresh;
    lock.unlock();
    std::optional<std::vector<Key>> fresh;
    try {
        fresh = look();
    } catch (...) {
        // A vault that cannot be read now keeps the keys it gave.
    }
    lock.lock();
    // The vault may have been locked during the read; storing the keys then would bring them back
    // after the wipe.
    if (fresh && unlocked)
        setVaultKeys(std::move(*fresh));
}

// Drops the vault's and the clients' keys but leaves vaultBlobs and vaultHadKeys, so that later
// requests know whether an unlock is worth waiting for.
void Agent::lockedDown()
{
    std::lock_guard lock(m_state->mutex);
    m_state->wipeKeys();
    m_state->refresh = nullptr; // and with it the vault's connection
    m_state->unlocked = false;
    m_state->wake();
}

// Applies to requests parked from now on; those already waiting keep their deadline.
void Agent::setWaitLimit(std::chrono::milliseconds limit)
{
    std::lock_guard lock(m_state->mutex);
    m_state->waitLimit = limit;
}

// Counts vault keys and keys added by clients alike.
size_t Agent::keyCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->keys.size();
}

// The agent's thread: one poll over the listening socket, the clients and the wake-up.
void Agent::run()
{
    State& s = *m_state;
    std::map<int, Client> clients;
    uint64_t nextTicket = 1;

    // Wipes what the connection still holds and returns the next iterator, so that it can be used
    // while walking the map.
    auto closeClient = [&](std::map<int, Client>::iterator it) {
        ::close(it->first);
        wipeBytes(it->second.in);
        wipeBytes(it->second.out);
        if (it->second.parked)
            wipeBytes(it->second.parked->message);
        return clients.erase(it);
    };

    // Answers one message, or parks it (nullopt) until the unlock or the person's answer.
    auto handle = [&](Client& c, Bytes& message, const std::optional<bool>& answer) -> std::optional<Bytes> {
        // Reading starts at the first byte on each run, so a resumed request is parsed and checked
        // anew against the current keys.
        Reader in(message);
        const uint8_t type = in.byte();
        std::unique_lock lock(s.mutex);
        // Moves the message out, so whatever is needed from it must be read before parking. The
        // mutex must be held, as the wait limit is read here.
        auto park = [&](Parked::Wait wait) {
            Parked p;
            p.wait = wait;
            p.message = std::move(message);
            p.deadline = Clock::now() + s.waitLimit;
            p.ticket = nextTicket++;
            const uint64_t ticket = p.ticket;
            c.parked = std::move(p);
            return ticket;
        };
        // While locked, a request that the unlock would answer waits for it (not ssh-add's own
        // listing, which says at once that there is nothing).
        const bool mayWait = !s.unlocked && (s.vaultHadKeys || !s.everUnlocked);
        switch (type) {
        case RequestIdentities: {
            // With an answer present the wait is over: after a timeout the request goes on and
            // lists what is held, which is nothing while locked.
            if (mayWait && baseName(c.caller.executable) != "ssh-add" && !answer) {
                park(Parked::Wait::Unlock);
                // The host is called without the mutex, because one that called straight back into
                // unlocked or lockedDown would deadlock.
                lock.unlock();
                m_host.askForPassword();
                return std::nullopt;
            }
            // Each listing looks at the vault again, so a key that another program added appears
            // without a new unlock.
            s.refreshVault(lock);
            Writer w;
            w.byte(IdentitiesAnswer);
            w.u32(uint32_t(s.keys.size()));
            for (const HeldKey& k : s.keys) {
                w.string(k.key.blob);
                w.string(k.key.comment);
            }
            return framed(w);
        }
        case SignRequest: {
            const std::string blob(in.string());
            const std::string_view data = in.string();
            const uint32_t flags = in.u32();
            // A flag this agent does not know is refused, as a signature of another kind than
            // requested would be misleading.
            if (flags & ~(FlagRsaSha256 | FlagRsaSha512))
                return reply(Failure);
            auto find = [&] {
                return std::find_if(s.keys.begin(), s.keys.end(), [&](const HeldKey& k) { return k.key.blob == blob; });
            };
            auto it = find();
            // An unknown key may be new in the vault, so it is read once more before giving up.
            if (it == s.keys.end() && s.unlocked) {
                s.refreshVault(lock);
                it = find();
            }
            if (it == s.keys.end()) {
                // Waits only for a key the vault is known to hold, or for any key before the first
                // unlock. `answer` is set once the time has run out, which keeps the request from
                // parking again.
                if (!s.unlocked && !answer
                    && (std::find(s.vaultBlobs.begin(), s.vaultBlobs.end(), blob) != s.vaultBlobs.end()
                        || !s.everUnlocked)) {
                    park(Parked::Wait::Unlock);
                    lock.unlock();
                    m_host.askForPassword();
                    return std::nullopt;
                }
                return reply(Failure);
            }
            // A request resumed by an unlock has no answer yet, so it can come here and park a
            // second time, now for the person.
            if (it->confirm && !answer) {
                Confirmation q;
                q.caller = c.caller;
                q.keyComment = it->key.comment;
                q.keyFingerprint = fingerprint(it->key.blob);
                if (!c.bound.empty()) {
                    // The latest binding is the connection's current destination; its fingerprint
                    // stands in when known_hosts has no readable name for it.
                    const std::string& hostKey = c.bound.back().hostKey;
                    q.destination = knownHostNames(hostKey);
                    if (q.destination.empty())
                        q.destination = fingerprint(hostKey);
                }
                const uint64_t ticket = park(Parked::Wait::Answer);
                lock.unlock();
                // The person may answer long after the agent has ended, so the callback must not
                // keep the state alive or rely on it.
                std::weak_ptr<State> weak = m_state;
                m_host.confirm(q, [weak, ticket](bool yes) {
                    if (auto st = weak.lock()) {
                        std::lock_guard l(st->mutex);
                        st->answers[ticket] = yes;
                        st->wake();
                    }
                });
                return std::nullopt;
            }
            // Reached with false both when the person declines and when the deadline passes.
            if (it->confirm && !*answer)
                return reply(Failure);
            const Key key = it->key; // shares the secret; signing needs no lock
            lock.unlock();
            Writer w;
            w.byte(SignResponse);
            w.string(sign(key, data, flags));
            return framed(w);
        }
        case AddIdentity:
        case AddIdConstrained: {
            // Keys are taken only while unlocked, as the next lock wipes them together with the
            // vault's.
            if (!s.unlocked)
                return reply(Failure);
            lock.unlock();
            HeldKey held{readPrivateKey(in), false, std::nullopt, false};
            held.key.comment = std::string(in.string());
            // Constraints follow one another to the end of the message, each a type byte and its
            // own data; a lifetime of 600 sets `expires` ten minutes from now.
            while (type == AddIdConstrained && !in.atEnd()) {
                const uint8_t constraint = in.byte();
                if (constraint == ConstrainLifetime)
                    held.expires = Clock::now() + std::chrono::seconds(in.u32());
                else if (constraint == ConstrainConfirm)
                    held.confirm = true;
                else
                    return reply(Failure); // an extension we do not keep: refusing beats ignoring it
            }
            if (!in.atEnd())
                return reply(Failure);
            lock.lock();
            // Checked again because parsing ran without the mutex and a lock may have come in
            // between; a key stored then would outlast the wipe.
            if (!s.unlocked)
                return reply(Failure);
            auto& keys = s.keys;
            // Adding a key again replaces the old entry, so the new comment, lifetime and
            // confirmation apply.
            keys.erase(
                std::remove_if(keys.begin(), keys.end(), [&](const HeldKey& k) { return k.key.blob == held.key.blob; }),
                keys.end());
            keys.push_back(std::move(held));
            s.wake(); // a new lifetime for the timer
            return reply(Success);
        }
        // Changes only the list in memory; a vault key removed here returns with the next refresh
        // that still contains it.
        case RemoveIdentity: {
            const std::string_view blob = in.string();
            auto& keys = s.keys;
            const auto end = std::remove_if(keys.begin(), keys.end(),
                                            [&](const HeldKey& k) { return k.key.blob == blob; });
            const bool found = end != keys.end();
            keys.erase(end, keys.end());
            return reply(found ? Success : Failure);
        }
        case RemoveAllIdentities: s.wipeKeys(); return reply(Success);
        // The passphrase is not kept: opening again goes through the host. Keys are wiped here
        // first, so they are gone before the host has even heard of the request.
        case Lock: {
            std::string passphrase(in.string());
            wipeBytes(passphrase);
            s.wipeKeys();
            s.refresh = nullptr;
            s.unlocked = false;
            lock.unlock();
            m_host.lockRequested();
            return reply(Success);
        }
        case Unlock: {
            // The second run, after the host's answer or the deadline. The keys do not come with
            // this answer but through unlocked.
            if (answer)
                return reply(*answer ? Success : Failure);
            if (s.unlocked)
                return reply(Failure);
            // Read before parking, which takes the message away.
            std::string passphrase(in.string());
            const uint64_t ticket = park(Parked::Wait::Answer);
            lock.unlock();
            std::weak_ptr<State> weak = m_state;
            m_host.unlockRequested(std::move(passphrase), [weak, ticket](bool yes) {
                if (auto st = weak.lock()) {
                    std::lock_guard l(st->mutex);
                    st->answers[ticket] = yes;
                    st->wake();
                }
            });
            return std::nullopt;
        }
        // Only session binding is supported: the client names the host it is connected to, and the
        // host key's signature over the session identifier proves it.
        case Extension: {
            const std::string_view name = in.string();
            if (name != "session-bind@openssh.com")
                return reply(Failure);
            const std::string hostKey(in.string());
            const std::string_view session = in.string();
            const std::string_view signature = in.string();
            const bool forwarding = in.byte() != 0;
            // Nothing is recorded unless the whole message parsed, the signature verified and the
            // connection has fewer than 16 bindings.
            if (!in.atEnd() || c.bound.size() >= MaxBoundSessions || !verify(hostKey, session, signature))
                return reply(Failure);
            c.bound.push_back(Bound{hostKey, forwarding});
            return reply(Success);
        }
        default: return reply(Failure);
        }
    };

    // Runs one message and queues its reply. An exception becomes a Failure answer, because it
    // would otherwise end the thread and with it the process.
    auto serve = [&](Client& c, Bytes message, std::optional<bool> answer) {
        std::optional<Bytes> out;
        try {
            out = handle(c, message, answer);
        } catch (const Reader::Truncated&) {
            out = reply(Failure);
        } catch (const KeyError&) {
            out = reply(Failure);
        } catch (const std::exception&) {
            out = reply(Failure);
        }
        wipeBytes(message);
        if (out) {
            c.out.insert(c.out.end(), out->begin(), out->end());
            wipeBytes(*out);
        }
    };

    // Takes every whole message a client sent while it is not waiting.
    auto drain = [&](Client& c) {
        // Stops at a parked request, so replies leave in the order of the requests, which is all a
        // client has to match them by.
        while (!c.parked && !c.closing && c.in.size() >= 4) {
            const uint32_t len = uint32_t(c.in[0]) << 24 | uint32_t(c.in[1]) << 16 | uint32_t(c.in[2]) << 8 | c.in[3];
            if (len == 0 || len > MaxMessage) {
                c.closing = true; // nothing can be trusted after a frame like that
                wipeBytes(c.in);
                return;
            }
            // Waits for the rest of the frame: with length 5, nothing happens until 9 bytes are
            // there.
            if (c.in.size() < 4 + size_t(len))
                return;
            Bytes message(c.in.begin() + 4, c.in.begin() + 4 + len);
            // Overwritten before removal, since a message may hold a private key or a passphrase.
            std::fill(c.in.begin(), c.in.begin() + 4 + len, 0);
            c.in.erase(c.in.begin(), c.in.begin() + 4 + len);
            serve(c, std::move(message), std::nullopt);
        }
    };

    auto resume = [&](Client& c, std::optional<bool> answer) {
        Bytes message = std::move(c.parked->message);
        // Emptied before serving, because handle may park the same client again with a new ticket
        // and deadline.
        c.parked.reset();
        serve(c, std::move(message), answer);
        // Later messages that were already read while the client waited get their turn now, as no
        // new input need arrive to trigger them.
        drain(c);
    };

    while (!s.stop) {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        {
            std::lock_guard lock(s.mutex);
            auto& keys = s.keys;
            // Expired keys go before each poll, and the earliest time left over bounds the sleep.
            keys.erase(std::remove_if(keys.begin(), keys.end(),
                                      [&](const HeldKey& k) { return k.expires && *k.expires <= now; }),
                       keys.end());
            for (const HeldKey& k : keys)
                if (k.expires && (!next || *k.expires < *next))
                    next = *k.expires;
        }
        for (auto& [fd, c] : clients)
            if (c.parked && (!next || c.parked->deadline < *next))
                next = c.parked->deadline;

        std::vector<pollfd> fds;
        // The order is fixed: wake-up at 0, listening socket at 1, clients from 2 on; the code
        // after the poll relies on it.
        fds.push_back({s.wakeFd, POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        for (auto& [fd, c] : clients) {
            short events = 0;
            // A parked or closing client is not polled for input, so its further data stays in the
            // socket; poll still reports a hang-up.
            if (!c.parked && !c.closing)
                events |= POLLIN;
            if (!c.out.empty())
                events |= POLLOUT;
            fds.push_back({fd, events, 0});
        }
        int timeout = -1;
        // The cast cuts fractions, so one is added to avoid waking just too early: 2.7 ms left
        // gives 3. A time already past gives 0, and a sleep capped at 60000 ms simply starts
        // another round.
        if (next)
            timeout = int(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1, 0, 60000));
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            // Reading resets the counter; it is done before the state is looked at, so a wake that
            // comes later makes the next poll return.
            uint64_t count;
            (void)!::read(s.wakeFd, &count, sizeof count);
        }

        // Answers and unlocks that came in, for the requests waiting on them.
        std::map<uint64_t, bool> answers;
        bool unlockedNow = false;
        {
            std::lock_guard lock(s.mutex);
            // Taken in one go, so requests are resumed without the mutex, which handle locks
            // itself. Answers that match no ticket are dropped with the map.
            answers.swap(s.answers);
            // An unlock followed by a lock before this point resumes nobody; the requests keep
            // waiting.
            unlockedNow = s.unlocked && s.unlockNews;
            s.unlockNews = false;
        }
        for (auto& [fd, c] : clients) {
            if (!c.parked)
                continue;
            if (c.parked->wait == Parked::Wait::Answer) {
                auto a = answers.find(c.parked->ticket);
                if (a != answers.end())
                    resume(c, a->second);
            } else if (unlockedNow) {
                resume(c, std::nullopt);
            }
            if (c.parked && Clock::now() >= c.parked->deadline)
                // Out of time: what the request would get with nothing unlocked or confirmed.
                resume(c, false);
        }

        if (fds[1].revents & POLLIN) {
            // Empties the queue of connections. It runs before clients are closed below, so a new
            // descriptor cannot have the number of an entry in `fds`.
            for (;;) {
                const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                ucred cred{};
                socklen_t len = sizeof cred;
                // Only processes of the same user are served, whatever the rights on the socket
                // file; connections past the limit are closed at once.
                if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()
                    || clients.size() >= MaxClients) {
                    ::close(fd);
                    continue;
                }
                Client& c = clients[fd];
                c.fd = fd;
                c.caller.pid = cred.pid;
                // Looked up once on connecting, and used for all requests on this connection.
                c.caller.executable = executableOf(cred.pid);
                c.caller.peer = approval::peerOfSocket(fd);
            }
        }

        for (size_t i = 2; i < fds.size(); ++i) {
            auto it = clients.find(fds[i].fd);
            if (it == clients.end())
                continue;
            Client& c = it->second;
            bool gone = false;
            if (fds[i].revents & POLLIN) {
                unsigned char buf[16384];
                for (;;) {
                    const ssize_t n = ::read(c.fd, buf, sizeof buf);
                    if (n > 0) {
                        c.in.insert(c.in.end(), buf, buf + n);
                        drain(c);
                        // Reading stops here to bound what is held for a client that waits.
                        if (c.parked || c.closing)
                            break; // the rest waits in the socket
                        continue;
                    }
                    if (n == 0 || (errno != EAGAIN && errno != EINTR))
                        gone = true;
                    break;
                }
                std::fill(std::begin(buf), std::end(buf), 0);
                // Handles messages that became whole but were not taken inside the loop.
                drain(c);
            } else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                // Checked only without input, so data sent just before a hang-up is still read
                // first.
                gone = true;
            }
            if (!c.out.empty()) {
                // Tried at once without waiting for POLLOUT; what the socket does not take stays
                // queued and is polled for. MSG_NOSIGNAL keeps a client that has left from raising
                // SIGPIPE.
                const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    std::fill(c.out.begin(), c.out.begin() + n, 0);
                    c.out.erase(c.out.begin(), c.out.begin() + n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    gone = true;
                }
            }
            // A vanished client is dropped with its unsent replies, while one being closed for a
            // bad frame first gets the answers to its earlier requests.
            if (gone || (c.closing && c.out.empty()))
                closeClient(it);
        }
    }
    // Closes and wipes the remaining connections when the agent stops or the poll fails.
    for (auto it = clients.begin(); it != clients.end();)
        it = closeClient(it);
}

} // namespace sshagent
