// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where the running tresk listens for its browser host; shared by the host (plain C++) and Tresk.
#include <cstdlib>
#include <string>

namespace browser {

inline constexpr char SocketFolderName[] = "tresk";
inline constexpr char SocketFileName[] = "browser.sock";
// The name both browsers know the host by (their manifests' "name").
inline constexpr char HostName[] = "example.tresk.browser_host";
// The extension's identity in each browser, which the host manifests allow (Chromium's follows
// from the "key" in browser/manifest.json).
inline constexpr char ChromiumExtensionId[] = "kkfaejilcpicpjjoeolnedjlfbpfmfda";
inline constexpr char FirefoxExtensionId[] = "tresk@example.tresk";
// Largest message either side takes; the browsers send at most 64 MiB and take at most 1 MiB.
inline constexpr unsigned MaxMessage = 1024 * 1024;

// $XDG_RUNTIME_DIR/tresk, empty when the session has no runtime folder.
inline std::string socketFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return {};
    return std::string(runtime) + "/" + SocketFolderName;
}

inline std::string socketPath()
{
    const std::string folder = socketFolder();
    return folder.empty() ? std::string() : folder + "/" + SocketFileName;
}

} // namespace browser
