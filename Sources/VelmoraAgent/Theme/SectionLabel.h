// The upper-case caption above a group of settings: 11 px semibold, 0.7 px letter spacing,
// secondary colour, as wide as its container with the text at the leading edge.
#pragma once

#include "ThemedLabel.h"

class SectionLabel : public ThemedLabel {
    Q_OBJECT
public:
    explicit SectionLabel(const QString &text, QWidget *parent = nullptr);
    void setCaption(const QString &text);
};
