// How the program hands an address to the desktop (the browser, a download page). Views and
// services take one of these, so tests can see what would be opened without opening it.
#pragma once

#include <QDesktopServices>
#include <QUrl>

#include <functional>

// Opens the address; false when the desktop refused it.
using UrlOpener = std::function<bool(QUrl)>;

// The desktop's own opener.
inline UrlOpener defaultUrlOpener()
{
    return [](QUrl url) { return QDesktopServices::openUrl(url); };
}
