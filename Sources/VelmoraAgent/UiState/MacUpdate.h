// A newer release of the program on offer: its version as the service wrote it and the
// absolute address of its download page.
#pragma once

#include <QString>
#include <QUrl>

struct MacUpdate {
    QString version;
    QUrl url;

    bool operator==(const MacUpdate &) const = default;
};
