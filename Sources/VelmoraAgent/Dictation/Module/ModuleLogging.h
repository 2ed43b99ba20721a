// The dictation module's own handle on the program's dictation log category: the module links
// nothing of the program, so it declares the category again under the same name.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDictationModule)
