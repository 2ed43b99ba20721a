// How the program was started: by the systemd user unit that keeps it running from login (its
// unit sets VERBLY_LAUNCH_AGENT=app.verbly.agent) or by the desktop's autostart entry
// (VERBLY_LAUNCHED_AT_LOGIN=1).
#pragma once

struct LaunchContext {
    bool launchAgent = false;
    bool loginItem = false;

    [[nodiscard]] bool launchedAtLogin() const { return launchAgent || loginItem; }

    // Reads both markers once and removes them from the environment, so that programs started
    // from here (the browser) never inherit them.
    static LaunchContext takeFromEnvironment();
};
