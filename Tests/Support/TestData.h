// Fixture files committed under Tests/Data.
#pragma once

#include <QByteArray>
#include <QString>

namespace TestData {
// The absolute path of a fixture file below Tests/Data.
QString path(const QString &relative);
// The bytes of a fixture file; fails the current test when it cannot be read.
QByteArray read(const QString &relative);
} // namespace TestData
