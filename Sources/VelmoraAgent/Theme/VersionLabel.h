// "Verbly " and the program's version (10.5 px semibold, 0.4 px letter spacing, secondary).
#pragma once

#include "ThemedLabel.h"

class VersionLabel : public ThemedLabel {
    Q_OBJECT
public:
    explicit VersionLabel(QWidget *parent = nullptr);
    static QString versionLine();
};
