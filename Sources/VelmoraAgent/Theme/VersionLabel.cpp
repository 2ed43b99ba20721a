/*
 * Builds a fixed-size label that shows the display name and version in secondary colour.
 * versionLine supplies its text once, when the label is built.
 */
#include "VersionLabel.h"

#include "AppIdentity.h"
#include "Fonts.h"

VersionLabel::VersionLabel(QWidget *parent)
    : ThemedLabel(versionLine(), uiFont(10.5, FontWeight::semibold, 0.4), [](const AppColors &c) { return c.secondary; },
                  parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString VersionLabel::versionLine()
{
    return AppIdentity::displayName + QLatin1Char(' ') + AppIdentity::version();
}
