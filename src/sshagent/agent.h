// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Tresk's SSH agent: the agent protocol (OpenSSH's PROTOCOL.agent) on a socket only our user may
// use, served from a thread of its own so that no signing or waiting ever holds up a window.

#include "key.h"

#include "access/peer.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sshagent {

// Message numbers of the agent protocol.
enum Message : uint8_t {
    Failure = 5,
    Success = 6,
    RequestIdentities = 11,
    IdentitiesAnswer = 12,
    SignRequest = 13,
    SignResponse = 14,
    AddIdentity = 17,
    RemoveIdentity = 18,
    RemoveAllIdentities = 19,
    Lock = 22,
    Unlock = 23,
    AddIdConstrained = 25,
    Extension = 27,
};

// Longest message taken, as OpenSSH's agent; a longer one ends its connection.
inline constexpr uint32_t MaxMessage = 256 * 1024;

// $XDG_RUNTIME_DIR/tresk/ssh-agent.sock, empty without a runtime folder.
std::string socketPath();

struct Caller {
    pid_t pid = 0;
    std::string executable; // /proc/PID/exe, empty when it cannot be read
    approval::Peer peer;    // the same as the approval window names it
};

// What the person is asked before a key marked for confirmation signs.
struct Confirmation {
    Caller caller;
    std::string keyComment;
    std::string keyFingerprint;
    // Where the signature is for: the names known_hosts gives the host key the caller's ssh bound
    // the connection to, else that host key's fingerprint; empty when the caller bound none.
    std::string destination;
};

// What the agent needs of the running program. Called on the agent's thread: each returns at
// once and gives its answer later, from any thread, through the function it is handed.
class Host {
public:
    virtual ~Host() = default;
    // A request waits for Tresk to be unlocked: bring its password box forward.
    virtual void askForPassword() = 0;
    virtual void confirm(const Confirmation& question, std::function<void(bool)> answer) = 0;
    // ssh-add -x: lock Tresk. The agent has already let go of every key.
    virtual void lockRequested() = 0;
    // ssh-add -X: `passphrase` should unlock Tresk; answer whether it did (after unlocked()).
    virtual void unlockRequested(std::string passphrase, std::function<void(bool)> answer) = 0;
};

class Agent {
public:
    explicit Agent(Host& host);
    // Stops serving and wipes every key.
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Listens at `path` (its folder must be ours, mode 0700; it is made when missing); false with
    // errorText() when it cannot. Or serves a socket already listening, handed over by systemd.
    bool listen(const std::string& path);
    bool adopt(int listeningFd);
    // The socket systemd passed to this process (LISTEN_FDS), or -1.
    static int inheritedSocket();
    std::string errorText() const { return m_error; }

    // Looks at the vault again on the agent's thread: its keys when they changed since the last
    // look (another program wrote the vault), nothing otherwise.
    using Refresh = std::function<std::optional<std::vector<Key>>()>;
    // Tresk was unlocked: these are the vault's keys until the next lock. Waiting requests go on.
    void unlocked(std::vector<Key> vaultKeys, Refresh refresh = {});
    // Tresk locked: every key is wiped now; the next unlock gives the vault's back.
    void lockedDown();

    // How long a request waits for the password or the person's answer (60 s).
    void setWaitLimit(std::chrono::milliseconds limit);
    size_t keyCount() const;

private:
    struct State;
    void run();

    Host& m_host;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
    int m_listenFd = -1;
    std::string m_path;
    std::string m_error;
};

} // namespace sshagent
